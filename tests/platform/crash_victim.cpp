// Installs the crash handler the way the program does, then crashes on request:
//   segv   - writes to the unmapped address 0x10
//   abort  - calls abort()
//   wait   - prints "ready" and waits for a signal from outside
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <QCoreApplication>

#include "NoxCrashHandler.h"
#include "NoxUtils.h"

namespace {
// An unmapped address that is not null, so the sanitizers let the write reach the CPU.
volatile std::uintptr_t g_nowhere = 0x10;
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    NoxCrashHandler::install(NoxUtils::dataDir() + QStringLiteral("/dump/"));
    const char* how = argc > 1 ? argv[1] : "segv";
    if (std::strcmp(how, "abort") == 0)
        std::abort();
    if (std::strcmp(how, "wait") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    *reinterpret_cast<volatile int*>(g_nowhere) = 1;
    return 0;
}
