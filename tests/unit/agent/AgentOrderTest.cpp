// Orders to an agent: the payload, the refusals, the response state machine and the
// return to idle of finished, failed and unanswered orders.
#include "AgentTestSupport.h"
#include "agent/AgentRecord.h"

#include <gtest/gtest.h>

namespace
{
class AgentOrderTest : public testing::Test
{
protected:
    // Builds a full response: Respond(0, 1) sends {"Seq":0,"Status":1,"Response":"ok"} at tick 0.
    void Respond(int32_t seq, int32_t status, const char* text = "ok", uint32_t now = 0)
    {
        m_agent.OnOrderResponse(R"({"Seq":)" + std::to_string(seq) + R"(,"Status":)" +
                                    std::to_string(status) + R"(,"Response":")" + text + "\"}",
                                now);
    }

    CFakeAgentHost m_host;
    CAgentRecord m_agent{m_host, "dev042", 0, SFileTransferSettings{}};
};
} // namespace

TEST_F(AgentOrderTest, AnOrderIsPublishedWithItsSequenceNumber)
{
    // The value splits at ';' into Order and Param, and the first order carries Seq 0.
    ASSERT_EQ(m_agent.SendOrder("reboot;now", 0), S_OK);
    EXPECT_EQ(m_host.Last().topic, "dev042/OrderReq");
    EXPECT_EQ(m_host.Last().payload, R"({"Seq":0,"Order":"reboot","Param":"now","Status":0})");
    EXPECT_EQ(m_agent.OrderState(), ORDER_PUBLISHED);
}

TEST_F(AgentOrderTest, OrdersWithoutExactlyTwoFieldsAreRefused)
{
    // "reboot" has one field, "a;b;c" has three and the empty text has none.
    for (const char* value : {"reboot", "a;b;c", ""})
    {
        EXPECT_EQ(m_agent.SendOrder(value, 0), E_FAIL) << value;
        EXPECT_TRUE(m_host.Logged("Invalid Parameters!"));
    }
    EXPECT_TRUE(m_host.published.empty());
}

TEST_F(AgentOrderTest, ResponsesMoveTheOrderThroughItsStates)
{
    // Status 1 accepts the order. After that, 3 finishes it, 4 and 5 fail it, and 7 leaves it
    // accepted. A 3 that arrives before any acceptance leaves the order published.
    const struct
    {
        int32_t accepted; // status of the first response
        int32_t final;    // status of the second
        uint8_t state;
    } cases[] = {{1, 3, ORDER_FINISHED},
                 {1, 4, ORDER_FAILED},
                 {1, 5, ORDER_FAILED},
                 {1, 7, ORDER_ACCEPTED},
                 {3, 3, ORDER_PUBLISHED}};
    for (const auto& c : cases)
    {
        CFakeAgentHost host;
        CAgentRecord agent(host, "dev042", 0, SFileTransferSettings{});
        ASSERT_EQ(agent.SendOrder("reboot;now", 0), S_OK);
        // Member names are matched whatever their letter case: seq, SEQ and status all count.
        agent.OnOrderResponse(R"({"seq":0,"Status":)" + std::to_string(c.accepted) + "}", 1);
        agent.OnOrderResponse(R"({"SEQ":0,"status":)" + std::to_string(c.final) + R"(,"Response":"done"})",
                              2);
        EXPECT_EQ(agent.OrderState(), c.state) << c.accepted << "/" << c.final;
        // The final status and response text are logged in every case.
        EXPECT_TRUE(host.Logged("Command 0 Response = " + std::to_string(c.final) + " done"));
    }
}

TEST_F(AgentOrderTest, ASecondOrderWaitsForTheFirstToEnd)
{
    ASSERT_EQ(m_agent.SendOrder("reboot;now", 0), S_OK);
    // A published order blocks the next one, and so does an accepted one below; a status of 3
    // frees the agent.
    EXPECT_EQ(m_agent.SendOrder("stop;x", 10), E_FAIL);
    EXPECT_TRUE(m_host.Logged("Agent dev042 : Command In Progress!"));
    Respond(0, 1);
    EXPECT_EQ(m_agent.SendOrder("stop;x", 20), E_FAIL);
    Respond(0, 3);
    ASSERT_EQ(m_agent.SendOrder("stop;x", 30), S_OK);
    // The sequence number advances by one with each sent order.
    EXPECT_EQ(m_host.Last().Member(u"Seq"), 1);
    EXPECT_EQ(m_agent.OrderState(), ORDER_PUBLISHED);

    // The first order's number no longer matches.
    Respond(0, 3);
    // The stale Seq 0 is logged and ignored, and the new order stays published.
    EXPECT_TRUE(m_host.Logged("Sequence number mismatch!"));
    EXPECT_EQ(m_agent.OrderState(), ORDER_PUBLISHED);
}

TEST_F(AgentOrderTest, AFailedOrderIsFollowedByTheNext)
{
    ASSERT_EQ(m_agent.SendOrder("reboot;now", 0), S_OK);
    Respond(0, 1);
    Respond(0, 4);
    ASSERT_EQ(m_agent.OrderState(), ORDER_FAILED);
    EXPECT_EQ(m_agent.SendOrder("reboot;again", 1), S_OK);
    // A failed order frees the agent just as a finished one does, and the next order takes the
    // next number.
    EXPECT_EQ(m_agent.Sequence(), 1);
}

TEST_F(AgentOrderTest, AnUnansweredOrderCountsAsFailedAfterAMinute)
{
    ASSERT_EQ(m_agent.SendOrder("reboot;now", 1000), S_OK);
    // ORDER_TIMEOUT_MS is the 60 s shown in the log line. One tick short of it the order still
    // blocks; at exactly that tick the old order counts as failed and the new one goes out.
    EXPECT_EQ(m_agent.SendOrder("stop;x", 1000 + CAgentRecord::ORDER_TIMEOUT_MS - 1), E_FAIL);
    ASSERT_EQ(m_agent.SendOrder("stop;x", 1000 + CAgentRecord::ORDER_TIMEOUT_MS), S_OK);
    EXPECT_TRUE(m_host.Logged("Agent dev042 : Command 0 had no response for 60 s, counted as failed"));
    EXPECT_EQ(m_agent.Sequence(), 1);

    // An accepted order is timed from its acceptance.
    Respond(1, 1, "ok", 100000);
    // Acceptance at tick 100000 restarts the clock, so the same margin short of the timeout is
    // refused again.
    EXPECT_EQ(m_agent.SendOrder("next;x", 100000 + CAgentRecord::ORDER_TIMEOUT_MS - 1), E_FAIL);
}

TEST_F(AgentOrderTest, UnreadableMembersCountAsZero)
{
    ASSERT_EQ(m_agent.SendOrder("reboot;now", 0), S_OK);
    // "Seq" as a text counts as 0, which is this order's number.
    m_agent.OnOrderResponse(R"({"Seq":"7","Status":1})", 1);
    EXPECT_EQ(m_agent.OrderState(), ORDER_ACCEPTED);
    // A JSON array and unparseable text are both ignored, and the state does not change.
    m_agent.OnOrderResponse(R"([1,2])", 2);
    m_agent.OnOrderResponse("not json", 2);
    EXPECT_EQ(m_agent.OrderState(), ORDER_ACCEPTED);
}

TEST_F(AgentOrderTest, AFailedPublishLeavesTheOrderUnsent)
{
    m_host.publishStatus = IO_E_NOT_CONNECTED;
    EXPECT_EQ(m_agent.SendOrder("reboot;now", 0), IO_E_NOT_CONNECTED);
    // The host's error is returned, the state stays idle and the sequence number is not used up,
    // so the retry still carries Seq 0.
    EXPECT_EQ(m_agent.OrderState(), ORDER_IDLE);
    m_host.publishStatus = S_OK;
    ASSERT_EQ(m_agent.SendOrder("reboot;now", 1), S_OK);
    EXPECT_EQ(m_host.Last().Member(u"Seq"), 0);
}
