// The mqtt-host program without a broker: help, settings, the tag tree and its errors.
#include "platform/ModulePath.h"
#include "platform/Text.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestHelpers.h"

#include "json/JsonValue.h"
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
std::string Bin()
{
    return BinDir().empty() ? ModuleFolder() : BinDir();
}

// code stays -1 when RunProgram returns no exit code.
struct SResult
{
    int code = -1;
    std::string output; // stdout and stderr together
};

// Each call runs mqtt-host as a child with a 60-second limit. Both streams land in one string, so
// every check searches the combined text.
SResult Host(const std::vector<std::string>& args)
{
    SResult result;
    const auto code =
        RunProgram(JoinPath(Bin(), "mqtt-host"), args, &result.output, std::chrono::seconds(60));
    result.code = code.value_or(-1);
    return result;
}

} // namespace

TEST(HostProgramTest, HelpOfEachCommandExitsZero)
{
    // The empty entry checks the top-level --help. Each other entry puts its command before
    // --help.
    for (const char* command : {"", "info", "tags", "settings", "run", "template"})
    {
        std::vector<std::string> args;
        if (command[0] != '\0')
            args.emplace_back(command);
        args.emplace_back("--help");
        const SResult r = Host(args);
        EXPECT_EQ(r.code, 0) << command << r.output;
        EXPECT_NE(r.output.find("usage: mqtt-host"), std::string::npos) << r.output;
    }
    const SResult wrong = Host({"run", "--output", "yaml"});
    // A bad option value exits with 2, the code for usage errors that --count 0 and a missing
    // --payload also get.
    EXPECT_EQ(wrong.code, 2);
    EXPECT_NE(wrong.output.find("mqtt-host: --output expects text or jsonl"), std::string::npos)
        << wrong.output;
}

TEST(HostProgramTest, SettingsApplyDefaultsAndMigrationsAndSaveAReadableFile)
{
    TempDir dir;
    // The file uses the old key IO.msTimeout, which must come out as IO.TimeoutMs with its value
    // 3000.
    ASSERT_TRUE(
        WriteFileText(dir.File("in.json"),
                      R"({"IO.Ethernet.MainIP": "127.0.0.1", "IO.msTimeout": 3000, "MQTT.KeepAlive": 30})"));
    // ClientID=42 looks like a number on the command line but must be saved as the text "42".
    const SResult r = Host({"settings", "--settings", dir.File("in.json"), "--set", "MQTT.ClientID=42",
                            "--save", dir.File("out.json")});
    ASSERT_EQ(r.code, 0) << r.output;
    JsonValue::Ptr saved = JsonValue::Parse(ReadFileText(dir.File("out.json")));
    ASSERT_TRUE(saved && saved->Is(JsonKind::Object)) << ReadFileText(dir.File("out.json"));
    // Each row holds the exact JSON text. 1883 without quotes checks that the port is saved as a
    // number, and the quoted address that it is saved as a string.
    const struct
    {
        const char16_t* key;
        const char* json;
    } expected[] = {
        {u"IO.Type", "\"Ethernet\""},      // a driver default
        {u"IO.Ethernet.MainPort", "1883"}, // a driver default
        {u"IO.Ethernet.MainIP", "\"127.0.0.1\""},
        {u"IO.TimeoutMs", "3000"},    // migrated from IO.msTimeout
        {u"MQTT.KeepAlive", "30"},    // the file over the default
        {u"MQTT.ClientID", "\"42\""}, // a text key stays text
    };
    for (const auto& e : expected)
    {
        const JsonValue* member = saved->Find(e.key);
        ASSERT_NE(member, nullptr) << Utf16ToUtf8(e.key);
        EXPECT_EQ(member->StringifyNarrow(), e.json) << Utf16ToUtf8(e.key);
    }
    // The migrated key must not remain beside its new name.
    EXPECT_EQ(saved->Find(u"IO.msTimeout"), nullptr);

    // The saved file is a settings file: printing from it gives the same text.
    const SResult again = Host({"settings", "--settings", dir.File("out.json")});
    ASSERT_EQ(again.code, 0) << again.output;
    // Both streams are combined, so equality also proves that no note was printed. MainIP is set
    // here, unlike the bare settings case that prints one.
    EXPECT_EQ(again.output, ReadFileText(dir.File("out.json")));
}

TEST(HostProgramTest, ErrorsNameWhatToFix)
{
    TempDir dir;
    // A truncated document: the value after the colon is missing.
    ASSERT_TRUE(WriteFileText(dir.File("bad.json"), "{\"IO.Type\": "));
    // In order: a file that does not exist, a truncated one, a driver path in the empty temporary
    // directory, a tag string the parser rejects (started offline), and the Serial interface that
    // the driver cannot create.
    const struct
    {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"settings", "--settings", dir.File("none.json")},
         "cannot read the settings file " + dir.File("none.json")},
        {{"run", "--settings", dir.File("bad.json")},
         dir.File("bad.json") + ": the settings file is not valid JSON"},
        {{"info", "--driver", dir.File("MQTT.so")},
         "the driver library was not found or could not be loaded"},
        {{"run", "--set", "IO.StartOffline=1", "--tag", "a/b;J1 (Deadband:5%)"},
         "is not a valid item string"},
        {{"run", "--set", "IO.Type=Serial"}, "could not start communication"},
    };
    for (const auto& c : cases)
    {
        const SResult r = Host(c.args);
        // Every one of these fails with code 1 and a message prefixed with the program name.
        EXPECT_EQ(r.code, 1) << c.says << "\n" << r.output;
        EXPECT_NE(r.output.find("mqtt-host: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

TEST(HostProgramTest, TagsShowsTheBuiltInTree)
{
    const SResult r = Host({"tags"});
    ASSERT_EQ(r.code, 0) << r.output;
    // The leading spaces are part of the checked text, two per level. The last entry is searched
    // without indentation, so its depth is not fixed.
    for (const char* line :
         {"Dravo/", "  General/", "    IO.DravoEvent  block[4] read-only", "      [3] EventDescription",
          "    IO.PhysicalLayerStatus  read-only", "    IO.WorkOnline  read/write", "  Statistics/",
          "IO.Ethernet.MainIP  read/write"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

TEST(HostProgramTest, StartingOfflineRunsUntilTheDurationAndExitsZero)
{
    // StartOffline means no connection is tried. The only value is IO.WorkOnline's initial 0, and
    // the run ends after its 0.5 seconds.
    const SResult r = Host({"run", "--set", "IO.StartOffline=1", "--tag", "IO.WorkOnline", "--duration",
                            "0.5", "--output", "jsonl"});
    EXPECT_EQ(r.code, 0) << r.output;
    // The search text stops at quality, so later fields such as the time are not compared.
    EXPECT_NE(r.output.find(R"({"tag":"IO.WorkOnline","callback":1,"value":0,"type":"I32","quality":192)"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("communication stopped"), std::string::npos) << r.output;
}

TEST(HostProgramTest, SettingsAreCheckedBeforeAnythingStarts)
{
    // An unknown key under settings only earns a suggestion with code 0. A port of 0 or 70000 lies
    // outside 1-65535 and fails with code 1, the BackupPort case showing that the backup port is
    // checked too. An empty MainIP fails run but is only a note for settings.
    const struct
    {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{"settings", "--set", "MQTT.ClientIdent=a"},
         0,
         "mqtt-host: MQTT.ClientIdent: unknown key; did you mean MQTT.ClientID?"},
        {{"run", "--set", "IO.Ethernet.MainIP=127.0.0.1", "--set", "IO.Ethernet.MainPort=70000"},
         1,
         "mqtt-host: IO.Ethernet.MainPort = 70000: 70000 is outside the port range 1-65535"},
        {{"run", "--set", "IO.Ethernet.MainIP=127.0.0.1", "--set", "IO.Ethernet.MainPort=\"abc\""},
         1,
         "mqtt-host: IO.Ethernet.MainPort = abc: \"abc\" is not a port number"},
        {{"run", "--set", "IO.Ethernet.MainIP=127.0.0.1", "--set", "IO.Ethernet.MainPort=0"},
         1,
         "IO.Ethernet.MainPort = 0: 0 is outside the port range"},
        {{"settings", "--set", "IO.Ethernet.BackupPort=70000"}, 1, "IO.Ethernet.BackupPort = 70000"},
        {{"run"}, 1, "mqtt-host: IO.Type is Ethernet but IO.Ethernet.MainIP is empty"},
        {{"settings"}, 0, "mqtt-host: note: IO.Type is Ethernet but IO.Ethernet.MainIP is empty"},
    };
    for (const auto& c : cases)
    {
        const SResult r = Host(c.args);
        EXPECT_EQ(r.code, c.code) << c.says << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        // No case may get as far as starting communication.
        EXPECT_EQ(r.output.find("communication started"), std::string::npos) << r.output;
    }
}

TEST(HostProgramTest, AcceptedPortsAndAListenerStart)
{
    const struct
    {
        std::vector<std::string> args;
    } cases[] = {
        {{"--set", "IO.Ethernet.MainIP=127.0.0.1", "--set", "IO.Ethernet.MainPort=1883"}},
        {{"--set", "IO.Ethernet.MainIP=127.0.0.1", "--set", "IO.Ethernet.MainPort=\"1883\""}},
        {{"--set", "IO.Ethernet.AcceptConnection=1", "--set", "IO.Ethernet.ListenIP=127.0.0.1", "--set",
          "IO.Ethernet.ListenPort=" + std::to_string(FreeTcpPort())}},
    };
    for (const auto& c : cases)
    {
        // An hour's recovery period keeps the 0.3-second run from retrying. The case's own
        // settings are appended after these.
        std::vector<std::string> args = {"run", "--set", "IO.RecoverPeriodSec=3600", "--duration", "0.3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SResult r = Host(args);
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("communication started"), std::string::npos) << r.output;
        // The port given as the JSON text "1883" must pass like the number, with no range message.
        EXPECT_EQ(r.output.find("port range"), std::string::npos) << r.output;
    }
}

TEST(HostProgramTest, SavedSettingsWithAPasswordAreTheOwnersOnly)
{
    TempDir dir;
    // The plain file is written first, so it cannot have inherited anything from the secret one.
    for (const bool secret : {false, true})
    {
        const std::string file = dir.File(secret ? "secret.json" : "plain.json");
        std::vector<std::string> args = {"settings", "--set", "IO.Ethernet.MainIP=127.0.0.1", "--save", file};
        if (secret)
            args.insert(args.end(), {"--set", "MQTT.Password=pw"});
        const SResult r = Host(args);
        ASSERT_EQ(r.code, 0) << r.output;
        // The empty braces zero the struct before stat fills it.
        struct stat info
        {
        };
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        if (secret)
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        else
            EXPECT_NE(info.st_mode & 0044, 0u) << "a file without secrets keeps the usual mode";
    }
}

TEST(HostProgramTest, CountStopsAfterThatManyValues)
{
    const SResult r = Host(
        {"run", "--set", "IO.StartOffline=1", "--tag", "IO.WorkOnline", "--count", "1", "--output", "jsonl"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(R"({"tag":"IO.WorkOnline","callback":1,"value":0)"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("stopping after 1 values (--count)"), std::string::npos) << r.output;
    // Zero is not positive, so it is a usage error with code 2.
    const SResult wrong = Host({"run", "--count", "0"});
    EXPECT_EQ(wrong.code, 2) << wrong.output;
    EXPECT_NE(wrong.output.find("--count expects a positive whole number"), std::string::npos)
        << wrong.output;
}

TEST(HostProgramTest, LogSwitchGivenAsTextOpensTheLogAndPollingStaysOutOfIt)
{
    TempDir dir;
    const std::string log = dir.File("driver.log");
    // Enable is given as the string "1" and must still open the log. The log path is spliced into
    // the JSON unescaped, so it must contain no quote or backslash.
    ASSERT_TRUE(WriteFileText(dir.File("s.json"),
                              R"({"IO.Log.Enable": "1", "IO.StartOffline": 1, "IO.Log.Filename": ")" + log +
                                  R"("})"));
    const SResult r = Host(
        {"run", "--settings", dir.File("s.json"), "--tag", "IO.PhysicalLayerStatus", "--duration", "1.5"});
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string text = ReadFileText(log);
    // "Driver name:" is the line taken as proof that the log was opened.
    ASSERT_NE(text.find("Driver name:"), std::string::npos) << "no log at " << log << "\n" << r.output;
    // Six polls each of the status and of the events ran: none of them left a request trace.
    EXPECT_EQ(text.find("==> ("), std::string::npos) << text;
}

TEST(HostProgramTest, TemplateTestDecodesOnePayloadOffline)
{
    TempDir dir;
    // J1 maps fields of one JSON object, R1 repeats its row pattern for each element of rows, and
    // C1 reads semicolon-separated fields, the first one as DUMMY.
    ASSERT_TRUE(WriteFileText(dir.File("t.json"), R"({"templates": {
        "J1": {"type": "JSON", "text": {"ts": "TS_UNIX", "values": {"t": "V1", "h": "V2"}, "q": "QL_OPC"}},
        "R1": {"type": "JSON", "text": "{\"rows\":[Repeat_K7VAL{\"ts\":\"TS_UNIX\",\"v\":\"K7VAL\"}]}"},
        "C1": {"type": "CSV", "text": "DUMMY;V1;V2;QL_OPC"}}})"));
    const std::string settings = dir.File("t.json");
    // J1 filtered to V2 gives 55.5 followed by null. R1 gives one value per row, 1, 2.5 and "c".
    // C1 reads the decimal comma in 55,5 as 55.5. An array does not fit J1, an unknown name lists
    // the defined ones, and a missing --payload is a usage error.
    const struct
    {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> says;
    } cases[] = {
        {{"--name", "J1", "--filter", "V2", "--payload",
          R"({"ts":1700000000,"values":{"t":21,"h":55.5},"q":216})"},
         0,
         {R"("value":[55.5,null])", R"("quality":216,"time":"2023-11-14T22:13:20.000Z")"}},
        {{"--name", "R1", "--payload",
          R"({"rows":[{"ts":100,"v":1},{"ts":200,"v":2.5},{"ts":300,"v":"c"}]})"},
         0,
         {R"("value":[1])", R"("value":[2.5])", R"("value":["c"])", "1970-01-01T00:05:00.000Z"}},
        {{"--name", "C1", "--payload", "d7;21;55,5;216"}, 0, {R"("value":[21,55.5])", R"("quality":216)"}},
        // A payload of another shape: the tag turns bad and the driver's log says why.
        {{"--name", "J1", "--payload", "[21,55.5]"}, 1, {R"("quality":0)", "driver log: "}},
        {{"--name", "J9", "--payload", "1"}, 1, {R"(no template named "J9" (defined: J1, R1, C1))"}},
        {{"--name", "J1"}, 2, {"template test needs --name TEMPLATE and --payload TEXT"}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args = {"template", "test", "--settings", settings, "--output", "jsonl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SResult r = Host(args);
        // c.args[1] is the template name in every case, since each case starts with --name.
        EXPECT_EQ(r.code, c.code) << c.args[1] << "\n" << r.output;
        for (const std::string& text : c.says)
            EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
    }
}
