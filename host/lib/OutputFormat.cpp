/*
 * Turns driver values and event records into single output lines, either a readable text line or
 * one compact JSON object. Each formatter gathers its fields first (quality, type name, time, the
 * value as JSON, and for notifications the topic and retain properties), then branches on the
 * format. The jsonl branch builds a JSON object and passes it through JsonLine so that slashes
 * come out unescaped. Times come from TimeOf, which prefers the value's own timestamp over the
 * arrival time, and no formatter appends a newline.
 */
#include "lib/OutputFormat.h"

#include "lib/HostValue.h"
#include "platform/Text.h"

#include "json/JsonValue.h"

namespace
{
std::string TimeOf(HVALUE value, double arrival)
{
    // A timestamp of zero or below, or one that cannot be read, counts as absent, so the arrival
    // time is used instead.
    double stamp = 0;
    if (value != nullptr && hvGetTimestamp(value, &stamp) && stamp > 0)
        return FormatIsoTime(stamp);
    return FormatIsoTime(arrival);
}

JsonValue::Ptr Text(std::string_view text)
{
    // Converts UTF-8 into the UTF-16 strings the JSON model holds; every text field of a jsonl
    // line goes through here.
    return JsonValue::MakeString(Utf8ToUtf16(text));
}

int32_t ElementI32(HVALUE array, uint16_t index)
{
    int32_t x = 0;
    // A missing or unreadable element reads as 0, so a short event record still formats.
    return hvGetElementI32(array, index, &x) ? x : 0;
}

std::string ElementText(HVALUE array, uint16_t index)
{
    const char* text = nullptr;
    // A missing element or a null text gives an empty string rather than a null pointer.
    return hvGetElementText(array, index, &text) && text != nullptr ? text : "";
}

// The JSON model escapes every "/" ("plant\/temp"); valid either way, but scripts that
// compare topics as plain text expect "plant/temp".
std::string JsonLine(const JsonValue& value)
{
    const std::string escaped = value.StringifyNarrow();
    std::string line;
    line.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i)
    {
        // A backslash always starts a two-character escape, so the pair is consumed together; this
        // keeps an escaped backslash (two backslashes) followed by a slash from being taken for an
        // escaped slash. Only the backslash of an escaped slash is dropped: "plant\/temp" becomes
        // "plant/temp", while every other escape is copied whole.
        if (escaped[i] == '\\' && i + 1 < escaped.size())
        {
            if (escaped[i + 1] != '/')
                line += '\\';
            line += escaped[++i];
            continue;
        }
        // A lone backslash at the very end falls through to here and is copied as it is.
        line += escaped[i];
    }
    return line;
}

// The topic (a text in property 139) and the retain flag (an I32 in property 140) that the
// driver attaches to a delivered message.
struct SDelivery
{
    // The has-flags tell a property that is absent or unreadable apart from an empty topic or a
    // false retain flag.
    bool hasTopic = false;
    std::string topic;
    bool hasRetain = false;
    bool retain = false;
};

SDelivery DeliveryOf(HVALUE value)
{
    SDelivery delivery;
    if (value == nullptr)
        return delivery;
    // Each property handle fetched here is released once it has been read, whether or not its
    // content was usable.
    if (HVALUE topic = hvGetProperty(value, kTopicProperty))
    {
        const char* text = nullptr;
        // Only a text-typed property counts as a topic; a topic property of any other type is
        // ignored.
        if (hvGetType(topic) == HV_STR && hvGetText(topic, &text) && text != nullptr)
        {
            delivery.hasTopic = true;
            delivery.topic = text;
        }
        hvRelease(topic);
    }
    if (HVALUE retain = hvGetProperty(value, kRetainProperty))
    {
        int32_t flag = 0;
        // Any nonzero number reads as retained.
        if (hvGetI32(retain, &flag))
        {
            delivery.hasRetain = true;
            delivery.retain = flag != 0;
        }
        hvRelease(retain);
    }
    return delivery;
}

// Bytes of the first `characters` UTF-8 characters of `text` (continuation bytes do not count).
size_t Utf8Prefix(std::string_view text, size_t characters, size_t& total)
{
    // Only lead bytes (those not of the form 10xxxxxx) are counted. When the count reaches
    // `characters` at a lead byte, that offset becomes the cut; it is set once, because total
    // keeps growing past it, and total ends as the full character count. For "héllo" and 2 the cut
    // is 3 (after "h" and the two bytes of "é") and total is 5; a text of at most `characters`
    // characters gives its whole size.
    total = 0;
    size_t cut = text.size();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (total == characters)
            cut = i;
        ++total;
    }
    return cut;
}

const char* EventTypeWord(int32_t type)
{
    switch (type)
    {
    case 0:
        return "info";
    case 1:
        return "warning";
    case 2:
        return "error";
    default:
        return "event";
    }
}

const char* EventSourceWord(int32_t source)
{
    switch (source)
    {
    case 0:
        return "driver";
    case -1:
        return "framework";
    case -2:
        return "serial";
    case -3:
        return "modem";
    case -4:
        return "ethernet";
    case -5:
        return "dial-up";
    default:
        return "source";
    }
}
} // namespace

bool ParseOutputFormat(std::string_view name, EOutputFormat& format)
{
    if (name == "text")
        format = EOutputFormat::Text;
    else if (name == "jsonl")
        format = EOutputFormat::Jsonl;
    else
        return false;
    return true;
}

const char* QualityWord(uint8_t quality)
{
    // Only the top two bits decide: 0xD8 (216) masks to 0xC0 and is good, while 0x80 and 0x00 both
    // fall to bad.
    switch (quality & 0xC0)
    {
    case 0xC0:
        return "good";
    case 0x40:
        return "uncertain";
    default:
        return "bad";
    }
}

std::string FormatNotification(EOutputFormat format, std::string_view item, uint32_t callback, HVALUE value,
                               double arrival)
{
    const uint8_t quality = hvGetQuality(value);
    const std::string type = ValueTypeName(value);
    const std::string time = TimeOf(value, arrival);
    JsonValue::Ptr json = ValueToJson(value);
    const SDelivery delivery = DeliveryOf(value);
    if (format == EOutputFormat::Text)
    {
        // The text view shows the value as compact JSON, so a string keeps its quotes and escapes.
        std::string shown = json->Is(JsonKind::Null) ? "(no value)" : JsonLine(*json);
        if (json->Is(JsonKind::String))
        {
            const std::string text = Utf16ToUtf8(json->AsString());
            size_t characters = 0;
            const size_t cut = Utf8Prefix(text, kTextViewCharacters, characters);
            // Only strings longer than the limit are cut: a 250-character text shows its first 200
            // characters as a JSON string, then "... (250 characters)". Characters are counted as
            // UTF-8 code points, not bytes.
            if (characters > kTextViewCharacters)
                shown = JsonLine(*Text(text.substr(0, cut))) + "... (" + std::to_string(characters) +
                        " characters)";
        }
        // Example: "TIME  plant.temp = 21.5  [TYPE, good 192, #7, topic plant/temp, retained]";
        // the quality appears both as a word and as its raw number.
        std::string line = time + "  " + std::string(item) + " = " + shown + "  [" + type + ", " +
                           QualityWord(quality) + " " + std::to_string(quality) + ", #" +
                           std::to_string(callback);
        if (delivery.hasTopic)
            line += ", topic " + delivery.topic;
        // The text view marks only a set retain flag, whereas jsonl below writes the flag, true or
        // false, whenever it is present.
        if (delivery.hasRetain && delivery.retain)
            line += ", retained";
        return line + "]";
    }
    JsonValue::Ptr line = JsonValue::MakeObject();
    line->AddMember(u"tag", Text(item));
    line->AddMember(u"callback", JsonValue::MakeNumber(callback));
    line->AddMember(u"value", std::move(json));
    line->AddMember(u"type", Text(type));
    line->AddMember(u"quality", JsonValue::MakeInt(quality));
    line->AddMember(u"time", Text(time));
    if (delivery.hasTopic)
        line->AddMember(u"topic", Text(delivery.topic));
    if (delivery.hasRetain)
        line->AddMember(u"retain", JsonValue::MakeBool(delivery.retain));
    return JsonLine(*line);
}

std::string FormatEvent(EOutputFormat format, HVALUE event, double arrival)
{
    // Elements 0 to 3 of the record are type, source, number and description; the text form maps
    // type and source to words, while the JSON form keeps the raw numbers.
    const int32_t type = ElementI32(event, 0);
    const int32_t source = ElementI32(event, 1);
    const int32_t number = ElementI32(event, 2);
    const std::string description = ElementText(event, 3);
    const std::string time = TimeOf(event, arrival);
    if (format == EOutputFormat::Text)
    {
        // Example: "TIME  event warning (driver #3): DESCRIPTION"; an unmapped type or source
        // shows as "event" or "source".
        return time + "  event " + EventTypeWord(type) + " (" + EventSourceWord(source) + " #" +
               std::to_string(number) + "): " + description;
    }
    JsonValue::Ptr line = JsonValue::MakeObject();
    line->AddMember(u"event", Text(description));
    line->AddMember(u"eventType", JsonValue::MakeInt(type));
    line->AddMember(u"source", JsonValue::MakeInt(source));
    line->AddMember(u"number", JsonValue::MakeInt(number));
    line->AddMember(u"time", Text(time));
    return JsonLine(*line);
}

std::string FormatResult(EOutputFormat format, std::string_view kind, std::string_view subject, bool ok,
                         std::string_view message, HVALUE value)
{
    if (format == EOutputFormat::Text)
    {
        // The text form leaves out `ok`.
        std::string line = std::string(kind) + " " + std::string(subject) + ": " + std::string(message);
        if (value != nullptr)
            line += " = " + JsonLine(*ValueToJson(value));
        return line;
    }
    JsonValue::Ptr line = JsonValue::MakeObject();
    // The subject's key is `kind` itself: kind "write" with subject "plant.temp" gives
    // {"write":"plant.temp","ok":...}.
    line->AddMember(Utf8ToUtf16(kind), Text(subject));
    line->AddMember(u"ok", JsonValue::MakeBool(ok));
    line->AddMember(u"message", Text(message));
    if (value != nullptr)
        line->AddMember(u"value", ValueToJson(value));
    return JsonLine(*line);
}
