#pragma once

#include <QtTest>

// The private LAN that the test run makes in a network namespace of its own (see
// noxdisk.sh): the PC is lan0 with 10.77.0.1, phones can use phone0 with 10.77.0.2 and .3.
// Anything that starts the LAN messaging joins a multicast group and answers whatever
// address a datagram came from, so it only ever runs there.
namespace NoxLan {
constexpr const char* kPcIp = "10.77.0.1";
constexpr const char* kPhoneIp = "10.77.0.2";
constexpr const char* kOtherPhoneIp = "10.77.0.3";

inline bool inPrivateLan()
{
    return qEnvironmentVariable("NOXDISK_PRIVATE_LAN") == QLatin1String("1");
}
} // namespace NoxLan

#define NOX_REQUIRE_PRIVATE_LAN()                                                                                      \
    do {                                                                                                               \
        if (!NoxLan::inPrivateLan())                                                                                   \
            QSKIP("needs the private test LAN (run through ./noxdisk.sh test)");                                       \
    } while (false)
