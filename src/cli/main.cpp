// noxdisk-cli: the phone's storage from the command line, with the program's own services.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QTextStream>

#include "NoxCliOptions.h"
#include "NoxCliProgress.h"
#include "NoxCliRunner.h"
#include "NoxClientHelper.h"
#include "NoxLocalDevice.h"
#include "NoxSettings.h"
#include "NoxVersion.h"

namespace {

// The first Ctrl-C stops in order (the transfer list is saved, the phone told); a second one
// ends at once.
volatile std::sig_atomic_t g_stopSignals = 0;

void onStopSignal(int)
{
    if (g_stopSignals++ > 0)
        std::_Exit(130);
    NoxCliRunner::requestStop();
}

// The services' log lines belong in the program's log, not among the words scripts read on
// stderr; NOXDISK_CLI_DEBUG=1 lets them through.
void keepServiceLogsQuiet(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "noxdisk-cli: internal: %s\n", qUtf8Printable(message));
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("NOXDISK_CLI_DEBUG"))
        qInstallMessageHandler(keepServiceLogsQuiet);
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    out.setCodec("UTF-8");
    err.setCodec("UTF-8");

    const NoxCliOptions options =
        NoxCliOptions::parse(app.arguments().mid(1), qEnvironmentVariable("NOXDISK_PHONE"));
    if (options.help) {
        out << NoxCliOptions::usage();
        return NoxCliRunner::kExitOk;
    }
    if (options.version) {
        out << "noxdisk-cli " << NoxVersion::kName << '\n';
        return NoxCliRunner::kExitOk;
    }
    if (!options.error.isEmpty()) {
        err << "noxdisk-cli: " << options.error << "\nTry 'noxdisk-cli --help'.\n";
        return NoxCliRunner::kExitUsage;
    }

    // The program's identity and data folder: its transfer list, temporary files and this PC's id.
    NoxSettings::applyApplicationIdentity();
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

    int status = NoxCliRunner::kExitOk;
    {
        NoxCliRunner runner(options, out, err, NoxCliProgress::stderrIsTerminal());
        status = runner.run();
    }
    NoxClientHelper::destroyInstance();
    NoxLocalDevice::destroyInstance();
    NoxSettings::destroyInstance();
    return status;
}
