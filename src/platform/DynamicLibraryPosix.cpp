/*
 * Maps the DynamicLibrary calls onto dlopen, dlsym and dlclose; a null library is ignored.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

void* DynamicLibraryOpen(const std::string& path, std::string& error)
{
    // RTLD_NOW makes a missing symbol fail here rather than at its first call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        const char* why = dlerror();
        error = why != nullptr ? why : "unknown error";
    }
    return library;
}

void* DynamicLibrarySymbol(void* library, const char* name)
{
    return library != nullptr ? dlsym(library, name) : nullptr;
}

void DynamicLibraryClose(void* library)
{
    if (library != nullptr)
        dlclose(library);
}
