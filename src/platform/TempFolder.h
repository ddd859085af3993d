// Private scratch folders.
#pragma once
#include <string>
#include <string_view>

// Creates a new folder "<prefix>-<unique part>" in the system's temporary folder (TMPDIR on
// POSIX, the user's temporary folder on Windows), reachable by its owner only. Returns its
// path, or an empty text when it cannot be created. The caller removes it.
std::string CreateTempFolder(std::string_view prefix);
