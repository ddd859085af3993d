// The JSON payload template: a JSON document of the shape of the expected payloads with
// keyword strings where the data are. A decode walks template and payload side by side; an
// encode fills a copy of the template. After Initialize the object is only read, so any
// number of threads may decode and encode through it at once.
#pragma once
#include "templates/Template.h"

#include "json/JsonDocument.h"
#include "json/JsonValue.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SJsonDecode;

class CMQTTTemplateJ final : public CMQTTTemplate
{
public:
    explicit CMQTTTemplateJ(CIOGlobals* globals) : CMQTTTemplate(globals, MQTT_TEMPLATE_JSON) {}

    HRESULT Initialize(const std::string& text) override;
    // A value that is not yet an array is made an array of nested values with one element
    // per value the template can capture (ElementCount). With a repeating array the value
    // becomes a list of such records, one per repetition, each with its own timestamp.
    HRESULT ParseResponse(HVALUE value, std::string_view payload, const std::string& filter,
                          bool applyLocalTZ) override;
    HRESULT ParsePublish(HVALUE value, std::string& payload) override;

    // Elements one decoded record needs: one per value keyword, plus one when an IndexTS_
    // time keyword stores the timestamp after the values.
    uint16_t ElementCount() const { return m_elementCount; }
    // Array nesting level of the repeating array; 0 without repetition.
    uint16_t RepeatDepth() const { return m_repeatDepth; }

private:
    HRESULT ParseResponseObject(SJsonDecode& decode, HVALUE target, JsonDocument::Node pattern,
                                JsonDocument::Node data) const;
    HRESULT ParseResponseArray(SJsonDecode& decode, HVALUE target, JsonDocument::Node pattern,
                               JsonDocument::Node data) const;
    HRESULT ParseHVALUE(SJsonDecode& decode, HVALUE target, JsonDocument::Node pattern,
                        JsonDocument::Node data) const;
    // What a pattern node does when the decode reaches it as a leaf, worked out once from
    // its keyword so that a decode compares no keyword text.
    struct SLeaf
    {
        enum class EAction : uint8_t
        {
            Skip,
            Zone,
            TimeText,
            TimeUnix,
            TimeDays1900,
            QualityOpc,
            QualityBool,
            Data, // a value to capture, or a literal the payload must match
        };
        EAction action = EAction::Skip;
        bool subtract = false;       // Zone: the offset is taken off
        bool indexTimestamp = false; // the keyword carried IndexTS_
        bool value = false;          // Data: a value keyword
        bool numbered = false;       // Data: a Vn keyword
        std::string keyword;         // without IndexTS_, as a filter names it
        std::string format;          // TimeText: the format, parentheses removed
    };
    static SLeaf ClassifyLeaf(std::string_view keyword);
    void ClassifyLeaves(JsonDocument::Node pattern);

    HRESULT CompleteRepetition(SJsonDecode& decode, HVALUE target) const;
    // Makes the captured timestamp the value's timestamp or, after an IndexTS_ keyword, the
    // next element; the current time when the payload carried none.
    void StoreTimestamp(SJsonDecode& decode, HVALUE value) const;

    // One element of the publish walk: an object, an array or a leaf of the pattern.
    HRESULT ParsePublishElement(HVALUE value, uint16_t& counter, const JsonValue& pattern,
                                JsonValue& copy) const;
    HRESULT ParsePublishObject(HVALUE value, uint16_t& counter, const JsonValue& pattern,
                               JsonValue& copy) const;
    HRESULT ParsePublishArray(HVALUE value, uint16_t& counter, const JsonValue& pattern,
                              JsonValue& copy) const;
    HRESULT ParseHVALUE(HVALUE value, uint16_t& counter, const JsonValue& pattern, JsonValue& copy) const;

    // The template as a model, copied and filled by an encode.
    JsonValue::Ptr m_template;
    // The same template as a read-only document over its own text, walked by a decode
    // beside the payload's document.
    std::string m_patternText;
    JsonDocument m_pattern;
    // By pattern node index.
    std::vector<SLeaf> m_leaves;
    uint16_t m_repeatDepth = 0;
    uint16_t m_elementCount = 0;
};
