#pragma once

#include <QJsonObject>

#include "NoxNetworkHelper.h"
#include "NoxSingleton.h"

class QTimer;

// Fetches the messages phones leave for this PC on the relay. The relay holds a fetch open
// until something arrives, so at most one fetch is outstanding (except right after the
// PC's address changed, when the open one may be dead), and none for longer than the
// fetch deadline.
class NoxPushTool : public NoxNetworkHelper
{
    Q_OBJECT
public:
    static NoxPushTool* instance() { return NoxSingleton<NoxPushTool>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxPushTool>::destroyInstance(); }

    static constexpr int kFetchKind = 5001;
    static constexpr int kCheckIntervalMs = 1000;
    // The relay holds a fetch as long as it likes, but a connection that died without a
    // reset would hold it for ever and every push with it: after this the fetch is given
    // up and the next one sent. Long polls are held well under a minute.
    static constexpr int kFetchDeadlineMs = 75000;

    bool isBusy() const { return m_busy; }
    // For tests, which cannot wait the full deadline.
    void setFetchDeadlineMs(int ms) { m_fetchDeadlineMs = ms; }

signals:
    void pushJson(QJsonObject data);

public slots:
    void onIpChanged(QString newIp);
    void onCheckPushTimer();

protected:
    void handleFinished(QNetworkReply* reply) override;
    void handleTimeout(QNetworkReply* reply) override;

private:
    friend class NoxSingleton<NoxPushTool>;
    NoxPushTool();
    void fetch();

    bool m_busy = false;
    int m_fetchDeadlineMs = kFetchDeadlineMs;
    QTimer* m_checkTimer;
};
