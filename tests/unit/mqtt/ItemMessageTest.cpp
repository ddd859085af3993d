// Items as the tag cache and the broker see them: tags entering, payloads becoming tag values
// (directly or through a template), writes with their deadband, and the last-will rule.
#include "SubscriptionTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// Adds write and payload helpers over ItemFixture's fake host and items.
class ItemMessages : public ItemFixture
{
protected:
    // A tag of the cache with this item string that has entered the driver's section.
    CFakeCacheTag& AddTag(const std::string& item)
    {
        // Creates the fake tag first, because a delivery to an item whose tag is missing from the
        // section only logs a failure.
        CFakeCacheTag& tag = host.section->Tag(item);
        EXPECT_EQ(subs.OnTagAdded(TagAddress(item)), S_OK) << item;
        return tag;
    }

    // Writes a real value through WriteTag under the item string as given, clauses included.
    HRESULT Write(const std::string& item, double x)
    {
        CValue value(hvCreate());
        hvSetR64(value.Get(), x);
        return subs.WriteTag(item, value.Get());
    }

    // The payloads of every publish the fake host saw, in order.
    std::vector<std::string> Payloads()
    {
        std::vector<std::string> payloads;
        for (const SPublished& p : host.published)
            payloads.push_back(p.payload);
        return payloads;
    }
};
} // namespace

// The table fixes how a payload is typed: a decimal comma reads as a point, "7 units" reads as 7,
// an empty payload gives 0, and "nan" stays text. Each delivery carries good quality and a
// positive timestamp.
TEST_F(ItemMessages, PlainPayloadsBecomeNumbersOrTexts)
{
    struct SCase
    {
        const char* payload;
        uint8_t type;
        double number;
        const char* text;
    };
    const SCase cases[] = {
        {"21,5", HV_R64, 21.5, ""},
        {"abc", HV_STR, 0, "abc"},
        {"7 units", HV_R64, 7, ""},
        {"", HV_R64, 0, ""},
        {"-1.5e3", HV_R64, -1500, ""},
        {"0 units", HV_STR, 0, "0 units"},
        // The decimal comma is a number's business: a text keeps its own bytes.
        {"a,b", HV_STR, 0, "a,b"},
        {"nan", HV_STR, 0, "nan"},
    };
    CFakeCacheTag& tag = AddTag("plant/temp");
    for (const SCase& c : cases)
    {
        // Cleared for each case, so index 0 holds this payload's value.
        tag.values.clear();
        subs.OnPublish("plant/temp", c.payload);
        ASSERT_EQ(tag.values.size(), 1u) << c.payload;
        const SDelivered& got = tag.values[0];
        EXPECT_EQ(got.type, c.type) << c.payload;
        EXPECT_EQ(got.quality, HV_QUALITY_GOOD) << c.payload;
        EXPECT_GT(got.timestamp, 0) << c.payload;
        if (c.type == HV_R64)
            EXPECT_DOUBLE_EQ(got.number, c.number) << c.payload;
        else
            EXPECT_EQ(got.text, c.text) << c.payload;
    }
    // Both the topic and the raw payload are logged.
    EXPECT_TRUE(Logged("Parsing from plant/temp.."));
    EXPECT_TRUE(Logged("Msg: 21,5"));
}

// A topic with two item strings has two references, and one publish feeds each tag once.
TEST_F(ItemMessages, EveryReferenceOfTheTopicReceivesThePayload)
{
    CFakeCacheTag& plain = AddTag("plant/temp");
    CFakeCacheTag& deadband = AddTag("plant/temp (Deadband:1)");
    subs.OnPublish("plant/temp", "3");
    EXPECT_EQ(plain.values.size(), 1u);
    EXPECT_EQ(deadband.values.size(), 1u);
    EXPECT_EQ(subs.FindItem("plant/temp", false)->Status().references, 2u);
}

TEST_F(ItemMessages, UnknownTopicsAndMissingTagsAreLogged)
{
    subs.OnPublish("nobody/home", "1");
    EXPECT_TRUE(Logged("Item nobody/home does not exist!"));

    // The item exists, but its tag is no longer in the section.
    ASSERT_EQ(subs.OnTagAdded(TagAddress("plant/gone")), S_OK);
    subs.OnPublish("plant/gone", "1");
    EXPECT_TRUE(Logged("SendCallBack: failed to get tag 'plant/gone'(80004005)"));
}

// An array item enters one item per topic, each with one reference whose address is the whole
// array text. A publish on either topic feeds the same tag.
TEST_F(ItemMessages, JsonArrayItemEntersEveryTopicWithTheWholeAddress)
{
    const std::string address = R"(["plant/a", "plant/b"])";
    CFakeCacheTag& tag = AddTag(address);
    for (const char* topic : {"plant/a", "plant/b"})
    {
        CMQTTItem* item = subs.FindItem(topic, false);
        ASSERT_NE(item, nullptr) << topic;
        const std::vector<CMQTTTagReference*> references = item->References();
        ASSERT_EQ(references.size(), 1u);
        EXPECT_EQ(references[0]->address, address);
        EXPECT_EQ(item->State(), MQTT_ITEM_TO_SUBSCRIBE);
    }
    subs.OnPublish("plant/b", "5");
    ASSERT_EQ(tag.values.size(), 1u);
    EXPECT_DOUBLE_EQ(tag.values[0].number, 5);
}

// Non-array JSON and an empty array fail with E_FAIL. In an array, elements are entered until a
// bad one, which fails with IO_E_INVALID_ITEM and leaves "ok/topic" entered.
TEST_F(ItemMessages, InvalidItemsAreRefusedAndLogged)
{
    EXPECT_EQ(subs.OnTagAdded(TagAddress("12")), E_FAIL);
    EXPECT_TRUE(Logged("Error: Invalid Item format = 12!"));
    EXPECT_EQ(subs.OnTagAdded(TagAddress("[]")), E_FAIL);
    EXPECT_TRUE(Logged("Error: Invalid Item format = []!"));
    EXPECT_EQ(subs.OnTagAdded(TagAddress(R"(["ok/topic", ";J1"])")), IO_E_INVALID_ITEM);
    EXPECT_TRUE(Logged("Error: Invalid Item format = ;J1!"));
    EXPECT_TRUE(subs.Items().size() == 1 && subs.Items()[0]->Topic() == "ok/topic");
}

TEST_F(ItemMessages, ReservedItemsNeverBecomeTopics)
{
    // Reserved names succeed without becoming items, and fields after ";" do not stop the match.
    EXPECT_EQ(subs.OnTagAdded(TagAddress("MosqClientCtrl")), S_OK);
    EXPECT_EQ(subs.OnTagAdded(TagAddress("acceptdeviceenrollment;x")), S_OK);
    EXPECT_TRUE(subs.Items().empty());
}

// The second add of the same string is logged as a duplicate and counts as a second active tag on
// the one reference.
TEST_F(ItemMessages, SameTagTwiceIsOneReference)
{
    AddTag("plant/temp;J1;V2");
    AddTag("plant/temp;J1;V2");
    EXPECT_TRUE(Logged("Duplicated Tag Item found = plant/temp;J1;V2"));
    const SMQTTItemStatus status = subs.FindItem("plant/temp", false)->Status();
    EXPECT_EQ(status.references, 1u);
    EXPECT_EQ(status.activeTags, 2u);
}

TEST_F(ItemMessages, TagNumberIsStoredInTheReferenceValue)
{
    // TagAddress's second argument is the tag number, which the reference keeps as a property of
    // its value.
    ASSERT_EQ(subs.OnTagAdded(TagAddress("plant/temp", 4711)), S_OK);
    CMQTTTagReference* reference = subs.FindItem("plant/temp", false)->References()[0];
    CValue number(hvGetProperty(reference->Value(), MQTT_TAG_NUMBER_PROPERTY));
    uint32_t got = 0;
    ASSERT_TRUE(hvGetU32(number.Get(), &got));
    EXPECT_EQ(got, 4711u);
}

TEST_F(ItemMessages, TemplateDecodesWithTheFilterAndAFailureMarksTheItemBad)
{
    // The stub template decodes to the payload, "|" and the filter field, so "{}" with V2 gives
    // "{}|V2". An unknown template name falls back to the raw payload.
    host.templates.Add("J1", std::make_unique<CStubTemplate>());
    CFakeCacheTag& tag = AddTag("plant/temp;J1;V2");
    CFakeCacheTag& unknown = AddTag("plant/temp;NoSuchTemplate");

    subs.OnPublish("plant/temp", "{}");
    ASSERT_EQ(tag.values.size(), 1u);
    EXPECT_EQ(tag.values[0].text, "{}|V2");
    ASSERT_EQ(unknown.values.size(), 1u);
    EXPECT_EQ(unknown.values[0].text, "{}"); // decoded without a template

    // Marked subscribed so that the failure's state change back to waiting can be seen.
    subs.FindItem("plant/temp", false)->SetState(MQTT_ITEM_SUBSCRIBED);
    // The template refuses this payload, so its tag gets a null bad-quality value, while the other
    // reference takes the text.
    subs.OnPublish("plant/temp", "bad");
    ASSERT_EQ(tag.values.size(), 2u);
    EXPECT_EQ(tag.values[1].type, HV_NULL); // told: no valid value
    EXPECT_EQ(tag.values[1].quality, HV_QUALITY_BAD);
    // The refused payload left the reference's last value as it was.
    EXPECT_EQ(ReadDelivered(subs.FindItem("plant/temp", false)->References()[0]->Value()).text, "{}|V2");
    const SMQTTItemStatus status = subs.FindItem("plant/temp", false)->Status();
    EXPECT_EQ(status.state, MQTT_ITEM_TO_SUBSCRIBE);
    // The reference without a template still took the payload, which clears the mark.
    EXPECT_EQ(unknown.values.back().text, "bad");
    EXPECT_FALSE(status.bad);
}

// Both the item's own 5 % clause and the settings' 5 % default hold back 100 after 98 (limit 4.9).
// The held value does not become the old value, so 104 is measured from 98: a change of 6, which
// is published. Reals go out with six decimals, to the topic without the clause, at the configured
// QoS.
TEST_F(ItemMessages, WriteDeadbandHoldsBackSmallChanges)
{
    for (const char* item : {"plant/setpoint (Deadband:5%)", "plant/setpoint"})
    {
        SCOPED_TRACE(item);
        SMQTTItemSettings settings;
        settings.writeDeadbandFraction = 0.05; // "MQTT.WriteDeadBand" 5, used when the item has none
        CFakeItemHost writer;
        SItemsUnderTest items(writer, settings);
        for (double x : {98.0, 100.0, 104.0})
        {
            CValue value(hvCreate());
            hvSetR64(value.Get(), x);
            // The value held back says so: success, but nothing went out.
            EXPECT_EQ(items.WriteTag(item, value.Get()), x == 100.0 ? S_FALSE : S_OK) << x;
        }
        EXPECT_TRUE(writer.logger->Has("Write to plant/setpoint within the deadband: not published"));
        ASSERT_EQ(writer.published.size(), 2u);
        EXPECT_EQ(writer.published[0].payload, "98.000000");
        EXPECT_EQ(writer.published[1].payload, "104.000000");
        EXPECT_EQ(writer.published[1].topic, "plant/setpoint");
        EXPECT_EQ(writer.published[1].qos, MQTT_QOS_CONFIGURED);
    }
}

TEST_F(ItemMessages, AReceivedValueIsTheDeadbandsOldValue)
{
    // The received 98 becomes the old value, so a write of 100 is held back without any earlier
    // write.
    AddTag("plant/setpoint (Deadband:5%)");
    subs.OnPublish("plant/setpoint", "98,0");
    EXPECT_EQ(Write("plant/setpoint (Deadband:5%)", 100), S_FALSE);
    EXPECT_TRUE(host.published.empty());
}

// Both item strings name plant/temp, so one write is published once for each reference.
TEST_F(ItemMessages, OneWritePublishesOncePerReference)
{
    AddTag("plant/temp");
    AddTag("plant/temp;;V1");
    EXPECT_EQ(Write("plant/temp", 1.5), S_OK);
    EXPECT_EQ(Payloads(), (std::vector<std::string>{"1.500000", "1.500000"}));
}

// A text is published as it is, and an integer through the stub template goes out as {"v":7}. A
// text the template cannot take fails the write and is logged.
TEST_F(ItemMessages, WritesOfTextsTemplatesAndOtherTypes)
{
    host.templates.Add("J1", std::make_unique<CStubTemplate>());
    CValue text(hvCreate());
    hvSetText(text.Get(), "on");
    EXPECT_EQ(subs.WriteTag("plant/mode", text.Get()), S_OK);

    CValue number(hvCreate());
    hvSetI32(number.Get(), 7);
    EXPECT_EQ(subs.WriteTag("plant/json;J1", number.Get()), S_OK);
    EXPECT_EQ(subs.WriteTag("plant/json;J1", text.Get()), E_FAIL);
    EXPECT_TRUE(Logged("Failed parsing write data against template J1"));

    // A null value publishes an empty payload; a value without a text form is refused
    // rather than published as nothing.
    CValue empty(hvCreate());
    EXPECT_EQ(subs.WriteTag("plant/clear", empty.Get()), S_OK);
    CValue list(hvCreate());
    hvMakeList(list.Get(), 0);
    EXPECT_EQ(subs.WriteTag("plant/list", list.Get()), IO_E_INVALID_TAG_TYPE);
    EXPECT_TRUE(Logged("Invalid DataType!"));

    EXPECT_EQ(Payloads(), (std::vector<std::string>{"on", "{\"v\":7}", ""}));
    // Write-only items never subscribe.
    EXPECT_EQ(StateOf("plant/mode"), MQTT_ITEM_IDLE);
    subs.SubscriptionPass();
    EXPECT_TRUE(host.subscribes.empty());
}

TEST_F(ItemMessages, WriteFailuresAreReturned)
{
    // A deadband of 0 cannot be prepared, so the write fails with E_UNEXPECTED.
    EXPECT_EQ(Write("plant/x (Deadband:0)", 1), E_UNEXPECTED);
    EXPECT_TRUE(Logged("Failed to extract deadband from Item parameter"));

    // The topic before ";J1" is only whitespace and trims to nothing.
    EXPECT_EQ(Write(" ;J1", 1), IO_E_INVALID_ITEM);
    EXPECT_TRUE(Logged("Write to '' refused: the topic is empty"));

    // The host's publish result becomes the write's result.
    host.publishResult = E_FAIL;
    EXPECT_EQ(Write("plant/x", 1), E_FAIL);
    host.publishResult = S_OK;
    // The failed write did not become the old value: the same value goes out now.
    EXPECT_EQ(Write("plant/x (Deadband:50%)", 1), S_OK);
    EXPECT_EQ(Payloads(), (std::vector<std::string>{"1.000000"}));
}

TEST_F(ItemMessages, WritesGoOnlyToOneValidTopicName)
{
    // Each of these would make the broker drop the session (a topic filter or a topic that
    // is not one), or publish to a topic literally named after the JSON text.
    const struct
    {
        const char* item;
        const char* logged;
    } cases[] = {
        {"plant/+", "Write to 'plant/+' refused: cannot publish to a topic filter"},
        {"plant/#;J1", "Write to 'plant/#' refused: cannot publish to a topic filter"},
        {R"(["plant/a","plant/b"])",
         R"(Write to '["plant/a","plant/b"]' refused: cannot publish to a tag fed by several topics)"},
        {"a+b/c", "Write to 'a+b/c' refused: the topic a topic name to publish to must not hold '+' or '#'"},
    };
    // Each case is refused before anything is published, and no item is entered.
    for (const auto& c : cases)
    {
        EXPECT_EQ(Write(c.item, 1), IO_E_INVALID_ITEM) << c.item;
        EXPECT_TRUE(Logged(c.logged)) << c.item;
    }
    EXPECT_TRUE(host.published.empty());
    EXPECT_TRUE(subs.Items().empty());
}

// Most reals print with six decimals, but 1e-7, which six decimals would lose, goes out as
// "1e-07".
TEST_F(ItemMessages, WrittenRealsKeepTheirValue)
{
    for (double x : {21.5, 1e-7, -3.0})
        EXPECT_EQ(Write("plant/x", x), S_OK);
    EXPECT_EQ(Payloads(), (std::vector<std::string>{"21.500000", "1e-07", "-3.000000"}));
}

// Counts: "plant/+/temp" takes the three temp topics, and "plant/#" takes those plus
// plant/a/pressure, 4 in all. "#" takes the same 4 but not the $SYS topic, and the exact tag takes
// only its own topic. The three temp publishes carry the retain flag.
TEST_F(ItemMessages, WildcardTagsTakeEveryMatchingTopic)
{
    CFakeCacheTag& oneLevel = AddTag("plant/+/temp");
    CFakeCacheTag& subtree = AddTag("plant/#");
    CFakeCacheTag& exact = AddTag("plant/a/temp");
    CFakeCacheTag& everything = AddTag("#");

    for (const char* topic : {"plant/a/temp", "plant/b/temp", "plant/c/temp"})
        subs.OnPublish(topic, "1", true);
    subs.OnPublish("plant/a/pressure", "2");
    subs.OnPublish("$SYS/broker/uptime", "3"); // '$' topics never match a leading wildcard

    EXPECT_EQ(oneLevel.values.size(), 3u);
    EXPECT_EQ(subtree.values.size(), 4u);
    EXPECT_EQ(exact.values.size(), 1u);
    EXPECT_EQ(everything.values.size(), 4u);
    EXPECT_TRUE(Logged("Item $SYS/broker/uptime does not exist!"));
    // Matching deliveries leave the filter item's state unchanged.
    EXPECT_EQ(StateOf("plant/+/temp"), MQTT_ITEM_TO_SUBSCRIBE);
}

// The value handed to the tag carries the concrete topic it arrived on and the retain flag as 1.
TEST_F(ItemMessages, DeliveredValuesCarryTheirTopicAndRetainFlag)
{
    CValue seen;
    AddTag("plant/+/temp").onUpdate = [&](HVALUE value) { seen = CValue::CopyOf(value); };
    subs.OnPublish("plant/b/temp", "4", true);
    ASSERT_TRUE(seen);
    const CValue topic(hvGetProperty(seen.Get(), MQTT_TOPIC_PROPERTY));
    const CValue retain(hvGetProperty(seen.Get(), MQTT_RETAIN_PROPERTY));
    const char* text = nullptr;
    size_t length = 0;
    ASSERT_TRUE(topic && hvGetTextN(topic.Get(), &text, &length));
    EXPECT_EQ(std::string(text, length), "plant/b/temp");
    int32_t flag = 0;
    ASSERT_TRUE(retain && hvGetI32(retain.Get(), &flag));
    EXPECT_EQ(flag, 1);
}

// Refused here: "#" that is not the whole last level, "+" inside a level, "#" joined to a level,
// and a 70000-character topic, over MQTT's 65535-byte limit. Each is refused both when added and
// when validated.
TEST_F(ItemMessages, InvalidTopicFiltersNeverEnter)
{
    const std::string tooLong(70000, 'x');
    for (const std::string& item :
         {std::string("bad/#/x"), std::string("a+b/c"), std::string("a/b#"), tooLong})
    {
        EXPECT_EQ(subs.OnTagAdded(TagAddress(item)), IO_E_INVALID_ITEM) << item.substr(0, 20);
        EXPECT_EQ(MQTTValidateItem(item), IO_E_INVALID_ITEM) << item.substr(0, 20);
    }
    EXPECT_TRUE(Logged("Error: Invalid topic filter 'bad/#/x': '#' must be the whole last level"));
    EXPECT_TRUE(Logged("Error: Invalid topic filter 'a+b/c': '+' must be a whole level"));
    // One bad element refuses the whole array item; the valid filters pass.
    EXPECT_EQ(MQTTValidateItem(R"(["ok/a","bad/#/x"])"), IO_E_INVALID_ITEM);
    EXPECT_EQ(MQTTValidateItem(R"(["ok/a","ok/+/b"])"), S_OK);
    EXPECT_EQ(MQTTValidateItem("plant/#"), S_OK);
    EXPECT_TRUE(subs.Items().empty());
}

// Reserved writes go to the host, counted in host.routed, and neither publish nor enter an item.
TEST_F(ItemMessages, HostRoutedWritesDoNotReachItems)
{
    EXPECT_EQ(Write("MosqClientCtrl", 1), S_OK);
    EXPECT_EQ(host.routed, 1);
    EXPECT_TRUE(host.published.empty());
    EXPECT_TRUE(subs.Items().empty());
}

namespace
{
// Items with the last-will rule on, taking "offline" as the will text.
class LastWill : public ItemFixture
{
protected:
    static SMQTTItemSettings WillSettings()
    {
        SMQTTItemSettings settings;
        settings.useLastWillForQuality = true;
        settings.willMessage = "offline";
        return settings;
    }
    LastWill() : ItemFixture(WillSettings()) {}

    // Creates and enters the tag, then marks the item subscribed as if the broker had acknowledged
    // it.
    void Subscribed(const std::string& topic)
    {
        host.section->Tag(topic);
        ASSERT_EQ(subs.OnTagAdded(TagAddress(topic)), S_OK);
        subs.FindItem(topic, false)->SetState(MQTT_ITEM_SUBSCRIBED);
    }
};
} // namespace

TEST_F(LastWill, WillPayloadMarksTheSubtreeBadAndTheNextPayloadReleasesIt)
{
    for (const char* topic : {"dev1", "dev1/temp", "dev10", "dev2/temp"})
        Subscribed(topic);

    // The will on "dev1" marks dev1, dev1/temp and also dev10 bad, with reason last will. Each of
    // their tags gets a bad-quality value, the state stays subscribed, and only dev1 holds the
    // will.
    subs.OnPublish("dev1", "offline");
    for (const char* topic : {"dev1", "dev1/temp", "dev10"})
    {
        const SMQTTItemStatus status = subs.FindItem(topic, false)->Status();
        EXPECT_TRUE(status.bad) << topic;
        EXPECT_EQ(status.badReason, MQTT_BAD_LAST_WILL) << topic;
        EXPECT_EQ(status.state, MQTT_ITEM_SUBSCRIBED) << topic;
        const std::vector<SDelivered>& values = host.section->Tag(topic).values;
        ASSERT_FALSE(values.empty()) << topic;
        EXPECT_EQ(values.back().quality, HV_QUALITY_BAD) << topic;
    }
    EXPECT_TRUE(subs.FindItem("dev1", false)->Status().lastWillHolder);
    EXPECT_FALSE(subs.FindItem("dev1/temp", false)->Status().lastWillHolder);
    EXPECT_FALSE(subs.FindItem("dev2/temp", false)->Status().bad);

    // Only the exact will text triggers the rule.
    subs.OnPublish("dev2/temp", "offline ");
    EXPECT_FALSE(subs.FindItem("dev2/temp", false)->Status().bad);

    // Another payload on the holder releases it and sends all three items back to waiting to
    // subscribe, while dev2/temp stays subscribed.
    subs.OnPublish("dev1", "online");
    EXPECT_FALSE(subs.FindItem("dev1", false)->Status().lastWillHolder);
    for (const char* topic : {"dev1", "dev1/temp", "dev10"})
        EXPECT_EQ(StateOf(topic), MQTT_ITEM_TO_SUBSCRIBE) << topic;
    EXPECT_EQ(StateOf("dev2/temp"), MQTT_ITEM_SUBSCRIBED);
}
