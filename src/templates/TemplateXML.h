// The XML payload template: an XML document of the shape of the expected payloads whose
// texts are keywords. Template and payload are paired by position: element names and
// attributes play no part. After Initialize the object is only read, so any number of
// threads may decode and encode through it at once.
#pragma once
#include "templates/Template.h"
#include "templates/TextValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pugi
{
class xml_document;
class xml_node;
} // namespace pugi

class CMQTTTemplateXML final : public CMQTTTemplate
{
public:
    explicit CMQTTTemplateXML(CIOGlobals* globals);
    ~CMQTTTemplateXML() override;

    // Replaces the template by the document in `text`; a text that is not well-formed XML,
    // or whose nodes nest more than 256 levels deep, is refused.
    HRESULT Initialize(const std::string& text) override;
    // A value that is not yet an array is made an array of nested values with one element
    // per value leaf (ElementCount). A payload that is no XML, or that lacks nodes the
    // template has, fails the decode. A payload without a time is stamped with the time of
    // the decode. The time-zone option does not apply: times are read as written.
    HRESULT ParseResponse(HVALUE value, std::string_view payload, const std::string& filter,
                          bool applyLocalTZ) override;
    // One element per top-level template node whose keyword has something to publish, named
    // like that node, written as compact XML without a declaration:
    // "<value>12.500000</value><quality>192</quality>".
    HRESULT ParsePublish(HVALUE value, std::string& payload) override;

    uint16_t ElementCount() const { return m_elementCount; }

private:
    HRESULT ParseNode(TextValue::SDecode& decode, const pugi::xml_node& pattern,
                      const pugi::xml_node& data) const;
    HRESULT ParseLeaf(TextValue::SDecode& decode, const pugi::xml_node& pattern,
                      const pugi::xml_node& data) const;

    std::unique_ptr<pugi::xml_document> m_template; // null until a text is accepted
    uint16_t m_elementCount = 1;
};
