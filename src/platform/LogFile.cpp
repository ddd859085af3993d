/*
 * Holds the shared log-path helpers and CLogFile, which wraps one FILE stream from OpenForAppend.
 * Open retries once after creating a missing folder, and every Write is flushed immediately.
 */
#include "platform/LogFile.h"

#include "platform/File.h"
#include "platform/ModulePath.h"

#include <filesystem>
#include <system_error>

bool HasDriveLetter(const std::string& configured)
{
    return configured.size() >= 2 && configured[1] == ':' &&
           ((configured[0] >= 'A' && configured[0] <= 'Z') || (configured[0] >= 'a' && configured[0] <= 'z'));
}

std::string AbsoluteLogPath(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // On error the input comes back unchanged; otherwise "." and ".." are folded lexically,
    // without touching the disk.
    return error ? path : absolute.lexically_normal().string();
}

bool CLogFile::Open(const std::string& path)
{
    // Any earlier stream is closed first, so an empty path leaves the object closed.
    Close();
    if (path.empty())
        return false;
    m_file = OpenForAppend(path);
    if (m_file == nullptr)
    {
        const std::string folder = FolderOf(path);
        if (!folder.empty() && !FolderExists(folder) && CreateFolders(folder))
            m_file = OpenForAppend(path);
    }
    return m_file != nullptr;
}

void CLogFile::Write(const char* data, size_t size)
{
    if (m_file == nullptr || size == 0)
        return;
    std::fwrite(data, 1, size, m_file);
    std::fflush(m_file);
}

void CLogFile::Close()
{
    if (m_file != nullptr)
    {
        std::fclose(m_file);
        m_file = nullptr;
    }
}
