// Routing of agent writes and agent messages, and enrolment through a write.
#include "agent/AgentLayer.h"

#include "AgentTestSupport.h"
#include "agent/AgentKey.h"
#include "core/Value.h"

#include <gtest/gtest.h>

namespace
{
// Wraps a text in a CValue for Write.
CValue Text(const char* text)
{
    CValue value = CValue::Create();
    hvSetText(value.Get(), text);
    return value;
}

CValue Number(double number)
{
    CValue value = CValue::Create();
    hvSetR64(value.Get(), number);
    return value;
}

class AgentLayerTest : public testing::Test
{
protected:
    CFakeAgentHost m_host;
    uint32_t m_now = 0;
    // The layer reads the current tick through the lambda, so a test moves time by changing m_now.
    CAgentLayer m_layer{m_host, SFileTransferSettings{}, [this] { return m_now; }};
};
} // namespace

TEST_F(AgentLayerTest, EnrolmentPublishesTheKeyOfNameAndSalt)
{
    // The lower-case topic is accepted, and the mixed-case spelling in the next test also reaches
    // the enrolment type check, so letter case does not decide the match.
    ASSERT_EQ(m_layer.Write("acceptdeviceenrollment", Text("dev042").Get()), S_OK);
    ASSERT_EQ(m_host.published.size(), 1u);
    const SAgentPublish& response = m_host.Last();
    EXPECT_EQ(response.topic, "DeviceEnrollment/response");
    EXPECT_EQ(response.Text(u"AgentName"), "dev042");
    const std::string salt = response.Text(u"Salt");
    // Fourteen characters, the length of an EnrolmentSalt text such as "14112023221320".
    ASSERT_EQ(salt.size(), 14u);
    AgentKey key{};
    ASSERT_TRUE(PasswordToKey("dev042", salt, key, nullptr));
    // The published text is UTF-8, so it is converted before it is compared with the UTF-16
    // authorization text.
    EXPECT_EQ(Utf8ToUtf16(response.Text(u"Authorization")), AuthorizationText(key));
    EXPECT_NE(m_layer.FindAgent("dev042", false), nullptr);
}

TEST_F(AgentLayerTest, WritesOfTheWrongKindAreRefused)
{
    const struct
    {
        const char* topic;
        bool number;
        const char* line;
    } cases[] = {
        {"AcceptDeviceEnrollment", true, "Invalid DataType!"},
        {"dev042/OrderReq", true, "Invalid DataType!"},
        {"dev042/FileTransferToAgent", true, "Invalid DataType!"},
        {"dev042/FileTransferToAgent/status", false, "Invalid DataType!"},
        {"dev042/FileTransferToAgent/status", true, "Invalid Value!"},
        {"dev042/FileTransferToAgent", false, "Invalid Parameters!"},
        {"dev042/Other", false, "Invalid Agent Command dev042/Other"},
    };
    for (const auto& c : cases)
    {
        // "only-one-field" has no ';', so it fails the two-field check where the topic wants text.
        // A number is refused where text is wanted, and 9 is refused as a status value.
        const CValue value = c.number ? Number(9) : Text("only-one-field");
        EXPECT_EQ(m_layer.Write(c.topic, value.Get()), E_FAIL) << c.topic;
        EXPECT_TRUE(m_host.Logged(c.line)) << c.line;
    }
    // None of the refused writes published anything.
    EXPECT_TRUE(m_host.published.empty());
}

TEST_F(AgentLayerTest, MessagesReachOnlyAgentsThatAWriteMade)
{
    // No write has made dev042 yet, so the message is not taken.
    EXPECT_FALSE(m_layer.OnMessage("dev042/OrderResp", R"({"Seq":0,"Status":1})"));
    EXPECT_TRUE(m_host.Logged("Agent dev042 not found!"));

    // The agent is the text before the first "/", whatever keyword matched.
    ASSERT_EQ(m_layer.Write("plant/dev042/OrderReq", Text("reboot;now").Get()), S_OK);
    // The agent part is removed from the topic: "plant/dev042/OrderReq" is sent as
    // "plant/OrderReq".
    EXPECT_EQ(m_host.Last().topic, "plant/OrderReq");
    CAgentRecord* agent = m_layer.FindAgent("plant", false);
    ASSERT_NE(agent, nullptr);
    EXPECT_TRUE(m_layer.OnMessage("plant/OrderResp", R"({"Seq":0,"Status":1})"));
    EXPECT_EQ(agent->OrderState(), ORDER_ACCEPTED);
    // The middle part names no agent; only "plant" was made.
    EXPECT_EQ(m_layer.FindAgent("dev042", false), nullptr);
}

TEST_F(AgentLayerTest, TheDriversOwnTransferAnswersAreNotTakenAsRequests)
{
    ASSERT_EQ(m_layer.Write("dev042/OrderReq", Text("a;b").Get()), S_OK);
    const size_t before = m_host.published.size();
    // This is the topic that the channel publishes its own answers on: the layer takes the
    // message, sends nothing, and the receiver stays idle.
    EXPECT_TRUE(m_layer.OnMessage("dev042/FileTransferFromAgent/response", R"({"Status":1,"Fragment":0})"));
    EXPECT_EQ(m_host.published.size(), before);
    EXPECT_EQ(m_layer.FindAgent("dev042", false)->Incoming().ReceiverState(), RECEIVER_IDLE);
}
