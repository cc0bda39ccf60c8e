#include "NoxSuffixMimeTable.h"

#include <QMimeDatabase>
#include <QMutexLocker>

NoxSuffixMimeTable& NoxSuffixMimeTable::instance()
{
    // Built on first use; C++ guards the construction against concurrent first calls.
    static NoxSuffixMimeTable table;
    return table;
}

NoxSuffixMimeTable::NoxSuffixMimeTable()
{
    // Where the public list disagrees with the classes our users know from earlier
    // versions, those earlier classes win:
    // - the Office Open XML types carry none of the old names, yet docx, pptx and xlsx are
    //   Word, PowerPoint and Excel documents here;
    const QString word = QStringLiteral("application/msword");
    const QString powerPoint = QStringLiteral("application/vnd.ms-powerpoint");
    const QString excel = QStringLiteral("application/vnd.ms-excel");
    m_types.insert(QStringLiteral("docx"), word);
    m_types.insert(QStringLiteral("pptx"), powerPoint);
    m_types.insert(QStringLiteral("xlsx"), excel);
    // - pot also names gettext templates in the list; here it is a PowerPoint template;
    m_types.insert(QStringLiteral("pot"), powerPoint);
    // - wmv has always shown as audio, rmvb as video, and ico as a plain file.
    m_types.insert(QStringLiteral("wmv"), QStringLiteral("audio/x-ms-wmv"));
    m_types.insert(QStringLiteral("rmvb"), QStringLiteral("video/x-pn-realaudio"));
    m_types.insert(QStringLiteral("ico"), QStringLiteral("application/octet-stream"));
    // - flv, aac and amr were never in our table and have always shown as other files.
    for (const char* unlisted : {"flv", "aac", "amr"})
        m_types.insert(QLatin1String(unlisted), QString());
}

QString NoxSuffixMimeTable::mimeType(const QString& suffix)
{
    const QString key = suffix.toLower();
    if (key.isEmpty())
        return QString();

    QMutexLocker lock(&m_mutex);
    const auto known = m_types.constFind(key);
    if (known != m_types.constEnd())
        return known.value();

    // Only the name's extension counts: the file's content is not read.
    static const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(QStringLiteral("file.") + key, QMimeDatabase::MatchExtension);
    const QString name = type.isValid() && !type.isDefault() ? type.name() : QString();
    m_types.insert(key, name);
    return name;
}
