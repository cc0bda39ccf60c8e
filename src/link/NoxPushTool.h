#pragma once

#include <QJsonObject>

#include "NoxNetworkHelper.h"
#include "NoxSingleton.h"

class QTimer;

// Fetches the messages phones leave for this PC on the relay. The relay holds a fetch open
// until something arrives, so at most one fetch is outstanding (except right after the
// PC's address changed, when the open one may be dead).
class NoxPushTool : public NoxNetworkHelper
{
    Q_OBJECT
public:
    static NoxPushTool* instance() { return NoxSingleton<NoxPushTool>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxPushTool>::destroyInstance(); }

    static constexpr int kFetchKind = 5001;
    static constexpr int kCheckIntervalMs = 1000;

    bool isBusy() const { return m_busy; }

signals:
    void pushJson(QJsonObject data);

public slots:
    void onIpChanged(QString newIp);
    void onCheckPushTimer();

protected:
    void handleFinished(QNetworkReply* reply) override;

private:
    friend class NoxSingleton<NoxPushTool>;
    NoxPushTool();
    void fetch();

    bool m_busy = false;
    QTimer* m_checkTimer;
};
