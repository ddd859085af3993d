#include "platform/TempFolder.h"

#include <filesystem>
#include <stdlib.h>
#include <system_error>

std::string CreateTempFolder(std::string_view prefix)
{
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error)
        return {};
    // mkdtemp creates the folder with mode 0700 and a name nobody else holds.
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}
