// The settings file, --set assignments and the stored configuration form, host side.
#include "lib/HostSettings.h"

#include "lib/CommandLine.h"
#include "lib/SessionEvents.h"
#include "lib/SettingsCheck.h"
#include "support/TempDir.h"
#include "support/TestHelpers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
// Renders a host value as compact JSON text so expectations can compare strings; a real 2.5 gives
// "2.5" and a text 5 gives "\"5\"".
std::string Json(HVALUE value)
{
    return ValueToJson(value)->StringifyNarrow();
}
} // namespace

// The second merge reaches "B.Key" through "b.KEY" without regard to letter case. The entry keeps
// its first position and first spelling but takes the new value 2.5. The null value removes
// "Gone", and "New" is added at the end, so exactly three entries remain: B.Key, a.key, New.
TEST(HostSettingsTest, MergesAFileKeepingOrderAndLetterCaseOfTheFirstName)
{
    CHostSettings settings;
    std::string error;
    ASSERT_TRUE(settings.MergeJsonText(R"({"B.Key": 1, "a.key": "x", "Gone": 2})", error)) << error;
    ASSERT_TRUE(settings.MergeJsonText(R"({"b.KEY": 2.5, "gone": null, "New": true})", error)) << error;
    ASSERT_EQ(settings.Parameters().size(), 3u);
    EXPECT_EQ(settings.Parameters()[0].name, "B.Key");
    EXPECT_EQ(Json(settings.Parameters()[0].value.Get()), "2.5");
    EXPECT_EQ(settings.Parameters()[1].name, "a.key");
    EXPECT_EQ(settings.Parameters()[2].name, "New");
    // Lookup ignores letter case, so "GONE" would still find "Gone" if the null in the second file
    // had not removed it.
    EXPECT_EQ(settings.Find("GONE"), nullptr);
}

// Each case pairs a bad text with a fragment its error must contain. Empty or blank text, broken
// JSON, a top-level array, a nested object or array as a value, and an empty key are each refused
// with their own message.
TEST(HostSettingsTest, RefusesFilesThatAreNotAFlatObjectAndNamesTheProblem)
{
    const struct
    {
        const char* text;
        const char* says;
    } cases[] = {
        {"", "empty"},
        {"  \n", "empty"},
        {"{\"a\": ", "not valid JSON"},
        {"[1, 2]", "one JSON object"},
        {"{\"a\": {\"b\": 1}}", "\"a\" must be a number"},
        {"{\"a\": [1]}", "\"a\" must be a number"},
        {"{\"\": 1}", "empty key"},
    };
    for (const auto& c : cases)
    {
        CHostSettings settings;
        std::string error;
        // A known entry is merged first so the loop can check that a refused merge leaves earlier
        // contents in place rather than clearing them or applying part of the file.
        ASSERT_TRUE(settings.MergeJsonText(R"({"kept": 1})", error));
        EXPECT_FALSE(settings.MergeJsonText(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
        EXPECT_NE(settings.Find("kept"), nullptr) << "a refused file changes nothing: " << c.text;
    }
}

// Two file failures are covered: a path that cannot be read, whose error names the path, and a
// file that reads but does not parse, whose JSON error is prefixed by the path and a colon.
TEST(HostSettingsTest, UnreadableFileNamesTheFile)
{
    TempDir dir;
    CHostSettings settings;
    std::string error;
    EXPECT_FALSE(settings.MergeJsonFile(dir.File("missing.json"), error));
    EXPECT_NE(error.find("cannot read the settings file " + dir.File("missing.json")), std::string::npos)
        << error;
    ASSERT_TRUE(WriteFileText(dir.File("bad.json"), "{nope"));
    EXPECT_FALSE(settings.MergeJsonFile(dir.File("bad.json"), error));
    EXPECT_NE(error.find(dir.File("bad.json") + ": the settings file is not valid JSON"), std::string::npos)
        << error;
}

// The expected JSON shows how an assignment's value is typed. Digits become numbers for keys such
// as MainPort and WriteDeadBand. They stay text for ClientID, password and TemplateName[n], and
// for a key the settings already hold as text (Custom.Text). A quoted value and anything that is
// not JSON, such as an IP address, also stay text. The value true is stored as 1, and an empty
// right side is empty text.
TEST(HostSettingsTest, AssignmentsKeepTextKeysTextAndReadOthersAsJson)
{
    CHostSettings settings;
    std::string error;
    ASSERT_TRUE(settings.MergeJsonText(R"({"Custom.Text": "abc"})", error));
    const struct
    {
        const char* assignment;
        const char* name;
        const char* json;
    } cases[] = {
        {"IO.Ethernet.MainPort=1884", "IO.Ethernet.MainPort", "1884"},
        {"MQTT.WriteDeadBand=2.5", "MQTT.WriteDeadBand", "2.5"},
        {"MQTT.ClientID=123", "MQTT.ClientID", "\"123\""},
        {"mqtt.password=007", "mqtt.password", "\"007\""},
        {"MQTT.TemplateName[0]=42", "MQTT.TemplateName[0]", "\"42\""},
        {"Custom.Text=5", "Custom.Text", "\"5\""},
        {"Other=\"5\"", "Other", "\"5\""},
        {"IO.Ethernet.MainIP=10.0.0.1", "IO.Ethernet.MainIP", "\"10.0.0.1\""},
        {"Flag=true", "Flag", "1"},
        {"Empty=", "Empty", "\"\""},
        {"Has=Equals=Sign", "Has", "\"Equals=Sign\""},
    };
    for (const auto& c : cases)
    {
        // Every case merges into the same settings object, so later cases see the keys of earlier
        // ones. Only Custom.Text depends on a value set before the loop.
        ASSERT_TRUE(settings.MergeAssignment(c.assignment, error)) << c.assignment << ": " << error;
        // Only the first '=' splits an assignment, so "Has=Equals=Sign" gives the key Has and the
        // text "Equals=Sign".
        EXPECT_EQ(Json(settings.Find(c.name)), c.json) << c.assignment;
    }
    // An assignment with no '=' is refused with a hint naming the KEY=VALUE form. One with nothing
    // before the '=' is refused as well.
    EXPECT_FALSE(settings.MergeAssignment("NoEquals", error));
    EXPECT_NE(error.find("KEY=VALUE"), std::string::npos);
    EXPECT_FALSE(settings.MergeAssignment("=1", error));
}

// Four parameters become a stored array of HV_HVAL elements with nine entries in all. Element 0 is
// the header text kStoredConfigHeader, which is what marks a value as the stored form.
TEST(HostSettingsTest, StoredFormRoundTripsAndTheJsonFormReadsBack)
{
    CHostSettings settings;
    std::string error;
    ASSERT_TRUE(settings.MergeJsonText(
        R"({"IO.Type": "Ethernet", "Port": 1883, "Big": 3000000000, "Real": 0.25})", error));
    CHostValue stored;
    ASSERT_TRUE(settings.ToStored(stored.Get()));
    EXPECT_EQ(hvGetType(stored.Get()), HV_ARRAY | HV_HVAL);
    ASSERT_EQ(hvGetCount(stored.Get()), 9);
    const char* header = nullptr;
    ASSERT_TRUE(hvGetElementText(stored.Get(), 0, &header));
    EXPECT_STREQ(header, kStoredConfigHeader);

    CHostSettings back;
    ASSERT_TRUE(back.FromStored(stored.Get(), error)) << error;
    // The JSON text form puts one key per line with a two-space indent, keeps the merge order,
    // ends with a newline, and writes 3000000000 as a plain integer.
    const std::string text = back.ToJsonText();
    EXPECT_EQ(
        text,
        "{\n  \"IO.Type\": \"Ethernet\",\n  \"Port\": 1883,\n  \"Big\": 3000000000,\n  \"Real\": 0.25\n}\n");
    // Big, 3000000000, is above the signed 32-bit maximum of 2147483647, yet it reads back from
    // JSON as HV_U32, while 0.25 reads back as HV_R64.
    CHostSettings again;
    ASSERT_TRUE(again.MergeJsonText(text, error)) << error;
    EXPECT_EQ(hvGetType(again.Find("Big")), HV_U32);
    EXPECT_EQ(hvGetType(again.Find("Real")), HV_R64);

    // A plain text value is not the stored form, so the read fails, and the four parameters
    // already in back must survive. An empty settings object prints as braces on two lines.
    CHostValue notStored;
    hvSetText(notStored.Get(), "nope");
    EXPECT_FALSE(back.FromStored(notStored.Get(), error));
    EXPECT_EQ(back.Parameters().size(), 4u) << "a failed read keeps what was there";
    CHostSettings empty;
    EXPECT_EQ(empty.ToJsonText(), "{\n}\n");
}

// A single run command line exercises every option. Repeated --tag and --set values are collected
// in order. --write takes the next two words as an item and a value. --duration is read as a real
// number of seconds. --output maps "jsonl" to EOutputFormat::Jsonl.
TEST(HostCommandLineTest, ParsesEachCommandsOptions)
{
    const char* argv[] = {"mqtt-host", "run",      "--settings", "s.json",   "--set",    "A=1", "--tag",
                          "t/1",       "--tag",    "t/2",        "--write",  "t/1",      "5",   "--duration",
                          "2.5",       "--output", "jsonl",      "--driver", "x/MQTT.so"};
    SHostOptions options;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(static_cast<int>(std::size(argv)), argv, options, error)) << error;
    EXPECT_EQ(options.command, "run");
    EXPECT_EQ(options.settingsFile, "s.json");
    EXPECT_EQ(options.assignments, std::vector<std::string>{"A=1"});
    EXPECT_EQ(options.tags, (std::vector<std::string>{"t/1", "t/2"}));
    ASSERT_EQ(options.writes.size(), 1u);
    EXPECT_EQ(options.writes[0], (std::pair<std::string, std::string>{"t/1", "5"}));
    EXPECT_DOUBLE_EQ(options.durationSeconds, 2.5);
    EXPECT_EQ(options.output, EOutputFormat::Jsonl);
    EXPECT_EQ(options.driverPath, "x/MQTT.so");

    // The template command takes an action word after it, and the same options object is reused
    // here. An empty --payload is kept as a present but empty value, which differs from giving no
    // payload at all.
    const char* test[] = {"mqtt-host", "template", "test", "--name", "J1", "--payload", "", "--filter", "V2"};
    ASSERT_TRUE(ParseCommandLine(static_cast<int>(std::size(test)), test, options, error)) << error;
    EXPECT_EQ(options.command, "template");
    EXPECT_EQ(options.action, "test");
    EXPECT_EQ(options.templateName, "J1");
    EXPECT_EQ(options.payload, std::optional<std::string>(""));
    EXPECT_EQ(options.filter, "V2");
}

// Each case is prefixed with a program name before parsing. The error must name the offending
// option or word and, for an option the command does not take, the command too. --save placed
// before the command is still checked against run. A duration of "0" is refused like "soon", so
// the duration must be above zero.
TEST(HostCommandLineTest, RefusesWhatACommandDoesNotTake)
{
    const struct
    {
        std::vector<const char*> args;
        const char* says;
    } cases[] = {
        {{}, "no command"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"info", "--tag", "x"}, "--tag is not an option of \"info\""},
        {{"--save", "f", "run"}, "--save is not an option of \"run\""},
        {{"run", "--tag"}, "--tag needs a value"},
        {{"run", "--write", "x"}, "--write needs an item and a value"},
        {{"run", "--duration", "soon"}, "--duration expects a positive number"},
        {{"run", "--duration", "0"}, "--duration expects a positive number"},
        {{"run", "--output", "xml"}, "--output expects text or jsonl"},
        {{"run", "extra"}, "unexpected argument \"extra\""},
        {{"run", "--payload", "1"}, "--payload is not an option of \"run\""},
        {{"template", "test", "again"}, "unexpected argument \"again\""},
    };
    for (const auto& c : cases)
    {
        std::vector<const char*> argv = {"mqtt-host"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SHostOptions options;
        std::string error;
        EXPECT_FALSE(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options, error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // --help given after a command is accepted and records both the help request and the command,
    // so help for that command can be shown.
    const char* help[] = {"mqtt-host", "settings", "--help"};
    SHostOptions options;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(3, help, options, error));
    EXPECT_TRUE(options.help);
    EXPECT_EQ(options.command, "settings");
}

// The empty command stands for the general help, which must list every option. Each command's help
// must mention each option it takes, and run's help must also mention the "write" and "status"
// words and SIGTERM.
TEST(HostCommandLineTest, EveryHelpDescribesEveryOptionOfItsCommand)
{
    const struct
    {
        const char* command;
        std::vector<const char*> options;
    } cases[] = {
        {"",
         {"--driver", "--settings", "--set", "--save", "--tag", "--write", "--duration", "--output",
          "--help"}},
        {"info", {"--driver"}},
        {"tags", {"--driver"}},
        {"settings", {"--driver", "--settings", "--set", "--save"}},
        {"run",
         {"--driver", "--settings", "--set", "--tag", "--write", "--duration", "--output", "\"write\"",
          "\"status\"", "SIGTERM"}},
    };
    for (const auto& c : cases)
    {
        const std::string text = UsageText(c.command);
        for (const char* option : c.options)
        {
            // Described in the options list (a line that starts with it), or in the text itself.
            EXPECT_NE(text.find(option), std::string::npos) << c.command << " " << option;
        }
    }
}

TEST(HostSettingsTest, NotJsonIsPlacedByLineAndColumnAndAFolderIsNamed)
{
    const struct
    {
        const char* text;
        const char* says;
    } cases[] = {
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "(line 3, column 7)"},
        {"{\"a\": tru}", "(line 1, column 10)"},
        {"{\"a\": 1,}", "(line 1, column 9)"},
        {"{\n\"a\": 1", "(line 2, column 7: the text ends too early)"},
    };
    for (const auto& c : cases)
    {
        CHostSettings settings;
        std::string error;
        EXPECT_FALSE(settings.MergeJsonText(c.text, error)) << c.text;
        EXPECT_NE(error.find(std::string("the settings file is not valid JSON ") + c.says), std::string::npos)
            << c.text << " -> " << error;
    }
    // A folder passed as the settings path is reported as a folder, not as an unreadable or
    // invalid file.
    TempDir dir;
    CHostSettings settings;
    std::string error;
    EXPECT_FALSE(settings.MergeJsonFile(dir.Path(), error));
    EXPECT_NE(error.find(dir.Path() + " is a folder"), std::string::npos) << error;
}

// UnknownKeyWarnings suggests a known key for a near miss. It catches a dropped letter
// ("MainPrt"), an added letter against the known spelling "ResendSubscripionTimeout", and an
// indexed name, where the suggestion keeps the index [3]. A key with no near match is reported as
// ignored by the driver. The known cases show that letter case does not matter and that indexed
// and numbered families accept indexes such as [12] and 3.
TEST(HostSettingsTest, UnknownKeysAreNamedWithTheNearestKnownKey)
{
    const struct
    {
        const char* key;
        const char* warning; // null: a known key
    } cases[] = {
        {"MQTT.ClientIdent", "MQTT.ClientIdent: unknown key; did you mean MQTT.ClientID?"},
        {"IO.Ethernet.MainPrt", "IO.Ethernet.MainPrt: unknown key; did you mean IO.Ethernet.MainPort?"},
        {"MQTT.ResendSubscriptionTimeout",
         "MQTT.ResendSubscriptionTimeout: unknown key; did you mean MQTT.ResendSubscripionTimeout?"},
        {"MQTT.TemplateNam[3]", "MQTT.TemplateNam[3]: unknown key; did you mean MQTT.TemplateName[3]?"},
        {"Plant.Something", "Plant.Something: unknown key; the driver ignores it"},
        {"mqtt.clientid", nullptr},
        {"MQTT.ResendSubscripionTimeout", nullptr},
        {"MQTT.TemplateFormat[12]", nullptr},
        {"IO.msTimeout", nullptr},
        {"IO.Ethernet.BackupPort3", nullptr},
        {"IO.Ethernet.SSLKeyPassword", nullptr},
    };
    for (const auto& c : cases)
    {
        CHostSettings settings;
        std::string error;
        // Each key is set to 1 in fresh settings, so a case can yield at most the one warning for
        // its own key.
        ASSERT_TRUE(settings.MergeAssignment(std::string(c.key) + "=1", error));
        const std::vector<std::string> warnings = UnknownKeyWarnings(settings);
        if (c.warning == nullptr)
            EXPECT_TRUE(warnings.empty()) << c.key << ": " << (warnings.empty() ? "" : warnings[0]);
        else
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.key;
    }
}

// PortErrors reports each bad port as "KEY = value: reason". Text "1883" passes like the number
// 1883. 18.5 and "abc" are not port numbers, while 0, -1, 70000 and 99999 are outside the range.
// BackupPort2 = 0 is reported only once BackupEnable2 is "1", and the ListenPort text is reported
// alongside AcceptConnection 1.
TEST(HostSettingsTest, PortsMustBeNumbersFrom1To65535)
{
    const struct
    {
        const char* json;
        const char* error; // null: accepted
    } cases[] = {
        {R"({"IO.Ethernet.MainPort": 70000})", "IO.Ethernet.MainPort = 70000: 70000 is outside the port "
                                               "range 1-65535; give a port number from 1 to 65535"},
        {R"({"IO.Ethernet.MainPort": "abc"})",
         "IO.Ethernet.MainPort = abc: \"abc\" is not a port number; give a port number from 1 to 65535"},
        {R"({"IO.Ethernet.MainPort": 0})", "IO.Ethernet.MainPort = 0: 0 is outside the port range 1-65535"},
        {R"({"IO.Ethernet.MainPort": -1})",
         "IO.Ethernet.MainPort = -1: -1 is outside the port range 1-65535"},
        {R"({"IO.Ethernet.MainPort": 18.5})", "IO.Ethernet.MainPort = 18.5: \"18.5\" is not a port number"},
        {R"({"IO.Ethernet.MainPort": 1883})", nullptr},
        {R"({"IO.Ethernet.MainPort": "1883"})", nullptr},
        {R"({"IO.Ethernet.MainPort": 65535})", nullptr},
        {R"({"IO.Ethernet.MainPort": 1883, "IO.Ethernet.BackupPort2": 0})", nullptr},
        {R"({"IO.Ethernet.MainPort": 1883, "IO.Ethernet.BackupPort2": 0, "IO.Ethernet.BackupEnable2": "1"})",
         "IO.Ethernet.BackupPort2 = 0: 0 is outside the port range"},
        {R"({"IO.Ethernet.MainPort": 1883, "IO.Ethernet.BackupPort3": 99999})",
         "IO.Ethernet.BackupPort3 = 99999: 99999 is outside the port range"},
        {R"({"IO.Ethernet.MainPort": 1883, "IO.Ethernet.ListenPort": "x", "IO.Ethernet.AcceptConnection": 1})",
         "IO.Ethernet.ListenPort = x: \"x\" is not a port number"},
    };
    for (const auto& c : cases)
    {
        CHostSettings settings;
        std::string error;
        ASSERT_TRUE(settings.MergeJsonText(c.json, error)) << error;
        const std::vector<std::string> errors = PortErrors(settings);
        if (c.error == nullptr)
        {
            // front() is only evaluated when the expectation fails, that is, when errors is not
            // empty.
            EXPECT_TRUE(errors.empty()) << c.json << ": " << errors.front();
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << c.json;
        // Position 0 means the error starts with the expected fragment. The port cases show that
        // hint text may follow it.
        EXPECT_EQ(errors[0].find(c.error), 0u) << c.json << " -> " << errors[0];
    }
}

// BrokerAddressError refuses the Ethernet type without a non-blank MainIP. The type "e" is treated
// like "Ethernet", and a MainIP of only spaces counts as empty. AcceptConnection, given as 1 or
// "1", or StartOffline 1 lifts the refusal, and the type "None" is never refused.
TEST(HostSettingsTest, AnEthernetClientNeedsABrokerAddress)
{
    const struct
    {
        const char* json;
        bool refused;
    } cases[] = {
        {R"({"IO.Type": "Ethernet"})", true},
        {R"({"IO.Type": "e", "IO.Ethernet.MainIP": "  "})", true},
        {R"({"IO.Type": "Ethernet", "IO.Ethernet.MainIP": "broker.local"})", false},
        {R"({"IO.Type": "Ethernet", "IO.Ethernet.AcceptConnection": 1})", false},
        {R"({"IO.Type": "Ethernet", "IO.Ethernet.AcceptConnection": "1"})", false},
        {R"({"IO.Type": "Ethernet", "IO.StartOffline": 1})", false},
        {R"({"IO.Type": "None"})", false},
    };
    for (const auto& c : cases)
    {
        CHostSettings settings;
        std::string error;
        ASSERT_TRUE(settings.MergeJsonText(c.json, error)) << error;
        const std::string refusal = BrokerAddressError(settings);
        EXPECT_EQ(!refusal.empty(), c.refused) << c.json << ": " << refusal;
        if (c.refused)
        {
            EXPECT_NE(refusal.find("IO.Ethernet.MainIP is empty"), std::string::npos) << refusal;
        }
    }
}

// DescribeSessionEvent classifies events by source and number. With source 0, numbers 1 to 5 each
// map to a kind. For 1 to 3 the broker address is taken from the description, bracketed IPv6
// included, and the notice rewords or extends the text with a hint for the operator. Source -1, or
// an unlisted number such as 9, gives None with an empty address and notice.
TEST(HostSettingsTest, SessionEventsTellTheOperatorWhatTheBrokerSaid)
{
    const struct
    {
        int32_t source;
        int32_t number;
        const char* description;
        ESessionEvent kind;
        const char* address;
        const char* notice;
    } cases[] = {
        {0, 1, "MQTT session accepted by 10.0.0.5:1883", ESessionEvent::Accepted, "10.0.0.5:1883",
         "session accepted by 10.0.0.5:1883"},
        {0, 1, "MQTT session accepted by [::1]:8883", ESessionEvent::Accepted, "[::1]:8883",
         "session accepted by [::1]:8883"},
        {0, 2, "MQTT session refused by broker.local:1883: not authorized", ESessionEvent::Refused,
         "broker.local:1883",
         "the broker at broker.local:1883 refused the session: not authorized; check MQTT.ClientID, "
         "MQTT.User and "
         "MQTT.Password"},
        {0, 3, "No CONNACK from 127.0.0.1:1883 within 5000 ms", ESessionEvent::NoConnAck, "127.0.0.1:1883",
         "No CONNACK from 127.0.0.1:1883 within 5000 ms; is it an MQTT broker, and does it take plain TCP "
         "(IO.Ethernet.UseSSL)?"},
        {0, 4, "Subscription refused for plant/secret", ESessionEvent::SubscriptionRefused, "",
         "Subscription refused for plant/secret; check the broker's access rules for that topic"},
        {0, 5, "Invalid setting MQTT.KeepAlive: must be a number", ESessionEvent::InvalidSetting, "",
         "Invalid setting MQTT.KeepAlive: must be a number; communication did not start"},
        {-1, 1, "Initializing physical layer...", ESessionEvent::None, "", ""},
        {0, 9, "something else", ESessionEvent::None, "", ""},
    };
    for (const auto& c : cases)
    {
        const SSessionNotice notice = DescribeSessionEvent(c.source, c.number, c.description);
        EXPECT_EQ(notice.kind, c.kind) << c.description;
        EXPECT_EQ(notice.address, c.address) << c.description;
        EXPECT_EQ(notice.notice, c.notice) << c.description;
    }
}

// The readable "templates" object becomes indexed MQTT.Template* keys in object order from index
// 0: J1 is 0, C1 is 1 and J2 is 2, replacing the earlier TemplateName[2] "old". An object "text"
// is stored as compact JSON, while a string "text" is stored unchanged. Type "JSON" becomes 0, and
// a numeric type 2 stays 2.
TEST(HostSettingsTest, TemplatesInAReadableFormBecomeTheStoredKeys)
{
    CHostSettings settings;
    std::string error;
    ASSERT_TRUE(settings.MergeJsonText(R"({"MQTT.TemplateCount": 3, "MQTT.TemplateName[2]": "old"})", error));
    ASSERT_TRUE(settings.MergeJsonText(R"({"templates": {
        "J1": {"type": "JSON", "text": {"ts": "TS_UNIX", "values": {"t": "V1"}}},
        "C1": {"type": 2, "text": "V1;V2"},
        "J2": {"text": "{\"v\":\"K7VAL\"}"}}})",
                                       error))
        << error;
    // Returns "<absent>" when the key is missing or does not read as text, so a failed expectation
    // prints something readable.
    const auto text = [&](const char* name)
    {
        const char* value = nullptr;
        HVALUE found = settings.Find(name);
        return found && hvGetText(found, &value) && value ? std::string(value) : std::string("<absent>");
    };
    // Returns -1 when the key is missing or does not read as a 32-bit integer; no expected value
    // here is -1.
    const auto number = [&](const char* name)
    {
        int32_t value = -1;
        HVALUE found = settings.Find(name);
        return found && hvGetI32(found, &value) ? value : -1;
    };
    EXPECT_EQ(number("MQTT.TemplateCount"), 3);
    EXPECT_EQ(text("MQTT.TemplateName[0]"), "J1");
    EXPECT_EQ(text("MQTT.TemplateFormat[0]"), R"({"ts":"TS_UNIX","values":{"t":"V1"}})");
    EXPECT_EQ(number("MQTT.TemplateType[0]"), 0);
    EXPECT_EQ(text("MQTT.TemplateName[1]"), "C1");
    EXPECT_EQ(text("MQTT.TemplateFormat[1]"), "V1;V2");
    EXPECT_EQ(number("MQTT.TemplateType[1]"), 2);
    EXPECT_EQ(text("MQTT.TemplateName[2]"), "J2");
    EXPECT_EQ(text("MQTT.TemplateFormat[2]"), R"({"v":"K7VAL"})");

    // These are refused forms of "templates": an array, a template with no "text", and an unknown
    // type name. After each refusal, TemplateName[0] must still read J1 from the earlier merge.
    const struct
    {
        const char* text;
        const char* says;
    } refused[] = {
        {R"({"templates": [1]})", "must be an object of template name"},
        {R"({"templates": {"J1": {"type": "JSON"}}})", "must be an object with a \"text\""},
        {R"({"templates": {"J1": {"type": "YAML", "text": "x"}}})", "unknown \"type\""},
    };
    for (const auto& c : refused)
    {
        EXPECT_FALSE(settings.MergeJsonText(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
        EXPECT_EQ(text("MQTT.TemplateName[0]"), "J1") << "a refused file changes nothing";
    }
}
