/*
 * Writes each user action as one line to a record file under the data folder and sends record
 * files and crash dumps to the account server, deleting each file once the server answers with
 * result 0. Every record method builds a NoxUARecordInfo and goes through append(), which asks
 * currentRecordFile() for the file stored in the settings or makes a new one with its header.
 * uploadRecords() first clears the stored path so that later actions start a new file, then passes
 * each file to upload(). upload() keeps the path and the size sent with the request, and
 * handleFinished() reads both back to decide on the delete.
 */
#include "NoxUserActionRecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkReply>
#include <QSysInfo>

#include "NoxLocalDevice.h"
#include "NoxRequestRecord.h"
#include "NoxServerConfig.h"
#include "NoxSettings.h"
#include "NoxUARecordInfo.h"
#include "NoxUser.h"
#include "NoxUtils.h"

namespace {

const QString kRecordUploadPath = QStringLiteral("/zavorir/uar");
const QString kDumpUploadPath = QStringLiteral("/zavorir/dump");

// Parameters kept with an upload request.
enum UploadParam {
    // Indices into the request's parameters, in the order of the addParam calls in upload();
    // handleFinished() reads them back by these numbers.
    ParamFilePath = 0,
    ParamSentSize = 1,
};

} // namespace

NoxUserActionRecord::NoxUserActionRecord() = default;

QString NoxUserActionRecord::recordDir()
{
    return NoxUtils::dataDir() + QStringLiteral("/uar/");
}

QString NoxUserActionRecord::dumpDir()
{
    return NoxUtils::dataDir() + QStringLiteral("/dump/");
}

// Colons become dashes so the device name fits in a file name: "a:b" gives "a-b_", then the time
// to the second and ".uar". Two files made in the same second get the same name, which
// currentRecordFile() handles.
QString NoxUserActionRecord::recordFileName(const QString& deviceName, const QDateTime& localTime)
{
    QString name = deviceName;
    name.replace(QLatin1Char(':'), QLatin1Char('-'));
    return name + QLatin1Char('_') + localTime.toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss")) +
           QStringLiteral(".uar");
}

QByteArray NoxUserActionRecord::fileHeader()
{
    // The header ends with a blank line, so the action lines start after it.
    const QString header = QStringLiteral("UAR Version: 1\n") + QStringLiteral("System: ") + QSysInfo::kernelType() +
                           QLatin1Char(' ') + QSysInfo::kernelVersion() + QLatin1Char('\n') +
                           QStringLiteral("Model: ") + QSysInfo::productType() + QLatin1Char(' ') +
                           QSysInfo::productVersion() + QStringLiteral("\n\n");
    return header.toUtf8();
}

QString NoxUserActionRecord::dumpSystem()
{
    return QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion() + QLatin1Char(' ') +
           QSysInfo::currentCpuArchitecture();
}

void NoxUserActionRecord::appendAction(const QString& act)
{
    append(NoxUARecordInfo(act));
}

void NoxUserActionRecord::appendResult(const QString& act, int type, bool success)
{
    NoxUARecordInfo info(act);
    info.insert(QStringLiteral("Type"), type);
    // Result is 0 on success and 1 on failure.
    info.insert(QStringLiteral("Result"), success ? 0 : 1);
    append(info);
}

void NoxUserActionRecord::recordBtnFileDownloadClicked()
{
    appendAction(QStringLiteral("BtnFileDownloadClicked"));
}

void NoxUserActionRecord::recordBtnFileUploadClicked()
{
    appendAction(QStringLiteral("BtnFileUploadClicked"));
}

void NoxUserActionRecord::recordBtnForgetPwdClicked()
{
    appendAction(QStringLiteral("BtnForgetPwdClicked"));
}

void NoxUserActionRecord::recordCheckUpdate()
{
    appendAction(QStringLiteral("CheckUpdate"));
}

void NoxUserActionRecord::recordConnectByMyDevice(int type, bool success)
{
    appendResult(QStringLiteral("ConnectByMyDevice"), type, success);
}

void NoxUserActionRecord::recordConnectByQrCode()
{
    appendAction(QStringLiteral("ConnectByQrCode"));
}

void NoxUserActionRecord::recordDownloadFile(int type, bool success)
{
    appendResult(QStringLiteral("DownloadFile"), type, success);
}

void NoxUserActionRecord::recordEnterApp()
{
    NoxUARecordInfo info(QStringLiteral("EnterApp"));
    info.insert(QStringLiteral("AppVersion"), QLatin1String(kAppVersion));
    info.insert(QStringLiteral("UserId"), NoxUser::instance()->id());
    append(info);
}

void NoxUserActionRecord::recordExitApp()
{
    appendAction(QStringLiteral("ExitApp"));
}

void NoxUserActionRecord::recordFileDragIn()
{
    appendAction(QStringLiteral("FileDragIn"));
}

void NoxUserActionRecord::recordFileDragOut()
{
    appendAction(QStringLiteral("FileDragOut"));
}

void NoxUserActionRecord::recordUploadFile(int type, bool success)
{
    appendResult(QStringLiteral("UploadFile"), type, success);
}

void NoxUserActionRecord::recordUserLogin()
{
    NoxUARecordInfo info(QStringLiteral("UserLogin"));
    info.insert(QStringLiteral("UserId"), NoxUser::instance()->id());
    append(info);
}

void NoxUserActionRecord::recordUserLogout()
{
    appendAction(QStringLiteral("UserLogout"));
}

QString NoxUserActionRecord::currentRecordFile()
{
    NoxSettings* settings = NoxSettings::instance();
    const QString stored = settings->uarPath();
    // The stored path is reused only while its file exists, so a file deleted after upload makes
    // the next action start a new one.
    if (!stored.isEmpty() && QFileInfo::exists(stored))
        return stored;

    NoxUtils::makePath(recordDir());
    const QString path =
        recordDir() + recordFileName(NoxLocalDevice::instance()->deviceName(), QDateTime::currentDateTime());
    QFile file(path);
    // Never truncate: a file of the same second may already hold lines.
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        const QByteArray header = fileHeader();
        // A header written only in part is removed together with its file, and the action is
        // dropped through the empty path.
        if (file.write(header) != header.size()) {
            file.close();
            file.remove();
            return QString();
        }
        file.close();
    } else if (!QFileInfo::exists(path)) {
        return QString();
    }
    // Stored in the settings, so later actions and later runs append to this file until
    // uploadRecords() clears the path.
    settings->setUarPath(path);
    return path;
}

bool NoxUserActionRecord::append(const NoxUARecordInfo& info)
{
    const QString path = currentRecordFile();
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::Append | QIODevice::Unbuffered))
        return false;
    // The size before the write is the point to cut back to if the line goes out only in part.
    const qint64 before = file.size();
    const QByteArray line = info.line();
    if (file.write(line) != line.size()) {
        // A torn line would also spoil the next one: cut the file back to what it held.
        file.resize(before);
        return false;
    }
    return true;
}

void NoxUserActionRecord::upload(const QString& filePath, const QString& path, int kind,
                                 const QMap<QString, QString>& headers)
{
    auto* record = new NoxRequestRecord(kind);
    record->addParam(filePath);
    // The buffered upload reads the file now; lines appended later must survive the delete.
    record->addParam(QFileInfo(filePath).size());
    uploadFileBuffered(filePath, NoxServerConfig::accountUrl() + path, record, 0, &headers);
}

void NoxUserActionRecord::uploadRecords()
{
    NoxSettings* settings = NoxSettings::instance();
    const qint64 now = NoxUtils::currentMSecs();
    // Returns when 86400000 ms (24 hours) or less have passed since the last run. The time is
    // stored before sending, so a failed send still waits a full interval.
    if (now - settings->uarLastTime() <= kUploadIntervalMs)
        return;
    settings->setUarLastTime(now);

    const QFileInfoList files =
        QDir(recordDir()).entryInfoList({QStringLiteral("*.uar")}, QDir::Files | QDir::NoSymLinks, QDir::Name);
    if (files.isEmpty())
        return;
    // Actions from now on go to a new file, so the one sent can be deleted whole.
    const QString current = settings->uarPath();
    // Clearing the stored path when it names one of the files being sent makes the next append()
    // create a fresh file.
    for (const QFileInfo& file : files) {
        if (file.absoluteFilePath() == QFileInfo(current).absoluteFilePath())
            settings->setUarPath(QString());
    }
    const QMap<QString, QString> headers{{QStringLiteral("noxMac"), NoxLocalDevice::instance()->deviceName()}};
    for (const QFileInfo& file : files)
        upload(file.absoluteFilePath(), kRecordUploadPath, KindRecordUpload, headers);
}

void NoxUserActionRecord::uploadDumps()
{
    const QFileInfoList files =
        QDir(dumpDir()).entryInfoList({QStringLiteral("*.dmp")}, QDir::Files | QDir::NoSymLinks, QDir::Name);
    // Dumps send the system string and the version name and number beside the device name, and
    // unlike records they are not held back by an interval.
    const QMap<QString, QString> headers{
        {QStringLiteral("noxMac"), NoxLocalDevice::instance()->deviceName()},
        {QStringLiteral("system"), dumpSystem()},
        {QStringLiteral("versionName"), QLatin1String(kAppVersion)},
        {QStringLiteral("versionCode"), QString::number(kVersionCode)},
    };
    for (const QFileInfo& file : files)
        upload(file.absoluteFilePath(), kDumpUploadPath, KindDumpUpload, headers);
}

void NoxUserActionRecord::handleFinished(QNetworkReply* reply)
{
    NoxRequestRecord* record = recordOf(reply);
    // Replies with no record, or with a type of 0 or less, are only freed.
    if (!record || record->type <= 0) {
        reply->deleteLater();
        return;
    }
    const int kind = record->type;
    const QString filePath = record->stringParam(ParamFilePath);
    const qint64 sentSize = record->longParam(ParamSentSize);
    removeRequest(reply);
    reply->deleteLater();
    if (kind != KindRecordUpload && kind != KindDumpUpload)
        return;

    // The body can still be read here: deleteLater() frees the reply only once control returns to
    // the event loop.
    const QJsonDocument answer = QJsonDocument::fromJson(readReplyBody(reply));
    // A body that is not JSON or has no "result" gives -1 and counts as a failure, so the file
    // stays for the next upload.
    const int result = answer.object().value(QStringLiteral("result")).toInt(-1);
    if (result != 0)
        return; // kept, sent again next time
    const QFileInfo sent(filePath);
    // A file that is gone, or whose size changed since it was sent, is not deleted.
    if (sent.exists() && sent.size() == sentSize)
        QFile::remove(filePath);
}
