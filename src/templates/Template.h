// The payload-template seam between items and the template kinds (JSON, XML, CSV), and the
// registry of templates by name. Items hold plain pointers to registered templates: a
// template is never removed or replaced before the registry (and so its owner) is destroyed.
#pragma once
#include "core/IOLog.h"
#include "core/Value.h"
#include "dravo/hvalue.h"
#include "dravo/status.h"
#include "platform/Lock.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class CConfigData;

// Format codes, as stored in "MQTT.TemplateType[%u]".
enum EMQTTTemplateFormat : uint8_t
{
    MQTT_TEMPLATE_JSON = 0,
    MQTT_TEMPLATE_XML = 1,
    MQTT_TEMPLATE_CSV = 2,
};

// The keywords a template text marks its data with.
namespace TemplateKeyword
{
constexpr std::string_view Value = "K7VAL";
constexpr std::string_view Dummy = "DUMMY";
constexpr std::string_view TimeText = "TS_TEXT";
constexpr std::string_view TimeUnix = "TS_UNIX";
constexpr std::string_view TimeDays1900 = "TS_DAYS1900";
constexpr std::string_view ZoneAdd = "TS_UNIX_TZ_SECONDS+";
constexpr std::string_view ZoneSubtract = "TS_UNIX_TZ_SECONDS-";
constexpr std::string_view IndexPrefix = "IndexTS_";
constexpr std::string_view QualityOpc = "QL_OPC";
constexpr std::string_view QualityBool = "QL_BOOL";
constexpr std::string_view Repeat = "Repeat_K7VAL";
constexpr unsigned MaxNumberedValue = 49;

// The n of a "Vn" keyword (1 to 49, written without leading zeros); 0 for any other text.
unsigned NumberedValue(std::string_view keyword);
// K7VAL or a Vn keyword: the keywords that capture a value.
bool IsValue(std::string_view keyword);
} // namespace TemplateKeyword

// What the kinds of template share about the values they fill and read.
namespace TemplateValue
{
// Makes `value` an array of nested values with at least `elements` elements unless it is one
// already: the shape a decode fills. Elements of an earlier decode stay while the shape fits.
bool EnsureRecord(HVALUE value, uint16_t elements);
// The elements of a written value: those of an array, or a scalar as its own single element.
uint16_t WrittenCount(HVALUE value);
CValue WrittenElement(HVALUE value, uint16_t index);
} // namespace TemplateValue

class CMQTTTemplate
{
public:
    virtual ~CMQTTTemplate() = default;
    CMQTTTemplate(const CMQTTTemplate&) = delete;
    CMQTTTemplate& operator=(const CMQTTTemplate&) = delete;

    // Parses and keeps the template text.
    virtual HRESULT Initialize(const std::string& text) = 0;
    // Decodes one received payload into `value` (elements, timestamp, quality). `filter`
    // names one Vn keyword, or is empty for all value keywords.
    virtual HRESULT ParseResponse(HVALUE value, std::string_view payload, const std::string& filter,
                                  bool applyLocalTZ) = 0;
    // Builds the payload of a write of `value`.
    virtual HRESULT ParsePublish(HVALUE value, std::string& payload) = 0;

    uint8_t Format() const { return m_format; }

protected:
    CMQTTTemplate(CIOGlobals* globals, uint8_t format) : m_api(globals), m_format(format) {}

    // Where a template writes its error lines.
    const TIOApi* Api() const { return &m_api; }
    IIOLogger* Logger() const { return m_api.Logger(); }

private:
    TIOApi m_api;
    const uint8_t m_format;
};

// A template object of `format`, not yet initialised; null after "Invalid Template Type" for
// a code outside 0-2.
std::unique_ptr<CMQTTTemplate> CreateTemplate(CIOGlobals* globals, int32_t format);

// Templates by name (byte comparison, case-sensitive). The first definition of a name wins.
class CMQTTTemplateRegistry
{
public:
    // Registers an initialised template under `name` and returns it; when the name is taken,
    // `created` is dropped and the registered one is returned.
    CMQTTTemplate* Add(const std::string& name, std::unique_ptr<CMQTTTemplate> created);
    // Creates, initialises and registers a template of `format` from `text`; null when the
    // format is unknown or the text is refused (both logged).
    CMQTTTemplate* Add(const std::string& name, const std::string& text, int32_t format, CIOGlobals* globals);
    // Adds every template stored in `config` ("MQTT.TemplateCount" and the indexed keys).
    void Load(const CConfigData& config);

    CMQTTTemplate* Find(const std::string& name);
    size_t Count();

private:
    CRecursiveLock m_lock; // taken alone
    std::map<std::string, std::unique_ptr<CMQTTTemplate>> m_templates;
};
