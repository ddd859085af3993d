/*
 * Turns a Windows error code into UTF-8 text with FormatMessageW, which allocates its own buffer.
 * Trailing line breaks and blanks are cut, and a code with no message becomes "error N".
 */
#include "platform/WideText.h"
#include "platform/WindowsApi.h"

std::string SystemErrorText(unsigned long code)
{
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? WideToUtf8(std::wstring_view(text, length)) : "";
    // The buffer FormatMessageW allocated is released once its text has been copied.
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}
