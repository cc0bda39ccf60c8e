/*
 * Holds this PC's identity and the last folders used for transfers. The constructor loads them
 * from the settings group "LOCAL_DEVICE" and derives a new identity when no MAC address is stored.
 * The destructor writes all five values back through NoxSettingsFile.
 */
#include "NoxLocalDevice.h"

#include <QSettings>
#include <QStandardPaths>

#include "NoxSettings.h"
#include "NoxSettingsFile.h"
#include "NoxUtils.h"

namespace {

const QString kGroup = QStringLiteral("LOCAL_DEVICE");
const QString kMacAddress = QStringLiteral("MAC_ADDRESS");
const QString kDeviceName = QStringLiteral("DEVICE_NAME");
const QString kDeviceNick = QStringLiteral("DEVICE_NICK");
const QString kLastDownloadDir = QStringLiteral("LAST_DOWNLOAD_DIR");
const QString kLastUploadDir = QStringLiteral("LAST_UPLOAD_DIR");

constexpr int kNickDigits = 8;

} // namespace

NoxLocalDevice::NoxLocalDevice()
{
    // Set before the default QSettings below, which finds its store through the application
    // identity.
    NoxSettings::applyApplicationIdentity();
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    QSettings settings;
    settings.beginGroup(kGroup);
    m_macAddress = settings.value(kMacAddress, QString()).toString();
    m_deviceName = settings.value(kDeviceName, QString()).toString();
    m_deviceNick = settings.value(kDeviceNick, QString()).toString();
    // Both folders fall back to the desktop when none was saved.
    m_lastDownloadDir = settings.value(kLastDownloadDir, desktop).toString();
    m_lastUploadDir = settings.value(kLastUploadDir, desktop).toString();
    settings.endGroup();

    // Only an empty MAC address triggers this. The name and the nick are then rebuilt from the new
    // address and from 8 random digits, replacing whatever was stored for them.
    if (m_macAddress.isEmpty()) {
        // First run (or the record was lost): derive the identity; it is written at shutdown.
        m_macAddress = NoxUtils::localMac();
        m_deviceName = QStringLiteral("Win_") + m_macAddress;
        m_deviceNick = QStringLiteral("我的电脑_") + NoxUtils::randomDigits(kNickDigits);
    }
}

NoxLocalDevice::~NoxLocalDevice()
{
    save();
}

void NoxLocalDevice::save() const
{
    NoxSettingsFile::writeGroup(kGroup, {{kMacAddress, m_macAddress},
                                         {kDeviceName, m_deviceName},
                                         {kDeviceNick, m_deviceNick},
                                         {kLastDownloadDir, m_lastDownloadDir},
                                         {kLastUploadDir, m_lastUploadDir}});
}
