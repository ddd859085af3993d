// The driver library seen from a host: loaded with dlopen, reached only through its
// exports, EnumServices and the instance interfaces.
#include "dravo/IOServices.h"
#include "dravo/hvalue.h"
#include "lib/DriverLibrary.h"
#include "platform/ModulePath.h"
#include "platform/Text.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>
#include <string>

namespace
{
// BinDir is used when it is set; otherwise the test module's own folder.
std::string DriverPath()
{
    const std::string bin = BinDir();
    return JoinPath(bin.empty() ? ModuleFolder() : bin, "MQTT.so");
}

class BoundaryTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        // Every test starts with a freshly loaded library, and a failed load stops the test here.
        ASSERT_TRUE(m_driver.Load(DriverPath(), error)) << error;
    }

    CDriverLibrary m_driver;
};

// The host's services object: offers nothing but the unknown triple.
class CBareServices : public TIOUnknown<IIOUnknown>
{
};

// A current-layout read of a driver tag that has not been validated.
TagRequest ReadRequest()
{
    TagRequest r{};
    r.version = TAG_REQUEST_VERSION_CURRENT;
    r.operation = IO_OP_READ_VALUE;
    r.count = 1;
    r.n1 = 1;
    return r;
}

// AddRef followed by Release returns the count the object had before the call and leaves it
// unchanged. For example, 3 becomes 4 and Release returns 3.
uint32_t RefCount(IIOUnknown* object)
{
    object->AddRef();
    return object->Release();
}
} // namespace

TEST_F(BoundaryTest, ServiceNamesMatchInAnyLetterCase)
{
    // Each of the twelve services must resolve, and its upper-case and lower-case spellings must
    // give the same entry.
    const char* services[] = {
        "EnumServices",    "drvGetDriverName", "drvGetCaps",         "drvSetSettingsHandle",
        "drvDriverDialog", "drvStartComm",     "drvStopComm",        "drvIO",
        "drvGetStatus",    "drvSetStatus",     "drvGetDriverObject", "drvCreateDriverInstance"};
    for (const char* name : services)
    {
        const DrvServiceEntry entry = m_driver.Lookup(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(m_driver.Lookup(ToUpperAscii(name).c_str()), entry) << name;
        EXPECT_EQ(m_driver.Lookup(ToLowerAscii(name).c_str()), entry) << name;
    }
    EXPECT_EQ(m_driver.Lookup("DrViO"), m_driver.Lookup("drvIO"));

    // The lookup function finds itself, and the record receives the entry too.
    auto enumServices = reinterpret_cast<PFN_EnumServices>(m_driver.Symbol("EnumServices"));
    ServiceLookup lookup{"ENUMSERVICES", nullptr};
    // The lookup both returns the entry and writes it into the record.
    EXPECT_EQ(enumServices(&lookup), reinterpret_cast<DrvServiceEntry>(enumServices));
    EXPECT_EQ(lookup.entry, reinterpret_cast<DrvServiceEntry>(enumServices));
}

TEST_F(BoundaryTest, UnknownNamesFindNothing)
{
    auto enumServices = reinterpret_cast<PFN_EnumServices>(m_driver.Symbol("EnumServices"));
    // Empty, truncated, padded and extended names all fail, as do an export that is not a service
    // and a null name.
    const char* unknown[] = {
        "", "drv", "drvIOX", "drvIO ", " drvIO", "drvGetDriverNam", "DravoLibGetVersion", nullptr};
    for (const char* name : unknown)
    {
        // The record starts with a non-null entry, so a failed lookup is seen to clear it.
        ServiceLookup lookup{name, reinterpret_cast<DrvServiceEntry>(enumServices)}; // stale entry
        EXPECT_EQ(enumServices(&lookup), nullptr) << (name ? name : "(null)");
        EXPECT_EQ(lookup.entry, nullptr) << (name ? name : "(null)");
    }
    // A null record also returns null.
    EXPECT_EQ(enumServices(nullptr), nullptr);
}

TEST_F(BoundaryTest, ExportsGiveNameAndVersionWords)
{
    EXPECT_STREQ(m_driver.DriverName(), "Driver MQTT v1.0.30 (DravoLib v2.0.125)");
    EXPECT_EQ(m_driver.Version(), 0x0200u);
    EXPECT_EQ(m_driver.VersionFull(), 0x0200007Du);
    // The second name is the same function.
    EXPECT_EQ(m_driver.Symbol("DravoLib_v2_0_125"), m_driver.Symbol("DravoLibGetVersion"));
    EXPECT_EQ(reinterpret_cast<void*>(m_driver.Lookup("drvGetDriverName")),
              m_driver.Symbol("drvGetDriverName"));
    // Only the five exports are visible; the services are reached through EnumServices.
    for (const char* hidden :
         {"drvIO", "drvGetCaps", "drvStartComm", "CreateDriverFactory", "CDefaultInstance"})
        EXPECT_EQ(m_driver.Symbol(hidden), nullptr) << hidden;
}

TEST_F(BoundaryTest, CapsAreTheSameBeforeAndAfterStart)
{
    // The caps value does not depend on whether communication was started.
    EXPECT_EQ(m_driver.Caps(), 47u);
    m_driver.StartComm(1, 2, 3, 4); // whether the start succeeds depends on the configuration
    EXPECT_EQ(m_driver.Caps(), 47u);
    EXPECT_EQ(m_driver.StopComm(1, 2, 3, 4), 1);
    EXPECT_EQ(m_driver.StopComm(1, 2, 3, 4), 1); // nothing running is success too
    EXPECT_EQ(m_driver.Caps(), 47u);
}

TEST_F(BoundaryTest, RequestsBeforeStartFailAndLeaveTheValueAlone)
{
    // The value is preset to 42 so the test can show that a refused request keeps both its type
    // and its contents.
    HVALUE value = hvCreate();
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(hvSetI32(value, 42));
    TagRequest request = ReadRequest();

    // Before a start, a read fails with -1.
    EXPECT_EQ(m_driver.IO(&request, value), -1);
    int32_t seen = 0;
    EXPECT_EQ(hvGetType(value), HV_I32);
    EXPECT_TRUE(hvGetI32(value, &seen));
    EXPECT_EQ(seen, 42);

    // Null arguments are refused with -1 as well, and the value is still untouched afterwards.
    EXPECT_EQ(m_driver.IO(nullptr, value), -1);
    EXPECT_EQ(m_driver.IO(&request, nullptr), -1);
    EXPECT_EQ(m_driver.GetStatus("IO.Log.Enable", value), -1);
    EXPECT_EQ(m_driver.SetStatus("IO.Log.Enable", value), -1);
    EXPECT_EQ(m_driver.GetStatus(nullptr, value), -1);
    EXPECT_TRUE(hvGetI32(value, &seen));
    EXPECT_EQ(seen, 42);
    hvRelease(value);
}

TEST_F(BoundaryTest, DriverObjectIsTheDefaultInstanceWithOneMoreReference)
{
    // A null out pointer is refused.
    EXPECT_EQ(m_driver.GetDriverObject(nullptr), -1);

    IIODriverInstance* first = nullptr;
    ASSERT_EQ(m_driver.GetDriverObject(&first), 1);
    ASSERT_NE(first, nullptr);
    const uint32_t before = RefCount(first);

    // The out value starts stale, so the call is seen to overwrite it.
    IIODriverInstance* second = reinterpret_cast<IIODriverInstance*>(this); // stale out value
    ASSERT_EQ(m_driver.GetDriverObject(&second), 1);
    EXPECT_EQ(second, first);
    // Each GetDriverObject returns the same object with one more reference.
    EXPECT_EQ(RefCount(first), before + 1);

    // The object answers what the plain services answer.
    EXPECT_EQ(first->GetCaps(), 47u);
    EXPECT_STREQ(first->GetDriverName(), m_driver.DriverName());
    TagRequest request = ReadRequest();
    HVALUE value = hvCreate();
    // The object reports failures as result codes, where the plain services return -1.
    EXPECT_EQ(first->IO(&request, value), IO_E_NOT_STARTED);
    EXPECT_EQ(first->IO(nullptr, value), E_POINTER);
    hvRelease(value);

    second->Release();
    // Releasing the second reference restores the count, and the first reference is released last.
    EXPECT_EQ(RefCount(first), before);
    first->Release();
}

TEST_F(BoundaryTest, InstanceAnswersItsInterfaces)
{
    IIODriverInstance* instance = nullptr;
    ASSERT_EQ(m_driver.GetDriverObject(&instance), 1);
    const uint32_t refs = RefCount(instance);
    struct Case
    {
        IOGUID iid;
        HRESULT expected;
    };
    // Five interfaces are answered, while the callback interface and an unknown identifier are
    // refused.
    const Case cases[] = {
        {IIOUnknown::IID, S_OK},
        {IIODriverInstance::IID, S_OK},
        {IIOParseTag::IID, S_OK},
        {IIOImportTags::IID, S_OK},
        {IIOAdviseTag::IID, S_OK},
        {IIOAdviseCallback::IID, E_NOINTERFACE},
        {IOGUID{0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}}, E_NOINTERFACE},
    };
    for (const Case& c : cases)
    {
        // The out value points at itself, so a refusal is seen to set it to null.
        void* out = &out;
        EXPECT_EQ(instance->QueryInterface(c.iid, &out), c.expected) << std::hex << c.iid.data1;
        if (c.expected == S_OK)
        {
            ASSERT_NE(out, nullptr);
            // Each success adds a reference, which is released here so that the count checked
            // below is unchanged.
            static_cast<IIOUnknown*>(out)->Release();
        }
        else
            EXPECT_EQ(out, nullptr);
    }
    // A null out pointer gives E_POINTER and takes no reference.
    EXPECT_EQ(instance->QueryInterface(IIODriverInstance::IID, nullptr), E_POINTER);
    EXPECT_EQ(RefCount(instance), refs);

    IIOImportTags* import = nullptr;
    ASSERT_EQ(instance->QueryInterface(IIOImportTags::IID, reinterpret_cast<void**>(&import)), S_OK);
    // Both interfaces refuse null pointers before doing any work.
    EXPECT_EQ(import->ImportTags(nullptr), E_POINTER);
    import->Release();
    IIOAdviseTag* advise = nullptr;
    ASSERT_EQ(instance->QueryInterface(IIOAdviseTag::IID, reinterpret_cast<void**>(&advise)), S_OK);
    TagRequest request = ReadRequest();
    EXPECT_EQ(advise->Start(&request, nullptr, 1), E_POINTER);
    advise->Release();
    instance->Release();
}

TEST_F(BoundaryTest, CreatedInstancesAreIndependentAndKeepTheServicesObject)
{
    IIODriverInstance* stale = reinterpret_cast<IIODriverInstance*>(this);
    // A null out pointer fails even without a services object.
    EXPECT_EQ(m_driver.CreateDriverInstance(nullptr, nullptr), -1);

    IIODriverInstance* own = stale;
    ASSERT_EQ(m_driver.CreateDriverInstance(nullptr, &own), 1);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own, stale);
    IIODriverInstance* fallback = nullptr;
    ASSERT_EQ(m_driver.GetDriverObject(&fallback), 1);
    EXPECT_NE(own, fallback);
    // A created instance is distinct from the default object, starts with one reference and is
    // destroyed by its single Release.
    EXPECT_EQ(RefCount(own), 1u);
    EXPECT_EQ(own->GetCaps(), 47u);
    fallback->Release();
    EXPECT_EQ(own->Release(), 0u);

    auto* services = new CBareServices();
    IIODriverInstance* withServices = nullptr;
    ASSERT_EQ(m_driver.CreateDriverInstance(services, &withServices), 1);
    // The instance holds one reference on the host's services object and drops it when it is
    // destroyed.
    EXPECT_EQ(RefCount(services), 2u);
    EXPECT_EQ(withServices->Release(), 0u);
    EXPECT_EQ(RefCount(services), 1u);
    // This drops the test's own reference, which is the last one.
    services->Release();
}

TEST_F(BoundaryTest, ReloadingGivesAFreshLibrary)
{
    IIODriverInstance* instance = nullptr;
    ASSERT_EQ(m_driver.GetDriverObject(&instance), 1);
    // The reference is released before Unload so that no object outlives the library.
    instance->Release();
    m_driver.Unload();
    EXPECT_FALSE(m_driver.IsLoaded());

    std::string error;
    // After a reload the library hands out its default object again and answers as before.
    ASSERT_TRUE(m_driver.Load(DriverPath(), error)) << error;
    ASSERT_EQ(m_driver.GetDriverObject(&instance), 1);
    EXPECT_EQ(instance->GetCaps(), 47u);
    instance->Release();
}
