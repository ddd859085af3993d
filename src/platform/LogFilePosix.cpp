/*
 * Drops a leading drive prefix and any separators right after it, which makes the name relative
 * before normalisation.
 */
#include "platform/LogFile.h"
#include "platform/ModulePath.h"

std::string LogFilePath(const std::string& configured)
{
    std::string path = configured;
    if (HasDriveLetter(path))
    {
        path.erase(0, 2);
        while (!path.empty() && IsPathSeparator(path[0]))
            path.erase(0, 1);
    }
    return NormalizePath(path);
}
