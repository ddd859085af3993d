// A host for the agent layer that records what it would publish and hand to tags, and log
// lines, so the state machines can be driven message by message with chosen ticks.
#pragma once
#include "mqtt/MQTTAgentLayer.h"
#include "platform/Text.h"
#include "unit/mqtt/CodecTestDoubles.h"

#include "json/JsonValue.h"
#include <cstdint>
#include <string>
#include <vector>

struct SAgentPublish
{
    std::string topic;
    std::string payload;
    bool binary = false;

    // Status byte and fragment number of a binary frame.
    uint8_t FrameStatus() const { return static_cast<uint8_t>(payload.at(0)); }
    uint32_t FrameNumber() const
    {
        uint32_t n = 0;
        for (size_t i = 0; i < 4; ++i)
            n |= uint32_t(static_cast<uint8_t>(payload.at(1 + i))) << (8 * i);
        return n;
    }
    std::string FrameData() const { return payload.substr(5); }
    // An integer member of a JSON payload; -1 when absent.
    int32_t Member(const char16_t* name) const
    {
        const JsonValue::Ptr doc = JsonValue::Parse(payload);
        const JsonValue* member = doc ? doc->Find(name) : nullptr;
        return member && member->Is(JsonKind::Int) ? member->AsInt() : -1;
    }
    std::string Text(const char16_t* name) const
    {
        const JsonValue::Ptr doc = JsonValue::Parse(payload);
        const JsonValue* member = doc ? doc->Find(name) : nullptr;
        return member && member->Is(JsonKind::String) ? Utf16ToUtf8(member->AsString()) : std::string();
    }
};

class CFakeAgentHost final : public IMQTTAgentHost
{
public:
    HRESULT PublishAgentText(std::string_view topic, std::string_view payload) override
    {
        published.push_back({std::string(topic), std::string(payload), false});
        return publishStatus;
    }
    HRESULT PublishAgentBinary(std::string_view topic, std::string_view payload) override
    {
        published.push_back({std::string(topic), std::string(payload), true});
        return publishStatus;
    }
    void SendAgentValue(const std::string& address, HVALUE value) override
    {
        int32_t state = -1;
        if (hvIsArray(value) && hvGetCount(value) == 1)
            hvGetElementI32(value, 0, &state);
        values.emplace_back(address, state);
    }
    IIOLogger* AgentLogger() override { return logger.Get(); }

    bool Logged(const std::string& line) { return logger->Has(line); }
    const SAgentPublish& Last() const { return published.back(); }
    // The states the status tag `address` was given, in order.
    std::vector<int32_t> StatusValues(const std::string& address) const
    {
        std::vector<int32_t> states;
        for (const auto& [at, state] : values)
            if (at == address)
                states.push_back(state);
        return states;
    }

    TIOPtr<CRecordingLogger> logger = CRecordingLogger::Create();
    HRESULT publishStatus = S_OK;
    std::vector<SAgentPublish> published;
    std::vector<std::pair<std::string, int32_t>> values;
};

// A binary fragment frame: status, little-endian number, data.
inline std::string AgentFrame(uint8_t status, uint32_t number, const std::string& data = {})
{
    std::string frame(1, static_cast<char>(status));
    for (size_t i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    return frame + data;
}
