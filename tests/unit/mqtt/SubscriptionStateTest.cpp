// The subscription state machine under synthetic time: SUBSCRIBE and UNSUBSCRIBE batches,
// SUBACK and UNSUBACK matching, both expiry rules, link loss, and the return of a topic whose
// tags left and came back.
#include "SubscriptionTestSupport.h"
#include "mqtt/MQTTStack.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace
{
// Fixture whose Enter asks the section for the tag before adding it, so a later
// host.section->Tag(item) finds the values that were delivered to it.
class Subscriptions : public ItemFixture
{
protected:
    Subscriptions() = default;
    explicit Subscriptions(SMQTTItemSettings settings) : ItemFixture(std::move(settings)) {}

    void Enter(const std::string& item)
    {
        host.section->Tag(item);
        ASSERT_EQ(subs.OnTagAdded(TagAddress(item)), S_OK) << item;
    }
    void Leave(const std::string& item) { EXPECT_EQ(subs.OnTagRemoved(TagAddress(item)), S_OK) << item; }

    // Zero padding makes string order match number order for 0 to 999, for example "site/t007"
    // before "site/t010", which the topic-order checks rely on.
    static std::string Topic(int i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "site/t%03d", i);
        return name;
    }

    // A tag entered, SUBSCRIBE sent and accepted.
    void Subscribe(const std::string& topic)
    {
        Enter(topic);
        subs.SubscriptionPass();
        ASSERT_FALSE(host.subscribes.empty());
        // One code granting QoS 1 acknowledges the SUBSCRIBE that the pass just sent.
        CMQTTPacket ack = SubAck(host.subscribes.back().id, {0x01});
        subs.OnSubAck(ack);
        ASSERT_EQ(StateOf(topic), MQTT_ITEM_SUBSCRIBED);
    }

    std::vector<size_t> BatchSizes(const std::vector<CFakeItemHost::SSent>& sent)
    {
        std::vector<size_t> sizes;
        for (const auto& s : sent)
            sizes.push_back(s.topics.size());
        return sizes;
    }
};

// Fixture with SUBSCRIBE batches of 7 and a 10 s resend period for topics that stay silent.
class SmallBatches : public Subscriptions
{
protected:
    static SMQTTItemSettings Settings()
    {
        SMQTTItemSettings settings;
        settings.maxRequests = 7;
        settings.resendSubscriptionSeconds = 10;
        return settings;
    }
    SmallBatches() : Subscriptions(Settings()) {}
};
} // namespace

// 120 topics split as 50, 50 and 20 with a 100 ms pause in each of the two gaps and none after the
// last batch; each item is stamped with its batch's send time, for example Topic(75) is in batch 1
// and gets start + 100.
TEST_F(Subscriptions, HundredTwentyTopicsGoOutInBatchesOfFifty)
{
    for (int i = 0; i < 120; ++i)
        Enter(Topic(i));
    const uint32_t start = host.now;
    subs.SubscriptionPass();

    ASSERT_EQ(BatchSizes(host.subscribes), (std::vector<size_t>{50, 50, 20}));
    EXPECT_EQ(host.pauses, (std::vector<uint32_t>{100, 100}));
    EXPECT_EQ(host.subscribes[0].topics.front(), Topic(0)); // topic order
    EXPECT_EQ(host.subscribes[2].topics.back(), Topic(119));
    // One pending entry for each unanswered batch.
    EXPECT_EQ(subs.PendingCount(), 3u);
    for (int i = 0; i < 120; ++i)
    {
        const SMQTTItemStatus status = subs.FindItem(Topic(i), false)->Status();
        const auto& batch = host.subscribes[size_t(i / 50)];
        EXPECT_EQ(status.state, MQTT_ITEM_SUBSCRIBE_SENT);
        EXPECT_EQ(status.requestId, batch.id);
        EXPECT_EQ(status.stateTime, start + 100 * uint32_t(i / 50));
    }

    // Nothing is sent twice.
    subs.SubscriptionPass();
    EXPECT_EQ(host.subscribes.size(), 3u);
}

// The items are expected in topic order, not entry order, even after a walk between the two rounds
// of entries.
TEST_F(Subscriptions, TopicsEnteredOutOfOrderBetweenPassesAreWalkedInTopicOrder)
{
    // Odd topics backwards, a walk, then even ones backwards: the walk after that merges them.
    for (int i = 39; i >= 0; i -= 2)
        Enter(Topic(i));
    EXPECT_EQ(subs.Items().size(), 20u);
    for (int i = 38; i >= 0; i -= 2)
        Enter(Topic(i));
    std::vector<std::string> walked;
    for (CMQTTItem* item : subs.Items())
        walked.push_back(item->Topic());
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i)
        expected.push_back(Topic(i));
    EXPECT_EQ(walked, expected);
}

// Acknowledging each batch 5 ms into its pause lets the next batch leave at start + 5 and start +
// 10 rather than after the full 100 ms; only the last batch is still pending.
TEST_F(Subscriptions, NextBatchGoesAsSoonAsThePreviousOneIsAcknowledged)
{
    for (int i = 0; i < 120; ++i)
        Enter(Topic(i));
    const uint32_t start = host.now;
    // Each SUBACK arrives 5 ms into the gap.
    host.duringPause = [&]
    {
        host.now += 5;
        CMQTTPacket ack = SubAck(host.subscribes.back().id, std::vector<uint8_t>(50, 0x00));
        subs.OnSubAck(ack);
    };
    subs.SubscriptionPass();

    ASSERT_EQ(BatchSizes(host.subscribes), (std::vector<size_t>{50, 50, 20}));
    EXPECT_EQ(host.subscribes[1].at, start + 5);
    EXPECT_EQ(host.subscribes[2].at, start + 10);
    EXPECT_EQ(subs.PendingCount(), 1u);
}

// The 20 new topics go out as 7, 7 and 6 under maxRequests = 7, while the 60 departures still go
// out as 50 and 10.
TEST_F(SmallBatches, BatchSizeFollowsMaxRequestsButUnsubscribesGoInFifties)
{
    for (int i = 0; i < 60; ++i)
        Subscribe(Topic(i));
    host.subscribes.clear();
    for (int i = 0; i < 20; ++i)
        Enter(Topic(100 + i));
    for (int i = 0; i < 60; ++i)
        Leave(Topic(i));
    subs.SubscriptionPass();

    EXPECT_EQ(BatchSizes(host.subscribes), (std::vector<size_t>{7, 7, 6}));
    EXPECT_EQ(BatchSizes(host.unsubscribes), (std::vector<size_t>{50, 10}));
    EXPECT_EQ(StateOf(Topic(0)), MQTT_ITEM_UNSUBSCRIBE_SENT);
}

// Codes are matched to topics in batch order: 0x00 grants "a/one", while 0x80 refuses "a/two",
// which turns idle, gets a null value with configuration-error quality and is reported to the
// host; the batch is then fully answered, so nothing is pending.
TEST_F(Subscriptions, SubAckAcceptsOrRefusesEachTopicInOrder)
{
    Enter("a/one");
    Enter("a/two");
    subs.SubscriptionPass();
    ASSERT_EQ(host.subscribes.size(), 1u);
    const uint16_t id = host.subscribes[0].id;

    host.now += 250;
    CMQTTPacket ack = SubAck(id, {0x00, 0x80});
    subs.OnSubAck(ack);
    EXPECT_TRUE(Logged("Subscription Ack ID=" + std::to_string(id)));
    const SMQTTItemStatus one = subs.FindItem("a/one", false)->Status();
    EXPECT_EQ(one.state, MQTT_ITEM_SUBSCRIBED);
    EXPECT_EQ(one.firstResponseTime, host.now);
    EXPECT_EQ(StateOf("a/two"), MQTT_ITEM_IDLE);
    EXPECT_TRUE(Logged("Item a/two not found at the broker"));
    EXPECT_TRUE(Logged("Subscription refused for a/two"));
    EXPECT_EQ(subs.PendingCount(), 0u);
    // The refused tag hears of it at once, as a configuration error, and the host is told.
    const std::vector<SDelivered>& told = host.section->Tag("a/two").values;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.back().type, HV_NULL);
    EXPECT_EQ(told.back().quality, MQTT_QUALITY_CONFIG_ERROR);
    EXPECT_EQ(host.refusedTopics, std::vector<std::string>{"a/two"});
    EXPECT_TRUE(host.section->Tag("a/one").values.empty());

    // A refused topic rests for the rest of the session...
    subs.SubscriptionPass();
    EXPECT_EQ(host.subscribes.size(), 1u);
    // ...and is asked for again in the next one.
    subs.MarkAllItemsBad();
    EXPECT_EQ(StateOf("a/two"), MQTT_ITEM_TO_SUBSCRIBE);
    subs.SubscriptionPass();
    ASSERT_EQ(host.subscribes.size(), 2u);
    // After the session mark, both topics go out again in one batch, in topic order.
    EXPECT_EQ(host.subscribes[1].topics, (std::vector<std::string>{"a/one", "a/two"}));
}

// In each case a SUBACK with an unknown id (id + 100) is ignored first, then the real one decides
// the state.
TEST_F(Subscriptions, SubAckReturnCodesAndIdentifiersThatDoNotMatch)
{
    struct SCase
    {
        std::vector<uint8_t> codes;
        EMQTTItemState state;
    };
    // Granted QoS 0-2 accept; other codes leave the item waiting; a missing byte reads as 0.
    const SCase cases[] = {
        {{0x02}, MQTT_ITEM_SUBSCRIBED},
        {{0x03}, MQTT_ITEM_SUBSCRIBE_SENT},
        {{}, MQTT_ITEM_SUBSCRIBED},
    };
    int n = 0;
    for (const SCase& c : cases)
    {
        const std::string topic = Topic(n++);
        Enter(topic);
        subs.SubscriptionPass();
        const uint16_t id = host.subscribes.back().id;
        CMQTTPacket unknown = SubAck(uint16_t(id + 100), {0x00});
        subs.OnSubAck(unknown);
        EXPECT_EQ(StateOf(topic), MQTT_ITEM_SUBSCRIBE_SENT);
        CMQTTPacket ack = SubAck(id, c.codes);
        subs.OnSubAck(ack);
        EXPECT_EQ(StateOf(topic), c.state) << topic;
    }
}

// A pass returns the milliseconds until it is next due, WAIT_INFINITE when nothing is due.
TEST_F(Subscriptions, UnansweredSubscribeExpiresAndALateSubAckChangesNothing)
{
    // Without tags, nothing is ever due.
    EXPECT_EQ(subs.SubscriptionPass(), WAIT_INFINITE);
    Enter("a/one");
    // The pass that sends the SUBSCRIBE is next due when its answer would be overdue.
    EXPECT_EQ(subs.SubscriptionPass(), CMQTTSubscriptions::SUBSCRIPTION_RESPONSE_MS);
    EXPECT_EQ(subs.SubscriptionPass(), CMQTTSubscriptions::SUBSCRIPTION_RESPONSE_MS);
    const uint16_t first = host.subscribes[0].id;

    host.now += CMQTTSubscriptions::SUBSCRIPTION_RESPONSE_MS - 1;
    // One millisecond short of the response limit, the item still waits and the pass is due in 1
    // ms.
    EXPECT_EQ(subs.SubscriptionPass(), 1u);
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_SUBSCRIBE_SENT);
    host.now += 1;
    // Expired now: the next pass, right after this one, subscribes it again.
    EXPECT_EQ(subs.SubscriptionPass(), 1u);
    EXPECT_TRUE(Logged("Subscription Response Expired for a/one"));
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_TO_SUBSCRIBE);

    // The SUBACK for the expired request's id no longer matches anything.
    CMQTTPacket late = SubAck(first, {0x00});
    subs.OnSubAck(late);
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_TO_SUBSCRIBE);

    subs.SubscriptionPass();
    ASSERT_EQ(host.subscribes.size(), 2u);
    // The repeated SUBSCRIBE gets a fresh id.
    EXPECT_NE(host.subscribes[1].id, first);
}

// At 9999 ms the silent topic is still subscribed, and at 10000 ms it expires and only it is sent
// again; "busy" has had a message and is never resent; two rounds show the rule repeats each
// period.
TEST_F(SmallBatches, SilentTopicIsResubscribedEveryResendPeriod)
{
    Subscribe("quiet");
    Subscribe("busy");
    subs.OnPublish("busy", "1");
    for (int round = 0; round < 2; ++round)
    {
        const size_t sent = host.subscribes.size();
        host.now += 9999;
        subs.SubscriptionPass();
        EXPECT_EQ(StateOf("quiet"), MQTT_ITEM_SUBSCRIBED);
        host.now += 1;
        // The log is cleared so the second round's expiry check cannot match the first round's
        // line.
        host.logger->Forget();
        subs.SubscriptionPass();
        EXPECT_TRUE(Logged("First Response Expired for quiet"));
        subs.SubscriptionPass();
        ASSERT_EQ(host.subscribes.size(), sent + 1);
        EXPECT_EQ(host.subscribes.back().topics, std::vector<std::string>{"quiet"});
        CMQTTPacket ack = SubAck(host.subscribes.back().id, {0x00});
        subs.OnSubAck(ack);
    }
    EXPECT_EQ(StateOf("busy"), MQTT_ITEM_SUBSCRIBED);
    EXPECT_FALSE(Logged("First Response Expired for busy"));
}

// A failed send leaves the item waiting, with nothing pending, and the pass asks to be run again
// after RETRY_UNSENT_MS.
TEST_F(Subscriptions, FailedSendLeavesTheBatchToBeSubscribedAtTheNextPass)
{
    Enter("a/one");
    host.subscribeResult = E_FAIL;
    EXPECT_EQ(subs.SubscriptionPass(), CMQTTSubscriptions::RETRY_UNSENT_MS);
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_TO_SUBSCRIBE);
    EXPECT_EQ(subs.PendingCount(), 0u);

    host.subscribeResult = S_OK;
    subs.SubscriptionPass();
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_SUBSCRIBE_SENT);
    EXPECT_EQ(host.subscribes.size(), 1u);
}

// With the host stopping, only the first batch of 50 leaves, and Topic(59), which belongs to the
// second batch, still waits.
TEST_F(Subscriptions, StoppingHostEndsThePassBetweenBatches)
{
    for (int i = 0; i < 60; ++i)
        Enter(Topic(i));
    host.stopping = true;
    subs.SubscriptionPass();
    EXPECT_EQ(BatchSizes(host.subscribes), (std::vector<size_t>{50}));
    EXPECT_EQ(StateOf(Topic(59)), MQTT_ITEM_TO_SUBSCRIBE);
}

// The last tag leaving marks the topic inactive and due for UNSUBSCRIBE; an UNSUBACK with the
// wrong id is ignored, the right one idles the topic, and a later pass sends nothing more.
TEST_F(Subscriptions, LastTagLeavingUnsubscribesTheTopic)
{
    Subscribe("a/one");
    Leave("a/one");
    const SMQTTItemStatus left = subs.FindItem("a/one", false)->Status();
    EXPECT_EQ(left.state, MQTT_ITEM_TO_UNSUBSCRIBE);
    EXPECT_FALSE(left.active);

    subs.SubscriptionPass();
    ASSERT_EQ(host.unsubscribes.size(), 1u);
    EXPECT_EQ(host.unsubscribes[0].topics, std::vector<std::string>{"a/one"});
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_UNSUBSCRIBE_SENT);

    subs.OnUnsubAck(uint16_t(host.unsubscribes[0].id + 1));
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_UNSUBSCRIBE_SENT);
    subs.OnUnsubAck(host.unsubscribes[0].id);
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_IDLE);
    subs.SubscriptionPass();
    EXPECT_EQ(host.unsubscribes.size(), 1u);
    EXPECT_EQ(host.subscribes.size(), 1u);
}

// Coming back before any UNSUBSCRIBE went out restores SUBSCRIBED with no traffic.
TEST_F(Subscriptions, TagReturningBeforeTheUnsubscribeKeepsTheSubscription)
{
    Subscribe("a/one");
    Leave("a/one");
    Enter("a/one");
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_SUBSCRIBED);
    subs.SubscriptionPass();
    EXPECT_TRUE(host.unsubscribes.empty());
    EXPECT_EQ(host.subscribes.size(), 1u);
}

// The broker sends its retained message again for a repeated SUBSCRIBE: that is how a tag
// that enters after the topic's messages began gets a value before the next publish.
TEST_F(Subscriptions, TagEnteringATopicWhoseMessagesBeganSubscribesItAgain)
{
    Subscribe("a/one");
    subs.OnPublish("a/one", "1");
    // A second tag on the same topic puts the topic back to be subscribed; afterwards the new tag
    // holds only the later value, while the first tag holds both.
    Enter("a/one;;V1");
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_TO_SUBSCRIBE);
    subs.SubscriptionPass();
    ASSERT_EQ(host.subscribes.size(), 2u);
    EXPECT_EQ(host.subscribes[1].topics, std::vector<std::string>{"a/one"});
    CMQTTPacket ack = SubAck(host.subscribes[1].id, {0x00});
    subs.OnSubAck(ack);
    subs.OnPublish("a/one", "2", true);
    EXPECT_EQ(host.section->Tag("a/one;;V1").values.size(), 1u);
    EXPECT_EQ(host.section->Tag("a/one").values.size(), 2u);
}

// The tag's return while the UNSUBSCRIBE is on its way is held until the UNSUBACK, which then
// queues a new SUBSCRIBE.
TEST_F(Subscriptions, TagReturningWhileTheUnsubscribeIsOnItsWaySubscribesAgain)
{
    Subscribe("a/one");
    Leave("a/one");
    subs.SubscriptionPass();
    Enter("a/one");
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_UNSUBSCRIBE_SENT);
    subs.OnUnsubAck(host.unsubscribes[0].id);
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_TO_SUBSCRIBE);
    subs.SubscriptionPass();
    ASSERT_EQ(host.subscribes.size(), 2u);
    EXPECT_EQ(host.subscribes[1].topics, std::vector<std::string>{"a/one"});
}

TEST_F(Subscriptions, TopicStaysSubscribedWhileAnyOfItsTagsRemains)
{
    Subscribe("a/one");
    // A second tag on the topic keeps it active when the first leaves.
    Enter("a/one;;V1");
    Leave("a/one");
    SMQTTItemStatus status = subs.FindItem("a/one", false)->Status();
    EXPECT_TRUE(status.active);
    EXPECT_EQ(status.state, MQTT_ITEM_SUBSCRIBED);

    // Still resubscribed after a link loss, for the tag that stayed.
    subs.MarkAllItemsBad();
    subs.SubscriptionPass();
    EXPECT_EQ(host.subscribes.size(), 2u);

    Leave("a/one;;V1");
    CMQTTPacket ack = SubAck(host.subscribes.back().id, {0x00});
    subs.OnSubAck(ack);
    // The last tag left while the SUBSCRIBE was on its way: the subscription is given back.
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_TO_UNSUBSCRIBE);
}

// A JSON array tag enters both topics, which share one SUBSCRIBE; leaving it marks both for
// UNSUBSCRIBE, and removing a tag that never entered returns E_FAIL.
TEST_F(Subscriptions, JsonArrayTagLeavesEveryTopicItEntered)
{
    const std::string tag = R"(["a/one", "a/two"])";
    Enter(tag);
    subs.SubscriptionPass();
    CMQTTPacket ack = SubAck(host.subscribes[0].id, {0x00, 0x00});
    subs.OnSubAck(ack);
    Leave(tag);
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_TO_UNSUBSCRIBE);
    EXPECT_EQ(StateOf("a/two"), MQTT_ITEM_TO_UNSUBSCRIBE);
    EXPECT_EQ(subs.OnTagRemoved(TagAddress("never/entered")), E_FAIL);
}

// A topic whose only tag leaves before its SUBSCRIBE was sent goes straight to idle.
TEST_F(Subscriptions, WaitingTopicWhoseTagLeftIsNotSubscribed)
{
    Enter("a/one");
    Leave("a/one");
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_IDLE);
    subs.SubscriptionPass();
    EXPECT_TRUE(host.subscribes.empty());
}

// Link loss: subscribed and in-flight topics return to be subscribed, marked bad for the
// connection, with gotData cleared, the first-response clock restarted and a null value of bad
// quality sent to each tag; a pending UNSUBSCRIBE returns to be sent, and the pending list
// empties.
TEST_F(Subscriptions, LinkLossTellsTheTagsAndSubscribesEverythingAgain)
{
    Subscribe("a/one");
    Enter("a/two");
    subs.SubscriptionPass(); // a/two: SUBSCRIBE sent, no answer yet
    Subscribe("a/three");
    Leave("a/three");
    subs.SubscriptionPass(); // a/three: UNSUBSCRIBE sent
    ASSERT_EQ(StateOf("a/three"), MQTT_ITEM_UNSUBSCRIBE_SENT);
    subs.OnPublish("a/one", "1");

    host.now += 5000;
    subs.MarkAllItemsBad();
    for (const char* topic : {"a/one", "a/two"})
    {
        const SMQTTItemStatus status = subs.FindItem(topic, false)->Status();
        EXPECT_EQ(status.state, MQTT_ITEM_TO_SUBSCRIBE) << topic;
        EXPECT_TRUE(status.bad) << topic;
        EXPECT_EQ(status.badReason, MQTT_BAD_CONNECTION) << topic;
        EXPECT_FALSE(status.gotData) << topic;
        EXPECT_EQ(status.firstResponseTime, host.now) << topic;
        const std::vector<SDelivered>& values = host.section->Tag(topic).values;
        ASSERT_FALSE(values.empty()) << topic;
        EXPECT_EQ(values.back().type, HV_NULL) << topic;
        EXPECT_EQ(values.back().quality, HV_QUALITY_BAD) << topic;
    }
    // The UNSUBACK of the old session never comes: the new one is asked again.
    EXPECT_EQ(StateOf("a/three"), MQTT_ITEM_TO_UNSUBSCRIBE);
    EXPECT_EQ(subs.PendingCount(), 0u);

    // A second loss before any data came still resubscribes, without telling the tags twice.
    subs.SubscriptionPass();
    // The count of values "a/one" holds before the second loss, to show it gets no second null
    // value.
    const size_t told = host.section->Tag("a/one").values.size();
    subs.MarkAllItemsBad();
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_TO_SUBSCRIBE);
    EXPECT_EQ(host.section->Tag("a/one").values.size(), told);

    // The next message clears the mark.
    subs.OnPublish("a/one", "2");
    EXPECT_FALSE(subs.FindItem("a/one", false)->Status().bad);
}

// With the section closed no tag can be told, but the topic is still put back to be subscribed.
TEST_F(Subscriptions, MarkingBadWithoutAnOpenSectionStillResubscribes)
{
    Subscribe("a/one");
    host.sectionOpen = false;
    subs.MarkItemBad(*subs.FindItem("a/one", false), MQTT_BAD_CONNECTION);
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_TO_SUBSCRIBE);
}

// Only topics starting with "plant/" are put back; "plant/c", never sent, stays to be subscribed;
// "other/a" keeps its subscription.
TEST_F(Subscriptions, ResubscribeTakesAPrefix)
{
    for (const char* topic : {"plant/a", "plant/b", "other/a"})
        Subscribe(topic);
    Enter("plant/c"); // not yet sent: stays to be subscribed
    subs.Resubscribe("plant/");
    EXPECT_EQ(StateOf("plant/a"), MQTT_ITEM_TO_SUBSCRIBE);
    EXPECT_EQ(StateOf("plant/b"), MQTT_ITEM_TO_SUBSCRIBE);
    EXPECT_EQ(StateOf("plant/c"), MQTT_ITEM_TO_SUBSCRIBE);
    EXPECT_EQ(StateOf("other/a"), MQTT_ITEM_SUBSCRIBED);
}

// A peer SUBSCRIBE returns the granted QoS for a known topic and MQTT_SUBACK_FAILURE for an
// unknown one; a peer UNSUBSCRIBE idles the topic.
TEST_F(Subscriptions, PeerSubscribeAndUnsubscribe)
{
    Enter("a/one");
    EXPECT_EQ(subs.OnPeerSubscribe("a/one", 1), 1);
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_SUBSCRIBED);
    EXPECT_EQ(subs.FindItem("a/one", false)->Status().grantedQoS, 1);
    EXPECT_EQ(subs.OnPeerSubscribe("no/item", 1), MQTT_SUBACK_FAILURE);
    subs.OnPeerUnsubscribe("a/one");
    EXPECT_EQ(StateOf("a/one"), MQTT_ITEM_IDLE);
}
