/*
 * Keeps an ordered list of device records it owns, one per device id. append and prepend both go
 * through insert, which settles ownership of refused records; lookups scan linearly with
 * case-insensitive ids, and the destructor deletes whatever remains.
 */
#include "NoxBaseFacilityList.h"

#include "NoxBaseFacility.h"

NoxBaseFacilityList::NoxBaseFacilityList(QObject* parent) : QObject(parent) {}

NoxBaseFacilityList::~NoxBaseFacilityList()
{
    clear();
}

bool NoxBaseFacilityList::insert(int index, NoxBaseFacility* facility)
{
    if (!facility)
        return false;
    // The same pointer again is refused without deleting it, because the list still owns it;
    // deleting would leave a dangling entry.
    if (m_facilities.contains(facility))
        return false;
    // A different record with an existing id is deleted, so the caller must not touch it after
    // false.
    if (contains(facility->deviceId())) {
        delete facility;
        return false;
    }
    m_facilities.insert(index, facility);
    return true;
}

bool NoxBaseFacilityList::append(NoxBaseFacility* facility)
{
    return insert(m_facilities.size(), facility);
}

bool NoxBaseFacilityList::prepend(NoxBaseFacility* facility)
{
    return insert(0, facility);
}

bool NoxBaseFacilityList::contains(const NoxBaseFacility* facility) const
{
    return facility && contains(facility->deviceId());
}

bool NoxBaseFacilityList::contains(const QString& deviceId) const
{
    return indexOf(deviceId) >= 0;
}

NoxBaseFacility* NoxBaseFacilityList::find(const QString& deviceId) const
{
    return at(indexOf(deviceId));
}

int NoxBaseFacilityList::indexOf(const QString& deviceId) const
{
    for (int i = 0; i < m_facilities.size(); ++i) {
        if (m_facilities.at(i)->hasDeviceId(deviceId))
            return i;
    }
    return -1;
}

NoxBaseFacility* NoxBaseFacilityList::at(int index) const
{
    // Out-of-range indexes, including -1 from indexOf, give null; find relies on this for unknown
    // ids.
    return index >= 0 && index < m_facilities.size() ? m_facilities.at(index) : nullptr;
}

NoxBaseFacility* NoxBaseFacilityList::takeAt(int index)
{
    return index >= 0 && index < m_facilities.size() ? m_facilities.takeAt(index) : nullptr;
}

void NoxBaseFacilityList::clear()
{
    qDeleteAll(m_facilities);
    m_facilities.clear();
}
