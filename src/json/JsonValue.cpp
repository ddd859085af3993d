/*
 * Parses JSON text, UTF-16 or UTF-8, into a tree of heap JsonValue nodes, writes such trees back
 * as ASCII JSON, and implements the node's factories, typed reads, setters and lookups. A parse
 * runs the syntax reader with CModelBuilder as its sink: scalars become nodes at once, while the
 * children of open containers collect on one pending stack until End moves them into the finished
 * array or object. Writing goes through JsonWriter, which walks the tree recursively and appends
 * to a std::u16string or a std::string. Each node keeps its payload in a variant whose alternative
 * index equals its JsonKind, so the Make, Set and As methods address alternatives by that index.
 */
#include "json/JsonValue.h"

#include "json/JsonReader.h"
#include <charconv>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

namespace
{

// Builds the tree of a parse: each value a node, each member named by its key. The children
// of the open containers wait on one shared stack, so each container gets its children in
// one allocation of the exact size when it closes.
class CModelBuilder
{
public:
    using Node = JsonValue::Ptr;
    using Text = JsonSyntax::SWideText;

    void Null(Node& out) { out = JsonValue::MakeNull(); }
    void Bool(Node& out, bool value) { out = JsonValue::MakeBool(value); }
    void Int(Node& out, int32_t value) { out = JsonValue::MakeInt(value); }
    // Parsed numbers go through MakeNumber, so each node takes the narrowest kind that holds the
    // parsed value exactly.
    void Number(Node& out, double value) { out = JsonValue::MakeNumber(value); }
    // Only the decoded code units are kept; the raw spelling passed alongside is ignored.
    void String(Node& out, Text&& text, const JsonSyntax::SRawString&)
    {
        out = JsonValue::MakeString(std::move(text.units));
    }
    // Records where this container's children will start in m_pending; inner containers push above
    // it, so the open entries are always nested in order.
    void BeginArray(Node&) { m_open.push_back({m_pending.size(), false}); }
    void BeginObject(Node&) { m_open.push_back({m_pending.size(), true}); }
    void Element(Node&, Node&& element) { m_pending.push_back(std::move(element)); }
    void Member(Node&, Text&& key, const JsonSyntax::SRawString&, Node&& value)
    {
        // The key becomes the value's name before it joins the pending children, which is how
        // object members carry their keys; a duplicate key is pushed like any other.
        value->SetName(std::move(key.units));
        m_pending.push_back(std::move(value));
    }
    // Closes the innermost open container. For [1,[2,3]]: the outer array opens at index 0 and 1
    // is pushed; the inner one opens at index 1 and 2, 3 are pushed; its End moves indices 1..2
    // into the inner array, leaving [1], and once the inner array is handed back as an element the
    // outer End takes both.
    void End(Node& out)
    {
        const SOpen open = m_open.back();
        m_open.pop_back();
        const auto first = m_pending.begin() + static_cast<std::ptrdiff_t>(open.firstChild);
        JsonValue::Children children(std::make_move_iterator(first),
                                     std::make_move_iterator(m_pending.end()));
        // The moved-from pointers must be erased, so that m_pending holds only children of
        // containers that are still open.
        m_pending.erase(first, m_pending.end());
        out = open.object ? JsonValue::MakeObject(std::move(children))
                          : JsonValue::MakeArray(std::move(children));
    }

private:
    struct SOpen
    {
        // Index in m_pending of this container's first child; object chooses MakeObject over
        // MakeArray.
        size_t firstChild;
        bool object;
    };
    std::vector<SOpen> m_open;
    JsonValue::Children m_pending;
};

template <class Unit> JsonValue::Ptr ParseText(std::basic_string_view<Unit> text)
{
    CModelBuilder builder;
    JsonValue::Ptr root;
    // On failure root and the builder's pending nodes are destroyed on return, so nothing of the
    // partial tree is left.
    if (!JsonSyntax::Reader<Unit, CModelBuilder>(text, builder).Document(root))
        return nullptr;
    return root;
}

// Writes into a UTF-16 or a narrow string; the output is ASCII either way.
template <class String> class JsonWriter
{
public:
    // Keeps a reference to out, which must outlive the writer; the writer only appends to it.
    explicit JsonWriter(String& out) : m_out(out) {}

    void Write(const JsonValue& value, unsigned depth)
    {
        switch (value.Kind())
        {
        case JsonKind::Null:
            PutAscii("null");
            break;
        case JsonKind::Bool:
            PutAscii(value.AsBool() ? "true" : "false");
            break;
        case JsonKind::Int:
            PutNumber(value.AsInt());
            break;
        case JsonKind::Float:
            // Float is widened to double and written at 8 significant digits, Double at 15.
            PutReal(static_cast<double>(value.AsFloat()), 8);
            break;
        case JsonKind::Double:
            PutReal(value.AsDouble(), 15);
            break;
        case JsonKind::String:
            PutEscaped(value.AsString());
            break;
        case JsonKind::Array:
            PutContainer(value, depth, '[', ']', false);
            break;
        case JsonKind::Object:
            PutContainer(value, depth, '{', '}', true);
            break;
        }
    }

private:
    using Char = typename String::value_type;

    // Every output character is ASCII, widened to the code unit of the target string.
    void Put(char c) { m_out.push_back(static_cast<Char>(c)); }

    void PutAscii(std::string_view text)
    {
        for (char c : text)
            Put(c);
    }

    // Indentation of level k: two spaces per level above the first.
    void PutIndent(unsigned level)
    {
        // Levels 0 and 1 write nothing; level 3 writes four spaces.
        if (level > 1)
            m_out.append(2 * static_cast<size_t>(level - 1), static_cast<Char>(' '));
    }

    template <class Number> void PutNumber(Number number)
    {
        // Only used with int32_t, whose decimal text is at most 11 characters.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        PutAscii(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
    }

    // %g-style text at the given precision (8 for Float, 15 for Double). When those digits
    // would read back as another number (2147483648 as a Float is 2.1474836e+09), the
    // shortest text that reads back exactly is written instead, so writing and parsing
    // again never changes a value. to_chars ignores the process locale.
    void PutReal(double number, int precision)
    {
        // NaN and the infinities have no JSON spelling and become null, so they read back as Null
        // nodes rather than numbers.
        if (!std::isfinite(number))
        {
            PutAscii("null");
            return;
        }
        char buffer[64];
        char* const last = buffer + sizeof buffer;
        char* end = std::to_chars(buffer, last, number, std::chars_format::general, precision).ptr;
        double reread = 0.0;
        // reread starts at 0.0, so a failed read also counts as a mismatch for any nonzero number.
        // The comparison is with the double, so a Float is checked after widening.
        std::from_chars(buffer, end, reread);
        if (reread != number)
            end = std::to_chars(buffer, last, number).ptr;
        PutAscii(std::string_view(buffer, static_cast<size_t>(end - buffer)));
    }

    void PutEscaped(std::u16string_view text)
    {
        static constexpr char kHex[] = "0123456789ABCDEF";
        Put('"');
        for (char16_t c : text)
        {
            switch (c)
            {
            case u'"':
            case u'/':
            case u'\\':
                Put('\\');
                Put(static_cast<char>(c));
                break;
            case u'\b':
                PutAscii("\\b");
                break;
            case u'\t':
                PutAscii("\\t");
                break;
            case u'\n':
                PutAscii("\\n");
                break;
            case u'\f':
                PutAscii("\\f");
                break;
            case u'\r':
                PutAscii("\\r");
                break;
            default:
                if (c >= 0x20 && c <= 0x7E)
                {
                    Put(static_cast<char>(c));
                }
                else
                {
                    PutAscii("\\u");
                    for (int shift = 12; shift >= 0; shift -= 4)
                        Put(kHex[(c >> shift) & 0xF]);
                }
                break;
            }
        }
        Put('"');
    }

    // Compact at depth 0. Indented at depth d > 0: the opening bracket, a line break, the
    // children written at depth d + 1 on one line, a line break and the closing bracket.
    void PutContainer(const JsonValue& value, unsigned depth, char open, char close, bool named)
    {
        // Compact output keeps depth 0 all the way down. At depth 1, [1,2] is written as "[", a
        // line break, two spaces, "1,2", a line break and "]"; siblings share one line and only
        // nested containers break.
        const unsigned inner = depth > 0 ? depth + 1 : 0;
        Put(open);
        if (depth > 0)
        {
            Put('\n');
            PutIndent(inner);
        }
        bool first = true;
        for (const JsonValue::Ptr& child : value.Items())
        {
            if (!first)
                Put(',');
            first = false;
            if (named)
            {
                // A member's name is written as its key, escaped like any string.
                PutEscaped(child->Name());
                Put(':');
            }
            Write(*child, inner);
        }
        if (depth > 0)
        {
            Put('\n');
            PutIndent(depth);
        }
        Put(close);
    }

    String& m_out;
};

} // namespace

// ---------------------------------------------------------------------------------------

JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;

JsonValue::Ptr JsonValue::Parse(std::u16string_view wide)
{
    return ParseText(wide);
}

// UTF-8 is read as it stands: the reader checks its well-formedness as it goes.
JsonValue::Ptr JsonValue::Parse(std::string_view narrow)
{
    return ParseText(narrow);
}

JsonValue::Ptr JsonValue::MakeNull()
{
    // A default-constructed node holds the monostate, index 0, which is Null; each other factory
    // starts from it and then sets the payload.
    return std::make_unique<JsonValue>();
}

JsonValue::Ptr JsonValue::MakeBool(bool value)
{
    Ptr node = MakeNull();
    node->SetBool(value);
    return node;
}

JsonValue::Ptr JsonValue::MakeInt(int32_t value)
{
    Ptr node = MakeNull();
    node->SetInt(value);
    return node;
}

JsonValue::Ptr JsonValue::MakeFloat(float value)
{
    Ptr node = MakeNull();
    node->SetFloat(value);
    return node;
}

JsonValue::Ptr JsonValue::MakeDouble(double value)
{
    Ptr node = MakeNull();
    node->SetDouble(value);
    return node;
}

JsonValue::Ptr JsonValue::MakeString(std::u16string text)
{
    Ptr node = MakeNull();
    node->SetString(std::move(text));
    return node;
}

JsonValue::Ptr JsonValue::MakeArray(Children elements)
{
    Ptr node = MakeNull();
    // Emplaced by index because Array and Object share the type Children, so emplacing by type
    // would be ambiguous.
    node->m_payload.emplace<static_cast<size_t>(JsonKind::Array)>(std::move(elements));
    return node;
}

JsonValue::Ptr JsonValue::MakeObject(Children members)
{
    Ptr node = MakeNull();
    node->m_payload.emplace<static_cast<size_t>(JsonKind::Object)>(std::move(members));
    return node;
}

JsonValue::Ptr JsonValue::MakeNumber(double value)
{
    switch (JsonSyntax::NarrowestKind(value))
    {
    case JsonKind::Int:
        // The casts rely on NarrowestKind reporting Int or Float only when the value converts
        // exactly.
        return MakeInt(static_cast<int32_t>(value));
    case JsonKind::Float:
        return MakeFloat(static_cast<float>(value));
    default:
        return MakeDouble(value);
    }
}

bool JsonValue::IsNumber() const
{
    return Is(JsonKind::Int) || Is(JsonKind::Float) || Is(JsonKind::Double);
}

bool JsonValue::AsBool() const
{
    const bool* value = std::get_if<static_cast<size_t>(JsonKind::Bool)>(&m_payload);
    return value != nullptr && *value;
}

int32_t JsonValue::AsInt() const
{
    const int32_t* value = std::get_if<static_cast<size_t>(JsonKind::Int)>(&m_payload);
    // No conversion between numeric kinds: AsInt on a Float or Double node returns 0; NumberValue
    // reads any numeric kind.
    return value != nullptr ? *value : 0;
}

float JsonValue::AsFloat() const
{
    const float* value = std::get_if<static_cast<size_t>(JsonKind::Float)>(&m_payload);
    return value != nullptr ? *value : 0.0f;
}

double JsonValue::AsDouble() const
{
    const double* value = std::get_if<static_cast<size_t>(JsonKind::Double)>(&m_payload);
    return value != nullptr ? *value : 0.0;
}

const std::u16string& JsonValue::AsString() const
{
    // A static empty string lets the read return a valid reference for nodes of any other kind.
    static const std::u16string kEmpty;
    const std::u16string* value = std::get_if<static_cast<size_t>(JsonKind::String)>(&m_payload);
    return value != nullptr ? *value : kEmpty;
}

double JsonValue::NumberValue() const
{
    return JsonNumberOf(*this);
}

void JsonValue::SetNull()
{
    m_payload.emplace<static_cast<size_t>(JsonKind::Null)>();
}

void JsonValue::SetBool(bool value)
{
    m_payload.emplace<static_cast<size_t>(JsonKind::Bool)>(value);
}

void JsonValue::SetInt(int32_t value)
{
    m_payload.emplace<static_cast<size_t>(JsonKind::Int)>(value);
}

void JsonValue::SetFloat(float value)
{
    m_payload.emplace<static_cast<size_t>(JsonKind::Float)>(value);
}

void JsonValue::SetDouble(double value)
{
    m_payload.emplace<static_cast<size_t>(JsonKind::Double)>(value);
}

void JsonValue::SetString(std::u16string text)
{
    m_payload.emplace<static_cast<size_t>(JsonKind::String)>(std::move(text));
}

JsonValue::Children* JsonValue::MutableItems()
{
    if (Is(JsonKind::Array))
        return &std::get<static_cast<size_t>(JsonKind::Array)>(m_payload);
    if (Is(JsonKind::Object))
        return &std::get<static_cast<size_t>(JsonKind::Object)>(m_payload);
    return nullptr;
}

const JsonValue::Children& JsonValue::Items() const
{
    static const Children kNone;
    // The const overload reuses MutableItems; the result is handed out only as a const reference.
    const Children* items = const_cast<JsonValue*>(this)->MutableItems();
    return items != nullptr ? *items : kNone;
}

const JsonValue* JsonValue::At(size_t index) const
{
    const Children& items = Items();
    return index < items.size() ? items[index].get() : nullptr;
}

JsonValue* JsonValue::At(size_t index)
{
    // Delegates to the const overload; casting the result back is valid because this object is
    // non-const here.
    return const_cast<JsonValue*>(std::as_const(*this).At(index));
}

const JsonValue* JsonValue::Find(std::u16string_view name) const
{
    if (!Is(JsonKind::Object))
        return nullptr;
    // A linear scan from the first member, so with duplicate keys the first one is returned.
    for (const Ptr& member : Items())
    {
        if (member->Name() == name)
            return member.get();
    }
    return nullptr;
}

JsonValue* JsonValue::Find(std::u16string_view name)
{
    return const_cast<JsonValue*>(std::as_const(*this).Find(name));
}

const JsonValue* JsonValue::FindNoCase(std::u16string_view name) const
{
    if (!Is(JsonKind::Object))
        return nullptr;
    for (const Ptr& member : Items())
    {
        const std::u16string& candidate = member->Name();
        // Names of another length are skipped before any unit is compared; then each unit pair is
        // compared after JsonSyntax::FoldAscii.
        if (candidate.size() != name.size())
            continue;
        size_t i = 0;
        while (i < name.size() && JsonSyntax::FoldAscii(candidate[i]) == JsonSyntax::FoldAscii(name[i]))
            ++i;
        if (i == name.size())
            return member.get();
    }
    return nullptr;
}

JsonValue* JsonValue::Append(Ptr child)
{
    Children* items = MutableItems();
    // child is taken by value, so on this early return it is destroyed.
    if (items == nullptr || !child)
        return nullptr;
    items->push_back(std::move(child));
    // The pointer is to the heap node, so it stays valid when the vector later reallocates, until
    // the node is removed or destroyed.
    return items->back().get();
}

JsonValue* JsonValue::AddMember(std::u16string name, Ptr value)
{
    // Checks for an object itself because Append alone would also accept an array; the name is set
    // before appending.
    if (!Is(JsonKind::Object) || !value)
        return nullptr;
    value->SetName(std::move(name));
    return Append(std::move(value));
}

std::u16string JsonValue::Stringify(unsigned depth) const
{
    std::u16string text;
    JsonWriter<std::u16string>(text).Write(*this, depth);
    return text;
}

std::string JsonValue::StringifyNarrow(unsigned depth) const
{
    std::string text;
    JsonWriter<std::string>(text).Write(*this, depth);
    return text;
}

JsonValue::Ptr JsonValue::Clone() const
{
    Ptr copy;
    // Recursion depth equals the tree's depth; containers rebuild their children in order through
    // recursive clones.
    switch (Kind())
    {
    case JsonKind::Null:
        copy = MakeNull();
        break;
    case JsonKind::String:
        copy = MakeString(AsString());
        break;
    case JsonKind::Bool:
        copy = MakeBool(AsBool());
        break;
    case JsonKind::Float:
        copy = MakeFloat(AsFloat());
        break;
    case JsonKind::Double:
        copy = MakeDouble(AsDouble());
        break;
    case JsonKind::Int:
        copy = MakeInt(AsInt());
        break;
    case JsonKind::Array:
    case JsonKind::Object:
    {
        Children children;
        children.reserve(Count());
        for (const Ptr& child : Items())
            children.push_back(child->Clone());
        copy = Is(JsonKind::Array) ? MakeArray(std::move(children)) : MakeObject(std::move(children));
        break;
    }
    }
    // Copied for every kind, so a cloned member keeps its key.
    copy->m_name = m_name;
    return copy;
}
