#pragma once

#include <QList>
#include <QObject>
#include <QString>

class NoxBaseFacility;

// An ordered list of device records that owns them; one record per device id (compared
// without regard to case). Not locked: the owner of a shared list guards it.
class NoxBaseFacilityList : public QObject
{
    Q_OBJECT
public:
    explicit NoxBaseFacilityList(QObject* parent = nullptr);
    ~NoxBaseFacilityList() override;

    // The list takes the record. When a record with the same device id is already there, the
    // new one is not kept: it is deleted and false is returned.
    bool append(NoxBaseFacility* facility);
    bool prepend(NoxBaseFacility* facility);
    bool contains(const NoxBaseFacility* facility) const;
    bool contains(const QString& deviceId) const;
    // The record with that device id, or null.
    NoxBaseFacility* find(const QString& deviceId) const;
    int indexOf(const QString& deviceId) const;
    // The record at index, or null when the index is out of range.
    NoxBaseFacility* at(int index) const;
    // Removes the record at index and hands it to the caller (null when out of range).
    NoxBaseFacility* takeAt(int index);
    int count() const { return m_facilities.size(); }
    bool isEmpty() const { return m_facilities.isEmpty(); }
    // Deletes every record.
    void clear();

private:
    bool insert(int index, NoxBaseFacility* facility);

    QList<NoxBaseFacility*> m_facilities;
};
