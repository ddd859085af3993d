// A read-only JSON document for reading a payload once: one parse into a flat array of
// compact nodes whose strings and keys are views into the parsed text, so a parse costs
// about one allocation instead of several per value. It shares its grammar with JsonValue,
// so it accepts exactly the texts JsonValue::Parse accepts and sees the same kinds, numbers
// and member order. Text reads as UTF-8: the UTF-8 form of the model's UTF-16 text.
#pragma once
#include "json/JsonValue.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonDocument
{
public:
    class Node;

    JsonDocument() = default;
    // Nodes view the document, and the document views its text.
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;

    // The text must outlive the document. Ill-formed UTF-8 fails like a syntax error. On a
    // failure the document is left empty and false is returned. A parse ends the nodes of
    // the document's previous parse.
    bool Parse(std::string_view utf8);

    // The top-level value; an absent node when the document is empty.
    Node Root() const;

private:
    struct SSpan
    {
        uint32_t offset = 0;
        uint32_t length = 0;
    };
    // A key or a string. Without escapes its UTF-8 is its raw span of the text; with
    // escapes the UTF-8 sits in m_unescaped and the raw span is kept for exact comparison.
    struct SString
    {
        SSpan raw;
        SSpan unescaped;
        bool escaped = false;
    };
    // Nodes are stored in document order, each container followed by its subtree.
    struct SEntry
    {
        JsonKind kind = JsonKind::Null;
        SString key; // members only
        SString text;
        uint32_t count = 0; // containers: children
        uint32_t end = 0;   // index past the subtree
        union
        {
            bool b;
            int32_t i;
            float f;
            double d;
        } number{};
    };
    struct SBuilder;

    std::string_view View(const SString& s) const
    {
        if (s.escaped)
            return std::string_view(m_unescaped).substr(s.unescaped.offset, s.unescaped.length);
        return m_text.substr(s.raw.offset, s.raw.length);
    }
    // The exact UTF-16 units of a string, for comparing strings that hold escapes.
    std::u16string Wide(const SString& s) const;
    static bool Same(const JsonDocument& a, const SString& x, const JsonDocument& b, const SString& y)
    {
        // Well-formed UTF-8 and UTF-16 map one to one, so unescaped texts compare as bytes.
        if (x.escaped || y.escaped)
            return SameWide(a, x, b, y);
        if (x.raw.length != y.raw.length)
            return false;
        // Most keys of an object differ in their first byte already.
        const char* p = a.m_text.data() + x.raw.offset;
        const char* q = b.m_text.data() + y.raw.offset;
        return x.raw.length == 0 || (*p == *q && std::char_traits<char>::compare(p, q, x.raw.length) == 0);
    }
    static bool SameWide(const JsonDocument& a, const SString& x, const JsonDocument& b, const SString& y);

    std::string_view m_text;
    std::vector<SEntry> m_entries;
    std::string m_unescaped;
};

// A value of a document: a cheap handle, valid while the document lives. A default-made or
// not-found node is absent (false); every read of an absent node yields nothing.
class JsonDocument::Node
{
public:
    Node() = default;
    explicit operator bool() const { return m_doc != nullptr; }

    JsonKind Kind() const { return m_doc ? Entry().kind : JsonKind::Null; }
    bool Is(JsonKind kind) const { return m_doc && Entry().kind == kind; }
    bool IsContainer() const { return Is(JsonKind::Array) || Is(JsonKind::Object); }

    // Typed reads as JsonValue's: a read of another kind yields false, 0 or the empty text.
    bool AsBool() const { return Is(JsonKind::Bool) && Entry().number.b; }
    int32_t AsInt() const { return Is(JsonKind::Int) ? Entry().number.i : 0; }
    float AsFloat() const { return Is(JsonKind::Float) ? Entry().number.f : 0.0f; }
    double AsDouble() const { return Is(JsonKind::Double) ? Entry().number.d : 0.0; }
    // Int, Float and Double as their value, Bool as 1 or 0, everything else 0.
    double NumberValue() const;
    // A string's text in UTF-8; empty for the other kinds.
    std::string_view Text() const
    {
        return Is(JsonKind::String) ? m_doc->View(Entry().text) : std::string_view();
    }
    // A member's key in UTF-8; empty for a value that is no member.
    std::string_view Key() const { return m_doc ? m_doc->View(Entry().key) : std::string_view(); }
    // Exact comparisons by UTF-16 code unit, as the model compares, of the keys of two
    // members and of the texts of two strings (of this or any other document).
    bool SameKey(const Node& other) const
    {
        return m_doc && other.m_doc && Same(*m_doc, Entry().key, *other.m_doc, other.Entry().key);
    }
    bool SameText(const Node& other) const
    {
        return Is(JsonKind::String) && other.Is(JsonKind::String) &&
               Same(*m_doc, Entry().text, *other.m_doc, other.Entry().text);
    }

    // Children of an array or members of an object, in order.
    size_t Count() const { return IsContainer() ? Entry().count : 0; }
    // The first child; absent for an empty container or another kind.
    Node First() const { return Count() == 0 ? Node() : Node(m_doc, m_index + 1, Entry().end); }
    // The next child of the same container; absent after the last.
    Node Next() const { return !m_doc || Entry().end >= m_stop ? Node() : Node(m_doc, Entry().end, m_stop); }
    // The first member whose key is the key of `member` (first wins, as in JsonValue);
    // absent when there is none or this is no object.
    Node FindKeyOf(const Node& member) const;

    // The position in document order, the root being 0: a key into side tables kept
    // beside a document that is not parsed again.
    size_t Index() const { return m_index; }

private:
    friend class JsonDocument;
    Node(const JsonDocument* doc, uint32_t index, uint32_t stop) : m_doc(doc), m_index(index), m_stop(stop) {}
    const SEntry& Entry() const { return m_doc->m_entries[m_index]; }

    const JsonDocument* m_doc = nullptr;
    uint32_t m_index = 0;
    uint32_t m_stop = 0; // index past the enclosing container's subtree
};
