/*
 * Implements the File.h helpers on the Win32 wide-character API. Each path is normalised and
 * converted from UTF-8 to UTF-16 by Wide, then handed to the W functions. Where a stdio result is
 * needed, an opened file goes from a HANDLE to a CRT descriptor to a FILE stream, and Win32 error
 * codes are mapped to errno so callers see C-style failures. Timestamps convert between FILETIME
 * ticks and Unix milliseconds through the two helpers in the anonymous namespace.
 */
#include "platform/File.h"
#include "platform/ModulePath.h"
#include "platform/WideText.h"
#include "platform/WindowsApi.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>

namespace
{
// 100-ns intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;
constexpr int64_t kTicksPerMs = 10000;

std::wstring Wide(const std::string& path)
{
    return Utf8ToWide(NormalizePath(path));
}

// errno for the callers that report a failed open the C way.
void SetErrnoFromSystem(DWORD code)
{
    // Unlisted codes fall back to EIO, so errno is set on every path through the switch.
    switch (code)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        errno = ENOMEM;
        break;
    default:
        errno = EIO;
        break;
    }
}

DWORD Attributes(const std::string& path)
{
    return GetFileAttributesW(Wide(path).c_str());
}

int64_t FromFileTime(const FILETIME& f)
{
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    // For example, a tick count equal to kEpochDifference gives 0, and 10000000 ticks more give
    // 1000 ms; the division drops any sub-millisecond part.
    return (ticks - kEpochDifference) / kTicksPerMs;
}

FILETIME ToFileTime(int64_t unixMs)
{
    // The inverse of FromFileTime: 0 ms becomes exactly kEpochDifference ticks, which are then
    // split into low and high DWORD halves.
    const uint64_t ticks = static_cast<uint64_t>(unixMs * kTicksPerMs + kEpochDifference);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}
} // namespace

FILE* OpenForAppend(const std::string& path)
{
    // Others may read, write and rename the file meanwhile, as on POSIX; the handle is not
    // inherited by child processes.
    const HANDLE file = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        // GetLastError is read at once, before any other call can overwrite it.
        SetErrnoFromSystem(GetLastError());
        return nullptr;
    }
    // On success the descriptor owns the handle; only on failure does the handle still need its
    // own CloseHandle.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
    if (fd < 0)
    {
        CloseHandle(file);
        errno = EMFILE;
        return nullptr;
    }
    FILE* f = _fdopen(fd, "ab");
    if (f == nullptr)
    {
        // _close also closes the underlying handle, and its own errno is discarded in favour of
        // the one from _fdopen.
        const int err = errno;
        _close(fd);
        errno = err;
    }
    return f;
}

bool FolderExists(const std::string& path)
{
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileExists(const std::string& path)
{
    const DWORD attributes = Attributes(path);
    // Anything that lacks the folder attribute counts as a file here, not only a regular file.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool CreateFolders(const std::string& folder)
{
    const std::string path = NormalizePath(folder);
    if (path.empty())
        return false;
    // Each level from the top; a drive ("C:") or a share root ("\\server\share") already
    // exists and is skipped by the existence check.
    for (size_t pos = 1; pos <= path.size(); ++pos)
    {
        if (pos != path.size() && path[pos] != PATH_SEPARATOR)
            continue;
        const std::string prefix = path.substr(0, pos);
        if (prefix.back() == ':' || FolderExists(prefix))
            continue;
        // Failures on prefixes that start with two backslashes are ignored, because the server and
        // share levels cannot be created; the final FolderExists check decides the result.
        if (!CreateDirectoryW(Utf8ToWide(prefix).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS && !prefix.starts_with("\\\\"))
            return false;
    }
    return FolderExists(path);
}

bool DeleteFileAt(const std::string& path)
{
    return DeleteFileW(Wide(path).c_str()) != 0;
}

int64_t FileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
        return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

bool RenameFile(const std::string& from, const std::string& to)
{
    // Replaces an existing target, as rename(2) does.
    return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0;
}

FILE* OpenFile(const std::string& path, const char* mode)
{
    std::string flags(mode);
    flags += 'N'; // not inherited by child processes
    // The mode is widened as well, because _wfopen takes both arguments as wide strings.
    return _wfopen(Wide(path).c_str(), Utf8ToWide(flags).c_str());
}

bool GetFileModifiedTime(const std::string& path, int64_t& unixMs)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
        return false;
    unixMs = FromFileTime(data.ftLastWriteTime);
    return true;
}

bool SetFileTimes(const std::string& path, int64_t unixMs)
{
    // FILE_WRITE_ATTRIBUTES is enough for SetFileTime, and FILE_FLAG_BACKUP_SEMANTICS lets the
    // same call open a folder.
    const HANDLE file = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const FILETIME time = ToFileTime(unixMs);
    // Creation, last access and last write all receive the same time.
    const bool set = SetFileTime(file, &time, &time, &time) != 0;
    CloseHandle(file);
    return set;
}

std::string ResolvedPath(const std::string& path)
{
    // Opening the file (or folder) and asking for its final name resolves every link.
    const HANDLE file =
        CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    // The first try uses MAX_PATH characters; when the name does not fit, the call returns the
    // size it needs including the terminator, and the buffer grows once to that size.
    std::wstring name(MAX_PATH, L'\0');
    DWORD length =
        GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (length >= name.size())
    {
        name.resize(length + 1);
        length = GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                           FILE_NAME_NORMALIZED);
    }
    CloseHandle(file);
    // Zero means failure, and a second length that still does not fit also gives the empty result.
    if (length == 0 || length >= name.size())
        return std::string();
    name.resize(length);
    // "\\?\C:\..." is the drive path "C:\..."; "\\?\UNC\server\share" is "\\server\share".
    constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
    constexpr std::wstring_view kUncPrefix = L"\\\\?\\UNC\\";
    // The UNC prefix is tested first because it also begins with the long prefix; for example,
    // \\?\UNC\srv\s becomes \\srv\s.
    if (name.starts_with(kUncPrefix))
        name = L"\\\\" + name.substr(kUncPrefix.size());
    else if (name.starts_with(kLongPrefix))
        name.erase(0, kLongPrefix.size());
    return WideToUtf8(name);
}
