// Commands to the broker's dynamic-security plug-in: what is refused before publishing, how
// the writer waits, and how the plug-in's answer is judged.
#include "CodecTestDoubles.h"
#include "mqtt/MosquittoCtrl.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Stands in for the host: each publish is recorded under the mutex and wakes waiters, and
// publishStatus is returned only after recording, so even a failed publish still appears in
// published.
class CFakeCtrlHost final : public IMosquittoCtrlHost
{
public:
    HRESULT PublishCommand(std::string_view topic, std::string_view payload) override
    {
        {
            std::lock_guard guard(mutex);
            published.emplace_back(std::string(topic), std::string(payload));
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        changed.notify_all();
        return publishStatus;
    }
    IIOLogger* CommandLogger() override { return logger.Get(); }

    // Waits at most 10 seconds for count publishes; false means the writer never published.
    bool WaitForPublish(size_t count)
    {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return published.size() >= count; });
    }

    TIOPtr<CRecordingLogger> logger = CRecordingLogger::Create();
    HRESULT publishStatus = S_OK;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> published;
};

// Two commands in one request; the answers below are judged against the first, createClient.
constexpr const char* kCreate =
    R"({"commands":[{"command":"createClient","username":"u1","password":"p1"},{"command":"listClients"}]})";

// Runs SendCommand on its own thread, as the host's writer does, and answers it with
// `response` once the command is published.
HRESULT SendAndAnswer(MosquittoCtrl& ctrl, CFakeCtrlHost& host, const std::string& command,
                      const std::string& response, HRESULT* responseStatus = nullptr)
{
    HRESULT sent = E_UNEXPECTED;
    // SendCommand blocks until it is answered or times out, so it runs on its own thread; the
    // lambda writes sent by reference, which stays valid because join comes before the return.
    std::thread writer([&] { sent = ctrl.SendCommand(command); });
    // The answer is given only once the publish is seen, so it meets a command that is already
    // pending.
    EXPECT_TRUE(host.WaitForPublish(1));
    const HRESULT judged = ctrl.OnResponse(response);
    if (responseStatus)
        *responseStatus = judged;
    writer.join();
    return sent;
}
} // namespace

TEST(HostDynSecTest, MalformedCommandsAreRefusedWithoutPublishing)
{
    const struct
    {
        const char* command;
        const char* line;
    } cases[] = {
        {"{not json", "JSON Error: Failed parsing data on MosquittoCtrl SendCommand"},
        {R"({"verbs":[{"command":"listClients"}]})", "Invalid Request!"},
        {R"({"x":1,"commands":[{"command":"listClients"}]})", "Invalid Request!"},
        {R"([{"command":"listClients"}])", "Invalid Request!"},
        {R"({"commands":[]})", "Invalid Array!"},
        {R"({"commands":{"command":"listClients"}})", "Invalid Array!"},
        {R"({"commands":[{"username":"u1"}]})", "Invalid Mosquitto Command!"},
        {R"({"commands":[{"command":""}]})", "Invalid Mosquitto Command!"},
    };
    // Each case is refused with E_FAIL and its own log line before anything is published:
    // unparsable JSON, a top-level array, a missing or extra key beside "commands", an empty or
    // non-array "commands", or an entry without a non-empty "command".
    for (const auto& c : cases)
    {
        CFakeCtrlHost host;
        MosquittoCtrl ctrl(host);
        EXPECT_EQ(ctrl.SendCommand(c.command), E_FAIL) << c.command;
        EXPECT_TRUE(host.logger->Has(c.line)) << c.command;
        EXPECT_TRUE(host.published.empty()) << c.command;
        EXPECT_EQ(ctrl.State(), MosquittoCtrl::IDLE);
    }
}

TEST(HostDynSecTest, AMatchingAnswerCompletesTheWrite)
{
    CFakeCtrlHost host;
    MosquittoCtrl ctrl(host);
    HRESULT judged = E_UNEXPECTED;
    // The reply names CREATECLIENT in other case and is still accepted as the answer to
    // createClient.
    const HRESULT sent = SendAndAnswer(
        ctrl, host, kCreate,
        R"({"responses":[{"command":"CREATECLIENT"},{"command":"listClients","data":{}}]})", &judged);
    EXPECT_EQ(sent, S_OK);
    EXPECT_EQ(judged, S_OK);
    ASSERT_EQ(host.published.size(), 1u);
    EXPECT_EQ(host.published[0].first, "$CONTROL/dynamic-security/v1");
    EXPECT_EQ(host.published[0].second, kCreate); // passed through unchanged
    EXPECT_EQ(ctrl.State(), MosquittoCtrl::IDLE);
    // After a completed write the pending command is cleared and the state is back to IDLE, ready
    // for the next command.
    EXPECT_EQ(ctrl.PendingCommand(), "");
}

TEST(HostDynSecTest, ErrorAnswersAreLoggedAndTheWriteStillSucceeds)
{
    const struct
    {
        const char* response;
        const char* line;
    } cases[] = {
        {R"({"responses":[{"command":"createClient","error":"Client already exists"}]})",
         "Response Error: Client already exists"},
        {R"({"responses":[{"command":"deleteClient"}]})",
         "Command Response Unexpected: Requested createClient Received deleteClient"},
    };
    // An error field, or a first answer for another command, makes OnResponse return E_FAIL and
    // log why, yet the writer is released and SendCommand still returns S_OK.
    for (const auto& c : cases)
    {
        CFakeCtrlHost host;
        MosquittoCtrl ctrl(host);
        HRESULT judged = S_OK;
        EXPECT_EQ(SendAndAnswer(ctrl, host, kCreate, c.response, &judged), S_OK) << c.response;
        EXPECT_EQ(judged, E_FAIL);
        EXPECT_TRUE(host.logger->Has(c.line)) << c.response;
    }
}

TEST(HostDynSecTest, UnreadableAnswersLeaveTheWriterWaiting)
{
    const struct
    {
        const char* response;
        const char* line;
    } cases[] = {
        {"garbage", "JSON Error: Failed parsing data"},
        {R"({"answers":[]})", "Invalid Response!"},
        {R"({"responses":[]})", "Invalid Array Response!"},
    };
    for (const auto& c : cases)
    {
        CFakeCtrlHost host;
        // The second argument bounds the writer's wait, kept short here because these answers
        // never release it.
        MosquittoCtrl ctrl(host, 200);
        HRESULT sent = S_OK;
        std::thread writer([&] { sent = ctrl.SendCommand(kCreate); });
        ASSERT_TRUE(host.WaitForPublish(1));
        // Answers that fail to parse, lack "responses" or carry an empty array are rejected, so
        // the writer runs into its timeout and returns E_FAIL.
        EXPECT_NE(ctrl.OnResponse(c.response), S_OK);
        writer.join();
        EXPECT_EQ(sent, E_FAIL) << c.response;
        EXPECT_TRUE(host.logger->Has(c.line)) << c.response;
        EXPECT_TRUE(host.logger->Has("Timeout on Mosquitto DynSec Command"));
    }
}

TEST(HostDynSecTest, NoAnswerTimesOut)
{
    CFakeCtrlHost host;
    // With no answer at all, SendCommand returns E_FAIL once the wait ends and resets the state
    // and pending command.
    MosquittoCtrl ctrl(host, 50);
    EXPECT_EQ(ctrl.SendCommand(kCreate), E_FAIL);
    EXPECT_TRUE(host.logger->Has("Timeout on Mosquitto DynSec Command"));
    EXPECT_EQ(ctrl.State(), MosquittoCtrl::IDLE);
    EXPECT_EQ(ctrl.PendingCommand(), "");
}

TEST(HostDynSecTest, PublishFailureIsReturned)
{
    CFakeCtrlHost host;
    // The publish status comes back from SendCommand unchanged, with a log line, and the state
    // returns to IDLE.
    host.publishStatus = IO_E_NOT_CONNECTED;
    MosquittoCtrl ctrl(host);
    EXPECT_EQ(ctrl.SendCommand(kCreate), IO_E_NOT_CONNECTED);
    EXPECT_TRUE(host.logger->Has("Failed DoPublish on Mosquitto DynSec Command"));
    EXPECT_EQ(ctrl.State(), MosquittoCtrl::IDLE);
}

TEST(HostDynSecTest, ResponseTopicMatchesWithoutRegardToCase)
{
    // The match ignores case; the command topic itself, without "/response", does not match.
    EXPECT_TRUE(MosquittoCtrl::IsResponseTopic("$CONTROL/dynamic-security/v1/response"));
    EXPECT_TRUE(MosquittoCtrl::IsResponseTopic("$control/Dynamic-Security/V1/RESPONSE"));
    EXPECT_FALSE(MosquittoCtrl::IsResponseTopic("$CONTROL/dynamic-security/v1"));
}
