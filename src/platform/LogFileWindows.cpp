#include "platform/LogFile.h"
#include "platform/ModulePath.h"

// Windows names are the system's own: a drive stays where it is.
std::string LogFilePath(const std::string& configured)
{
    return NormalizePath(configured);
}
