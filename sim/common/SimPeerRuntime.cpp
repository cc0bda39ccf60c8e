/*
 * Runs a peer process from start to exit. Stop signals are blocked and queue for waitForStop(),
 * which sigwait()s on the same set; requestStop() and the stdin watcher reach it by sending
 * SIGTERM to the process itself. serve() chains start, READY, wait and a bounded stop, and
 * finishWithin() ends the process with _Exit when the stop work overruns.
 */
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

#include <QCommandLineParser>
#include <QStringList>

namespace SimPeerRuntime {

namespace {

// Joining is only tidiness; idle keep-alive connections must not delay the end.
constexpr int kStopGraceMs = 500;

sigset_t stopSignals()
{
    // The set that is blocked and the set that is waited on must be the same. A stop signal that
    // is not blocked in every thread could end the process by its default action before sigwait()
    // sees it.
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
    // Threads started later inherit this mask, which is why it must run before any of them starts.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stopOnStdinEof()
{
    std::thread([] {
        char buffer[256];
        for (;;) {
            // Input is read and thrown away. Only the end of input, or a read error other than an
            // interrupted call, leaves the loop.
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
        }
        // The SIGTERM stays pending under the blocked mask until waitForStop() takes it.
        requestStop();
    }).detach();
}

void printReady(const std::vector<std::pair<QString, int>>& ports)
{
    QString line = QStringLiteral("READY");
    // For {("http", 8080), ("udp", 9000)} the line is "READY http=8080 udp=9000".
    for (const auto& [key, port] : ports)
        line += QStringLiteral(" %1=%2").arg(key).arg(port);
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

int waitForStop()
{
    const sigset_t set = stopSignals();
    int signal = 0;
    // On failure sigwait() returns an error number instead of a signal, so it is called again
    // until it delivers one.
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
    // The packaged_task stores an exception thrown by stopWork in the future, so a stop that
    // throws still counts as finished here.
    if (done.wait_for(std::chrono::milliseconds(graceMs)) == std::future_status::ready) {
        worker.join();
        return;
    }
    // _Exit does not flush stdio, so the output is flushed by hand first. It also runs no
    // destructors, so the joinable worker is never destroyed.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exitCode);
}

bool parseArguments(QCommandLineParser& parser, const QCommandLineOption& help, const QStringList& arguments,
                    QString* error, bool* exitNow)
{
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return false;
    }
    if (parser.isSet(help)) {
        std::fputs(parser.helpText().toUtf8().constData(), stdout);
        *exitNow = true;
        return true;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first());
        return false;
    }
    return true;
}

int serve(const char* program, const std::function<bool(QString*)>& start,
          const std::function<std::vector<std::pair<QString, int>>()>& ports, const std::function<void()>& stop,
          bool stopOnStdinEof)
{
    QString error;
    if (!start(&error)) {
        std::fprintf(stderr, "%s: %s\n", program, qPrintable(error));
        // The stop work runs even after a failed start, so whatever parts did start are taken
        // down; the exit code is 1.
        finishWithin(kStopGraceMs, stop, 1);
        return 1;
    }
    printReady(ports());
    if (stopOnStdinEof)
        SimPeerRuntime::stopOnStdinEof();
    waitForStop();
    finishWithin(kStopGraceMs, stop);
    return 0;
}

} // namespace SimPeerRuntime
