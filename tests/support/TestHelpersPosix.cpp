/*
 * POSIX versions of the program search and of environment setting, plus the time-zone scope, which
 * holds TZ through a CScopedEnv.
 */
#include "support/TestHelpers.h"

#include <cstdlib>
#include <sstream>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

std::string FindProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // The extra folders come after PATH, so a copy found through PATH wins; empty entries are
    // skipped.
    dirs += ":/usr/sbin:/sbin:/usr/local/sbin:/usr/bin:/bin";
    std::stringstream parts(dirs);
    std::string dir;
    while (std::getline(parts, dir, ':'))
    {
        if (dir.empty())
            continue;
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

void SetProcessEnv(const std::string& name, const char* value)
{
    if (value != nullptr)
        setenv(name.c_str(), value, 1);
    else
        unsetenv(name.c_str());
}

CScopedTimeZone::CScopedTimeZone(const char* zone)
{
    m_zone.emplace("TZ", zone);
    tzset();
}

CScopedTimeZone::~CScopedTimeZone()
{
    // TZ must be restored before tzset, so that the C library rereads the previous zone.
    m_zone.reset();
    tzset();
}
