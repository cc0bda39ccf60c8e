#pragma once

#include <QObject>
#include <QString>

class QTimer;

// The 5-second window of one user-initiated connection attempt.
class ConnectTimer : public QObject
{
    Q_OBJECT
public:
    static constexpr int kTimeoutMs = 5000;

    explicit ConnectTimer(const QString& deviceId, QObject* parent = nullptr);

    QString deviceId() const { return m_deviceId; }
    // (Re)starts the window.
    void start();
    void stop();

signals:
    void timeout(QString deviceId);

private:
    QString m_deviceId;
    QTimer* m_timer;
};
