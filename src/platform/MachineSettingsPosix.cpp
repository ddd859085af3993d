/*
 * Supplies the Linux defaults: a fixed settings file unless the environment variable is set and
 * non-empty, and no system store.
 */
#include "platform/MachineSettings.h"

#include <stdlib.h>

std::string MachineSettingsPath()
{
    const char* env = getenv("DRAVO_MACHINE_SETTINGS");
    return (env && *env) ? std::string(env) : std::string("/etc/dravo/machine.reg");
}

bool ReadSystemDword(const std::string&, const std::string&, uint32_t&)
{
    return false;
}

bool ReadSystemText(const std::string&, const std::string&, std::string&, size_t)
{
    return false;
}
