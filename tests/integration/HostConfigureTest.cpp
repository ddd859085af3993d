// mqtt-host configure where no dialog can be shown: it says what is missing, writes
// nothing, and takes only the options of a configuration.
#include "platform/ModulePath.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestHelpers.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
struct SResult
{
    int code = -1;
    std::string output; // stdout and stderr together
};

SResult Host(const std::vector<std::string>& args)
{
    const std::string bin = BinDir().empty() ? ModuleFolder() : BinDir();
    SResult result;
    result.code =
        RunProgram(JoinPath(bin, "mqtt-host"), args, &result.output, std::chrono::seconds(60)).value_or(-1);
    return result;
}

TEST(HostConfigureTest, WithoutADisplayItSaysSoAndWritesNothing)
{
    // The child inherits this environment: a headless host.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        unsetenv(name);
    TempDir dir;
    ASSERT_TRUE(WriteFileText(dir.File("in.json"), R"({"MQTT.ClientID": "scada-1"})"));
    const SResult r = Host({"configure", "--settings", dir.File("in.json"), "--save", dir.File("out.json")});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("mqtt-host: the configuration dialog needs a display: no display"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(ReadFileText(dir.File("out.json")).empty());
}

TEST(HostConfigureTest, TakesTheOptionsOfAConfigurationOnly)
{
    const SResult help = Host({"configure", "--help"});
    EXPECT_EQ(help.code, 0) << help.output;
    EXPECT_NE(help.output.find("usage: mqtt-host configure"), std::string::npos) << help.output;
    const SResult wrong = Host({"configure", "--tag", "plant/x"});
    EXPECT_EQ(wrong.code, 2) << wrong.output;
    EXPECT_NE(wrong.output.find("--tag is not an option of \"configure\""), std::string::npos)
        << wrong.output;
}
} // namespace
