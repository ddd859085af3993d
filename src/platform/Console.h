// The console a command-line program runs in: requests to stop it (Ctrl+C; on POSIX also
// SIGINT and SIGTERM) and what is typed or piped on standard input, waited on together.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

// Call first in main, before any thread starts: from then on a stop request no longer ends
// the process at once but waits to be reported by a CConsoleWatch, and a write to a closed
// pipe or socket fails instead of ending the process.
void CatchStopRequests();

class CConsoleWatch
{
public:
    struct SWakeup
    {
        // What asked to stop ("SIGINT", "SIGTERM", "Ctrl+C", ...); empty when nothing did.
        std::string stopRequest;
        // Bytes read from standard input, not split into lines.
        std::string input;
        // Standard input has ended (reported once); it is not read any more.
        bool inputEnded = false;
        // Wake was called.
        bool woken = false;
    };

    CConsoleWatch();
    ~CConsoleWatch();
    CConsoleWatch(const CConsoleWatch&) = delete;
    CConsoleWatch& operator=(const CConsoleWatch&) = delete;

    // Starts watching; false with the reason in `error` when that is impossible.
    bool Open(std::string& error);
    // Waits at most `timeoutMs` for a stop request, input, or a Wake; reports all that
    // happened (nothing after a timeout).
    SWakeup Wait(uint32_t timeoutMs);
    // Ends the current or the next Wait. Safe from any thread.
    void Wake();

    struct SState;

private:
    std::shared_ptr<SState> m_state;
};
