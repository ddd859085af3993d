#include "mqtt/MQTTItem.h"

#include "mqtt/MQTTTemplate.h"
#include "mqtt/MQTTTopic.h"
#include "platform/Text.h"
#include "platform/Tick.h"

#include "json/JsonValue.h"
#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <new>

namespace
{
constexpr std::string_view kDeadbandMarker = "(Deadband:";
constexpr std::string_view kBlanks = " \t\r\n\f\v";

bool IsBlank(char c)
{
    return kBlanks.find(c) != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view text)
{
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a decimal real (leading blanks, optional sign, digits with an optional fraction and
// exponent) from the start of `text`. Returns the characters consumed, 0 when no number
// starts there. Locale-independent; "inf", "nan" and hexadecimal are not numbers here. With
// `decimalComma`, a "," is read as the decimal point.
size_t ReadDecimal(std::string_view text, double& value, bool decimalComma = false)
{
    const auto isPoint = [decimalComma](char c) { return c == '.' || (decimalComma && c == ','); };
    value = 0;
    size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    const size_t digitsStart = pos;
    size_t digits = 0;
    while (pos < text.size() && IsDigit(text[pos]))
        ++pos, ++digits;
    size_t point = std::string_view::npos;
    if (pos < text.size() && isPoint(text[pos]))
    {
        point = pos++;
        while (pos < text.size() && IsDigit(text[pos]))
            ++pos, ++digits;
    }
    if (digits == 0)
        return 0;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E'))
    {
        size_t exponent = pos + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
            ++exponent;
        if (exponent < text.size() && IsDigit(text[exponent]))
        {
            pos = exponent;
            while (pos < text.size() && IsDigit(text[pos]))
                ++pos;
        }
    }
    std::from_chars_result read{};
    if (point != std::string_view::npos && text[point] == ',')
    {
        // from_chars knows only ".": the number alone is copied, never the payload.
        std::string number(text.substr(digitsStart, pos - digitsStart));
        number[point - digitsStart] = '.';
        read = std::from_chars(number.data(), number.data() + number.size(), value);
    }
    else
    {
        read = std::from_chars(text.data() + digitsStart, text.data() + pos, value);
    }
    if (read.ec == std::errc::result_out_of_range)
        value = HUGE_VAL; // the exponent overflowed; an underflow is near enough zero
    else if (read.ec != std::errc())
        return 0;
    if (negative)
        value = -value;
    return pos;
}

// Copies every property of `from` onto `to`; false when one cannot be copied.
bool CopyProperties(HVALUE from, HVALUE to)
{
    const uint16_t count = hvGetPropertyCount(from);
    for (uint16_t n = 0; n < count; ++n)
    {
        uint16_t id = 0;
        if (!hvGetPropertyId(from, n, &id))
            return false;
        const CValue property(hvGetProperty(from, id));
        if (!property || !hvSetProperty(to, id, property.Get()))
            return false;
    }
    return true;
}

// A deadband clause value: a non-zero decimal number, a percentage when it ends in "%".
bool ReadDeadbandValue(std::string_view text, SMQTTDeadband& deadband)
{
    text = TrimBlanks(text);
    const bool percent = !text.empty() && text.back() == '%';
    if (percent)
        text = TrimBlanks(text.substr(0, text.size() - 1));
    double value = 0;
    const size_t used = ReadDecimal(text, value);
    if (used == 0 || used != text.size() || value == 0 || !std::isfinite(value))
        return false;
    if (percent)
    {
        deadband.flags |= SMQTTDeadband::PERCENT;
        deadband.fraction = std::fabs(value / 100);
    }
    else
    {
        deadband.flags |= SMQTTDeadband::ABSOLUTE;
        deadband.absolute = std::fabs(value);
    }
    return true;
}

} // namespace

bool SMQTTDeadband::Passes(HVALUE old, HVALUE next) const
{
    if (flags == 0)
        return true;
    if (hvGetQuality(old) != hvGetQuality(next))
        return true;
    // Numbers compare by value whatever their types (an I32 write of 100 against a received
    // R64 98.0); anything else of another type always passes.
    const bool bothNumbers = hvIsNumeric(old) && hvIsNumeric(next) && !hvIsArray(old) && !hvIsArray(next);
    if (!bothNumbers && hvGetType(old) != hvGetType(next))
        return true;
    double before = 0;
    double after = 0;
    if (!hvGetR64(old, &before) || !hvGetR64(next, &after))
        return true;
    // A non-finite side would never compare as a large enough change and so block every
    // later write.
    if (!std::isfinite(before) || !std::isfinite(after))
        return true;
    const double change = std::fabs(before - after);
    if ((flags & PERCENT) && change >= std::fabs(before) * fraction)
        return true;
    return (flags & ABSOLUTE) && change >= absolute;
}

bool MQTTPrepareItem(std::string& item, SMQTTDeadband* deadband)
{
    SMQTTDeadband found;
    bool wellFormed = true;
    size_t from = 0;
    for (;;)
    {
        const size_t marker = item.find(kDeadbandMarker, from);
        if (marker == std::string::npos)
            break;
        const size_t valueStart = marker + kDeadbandMarker.size();
        const size_t close = item.find(')', valueStart);
        if (close == std::string::npos)
            return false;
        if (!ReadDeadbandValue(std::string_view(item).substr(valueStart, close - valueStart), found))
            wellFormed = false;
        item.erase(marker, close + 1 - marker);
        from = marker;
    }
    if (deadband)
        *deadband = found;
    if (!wellFormed)
        return false;
    item = std::string(TrimBlanks(item));
    return true;
}

namespace
{
HRESULT ValidatePlainItem(const std::string& item, std::string* reason)
{
    const auto refuse = [reason](std::string why)
    {
        if (reason)
            *reason = std::move(why);
        return IO_E_INVALID_ITEM;
    };
    std::string prepared = item;
    SMQTTDeadband deadband;
    if (item.empty() || !MQTTPrepareItem(prepared, &deadband) || prepared.empty())
        return refuse("the item is empty or its deadband clause is invalid");
    if (deadband.flags != 0 && prepared.find(';') != std::string::npos)
        return refuse("a deadband cannot be combined with a template");
    const std::string topic = SplitFields(prepared).front();
    if (const char* invalid = MQTTCheckItemTopic(topic))
        return refuse("invalid topic filter '" + topic + "': " + invalid);
    return S_OK;
}
} // namespace

const char* MQTTCheckItemTopic(std::string_view topic)
{
    if (MQTTIsReservedItem(topic))
        return nullptr;
    return MQTTCheckTopicFilter(topic);
}

HRESULT MQTTValidateItem(const std::string& item, std::string* reason)
try
{
    std::vector<std::string> elements;
    const HRESULT split = MQTTSplitArrayItem(item, elements);
    if (split == S_FALSE)
        return ValidatePlainItem(item, reason);
    if (FAILED(split))
    {
        if (reason)
            *reason = "a JSON item must be a non-empty array of item strings";
        return IO_E_INVALID_ITEM;
    }
    for (const std::string& element : elements)
    {
        const HRESULT hr = ValidatePlainItem(element, reason);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

HRESULT MQTTSplitArrayItem(const std::string& item, std::vector<std::string>& elements)
{
    elements.clear();
    const JsonValue::Ptr json = JsonValue::Parse(std::string_view(item));
    if (!json)
        return S_FALSE;
    if (!json->Is(JsonKind::Array) || json->Count() == 0)
        return E_FAIL;
    for (const JsonValue::Ptr& element : json->Items())
    {
        if (!element->Is(JsonKind::String))
        {
            elements.clear();
            return E_FAIL;
        }
        elements.push_back(Utf16ToUtf8(element->AsString()));
    }
    return S_OK;
}

bool MQTTIsReservedItem(std::string_view firstField)
{
    return EqualsNoCase(firstField, "MosqClientCtrl") || EqualsNoCase(firstField, "AcceptDeviceEnrollment");
}

CMQTTTagReference::CMQTTTagReference(std::string address_, std::string templateName, std::string filter,
                                     CMQTTTemplate* tmpl)
    : address(std::move(address_)),
      m_fields(
          templateName.empty() && filter.empty() && tmpl == nullptr
              ? nullptr
              : std::make_unique<const SFields>(SFields{std::move(templateName), std::move(filter), tmpl})),
      m_value(CValue::Create())
{
    if (!m_value)
        throw std::bad_alloc();
}

const std::string& CMQTTTagReference::TemplateName() const
{
    static const std::string none;
    return m_fields ? m_fields->templateName : none;
}

const std::string& CMQTTTagReference::Filter() const
{
    static const std::string none;
    return m_fields ? m_fields->filter : none;
}

CMQTTTemplate* CMQTTTagReference::Template() const
{
    return m_fields ? m_fields->tmpl : nullptr;
}

HVALUE CMQTTTagReference::Writable()
{
    CValue copy = CValue::CopyOf(m_value.Get());
    if (!copy)
        return nullptr;
    m_value = std::move(copy);
    return m_value.Get();
}

void CMQTTTagReference::Share(HVALUE value)
{
    m_value = CValue::Share(value);
}

CMQTTItem::CMQTTItem(std::string topic, uint32_t now)
    : m_topic(std::move(topic)), m_stateTime(now), m_firstResponseTime(now),
      m_filter(MQTTHasWildcard(m_topic))
{
}

CMQTTItem::~CMQTTItem()
{
    // One by one: a chain of many references must not be destroyed recursively.
    while (m_references)
        m_references = std::move(m_references->m_next);
}

HRESULT CMQTTItem::AddReference(const std::string& address, const std::string& templateName,
                                const std::string& filter, CMQTTTemplate* tmpl, IIOLogger* logger)
{
    std::lock_guard guard(m_lock);
    std::unique_ptr<CMQTTTagReference>* last = &m_references;
    for (; *last; last = &(*last)->m_next)
    {
        const CMQTTTagReference& reference = **last;
        if (reference.address == address && reference.TemplateName() == templateName &&
            reference.Filter() == filter)
        {
            Log(logger, LOG_DRIVER, "Duplicated Tag Item found = %s", address.c_str());
            return S_FALSE;
        }
    }
    try
    {
        *last = std::make_unique<CMQTTTagReference>(address, templateName, filter, tmpl);
    }
    catch (const std::bad_alloc&)
    {
        Log(logger, LOG_DRIVER, "Error: Out of memory at AddReference");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

std::vector<CMQTTTagReference*> CMQTTItem::References()
{
    std::lock_guard guard(m_lock);
    std::vector<CMQTTTagReference*> references;
    for (CMQTTTagReference* reference = m_references.get(); reference; reference = reference->m_next.get())
        references.push_back(reference);
    return references;
}

void CMQTTItem::Enter(const std::string& address, uint16_t tagNumber)
{
    std::lock_guard guard(m_lock);
    ++m_activeTags;
    CValue number = CValue::Create();
    if (number && hvSetU16(number.Get(), tagNumber))
    {
        for (CMQTTTagReference* reference = m_references.get(); reference;
             reference = reference->m_next.get())
        {
            if (reference->address == address)
                hvSetProperty(reference->Writable(), MQTT_TAG_NUMBER_PROPERTY, number.Get());
        }
    }
    if (m_state == MQTT_ITEM_IDLE)
        m_state = MQTT_ITEM_TO_SUBSCRIBE;
    else if (m_state == MQTT_ITEM_TO_UNSUBSCRIBE || m_state == MQTT_ITEM_SUBSCRIBED)
        // A tag that enters after the topic's messages began has no value of its own yet: a
        // new SUBSCRIBE makes the broker send its retained message again. Before any message
        // the one still to come reaches every tag.
        m_state = m_gotData ? MQTT_ITEM_TO_SUBSCRIBE : MQTT_ITEM_SUBSCRIBED;
}

void CMQTTItem::Leave()
{
    std::lock_guard guard(m_lock);
    if (m_activeTags == 0 || --m_activeTags != 0)
        return;
    if (m_state == MQTT_ITEM_SUBSCRIBED)
        m_state = MQTT_ITEM_TO_UNSUBSCRIBE;
    else if (m_state == MQTT_ITEM_TO_SUBSCRIBE)
        m_state = MQTT_ITEM_IDLE;
}

SMQTTItemStatus CMQTTItem::Status()
{
    std::lock_guard guard(m_lock);
    SMQTTItemStatus status;
    status.state = m_state;
    status.active = m_activeTags != 0;
    status.activeTags = m_activeTags;
    status.stateTime = m_stateTime;
    status.requestId = m_requestId;
    status.grantedQoS = m_grantedQoS;
    status.gotData = m_gotData;
    status.firstResponseTime = m_firstResponseTime;
    status.bad = m_bad;
    status.badReason = m_badReason;
    status.lastWillHolder = m_lastWillHolder;
    status.refused = m_refused;
    for (CMQTTTagReference* reference = m_references.get(); reference; reference = reference->m_next.get())
        ++status.references;
    return status;
}

EMQTTItemState CMQTTItem::State()
{
    std::lock_guard guard(m_lock);
    return m_state;
}

void CMQTTItem::SetState(EMQTTItemState state)
{
    std::lock_guard guard(m_lock);
    m_state = state;
}

EMQTTPassStep CMQTTItem::PassStep(uint32_t now, uint32_t responseMs, uint32_t resendMs, IIOLogger* logger,
                                  uint32_t& dueMs)
{
    // Lowers dueMs to when `limit` ms after `since` will have passed; true once they have.
    const auto expired = [&](uint32_t since, uint32_t limit)
    {
        dueMs = std::min(dueMs, TickRemaining(since, now, limit));
        return TickElapsed(since, now) >= limit;
    };
    std::lock_guard guard(m_lock);
    // Only a tag that left makes an item due for UNSUBSCRIBE, so it is due although no tag is
    // active any more.
    if (m_state == MQTT_ITEM_TO_UNSUBSCRIBE)
        return EMQTTPassStep::Unsubscribe;
    if (m_activeTags == 0)
        return EMQTTPassStep::None;
    switch (m_state)
    {
    case MQTT_ITEM_TO_SUBSCRIBE:
        return EMQTTPassStep::Subscribe;
    case MQTT_ITEM_SUBSCRIBE_SENT:
        if (expired(m_stateTime, responseMs))
        {
            Log(logger, LOG_DRIVER, "Subscription Response Expired for %s", m_topic.c_str());
            m_state = MQTT_ITEM_TO_SUBSCRIBE;
        }
        break;
    case MQTT_ITEM_SUBSCRIBED:
        if (!m_gotData && expired(m_firstResponseTime, resendMs))
        {
            Log(logger, LOG_DRIVER, "First Response Expired for %s", m_topic.c_str());
            m_state = MQTT_ITEM_TO_SUBSCRIBE;
        }
        break;
    default:
        break;
    }
    return EMQTTPassStep::None;
}

bool CMQTTItem::RequestSent(EMQTTItemState from, EMQTTItemState to, uint16_t packetId, uint32_t now)
{
    std::lock_guard guard(m_lock);
    if (m_state != from)
        return false;
    m_state = to;
    m_stateTime = now;
    m_requestId = packetId;
    return true;
}

void CMQTTItem::RequestFailed(EMQTTItemState sent, EMQTTItemState back, uint16_t packetId)
{
    std::lock_guard guard(m_lock);
    if (m_state == sent && m_requestId == packetId)
        m_state = back;
}

EMQTTSubAckResult CMQTTItem::OnSubAck(uint16_t packetId, uint8_t code, uint32_t now)
{
    std::lock_guard guard(m_lock);
    if (m_state != MQTT_ITEM_SUBSCRIBE_SENT || m_requestId != packetId)
        return EMQTTSubAckResult::Ignored;
    if (code <= 2)
    {
        m_firstResponseTime = now;
        m_refused = false;
        // Every tag left while the SUBSCRIBE was on its way: give the subscription back.
        m_state = m_activeTags != 0 ? MQTT_ITEM_SUBSCRIBED : MQTT_ITEM_TO_UNSUBSCRIBE;
        return EMQTTSubAckResult::Granted;
    }
    if (code == 0x80)
    {
        m_state = MQTT_ITEM_IDLE;
        m_refused = true;
        return EMQTTSubAckResult::Refused;
    }
    return EMQTTSubAckResult::Ignored;
}

void CMQTTItem::OnUnsubAck(uint16_t packetId)
{
    std::lock_guard guard(m_lock);
    if (m_state != MQTT_ITEM_UNSUBSCRIBE_SENT || m_requestId != packetId)
        return;
    // A tag that entered while the UNSUBSCRIBE was on its way needs the topic again.
    m_state = m_activeTags != 0 ? MQTT_ITEM_TO_SUBSCRIBE : MQTT_ITEM_IDLE;
}

uint8_t CMQTTItem::GrantPeerSubscription(uint8_t requestedQoS)
{
    std::lock_guard guard(m_lock);
    m_state = MQTT_ITEM_SUBSCRIBED;
    m_grantedQoS = requestedQoS < 2 ? requestedQoS : 2;
    return m_grantedQoS;
}

void CMQTTItem::OnSessionEnded()
{
    std::lock_guard guard(m_lock);
    switch (m_state)
    {
    case MQTT_ITEM_SUBSCRIBE_SENT:
    case MQTT_ITEM_SUBSCRIBED:
        m_state = MQTT_ITEM_TO_SUBSCRIBE;
        break;
    case MQTT_ITEM_UNSUBSCRIBE_SENT:
        m_state = m_activeTags != 0 ? MQTT_ITEM_TO_SUBSCRIBE : MQTT_ITEM_TO_UNSUBSCRIBE;
        break;
    case MQTT_ITEM_IDLE:
        // A refusal holds for the session that gave it; the next one is asked again.
        if (m_refused && m_activeTags != 0)
            m_state = MQTT_ITEM_TO_SUBSCRIBE;
        break;
    default:
        break;
    }
    m_refused = false;
}

bool CMQTTItem::Resubscribe()
{
    std::lock_guard guard(m_lock);
    if (m_state != MQTT_ITEM_SUBSCRIBE_SENT && m_state != MQTT_ITEM_SUBSCRIBED)
        return false;
    m_state = MQTT_ITEM_TO_SUBSCRIBE;
    return true;
}

bool CMQTTItem::BeginMarkBad(EMQTTBadReason reason, bool& wasBad)
{
    std::lock_guard guard(m_lock);
    wasBad = m_bad;
    return !(m_bad && m_badReason == reason);
}

void CMQTTItem::FinishMarkBad(EMQTTBadReason reason, bool wasBad, uint32_t now)
{
    std::lock_guard guard(m_lock);
    if (!wasBad)
    {
        m_gotData = false;
        m_firstResponseTime = now;
    }
    m_bad = true;
    m_badReason = reason;
    if (reason == MQTT_BAD_CONNECTION &&
        (m_state == MQTT_ITEM_SUBSCRIBE_SENT || m_state == MQTT_ITEM_SUBSCRIBED))
        m_state = MQTT_ITEM_TO_SUBSCRIBE;
}

void CMQTTItem::OnData()
{
    std::lock_guard guard(m_lock);
    m_gotData = true;
}

void CMQTTItem::ClearBad()
{
    std::lock_guard guard(m_lock);
    m_bad = false;
}

void CMQTTItem::SetLastWillHolder()
{
    std::lock_guard guard(m_lock);
    m_lastWillHolder = true;
}

bool CMQTTItem::ReleaseLastWill(bool stillWill)
{
    std::lock_guard guard(m_lock);
    if (!m_lastWillHolder || stillWill)
        return false;
    m_lastWillHolder = false;
    return true;
}

CValue CMQTTItem::Decode(CMQTTTagReference& reference, std::string_view payload, bool applyLocalTZ)
{
    std::lock_guard guard(m_lock);
    if (CMQTTTemplate* tmpl = reference.Template())
    {
        // A template updates a copy of the reference's value (a filter may take part of it),
        // which then becomes the value the reference and the delivery share. A payload the
        // template refuses leaves the reference's value as it was.
        CValue value = CValue::CopyOf(reference.Value());
        if (!value || FAILED(tmpl->ParseResponse(value.Get(), payload, reference.Filter(), applyLocalTZ)))
            return CValue();
        reference.Share(value.Get());
        return value;
    }

    // A new value that the reference and the delivery share: the payload is held once however
    // large it is. It has the reference's properties (the tag number, those of a written
    // value), as the reference's value changed in place would.
    CValue value = CValue::Create();
    if (!value || !CopyProperties(reference.Value(), value.Get()))
        return CValue();
    double number = 0;
    const size_t used = ReadDecimal(payload, number, true);
    const bool trailing = TrimBlanks(payload.substr(used)).size() != 0;
    // A text keeps its own bytes: the decimal comma applies to numbers only.
    const bool stored = (number == 0 && trailing) ? hvSetTextN(value.Get(), payload.data(), payload.size())
                                                  : hvSetR64(value.Get(), number);
    if (!stored)
        return CValue();
    hvSetQuality(value.Get(), HV_QUALITY_GOOD);
    hvSetTimestamp(value.Get(), hvNow());
    reference.Share(value.Get());
    return value;
}

void CMQTTItem::StoreWritten(CMQTTTagReference& reference, HVALUE value)
{
    std::lock_guard guard(m_lock);
    // A new record rather than a change of the current one, which the cache may share.
    CValue copy = CValue::CopyOf(value);
    if (copy)
        reference.m_value = std::move(copy);
}
