#pragma once

#include <QAbstractListModel>
#include <QPixmap>

class NoxBaseFacilityList;

// Shows a device list owned by a service; the owner calls refresh() after it changed the list.
class NoxFacilityListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Roles
    {
        AvatarRole = Qt::UserRole + 101,
        OwnerNameRole = Qt::UserRole + 102,
        DeviceNameRole = Qt::UserRole + 103,
        StateRole = Qt::UserRole + 104,
        UsrIdRole = Qt::UserRole + 105,
        DeviceTypeRole = Qt::UserRole + 106,
    };
    static constexpr int kAvatarSize = 80;
    static constexpr const char* kDefaultAvatar = ":images/default_avator";

    explicit NoxFacilityListModel(NoxBaseFacilityList* list = nullptr, QObject* parent = nullptr);

    // The list is not owned.
    void setFacilityList(NoxBaseFacilityList* list);
    NoxBaseFacilityList* facilityList() const { return m_list; }
    void refresh();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QPixmap avatar() const;

    NoxBaseFacilityList* m_list;
    mutable QPixmap m_avatar; // loaded and scaled once
};
