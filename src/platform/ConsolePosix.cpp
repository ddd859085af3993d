/*
 * Reports stop signals, standard input and wake-ups through one poll over a signalfd, standard
 * input and an eventfd. CatchStopRequests blocks SIGINT and SIGTERM so that they stay pending for
 * the signalfd that Open creates. Wait reports every source that poll found ready. Wake bumps the
 * eventfd from any thread.
 */
#include "platform/Console.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{
// The set that CatchStopRequests blocks and Open's signalfd reads; if the two differ, a blocked
// signal stays pending and is never reported.
sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}
} // namespace

// Blocked before any thread exists, so every thread inherits the mask and the signals reach
// only the watch's signalfd.
void CatchStopRequests()
{
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

struct CConsoleWatch::SState
{
    int signals = -1;
    int wake = -1;
    // Cleared when a read reports the end; Wait then polls -1 instead, which poll skips, so a
    // closed input cannot wake every Wait with a hang-up.
    bool stdinOpen = true;

    ~SState()
    {
        for (const int fd : {signals, wake})
        {
            if (fd >= 0)
                close(fd);
        }
    }
};

CConsoleWatch::CConsoleWatch() : m_state(std::make_shared<SState>()) {}

CConsoleWatch::~CConsoleWatch() = default;

bool CConsoleWatch::Open(std::string& error)
{
    const sigset_t signals = StopSignals();
    // Non-blocking, so a read after poll cannot hang if the signal was already taken.
    m_state->signals = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_state->signals < 0)
    {
        error = "cannot watch SIGINT and SIGTERM";
        return false;
    }
    m_state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_state->wake < 0)
    {
        error = "cannot create an eventfd";
        return false;
    }
    return true;
}

CConsoleWatch::SWakeup CConsoleWatch::Wait(uint32_t timeoutMs)
{
    SWakeup wakeup;
    SState& state = *m_state;
    pollfd fds[3] = {{state.signals, POLLIN, 0},
                     {state.stdinOpen ? STDIN_FILENO : -1, POLLIN, 0},
                     {state.wake, POLLIN, 0}};
    // A failed poll (EINTR included) returns an empty wakeup, the same as a timeout.
    if (poll(fds, 3, static_cast<int>(timeoutMs)) < 0)
        return wakeup;
    if (fds[2].revents & POLLIN)
    {
        uint64_t count = 0;
        // One read returns the sum of all Wake calls and resets it to zero, so three Wakes before
        // a Wait are reported as one.
        wakeup.woken = read(state.wake, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }
    if (fds[0].revents & POLLIN)
    {
        signalfd_siginfo info{};
        // Reads one signal per Wait; a second pending signal keeps the signalfd readable for the
        // next Wait. Only SIGINT and SIGTERM are in the set.
        if (read(state.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            wakeup.stopRequest = info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
    }
    // Hang-up and error are read too, so a closed pipe yields 0 and is seen as the end.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
    {
        char buffer[4096];
        ssize_t n = 0;
        do
            n = read(STDIN_FILENO, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
        // A read error other than EINTR also ends the input.
        if (n > 0)
            wakeup.input.assign(buffer, static_cast<size_t>(n));
        else
        {
            // End of input, or a terminal that went away.
            state.stdinOpen = false;
            wakeup.inputEnded = true;
        }
    }
    return wakeup;
}

void CConsoleWatch::Wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_state->wake, &one, sizeof one);
}
