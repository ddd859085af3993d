// mqtt-host as a person or a script uses it: the real program, the real driver and a real
// broker. The jsonl output is read back as JSON objects.
#include "platform/ModulePath.h"
#include "platform/Text.h"
#include "support/ChildProcess.h"
#include "support/MosquittoBroker.h"
#include "support/MosquittoClients.h"
#include "support/TempDir.h"
#include "support/TestHelpers.h"

#include "json/JsonValue.h"
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
std::string HostPath()
{
    const std::string bin = BinDir();
    return JoinPath(bin.empty() ? ModuleFolder() : bin, "mqtt-host");
}

std::string Member(const JsonValue& object, const char16_t* name)
{
    const JsonValue* member = object.Find(name);
    if (member == nullptr)
        return "<absent>";
    // Strings come back unquoted and other kinds as JSON text, so values such as 21.5, null, true
    // or 192 compare as plain strings.
    return member->Is(JsonKind::String) ? Utf16ToUtf8(member->AsString()) : member->StringifyNarrow();
}

// A running `mqtt-host run --output jsonl` whose standard output is read back line by line.
class CHostRun
{
public:
    // Only a reference to dir is kept: the TempDir must outlive this object, and every instance on
    // one dir uses the same file names.
    explicit CHostRun(TempDir& dir) : m_dir(dir) {}

    ::testing::AssertionResult Start(const std::vector<std::string>& args, bool withInput = false)
    {
        // Output goes to files rather than pipes, so Lines and Errors can re-read everything
        // written so far at any moment.
        m_out = m_dir.File("out.jsonl");
        m_err = m_dir.File("err.txt");
        std::vector<std::string> all = {"run", "--output", "jsonl"};
        all.insert(all.end(), args.begin(), args.end());
        if (!withInput)
            return m_process.Start(HostPath(), all, ChildOutput{m_out, false, m_err});
        // Standard input from a FIFO: the shell opens it and becomes mqtt-host itself.
        const std::string fifo = m_dir.File("input");
        // mkfifo fails if the file already exists, so input can be set up only once per directory.
        if (mkfifo(fifo.c_str(), 0600) != 0)
            return ::testing::AssertionFailure() << "mkfifo failed";
        // $0 takes HostPath and "$@" the run arguments after it, so exec replaces the shell with
        // mqtt-host reading from the FIFO.
        std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" < " + fifo, HostPath()};
        shell.insert(shell.end(), all.begin(), all.end());
        auto started = m_process.Start("/bin/sh", shell, ChildOutput{m_out, false, m_err});
        if (!started)
            return started;
        // Opening a FIFO for writing blocks until the shell opens it for reading. O_CLOEXEC keeps
        // this descriptor out of later children.
        m_input = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (m_input < 0)
            return ::testing::AssertionFailure() << "cannot open the input FIFO";
        return ::testing::AssertionSuccess();
    }

    ~CHostRun()
    {
        // Closing the write end gives mqtt-host end of input.
        if (m_input >= 0)
            close(m_input);
    }

    bool Send(const std::string& line)
    {
        const std::string text = line + "\n";
        // Without input, m_input is -1 and write fails. A short write also counts as failure.
        return write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Every complete line of standard output, parsed (lines that are not JSON are kept as null).
    std::vector<std::unique_ptr<JsonValue>> Lines() const
    {
        std::vector<std::unique_ptr<JsonValue>> lines;
        std::istringstream text(ReadFileText(m_out));
        std::string line;
        // A last line without its newline is returned too, kept as null if it does not parse yet.
        while (std::getline(text, line))
        {
            JsonValue::Ptr json = JsonValue::Parse(line);
            // Null entries keep indexes in step with the file's lines, so an index from
            // WaitForLine stays valid in a later Lines() result.
            lines.push_back(json ? std::move(json) : JsonValue::MakeNull());
        }
        return lines;
    }

    // Waits for a line for which `match` holds; returns its index or -1.
    int WaitForLine(const std::function<bool(const JsonValue&)>& match, size_t from = 0)
    {
        // found stays -1 when the 30 seconds pass, because WaitUntil's own result is ignored. from
        // lets a caller skip lines seen before some event.
        int found = -1;
        WaitUntil(
            [&]
            {
                const auto lines = Lines();
                for (size_t i = from; i < lines.size(); ++i)
                {
                    if (lines[i]->Is(JsonKind::Object) && match(*lines[i]))
                    {
                        found = static_cast<int>(i);
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        return found;
    }

    std::string Errors() const { return ReadFileText(m_err); }
    std::string Output() const { return ReadFileText(m_out); }
    ChildProcess& Process() { return m_process; }

private:
    TempDir& m_dir;
    ChildProcess m_process;
    std::string m_out;
    std::string m_err;
    int m_input = -1;
};

std::function<bool(const JsonValue&)> Notification(const std::string& tag, const std::string& value,
                                                   const std::string& quality = "192")
{
    // The default quality 192 is the one the tests use for values they expect to be good. Lost
    // values are matched with null and their own quality.
    return [=](const JsonValue& line)
    {
        return Member(line, u"tag") == tag && Member(line, u"value") == value &&
               Member(line, u"quality") == quality;
    };
}

class HostRunTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (FindProgram("mosquitto").empty())
            GTEST_SKIP() << "the mosquitto broker is not installed";
        // Each test gets its own broker, started after the check that the program exists.
        ASSERT_TRUE(m_broker.Start());
    }

    std::vector<std::string> BrokerSettings() const
    {
        // A one-second recovery period lets the reconnect after a broker restart finish within the
        // 30-second waits.
        return {"--set", "IO.Ethernet.MainIP=127.0.0.1",
                "--set", "IO.Ethernet.MainPort=" + std::to_string(m_broker.Port()),
                "--set", "IO.RecoverPeriodSec=1",
                "--set", "MQTT.ClientID=host-run-test"};
    }

    MosquittoBroker m_broker;
    TempDir m_dir{"host-run"};
};
} // namespace

TEST_F(HostRunTest, PrintsPublishedValuesWritesBackAndShowsALinkLossAndItsRecovery)
{
    // The subscriber starts before the host, so the single --write is not missed.
    Subscriber written(m_broker.Client(), {"test/out"});
    ASSERT_TRUE(written.Start());

    CHostRun host(m_dir);
    std::vector<std::string> args = BrokerSettings();
    for (const char* tag : {"test/number", "test/text", "test/out"})
        args.insert(args.end(), {"--tag", tag});
    args.insert(args.end(), {"--write", "test/out", "42.5"});
    ASSERT_TRUE(host.Start(args));

    // The write goes out once the session is up: the broker's subscriber sees the payload.
    const auto out = written.WaitForMessage("test/out", std::chrono::seconds(30));
    ASSERT_TRUE(out.has_value()) << host.Errors();
    // The written 42.5 goes out with six decimals.
    EXPECT_EQ(out->payload, "42.500000");

    // Both values are published retained. "21,5" with a decimal comma must be read as 21.5.
    ASSERT_TRUE(Publish(m_broker.Client(), "test/number", "21,5", 0, true));
    ASSERT_TRUE(Publish(m_broker.Client(), "test/text", "hello", 0, true));
    const int number = host.WaitForLine(Notification("test/number", "21.5"));
    ASSERT_GE(number, 0) << host.Output() << host.Errors();
    const int text = host.WaitForLine(Notification("test/text", "hello"));
    ASSERT_GE(text, 0) << host.Output();
    {
        const auto lines = host.Lines();
        const JsonValue& line = *lines[static_cast<size_t>(number)];
        EXPECT_EQ(Member(line, u"callback"), "1");
        EXPECT_EQ(Member(line, u"type"), "R64");
        const std::string time = Member(line, u"time");
        // 24 characters, with 'T' at index 10, '.' at 19 and 'Z' last: date, time with
        // milliseconds, in UTC.
        ASSERT_EQ(time.size(), 24u) << time;
        EXPECT_EQ(time[10], 'T');
        EXPECT_EQ(time[19], '.');
        EXPECT_EQ(time.back(), 'Z');
        EXPECT_EQ(Member(*lines[static_cast<size_t>(text)], u"type"), "STR");
        // Callback numbers follow the --tag order: test/number is 1 and test/text is 2.
        EXPECT_EQ(Member(*lines[static_cast<size_t>(text)], u"callback"), "2");
    }

    // A broker restart drops the link: the tags lose their quality, and after the
    // reconnection and resubscription the retained values come back good.
    const size_t before = host.Lines().size();
    ASSERT_TRUE(m_broker.Restart());
    const int bad = host.WaitForLine(Notification("test/number", "null", "0"), before);
    ASSERT_GE(bad, 0) << host.Output() << host.Errors();
    // The search starts at the bad line, so the earlier 21.5 or an old good line cannot satisfy
    // it.
    ASSERT_TRUE(Publish(m_broker.Client(), "test/number", "22.25", 0, true));
    EXPECT_GE(host.WaitForLine(Notification("test/number", "22.25"), static_cast<size_t>(bad)), 0)
        << host.Output() << host.Errors();
    EXPECT_GE(host.WaitForLine([](const JsonValue& line) { return Member(line, u"number") == "7"; }), 0)
        << "the link loss event";

    // SIGTERM stops communication cleanly with exit code 0.
    EXPECT_EQ(host.Process().Stop(), 0) << host.Errors();
    EXPECT_NE(host.Errors().find("communication stopped"), std::string::npos) << host.Errors();
}

TEST_F(HostRunTest, AnswersCommandsOnStandardInput)
{
    Subscriber written(m_broker.Client(), {"cmd/out"});
    ASSERT_TRUE(written.Start());
    CHostRun host(m_dir);
    std::vector<std::string> args = BrokerSettings();
    args.insert(args.end(), {"--tag", "IO.PhysicalLayerStatus"});
    // withInput makes standard input a FIFO so commands can be sent.
    ASSERT_TRUE(host.Start(args, true));
    ASSERT_GE(host.WaitForLine(Notification("IO.PhysicalLayerStatus", "2")), 0) << host.Errors();
    // The link is up before the MQTT session: a write may need a retry, as a person would.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            // Every attempt sends the command again and waits half a second for the broker's copy.
            host.Send(R"({"write": "cmd/out", "value": "on"})");
            return written.WaitForMessage("cmd/out", std::chrono::milliseconds(500)).has_value();
        },
        std::chrono::seconds(30)))
        << host.Errors();
    EXPECT_EQ(written.WaitForMessage("cmd/out")->payload, "on");

    ASSERT_TRUE(host.Send(R"({"status": "LOG"})"));
    ASSERT_TRUE(host.Send(R"({"status": "NOSUCH"})"));
    ASSERT_TRUE(host.Send("not json"));
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            const std::string errors = host.Errors();
            // Replies to commands appear in the error stream: ok true for a known status key,
            // false for an unknown one, and an echo of a line that is not JSON.
            return errors.find(R"({"status":"LOG","ok":true)") != std::string::npos &&
                   errors.find(R"({"status":"NOSUCH","ok":false)") != std::string::npos &&
                   errors.find(R"({"input":"not json","ok":false)") != std::string::npos;
        }))
        << host.Errors();
    EXPECT_EQ(host.Process().Stop(), 0);
}

TEST_F(HostRunTest, ReportsABrokerThatDoesNotAnswerAndKeepsRunning)
{
    const uint16_t port = m_broker.Port();
    // The port is kept and the broker stopped, so nothing answers there.
    ASSERT_TRUE(m_broker.Stop());
    CHostRun host(m_dir);
    ASSERT_TRUE(host.Start({"--set", "IO.Ethernet.MainIP=127.0.0.1", "--set",
                            "IO.Ethernet.MainPort=" + std::to_string(port), "--tag", "some/topic"}));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return host.Errors().find("no broker answers at 127.0.0.1:" + std::to_string(port)) !=
                   std::string::npos;
        },
        std::chrono::seconds(30)))
        << host.Errors();
    // The host is still running after the report.
    EXPECT_TRUE(host.Process().Running());
    EXPECT_EQ(host.Process().Stop(), 0);
}

namespace
{
// " 70 77" for "pw": the password as the send trace would print it.
std::string HexTrace(const std::string& bytes)
{
    // Each byte becomes a space and two upper-case hex digits. The four-byte buffer holds those
    // three characters and the terminating NUL, and unsigned char keeps bytes above 0x7F from
    // sign-extending.
    std::string hex;
    for (const unsigned char c : bytes)
    {
        char pair[4];
        std::snprintf(pair, sizeof pair, " %02X", c);
        hex += pair;
    }
    return hex;
}
} // namespace

TEST_F(HostRunTest, DriverLogNeverShowsThePassword)
{
    const std::string password = "pw-Secret-4711";
    CHostRun host(m_dir);
    std::vector<std::string> args = BrokerSettings();
    const std::string log = m_dir.File("logs/MQTT_%DATE%.log");
    // Log.Enable is given as text, and the file name carries the %DATE% pattern that the status
    // reply must show filled in.
    args.insert(args.end(), {"--set", "IO.Log.Enable=\"1\"", "--set", "IO.Log.Filename=" + log, "--set",
                             "MQTT.Password=" + password, "--set", "MQTT.User=operator", "--tag",
                             "IO.PhysicalLayerStatus"});
    ASSERT_TRUE(host.Start(args, true));
    ASSERT_GE(host.WaitForLine(Notification("IO.PhysicalLayerStatus", "2")), 0) << host.Errors();

    // The status names the file in use: the date filled in, not the pattern.
    ASSERT_TRUE(host.Send(R"({"status": "LOGFILE"})"));
    std::string file;
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            const std::string errors = host.Errors();
            const size_t at =
                errors.find(R"({"status":"LOGFILE","ok":true,"message":"drvGetStatus succeeded","value":")");
            if (at == std::string::npos)
                return false;
            // The quoted "value":" prefix is 9 characters long, so start lands on the first
            // character of the path, which ends at the next quote.
            const size_t start = errors.find("\"value\":\"", at) + 9;
            file = errors.substr(start, errors.find('"', start) - start);
            return true;
        }))
        << host.Errors();
    EXPECT_EQ(file.find("%DATE%"), std::string::npos) << file;
    // The file must lie in the logs folder and start with the pattern's fixed part.
    EXPECT_EQ(file.rfind(m_dir.File("logs/MQTT_"), 0), 0u) << file;
    // The CONNECT went out: its trace is in the log.
    ASSERT_TRUE(WaitUntil([&] { return ReadFileText(file).find("TX: ") != std::string::npos; })) << file;
    // The host is stopped before the log is read in full.
    EXPECT_EQ(host.Process().Stop(), 0);

    const std::string text = ReadFileText(file);
    // The settings dump shows the password masked. Neither its clear text nor its bytes in the
    // send trace may appear.
    EXPECT_NE(text.find("MQTT.Password = ****"), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << "the password in clear text";
    EXPECT_EQ(text.find(HexTrace(password)), std::string::npos) << "the password in the send trace";
}

TEST_F(HostRunTest, SaysWhenTheBrokerAcceptsTheSessionAndNamesTopicAndRetain)
{
    // Published retained before the host starts, so the first value arrives through retention.
    ASSERT_TRUE(Publish(m_broker.Client(), "plant/temp", "20.5", 0, true));
    CHostRun host(m_dir);
    std::vector<std::string> args = BrokerSettings();
    args.insert(args.end(), {"--tag", "plant/temp", "--count", "2"});
    ASSERT_TRUE(host.Start(args));
    const std::string broker = "127.0.0.1:" + std::to_string(m_broker.Port());
    EXPECT_TRUE(
        WaitUntil([&] { return host.Errors().find("session accepted by " + broker) != std::string::npos; },
                  std::chrono::seconds(30)))
        << host.Errors();
    const std::string errors = host.Errors();
    // The link notice comes from a poll: when the broker answers before the poll sees the
    // link, the accepted session alone is told. Never the other way round.
    const size_t link = errors.find("link up to " + broker + ", waiting for the broker's answer");
    if (link != std::string::npos)
    {
        EXPECT_LT(link, errors.find("session accepted by " + broker)) << errors;
    }
    // This wording must not be printed at all.
    EXPECT_EQ(errors.find("connected to the broker"), std::string::npos) << errors;

    const int retained = host.WaitForLine(Notification("plant/temp", "20.5"));
    ASSERT_GE(retained, 0) << host.Output() << host.Errors();
    EXPECT_EQ(Member(*host.Lines()[static_cast<size_t>(retained)], u"topic"), "plant/temp");
    EXPECT_EQ(Member(*host.Lines()[static_cast<size_t>(retained)], u"retain"), "true");
    // The raw output must keep the slash unescaped.
    EXPECT_NE(host.Output().find(R"("tag":"plant/temp")"), std::string::npos) << "no escaped slash";

    // The second value ends the run by itself: --count 2.
    ASSERT_TRUE(Publish(m_broker.Client(), "plant/temp", "21", 0, false));
    // Wait, not Stop: the process must end by itself with code 0.
    EXPECT_EQ(host.Process().Wait(std::chrono::seconds(30)), 0) << host.Errors();
    const auto lines = host.Lines();
    const JsonValue& live = *lines.back();
    EXPECT_EQ(Member(live, u"value"), "21") << host.Output();
    EXPECT_EQ(Member(live, u"retain"), "false") << host.Output();
}

namespace
{
std::vector<std::string> SettingsFor(const MosquittoBroker& broker, const std::string& user,
                                     const std::string& password)
{
    // The same settings as BrokerSettings, plus a user and a password, with a client ID of its
    // own.
    return {"--set", "IO.Ethernet.MainIP=127.0.0.1",
            "--set", "IO.Ethernet.MainPort=" + std::to_string(broker.Port()),
            "--set", "IO.RecoverPeriodSec=1",
            "--set", "MQTT.ClientID=host-operator-test",
            "--set", "MQTT.User=" + user,
            "--set", "MQTT.Password=" + password};
}
} // namespace

// What an operator reads when the broker says no, against a real broker: a wrong password is
// named as the refusal and never passes for a session; a topic the user may not subscribe to
// gives its tag the configuration-error quality and an event.
TEST(HostOperatorTest, RefusalsOfARealBrokerAreNamed)
{
    if (FindProgram("mosquitto").empty())
        GTEST_SKIP() << "the mosquitto broker is not installed";
    MosquittoOptions options;
    options.allowAnonymous = false;
    options.users = {{"operator", "right-one"}};
    options.dynamicSecurity = true; // known only to the password file: no subscribe rights
    MosquittoBroker broker(options);
    ASSERT_TRUE(broker.Start());
    TempDir dir{"host-operator"};

    {
        // This scope destroys the first host before the second one uses the same directory.
        CHostRun wrong(dir);
        ASSERT_TRUE(wrong.Start(SettingsFor(broker, "operator", "wrong-one")));
        const std::string address = "127.0.0.1:" + std::to_string(broker.Port());
        EXPECT_TRUE(WaitUntil(
            [&] {
                return wrong.Errors().find("the broker at " + address + " refused the session") !=
                       std::string::npos;
            },
            std::chrono::seconds(30)))
            << wrong.Errors();
        // A refusal must never also be reported as an accepted session.
        EXPECT_EQ(wrong.Errors().find("session accepted"), std::string::npos) << wrong.Errors();
        EXPECT_EQ(wrong.Process().Stop(), 0);
    }

    CHostRun denied(dir);
    std::vector<std::string> args = SettingsFor(broker, "operator", "right-one");
    args.insert(args.end(), {"--tag", "plant/secret"});
    ASSERT_TRUE(denied.Start(args));
    // A null value with quality 4, the configuration-error quality for a topic the user may not
    // subscribe to.
    EXPECT_GE(denied.WaitForLine(Notification("plant/secret", "null", "4")), 0)
        << denied.Output() << denied.Errors();
    EXPECT_GE(
        denied.WaitForLine([](const JsonValue& line)
                           { return Member(line, u"event") == "Subscription refused for plant/secret"; }),
        0)
        << denied.Output();
    EXPECT_EQ(denied.Process().Stop(), 0);
}
