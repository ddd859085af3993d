#include "platform/ModulePath.h"
#include "platform/SharedModule.h"
#include "platform/WideText.h"
#include "platform/WindowsApi.h"

namespace
{
std::string SystemErrorText(DWORD code)
{
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? WideToUtf8(std::wstring_view(text, length)) : "";
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}
} // namespace

std::string SharedModuleFileName(std::string_view base)
{
    return std::string(base) + ".dll";
}

void* SharedModuleOpen(const std::string& path, std::string& error)
{
    // An absolute path makes the loader look for the module's own dependencies beside it.
    // The module is never freed: the process keeps it, as the contract says.
    HMODULE module = LoadLibraryExW(Utf8ToWide(NormalizePath(path)).c_str(), nullptr,
                                    IsAbsolutePath(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (module == nullptr)
        error = "cannot load " + path + ": " + SystemErrorText(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* SharedModuleSymbol(void* module, const char* name)
{
    if (module == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
