// The life of a session across connections: one CONNECT per connection and its bounded
// CONNACK wait, refusals, the connection generation that keeps everything of a lost
// connection away from the next one, the carry-over of unacknowledged writes, Close and Open,
// and identifiers that never collide with messages in flight.
#include "SessionTestSupport.h"
#include "mqtt/MQTTStack.h"
#include "support/TestHelpers.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// Adds to the shared fixture a view of what left the link, reduced to the connection and the
// packet type, so a test can tell which connection each packet went out on.
class SessionTest : public SessionFixture
{
protected:
    // Each element: the connection a packet left on, and its type.
    std::vector<std::pair<uint32_t, uint8_t>> SentTypes()
    {
        std::vector<std::pair<uint32_t, uint8_t>> types;
        // The MQTT packet type is the high nibble of the first byte: the CONNECT header 0x10
        // shifted right by 4 gives type 1.
        for (const SSentPacket& sent : link.SentWithConnection())
            types.emplace_back(sent.connection, uint8_t(sent.bytes[0] >> 4));
        return types;
    }
};

bool IsConnect(const Bytes& packet)
{
    // Only the first byte is checked: 0x10 is a CONNECT header with no flags. The emptiness test
    // keeps an empty packet from being read at index 0.
    return !packet.empty() && packet[0] == 0x10;
}

// Every connection that carried a packet carried exactly one CONNECT, and carried it first.
void ExpectConnectFirstOnEveryConnection(const std::vector<SSentPacket>& sent)
{
    // Collects the first byte of every sent packet per connection, in send order, so front() is
    // whatever opened that connection.
    std::map<uint32_t, std::vector<uint8_t>> firstBytes;
    for (const SSentPacket& packet : sent)
        firstBytes[packet.connection].push_back(packet.bytes.at(0));
    // A connection that starts with CONNECT but sends another one later fails the count. A
    // connection whose first packet is something else fails the front() check.
    for (const auto& [connection, bytes] : firstBytes)
    {
        SCOPED_TRACE(testing::Message() << "connection " << connection);
        EXPECT_EQ(bytes.front(), 0x10);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), uint8_t(0x10)), 1);
    }
}

TEST_F(SessionTest, ConnectIsSentOncePerConnection)
{
    SMQTTSessionSettings settings;
    // The CONNACK wait is bounded at 5000 ms, counted from the CONNECT sent at tick 0.
    settings.connAckTimeoutMs = 5000;
    Make(settings);
    // CheckSession returns false while no session is accepted. On a live link, the first call
    // sends the CONNECT. The 4 is the same value StackTest passes to MQTTEncodeConnect to build
    // the expected CONNECT.
    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    ASSERT_EQ(link.Count(), 1u);
    EXPECT_TRUE(IsConnect(link.Last()));

    // A second CONNECT on the same connection is a protocol violation: the wait goes on.
    for (const uint32_t tick : {500u, 1000u, 4999u})
    {
        SCOPED_TRACE(tick);
        now = tick;
        EXPECT_FALSE(stack->CheckSession(true, 4, now));
        EXPECT_EQ(link.Count(), 1u);
        EXPECT_THAT(link.Drops(), IsEmpty());
    }

    // The bound is inclusive: at 4999 the session still waits, but at exactly 5000 it drops
    // connection 0 and reports NoConnAck with the bound as its text.
    now = 5000;
    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    EXPECT_EQ(link.Count(), 1u) << "the bound ends the connection, not the CONNECT wait";
    EXPECT_THAT(link.Drops(), ElementsAre(0u));
    EXPECT_THAT(link.Events(), ElementsAre(SSessionEvent{EMQTTSessionEvent::NoConnAck, "5000"}));
    EXPECT_TRUE(logger->Has("No CONNACK within 5000 ms, closing the connection"));

    // The next connection gets its own CONNECT at once; a CONNACK before it answers nothing.
    link.Forget();
    // OnLinkDown moves to connection 1. Receive stamps the CONNACK with that connection, but no
    // CONNECT has gone out on it yet, so it is not taken as acceptance and reports nothing.
    stack->OnLinkDown();
    Receive(CONNACK_ACCEPTED);
    EXPECT_FALSE(stack->IsConnected());
    EXPECT_THAT(link.Events(), IsEmpty());
    now = 5100;
    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    // The new CONNECT leaves on connection 1 at tick 5100, and the keep-alive reference restarts
    // from that tick.
    EXPECT_THAT(SentTypes(), ElementsAre(std::pair<uint32_t, uint8_t>{1u, MQTT_CONNECT}));
    EXPECT_EQ(stack->KeepAliveReference(), 5100u);
}

// A CONNACK return code paired with the text the session reports and logs for it. Code 7 has no
// named meaning and gets the generic text.
struct RefusalCase
{
    uint8_t code;
    const char* text;
};

TEST_F(SessionTest, RefusedConnAckIsReportedAndNoNewConnectFollowsOnThatConnection)
{
    const std::vector<RefusalCase> cases = {
        {1, "Connection Refused, unacceptable protocol version!"},
        {2, "Connection Refused, identifier rejected!"},
        {3, "Connection Refused, server unavailable!"},
        {4, "Connection Refused, bad user name or password!"},
        {5, "Connection Refused, not authorized!"},
        {7, "Unknown Code 7!"},
    };
    for (const RefusalCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Each case starts at tick 0 on a fresh stack, so neither the CONNACK bound nor the
        // recorded counts carry from one case into the next.
        now = 0;
        Make({});
        link.Forget();
        logger->Forget();
        EXPECT_FALSE(stack->CheckSession(true, 4, now));
        // The CONNACK layout is type 0x20, remaining length 2, acknowledge flags 0, then the
        // refusal code.
        Receive({0x20, 0x02, 0x00, c.code});
        EXPECT_FALSE(stack->IsConnected());
        EXPECT_THAT(link.Events(), ElementsAre(SSessionEvent{EMQTTSessionEvent::Refused, c.text}));
        EXPECT_TRUE(logger->Has(std::string("ConnAck Result = ") + c.text));

        // Even 20 s of session checks after the refusal send no second CONNECT on the refused
        // connection.
        for (const uint32_t tick : {500u, 1000u, 9999u, 10000u, 20000u})
        {
            now = tick;
            EXPECT_FALSE(stack->CheckSession(true, 4, now));
        }
        EXPECT_EQ(link.Count(), 1u) << "only the first CONNECT";
        EXPECT_EQ(stack->DoPublish("t", "v", 0), IO_E_NOT_CONNECTED);
        // The broker closes after a refusal; should it not, the bound closes the link, and
        // the refusal is the one report.
        EXPECT_THAT(link.Drops(), Not(IsEmpty()));
        EXPECT_EQ(link.Events().size(), 1u);

        // Only a new connection lifts the refusal: its CONNECT is the second packet recorded in
        // this case.
        stack->OnLinkDown();
        EXPECT_FALSE(stack->CheckSession(true, 4, now));
        EXPECT_EQ(link.Count(), 2u);
        EXPECT_TRUE(IsConnect(link.Last()));
    }
}

struct StalePacketCase
{
    const char* name;
    bool acceptFirst; // the lost connection had an accepted session
    Bytes wire;
};

TEST_F(SessionTest, PacketsReadBeforeTheLinkWentDownAreIgnored)
{
    // Each wire is a packet the lost connection might have read: the acknowledgements, PUBLISH at
    // each QoS, a peer PINGREQ and SUBSCRIBE, and DISCONNECT. Any of them would act on an accepted
    // session if it were taken up.
    const std::vector<StalePacketCase> cases = {
        {"CONNACK", false, CONNACK_ACCEPTED},
        {"CONNACK with session present", false, CONNACK_SESSION_PRESENT},
        {"SUBACK", true, {0x90, 0x03, 0x00, 0x01, 0x00}},
        {"UNSUBACK", true, {0xB0, 0x02, 0x00, 0x01}},
        {"PUBLISH QoS 0", true, Concat({{0x30, 0x04}, Field("t"), Text("0")})},
        {"PUBLISH QoS 1", true, Concat({{0x32, 0x06}, Field("t"), {0x00, 0x05}, Text("1")})},
        {"PUBLISH QoS 2", true, Concat({{0x34, 0x06}, Field("t"), {0x00, 0x06}, Text("2")})},
        {"PUBREC of a held write", true, {0x50, 0x02, 0x00, 0x01}},
        {"PUBREL", true, {0x62, 0x02, 0x00, 0x09}},
        {"PINGREQ", true, {0xC0, 0x00}},
        {"SUBSCRIBE", true, Concat({{0x82, 0x06, 0x00, 0x05}, Field("a"), {0}})},
        {"DISCONNECT", true, DISCONNECT},
    };
    for (const StalePacketCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        now = 0;
        Make({});
        // Granting "a" means the stale SUBSCRIBE would get an answer, so the silence checked below
        // comes from the stale connection and not from a refusal.
        sinks.Grant("a", 0);
        if (c.acceptFirst)
        {
            // Cases that need a session get a QoS 2 write held under identifier 1, so the stale
            // PUBREC for identifier 1 has a record it would otherwise advance.
            Accept();
            ASSERT_EQ(stack->DoPublish("w", "v", 2), S_OK);
        }
        else
        {
            EXPECT_FALSE(stack->CheckSession(true, 4, now));
        }
        // The packet is stamped with the connection it was read on. It is only worked off after
        // OnLinkDown has moved the stack to the next connection.
        const uint32_t lost = stack->Connection();
        ASSERT_EQ(stack->Enqueue(Received(c.wire, now, lost)), S_OK);
        stack->OnLinkDown();
        // This call sends the new connection's CONNECT. The Forget right after it leaves only what
        // the stale packet might cause.
        EXPECT_FALSE(stack->CheckSession(true, 4, now));
        link.Forget();
        const size_t subAcks = sinks.SubAcks().size();
        const size_t messages = sinks.Messages().size();

        // Process works off the stale packet that Enqueue queued before the link went down.
        stack->Process(now);
        EXPECT_THAT(link.Sent(), IsEmpty());
        EXPECT_THAT(link.Drops(), IsEmpty());
        EXPECT_THAT(link.Events(), IsEmpty());
        EXPECT_FALSE(stack->IsConnected());
        EXPECT_EQ(sinks.SubAcks().size(), subAcks);
        EXPECT_EQ(sinks.Messages().size(), messages);
        EXPECT_THAT(sinks.UnsubAcks(), IsEmpty());
        EXPECT_EQ(stack->IncomingQoS2Count(), 0u);

        // The CONNACK of the new connection is the one that counts.
        Receive(CONNACK_ACCEPTED);
        EXPECT_TRUE(stack->IsConnected());
    }
}

TEST_F(SessionTest, NothingButConnectLeavesBeforeTheNextConnAck)
{
    Accept();
    // Builds up work in every store: w/1 takes identifier 1, w/2 takes 2 and w/3 takes 3. The
    // PUBREC for 3 turns w/3 into a pending PUBREL, and the incoming QoS 2 PUBLISH under
    // identifier 7 is held.
    ASSERT_EQ(stack->DoPublish("w/1", "a", 1), S_OK);
    ASSERT_EQ(stack->DoPublish("w/2", "b", 2), S_OK);
    ASSERT_EQ(stack->DoPublish("w/3", "c", 2), S_OK);
    Receive({0x50, 0x02, 0x00, 0x03}); // w/3 waits for its PUBCOMP
    Receive(Concat({{0x34, 0x06}, Field("i"), {0x00, 0x07}, Text("x")}));
    // Only the link goes down here; OnSessionLost is not called.
    stack->OnLinkDown();
    link.Forget();
    logger->Forget();

    const std::vector<std::string> topics = {"s/1"};
    bool beforeSendRan = false;
    // SubscribeAndUnsubscribeBatches shows this callback runs before the packet is sent. So it
    // must not run at all while nothing may be sent.
    auto markBeforeSend = [&](uint16_t) { beforeSendRan = true; };
    // Each named by what it would send inside a session.
    const std::vector<std::pair<const char*, std::function<void()>>> attempts = {
        {"QoS 0 write", [&] { EXPECT_EQ(stack->DoPublish("t", "v", 0), IO_E_NOT_CONNECTED); }},
        {"QoS 1 write", [&] { EXPECT_EQ(stack->DoPublish("t", "v", 1), IO_E_NOT_CONNECTED); }},
        {"QoS 2 write", [&] { EXPECT_EQ(stack->DoPublish("t", "v", 2), IO_E_NOT_CONNECTED); }},
        {"binary write", [&] { EXPECT_EQ(stack->PublishBinary("t", "v"), IO_E_NOT_CONNECTED); }},
        {"SUBSCRIBE", [&] { EXPECT_EQ(stack->SendSubscribe(topics, markBeforeSend), E_FAIL); }},
        {"UNSUBSCRIBE", [&] { EXPECT_EQ(stack->SendUnsubscribe(topics, markBeforeSend), E_FAIL); }},
        {"PINGRESP",
         [&] {
             Receive({0xC0, 0x00});
         }},
        {"PUBACK",
         [&] {
             Receive(Concat({{0x32, 0x06}, Field("i"), {0x00, 0x08}, Text("x")}));
         }},
        {"PUBREC",
         [&] {
             Receive(Concat({{0x34, 0x06}, Field("i"), {0x00, 0x09}, Text("x")}));
         }},
        {"PUBREL",
         [&] {
             // This is a PUBREC for identifier 2, which inside a session would make the stack send
             // PUBREL for w/2.
             Receive({0x50, 0x02, 0x00, 0x02});
         }},
        {"PUBCOMP",
         [&] {
             // This is a PUBREL for identifier 7, which inside a session would release the held
             // incoming message with a PUBCOMP.
             Receive({0x62, 0x02, 0x00, 0x07});
         }},
        {"SUBACK",
         [&] {
             // A peer SUBSCRIBE, which inside a session would be answered with a SUBACK.
             Receive(Concat({{0x82, 0x06, 0x00, 0x05}, Field("a"), {0}}));
         }},
        {"UNSUBACK",
         [&] {
             Receive(Concat({{0xA2, 0x05, 0x00, 0x05}, Field("a")}));
         }},
        {"retransmission", [&] { EXPECT_THAT(At(30000), IsEmpty()); }},
    };
    for (const auto& [name, attempt] : attempts)
    {
        SCOPED_TRACE(name);
        attempt();
        EXPECT_THAT(link.Sent(), IsEmpty());
    }
    EXPECT_FALSE(beforeSendRan);
    EXPECT_TRUE(logger->Has("Publish Failed, not connected!"));

    // Only now does CheckSession send the CONNECT. It is the one packet on connection 1, with
    // nothing queued ahead of it.
    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    EXPECT_THAT(SentTypes(), ElementsAre(std::pair<uint32_t, uint8_t>{1u, MQTT_CONNECT}));
}

TEST_F(SessionTest, EveryConnectionStartsWithConnect)
{
    for (const bool useSession : {false, true})
    {
        SCOPED_TRACE(useSession ? "session kept" : "clean session");
        now = 0;
        SMQTTSessionSettings settings;
        settings.connect.useSession = useSession;
        Make(settings);
        link.Forget();
        // Accept sends the CONNECT on connection 0, and each of the 20 rounds below opens one more
        // connection.
        Accept(useSession ? CONNACK_SESSION_PRESENT : CONNACK_ACCEPTED);
        for (int reconnect = 0; reconnect < 20; ++reconnect)
        {
            // The QoS alternates 1, 2, 1, 2, so each round leaves one unacknowledged write in one
            // of the two outgoing stores.
            ASSERT_EQ(stack->DoPublish("w", std::to_string(reconnect), uint8_t(1 + reconnect % 2)), S_OK);
            const uint32_t lost = stack->Connection();
            // A PINGREQ and a SUBACK read on the connection about to be lost. Answering either on
            // the next connection would put a packet ahead of its CONNECT.
            ASSERT_EQ(stack->Enqueue(Received({0xC0, 0x00}, now, lost)), S_OK);
            ASSERT_EQ(stack->Enqueue(Received({0x90, 0x03, 0x00, 0x01, 0x00}, now, lost)), S_OK);
            LoseLink();
            // Everything the session could send on its own is due now.
            now += CMQTTStack::RETRANSMIT_AGE_MS;
            // Between the loss and the new CONNACK, writes are refused, and the PINGREQ received
            // below goes unanswered.
            EXPECT_EQ(stack->DoPublish("w", "late", 1), IO_E_NOT_CONNECTED);
            Receive({0xC0, 0x00});
            EXPECT_FALSE(stack->CheckSession(true, 4, now));
            Receive(useSession ? CONNACK_SESSION_PRESENT : CONNACK_ACCEPTED);
            ASSERT_TRUE(stack->IsConnected());
        }
        // Twenty losses, starting from connection 0, end on connection 20.
        EXPECT_EQ(stack->Connection(), 20u);
        ExpectConnectFirstOnEveryConnection(link.SentWithConnection());
        // The writes nobody acknowledged went out again on every new connection.
        EXPECT_EQ(stack->OutgoingQoS1Count() + stack->OutgoingQoS2Count(), 20u);
    }
}

TEST(SessionThreadTest, ConcurrentWritesNeverPrecedeConnect)
{
    CRecordingLink link;
    CRecordingSinks sinks(link);
    // No clock is passed here, so the session checks take their tick from stack.Now(), and the
    // stack's own thread works off the queue.
    CMQTTStack stack(link, nullptr, SMQTTSessionSettings{});
    link.Attach(&stack);
    stack.SetSinks(&sinks, &sinks);
    ASSERT_EQ(stack.Start(), S_OK);

    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    // The writer publishes QoS 0 in a tight loop. Writes outside a session fail, and any that
    // succeed must land after their connection's CONNECT.
    std::thread writer(
        [&]
        {
            while (!done.load())
            {
                if (SUCCEEDED(stack.DoPublish("w", "v", 0)))
                    ++written;
                std::this_thread::yield();
            }
        });
    for (int reconnect = 0; reconnect < 20; ++reconnect)
    {
        stack.CheckSession(true, 4, stack.Now());
        // The CONNACK is stamped with the connection that just got its CONNECT, so the stack
        // thread accepts it.
        ASSERT_EQ(stack.Enqueue(Received(CONNACK_ACCEPTED, 0, stack.Connection())), S_OK);
        ASSERT_TRUE(WaitUntil([&] { return stack.IsConnected(); }));
        const int before = written.load();
        // Waits for at least one successful write in this session, so each connection carries
        // writes that raced the CONNECT.
        ASSERT_TRUE(WaitUntil([&] { return written.load() > before; }));
        // A PINGREQ queued on the connection about to end. Its PINGRESP must not appear on the
        // next connection before that connection's CONNECT.
        ASSERT_EQ(stack.Enqueue(Received({0xC0, 0x00}, 0, stack.Connection())), S_OK);
        stack.OnLinkDown();
        stack.OnSessionLost();
    }
    done.store(true);
    writer.join();
    stack.Stop();
    ExpectConnectFirstOnEveryConnection(link.SentWithConnection());
}

TEST_F(SessionTest, RetransmissionRunsOnlyInsideAnAcceptedSession)
{
    Accept();
    ASSERT_EQ(stack->DoPublish("w/1", "a", 1), S_OK);
    ASSERT_EQ(stack->DoPublish("w/2", "b", 2), S_OK);
    // LoseLink ends the session as well as the link, so the two writes become carry-over
    // candidates.
    LoseLink();
    // A long outage: more passes than a QoS 2 message has retransmissions.
    for (uint32_t tick = 20000; tick <= 80000; tick += CMQTTStack::RETRANSMIT_BEAT_MS)
    {
        SCOPED_TRACE(tick);
        EXPECT_THAT(At(tick), IsEmpty());
        EXPECT_THAT(link.Drops(), IsEmpty());
    }

    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    // At 90000 the writes are far past their retransmit age, yet the session is not accepted, so
    // nothing is resent.
    EXPECT_THAT(At(90000), IsEmpty()) << "CONNECT sent, no CONNACK yet";
    Receive(CONNACK_ACCEPTED);
    // At(90000) cleared the record, so this count holds only what acceptance sent.
    EXPECT_EQ(link.Count(), 2u) << "the carried-over writes";

    EXPECT_THAT(At(100000), IsEmpty()) << "stamped again when carried over";
    // These are the expected resends, carrying DUP (0x08): 0x32 becomes 0x3A for QoS 1 and 0x34
    // becomes 0x3C for QoS 2. The remaining length 8 is 2+3 for the topic, 2 for the identifier
    // and 1 for the payload.
    const Bytes qos1 = Concat({{0x3A, 0x08}, Field("w/1"), {0x00, 0x01}, Text("a")});
    const Bytes qos2 = Concat({{0x3C, 0x08}, Field("w/2"), {0x00, 0x02}, Text("b")});
    // The outage cost the QoS 2 message none of its retransmissions.
    for (const uint32_t tick : {110000u, 120000u, 130000u, 140000u})
    {
        SCOPED_TRACE(tick);
        EXPECT_THAT(At(tick), ElementsAre(qos1, qos2));
    }
    // Counting the send at 90000 plus the four resends, the QoS 2 message has gone out five times.
    // At 150000 the session ends with DISCONNECT, as in StackTest after five sends.
    EXPECT_THAT(At(150000), ElementsAre(DISCONNECT));
}

// The bytes expected after acceptance: the first byte of each resent write, what the third write
// has become, and how many incoming QoS 2 records remain.
struct CarryOverCase
{
    const char* name;
    bool useSession;
    Bytes connAck;
    uint8_t qos1First;
    uint8_t qos2First;
    Bytes pubRelState; // what the write whose PUBREC had arrived becomes
    // Incoming QoS 2 records still held once the new CONNACK is processed.
    size_t heldIncoming;
};

TEST_F(SessionTest, UnacknowledgedWritesAreCarriedOverToTheNextSession)
{
    // w/3 sent again as a fresh QoS 2 PUBLISH without DUP: the PUBREC it had received is not
    // carried into a session the broker does not have.
    const Bytes republished = Concat({{0x34, 0x08}, Field("w/3"), {0x00, 0x03}, Text("c")});
    const std::vector<CarryOverCase> cases = {
        // A new session knows nothing of them: new messages, from the first step.
        {"clean session", false, CONNACK_ACCEPTED, 0x32, 0x34, republished, 0},
        {"session asked for, broker has none", true, CONNACK_ACCEPTED, 0x32, 0x34, republished, 0},
        // The broker kept the session: retransmissions, each from the step it had reached.
        {"session kept", true, CONNACK_SESSION_PRESENT, 0x3A, 0x3C, {0x62, 0x02, 0x00, 0x03}, 1},
    };
    for (const CarryOverCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        now = 0;
        SMQTTSessionSettings settings;
        settings.connect.useSession = c.useSession;
        Make(settings);
        Accept(c.connAck);
        ASSERT_EQ(stack->DoPublish("w/1", "a", 1), S_OK);
        ASSERT_EQ(stack->DoPublish("w/2", "b", 2), S_OK);
        ASSERT_EQ(stack->DoPublish("w/3", "c", 2), S_OK);
        // This PUBREC for identifier 3 moves w/3 to its PUBREL step before the loss.
        Receive({0x50, 0x02, 0x00, 0x03});
        Receive(Concat({{0x34, 0x06}, Field("i"), {0x00, 0x07}, Text("x")}));
        ASSERT_EQ(stack->IncomingQoS2Count(), 1u);

        // At 1000 every write is younger than the carry-over age, so none is given up.
        now = 1000;
        LoseLink();
        EXPECT_FALSE(stack->CheckSession(true, 4, now));
        link.Forget();
        Receive(c.connAck);
        EXPECT_THAT(link.Sent(),
                    ElementsAre(Concat({{c.qos1First, 0x08}, Field("w/1"), {0x00, 0x01}, Text("a")}),
                                Concat({{c.qos2First, 0x08}, Field("w/2"), {0x00, 0x02}, Text("b")}),
                                c.pubRelState));
        // A session the broker did not keep drops the held incoming message 7. A kept session
        // holds it for the broker's PUBREL.
        EXPECT_EQ(stack->IncomingQoS2Count(), c.heldIncoming);

        // They complete in the new session as usual.
        link.Forget();
        // The PUBACK ends w/1, and the PUBRECs for 2 and 3 are answered with PUBRELs in every
        // case. In the kept case, w/3 already sent its PUBREL and sends it again.
        Receive({0x40, 0x02, 0x00, 0x01});
        Receive({0x50, 0x02, 0x00, 0x02});
        Receive({0x50, 0x02, 0x00, 0x03});
        EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0x62, 0x02, 0x00, 0x02}, Bytes{0x62, 0x02, 0x00, 0x03}));
        // The PUBCOMPs for 2 and 3 empty both outgoing stores.
        Receive({0x70, 0x02, 0x00, 0x02});
        Receive({0x70, 0x02, 0x00, 0x03});
        EXPECT_EQ(stack->OutgoingQoS1Count() + stack->OutgoingQoS2Count(), 0u);
    }
}

TEST_F(SessionTest, CarriedOverWritesTooOldAreGivenUp)
{
    Accept();
    ASSERT_EQ(stack->DoPublish("w/old", "a", 1), S_OK);
    // w/old was stamped at 0 and w/young at CARRY_OVER_AGE_MS - 1000. At the loss, at
    // CARRY_OVER_AGE_MS, w/old has reached the age exactly and is given up, while w/young is 1000
    // ms short and is kept.
    now = CMQTTStack::CARRY_OVER_AGE_MS - 1000;
    ASSERT_EQ(stack->DoPublish("w/young", "b", 2), S_OK);
    now = CMQTTStack::CARRY_OVER_AGE_MS;
    LoseLink();
    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    link.Forget();
    Receive(CONNACK_ACCEPTED);
    // The clean session resends w/young as new: 0x34 without DUP. The remaining length 0x0C (12)
    // is 2+7 for the topic, 2 for the identifier and 1 for the payload.
    EXPECT_THAT(link.Sent(), ElementsAre(Concat({{0x34, 0x0C}, Field("w/young"), {0x00, 0x02}, Text("b")})));
    EXPECT_EQ(stack->OutgoingQoS1Count(), 0u);
    EXPECT_EQ(stack->OutgoingQoS2Count(), 1u);
    EXPECT_TRUE(logger->Has("Write to w/old given up: it was not acknowledged before the session was lost"));
    EXPECT_FALSE(
        logger->Has("Write to w/young given up: it was not acknowledged before the session was lost"));
}

TEST_F(SessionTest, CloseSendsDisconnectAsTheLastPacket)
{
    Accept();
    ASSERT_EQ(stack->DoPublish("w/1", "a", 1), S_OK);
    // An incoming QoS 2 message is held as well, so the PUBREL sent later in "answers" has
    // something it could complete.
    Receive(Concat({{0x34, 0x06}, Field("i"), {0x00, 0x07}, Text("x")}));
    link.Forget();
    stack->Close();
    EXPECT_THAT(link.Sent(), ElementsAre(DISCONNECT));
    EXPECT_TRUE(logger->Has("Disconnect Request"));
    EXPECT_FALSE(stack->IsConnected());

    const std::vector<std::string> topics = {"s/1"};
    const std::vector<std::pair<const char*, std::function<void()>>> afterwards = {
        {"write", [&] { EXPECT_EQ(stack->DoPublish("t", "v", 1), IO_E_NOT_CONNECTED); }},
        {"binary write", [&] { EXPECT_EQ(stack->PublishBinary("t", "v"), IO_E_NOT_CONNECTED); }},
        {"SUBSCRIBE", [&] { EXPECT_EQ(stack->SendSubscribe(topics, {}), E_FAIL); }},
        {"UNSUBSCRIBE", [&] { EXPECT_EQ(stack->SendUnsubscribe(topics, {}), E_FAIL); }},
        {"answers",
         [&]
         {
             Receive({0xC0, 0x00});
             Receive(Concat({{0x32, 0x06}, Field("i"), {0x00, 0x08}, Text("x")}));
             // A PUBREL for the held identifier 7, which inside a session would produce a PUBCOMP.
             Receive({0x62, 0x02, 0x00, 0x07});
         }},
        {"retransmission", [&] { stack->Process(now += CMQTTStack::RETRANSMIT_AGE_MS); }},
        {"keep-alive", [&] { EXPECT_FALSE(stack->CheckSession(true, 4, now)); }},
        {"Close again", [&] { stack->Close(); }},
        {"reconnect",
         [&]
         {
             stack->OnLinkDown();
             EXPECT_FALSE(stack->CheckSession(true, 4, now));
             Receive(CONNACK_ACCEPTED);
             EXPECT_FALSE(stack->IsConnected());
         }},
    };
    for (const auto& [name, action] : afterwards)
    {
        SCOPED_TRACE(name);
        action();
        // The record is not cleared inside this loop, so each step proves nothing was added after
        // the single DISCONNECT.
        EXPECT_THAT(link.Sent(), ElementsAre(DISCONNECT));
    }
}

// A setup step run before Close, and the packets Close alone is expected to send.
struct CloseCase
{
    const char* name;
    std::function<void()> before;
    std::vector<Bytes> expected; // sent by Close
};

TEST_F(SessionTest, CloseSendsDisconnectOnlyToABrokerThatHasOurConnect)
{
    const std::vector<CloseCase> cases = {
        {"link never up", [] {}, {}},
        // The broker reads CONNECT and DISCONNECT in order: the session it is about to accept
        // ends cleanly.
        {"CONNECT sent, CONNACK not yet", [this] { stack->CheckSession(true, 4, now); }, {DISCONNECT}},
        {"refused",
         [this]
         {
             stack->CheckSession(true, 4, now);
             // A refusal with code 5 (not authorized).
             Receive({0x20, 0x02, 0x00, 0x05});
         },
         {}},
        {"link lost after CONNECT",
         [this]
         {
             stack->CheckSession(true, 4, now);
             stack->OnLinkDown();
         },
         {}},
    };
    for (const CloseCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Make({});
        // before() runs on a fresh stack. The Forget after it leaves only what Close sends.
        c.before();
        link.Forget();
        stack->Close();
        EXPECT_THAT(link.Sent(), ElementsAreArray(c.expected));
        EXPECT_FALSE(stack->CheckSession(true, 4, now));
        Receive(CONNACK_ACCEPTED);
        EXPECT_FALSE(stack->IsConnected());
        EXPECT_THAT(link.Sent(), ElementsAreArray(c.expected)) << "nothing after Close";
    }
}

TEST_F(SessionTest, OpenAllowsANewSession)
{
    Accept();
    stack->Close();
    // The physical layer stops (its connection ends) and a new one starts.
    stack->OnLinkDown();
    // Open after Close lets CheckSession send a CONNECT on the new connection 1, and the CONNACK
    // that follows is accepted.
    stack->Open();
    link.Forget();
    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    EXPECT_THAT(SentTypes(), ElementsAre(std::pair<uint32_t, uint8_t>{1u, MQTT_CONNECT}));
    Receive(CONNACK_ACCEPTED);
    EXPECT_TRUE(stack->IsConnected());
    EXPECT_EQ(stack->DoPublish("t", "v", 0), S_OK);
    // The count is the CONNECT plus the QoS 0 write.
    EXPECT_EQ(link.Count(), 2u);
}

struct HeldIdCase
{
    const char* name;
    uint32_t advance; // identifiers taken before the records are stored
    std::vector<uint16_t> heldQoS1;
    std::vector<uint16_t> heldQoS2;
    std::vector<uint16_t> expected;
};

TEST_F(SessionTest, TakePacketIdSkipsIdentifiersHeldByOutgoingMessages)
{
    // In the wrap case, 65534 takes leave 65535 as the next identifier. With 65535 held, the
    // counter wraps to 1, which is also held, so the first free identifier is 2.
    const std::vector<HeldIdCase> cases = {
        {"none held", 0, {}, {}, {1, 2, 3}},
        {"held by QoS 1 writes", 0, {1, 2}, {}, {3, 4}},
        {"held by QoS 2 writes", 0, {}, {2, 4}, {1, 3, 5}},
        {"held on both sides of the wrap", 65534, {65535}, {1}, {2, 3}},
    };
    for (const HeldIdCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Make({});
        for (uint32_t i = 0; i < c.advance; ++i)
            stack->TakePacketId();
        for (const uint16_t id : c.heldQoS1)
            ASSERT_EQ(stack->StoreQoS1(std::make_unique<CMQTTPacket>(), id), S_OK);
        for (const uint16_t id : c.heldQoS2)
            ASSERT_EQ(stack->StoreQoS2(std::make_unique<CMQTTPacket>(), id), S_OK);
        std::vector<uint16_t> taken;
        for (size_t i = 0; i < c.expected.size(); ++i)
            taken.push_back(stack->TakePacketId());
        EXPECT_THAT(taken, ElementsAreArray(c.expected));
    }
}
} // namespace
