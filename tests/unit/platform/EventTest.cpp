/*
 * Exercises CEvent and WaitForAny. Auto-reset events give up their signal on a successful wait,
 * while manual ones stay set until Reset. WaitForAny returns the index of the ready entry,
 * numbering events before sockets, or else WAIT_TIMEOUT_RESULT or WAIT_FAILED_RESULT. The
 * cross-thread cases start a CThread that calls Set, and the deadline only stops a wait that would
 * otherwise hang. The socket cases use SocketPair: its accepted end is watched while its
 * connecting end sends bytes or is closed.
 */
#include "platform/Event.h"

#include "platform/Net.h"
#include "platform/Thread.h"

#include <array>
#include <gtest/gtest.h>

namespace
{
// Generous bound for waits that must be woken by another thread; never reached when correct.
constexpr uint32_t kDeadlineMs = 10000;

// Both ends of a loopback TCP connection: `fds[0]` is watched, `fds[1]` writes or goes away.
struct SocketPair
{
    // Both ends start invalid, so the destructor skips any end that was never opened or that
    // CloseWriter already closed.
    SocketHandle fds[2] = {INVALID_SOCKET_HANDLE, INVALID_SOCKET_HANDLE};
    SocketPair()
    {
        SSocketAddress address;
        // Port 0 in the parsed address lets the system pick a free port, and NetLocalAddress then
        // writes the chosen port back into address so the connect below targets it.
        const SocketHandle listener = NetSocket(false, true);
        EXPECT_EQ(NetParseLiteral("127.0.0.1", false, 0, &address), EParseResult::Parsed);
        EXPECT_TRUE(NetBind(listener, address) && NetListen(listener, 1) &&
                    NetLocalAddress(listener, &address));
        fds[1] = NetSocket(false, true);
        // Only Connected passes, so a queued connection is waiting when NetAccept runs on the next
        // step.
        EXPECT_EQ(NetConnectStart(fds[1], address), EConnectStart::Connected);
        fds[0] = NetAccept(listener, nullptr);
        EXPECT_NE(fds[0], INVALID_SOCKET_HANDLE);
        // The listener serves just this one connection and is closed as soon as it has been
        // accepted.
        NetClose(listener);
    }
    ~SocketPair()
    {
        for (const SocketHandle s : fds)
        {
            if (s != INVALID_SOCKET_HANDLE)
                NetClose(s);
        }
    }
    void CloseWriter()
    {
        NetClose(fds[1]);
        // Marking the end invalid keeps the destructor from closing the same handle a second time.
        fds[1] = INVALID_SOCKET_HANDLE;
    }
};
} // namespace

TEST(Event, ResetModes)
{
    struct Case
    {
        CEvent::EReset mode;
        bool initiallySet;
        bool firstWait;
        bool secondWait;
    };
    // Each row gives the results of two zero-timeout waits in a row; Wait(0) only polls, so an
    // unset event returns false without blocking.
    const Case cases[] = {
        {CEvent::EReset::Auto, false, false, false},
        {CEvent::EReset::Auto, true, true, false}, // a wait consumes the signal
        {CEvent::EReset::Manual, false, false, false},
        {CEvent::EReset::Manual, true, true, true}, // stays set until Reset
    };
    for (const Case& c : cases)
    {
        CEvent e(c.mode, c.initiallySet);
        ASSERT_TRUE(e.IsValid());
        EXPECT_EQ(e.Wait(0), c.firstWait);
        EXPECT_EQ(e.Wait(0), c.secondWait);
    }
}

TEST(Event, SetTwiceIsOneSignalAndResetClears)
{
    // The default event behaves as auto-reset: two Sets before any wait leave one signal, so only
    // the first poll succeeds.
    CEvent autoEvent;
    autoEvent.Set();
    autoEvent.Set();
    EXPECT_TRUE(autoEvent.Wait(0));
    EXPECT_FALSE(autoEvent.Wait(0));

    CEvent manual(CEvent::EReset::Manual);
    manual.Set();
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));
}

TEST(Event, WaitIsWokenBySetFromAnotherThread)
{
    CEvent go;
    CThread setter;
    // The lambda captures by reference, and the Set it makes is what ends the wait below;
    // kDeadlineMs only bounds the wait if Set never comes.
    ASSERT_TRUE(setter.Start([&] { go.Set(); }));
    EXPECT_TRUE(go.Wait(kDeadlineMs));
}

TEST(Event, WaitForAnyReportsTheSignalledEventAndConsumesOnlyIt)
{
    CEvent first, second;
    std::array<CEvent*, 2> events = {&first, &second};
    second.Set();
    // Only second is set, so index 1 comes back and its signal is consumed, which makes the next
    // poll time out.
    EXPECT_EQ(WaitForAny(events, {}, 0), 1);
    EXPECT_EQ(WaitForAny(events, {}, 0), WAIT_TIMEOUT_RESULT);

    first.Set();
    second.Set();
    // With both set, one call reports only the lowest index and consumes only that event, leaving
    // second for the next call.
    EXPECT_EQ(WaitForAny(events, {}, 0), 0); // lowest index first
    EXPECT_EQ(WaitForAny(events, {}, 0), 1);
}

TEST(Event, WaitForAnyWatchesSockets)
{
    SocketPair pair;
    CEvent stop;
    std::array<CEvent*, 1> events = {&stop};
    // The third field is the ready mask that WaitForAny fills in; since events are numbered first,
    // this socket answers as index 1.
    std::array<SocketWait, 1> sockets = {SocketWait{pair.fds[0], POLL_READABLE, 0}};

    EXPECT_EQ(WaitForAny(events, sockets, 0), WAIT_TIMEOUT_RESULT);

    ASSERT_EQ(NetSend(pair.fds[1], "x", 1), 1);
    EXPECT_EQ(WaitForAny(events, sockets, kDeadlineMs), 1);
    EXPECT_TRUE(sockets[0].ready & POLL_READABLE);

    // A pending stop wins over readable bytes.
    stop.Set();
    // The byte sent earlier is still unread, so the socket is still readable, yet index 0 comes
    // back.
    EXPECT_EQ(WaitForAny(events, sockets, kDeadlineMs), 0);
}

TEST(Event, WaitForAnyReportsAClosedPeer)
{
    SocketPair pair;
    std::array<SocketWait, 1> sockets = {SocketWait{pair.fds[0], POLL_READABLE, 0}};
    pair.CloseWriter();
    // With no events the socket is index 0; a closed peer may set any bit in ready, so the check
    // only asks for a nonzero mask.
    EXPECT_EQ(WaitForAny({}, sockets, kDeadlineMs), 0);
    EXPECT_NE(sockets[0].ready, 0);
}

TEST(Event, WaitForAnyRejectsAMissingEvent)
{
    std::array<CEvent*, 1> events = {nullptr};
    // A null entry in the event list makes the call fail at once instead of waiting.
    EXPECT_EQ(WaitForAny(events, {}, 0), WAIT_FAILED_RESULT);
}
