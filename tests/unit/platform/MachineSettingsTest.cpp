/*
 * Points the machine settings at a temporary text file in .reg style through the
 * DRAVO_MACHINE_SETTINGS variable, then checks how dword and text values are found by key and
 * name. SetUp creates the file empty, each test writes its own content, and CScopedEnv keeps the
 * variable set only for as long as the fixture lives.
 */
#include "platform/MachineSettings.h"

#include "platform/File.h"
#include "support/TempDir.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>

namespace
{
constexpr const char* kKey = "Software\\Velora Software\\Dravo";

class MachineSettingsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.Valid());
        ASSERT_TRUE(WriteWholeFile(m_path, ""));
    }

    TempDir m_dir{"dravo-machine"};
    std::string m_path = m_dir.File("machine.reg");
    // This member is declared after m_path so that c_str() points at a built string; the variable
    // names the file that MachineSettingsPath must return.
    CScopedEnv m_settings{"DRAVO_MACHINE_SETTINGS", m_path.c_str()};
};
} // namespace

TEST_F(MachineSettingsTest, ReadsDwordsAndTextsOfTheKey)
{
    // Section and value names differ in case from the lookups, lines end in either CRLF or LF, and
    // spaces around "=" are allowed; the comment line and the other section must be skipped.
    ASSERT_TRUE(WriteWholeFile(m_path, "; simulator rerouting\r\n"
                                       "[Software\\Other]\n"
                                       "\"SimulatorPort\"=dword:00000001\n"
                                       "\n"
                                       "[software\\velora software\\DRAVO]\n"
                                       "\"EnableTCPSimulation\"=dword:00000001\r\n"
                                       "  \"SimulatorPort\" = dword:0000075B\n"
                                       "\"SimulatorIP\"=\"127.0.0.1\"\n"
                                       "\"Quoted\"=\"say \\\"hi\\\" \\\\ bye\"\n"
                                       "\"Broken\"=dword:xyz\n"
                                       "\"TooLong\"=dword:123456789\n"));
    EXPECT_EQ(MachineSettingsPath(), m_path);

    struct DwordCase
    {
        const char* name;
        bool found;
        uint32_t value;
    };
    // Only dword values with at most eight hex digits count, so a text value, bad hex digits and
    // nine digits all fail; 0000075B reads as 0x75B.
    const DwordCase dwords[] = {
        {"EnableTCPSimulation", true, 1},
        {"simulatorport", true, 0x75B},
        {"SimulatorIP", false, 0},
        {"Broken", false, 0},
        {"TooLong", false, 0},
        {"Missing", false, 0},
    };
    for (const DwordCase& c : dwords)
    {
        // 77 is a sentinel: a failed read must leave the output unchanged.
        uint32_t value = 77;
        EXPECT_EQ(ReadMachineDword(kKey, c.name, value), c.found) << c.name;
        EXPECT_EQ(value, c.found ? c.value : 77u) << c.name;
    }

    std::string text;
    EXPECT_TRUE(ReadMachineText(kKey, "SimulatorIP", text));
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_TRUE(ReadMachineText(kKey, "Quoted", text));
    // Backslash escapes inside the quoted value are undone, for both the quote and the backslash
    // itself.
    EXPECT_EQ(text, "say \"hi\" \\ bye");
    // The trailing argument caps the length of the result, here at three characters.
    EXPECT_TRUE(ReadMachineText(kKey, "SimulatorIP", text, 3));
    EXPECT_EQ(text, "127");
    EXPECT_FALSE(ReadMachineText(kKey, "SimulatorPort", text));
    // The parent key's name does not match the section, so the subsection's values are not visible
    // through it.
    EXPECT_FALSE(ReadMachineText("Software\\Velora Software", "SimulatorIP", text));
}

TEST_F(MachineSettingsTest, AMissingFileHasNoValues)
{
    DeleteFileAt(m_path);
    uint32_t value = 0;
    EXPECT_FALSE(ReadMachineDword(kKey, "EnableTCPSimulation", value));
    std::string text;
    EXPECT_FALSE(ReadMachineText(kKey, "SimulatorIP", text));
}
