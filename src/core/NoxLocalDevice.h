#pragma once

#include <QString>

#include "NoxSingleton.h"

// This PC as the phones and servers see it. Loaded from the settings group "LOCAL_DEVICE"
// when first used; saved back when destroyed (at shutdown).
class NoxLocalDevice
{
public:
    static NoxLocalDevice* instance() { return NoxSingleton<NoxLocalDevice>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxLocalDevice>::destroyInstance(); }
    ~NoxLocalDevice();
    NoxLocalDevice(const NoxLocalDevice&) = delete;
    NoxLocalDevice& operator=(const NoxLocalDevice&) = delete;

    QString macAddress() const { return m_macAddress; }
    // "Win_" followed by the MAC address: the PC's device id towards servers and phones.
    QString deviceName() const { return m_deviceName; }
    QString deviceNick() const { return m_deviceNick; }
    int deviceType() const { return m_deviceType; }
    QString lastUploadDir() const { return m_lastUploadDir; }
    void setLastUploadDir(const QString& dir) { m_lastUploadDir = dir; }
    QString lastDownloadDir() const { return m_lastDownloadDir; }
    void setLastDownloadDir(const QString& dir) { m_lastDownloadDir = dir; }

    void save() const;

private:
    friend class NoxSingleton<NoxLocalDevice>;
    NoxLocalDevice();

    QString m_macAddress;
    QString m_deviceName;
    QString m_deviceNick;
    int m_deviceType = 0;
    QString m_lastUploadDir;
    QString m_lastDownloadDir;
};
