// Writes of the host application into PUBLISH packets: the routing of write-only items
// (dynamic security, agents), the topic checks, the template or text encoding of each tag
// reference and the write deadband.
#pragma once
#include "mqtt/MQTTItemRegistry.h"
#include "mqtt/MQTTStack.h"

#include <cstdint>
#include <functional>
#include <string>

class CMQTTTemplateRegistry;

// Writes that do not go to an item ("MosqClientCtrl" with dynamic security,
// "AcceptDeviceEnrollment" and agent topics with agents).
struct IMQTTWriteRouter
{
    // True when the router took the write, with its result in `status`.
    virtual bool RouteWrite(const std::string& topic, HVALUE value, HRESULT& status) = 0;

protected:
    ~IMQTTWriteRouter() = default;
};

class CMQTTWrites
{
public:
    using Clock = std::function<uint32_t()>;

    // `writeDeadbandFraction` is |"MQTT.WriteDeadBand" / 100| (0: none), the deadband of
    // items whose string names none.
    CMQTTWrites(CMQTTItemRegistry& items, IMQTTPublisher& publisher, CMQTTTemplateRegistry& templates,
                IMQTTWriteRouter& router, IIOLogger* logger, double writeDeadbandFraction, Clock clock);

    // The host's write operation for the tag with item string `itemString`. The status names
    // the cause of a refusal: IO_E_NOT_CONNECTED without a session, IO_E_INVALID_ITEM for a
    // topic that cannot be published to, IO_E_INVALID_TAG_TYPE for a value of no payload
    // form, the template's failure; S_FALSE when the deadband held the value back.
    // `outcome`, when given, receives a sentence for the operator on a refusal or a held-back
    // value.
    HRESULT WriteTag(const std::string& itemString, HVALUE value, std::string* outcome = nullptr);
    // Publishes `value` once per reference of `item`; S_FALSE when the deadband held it back.
    HRESULT WriteItem(CMQTTItem& item, HVALUE value, const SMQTTDeadband& deadband,
                      std::string* outcome = nullptr);

private:
    HRESULT WriteReference(CMQTTItem& item, CMQTTTagReference& reference, HVALUE value,
                           const SMQTTDeadband& deadband, bool& published, std::string* outcome);
    HRESULT Refuse(const std::string& topic, const std::string& reason, HRESULT status, std::string* outcome);
    IIOLogger* Logger() const { return m_logger.Get(); }

    CMQTTItemRegistry& m_items;
    IMQTTPublisher& m_publisher;
    CMQTTTemplateRegistry& m_templates;
    IMQTTWriteRouter& m_router;
    TIOPtr<IIOLogger> m_logger;
    const double m_writeDeadbandFraction;
    Clock m_clock;
};
