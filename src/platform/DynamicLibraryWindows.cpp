#include "platform/DynamicLibrary.h"
#include "platform/ModulePath.h"
#include "platform/Text.h"
#include "platform/WideText.h"

#include <windows.h>

void* DynamicLibraryOpen(const std::string& path, std::string& error)
{
    const std::u16string wide = Utf8ToUtf16(NormalizePath(path));
    // An absolute path makes the loader search the library's own folder for its dependencies
    // (the value library beside the driver).
    HMODULE library = LoadLibraryExW(reinterpret_cast<const wchar_t*>(wide.c_str()), nullptr,
                                     IsAbsolutePath(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (library == nullptr)
        error = SystemErrorText(GetLastError());
    return library;
}

void* DynamicLibrarySymbol(void* library, const char* name)
{
    return library != nullptr ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name))
                              : nullptr;
}

void DynamicLibraryClose(void* library)
{
    if (library != nullptr)
        FreeLibrary(static_cast<HMODULE>(library));
}
