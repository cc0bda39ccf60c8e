#include <cstdio>

#include <QCoreApplication>

#include "SimCloud.h"
#include "SimPeerRuntime.h"

namespace {
// Joining is only tidiness; idle keep-alive connections must not delay the end.
constexpr int kStopGraceMs = 500;
} // namespace

int main(int argc, char* argv[])
{
    SimPeerRuntime::blockStopSignals();
    QCoreApplication app(argc, argv);

    SimCloudConfig config;
    QString error;
    bool exitNow = false;
    if (!SimCloudConfig::parse(QCoreApplication::arguments(), &config, &error, &exitNow)) {
        std::fprintf(stderr, "noxdisk-cloud-sim: %s\n", qPrintable(error));
        return 2;
    }
    if (exitNow)
        return 0;

    SimCloud cloud(config);
    const auto stop = [&] { cloud.stop(); };
    if (!cloud.start(&error)) {
        std::fprintf(stderr, "noxdisk-cloud-sim: %s\n", qPrintable(error));
        SimPeerRuntime::finishWithin(kStopGraceMs, stop, 1);
        return 1;
    }
    SimPeerRuntime::printReady(cloud.ports());
    if (config.stopOnStdinEof)
        SimPeerRuntime::stopOnStdinEof();
    SimPeerRuntime::waitForStop();
    SimPeerRuntime::finishWithin(kStopGraceMs, stop);
    return 0;
}
