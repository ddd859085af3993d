// The session's sends, handshakes, answers, identifiers, stores and retransmission inside an
// accepted session, driven with synthetic ticks.
#include "SessionTestSupport.h"
#include "mqtt/MQTTStack.h"
#include "support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A stack that starts without a session.
class StackSendTest : public SessionFixture
{
};

// A stack whose session is accepted on the first connection.
class StackTest : public SessionFixture
{
protected:
    // Every StackTest starts inside an accepted session with the link and log records cleared, so
    // each test sees only its own traffic.
    StackTest()
    {
        Accept();
        link.Forget();
        logger->Forget();
    }
};

// A QoS 2 PUBLISH on "a/b" with identifier 7.
Bytes QoS2Publish(const std::string& payload)
{
    // The remaining length is 7 + payload: 2+3 bytes for the topic "a/b" and 2 for identifier 7.
    // For payload "1" that is 8 (0x08).
    return Concat({{0x34, uint8_t(7 + payload.size())}, Field("a/b"), {0x00, 0x07}, Text(payload)});
}

TEST_F(StackSendTest, ConnectAndConnAckOpenTheSession)
{
    SMQTTSessionSettings settings;
    settings.connect.clientId = "c1";
    settings.connect.keepAliveSeconds = 300;
    Make(settings);
    now = 777;
    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    CBuffer connect;
    // The expected CONNECT is encoded from the same settings with protocol level 4, matching the
    // value passed to CheckSession.
    ASSERT_EQ(MQTTEncodeConnect(settings.connect, 4, connect), S_OK);
    EXPECT_THAT(link.Sent(), ElementsAre(ToBytes(connect)));
    EXPECT_TRUE(logger->Has("Connect Request"));
    EXPECT_EQ(stack->KeepAliveReference(), 777u);
    EXPECT_FALSE(stack->IsPingOutstanding());
    EXPECT_FALSE(stack->IsConnected());

    Receive(CONNACK_ACCEPTED);
    EXPECT_TRUE(stack->IsConnected());
    EXPECT_THAT(link.Events(),
                ElementsAre(SSessionEvent{EMQTTSessionEvent::Accepted, "Connection Accepted!"}));
    EXPECT_TRUE(logger->Has("Connection Ack"));
    EXPECT_TRUE(logger->Has("ConnAck Result = Connection Accepted!"));
    // Inside an accepted session CheckSession returns true, and this check, right after
    // acceptance, sends nothing more.
    EXPECT_TRUE(stack->CheckSession(true, 4, now));
    EXPECT_EQ(link.Count(), 1u);
}

// The session thread sleeps until the next check has work: only events wake it otherwise.
TEST_F(StackSendTest, NextCheckComesAtTheConnAckTimeOutThenAtTheKeepAliveDeadlines)
{
    SMQTTSessionSettings settings;
    settings.keepAliveSeconds = 10;
    settings.connAckTimeoutMs = 4000;
    Make(settings);
    now = 1000;
    // With the link down and no CONNECT sent, there is no deadline to wake for.
    EXPECT_EQ(stack->NextCheckInMs(false, now), WAIT_INFINITE);
    EXPECT_FALSE(stack->CheckSession(true, 4, now)); // CONNECT sent
    now = 2500;
    // The CONNECT went out at 1000 with a 4000 ms bound, so the CONNACK deadline is 5000, which is
    // 2500 ms after now.
    EXPECT_EQ(stack->NextCheckInMs(true, now), 2500u);
    // The keep-alive counts from the CONNECT at 1000, so the ping falls at 11000: 8500 ms after
    // 2500.
    Receive(CONNACK_ACCEPTED);
    EXPECT_EQ(stack->NextCheckInMs(true, now), 8500u); // the ping 10 s after the CONNECT
    now = 11000;
    EXPECT_TRUE(stack->CheckSession(true, 4, now)); // sends the ping
    ASSERT_TRUE(stack->IsPingOutstanding());
    EXPECT_EQ(stack->NextCheckInMs(true, now), 5000u); // its answer is due by 15 s
    stack->Close();
    // After Close, no check is ever scheduled.
    EXPECT_EQ(stack->NextCheckInMs(true, now), WAIT_INFINITE);
}

TEST_F(StackSendTest, NothingIsSentWhileTheLinkIsDown)
{
    // A check with the link reported down sends no CONNECT.
    EXPECT_FALSE(stack->CheckSession(false, 4, now));
    EXPECT_THAT(link.Sent(), IsEmpty());
}

struct PublishCase
{
    uint8_t qos;
    bool retain;
    uint8_t configuredQoS;
    Bytes expected;
    const char* log;
};

TEST_F(StackSendTest, PublishAtEachQoSWithAndWithoutRetain)
{
    // The first byte is 0x30 | QoS << 1 | retain; for example, QoS 1 with retain is 0x33. The
    // remaining length 7 is 2+3 for the topic and 2 for the payload, and 9 adds the identifier. A
    // requested QoS of 7 goes out at the configured QoS 1.
    const std::vector<PublishCase> cases = {
        {0, false, 0, Concat({{0x30, 7}, Field("t/1"), Text("on")}), "Publish QoS 0"},
        {0, true, 0, Concat({{0x31, 7}, Field("t/1"), Text("on")}), "Publish QoS 0"},
        {1, false, 0, Concat({{0x32, 9}, Field("t/1"), {0, 1}, Text("on")}), "Publish ID=1"},
        {1, true, 0, Concat({{0x33, 9}, Field("t/1"), {0, 1}, Text("on")}), "Publish ID=1"},
        {2, false, 0, Concat({{0x34, 9}, Field("t/1"), {0, 1}, Text("on")}), "Publish ID=1"},
        {2, true, 0, Concat({{0x35, 9}, Field("t/1"), {0, 1}, Text("on")}), "Publish ID=1"},
        {MQTT_QOS_CONFIGURED, false, 2, Concat({{0x34, 9}, Field("t/1"), {0, 1}, Text("on")}),
         "Publish ID=1"},
        {7, false, 1, Concat({{0x32, 9}, Field("t/1"), {0, 1}, Text("on")}), "Publish ID=1"},
    };
    for (const PublishCase& p : cases)
    {
        SCOPED_TRACE(testing::Message() << "qos " << int(p.qos) << " retain " << p.retain);
        SMQTTSessionSettings s;
        s.retain = p.retain;
        s.publishQoS = p.configuredQoS;
        Make(s);
        Accept();
        link.Forget();
        logger->Forget();
        ASSERT_EQ(stack->DoPublish("t/1", "on", p.qos), S_OK);
        EXPECT_THAT(link.Sent(), ElementsAre(p.expected));
        EXPECT_TRUE(logger->Has(p.log));
        // Only QoS 1 and 2 take an identifier.
        EXPECT_EQ(stack->PeekPacketId(), p.expected[0] & 0x06 ? 2 : 1);
        EXPECT_EQ(stack->OutgoingQoS1Count() + stack->OutgoingQoS2Count(), p.expected[0] & 0x06 ? 1u : 0u);
    }
}

TEST_F(StackSendTest, PublishRefusals)
{
    SMQTTSessionSettings invalid;
    // An invalid configured QoS only matters when a write asks for the configured QoS.
    invalid.publishQoS = 3;
    Make(invalid);

    // Outside a session, the not-connected refusal comes before any QoS check.
    EXPECT_EQ(stack->DoPublish("t", "x", 1), IO_E_NOT_CONNECTED);
    EXPECT_TRUE(logger->Has("Publish Failed, not connected!"));
    EXPECT_EQ(stack->PublishBinary("t", std::string("\x01\x02", 2)), IO_E_NOT_CONNECTED);

    Accept();
    link.Forget();
    EXPECT_EQ(stack->DoPublish("t", "x", MQTT_QOS_CONFIGURED), E_INVALIDARG);
    EXPECT_TRUE(logger->Has("Invalid QoS!!"));

    // A 65536-byte topic does not fit the 2-byte length field. It is refused before anything is
    // sent or an identifier is taken.
    EXPECT_EQ(stack->DoPublish(std::string(0x10000, 't'), "x", 1), E_INVALIDARG);
    EXPECT_EQ(link.Count(), 0u);
    EXPECT_EQ(stack->PeekPacketId(), 1) << "a refused message costs no identifier";

    // From here the link refuses sends with E_FAIL. DoPublish returns that result and logs the
    // topic.
    link.Refuse(E_FAIL);
    EXPECT_EQ(stack->DoPublish("t/9", "x", 0), E_FAIL);
    EXPECT_TRUE(logger->Has("Cannot Publish data to item t/9"));
}

TEST_F(StackSendTest, OversizedPayloadIsRefusedBeforeItIsSent)
{
    Accept();
    link.Forget();
    CBuffer payload;
    payload.At(MQTT_MAX_REMAINING_LENGTH) = 1; // one byte more than four length bytes can carry
    ASSERT_FALSE(payload.HasError());
    // The payload is one byte more than MQTT_MAX_REMAINING_LENGTH, even before the topic is
    // counted.
    EXPECT_EQ(stack->DoPublish(
                  "t", std::string_view(reinterpret_cast<const char*>(payload.Data()), payload.Length()), 1),
              E_FAIL);
    EXPECT_TRUE(logger->Has("Packet too large to send!"));
    EXPECT_EQ(link.Count(), 0u);
    // Although the write is QoS 1, the refused packet leaves no record for retransmission.
    EXPECT_EQ(stack->OutgoingQoS1Count(), 0u);
}

TEST_F(StackSendTest, PublishBinaryIsQoS0WithTheRawPayload)
{
    SMQTTSessionSettings s;
    s.retain = true;
    s.publishQoS = 2;
    Make(s);
    Accept();
    link.Forget();
    // Retain and publishQoS 2 are configured, yet the first byte is 0x31: QoS 0 with retain and no
    // identifier. The remaining length 6 is 2+1 for the topic and 3 raw bytes.
    ASSERT_EQ(stack->PublishBinary("f", std::string("\x00\xFF\x10", 3)), S_OK);
    EXPECT_THAT(link.Sent(), ElementsAre(Concat({{0x31, 6}, Field("f"), {0x00, 0xFF, 0x10}})));
    EXPECT_EQ(stack->PeekPacketId(), 1);
}

TEST_F(StackSendTest, SubscribeAndUnsubscribeBatches)
{
    SMQTTSessionSettings s;
    s.readQoS = 1;
    Make(s);
    Accept();
    link.Forget();
    const std::vector<std::string> topics = {"a/b", "c"};

    uint16_t recorded = 0;
    // 99 marks that the callback never ran. The callback stores the identifier and the send count
    // at the moment it runs.
    size_t sentBeforeRecord = 99;
    ASSERT_EQ(stack->SendSubscribe(topics,
                                   [&](uint16_t id)
                                   {
                                       recorded = id;
                                       sentBeforeRecord = link.Count();
                                   }),
              S_OK);
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(sentBeforeRecord, 0u);
    // 0x82 is SUBSCRIBE. The remaining length 12 is 2 for the identifier plus 2+3+1 and 2+1+1 for
    // the two topics, each followed by readQoS 1.
    EXPECT_THAT(link.Last(),
                ElementsAreArray(Concat({{0x82, 12, 0, 1}, Field("a/b"), {1}, Field("c"), {1}})));
    EXPECT_TRUE(logger->Has("Subscribe Request ID=1"));

    ASSERT_EQ(stack->SendUnsubscribe(topics, {}), S_OK);
    // UNSUBSCRIBE (0xA2) has no QoS bytes: 10 is 2 for the identifier plus 5 and 3 for the topics.
    // It takes identifier 2.
    EXPECT_THAT(link.Last(), ElementsAreArray(Concat({{0xA2, 10, 0, 2}, Field("a/b"), Field("c")})));
    EXPECT_TRUE(logger->Has("Unsubscribe Request ID=2"));

    // Both advance the counter even when the link refuses the packet; a batch the codec
    // refuses does not.
    link.Refuse(E_FAIL);
    EXPECT_EQ(stack->SendSubscribe(topics, {}), E_FAIL);
    // The refused SUBSCRIBE still took identifier 3, so 4 is next.
    EXPECT_EQ(stack->PeekPacketId(), 4);
    EXPECT_EQ(stack->SendSubscribe({}, {}), E_INVALIDARG);
    EXPECT_EQ(stack->SendUnsubscribe({}, {}), E_INVALIDARG);
    EXPECT_EQ(stack->PeekPacketId(), 4);
}

TEST_F(StackSendTest, IdentifiersWrapFrom65535ToOne)
{
    Accept();
    // Takes identifiers 1 through 65534, so the next write gets 65535 and the one after it wraps
    // to 1.
    for (uint32_t i = 1; i < 65535; ++i)
        ASSERT_EQ(stack->TakePacketId(), i);
    ASSERT_EQ(stack->DoPublish("t", "", 1), S_OK);
    // The remaining length 5 is 2+1 for the topic and the 2-byte identifier 0xFFFF, with an empty
    // payload.
    EXPECT_THAT(link.Last(), ElementsAreArray(Concat({{0x32, 5}, Field("t"), {0xFF, 0xFF}})));
    ASSERT_EQ(stack->DoPublish("t", "", 2), S_OK);
    EXPECT_THAT(link.Last(), ElementsAreArray(Concat({{0x34, 5}, Field("t"), {0x00, 0x01}})));
    EXPECT_EQ(stack->PeekPacketId(), 2);
}

TEST_F(StackTest, QoS2IsDeliveredOnceAtPubRel)
{
    Receive(QoS2Publish("1"));
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0x50, 0x02, 0x00, 0x07}));
    EXPECT_TRUE(logger->Has("Publish Rec QoS 2 ID=7"));
    EXPECT_THAT(sinks.Messages(), IsEmpty());
    EXPECT_EQ(stack->IncomingQoS2Count(), 1u);

    // A repeat before PUBREL replaces the held copy and is answered again.
    link.Forget();
    Bytes repeat = QoS2Publish("2");
    // The same identifier 7 with DUP set and payload "2": a repeat of a message that is still
    // held.
    repeat[0] |= MQTT_FLAG_DUP;
    Receive(repeat);
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0x50, 0x02, 0x00, 0x07}));
    EXPECT_EQ(stack->IncomingQoS2Count(), 1u);
    EXPECT_THAT(sinks.Messages(), IsEmpty());

    link.Forget();
    Receive({0x62, 0x02, 0x00, 0x07});
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0x70, 0x02, 0x00, 0x07}));
    EXPECT_TRUE(logger->Has("Publish Complete QoS 2 ID = 7"));
    // Only the copy held at PUBREL is delivered, and the repeat's payload "2" had replaced "1".
    EXPECT_THAT(sinks.Messages(), ElementsAre("a/b=2"));
    EXPECT_EQ(stack->IncomingQoS2Count(), 0u);

    // A PUBREL for an identifier no longer held is still completed, and delivers nothing.
    link.Forget();
    Receive({0x62, 0x02, 0x00, 0x07});
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0x70, 0x02, 0x00, 0x07}));
    EXPECT_THAT(sinks.Messages(), ElementsAre("a/b=2"));
    EXPECT_TRUE(logger->Has("Publish Release QoS 2, part 2"));
}

TEST_F(StackTest, IncomingPublishByQoS)
{
    // A QoS 0 PUBLISH gets no acknowledgement.
    Receive(Concat({{0x30, 0x06}, Field("q0"), Text("xy")}));
    EXPECT_THAT(link.Sent(), IsEmpty());

    // The identifier bytes 0x01 0x02 give 258, echoed in the PUBACK.
    Receive(Concat({{0x32, 0x08}, Field("q1"), {0x01, 0x02}, Text("xy")}));
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0x40, 0x02, 0x01, 0x02}));
    EXPECT_TRUE(logger->Has("Publish Ack QoS 1 ID=258"));

    // QoS bits 3 are refused on arrival: neither acknowledged nor delivered.
    EXPECT_EQ(stack->Enqueue(Received(Concat({{0x36, 0x08}, Field("q3"), {0x01, 0x03}, Text("xy")}), now,
                                      stack->Connection())),
              E_INVALIDARG);
    // Processing adds nothing for the refused QoS 3 packet, since it never entered the queue.
    stack->Process(now);

    EXPECT_THAT(sinks.Messages(), ElementsAre("q0=xy", "q1=xy"));
    // The QoS 1 message reached the sink only after its PUBACK had gone out.
    EXPECT_THAT(sinks.SentAtDelivery(), ElementsAre(0u, 1u));
    EXPECT_EQ(link.Count(), 1u);
    EXPECT_TRUE(logger->Has("Data Publish"));
}

TEST_F(StackTest, OutgoingQoS1IsResentWithDupOnceTwentySecondsOld)
{
    ASSERT_EQ(stack->DoPublish("t", "v", 1), S_OK);
    const Bytes first = link.Last();
    EXPECT_EQ(first[0], 0x32);
    EXPECT_EQ(stack->OutgoingQoS1Count(), 1u);

    // The write was stamped at 0, so at 10000 it is only 10 s old.
    EXPECT_THAT(At(10000), IsEmpty()) << "10 s old: not yet";
    Bytes resent = first;
    resent[0] |= MQTT_FLAG_DUP;
    EXPECT_THAT(At(15000), IsEmpty()) << "between beats";
    // At 20000 the message is 20 s old and goes again as 0x3A, the original 0x32 with DUP.
    EXPECT_THAT(At(20000), ElementsAre(resent));
    EXPECT_THAT(At(30000), ElementsAre(resent)) << "every beat while unanswered";

    Receive({0x40, 0x02, 0x00, 0x01});
    EXPECT_EQ(stack->OutgoingQoS1Count(), 0u);
    EXPECT_THAT(At(40000), IsEmpty());
}

TEST_F(StackTest, OutgoingQoS2WithoutPubRecIsSentFiveTimesThenTheSessionDrops)
{
    ASSERT_EQ(stack->DoPublish("t", "v", 2), S_OK);
    Bytes dup = link.Last();
    dup[0] |= MQTT_FLAG_DUP;
    ASSERT_EQ(dup[0], 0x3C);
    // The original send at 0 plus DUP resends at 20 through 50 s make five sends. At 60 s the
    // session ends instead of sending a sixth.
    for (uint32_t tick : {20000u, 30000u, 40000u, 50000u})
    {
        SCOPED_TRACE(tick);
        EXPECT_THAT(At(tick), ElementsAre(dup));
    }
    EXPECT_THAT(link.Drops(), IsEmpty());
    EXPECT_THAT(At(60000), ElementsAre(DISCONNECT));
    EXPECT_THAT(link.Drops(), ElementsAre(stack->Connection()));
    EXPECT_FALSE(stack->IsConnected());
    EXPECT_EQ(stack->OutgoingQoS2Count(), 0u);

    // The session is over: DISCONNECT went once, and nothing follows on that connection; the
    // CONNACK of long ago is not reported missing.
    EXPECT_THAT(At(70000), IsEmpty());
    // The session has ended but no link-down notice came, so the check sends no CONNECT and
    // reports no missing CONNACK.
    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    EXPECT_THAT(link.Sent(), IsEmpty());
    EXPECT_THAT(link.Events(), IsEmpty());
}

TEST_F(StackTest, PubRecLeadsToPubRelAndItsRetransmission)
{
    ASSERT_EQ(stack->DoPublish("t", "v", 2), S_OK);
    // The PUBREC arrives at 5000 and restamps the record, so the PUBREL first reaches 20 s of age
    // at 25000 and is resent on the 30000 beat.
    now = 5000;
    link.Forget();
    Receive({0x50, 0x02, 0x00, 0x01});
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0x62, 0x02, 0x00, 0x01}));
    EXPECT_TRUE(logger->Has("Publish Rel QoS 2 ID=1"));

    EXPECT_THAT(At(20000), IsEmpty()) << "the PUBREL was stored again at 5 s";
    EXPECT_THAT(At(30000), ElementsAre(Bytes{0x62, 0x02, 0x00, 0x01})) << "PUBREL has no DUP form";

    Receive({0x70, 0x02, 0x00, 0x01});
    EXPECT_EQ(stack->OutgoingQoS2Count(), 0u);
    EXPECT_THAT(At(40000), IsEmpty());

    // A PUBREC nobody waits for is ignored.
    Receive({0x50, 0x02, 0x00, 0x09});
    EXPECT_THAT(link.Sent(), IsEmpty());
}

TEST_F(StackTest, HeldIncomingQoS2IsAnsweredAgainWhenOld)
{
    Receive(QoS2Publish("1"));
    EXPECT_THAT(At(10000), IsEmpty());
    // The message has been held since 0. At 20000 it is 20 s old and its PUBREC goes out again.
    EXPECT_THAT(At(20000), ElementsAre(Bytes{0x50, 0x02, 0x00, 0x07}));
}

TEST_F(StackTest, FailedPublishKeepsNoCopy)
{
    link.Refuse(E_FAIL);
    // Both writes go to the refusing link, so neither outgoing store keeps a record.
    EXPECT_EQ(stack->DoPublish("t", "v", 1), E_FAIL);
    EXPECT_EQ(stack->DoPublish("t", "v", 2), E_FAIL);
    EXPECT_EQ(stack->OutgoingQoS1Count(), 0u);
    EXPECT_EQ(stack->OutgoingQoS2Count(), 0u);
}

TEST_F(StackTest, UnsubAckIsPassedOnWithItsIdentifier)
{
    // The identifier bytes 0x01 0x09 give 265.
    Receive({0xB0, 0x02, 0x01, 0x09});
    EXPECT_THAT(sinks.UnsubAcks(), ElementsAre(0x0109));
    EXPECT_TRUE(logger->Has("Unsubscribe Ack From ID=265"));
}

TEST_F(StackTest, PeerSubscribeAndUnsubscribeAreAnswered)
{
    sinks.Grant("a", 1);
    // The SUBACK carries one code per pair, in order. "a" is granted 1. "bc" has no grant, so the
    // sink returns MQTT_SUBACK_FAILURE, the final 0x80. The empty topic never reaches the sink.
    Receive(Concat({{0x82, 0x0E, 0x00, 0x05}, Field("a"), {2}, Field(""), {1}, Field("bc"), {0}}));
    EXPECT_THAT(sinks.PeerSubscribed(), ElementsAre("a@2", "bc@0"));
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0x90, 0x05, 0x00, 0x05, 0x01, 0x00, 0x80}));
    EXPECT_TRUE(logger->Has("Subscribe From"));
    EXPECT_TRUE(logger->Has("Subscription Ack ID=5"));

    // A pair cut short is not answered; nothing collected means no SUBACK.
    link.Forget();
    // The remaining length 5 holds identifier 6, then a topic of length 1 ("a") with no QoS byte
    // after it.
    Receive({0x82, 0x05, 0x00, 0x06, 0x00, 0x01, 'a'});
    EXPECT_THAT(link.Sent(), IsEmpty());

    // The empty topic in the middle is not passed to the sink; "a" and "x" are.
    Receive(Concat({{0xA2, 0x0A, 0x00, 0x07}, Field("a"), Field(""), Field("x")}));
    EXPECT_THAT(sinks.PeerUnsubscribed(), ElementsAre("a", "x"));
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0xB0, 0x02, 0x00, 0x07}));
    EXPECT_TRUE(logger->Has("Unsubscribe From"));
    EXPECT_TRUE(logger->Has("Unsubscription Ack ID=7"));
}

TEST_F(StackTest, PingsAndSessionPackets)
{
    Receive({0xC0, 0x00});
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0xD0, 0x00}));
    EXPECT_TRUE(logger->Has("Ping Request"));
    EXPECT_TRUE(logger->Has("Ping Response"));

    // The keep-alive period (5 s) has passed: a PINGREQ goes out and waits for its answer.
    link.Forget();
    now = 5000;
    EXPECT_TRUE(stack->CheckSession(true, 4, now));
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0xC0, 0x00}));
    ASSERT_TRUE(stack->IsPingOutstanding());
    now = 6000;
    Receive({0xD0, 0x00});
    // The PINGRESP at 6000 moves the keep-alive reference to that tick.
    EXPECT_EQ(stack->KeepAliveReference(), 6000u);
    EXPECT_FALSE(stack->IsPingOutstanding());

    // A SUBACK for identifier 1 with return code 1, passed to the sink unchanged.
    Receive({0x90, 0x03, 0x00, 0x01, 0x01});
    ASSERT_EQ(sinks.SubAcks().size(), 1u);
    EXPECT_EQ(sinks.SubAcks()[0].first, 1);
    EXPECT_THAT(sinks.SubAcks()[0].second, ElementsAre(0x01));

    // CONNECT is dropped without a word; reserved types never reach the queue.
    link.Forget();
    // A CONNECT from the broker is processed without any reply or drop.
    Receive({0x10, 0x00});
    for (const Bytes& reserved : {Bytes{0x00, 0x00}, Bytes{0xF0, 0x00}})
        EXPECT_EQ(stack->Enqueue(Received(reserved, now, stack->Connection())), E_INVALIDARG);
    stack->Process(now);
    EXPECT_THAT(link.Sent(), IsEmpty());
    EXPECT_THAT(link.Drops(), IsEmpty());
    EXPECT_TRUE(stack->IsConnected());
}

TEST_F(StackTest, PingAnswerCountsWhenItArrivesBehindAQueueOfMessages)
{
    now = 5000;
    ASSERT_TRUE(stack->CheckSession(true, 4, now));
    ASSERT_TRUE(stack->IsPingOutstanding());
    // The answer arrives at 5100 but waits in the queue while the stack thread is busy.
    ASSERT_EQ(stack->Enqueue(Received({0xD0, 0x00}, 5100, stack->Connection())), S_OK);
    // Enqueue alone clears the outstanding ping and takes the arrival stamp 5100, before any
    // Process call.
    EXPECT_FALSE(stack->IsPingOutstanding());
    EXPECT_EQ(stack->KeepAliveReference(), 5100u);
    // Past one and a half periods after the ping, the session is still alive.
    now = 8000;
    // At 8000 the session is 2900 ms past the 5100 reference, so it is still alive.
    EXPECT_TRUE(stack->CheckSession(true, 4, now));
    EXPECT_FALSE(logger->Has("Exceeded KeepAlive Time"));
}

// The ping goes out when the keep-alive period (5 s) ends, or later (after a late CONNACK, or a
// busy session thread): either way the broker has the (whole-second) half period to answer it.
class UnansweredPingTest : public StackTest, public testing::WithParamInterface<uint32_t>
{
};

// 5000 is the end of the keep-alive period. 9000 is a ping sent 4 s late.
INSTANTIATE_TEST_SUITE_P(PingSentAt, UnansweredPingTest, testing::Values(5000u, 9000u));

TEST_P(UnansweredPingTest, EndsTheSessionHalfAPeriodAfterThePing)
{
    const uint32_t pingAt = GetParam();
    now = pingAt;
    ASSERT_TRUE(stack->CheckSession(true, 4, now));
    ASSERT_TRUE(stack->IsPingOutstanding());
    link.Forget();
    // At 1999 ms after the ping the session is still alive; at 2000 ms it ends. The logged 7000 ms
    // is the 5000 ms period plus the 2000 ms allowed for the answer, for either ping tick.
    now = pingAt + 1999;
    EXPECT_TRUE(stack->CheckSession(true, 4, now));
    EXPECT_FALSE(logger->Has("Exceeded KeepAlive Time"));
    now = pingAt + 2000;
    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    EXPECT_THAT(link.Sent(), ElementsAre(DISCONNECT));
    EXPECT_THAT(link.Drops(), ElementsAre(stack->Connection()));
    EXPECT_FALSE(stack->IsConnected());
    EXPECT_TRUE(logger->Has("Exceeded KeepAlive Time = 7000 ms"));
}

TEST_F(StackTest, PeerDisconnectEndsTheSessionAndKeepsTheStores)
{
    ASSERT_EQ(stack->DoPublish("t", "v", 1), S_OK);
    Receive(QoS2Publish("1"));
    link.Forget();
    // The DISCONNECT from the peer ends the session without any reply.
    Receive(DISCONNECT);
    EXPECT_FALSE(stack->IsConnected());
    EXPECT_THAT(link.Drops(), ElementsAre(stack->Connection()));
    EXPECT_THAT(link.Sent(), IsEmpty()) << "the peer closes; nothing is sent back";
    // The writes wait for the next session.
    EXPECT_EQ(stack->OutgoingQoS1Count(), 1u);
    EXPECT_EQ(stack->IncomingQoS2Count(), 1u);
    EXPECT_TRUE(logger->Has("Disconnect From"));

    // Until the link-down notice arrives, the session check waits: no CONNECT, no report.
    link.Forget();
    now = 60000;
    // Even at 60000, well past the keep-alive, the check waits for the link-down notice.
    EXPECT_FALSE(stack->CheckSession(true, 4, now));
    EXPECT_THAT(link.Sent(), IsEmpty());
    EXPECT_THAT(link.Events(), IsEmpty());
}

TEST_F(StackTest, MalformedPacketsAreRefusedOnArrival)
{
    ASSERT_EQ(stack->DoPublish("t", "v", 1), S_OK);
    link.Forget();
    // Each acknowledgement must be 4 bytes long. These are 2 or 3 bytes, so Enqueue refuses them,
    // the queue stays empty, and the stored QoS 1 record is untouched.
    for (const Bytes& shortAck :
         {Bytes{0x40, 0x00}, Bytes{0x50, 0x01, 0x00}, Bytes{0x70, 0x00}, Bytes{0x62, 0x00}})
        EXPECT_EQ(stack->Enqueue(Received(shortAck, now, stack->Connection())), E_INVALIDARG);
    EXPECT_EQ(stack->QueuedCount(), 0u);
    stack->Process(now);
    EXPECT_THAT(link.Sent(), IsEmpty());
    EXPECT_EQ(stack->OutgoingQoS1Count(), 1u);
    EXPECT_TRUE(logger->Has("Malformed packet from the broker: an acknowledgement that is not 4 bytes long"));
    // A null packet is refused with its own code.
    EXPECT_EQ(stack->Enqueue(nullptr), E_POINTER);
}

TEST_F(StackTest, StoringUnderAHeldIdentifierReplacesTheRecord)
{
    // Storing twice under 42 leaves one record. Taking it once succeeds, and a second take finds
    // nothing.
    for (int i = 0; i < 2; ++i)
        stack->StoreQoS1(std::make_unique<CMQTTPacket>(), 42);
    EXPECT_EQ(stack->OutgoingQoS1Count(), 1u);
    EXPECT_TRUE(stack->TakeQoS1(42));
    EXPECT_FALSE(stack->TakeQoS1(42));
}

TEST(StackThreadTest, TheThreadWorksOffTheQueue)
{
    CRecordingLink link;
    CRecordingSinks sinks(link);
    // No fixture clock is passed, so Start runs a real thread that works off the queue by itself.
    CMQTTStack stack(link, nullptr, SMQTTSessionSettings{});
    stack.SetSinks(&sinks, &sinks);
    ASSERT_EQ(stack.Start(), S_OK);
    EXPECT_TRUE(stack.IsRunning());
    stack.CheckSession(true, 4, stack.Now());
    ASSERT_EQ(stack.Enqueue(Received(CONNACK_ACCEPTED, 0, stack.Connection())), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return stack.IsConnected(); }));
    link.Forget();
    ASSERT_EQ(stack.Enqueue(Received({0xC0, 0x00}, 0, stack.Connection())), S_OK);
    ASSERT_EQ(stack.Enqueue(Received(Concat({{0x30, 0x04}, Field("t"), Text("1")}), 0, stack.Connection())),
              S_OK);
    // The PINGREQ was queued first, so its PINGRESP is recorded by the time the message reaches
    // the sink.
    EXPECT_TRUE(WaitUntil([&] { return sinks.Messages().size() == 1; }));
    EXPECT_THAT(link.Sent(), ElementsAre(Bytes{0xD0, 0x00}));
    EXPECT_THAT(sinks.Messages(), ElementsAre("t=1"));
    // Once the message is delivered, the thread has emptied the queue.
    EXPECT_EQ(stack.QueuedCount(), 0u);
    stack.Stop();
    EXPECT_FALSE(stack.IsRunning());
}
} // namespace
