#pragma once

#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include "NoxSingleton.h"

class NoxPushTool;

// Sorts the fetched pushes: drops those without an id and those already delivered, and
// hands connection messages and state messages to the connection manager.
class NoxRemotePushReceiver : public QObject
{
    Q_OBJECT
public:
    static NoxRemotePushReceiver* instance() { return NoxSingleton<NoxRemotePushReceiver>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxRemotePushReceiver>::destroyInstance(); }
    ~NoxRemotePushReceiver() override;

    static constexpr int kConnectPush = 1;
    static constexpr int kStatePush = 4;

    NoxPushTool* pushTool() const { return m_pushTool; }
    // Tells the relay that this client does not handle a push (the version error report).
    void reportUnhandled(const QJsonObject& data);

signals:
    void receivePushConnect(QJsonObject data);
    void receivePushState(QJsonObject data);

public slots:
    void onIpChanged(QString newIp);
    void onPushJosn(QJsonObject data);

private:
    friend class NoxSingleton<NoxRemotePushReceiver>;
    NoxRemotePushReceiver();

    NoxPushTool* m_pushTool;
    QMutex m_handledMutex;
    // Grows for the life of the program: a push id is delivered once.
    QSet<QString> m_handledPushIds;
};
