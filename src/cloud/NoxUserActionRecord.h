#pragma once

#include <QDateTime>
#include <QString>

#include "NoxNetworkHelper.h"
#include "NoxSingleton.h"
#include "NoxVersion.h"

class NoxUARecordInfo;

// The usage record: one JSON line per user action in a text file below dataDir()/uar/,
// the record files sent to the account server at most once a day, and the crash dumps of
// dataDir()/dump/ sent at start. A file is deleted once the server took it ("result" 0).
class NoxUserActionRecord : public NoxNetworkHelper
{
    Q_OBJECT
public:
    static NoxUserActionRecord* instance() { return NoxSingleton<NoxUserActionRecord>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxUserActionRecord>::destroyInstance(); }

    // Request kinds.
    enum Kind {
        KindRecordUpload = 6001,
        KindDumpUpload = 6002,
    };

    static constexpr qint64 kUploadIntervalMs = 86400000;
    static constexpr const char* kAppVersion = NoxVersion::kName;
    static constexpr int kVersionCode = NoxVersion::kCode;

    static QString recordDir();
    static QString dumpDir();
    // deviceName with ":" made "-", then "_", the local time and ".uar".
    static QString recordFileName(const QString& deviceName, const QDateTime& localTime);
    // Written at the top of every new record file.
    static QByteArray fileHeader();
    // The "system" header of a dump upload: kernel type, kernel version, CPU architecture.
    static QString dumpSystem();

    // Actions.
    void recordBtnFileDownloadClicked();
    void recordBtnFileUploadClicked();
    void recordBtnForgetPwdClicked();
    void recordCheckUpdate();
    void recordConnectByMyDevice(int type, bool success);
    void recordConnectByQrCode();
    void recordDownloadFile(int type, bool success);
    void recordEnterApp();
    void recordExitApp();
    void recordFileDragIn();
    void recordFileDragOut();
    void recordUploadFile(int type, bool success);
    void recordUserLogin();
    void recordUserLogout();

    // Appends one line to the current record file; false when the action was dropped.
    bool append(const NoxUARecordInfo& info);

    void uploadRecords();
    void uploadDumps();

protected slots:
    void handleFinished(QNetworkReply* reply) override;

private:
    friend class NoxSingleton<NoxUserActionRecord>;
    NoxUserActionRecord();

    void appendAction(const QString& act);
    void appendResult(const QString& act, int type, bool success);
    // The file named by "uar/path", or a new one with its header; empty when none can be made.
    QString currentRecordFile();
    void upload(const QString& filePath, const QString& path, int kind, const QMap<QString, QString>& headers);
};
