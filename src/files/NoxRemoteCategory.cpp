/*
 * Makes each storage area of a phone a folder-like entry, named from a fixed table of display
 * names for the known category numbers. Any other number keeps the name the phone sent, which may
 * be empty.
 */
#include "NoxRemoteCategory.h"

#include <QHash>

NoxRemoteCategory::NoxRemoteCategory(int category, const QString& receivedName, QObject* parent)
    : NoxAbstractFile(parent), m_category(category)
{
    setName(displayName(category, receivedName));
    setFileType(Folder);
}

QString NoxRemoteCategory::displayName(int category, const QString& receivedName)
{
    static const QHash<int, QString> names = {
        {MyUDisk, QStringLiteral("我的优盘")},    {Album, QStringLiteral("相册")},
        {PhoneAlbum, QStringLiteral("手机相册")}, {PhoneStorage, QStringLiteral("手机存储")},
        {SdCard, QStringLiteral("SD卡")},         {UDisk, QStringLiteral("优盘")},
    };
    return names.value(category, receivedName);
}
