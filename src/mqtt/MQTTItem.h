// One subscribed MQTT topic (`CMQTTItem`) with its subscription fields and the tag references
// that receive its payloads, and the item-string grammar:
//
//   item    := plain | JSON array of plain items (each a JSON string)
//   plain   := topic [ ";" template-name [ ";" filter [ ";" ignored... ] ] ]
//   anywhere in a plain item: "(Deadband:" number ["%"] ")"  (cut out before splitting)
//
// The subscription state machine that drives these fields is CMQTTSubscriptions.
#pragma once
#include "core/IOLog.h"
#include "core/Value.h"
#include "dravo/hvalue.h"
#include "dravo/status.h"
#include "platform/CompactLock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CMQTTTemplate;

// A write deadband. Flags: bit 0 percentage (fraction of |old value|), bit 1 absolute.
struct SMQTTDeadband
{
    static constexpr uint32_t PERCENT = 0x01;
    static constexpr uint32_t ABSOLUTE = 0x02;

    uint32_t flags = 0;
    double fraction = 0; // |percent / 100|
    double absolute = 0; // |value|

    // Whether a write of `next` after `old` is to be published: always without a deadband,
    // when quality differs, when either is not a finite scalar number (numbers of different
    // types compare by value), or when the change reaches one of the configured limits.
    bool Passes(HVALUE old, HVALUE next) const;
};

// Cuts every "(Deadband:value)" clause out of `item` into `deadband` (when not null) and trims
// blanks off both ends. False when a clause has no ")" (the rest stays untouched) or a value
// that is zero or not a number (its clause is cut, the text is not trimmed).
bool MQTTPrepareItem(std::string& item, SMQTTDeadband* deadband);
// The factory's item check: S_OK, or IO_E_INVALID_ITEM for an empty item, a failing
// preparation, a deadband on an item that also names a template or filter, or a topic that
// is not a valid topic filter (each element of a JSON-array item is checked the same way).
// `reason`, when given, receives why.
HRESULT MQTTValidateItem(const std::string& item, std::string* reason = nullptr);
// Why the topic of the plain item `item` cannot be subscribed, or null when it can (reserved
// write-only names are never subscribed and pass).
const char* MQTTCheckItemTopic(std::string_view topic);
// The plain items of a JSON-array item string. Returns S_FALSE (and nothing) when `item` is
// not JSON, S_OK with the elements when it is a non-empty array of strings, E_FAIL for every
// other JSON (a number, an object, an empty array, a non-string element).
HRESULT MQTTSplitArrayItem(const std::string& item, std::vector<std::string>& elements);

// The value property that carries the number of the tag a reference belongs to.
constexpr uint16_t MQTT_TAG_NUMBER_PROPERTY = 138;
// Properties of a delivered value: the topic of the message it came from (a text; it differs
// from the tag's item for wildcard and array tags) and its retain flag (I32 0 or 1).
constexpr uint16_t MQTT_TOPIC_PROPERTY = 139;
constexpr uint16_t MQTT_RETAIN_PROPERTY = 140;
// OPC quality "bad, configuration error": the broker refused the tag's subscription.
constexpr uint8_t MQTT_QUALITY_CONFIG_ERROR = 0x04;

// Names that never subscribe: write-only commands handled by the host.
bool MQTTIsReservedItem(std::string_view firstField);

// Subscription state of an item.
enum EMQTTItemState : uint8_t
{
    MQTT_ITEM_IDLE = 0,
    MQTT_ITEM_TO_SUBSCRIBE = 1,
    MQTT_ITEM_SUBSCRIBE_SENT = 2,
    MQTT_ITEM_SUBSCRIBED = 3,
    MQTT_ITEM_TO_UNSUBSCRIBE = 4,
    MQTT_ITEM_UNSUBSCRIBE_SENT = 5,
};

// Why an item's tags were told that there is no valid value.
enum EMQTTBadReason : uint8_t
{
    MQTT_BAD_CONNECTION = 0,
    MQTT_BAD_LAST_WILL = 1,
};

// One tag entry that named the item's topic. Kept until the item is destroyed.
class CMQTTTagReference
{
public:
    CMQTTTagReference(std::string address, std::string templateName, std::string filter, CMQTTTemplate* tmpl);

    // The tag's complete item string: its key in the tag cache.
    const std::string address;
    // The registered template, or none.
    CMQTTTemplate* Template() const;

    // The template name and filter fields of the item string (empty when not given).
    const std::string& TemplateName() const;
    const std::string& Filter() const;

    // The last decoded or written value; guarded by the owning item's lock. Read only: once
    // delivered it is the very value the tag cache holds.
    HVALUE Value() const { return m_value.Get(); }

private:
    friend class CMQTTItem;

    // The value to change in place: a copy that replaces the current one, which the cache may
    // share (null when that copy cannot be made).
    HVALUE Writable();
    // `value` becomes the current value, shared with the caller, who hands it on unchanged.
    void Share(HVALUE value);

    // Most tags name neither a template nor a filter: the fields are held only when given.
    struct SFields
    {
        std::string templateName;
        std::string filter;
        CMQTTTemplate* tmpl;
    };
    const std::unique_ptr<const SFields> m_fields; // null when none is given
    // Once delivered shared with the cache, so never changed in place (see Writable).
    CValue m_value;
    // The next reference of the item (a list: an item mostly has one); guarded by its lock.
    std::unique_ptr<CMQTTTagReference> m_next;
};

// The subscription fields of an item, read together.
struct SMQTTItemStatus
{
    EMQTTItemState state = MQTT_ITEM_IDLE;
    bool active = false;
    uint32_t activeTags = 0;
    uint32_t stateTime = 0;
    uint16_t requestId = 1;
    uint8_t grantedQoS = 0;
    bool gotData = false;
    uint32_t firstResponseTime = 0;
    bool bad = false;
    EMQTTBadReason badReason = MQTT_BAD_CONNECTION;
    bool lastWillHolder = false;
    bool refused = false;
    size_t references = 0;
};

// What the subscription pass does with an item.
enum class EMQTTPassStep
{
    None,
    Subscribe,
    Unsubscribe,
};

// What a SUBACK return code did to an item.
enum class EMQTTSubAckResult
{
    Ignored, // not waiting for this answer
    Granted,
    Refused,
};

// One topic or topic filter. Every field is guarded by the item's own lock; the registry
// lock, when needed, is taken before it. Nothing here calls out (no send, no value
// delivery, no cache call) except to the logger.
//
// The lock is not recursive, and so is never held across a call of another member that takes
// it, nor while taking another item's lock: what runs under it (templates, values, the
// logger) knows no item.
class CMQTTItem
{
public:
    CMQTTItem(std::string topic, uint32_t now);
    ~CMQTTItem();
    CMQTTItem(const CMQTTItem&) = delete;
    CMQTTItem& operator=(const CMQTTItem&) = delete;

    const std::string& Topic() const { return m_topic; }
    // True for a topic filter with '+' or '#': it takes every message whose topic it matches.
    bool IsFilter() const { return m_filter; }
    CCompactLock& Lock() { return m_lock; }

    // S_OK when appended, S_FALSE for a duplicate of address, template name and filter
    // (logged "Duplicated Tag Item found = %s"), E_OUTOFMEMORY when it cannot be made.
    HRESULT AddReference(const std::string& address, const std::string& templateName,
                         const std::string& filter, CMQTTTemplate* tmpl, IIOLogger* logger);
    // References in the order they were added; they stay valid while the item lives.
    std::vector<CMQTTTagReference*> References();

    // A cache tag with item string `address` entered the item: counts it active, stores
    // `tagNumber` in MQTT_TAG_NUMBER_PROPERTY of its references' values and asks for a
    // subscription (idle -> to subscribe; to unsubscribe -> subscribed, since the broker still
    // has it; subscribed or to unsubscribe -> to subscribe once messages have come, so that
    // the broker's retained message reaches the new tag too).
    void Enter(const std::string& address, uint16_t tagNumber);
    // A tag left. When it was the last one: a subscribed item is to be unsubscribed and an
    // item still waiting to be subscribed goes idle.
    void Leave();

    SMQTTItemStatus Status();
    EMQTTItemState State();
    void SetState(EMQTTItemState state);

    // --- Subscription state machine (driven by CMQTTSubscriptions) -------------------------
    // What the pass at `now` does with the item; applies the two expiry rules (logged).
    // Lowers `dueMs` to the time until one of those rules can next apply (1 when an item has
    // just expired: the pass after this one subscribes it again).
    EMQTTPassStep PassStep(uint32_t now, uint32_t responseMs, uint32_t resendMs, IIOLogger* logger,
                           uint32_t& dueMs);
    // `from` -> `to` with request identifier `packetId` at `now`; false when the item was no
    // longer in `from`.
    bool RequestSent(EMQTTItemState from, EMQTTItemState to, uint16_t packetId, uint32_t now);
    // Undoes RequestSent of a request that could not be sent.
    void RequestFailed(EMQTTItemState sent, EMQTTItemState back, uint16_t packetId);
    // A SUBACK return code for request `packetId` at `now`.
    EMQTTSubAckResult OnSubAck(uint16_t packetId, uint8_t code, uint32_t now);
    // An UNSUBACK for request `packetId`.
    void OnUnsubAck(uint16_t packetId);
    // A peer's SUBSCRIBE named the item: subscribed with the granted QoS, which is returned.
    uint8_t GrantPeerSubscription(uint8_t requestedQoS);
    // A new session has none of the old subscriptions and answers none of the old requests:
    // (being) subscribed and refused active items are to be subscribed again.
    void OnSessionEnded();
    // Items that are (being) subscribed subscribe again; true when the state changed.
    bool Resubscribe();

    // --- Quality (driven by delivery and the bad marking) ----------------------------------
    // Starts marking the item bad for `reason`: false when it already is bad for it.
    bool BeginMarkBad(EMQTTBadReason reason, bool& wasBad);
    // Ends it: the got-data flag and the first-response time restart (when it was not bad
    // before), and a connection loss sends a (being) subscribed item back to subscription.
    void FinishMarkBad(EMQTTBadReason reason, bool wasBad, uint32_t now);
    // A message arrived for the item.
    void OnData();
    void ClearBad();
    void SetLastWillHolder();
    // Drops the last-will mark when `stillWill` is false; true when the mark was dropped.
    bool ReleaseLastWill(bool stillWill);

    // Payload decoding into one reference (under the item's lock). Returns a copy of the
    // decoded value for delivery, or an empty holder when the decode failed or memory ran
    // out. Without a template: "," reads as a decimal point; a number becomes R64, anything
    // else the payload text; stamped now with good quality.
    CValue Decode(CMQTTTagReference& reference, std::string_view payload, bool applyLocalTZ);
    // Stores a written value as the reference's current value.
    void StoreWritten(CMQTTTagReference& reference, HVALUE value);

private:
    // In an order that leaves no padding: there is an item per subscribed topic.
    const std::string m_topic;
    CCompactLock m_lock; // after the registry lock; see above

    uint32_t m_activeTags = 0; // tags that entered and have not left
    uint32_t m_stateTime;
    uint32_t m_firstResponseTime;
    uint16_t m_requestId = 1;
    EMQTTItemState m_state = MQTT_ITEM_IDLE;
    uint8_t m_grantedQoS = 0;
    bool m_gotData = false;
    bool m_bad = false;
    EMQTTBadReason m_badReason = MQTT_BAD_CONNECTION;
    bool m_lastWillHolder = false;
    bool m_refused = false; // the broker refused the subscription in this session
    const bool m_filter;
    // Linked through CMQTTTagReference::m_next, in the order they were added.
    std::unique_ptr<CMQTTTagReference> m_references;
};
