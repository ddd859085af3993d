// What only Windows has: the registry as the machine store, module paths with drives, the
// system's ICMP library and its time-zone information.
#include "platform/LogFile.h"
#include "platform/MachineSettings.h"
#include "platform/ModulePath.h"
#include "platform/NetIcmp.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "platform/WideText.h"
#include "platform/WindowsApi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace
{
// A key of its own below the product's, so a test run never touches real settings; deleted
// again at the end. Needs write access to the local machine's registry (Wine gives it).
class RegistryKeyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Assigning an empty value with _putenv removes the variable from the process environment,
        // so lookups go to the registry instead of a settings file.
        _putenv("DRAVO_MACHINE_SETTINGS=");
        // The process id in the key name keeps concurrent runs from sharing a key.
        m_key = "Software\\Velora Software\\Dravo\\UnitTest-" + std::to_string(CurrentProcessId());
        // KEY_WOW64_32KEY selects the 32-bit registry view, and the reads below only succeed if
        // the reader uses that same view.
        const LSTATUS created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(m_key).c_str(), 0, nullptr, 0,
                                                KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &m_handle, nullptr);
        if (created != ERROR_SUCCESS)
            GTEST_SKIP() << "no write access to HKEY_LOCAL_MACHINE (" << created << ")";
    }
    void TearDown() override
    {
        if (m_handle == nullptr)
            return;
        RegCloseKey(m_handle);
        // The key is deleted only after its handle is closed, with the same view flag as at
        // creation, so the same key is removed.
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(m_key).c_str(), KEY_WOW64_32KEY, 0);
    }
    void SetDword(const wchar_t* name, DWORD value)
    {
        ASSERT_EQ(
            RegSetValueExW(m_handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
    }
    void SetText(const wchar_t* name, const std::wstring& text)
    {
        ASSERT_EQ(RegSetValueExW(m_handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 DWORD((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    std::string m_key;
    HKEY m_handle = nullptr;
};
} // namespace

TEST_F(RegistryKeyTest, MachineValuesComeFromTheLocalMachineKey)
{
    SetDword(L"EnableTCPSimulation", 1);
    SetDword(L"SimulatorPort", 0x75B);
    SetText(L"SimulatorIP", L"127.0.0.1");
    // A non-ASCII name and value check that both pass through the UTF-8 and wide conversions.
    SetText(L"Caf\u00e9", L"na\u00efve");
    // With the variable cleared, no settings file path is reported.
    EXPECT_EQ(MachineSettingsPath(), "");

    uint32_t number = 0;
    EXPECT_TRUE(ReadMachineDword(m_key, "enabletcpsimulation", number)); // names ignore case
    EXPECT_EQ(number, 1u);
    EXPECT_TRUE(ReadMachineDword(m_key, "SimulatorPort", number));
    EXPECT_EQ(number, 0x75Bu);
    EXPECT_FALSE(ReadMachineDword(m_key, "SimulatorIP", number)); // the other type
    EXPECT_FALSE(ReadMachineDword(m_key, "Missing", number));
    // A subkey that does not exist fails just like a missing value.
    EXPECT_FALSE(ReadMachineDword(m_key + "\\Missing", "SimulatorPort", number));

    std::string text;
    EXPECT_TRUE(ReadMachineText(m_key, "SimulatorIP", text));
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_TRUE(ReadMachineText(m_key, "SimulatorIP", text, 3));
    EXPECT_EQ(text, "127");
    EXPECT_TRUE(ReadMachineText(m_key, "Caf\xC3\xA9", text));
    EXPECT_EQ(text, "na\xC3\xAFve");
    EXPECT_FALSE(ReadMachineText(m_key, "SimulatorPort", text));
}

TEST(WindowsPaths, ModuleAndLogPathsKeepTheDrive)
{
    const std::string module = ModuleFilePath();
    ASSERT_TRUE(HasDriveLetter(module)) << module;
    EXPECT_TRUE(IsAbsolutePath(module));
    EXPECT_EQ(FileNameOf(module), "unit_platform.exe");
    EXPECT_EQ(JoinPath(ModuleFolder(), FileNameOf(module)), module);

    // Forward slashes become backslashes, while the drive and the %DATE% placeholder are kept as
    // written.
    EXPECT_EQ(LogFilePath("C:\\kxLogs/MQTT_%DATE%.log"), "C:\\kxLogs\\MQTT_%DATE%.log");
    EXPECT_EQ(LogFilePath("logs/MQTT.log"), "logs\\MQTT.log");
}

TEST(WindowsIcmp, EchoesTheLoopbackThroughTheSystemLibrary)
{
    ASSERT_EQ(NetIcmpAvailableKind(), EIcmpKind::Library);
    const SocketHandle icmp = NetIcmpOpen(EIcmpKind::Library);
    ASSERT_NE(icmp, INVALID_SOCKET_HANDLE) << NetLastError();
    const uint8_t loopback[4] = {127, 0, 0, 1};
    const EEchoResult result = NetIcmpEcho(icmp, EIcmpKind::Library, loopback, 1, 5000);
    // The error is read right after the echo, before NetIcmpClose can overwrite it.
    const int error = NetLastError();
    NetIcmpClose(icmp);
    if (result == EEchoResult::Failed)
        GTEST_SKIP() << "the system refuses ICMP echo here (" << error << ")";
    EXPECT_EQ(result, EEchoResult::Reply);
}

TEST(WindowsTime, BiasAndLocalTimeAgreeWithTheZoneSettings)
{
    const int64_t now = UnixTimeMs();
    EXPECT_EQ(LocalBiasMinutes(), LocalBiasMinutes(now));
    const LocalTime local = ToLocalTime(now);
    int64_t back = 0;
    ASSERT_TRUE(LocalTimeToUnixMs(local, back));
    // The round trip drops the milliseconds: a now ending in 1234 ms comes back ending in 1000.
    EXPECT_EQ(back, now - now % 1000);
    // Shifting now by minus the bias and converting it as UTC must give the local hour and minute,
    // so the bias is UTC minus local time; a zone two hours ahead has a bias of -120, which adds
    // 7200000 ms.
    const LocalTime utc = ToUtcTime(now - int64_t(LocalBiasMinutes(now)) * 60000);
    EXPECT_EQ(utc.hour, local.hour);
    EXPECT_EQ(utc.minute, local.minute);

    LocalTime noDate = local;
    noDate.month = 2;
    noDate.day = 30;
    // February 30 does not exist, and the conversion refuses it instead of rolling the date over.
    EXPECT_FALSE(LocalTimeToUnixMs(noDate, back));
}
