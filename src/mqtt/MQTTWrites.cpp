/*
 * Turns a write of the host into PUBLISH packets. WriteTag refuses array item strings, reads the
 * item's deadband (falling back to the configured write deadband), lets the router take its
 * topics, checks the topic name and finds the item or creates a write-only one. WriteItem then
 * walks the item's references, and WriteReference encodes the value for each one under the item's
 * lock and publishes it outside that lock. A value is stored as written only after its publish
 * succeeded, and Refuse logs a refusal and passes its reason to the optional outcome text.
 */
#include "mqtt/MQTTWrites.h"

#include "mqtt/MQTTTemplate.h"
#include "mqtt/MQTTTopic.h"
#include "platform/Text.h"

#include <cmath>
#include <mutex>
#include <new>

CMQTTWrites::CMQTTWrites(CMQTTItemRegistry& items, IMQTTPublisher& publisher,
                         CMQTTTemplateRegistry& templates, IMQTTWriteRouter& router, IIOLogger* logger,
                         double writeDeadbandFraction, Clock clock)
    : m_items(items), m_publisher(publisher), m_templates(templates), m_router(router), m_logger(logger),
      m_writeDeadbandFraction(writeDeadbandFraction), m_clock(std::move(clock))
{
}

HRESULT CMQTTWrites::Refuse(const std::string& topic, const std::string& reason, HRESULT status,
                            std::string* outcome)
{
    Log(Logger(), LOG_DRIVER, "Write to '%s' refused: %s", topic.c_str(), reason.c_str());
    // The outcome text is optional: with a null pointer the refusal is only logged.
    if (outcome)
        *outcome = reason;
    return status;
}

HRESULT CMQTTWrites::WriteTag(const std::string& itemString, HVALUE value, std::string* outcome)
try
{
    // A tag fed by several topics has no one topic to publish to.
    std::vector<std::string> elements;
    // S_OK means a JSON array of item strings and a failure means JSON of another shape; any other
    // success status lets the write go on as a plain item string.
    const HRESULT array = MQTTSplitArrayItem(itemString, elements);
    if (array == S_OK)
        return Refuse(itemString, "cannot publish to a tag fed by several topics", IO_E_INVALID_ITEM,
                      outcome);
    if (FAILED(array))
        return Refuse(itemString, "the item is JSON but not an array of item strings", IO_E_INVALID_ITEM,
                      outcome);

    // Only a copy is prepared, so the unchanged itemString is what AddReference records below.
    std::string prepared = itemString;
    SMQTTDeadband deadband;
    if (!MQTTPrepareItem(prepared, &deadband))
    {
        Log(Logger(), LOG_DRIVER, "Failed to extract deadband from Item parameter");
        return E_UNEXPECTED;
    }
    // The configured fraction applies only when the item string names no deadband, and then as a
    // percent deadband; fabs makes a setting of -0.05 give 0.05.
    if (deadband.flags == 0 && m_writeDeadbandFraction != 0)
    {
        deadband.flags = SMQTTDeadband::PERCENT;
        deadband.fraction = std::fabs(m_writeDeadbandFraction);
    }
    // The first field is the topic; a second one, when present, names the template.
    const std::vector<std::string> fields = SplitFields(prepared);
    const std::string& topic = fields[0];

    HRESULT routed = S_OK;
    // The router is asked before the topic checks, so the topics it takes need not be valid topic
    // names.
    if (m_router.RouteWrite(topic, value, routed))
        return routed;

    // A PUBLISH to a filter or a malformed topic makes the broker drop the session (and a
    // stored QoS 1 copy would drop it again at every retransmission).
    if (MQTTHasWildcard(topic))
        return Refuse(topic, "cannot publish to a topic filter", IO_E_INVALID_ITEM, outcome);
    if (const char* invalid = MQTTCheckTopicName(topic))
        return Refuse(topic, std::string("the topic ") + invalid, IO_E_INVALID_ITEM, outcome);

    CMQTTItem* item = m_items.Find(topic);
    // An item that already exists keeps its own references; only an item created here gets this
    // item string as a reference.
    if (item == nullptr)
    {
        item = m_items.FindOrCreate(topic, m_clock());
        if (item == nullptr)
        {
            Log(Logger(), LOG_DRIVER, "Invalid Item %s!", topic.c_str());
            return E_FAIL;
        }
        // A write-only item: never active, so never subscribed.
        const std::string templateName = fields.size() > 1 ? fields[1] : std::string();
        // A template name that is not found still gets recorded, but with a null template, so
        // WriteReference sends the value as text or a number.
        CMQTTTemplate* tmpl = fields.size() > 1 ? m_templates.Find(templateName) : nullptr;
        item->AddReference(itemString, templateName, std::string(), tmpl, Logger());
    }
    return WriteItem(*item, value, deadband, outcome);
}
catch (const std::bad_alloc&)
{
    Log(Logger(), LOG_DRIVER, "Out of Memory!");
    return E_OUTOFMEMORY;
}

HRESULT CMQTTWrites::WriteItem(CMQTTItem& item, HVALUE value, const SMQTTDeadband& deadband,
                               std::string* outcome)
{
    const std::vector<CMQTTTagReference*> references = item.References();
    if (references.empty())
        return E_FAIL;
    // The loop stops at the first failure or held-back value, so the references before it may
    // already have published.
    for (CMQTTTagReference* reference : references)
    {
        bool published = false;
        const HRESULT hr = WriteReference(item, *reference, value, deadband, published, outcome);
        if (FAILED(hr))
            return hr;
        // A change inside the deadband ends the write: none of the references publishes it.
        // S_FALSE tells the caller that nothing went out.
        if (!published)
            return hr;
    }
    return S_OK;
}

HRESULT CMQTTWrites::WriteReference(CMQTTItem& item, CMQTTTagReference& reference, HVALUE value,
                                    const SMQTTDeadband& deadband, bool& published, std::string* outcome)
{
    // Writes the operator's sentence only when the caller asked for one.
    const auto tell = [outcome](const char* text)
    {
        if (outcome)
            *outcome = text;
    };
    published = false;
    std::string payload;
    {
        // The lock covers encoding and the deadband's read of the reference's stored value; it is
        // released before DoPublish, so the publish never runs under the item lock.
        std::lock_guard guard(item.Lock());
        // A template takes precedence over the text and numeric forms, so it also gets numbers
        // that no deadband is applied to.
        if (reference.Template() && !reference.TemplateName().empty())
        {
            const HRESULT hr = reference.Template()->ParsePublish(value, payload);
            if (FAILED(hr))
            {
                Log(Logger(), LOG_DRIVER, "Failed parsing write data against template %s",
                    reference.TemplateName().c_str());
                tell("the item's template cannot encode the value");
                return hr;
            }
        }
        else if (hvIsText(value))
        {
            const char* text = nullptr;
            size_t length = 0;
            if (!hvGetTextN(value, &text, &length))
            {
                Log(Logger(), LOG_DRIVER, "Cannot Get String Value");
                return E_FAIL;
            }
            payload.assign(text, length);
        }
        else if (hvIsNumeric(value) && !hvIsArray(value))
        {
            double number = 0;
            if (!hvGetR64(value, &number))
            {
                Log(Logger(), LOG_DRIVER, "Cannot Get Numeric Value");
                return E_FAIL;
            }
            // The deadband compares against the value last stored for this reference, which
            // StoreWritten sets only after a successful publish.
            if (!deadband.Passes(reference.Value(), value))
            {
                Log(Logger(), LOG_DRIVER, "Write to %s within the deadband: not published",
                    item.Topic().c_str());
                return S_FALSE;
            }
            // For example, 2.5 becomes "2.500000" and 1e-7 becomes "1e-07".
            payload = MQTTFormatReal(number);
        }
        else if (hvGetType(value) != HV_NULL)
        {
            // An empty payload would silently replace the topic's data (and a retained
            // message): other scalars go out in their text form, the rest is refused.
            char text[256];
            // Other scalar types fit their text form into 256 bytes; a value without one is
            // refused as IO_E_INVALID_TAG_TYPE.
            if (!hvGetTextAs(value, text, sizeof text))
            {
                Log(Logger(), LOG_DRIVER, "Invalid DataType!");
                tell("a value of this type has no payload form");
                return IO_E_INVALID_TAG_TYPE;
            }
            payload = text;
        }
    }
    const HRESULT hr = m_publisher.DoPublish(item.Topic(), payload, MQTT_QOS_CONFIGURED);
    // Only the missing session gets an operator sentence; other publish failures return just their
    // status.
    if (hr == IO_E_NOT_CONNECTED)
        tell("no MQTT session with the broker: the value was not published");
    if (FAILED(hr))
        return hr;
    item.StoreWritten(reference, value);
    published = true;
    return S_OK;
}
