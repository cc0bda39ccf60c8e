#pragma once

#include <string>

#include "ShellExtSystem.h"

// Conversions between the extension's UTF-16 units and the UTF-8 of Linux names.
namespace CompatText {

std::string toUtf8(LPCWSTR text);
std::u16string fromUtf8(const std::string& text);
std::u16string fromWide(LPCWSTR text); // null gives an empty string
// Case folding the way Windows compares registry names and paths: per UTF-16 unit.
char16_t upper(char16_t unit);
std::u16string folded(const std::u16string& text);

} // namespace CompatText
