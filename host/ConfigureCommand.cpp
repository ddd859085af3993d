// configure: the driver's own configuration dialog over a settings file, as a SCADA host
// offers it to the integrator.
#include "HostCommands.h"
#include "platform/Display.h"
#include "platform/ModulePath.h"

#include <sys/stat.h>

namespace
{
// The toolkit module the driver loads for its dialog, beside the driver library.
constexpr const char* DIALOG_MODULE = "MQTTConfig.so";
} // namespace

int ConfigureCommand(const CDriverLibrary& driver, const SHostOptions& options)
{
    // Both are checked here only to say clearly what is missing: the driver refuses the
    // dialog in either case, but its answer cannot tell that from a cancelled dialog.
    std::string reason;
    if (!DisplayAvailable(reason))
    {
        PrintError("the configuration dialog needs a display: " + reason);
        return 1;
    }
    const std::string module = JoinPath(FolderOf(driver.Path()), DIALOG_MODULE);
    struct stat status
    {
    };
    if (stat(module.c_str(), &status) != 0)
    {
        PrintError("the configuration dialog module " + module + " is missing");
        return 1;
    }

    CDriverSession session(driver);
    CHostSettings settings;
    if (!PrepareSession(session, options, settings, false))
        return 1;
    std::string error;
    if (!session.DriverDialog(settings, error))
    {
        PrintError(error);
        return 1;
    }
    return PrintOrSaveSettings(settings, options.saveFile);
}
