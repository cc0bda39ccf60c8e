#pragma once

#include <QJsonObject>

#include "NoxNetworkHelper.h"
#include "NoxSingleton.h"

class NoxBaseFacilityList;
class QTimer;

// Tells the account server once a minute that this PC is on line and at which address,
// and receives in the answer the user's own phones as the server knows them.
class NoxDiskManager : public NoxNetworkHelper
{
    Q_OBJECT
public:
    static NoxDiskManager* instance() { return NoxSingleton<NoxDiskManager>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxDiskManager>::destroyInstance(); }

    static constexpr int kReportKind = 2001;
    static constexpr int kReportIntervalMs = 60000;

    // Sends a report at once; signs in first (without waiting) when not signed in.
    void reportNetworkInfo();

    static QJsonObject reportBody();
    static QString reportUrl();
    // The user's phones of a successful answer; the caller owns the list.
    static NoxBaseFacilityList* facilitiesFromAnswer(const QJsonObject& answer);

signals:
    // Once per successful answer; the receiver owns the list.
    void receiveMyUDiskList(NoxBaseFacilityList* myUdiskList);

private slots:
    void onCheckDeviceTimer();

protected:
    void handleFinished(QNetworkReply* reply) override;

private:
    friend class NoxSingleton<NoxDiskManager>;
    NoxDiskManager();

    QTimer* m_timer;
};
