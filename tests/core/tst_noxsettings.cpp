/*
 * Tests the settings service and the local device identity against a settings file in the test
 * home. Values are read back through a second QSettings to see what another process would find.
 * init deletes both singletons and clears the native user settings, so each test starts from
 * nothing; cleanup deletes the device before the settings. The cases cover which defaults get
 * written on first read, setters writing through at once, conversion of wrongly typed stored
 * values, and an identity created once and then kept. They also check that a write failing under a
 * file size limit leaves the old file whole, and that the file ends up readable by its owner only.
 */
#include <csignal>

#include <sys/resource.h>

#include <QSettings>
#include <QtTest>

#include "NoxLocalDevice.h"
#include "NoxSettings.h"
#include "NoxTestHome.h"
#include "NoxUtils.h"

class TestNoxSettings : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void defaultTrueKeysWrittenOnFirstRead();
    void otherDefaultsAreNotWritten();
    void settersWriteThrough();
    void wrongTypesConvert_data();
    void wrongTypesConvert();
    void identityFirstRun();
    void identityKeepsStoredValues();
    void failedWriteKeepsTheOldFile();
    void fileIsForTheUserOnly_data();
    void fileIsForTheUserOnly();

private:
    static QSettings* fileView();
};

// The caller owns the returned object; the tests wrap it in QScopedPointer, so it is destroyed and
// its changes are written at scope end.
QSettings* TestNoxSettings::fileView()
{
    // Reads the settings file as another process would.
    return new QSettings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
}

void TestNoxSettings::init()
{
    NoxSettings::destroyInstance();
    NoxLocalDevice::destroyInstance();
    // Clears the native-format user settings stored under the organisation and application names
    // given here.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "Brellwick", "NoxDisk").clear();
}

void TestNoxSettings::cleanup()
{
    NoxLocalDevice::destroyInstance();
    NoxSettings::destroyInstance();
}

void TestNoxSettings::defaultTrueKeysWrittenOnFirstRead()
{
    NoxSettings* s = NoxSettings::instance();
    QVERIFY(s->policyClose());
    QVERIFY(s->notifyDownload());
    QVERIFY(s->notifyUpload());
    QScopedPointer<QSettings> file(fileView());
    // A default-true key reads back from the file as the string true, proving the first read
    // stored it.
    QCOMPARE(file->value("policy/close").toString(), QStringLiteral("true"));
    QCOMPARE(file->value("notify/download").toString(), QStringLiteral("true"));
    QCOMPARE(file->value("notify/upload").toString(), QStringLiteral("true"));
    // A stored false is kept, not overwritten.
    s->setPolicyClose(false);
    QVERIFY(!s->policyClose());
}

void TestNoxSettings::otherDefaultsAreNotWritten()
{
    NoxSettings* s = NoxSettings::instance();
    QVERIFY(s->backupDefaultPhoto());
    QCOMPARE(s->backupPathPhoto(), QString());
    QCOMPARE(s->uarLastTime(), qint64(0));
    QCOMPARE(s->uarPath(), QString());
    QScopedPointer<QSettings> file(fileView());
    // Defaults other than true are returned without being stored.
    QVERIFY(!file->contains("backup/default/photo"));
    QVERIFY(!file->contains("uar/lastTime"));
}

void TestNoxSettings::settersWriteThrough()
{
    NoxSettings* s = NoxSettings::instance();
    s->setBackupDefaultPhoto(false);
    s->setBackupPathPhoto(QStringLiteral("/照片/备份"));
    s->setNotifyUpload(false);
    // A value above 32 bits checks that lastTime keeps its full 64-bit width through the file.
    s->setUarLastTime(1767225600123LL);
    s->setUarPath(QStringLiteral("/tmp/x.uar"));
    // Without destroying the service, another reader already sees every value.
    QScopedPointer<QSettings> file(fileView());
    QCOMPARE(file->value("backup/default/photo").toBool(), false);
    QCOMPARE(file->value("backup/path/photo").toString(), QStringLiteral("/照片/备份"));
    QCOMPARE(file->value("notify/upload").toBool(), false);
    QCOMPARE(file->value("uar/lastTime").toLongLong(), 1767225600123LL);
    QCOMPARE(file->value("uar/path").toString(), QStringLiteral("/tmp/x.uar"));
}

void TestNoxSettings::wrongTypesConvert_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("bool from 'false'") << "backup/default/photo" << "false" << QVariant(false);
    // The rows show how stored text converts: '0' and empty give false, text that is no number
    // gives 0, and digits give their value.
    QTest::newRow("bool from '0'") << "policy/close" << "0" << QVariant(false);
    QTest::newRow("bool from empty") << "notify/upload" << "" << QVariant(false);
    QTest::newRow("number from text") << "uar/lastTime" << "yesterday" << QVariant(qint64(0));
    QTest::newRow("number from digits") << "uar/lastTime" << "42" << QVariant(qint64(42));
}

void TestNoxSettings::wrongTypesConvert()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QVariant, expected);
    {
        // The writer is destroyed at the end of this block, so the value is on disk before the
        // service first reads it.
        QScopedPointer<QSettings> file(fileView());
        file->setValue(key, stored);
    }
    // Created only after the raw write, so it reads the injected value.
    NoxSettings* s = NoxSettings::instance();
    QVariant actual;
    if (key == "backup/default/photo")
        actual = s->backupDefaultPhoto();
    else if (key == "policy/close")
        actual = s->policyClose();
    else if (key == "notify/upload")
        actual = s->notifyUpload();
    else
        actual = s->uarLastTime();
    QCOMPARE(actual, expected);
}

void TestNoxSettings::identityFirstRun()
{
    NoxLocalDevice* device = NoxLocalDevice::instance();
    // On first run the MAC comes from NoxUtils::localMac, and the name is Win_ followed by that
    // MAC.
    const QString mac = NoxUtils::localMac();
    QCOMPARE(device->macAddress(), mac);
    QCOMPARE(device->deviceName(), QStringLiteral("Win_") + mac);
    // The nick is a fixed prefix followed by exactly eight digits.
    QVERIFY2(QRegularExpression(QStringLiteral("^我的电脑_[0-9]{8}$")).match(device->deviceNick()).hasMatch(),
             qPrintable(device->deviceNick()));
    QCOMPARE(device->deviceType(), 0);
    QCOMPARE(device->lastDownloadDir(), NoxTestHome::current().desktopDir());
    QCOMPARE(device->lastUploadDir(), NoxTestHome::current().desktopDir());

    // Nothing is written before the record goes away; then everything is.
    QScopedPointer<QSettings> before(fileView());
    QVERIFY(!before->contains("LOCAL_DEVICE/DEVICE_NICK"));
    const QString nick = device->deviceNick();
    device->setLastDownloadDir(QStringLiteral("/srv/下载"));
    // Destroying the instance is what stores the identity; the new instance must read back the
    // same nick and the changed folder.
    NoxLocalDevice::destroyInstance();

    device = NoxLocalDevice::instance();
    QCOMPARE(device->deviceNick(), nick);
    QCOMPARE(device->deviceName(), QStringLiteral("Win_") + mac);
    QCOMPARE(device->lastDownloadDir(), QStringLiteral("/srv/下载"));
    // The folder that was not set keeps its desktop default.
    QCOMPARE(device->lastUploadDir(), NoxTestHome::current().desktopDir());
}

void TestNoxSettings::identityKeepsStoredValues()
{
    {
        QScopedPointer<QSettings> file(fileView());
        file->setValue("LOCAL_DEVICE/MAC_ADDRESS", "11:22:33:44:55:66");
        file->setValue("LOCAL_DEVICE/DEVICE_NAME", "Win_11:22:33:44:55:66");
        file->setValue("LOCAL_DEVICE/DEVICE_NICK", "我的电脑_12345678");
    }
    NoxLocalDevice* device = NoxLocalDevice::instance();
    // Stored values win over anything derived from the machine.
    QCOMPARE(device->macAddress(), QStringLiteral("11:22:33:44:55:66"));
    QCOMPARE(device->deviceName(), QStringLiteral("Win_11:22:33:44:55:66"));
    QCOMPARE(device->deviceNick(), QStringLiteral("我的电脑_12345678"));
}

void TestNoxSettings::failedWriteKeepsTheOldFile()
{
    const QString path = NoxTestHome::current().settingsFile();
    NoxSettings* s = NoxSettings::instance();
    // A small first write gives a known good file to compare against.
    s->setBackupPathPhoto(QStringLiteral("/photos"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    // A file size limit makes every write of the larger file fail half-way (for root too).
    constexpr rlim_t kLimit = 4096;
    // 8192 characters, twice the 4096-byte limit, so the file grows past the limit and the write
    // cannot finish.
    const QString longPath = QStringLiteral("/") + QString(int(kLimit) * 2, QLatin1Char('p'));
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ turns the limit breach into a write error instead of ending the process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = kLimit;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The failed write must be reported with a warning containing this text.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not be written")));
    s->setBackupPathPhoto(longPath);
    // Also the service's own end must not write it through another writer.
    NoxSettings::destroyInstance();
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file still holds exactly its earlier bytes.
    QCOMPARE(file.readAll(), before);
    file.close();

    // Within a run the value holds, and the next write that succeeds takes it along.
    s = NoxSettings::instance();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not be written")));
    std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // Fails again under the limit, but the value is kept in memory.
    s->setBackupPathPhoto(longPath);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(s->backupPathPhoto(), longPath);
    // This write, with no limit in force, must save the long path as well as the new value.
    s->setNotifyUpload(false);
    QScopedPointer<QSettings> view(fileView());
    QCOMPARE(view->value("backup/path/photo").toString(), longPath);
    QCOMPARE(view->value("notify/upload").toBool(), false);
}

void TestNoxSettings::fileIsForTheUserOnly_data()
{
    QTest::addColumn<bool>("identity");
    QTest::newRow("a setting") << false;
    QTest::newRow("the identity") << true;
}

void TestNoxSettings::fileIsForTheUserOnly()
{
    QFETCH(bool, identity);
    const QString path = NoxTestHome::current().settingsFile();
    {
        // A file an earlier version left readable by everybody.
        QScopedPointer<QSettings> file(fileView());
        file->setValue("user/password", NoxUtils::sha256Hex(QStringLiteral("secret")));
    }
    // Group and others get read access before the test, so the check below shows that a write
    // removed it.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    // Either route, ending the identity or calling one setter, must tighten the permissions.
    if (identity) {
        NoxLocalDevice::instance();
        NoxLocalDevice::destroyInstance();
    } else {
        NoxSettings::instance()->setNotifyUpload(false);
    }
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther;
    const QFile::Permissions permissions = QFile::permissions(path);
    // No group or other bit may remain (shown in hex on failure), while the owner keeps read and
    // write access.
    QVERIFY2(!(permissions & others), qPrintable(QString::number(int(permissions), 16)));
    QVERIFY(permissions & QFile::ReadOwner);
    QVERIFY(permissions & QFile::WriteOwner);
}

NOX_TEST_GUILESS_MAIN(TestNoxSettings)
#include "tst_noxsettings.moc"
