/*
 * Runs the cloud simulator: parses the arguments, then hands SimCloud's start, port listing and
 * stop to the peer runtime, which returns the exit code.
 */
#include <cstdio>

#include <QCoreApplication>

#include "SimCloud.h"
#include "SimPeerRuntime.h"

int main(int argc, char* argv[])
{
    SimPeerRuntime::blockStopSignals();
    QCoreApplication app(argc, argv);

    SimCloudConfig config;
    QString error;
    bool exitNow = false;
    if (!SimCloudConfig::parse(QCoreApplication::arguments(), &config, &error, &exitNow)) {
        std::fprintf(stderr, "noxdisk-cloud-sim: %s\n", qPrintable(error));
        // Bad arguments exit with 2; exitNow exits with 0 before anything starts.
        return 2;
    }
    if (exitNow)
        return 0;

    SimCloud cloud(config);
    return SimPeerRuntime::serve(
        "noxdisk-cloud-sim", [&](QString* e) { return cloud.start(e); }, [&] { return cloud.ports(); },
        [&] { cloud.stop(); }, config.stopOnStdinEof);
}
