#include <QSettings>
#include <QtTest>

#include "NoxTestHome.h"
#include "NoxUser.h"
#include "NoxUtils.h"

class TestNoxUser : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void storedState_data();
    void storedState();
    void guestNickWhenNoneIsKnown();
    void saveAndLoadKeepEveryField();
};

void TestNoxUser::init()
{
    NoxUser::destroyInstance();
    QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
    settings.clear();
}

void TestNoxUser::cleanup()
{
    NoxUser::destroyInstance();
}

void TestNoxUser::storedState_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("login");
    QTest::addColumn<bool>("account");
    QTest::newRow("nothing stored: never signed in") << QVariant() << 3 << false << false;
    QTest::newRow("-1: never signed in") << QVariant(-1) << 3 << false << false;
    QTest::newRow("signed out") << QVariant(0) << 0 << false << false;
    QTest::newRow("signed in last time: must sign in again") << QVariant(2) << 1 << false << true;
    QTest::newRow("1 stays 1") << QVariant(1) << 1 << false << true;
}

void TestNoxUser::storedState()
{
    QFETCH(QVariant, stored);
    QFETCH(int, state);
    QFETCH(bool, login);
    QFETCH(bool, account);
    if (stored.isValid()) {
        QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
        settings.setValue("user/state", stored);
    }
    NoxUser* user = NoxUser::instance();
    QCOMPARE(user->state(), state);
    QCOMPARE(user->isLogin(), login);
    QCOMPARE(user->hasAccount(), account);
}

void TestNoxUser::guestNickWhenNoneIsKnown()
{
    const QString nick = NoxUser::instance()->nick();
    QVERIFY2(QRegularExpression(QStringLiteral("^游客[0-9]{8}$")).match(nick).hasMatch(), qPrintable(nick));
}

void TestNoxUser::saveAndLoadKeepEveryField()
{
    {
        QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
        settings.beginGroup("user");
        settings.setValue("id", 4711);
        settings.setValue("guestId", 12);
        settings.setValue("phone", "13800000000");
        settings.setValue("nick", "小明");
        settings.setValue("gender", 1);
        settings.setValue("email", "m@example.invalid");
        settings.setValue("headPath", "/x/head.png");
        settings.setValue("headUrl", "h1");
        settings.setValue("state", 2);
    }
    NoxUser* user = NoxUser::instance();
    user->setPassword(QStringLiteral("secret"));
    QCOMPARE(user->password(), NoxUtils::sha256Hex(QStringLiteral("secret")));
    user->save();
    NoxUser::destroyInstance();

    user = NoxUser::instance();
    QCOMPARE(user->id(), 4711);
    QCOMPARE(user->guestId(), 12);
    QCOMPARE(user->phone(), QStringLiteral("13800000000"));
    QCOMPARE(user->nick(), QStringLiteral("小明"));
    QCOMPARE(user->gender(), 1);
    QCOMPARE(user->email(), QStringLiteral("m@example.invalid"));
    QCOMPARE(user->headPath(), QStringLiteral("/x/head.png"));
    QCOMPARE(user->headUrl(), QStringLiteral("h1"));
    QCOMPARE(user->password(), NoxUtils::sha256Hex(QStringLiteral("secret")));
    QCOMPARE(user->state(), 1); // saved as 1 after the reload turned 2 into 1
}

NOX_TEST_GUILESS_MAIN(TestNoxUser)
#include "tst_noxuser.moc"
