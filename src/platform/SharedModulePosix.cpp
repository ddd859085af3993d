/*
 * Loads modules with dlopen and looks up their exports, with a readable reason on failure.
 */
#include "platform/SharedModule.h"

#include <dlfcn.h>

std::string SharedModuleFileName(std::string_view base)
{
    return std::string(base) + ".so";
}

void* SharedModuleOpen(const std::string& path, std::string& error)
{
    // RTLD_NOW resolves every symbol at load, so missing dependencies fail here. RTLD_NODELETE
    // keeps the module mapped even if it is closed.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (module == nullptr)
    {
        const char* why = dlerror();
        // Falls back to a fixed message when the loader gives no reason.
        error = why != nullptr ? why : "cannot load " + path;
    }
    return module;
}

void* SharedModuleSymbol(void* module, const char* name)
{
    // A null module yields null instead of calling dlsym.
    return module != nullptr ? dlsym(module, name) : nullptr;
}
