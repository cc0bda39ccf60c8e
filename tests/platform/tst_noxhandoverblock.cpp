/*
 * Tests NoxHandOverBlock against the POSIX shared-memory object it names. Two instances opened
 * under that name must see each other's bytes, the object must be exactly kSize bytes long and
 * readable and writable by its owner only, a smaller object already under the name must be grown
 * to kSize, and close must take the name away. init unlinks the name before every test, so each
 * one starts with no object there.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>

#include "NoxHandOverBlock.h"

namespace {
// The object's POSIX name, kName with one leading slash, as shm_open and shm_unlink take it.
const QByteArray kPosixName = QByteArray("/") + NoxHandOverBlock::kName;

// Size of the object under kPosixName, or -1 when no object has that name; it is opened read-only
// and without O_CREAT, so looking never creates it.
qint64 sizeOfNamedBlock()
{
    const int fd = shm_open(kPosixName.constData(), O_RDONLY, 0);
    if (fd < 0)
        return -1;
    struct stat info
    {
    };
    fstat(fd, &info);
    ::close(fd);
    return info.st_size;
}
} // namespace

class TestNoxHandOverBlock : public QObject
{
    Q_OBJECT
private slots:
    void init() { shm_unlink(kPosixName.constData()); }
    void sharedUnderItsName();
    void smallLeftoverIsGrown();
    void closeTakesTheNameAway();
};

void TestNoxHandOverBlock::sharedUnderItsName()
{
    NoxHandOverBlock program;
    QVERIFY(program.open());
    QCOMPARE(sizeOfNamedBlock(), qint64(NoxHandOverBlock::kSize));
    const int fd = shm_open(kPosixName.constData(), O_RDONLY, 0);
    struct stat info
    {
    };
    fstat(fd, &info);
    ::close(fd);
    // Only the permission bits are compared: 0600, owner read and write.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));

    NoxHandOverBlock other;
    QVERIFY(other.open());
    uchar* a = program.map();
    uchar* b = other.map();
    QVERIFY(a && b);
    a[0] = 2;
    // Both the first and the last byte are written, so a mapping shorter than kSize in either view
    // would show here.
    a[NoxHandOverBlock::kSize - 1] = 7;
    QCOMPARE(int(b[0]), 2);
    QCOMPARE(int(b[NoxHandOverBlock::kSize - 1]), 7);
    program.unmap(a);
    other.unmap(b);
}

void TestNoxHandOverBlock::smallLeftoverIsGrown()
{
    const int fd = shm_open(kPosixName.constData(), O_RDWR | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    // A leftover object of only 100 bytes under the block's name.
    QVERIFY(ftruncate(fd, 100) == 0);
    ::close(fd);

    NoxHandOverBlock block;
    QVERIFY(block.open());
    // open grows the leftover to the full size instead of failing or using it as it is.
    QCOMPARE(sizeOfNamedBlock(), qint64(NoxHandOverBlock::kSize));
    uchar* view = block.map();
    QVERIFY(view);
    view[NoxHandOverBlock::kSize - 1] = 1; // would be a SIGBUS past a 100-byte object
    block.unmap(view);
}

void TestNoxHandOverBlock::closeTakesTheNameAway()
{
    NoxHandOverBlock block;
    QVERIFY(block.open());
    block.close();
    QVERIFY(!block.isOpen());
    QVERIFY(!block.map());
    // -1 means shm_open no longer finds an object with that name, so close removed it.
    QCOMPARE(sizeOfNamedBlock(), qint64(-1));
}

QTEST_GUILESS_MAIN(TestNoxHandOverBlock)
#include "tst_noxhandoverblock.moc"
