// configure: the driver's own configuration dialog over a settings file, as a SCADA host
// offers it to the integrator.
#include "HostCommands.h"
#include "platform/Display.h"
#include "platform/File.h"
#include "platform/ModulePath.h"
#include "platform/SharedModule.h"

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
    // The toolkit module the driver loads for its dialog, beside the driver library.
    const std::string module = JoinPath(FolderOf(driver.Path()), SharedModuleFileName("MQTTConfig"));
    if (!FileExists(module))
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
