#pragma once

#include <cstddef>
#include <cstdint>

#include <QString>

// Writes a dump file and tells the user when the process dies of a fatal error.
// On Linux: SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, handled on an alternate stack that
// every thread of the program gets when it starts, so that a stack overflow is caught on any
// thread. One dump per process: a thread that faults while another writes the dump waits
// for it to end the process. The dump's last line is "end of dump".
class NoxCrashHandler
{
public:
    // Installs the handler. Dumps go to dumpDir (created at crash time when missing) as
    // "yyyy-MM-dd_HH-mm-ss.dmp" in local time. Everything the handler needs is prepared
    // here, so the handler itself only makes async-signal-safe calls.
    static void install(const QString& dumpDir);
    // The message window can be switched off (tests); it is also off when the environment
    // variable NOXDISK_NO_CRASH_DIALOG is set to 1 at install time.
    static void setDialogEnabled(bool enabled);
    static bool dialogEnabled();

    // The message shown to the user: code and address in lower-case hex without prefix.
    static QString messageText(std::uint64_t code, std::uint64_t address);
    static QString messageTitle();

    // Async-signal-safe form of messageText() as UTF-8 into buf (always terminated);
    // returns the length written.
    static std::size_t formatMessage(char* buf, std::size_t size, std::uint64_t code, std::uint64_t address);
};
