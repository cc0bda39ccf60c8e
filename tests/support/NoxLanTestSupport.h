#pragma once

#include <QtTest>

// The private LAN that the test run makes in a network namespace of its own (see
// noxdisk.sh): the PC is lan0 with 10.77.0.1, phones can use phone0 with 10.77.0.2 and .3;
// the PC has a second adapter lan1 with 10.78.0.1 (its far end far1 has 10.78.0.2).
// Anything that starts the LAN messaging joins a multicast group and answers whatever
// address a datagram came from, so it only ever runs there.
namespace NoxLan {
constexpr const char* kPcIp = "10.77.0.1";
constexpr const char* kPhoneIp = "10.77.0.2";
constexpr const char* kOtherPhoneIp = "10.77.0.3";
constexpr const char* kPcSecondIp = "10.78.0.1";
constexpr const char* kFarIp = "10.78.0.2";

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
