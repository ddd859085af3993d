#include "platform/TempFolder.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

std::string CreateTempFolder(std::string_view prefix)
{
    // The user's temporary folder is reachable by that user (and administrators) only, and
    // a folder inside it inherits that.
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error)
        return {};
    static std::atomic<uint32_t> sequence{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        char unique[16];
        std::snprintf(unique, sizeof unique, "-%08X", static_cast<unsigned>(sequence.fetch_add(0x9E3779B9u)));
        const std::filesystem::path folder = base / (std::string(prefix) + unique);
        // Fails with no error when the name is taken: then the next name is tried.
        if (std::filesystem::create_directory(folder, error))
        {
            // Paths are UTF-8 here; string() would give the ANSI code page.
            const std::u8string text = folder.u8string();
            return std::string(text.begin(), text.end());
        }
        if (error)
            return {};
    }
    return {};
}
