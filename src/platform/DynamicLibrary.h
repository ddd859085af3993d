// Loading a library that is unloaded again when its user is done with it (a driver that a
// host loads, uses and releases). Unlike SharedModuleOpen, the library's own unload code
// runs at DynamicLibraryClose.
#pragma once
#include <string>

// Loads the library at `path` with every symbol resolved now; its own dependencies are
// looked for beside it first. Null on failure with the loader's reason in `error`.
void* DynamicLibraryOpen(const std::string& path, std::string& error);
// The address of the exported `name`, or null.
void* DynamicLibrarySymbol(void* library, const char* name);
// Drops the reference DynamicLibraryOpen took; null is ignored.
void DynamicLibraryClose(void* library);
