// The commands of mqtt-host. Each returns the process exit code and prints its own errors.
#pragma once
#include "lib/CommandLine.h"
#include "lib/DriverLibrary.h"
#include "lib/DriverSession.h"

int InfoCommand(const CDriverLibrary& driver, const SHostOptions& options);
int TagsCommand(const CDriverLibrary& driver, const SHostOptions& options);
int SettingsCommand(const CDriverLibrary& driver, const SHostOptions& options);
// Stop requests must be caught (CatchStopRequests) before the driver starts any thread (main
// does so first thing); the command waits for them with a CConsoleWatch.
int RunCommand(const CDriverLibrary& driver, const SHostOptions& options);
// template test: one payload through a template, decoded by the driver offline.
int TemplateCommand(const CDriverLibrary& driver, const SHostOptions& options);
// The driver's configuration dialog over the settings; the result is written on OK.
int ConfigureCommand(const CDriverLibrary& driver, const SHostOptions& options);

// Reads the settings file and the assignments, warns about unknown keys, opens the session
// and hands the settings to the driver; on failure prints why and returns false. Ports out of
// range always fail; a missing broker address fails only when `starting`.
bool PrepareSession(CDriverSession& session, const SHostOptions& options, CHostSettings& settings,
                    bool starting);

// The settings as a settings file on standard output, or saved to `saveFile` (readable by
// its owner only when it holds a password); the exit code.
int PrintOrSaveSettings(const CHostSettings& settings, const std::string& saveFile);

// "mqtt-host: <message>" on standard error.
void PrintError(const std::string& message);
