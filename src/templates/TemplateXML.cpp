#include "templates/TemplateXML.h"

#include "platform/Text.h"
#include "templates/TextValue.h"
#include "templates/TimeConversion.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <pugixml.hpp>

namespace
{
using namespace TemplateKeyword;

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Where a payload lacks nodes, for the log line: the template element or the document.
std::string PlaceOf(const pugi::xml_node& pattern)
{
    const std::string name = pattern.name();
    return name.empty() ? std::string("the document") : "<" + name + ">";
}

bool HasElementChild(const pugi::xml_node& node)
{
    return static_cast<bool>(
        node.find_child([](const pugi::xml_node& child) { return child.type() == pugi::node_element; }));
}

// What Initialize needs to know of a template: how many texts can capture a value in a
// decode, and how deep its nodes nest. pugixml walks the tree without recursing.
class CTemplateSurvey final : public pugi::xml_tree_walker
{
public:
    bool for_each(pugi::xml_node& node) override
    {
        deepest = std::max(deepest, depth());
        const pugi::xml_node_type type = node.type();
        if ((type == pugi::node_pcdata || type == pugi::node_cdata) && TextValue::Captures(node.value(), {}))
            ++valueLeaves;
        return true;
    }

    unsigned valueLeaves = 0;
    int deepest = 0;
};

// The decode walks a template level by level on the stack; no payload layout needs more.
constexpr int kMaxTemplateDepth = 256;

// A real number at the start of a text, as strtod reads it in the C locale (blanks, a sign,
// digits with a point and an exponent); 0 when there is none.
double LeadingReal(std::string_view text)
{
    const size_t start = std::min(text.find_first_not_of(" \t\n\v\f\r"), text.size());
    text.remove_prefix(start);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double number = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), number);
    if (read.ec == std::errc::result_out_of_range)
        number = std::numeric_limits<double>::infinity();
    else if (read.ec != std::errc())
        return 0;
    return negative ? -number : number;
}

// Collects what pugixml writes.
class CTextWriter final : public pugi::xml_writer
{
public:
    explicit CTextWriter(std::string& text) : m_text(text) {}
    void write(const void* data, size_t size) override
    {
        m_text.append(static_cast<const char*>(data), size);
    }

private:
    std::string& m_text;
};
} // namespace

CMQTTTemplateXML::CMQTTTemplateXML(CIOGlobals* globals) : CMQTTTemplate(globals, MQTT_TEMPLATE_XML) {}

CMQTTTemplateXML::~CMQTTTemplateXML() = default;

HRESULT CMQTTTemplateXML::Initialize(const std::string& text)
try
{
    m_template.reset();
    auto document = std::make_unique<pugi::xml_document>();
    CTemplateSurvey survey;
    if (document->load_buffer(text.data(), text.size()).status != pugi::status_ok ||
        !document->traverse(survey) || survey.deepest + 1 > kMaxTemplateDepth)
    {
        Log(Api(), LOG_DRIVER, "XML Parse: Error loading template");
        return E_FAIL;
    }
    m_elementCount = uint16_t(std::clamp(survey.valueLeaves, 1u, 0xFFFFu));
    m_template = std::move(document);
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

HRESULT CMQTTTemplateXML::ParseResponse(HVALUE value, std::string_view payload, const std::string& filter,
                                        bool /*applyLocalTZ*/)
try
{
    if (!m_template)
    {
        Log(Api(), LOG_DRIVER, "Invalid Template!");
        return E_FAIL;
    }
    pugi::xml_document data;
    const pugi::xml_parse_result loaded = data.load_buffer(payload.data(), payload.size());
    if (loaded.status != pugi::status_ok)
    {
        Log(Api(), LOG_DRIVER, "XML Parse: Error loading data: %s at offset %lld", loaded.description(),
            static_cast<long long>(loaded.offset));
        return E_FAIL;
    }
    if (!TemplateValue::EnsureRecord(value, m_elementCount))
    {
        Log(Api(), LOG_DRIVER, "Invalid HVALUE!");
        return E_POINTER;
    }
    TextValue::SDecode decode{value, filter};
    const HRESULT hr = ParseNode(decode, *m_template, data);
    // Values without a time of their own are as new as their message, not as old as the
    // value they replace (which, for the first message, has no time at all).
    if (SUCCEEDED(hr) && !decode.timed)
        hvSetTimestamp(value, hvNow());
    return hr;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

HRESULT CMQTTTemplateXML::ParseNode(TextValue::SDecode& decode, const pugi::xml_node& pattern,
                                    const pugi::xml_node& data) const
{
    pugi::xml_node patternChild = pattern.first_child();
    pugi::xml_node dataChild = data.first_child();
    if (patternChild && dataChild)
    {
        for (; patternChild; patternChild = patternChild.next_sibling(), dataChild = dataChild.next_sibling())
        {
            if (!dataChild)
            {
                Log(Api(), LOG_DRIVER, "XML Parse: Payload has fewer nodes than the template in %s",
                    PlaceOf(pattern).c_str());
                return E_FAIL;
            }
            const HRESULT hr = ParseNode(decode, patternChild, dataChild);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }
    // A template element whose own elements the payload lacks altogether: reading it as a
    // leaf would take its keywords as satisfied by nothing.
    if (patternChild && HasElementChild(pattern))
    {
        Log(Api(), LOG_DRIVER, "XML Parse: Payload has fewer nodes than the template in %s",
            PlaceOf(pattern).c_str());
        return E_FAIL;
    }
    return ParseLeaf(decode, pattern, data);
}

HRESULT CMQTTTemplateXML::ParseLeaf(TextValue::SDecode& decode, const pugi::xml_node& pattern,
                                    const pugi::xml_node& data) const
{
    // A node's text: a text node's own value, else that of its first text child.
    const std::string_view keyword = pattern.text().get();
    const std::string_view datum = data.text().get();
    const auto failedDate = [&]
    {
        Log(Api(), LOG_DRIVER, "Failed parsing date %.*s", int(datum.size()), datum.data());
        return E_FAIL;
    };
    if (StartsWithNoCase(keyword, TimeText))
    {
        uint16_t notIndexed = 0;
        if (FAILED(ParseTextKeyword(decode.value, datum, keyword.substr(TimeText.size()), notIndexed, false,
                                    Logger())))
            return failedDate();
        decode.timed = true;
        return S_OK;
    }
    if (EqualsNoCase(keyword, TimeUnix))
    {
        TIMEX x{};
        if (FAILED(ParseUnixText(datum, x, Logger())) || !hvSetTimestampTimeX(decode.value, &x))
            return E_FAIL;
        decode.timed = true;
        return S_OK;
    }
    if (EqualsNoCase(keyword, TimeDays1900))
    {
        constexpr double kDaysFrom1900To1970 = 25567;
        const double seconds = (LeadingReal(datum) - kDaysFrom1900To1970) * 86400.0 + 0.0005;
        // Only a time that a TIME can hold is a timestamp.
        if (!(seconds >= 0 && seconds < 4294967296.0))
            return failedDate();
        const double whole = std::floor(seconds);
        const TIME t{uint32_t(whole), int16_t(std::min(999.0, std::floor((seconds - whole) * 1000.0)))};
        if (!hvSetTimestampTime(decode.value, &t))
            return failedDate();
        decode.timed = true;
        return S_OK;
    }
    if (EqualsNoCase(keyword, QualityOpc))
    {
        // Decimal or "0x" hexadecimal; only the low byte is a quality.
        hvSetQuality(decode.value, uint8_t(data.text().as_uint(0)));
        return S_OK;
    }
    if (EqualsNoCase(keyword, QualityBool))
    {
        hvSetQuality(decode.value, EqualsNoCase(datum, "true") ? HV_QUALITY_GOOD : HV_QUALITY_BAD);
        return S_OK;
    }
    // Any other text is a literal: neither stored nor compared.
    if (!TextValue::Captures(keyword, decode.filter))
        return S_OK;
    return TextValue::Store(decode.value, decode.counter, datum, Logger());
}

HRESULT CMQTTTemplateXML::ParsePublish(HVALUE value, std::string& payload)
try
{
    if (!m_template)
    {
        Log(Api(), LOG_DRIVER, "Invalid Template!");
        return E_FAIL;
    }
    pugi::xml_document output;
    for (const pugi::xml_node& node : m_template->children())
    {
        if (node.type() != pugi::node_element)
            continue;
        std::string text;
        switch (TextValue::Publish(value, node.text().get(), text, Logger()))
        {
        case TextValue::EPublished::Text:
            output.append_child(node.name()).text().set(text.c_str());
            break;
        case TextValue::EPublished::Nothing:
            break;
        case TextValue::EPublished::Unsupported:
            Log(Api(), LOG_DRIVER, "XML Parse Error: HVALUE type not supported");
            return E_FAIL;
        }
    }
    // An empty payload would tell subscribers nothing (and clear a retained message).
    if (!output.first_child())
    {
        Log(Api(), LOG_DRIVER, "XML Parse: No valid Entry Found");
        return E_FAIL;
    }
    CTextWriter writer(payload);
    output.save(writer, "",
                pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
                pugi::encoding_utf8);
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}
