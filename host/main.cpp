// mqtt-host: the reference SCADA host. Loads the driver library the way a SCADA host does
// and exercises it from the command line.
#include "HostCommands.h"
#include "lib/DriverSession.h"
#include "lib/SettingsCheck.h"
#include "platform/Console.h"
#include "platform/PrivateFile.h"

#include <cstdio>
#include <string>
#include <vector>

void PrintError(const std::string& message)
{
    // Every message goes to stderr with the program prefix and is flushed at once.
    std::fprintf(stderr, "mqtt-host: %s\n", message.c_str());
    std::fflush(stderr);
}

int InfoCommand(const CDriverLibrary& driver, const SHostOptions&)
{
    const uint32_t version = driver.Version();
    const uint32_t full = driver.VersionFull();
    std::printf("Driver:       %s\n", driver.DriverName());
    std::printf("Library:      %s\n", driver.Path().c_str());
    std::printf("Capabilities: %u (0x%08X)\n", driver.Caps(), driver.Caps());
    // The version keeps major in bits 8-15 and minor in bits 0-7, so 0x0102 prints as 1.2. The
    // full version has major in the top byte, minor in the next byte and the build in the low 16
    // bits, so 0x01020003 prints as 1.2.3.
    std::printf("Version:      0x%04X (%u.%u)\n", version, (version >> 8) & 0xFF, version & 0xFF);
    std::printf("Full version: 0x%08X (%u.%u.%u)\n", full, full >> 24, (full >> 16) & 0xFF, full & 0xFFFF);
    return 0;
}

int TagsCommand(const CDriverLibrary& driver, const SHostOptions&)
{
    CDriverSession session(driver);
    std::string error;
    std::string text;
    // Open runs first; either failure leaves its reason in `error` and exits with 1.
    if (!session.Open(error) || !session.TagTreeText(text, error))
    {
        PrintError(error);
        return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}

namespace
{
// The settings file and the --set assignments, in that order.
bool LoadSettings(const SHostOptions& options, CHostSettings& settings)
{
    std::string error;
    // An empty path means no settings file; the first failing file or assignment stops the load.
    if (!options.settingsFile.empty() && !settings.MergeJsonFile(options.settingsFile, error))
    {
        PrintError(error);
        return false;
    }
    for (const std::string& assignment : options.assignments)
    {
        if (!settings.MergeAssignment(assignment, error))
        {
            PrintError(error);
            return false;
        }
    }
    return true;
}
} // namespace

namespace
{
bool HoldsSecret(const CHostSettings& settings)
{
    for (const CHostSettings::Parameter& p : settings.Parameters())
    {
        const char* text = nullptr;
        // Only a secret key holding non-empty text counts; an empty password or a non-text value
        // does not.
        if (IsSecretSettingsKey(p.name) && hvGetText(p.value.Get(), &text) && text != nullptr &&
            text[0] != '\0')
            return true;
    }
    return false;
}

} // namespace

bool PrepareSession(CDriverSession& session, const SHostOptions& options, CHostSettings& settings,
                    bool starting)
{
    std::string error;
    if (!LoadSettings(options, settings))
        return false;
    // Unknown keys only warn, and the session still opens.
    for (const std::string& warning : UnknownKeyWarnings(settings))
        PrintError(warning);
    // Open must succeed before ApplySettings is tried; a failure of either stops here.
    if (!session.Open(error) || !session.ApplySettings(settings, error))
    {
        PrintError(error);
        return false;
    }
    std::vector<std::string> errors = PortErrors(settings);
    // Only a start needs a broker; printing or saving an unfinished configuration is fine.
    const std::string broker = BrokerAddressError(settings);
    // While starting, a missing broker joins the port errors and fails the preparation; otherwise
    // it is printed as a note and does not fail it.
    if (!broker.empty() && starting)
        errors.push_back(broker);
    else if (!broker.empty())
        PrintError("note: " + broker);
    for (const std::string& problem : errors)
        PrintError(problem);
    // True only when no port or broker error was collected; warnings and notes do not count.
    return errors.empty();
}

int SettingsCommand(const CDriverLibrary& driver, const SHostOptions& options)
{
    CDriverSession session(driver);
    CHostSettings settings;
    // Passes false for starting, so a configuration without a broker can still be printed or
    // saved.
    if (!PrepareSession(session, options, settings, false))
        return 1;
    return PrintOrSaveSettings(settings, options.saveFile);
}

int PrintOrSaveSettings(const CHostSettings& settings, const std::string& saveFile)
{
    const std::string text = settings.ToJsonText();
    // With no save file, the JSON goes to stdout and nothing is written to disk.
    if (saveFile.empty())
    {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    // A file that holds a password is readable by its owner only.
    if (!ReplaceFileText(saveFile, text, HoldsSecret(settings)))
    {
        PrintError("cannot write the settings file " + saveFile + ": check the folder and its permissions");
        return 1;
    }
    std::fprintf(stderr, "mqtt-host: saved %zu parameters to %s\n", settings.Parameters().size(),
                 saveFile.c_str());
    return 0;
}

namespace
{
struct SCommandEntry
{
    const char* name;
    int (*run)(const CDriverLibrary& driver, const SHostOptions& options);
};

// Commands are found by exact name; a name not in this table makes main return 2.
const SCommandEntry kCommands[] = {
    {"info", InfoCommand}, {"tags", TagsCommand},         {"settings", SettingsCommand},
    {"run", RunCommand},   {"template", TemplateCommand}, {"configure", ConfigureCommand},
};
} // namespace

int main(int argc, char** argv)
{
    // Before the driver makes any thread: a stop request then reaches only the run loop.
    CatchStopRequests();

    SHostOptions options;
    std::string error;
    // A bad command line prints the error and the usage of the parsed command to stderr and exits
    // with 2; with help requested, the usage goes to stdout and the exit code is 0.
    if (!ParseCommandLine(argc, argv, options, error))
    {
        PrintError(error);
        std::fprintf(stderr, "\n%s", UsageText(options.command).c_str());
        return 2;
    }
    if (options.help)
    {
        std::fputs(UsageText(options.command).c_str(), stdout);
        return 0;
    }

    // Without a driver path option the library's default path is used; a load failure exits with 1
    // before any command runs.
    const std::string path = options.driverPath.empty() ? CDriverLibrary::DefaultPath() : options.driverPath;
    CDriverLibrary driver;
    if (!driver.Load(path, error))
    {
        PrintError("the driver library was not found or could not be loaded (" + error +
                   "); give its path with --driver PATH");
        return 1;
    }
    for (const SCommandEntry& c : kCommands)
    {
        if (options.command == c.name)
            return c.run(driver, options);
    }
    return 2;
}
