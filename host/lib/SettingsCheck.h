// Checks of a driver configuration before a host hands it over: keys the driver does not
// know (a warning with the nearest known key), and values that would make the driver
// misbehave instead of failing (errors: ports out of range, a client without a broker).
#pragma once
#include "lib/HostSettings.h"

#include <string>
#include <string_view>
#include <vector>

// True for every key the driver or its framework reads or keeps, template keys with any
// index ("MQTT.TemplateName[3]") and the old names the driver migrates; letter case ignored.
bool IsKnownSettingsKey(std::string_view name);

// The known key closest to `name` by edit distance (letter case ignored), or "" when none
// is close enough to be a plausible misspelling.
std::string NearestSettingsKey(std::string_view name);

// "KEY: unknown key; did you mean KNOWN?" for every unknown key of `given` (the keys a user
// wrote); the configuration still works with them.
std::vector<std::string> UnknownKeyWarnings(const CHostSettings& given);

// Sentences naming the ports of `effective` (the configuration after the driver's defaults)
// that are not numbers from 1 to 65535; the driver must not start with them.
std::vector<std::string> PortErrors(const CHostSettings& effective);

// The sentence for an Ethernet client without IO.Ethernet.MainIP (one that neither listens
// for a caller nor starts offline); empty when the configuration names a broker.
std::string BrokerAddressError(const CHostSettings& effective);

// Keys whose values are secrets: every name ending in "Password", any letter case.
bool IsSecretSettingsKey(std::string_view name);

// Levenshtein distance without regard to ASCII letter case.
size_t EditDistanceNoCase(std::string_view a, std::string_view b);
