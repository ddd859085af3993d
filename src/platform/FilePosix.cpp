/*
 * Implements the File.h helpers with POSIX calls, each one taking its path through NormalizePath
 * first. Existence, size and time queries go through stat, and folder creation walks the path
 * prefix by prefix with mkdir. Every descriptor or stream opened here carries close-on-exec.
 */
#include "platform/File.h"
#include "platform/ModulePath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

FILE* OpenForAppend(const std::string& path)
{
    // POSIX files never lock out readers, so the shared-read mode needs nothing more.
    const int fd = open(NormalizePath(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "a");
    if (f == nullptr)
    {
        // close may overwrite errno, so the fdopen failure code is saved and restored for the
        // caller.
        const int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

bool FolderExists(const std::string& path)
{
    struct stat st
    {
    };
    return stat(NormalizePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path)
{
    struct stat st
    {
    };
    return stat(NormalizePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CreateFolders(const std::string& folder)
{
    const std::string path = NormalizePath(folder);
    if (path.empty())
        return false;
    // pos starts at 1 so that the leading separator of an absolute path never yields an empty
    // prefix, and pos == size covers the full path; for example, "a/b" makes "a" and then "a/b".
    for (size_t pos = 1; pos <= path.size(); ++pos)
    {
        if (pos != path.size() && path[pos] != PATH_SEPARATOR)
            continue;
        const std::string prefix = path.substr(0, pos);
        // EEXIST is accepted for levels that already exist; the closing FolderExists check rejects
        // a file of that name.
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return FolderExists(path);
}

bool DeleteFileAt(const std::string& path)
{
    return unlink(NormalizePath(path).c_str()) == 0;
}

int64_t FileSize(const std::string& path)
{
    struct stat st
    {
    };
    if (stat(NormalizePath(path).c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool RenameFile(const std::string& from, const std::string& to)
{
    return rename(NormalizePath(from).c_str(), NormalizePath(to).c_str()) == 0;
}

FILE* OpenFile(const std::string& path, const char* mode)
{
    const std::string flags = std::string(mode) + "e"; // close-on-exec
    return fopen(NormalizePath(path).c_str(), flags.c_str());
}

bool GetFileModifiedTime(const std::string& path, int64_t& unixMs)
{
    struct stat st
    {
    };
    if (stat(NormalizePath(path).c_str(), &st) != 0)
        return false;
    // Whole seconds become milliseconds and the nanosecond part is truncated, so 5 s and 999999999
    // ns give 5999 ms.
    unixMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    return true;
}

bool SetFileTimes(const std::string& path, int64_t unixMs)
{
    // POSIX keeps no creation time: access and modification time both take the value.
    int64_t seconds = unixMs / 1000;
    // C++ division truncates toward zero, so -1 ms gives seconds 0 and ms -1; the branch turns
    // this into seconds -1 and 999 ms, which keeps the microsecond field non-negative.
    int64_t ms = unixMs % 1000;
    if (ms < 0)
    {
        ms += 1000;
        --seconds;
    }
    const timeval times[2] = {{static_cast<time_t>(seconds), static_cast<suseconds_t>(ms * 1000)},
                              {static_cast<time_t>(seconds), static_cast<suseconds_t>(ms * 1000)}};
    return utimes(NormalizePath(path).c_str(), times) == 0;
}

std::string ResolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    // realpath fails for a path that does not exist, and that gives the empty result.
    if (realpath(NormalizePath(path).c_str(), resolved) == nullptr)
        return std::string();
    return resolved;
}
