// Files that may hold a secret (a password in a saved settings file).
#pragma once
#include <string>
#include <string_view>

// Creates or replaces `path` with `text`. With `ownerOnly` only the file's owner may read or
// change it, from the moment it is created, so a password in it is never readable by others.
// False when the file cannot be written completely.
bool ReplaceFileText(const std::string& path, std::string_view text, bool ownerOnly);
