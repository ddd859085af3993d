/*
 * Drives mosquitto_pub and mosquitto_sub as child processes for tests. ClientArguments turns
 * MqttClientOptions into the flags both tools share, and Publish runs mosquitto_pub once and waits
 * for it to exit. Subscriber runs mosquitto_sub under stdbuf with tracing and a custom output
 * format, and a reader thread splits its stdout into lines: message lines are decoded into
 * m_messages, the SUBACK trace line fills m_granted and marks the subscription, and every other
 * line is kept as output. That state sits under one mutex, and a condition variable wakes Start
 * and WaitFor on each line and at the end of the pipe.
 */
#include "support/MosquittoClients.h"
#include "support/TempDir.h"

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace
{
// Message lines start with this marker; the trace lines of -d never do. The payload is
// hex (no spaces) and the topic comes last, so topics with spaces parse.
constexpr const char* kMessageMarker = "MSG ";
// HandleLine reads the fields in this order: QoS, retain flag, hex payload, topic.
constexpr const char* kMessageFormat = "MSG %q %r %x %t";

// Decodes pairs of hex digits into bytes, e.g. "4142" gives "AB"; an odd trailing digit is
// ignored.
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        unsigned value = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// Parses one SUBACK code after skipping leading spaces, e.g. " 128" gives 128; text with no digits
// gives -1.
int ToInt(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    int value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}
} // namespace

std::vector<std::string> ClientArguments(const MqttClientOptions& client)
{
    // Host and port are always passed; the other flags only when set.
    std::vector<std::string> args{"-h", client.host, "-p", std::to_string(client.port)};
    static const char* const versions[] = {"mqttv31", "mqttv311", "mqttv5"};
    // Versions 3 to 5 map to the tool's -V names; any other value adds no -V, leaving the tool's
    // default.
    if (client.protocolVersion >= 3 && client.protocolVersion <= 5)
        args.insert(args.end(), {"-V", versions[client.protocolVersion - 3]});
    if (!client.user.empty())
        args.insert(args.end(), {"-u", client.user});
    // -P is added only together with -u, so a password alone is not passed.
    if (!client.user.empty() && !client.password.empty())
        args.insert(args.end(), {"-P", client.password});
    if (!client.clientId.empty())
        args.insert(args.end(), {"-i", client.clientId});
    return args;
}

::testing::AssertionResult Publish(const MqttClientOptions& client, const std::string& topic,
                                   const std::string& payload, int qos, bool retain)
{
    const std::string tool = FindProgram("mosquitto_pub");
    if (tool.empty())
        return ::testing::AssertionFailure() << "mosquitto_pub is not installed";
    // The folder lives for the whole call, so the payload file exists while the tool reads it.
    TempDir dir("dravo-pub");
    std::vector<std::string> args = ClientArguments(client);
    args.insert(args.end(), {"-t", topic, "-q", std::to_string(qos)});
    if (retain)
        args.push_back("-r");
    // An empty payload is sent with -n instead of an empty file; other payloads go through -f,
    // which sends every byte unchanged, zeros and line feeds included.
    if (payload.empty())
    {
        args.push_back("-n");
    }
    else
    {
        const std::string file = dir.File("payload");
        if (!WriteFileText(file, payload))
            return ::testing::AssertionFailure() << "cannot write the payload file " << file;
        args.insert(args.end(), {"-f", file});
    }
    std::string output;
    // Returns after the tool exits; a missing status or a non-zero exit fails with the tool's
    // output.
    const std::optional<int> status = RunProgram(tool, args, &output, kTestWait);
    if (status && *status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "publish to '" << topic << "' failed: " << output;
}

Subscriber::Subscriber(MqttClientOptions client, std::vector<std::string> topics, int qos)
    : m_client(std::move(client)), m_topics(std::move(topics)), m_qos(qos)
{
}

// Stop joins the reader thread; a thread still joinable when it is destroyed would terminate the
// program.
Subscriber::~Subscriber()
{
    Stop();
}

::testing::AssertionResult Subscriber::Start(std::chrono::milliseconds timeout)
{
    const std::string tool = FindProgram("mosquitto_sub");
    if (tool.empty())
        return ::testing::AssertionFailure() << "mosquitto_sub is not installed";
    // Stop joins the reader, after which Start may run again; messages from the earlier run stay,
    // and only the SUBACK state below is reset.
    if (m_reader.joinable())
        return ::testing::AssertionFailure() << "subscriber already started";
    {
        std::lock_guard lock(m_mutex);
        m_subscribed = false;
        m_ended = false;
        m_granted.clear();
    }
    std::vector<std::string> args = ClientArguments(m_client);
    for (const auto& topic : m_topics)
        args.insert(args.end(), {"-t", topic});
    // -d prints the SUBACK, which tells when the subscription is in place.
    args.insert(args.end(), {"-q", std::to_string(m_qos), "-d", "-F", kMessageFormat});
    // The trace lines go through stdio without a flush; line buffering (coreutils' stdbuf)
    // makes each one reach the pipe at once.
    const std::string lineBuffered = FindProgram("stdbuf");
    if (lineBuffered.empty())
        return ::testing::AssertionFailure() << "stdbuf (coreutils) is not installed";
    // stdbuf becomes the program, with -oL and the tool's path placed before the tool's own
    // arguments.
    args.insert(args.begin(), {"-oL", tool});
    ChildOutput output;
    output.stdoutPipe = true;
    auto started = m_process.Start(lineBuffered, args, output);
    if (!started)
        return started;
    // The pipe descriptor is captured by value; the thread reads until end of file and then sets
    // m_ended.
    m_reader = std::thread([this, fd = m_process.StdoutFd()] { ReadLoop(fd); });

    std::unique_lock lock(m_mutex);
    // Wakes on the SUBACK line or on the end of the output, whichever comes first; a timeout gives
    // neither.
    m_changed.wait_for(lock, timeout, [this] { return m_subscribed || m_ended; });
    if (m_subscribed)
        return ::testing::AssertionSuccess();
    const std::string why = m_ended ? "mosquitto_sub ended" : "no SUBACK in time";
    // The output is copied and the lock released before Stop, because Stop joins the reader, which
    // takes this mutex for every line.
    const std::string output_text = m_output;
    lock.unlock();
    Stop();
    return ::testing::AssertionFailure() << "subscriber on port " << m_client.port << ": " << why << ":\n"
                                         << output_text;
}

void Subscriber::Stop()
{
    // The child is ended first; joining before that could wait for as long as the tool runs, since
    // the reader only returns at the end of the pipe.
    m_process.Stop();
    // The reader ends at EOF of the pipe, which the child's end closes.
    if (m_reader.joinable())
        m_reader.join();
    // Our end of the pipe is closed only after the join, so the thread never reads a closed
    // descriptor.
    m_process.CloseStdout();
}

void Subscriber::ReadLoop(int fd)
{
    std::string pending;
    char chunk[4096];
    for (;;)
    {
        // A blocking read; EINTR is retried, while 0 (end of file) or any other error ends the
        // loop.
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // One read may hold several lines or part of one, so bytes wait here until a line feed
        // arrives.
        pending.append(chunk, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos)
        {
            HandleLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // A last line without a line feed is still handled.
    if (!pending.empty())
        HandleLine(pending);
    // m_ended is set after every line has been handled, so a waiter that sees the end also sees
    // the final messages.
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

void Subscriber::HandleLine(const std::string& line)
{
    std::lock_guard lock(m_mutex);
    // Only lines from the -F format start with the marker; all others are trace or error lines.
    if (line.rfind(kMessageMarker, 0) == 0)
    {
        // "MSG <qos> <retain> <hex payload> <topic>"
        std::istringstream fields(line.substr(4));
        MqttMessage message;
        std::string hex;
        // Both are read as integers; retain, read into a bool, takes 0 or 1.
        fields >> message.qos >> message.retain;
        fields.get(); // the space before the payload, which may be empty
        // Reads up to the next space, so an empty payload leaves hex empty; the rest of the line,
        // spaces included, becomes the topic, e.g. "MSG 1 0 4142 a b" gives QoS 1, no retain,
        // payload "AB" and topic "a b".
        std::getline(fields, hex, ' ');
        std::getline(fields, message.topic);
        message.payload = FromHex(hex);
        m_messages.push_back(std::move(message));
    }
    else
    {
        // Every other line is kept, the SUBACK line included, for Output and failure messages.
        m_output += line + "\n";
        // "Subscribed (mid: 1): 0, 128"
        if (line.rfind("Subscribed (mid:", 0) == 0)
        {
            // The codes follow "):" as a comma-separated list, so the example above gives {0,
            // 128}; without "):" no code is added, but the subscription is still marked.
            const size_t colon = line.find("):");
            std::istringstream codes(colon == std::string::npos ? std::string() : line.substr(colon + 2));
            std::string code;
            while (std::getline(codes, code, ','))
                m_granted.push_back(ToInt(code));
            m_subscribed = true;
        }
    }
    // Every line wakes the waiters, so WaitFor re-checks its predicate after each message.
    m_changed.notify_all();
}

// Each getter returns a copy made under the lock, so callers may use it while the reader keeps
// appending.
std::vector<int> Subscriber::Granted() const
{
    std::lock_guard lock(m_mutex);
    return m_granted;
}

std::vector<MqttMessage> Subscriber::Messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

size_t Subscriber::Count() const
{
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

std::string Subscriber::Output() const
{
    std::lock_guard lock(m_mutex);
    return m_output;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<MqttMessage>&)>& predicate,
                         std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate runs with the lock held, once at the start and after each wake-up; it must not
    // call the getters, which take the same mutex.
    return m_changed.wait_for(lock, timeout, [&] { return predicate(m_messages); });
}

std::optional<MqttMessage> Subscriber::WaitForMessage(const std::string& topic,
                                                      std::chrono::milliseconds timeout)
{
    // Set inside the predicate, so the match is copied while the lock is held; it stays empty on a
    // timeout.
    std::optional<MqttMessage> found;
    WaitFor(
        [&](const std::vector<MqttMessage>& messages)
        {
            for (const auto& message : messages)
                if (message.topic == topic)
                {
                    // The scan runs in arrival order, so the earliest message on the topic is
                    // returned.
                    found = message;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}
