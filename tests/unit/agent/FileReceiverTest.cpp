// The incoming channel: the request and where its file may go, fragments in and out of
// order, the memory it may hold, and that only a whole file ever takes its real name.
#include "AgentTestSupport.h"
#include "agent/FileTransferChannel.h"
#include "platform/File.h"
#include "platform/Time.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace
{
constexpr const char* kTopic = "dev042/FileTransferFromAgent";

// Builds a send request. TotalFragments rounds up: 25000 bytes in 10000-byte fragments gives 3,
// the last holding 5000 bytes. FileSize is sent as a string, FragmentSize and TotalFragments as
// numbers, and PathTo is left out when empty.
std::string Request(const std::string& fileName, const std::string& pathTo, uint32_t size,
                    uint32_t fragmentSize = 10000, const std::string& time = "07/03/2024 09:05:00")
{
    const uint32_t total = (size + fragmentSize - 1) / fragmentSize;
    std::string text = R"({"Status":1,"FileName":")" + fileName + R"(","FileTime":")" + time +
                       R"(","FileSize":")" + std::to_string(size) + R"(","FragmentSize":)" +
                       std::to_string(fragmentSize) + R"(,"TotalFragments":)" + std::to_string(total);
    if (!pathTo.empty())
        text += R"(,"PathTo":")" + pathTo + "\"";
    return text + "}";
}

SFileTransferSettings FolderSettings(const std::string& folder)
{
    SFileTransferSettings settings;
    settings.folder = folder;
    return settings;
}

class FileReceiverTest : public testing::Test
{
protected:
    FileReceiverTest()
    {
        // The bytes cycle through 0 to 252. 253 divides none of the fragment sizes used, so a
        // fragment written at the wrong offset changes the file.
        for (size_t i = 0; i < m_content.size(); ++i)
            m_content[i] = static_cast<char>(i % 253);
    }

    std::string Fragment(uint32_t number, uint32_t size = 10000) const
    {
        // Frame status 2, carrying the bytes from (number - 1) * size onward. The final fragment
        // is shorter when the content runs out: fragment 3 of 10000 holds 5000 bytes.
        return AgentFrame(2, number, m_content.substr(size_t(number - 1) * size, size));
    }

    // Status and fragment of the last response.
    std::pair<int32_t, int32_t> LastResponse() const
    {
        return {m_host.Last().Member(u"Status"), m_host.Last().Member(u"Fragment")};
    }

    // Every file below the temporary root.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root.Path()))
            if (entry.is_regular_file())
                files.push_back(std::filesystem::relative(entry.path(), m_root.Path()).generic_string());
        return files;
    }

    // Members are built in declaration order, so the folder exists before the settings and the
    // channel. They are destroyed in reverse order, so the channel goes before the folder is
    // removed.
    TempDir m_root{"agent-receive"};
    std::string m_content = std::string(25000, '\0');
    CFakeAgentHost m_host;
    SFileTransferSettings m_settings = FolderSettings(m_root.File("incoming"));
    CFileTransferChannel m_channel{m_host, kTopic, ETransferDirection::Incoming, m_settings};
};
} // namespace

TEST_F(FileReceiverTest, AFileArrivesWholeWithItsTime)
{
    ASSERT_EQ(m_channel.OnMessage(Request("report.bin", "site/a", 25000), 0), S_OK);
    EXPECT_TRUE(m_host.Logged("File Send Request Received! Size=25000 TotalFragments=3"));
    EXPECT_EQ(m_host.Last().topic, std::string(kTopic) + "/response");
    EXPECT_EQ(m_host.Last().payload, R"({"Status":1,"FragmentSize":10000,"Fragment":0})");
    for (uint32_t n = 1; n <= 3; ++n)
    {
        ASSERT_EQ(m_channel.OnMessage(Fragment(n), n), S_OK);
        // Each fragment but the last is acknowledged with status 2 and its own number; the last
        // gets status 3.
        if (n < 3)
        {
            EXPECT_EQ(LastResponse(), std::make_pair(2, int32_t(n)));
        }
    }
    EXPECT_EQ(LastResponse(), std::make_pair(3, 3));
    // Until the end message the file has only its temporary name.
    EXPECT_EQ(Files(), (std::vector<std::string>{"incoming/site/a/report.bin.dev042.part"}));
    // An end frame, status 3 with number 0, renames the part file to its real name.
    ASSERT_EQ(m_channel.OnMessage(AgentFrame(3, 0), 4), S_OK);
    EXPECT_TRUE(m_host.Logged("File Received OK!"));
    EXPECT_EQ(Files(), (std::vector<std::string>{"incoming/site/a/report.bin"}));

    const std::string path = m_root.File("incoming/site/a/report.bin");
    std::string written;
    ASSERT_TRUE(ReadWholeFile(path, written));
    EXPECT_EQ(written, m_content);
    int64_t modified = 0;
    ASSERT_TRUE(GetFileModifiedTime(path, modified));
    // FileTime is read day first, so "07/03/2024 09:05:00" is 7 March; the check is made in local
    // time.
    const LocalTime local = ToLocalTime(modified);
    EXPECT_EQ((std::vector<int>{local.day, local.month, local.year, local.hour, local.minute, local.second}),
              (std::vector<int>{7, 3, 2024, 9, 5, 0}));
    EXPECT_EQ(m_channel.ReceiverState(), RECEIVER_IDLE);
}

TEST_F(FileReceiverTest, NamesThatLeadOutOfTheFolderAreRefused)
{
    const struct
    {
        const char* fileName;
        const char* pathTo;
    } cases[] = {
        {"../../x", ""}, {"..", ""},          {"a\\\\b", ""},   {"C:x", ""},
        {"x", "/etc"},   {"x", "C:\\\\temp"}, {"x", "a/../.."}, {"x", "\\\\server\\\\share"},
        {"", ""},
    };
    // Covers parent references, backslash separators, a drive prefix, absolute paths,
    // network-share paths and an empty name, each on a fresh channel.
    for (const auto& c : cases)
    {
        CFakeAgentHost host;
        CFileTransferChannel channel(host, kTopic, ETransferDirection::Incoming, m_settings);
        EXPECT_EQ(channel.OnMessage(Request(c.fileName, c.pathTo, 100), 0), E_FAIL)
            << c.fileName << " " << c.pathTo;
        EXPECT_EQ(host.Last().payload, R"({"Status":4,"Fragment":0})");
        EXPECT_EQ(channel.ReceiverState(), RECEIVER_IDLE);
    }
    EXPECT_TRUE(Files().empty());
    // Nothing was written at the root either.
    EXPECT_FALSE(FileExists(m_root.File("x")));

    // A link inside the folder does not lead out of it either.
    ASSERT_TRUE(CreateFolders(m_settings.folder));
    std::error_code linkError;
    // "up" points back at the root, so up/x passes the name checks but would resolve outside the
    // agent folder.
    std::filesystem::create_directory_symlink(m_root.Path(), m_settings.folder + "/up", linkError);
    if (linkError)
        GTEST_SKIP() << "no symbolic links here: " << linkError.message();
    EXPECT_EQ(m_channel.OnMessage(Request("x", "up", 100), 0), E_FAIL);
    EXPECT_TRUE(
        m_host.Logged("Error: File up/x refused: the target folder must stay inside the agent file folder"));
}

TEST_F(FileReceiverTest, FragmentsOutOfOrderAreAnsweredWithTheFirstMissing)
{
    ASSERT_EQ(m_channel.OnMessage(Request("f.bin", "", 25000, 5000), 0), S_OK);
    // The log shows the requested 5000 taken, which gives 5 fragments.
    EXPECT_TRUE(m_host.Logged("Receive: Accepted Fragment Size=5000, New Total Fragments=5"));
    const struct
    {
        uint32_t fragment;
        std::pair<int32_t, int32_t> response;
    } steps[] = {{1, {2, 1}}, {2, {2, 2}}, {4, {2, 3}}, {1, {2, 1}}, {3, {2, 3}}, {5, {3, 5}}};
    // Fragment 4 arrives ahead of the gap and is answered with 3, the first missing one. A repeat
    // of 1 is answered with 1. Fragment 3 fills the gap, and 5 completes the file with status 3.
    for (const auto& step : steps)
    {
        m_channel.OnMessage(Fragment(step.fragment, 5000), 1);
        EXPECT_EQ(LastResponse(), step.response) << step.fragment;
    }
    ASSERT_EQ(m_channel.OnMessage(AgentFrame(3, 0), 2), S_OK);
    std::string written;
    ASSERT_TRUE(ReadWholeFile(m_settings.folder + "/f.bin", written));
    // Equal bytes show that the buffered fragment 4 was written at its own offset.
    EXPECT_EQ(written, m_content);
}

TEST_F(FileReceiverTest, FragmentsFarAheadAreNotKept)
{
    ASSERT_EQ(m_channel.OnMessage(Request("f.bin", "", 25000, 1000), 0), S_OK);
    ASSERT_EQ(m_channel.OnMessage(Fragment(1, 1000), 1), S_OK);
    // With 1000-byte fragments there are 25. Here 7 lies ahead, 26 lies past the end, and the two
    // large numbers lie far beyond; each is answered with 2, the first missing one.
    for (const uint32_t far : {7u, 26u, 1000000u, 0xFFFFFFFFu})
    {
        EXPECT_EQ(m_channel.OnMessage(AgentFrame(2, far, std::string(1000, 'x')), 2), S_OK) << far;
        EXPECT_EQ(LastResponse(), std::make_pair(2, 2)) << far;
    }
    // The far frames do not pile up: the count is still 1 after all four.
    EXPECT_EQ(m_channel.BufferedFragments(), 1u);
    // A fragment of the wrong length would leave a hole: the transfer fails instead.
    EXPECT_EQ(m_channel.OnMessage(AgentFrame(2, 2, "short"), 3), E_FAIL);
    // The failure is answered with status 4 and the fragment concerned, and not even the part file
    // remains.
    EXPECT_EQ(LastResponse(), std::make_pair(4, 2));
    EXPECT_TRUE(Files().empty());
}

TEST_F(FileReceiverTest, CancelledOrBrokenTransfersLeaveNoFile)
{
    const struct
    {
        std::string message;
        std::pair<int32_t, int32_t> response;
    } endings[] = {
        {AgentFrame(4, 2), {7, 2}},               // cancelled by the agent
        {AgentFrame(3, 0), {4, 0}},               // ended with fragments missing
        {AgentFrame(9, 0), {7, 0}},               // unknown option
        {R"({"Status":4,"Fragment":2})", {7, 2}}, // cancelled, as JSON
    };
    // Each ending follows fragment 1 of 3. A cancel frame or cancel JSON is answered with 7 and
    // the named fragment, an early end with 4, and an unknown status byte with 7.
    for (const auto& ending : endings)
    {
        CFakeAgentHost host;
        CFileTransferChannel channel(host, kTopic, ETransferDirection::Incoming, m_settings);
        ASSERT_EQ(channel.OnMessage(Request("f.bin", "", 25000), 0), S_OK);
        ASSERT_EQ(channel.OnMessage(Fragment(1), 1), S_OK);
        channel.OnMessage(ending.message, 2);
        EXPECT_EQ(std::make_pair(host.Last().Member(u"Status"), host.Last().Member(u"Fragment")),
                  ending.response);
        EXPECT_EQ(channel.ReceiverState(), RECEIVER_IDLE);
        // The part file written for fragment 1 is gone in every case.
        EXPECT_TRUE(Files().empty()) << ending.message;
    }
}

TEST_F(FileReceiverTest, ASecondRequestWaitsAndDataBeforeARequestIsDropped)
{
    EXPECT_EQ(m_channel.OnMessage(Fragment(1), 0), E_FAIL);
    EXPECT_TRUE(m_host.Logged("Received File Fragment = 1 while not ready, discarding.."));
    ASSERT_EQ(m_channel.OnMessage(Request("f.bin", "", 25000), 0), S_OK);
    EXPECT_EQ(m_channel.OnMessage(Request("g.bin", "", 25000), 0), E_FAIL);
    // A request that arrives during a transfer is answered with status 5 and fragment 0.
    EXPECT_EQ(LastResponse(), std::make_pair(5, 0));
    EXPECT_TRUE(m_host.Logged("Error: File Transfer already in Progress.."));
    // An empty message is refused with its own log line.
    EXPECT_EQ(m_channel.OnMessage("", 0), E_FAIL);
    EXPECT_TRUE(m_host.Logged("Invalid Buffer Size"));
}

TEST_F(FileReceiverTest, APausedSenderIsRemindedThenGivenUp)
{
    ASSERT_EQ(m_channel.OnMessage(Request("f.bin", "", 25000), 0), S_OK);
    ASSERT_EQ(m_channel.OnMessage(Fragment(1), 0), S_OK);
    // At tick 10000 after the last message a status 2 response goes out. By tick 30000 the
    // transfer is abandoned and the part file removed.
    m_channel.Periodic(10000);
    EXPECT_EQ(LastResponse(), std::make_pair(2, 0)); // the last fragment written
    m_channel.Periodic(30000);
    EXPECT_TRUE(m_host.Logged("File Transfer Aborted!"));
    EXPECT_EQ(m_channel.ReceiverState(), RECEIVER_IDLE);
    EXPECT_TRUE(Files().empty());
}

TEST_F(FileReceiverTest, AStepTimedBeforeTheLastMessageIsNoTimeOut)
{
    // The periodic step reads the tick before it gets the channel, which a message may
    // have had meanwhile with a later tick.
    ASSERT_EQ(m_channel.OnMessage(Request("f.bin", "", 25000), 5000), S_OK);
    // A tick one before the last message must count as no silence at all, not as a long one.
    m_channel.Periodic(4999);
    EXPECT_EQ(m_channel.ReceiverState(), RECEIVER_RECEIVING);
    EXPECT_FALSE(m_host.Logged("File Transfer Aborted!"));
}

TEST_F(FileReceiverTest, ALostEndMessageDoesNotCostTheFile)
{
    ASSERT_EQ(m_channel.OnMessage(Request("f.bin", "", 25000), 0), S_OK);
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_EQ(m_channel.OnMessage(Fragment(n), 0), S_OK);
    // With every fragment in, the periodic step finishes the file itself when no end frame comes.
    m_channel.Periodic(10000);
    EXPECT_TRUE(m_host.Logged("File Received OK!"));
    EXPECT_EQ(Files(), (std::vector<std::string>{"incoming/f.bin"}));
}
