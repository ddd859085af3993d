/*
 * Creates the folder when constructed and deletes it with all its contents when destroyed,
 * ignoring removal errors.
 */
#include "support/TempDir.h"

#include "platform/TempFolder.h"

#include <filesystem>
#include <system_error>

TempDir::TempDir(const std::string& prefix) : m_path(CreateTempFolder(prefix)) {}

TempDir::~TempDir()
{
    if (m_path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}
