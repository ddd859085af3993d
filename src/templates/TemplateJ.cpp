/*
 * Maps JSON payloads to values and values to JSON through one parsed template. Initialize strips
 * the repeat marker and notes its array depth, parses the template both as m_pattern, for
 * decoding, and as m_template, for publishing, and classifies every pattern node once into
 * m_leaves by node index. ParseResponse walks pattern and payload together, objects by member name
 * and arrays by position. Captured leaves go to the element at the decode's counter, while time,
 * zone and quality gather in an SJsonDecode that StoreTimestamp applies at the end or at each
 * repetition. ParsePublish fills a clone of m_template leaf by leaf in template order and
 * stringifies it.
 */
#include "templates/TemplateJ.h"

#include "core/Value.h"
#include "platform/Text.h"
#include "templates/TimeConversion.h"

#include <algorithm>
#include <cmath>
#include <limits>

// The working state of one decode. It lives on the decoding thread's stack, which is what
// lets one template object decode on several threads at once.
struct SJsonDecode
{
    // Bound to the caller's filter string, so an SJsonDecode must not outlive the ParseResponse
    // call that builds it.
    const std::string& filter;
    const bool applyLocalTZ;
    // The list that receives one record per repetition; null without a repeating array.
    HVALUE results = nullptr;
    // Index of the next element a captured value goes to; it is moved past absent members and
    // rewound after each repetition.
    uint16_t counter = 0;
    // Arrays currently open in the walk: 1 inside the payload's outermost array.
    uint16_t arrayDepth = 0;
    // The counter at the start of the current repetition, restored once that repetition completes.
    uint16_t savedIndex = 0;
    // Never cleared during a decode, so a later repetition without a time of its own reuses the
    // last one captured.
    bool timestampCaptured = false;
    bool indexTimestamp = false;
    int64_t seconds = 0;
    uint16_t milliseconds = 0;
    // Signed seconds from a TS_UNIX_TZ_SECONDS keyword; it is added to the captured time only in
    // StoreTimestamp.
    int32_t zoneOffset = 0;
};

namespace
{
using namespace TemplateKeyword;

bool Contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

using JsonNode = JsonDocument::Node;

// A string leaf carries its keyword as its text; any other leaf is named by its member name.
std::string_view KeywordOf(JsonNode pattern)
{
    // For {"t": "K7VAL"} the keyword is K7VAL; for {"K7VAL": 0} the number leaf is named by its
    // key, also K7VAL.
    return pattern.Is(JsonKind::String) ? pattern.Text() : pattern.Key();
}

// Payloads are usually UTF-8, but devices also send single-byte code pages (a
// Windows-1252 "\xB0C"): each byte that starts no well-formed sequence is taken as the code
// unit of its own value rather than failing the whole payload. Returns the text itself
// when it is well-formed, else its repaired copy in `repaired`.
std::string_view WellFormedUtf8(std::string_view narrow, std::string& repaired)
{
    if (IsValidUtf8(narrow))
        return narrow;
    repaired.clear();
    repaired.reserve(narrow.size() * 2);
    for (size_t pos = 0; pos < narrow.size();)
    {
        const auto lead = static_cast<uint8_t>(narrow[pos]);
        // The length comes from the lead byte. A stray continuation byte (0x80 to 0xBF) gets 0 and
        // is always repaired.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length != 0 && pos + length <= narrow.size() && IsValidUtf8(narrow.substr(pos, length)))
        {
            repaired.append(narrow.substr(pos, length));
            pos += length;
            continue;
        }
        // The UTF-8 of the code point U+0080..U+00FF that has the byte's value.
        repaired.push_back(char(0xC0 | (lead >> 6)));
        repaired.push_back(char(0x80 | (lead & 0x3F)));
        ++pos;
    }
    // The returned view points into `repaired`, which the caller must keep alive while it is used.
    return repaired;
}

// Elements a template subtree captures: what an absent payload member leaves untouched.
uint16_t ValueSlots(JsonNode pattern)
{
    if (!pattern.IsContainer())
        return IsValue(KeywordOf(pattern)) ? 1 : 0;
    unsigned slots = 0;
    for (JsonNode child = pattern.First(); child; child = child.Next())
        slots += ValueSlots(child);
    // Sums in unsigned and saturates at 65535 instead of wrapping.
    return uint16_t(std::min(slots, 0xFFFFu));
}

bool HasIndexTimestamp(JsonNode pattern)
{
    if (!pattern.IsContainer())
    {
        const std::string_view keyword = KeywordOf(pattern);
        // A leaf counts when its keyword holds IndexTS_ together with any of the three time
        // keywords, e.g. "IndexTS_TS_UNIX"; Initialize gives such a template one extra element for
        // that time.
        return Contains(keyword, IndexPrefix) &&
               (Contains(keyword, TimeText) || Contains(keyword, TimeUnix) ||
                Contains(keyword, TimeDays1900));
    }
    for (JsonNode child = pattern.First(); child; child = child.Next())
    {
        if (HasIndexTimestamp(child))
            return true;
    }
    return false;
}

std::string WithoutParentheses(std::string_view text)
{
    std::string out;
    for (char c : text)
        if (c != '(' && c != ')')
            out.push_back(c);
    return out;
}

bool AllDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Capture(SJsonDecode& decode, const TIME& t)
{
    decode.seconds = t.seconds;
    decode.milliseconds = uint16_t(t.milliseconds);
    decode.timestampCaptured = true;
    return true;
}

bool CaptureSeconds(SJsonDecode& decode, double seconds)
{
    // Far beyond any TIME, yet small enough that the zone corrections cannot overflow.
    constexpr double kLimit = 1e12;
    // NaN and both infinities fail this test as well.
    if (!(std::fabs(seconds) < kLimit))
        return false;
    // Rounding to whole milliseconds first makes 1.9996 become 2 s and 0 ms, not 1 s and 1000 ms.
    // The floor keeps negatives right: -1.5 gives -2 s and 500 ms.
    const double rounded = std::round(seconds * 1000.0) / 1000.0;
    const double whole = std::floor(rounded);
    decode.seconds = int64_t(whole);
    // The min guards against floating-point error leaving 1000.
    decode.milliseconds = uint16_t(std::min(999.0, std::round((rounded - whole) * 1000.0)));
    decode.timestampCaptured = true;
    return true;
}

bool CaptureText(SJsonDecode& decode, std::string_view text, std::string_view format, IIOLogger* logger)
{
    TIMEX x{};
    HRESULT parsed = E_FAIL;
    // An explicit format wins, all-digit text is read as Unix seconds, and anything else is left
    // to ParseAutomatic.
    if (!format.empty())
        parsed = ParseWithFormat(text, format, x, logger);
    else if (AllDigits(text))
        parsed = ParseUnixText(text, x, logger); // how this template publishes TS_UNIX
    else
        parsed = ParseAutomatic(text, x, logger);
    if (FAILED(parsed))
        return false;
    TIME t{};
    if (!hvTimeXToTime(&x, &t))
    {
        Log(logger, LOG_DRIVER, "Cannot convert TIMEX to TIME - %.*s", int(text.size()), text.data());
        return false;
    }
    return Capture(decode, t);
}

// The stored element of a payload datum; false for containers.
bool MakeElement(JsonNode data, CValue& element)
{
    HVALUE v = element.Get();
    switch (data.Kind())
    {
    // A null datum leaves the element as CValue::Create made it.
    case JsonKind::Null:
        return true;
    case JsonKind::String:
    {
        const std::string_view text = data.Text();
        return hvSetTextN(v, text.data(), text.size());
    }
    case JsonKind::Bool:
        // Booleans are stored as unsigned 8-bit 1 or 0.
        return hvSetU8(v, data.AsBool() ? 1 : 0);
    case JsonKind::Float:
        return hvSetR32(v, data.AsFloat());
    case JsonKind::Double:
        return hvSetR64(v, data.AsDouble());
    case JsonKind::Int:
        return hvSetI32(v, data.AsInt());
    case JsonKind::Array:
    case JsonKind::Object:
        break;
    }
    return false;
}

bool LiteralMatches(JsonNode pattern, JsonNode data)
{
    // The kinds must agree first, so the string "5" never matches the number 5.
    if (pattern.Kind() != data.Kind())
        return false;
    switch (pattern.Kind())
    {
    case JsonKind::Null:
        return true;
    case JsonKind::Bool:
        return pattern.AsBool() == data.AsBool();
    case JsonKind::Int:
        return pattern.AsInt() == data.AsInt();
    case JsonKind::String:
        return pattern.SameText(data);
    default:
        // A real literal would match by accident of rounding only; containers are walked.
        return false;
    }
}

} // namespace

// --- Initialize -------------------------------------------------------------------------------

HRESULT CMQTTTemplateJ::Initialize(const std::string& text)
{
    // m_template is assigned only at the end of a successful call, so once it is set later calls
    // return without reparsing; after a failure, another call parses again.
    if (m_template)
        return S_OK;
    std::string source = text;
    const size_t repeat = source.find(Repeat);
    if (repeat != std::string::npos && repeat > 0)
    {
        // The marker sits directly inside the repeating array: its depth is the number of
        // arrays still open before it.
        uint16_t depth = 0;
        // Scans back from the marker: each [ adds one, and each ] seen while the depth is above
        // zero takes one off. With a single unclosed [ before the marker the depth is 1, the
        // payload's outermost array.
        for (size_t i = repeat; i-- > 0;)
        {
            if (source[i] == '[')
                ++depth;
            else if (source[i] == ']' && depth > 0)
                --depth;
        }
        m_repeatDepth = depth;
        // Every occurrence is erased. The search resumes at the erase point because the text after
        // it has shifted left.
        for (size_t at = source.find(Repeat); at != std::string::npos; at = source.find(Repeat, at))
            source.erase(at, Repeat.size());
    }
    std::string repaired;
    // The text is kept in a member, so it lives as long as the template.
    m_patternText = WellFormedUtf8(source, repaired);
    JsonValue::Ptr parsed = JsonValue::Parse(m_patternText);
    // Both parses must succeed, since m_pattern drives decoding and m_template drives publishing.
    if (!parsed || !m_pattern.Parse(m_patternText))
    {
        Log(Api(), LOG_DRIVER, "JSON Error: Failed parsing template");
        return E_FAIL;
    }
    const JsonNode root = m_pattern.Root();
    ClassifyLeaves(root);
    // Example: {"a":"K7VAL","b":"V2","t":"IndexTS_TS_UNIX"} captures 2 values plus one index time,
    // giving 3 elements.
    const unsigned elements = unsigned(ValueSlots(root)) + (HasIndexTimestamp(root) ? 1 : 0);
    m_elementCount = uint16_t(std::clamp(elements, 1u, 0xFFFFu));
    m_template = std::move(parsed);
    return S_OK;
}

// --- Decode -----------------------------------------------------------------------------------

HRESULT CMQTTTemplateJ::ParseResponse(HVALUE value, std::string_view payload, const std::string& filter,
                                      bool applyLocalTZ)
try
{
    if (!m_template)
    {
        Log(Api(), LOG_DRIVER, "Invalid Template!");
        return E_FAIL;
    }
    // Declared before the document, which views it. The parse checks UTF-8 as it goes, so
    // only a payload it refuses is looked at for bytes to repair.
    std::string repaired;
    JsonDocument document;
    // Valid UTF-8 that fails to parse is a real syntax error; only invalid UTF-8 gets a second try
    // after repair.
    if (!document.Parse(payload) &&
        (IsValidUtf8(payload) || !document.Parse(WellFormedUtf8(payload, repaired))))
    {
        Log(Api(), LOG_DRIVER, "JSON Error: Failed parsing data");
        return E_FAIL;
    }
    const JsonNode pattern = m_pattern.Root();
    const JsonNode data = document.Root();
    // Template and payload roots must be the same container kind, so an object template refuses an
    // array payload.
    const bool objects = pattern.Is(JsonKind::Object) && data.Is(JsonKind::Object);
    const bool arrays = pattern.Is(JsonKind::Array) && data.Is(JsonKind::Array);
    if (!objects && !arrays)
    {
        Log(Api(), LOG_DRIVER,
            "JSON Error: First object shall be a JSON Object starting with { or an Array starting with [, "
            "matching with the Template!");
        return E_FAIL;
    }

    SJsonDecode decode{filter, applyLocalTZ};
    const auto walk = [&](HVALUE target)
    {
        return objects ? ParseResponseObject(decode, target, pattern, data)
                       : ParseResponseArray(decode, target, pattern, data);
    };
    // Without a repeating array the value itself is the one record.
    if (m_repeatDepth == 0)
    {
        // A write may have left another shape in the value; values of earlier decodes stay
        // only while the shape fits.
        if (!TemplateValue::EnsureRecord(value, m_elementCount))
        {
            Log(Api(), LOG_DRIVER, "Invalid HVALUE!");
            return E_POINTER;
        }
        const HRESULT hr = walk(value);
        // The time is stored only after a complete walk; elements and quality set before a failure
        // stay in the value.
        if (SUCCEEDED(hr))
            StoreTimestamp(decode, value);
        return hr;
    }

    // A value that is still an array from earlier sets a lower bound on the width of the scratch
    // record.
    const uint16_t recordSize = std::max(hvIsArray(value) ? hvGetCount(value) : uint16_t(0), m_elementCount);
    CValue record = CValue::Create();
    if (!record || !hvMakeArray(record.Get(), HV_HVAL, recordSize) || !hvMakeList(value, recordSize))
    {
        Log(Api(), LOG_DRIVER, "Invalid HVALUE!");
        return E_POINTER;
    }
    // Each completed repetition appends a copy of the scratch record to `value`. If the walk never
    // reaches the repeating depth, nothing is appended.
    decode.results = value;
    return walk(record.Get());
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

void CMQTTTemplateJ::StoreTimestamp(SJsonDecode& decode, HVALUE value) const
{
    if (!decode.timestampCaptured)
    {
        hvSetTimestamp(value, hvNow());
        return;
    }
    // The captured time itself stays as read: every record of a repetition is corrected once.
    constexpr int64_t kLastSecond = std::numeric_limits<uint32_t>::max();
    // Example: 7200 s with a TS_UNIX_TZ_SECONDS- of 3600 gives 3600. Results are held to 0 through
    // 4294967295, the range of the unsigned seconds of TIME.
    int64_t seconds = std::clamp<int64_t>(decode.seconds + decode.zoneOffset, 0, kLastSecond);
    if (decode.applyLocalTZ)
        seconds = std::clamp<int64_t>(seconds - LocalBias(seconds * 1000), 0, kLastSecond);
    const TIME t{uint32_t(seconds), int16_t(decode.milliseconds)};
    if (decode.indexTimestamp)
    {
        // The payload's time is data here; the value itself was received now.
        if (hvSetElementTime(value, decode.counter, &t))
            ++decode.counter;
        hvSetTimestamp(value, hvNow());
    }
    else
    {
        hvSetTimestampTime(value, &t);
    }
}

HRESULT CMQTTTemplateJ::ParseResponseObject(SJsonDecode& decode, HVALUE target, JsonNode pattern,
                                            JsonNode data) const
{
    // An empty object on either side fails the walk.
    if (pattern.Count() == 0 || data.Count() == 0)
    {
        Log(Api(), LOG_DRIVER, "NULL Pointers at ParseResponseObject!");
        return E_POINTER;
    }
    for (JsonNode member = pattern.First(); member; member = member.Next())
    {
        // Members are looked up by the pattern's key, in the pattern's order; payload members the
        // pattern lacks are ignored.
        const JsonNode datum = data.FindKeyOf(member);
        if (!datum)
        {
            // The elements the absent member would have filled keep their previous values,
            // and the values after it still land in their own elements.
            decode.counter = uint16_t(decode.counter + ValueSlots(member));
            continue;
        }
        HRESULT hr = S_OK;
        if (member.Is(JsonKind::Object) && datum.Is(JsonKind::Object))
        {
            hr = ParseResponseObject(decode, target, member, datum);
            if (FAILED(hr))
                Log(Api(), LOG_DRIVER, "Error parsing object at ParseResponseObject!");
        }
        else if (member.Is(JsonKind::Array) && datum.Is(JsonKind::Array))
        {
            hr = ParseResponseArray(decode, target, member, datum);
            if (FAILED(hr))
                Log(Api(), LOG_DRIVER, "Error parsing array at ParseResponseObject!");
        }
        else
        {
            // Leaves go here, and so do members whose kinds differ between pattern and payload.
            hr = ParseHVALUE(decode, target, member, datum);
            if (FAILED(hr))
                Log(Api(), LOG_DRIVER, "Error parsing value at ParseResponseObject!");
        }
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CMQTTTemplateJ::ParseResponseArray(SJsonDecode& decode, HVALUE target, JsonNode pattern,
                                           JsonNode data) const
{
    // Counts this array as open for the whole call and closes it again on every return.
    struct SDepth
    {
        uint16_t& depth;
        explicit SDepth(uint16_t& d) : depth(++d) {}
        ~SDepth() { --depth; }
    } depth(decode.arrayDepth);

    if (pattern.Count() == 0 || data.Count() == 0)
    {
        Log(Api(), LOG_DRIVER, "NULL Pointers at ParseResponseArray!");
        return E_POINTER;
    }
    // A m_repeatDepth of 0 never matches here, since inside any array the depth is at least 1.
    const bool repeating = decode.arrayDepth == m_repeatDepth;
    JsonNode element = pattern.First();
    // The loop follows the payload. Extra payload elements after the pattern runs out are ignored.
    // Pattern elements past the payload's end are not visited and, unlike absent object members,
    // do not move the counter.
    for (JsonNode datum = data.First(); datum; datum = datum.Next())
    {
        bool completed = false;
        HRESULT hr = S_OK;
        if (element.Is(JsonKind::Array) && datum.Is(JsonKind::Array))
        {
            hr = ParseResponseArray(decode, target, element, datum);
            if (FAILED(hr))
                Log(Api(), LOG_DRIVER, "Error parsing array at ParseResponseArray!");
        }
        else
        {
            if (repeating)
                decode.savedIndex = decode.counter;
            const bool objects = element.Is(JsonKind::Object) && datum.Is(JsonKind::Object);
            hr = objects ? ParseResponseObject(decode, target, element, datum)
                         : ParseHVALUE(decode, target, element, datum);
            if (FAILED(hr))
                Log(Api(), LOG_DRIVER,
                    objects ? "Error parsing object at ParseResponseArray!"
                            : "Error parsing value at ParseResponseArray!");
            else if (repeating)
            {
                hr = CompleteRepetition(decode, target);
                completed = true;
            }
        }
        if (FAILED(hr))
            return hr;
        // At the repeating level the one pattern element applies to every payload element.
        if (!completed && !(element = element.Next()))
            return S_OK;
    }
    return S_OK;
}

HRESULT CMQTTTemplateJ::CompleteRepetition(SJsonDecode& decode, HVALUE target) const
{
    // Only a decode whose results list was set by ParseResponse can complete a repetition.
    if (decode.results == nullptr)
    {
        Log(Api(), LOG_DRIVER, "Invalid HVALUE!");
        return E_FAIL;
    }
    // The copy gets the time and joins the list. The scratch record keeps its elements, so an
    // element that a later repetition does not fill carries the previous repetition's value.
    CValue record(hvDuplicate(target));
    if (!record)
        return E_OUTOFMEMORY;
    StoreTimestamp(decode, record.Get());
    if (!hvListAppend(decode.results, record.Get()))
    {
        Log(Api(), LOG_DRIVER, "Invalid HVALUE!");
        return E_FAIL;
    }
    // Values captured before the repeating array stay in the record for every repetition.
    decode.counter = decode.savedIndex;
    return S_OK;
}

HRESULT CMQTTTemplateJ::ParseHVALUE(SJsonDecode& decode, HVALUE target, JsonNode pattern, JsonNode data) const
{
    // m_leaves holds the classification Initialize made for this pattern node's index.
    const SLeaf& leaf = m_leaves[pattern.Index()];
    switch (leaf.action)
    {
    // DUMMY leaves consume no element.
    case SLeaf::EAction::Skip:
        return S_OK;
    case SLeaf::EAction::Zone:
    {
        // Held within one year of seconds either way, then truncated: with a "TS_UNIX_TZ_SECONDS-"
        // leaf, 3600 becomes -3600.
        const double offset = std::clamp(data.NumberValue(), -86400.0 * 365, 86400.0 * 365);
        decode.zoneOffset = leaf.subtract ? -int32_t(offset) : int32_t(offset);
        return S_OK;
    }
    default:
        break;
    }
    // Any leaf tagged IndexTS_ sends the captured time to an element instead of the value's
    // timestamp.
    if (leaf.indexTimestamp)
        decode.indexTimestamp = true;
    switch (leaf.action)
    {
    case SLeaf::EAction::TimeText:
        if (!data.Is(JsonKind::String))
            return E_FAIL;
        return CaptureText(decode, data.Text(), leaf.format, Logger()) ? S_OK : E_FAIL;
    case SLeaf::EAction::TimeUnix:
    {
        // A string time goes through CaptureText with no format, so "1700000000" is read as Unix
        // seconds; a number is taken as seconds with a fraction.
        const bool captured = data.Is(JsonKind::String) ? CaptureText(decode, data.Text(), {}, Logger())
                                                        : CaptureSeconds(decode, data.NumberValue());
        return captured ? S_OK : E_FAIL;
    }
    case SLeaf::EAction::TimeDays1900:
    {
        constexpr double kDaysFrom1900To1970 = 25567;
        // Example: 25568.5 days is 1.5 days after the Unix epoch, which is 129600 s.
        return CaptureSeconds(decode, (data.NumberValue() - kDaysFrom1900To1970) * 86400.0) ? S_OK : E_FAIL;
    }
    case SLeaf::EAction::QualityOpc:
    {
        const double quality = data.NumberValue();
        // Keeps the low byte of the integer: 192 stays 192, 259 gives 3 and -1 gives 255. NaN or
        // infinity gives 0.
        hvSetQuality(target,
                     std::isfinite(quality) ? uint8_t(int64_t(std::clamp(quality, -1e18, 1e18)) & 0xFF) : 0);
        return S_OK;
    }
    case SLeaf::EAction::QualityBool:
        // Numbers above zero are good, and anything else stores 20.
        hvSetQuality(target, data.NumberValue() > 0 ? HV_QUALITY_GOOD : 20);
        return S_OK;
    default:
        break;
    }

    // With a filter the tag takes one Vn value only: everything else, literals included,
    // is passed over.
    const bool capture = decode.filter.empty() ? leaf.value : leaf.numbered;
    if (!decode.filter.empty() && decode.filter != leaf.keyword)
        return S_OK;
    if (capture)
    {
        if (data.IsContainer())
        {
            Log(Api(), LOG_DRIVER, "JSON Error: type not expected!");
            return E_FAIL;
        }
        CValue element = CValue::Create();
        if (!element || !MakeElement(data, element) ||
            !hvSetElementValue(target, decode.counter, element.Get()))
        {
            Log(Api(), LOG_DRIVER, "Invalid HVALUE!");
            return E_FAIL;
        }
        ++decode.counter;
        return S_OK;
    }
    // A leaf that captures nothing is a literal the payload must repeat: a pattern member
    // "type":"temp" fails the whole decode unless the payload has "temp" there.
    return LiteralMatches(pattern, data) ? S_OK : E_FAIL;
}

// The order of the tests is the order of precedence among keywords that contain others.
CMQTTTemplateJ::SLeaf CMQTTTemplateJ::ClassifyLeaf(std::string_view keyword)
{
    SLeaf leaf;
    if (keyword == Dummy)
        return leaf;
    // Zone keywords contain TS_UNIX, so they must be recognised before the TS_UNIX test below.
    if (Contains(keyword, ZoneSubtract) || Contains(keyword, ZoneAdd))
    {
        leaf.action = SLeaf::EAction::Zone;
        leaf.subtract = Contains(keyword, ZoneSubtract);
        return leaf;
    }
    leaf.keyword = keyword;
    if (const size_t prefix = leaf.keyword.find(IndexPrefix); prefix != std::string::npos)
    {
        // IndexTS_ is removed wherever it sits; the rest is classified and later compared with the
        // filter.
        leaf.keyword.erase(prefix, IndexPrefix.size());
        leaf.indexTimestamp = true;
    }
    const std::string_view rest = leaf.keyword;
    if (const size_t at = rest.find(TimeText); at != std::string_view::npos)
    {
        leaf.action = SLeaf::EAction::TimeText;
        // Everything after TS_TEXT with parentheses dropped, so "TS_TEXT(abc)" gives format "abc".
        leaf.format = WithoutParentheses(rest.substr(at + TimeText.size()));
    }
    else if (Contains(rest, TimeUnix))
        leaf.action = SLeaf::EAction::TimeUnix;
    else if (Contains(rest, TimeDays1900))
        leaf.action = SLeaf::EAction::TimeDays1900;
    else if (rest == QualityOpc)
        leaf.action = SLeaf::EAction::QualityOpc;
    else if (rest == QualityBool)
        leaf.action = SLeaf::EAction::QualityBool;
    else
    {
        leaf.action = SLeaf::EAction::Data;
        // K7VAL and Vn leaves capture when there is no filter; only Vn leaves can match a filter.
        leaf.value = IsValue(rest);
        leaf.numbered = NumberedValue(rest) != 0;
    }
    return leaf;
}

void CMQTTTemplateJ::ClassifyLeaves(JsonNode pattern)
{
    // Node indices index m_leaves directly, so it grows to the largest index seen. Containers are
    // classified too, by their key.
    if (m_leaves.size() <= pattern.Index())
        m_leaves.resize(pattern.Index() + 1);
    m_leaves[pattern.Index()] = ClassifyLeaf(KeywordOf(pattern));
    for (JsonNode child = pattern.First(); child; child = child.Next())
        ClassifyLeaves(child);
}

// --- Encode -----------------------------------------------------------------------------------

HRESULT CMQTTTemplateJ::ParsePublish(HVALUE value, std::string& payload)
try
{
    if (!m_template)
    {
        Log(Api(), LOG_DRIVER, "Invalid Template!");
        return E_FAIL;
    }
    if (!m_template->IsContainer())
    {
        Log(Api(), LOG_DRIVER,
            "JSON Error: First object shall be a JSON Object starting with { or an Array starting with [");
        return E_FAIL;
    }
    // The walk writes into a clone, so the parsed template stays untouched and concurrent
    // publishes do not share it.
    const JsonValue::Ptr copy = m_template->Clone();
    // Counts the value's elements used so far, in template order across the whole tree.
    uint16_t counter = 0;
    const HRESULT hr = m_template->Is(JsonKind::Object)
                           ? ParsePublishObject(value, counter, *m_template, *copy)
                           : ParsePublishArray(value, counter, *m_template, *copy);
    if (FAILED(hr))
        return hr;
    // On success the payload is replaced, not appended to; on failure it is left unchanged.
    payload = copy->StringifyNarrow(0);
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

namespace
{
// The publish copy has the template's shape: children pair by position.
template <typename Walker>
HRESULT PublishChildren(const TIOApi* api, const char* where, uint16_t& counter, const JsonValue& pattern,
                        JsonValue& copy, Walker&& walk)
{
    // Child i of the copy is filled from child i of the pattern, which holds because the copy is a
    // clone.
    for (size_t i = 0; i < pattern.Count(); ++i)
    {
        const JsonValue& element = *pattern.At(i);
        const HRESULT hr = walk(element, *copy.At(i), counter);
        if (FAILED(hr))
        {
            const char* kind = element.Is(JsonKind::Object)  ? "object"
                               : element.Is(JsonKind::Array) ? "array"
                                                             : "value";
            Log(api, LOG_DRIVER, "Error parsing %s at %s!", kind, where);
            return hr;
        }
    }
    return S_OK;
}
} // namespace

HRESULT CMQTTTemplateJ::ParsePublishElement(HVALUE value, uint16_t& counter, const JsonValue& pattern,
                                            JsonValue& copy) const
{
    if (pattern.Is(JsonKind::Object))
        return ParsePublishObject(value, counter, pattern, copy);
    if (pattern.Is(JsonKind::Array))
        return ParsePublishArray(value, counter, pattern, copy);
    return ParseHVALUE(value, counter, pattern, copy);
}

HRESULT CMQTTTemplateJ::ParsePublishObject(HVALUE value, uint16_t& counter, const JsonValue& pattern,
                                           JsonValue& copy) const
{
    return PublishChildren(Api(), "ParsePublishObject", counter, pattern, copy,
                           [&](const JsonValue& element, JsonValue& filled, uint16_t& c)
                           { return ParsePublishElement(value, c, element, filled); });
}

HRESULT CMQTTTemplateJ::ParsePublishArray(HVALUE value, uint16_t& counter, const JsonValue& pattern,
                                          JsonValue& copy) const
{
    return PublishChildren(Api(), "ParsePublishArray", counter, pattern, copy,
                           [&](const JsonValue& element, JsonValue& filled, uint16_t& c)
                           { return ParsePublishElement(value, c, element, filled); });
}

HRESULT CMQTTTemplateJ::ParseHVALUE(HVALUE value, uint16_t& counter, const JsonValue& pattern,
                                    JsonValue& copy) const
{
    // A leaf that is no string (a fixed number, true, null) is published as it stands.
    if (!pattern.Is(JsonKind::String))
        return S_OK;
    const std::string keyword = Utf16ToUtf8(pattern.AsString());
    if (keyword == Dummy)
        return S_OK;
    // Publishing matches keywords exactly, TS_TEXT as a prefix, with no IndexTS_ or zone handling.
    if (keyword.starts_with(TimeText))
    {
        std::string text;
        if (FAILED(FormatTimestamp(value, std::string_view(keyword).substr(TimeText.size()), text, Logger())))
            text.clear();
        copy.SetString(Utf8ToUtf16(text));
        return S_OK;
    }
    if (keyword == TimeUnix)
    {
        TIME t{};
        // Without a timestamp, the leaf keeps its template text.
        if (hvGetTimestampTime(value, &t))
            copy.SetString(Utf8ToUtf16(std::to_string(t.seconds)));
        return S_OK;
    }
    if (keyword == QualityOpc)
    {
        copy.SetInt(hvGetQuality(value));
        return S_OK;
    }
    if (keyword == QualityBool)
    {
        copy.SetBool(hvGetQuality(value) >= HV_QUALITY_GOOD);
        return S_OK;
    }

    const uint16_t count = TemplateValue::WrittenCount(value);
    const unsigned numbered = NumberedValue(keyword);
    // Any string leaf other than K7VAL, or a Vn whose n is within the element count, fails here,
    // and so does running out of elements.
    if (count == 0 || !(keyword == Value || (numbered != 0 && numbered <= count)) || counter >= count)
    {
        Log(Api(), LOG_DRIVER, "ParseHVALUE error!");
        return E_FAIL;
    }
    // Elements go out in order, and Vn only has to be within the count: with two elements,
    // ["V2","V1"] publishes element 0, then element 1.
    const CValue element = TemplateValue::WrittenElement(value, counter++);
    HVALUE v = element.Get();
    if (hvIsReal(v))
    {
        double real = 0;
        hvGetR64(v, &real);
        copy.SetDouble(real);
    }
    else if (hvIsInteger(v) && hvIsSigned(v))
    {
        int32_t integer = 0;
        hvGetI32(v, &integer);
        copy.SetInt(integer);
    }
    else if (hvIsInteger(v))
    {
        uint32_t integer = 0;
        hvGetU32(v, &integer);
        // Unsigned values above 2147483647, such as 3000000000, do not fit the int32_t that SetInt
        // takes, so they are refused.
        if (integer > uint32_t(std::numeric_limits<int32_t>::max()))
        {
            Log(Api(), LOG_DRIVER,
                "Can\xB4t express 32-bit unsigned integer, please use float or double types");
            return E_FAIL;
        }
        copy.SetInt(int32_t(integer));
    }
    else if (hvIsText(v))
    {
        const char* text = nullptr;
        size_t length = 0;
        hvGetTextN(v, &text, &length);
        // A null text pointer publishes an empty string.
        copy.SetString(Utf8ToUtf16(std::string_view(text ? text : "", text ? length : 0)));
    }
    else
    {
        Log(Api(), LOG_DRIVER, "JSON Error: HVALUE type not supported");
        return E_FAIL;
    }
    return S_OK;
}
