// libFuzzer target for the CSV and XML payload templates: every input is a payload decoded
// through one CSV and one XML template that use every keyword of their format, with and
// without a key filter, and whatever a decode stored is published again through both. The
// payload is copied into a buffer of exactly its size, so a read past it is caught by the
// address sanitizer. Beyond "no crash, no leak": a decode succeeds or fails with a failure
// code, and the value keeps the shape of a record that the template fills.
#include "core/Value.h"
#include "templates/TemplateCSV.h"
#include "templates/TemplateXML.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace
{
void Require(bool condition)
{
    if (!condition)
        std::abort();
}

const char* const kCsvTemplate = "TS_TEXT(%Y-%m-%d %H:%M:%S);V1;k7val;QL_OPC;V2;site;TS_UNIX;QL_BOOL;V3";
const char* const kXmlTemplate = "<m><t>TS_UNIX</t><d>TS_DAYS1900</d><s>TS_TEXT</s><v>V1</v>"
                                 "<r><a>K7VAL</a><b>V2</b></r><q>QL_OPC</q><g>QL_BOOL</g>x<![CDATA[V3]]></m>"
                                 "<value>K7VAL</value><time>TS_TEXT(%Y-%m-%dT%H:%M:%S)</time><n>V2</n>";

struct STemplates
{
    std::unique_ptr<CMQTTTemplate> csv = std::make_unique<CMQTTTemplateCSV>(nullptr);
    std::unique_ptr<CMQTTTemplate> xml = std::make_unique<CMQTTTemplateXML>(nullptr);
    STemplates()
    {
        Require(csv->Initialize(kCsvTemplate) == S_OK);
        Require(xml->Initialize(kXmlTemplate) == S_OK);
    }
};

void DecodeAndPublish(const STemplates& templates, CMQTTTemplate& decoder, uint16_t elements,
                      std::string_view payload, const std::string& filter)
{
    CValue value = CValue::Create();
    Require(static_cast<bool>(value));
    const HRESULT decoded = decoder.ParseResponse(value.Get(), payload, filter, false);
    Require(decoded == S_OK || decoded < 0);
    Require(hvGetType(value.Get()) == (HV_ARRAY | HV_HVAL) || decoded < 0);
    Require(hvGetCount(value.Get()) >= elements || decoded < 0);
    for (CMQTTTemplate* publisher : {templates.csv.get(), templates.xml.get()})
    {
        std::string published;
        const HRESULT encoded = publisher->ParsePublish(value.Get(), published);
        Require(encoded == S_OK || encoded < 0);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const STemplates templates;
    const std::unique_ptr<char[]> exact(new char[size ? size : 1]);
    if (size)
        std::memcpy(exact.get(), data, size);
    const std::string_view payload(exact.get(), size);

    const auto& csv = static_cast<const CMQTTTemplateCSV&>(*templates.csv);
    const auto& xml = static_cast<const CMQTTTemplateXML&>(*templates.xml);
    for (const char* filter : {"", "v2"})
    {
        DecodeAndPublish(templates, *templates.csv, csv.ElementCount(), payload, filter);
        DecodeAndPublish(templates, *templates.xml, xml.ElementCount(), payload, filter);
    }
    return 0;
}
