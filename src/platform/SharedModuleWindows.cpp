#include "platform/ModulePath.h"
#include "platform/SharedModule.h"
#include "platform/WideText.h"
#include "platform/WindowsApi.h"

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
