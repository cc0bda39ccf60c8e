#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QString>

class QCommandLineOption;
class QCommandLineParser;
class QStringList;

// Process life of a peer: stop signals, the READY line, and a shutdown that cannot hang.
namespace SimPeerRuntime {

// Call first in main, before any thread starts: SIGTERM, SIGINT and SIGHUP are then only
// taken by waitForStop(); SIGPIPE is ignored (clients hang up mid-answer).
void blockStopSignals();

// The peer also stops when its standard input closes, so a test runner that dies does not
// leave it behind.
void stopOnStdinEof();

// Prints "READY key=port ..." as one line on stdout and flushes it.
void printReady(const std::vector<std::pair<QString, int>>& ports);

// Blocks until a stop signal or requestStop(); returns the signal number.
int waitForStop();
void requestStop();

// Runs the stop work; if it has not finished within the grace time (an idle keep-alive
// connection can hold an HTTP worker for seconds), ends the process with exitCode.
void finishWithin(int graceMs, const std::function<void()>& stopWork, int exitCode = 0);

// Parses the arguments, prints the help text when asked (then *exitNow), and refuses
// positional arguments. False with *error when the arguments are wrong.
bool parseArguments(QCommandLineParser& parser, const QCommandLineOption& help, const QStringList& arguments,
                    QString* error, bool* exitNow);

// The life of a started peer: start it, print READY with its ports, serve until a stop
// signal (or the end of stdin when asked), then stop it within a grace time. Returns the
// process's exit code; errors are reported on stderr under the program's name.
int serve(const char* program, const std::function<bool(QString*)>& start,
          const std::function<std::vector<std::pair<QString, int>>()>& ports, const std::function<void()>& stop,
          bool stopOnStdinEof);

} // namespace SimPeerRuntime
