#include "SimPeerRuntime.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace SimPeerRuntime {

namespace {

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void blockStopSignals()
{
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stopOnStdinEof()
{
    std::thread([] {
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
        }
        requestStop();
    }).detach();
}

void printReady(const std::vector<std::pair<QString, int>>& ports)
{
    QString line = QStringLiteral("READY");
    for (const auto& [key, port] : ports)
        line += QStringLiteral(" %1=%2").arg(key).arg(port);
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

int waitForStop()
{
    const sigset_t set = stopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return signal;
}

void requestStop()
{
    ::kill(::getpid(), SIGTERM);
}

void finishWithin(int graceMs, const std::function<void()>& stopWork, int exitCode)
{
    std::packaged_task<void()> task(stopWork);
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(std::chrono::milliseconds(graceMs)) == std::future_status::ready) {
        worker.join();
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exitCode);
}

} // namespace SimPeerRuntime
