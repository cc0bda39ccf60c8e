/*
 * Presents a device list it does not own to views as rows with named roles. Every row shares one
 * default avatar, loaded from resources on first request and cached, while the other values are
 * read live from the record at that row. Because nothing is copied, the owner resets the model
 * with refresh() after changing the list.
 */
#include "NoxFacilityListModel.h"

#include "NoxBaseFacility.h"
#include "NoxBaseFacilityList.h"

static void initDeviceResources()
{
    // Registers the bundled device images so the avatar resource path resolves when they are
    // linked in from a library.
    Q_INIT_RESOURCE(noxdevices);
}

NoxFacilityListModel::NoxFacilityListModel(NoxBaseFacilityList* list, QObject* parent)
    : QAbstractListModel(parent), m_list(list)
{
    initDeviceResources();
}

void NoxFacilityListModel::setFacilityList(NoxBaseFacilityList* list)
{
    beginResetModel();
    m_list = list;
    endResetModel();
}

void NoxFacilityListModel::refresh()
{
    // A full reset, because the owner reports no per-row changes; views re-query every row.
    beginResetModel();
    endResetModel();
}

int NoxFacilityListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !m_list)
        return 0;
    return m_list->count();
}

QPixmap NoxFacilityListModel::avatar() const
{
    if (m_avatar.isNull()) {
        // If the image cannot be loaded m_avatar stays null, so loading is retried on every call.
        m_avatar = QPixmap(QLatin1String(kDefaultAvatar))
                       .scaled(kAvatarSize, kAvatarSize, Qt::KeepAspectRatioByExpanding, Qt::FastTransformation);
    }
    return m_avatar;
}

QVariant NoxFacilityListModel::data(const QModelIndex& index, int role) const
{
    // checkIndex rejects invalid and child indexes; at() still guards against the list shrinking
    // before a refresh.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || !m_list)
        return QVariant();
    const NoxBaseFacility* facility = m_list->at(index.row());
    if (!facility)
        return QVariant();
    switch (role) {
    case AvatarRole:
        return avatar();
    case OwnerNameRole:
        return facility->ownerName();
    case DeviceNameRole:
        return facility->deviceName();
    case StateRole:
        return facility->state();
    case UsrIdRole:
        return facility->usrId();
    case DeviceTypeRole:
        return facility->deviceType();
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> NoxFacilityListModel::roleNames() const
{
    // Keeps Qt's default roles and adds the names views use to address each value.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(AvatarRole, "avatar");
    names.insert(OwnerNameRole, "ownerName");
    names.insert(DeviceNameRole, "deviceName");
    names.insert(StateRole, "state");
    names.insert(UsrIdRole, "usrId");
    names.insert(DeviceTypeRole, "deviceType");
    return names;
}
