/*
 * Checks template keywords, adapts written values, builds the template for a format number and
 * keeps named templates in a registry. Load reads numbered name, text and type keys from the
 * configuration and adds each one through Add. Add creates and initializes a template only when
 * the name is not yet registered. The registry owns each template through unique_ptr and hands out
 * raw pointers. Every registry method holds m_lock, and the text-taking Add calls Find and the
 * other Add while holding it, so the same thread takes m_lock again.
 */
#include "templates/Template.h"

#include "core/ConfigData.h"
#include "templates/TemplateCSV.h"
#include "templates/TemplateJ.h"
#include "templates/TemplateXML.h"

#include <algorithm>
#include <cstdio>

namespace TemplateKeyword
{
unsigned NumberedValue(std::string_view keyword)
{
    // Accepts "V" followed by one or two digits with no leading zero, e.g. "V7" gives 7 and "V12"
    // gives 12. "V0", "V05" and anything above MaxNumberedValue give 0, meaning not a numbered
    // value.
    if (keyword.size() < 2 || keyword.size() > 3 || keyword[0] != 'V' || keyword[1] == '0')
        return 0;
    unsigned n = 0;
    for (char c : keyword.substr(1))
    {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + unsigned(c - '0');
    }
    return n <= MaxNumberedValue ? n : 0;
}

bool IsValue(std::string_view keyword)
{
    return keyword == Value || NumberedValue(keyword) != 0;
}
} // namespace TemplateKeyword

namespace TemplateValue
{
bool EnsureRecord(HVALUE value, uint16_t elements)
{
    // An existing array of values with at least `elements` entries is kept as it is. Otherwise
    // hvMakeArray is asked to make one of that size.
    const bool fits = hvGetType(value) == (HV_ARRAY | HV_HVAL) && hvGetCount(value) >= elements;
    return fits || hvMakeArray(value, HV_HVAL, elements);
}

uint16_t WrittenCount(HVALUE value)
{
    // An array counts its elements, a null value counts none, and any other single value counts
    // one.
    if (hvIsArray(value))
        return hvGetCount(value);
    return hvGetType(value) == HV_NULL ? 0 : 1;
}

CValue WrittenElement(HVALUE value, uint16_t index)
{
    // A non-array is handed back as itself, matching the count of one from WrittenCount.
    return hvIsArray(value) ? CValue(hvGetElementValue(value, index)) : CValue::Share(value);
}
} // namespace TemplateValue

std::unique_ptr<CMQTTTemplate> CreateTemplate(CIOGlobals* globals, int32_t format)
{
    // An unknown format number is logged and gives nullptr.
    switch (format)
    {
    case MQTT_TEMPLATE_JSON:
        return std::make_unique<CMQTTTemplateJ>(globals);
    case MQTT_TEMPLATE_XML:
        return std::make_unique<CMQTTTemplateXML>(globals);
    case MQTT_TEMPLATE_CSV:
        return std::make_unique<CMQTTTemplateCSV>(globals);
    default:
        Log(globals, LOG_DRIVER, "Invalid Template Type");
        return nullptr;
    }
}

CMQTTTemplate* CMQTTTemplateRegistry::Add(const std::string& name, std::unique_ptr<CMQTTTemplate> created)
{
    CLockGuard guard(m_lock);
    auto found = m_templates.find(name);
    // A name that is already registered keeps its first template, and the new one is dropped.
    if (found != m_templates.end())
        return found->second.get();
    if (!created)
        return nullptr;
    return m_templates.emplace(name, std::move(created)).first->second.get();
}

CMQTTTemplate* CMQTTTemplateRegistry::Add(const std::string& name, const std::string& text, int32_t format,
                                          CIOGlobals* globals)
{
    CLockGuard guard(m_lock);
    // Checking first means no template is created or initialized for a name that is taken.
    if (CMQTTTemplate* registered = Find(name))
        return registered;
    std::unique_ptr<CMQTTTemplate> created = CreateTemplate(globals, format);
    if (!created)
        return nullptr;
    // A template whose text fails Initialize is logged and not registered.
    if (FAILED(created->Initialize(text)))
    {
        Log(globals, LOG_DRIVER, "Failed Initialize Template %s", name.c_str());
        return nullptr;
    }
    return Add(name, std::move(created));
}

namespace
{
std::string ReadText(const CConfigData& config, const char* key)
{
    // The configuration's lock is held while its value is found and the text is copied out.
    CLockGuard guard(config.Lock());
    HVALUE value = config.Find(key);
    const char* text = nullptr;
    size_t length = 0;
    if (value != nullptr && hvIsText(value) && hvGetTextN(value, &text, &length) && text != nullptr)
        return std::string(text, length);
    return std::string();
}
} // namespace

void CMQTTTemplateRegistry::Load(const CConfigData& config)
{
    // A stored configuration holds fewer than 65536 values, so a larger count is corrupt and
    // would only stall the start walking keys that cannot exist.
    const int32_t count = config.GetInteger("MQTT.TemplateCount");
    // A negative count becomes 0 and larger counts are capped at 0xFFFF, e.g. -3 gives 0 and
    // 100000 gives 65535.
    const uint32_t definitions = std::min<uint32_t>(static_cast<uint32_t>(std::max(count, 0)), 0xFFFF);
    for (uint32_t i = 0; i < definitions; ++i)
    {
        char key[64];
        // Example: i = 2 gives the key "MQTT.TemplateName[2]". A missing or non-text value reads
        // as empty text.
        std::snprintf(key, sizeof key, "MQTT.TemplateName[%u]", i);
        const std::string name = ReadText(config, key);
        std::snprintf(key, sizeof key, "MQTT.TemplateFormat[%u]", i);
        const std::string text = ReadText(config, key);
        std::snprintf(key, sizeof key, "MQTT.TemplateType[%u]", i);
        const int32_t format = config.GetInteger(key);
        // A failed definition is logged and the remaining definitions are still loaded.
        if (Add(name, text, format, config.Globals()) == nullptr)
            Log(&config, LOG_DRIVER, "Invalid Template %s", name.c_str());
    }
}

CMQTTTemplate* CMQTTTemplateRegistry::Find(const std::string& name)
{
    CLockGuard guard(m_lock);
    auto found = m_templates.find(name);
    return found == m_templates.end() ? nullptr : found->second.get();
}

size_t CMQTTTemplateRegistry::Count()
{
    CLockGuard guard(m_lock);
    return m_templates.size();
}
