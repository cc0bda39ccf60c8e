#include "NoxCrashHandler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

extern char** environ;

namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackBytes = 256 * 1024;
constexpr int kMaxFrames = 64;
constexpr int kOffsetRefreshMs = 60 * 1000;
// How long a thread that faults while another one writes the dump waits for it to end the
// process, before it ends it itself.
constexpr int kWaitForDumpSeconds = 30;

// Everything below is prepared before a crash; the handler only reads it.
char* g_dumpDir = nullptr;      // absolute, ends with '/'
char* g_noticeProgram = nullptr; // helper that shows the message, or null
std::atomic<bool> g_dialog{true};
std::atomic<long> g_utcOffset{0}; // seconds east of UTC at install time
// Thread id of the thread writing the dump; 0 while none is.
std::atomic<long> g_dumpingThread{0};

char* duplicate(const QByteArray& bytes)
{
    char* p = static_cast<char*>(std::malloc(std::size_t(bytes.size()) + 1));
    std::memcpy(p, bytes.constData(), std::size_t(bytes.size()));
    p[bytes.size()] = '\0';
    return p;
}

long currentThreadId()
{
    return long(::syscall(SYS_gettid));
}

// An alternate signal stack of this thread, so that a fault from a stack overflow can still
// be handled. Every thread needs its own: a new thread starts without one.
class ThreadAltStack
{
public:
    ThreadAltStack()
    {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
            current.ss_size >= kAltStackBytes)
            return; // one that is large enough is there already
        const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        void* block = ::mmap(nullptr, kAltStackBytes + page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (block == MAP_FAILED)
            return;
        // A guard page below it: a handler that overruns it faults instead of writing over
        // whatever lies there.
        ::mprotect(block, page, PROT_NONE);
        stack_t ss{};
        ss.ss_sp = static_cast<char*>(block) + page;
        ss.ss_size = kAltStackBytes;
        if (::sigaltstack(&ss, &m_previous) != 0) {
            ::munmap(block, kAltStackBytes + page);
            return;
        }
        m_block = block;
        m_blockBytes = kAltStackBytes + page;
    }

    ~ThreadAltStack()
    {
        if (!m_block)
            return;
        // Whoever had the thread's alternate stack before gets it back, and frees it itself.
        if (m_previous.ss_flags & SS_DISABLE) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        } else {
            ::sigaltstack(&m_previous, nullptr);
        }
        ::munmap(m_block, m_blockBytes);
    }

    ThreadAltStack(const ThreadAltStack&) = delete;
    ThreadAltStack& operator=(const ThreadAltStack&) = delete;

private:
    void* m_block = nullptr;
    std::size_t m_blockBytes = 0;
    stack_t m_previous{};
};

struct ThreadStart
{
    void* (*routine)(void*);
    void* argument;
};

void* startWithAltStack(void* data)
{
    const ThreadStart start = *static_cast<ThreadStart*>(data);
    std::free(data);
    // Also freed when the thread ends through pthread_exit or cancellation (unwinding).
    const ThreadAltStack altStack;
    return start.routine(start.argument);
}

void writeAll(int fd, const char* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += w;
        n -= std::size_t(w);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// Decimal with at least `width` digits, zero padded.
char* putNumber(char* out, long value, int width)
{
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0 || n < width);
    if (negative)
        *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

char* putHex(char* out, std::uint64_t value)
{
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian), without locale or locks.
void civilFromDays(long z, long& y, long& m, long& d)
{
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
}

// "yyyy-MM-dd_HH-mm-ss" of the local time, into out (at least 20 bytes).
void localStamp(char* out)
{
    const long t = long(::time(nullptr)) + g_utcOffset.load();
    long days = t / 86400;
    long secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    long y, m, d;
    civilFromDays(days, y, m, d);
    char* p = out;
    p = putNumber(p, y, 4);
    *p++ = '-';
    p = putNumber(p, m, 2);
    *p++ = '-';
    p = putNumber(p, d, 2);
    *p++ = '_';
    p = putNumber(p, secs / 3600, 2);
    *p++ = '-';
    p = putNumber(p, secs / 60 % 60, 2);
    *p++ = '-';
    p = putNumber(p, secs % 60, 2);
    *p = '\0';
}

// mkdir -p of g_dumpDir, one component at a time.
void makeDumpDir()
{
    char path[4096];
    const std::size_t len = std::strlen(g_dumpDir);
    if (len >= sizeof path) {
        ::mkdir(g_dumpDir, 0755); // very long path: only the last level can be tried
        return;
    }
    std::memcpy(path, g_dumpDir, len + 1);
    for (std::size_t i = 1; i < len; ++i) {
        if (path[i] == '/') {
            path[i] = '\0';
            ::mkdir(path, 0755);
            path[i] = '/';
        }
    }
    ::mkdir(path, 0755);
}

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

void writeDump(int sig, const siginfo_t* info)
{
    makeDumpDir();
    char stamp[32];
    localStamp(stamp);
    const std::size_t dirLen = std::strlen(g_dumpDir);
    // The path goes to open() in full, whatever its length.
    char* path = static_cast<char*>(alloca(dirLen + sizeof stamp + 8));
    std::memcpy(path, g_dumpDir, dirLen);
    std::size_t pos = dirLen;
    for (const char* s = stamp; *s; ++s)
        path[pos++] = *s;
    std::memcpy(path + pos, ".dmp", 5);

    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[128];
    char* p = line;
    writeText(fd, "NoxDisk crash dump\nsignal: ");
    p = putNumber(line, sig, 1);
    *p++ = ' ';
    *p = '\0';
    writeText(fd, line);
    writeText(fd, signalName(sig));
    writeText(fd, "\ncode: ");
    p = putNumber(line, info ? info->si_code : 0, 1);
    *p = '\0';
    writeText(fd, line);
    writeText(fd, "\nfault address: 0x");
    p = putHex(line, info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    *p = '\0';
    writeText(fd, line);
    writeText(fd, "\npid: ");
    p = putNumber(line, long(::getpid()), 1);
    *p = '\0';
    writeText(fd, line);
    writeText(fd, "\ntime: ");
    writeText(fd, stamp);
    writeText(fd, "\nbacktrace:\n");
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    // The last line: a dump without it was cut short.
    writeText(fd, "end of dump\n");
    ::close(fd);
}

void showNotice(int sig, const siginfo_t* info)
{
    if (!g_dialog.load() || !g_noticeProgram)
        return;
    char text[256];
    NoxCrashHandler::formatMessage(text, sizeof text, std::uint64_t(sig),
                                   info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    char* argv[] = {g_noticeProgram, text, nullptr};
    // _Fork runs no fork handlers, so it is safe here; the child only execs.
    const pid_t pid = ::_Fork();
    if (pid == 0) {
        ::execve(g_noticeProgram, argv, environ);
        ::_exit(127);
    }
}

void crashHandler(int sig, siginfo_t* info, void*)
{
    const long self = currentThreadId();
    long dumping = 0;
    if (g_dumpingThread.compare_exchange_strong(dumping, self)) {
        writeDump(sig, info);
        showNotice(sig, info);
    } else if (dumping != self) {
        // Another thread is writing the dump and ends the process when it is done; ending
        // it from here would cut that dump short.
        for (int i = 0; i < kWaitForDumpSeconds; ++i) {
            timespec second{1, 0};
            while (::nanosleep(&second, &second) != 0 && errno == EINTR) {
            }
        }
    }
    // A fault inside the handler itself lands here too, and ends the process.
    // End the process with the original signal so that the exit status tells what happened.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
}

} // namespace

void NoxCrashHandler::install(const QString& dumpDir)
{
    QString dir = QDir(dumpDir).absolutePath();
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    std::free(g_dumpDir);
    g_dumpDir = duplicate(QFile::encodeName(dir));

    std::free(g_noticeProgram);
    g_noticeProgram = nullptr;
    if (QCoreApplication::instance()) {
        const QString notice = QCoreApplication::applicationDirPath() + QStringLiteral("/noxdisk-crash-notice");
        if (QFileInfo(notice).isExecutable())
            g_noticeProgram = duplicate(QFile::encodeName(notice));
    }
    if (qEnvironmentVariable("NOXDISK_NO_CRASH_DIALOG") == QLatin1String("1"))
        g_dialog = false;

    g_utcOffset = long(QDateTime::currentDateTime().offsetFromUtc());
    // The handler cannot ask for the time zone; keep its offset current across DST changes.
    if (QCoreApplication::instance()) {
        static QTimer* refresh = nullptr;
        if (!refresh) {
            refresh = new QTimer(QCoreApplication::instance());
            QObject::connect(refresh, &QTimer::timeout,
                             [] { g_utcOffset = long(QDateTime::currentDateTime().offsetFromUtc()); });
            refresh->start(kOffsetRefreshMs);
        }
    }

    // backtrace() loads its unwinder on first use; do that now, not inside the handler.
    void* warm[2];
    ::backtrace(warm, 2);

    // The installing thread's stack lives as long as the process; threads started later get
    // theirs from pthread_create below.
    static ThreadAltStack* mainAltStack = nullptr;
    if (!mainAltStack)
        mainAltStack = new ThreadAltStack;

    // The handler stays installed after a first fault: a second fault, on another thread,
    // must wait for the dump instead of taking the default action at once. SA_NODEFER lets a
    // fault inside the handler reach it again, which then ends the process.
    struct sigaction sa{};
    sa.sa_sigaction = crashHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
}

void NoxCrashHandler::setDialogEnabled(bool enabled)
{
    g_dialog = enabled;
}

bool NoxCrashHandler::dialogEnabled()
{
    return g_dialog.load();
}

// Every thread of a program that links the crash handler starts with an alternate signal
// stack: QThread, the thread pools and std::thread all start theirs here. The definition in
// the program comes before the C library's, which does the actual work.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!next)
        return EAGAIN;
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (!start)
        return next(thread, attributes, routine, argument);
    start->routine = routine;
    start->argument = argument;
    const int result = next(thread, attributes, startWithAltStack, start);
    if (result != 0)
        std::free(start);
    return result;
}
