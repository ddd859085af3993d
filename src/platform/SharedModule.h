// Loading a shared object at run time (a module that only some callers need, such as the
// configuration dialog's toolkit module).
#pragma once
#include <string>
#include <string_view>

// The file name of a loadable module called `base` on this platform ("base.so").
std::string SharedModuleFileName(std::string_view base);

// Loads the module at `path` for the rest of the process: it is never unloaded, because a
// toolkit it links keeps process-wide state that does not survive an unload. Null on
// failure with the loader's reason in `error`.
void* SharedModuleOpen(const std::string& path, std::string& error);
// The address of the exported `name`, or null.
void* SharedModuleSymbol(void* module, const char* name);
