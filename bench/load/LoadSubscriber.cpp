// load_subscriber: a SCADA host that prints nothing per value. It loads MQTT.so through its
// services, subscribes generated topics as tags and only counts the callbacks, so that a
// load run measures the driver rather than the host's output.
//
//   load_subscriber --port P [--qos Q] [--prefix T] [--tags N] [--ready TOPIC] [--expect M]
//                   [--log FILE]
//
// Tags are T0 .. T(N-1). With --ready the topic TOPIC is subscribed too and "ready" is
// printed once it and every tag delivered a value (the caller keeps a retained value on
// each), which tells the caller that everything is subscribed. --expect M then ends the run
// after M more good values of the numbered tags; without it the run ends when every tag has
// delivered a good value (retained values, say). --expect 0 runs until SIGTERM or SIGINT.
// "done <values>" is printed at the end.
#include "lib/DriverLibrary.h"
#include "lib/DriverSession.h"
#include "lib/HostSettings.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace
{
struct SOptions
{
    int port = 1883;
    int qos = 0;
    std::string prefix = "load/t/";
    uint32_t tags = 1;
    std::string ready;
    long expect = -1; // -1: every tag once
    std::string log;  // the driver's log file; none by default
};

bool ParseOptions(int argc, char** argv, SOptions& options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port")
            options.port = std::atoi(value);
        else if (name == "--qos")
            options.qos = std::atoi(value);
        else if (name == "--prefix")
            options.prefix = value;
        else if (name == "--tags")
            options.tags = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else if (name == "--ready")
            options.ready = value;
        else if (name == "--expect")
            options.expect = std::atol(value);
        else if (name == "--log")
            options.log = value;
        else
        {
            std::fprintf(stderr, "load_subscriber: unknown option %s\n", name.c_str());
            return false;
        }
    }
    return (argc % 2) == 1 && options.tags > 0;
}

// Counts good values; wakes the main thread through an eventfd when the run is complete.
class CCounter
{
public:
    CCounter(uint32_t tags, uint32_t readyNumber, long expect)
        : m_seen(tags + 1), m_readyNumber(readyNumber), m_expect(expect), m_wake(eventfd(0, EFD_CLOEXEC))
    {
    }
    ~CCounter() { close(m_wake); }
    CCounter(const CCounter&) = delete;
    CCounter& operator=(const CCounter&) = delete;

    void OnValue(uint32_t number, HVALUE value)
    {
        if (value == nullptr || hvGetQuality(value) != HV_QUALITY_GOOD)
            return;
        if (number == m_readyNumber)
        {
            if (!m_ready.exchange(true))
                Wake();
            return;
        }
        if (number == 0 || number >= m_seen.size())
            return;
        const long values = m_values.fetch_add(1) + 1;
        if (!m_seen[number].exchange(true) && m_distinct.fetch_add(1) + 1 == m_seen.size() - 1)
            Wake();
        else if (m_expect > 0 && values - m_base == m_expect)
            Wake();
    }

    void Wake()
    {
        const uint64_t one = 1;
        if (write(m_wake, &one, sizeof one) < 0)
            std::perror("load_subscriber: eventfd");
    }
    // Blocks until woken; false when interrupted (a signal).
    bool Wait()
    {
        uint64_t count = 0;
        return read(m_wake, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }
    bool AllSeen() const { return m_distinct == m_seen.size() - 1; }
    bool Ready() const { return m_ready && AllSeen(); }
    // From now on values count towards --expect.
    void StartCounting() { m_base = m_values.load(); }
    bool Complete() const
    {
        if (m_expect < 0)
            return AllSeen();
        return m_expect > 0 && m_values - m_base >= m_expect;
    }
    long Values() const { return m_values; }
    long Base() const { return m_base; }

private:
    std::vector<std::atomic<bool>> m_seen;
    const uint32_t m_readyNumber;
    const long m_expect;
    int m_wake;
    std::atomic<bool> m_ready{false};
    std::atomic<long> m_values{0};
    std::atomic<long> m_base{0};
    std::atomic<size_t> m_distinct{0};
};

void IgnoreSignal(int) {}
} // namespace

int main(int argc, char** argv)
{
    SOptions options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fprintf(stderr, "usage: load_subscriber --port P [--qos Q] [--prefix T] [--tags N] "
                             "[--ready TOPIC] [--expect M]\n");
        return 2;
    }
    // A signal only interrupts the wait, so the driver is stopped in order.
    struct sigaction action
    {
    };
    action.sa_handler = IgnoreSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::string error;
    CDriverLibrary library;
    if (!library.Load(CDriverLibrary::DefaultPath(), error))
    {
        std::fprintf(stderr, "load_subscriber: %s\n", error.c_str());
        return 1;
    }
    int exitCode = 0;
    {
        CDriverSession session(library);
        CHostSettings settings;
        const std::string json =
            "{\"IO.Ethernet.MainIP\": \"127.0.0.1\", \"IO.Ethernet.MainPort\": " +
            std::to_string(options.port) + ", \"IO.RecoverEnable\": 1, " +
            "\"IO.RecoverPeriodSec\": 1, \"IO.Log.Enable\": " + (options.log.empty() ? "0" : "1") +
            ", \"IO.Log.Filename\": \"" + options.log +
            "\", \"MQTT.ReadQoS\": " + std::to_string(options.qos) + ", \"MQTT.ClientID\": \"load-" +
            std::to_string(getpid()) + "\"}";
        if (!session.Open(error) || !settings.MergeJsonText(json, error) ||
            !session.ApplySettings(settings, error))
        {
            std::fprintf(stderr, "load_subscriber: %s\n", error.c_str());
            return 1;
        }
        const uint32_t readyNumber = options.ready.empty() ? 0 : options.tags + 1;
        CCounter counter(options.tags, readyNumber, options.expect);
        auto callback = TIOPtr<CAdviseCallback>::Adopt(new CAdviseCallback(
            [&counter](uint32_t number, HVALUE value, uint32_t) { counter.OnValue(number, value); }));
        for (uint32_t i = 0; i < options.tags && exitCode == 0; ++i)
        {
            if (FAILED(session.Subscribe(options.prefix + std::to_string(i), callback.Get(), i + 1)))
                exitCode = 1;
        }
        if (exitCode == 0 && readyNumber != 0 &&
            FAILED(session.Subscribe(options.ready, callback.Get(), readyNumber)))
            exitCode = 1;
        // The tags are known before communication starts, as when a SCADA project starts: the
        // session then has them all to subscribe at once.
        if (exitCode == 0 && !session.StartComm(error))
        {
            std::fprintf(stderr, "load_subscriber: %s\n", error.c_str());
            return 1;
        }
        if (exitCode != 0)
            std::fprintf(stderr, "load_subscriber: a tag could not be subscribed\n");
        else if (readyNumber != 0)
        {
            while (!counter.Ready() && counter.Wait())
            {
            }
            counter.StartCounting();
            std::printf("ready\n");
            std::fflush(stdout);
        }
        // Wake-ups may merge, so each one only prompts a look at the counts.
        while (exitCode == 0 && !counter.Complete() && counter.Wait())
        {
        }
        std::printf("done %ld\n", counter.Values() - counter.Base());
        std::fflush(stdout);
        for (uint32_t i = 0; i <= options.tags; ++i)
            session.Unsubscribe(i + 1);
        session.StopComm();
    }
    return exitCode;
}
