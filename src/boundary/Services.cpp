// The five exports and the service table that EnumServices looks names up in.
#include "boundary/DefaultInstance.h"
#include "dravo/IOServices.h"
#include "platform/Text.h"

#include <new>
#include <string_view>

// On Windows the module definition file names the exports; elsewhere visibility does.
#if defined(_WIN32)
#define DRAVO_EXPORT extern "C"
#else
// Marks each of these extern "C" functions with default visibility, so it is exported under its
// unmangled name even when the build hides other symbols.
#define DRAVO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace
{
// Collapses an HRESULT to the 1 or -1 the plain services return: any success code, S_FALSE
// included, gives 1, and every failure gives -1.
int16_t Reduce(HRESULT hr)
{
    return SUCCEEDED(hr) ? 1 : -1;
}

// The steps every plain service shares: a reference to the default instance for the
// duration of the call, the operation, and no exception past the boundary.
template <class Operation> HRESULT OnDefaultInstance(Operation operation)
{
    try
    {
        TIOPtr<IIODriverInstance> instance = CDefaultInstance::Acquire();
        // Acquire yields an empty pointer when the default instance could not be created. Because
        // the creation flag stays set after a failed attempt, and after Unload, every later call
        // also lands here and reports E_OUTOFMEMORY.
        if (!instance)
            return E_OUTOFMEMORY;
        // The operation's HRESULT is passed on unchanged. Only std::bad_alloc is turned into a
        // code here.
        return operation(instance.Get());
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

// The result of OnDefaultInstance is ignored. Without an instance, caps keeps the compile-time
// DRAVO_DRIVER_CAPS.
uint32_t IOCALL drvGetCaps()
{
    uint32_t caps = DRAVO_DRIVER_CAPS;
    OnDefaultInstance(
        [&](IIODriverInstance* i)
        {
            caps = i->GetCaps();
            return S_OK;
        });
    return caps;
}

// No result reaches the caller. Without an instance the settings handle is dropped.
void IOCALL drvSetSettingsHandle(HVALUE settings)
{
    OnDefaultInstance(
        [&](IIODriverInstance* i)
        {
            i->SetSettingsHandle(settings);
            return S_OK;
        });
}

int16_t IOCALL drvDriverDialog(void* parentWindow)
{
    return Reduce(OnDefaultInstance([&](IIODriverInstance* i) { return i->DriverDialog(parentWindow); }));
}

int16_t IOCALL drvStartComm(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    return Reduce(OnDefaultInstance([&](IIODriverInstance* i) { return i->StartComm(a, b, c, d); }));
}

int16_t IOCALL drvStopComm(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    return Reduce(OnDefaultInstance([&](IIODriverInstance* i) { return i->StopComm(a, b, c, d); }));
}

int16_t IOCALL drvIO(TagRequest* request, HVALUE value)
{
    return Reduce(OnDefaultInstance([&](IIODriverInstance* i) { return i->IO(request, value); }));
}

int16_t IOCALL drvGetStatus(const char* name, HVALUE value)
{
    return Reduce(OnDefaultInstance([&](IIODriverInstance* i) { return i->GetStatus(name, value); }));
}

int16_t IOCALL drvSetStatus(const char* name, HVALUE value)
{
    return Reduce(OnDefaultInstance([&](IIODriverInstance* i) { return i->SetStatus(name, value); }));
}

// out is nulled before anything else, so every failure path leaves the caller holding no pointer.
int16_t IOCALL drvGetDriverObject(IIODriverInstance** out)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    return Reduce(OnDefaultInstance(
        [&](IIODriverInstance* i)
        {
            // AddRef gives the caller a reference of its own, which the caller must release. The
            // reference taken for the duration of the call is separate from it.
            i->AddRef();
            *out = i;
            return S_OK;
        }));
}

// Bypasses the default instance: each call builds a new factory with the given services. The
// HRESULT is still reduced to 1 or -1, even though the return type is int32_t.
int32_t IOCALL drvCreateDriverInstance(IIOUnknown* services, IIODriverInstance** out)
{
    return Reduce(CreateDriverInstance(services, out));
}

// Casts any function pointer to the one entry type the table stores. The host must cast it back to
// the matching PFN type, which the static_asserts below pin to each function's real signature.
template <class F> DrvServiceEntry Entry(F* function)
{
    return reinterpret_cast<DrvServiceEntry>(function);
}

struct Service
{
    std::string_view name;
    DrvServiceEntry entry;
};
} // namespace

// Falls back to the compile-time DRAVO_DRIVER_NAME when no instance exists.
DRAVO_EXPORT const char* IOCALL drvGetDriverName(void)
{
    const char* name = DRAVO_DRIVER_NAME;
    OnDefaultInstance(
        [&](IIODriverInstance* i)
        {
            name = i->GetDriverName();
            return S_OK;
        });
    return name;
}

// Does not touch the instance, so the version is reported even when creation fails.
DRAVO_EXPORT uint32_t IOCALL DravoLibGetVersion(void)
{
    return DRAVO_LIB_VERSION;
}

// The same function under its second exported name (on Windows the module definition file
// gives DravoLibGetVersion that name too).
#if !defined(_WIN32)
DRAVO_EXPORT uint32_t IOCALL DravoLib_v2_0_125(void) __attribute__((alias("DravoLibGetVersion")));
#endif

DRAVO_EXPORT uint32_t IOCALL DravoLibGetVersionFull(void)
{
    return DRAVO_LIB_VERSION_FULL;
}

// lookup->entry is cleared first, so a null name and an unknown name both leave it null. The
// return value always equals what was stored there.
DRAVO_EXPORT DrvServiceEntry IOCALL EnumServices(ServiceLookup* lookup)
{
    if (lookup == nullptr)
        return nullptr;
    lookup->entry = nullptr;
    if (lookup->name == nullptr)
        return nullptr;

    // A function-local static, built once on first use.
    static const Service services[] = {
        {"EnumServices", Entry(&EnumServices)},
        {"drvGetDriverName", Entry(&drvGetDriverName)},
        {"drvGetCaps", Entry(&drvGetCaps)},
        {"drvSetSettingsHandle", Entry(&drvSetSettingsHandle)},
        {"drvDriverDialog", Entry(&drvDriverDialog)},
        {"drvStartComm", Entry(&drvStartComm)},
        {"drvStopComm", Entry(&drvStopComm)},
        {"drvIO", Entry(&drvIO)},
        {"drvGetStatus", Entry(&drvGetStatus)},
        {"drvSetStatus", Entry(&drvSetStatus)},
        {"drvGetDriverObject", Entry(&drvGetDriverObject)},
        {"drvCreateDriverInstance", Entry(&drvCreateDriverInstance)},
    };
    for (const Service& s : services)
    {
        // Names match without regard to case. The first matching entry ends the search.
        if (EqualsNoCase(s.name, lookup->name))
        {
            lookup->entry = s.entry;
            break;
        }
    }
    return lookup->entry;
}

namespace
{
// Runs when the library is unloaded (dlclose) or the process ends.
__attribute__((destructor)) void OnUnload()
{
    // Runs at dlclose or at process exit. If Unload already ran, it finds no instance and does
    // nothing.
    CDefaultInstance::Unload();
}
} // namespace

// The service functions must keep the signatures the host casts the entries to.
static_assert(std::is_same_v<decltype(&drvGetCaps), PFN_drvGetCaps>);
static_assert(std::is_same_v<decltype(&drvSetSettingsHandle), PFN_drvSetSettingsHandle>);
static_assert(std::is_same_v<decltype(&drvDriverDialog), PFN_drvDriverDialog>);
static_assert(std::is_same_v<decltype(&drvStartComm), PFN_drvStartComm>);
static_assert(std::is_same_v<decltype(&drvStopComm), PFN_drvStopComm>);
static_assert(std::is_same_v<decltype(&drvIO), PFN_drvIO>);
static_assert(std::is_same_v<decltype(&drvGetStatus), PFN_drvGetStatus>);
static_assert(std::is_same_v<decltype(&drvSetStatus), PFN_drvSetStatus>);
static_assert(std::is_same_v<decltype(&drvGetDriverObject), PFN_drvGetDriverObject>);
static_assert(std::is_same_v<decltype(&drvCreateDriverInstance), PFN_drvCreateDriverInstance>);
static_assert(std::is_same_v<decltype(&EnumServices), PFN_EnumServices>);
static_assert(std::is_same_v<decltype(&drvGetDriverName), PFN_drvGetDriverName>);
