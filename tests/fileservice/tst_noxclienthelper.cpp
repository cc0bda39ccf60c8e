/*
 * Tests the client helper's phone file operations end to end against two helper processes: a cloud
 * peer that signs the user in and relays requests, and a simulated phone serving a storage folder
 * under a temporary directory. Most operations are tried in their direct form (V2, to the phone's
 * URL) and their relayed form (V3, by owner, device id and type). Each test checks the callback's
 * id, code and lists and also what each process recorded in its journal. init() resets the phone,
 * rebuilds the storage and shakes hands on both routes, then clears both journals. Callbacks fill
 * an Outcome, and the test waits on it with waitCalls().
 */
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QtTest>

#include "NoxClientHelper.h"
#include "NoxCloudTestPeer.h"
#include "NoxFileCopyInfo.h"
#include "NoxLocalDevice.h"
#include "NoxNetworkObject.h"
#include "NoxPeerProcess.h"
#include "NoxPhoneHandshake.h"
#include "NoxRemoteCategory.h"
#include "NoxRemoteFile.h"
#include "NoxTestHome.h"
#include "NoxUser.h"

namespace {

// Picks the route a data row uses: Lan calls the V2 methods with the phone URL, Relay calls the V3
// methods with owner, device id and type.
enum Transport
{
    Lan,
    Relay,
};

const QString kPhoneId = QStringLiteral("SIMPHONE0001");
constexpr int kPhoneType = 2;
constexpr int kOwner = NoxCloudTestPeer::kUserId;
// Size of big.bin; it is large enough that a rate-limited copy can be watched part-way through.
constexpr qint64 kBigSize = 400000;

// What one callback received.
struct Outcome
{
    // Raised by every callback, so a test can wait for repeated calls and count them.
    int calls = 0;
    int id = 0;
    // Starts at -999 so that a callback that never ran can be told apart from every code the
    // helper reports, including -1 and -2.
    int code = -999;
    // Set when a callback got a null list, and also by takeFiles when a file still has a parent,
    // so this one flag catches both ownership faults.
    bool nullList = false;
    QStringList paths;
    QStringList names; // file names, or category names
    QStringList ids;
    QList<int> types; // type classes, or category numbers
    QList<qint64> sizes;
    QList<qint64> times;
    QList<int> progress;      // copy records
    QList<qint64> copied;     // copy records
    QList<int> recordTaskIds; // copy records
    qint64 total = 0;
    QString text; // base URL, device id, ip
    QString text2;
    QList<int> numbers;
};

// Each factory returns a callback that writes into the given Outcome, so the Outcome must stay
// alive for as long as the callback can still run.
NoxClientHelper::CodeCallback codeInto(Outcome* o)
{
    return [o](int id, int code) {
        ++o->calls;
        o->id = id;
        o->code = code;
    };
}

NoxClientHelper::UrlCallback urlInto(Outcome* o)
{
    return [o](int id, int code, QString url) {
        ++o->calls;
        o->id = id;
        o->code = code;
        o->text = url;
    };
}

// Copies each file's fields in list order, then deletes the files and the list, because the
// callback receives ownership of both.
void takeFiles(Outcome* o, QList<NoxRemoteFile*>* files)
{
    o->nullList = !files;
    if (!files)
        return;
    for (NoxRemoteFile* file : *files) {
        o->paths << file->path();
        o->names << file->fileName();
        o->ids << file->id();
        o->types << file->fileType();
        o->sizes << file->size();
        o->times << file->time();
        // The receiver owns the objects: no parent may delete them behind its back.
        if (file->parent())
            o->nullList = true;
    }
    qDeleteAll(*files);
    delete files;
}

NoxClientHelper::FileListCallback filesInto(Outcome* o)
{
    return [o](int id, int code, QList<NoxRemoteFile*>* files) {
        ++o->calls;
        o->id = id;
        o->code = code;
        takeFiles(o, files);
    };
}

NoxClientHelper::SubPathsCallback subPathsInto(Outcome* o)
{
    return [o](int id, int code, qint64 total, QList<NoxRemoteFile*>* files) {
        ++o->calls;
        o->id = id;
        o->code = code;
        o->total = total;
        takeFiles(o, files);
    };
}

NoxClientHelper::CategoryCallback categoriesInto(Outcome* o)
{
    return [o](int id, int code, QList<NoxRemoteCategory*>* categories) {
        ++o->calls;
        o->id = id;
        o->code = code;
        o->nullList = !categories;
        if (!categories)
            return;
        for (NoxRemoteCategory* category : *categories) {
            o->types << category->category();
            o->names << category->name();
        }
        qDeleteAll(*categories);
        delete categories;
    };
}

NoxClientHelper::CopyCallback copiesInto(Outcome* o)
{
    return [o](int id, int code, QList<NoxFileCopyInfo*>* copies) {
        ++o->calls;
        o->id = id;
        o->code = code;
        o->nullList = !copies;
        // The lists are cleared on every call, so when repeated progress queries share one Outcome
        // they hold only the latest answer, while calls keeps adding up.
        o->paths.clear();
        o->sizes.clear();
        o->progress.clear();
        o->copied.clear();
        o->recordTaskIds.clear();
        if (!copies)
            return;
        for (NoxFileCopyInfo* copy : *copies) {
            o->paths << (copy->remoteFile() ? copy->remoteFile()->path() : QString());
            o->sizes << copy->totalSize();
            o->progress << copy->progress();
            o->copied << copy->convertedSize();
            o->recordTaskIds << copy->taskId();
            // This is overwritten for each record, so numbers ends up holding the uid, device type
            // and type of the last record only.
            o->numbers = {copy->uid(), copy->deviceType(), copy->type()};
        }
        qDeleteAll(*copies);
        delete copies;
    };
}

// Spins the event loop until the callback count reaches count or the time-out passes; the default
// limit is 10 s.
bool waitCalls(const Outcome& outcome, int count = 1, int timeoutMs = 10000)
{
    return QTest::qWaitFor([&outcome, count] { return outcome.calls >= count; }, timeoutMs);
}

// Parent folders are created first. A failing QVERIFY2 returns only from this helper, so the test
// is marked failed but the caller keeps running.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(content) == content.size(), qPrintable(path));
}

// Returns an empty array when the file cannot be opened, so a missing file compares unequal to any
// content.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds a fixed pattern in which byte i is (i*31+7) mod 251; for example, byte 0 is 7 and byte 1
// is 38. A copy can then be compared byte for byte, and any shift would show.
QByteArray bigContent()
{
    QByteArray content(int(kBigSize), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 31 + 7) % 251);
    return content;
}

} // namespace

// Lets Transport serve as a QTest data column type.
Q_DECLARE_METATYPE(Transport)

class TestNoxClientHelper : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void listCategory_data();
    void listCategory();
    void listings_data();
    void listings();
    void multiSubPaths_data();
    void multiSubPaths();
    void folderOperations_data();
    void folderOperations();
    void deletePhotoById_data();
    void deletePhotoById();
    void pathEscapesAreRefused_data();
    void pathEscapesAreRefused();
    void copyProgressAndCancel();
    void copyRunsToTheEnd();
    void answerShapes_data();
    void answerShapes();
    void unusableAnswers_data();
    void unusableAnswers();
    void lastCallbackTakesEveryAnswer();
    void routingHeaders();
    void silentPhoneTimesOut();
    void relayNeedsSessionAndOwnPhone_data();
    void relayNeedsSessionAndOwnPhone();
    void relayRefusesWithoutSession();
    void handshakeAndProbe();
    void connectMessages_data();
    void connectMessages();
    void versionReport();
    void askNetwork_data();
    void askNetwork();
    void copyRecordProgress_data();
    void copyRecordProgress();

private:
    // Gives the local folder of a phone category below the storage root; local(1, "/docs") gives
    // <root>/1/docs. The path is appended as it is, so it must start with a slash.
    QString local(int category, const QString& path = QString()) const
    {
        return m_storageRoot + QLatin1Char('/') + QString::number(category) + path;
    }
    QString albumDir() const { return m_storageRoot + QStringLiteral("/albums/Camera"); }
    bool signIn();
    bool phoneControl(const QString& command, const QJsonObject& args = {});
    // Adds the path to the setting and sends it as a set-endpoint control, changing how that one
    // phone endpoint answers.
    bool setPhoneEndpoint(const QString& path, QJsonObject setting);
    // The last request to path that the phone received.
    QJsonObject phoneRequest(const QString& path);
    QJsonObject cloudRequest(const QString& path);
    QString cameraAlbumId();

    // Each operation in the form the transport asks for.
    void listCategory(Transport t, int id, Outcome* o);
    void getDirectory(Transport t, int id, int category, const QString& path, const QString& collection, Outcome* o);
    void newFolder(Transport t, int id, int category, const QString& path, Outcome* o);

    NoxCloudTestPeer m_cloud;
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    QTemporaryDir m_dir;
    // Folder served by the phone; category folders are numbered below it, and the albums live in
    // albums/.
    QString m_storageRoot;
    // The phone's http base URL, used by every direct (V2) call.
    QString m_url;
};

void TestNoxClientHelper::initTestCase()
{
    qRegisterMetaType<Transport>();
    QVERIFY(m_dir.isValid());
    m_storageRoot = m_dir.path() + QStringLiteral("/phone");
    // Order matters: the phone is started with arguments the cloud peer supplies, so the cloud
    // peer must be running first.
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.peer.errorString()));
    QVERIFY2(m_phone.start(m_cloud.phoneArguments(m_storageRoot, kPhoneId)), qPrintable(m_phone.errorString()));
    m_url = m_phone.url(QStringLiteral("http"));
    // Signing in once gives the session that the relayed calls need; relayRefusesWithoutSession
    // drops the cookies and then signs in again.
    QVERIFY(signIn());
}

void TestNoxClientHelper::cleanupTestCase()
{
    NoxClientHelper::destroyInstance();
    NoxUser::destroyInstance();
}

bool TestNoxClientHelper::signIn()
{
    // True only if the cloud sign-in succeeds and the user singleton then reports being logged in
    // with the owner id.
    return NoxCloudTestPeer::signIn() && NoxUser::instance()->isLogin() && NoxUser::instance()->id() == kOwner;
}

void TestNoxClientHelper::init()
{
    // Resets the phone first, so settings made through control commands in an earlier test do not
    // carry over.
    QVERIFY(phoneControl(QStringLiteral("reset")));
    // The wildcard path puts every cloud endpoint back to normal answers.
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("*"), {{"mode", "normal"}}));
    // A fresh storage for every test.
    for (const QString& folder : {QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("9"), QStringLiteral("11"),
                                  QStringLiteral("12"), QStringLiteral("albums")}) {
        QDir dir(m_storageRoot + QLatin1Char('/') + folder);
        // removeRecursively also returns true for a folder that does not exist, so the first run
        // passes too.
        QVERIFY(dir.removeRecursively());
        QVERIFY(QDir().mkpath(dir.path()));
    }
    // Fixed contents: docs holds a.txt (5 bytes), b.pdf (10 bytes) and an empty sub, and the top
    // of category 1 also holds big.bin. The camera album holds two 10-byte images and a text file,
    // and album listings are expected to leave the text file out.
    writeFile(local(1, QStringLiteral("/docs/a.txt")), "hello");
    writeFile(local(1, QStringLiteral("/docs/b.pdf")), "%PDF-1.4 x");
    QVERIFY(QDir().mkpath(local(1, QStringLiteral("/docs/sub"))));
    writeFile(local(1, QStringLiteral("/big.bin")), bigContent());
    writeFile(albumDir() + QStringLiteral("/p1.jpg"), "jpeg bytes");
    writeFile(albumDir() + QStringLiteral("/p2.png"), "png bytes!");
    writeFile(albumDir() + QStringLiteral("/readme.txt"), "not a photo");
    // The reset forgot every connection: shake hands on both routes, as the client would.
    QCOMPARE(NoxPhoneHandshake::connectLan(m_url), 0);
    QCOMPARE(NoxPhoneHandshake::connectRelay(kOwner, kPhoneId, kPhoneType), 0);
    // The journals are cleared after the handshakes, so they hold only the requests made by the
    // test itself.
    QVERIFY(m_phone.clearJournal());
    QVERIFY(m_cloud.peer.clearJournal());
}

bool TestNoxClientHelper::phoneControl(const QString& command, const QJsonObject& args)
{
    // A control counts as successful only when its answer has code 0; a missing code reads as -1.
    return m_phone.control(command, args).value(QStringLiteral("code")).toInt(-1) == 0;
}

bool TestNoxClientHelper::setPhoneEndpoint(const QString& path, QJsonObject setting)
{
    setting.insert(QStringLiteral("path"), path);
    return phoneControl(QStringLiteral("set-endpoint"), setting);
}

QJsonObject TestNoxClientHelper::phoneRequest(const QString& path)
{
    // Waits up to 3 s for a matching entry, then scans the whole journal and keeps the last match;
    // if none arrived, an empty object is returned.
    m_phone.waitForJournal(NoxPeerProcess::pathIs(path), 3000);
    QJsonObject last;
    for (const QJsonObject& entry : m_phone.journal()) {
        if (entry.value(QStringLiteral("path")).toString() == path)
            last = entry;
    }
    return last;
}

QJsonObject TestNoxClientHelper::cloudRequest(const QString& path)
{
    // Same approach as phoneRequest, applied to the cloud peer's journal.
    m_cloud.peer.waitForJournal(NoxPeerProcess::pathIs(path), 3000);
    const QList<QJsonObject> requests = m_cloud.requestsTo(path);
    return requests.isEmpty() ? QJsonObject() : requests.last();
}

// Lists the album category (2) directly and returns the id of its only album; an empty string
// means the listing failed or did not hold exactly Camera, and callers check for that.
QString TestNoxClientHelper::cameraAlbumId()
{
    Outcome albums;
    NoxClientHelper::instance()->getDirectoryV2(1, m_url, 2, QString(), QString(), filesInto(&albums));
    if (!waitCalls(albums) || albums.names != QStringList{QStringLiteral("Camera")})
        return QString();
    return albums.ids.first();
}

void TestNoxClientHelper::listCategory(Transport t, int id, Outcome* o)
{
    if (t == Lan)
        NoxClientHelper::instance()->listCategoryV2(id, m_url, categoriesInto(o));
    else
        NoxClientHelper::instance()->listCategoryV3(id, kOwner, kPhoneId, kPhoneType, categoriesInto(o));
}

void TestNoxClientHelper::getDirectory(Transport t, int id, int category, const QString& path,
                                       const QString& collection, Outcome* o)
{
    if (t == Lan)
        NoxClientHelper::instance()->getDirectoryV2(id, m_url, category, path, collection, filesInto(o));
    else
        NoxClientHelper::instance()->getDirectoryV3(id, kOwner, kPhoneId, kPhoneType, category, path, collection,
                                                    filesInto(o));
}

void TestNoxClientHelper::newFolder(Transport t, int id, int category, const QString& path, Outcome* o)
{
    if (t == Lan)
        NoxClientHelper::instance()->newFolderV2(id, m_url, category, path, codeInto(o));
    else
        NoxClientHelper::instance()->newFolderV3(id, kOwner, kPhoneId, kPhoneType, category, path, codeInto(o));
}

void TestNoxClientHelper::listCategory_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<QJsonObject>("sentBody");
    // The direct form sends the phone a placeholder body, while the relayed form's body names the
    // command; both reach the same phone endpoint.
    QTest::newRow("lan") << Lan << QJsonObject{{"xxx", "xxx"}};
    QTest::newRow("relay") << Relay << QJsonObject{{"cmd", "listCategory"}};
}

void TestNoxClientHelper::listCategory()
{
    QFETCH(Transport, transport);
    QFETCH(QJsonObject, sentBody);

    Outcome o;
    listCategory(transport, 11, &o);
    QVERIFY(waitCalls(o));
    QCOMPARE(o.calls, 1);
    QCOMPARE(o.id, 11);
    QCOMPARE(o.code, 0);
    QVERIFY(!o.nullList);
    // The phone's category numbers in answer order; only three of the names are compared.
    QCOMPARE(o.types, (QList<int>{1, 2, 3, 9, 11, 12}));
    QCOMPARE(o.names.at(0), QStringLiteral("我的优盘"));
    QCOMPARE(o.names.at(1), QStringLiteral("相册"));
    QCOMPARE(o.names.at(4), QStringLiteral("SD卡"));
    // What the phone was sent, whichever way it came.
    QCOMPARE(phoneRequest(QStringLiteral("/file/v2/listCategory")).value("json").toObject(), sentBody);
}

void TestNoxClientHelper::listings_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<int>("category");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("albumContents");
    QTest::addColumn<QString>("phonePath");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<int>>("types");

    using F = NoxAbstractFile;
    for (Transport t : {Lan, Relay}) {
        const char* form = t == Lan ? "lan" : "relay";
        // The expected lists put folders before files: sub comes before a.txt and b.pdf.
        QTest::addRow("%s folder", form) << t << 1 << "/docs" << false << "/file/v2/getDirectory"
                                         << QStringList{"sub", "a.txt", "b.pdf"}
                                         << QList<int>{F::Folder, F::PlainText, F::Pdf};
        QTest::addRow("%s top of a category", form)
            << t << 1 << "/" << false << "/file/v2/getDirectory" << QStringList{"docs", "big.bin"}
            << QList<int>{F::Folder, F::UnknownFile};
        QTest::addRow("%s empty folder", form)
            << t << 1 << "/docs/sub" << false << "/file/v2/getDirectory" << QStringList{} << QList<int>{};
        // Category 2 without a collection asks the phone for albums through getCollections. With a
        // collection id it asks getDirectory for that album's photos, and readme.txt is not
        // listed.
        QTest::addRow("%s albums", form) << t << 2 << "" << false << "/file/v2/getCollections" << QStringList{"Camera"}
                                         << QList<int>{F::Folder};
        QTest::addRow("%s album contents", form) << t << 2 << "" << true << "/file/v2/getDirectory"
                                                 << QStringList{"p1.jpg", "p2.png"} << QList<int>{F::Image, F::Image};
    }
}

void TestNoxClientHelper::listings()
{
    QFETCH(Transport, transport);
    QFETCH(int, category);
    QFETCH(QString, path);
    QFETCH(bool, albumContents);
    QFETCH(QString, phonePath);
    QFETCH(QStringList, names);
    QFETCH(QList<int>, types);

    // The album id must come from a real listing first. The journal is cleared afterwards, so
    // phoneRequest below sees only the listing under test.
    const QString collection = albumContents ? cameraAlbumId() : QString();
    QVERIFY(!albumContents || !collection.isEmpty());
    QVERIFY(m_phone.clearJournal());

    Outcome o;
    getDirectory(transport, 21, category, path, collection, &o);
    QVERIFY(waitCalls(o));
    QCOMPARE(o.id, 21);
    QCOMPARE(o.code, 0);
    QVERIFY(!o.nullList);
    QCOMPARE(o.names, names);
    QCOMPARE(o.types, types);

    const QJsonObject sent = phoneRequest(phonePath).value("json").toObject();
    QCOMPARE(sent.value("category").toInt(), category);
    if (category != 2) {
        QCOMPARE(sent.value("path").toString(), path);
        QCOMPARE(o.paths.size(), names.size());
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(o.paths.at(i), (path == "/" ? QString() : path) + "/" + names.at(i));
    } else if (albumContents) {
        QCOMPARE(sent.value("collectionId").toString(), collection);
        QVERIFY(!sent.contains("path"));
        // Photos carry the phone's ids, for the requests that follow.
        QCOMPARE(o.ids.size(), 2);
        QVERIFY(!o.ids.at(0).isEmpty() && o.ids.at(0) != o.ids.at(1));
        // Both photos written by init are 10 bytes long.
        QCOMPARE(o.sizes, (QList<qint64>{10, 10}));
    } else {
        QVERIFY(!sent.contains("path") && !sent.contains("collectionId"));
        // An album's size is its photo count.
        QCOMPARE(o.sizes, QList<qint64>{2});
        QVERIFY(!o.ids.first().isEmpty());
    }
}

void TestNoxClientHelper::multiSubPaths_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("lan") << Lan;
    QTest::newRow("relay") << Relay;
}

void TestNoxClientHelper::multiSubPaths()
{
    QFETCH(Transport, transport);

    Outcome o;
    const QStringList asked{QStringLiteral("/docs"), QStringLiteral("/big.bin")};
    if (transport == Lan)
        NoxClientHelper::instance()->getMultiSubPathsV2(31, m_url, 1, asked, subPathsInto(&o));
    else
        NoxClientHelper::instance()->getMultiSubPathsV3(31, kOwner, kPhoneId, kPhoneType, 1, asked, subPathsInto(&o));
    QVERIFY(waitCalls(o));
    QCOMPARE(o.code, 0);
    QCOMPARE(o.id, 31);
    // The total is the byte sum of every file below the asked paths: a.txt 5 + b.pdf 10 + big.bin
    // 400000. The empty sub adds nothing, though it is still listed.
    QCOMPARE(o.total, qint64(5 + 10 + kBigSize));
    QStringList paths = o.paths;
    // Sorted first, because the order of the returned entries is not part of the check.
    paths.sort();
    QCOMPARE(paths, (QStringList{"/big.bin", "/docs/a.txt", "/docs/b.pdf", "/docs/sub"}));
    // The asked paths must be sent to the phone unchanged and in the same order.
    QCOMPARE(phoneRequest(QStringLiteral("/file/v2/getMultiSubPaths")).value("json").toObject().value("files"),
             QJsonValue(QJsonArray{"/docs", "/big.bin"}));
}

namespace {
enum class FolderOp
{
    NewFolder,
    Rename,
    Delete,
    Move,
};
}
Q_DECLARE_METATYPE(FolderOp)

void TestNoxClientHelper::folderOperations_data()
{
    // Paths in present and absent are relative to the storage root and include the category
    // folder; args use the phone's form, without the category.
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<FolderOp>("op");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("answered");
    QTest::addColumn<QStringList>("present"); // below the storage root
    QTest::addColumn<QStringList>("absent");

    for (Transport t : {Lan, Relay}) {
        const char* form = t == Lan ? "lan" : "relay";
        QTest::addRow("%s new folder", form) << t << FolderOp::NewFolder << QStringList{"/docs/新建文件夹"} << 0
                                             << QStringList{} << QStringList{"1/docs/新建文件夹"} << QStringList{};
        // A folder name already in use gives 409, and the existing folder keeps its contents.
        QTest::addRow("%s new folder that exists", form)
            << t << FolderOp::NewFolder << QStringList{"/docs"} << 409 << QStringList{} << QStringList{"1/docs/a.txt"}
            << QStringList{};
        // No missing parent is created: the call gives 404 and no folder appears.
        QTest::addRow("%s new folder in a missing one", form) << t << FolderOp::NewFolder << QStringList{"/no/x"} << 404
                                                              << QStringList{} << QStringList{} << QStringList{"1/no"};
        QTest::addRow("%s rename", form) << t << FolderOp::Rename << QStringList{"/docs/a.txt", "c.txt"} << 0
                                         << QStringList{} << QStringList{"1/docs/c.txt"} << QStringList{"1/docs/a.txt"};
        QTest::addRow("%s rename onto another file", form)
            << t << FolderOp::Rename << QStringList{"/docs/a.txt", "b.pdf"} << 409 << QStringList{}
            << QStringList{"1/docs/a.txt"} << QStringList{};
        // Only successful deletes and moves answer with the paths they handled. New folder and
        // rename report a code only, so answered is empty for them.
        QTest::addRow("%s delete", form) << t << FolderOp::Delete << QStringList{"/docs/a.txt", "/docs/sub"} << 0
                                         << QStringList{"/docs/a.txt", "/docs/sub"} << QStringList{"1/docs/b.pdf"}
                                         << QStringList{"1/docs/a.txt", "1/docs/sub"};
        // One missing entry fails the whole request with 404, and the a.txt that does exist is
        // kept.
        QTest::addRow("%s delete with a missing entry", form)
            << t << FolderOp::Delete << QStringList{"/docs/a.txt", "/gone"} << 404 << QStringList{}
            << QStringList{"1/docs/a.txt"} << QStringList{};
        // The last argument is the target folder in category 9 and the others are sources in
        // category 1, so a.txt and sub land at the top of category 9.
        QTest::addRow("%s move to another category", form)
            << t << FolderOp::Move << QStringList{"/docs/a.txt", "/docs/sub", "/"} << 0
            << QStringList{"/docs/a.txt", "/docs/sub"} << QStringList{"9/a.txt", "9/sub"}
            << QStringList{"1/docs/a.txt", "1/docs/sub"};
        QTest::addRow("%s move into a missing folder", form)
            << t << FolderOp::Move << QStringList{"/docs/a.txt", "/none"} << 404 << QStringList{}
            << QStringList{"1/docs/a.txt"} << QStringList{};
    }
}

void TestNoxClientHelper::folderOperations()
{
    QFETCH(Transport, transport);
    QFETCH(FolderOp, op);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QStringList, answered);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    NoxClientHelper* helper = NoxClientHelper::instance();
    Outcome o;
    const bool lan = transport == Lan;
    switch (op) {
    case FolderOp::NewFolder:
        newFolder(transport, 41, 1, args.at(0), &o);
        break;
    case FolderOp::Rename:
        if (lan)
            helper->renameFileV2(41, m_url, 1, args.at(0), args.at(1), codeInto(&o));
        else
            helper->renameFileV3(41, kOwner, kPhoneId, kPhoneType, 1, args.at(0), args.at(1), codeInto(&o));
        break;
    case FolderOp::Delete:
        if (lan)
            helper->deleteFileV2(41, m_url, 1, args, filesInto(&o));
        else
            helper->deleteFileV3(41, kOwner, kPhoneId, kPhoneType, 1, args, filesInto(&o));
        break;
    case FolderOp::Move: {
        // All arguments but the last are sources.
        const QStringList sources = args.mid(0, args.size() - 1);
        if (lan)
            helper->moveFileV2(41, m_url, 1, sources, 9, args.last(), filesInto(&o));
        else
            helper->moveFileV3(41, kOwner, kPhoneId, kPhoneType, 1, sources, 9, args.last(), filesInto(&o));
        break;
    }
    }
    QVERIFY(waitCalls(o));
    QCOMPARE(o.calls, 1);
    QCOMPARE(o.id, 41);
    QCOMPARE(o.code, code);
    QVERIFY(!o.nullList);
    QCOMPARE(o.paths, answered);
    for (const QString& path : present)
        QVERIFY2(QFileInfo::exists(m_storageRoot + "/" + path), qPrintable(path));
    for (const QString& path : absent)
        QVERIFY2(!QFileInfo::exists(m_storageRoot + "/" + path), qPrintable(path));

    // The bodies the phone was sent, as the phone's API names them.
    if (op == FolderOp::Rename) {
        const QJsonObject sent = phoneRequest("/file/v2/renameFile").value("json").toObject();
        QCOMPARE(sent.value("path").toString(), args.at(0));
        QCOMPARE(sent.value("name").toString(), args.at(1));
    } else if (op == FolderOp::Delete) {
        const QJsonObject sent = phoneRequest("/file/v2/deleteFile").value("json").toObject();
        // Each entry is sent as an object that names a path; only the first entry is checked.
        QCOMPARE(sent.value("files").toArray().at(0).toObject(), (QJsonObject{{"path", args.at(0)}}));
    } else if (op == FolderOp::Move) {
        const QJsonObject sent = phoneRequest("/file/v2/moveFile").value("json").toObject();
        QCOMPARE(sent.value("srcCategory").toInt(), 1);
        QCOMPARE(sent.value("dstCategory").toInt(), 9);
        QCOMPARE(sent.value("dst").toString(), args.last());
        QCOMPARE(sent.value("src").toArray().at(0).toObject(), (QJsonObject{{"path", args.at(0)}}));
    }
}

void TestNoxClientHelper::deletePhotoById_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("lan") << Lan;
    QTest::newRow("relay") << Relay;
}

void TestNoxClientHelper::deletePhotoById()
{
    QFETCH(Transport, transport);

    Outcome photos;
    // Photo ids come from a direct listing of the camera album, whichever transport is under test.
    getDirectory(Lan, 51, 2, QString(), cameraAlbumId(), &photos);
    QVERIFY(waitCalls(photos));
    QCOMPARE(photos.names.first(), QStringLiteral("p1.jpg"));
    const QString photoId = photos.ids.first();

    Outcome o;
    if (transport == Lan)
        NoxClientHelper::instance()->deleteFileV2(52, m_url, 2, {photoId}, filesInto(&o));
    else
        NoxClientHelper::instance()->deleteFileV3(52, kOwner, kPhoneId, kPhoneType, 2, {photoId}, filesInto(&o));
    QVERIFY(waitCalls(o));
    QCOMPARE(o.code, 0);
    // A photo delete answers with the id it removed, in the ids list rather than as a path.
    QCOMPARE(o.ids, QStringList{photoId});
    QVERIFY(!QFileInfo::exists(albumDir() + "/p1.jpg"));
    QVERIFY(QFileInfo::exists(albumDir() + "/p2.png"));
    // In the album category a photo is named by its id, never by a path.
    const QJsonObject sent = phoneRequest("/file/v2/deleteFile").value("json").toObject();
    QCOMPARE(sent.value("category").toInt(), 2);
    QCOMPARE(sent.value("files").toArray(), (QJsonArray{QJsonObject{{"fileId", photoId}}}));
}

namespace {
enum class EscapeOp
{
    NewFolder,
    Rename,
    List,
    SubPaths,
    Delete,
    MoveSource,
    MoveTarget,
    Copy,
};
}
Q_DECLARE_METATYPE(EscapeOp)

void TestNoxClientHelper::pathEscapesAreRefused_data()
{
    // Every row expects 403. Only the NewFolder and List rows follow the transport, and the last
    // row checks that the relayed new folder is refused the same way.
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<EscapeOp>("op");
    QTest::addColumn<QString>("path");

    QTest::newRow("new folder above the top") << Lan << EscapeOp::NewFolder << "/../outside";
    QTest::newRow("new folder with a backslash") << Lan << EscapeOp::NewFolder << "/docs\\..\\..\\outside";
    QTest::newRow("new folder with a drive") << Lan << EscapeOp::NewFolder << "C:/outside";
    // For rename the path is the new name, so a name with a slash or a climbing part must be
    // refused as well.
    QTest::newRow("rename to a climbing name") << Lan << EscapeOp::Rename << "../../outside";
    QTest::newRow("rename to a path") << Lan << EscapeOp::Rename << "sub/moved";
    QTest::newRow("list above the top") << Lan << EscapeOp::List << "/docs/../..";
    // /link is a symbolic link inside category 1 that points to a folder outside the storage; the
    // test makes it itself.
    QTest::newRow("list through a link out") << Lan << EscapeOp::List << "/link";
    QTest::newRow("tree above the top") << Lan << EscapeOp::SubPaths << "/a/../../..";
    QTest::newRow("delete the link out") << Lan << EscapeOp::Delete << "/link/keep.txt";
    // Deleting "/" would remove the whole category folder, so it is refused too.
    QTest::newRow("delete a category's top") << Lan << EscapeOp::Delete << "/";
    QTest::newRow("move from above") << Lan << EscapeOp::MoveSource << "/../1/docs";
    QTest::newRow("move to above") << Lan << EscapeOp::MoveTarget << "/..";
    QTest::newRow("copy to a link out") << Lan << EscapeOp::Copy << "/link";
    QTest::newRow("relay new folder above the top") << Relay << EscapeOp::NewFolder << "/../outside";
}

void TestNoxClientHelper::pathEscapesAreRefused()
{
    QFETCH(Transport, transport);
    QFETCH(EscapeOp, op);
    QFETCH(QString, path);

    // Outside the storage: a folder with a file in it, and a link to it inside category 1.
    const QString outside = m_dir.path() + QStringLiteral("/outside");
    // The outside folder is rebuilt for every row, so an earlier row cannot leave it changed. The
    // old link is removed first because QFile::link fails when the name already exists.
    QDir(outside).removeRecursively();
    writeFile(outside + QStringLiteral("/keep.txt"), "keep");
    QFile::remove(local(1, QStringLiteral("/link")));
    QVERIFY(QFile::link(outside, local(1, QStringLiteral("/link"))));
    // Snapshot of the temporary directory's top-level entries, compared after the call to catch
    // anything created beside the storage.
    const QStringList before = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    NoxClientHelper* helper = NoxClientHelper::instance();
    Outcome o;
    switch (op) {
    case EscapeOp::NewFolder:
        newFolder(transport, 61, 1, path, &o);
        break;
    case EscapeOp::Rename:
        helper->renameFileV2(61, m_url, 1, "/docs/a.txt", path, codeInto(&o));
        break;
    case EscapeOp::List:
        getDirectory(transport, 61, 1, path, QString(), &o);
        break;
    case EscapeOp::SubPaths:
        helper->getMultiSubPathsV2(61, m_url, 1, {path}, subPathsInto(&o));
        break;
    case EscapeOp::Delete:
        helper->deleteFileV2(61, m_url, 1, {path}, filesInto(&o));
        break;
    case EscapeOp::MoveSource:
        // Source and target category are both 9; the source path climbs up into category 1's docs.
        helper->moveFileV2(61, m_url, 9, {path}, 9, "/", filesInto(&o));
        break;
    case EscapeOp::MoveTarget:
        helper->moveFileV2(61, m_url, 1, {"/docs/a.txt"}, 1, path, filesInto(&o));
        break;
    case EscapeOp::Copy:
        // The copy's own id is the text "61", given separately from the request id.
        helper->copyFileV2(61, m_url, "61", 1, {"/docs/a.txt"}, 1, path, copiesInto(&o));
        break;
    }
    QVERIFY(waitCalls(o));
    QCOMPARE(o.code, 403);
    // A refused request answers with no entries.
    QVERIFY(o.paths.isEmpty());

    // Nothing outside changed, and nothing inside moved.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"keep.txt"});
    QCOMPARE(readAll(outside + "/keep.txt"), QByteArray("keep"));
    QVERIFY(QFileInfo::exists(local(1, "/docs/a.txt")));
    QVERIFY(QFileInfo::exists(local(1, "/docs")));
    // Category 9 must still be empty, so nothing was moved or copied into it.
    QVERIFY(QDir(local(9)).isEmpty());
}

void TestNoxClientHelper::copyProgressAndCancel()
{
    // 400000 bytes at 100 kB/s: about four seconds to watch.
    QVERIFY(phoneControl("set-copy-rate", {{"bytesPerSecond", 100000}}));
    NoxClientHelper* helper = NoxClientHelper::instance();

    Outcome started;
    // Copies big.bin from category 1 to the top of category 9 under copy id "71"; the first
    // callback is the start answer, with one record per source.
    helper->copyFileV2(71, m_url, "71", 1, {"/big.bin"}, 9, "/", copiesInto(&started));
    QVERIFY(waitCalls(started));
    QCOMPARE(started.code, 0);
    QCOMPARE(started.id, 71);
    QCOMPARE(started.paths, QStringList{"/big.bin"});
    QCOMPARE(started.sizes, QList<qint64>{kBigSize});
    // The record's task id is the request id; here it equals the copy id, but the progress queries
    // below show the two are different things.
    QCOMPARE(started.recordTaskIds, QList<int>{71});
    // A copy record names no owner or device type of its own; it is a copy, not a transfer.
    QCOMPARE(started.numbers, (QList<int>{-1, -1, NoxFileConvertInfo::Copy}));
    // Progress must still be below 100 at the start answer.
    QVERIFY(started.progress.first() < 100);
    const QJsonObject sent = phoneRequest("/file/v2/copyFile").value("json").toObject();
    // The copy id is sent as a JSON string under taskid, while the categories are sent as numbers.
    QCOMPARE(sent.value("taskid"), QJsonValue("71"));
    QCOMPARE(sent.value("src").toArray(), (QJsonArray{QJsonObject{{"path", "/big.bin"}}}));
    QCOMPARE(sent.value("dst").toString(), QStringLiteral("/"));
    QCOMPARE(sent.value("srcCategory").toInt(), 1);
    QCOMPARE(sent.value("dstCategory").toInt(), 9);

    // The progress query names the copy's id, not its own, and sees the bytes grow.
    Outcome progress;
    QList<qint64> seen;
    // Up to 40 queries, 150 ms apart, each with its own request id but the same copy id. All of
    // them share one Outcome, whose lists copiesInto replaces on each answer.
    for (int query = 0; query < 40; ++query) {
        helper->copyFileProgressV2(72 + query, m_url, "71", copiesInto(&progress));
        // The target is query + 1, because calls counts every answer received so far.
        QVERIFY(waitCalls(progress, query + 1));
        QCOMPARE(progress.code, 0);
        QCOMPARE(progress.id, 72 + query);
        QCOMPARE(progress.recordTaskIds, QList<int>{72 + query});
        // The copied byte count must never go down between queries.
        QVERIFY(seen.isEmpty() || progress.copied.first() >= seen.last());
        seen << progress.copied.first();
        // Progress is the truncated percentage; for example, 100000 of 400000 bytes gives 25.
        QCOMPARE(progress.progress.first(), int(progress.copied.first() * 100 / kBigSize));
        // Stops once more than 50000 bytes (one eighth) are copied and at least two readings have
        // been taken.
        if (progress.copied.first() > kBigSize / 8 && seen.size() > 1)
            break;
        QTest::qWait(150);
    }
    // The last reading must fall part-way: some bytes copied, but not all of them.
    QVERIFY2(seen.last() > 0 && seen.last() < kBigSize, qPrintable(QString::number(seen.last())));
    QCOMPARE(phoneRequest("/file/v2/copyFileProgress").value("json").toObject(), (QJsonObject{{"taskid", "71"}}));

    Outcome cancelled;
    // Cancels by copy id, using a fresh request id.
    helper->cancelCopyFileV2(90, m_url, "71", codeInto(&cancelled));
    QVERIFY(waitCalls(cancelled));
    QCOMPARE(cancelled.code, 0);
    QCOMPARE(cancelled.id, 90);
    QCOMPARE(phoneRequest("/file/v2/cancelCopyFile").value("json").toObject(), (QJsonObject{{"taskid", "71"}}));
    // The half-written copy is gone and the job stands still.
    QVERIFY(!QFileInfo::exists(local(9, "/big.bin")));
    Outcome after;
    helper->copyFileProgressV2(91, m_url, "71", copiesInto(&after));
    QVERIFY(waitCalls(after));
    // Reads where the copy stopped, waits 400 ms and reads again; the count must not move.
    const qint64 stopped = after.copied.first();
    QVERIFY(stopped < kBigSize);
    QTest::qWait(400);
    helper->copyFileProgressV2(92, m_url, "71", copiesInto(&after));
    // The same Outcome is reused, so the wait is for its second call.
    QVERIFY(waitCalls(after, 2));
    QCOMPARE(after.copied.first(), stopped);

    // Unknown copies are the phone's 404.
    Outcome unknown;
    helper->cancelCopyFileV2(93, m_url, "no-such-copy", codeInto(&unknown));
    QVERIFY(waitCalls(unknown));
    QCOMPARE(unknown.code, 404);
}

void TestNoxClientHelper::copyRunsToTheEnd()
{
    // With rate 0 the copy is expected to finish within the 10 s poll below.
    QVERIFY(phoneControl("set-copy-rate", {{"bytesPerSecond", 0}}));
    NoxClientHelper* helper = NoxClientHelper::instance();
    Outcome started;
    helper->copyFileV2(81, m_url, "81", 1, {"/big.bin", "/docs"}, 9, "/", copiesInto(&started));
    QVERIFY(waitCalls(started));
    QCOMPARE(started.code, 0);
    QCOMPARE(started.paths, (QStringList{"/big.bin", "/docs"}));
    // A folder's size is the sum of its files: a.txt 5 + b.pdf 10 gives 15.
    QCOMPARE(started.sizes, (QList<qint64>{kBigSize, 15}));

    Outcome progress;
    int queries = 0;
    // Each poll sends a progress query with request id 82, waits for its answer, and stops once
    // both records report 100. queries counts the sends, so each wait asks for exactly one more
    // answer.
    QVERIFY(QTest::qWaitFor(
        [&] {
            helper->copyFileProgressV2(82, m_url, "81", copiesInto(&progress));
            ++queries;
            return waitCalls(progress, queries) && progress.progress == QList<int>{100, 100};
        },
        10000));
    QCOMPARE(progress.copied, (QList<qint64>{kBigSize, 15}));
    // The copied file must match the source pattern byte for byte, and the folder copy must
    // include its empty subfolder.
    QCOMPARE(readAll(local(9, "/big.bin")), bigContent());
    QCOMPARE(readAll(local(9, "/docs/a.txt")), QByteArray("hello"));
    QVERIFY(QFileInfo(local(9, "/docs/sub")).isDir());

    // A second copy onto what is there now overwrites nothing.
    Outcome again;
    helper->copyFileV2(83, m_url, "83", 1, {"/big.bin"}, 9, "/", copiesInto(&again));
    QVERIFY(waitCalls(again));
    // A copy onto a name already present gives 409 and returns no records.
    QCOMPARE(again.code, 409);
    QVERIFY(again.paths.isEmpty());
}

void TestNoxClientHelper::answerShapes_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<QJsonObject>("setting");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::addColumn<QList<qint64>>("times");

    // Builds a phone setting that answers with the given JSON text as its body.
    const auto json = [](const char* text) {
        return QJsonObject{{"mode", "json"}, {"body", QJsonDocument::fromJson(text).object()}};
    };
    for (Transport t : {Lan, Relay}) {
        const char* form = t == Lan ? "lan" : "relay";
        // Without a code field the helper reports 1 but still passes on the files; a missing size
        // or time reads as 0.
        QTest::addRow("%s no code", form) << t << json(R"({"files":[{"path":"/x","type":100}]})") << 1
                                          << QStringList{"/x"} << QList<qint64>{0} << QList<qint64>{0};
        QTest::addRow("%s code 0 without files", form)
            << t << json(R"({"code":0})") << 0 << QStringList{} << QList<qint64>{} << QList<qint64>{};
        QTest::addRow("%s phone's code passed on", form)
            << t << json(R"({"code":7,"files":[{"path":"/y","size":3,"lastTime":1700000000000}]})") << 7
            << QStringList{"/y"} << QList<qint64>{3} << QList<qint64>{1700000000000};
        // A code given as the string "0" is not taken as success and reports 1.
        QTest::addRow("%s code of another type", form)
            << t << json(R"({"code":"0","files":[]})") << 1 << QStringList{} << QList<qint64>{} << QList<qint64>{};
        // A refusal passes the phone's own code through, here 100, with no files.
        QTest::addRow("%s permission refused", form) << t << QJsonObject{{"mode", "refuse"}, {"code", 100}} << 100
                                                     << QStringList{} << QList<qint64>{} << QList<qint64>{};
    }
    // Entries that are not objects are dropped, and an object with wrongly typed fields still
    // gives an entry with an empty path and zeros. Numbers out of range read as 0: a size of 1e300
    // and a time of 2^64-1 both give 0, while a size of 2^53 is kept exactly and a time of -5
    // stays -5.
    QTest::newRow("entries of other types")
        << Lan << json(R"({"code":0,"files":[1,"x",null,{"path":5,"type":"100","size":"big","lastTime":true},
                   {"path":"/ok.txt","type":500,"size":1e300,"lastTime":-5},
                   {"path":"/big.iso","size":9007199254740992,"lastTime":18446744073709551615}]})")
        << 0 << QStringList{"", "/ok.txt", "/big.iso"} << QList<qint64>{0, 0, 9007199254740992LL}
        << QList<qint64>{0, -5, 0};
    // A files value that is not an array gives an empty list, while code 0 is kept.
    QTest::newRow("files that is not an array") << Lan << json(R"({"code":0,"files":{"path":"/x"}})") << 0
                                                << QStringList{} << QList<qint64>{} << QList<qint64>{};
}

void TestNoxClientHelper::answerShapes()
{
    QFETCH(Transport, transport);
    QFETCH(QJsonObject, setting);
    QFETCH(int, code);
    QFETCH(QStringList, paths);
    QFETCH(QList<qint64>, sizes);
    QFETCH(QList<qint64>, times);

    // Only getDirectory is changed, so the listing below receives the shaped answer.
    QVERIFY(setPhoneEndpoint("/file/v2/getDirectory", setting));
    Outcome o;
    getDirectory(transport, 101, 1, "/docs", QString(), &o);
    QVERIFY(waitCalls(o));
    QCOMPARE(o.calls, 1);
    QCOMPARE(o.code, code);
    // The list is never null, even for refused or malformed answers.
    QVERIFY(!o.nullList);
    QCOMPARE(o.paths, paths);
    QCOMPARE(o.sizes, sizes);
    QCOMPARE(o.times, times);
}

namespace {
enum class ProbeOp
{
    Accessable,
    Handshake,
    AlbumContents,
    Folder,
    NewFolder,
    Categories,
};
}
Q_DECLARE_METATYPE(ProbeOp)

void TestNoxClientHelper::unusableAnswers_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<ProbeOp>("op");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QJsonObject>("setting");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("namesUrl");

    // missing makes the endpoint answer as absent; garbage answers with a non-JSON page and the
    // given HTTP status.
    const QJsonObject missing{{"mode", "missing"}};
    const QJsonObject page200{{"mode", "garbage"}, {"status", 200}};
    const QJsonObject page503{{"mode", "garbage"}, {"status", 503}};
    // The accessable probe reports -2 and names the asked URL for an error status, but reports -1
    // with no URL for a page with status 200.
    QTest::newRow("accessable, HTML 404")
        << Lan << ProbeOp::Accessable << "/file/v2/accessable" << missing << -2 << true;
    QTest::newRow("accessable, HTML 200")
        << Lan << ProbeOp::Accessable << "/file/v2/accessable" << page200 << -1 << false;
    QTest::newRow("accessable, HTML 503")
        << Lan << ProbeOp::Accessable << "/file/v2/accessable" << page503 << -2 << true;
    // The handshake and the album listing report -2 for an error status and -1 for a page with
    // status 200, without the URL.
    QTest::newRow("hand-shake, HTML 404")
        << Lan << ProbeOp::Handshake << "/msg/desktopStartConnect" << missing << -2 << false;
    QTest::newRow("hand-shake, HTML 200")
        << Lan << ProbeOp::Handshake << "/msg/desktopStartConnect" << page200 << -1 << false;
    QTest::newRow("album contents, HTML 404")
        << Lan << ProbeOp::AlbumContents << "/file/v2/getDirectory" << missing << -2 << false;
    QTest::newRow("relayed album contents, HTML 404")
        << Relay << ProbeOp::AlbumContents << "/file/v2/getDirectory" << missing << -2 << false;
    // The other operations hear of the failure as of a phone that did not answer.
    QTest::newRow("folder, HTML 404") << Lan << ProbeOp::Folder << "/file/v2/getDirectory" << missing << -1 << false;
    QTest::newRow("relayed folder, HTML 503")
        << Relay << ProbeOp::Folder << "/file/v2/getDirectory" << page503 << -1 << false;
    QTest::newRow("new folder, HTML 200")
        << Lan << ProbeOp::NewFolder << "/file/v2/newFolder" << page200 << -1 << false;
    QTest::newRow("categories, HTML 404")
        << Lan << ProbeOp::Categories << "/file/v2/listCategory" << missing << -1 << false;
}

void TestNoxClientHelper::unusableAnswers()
{
    QFETCH(Transport, transport);
    QFETCH(ProbeOp, op);
    QFETCH(QString, endpoint);
    QFETCH(QJsonObject, setting);
    QFETCH(int, code);
    QFETCH(bool, namesUrl);

    // The album id is fetched before the endpoint is broken, because its listing goes through
    // getDirectory too.
    const QString collection = op == ProbeOp::AlbumContents ? cameraAlbumId() : QString();
    QVERIFY(setPhoneEndpoint(endpoint, setting));
    NoxClientHelper* helper = NoxClientHelper::instance();
    Outcome o;
    switch (op) {
    case ProbeOp::Accessable:
        helper->accessable(111, m_url, kOwner, kPhoneId, kPhoneType, 0, urlInto(&o));
        break;
    case ProbeOp::Handshake:
        // Preset to zeros, so the check below proves the callback itself wrote -1 for type and
        // version.
        o.numbers = {0, 0};
        helper->desktopStartConnect(111, m_url,
                                    [&o](int id, int c, QString deviceId, QString name, int type, int version) {
                                        ++o.calls;
                                        o.id = id;
                                        o.code = c;
                                        o.text = deviceId + name;
                                        o.numbers = {type, version};
                                    });
        break;
    case ProbeOp::AlbumContents:
        getDirectory(transport, 111, 2, QString(), collection, &o);
        break;
    case ProbeOp::Folder:
        getDirectory(transport, 111, 1, "/docs", QString(), &o);
        break;
    case ProbeOp::NewFolder:
        newFolder(transport, 111, 1, "/docs/x", &o);
        break;
    case ProbeOp::Categories:
        listCategory(transport, 111, &o);
        break;
    }
    QVERIFY(waitCalls(o));
    // A short extra wait, so a second, late callback would still be counted.
    QTest::qWait(100);
    QCOMPARE(o.calls, 1);
    QCOMPARE(o.id, 111);
    QCOMPARE(o.code, code);
    QVERIFY(!o.nullList);
    QVERIFY(o.paths.isEmpty() && o.types.isEmpty());
    // Only the accessable rows that name the URL fill text; for the handshake, text is deviceId
    // plus name, and both must be empty.
    QCOMPARE(o.text, namesUrl ? m_url : QString());
    if (op == ProbeOp::Handshake)
        QCOMPARE(o.numbers, (QList<int>{-1, -1}));
}

void TestNoxClientHelper::lastCallbackTakesEveryAnswer()
{
    NoxClientHelper* helper = NoxClientHelper::instance();
    Outcome relayed;
    Outcome first;
    Outcome second;
    // The phone holds its answers back so that all three are in flight together.
    QVERIFY(setPhoneEndpoint("/file/v2/newFolder", {{"mode", "normal"}, {"delayMs", 300}}));
    helper->newFolderV3(120, kOwner, kPhoneId, kPhoneType, 1, "/r", codeInto(&relayed));
    // Two direct requests go to the same URL. The second callback replaces the first, so it
    // receives both answers, with ids 121 and 122, and first is never called.
    helper->newFolderV2(121, m_url, 1, "/a", codeInto(&first));
    helper->newFolderV2(122, m_url, 1, "/b", [&second](int id, int code) {
        ++second.calls;
        second.ids << QString::number(id);
        second.code = code;
    });
    // Both direct answers are awaited on the second callback before the relayed one is checked.
    QVERIFY(waitCalls(second, 2));
    QVERIFY(waitCalls(relayed));
    // An extra wait, so any late call to first would still show.
    QTest::qWait(200);
    QCOMPARE(first.calls, 0);
    QCOMPARE(second.calls, 2);
    QStringList ids = second.ids;
    ids.sort();
    QCOMPARE(ids, (QStringList{"121", "122"}));
    QCOMPARE(second.code, 0);
    // The relayed form keeps a callback of its own.
    QCOMPARE(relayed.calls, 1);
    QCOMPARE(relayed.id, 120);
    // All three folders exist, so replacing the callback does not drop the requests themselves.
    QVERIFY(QFileInfo(local(1, "/a")).isDir() && QFileInfo(local(1, "/b")).isDir() &&
            QFileInfo(local(1, "/r")).isDir());
}

void TestNoxClientHelper::routingHeaders()
{
    const QString pc = NoxLocalDevice::instance()->deviceName();
    // The local device name must start with Win_; it is sent as deviceId in both forms.
    QVERIFY(pc.startsWith("Win_"));
    NoxClientHelper* helper = NoxClientHelper::instance();

    Outcome lan;
    helper->newFolderV2(131, m_url, 1, "/lan", codeInto(&lan));
    QVERIFY(waitCalls(lan));
    QCOMPARE(lan.code, 0);
    const QJsonObject direct = phoneRequest("/file/v2/newFolder");
    QCOMPARE(NoxPeerProcess::header(direct, "noxuid"), QString::number(kOwner));
    QCOMPARE(NoxPeerProcess::header(direct, "deviceId"), pc);
    QCOMPARE(NoxPeerProcess::header(direct, "deviceType"), QStringLiteral("0"));
    // A direct request carries sender headers only; the target headers and the session cookie
    // belong to the relayed form.
    for (const char* relayOnly : {"toUid", "toDeviceId", "toDeviceType", "cookie"})
        QVERIFY2(NoxPeerProcess::header(direct, relayOnly).isEmpty(), relayOnly);
    // The direct body holds only the phone's fields, with no cmd.
    QCOMPARE(direct.value("json").toObject(), (QJsonObject{{"category", 1}, {"path", "/lan"}}));

    // Cleared so that the newFolder request found below can only be the forwarded one.
    QVERIFY(m_phone.clearJournal());
    Outcome relay;
    helper->newFolderV3(132, kOwner, kPhoneId, kPhoneType, 1, "/relay", codeInto(&relay));
    QVERIFY(waitCalls(relay));
    QCOMPARE(relay.code, 0);
    // The relayed form goes to the cloud's operation endpoint. The headers name the sender, the
    // to* headers name the target, the cookie carries the session, and the body adds cmd to the
    // phone's fields.
    const QJsonObject atRelay = cloudRequest("/noxdisk/noxdisk/operation");
    QCOMPARE(NoxPeerProcess::header(atRelay, "noxuid"), QString::number(kOwner));
    QCOMPARE(NoxPeerProcess::header(atRelay, "deviceId"), pc);
    QCOMPARE(NoxPeerProcess::header(atRelay, "deviceType"), QStringLiteral("0"));
    QCOMPARE(NoxPeerProcess::header(atRelay, "toUid"), QString::number(kOwner));
    QCOMPARE(NoxPeerProcess::header(atRelay, "toDeviceId"), kPhoneId);
    QCOMPARE(NoxPeerProcess::header(atRelay, "toDeviceType"), QString::number(kPhoneType));
    QVERIFY(NoxPeerProcess::header(atRelay, "cookie").contains("NOXSESSION="));
    const QJsonObject relayBody{{"category", 1}, {"cmd", "newFolder"}, {"path", "/relay"}};
    QCOMPARE(atRelay.value("json").toObject(), relayBody);
    // The relay hands the same body on, and tells the phone who sends it.
    const QJsonObject forwarded = phoneRequest("/file/v2/newFolder");
    QCOMPARE(forwarded.value("json").toObject(), relayBody);
    QCOMPARE(NoxPeerProcess::header(forwarded, "deviceId"), pc);
    QVERIFY(QFileInfo(local(1, "/relay")).isDir());
}

void TestNoxClientHelper::silentPhoneTimesOut()
{
    // Longer than the client waits, so the time-out always comes first.
    QVERIFY(setPhoneEndpoint("/file/v2/newFolder", {{"mode", "normal"}, {"delayMs", 18000}}));
    Outcome o;
    QElapsedTimer clock;
    clock.start();
    NoxClientHelper::instance()->newFolderV2(141, m_url, 1, "/late", codeInto(&o));
    // The 20 s wait leaves room for the 15 s limit plus the tick that notices it.
    QVERIFY(waitCalls(o, 1, 20000));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(o.code, -1);
    QCOMPARE(o.id, 141);
    // Expired by the once-a-second tick after 15 s.
    QVERIFY2(elapsed >= 14900 && elapsed <= 17500, qPrintable(QString::number(elapsed)));
    // The phone's late answer reaches no one.
    QTest::qWait(2500);
    QCOMPARE(o.calls, 1);
    // No request is left pending once the time-out has answered.
    QCOMPARE(NoxClientHelper::instance()->requestCount(), 0);
}

void TestNoxClientHelper::relayNeedsSessionAndOwnPhone_data()
{
    QTest::addColumn<int>("toUid");
    QTest::addColumn<QString>("toDeviceId");
    QTest::addColumn<int>("toDeviceType");
    QTest::addColumn<int>("code");

    // Device ids are matched without regard to case.
    QTest::newRow("own phone, device id in other case") << kOwner << kPhoneId.toLower() << kPhoneType << 0;
    QTest::newRow("unknown device") << kOwner << "NOSUCHPHONE" << kPhoneType << 404;
    QTest::newRow("other device type") << kOwner << kPhoneId << 3 << 404;
    // A phone registered by another user is refused with 403, even though it points at the same
    // service.
    QTest::newRow("another user's phone") << int(NoxCloudTestPeer::kPlainUserId) << "OTHERPHONE" << kPhoneType << 403;
    // Same owner and type, but the registered address is not this machine, which gives 503.
    QTest::newRow("phone registered far away") << kOwner << "FARPHONE" << kPhoneType << 503;
}

void TestNoxClientHelper::relayNeedsSessionAndOwnPhone()
{
    QFETCH(int, toUid);
    QFETCH(QString, toDeviceId);
    QFETCH(int, toDeviceType);
    QFETCH(int, code);

    // Both point at this phone's file service; only the owner's own may be reached, and
    // only on this machine (192.0.2.1 is a documentation address, never contacted).
    QVERIFY(m_cloud.registerPhone({{"uid", NoxCloudTestPeer::kPlainUserId},
                                   {"deviceId", "OTHERPHONE"},
                                   {"deviceType", kPhoneType},
                                   {"ip", "127.0.0.1"},
                                   {"port", m_phone.port("http")}}));
    // Same owner as the test phone, so only the registered address separates the 503 row from a
    // success.
    QVERIFY(m_cloud.registerPhone({{"uid", kOwner},
                                   {"deviceId", "FARPHONE"},
                                   {"deviceType", kPhoneType},
                                   {"ip", "192.0.2.1"},
                                   {"port", m_phone.port("http")}}));
    Outcome o;
    NoxClientHelper::instance()->newFolderV3(151, toUid, toDeviceId, toDeviceType, 1, "/via-relay", codeInto(&o));
    QVERIFY(waitCalls(o));
    QCOMPARE(o.code, code);
    // The folder exists exactly when the relay accepted the request.
    QCOMPARE(QFileInfo(local(1, "/via-relay")).isDir(), code == 0);
    // A refused relay request must not reach the phone; init cleared the journal.
    if (code != 0)
        QVERIFY(m_phone.journal().isEmpty());
}

void TestNoxClientHelper::relayRefusesWithoutSession()
{
    // Without the session cookie the relay refuses, and the phone hears nothing.
    NoxNetworkObject::instance()->setCookiesForUrl(NoxClientHelper::relayBase(), {});
    Outcome refused;
    NoxClientHelper::instance()->newFolderV3(161, kOwner, kPhoneId, kPhoneType, 1, "/anon", codeInto(&refused));
    QVERIFY(waitCalls(refused));
    QCOMPARE(refused.code, 401);
    QVERIFY(!QFileInfo::exists(local(1, "/anon")));
    QVERIFY(m_phone.journal().isEmpty());

    // Signed in again, the same request reaches the phone.
    QVERIFY(signIn());
    Outcome accepted;
    NoxClientHelper::instance()->newFolderV3(162, kOwner, kPhoneId, kPhoneType, 1, "/anon", codeInto(&accepted));
    QVERIFY(waitCalls(accepted));
    QCOMPARE(accepted.code, 0);
    QVERIFY(QFileInfo(local(1, "/anon")).isDir());
    QVERIFY(!phoneRequest("/file/v2/newFolder").isEmpty());
}

void TestNoxClientHelper::handshakeAndProbe()
{
    NoxClientHelper* helper = NoxClientHelper::instance();
    const QString pc = NoxLocalDevice::instance()->deviceName();

    Outcome hello;
    helper->desktopStartConnect(171, m_url,
                                [&hello](int id, int code, QString deviceId, QString name, int type, int version) {
                                    ++hello.calls;
                                    hello.id = id;
                                    hello.code = code;
                                    hello.text = deviceId;
                                    hello.text2 = name;
                                    hello.numbers = {type, version};
                                });
    QVERIFY(waitCalls(hello));
    QCOMPARE(hello.code, 0);
    QCOMPARE(hello.text, kPhoneId);
    QCOMPARE(hello.text2, QStringLiteral("Sim Phone"));
    // The simulated phone reports type 2 and version 120.
    QCOMPARE(hello.numbers, (QList<int>{kPhoneType, 120}));
    const QJsonObject helloBody = phoneRequest("/msg/desktopStartConnect").value("json").toObject();
    // The handshake body names the signed-in user and this computer, whose name serves as both
    // device id and device name.
    QCOMPARE(helloBody, (QJsonObject{{"noxuid", kOwner},
                                     {"userName", NoxUser::instance()->nick()},
                                     {"deviceId", pc},
                                     {"deviceType", 0},
                                     {"deviceName", pc}}));
    // After the handshake the phone lists the connection under the lower-case device name.
    QVERIFY(m_phone.control("status").value("connections").toObject().contains(pc.toLower()));

    // The probe hands back the address it asked.
    Outcome own;
    helper->accessable(172, m_url, kOwner, kPhoneId, kPhoneType, 1, urlInto(&own));
    QVERIFY(waitCalls(own));
    QCOMPARE(own.code, 0);
    QCOMPARE(own.text, m_url);
    QCOMPARE(phoneRequest("/file/v2/accessable").value("json").toObject(),
             (QJsonObject{{"toUid", kOwner}, {"toDeviceId", kPhoneId}, {"toDeviceType", kPhoneType}, {"type", 1}}));
    Outcome other;
    helper->accessable(173, m_url, kOwner, "ANOTHERPHONE", kPhoneType, 1, urlInto(&other));
    QVERIFY(waitCalls(other));
    // Probing for a device id the phone does not hold gives 421, and the asked URL still comes
    // back.
    QCOMPARE(other.code, 421);
    QCOMPARE(other.text, m_url);

    Outcome bye;
    // disconnDisk ends the connection, which leaves the phone's connection list empty.
    helper->disconnDisk(174, m_url, kOwner, codeInto(&bye));
    QVERIFY(waitCalls(bye));
    QCOMPARE(bye.code, 0);
    QCOMPARE(phoneRequest("/msg/disconnDisk").value("json").toObject(),
             (QJsonObject{{"noxuid", kOwner}, {"deviceId", pc}, {"toUid", kOwner}}));
    QVERIFY(m_phone.control("status").value("connections").toObject().isEmpty());

    // A phone that is not there at all.
    Outcome nobody;
    // Port 1 on the local machine is not expected to answer, so the probe fails with -1.
    helper->accessable(175, "http://127.0.0.1:1", kOwner, kPhoneId, kPhoneType, 1, urlInto(&nobody));
    QVERIFY(waitCalls(nobody));
    QCOMPARE(nobody.code, -1);
}

namespace {
enum class ConnectOp
{
    Open,
    Accept,
    Reject,
    Disconnect,
    Disconnected,
};
}
Q_DECLARE_METATYPE(ConnectOp)

void TestNoxClientHelper::connectMessages_data()
{
    QTest::addColumn<ConnectOp>("op");
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<bool>("hasPushId");
    QTest::addColumn<bool>("namesPc");

    // OPEN and both answers name the PC and the user; the answers and DISCONNECTED carry the push
    // id; DISCONNECT carries neither.
    QTest::newRow("OPEN") << ConnectOp::Open << "OPEN" << false << true;
    QTest::newRow("ACCEPT") << ConnectOp::Accept << "ACCEPT" << true << true;
    QTest::newRow("REJECT_TOKEN") << ConnectOp::Reject << "REJECT_TOKEN" << true << true;
    QTest::newRow("DISCONNECT") << ConnectOp::Disconnect << "DISCONNECT" << false << false;
    QTest::newRow("DISCONNECTED") << ConnectOp::Disconnected << "DISCONNECTED" << true << false;
}

void TestNoxClientHelper::connectMessages()
{
    QFETCH(ConnectOp, op);
    QFETCH(QString, cmd);
    QFETCH(bool, hasPushId);
    QFETCH(bool, namesPc);

    // The relay's answer is not the point here: what the client sends is.
    QVERIFY(m_cloud.setEndpoint("/noxdisk/msg/connect", {{"mode", "json"}, {"body", QJsonObject{{"code", 0}}}}));
    NoxClientHelper* helper = NoxClientHelper::instance();
    Outcome o;
    switch (op) {
    case ConnectOp::Open:
        helper->connectOpen(181, kOwner, kPhoneId, kPhoneType, codeInto(&o));
        break;
    case ConnectOp::Accept:
        helper->connectAnswer(181, true, "push-7", kOwner, kPhoneId, kPhoneType, codeInto(&o));
        break;
    case ConnectOp::Reject:
        helper->connectAnswer(181, false, "push-7", kOwner, kPhoneId, kPhoneType, codeInto(&o));
        break;
    case ConnectOp::Disconnect:
        helper->connectDisconnect(181, kOwner, kPhoneId, kPhoneType, codeInto(&o));
        break;
    case ConnectOp::Disconnected:
        helper->connectDisconnected(181, "push-7", kOwner, kPhoneId, kPhoneType, codeInto(&o));
        break;
    }
    QVERIFY(waitCalls(o));
    QCOMPARE(o.code, 0);
    QCOMPARE(o.id, 181);

    const QJsonObject request = cloudRequest("/noxdisk/msg/connect");
    // The body always holds the command and the target; the push id and the sender names are added
    // per row.
    QJsonObject expected{{"cmd", cmd}, {"toUid", kOwner}, {"toDeviceId", kPhoneId}, {"toDeviceType", kPhoneType}};
    if (hasPushId)
        expected.insert("pushId", "push-7");
    if (namesPc) {
        expected.insert("deviceName", NoxLocalDevice::instance()->deviceName());
        expected.insert("userName", NoxUser::instance()->nick());
    }
    QCOMPARE(request.value("json").toObject(), expected);
    // The target is in the body; the headers name only the sender.
    QCOMPARE(NoxPeerProcess::header(request, "noxuid"), QString::number(kOwner));
    QVERIFY(NoxPeerProcess::header(request, "toUid").isEmpty());
    QVERIFY(NoxPeerProcess::header(request, "cookie").contains("NOXSESSION="));
}

void TestNoxClientHelper::versionReport()
{
    Outcome o;
    NoxClientHelper::instance()->reportVersionError(191, codeInto(&o));
    QVERIFY(waitCalls(o));
    QCOMPARE(o.code, 0);
    const QJsonObject request = cloudRequest("/noxdisk/version/error");
    // The body carries code 20000; the headers name this client's version and device, and no
    // target header is sent.
    QCOMPARE(request.value("json").toObject(), (QJsonObject{{"code", 20000}}));
    QCOMPARE(NoxPeerProcess::header(request, "versionName"), QStringLiteral("V3.4.0"));
    QCOMPARE(NoxPeerProcess::header(request, "versionCode"), QStringLiteral("96"));
    QCOMPARE(NoxPeerProcess::header(request, "deviceId"), NoxLocalDevice::instance()->deviceName());
    QVERIFY(NoxPeerProcess::header(request, "toUid").isEmpty());
}

void TestNoxClientHelper::askNetwork_data()
{
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QJsonObject>("answer"); // empty: the server's own
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port"); // 0: the phone's file service
    QTest::addColumn<int>("networkState");

    // For the own phone the server's own answer gives the local address, the phone's real http
    // port and state 1.
    QTest::newRow("own phone") << kPhoneId << QJsonObject() << 0 << "127.0.0.1" << 0 << 1;
    // An unknown device gives 404, with an empty address and -1 for both port and state.
    QTest::newRow("unknown phone") << "NOSUCHPHONE" << QJsonObject() << 404 << "" << -1 << -1;
    // A port sent as text that parses as a number is accepted as that number.
    QTest::newRow("port as text") << kPhoneId
                                  << QJsonObject{{"code", 0}, {"ip", "10.1.2.3"}, {"port", "8080"}, {"networkState", 2}}
                                  << 0 << "10.1.2.3" << 8080 << 2;
    // If any field is unusable (ip given as a number, a port that is not numeric, a state given as
    // text), address, port and state all fall back to empty and -1, while code 0 is kept.
    QTest::newRow("port of no use") << kPhoneId
                                    << QJsonObject{{"code", 0}, {"ip", 7}, {"port", "80x"}, {"networkState", "1"}} << 0
                                    << "" << -1 << -1;
}

void TestNoxClientHelper::askNetwork()
{
    QFETCH(QString, deviceId);
    QFETCH(QJsonObject, answer);
    QFETCH(int, code);
    QFETCH(QString, ip);
    QFETCH(int, port);
    QFETCH(int, networkState);

    // An empty answer column leaves the server's own endpoint in place.
    if (!answer.isEmpty())
        QVERIFY(m_cloud.setEndpoint("/zavorir/network/ask", {{"mode", "json"}, {"body", answer}}));
    Outcome o;
    NoxClientHelper::instance()->askNetwork(201, kOwner, deviceId, kPhoneType,
                                            [&o](int id, int c, QString address, int p, QString asked, int state) {
                                                ++o.calls;
                                                o.id = id;
                                                o.code = c;
                                                o.text = address;
                                                o.text2 = asked;
                                                o.numbers = {p, state};
                                            });
    QVERIFY(waitCalls(o));
    QCOMPARE(o.id, 201);
    QCOMPARE(o.code, code);
    QCOMPARE(o.text, ip);
    // The callback hands back the device id that was asked about.
    QCOMPARE(o.text2, deviceId);
    // Port 0 in a row stands for the phone's http port, which is known only at run time.
    QCOMPARE(o.numbers, (QList<int>{port == 0 ? m_phone.port("http") : port, networkState}));

    const QJsonObject request = cloudRequest("/zavorir/network/ask");
    QCOMPARE(request.value("json").toObject(),
             (QJsonObject{
                 {"cmd", "askNetwork"}, {"toUid", kOwner}, {"toDeviceId", deviceId}, {"toDeviceType", kPhoneType}}));
    QVERIFY(NoxPeerProcess::header(request, "toUid").isEmpty());
}

void TestNoxClientHelper::copyRecordProgress_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("copied");
    QTest::addColumn<int>("progress");

    QTest::newRow("start") << qint64(1000) << qint64(0) << 0;
    // Progress is truncated: 1 of 3 gives 33, not 34.
    QTest::newRow("a third") << qint64(3) << qint64(1) << 33;
    QTest::newRow("done") << qint64(1000) << qint64(1000) << 100;
    // The result stays within 0..100: more than the size gives 100, a negative count gives 0, and
    // a zero size gives 0 instead of dividing by zero.
    QTest::newRow("more than the size") << qint64(100) << qint64(150) << 100;
    QTest::newRow("negative") << qint64(100) << qint64(-5) << 0;
    QTest::newRow("empty file") << qint64(0) << qint64(10) << 0;
    // Sizes beyond the int range must still work: 2.5e9 of 5e9 gives 50.
    QTest::newRow("beyond 2 GiB") << qint64(5000000000) << qint64(2500000000) << 50;
    // Near the top of qint64 the result must still be 99, even though copied*100 would exceed the
    // qint64 range.
    QTest::newRow("huge") << qint64(9000000000000000000) << qint64(8999999999999999999) << 99;
}

void TestNoxClientHelper::copyRecordProgress()
{
    QFETCH(qint64, size);
    QFETCH(qint64, copied);
    QFETCH(int, progress);

    // The QPointer turns null when the file is deleted, which is how the test sees that the record
    // owns it.
    QPointer<NoxRemoteFile> file = new NoxRemoteFile(QString(), "/x.bin", 0, size, 0);
    // The record is given the file together with a size and a copied count, and must report them
    // back unchanged.
    auto* record = new NoxFileCopyInfo(3, file, size, copied);
    QCOMPARE(record->progress(), progress);
    QCOMPARE(record->convertedSize(), copied);
    QCOMPARE(record->totalSize(), size);
    QCOMPARE(record->remoteFile(), file.data());
    // The record owns its file.
    delete record;
    QVERIFY(file.isNull());
}

NOX_TEST_GUILESS_MAIN(TestNoxClientHelper)
#include "tst_noxclienthelper.moc"
