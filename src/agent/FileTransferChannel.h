// One file-transfer channel of an agent: outgoing (a file of this machine sent to the agent
// in acknowledged fragments, started and supervised through tags) or incoming (a file the
// agent sends, written into the agent file folder).
//
// Wire: a JSON request on the channel topic, JSON responses on the channel topic +
// "/response", and fragment frames on the channel topic: byte 0 the status (2 data, 3 end,
// 4 cancel), bytes 1-4 the fragment number (little-endian), then the data. Fragments are
// numbered from 1 and one is in flight at a time.
//
// Invariants of the receiver: fragments are written in order, only fragments within one
// flush batch after the last written one are buffered, and the data goes to a temporary
// file that takes the real name only once every byte has arrived. Invariant of the sender:
// a fragment counts as delivered only when the receiver acknowledges a number at or above
// it; a lower acknowledgement that repeats names a fragment the receiver lacks, which is
// sent again.
//
// Threads: received messages (stack thread), tag writes (callers) and the periodic step
// (session thread). One lock guards the whole channel and is held while publishing (the
// session's send lock is taken inside it, never the other way round); the status tag is
// told of a change after the lock is left.
#pragma once
#include "mqtt/MQTTAgentLayer.h"

#include "json/JsonValue.h"
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

enum class ETransferDirection : uint8_t
{
    Outgoing = 0,
    Incoming = 1,
};

enum ESenderState : uint8_t
{
    SENDER_IDLE = 0,
    SENDER_REQUESTED = 1,
    SENDER_SENDING = 2,
    SENDER_FINISHED = 3,
    SENDER_CANCEL_REQUESTED = 4,
    SENDER_FAILED = 5,
};

enum EReceiverState : uint8_t
{
    RECEIVER_IDLE = 0,
    RECEIVER_RECEIVING = 2,
    RECEIVER_COMPLETE = 3,
};

struct SFileTransferSettings
{
    static constexpr uint32_t MIN_FRAGMENT_SIZE = 100;
    static constexpr uint32_t MAX_FRAGMENT_SIZE = 1000000;
    static constexpr uint32_t MIN_FLUSH_SIZE = 1;
    static constexpr uint32_t MAX_FLUSH_SIZE = 1000;

    uint32_t fragmentSize = 10000;
    uint32_t flushSize = 5;
    uint32_t timeoutMs = 10000;
    // How often fragments may be sent again on the receiver's request without the transfer
    // getting past them before the sender gives up.
    uint32_t maxResends = 5;
    // Incoming only: the folder incoming files are confined to.
    std::string folder;
};

class CFileTransferChannel
{
public:
    CFileTransferChannel(IMQTTAgentHost& host, std::string topic, ETransferDirection direction,
                         SFileTransferSettings settings);
    // An unfinished incoming file is removed.
    ~CFileTransferChannel();
    CFileTransferChannel(const CFileTransferChannel&) = delete;
    CFileTransferChannel& operator=(const CFileTransferChannel&) = delete;

    const std::string& Topic() const { return m_topic; }
    // The tag that shows the sender state.
    std::string StatusAddress() const { return m_topic + "/status"; }

    // Outgoing: sends the request for `directory` + `fileName`; `remotePath` becomes PathTo.
    HRESULT StartSend(const std::string& directory, const std::string& fileName,
                      const std::string& remotePath, uint32_t now);
    // Outgoing: a number written to the status tag (0 clears a finished or failed transfer,
    // 4 cancels a running one).
    HRESULT WriteStatus(double command);
    // A message of the peer: responses (outgoing), requests and fragments (incoming).
    HRESULT OnMessage(std::string_view payload, uint32_t now);
    // Time-outs and re-sends.
    void Periodic(uint32_t now);
    // A transfer is under way, so Periodic has time-outs to watch.
    bool Busy() const;

    uint8_t SenderState() const { return m_senderState.load(); }
    uint8_t ReceiverState() const { return m_receiverState.load(); }
    // Fragments held in memory.
    size_t BufferedFragments();

private:
    using Fragments = std::map<uint32_t, std::string>;

    bool Outgoing() const { return m_direction == ETransferDirection::Outgoing; }
    IIOLogger* Logger() const { return m_host.AgentLogger(); }
    static uint32_t FragmentCount(uint64_t fileSize, uint32_t fragmentSize);
    // The temporary name an incoming file has until every byte has arrived.
    std::string PartPath(const std::string& path) const;

    // --- Sender ---
    HRESULT BeginSend(const std::string& directory, const std::string& fileName,
                      const std::string& remotePath, uint32_t now);
    HRESULT OnResponse(std::string_view payload, uint32_t now);
    HRESULT OnAcknowledged(uint32_t fragment, uint32_t now);
    HRESULT SendNext(uint32_t now);
    HRESULT SendFrame(uint8_t status, uint32_t fragment, std::string_view data = {});
    // Sends a cancel frame and ends the transfer with state 0.
    HRESULT CancelAndReset(uint32_t fragment);
    // Logs why, sends a cancel frame and ends the transfer with state 5.
    void EndWithError(uint32_t fragment, const char* format, ...) DRAVO_PRINTF(3, 4);

    // --- Receiver ---
    HRESULT OnIncoming(std::string_view payload, uint32_t now);
    HRESULT OnRequest(const JsonValue& request, uint32_t fragment, uint32_t now);
    HRESULT OnFragment(uint32_t fragment, std::string_view data, uint32_t now);
    HRESULT OnEnd(uint32_t now);
    HRESULT Respond(int32_t status, uint32_t fragment, uint32_t now);
    // The first fragment after the last written one that is not buffered.
    uint32_t FirstMissing() const;
    bool WriteBuffered();
    // Closes the finished file, gives it its time and real name.
    void Complete();
    // Responds 4 and ends the transfer.
    HRESULT Fail(uint32_t fragment, uint32_t now);

    // Empties the buffer and closes the file (an unfinished incoming file is removed); the
    // full reset also returns both states to idle.
    void Reset(bool full);
    void SetSenderState(ESenderState state) { m_senderState.store(state); }
    // Tells the status tag of a sender state it has not seen yet. Called without the lock.
    void ReportStatus();

    IMQTTAgentHost& m_host;
    const std::string m_topic;
    const ETransferDirection m_direction;
    const SFileTransferSettings m_settings;

    std::mutex m_lock;
    std::atomic<uint8_t> m_senderState{SENDER_IDLE};
    std::atomic<uint8_t> m_receiverState{RECEIVER_IDLE};
    std::atomic<int> m_reportedState{SENDER_IDLE};
    // Orders the reports of the status tag; taken without m_lock. Recursive: a host may write
    // the status tag from inside the notification of it.
    std::recursive_mutex m_reportLock;

    uint32_t m_fragmentSize;
    uint32_t m_totalFragments = 0;
    uint64_t m_fileSize = 0;
    int64_t m_fileTime = 0;
    bool m_hasFileTime = false;
    std::string m_filePath; // outgoing: the source; incoming: the final name
    std::string m_partPath; // incoming: the temporary name while receiving
    FILE* m_file = nullptr;
    Fragments m_fragments;

    // Sender: highest fragment the receiver confirmed, fragment last sent, a lower
    // acknowledgement seen once, and how often fragments were sent again on request.
    uint32_t m_confirmed = 0;
    uint32_t m_inFlight = 0;
    uint32_t m_lowAck = 0;
    uint32_t m_resends = 0;
    uint32_t m_resendFrom = 0; // the resend count restarts once the receiver is past it
    // Receiver: the last fragment written to the file.
    uint32_t m_lastWritten = 0;

    uint32_t m_lastSend = 0;
    uint32_t m_lastReceive = 0;
};
