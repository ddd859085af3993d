// mqtt-host template test: decodes one payload through a template of a settings file and
// prints what the tag would receive. The driver runs as in production, connected to a
// loopback broker inside mqtt-host that publishes the payload once, so the decode is the
// driver's own and no broker is needed.
#include "HostCommands.h"
#include "lib/LoopbackBroker.h"
#include "lib/OutputFormat.h"
#include "platform/TempFolder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace
{
constexpr const char* kTestTopic = "mqtt-host/template-test";
// Published after the payload on a plain tag: messages of one connection are delivered in
// order, so when this one arrives every value of the payload has been delivered.
constexpr const char* kEndTopic = "mqtt-host/template-test/end";
constexpr int kWaitMs = 10000;
// The OPC quality's status bits: 0 bad, 0x40 uncertain, 0xC0 good.
constexpr uint8_t kQualityStatusBits = 0xC0;

// The names of the templates the settings define, in their order.
std::vector<std::string> TemplateNames(const CHostSettings& settings)
{
    std::vector<std::string> names;
    int32_t count = 0;
    const HVALUE countValue = settings.Find("MQTT.TemplateCount");
    if (countValue == nullptr || !hvGetI32(countValue, &count))
        return names;
    for (int32_t i = 0; i < count; ++i)
    {
        const char* text = nullptr;
        const HVALUE name = settings.Find("MQTT.TemplateName[" + std::to_string(i) + "]");
        if (name != nullptr && hvGetText(name, &text) && text != nullptr)
            names.emplace_back(text);
    }
    return names;
}

// The session keys that point the driver at the loopback broker, set after everything the
// user gave: a plain TCP client without backups, agents or dynamic security.
std::vector<std::string> LoopbackAssignments(uint16_t port, const std::string& logFile)
{
    return {"IO.Type=Ethernet",
            "IO.Ethernet.Transport=TCP",
            "IO.ConnectionMode=0",
            "IO.StartOffline=0",
            "IO.Ethernet.AcceptConnection=0",
            "IO.Ethernet.MainIP=127.0.0.1",
            "IO.Ethernet.MainPort=" + std::to_string(port),
            "IO.Ethernet.MainLocalPortEnable=0",
            "IO.Ethernet.BackupEnable=0",
            "IO.Ethernet.BackupEnable2=0",
            "IO.Ethernet.BackupEnable3=0",
            "IO.Ethernet.UseSSL=0",
            "IO.Ethernet.PingEnable=0",
            "MQTT.UseVeloraAgent=0",
            "MQTT.UseMosquittoDynSec=0",
            "MQTT.UseLastWillForQuality=0",
            "IO.Log.Enable=1",
            "IO.Log.Filename=" + logFile};
}

// A private folder for the driver's log of this test, removed with the object.
class CScratchFolder
{
public:
    CScratchFolder() : m_path(CreateTempFolder("mqtt-host-template")) {}
    ~CScratchFolder()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The size of the driver's log now: the lines written after it are the decode's.
std::streamoff LogSize(const std::string& logFile)
{
    std::ifstream in(logFile, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// The driver's log lines about the decode: from its first line naming the test topic
// (after `offset`, taken before the payload was published) up to the end message, without
// the byte traces.
std::vector<std::string> DecodeLogLines(const std::string& logFile, std::streamoff offset)
{
    std::vector<std::string> lines;
    std::ifstream in(logFile, std::ios::binary);
    in.seekg(offset);
    std::string line;
    while (std::getline(in, line) && line.find(kEndTopic) == std::string::npos)
    {
        if (line.find(" IO\t") != std::string::npos)
            continue;
        if (!lines.empty() || line.find(kTestTopic) != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

struct SDecodeResults
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool anyGood = false;
    bool ended = false;
};
} // namespace

int TemplateCommand(const CDriverLibrary& driver, const SHostOptions& options)
{
    if (options.action != "test")
    {
        PrintError(options.action.empty()
                       ? "template needs an action: mqtt-host template test ..."
                       : "unknown template action \"" + options.action + "\" (actions: test)");
        return 2;
    }
    if (options.templateName.empty() || !options.payload)
    {
        PrintError("template test needs --name TEMPLATE and --payload TEXT");
        return 2;
    }

    CLoopbackBroker broker;
    CScratchFolder scratch;
    std::string error;
    if (scratch.Path().empty() || !broker.Start(error))
    {
        PrintError(scratch.Path().empty() ? "cannot create a temporary folder" : error);
        return 1;
    }
    const std::string logFile = scratch.Path() + "/driver.log";
    SHostOptions sessionOptions = options;
    for (std::string& assignment : LoopbackAssignments(broker.Port(), logFile))
        sessionOptions.assignments.push_back(std::move(assignment));

    CDriverSession session(driver);
    CHostSettings settings;
    if (!PrepareSession(session, sessionOptions, settings, true))
        return 1;
    const std::vector<std::string> names = TemplateNames(settings);
    bool known = false;
    std::string list;
    for (const std::string& name : names)
    {
        known = known || name == options.templateName;
        list += (list.empty() ? "" : ", ") + name;
    }
    if (!known)
    {
        PrintError("the settings define no template named \"" + options.templateName + "\" (" +
                   (names.empty() ? std::string("they define none") : "defined: " + list) + ")");
        return 1;
    }

    std::string item = std::string(kTestTopic) + ";" + options.templateName;
    if (!options.filter.empty())
        item += ";" + options.filter;
    SDecodeResults results;
    auto callback = TIOPtr<CAdviseCallback>::Adopt(new CAdviseCallback(
        [&](uint32_t number, HVALUE value, uint32_t)
        {
            std::lock_guard lock(results.mutex);
            if (number == 2)
                results.ended = true;
            else
            {
                results.lines.push_back(FormatNotification(options.output, item, 1, value, hvNow()));
                results.anyGood = results.anyGood || (hvGetQuality(value) & kQualityStatusBits) != 0;
            }
            results.changed.notify_all();
        }));
    HRESULT hr = session.Subscribe(item, callback.Get(), 1);
    if (FAILED(hr) || FAILED(hr = session.Subscribe(kEndTopic, callback.Get(), 2)))
    {
        PrintError("the driver refused the item " + item + " (" + StatusText(hr) + ")");
        return 1;
    }
    bool delivered = false;
    std::streamoff logOffset = 0;
    if (!session.StartComm(error))
        PrintError(error);
    else if (!broker.WaitForSubscription(kTestTopic, kWaitMs) ||
             !broker.WaitForSubscription(kEndTopic, kWaitMs))
        PrintError("the driver did not subscribe the test topic within 10 s");
    else if ((logOffset = LogSize(logFile)) < 0 || !broker.Publish(kTestTopic, *options.payload) ||
             !broker.Publish(kEndTopic, "end"))
        PrintError("the driver left the loopback broker before the payload was sent");
    else
    {
        std::unique_lock lock(results.mutex);
        delivered =
            results.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return results.ended; });
        if (!delivered)
            PrintError("the driver delivered nothing within 10 s");
    }
    session.Unsubscribe(1);
    session.Unsubscribe(2);
    session.StopComm();
    broker.Stop();

    std::lock_guard lock(results.mutex);
    for (const std::string& line : results.lines)
        std::printf("%s\n", line.c_str());
    if (delivered && results.lines.empty())
        PrintError(
            "the payload gave the tag no value (does the filter name a value keyword of the template?)");
    std::fflush(stdout);
    for (const std::string& line : DecodeLogLines(logFile, logOffset))
        std::fprintf(stderr, "driver log: %s\n", line.c_str());
    return delivered && results.anyGood ? 0 : 1;
}
