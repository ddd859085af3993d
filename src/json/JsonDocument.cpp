/*
 * Builds the flat entry array behind JsonDocument. Parse runs the shared JsonSyntax reader with
 * SBuilder, which appends one entry per value in document order, and Node navigation then walks
 * that array by index and end. Every string keeps its raw span of the text; an escaped one also
 * gets its UTF-8 appended to m_unescaped. Wide rescans an escaped raw span to recover the exact
 * UTF-16 units that comparisons need.
 */
#include "json/JsonDocument.h"

#include "platform/Text.h"

#include "json/JsonReader.h"
#include <algorithm>
#include <limits>

// Appends one entry per value in document order; a container's count and end are complete
// once its closing bracket is read.
struct JsonDocument::SBuilder
{
    using Node = uint32_t;
    using Text = JsonSyntax::SNoText;

    JsonDocument& doc;

    // An end of index + 1 is final for a scalar; End overwrites it once a container closes.
    uint32_t Add(JsonKind kind)
    {
        const auto index = static_cast<uint32_t>(doc.m_entries.size());
        // emplace_back may reallocate, so the builder keeps entries by index and takes a fresh
        // reference after each Add.
        SEntry& entry = doc.m_entries.emplace_back();
        entry.kind = kind;
        entry.end = index + 1;
        return index;
    }

    // Fills the string in place; only m_unescaped grows, so `s` stays valid.
    void Take(SString& s, const JsonSyntax::SRawString& raw)
    {
        // The casts cannot lose bits because Parse rejects texts of uint32_t max bytes or more.
        s.raw = {static_cast<uint32_t>(raw.offset), static_cast<uint32_t>(raw.length)};
        s.escaped = raw.escaped;
        if (s.escaped)
            Unescape(s);
    }

    void Unescape(SString& s)
    {
        // Wide reads the raw span and escaped flag, so Take sets both before calling this.
        const std::string utf8 = Utf16ToUtf8(doc.Wide(s));
        s.unescaped = {static_cast<uint32_t>(doc.m_unescaped.size()), static_cast<uint32_t>(utf8.size())};
        doc.m_unescaped += utf8;
    }

    void Null(Node& out) { out = Add(JsonKind::Null); }
    void Bool(Node& out, bool value)
    {
        out = Add(JsonKind::Bool);
        doc.m_entries[out].number.b = value;
    }
    void Int(Node& out, int32_t value)
    {
        out = Add(JsonKind::Int);
        doc.m_entries[out].number.i = value;
    }
    void Number(Node& out, double value)
    {
        // Example: 2.5 is stored as Float, 0.1 as Double, since float cannot hold 0.1 exactly.
        const JsonKind kind = JsonSyntax::NarrowestKind(value);
        out = Add(kind);
        SEntry& entry = doc.m_entries[out];
        if (kind == JsonKind::Int)
            entry.number.i = static_cast<int32_t>(value);
        else if (kind == JsonKind::Float)
            entry.number.f = static_cast<float>(value);
        else
            entry.number.d = value;
    }
    void String(Node& out, Text&&, const JsonSyntax::SRawString& raw)
    {
        out = Add(JsonKind::String);
        Take(doc.m_entries[out].text, raw);
    }
    void BeginArray(Node& out) { out = Add(JsonKind::Array); }
    void BeginObject(Node& out) { out = Add(JsonKind::Object); }
    // For "[1,2]" the array is entry 0, its elements 1 and 2, and its end becomes 3.
    void End(Node& container) { doc.m_entries[container].end = static_cast<uint32_t>(doc.m_entries.size()); }
    void Element(Node& array, Node&&) { ++doc.m_entries[array].count; }
    void Member(Node& object, Text&&, const JsonSyntax::SRawString& key, Node&& value)
    {
        // The value's entry already exists when Member is called, so the key is stored on it.
        Take(doc.m_entries[value].key, key);
        ++doc.m_entries[object].count;
    }
};

bool JsonDocument::Parse(std::string_view utf8)
{
    m_entries.clear();
    m_unescaped.clear();
    // m_text is set before reading because unescaping rescans it during the parse.
    m_text = utf8;
    // Offsets are 32-bit; no payload of the driver comes near.
    if (utf8.size() < std::numeric_limits<uint32_t>::max())
    {
        // About one value per eight bytes of a typical payload; growth handles the rest.
        constexpr size_t kReserveCap = 4096;
        // An 800-byte payload reserves 104 entries; no reserve exceeds 4096.
        m_entries.reserve(std::min(utf8.size() / 8 + 4, kReserveCap));
        SBuilder builder{*this};
        uint32_t root = 0;
        if (JsonSyntax::Reader<char, SBuilder>(utf8, builder).Document(root))
            return true;
    }
    // Whatever the reader built before failing is dropped, leaving the document empty.
    m_entries.clear();
    m_unescaped.clear();
    m_text = {};
    return false;
}

JsonDocument::Node JsonDocument::Root() const
{
    if (m_entries.empty())
        return {};
    return Node(this, 0, static_cast<uint32_t>(m_entries.size()));
}

std::u16string JsonDocument::Wide(const SString& s) const
{
    if (!s.escaped)
        return Utf8ToUtf16(View(s));
    // The raw span was read once already, so scanning it again from its opening quote
    // cannot fail.
    JsonSyntax::SWideText text;
    JsonSyntax::SRawString raw;
    // raw.offset points past the opening quote; stepping back one puts pos on the quote ScanString
    // expects.
    size_t pos = s.raw.offset - 1;
    JsonSyntax::ScanString(m_text, pos, text, raw);
    return std::move(text.units);
}

bool JsonDocument::SameWide(const JsonDocument& a, const SString& x, const JsonDocument& b, const SString& y)
{
    return a.Wide(x) == b.Wide(y);
}

double JsonDocument::Node::NumberValue() const
{
    return JsonNumberOf(*this);
}

JsonDocument::Node JsonDocument::Node::FindKeyOf(const Node& member) const
{
    if (!Is(JsonKind::Object))
        return {};
    // Next jumps by each entry's end, skipping nested subtrees; the scan is linear and the first
    // match wins.
    for (Node candidate = First(); candidate; candidate = candidate.Next())
    {
        if (candidate.SameKey(member))
            return candidate;
    }
    return {};
}
