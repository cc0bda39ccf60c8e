#include "NoxHandOverBlock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>

const char* const NoxHandOverBlock::kName = "NoxDiskDragDropExtMapping";

namespace {
QByteArray posixName()
{
    return QByteArray("/") + NoxHandOverBlock::kName;
}
} // namespace

NoxHandOverBlock::~NoxHandOverBlock()
{
    close();
}

bool NoxHandOverBlock::open()
{
    if (isOpen())
        return true;
    // Only this user may arm or read the block.
    const int fd = shm_open(posixName().constData(), O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    // A smaller leftover is grown; touching a view past its end would be a SIGBUS.
    if (fstat(fd, &info) != 0 || (info.st_size < kSize && ftruncate(fd, kSize) != 0)) {
        ::close(fd);
        return false;
    }
    m_handle = fd;
    return true;
}

void NoxHandOverBlock::close()
{
    if (!isOpen())
        return;
    ::close(int(m_handle));
    m_handle = kNoHandle;
    // The name goes with its creator, so an extension finds no block once the program is gone.
    shm_unlink(posixName().constData());
}

uchar* NoxHandOverBlock::map()
{
    if (!isOpen())
        return nullptr;
    void* view = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, int(m_handle), 0);
    return view == MAP_FAILED ? nullptr : static_cast<uchar*>(view);
}

void NoxHandOverBlock::unmap(uchar* view)
{
    if (view)
        munmap(view, kSize);
}
