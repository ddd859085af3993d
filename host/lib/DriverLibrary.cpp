/*
 * Loads the driver shared library and fills m_fn with its service functions. Load opens the
 * library, takes three plain exported symbols, then asks the driver's EnumServices export for each
 * remaining service by name. Any failure calls Unload, so the object is left either fully loaded
 * or empty.
 */
#include "lib/DriverLibrary.h"

#include "platform/DynamicLibrary.h"
#include "platform/ModulePath.h"
#include "platform/SharedModule.h"

// The MQTT module's platform file name, joined to the folder of the running module.
std::string CDriverLibrary::DefaultPath()
{
    return JoinPath(ModuleFolder(), SharedModuleFileName("MQTT"));
}

// Lookup goes through m_fn.enumServices, so Resolve only works after that slot has been set in
// Load. A missing service leaves the slot null and writes its name into error.
template <class Fn> bool CDriverLibrary::Resolve(Fn& slot, const char* name, std::string& error)
{
    slot = reinterpret_cast<Fn>(Lookup(name));
    if (slot == nullptr)
        error = std::string("the driver offers no service \"") + name + "\"";
    return slot != nullptr;
}

bool CDriverLibrary::Load(const std::string& path, std::string& error)
{
    // Unloading first releases any earlier library and clears the old pointers before the new ones
    // are set.
    Unload();
    std::string why;
    m_handle = DynamicLibraryOpen(path, why);
    if (m_handle == nullptr)
    {
        error = "cannot load " + path + ": " + why;
        return false;
    }
    m_path = path;
    m_fn.enumServices = reinterpret_cast<PFN_EnumServices>(Symbol("EnumServices"));
    m_fn.getVersion = reinterpret_cast<PFN_DravoLibGetVersion>(Symbol("DravoLibGetVersion"));
    m_fn.getVersionFull = reinterpret_cast<PFN_DravoLibGetVersionFull>(Symbol("DravoLibGetVersionFull"));
    if (m_fn.enumServices == nullptr || m_fn.getVersion == nullptr || m_fn.getVersionFull == nullptr)
    {
        error = path + " is not a driver library (missing exports)";
        Unload();
        return false;
    }
    // && stops at the first missing service, so error names that one service, and Unload then
    // resets all the slots.
    const bool ok = Resolve(m_fn.getDriverName, "drvGetDriverName", error) &&
                    Resolve(m_fn.getCaps, "drvGetCaps", error) &&
                    Resolve(m_fn.setSettingsHandle, "drvSetSettingsHandle", error) &&
                    Resolve(m_fn.driverDialog, "drvDriverDialog", error) &&
                    Resolve(m_fn.startComm, "drvStartComm", error) &&
                    Resolve(m_fn.stopComm, "drvStopComm", error) && Resolve(m_fn.io, "drvIO", error) &&
                    Resolve(m_fn.getStatus, "drvGetStatus", error) &&
                    Resolve(m_fn.setStatus, "drvSetStatus", error) &&
                    Resolve(m_fn.getDriverObject, "drvGetDriverObject", error) &&
                    Resolve(m_fn.createDriverInstance, "drvCreateDriverInstance", error);
    if (!ok)
        Unload();
    return ok;
}

void CDriverLibrary::Unload()
{
    DynamicLibraryClose(m_handle);
    m_handle = nullptr;
    m_path.clear();
    m_fn = {};
}

DrvServiceEntry CDriverLibrary::Lookup(const char* name) const
{
    // Before a load, or after an unload, every lookup yields nullptr.
    if (m_fn.enumServices == nullptr)
        return nullptr;
    ServiceLookup lookup{name, nullptr};
    return m_fn.enumServices(&lookup);
}

void* CDriverLibrary::Symbol(const char* name) const
{
    return DynamicLibrarySymbol(m_handle, name);
}
