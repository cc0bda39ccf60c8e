/*
 * Builds the crash message as UTF-8 in the caller's buffer with plain byte copies and no
 * allocation, so formatMessage can run inside a signal handler; messageText wraps it in a QString.
 */
#include "NoxCrashHandler.h"

namespace {

const char kMessageHead[] = "程序发生异常错误\n错误代码: ";
const char kMessageAddress[] = ", 错误地址: ";

std::size_t append(char* buf, std::size_t size, std::size_t pos, const char* text)
{
    // One byte is always kept for the terminator; text that does not fit is cut.
    while (*text && pos + 1 < size)
        buf[pos++] = *text++;
    return pos;
}

std::size_t appendHex(char* buf, std::size_t size, std::size_t pos, std::uint64_t value)
{
    char digits[16];
    int n = 0;
    // Digits come out lowest first and are copied back reversed, for example 0x1f gives f then 1,
    // written as "1f"; zero still gives "0".
    do {
        digits[n++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (n > 0 && pos + 1 < size)
        buf[pos++] = digits[--n];
    return pos;
}

} // namespace

std::size_t NoxCrashHandler::formatMessage(char* buf, std::size_t size, std::uint64_t code, std::uint64_t address)
{
    // With no room even for the terminator, nothing is written.
    if (size == 0)
        return 0;
    std::size_t pos = append(buf, size, 0, kMessageHead);
    pos = appendHex(buf, size, pos, code);
    pos = append(buf, size, pos, kMessageAddress);
    pos = appendHex(buf, size, pos, address);
    buf[pos] = '\0';
    return pos;
}

QString NoxCrashHandler::messageText(std::uint64_t code, std::uint64_t address)
{
    char buf[256];
    const std::size_t n = formatMessage(buf, sizeof buf, code, address);
    return QString::fromUtf8(buf, int(n));
}

QString NoxCrashHandler::messageTitle()
{
    return QStringLiteral("程序崩溃");
}
