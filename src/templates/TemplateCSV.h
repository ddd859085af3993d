// The CSV payload template: payloads of one line of ";"-separated fields, paired with the
// template's fields by position. Field texts are taken as they stand: no quoting, spaces
// included. After Initialize the object is only read, so any number of threads may decode
// and encode through it at once.
#pragma once
#include "templates/Template.h"
#include "templates/TextValue.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CMQTTTemplateCSV final : public CMQTTTemplate
{
public:
    explicit CMQTTTemplateCSV(CIOGlobals* globals) : CMQTTTemplate(globals, MQTT_TEMPLATE_CSV) {}

    // Keeps the template's fields; every text is a template.
    HRESULT Initialize(const std::string& text) override;
    // A value that is not yet an array is made an array of nested values with one element
    // per value field (ElementCount). Payload fields beyond the template's are ignored, and
    // template fields beyond the payload's are not looked at. A payload without a time is
    // stamped with the time of the decode. The time-zone option does not apply: times are
    // read as written.
    HRESULT ParseResponse(HVALUE value, std::string_view payload, const std::string& filter,
                          bool applyLocalTZ) override;
    // One output field per keyword field that has something to publish, joined by ";".
    HRESULT ParsePublish(HVALUE value, std::string& payload) override;

    uint16_t ElementCount() const { return m_elementCount; }

private:
    HRESULT ParseField(TextValue::SDecode& decode, const std::string& keyword, std::string_view field) const;

    std::vector<std::string> m_fields;
    uint16_t m_elementCount = 1;
};
