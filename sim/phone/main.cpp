#include <cstdio>

#include <QCoreApplication>

#include "SimPeerRuntime.h"
#include "SimPhone.h"
#include "SimPhoneConfig.h"
#include "SimPhoneDemoData.h"

int main(int argc, char* argv[])
{
    SimPeerRuntime::blockStopSignals();
    // Only for argument decoding and the image plugins of the demo data; the peer runs
    // on its own threads, not on a Qt event loop.
    QCoreApplication app(argc, argv);

    SimPhoneConfig config;
    QString error;
    bool exitNow = false;
    if (!SimPhoneConfig::parse(QCoreApplication::arguments(), &config, &error, &exitNow)) {
        std::fprintf(stderr, "noxdisk-phone-sim: %s\n", qPrintable(error));
        return 2;
    }
    if (exitNow)
        return 0;
    if (!config.demoDataDir.isEmpty()) {
        if (!SimPhoneDemoData::fill(config.demoDataDir, &error)) {
            std::fprintf(stderr, "noxdisk-phone-sim: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }

    SimPhone phone(config);
    return SimPeerRuntime::serve(
        "noxdisk-phone-sim", [&](QString* e) { return phone.start(e); }, [&] { return phone.ports(); },
        [&] { phone.stop(); }, config.stopOnStdinEof);
}
