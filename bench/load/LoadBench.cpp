// load_bench: publishes a load to a broker and measures one subscriber process while it
// takes it. The subscriber is any command (load_subscriber, mosquitto_sub, ...) that
// subscribes the topics load_bench names; both are measured the same way, so their figures
// compare.
//
//   load_bench throughput --port P --qos Q --topics N --messages M -- COMMAND...
//       Publishes a retained value on each topic and on "load/ready" first; COMMAND prints a
//       line containing "ready" (or "load/ready") once it has them all, so after N + 1 values. Then M
//       messages go round-robin to load/t/0 .. load/t/(N-1) at QoS Q, and COMMAND is expected to exit after
//       taking them. Prints msg/s from the first publish to COMMAND's exit, and COMMAND's CPU per message
//       (from the ready line on).
//   load_bench idle --port P --topics N --seconds S -- COMMAND...
//       After the ready line (as above) and a settling second: CPU and voluntary context switches per
//       second over S seconds, summed over COMMAND's threads; then SIGTERM.
//   load_bench retained --port P --topics N -- COMMAND...
//       Stores a retained value on each of load/r/0 .. load/r/(N-1), then starts COMMAND and
//       measures the time until it exits (it exits once every value has arrived).
//   load_bench large --port P --bytes B -- COMMAND...
//       Publishes retained values on load/t/0 and "load/ready" (as throughput with one topic),
//       notes COMMAND's resident memory once it is ready, then publishes one payload of B bytes
//       to load/t/0 at QoS 0; COMMAND is expected to exit after taking it. Prints the peak
//       resident memory above the ready one as a multiple of the payload.
// Every mode also prints COMMAND's peak resident memory.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why)
{
    std::fprintf(stderr, "load_bench: %s\n", why.c_str());
    std::exit(1);
}

// A minimal MQTT 3.1.1 publisher over one blocking socket.
class CPublisher
{
public:
    explicit CPublisher(int port)
    {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_socket < 0 || connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            Fail("cannot connect to the broker on port " + std::to_string(port));
        const int one = 1;
        setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string clientId = "load-pub-" + std::to_string(getpid());
        std::string body = {0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60};
        AppendText(body, clientId);
        std::string packet;
        AppendPacket(packet, 0x10, body);
        Send(packet);
        char connack[4];
        if (!ReadExactly(connack, sizeof connack) || connack[0] != 0x20 || connack[3] != 0)
            Fail("the broker refused the publisher");
    }
    ~CPublisher() { close(m_socket); }
    CPublisher(const CPublisher&) = delete;
    CPublisher& operator=(const CPublisher&) = delete;

    // Appends one PUBLISH to `out`.
    void AppendPublish(std::string& out, const std::string& topic, const std::string& payload, int qos,
                       bool retain)
    {
        std::string body;
        AppendText(body, topic);
        if (qos > 0)
        {
            m_nextId = m_nextId == 0xFFFF ? 1 : m_nextId + 1;
            body += static_cast<char>(m_nextId >> 8);
            body += static_cast<char>(m_nextId & 0xFF);
            ++m_unacknowledged;
        }
        body += payload;
        AppendPacket(out, static_cast<uint8_t>(0x30 | (qos << 1) | (retain ? 1 : 0)), body);
    }

    void Send(const std::string& bytes)
    {
        for (size_t done = 0; done < bytes.size();)
        {
            const ssize_t sent = send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                Fail("the broker closed the publisher's connection");
            done += static_cast<size_t>(sent);
            DrainAcknowledgements(false);
        }
    }

    // Reads the PUBACKs that arrived; with `all` waits for every outstanding one.
    void DrainAcknowledgements(bool all)
    {
        char buffer[4096];
        while (m_unacknowledged > 0)
        {
            pollfd readable{m_socket, POLLIN, 0};
            if (poll(&readable, 1, all ? 10000 : 0) <= 0)
            {
                if (all)
                    Fail("the broker did not acknowledge every publish");
                return;
            }
            const ssize_t got = recv(m_socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                Fail("the broker closed the publisher's connection");
            // Only PUBACKs (4 bytes each) arrive on this connection.
            m_pending.append(buffer, static_cast<size_t>(got));
            const size_t whole = m_pending.size() / 4;
            m_unacknowledged -= static_cast<long>(whole);
            m_pending.erase(0, whole * 4);
        }
    }

private:
    static void AppendText(std::string& out, const std::string& text)
    {
        out += static_cast<char>(text.size() >> 8);
        out += static_cast<char>(text.size() & 0xFF);
        out += text;
    }
    static void AppendPacket(std::string& out, uint8_t type, const std::string& body)
    {
        out += static_cast<char>(type);
        size_t length = body.size();
        do
        {
            uint8_t digit = length % 128;
            length /= 128;
            out += static_cast<char>(length > 0 ? digit | 0x80 : digit);
        } while (length > 0);
        out += body;
    }
    bool ReadExactly(char* into, size_t size)
    {
        for (size_t done = 0; done < size;)
        {
            const ssize_t got = recv(m_socket, into + done, size - done, 0);
            if (got <= 0)
                return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    int m_socket = -1;
    uint16_t m_nextId = 0;
    long m_unacknowledged = 0;
    std::string m_pending;
};

// Summed over every thread of a process: CPU seconds and voluntary context switches.
struct SUsage
{
    double cpuSeconds = 0;
    long voluntarySwitches = 0;
};

SUsage ReadUsage(pid_t pid)
{
    SUsage usage;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr)
        return usage;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (const dirent* entry = readdir(folder))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the command name (which may hold spaces) start at ") ".
        const size_t close = line.rfind(')');
        if (close != std::string::npos)
        {
            std::istringstream fields(line.substr(close + 2));
            std::string field;
            double user = 0;
            double system = 0;
            for (int index = 3; fields >> field; ++index)
            {
                if (index == 14)
                    user = std::atof(field.c_str());
                else if (index == 15)
                {
                    system = std::atof(field.c_str());
                    break;
                }
            }
            usage.cpuSeconds += (user + system) / tick;
        }
        std::ifstream status(task + "/status");
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                usage.voluntarySwitches += std::atol(line.c_str() + 24);
    }
    closedir(folder);
    return usage;
}

// The current resident memory of a process in KiB (VmRSS); 0 when it cannot be read.
long ResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// The measured command with its standard output on a pipe.
class CChild
{
public:
    explicit CChild(char** argv)
    {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            Fail("pipe");
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(pipeFds[1], STDOUT_FILENO);
            execvp(argv[0], argv);
            std::perror(argv[0]);
            _exit(127);
        }
        close(pipeFds[1]);
        m_output = pipeFds[0];
        if (m_pid < 0)
            Fail("fork");
    }
    ~CChild()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_output);
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    pid_t Pid() const { return m_pid; }

    // Reads output until a line contains `marker`; false at the end of the output or after
    // `timeout`.
    bool WaitForLine(const char* marker, std::chrono::seconds timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;)
        {
            const size_t end = m_text.find('\n');
            if (end != std::string::npos)
            {
                const bool found = m_text.compare(0, end, marker) == 0 ||
                                   m_text.substr(0, end).find(marker) != std::string::npos;
                m_text.erase(0, end + 1);
                if (found)
                    return true;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || ReadSome(static_cast<int>(left.count())) == ERead::End)
                return false;
        }
    }

    // Discards output until the command exits (or `timeout` passes: then it is killed).
    // Returns its resource usage; `timedOut` tells which.
    rusage WaitForExit(std::chrono::seconds timeout, bool& timedOut)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        timedOut = false;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
            {
                timedOut = true;
                kill(m_pid, SIGTERM);
                break;
            }
            if (ReadSome(static_cast<int>(left.count())) == ERead::End)
                break;
            // Only the last line is kept: the subscriber's closing count. A long line (a large
            // payload printed) is cut as it comes, so the search never rescans it.
            const size_t end = m_text.rfind('\n', m_text.size() >= 2 ? m_text.size() - 2 : 0);
            if (end != std::string::npos)
                m_text.erase(0, end + 1);
            else if (m_text.size() > kLongLine)
                m_text.erase(0, m_text.size() - kLongLine);
        }
        rusage usage{};
        wait4(m_pid, &m_status, 0, &usage);
        m_pid = -1;
        return usage;
    }

    void Terminate() { kill(m_pid, SIGTERM); }
    // After WaitForExit: whether the command ended by itself with status 0.
    bool Succeeded() const { return WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0; }
    // The output not yet consumed (after WaitForExit: its last line).
    const std::string& Text() const { return m_text; }

private:
    enum class ERead
    {
        Data,
        Quiet, // nothing within the time-out
        End,
    };
    ERead ReadSome(int timeoutMs)
    {
        pollfd readable{m_output, POLLIN, 0};
        const int ready = poll(&readable, 1, timeoutMs);
        if (ready < 0 && errno != EINTR)
            return ERead::End;
        if (ready <= 0)
            return ERead::Quiet;
        char buffer[65536];
        const ssize_t got = read(m_output, buffer, sizeof buffer);
        if (got <= 0)
            return ERead::End;
        m_text.append(buffer, static_cast<size_t>(got));
        return ERead::Data;
    }

    static constexpr size_t kLongLine = 4096;

    pid_t m_pid = -1;
    int m_output = -1;
    int m_status = 0;
    std::string m_text;
};

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double CpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct SOptions
{
    std::string mode;
    int port = 0;
    int qos = 0;
    long topics = 1;
    long messages = 100000;
    long bytes = 50L * 1024 * 1024;
    int seconds = 10;
    char** command = nullptr;
};

SOptions ParseOptions(int argc, char** argv)
{
    SOptions options;
    if (argc < 2)
        Fail("usage: load_bench throughput|idle|retained|large --port P [options] -- COMMAND...");
    options.mode = argv[1];
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2)
    {
        if (i + 1 >= argc)
            Fail(std::string("missing value of ") + argv[i]);
        const std::string name = argv[i];
        const long value = std::atol(argv[i + 1]);
        if (name == "--port")
            options.port = static_cast<int>(value);
        else if (name == "--qos")
            options.qos = static_cast<int>(value);
        else if (name == "--topics")
            options.topics = value;
        else if (name == "--messages")
            options.messages = value;
        else if (name == "--seconds")
            options.seconds = static_cast<int>(value);
        else if (name == "--bytes")
            options.bytes = value;
        else
            Fail("unknown option " + name);
    }
    if (i + 1 >= argc || options.port <= 0 || options.topics <= 0)
        Fail("a port, a topic count and a command after -- are needed");
    options.command = argv + i + 1;
    return options;
}

// A retained value on every load topic and on "load/ready": a subscriber has subscribed
// everything once each of them has arrived (a driver may subscribe its tags in any order).
void PublishReady(CPublisher& publisher, long topics)
{
    std::string batch;
    for (long i = 0; i < topics; ++i)
        publisher.AppendPublish(batch, "load/t/" + std::to_string(i), "0", 1, true);
    publisher.AppendPublish(batch, "load/ready", "1", 1, true);
    publisher.Send(batch);
    publisher.DrainAcknowledgements(true);
}

int Throughput(const SOptions& options)
{
    CPublisher publisher(options.port);
    PublishReady(publisher, options.topics);
    CChild child(options.command);
    if (!child.WaitForLine("ready", std::chrono::seconds(60)))
        Fail("the subscriber never became ready");
    const SUsage before = ReadUsage(child.Pid());
    const Clock::time_point start = Clock::now();
    std::string batch;
    for (long i = 0; i < options.messages; ++i)
    {
        publisher.AppendPublish(batch, "load/t/" + std::to_string(i % options.topics), std::to_string(i),
                                options.qos, false);
        if (batch.size() >= 64 * 1024)
        {
            publisher.Send(batch);
            batch.clear();
        }
    }
    publisher.Send(batch);
    bool timedOut = false;
    const rusage usage = child.WaitForExit(std::chrono::seconds(120), timedOut);
    const double elapsed = Seconds(Clock::now() - start);
    if (timedOut || !child.Succeeded())
        Fail("the subscriber did not take every message; it said: " + child.Text());
    std::printf("msg_per_s=%.0f cpu_us_per_msg=%.3f peak_rss_kb=%ld\n",
                static_cast<double>(options.messages) / elapsed,
                (CpuSeconds(usage) - before.cpuSeconds) * 1e6 / static_cast<double>(options.messages),
                usage.ru_maxrss);
    return 0;
}

int Idle(const SOptions& options)
{
    CPublisher publisher(options.port);
    PublishReady(publisher, options.topics);
    CChild child(options.command);
    if (!child.WaitForLine("ready", std::chrono::seconds(60)))
        Fail("the subscriber never became ready");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const SUsage before = ReadUsage(child.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const SUsage after = ReadUsage(child.Pid());
    child.Terminate();
    bool timedOut = false;
    const rusage usage = child.WaitForExit(std::chrono::seconds(30), timedOut);
    std::printf("cpu_ms_per_s=%.3f vcsw_per_s=%.2f peak_rss_kb=%ld\n",
                (after.cpuSeconds - before.cpuSeconds) * 1e3 / options.seconds,
                static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / options.seconds,
                usage.ru_maxrss);
    return 0;
}

int Retained(const SOptions& options)
{
    {
        CPublisher publisher(options.port);
        std::string batch;
        for (long i = 0; i < options.topics; ++i)
            publisher.AppendPublish(batch, "load/r/" + std::to_string(i), std::to_string(i), 1, true);
        publisher.Send(batch);
        publisher.DrainAcknowledgements(true);
    }
    const Clock::time_point start = Clock::now();
    CChild child(options.command);
    bool timedOut = false;
    const rusage usage = child.WaitForExit(std::chrono::seconds(120), timedOut);
    const double elapsed = Seconds(Clock::now() - start);
    if (timedOut || !child.Succeeded())
        Fail("the subscriber did not take every retained value");
    std::printf("seconds=%.3f peak_rss_kb=%ld\n", elapsed, usage.ru_maxrss);
    return 0;
}
int Large(const SOptions& options)
{
    if (options.bytes <= 0 || options.bytes > 256L * 1024 * 1024)
        Fail("--bytes must lie between 1 and 256 MiB");
    CPublisher publisher(options.port);
    PublishReady(publisher, 1);
    CChild child(options.command);
    if (!child.WaitForLine("ready", std::chrono::seconds(60)))
        Fail("the subscriber never became ready");
    // The ready line comes from the thread that took the last value: give the subscriber a
    // moment to settle before its idle memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long idleKb = ResidentKb(child.Pid());
    // Printable text, so that every subscriber takes it as text.
    std::string payload(static_cast<size_t>(options.bytes), 'x');
    std::string packet;
    publisher.AppendPublish(packet, "load/t/0", payload, 0, false);
    payload = std::string();
    const Clock::time_point start = Clock::now();
    publisher.Send(packet);
    packet = std::string();
    bool timedOut = false;
    const rusage usage = child.WaitForExit(std::chrono::seconds(120), timedOut);
    const double elapsed = Seconds(Clock::now() - start);
    if (timedOut || !child.Succeeded())
        Fail("the subscriber did not take the large payload; it said: " + child.Text());
    std::printf("seconds=%.3f idle_rss_kb=%ld peak_rss_kb=%ld peak_over_payload=%.2f\n", elapsed, idleKb,
                usage.ru_maxrss,
                static_cast<double>(usage.ru_maxrss - idleKb) * 1024 / static_cast<double>(options.bytes));
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const SOptions options = ParseOptions(argc, argv);
    if (options.mode == "throughput")
        return Throughput(options);
    if (options.mode == "idle")
        return Idle(options);
    if (options.mode == "retained")
        return Retained(options);
    if (options.mode == "large")
        return Large(options);
    Fail("unknown mode " + options.mode);
}
