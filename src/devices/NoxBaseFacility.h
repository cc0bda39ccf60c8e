#pragma once

#include <QString>
#include <QStringList>

// One of the user's phones: who owns it, what it is, how it is reached and whether it is
// reachable now. Owned by the list that holds it. Device ids are compared without regard
// to case everywhere.
class NoxBaseFacility
{
public:
    // Reachability.
    enum State
    {
        StateNotSet = 0,  // made from a LAN message or a push
        StateLan = 1,     // reachable on the LAN
        StateOnline = 2,  // on line at the server
        StateOffline = 3, // known to the server, off line
    };

    static constexpr int kDefaultNetworkState = 1;     // 0: the phone is on mobile data
    static constexpr int kDefaultMobileDataPolicy = 0; // ask; 1: transfers over mobile data refused

    // A phone that spoke on the LAN or through a push.
    NoxBaseFacility(const QString& ownerName, int usrId, int deviceType, const QString& deviceId, const QString& ip,
                    int port);
    // A phone from the server's list; port and url are set afterwards.
    NoxBaseFacility(int usrId, int state, int deviceType, const QString& deviceId, const QString& deviceName,
                    const QString& ip);
    NoxBaseFacility(const NoxBaseFacility& other) = default;
    NoxBaseFacility& operator=(const NoxBaseFacility& other) = default;

    // "http://" + ip + ":" + port: the base URL of the phone's LAN file service.
    static QString lanUrl(const QString& ip, int port);
    bool hasDeviceId(const QString& deviceId) const;

    int usrId() const { return m_usrId; }
    void setUsrId(int usrId) { m_usrId = usrId; }
    int state() const { return m_state; }
    void setState(int state) { m_state = state; }
    int deviceType() const { return m_deviceType; }
    void setDeviceType(int deviceType) { m_deviceType = deviceType; }
    QString ip() const { return m_ip; }
    void setIp(const QString& ip) { m_ip = ip; }
    QString deviceId() const { return m_deviceId; }
    void setDeviceId(const QString& deviceId) { m_deviceId = deviceId; }
    QString deviceName() const { return m_deviceName; }
    void setDeviceName(const QString& deviceName) { m_deviceName = deviceName; }
    int appVersion() const { return m_appVersion; }
    void setAppVersion(int appVersion) { m_appVersion = appVersion; }
    bool isLocal() const { return m_isLocal; }
    void setIsLocal(bool isLocal) { m_isLocal = isLocal; }
    QString ownerName() const { return m_ownerName; }
    void setOwnerName(const QString& ownerName) { m_ownerName = ownerName; }
    int port() const { return m_port; }
    void setPort(int port) { m_port = port; }
    // Setting the url leaves ip and port as they are.
    QString url() const { return m_url; }
    void setUrl(const QString& url) { m_url = url; }
    int networkState() const { return m_networkState; }
    void setNetworkState(int networkState) { m_networkState = networkState; }
    int mobileDataPolicy() const { return m_mobileDataPolicy; }
    void setMobileDataPolicy(int mobileDataPolicy) { m_mobileDataPolicy = mobileDataPolicy; }
    // File browser history: the last browsed category and the last path per category.
    int category() const { return m_category; }
    void setCategory(int category) { m_category = category; }
    QStringList pathList() const { return m_pathList; }
    void setPathList(const QStringList& pathList) { m_pathList = pathList; }

private:
    int m_usrId = 0;
    int m_state = StateNotSet;
    int m_deviceType = 0;
    QString m_ip;
    QString m_deviceId;
    QString m_deviceName;
    int m_appVersion = 0;
    bool m_isLocal = false;
    QString m_ownerName;
    int m_port = 0;
    QString m_url;
    int m_networkState = kDefaultNetworkState;
    int m_mobileDataPolicy = kDefaultMobileDataPolicy;
    int m_category = 0;
    QStringList m_pathList;
};
