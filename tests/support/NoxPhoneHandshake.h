#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QtTest>

#include "NoxClientHelper.h"

// A phone serves files only to a PC that has shaken hands and not disconnected. Tests that
// call file operations directly (without the connection manager) connect first, the way
// the client does: on the LAN with desktopStartConnect to the phone's base URL, through the
// relay with an "OPEN" that the phone accepts. Header only: link nox_fileservice.
namespace NoxPhoneHandshake {

// Task ids of the fixture's own requests, apart from the ids tests use.
constexpr int kFirstTaskId = 91000000;

inline int nextTaskId()
{
    static int next = kFirstTaskId;
    return next++;
}

// Waits for the code a request's callback reports (-999 when none came in time).
template<typename Send> int waitForCode(Send send, int timeoutMs)
{
    int code = -999;
    bool done = false;
    send([&code, &done](int result) {
        code = result;
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < timeoutMs)
        QTest::qWait(20);
    return code;
}

// The LAN hand-shake with the phone at baseUrl ("http://ip:port"); the phone's code.
inline int connectLan(const QString& baseUrl, int timeoutMs = 8000)
{
    return waitForCode(
        [&baseUrl](std::function<void(int)> done) {
            NoxClientHelper::instance()->desktopStartConnect(
                nextTaskId(), baseUrl, [done](int, int code, QString, QString, int, int) { done(code); });
        },
        timeoutMs);
}

// The relayed connection with the phone (its owner, device id and type); the relay's code.
// The phone's "OPENED" push waits on the relay for this PC; nothing here fetches it.
inline int connectRelay(int toUid, const QString& toDeviceId, int toDeviceType, int timeoutMs = 8000)
{
    return waitForCode(
        [&](std::function<void(int)> done) {
            NoxClientHelper::instance()->connectOpen(nextTaskId(), toUid, toDeviceId, toDeviceType,
                                                     [done](int, int code) { done(code); });
        },
        timeoutMs);
}

} // namespace NoxPhoneHandshake
