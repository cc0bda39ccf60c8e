// Installs the crash handler the way the program does, then crashes on request:
//   segv   - writes to the unmapped address 0x10
//   abort  - calls abort()
//   wait   - prints "ready" and waits for a signal from outside
//   thread-overflow - overflows the stack of a worker thread
//   two-threads     - a worker faults, and the main thread faults while the dump is written
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>

#include "NoxCrashHandler.h"
#include "NoxUtils.h"

namespace {
// An unmapped address that is not null, so the sanitizers let the write reach the CPU.
volatile std::uintptr_t g_nowhere = 0x10;

void fault()
{
    *reinterpret_cast<volatile int*>(g_nowhere) = 1;
}

// Far deeper than any thread's stack.
volatile int g_depthLimit = 1 << 30;

// The array keeps each frame large and the call from becoming a loop.
int recurse(int depth)
{
    if (depth > g_depthLimit)
        return 0;
    volatile char frame[4096];
    frame[depth % sizeof frame] = char(depth);
    return recurse(depth + 1) + frame[0];
}

long threadId()
{
    return long(::syscall(SYS_gettid));
}

// Whether thread tid of this process is blocked in opening a file.
bool openingAFile(long tid)
{
    QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.readAll().split(' ').value(0).trimmed() == QByteArray::number(SYS_openat);
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    NoxCrashHandler::install(NoxUtils::dataDir() + QStringLiteral("/dump/"));
    const char* how = argc > 1 ? argv[1] : "segv";
    if (std::strcmp(how, "abort") == 0)
        std::abort();
    if (std::strcmp(how, "wait") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    if (std::strcmp(how, "thread-overflow") == 0) {
        std::thread worker([] { recurse(0); });
        worker.join();
        return 0;
    }
    if (std::strcmp(how, "two-threads") == 0) {
        // The test has put pipes where the dump goes: the first handler waits in opening
        // one until the test reads. Meanwhile this thread faults too.
        std::atomic<long> first{0};
        std::thread worker([&first] {
            first = threadId();
            fault();
        });
        while (first.load() == 0 || !openingAFile(first.load()))
            std::this_thread::yield();
        std::printf("second %ld\n", threadId());
        std::fflush(stdout);
        fault();
        worker.join();
        return 0;
    }
    fault();
    return 0;
}
