// Remote agents end to end: a small agent written against the MQTT wire talks to the driver
// through a real mosquitto: enrolment, orders and file transfers in both directions,
// including the ways a hostile or unlucky agent could hurt the SCADA side.
#include "MqttTestSupport.h"
#include "lib/MqttWire.h"
#include "platform/File.h"
#include "platform/Time.h"
#include "support/MosquittoBroker.h"
#include "support/RawTcpClient.h"

#include "json/JsonValue.h"
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <optional>
#include <string>
#include <vector>

namespace
{
// The agent's name. The two transfer topics are derived from it, and enrolment, orders and the
// receive folder name all use it.
constexpr const char* kAgent = "dev042";
constexpr const char* kToAgent = "dev042/FileTransferToAgent";
constexpr const char* kFromAgent = "dev042/FileTransferFromAgent";
// Longer than the driver's 10 s transfer time-out, for waits that span one.
constexpr std::chrono::milliseconds kTransferWait{30000};

// Callback numbers for the driver's tag subscriptions in SetUp. The tests use them to pick out the
// notices of one tag.
enum ETag : uint32_t
{
    TAG_ORDER_RESPONSE = 1,
    TAG_SEND_STATUS = 2,
    TAG_SEND_RESPONSE = 3,
    TAG_RECEIVE = 4,
};

// A field device's agent: its own MQTT session (no keep-alive, QoS 0), the topics the driver
// publishes to it, and the messages it received in order.
class CTestAgent
{
public:
    ::testing::AssertionResult Connect(uint16_t port, const std::vector<std::string>& topics)
    {
        // The agent speaks MQTT over a plain TCP link with hand-built packets, separate from the
        // driver's own session.
        if (!m_link.Connect(port))
            return ::testing::AssertionFailure() << "no connection to the broker";
        MqttWire::ConnectFields connect;
        // Keep-alive 0 turns off MQTT's keep-alive check, so the broker does not drop the agent
        // while it waits through long transfer time-outs without sending anything.
        connect.keepAlive = 0;
        connect.clientId = "test-agent";
        m_link.Send(MqttWire::Connect(connect));
        std::optional<MqttWire::Packet> ack = m_link.ReadPacket();
        if (!ack || ack->Type() != MqttWire::CONNACK)
            return ::testing::AssertionFailure() << "no CONNACK";
        // SUBSCRIBE body: packet identifier 1, then each topic followed by its requested QoS byte,
        // 0.
        Bytes body;
        MqttWire::AppendU16(body, 1);
        for (const std::string& topic : topics)
        {
            MqttWire::AppendString(body, topic);
            body.push_back(0);
        }
        // In MQTT, a SUBSCRIBE fixed header must carry the reserved flag bits 0010, hence 0x82
        // rather than 0x80.
        m_link.Send(MqttWire::Frame(0x82, body));
        // Any other packet arriving before SUBACK is skipped. Only a closed or silent link ends
        // the wait with a failure.
        for (;;)
        {
            std::optional<MqttWire::Packet> packet = m_link.ReadPacket();
            if (!packet)
                return ::testing::AssertionFailure() << "no SUBACK";
            if (packet->Type() == MqttWire::SUBACK)
                return ::testing::AssertionSuccess();
        }
    }

    void Publish(const std::string& topic, const std::string& payload)
    {
        m_link.Send(MqttWire::Publish(topic, payload));
    }

    // The next message on `topic`, waiting up to `timeout`; messages on other topics are kept.
    std::optional<MqttWire::PublishFields> Next(const std::string& topic,
                                                std::chrono::milliseconds timeout = kTestWait)
    {
        // Messages queued earlier are searched first, so a message that arrived while waiting on
        // another topic is not lost. Erasing the first match keeps per-topic order.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            for (auto it = m_received.begin(); it != m_received.end(); ++it)
            {
                if (it->topic == topic)
                {
                    MqttWire::PublishFields found = *it;
                    m_received.erase(it);
                    return found;
                }
            }
            // The remaining time is recomputed on each pass, so every read together stays within
            // one `timeout`, however many packets arrive for other topics.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            std::optional<MqttWire::Packet> packet = m_link.ReadPacket(left);
            if (!packet)
                return std::nullopt;
            // Packets that do not parse as PUBLISH are dropped; only publishes are queued.
            if (std::optional<MqttWire::PublishFields> publish = MqttWire::ParsePublish(*packet))
                m_received.push_back(*publish);
        }
    }

private:
    RawTcpClient m_link;
    std::deque<MqttWire::PublishFields> m_received;
};

// A binary transfer frame: a status byte, the fragment number as four little-endian bytes, then
// the data. For example, Frame(3, 0) is five bytes: 3 followed by four zeros.
std::string Frame(uint8_t status, uint32_t number, const std::string& data = {})
{
    std::string frame(1, static_cast<char>(status));
    for (size_t i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    return frame + data;
}

uint8_t FrameStatus(const MqttWire::PublishFields& message)
{
    // An empty payload reads as status 0.
    return message.payload.empty() ? 0 : static_cast<uint8_t>(message.payload[0]);
}

uint32_t FrameNumber(const MqttWire::PublishFields& message)
{
    uint32_t number = 0;
    // The loop stops early for a payload shorter than five bytes, so a truncated frame yields only
    // the bytes present.
    for (size_t i = 0; i < 4 && i + 1 < message.payload.size(); ++i)
        number |= uint32_t(static_cast<uint8_t>(message.payload[1 + i])) << (8 * i);
    return number;
}

// Builds the agent's JSON answer. For example, Response(1, 0, 10000) gives
// {"Status":1,"FragmentSize":10000,"Fragment":0}. A negative size leaves FragmentSize out.
std::string Response(int status, uint32_t fragment, int fragmentSize = -1)
{
    std::string text = "{\"Status\":" + std::to_string(status);
    if (fragmentSize >= 0)
        text += ",\"FragmentSize\":" + std::to_string(fragmentSize);
    return text + ",\"Fragment\":" + std::to_string(fragment) + "}";
}

// Member `name` of a JSON payload: the number, or the text.
int32_t Number(const std::string& payload, const char16_t* name)
{
    JsonValue::Ptr document = JsonValue::Parse(payload);
    const JsonValue* member = document ? document->Find(name) : nullptr;
    // -1 stands for unparsable, missing or non-integer, so ReceiverAnswer can report -1 without a
    // separate flag.
    return member && member->Is(JsonKind::Int) ? member->AsInt() : -1;
}

std::u16string Text(const std::string& payload, const char16_t* name)
{
    JsonValue::Ptr document = JsonValue::Parse(payload);
    const JsonValue* member = document ? document->Find(name) : nullptr;
    return member && member->Is(JsonKind::String) ? member->AsString() : u"";
}

// The agent's own computation of the key: SHA-256 over the name repeated to one megabyte,
// localised with the salt.
std::string AgentKeyBytes(const std::string& name, const std::string& salt)
{
    // The name is repeated until it reaches at least one megabyte, then trimmed to exactly 1048576
    // bytes. "dev042" has 6 bytes, so it takes 174763 copies (1048578 bytes), trimmed by 2.
    std::string stretched;
    while (stretched.size() < 1048576)
        stretched += name;
    stretched.resize(1048576);
    unsigned char ku[32];
    unsigned size = 0;
    EVP_Digest(stretched.data(), stretched.size(), ku, &size, EVP_sha256(), nullptr);
    const std::string kuText(reinterpret_cast<char*>(ku), 32);
    // The first digest wraps the salt on both sides, and the result is hashed again into the
    // 32-byte key.
    const std::string localise = kuText + salt + kuText;
    unsigned char key[32];
    EVP_Digest(localise.data(), localise.size(), key, &size, EVP_sha256(), nullptr);
    // The key is raw bytes and may contain a zero byte. The enrolment test compares only the bytes
    // before the first zero.
    return std::string(reinterpret_cast<char*>(key), 32);
}

// Resident memory of this process (the driver runs inside it), in kilobytes.
long ResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

class MqttAgentTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_broker.Start());
        // 25000 bytes gives three fragments of 10000, 10000 and 5000. The varying byte pattern
        // makes a misplaced or repeated fragment show up as a mismatch.
        m_content.resize(25000);
        for (size_t i = 0; i < m_content.size(); ++i)
            m_content[i] = static_cast<char>((i * 31) ^ (i >> 8));
        std::ofstream(m_files.File("data.bin"), std::ios::binary) << m_content;

        // Agent handling is switched on for topics whose names start with the keyword "dev".
        // Received files go under the incoming folder.
        ASSERT_TRUE(m_driver.Load(m_broker.Port(), {{"MQTT.UseVeloraAgent", int32_t(1)},
                                                    {"MQTT.AgentKeywords", std::string("dev")},
                                                    {"MQTT.AgentFileDirectory", Incoming()}}));
        ASSERT_EQ(m_driver.Subscribe(TAG_ORDER_RESPONSE, "dev042/OrderResp"), S_OK);
        ASSERT_EQ(m_driver.Subscribe(TAG_SEND_STATUS, std::string(kToAgent) + "/status"), S_OK);
        ASSERT_EQ(m_driver.Subscribe(TAG_SEND_RESPONSE, std::string(kToAgent) + "/response"), S_OK);
        ASSERT_EQ(m_driver.Subscribe(TAG_RECEIVE, kFromAgent), S_OK);
        ASSERT_EQ(m_driver.Start(), S_OK);
        // Waiting for the driver's SUBACK ensures its subscriptions are active before the agent
        // publishes. QoS 0 messages sent earlier would reach no one.
        ASSERT_TRUE(m_broker.WaitForLog("Sending SUBACK to " + m_driver.ClientId()));
        ASSERT_TRUE(m_agent.Connect(m_broker.Port(), {"DeviceEnrollment/response", "dev042/OrderReq",
                                                      kToAgent, std::string(kFromAgent) + "/response"}));
    }

    std::string Incoming() const { return m_files.File("incoming"); }

    // Makes the driver's record of the agent, as an operator accepting the device does.
    void Enrol()
    {
        ASSERT_EQ(m_driver.Write("AcceptDeviceEnrollment", CTestValue::Text(kAgent)), S_OK);
        // Waiting for the enrolment response confirms that the driver's record of the agent exists
        // before a test goes on.
        ASSERT_TRUE(m_agent.Next("DeviceEnrollment/response"));
    }

    bool StatusReached(double state)
    {
        // A status is reached once any notice of the status tag carries that number.
        return m_driver.Callback().WaitFor(TAG_SEND_STATUS,
                                           [&](const SNotice& n) { return n.real == state; });
    }

    // The agent accepts a file the driver sends and returns the bytes of every fragment;
    // `drop` names a fragment it ignores the first time it arrives.
    std::string AcceptFile(std::vector<uint32_t>& numbers, uint32_t drop = 0)
    {
        std::optional<MqttWire::PublishFields> request = m_agent.Next(kToAgent);
        EXPECT_TRUE(request);
        if (!request)
            return {};
        // The request announces three fragments, 25000 rounded up in steps of 10000.
        EXPECT_EQ(Number(request->payload, u"Status"), 1);
        EXPECT_EQ(Number(request->payload, u"TotalFragments"), 3);
        // The agent accepts with fragment 0 and sets the fragment size the driver must use.
        m_agent.Publish(std::string(kToAgent) + "/response", Response(1, 0, 10000));
        std::string data;
        // The limit of eight numbers ends the loop if the driver kept resending.
        while (numbers.size() < 8)
        {
            std::optional<MqttWire::PublishFields> fragment = m_agent.Next(kToAgent, kTransferWait);
            // A time-out, or a frame that is not data, ends the transfer loop.
            if (!fragment || FrameStatus(*fragment) != 2)
                break;
            const uint32_t number = FrameNumber(*fragment);
            numbers.push_back(number);
            // The dropped fragment is not acknowledged. The driver must resend it after its own
            // time-out, which kTransferWait outlasts. Its number is recorded twice: {1, 2, 2, 3}.
            if (number == drop)
            {
                drop = 0;
                continue;
            }
            // The first five bytes are the frame header; only the data after them is kept.
            data += fragment->payload.substr(5);
            m_agent.Publish(std::string(kToAgent) + "/response", Response(2, number));
            if (number == 3)
            {
                // Fragment 3 is the last of three. Status 3 tells the driver the whole file
                // arrived.
                m_agent.Publish(std::string(kToAgent) + "/response", Response(3, 3));
                break;
            }
        }
        return data;
    }

    std::string Request(const std::string& fileName, const std::string& pathTo, size_t size) const
    {
        // FileSize is sent as a quoted string. TotalFragments rounds up: 25000 gives 3, and
        // 2000000000 gives 200000.
        std::string text = R"({"Status":1,"FileName":")" + fileName +
                           R"(","FileTime":"07/03/2024 09:05:00","FileSize":")" + std::to_string(size) +
                           R"(","FragmentSize":10000,"TotalFragments":)" +
                           std::to_string((size + 9999) / 10000);
        if (!pathTo.empty())
            text += R"(,"PathTo":")" + pathTo + "\"";
        return text + "}";
    }

    // The next response of the driver to the agent's file: status and fragment.
    std::pair<int32_t, int32_t> ReceiverAnswer()
    {
        // {-1, -1} means no answer within kTestWait.
        std::optional<MqttWire::PublishFields> answer = m_agent.Next(std::string(kFromAgent) + "/response");
        if (!answer)
            return {-1, -1};
        return {Number(answer->payload, u"Status"), Number(answer->payload, u"Fragment")};
    }

    MosquittoBroker m_broker;
    MqttDriver m_driver;
    CTestAgent m_agent;
    TempDir m_files{"agent-files"};
    std::string m_content;
};
} // namespace

TEST_F(MqttAgentTest, EnrolmentCarriesTheKeyTheAgentDerivesItself)
{
    ASSERT_EQ(m_driver.Write("AcceptDeviceEnrollment", CTestValue::Text(kAgent)), S_OK);
    std::optional<MqttWire::PublishFields> response = m_agent.Next("DeviceEnrollment/response");
    ASSERT_TRUE(response);
    EXPECT_EQ(Text(response->payload, u"AgentName"), u"dev042");
    const std::string salt = Utf16ToUtf8(Text(response->payload, u"Salt"));
    ASSERT_EQ(salt.size(), 14u);
    const std::string key = AgentKeyBytes(kAgent, salt);
    // The Authorization text holds the key bytes up to the first zero byte, read as Windows-1252.
    EXPECT_EQ(Text(response->payload, u"Authorization"), Cp1252ToUtf16(key.substr(0, key.find('\0'))));
}

TEST_F(MqttAgentTest, OrdersFinishAndAreFollowedAndLateResponsesDoNotMatch)
{
    Enrol();
    ASSERT_EQ(m_driver.Write("dev042/OrderReq", CTestValue::Text("reboot;now")), S_OK);
    std::optional<MqttWire::PublishFields> order = m_agent.Next("dev042/OrderReq");
    ASSERT_TRUE(order);
    // "reboot;now" is split at the semicolon into Order and Param. The first order of a newly
    // enrolled agent gets Seq 0.
    EXPECT_EQ(order->payload, R"({"Seq":0,"Order":"reboot","Param":"now","Status":0})");
    // A second order is refused while the first has no final response.
    EXPECT_EQ(m_driver.Write("dev042/OrderReq", CTestValue::Text("stop;x")), E_FAIL);
    EXPECT_TRUE(m_driver.WaitForLog("Agent dev042 : Command In Progress!"));

    m_agent.Publish("dev042/OrderResp", R"({"Seq":0,"Status":1,"Response":"accepted"})");
    ASSERT_TRUE(m_driver.WaitForLog("Command 0 Response = 1 accepted"));
    // Status 3 finishes order 0, which lets the next order through.
    m_agent.Publish("dev042/OrderResp", R"({"Seq":0,"Status":3,"Response":"done"})");
    ASSERT_TRUE(m_driver.WaitForLog("Command 0 Response = 3 done"));
    // The response also reaches the tag of its topic.
    EXPECT_TRUE(m_driver.Callback().WaitFor(TAG_ORDER_RESPONSE, [](const SNotice& n)
                                            { return n.text.find("done") != std::string::npos; }));

    ASSERT_EQ(m_driver.Write("dev042/OrderReq", CTestValue::Text("update;v2")), S_OK);
    order = m_agent.Next("dev042/OrderReq");
    ASSERT_TRUE(order);
    EXPECT_EQ(Number(order->payload, u"Seq"), 1);
    // A response carrying Seq 0 after order 1 went out must not be matched to it.
    m_agent.Publish("dev042/OrderResp", R"({"Seq":0,"Status":3,"Response":"late"})");
    EXPECT_TRUE(m_driver.WaitForLog("Sequence number mismatch!"));
}

TEST_F(MqttAgentTest, MessagesOfAnUnknownAgentGoNoFurther)
{
    m_agent.Publish("dev042/OrderResp", R"({"Seq":0,"Status":1})");
    EXPECT_TRUE(m_driver.WaitForLog("Agent dev042 not found!"));
    // Notices may be absent altogether. The check is only that no payload of the unenrolled agent
    // reached the tag.
    for (const SNotice& notice : m_driver.Callback().Notices(TAG_ORDER_RESPONSE))
        EXPECT_EQ(notice.text.find("Seq"), std::string::npos) << notice.text;
}

TEST_F(MqttAgentTest, AFileIsSentToTheAgentInThreeFragments)
{
    Enrol();
    // The written text is "folder;file;remote folder". The third part is optional, as the next
    // test shows.
    ASSERT_EQ(m_driver.Write(kToAgent, CTestValue::Text(m_files.Path() + ";data.bin;remote/dir")), S_OK);
    std::vector<uint32_t> numbers;
    EXPECT_TRUE(AcceptFile(numbers) == m_content);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3}));
    std::optional<MqttWire::PublishFields> end = m_agent.Next(kToAgent);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->payload, Frame(3, 0));
    ASSERT_TRUE(StatusReached(3));
    // Consecutive notices often repeat a state, so repeats are collapsed before comparing the
    // sequence.
    std::vector<double> states;
    for (const SNotice& notice : m_driver.Callback().Notices(TAG_SEND_STATUS))
        if (states.empty() || states.back() != notice.real)
            states.push_back(notice.real);
    EXPECT_EQ(states, (std::vector<double>{1, 2, 3}));
}

TEST_F(MqttAgentTest, ADroppedFragmentIsSentAgain)
{
    Enrol();
    ASSERT_EQ(m_driver.Write(kToAgent, CTestValue::Text(m_files.Path() + ";data.bin")), S_OK);
    std::vector<uint32_t> numbers;
    EXPECT_TRUE(AcceptFile(numbers, 2) == m_content);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 2, 3}));
    EXPECT_TRUE(StatusReached(3));
}

TEST_F(MqttAgentTest, ATransferIsCancelledFromTheStatusTag)
{
    Enrol();
    ASSERT_EQ(m_driver.Write(kToAgent, CTestValue::Text(m_files.Path() + ";data.bin")), S_OK);
    ASSERT_TRUE(m_agent.Next(kToAgent));
    m_agent.Publish(std::string(kToAgent) + "/response", Response(1, 0, 10000));
    std::optional<MqttWire::PublishFields> first = m_agent.Next(kToAgent);
    ASSERT_TRUE(first);
    ASSERT_TRUE(StatusReached(2));
    // Writing 0 is refused while a transfer is running; 4 requests the cancel.
    EXPECT_EQ(m_driver.Write(std::string(kToAgent) + "/status", CTestValue::Real(0)), E_FAIL);
    ASSERT_EQ(m_driver.Write(std::string(kToAgent) + "/status", CTestValue::Real(4)), S_OK);
    // The agent's acknowledgement of fragment 1 is answered with a cancel frame for that fragment
    // instead of fragment 2.
    m_agent.Publish(std::string(kToAgent) + "/response", Response(2, 1));
    std::optional<MqttWire::PublishFields> cancel = m_agent.Next(kToAgent);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->payload, Frame(4, 1));
    // The agent confirms the cancel with status 7. The status tag then reaches 5, and 0 is
    // accepted again to reset it.
    m_agent.Publish(std::string(kToAgent) + "/response", Response(7, 1));
    EXPECT_TRUE(StatusReached(5));
    EXPECT_TRUE(m_driver.WaitForLog("File Transfer cancelled!"));
    EXPECT_EQ(m_driver.Write(std::string(kToAgent) + "/status", CTestValue::Real(0)), S_OK);
    EXPECT_TRUE(StatusReached(0));
}

TEST_F(MqttAgentTest, AFileFromTheAgentArrivesByteForByteWithItsTime)
{
    Enrol();
    m_agent.Publish(kFromAgent, Request("report.bin", "site/a", m_content.size()));
    ASSERT_EQ(ReceiverAnswer(), std::make_pair(1, 0));
    // Fragment 2 is lost on the way: the answer to 3 names it, and it comes again.
    m_agent.Publish(kFromAgent, Frame(2, 1, m_content.substr(0, 10000)));
    EXPECT_EQ(ReceiverAnswer(), std::make_pair(2, 1));
    // Fragment 3 arrives before 2. The answer (2, 2) names the missing fragment instead of
    // accepting 3.
    m_agent.Publish(kFromAgent, Frame(2, 3, m_content.substr(20000)));
    EXPECT_EQ(ReceiverAnswer(), std::make_pair(2, 2));
    m_agent.Publish(kFromAgent, Frame(2, 2, m_content.substr(10000, 10000)));
    EXPECT_EQ(ReceiverAnswer(), std::make_pair(2, 2));
    m_agent.Publish(kFromAgent, Frame(2, 3, m_content.substr(20000)));
    // The resent fragment 3 is acknowledged. A second answer, status 3, then reports the file
    // complete.
    EXPECT_EQ(ReceiverAnswer(), std::make_pair(2, 3));
    EXPECT_EQ(ReceiverAnswer(), std::make_pair(3, 3));
    m_agent.Publish(kFromAgent, Frame(3, 0));
    ASSERT_TRUE(m_driver.WaitForLog("File Received OK!"));

    const std::string path = Incoming() + "/site/a/report.bin";
    std::string written;
    ASSERT_TRUE(ReadWholeFile(path, written));
    EXPECT_TRUE(written == m_content);
    int64_t modified = 0;
    ASSERT_TRUE(GetFileModifiedTime(path, modified));
    // FileTime "07/03/2024 09:05:00" is read day first and applied as local time to the file.
    const LocalTime local = ToLocalTime(modified);
    EXPECT_EQ((std::vector<int>{local.day, local.month, local.year, local.hour, local.minute, local.second}),
              (std::vector<int>{7, 3, 2024, 9, 5, 0}));
    // The partial file named after the agent must be gone once the transfer completes.
    EXPECT_FALSE(FileExists(path + ".dev042.part"));
}

TEST_F(MqttAgentTest, NamesLeadingOutOfTheAgentFolderAreRefused)
{
    Enrol();
    const std::string outside = m_files.File("outside");
    // Each way out of the folder: a name climbing upward, an absolute PathTo, and a PathTo
    // climbing past its own depth.
    const std::pair<std::string, std::string> requests[] = {
        {"../../x", ""}, {"x", outside}, {"x", "a/../../.."}};
    for (const auto& [fileName, pathTo] : requests)
    {
        m_agent.Publish(kFromAgent, Request(fileName, pathTo, 100));
        EXPECT_EQ(ReceiverAnswer(), std::make_pair(4, 0)) << fileName << " " << pathTo;
        // A data fragment is sent anyway, to check that the refused transfer writes nothing even
        // when data follows.
        m_agent.Publish(kFromAgent, Frame(2, 1, std::string(100, 'x')));
    }
    ASSERT_TRUE(m_driver.WaitForLog("refused", 3));
    // Nothing was written anywhere: not in the temporary root, not beside it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_files.Path()))
        EXPECT_FALSE(entry.is_regular_file() && entry.path().filename() != "data.bin") << entry.path();
    // The parent of the temporary root is checked too, for the "../../x" name.
    EXPECT_FALSE(FileExists(m_files.Path() + "/../x"));
}

TEST_F(MqttAgentTest, FragmentsFarAheadAreRefusedWithoutBuffering)
{
    Enrol();
    m_agent.Publish(kFromAgent, Request("big.bin", "", 2000000000));
    ASSERT_EQ(ReceiverAnswer(), std::make_pair(1, 0));
    const long before = ResidentKilobytes();
    const std::string data(10000, 'z');
    constexpr uint32_t kSent = 2000; // 20 MB the agent would have the driver hold
    // One at a time, so that what the session queues on the way stays small and only what
    // the transfer keeps could add up.
    for (uint32_t i = 0; i < kSent; ++i)
    {
        // Fragment numbers 100, 107, 114 and so on are never the expected fragment 1. Each answer
        // asks again for fragment 1, showing that nothing was accepted.
        m_agent.Publish(kFromAgent, Frame(2, 100 + i * 7, data));
        ASSERT_EQ(ReceiverAnswer(), std::make_pair(2, 1)) << i;
    }
    const long after = ResidentKilobytes();
    // The messages also reach the tag of the topic, whose recorder here keeps every one.
    size_t recorded = 0;
    for (const SNotice& notice : m_driver.Callback().Notices(TAG_RECEIVE))
        recorded += notice.text.size();
    // Growth owed to recorded notices is subtracted. For example, 25000 kB of growth with 20000 kB
    // recorded leaves 5000 kB, under the 8192 kB limit.
    const long driverGrowth = after - before - long(recorded / 1024);
    EXPECT_LT(driverGrowth, 8 * 1024)
        << before << " kB before, " << after << " kB after, " << recorded / 1024 << " kB recorded";
    EXPECT_TRUE(m_driver.WaitForLog("File Fragment 100 refused"));
}
