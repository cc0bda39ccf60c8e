/*
 * Tests the device record NoxBaseFacility, the list that holds such records, and the item model
 * that shows a list. Records are built with the phone helper and handed to NoxBaseFacilityList.
 * The list keeps at most one record per device id, compared without case, and deletes any record
 * it refuses. describe prints every field on one line, so a whole constructor result can be
 * compared with one expected string. The model reads the list it is given, exposes fields through
 * user roles, and picks up list changes when refresh is called.
 */
#include <QAbstractItemModelTester>
#include <QPixmap>
#include <QtTest>

#include "NoxBaseFacility.h"
#include "NoxBaseFacilityList.h"
#include "NoxFacilityListModel.h"
#include "NoxTestHome.h"

namespace {

// Every field of a record in one line.
QString describe(const NoxBaseFacility& f)
{
    // Each single-argument arg replaces the lowest-numbered placeholder still left, so the calls
    // must follow the order %1 to %15. The three-string arg fills %4, %5 and %6 in one pass.
    return QStringLiteral("usr=%1 state=%2 type=%3 ip=%4 id=%5 name=%6 app=%7 local=%8 owner=%9 port=%10 url=%11 "
                          "net=%12 policy=%13 category=%14 paths=%15")
        .arg(f.usrId())
        .arg(f.state())
        .arg(f.deviceType())
        .arg(f.ip(), f.deviceId(), f.deviceName())
        .arg(f.appVersion())
        .arg(f.isLocal() ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(f.ownerName())
        .arg(f.port())
        .arg(f.url())
        .arg(f.networkState())
        .arg(f.mobileDataPolicy())
        .arg(f.category())
        .arg(f.pathList().join(QLatin1Char(',')));
}

// Builds a heap record with usr 7, device type 2 and a fixed address. Whoever appends it to a list
// hands ownership to that list, which frees the record if it refuses it.
NoxBaseFacility* phone(const QString& id, int state = NoxBaseFacility::StateOnline)
{
    auto* facility = new NoxBaseFacility(7, state, 2, id, QStringLiteral("name-") + id, QStringLiteral("10.0.0.9"));
    facility->setOwnerName(QStringLiteral("owner-") + id);
    return facility;
}

} // namespace

class TestNoxFacility : public QObject
{
    Q_OBJECT
private slots:
    void constructors_data();
    void constructors();
    void copyOwnsItsHistory();
    void lookups_data();
    void lookups();
    void listKeepsOneRecordPerDevice();
    void modelRoles();
    void modelFollowsItsList();
};

void TestNoxFacility::constructors_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("fields");
    QTest::newRow("LAN") << "lan"
                         << "usr=5 state=0 type=3 ip=192.168.1.4 id=iPhone-1 name= app=0 local=false owner=Bo "
                            "port=8080 url=http://192.168.1.4:8080 net=1 policy=0 category=0 paths=";
    // The server constructor takes a state and a name but no port, so the port is 0 and the url
    // empty. StateOffline prints as 3.
    QTest::newRow("server") << "server"
                            << "usr=6 state=3 type=4 ip=10.1.1.1 id=PAD name=My Pad app=0 local=false owner= port=0 "
                               "url= net=1 policy=0 category=0 paths=";
    // A copy must carry every field set on the original, the paths included.
    QTest::newRow("copy") << "copy"
                          << "usr=5 state=1 type=3 ip=192.168.1.4 id=iPhone-1 name=Phone app=120 local=true owner=Bo "
                             "port=8080 url=http://x:1 net=0 policy=1 category=9 paths=/a,/b/c";
}

void TestNoxFacility::constructors()
{
    QFETCH(QString, form);
    QFETCH(QString, fields);
    // The arguments are, in order: owner name, usr id, device type, device id, ip and port.
    const NoxBaseFacility lan(QStringLiteral("Bo"), 5, 3, QStringLiteral("iPhone-1"), QStringLiteral("192.168.1.4"),
                              8080);
    if (form == QLatin1String("lan")) {
        QCOMPARE(describe(lan), fields);
    } else if (form == QLatin1String("server")) {
        const NoxBaseFacility server(6, NoxBaseFacility::StateOffline, 4, QStringLiteral("PAD"),
                                     QStringLiteral("My Pad"), QStringLiteral("10.1.1.1"));
        QCOMPARE(describe(server), fields);
    } else {
        NoxBaseFacility original = lan;
        original.setState(NoxBaseFacility::StateLan);
        original.setDeviceName(QStringLiteral("Phone"));
        original.setAppVersion(120);
        original.setIsLocal(true);
        original.setUrl(QStringLiteral("http://x:1")); // leaves ip and port alone
        original.setNetworkState(0);
        original.setMobileDataPolicy(1);
        original.setCategory(9);
        original.setPathList({QStringLiteral("/a"), QStringLiteral("/b/c")});
        const NoxBaseFacility copy(original);
        QCOMPARE(describe(copy), fields);
    }
}

void TestNoxFacility::copyOwnsItsHistory()
{
    NoxBaseFacility original(QStringLiteral("Bo"), 5, 2, QStringLiteral("A"), QStringLiteral("1.2.3.4"), 1);
    original.setPathList({QStringLiteral("/x")});
    const NoxBaseFacility copy(original);
    original.setPathList({QStringLiteral("/y"), QStringLiteral("/z")});
    QCOMPARE(copy.pathList(), QStringList{QStringLiteral("/x")});
}

void TestNoxFacility::lookups_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<int>("index");
    // Device ids are matched without regard to case, so all three spellings find index 1. A longer
    // id or an empty one finds nothing.
    QTest::newRow("same case") << "Mi-Phone" << 1;
    QTest::newRow("lower case") << "mi-phone" << 1;
    QTest::newRow("upper case") << "MI-PHONE" << 1;
    QTest::newRow("other device") << "mi-phone2" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestNoxFacility::lookups()
{
    QFETCH(QString, asked);
    QFETCH(int, index);
    NoxBaseFacilityList list;
    QVERIFY(list.append(phone(QStringLiteral("first"))));
    QVERIFY(list.append(phone(QStringLiteral("Mi-Phone"))));
    QCOMPARE(list.indexOf(asked), index);
    QCOMPARE(list.contains(asked), index >= 0);
    // For a missing id, find and at(-1) both give null, so this comparison holds for every row.
    QCOMPARE(list.find(asked), list.at(index));
    // A separate record with the same id counts as contained, so contains compares by device id,
    // not by pointer.
    const NoxBaseFacility probe(QString(), 0, 2, asked, QString(), 0);
    QCOMPARE(list.contains(&probe), index >= 0);
}

void TestNoxFacility::listKeepsOneRecordPerDevice()
{
    NoxBaseFacilityList list;
    NoxBaseFacility* kept = phone(QStringLiteral("abc"));
    QVERIFY(list.append(kept));
    // The same device in other letters is not kept (and not leaked: the list deleted it).
    QVERIFY(!list.append(phone(QStringLiteral("ABC"))));
    QVERIFY(!list.prepend(phone(QStringLiteral("aBc"))));
    // Appending the record that is already in the list returns false but neither removes nor
    // deletes it, as the later checks on kept show.
    QVERIFY(!list.append(kept)); // already there: stays
    QCOMPARE(list.count(), 1);
    QCOMPARE(list.at(0), kept);
    QCOMPARE(list.at(0)->ownerName(), QStringLiteral("owner-abc"));

    QVERIFY(list.prepend(phone(QStringLiteral("front"))));
    QCOMPARE(list.at(0)->deviceId(), QStringLiteral("front"));
    // at() outside 0 to count-1 returns null instead of failing, and takeAt does the same.
    QCOMPARE(list.at(list.count()), nullptr);
    QCOMPARE(list.at(-1), nullptr);
    QCOMPARE(list.takeAt(5), nullptr);
    // takeAt removes the record without deleting it; the test deletes it itself.
    NoxBaseFacility* taken = list.takeAt(1);
    QCOMPARE(taken, kept);
    QCOMPARE(list.count(), 1);
    delete taken;
    list.clear();
    QVERIFY(list.isEmpty());
}

void TestNoxFacility::modelRoles()
{
    NoxBaseFacilityList list;
    list.append(phone(QStringLiteral("A"), NoxBaseFacility::StateOffline));
    // The model gets the list through its constructor and reads its rows from that list.
    NoxFacilityListModel model(&list);
    QCOMPARE(model.rowCount(), 1);
    const QModelIndex index = model.index(0);
    // Role 102 is the owner, 103 the device name, 104 the state (3 for offline), 105 the usr id 7
    // and 106 the device type 2, all as phone built them. Role 101 gives an 80 by 80 avatar.
    QCOMPARE(model.data(index, Qt::UserRole + 102).toString(), QStringLiteral("owner-A"));
    QCOMPARE(model.data(index, Qt::UserRole + 103).toString(), QStringLiteral("name-A"));
    QCOMPARE(model.data(index, Qt::UserRole + 104).toInt(), 3);
    QCOMPARE(model.data(index, Qt::UserRole + 105).toInt(), 7);
    QCOMPARE(model.data(index, Qt::UserRole + 106).toInt(), 2);
    const QVariant avatar = model.data(index, Qt::UserRole + 101);
    QVERIFY(avatar.canConvert<QPixmap>());
    const QPixmap pixmap = avatar.value<QPixmap>();
    QVERIFY(!pixmap.isNull());
    QCOMPARE(pixmap.size(), QSize(80, 80));
    // Roles outside 101 to 106, row 1 of a one-row list and an invalid index all give an empty
    // QVariant.
    for (int role : {int(Qt::DisplayRole), int(Qt::DecorationRole), int(Qt::UserRole), int(Qt::UserRole) + 100,
                     int(Qt::UserRole) + 107})
        QVERIFY2(!model.data(index, role).isValid(), qPrintable(QString::number(role)));
    QVERIFY(!model.data(model.index(1), Qt::UserRole + 102).isValid());
    QVERIFY(!model.data(QModelIndex(), Qt::UserRole + 102).isValid());
}

void TestNoxFacility::modelFollowsItsList()
{
    NoxBaseFacilityList list;
    NoxFacilityListModel model;
    // The tester checks the model's signals and row counts on every change made below.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 0);
    model.setFacilityList(&list);
    QCOMPARE(model.rowCount(), 0);
    // Appending to the list does not add rows by itself; the row count changes only after refresh.
    list.append(phone(QStringLiteral("A")));
    list.append(phone(QStringLiteral("B")));
    model.refresh();
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.data(model.index(1), NoxFacilityListModel::DeviceNameRole).toString(), QStringLiteral("name-B"));
    delete list.takeAt(0);
    model.refresh();
    QCOMPARE(model.rowCount(), 1);
    // Setting a null list empties the model again.
    model.setFacilityList(nullptr);
    QCOMPARE(model.rowCount(), 0);
}

NOX_TEST_MAIN(TestNoxFacility)
#include "tst_noxfacility.moc"
