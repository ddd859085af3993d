// mqtt-host run: the live session. One thread (this one) waits on the stop signals and
// standard input and, every tick, reads the driver's events and the built-in tags;
// notifications arrive on the driver's threads and are printed from there.
#include "HostCommands.h"
#include "lib/OutputFormat.h"
#include "lib/SessionEvents.h"
#include "platform/Console.h"
#include "platform/Text.h"

#include "json/JsonValue.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Events of the Ethernet layer (framework event sources are negative).
constexpr int32_t kEthernetEventSource = -4;
using Clock = std::chrono::steady_clock;

// The longest wait between two ticks of the run loop; a console wakeup ends it sooner, and Run
// shortens it so the loop does not sleep past the --duration end.
constexpr auto kTick = std::chrono::milliseconds(250);
// PollBuiltins runs from Tick at most once per this period, so built-in tags are read about once a
// second however often the loop wakes.
constexpr auto kBuiltinPollPeriod = std::chrono::milliseconds(1000);
// How long writes given on the command line keep being retried once the link is up: the
// MQTT session needs its CONNACK before a publish can go out.
constexpr auto kWriteRetryWindow = std::chrono::seconds(15);
// The value of IO.PhysicalLayerStatus that WatchLink counts as the link being up; any other value,
// or a read that fails, counts as down.
constexpr int32_t kLinkConnected = 2;

// The arrival time stamped on every printed notification and event, taken when the line is
// formatted.
double NowSeconds()
{
    return hvNow();
}

// Serialises lines from the driver's threads and this one.
class COutput
{
public:
    // The format is fixed at construction, so driver threads read it through Format without taking
    // the mutex.
    explicit COutput(EOutputFormat format) : m_format(format) {}
    EOutputFormat Format() const { return m_format; }

    void Out(const std::string& line) { Put(stdout, line); }
    void Err(const std::string& line) { Put(stderr, line); }
    void Notice(const std::string& message) { Put(stderr, "mqtt-host: " + message); }

private:
    // The lock covers the text, the newline and the flush together, so a line from a driver thread
    // never splits one from the run loop, and the flush shows each line at once even when the
    // output is piped.
    void Put(FILE* stream, const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::fputs(line.c_str(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }

    EOutputFormat m_format;
    std::mutex m_mutex;
};

// One per tag given on the command line, in that order; number is its position counting from 1,
// used as the subscription's client number and turned back into an index by the callback.
struct STag
{
    std::string item;
    uint32_t number = 0;
    bool builtin = false;  // read by polling: the cache serves only the driver's own tags
    std::string lastShown; // builtin: the last value printed
};

// A write from the command line, converted once in Run and tried on every tick while the link is
// up, until it succeeds or the retry window runs out.
struct SPendingWrite
{
    std::string item;
    CHostValue value;
    std::string lastError;
};

// Case-insensitive test for the "IO." prefix after leading blanks: "  io.SessionState" counts as
// built-in, "IOX.a" does not.
bool IsBuiltinItem(std::string_view item)
{
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
        item.remove_prefix(1);
    return item.size() >= 3 && EqualsNoCase(item.substr(0, 3), "IO.");
}

// Gives an empty string both when the value holds no text and when hvGetText fails, so callers
// only test empty().
std::string TextOf(HVALUE value)
{
    const char* text = nullptr;
    return hvGetText(value, &text) && text != nullptr ? text : "";
}

// The addresses the layer may use, by the index IO.Ethernet.IPSelect reports.
const char* const kAddressKeys[][2] = {
    {"IO.Ethernet.MainIP", "IO.Ethernet.MainPort"},
    {"IO.Ethernet.BackupIP", "IO.Ethernet.BackupPort"},
    {"IO.Ethernet.BackupIP2", "IO.Ethernet.BackupPort2"},
    {"IO.Ethernet.BackupIP3", "IO.Ethernet.BackupPort3"},
};

// An index past the table falls back to the main address, e.g. an IPSelect of 7 shows
// MainIP:MainPort. The port is converted in a copy, leaving the settings untouched, and shows as
// "?" when absent or not convertible; a missing IP shows as "(no IO.Ethernet.MainIP)".
std::string BrokerAddress(const CHostSettings& settings, size_t index)
{
    const auto& keys = kAddressKeys[index < std::size(kAddressKeys) ? index : 0];
    const std::string ip = TextOf(settings.Find(keys[0]));
    CHostValue port;
    HVALUE portValue = settings.Find(keys[1]);
    std::string portText = "?";
    if (portValue != nullptr && port && hvCopy(port.Get(), portValue) && hvChangeType(port.Get(), HV_STR))
        portText = TextOf(port.Get());
    return (ip.empty() ? "(no " + std::string(keys[0]) + ")" : ip) + ":" + portText;
}

class CRunLoop
{
public:
    // The options and settings are held by reference and must outlive the loop; m_broker starts as
    // the main address and is replaced by session events and by the address in use when the link
    // comes up.
    CRunLoop(CDriverSession& session, const SHostOptions& options, const CHostSettings& settings)
        : m_session(session), m_options(options), m_out(options.output), m_settings(settings),
          m_broker(BrokerAddress(settings, 0))
    {
    }

    int Run();

private:
    bool SubscribeTags();
    void UnsubscribeTags();
    void Tick(Clock::time_point now);
    void ShowEvents();
    void ShowSessionEvent(int32_t source, int32_t number, const std::string& description);
    void WatchLink(Clock::time_point now);
    // The address of the broker the layer uses now.
    std::string ActiveBroker();
    // Counts a printed value; at the --count limit wakes the loop to stop.
    void CountValue();
    void PollBuiltins();
    void PerformWrites(Clock::time_point now);
    void TakeInput(const std::string& bytes, bool ended);
    void HandleCommand(std::string_view line);
    void WriteCommand(const JsonValue& command);
    void ReadCommand(const std::string& item);
    void StatusCommand(const std::string& name);

    CDriverSession& m_session;
    const SHostOptions& m_options;
    COutput m_out;
    const CHostSettings& m_settings;
    std::string m_broker;
    CConsoleWatch m_console; // woken when the --count limit is reached
    std::atomic<uint32_t> m_valuesShown{0};
    std::vector<STag> m_tags;
    TIOPtr<CAdviseCallback> m_callback;
    std::vector<SPendingWrite> m_writes;
    std::string m_input;
    bool m_everConnected = false;
    bool m_connected = false;
    bool m_toldNoBroker = false;
    std::string m_lastLinkError; // the Ethernet layer's last report of a failed attempt
    Clock::time_point m_linkUpSince{};
    Clock::time_point m_nextBuiltinPoll{};
};

// Every item is validated before any is subscribed, so a bad item string stops the run with
// nothing subscribed yet; the one callback is created first and shared by all subscriptions, told
// apart by their numbers.
bool CRunLoop::SubscribeTags()
{
    m_callback = TIOPtr<CAdviseCallback>::Adopt(new CAdviseCallback(
        [this](uint32_t number, HVALUE value, uint32_t)
        {
            // Runs on the driver's threads; number is the client number given to Subscribe, so 0
            // or anything past the list is ignored. m_tags is filled before the first Subscribe
            // and not changed afterwards, so the index stays valid while notifications arrive.
            if (number == 0 || number > m_tags.size())
                return;
            m_out.Out(
                FormatNotification(m_out.Format(), m_tags[number - 1].item, number, value, NowSeconds()));
            CountValue();
        }));
    for (size_t i = 0; i < m_options.tags.size(); ++i)
    {
        STag tag;
        tag.item = m_options.tags[i];
        tag.number = static_cast<uint32_t>(i + 1);
        tag.builtin = IsBuiltinItem(tag.item);
        TagInfo info{};
        const HRESULT valid = m_session.Validate(tag.item, info);
        // Validate may hand back a tag object; only the result is needed, so the object is
        // released at once.
        if (info.tagObject != nullptr)
            info.tagObject->Release();
        if (FAILED(valid))
        {
            PrintError("\"" + tag.item + "\" is not a valid item string (" + StatusText(valid) +
                       "); see the item grammar in README.md");
            return false;
        }
        m_tags.push_back(std::move(tag));
    }
    // Subscribed before communication starts: the cache keeps them waiting until the MQTT
    // host opens its section, so no early message is missed.
    for (const STag& tag : m_tags)
    {
        if (tag.builtin)
            continue;
        const HRESULT hr = m_session.Subscribe(tag.item, m_callback.Get(), tag.number);
        if (FAILED(hr))
        {
            PrintError("cannot subscribe \"" + tag.item + "\" (" + StatusText(hr) + ")");
            return false;
        }
    }
    return true;
}

void CRunLoop::UnsubscribeTags()
{
    for (const STag& tag : m_tags)
    {
        if (!tag.builtin)
            m_session.Unsubscribe(tag.number);
    }
}

// Called from driver threads and from polling, hence the atomic counter. Testing == rather than >=
// wakes the loop exactly once, on the value that reaches the limit: with --count 3 the third value
// wakes it. A count of 0 means no limit.
void CRunLoop::CountValue()
{
    const uint32_t shown = ++m_valuesShown;
    if (m_options.count > 0 && shown == m_options.count)
        m_console.Wake();
}

// The console is opened and the command-line writes converted before anything is subscribed, so
// those failures leave no subscriptions behind; subscriptions come before StartComm.
int CRunLoop::Run()
{
    std::string error;
    if (!m_console.Open(error))
    {
        PrintError(error);
        return 1;
    }
    for (const auto& [item, text] : m_options.writes)
    {
        SPendingWrite write{item, CHostValue(), {}};
        if (!NumberOrTextToValue(text, write.value.Get()))
        {
            PrintError("out of memory");
            return 1;
        }
        m_writes.push_back(std::move(write));
    }
    const bool subscribed = SubscribeTags();
    // When SubscribeTags failed it has already printed why, so only an error from StartComm is
    // printed here; either way the subscriptions are dropped before returning.
    if (!subscribed || !m_session.StartComm(error))
    {
        if (subscribed)
            PrintError(error);
        UnsubscribeTags();
        return 1;
    }
    m_out.Notice("communication started; broker " + m_broker + "; stop with Ctrl+C");

    const Clock::time_point start = Clock::now();
    const bool limited = m_options.durationSeconds > 0;
    // durationSeconds may be fractional; it goes through a double-based duration so, for example,
    // 2.5 gives an end 2500 ms after the start.
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(limited ? m_options.durationSeconds : 0));
    bool stop = false;
    while (!stop)
    {
        const Clock::time_point now = Clock::now();
        if (limited && now >= end)
            break;
        Tick(now);
        // Near the end the wait is the time left plus 1 ms, so the next pass sees now >= end and
        // leaves: with 100 ms left the loop waits 101 ms.
        auto wait = kTick;
        if (limited)
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                                      std::chrono::milliseconds(1));
        const CConsoleWatch::SWakeup wakeup = m_console.Wait(static_cast<uint32_t>(wait.count()));
        // The count wakeup and a stop request are checked separately and may both hold, giving two
        // notices; input that arrived with the wakeup is still handled before the loop ends.
        if (wakeup.woken)
        {
            m_out.Notice("stopping after " + std::to_string(m_options.count) + " values (--count)");
            stop = true;
        }
        if (!wakeup.stopRequest.empty())
        {
            m_out.Notice("stopping on " + wakeup.stopRequest);
            stop = true;
        }
        if (!wakeup.input.empty() || wakeup.inputEnded)
            TakeInput(wakeup.input, wakeup.inputEnded);
    }

    // Unsubscribes, then stops communication, then reads the events one last time so the stop's
    // own reports are printed before the final notice.
    UnsubscribeTags();
    m_session.StopComm();
    // Whatever the stop itself reported.
    ShowEvents();
    m_out.Notice("communication stopped");
    return 0;
}

// Events come first so a failed attempt's reason is recorded before WatchLink looks at the link,
// and writes run only after WatchLink has updated m_connected. m_nextBuiltinPoll starts at the
// clock's epoch, so the first tick polls the built-in tags.
void CRunLoop::Tick(Clock::time_point now)
{
    ShowEvents();
    WatchLink(now);
    PerformWrites(now);
    if (now >= m_nextBuiltinPoll)
    {
        PollBuiltins();
        m_nextBuiltinPoll = now + kBuiltinPollPeriod;
    }
}

// A failed read of the event list is silent. Each event is printed, then elements 1, 2 and 3 are
// taken as source, number and description; a missing element leaves 0 or an empty text.
void CRunLoop::ShowEvents()
{
    CHostValue events;
    std::string error;
    if (!events || !m_session.ReadQuietly("IO.DravoEvent", events.Get(), error))
        return;
    const double arrival = NowSeconds();
    uintptr_t position = 0;
    for (HVALUE event = hvListFirst(events.Get(), &position); event != nullptr;
         event = hvListNext(events.Get(), &position))
    {
        m_out.Out(FormatEvent(m_out.Format(), event, arrival));
        int32_t source = 0;
        int32_t number = 0;
        hvGetElementI32(event, 1, &source);
        hvGetElementI32(event, 2, &number);
        const char* description = nullptr;
        hvGetElementText(event, 3, &description);
        ShowSessionEvent(source, number, description != nullptr ? description : "");
        // The Ethernet layer's own report of a failed attempt says why (refused, no answer, a
        // TLS handshake or certificate that failed).
        if (source == kEthernetEventSource && description != nullptr)
            m_lastLinkError = description;
        // The framework's failed connection attempts: first, later retry, reconnection.
        const bool connectFailed = source == -1 && (number == 5 || number == 9 || number == 13);
        // Said once per run and only before the link has ever come up; the reason counts as TLS
        // when the last Ethernet report contains "SSL", "TLS" or "certificate", matched
        // case-sensitively.
        if (connectFailed && !m_everConnected && !m_toldNoBroker)
        {
            m_toldNoBroker = true;
            const bool tls = m_lastLinkError.find("SSL") != std::string::npos ||
                             m_lastLinkError.find("TLS") != std::string::npos ||
                             m_lastLinkError.find("certificate") != std::string::npos;
            if (tls)
                m_out.Notice("no TLS session with " + m_broker + ": " + m_lastLinkError +
                             "; check the IO.Ethernet.SSL* settings (the driver keeps retrying)");
            else
                m_out.Notice(
                    "no broker answers at " + m_broker +
                    "; check IO.Ethernet.MainIP and IO.Ethernet.MainPort (the driver keeps retrying)");
        }
    }
}

// DescribeSessionEvent decides what an event means; events it does not describe print nothing, and
// one that names an address replaces m_broker so later notices name the broker actually in use.
void CRunLoop::ShowSessionEvent(int32_t source, int32_t number, const std::string& description)
{
    const SSessionNotice notice = DescribeSessionEvent(source, number, description);
    if (notice.kind == ESessionEvent::None)
        return;
    if (!notice.address.empty())
        m_broker = notice.address;
    m_out.Notice(notice.notice);
}

// A failed read, a value that is not an integer or a negative index all fall back to index 0; an
// index past the table is handled by BrokerAddress.
std::string CRunLoop::ActiveBroker()
{
    CHostValue index;
    std::string error;
    int32_t selected = 0;
    if (!index || !m_session.ReadQuietly("IO.Ethernet.IPSelect", index.Get(), error) ||
        !hvGetI32(index.Get(), &selected) || selected < 0)
        selected = 0;
    return BrokerAddress(m_settings, static_cast<size_t>(selected));
}

// Reacts only to changes of the link state, so each transition prints one notice; the tick that
// first sees the link up records m_linkUpSince, which starts the retry window for pending writes.
void CRunLoop::WatchLink(Clock::time_point now)
{
    CHostValue state;
    std::string error;
    int32_t value = 0;
    const bool connected = state && m_session.ReadQuietly("IO.PhysicalLayerStatus", state.Get(), error) &&
                           hvGetI32(state.Get(), &value) && value == kLinkConnected;
    if (connected && !m_connected)
    {
        // The TCP link alone is not a session: the broker may still refuse the CONNECT.
        m_linkUpSince = now;
        m_broker = ActiveBroker();
        // The broker may have answered before this poll: then its event has said it all.
        CHostValue session;
        int32_t sessionState = 0;
        // When the session already reads as accepted, the broker's event has been shown, so the
        // waiting notice is skipped.
        const bool accepted = session && m_session.ReadQuietly("IO.SessionState", session.Get(), error) &&
                              hvGetI32(session.Get(), &sessionState) && sessionState == 2;
        if (!accepted)
            m_out.Notice((m_everConnected ? "link to " + m_broker + " is back" : "link up to " + m_broker) +
                         ", waiting for the broker's answer");
        m_everConnected = true;
    }
    else if (!connected && m_connected)
    {
        m_out.Notice("lost the link to the broker at " + m_broker + "; the driver reconnects");
    }
    m_connected = connected;
}

// Each pending write is tried once per tick while connected; a success, or a failure once
// kWriteRetryWindow has passed since the link came up, removes it and prints the result, and the
// rest are kept in order. A write still failing 15 s after the link came up is reported as failed.
void CRunLoop::PerformWrites(Clock::time_point now)
{
    if (m_writes.empty() || !m_connected)
        return;
    std::vector<SPendingWrite> left;
    for (SPendingWrite& write : m_writes)
    {
        std::string error;
        if (m_session.Write(write.item, write.value.Get(), error))
        {
            m_out.Err(FormatResult(m_out.Format(), "write", write.item, true,
                                   error.empty() ? "written" : error, write.value.Get()));
            continue;
        }
        if (now - m_linkUpSince >= kWriteRetryWindow)
        {
            m_out.Err(FormatResult(m_out.Format(), "write", write.item, false, error, write.value.Get()));
            continue;
        }
        left.push_back(std::move(write));
    }
    m_writes = std::move(left);
}

// IO.DravoEvent is skipped because ShowEvents reads it on every tick. A value is printed only when
// its JSON text differs from the last one printed; lastShown starts empty, so the first successful
// read is printed.
void CRunLoop::PollBuiltins()
{
    for (STag& tag : m_tags)
    {
        if (!tag.builtin || EqualsNoCase(tag.item, "IO.DravoEvent"))
            continue;
        CHostValue value;
        std::string error;
        if (!value || !m_session.ReadQuietly(tag.item, value.Get(), error))
            continue;
        const std::string shown = ValueToJson(value.Get())->StringifyNarrow();
        if (shown == tag.lastShown)
            continue;
        tag.lastShown = shown;
        m_out.Out(FormatNotification(m_out.Format(), tag.item, tag.number, value.Get(), NowSeconds()));
        CountValue();
    }
}

// Partial lines are kept across wakeups; each complete line becomes one command. When input ends,
// an unterminated remainder such as {"read": "X"} without its newline is handled as the last
// command.
void CRunLoop::TakeInput(const std::string& bytes, bool ended)
{
    m_input += bytes;
    size_t newline = 0;
    while ((newline = m_input.find('\n')) != std::string::npos)
    {
        const std::string line = m_input.substr(0, newline);
        m_input.erase(0, newline + 1);
        HandleCommand(line);
    }
    // End of input (or a closed terminal) leaves the session running until a stop request.
    if (ended && !m_input.empty())
        HandleCommand(std::exchange(m_input, {}));
}

// Trailing CR, spaces and tabs are trimmed along with leading blanks. The keys are checked in the
// order write, read, status, so a line with both "write" and "read" is a write; a key whose value
// is not a string, or text that does not parse, is reported as not a command.
void CRunLoop::HandleCommand(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    if (line.empty())
        return;
    JsonValue::Ptr command = JsonValue::Parse(line);
    const JsonValue* write = command ? command->Find(u"write") : nullptr;
    const JsonValue* read = command ? command->Find(u"read") : nullptr;
    const JsonValue* status = command ? command->Find(u"status") : nullptr;
    if (write != nullptr && write->Is(JsonKind::String))
        WriteCommand(*command);
    else if (read != nullptr && read->Is(JsonKind::String))
        ReadCommand(Utf16ToUtf8(read->AsString()));
    else if (status != nullptr && status->Is(JsonKind::String))
        StatusCommand(Utf16ToUtf8(status->AsString()));
    else
        m_out.Err(FormatResult(m_out.Format(), "input", std::string(line), false,
                               "not a command; expected {\"write\": ITEM, \"value\": V}, {\"read\": ITEM} "
                               "or {\"status\": NAME}"));
}

// Numbers go through JsonToValue, strings are written as text, and any other JSON value (true,
// null, an array, an object) is written as its compact JSON text. Unlike command-line writes, a
// failure here is reported at once and not retried.
void CRunLoop::WriteCommand(const JsonValue& command)
{
    const std::string item = Utf16ToUtf8(command.Find(u"write")->AsString());
    const JsonValue* given = command.Find(u"value");
    if (given == nullptr)
    {
        m_out.Err(FormatResult(m_out.Format(), "write", item, false, "the command has no \"value\""));
        return;
    }
    CHostValue value;
    bool made = false;
    if (given->IsNumber())
        made = JsonToValue(*given, value.Get());
    else if (given->Is(JsonKind::String))
        made = hvSetText(value.Get(), Utf16ToUtf8(given->AsString()).c_str()) != 0;
    else
        made = hvSetText(value.Get(), given->StringifyNarrow().c_str()) != 0;
    std::string error;
    if (!made)
        m_out.Err(FormatResult(m_out.Format(), "write", item, false, "out of memory"));
    else if (m_session.Write(item, value.Get(), error))
        m_out.Err(FormatResult(m_out.Format(), "write", item, true, error.empty() ? "written" : error,
                               value.Get()));
    else
        m_out.Err(FormatResult(m_out.Format(), "write", item, false, error, value.Get()));
}

// Results of interactive commands go to standard error, keeping standard output for notifications
// and events.
void CRunLoop::ReadCommand(const std::string& item)
{
    CHostValue value;
    std::string error;
    if (m_session.Read(item, value.Get(), error))
        m_out.Err(FormatResult(m_out.Format(), "read", item, true, "read", value.Get()));
    else
        m_out.Err(FormatResult(m_out.Format(), "read", item, false, error));
}

// The outcome goes to standard error, with the value attached only when drvGetStatus succeeds.
void CRunLoop::StatusCommand(const std::string& name)
{
    CHostValue value;
    if (m_session.GetStatus(name, value.Get()))
        m_out.Err(FormatResult(m_out.Format(), "status", name, true, "drvGetStatus succeeded", value.Get()));
    else
        m_out.Err(FormatResult(m_out.Format(), "status", name, false,
                               "drvGetStatus failed; the known names are LOG and LOGFILE"));
}
} // namespace

// PrepareSession is called with starting set, so a missing broker address fails here; the session
// and settings live in this frame and outlive the loop that refers to them.
int RunCommand(const CDriverLibrary& driver, const SHostOptions& options)
{
    CDriverSession session(driver);
    CHostSettings settings;
    if (!PrepareSession(session, options, settings, true))
        return 1;
    CRunLoop loop(session, options, settings);
    return loop.Run();
}
