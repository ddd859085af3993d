/*
 * Runs a mosquitto broker as a child process for one test, with every file it needs kept in its
 * own temporary folder. Prepare writes, once per object, the settings that every run shares (user,
 * logging, authentication, an optional password file and the dynamic-security plug-in) to
 * common.conf. Each StartOnce then adds the listener line for the current port and the extra
 * lines, writes mosquitto.conf and launches the broker. Start retries on fresh ports when a picked
 * port turns out to be taken, while Stop and Restart keep the port. The log offset recorded at
 * each start lets WaitForLog look only at the current run.
 */
#include "support/MosquittoBroker.h"
#include "support/MosquittoSecurity.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace
{
// Start tries at most this many kernel-picked ports; a port given in the options gets exactly one
// try.
constexpr int kPortAttempts = 5;

// Returns the plug-in's path, or an empty string when none is found: a few fixed locations are
// checked for readability first, then the /usr/lib tree is walked.
std::string FindDynsecPlugin()
{
    static const char* const candidates[] = {
        "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so",
        "/usr/lib/aarch64-linux-gnu/mosquitto_dynamic_security.so",
        "/usr/lib/mosquitto_dynamic_security.so",
        "/usr/local/lib/mosquitto_dynamic_security.so",
    };
    for (const char* path : candidates)
        if (access(path, R_OK) == 0)
            return path;
    // Folders that cannot be read are skipped; any other iterator error, at construction or on
    // increment, ends the search with no result instead of throwing.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             "/usr/lib", std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    {
        if (it->path().filename() == "mosquitto_dynamic_security.so")
            return it->path().string();
    }
    return {};
}

// Run as root, mosquitto drops to the "mosquitto" user, which could neither write our log
// nor read our files; naming the current user keeps it as it is.
std::string CurrentUserName()
{
    // An unknown user or a null name gives an empty string, and Prepare then writes no user line.
    const passwd* entry = getpwuid(geteuid());
    return entry && entry->pw_name ? entry->pw_name : std::string();
}
} // namespace

// Only paths are fixed here; nothing is written or started until Start. m_port starts as the
// requested port, so 0 lets Start pick one.
MosquittoBroker::MosquittoBroker(MosquittoOptions options)
    : m_options(std::move(options)), m_dir("dravo-mosquitto"), m_port(m_options.port)
{
    m_configPath = m_dir.File("mosquitto.conf");
    m_logPath = m_dir.File("mosquitto.log");
    m_stderrPath = m_dir.File("stderr.txt");
}

// The child is stopped in the destructor body, which runs before any member, the temporary folder
// included, is destroyed.
MosquittoBroker::~MosquittoBroker()
{
    m_process.Stop();
}

::testing::AssertionResult MosquittoBroker::Prepare()
{
    // Preparation runs once; a failed attempt leaves m_prepared false, so the next Start tries
    // again from the beginning.
    if (m_prepared)
        return ::testing::AssertionSuccess();
    if (!m_dir.Valid())
        return ::testing::AssertionFailure() << "cannot create a temporary folder";
    // Without users no password_file line is written, and access then rests on allow_anonymous and
    // the plug-in.
    if (!m_options.users.empty())
    {
        auto written = WritePasswordFile();
        if (!written)
            return written;
    }
    std::string plugin;
    if (m_options.dynamicSecurity)
    {
        // The plug-in is located before its JSON is written, so a missing plug-in fails before
        // that file is created.
        plugin = FindDynsecPlugin();
        if (plugin.empty())
            return ::testing::AssertionFailure() << "mosquitto_dynamic_security.so not found under /usr/lib";
        auto written = WriteDynsecConfig();
        if (!written)
            return written;
    }

    std::ostringstream config;
    const std::string user = CurrentUserName();
    if (!user.empty())
        config << "user " << user << "\n";
    // Settings every run shares: with persistence off, a restarted broker keeps no retained
    // messages or sessions from the run before; all log types go to the single log file.
    config << "per_listener_settings false\n"
           << "persistence false\n"
           << "log_dest file " << m_logPath << "\n"
           << "log_type all\n"
           << "connection_messages true\n"
           << "allow_anonymous " << (m_options.allowAnonymous ? "true" : "false") << "\n";
    if (!m_options.users.empty())
        config << "password_file " << m_dir.File("passwords") << "\n";
    if (!plugin.empty())
        config << "plugin " << plugin << "\n"
               << "plugin_opt_config_file " << m_dir.File("dynsec.json") << "\n";
    // The listener line is written at each start (the port may change); see StartOnce.
    if (!WriteFileText(m_dir.File("common.conf"), config.str()))
        return ::testing::AssertionFailure() << "cannot write the broker configuration";
    // Set only after common.conf is written, so StartOnce can read it.
    m_prepared = true;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MosquittoBroker::WritePasswordFile()
{
    // Two routes lead to the file: the mosquitto_passwd tool, or MosquittoPasswordLine when the
    // tool is not wanted or not found.
    const std::string file = m_dir.File("passwords");
    const std::string tool = m_options.useBrokerTools ? FindProgram("mosquitto_passwd") : std::string();
    if (tool.empty())
    {
        std::string lines;
        for (const auto& [user, password] : m_options.users)
            lines += MosquittoPasswordLine(user, password);
        // An empty result, with no line for any user, fails like a write error.
        if (lines.empty() || !WriteFileText(file, lines))
            return ::testing::AssertionFailure() << "cannot write the password file " << file;
        return ::testing::AssertionSuccess();
    }
    // The first call gets -c, which creates the file anew; later users are added to it, and -b
    // takes each password from the command line.
    bool first = true;
    for (const auto& [user, password] : m_options.users)
    {
        std::vector<std::string> args{"-b", file, user, password};
        if (first)
            args.insert(args.begin(), "-c");
        first = false;
        std::string output;
        // A missing status or a non-zero exit stops at that user; users added before stay in the
        // file.
        const auto status = RunProgram(tool, args, &output, kTestWait);
        if (!status || *status != 0)
            return ::testing::AssertionFailure() << "mosquitto_passwd failed for " << user << ": " << output;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MosquittoBroker::WriteDynsecConfig()
{
    const std::string file = m_dir.File("dynsec.json");
    // Same two routes as the password file: mosquitto_ctrl dynsec init, or the text of
    // DynsecAdminConfig written directly.
    const std::string tool = m_options.useBrokerTools ? FindProgram("mosquitto_ctrl") : std::string();
    if (tool.empty())
    {
        const std::string config = DynsecAdminConfig(m_options.dynsecAdmin, m_options.dynsecPassword);
        // An empty configuration string counts as a failure.
        if (config.empty() || !WriteFileText(file, config))
            return ::testing::AssertionFailure()
                   << "cannot write the dynamic-security configuration " << file;
        return ::testing::AssertionSuccess();
    }
    std::string output;
    const auto status = RunProgram(
        tool, {"dynsec", "init", file, m_options.dynsecAdmin, m_options.dynsecPassword}, &output, kTestWait);
    if (!status || *status != 0)
        return ::testing::AssertionFailure() << "mosquitto_ctrl dynsec init failed: " << output;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult MosquittoBroker::StartOnce(std::chrono::milliseconds timeout, bool* portTaken)
{
    *portTaken = false;
    // mosquitto.conf is rebuilt on every attempt, so a retried or restarted broker never carries
    // an old listener line.
    std::string config = ReadFileText(m_dir.File("common.conf"));
    config += "listener " + std::to_string(m_port) + " 127.0.0.1\n";
    for (const auto& line : m_options.extraConfig)
        config += line + "\n";
    if (!WriteFileText(m_configPath, config))
        return ::testing::AssertionFailure() << "cannot write " << m_configPath;
    // The broker appends to its log; what this run writes starts here.
    m_logStart = LogText().size();

    // Its absence fails with *portTaken left false, so Start does not retry.
    const std::string broker = FindProgram("mosquitto");
    if (broker.empty())
        return ::testing::AssertionFailure() << "mosquitto is not installed";
    ChildOutput output;
    // The broker's console output goes to the stderr.txt file, which Diagnostics includes.
    output.stdoutPath = m_stderrPath;
    auto started = m_process.Start(broker, {"-c", m_configPath}, output);
    if (!started)
        return started;

    // The log line proves that this broker, not some other process on the port, is up.
    const std::string running = "running";
    // Set inside the wait and read after it; it stays false on a timeout or an early exit.
    bool up = false;
    WaitUntil(
        [&]
        {
            // A broker that has exited ends the wait early, so a failed bind is reported at once
            // instead of after the full timeout.
            if (!m_process.Running())
                return true;
            // Both must hold: the running line in this run's part of the log, and a TCP connect to
            // the port.
            up = LogText().find(running, m_logStart) != std::string::npos && CanConnect(m_port);
            return up;
        },
        timeout);
    if (up)
        return ::testing::AssertionSuccess();
    // Stopped first, so no half-started broker stays behind while Start tries the next port.
    m_process.Stop();
    // Only the bind error text in the log or output marks the port as taken and allows another
    // try.
    const std::string diagnostics = Diagnostics();
    *portTaken = diagnostics.find("Address already in use") != std::string::npos;
    return ::testing::AssertionFailure() << "mosquitto did not start on port " << m_port << ":\n"
                                         << diagnostics;
}

::testing::AssertionResult MosquittoBroker::Start(std::chrono::milliseconds timeout)
{
    // One object runs one broker at a time; a running one must be stopped first.
    if (m_process.Running())
        return ::testing::AssertionFailure() << "mosquitto already runs on port " << m_port;
    auto prepared = Prepare();
    if (!prepared)
        return prepared;
    // Decided once, before the loop: after the first attempt m_port is no longer 0, yet retries
    // must still pick fresh ports.
    const bool pickPort = m_port == 0;
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    // Example: with port 0, a first pick that collides ("Address already in use") leads to a new
    // pick; success, any other failure or a fixed port returns at once, and after five collisions
    // the last failure is returned.
    for (int attempt = 0; attempt < kPortAttempts; ++attempt)
    {
        if (pickPort)
            m_port = FreeTcpPort();
        bool portTaken = false;
        result = StartOnce(timeout, &portTaken);
        if (result || !portTaken || !pickPort)
            return result;
    }
    return result;
}

::testing::AssertionResult MosquittoBroker::Stop(std::chrono::milliseconds grace)
{
    // Not running counts as success; m_process.Stop is still called on the ended process.
    if (!m_process.Running())
    {
        m_process.Stop();
        return ::testing::AssertionSuccess();
    }
    // Exit status 0 counts as a clean end.
    const std::optional<int> status = m_process.Stop(grace);
    if (status && *status == 0)
        return ::testing::AssertionSuccess();
    // mosquitto has been seen to outlive a SIGTERM by more than the grace on a loaded
    // machine; it is gone all the same, and how the broker exits is not what tests check.
    if (status && *status == 128 + SIGKILL)
    {
        std::fprintf(stderr, "note: mosquitto on port %u needed SIGKILL to stop\n",
                     static_cast<unsigned>(m_port));
        return ::testing::AssertionSuccess();
    }
    // Any other status, or none (shown as -1), fails with the configuration, log and output
    // attached.
    return ::testing::AssertionFailure()
           << "mosquitto did not end cleanly (status " << (status ? *status : -1) << "):\n"
           << Diagnostics();
}

::testing::AssertionResult MosquittoBroker::Restart(std::chrono::milliseconds timeout)
{
    // Stop keeps m_port, so Start reuses it; since it is no longer 0, a taken port then fails
    // instead of moving elsewhere.
    auto stopped = Stop();
    if (!stopped)
        return stopped;
    return Start(timeout);
}

void MosquittoBroker::Kill()
{
    m_process.Kill();
}

bool MosquittoBroker::Freeze()
{
    return m_process.Freeze();
}

bool MosquittoBroker::Thaw()
{
    return m_process.Thaw();
}

bool MosquittoBroker::IsRunning()
{
    return m_process.Running();
}

// The whole file is read on each call, so polling callers see lines as the broker writes them.
std::string MosquittoBroker::LogText() const
{
    return ReadFileText(m_logPath);
}

bool MosquittoBroker::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    // The search starts at m_logStart, so a matching line from an earlier run does not end the
    // wait.
    return WaitUntil([&] { return LogText().find(text, m_logStart) != std::string::npos; }, timeout);
}

std::string MosquittoBroker::Diagnostics() const
{
    // Used in failure messages: the configuration, the log of every run, then the console output,
    // each under its own heading.
    return "--- configuration\n" + ReadFileText(m_configPath) + "--- log\n" + LogText() + "--- output\n" +
           ReadFileText(m_stderrPath);
}

// Only the port and the credentials are set; host and protocol keep the struct's defaults,
// loopback and MQTT 3.1.1, which reach the loopback listener.
MqttClientOptions MosquittoBroker::Client(const std::string& user, const std::string& password) const
{
    MqttClientOptions client;
    client.port = m_port;
    client.user = user;
    client.password = password;
    return client;
}

MqttClientOptions MosquittoBroker::Admin() const
{
    return Client(m_options.dynsecAdmin, m_options.dynsecPassword);
}
