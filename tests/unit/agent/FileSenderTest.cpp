// The outgoing channel: request, fragments one at a time, the end, the status tag, and the
// ways a transfer is cancelled, times out or recovers a fragment the receiver lacks.
#include "AgentTestSupport.h"
#include "agent/FileTransferChannel.h"
#include "platform/ModulePath.h"
#include "support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>

namespace
{
// Every frame in these tests is published on this topic, and the first test checks that the
// request carries it unchanged.
constexpr const char* kTopic = "dev042/FileTransferToAgent";
// The host records each value the channel writes to this tag, and StatusValues returns them in
// order so tests can compare the whole sequence.
constexpr const char* kStatusTag = "dev042/FileTransferToAgent/status";

// Builds the JSON a receiver would send back. FragmentSize is written only when it is zero or
// more, so the default -1 leaves it out: Response(2, 1) gives {"Status":2,"Fragment":1}, and
// Response(1, 0, 10000) gives {"Status":1,"FragmentSize":10000,"Fragment":0}.
std::string Response(int32_t status, uint32_t fragment, int32_t fragmentSize = -1)
{
    std::string text = R"({"Status":)" + std::to_string(status);
    if (fragmentSize >= 0)
        text += R"(,"FragmentSize":)" + std::to_string(fragmentSize);
    return text + R"(,"Fragment":)" + std::to_string(fragment) + "}";
}

// Each test gets a fresh 25000-byte file in its own temporary directory, a fake host that records
// publishes, logs and status writes, and an outgoing channel with default settings.
class FileSenderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Varied bytes mean that a fragment that is repeated, lost or out of place changes the
        // reassembled string, which the first test compares with m_content.
        for (size_t i = 0; i < m_content.size(); ++i)
            m_content[i] = static_cast<char>(i * 7 + i / 251);
        // The temporary stream is flushed and closed at the end of this statement, so all 25000
        // bytes are on disk before any StartSend reads the size.
        std::ofstream(m_dir.File("data.bin"), std::ios::binary) << m_content;
    }

    // Starts sending data.bin and accepts it as the receiver would.
    void StartAndAccept(uint32_t now = 0)
    {
        // A fatal assertion inside this helper returns only from the helper, so callers go on
        // after a failed start.
        ASSERT_EQ(m_channel.StartSend(m_dir.Path(), "data.bin", "remote/dir", now), S_OK);
        // Accepting with the default size makes the channel publish fragment 1 at once, so after
        // this call the host holds the request and fragment 1.
        ASSERT_EQ(m_channel.OnMessage(Response(1, 0, 10000), now), S_OK);
    }

    // The fragment frames sent so far, by number.
    std::vector<uint32_t> SentFragments() const
    {
        std::vector<uint32_t> numbers;
        // Only binary frames with frame status 2 are fragments, so the request, end and cancel
        // frames are left out of the list.
        for (const SAgentPublish& p : m_host.published)
            if (p.binary && p.FrameStatus() == 2)
                numbers.push_back(p.FrameNumber());
        return numbers;
    }

    TempDir m_dir{"agent-send"};
    std::string m_content = std::string(25000, '\0');
    CFakeAgentHost m_host;
    // m_host is declared before m_channel, so it already exists when the channel is built with a
    // reference to it.
    CFileTransferChannel m_channel{m_host, kTopic, ETransferDirection::Outgoing, SFileTransferSettings{}};
};
} // namespace

TEST_F(FileSenderTest, AFileTravelsInNumberedFragmentsAndEnds)
{
    // With the default 10000-byte fragments the 25000-byte file needs 3 fragments: 10000, 10000
    // and 5000 bytes.
    ASSERT_EQ(m_channel.StartSend(m_dir.Path(), "data.bin", "remote/dir", 0), S_OK);
    const SAgentPublish request = m_host.Last();
    EXPECT_EQ(request.topic, kTopic);
    EXPECT_EQ(request.Member(u"Status"), 1);
    EXPECT_EQ(request.Text(u"FileName"), "data.bin");
    EXPECT_EQ(request.Text(u"FileSize"), "25000");
    EXPECT_EQ(request.Member(u"FragmentSize"), 10000);
    EXPECT_EQ(request.Member(u"TotalFragments"), 3);
    EXPECT_EQ(request.Text(u"PathTo"), "remote/dir");
    // Only the length of the time text is checked, not its value.
    EXPECT_EQ(request.Text(u"FileTime").size(), 19u);

    // The acceptance brings fragment 1, so its data starts the reassembled string.
    ASSERT_EQ(m_channel.OnMessage(Response(1, 0, 10000), 1), S_OK);
    std::string received = m_host.Last().FrameData();
    for (uint32_t ack = 1; ack <= 2; ++ack)
    {
        // Each acknowledgement of fragment n brings fragment n+1 as the host's last publish.
        ASSERT_EQ(m_channel.OnMessage(Response(2, ack), 2), S_OK);
        received += m_host.Last().FrameData();
    }
    EXPECT_EQ(SentFragments(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(received, m_content);
    // Fragment 3 was the last, so acknowledging it gives S_FALSE and sends nothing.
    ASSERT_EQ(m_channel.OnMessage(Response(2, 3), 3), S_FALSE); // nothing more to send
    // The receiver's end status (3) is answered with an end frame for fragment 0 and the success
    // log line.
    ASSERT_EQ(m_channel.OnMessage(Response(3, 3), 3), S_OK);
    EXPECT_EQ(m_host.Last().payload, AgentFrame(3, 0));
    EXPECT_TRUE(m_host.Logged("File Transfer terminated with SUCCESS!"));
    // The tag saw 1 on the request, 2 while sending and 3 at the end.
    EXPECT_EQ(m_host.StatusValues(kStatusTag), (std::vector<int32_t>{1, 2, 3}));

    // Finished: cleared by writing 0, then a new transfer may start.
    EXPECT_EQ(m_channel.WriteStatus(0), S_OK);
    EXPECT_EQ(m_channel.SenderState(), SENDER_IDLE);
    // Once idle again a new transfer starts, and an empty target path goes into the request as an
    // empty string.
    EXPECT_EQ(m_channel.StartSend(m_dir.Path(), "data.bin", "", 4), S_OK);
    EXPECT_EQ(m_host.Last().Text(u"PathTo"), "");
}

TEST_F(FileSenderTest, TheReceiversFragmentSizeIsTakenWhenValid)
{
    ASSERT_EQ(m_channel.StartSend(m_dir.Path(), "data.bin", "", 0), S_OK);
    // The receiver's 20000 replaces the 10000 that was offered, so 25000 bytes now take 2
    // fragments and the first one carries 20000 bytes.
    ASSERT_EQ(m_channel.OnMessage(Response(1, 0, 20000), 0), S_OK);
    EXPECT_TRUE(m_host.Logged("Send: Accepted Fragment Size=20000, New Total Fragments=2"));
    EXPECT_EQ(m_host.Last().FrameData().size(), 20000u);

    // A separate host and channel keep the refused case's log and frames apart from the accepted
    // one.
    CFakeAgentHost host;
    CFileTransferChannel channel(host, kTopic, ETransferDirection::Outgoing, SFileTransferSettings{});
    ASSERT_EQ(channel.StartSend(m_dir.Path(), "data.bin", "", 0), S_OK);
    // A fragment size of 50 is refused: the call fails, a cancel frame for fragment 0 goes out and
    // the sender returns to idle.
    EXPECT_EQ(channel.OnMessage(Response(1, 0, 50), 0), E_FAIL);
    EXPECT_TRUE(host.Logged("Invalid Fragment Size = 50"));
    EXPECT_EQ(host.Last().payload, AgentFrame(4, 0));
    EXPECT_EQ(channel.SenderState(), SENDER_IDLE);
}

TEST_F(FileSenderTest, StartIsRefusedWhenItCannotWork)
{
    EXPECT_EQ(m_channel.StartSend(m_dir.Path(), "missing.bin", "", 0), E_FAIL);
    EXPECT_TRUE(m_host.Logged("File " + JoinPath(m_dir.Path(), "missing.bin") + " couldn\xB4t be found!"));
    // A running transfer is needed so the next StartSend finds one in progress.
    StartAndAccept();
    EXPECT_EQ(m_channel.StartSend(m_dir.Path(), "data.bin", "", 0), E_FAIL);
    EXPECT_TRUE(m_host.Logged("Error: File operation already in progress.."));

    CFakeAgentHost host;
    // The same file is refused by a channel built for the incoming direction.
    CFileTransferChannel incoming(host, "dev042/FileTransferFromAgent", ETransferDirection::Incoming, {});
    EXPECT_EQ(incoming.StartSend(m_dir.Path(), "data.bin", "", 0), E_FAIL);
    EXPECT_TRUE(host.Logged("Error: File send operation not possible at this object"));
}

TEST_F(FileSenderTest, StatusTagWritesClearOrCancel)
{
    StartAndAccept();
    // Clearing is refused while fragments are still going out, and the state stays SENDER_SENDING.
    EXPECT_EQ(m_channel.WriteStatus(0), E_FAIL); // still sending
    EXPECT_EQ(m_channel.SenderState(), SENDER_SENDING);
    EXPECT_EQ(m_channel.WriteStatus(4), S_OK);
    EXPECT_EQ(m_channel.SenderState(), SENDER_CANCEL_REQUESTED);
    // The next acknowledgement is answered with a cancel frame.
    ASSERT_EQ(m_channel.OnMessage(Response(2, 1), 1), S_OK);
    EXPECT_EQ(m_host.Last().payload, AgentFrame(4, 1));
    // The receiver's status 7 confirms the cancel, and the sender ends in SENDER_FAILED rather
    // than idle.
    ASSERT_EQ(m_channel.OnMessage(Response(7, 1), 2), S_OK);
    EXPECT_TRUE(m_host.Logged("File Transfer cancelled!"));
    EXPECT_EQ(m_channel.SenderState(), SENDER_FAILED);
    EXPECT_EQ(m_channel.WriteStatus(0), S_OK);
    // The tag went through 1 on request, 2 while sending, 4 on the cancel request, 5 on failure
    // and 0 on clearing.
    EXPECT_EQ(m_host.StatusValues(kStatusTag), (std::vector<int32_t>{1, 2, 4, 5, 0}));
    // Writing 4 while idle is accepted and leaves the state unchanged.
    EXPECT_EQ(m_channel.WriteStatus(4), S_OK); // nothing to cancel
    EXPECT_EQ(m_channel.SenderState(), SENDER_IDLE);
}

TEST_F(FileSenderTest, SilenceEndsTheTransfer)
{
    // No answer to the request: a cancel frame after the time-out.
    ASSERT_EQ(m_channel.StartSend(m_dir.Path(), "data.bin", "", 0), S_OK);
    // The request went out at 0, so 9999 is one short of the time-out and the request is still
    // pending.
    m_channel.Periodic(9999);
    EXPECT_EQ(m_channel.SenderState(), SENDER_REQUESTED);
    // At 10000 the request times out: a cancel frame for fragment 0 goes out and the sender
    // returns to idle, not failed, which is why 0 follows the 1 on the status tag.
    m_channel.Periodic(10000);
    EXPECT_EQ(m_host.Last().payload, AgentFrame(4, 0));
    EXPECT_EQ(m_channel.SenderState(), SENDER_IDLE);

    // No answer to a fragment: it is sent again, and the transfer fails, visibly on the
    // status tag, when nothing answers.
    StartAndAccept(20000);
    // Fragment 1 went out at 20000; with no answer by 30000 it is published a second time.
    m_channel.Periodic(30000);
    EXPECT_EQ(SentFragments(), (std::vector<uint32_t>{1, 1}));
    // By 40000 the receiver has been silent for 20000, which the log reports as 20 s. A cancel
    // frame goes out and the sender fails.
    m_channel.Periodic(40000);
    EXPECT_EQ(m_host.Last().payload, AgentFrame(4, 0));
    EXPECT_EQ(m_channel.SenderState(), SENDER_FAILED);
    EXPECT_TRUE(m_host.Logged("File Transfer aborted: no answer from the agent for 20 s"));
    // 1 then 0 come from the timed-out request; 1, 2 then 5 come from this transfer.
    EXPECT_EQ(m_host.StatusValues(kStatusTag), (std::vector<int32_t>{1, 0, 1, 2, 5}));

    // A fragment that cannot be sent (no session) fails the transfer the same way.
    ASSERT_EQ(m_channel.WriteStatus(0), S_OK);
    StartAndAccept(50000);
    // Fragment 1 was already published at 50000. From here on publishing fails, so the resend due
    // at 60000 cannot go out.
    m_host.publishStatus = IO_E_NOT_CONNECTED;
    m_channel.Periodic(60000);
    EXPECT_EQ(m_channel.SenderState(), SENDER_FAILED);
    EXPECT_TRUE(m_host.Logged("File Transfer aborted: fragment 1 could not be sent"));
}

TEST_F(FileSenderTest, AFragmentTheReceiverLacksIsSentAgain)
{
    StartAndAccept();
    ASSERT_EQ(m_channel.OnMessage(Response(2, 1), 1), S_OK);
    // The acknowledgement of fragment 2 sent fragment 3, so fragment 3 is now in flight.
    ASSERT_EQ(m_channel.OnMessage(Response(2, 2), 2), S_OK); // fragment 3 in flight
    // The receiver names fragment 2 as missing: once may be a late answer, twice is not.
    EXPECT_EQ(m_channel.OnMessage(Response(2, 2), 3), S_FALSE);
    // 10003 is at least 10000 after both the send of fragment 3 and the last answer, so fragment 3
    // is resent.
    m_channel.Periodic(10003); // fragment 3 again
    // The second naming of fragment 2 resends fragment 2, and the sender continues from there.
    ASSERT_EQ(m_channel.OnMessage(Response(2, 2), 10004), S_OK);
    EXPECT_TRUE(m_host.Logged("Receiver lacks fragment 2: sending again from there"));
    EXPECT_EQ(SentFragments(), (std::vector<uint32_t>{1, 2, 3, 3, 2}));
    // Acknowledging the resent fragment 2 moves the sender on to fragment 3.
    ASSERT_EQ(m_channel.OnMessage(Response(2, 2), 10005), S_OK);
    EXPECT_EQ(SentFragments().back(), 3u);
}

TEST_F(FileSenderTest, AFragmentThatNeverArrivesEndsInFailure)
{
    SFileTransferSettings settings;
    // With only 2 resends allowed, a receiver that keeps naming the same fragment soon exhausts
    // the budget.
    settings.maxResends = 2;
    CFileTransferChannel channel(m_host, kTopic, ETransferDirection::Outgoing, settings);
    ASSERT_EQ(channel.StartSend(m_dir.Path(), "data.bin", "", 0), S_OK);
    ASSERT_EQ(channel.OnMessage(Response(1, 0, 10000), 0), S_OK);
    ASSERT_EQ(channel.OnMessage(Response(2, 1), 0), S_OK);
    // A receiver that keeps naming fragment 1 while fragment 2 is in flight.
    for (int i = 0; i < 12; ++i)
        channel.OnMessage(Response(2, 1), 0);
    EXPECT_EQ(channel.SenderState(), SENDER_FAILED);
    // The cancel frame names fragment 1, the fragment the receiver kept asking for.
    EXPECT_EQ(m_host.Last().payload, AgentFrame(4, 1));
    EXPECT_EQ(m_host.StatusValues(kStatusTag).back(), SENDER_FAILED);
}
