// The one JSON grammar of the driver, shared by the document model (JsonValue) and the
// read-only document (JsonDocument): both accept and reject exactly the same texts because
// every syntax rule (keyword case, number form, escapes, white space, depth limit, UTF-8
// well-formedness) lives here once. The reader walks UTF-8 bytes or UTF-16 units and hands
// what it recognises to a builder, which decides what a value becomes.
#pragma once
#include "platform/Text.h"

#include "json/JsonValue.h"
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace JsonSyntax
{

constexpr char16_t FoldAscii(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

// The narrowest kind holding a number exactly: Int, else Float, else Double.
inline JsonKind NarrowestKind(double value)
{
    // Within the range the conversion is defined, and a whole number survives it unchanged.
    if (std::fabs(value) <= 2147483647.0 && value == static_cast<double>(static_cast<int32_t>(value)))
        return JsonKind::Int;
    // The range test comes first: narrowing a double beyond the float range is undefined.
    if (std::isinf(value) ||
        (std::fabs(value) <= FLT_MAX && static_cast<double>(static_cast<float>(value)) == value))
        return JsonKind::Float;
    return JsonKind::Double;
}

// Where a string's units sit in the text: between its quotes, escapes still written out.
struct SRawString
{
    size_t offset = 0;
    size_t length = 0;
    bool escaped = false;
};

// A string sink that keeps the decoded UTF-16 units. The runs it is given are well-formed.
struct SWideText
{
    std::u16string units;

    void Run(std::u16string_view run, bool) { units.append(run); }
    void Run(std::string_view run, bool ascii)
    {
        if (ascii)
            units.append(run.begin(), run.end()); // each byte is its own unit
        else
            units.append(Utf8ToUtf16(run));
    }
    void Unit(char16_t unit) { units.push_back(unit); }
};

// A string sink for readers that take strings from their raw span only.
struct SNoText
{
    template <class View> void Run(View, bool) {}
    void Unit(char16_t) {}
};

inline uint32_t CodeOf(char unit)
{
    return static_cast<uint8_t>(unit);
}
inline uint32_t CodeOf(char16_t unit)
{
    return unit;
}

inline int HexDigit(uint32_t c)
{
    if (c >= u'0' && c <= u'9')
        return static_cast<int>(c - u'0');
    if (c >= u'a' && c <= u'f')
        return static_cast<int>(c - u'a' + 10);
    if (c >= u'A' && c <= u'F')
        return static_cast<int>(c - u'A' + 10);
    return -1;
}

// At the opening quote at `pos`: decodes the string into `sink` and leaves `pos` past the
// closing quote. Surrogates written as \u escapes are taken one code unit at a time, so an
// escaped pair yields the same text as the raw character. In UTF-8 text every run of
// non-ASCII bytes must be well-formed; since no byte outside a string may be non-ASCII,
// that checks the whole text.
template <class Unit, class Sink>
bool ScanString(std::basic_string_view<Unit> text, size_t& pos, Sink& sink, SRawString& raw)
{
    raw.offset = ++pos;
    raw.escaped = false;
    for (;;)
    {
        const size_t runStart = pos;
        bool ascii = true;
        while (pos < text.size())
        {
            const uint32_t c = CodeOf(text[pos]);
            if (c == u'"' || c == u'\\' || (c < 0x20 && c != u'\t'))
                break;
            ascii = ascii && c < 0x80;
            ++pos;
        }
        const std::basic_string_view<Unit> run = text.substr(runStart, pos - runStart);
        if constexpr (sizeof(Unit) == 1)
        {
            if (!ascii && !IsValidUtf8(run))
                return false;
        }
        if (!run.empty())
            sink.Run(run, ascii);
        if (pos >= text.size())
            return false;
        const uint32_t c = CodeOf(text[pos++]);
        if (c == u'"')
        {
            raw.length = pos - 1 - raw.offset;
            return true;
        }
        if (c != u'\\' || pos >= text.size())
            return false;
        raw.escaped = true;
        const uint32_t escape = CodeOf(text[pos++]);
        switch (escape)
        {
        case u'"':
        case u'/':
        case u'\\':
            sink.Unit(static_cast<char16_t>(escape));
            break;
        case u'b':
            sink.Unit(u'\b');
            break;
        case u'f':
            sink.Unit(u'\f');
            break;
        case u'n':
            sink.Unit(u'\n');
            break;
        case u'r':
            sink.Unit(u'\r');
            break;
        case u't':
            sink.Unit(u'\t');
            break;
        case u'u':
        {
            if (text.size() - pos < 4)
                return false;
            unsigned unit = 0;
            for (int i = 0; i < 4; ++i)
            {
                const int digit = HexDigit(CodeOf(text[pos++]));
                if (digit < 0)
                    return false;
                unit = unit * 16 + static_cast<unsigned>(digit);
            }
            sink.Unit(static_cast<char16_t>(unit));
            break;
        }
        default:
            return false;
        }
    }
}

// Recursive descent. A builder supplies:
//   using Node; using Text;                 what a value becomes, and its string sink
//   void Null(Node&); Bool(Node&, bool); Int(Node&, int32_t); Number(Node&, double);
//   void String(Node&, Text&&, const SRawString&);
//   void BeginArray(Node&); BeginObject(Node&); End(Node& container);
//   void Element(Node& array, Node&& element);
//   void Member(Node& object, Text&& key, const SRawString& key, Node&& value);
// On a failure the reader returns false at once; whatever the builder made of the text so
// far is the builder's to drop.
template <class Unit, class Builder> class Reader
{
public:
    using View = std::basic_string_view<Unit>;
    using Node = typename Builder::Node;
    using Text = typename Builder::Text;

    Reader(View text, Builder& builder) : m_text(text), m_builder(builder) {}

    // The whole text: one value with nothing but white space around it.
    bool Document(Node& root) { return SkipSpace() && Value(0, root) && !SkipSpace(); }

private:
    bool AtEnd() const { return m_pos >= m_text.size(); }
    uint32_t Peek() const { return CodeOf(m_text[m_pos]); }

    // Returns false when the end of the text is reached.
    bool SkipSpace()
    {
        while (!AtEnd())
        {
            const uint32_t c = Peek();
            if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r')
                return true;
            ++m_pos;
        }
        return false;
    }

    // Keywords are accepted in any letter case. What follows the word is left to the
    // enclosing context, which rejects anything but a separator.
    bool TakeWord(std::string_view word)
    {
        if (m_text.size() - m_pos < word.size())
            return false;
        for (size_t i = 0; i < word.size(); ++i)
        {
            const uint32_t c = CodeOf(m_text[m_pos + i]);
            if (c > 0x7F || FoldAscii(static_cast<char16_t>(c)) != static_cast<char16_t>(word[i]))
                return false;
        }
        m_pos += word.size();
        return true;
    }

    static bool IsDigit(uint32_t c) { return c >= u'0' && c <= u'9'; }

    // depth counts the containers enclosing the value.
    bool Value(unsigned depth, Node& out)
    {
        if (AtEnd())
            return false;
        const uint32_t c = Peek();
        if (c == u'"')
        {
            Text text{};
            SRawString raw;
            if (!ScanString(m_text, m_pos, text, raw))
                return false;
            m_builder.String(out, std::move(text), raw);
            return true;
        }
        if (c == u'-' || IsDigit(c))
            return Number(out);
        if (c == u'[' || c == u'{')
        {
            if (depth >= JsonValue::kMaxDepth)
                return false;
            return c == u'[' ? Array(depth + 1, out) : Object(depth + 1, out);
        }
        if (TakeWord("true"))
            m_builder.Bool(out, true);
        else if (TakeWord("false"))
            m_builder.Bool(out, false);
        else if (TakeWord("null"))
            m_builder.Null(out);
        else
            return false;
        return true;
    }

    size_t SkipDigits()
    {
        const size_t start = m_pos;
        while (!AtEnd() && IsDigit(Peek()))
            ++m_pos;
        return m_pos - start;
    }

    bool Number(Node& out)
    {
        const size_t start = m_pos;
        const bool negative = Peek() == u'-';
        if (negative)
            ++m_pos;
        if (AtEnd() || !IsDigit(Peek()))
            return false;
        // A leading zero ends the integer part; a digit after it is left to the context,
        // which rejects it.
        const size_t intStart = m_pos;
        if (Peek() == u'0')
            ++m_pos;
        else
            SkipDigits();
        const size_t intEnd = m_pos;
        size_t fracStart = m_pos;
        size_t fracEnd = m_pos;
        if (!AtEnd() && Peek() == u'.')
        {
            ++m_pos;
            fracStart = m_pos;
            if (SkipDigits() == 0)
                return false;
            fracEnd = m_pos;
        }
        size_t expStart = m_pos;
        size_t expEnd = m_pos;
        bool expNegative = false;
        if (!AtEnd() && (Peek() == u'e' || Peek() == u'E'))
        {
            ++m_pos;
            if (!AtEnd() && (Peek() == u'+' || Peek() == u'-'))
                expNegative = CodeOf(m_text[m_pos++]) == u'-';
            expStart = m_pos;
            if (SkipDigits() == 0)
                return false;
            expEnd = m_pos;
        }

        // Whole numbers of up to nine digits, the bulk of telemetry, fit an Int exactly and
        // need no conversion (NarrowestKind makes the same Int of them, -0 included).
        constexpr size_t kExactDigits = 9;
        double value = 0.0;
        if (fracStart == fracEnd && expStart == expEnd && intEnd - intStart <= kExactDigits)
        {
            int32_t whole = 0;
            for (size_t i = intStart; i < intEnd; ++i)
                whole = whole * 10 + static_cast<int32_t>(CodeOf(m_text[i]) - u'0');
            m_builder.Int(out, negative ? -whole : whole);
            return true;
        }
        if (ExactDecimal(intStart, intEnd, fracStart, fracEnd, expStart, expEnd, expNegative, value))
        {
            m_builder.Number(out, negative ? -value : value);
            return true;
        }
        // The token is validated ASCII, so narrowing it is exact; from_chars rounds
        // correctly and, unlike strtod, ignores the process locale.
        std::string_view token;
        if constexpr (sizeof(Unit) == 1)
        {
            token = m_text.substr(start, m_pos - start);
        }
        else
        {
            m_number.assign(m_text.begin() + static_cast<std::ptrdiff_t>(start),
                            m_text.begin() + static_cast<std::ptrdiff_t>(m_pos));
            token = m_number;
        }
        const auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (err == std::errc::result_out_of_range)
        {
            value = OutOfRangeMagnitude(intStart, intEnd, fracStart, fracEnd, expStart, expEnd, expNegative);
            if (negative)
                value = -value;
        }
        else if (err != std::errc() || end != token.data() + token.size())
        {
            return false;
        }
        m_builder.Number(out, value);
        return true;
    }

    // Up to 15 significant digits make a whole number a double holds exactly, as is a power
    // of ten up to 1e22; one multiplication or division of the two is then rounded
    // correctly, giving the value from_chars gives. Other numbers take from_chars.
    bool ExactDecimal(size_t intStart, size_t intEnd, size_t fracStart, size_t fracEnd, size_t expStart,
                      size_t expEnd, bool expNegative, double& value) const
    {
        constexpr size_t kMaxDigits = 15;
        constexpr size_t kMaxExponentDigits = 2;
        constexpr int kMaxPower = 22;
        static constexpr double kPowers[kMaxPower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if ((intEnd - intStart) + (fracEnd - fracStart) > kMaxDigits ||
            expEnd - expStart > kMaxExponentDigits)
            return false;
        uint64_t mantissa = 0;
        for (size_t i = intStart; i < intEnd; ++i)
            mantissa = mantissa * 10 + (CodeOf(m_text[i]) - u'0');
        for (size_t i = fracStart; i < fracEnd; ++i)
            mantissa = mantissa * 10 + (CodeOf(m_text[i]) - u'0');
        int exponent = 0;
        for (size_t i = expStart; i < expEnd; ++i)
            exponent = exponent * 10 + static_cast<int>(CodeOf(m_text[i]) - u'0');
        if (expNegative)
            exponent = -exponent;
        exponent -= static_cast<int>(fracEnd - fracStart);
        if (exponent < -kMaxPower || exponent > kMaxPower)
            return false;
        const auto whole = static_cast<double>(mantissa);
        value = exponent < 0 ? whole / kPowers[-exponent] : whole * kPowers[exponent];
        return true;
    }

    // from_chars leaves the value alone when it does not fit a double. Overflow and
    // underflow are told apart by the decimal exponent of the first significant digit:
    // overflow needs it far above zero, underflow far below.
    double OutOfRangeMagnitude(size_t intStart, size_t intEnd, size_t fracStart, size_t fracEnd,
                               size_t expStart, size_t expEnd, bool expNegative) const
    {
        constexpr int64_t kExponentCap = 1'000'000'000;
        int64_t exponent = 0;
        for (size_t i = expStart; i < expEnd && exponent < kExponentCap; ++i)
            exponent = exponent * 10 + static_cast<int64_t>(CodeOf(m_text[i]) - u'0');
        if (expNegative)
            exponent = -exponent;
        int64_t leading = 0;
        bool found = false;
        for (size_t i = intStart; i < intEnd && !found; ++i)
        {
            if (CodeOf(m_text[i]) != u'0')
            {
                leading = static_cast<int64_t>(intEnd - i) - 1;
                found = true;
            }
        }
        for (size_t i = fracStart; i < fracEnd && !found; ++i)
        {
            if (CodeOf(m_text[i]) != u'0')
            {
                leading = -static_cast<int64_t>(i - fracStart) - 1;
                found = true;
            }
        }
        if (!found)
            return 0.0;
        return leading + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }

    // At the '['.
    bool Array(unsigned depth, Node& out)
    {
        ++m_pos;
        m_builder.BeginArray(out);
        bool empty = true;
        for (;;)
        {
            if (!SkipSpace())
                return false;
            if (empty && Peek() == u']')
            {
                ++m_pos;
                break;
            }
            Node element{};
            if (!Value(depth, element))
                return false;
            m_builder.Element(out, std::move(element));
            empty = false;
            if (!SkipSpace())
                return false;
            const uint32_t c = CodeOf(m_text[m_pos++]);
            if (c == u']')
                break;
            if (c != u',')
                return false;
        }
        m_builder.End(out);
        return true;
    }

    // At the '{'. A key must be a quoted string.
    bool Object(unsigned depth, Node& out)
    {
        ++m_pos;
        m_builder.BeginObject(out);
        bool empty = true;
        for (;;)
        {
            if (!SkipSpace())
                return false;
            if (empty && Peek() == u'}')
            {
                ++m_pos;
                break;
            }
            if (Peek() != u'"')
                return false;
            Text key{};
            SRawString raw;
            if (!ScanString(m_text, m_pos, key, raw) || !SkipSpace() || Peek() != u':')
                return false;
            ++m_pos;
            if (!SkipSpace())
                return false;
            Node value{};
            if (!Value(depth, value))
                return false;
            m_builder.Member(out, std::move(key), raw, std::move(value));
            empty = false;
            if (!SkipSpace())
                return false;
            const uint32_t c = CodeOf(m_text[m_pos++]);
            if (c == u'}')
                break;
            if (c != u',')
                return false;
        }
        m_builder.End(out);
        return true;
    }

    View m_text;
    Builder& m_builder;
    size_t m_pos = 0;
    std::string m_number; // scratch for the number tokens of UTF-16 text
};

} // namespace JsonSyntax
