// UTF-8 to and from the wide text of the Windows API (UTF-16 in wchar_t). Only the Windows
// sources use it: elsewhere wchar_t is not UTF-16.
#pragma once
#include "platform/Text.h"

#include <string>
#include <string_view>

inline std::wstring Utf8ToWide(std::string_view utf8)
{
    const std::u16string utf16 = Utf8ToUtf16(utf8);
    return std::wstring(utf16.begin(), utf16.end());
}

inline std::string WideToUtf8(std::wstring_view wide)
{
    std::u16string utf16;
    utf16.reserve(wide.size());
    for (wchar_t c : wide)
        utf16.push_back(static_cast<char16_t>(c));
    return Utf16ToUtf8(utf16);
}

// The system's message for a Windows error code, without the trailing line break; "error N"
// when the system has none.
std::string SystemErrorText(unsigned long code);
