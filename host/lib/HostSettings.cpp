/*
 * Keeps the host's driver settings as an ordered list of name/value pairs whose names compare
 * without case. The list is filled from a JSON settings file, from --set KEY=VALUE assignments and
 * from the driver's stored value, and written back as a stored value or as JSON text. The stored
 * value is an HVALUE array: element 0 is kStoredConfigHeader, then name and value alternate. JSON
 * text is first checked as a whole, then its "templates" member is turned into the indexed
 * MQTT.Template keys, and then the plain members are set, with null removing a key. CJsonSyntax
 * only runs after the JSON parser rejects a text, to report where the text breaks.
 */
#include "lib/HostSettings.h"

#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace
{
// Keys the driver reads as texts: a --set of one of them never turns "123" into a number.
const char* const kTextKeys[] = {
    "IO.Type",
    "IO.Log.Filename",
    "IO.Ethernet.MainIP",
    "IO.Ethernet.BackupIP",
    "IO.Ethernet.BackupIP2",
    "IO.Ethernet.BackupIP3",
    "IO.Ethernet.Transport",
    "IO.Ethernet.ListenIP",
    "IO.Ethernet.IPFilter",
    "IO.Ethernet.SSLCAPath",
    "IO.Ethernet.SSLCertificatePath",
    "IO.Ethernet.SSLPrivateKeyPath",
    "IO.Ethernet.SSLKeyPassword",
    "IO.TAPI.PhoneNumber",
    "IO.RAS.ATCommand",
    "MQTT.ClientID",
    "MQTT.User",
    "MQTT.Password",
    "MQTT.WillTopic",
    "MQTT.WillMessage",
    "MQTT.AgentKeywords",
    "MQTT.AgentFileDirectory",
};

// The listed keys compare without case. Indexed template keys match by prefix, so
// "MQTT.TemplateName[0]" and "mqtt.templateformat[7]" are both text keys.
bool IsTextKey(std::string_view name)
{
    for (const char* key : kTextKeys)
    {
        if (EqualsNoCase(name, key))
            return true;
    }
    const std::string lower = ToLowerAscii(name);
    // The prefixes are lower-case because the name was lowered on the line above.
    return lower.starts_with("mqtt.templatename[") || lower.starts_with("mqtt.templateformat[");
}

bool IsBlankOrEmpty(std::string_view text)
{
    // An empty text also counts as blank, because find_first_not_of then finds nothing.
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Finds where a JSON text stops being JSON, to point the user at the line and column; the
// JSON model itself only says whether a text parses.
class CJsonSyntax
{
public:
    explicit CJsonSyntax(std::string_view text) : m_text(text) {}

    // The offset of the first byte that breaks the syntax (the text's length when it ends
    // too early); npos when the text is valid.
    size_t FirstError()
    {
        Blank();
        if (!Value(0))
            return m_pos;
        Blank();
        return m_pos == m_text.size() ? std::string_view::npos : m_pos;
    }

private:
    // Caps the recursion through Value and Container so that deeply nested text fails at the
    // offset where it passes the cap instead of exhausting the stack.
    static constexpr int kMaxDepth = 512;

    bool More() const { return m_pos < m_text.size(); }
    char Peek() const { return More() ? m_text[m_pos] : '\0'; }
    // Skips only the four JSON whitespace characters, the same set IsBlankOrEmpty uses.
    void Blank()
    {
        while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n'))
            ++m_pos;
    }
    bool Take(char c)
    {
        if (Peek() != c)
            return false;
        ++m_pos;
        return true;
    }
    // Stops at the first byte that differs and leaves m_pos there. For example, "tru" at the end
    // of the text leaves m_pos at the length, which the caller reports as "the text ends too
    // early".
    bool Word(std::string_view word)
    {
        for (char c : word)
        {
            if (!Take(c))
                return false;
        }
        return true;
    }
    bool Digits()
    {
        const size_t start = m_pos;
        while (Peek() >= '0' && Peek() <= '9')
            ++m_pos;
        return m_pos > start;
    }
    // Follows the JSON number grammar: a leading zero takes no more digits, so in "01" the error
    // lands on the "1" at offset 1. A '.' or an exponent needs at least one digit, so "1." and
    // "1e" fail.
    bool Number()
    {
        Take('-');
        if (!Take('0') && !Digits())
            return false;
        if (Take('.') && !Digits())
            return false;
        if (Peek() == 'e' || Peek() == 'E')
        {
            ++m_pos;
            if (!Take('+'))
                Take('-');
            return Digits();
        }
        return true;
    }
    bool String()
    {
        if (!Take('"'))
            return false;
        while (More())
        {
            const unsigned char c = static_cast<unsigned char>(Peek());
            if (c == '"')
            {
                ++m_pos;
                return true;
            }
            // Raw control bytes are not allowed inside a string. For example, a literal newline in
            // a string value is reported at the newline itself.
            if (c < 0x20)
                return false;
            ++m_pos;
            if (c == '\\')
            {
                if (Take('u'))
                {
                    for (int i = 0; i < 4; ++i)
                    {
                        if (!std::isxdigit(static_cast<unsigned char>(Peek())))
                            return false;
                        ++m_pos;
                    }
                }
                else if (std::string_view("\"\\/bfnrt").find(Peek()) != std::string_view::npos && More())
                {
                    ++m_pos;
                }
                else
                {
                    return false;
                }
            }
        }
        return false;
    }
    // Entered with m_pos on the opening bracket, which Value only peeked at; hence the increment.
    // Objects need a string key and a colon before each value. A trailing comma, as in "[1,]",
    // fails in Value at the closing bracket.
    bool Container(int depth, char close, bool members)
    {
        ++m_pos;
        Blank();
        if (Take(close))
            return true;
        for (;;)
        {
            if (members)
            {
                if (!String())
                    return false;
                Blank();
                if (!Take(':'))
                    return false;
                Blank();
            }
            if (!Value(depth + 1))
                return false;
            Blank();
            if (Take(close))
                return true;
            if (!Take(','))
                return false;
            Blank();
        }
    }
    bool Value(int depth)
    {
        if (depth > kMaxDepth)
            return false;
        switch (Peek())
        {
        case '{':
            return Container(depth, '}', true);
        case '[':
            return Container(depth, ']', false);
        case '"':
            return String();
        case 't':
            return Word("true");
        case 'f':
            return Word("false");
        case 'n':
            return Word("null");
        // Every other byte is tried as a number, so an unexpected character such as "x" is
        // reported at its own offset.
        default:
            return Number();
        }
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

// "line L, column C" of `offset` (both from 1; a column counts bytes).
std::string LineAndColumn(std::string_view text, size_t offset)
{
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t lineStart = before.rfind('\n');
    const size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}
} // namespace

// Linear search; the first case-insensitive match wins. The returned handle stays owned by the
// parameter and is only valid while that parameter is unchanged.
HVALUE CHostSettings::Find(std::string_view name) const
{
    for (const Parameter& p : m_parameters)
    {
        if (EqualsNoCase(p.name, name))
            return p.value.Get();
    }
    return nullptr;
}

bool CHostSettings::Set(std::string_view name, HVALUE value)
{
    CHostValue copy;
    // The copy is made before the search, so a failed copy or a null value leaves the list
    // unchanged.
    if (!copy || value == nullptr || !hvCopy(copy.Get(), value))
        return false;
    for (Parameter& p : m_parameters)
    {
        if (EqualsNoCase(p.name, name))
        {
            // Replacing keeps the existing entry's spelling and position, so "mqtt.user"
            // overwrites "MQTT.User" in place.
            p.value = std::move(copy);
            return true;
        }
    }
    m_parameters.push_back({std::string(name), std::move(copy)});
    return true;
}

void CHostSettings::Remove(std::string_view name)
{
    // Removes every entry whose name matches without case, not only the first.
    std::erase_if(m_parameters, [&](const Parameter& p) { return EqualsNoCase(p.name, name); });
}

void CHostSettings::SortByName()
{
    // A stable sort keeps the relative order of names that compare equal without case.
    std::stable_sort(m_parameters.begin(), m_parameters.end(),
                     [](const Parameter& a, const Parameter& b)
                     { return CompareNoCase(a.name, b.name) < 0; });
}

namespace
{
// The settings file's readable form of the payload templates: "templates": {NAME: {"type":
// "JSON" | "XML" | "CSV" (or 0, 1, 2; JSON when absent), "text": the template as a string, or
// the JSON template itself}}. The driver stores them under the indexed template keys.
constexpr const char* kTemplatesMember = "templates";

// Names compare without case and map to their position (JSON 0, XML 1, CSV 2). Numbers must be
// exactly 0, 1 or 2, so 1.5 or 3 is rejected.
bool ReadTemplateType(const JsonValue& type, int32_t& code)
{
    if (type.Is(JsonKind::String))
    {
        const std::string name = Utf16ToUtf8(type.AsString());
        const char* const names[] = {"JSON", "XML", "CSV"};
        for (int32_t i = 0; i < 3; ++i)
        {
            if (EqualsNoCase(name, names[i]))
            {
                code = i;
                return true;
            }
        }
        return false;
    }
    if (!type.IsNumber())
        return false;
    const double number = type.NumberValue();
    if (number != 0 && number != 1 && number != 2)
        return false;
    code = int32_t(number);
    return true;
}
} // namespace

bool CHostSettings::ReadTemplates(const JsonValue& member, std::vector<STemplateDefinition>& templates,
                                  std::string& error)
{
    if (!member.Is(JsonKind::Object))
    {
        error = "\"templates\" must be an object of template name -> {\"type\": \"JSON\", \"text\": ...}";
        return false;
    }
    // Definitions are appended in the object's member order, which becomes their index in
    // SetTemplates.
    for (const JsonValue::Ptr& entry : member.Items())
    {
        const std::string name = Utf16ToUtf8(entry->Name());
        const JsonValue* text = entry->Is(JsonKind::Object) ? entry->Find(u"text") : nullptr;
        if (name.empty() || text == nullptr || !(text->Is(JsonKind::String) || text->IsContainer()))
        {
            error = "template \"" + name +
                    "\" must be an object with a \"text\" (the template as a string, or the JSON template "
                    "itself)";
            return false;
        }
        STemplateDefinition definition;
        definition.name = name;
        // A string is taken as the template text itself; an object or array is serialised back
        // into JSON text.
        definition.text =
            text->Is(JsonKind::String) ? Utf16ToUtf8(text->AsString()) : text->StringifyNarrow();
        const JsonValue* type = entry->Find(u"type");
        // Without "type", the definition keeps its default type from STemplateDefinition.
        if (type != nullptr && !ReadTemplateType(*type, definition.type))
        {
            error = "template \"" + name + "\" has an unknown \"type\" (JSON, XML or CSV)";
            return false;
        }
        templates.push_back(std::move(definition));
    }
    return true;
}

bool CHostSettings::SetTemplates(const std::vector<STemplateDefinition>& templates)
{
    // The file's templates replace every stored definition.
    std::vector<std::string> stale;
    // The names are collected first and removed afterwards, because Remove erases from
    // m_parameters and would disturb this loop.
    for (const Parameter& p : m_parameters)
    {
        const std::string lower = ToLowerAscii(p.name);
        if (lower.rfind("mqtt.templatename[", 0) == 0 || lower.rfind("mqtt.templateformat[", 0) == 0 ||
            lower.rfind("mqtt.templatetype[", 0) == 0)
            stale.push_back(p.name);
    }
    for (const std::string& name : stale)
        Remove(name);
    const auto setText = [this](const std::string& name, const std::string& text)
    {
        CHostValue value;
        return value && hvSetText(value.Get(), text.c_str()) && Set(name, value.Get());
    };
    const auto setNumber = [this](const std::string& name, int32_t number)
    {
        CHostValue value;
        return value && hvSetI32(value.Get(), number) && Set(name, value.Get());
    };
    // Indices start at 0. For example, two templates give MQTT.TemplateName[0] and [1], with their
    // format and type keys, and MQTT.TemplateCount 2. An empty list removes all of them and sets
    // the count to 0.
    for (size_t i = 0; i < templates.size(); ++i)
    {
        const std::string index = "[" + std::to_string(i) + "]";
        if (!setText("MQTT.TemplateName" + index, templates[i].name) ||
            !setText("MQTT.TemplateFormat" + index, templates[i].text) ||
            !setNumber("MQTT.TemplateType" + index, templates[i].type))
            return false;
    }
    return setNumber("MQTT.TemplateCount", int32_t(templates.size()));
}

bool CHostSettings::MergeJsonText(std::string_view text, std::string& error)
{
    // Checked before parsing so that an empty file gets its own message instead of a syntax
    // position.
    if (IsBlankOrEmpty(text))
    {
        error = "the settings file is empty; it must hold a JSON object such as {\"IO.Ethernet.MainIP\": "
                "\"127.0.0.1\"}";
        return false;
    }
    JsonValue::Ptr json = JsonValue::Parse(text);
    if (!json)
    {
        // The parser only reports failure, so the text is scanned again to find the first
        // offending byte.
        const size_t at = CJsonSyntax(text).FirstError();
        error = "the settings file is not valid JSON";
        if (at != std::string_view::npos)
            error +=
                " (" + LineAndColumn(text, at) + (at >= text.size() ? ": the text ends too early)" : ")");
        return false;
    }
    if (!json->Is(JsonKind::Object))
    {
        error = "the settings file must hold one JSON object of key -> value";
        return false;
    }
    // Checked as a whole first, so a bad member leaves nothing half applied.
    std::vector<STemplateDefinition> templates;
    bool hasTemplates = false;
    // The first pass only checks: an empty key, a bad template or a container value returns before
    // any parameter changes.
    for (const JsonValue::Ptr& member : json->Items())
    {
        if (member->Name().empty())
        {
            error = "the settings file has a member with an empty key";
            return false;
        }
        // The "templates" member is recognised without case and is the only member allowed to be
        // an object.
        if (EqualsNoCase(Utf16ToUtf8(member->Name()), kTemplatesMember))
        {
            if (!ReadTemplates(*member, templates, error))
                return false;
            hasTemplates = true;
            continue;
        }
        if (member->IsContainer())
        {
            error = "the value of \"" + Utf16ToUtf8(member->Name()) +
                    "\" must be a number, a string, true, false or null";
            return false;
        }
    }
    if (hasTemplates && !SetTemplates(templates))
    {
        error = "out of memory while reading \"templates\"";
        return false;
    }
    // These members are applied after the templates, so an explicit "MQTT.TemplateCount" member in
    // the file overrides the one SetTemplates wrote.
    for (const JsonValue::Ptr& member : json->Items())
    {
        const std::string name = Utf16ToUtf8(member->Name());
        if (EqualsNoCase(name, kTemplatesMember))
            continue;
        // A null removes the key, which lets a file drop a setting that came from the driver's
        // defaults.
        if (member->Is(JsonKind::Null))
        {
            Remove(name);
            continue;
        }
        CHostValue value;
        if (!JsonToValue(*member, value.Get()) || !Set(name, value.Get()))
        {
            error = "out of memory while reading \"" + name + "\"";
            return false;
        }
    }
    return true;
}

bool CHostSettings::MergeJsonFile(const std::string& path, std::string& error)
{
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored))
    {
        error = path + " is a folder; give the settings file itself (a JSON file) with --settings";
        return false;
    }
    // Read in binary mode, so the text keeps its bytes as stored and line and column positions
    // count the file's own bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "cannot read the settings file " + path + ": check that it exists and is readable";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!MergeJsonText(text.str(), error))
    {
        // The path is put in front of the message so the user knows which file failed.
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool CHostSettings::MergeAssignment(std::string_view assignment, std::string& error)
{
    // The split is at the first '=', so a value may contain '='; for example, "MQTT.User=a=b" sets
    // "a=b". A leading '=' (empty key) is rejected.
    const size_t equals = assignment.find('=');
    if (equals == std::string_view::npos || equals == 0)
    {
        error = "--set expects KEY=VALUE, got \"" + std::string(assignment) + "\"";
        return false;
    }
    const std::string_view name = assignment.substr(0, equals);
    const std::string_view text = assignment.substr(equals + 1);
    CHostValue value;
    const HVALUE existing = Find(name);
    // The value stays text when it is empty, when the key is a known text key, or when the current
    // value is already a string. For example, "MQTT.ClientID=123" stores the text "123", while
    // "IO.Log.Enable=1" goes through TextToValue.
    const bool keepText =
        text.empty() || IsTextKey(name) || (existing != nullptr && hvGetType(existing) == HV_STR);
    const bool converted =
        keepText ? hvSetTextN(value.Get(), text.data(), text.size()) != 0 : TextToValue(text, value.Get());
    if (!converted || !Set(name, value.Get()))
    {
        error = "out of memory while setting \"" + std::string(name) + "\"";
        return false;
    }
    return true;
}

bool CHostSettings::FromStored(HVALUE stored, std::string& error)
{
    const char* header = nullptr;
    // Rejected unless the value is an HVALUE array whose first element is exactly the header text.
    if (stored == nullptr || hvGetType(stored) != (HV_ARRAY | HV_HVAL) || hvGetCount(stored) < 1 ||
        !hvGetElementText(stored, 0, &header) || header == nullptr ||
        std::string_view(header) != kStoredConfigHeader)
    {
        error = "the driver's settings value holds no stored configuration";
        return false;
    }
    std::vector<Parameter> parameters;
    const uint16_t count = hvGetCount(stored);
    // Name/value pairs start at 1. For example, a count of 7 reads the pairs (1,2), (3,4) and
    // (5,6); a count of 6 ignores the lone name at 5.
    for (uint16_t i = 1; i + 1 < count; i += 2)
    {
        const char* name = nullptr;
        // An element without a name text is skipped rather than failing the whole read.
        if (!hvGetElementText(stored, i, &name) || name == nullptr)
            continue;
        CHostValue element(hvGetElementValue(stored, static_cast<uint16_t>(i + 1)));
        CHostValue copy;
        if (!element || !copy || !hvCopy(copy.Get(), element.Get()))
        {
            error = "out of memory while reading the driver's configuration";
            return false;
        }
        parameters.push_back({name, std::move(copy)});
    }
    // The list is only replaced once every pair is copied, so a failure leaves the previous
    // parameters in place.
    m_parameters = std::move(parameters);
    return true;
}

bool CHostSettings::ToStored(HVALUE stored) const
{
    // One header plus two elements per parameter. For example, three parameters need 7 elements,
    // with names at 1, 3, 5 and values at 2, 4, 6. More than 32767 parameters exceed the 16-bit
    // count and fail.
    const size_t elements = 2 * m_parameters.size() + 1;
    if (stored == nullptr || elements > UINT16_MAX ||
        !hvMakeArray(stored, HV_HVAL, static_cast<uint16_t>(elements)) ||
        !hvSetElementText(stored, 0, kStoredConfigHeader))
        return false;
    uint16_t index = 1;
    for (const Parameter& p : m_parameters)
    {
        if (!hvSetElementText(stored, index, p.name.c_str()) ||
            !hvSetElementValue(stored, static_cast<uint16_t>(index + 1), p.value.Get()))
            return false;
        index = static_cast<uint16_t>(index + 2);
    }
    return true;
}

std::string CHostSettings::ToJsonText() const
{
    // One parameter per line, so files diff and edit well.
    std::string text = "{";
    // The separator is a newline before the first parameter and a comma plus newline after that,
    // so no trailing comma is written. An empty list gives "{\n}\n".
    const char* separator = "\n  ";
    for (const Parameter& p : m_parameters)
    {
        // The name goes through the JSON string builder, so quotes and backslashes in it are
        // escaped.
        text += separator + JsonValue::MakeString(Utf8ToUtf16(p.name))->StringifyNarrow() + ": " +
                ValueToJson(p.value.Get())->StringifyNarrow();
        separator = ",\n  ";
    }
    return text + "\n}\n";
}
