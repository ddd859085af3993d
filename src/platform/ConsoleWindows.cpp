#include "platform/Console.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <windows.h>

namespace
{
// One per process, like the console itself. Never destroyed: the control handler and the
// standard-input reader run on threads of their own that may outlive main.
struct SConsole
{
    std::mutex lock;
    std::condition_variable changed;
    std::string stopRequest; // not reported yet
    std::string input;       // read and not reported yet
    bool readerStarted = false;
    bool inputEnded = false;
    bool inputEndReported = false;
    bool woken = false;
    // The watch has been destroyed: the host has stopped what it was running.
    bool finished = false;
};

SConsole& Console()
{
    static SConsole* console = new SConsole;
    return *console;
}

BOOL WINAPI OnConsoleControl(DWORD type)
{
    SConsole& console = Console();
    const char* what = type == CTRL_C_EVENT       ? "Ctrl+C"
                       : type == CTRL_BREAK_EVENT ? "Ctrl+Break"
                                                  : "the console closing";
    std::unique_lock guard(console.lock);
    if (console.stopRequest.empty())
        console.stopRequest = what;
    console.changed.notify_all();
    // The process ends as soon as the handler returns from these, so give the program
    // a moment to stop cleanly first (the system waits about five seconds).
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        console.changed.wait_for(guard, std::chrono::milliseconds(4500), [&] { return console.finished; });
    return TRUE;
}

void ReadStandardInput(HANDLE input)
{
    SConsole& console = Console();
    DWORD mode = 0;
    const bool isConsole = GetConsoleMode(input, &mode) != 0;
    for (;;)
    {
        char buffer[4096];
        DWORD n = 0;
        SetLastError(ERROR_SUCCESS);
        const bool ok = ReadFile(input, buffer, sizeof buffer, &n, nullptr) != 0;
        // Ctrl+C aborts a console read without ending the input (Ctrl+Z ends it).
        if (isConsole && n == 0 && GetLastError() == ERROR_OPERATION_ABORTED)
            continue;
        std::lock_guard guard(console.lock);
        if (!ok || n == 0)
        {
            console.inputEnded = true;
            console.changed.notify_all();
            return;
        }
        console.input.append(buffer, n);
        console.changed.notify_all();
    }
}
} // namespace

void CatchStopRequests()
{
    Console();
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

struct CConsoleWatch::SState
{
};

CConsoleWatch::CConsoleWatch() : m_state(std::make_shared<SState>()) {}

CConsoleWatch::~CConsoleWatch()
{
    SConsole& console = Console();
    std::lock_guard guard(console.lock);
    console.finished = true;
    console.changed.notify_all();
}

bool CConsoleWatch::Open(std::string& error)
{
    SConsole& console = Console();
    std::lock_guard guard(console.lock);
    if (console.readerStarted)
        return true;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
    {
        console.inputEnded = true;
        console.readerStarted = true;
        return true;
    }
    try
    {
        // Detached: a read on a console or pipe cannot be interrupted portably, and the
        // thread touches only the process-wide state.
        std::thread(ReadStandardInput, input).detach();
    }
    catch (const std::system_error&)
    {
        error = "cannot start the standard input reader";
        return false;
    }
    console.readerStarted = true;
    return true;
}

CConsoleWatch::SWakeup CConsoleWatch::Wait(uint32_t timeoutMs)
{
    SConsole& console = Console();
    SWakeup wakeup;
    std::unique_lock guard(console.lock);
    console.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&]
                             {
                                 return console.woken || !console.stopRequest.empty() ||
                                        !console.input.empty() ||
                                        (console.inputEnded && !console.inputEndReported);
                             });
    wakeup.woken = std::exchange(console.woken, false);
    wakeup.stopRequest = std::exchange(console.stopRequest, {});
    wakeup.input = std::exchange(console.input, {});
    if (console.inputEnded && !console.inputEndReported)
    {
        console.inputEndReported = true;
        wakeup.inputEnded = true;
    }
    return wakeup;
}

void CConsoleWatch::Wake()
{
    SConsole& console = Console();
    std::lock_guard guard(console.lock);
    console.woken = true;
    console.changed.notify_all();
}
