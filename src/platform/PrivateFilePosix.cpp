/*
 * Writes a whole text file on POSIX, narrowing the mode to owner-only before any byte is written
 * when asked.
 */
#include "platform/PrivateFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool ReplaceFileText(const std::string& path, std::string_view text, bool ownerOnly)
{
    // The creation mode applies only to a new file and is reduced by the umask.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ownerOnly ? 0600 : 0666);
    if (fd < 0)
        return false;
    // An existing file keeps its mode through open, so it is narrowed here.
    bool ok = !ownerOnly || fchmod(fd, 0600) == 0;
    size_t written = 0;
    while (ok && written < text.size())
    {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        // An interrupted write is retried. A zero-byte write counts as failure, which also keeps
        // the loop from spinning.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<size_t>(n);
    }
    // The descriptor is closed even after a failed write, and a close error also fails the call.
    return close(fd) == 0 && ok;
}
