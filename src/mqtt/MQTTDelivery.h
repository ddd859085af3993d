// Received messages into tag values: the items that take a message (exact topic and
// matching filters), the decode of each tag reference, the hand-over to the cache tags and
// the last-will quality rule.
#pragma once
#include "core/IOCacheInterfaces.h"
#include "core/Value.h"
#include "mqtt/MQTTItemRegistry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class CMQTTSubscriptions;

// Where tag values go: the host's open "MQTTCache" section, found anew for every delivery.
struct IMQTTTagCache
{
    // The open section, or none (values are then dropped).
    virtual TIOPtr<IIOCacheSection> CacheSection() = 0;

protected:
    ~IMQTTTagCache() = default;
};

// Hands values to the cache tags by their item string. Tags are found by their key, so the
// section's MakeKey must use the item text unchanged.
class CMQTTTagCallbacks
{
public:
    CMQTTTagCallbacks(IMQTTTagCache& cache, IIOLogger* logger) : m_cache(cache), m_logger(logger) {}

    // Hands `value` to the tag whose key is `address`.
    void SendCallBack(const std::string& address, HVALUE value);
    // Tells every tag of `item` that it has no valid value, with OPC quality `quality` (the
    // value is empty). False when a reference has no address ("Error: Callback Reference
    // String is Empty!"), which ends the walk.
    bool SendNoValue(CMQTTItem& item, uint8_t quality);
    IIOLogger* Logger() const { return m_logger.Get(); }

private:
    IMQTTTagCache& m_cache;
    TIOPtr<IIOLogger> m_logger;
};

// The settings delivery uses.
struct SMQTTDeliverySettings
{
    bool useLastWillForQuality = false;
    std::string willMessage;
    bool applyLocalTZ = false;
};

class CMQTTDelivery
{
public:
    using Clock = std::function<uint32_t()>;

    CMQTTDelivery(CMQTTItemRegistry& items, CMQTTTagCallbacks& tags, CMQTTSubscriptions& subscriptions,
                  SMQTTDeliverySettings settings);

    // A received PUBLISH that no agent or controller took: every item that takes the topic
    // takes the payload, then the last-will rule applies. `retain` is the message's flag.
    void OnPublish(const std::string& topic, std::string_view payload, bool retain);
    // Every reference of `item` takes the payload of a message on `topic`.
    void OnMessage(CMQTTItem& item, const std::string& topic, std::string_view payload, bool retain);

private:
    void ApplyLastWill(const std::string& topic, std::string_view payload);

    CMQTTItemRegistry& m_items;
    CMQTTTagCallbacks& m_tags;
    CMQTTSubscriptions& m_subscriptions;
    const SMQTTDeliverySettings m_settings;
};
