/*
 * Converts between UTF-16 units and UTF-8 bytes, and folds case per unit for ordinal comparisons.
 * toUtf8 joins surrogate pairs into code points before encoding them. fromUtf8 decodes byte
 * sequences and splits code points above U+FFFF back into pairs. Malformed input becomes U+FFFD in
 * either direction. upper and folded work on single units, so surrogates pass through unchanged.
 */
#include "CompatText.h"

#include <cwctype>

namespace CompatText {

std::string toUtf8(LPCWSTR text)
{
    std::string out;
    if (!text)
        return out;
    for (LPCWSTR p = text; *p; ++p) {
        uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++p
            // consumes the low unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD; // a lone surrogate has no UTF-8 form
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string fromUtf8(const std::string& text)
{
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        uint32_t c = 0xFFFD;
        size_t extra = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        }
        ++i;
        for (size_t k = 0; k < extra; ++k, ++i) {
            // A missing or wrong continuation byte turns the whole sequence into U+FFFD. The
            // offending byte is not consumed, so the next pass decodes it as a new lead byte.
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        // Example: F0 9F 98 80 decodes to 0x1F600. Subtracting 0x10000 leaves 0xF600, which splits
        // into D800+0x3D = D83D and DC00+0x200 = DE00.
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            // Four bytes can carry values up to 0x1FFFFF; anything above 0x10FFFF becomes U+FFFD.
            out += char16_t(c > 0x10FFFF ? 0xFFFD : c);
        }
    }
    return out;
}

std::u16string fromWide(LPCWSTR text)
{
    return text ? std::u16string(text) : std::u16string();
}

char16_t upper(char16_t unit)
{
    // ASCII is folded here, so a-z map to A-Z whatever the C locale is. Other units go through
    // towupper, which follows the current locale.
    if (unit < 0x80)
        return (unit >= u'a' && unit <= u'z') ? char16_t(unit - 32) : unit;
    if (unit >= 0xD800 && unit <= 0xDFFF)
        return unit;
    const wint_t up = std::towupper(static_cast<wint_t>(unit));
    // A mapping outside 16 bits leaves the unit unchanged, so the result is always one unit.
    return up < 0x10000 ? char16_t(up) : unit;
}

std::u16string folded(const std::u16string& text)
{
    std::u16string out(text);
    for (char16_t& unit : out)
        unit = upper(unit);
    return out;
}

} // namespace CompatText
