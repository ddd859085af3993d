/*
 * Converts text between UTF-8, UTF-16 and Windows-1252, compares and changes letter case of ASCII
 * text, splits ";"-separated fields, and finds or masks JSON password values. Every UTF-8 path
 * shares DecodeUtf8, which accepts only well-formed sequences: Utf8ToUtf16 turns each rejected
 * byte into U+FFFD, while IsValidUtf8 stops at the first one and jumps over ASCII runs with
 * SkipAscii. Both Windows-1252 directions use one 32-entry table for the bytes 0x80-0x9F.
 * MaskPasswordValues relies on FindPasswordValues returning ranges in ascending, non-overlapping
 * order, because it copies the gaps between them.
 */
#include "platform/Text.h"

#include <array>
#include <cstring>

namespace
{
// U+FFFD is written for each byte that starts no well-formed UTF-8 sequence and for each unpaired
// UTF-16 surrogate.
constexpr char16_t REPLACEMENT = 0xFFFD;

// Writes `cp` as one or two UTF-16 units and returns the position after them.
char16_t* WriteUtf16(char16_t* out, uint32_t cp)
{
    if (cp < 0x10000)
    {
        *out++ = static_cast<char16_t>(cp);
        return out;
    }
    // Example: U+1F600 minus 0x10000 is 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D and the
    // low unit is 0xDC00 + 0x200 = 0xDE00.
    cp -= 0x10000;
    *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
    *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return out;
}

// The range of the code point picks one to four bytes. The lead byte carries the high bits and
// each continuation byte is 0x80 plus six bits. Example: U+00E9 is below 0x800, so it gives
// 0xC0|0x03 = 0xC3 and 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80)
        out.push_back(static_cast<char>(cp));
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one well-formed UTF-8 sequence at `pos` (RFC 3629: no overlongs, no surrogates,
// nothing above U+10FFFF). Returns the length consumed, or 0 when ill-formed; on failure the
// caller skips one byte.
size_t DecodeUtf8(std::string_view s, size_t pos, uint32_t& cp)
{
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = b(pos);
    size_t len;
    uint32_t min;
    if (lead < 0x80)
    {
        cp = lead;
        return 1;
    }
    // The high bits of the lead byte give the length and its low bits the first payload bits. min
    // is the smallest code point that needs this length, so an overlong form can be rejected
    // later.
    if ((lead & 0xE0) == 0xC0)
    {
        len = 2;
        cp = lead & 0x1F;
        min = 0x80;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        len = 3;
        cp = lead & 0x0F;
        min = 0x800;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        len = 4;
        cp = lead & 0x07;
        min = 0x10000;
    }
    else
        return 0;
    // A sequence cut off by the end of the text is ill-formed.
    if (pos + len > s.size())
        return 0;
    for (size_t i = 1; i < len; ++i)
    {
        // Each following byte must have the form 10xxxxxx, and its six payload bits are shifted
        // in.
        if ((b(pos + i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(pos + i) & 0x3F);
    }
    // Example: C0 80 decodes to 0, which is below min 0x80, so the overlong NUL is rejected. ED A0
    // 80 decodes to 0xD800, a surrogate, and is rejected as well. Leads F5-F7 pass the length
    // check but always exceed 0x10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// The position of the first non-ASCII byte at or after `pos` (the size when none), read
// eight bytes at a time.
size_t SkipAscii(std::string_view s, size_t pos)
{
    // A word in which no byte has its high bit set is eight ASCII bytes. The first word that has
    // one ends the loop, and the byte loop below finds which byte it is. memcpy lets the word be
    // read from any alignment.
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    for (uint64_t word = 0; pos + sizeof word <= s.size(); pos += sizeof word)
    {
        std::memcpy(&word, s.data() + pos, sizeof word);
        if ((word & kHighBits) != 0)
            break;
    }
    // This loop also covers a tail shorter than eight bytes.
    while (pos < s.size() && static_cast<uint8_t>(s[pos]) < 0x80)
        ++pos;
    return pos;
}

// 0x80-0x9F of Windows-1252; the five undefined bytes map to the C1 control of the same value.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
} // namespace

std::u16string Utf8ToUtf16(std::string_view utf8)
{
    // No UTF-8 sequence gives more UTF-16 units than it has bytes, so the text fits in
    // utf8.size() units; ASCII, the bulk of every payload, is copied without decoding.
    std::u16string out(utf8.size(), u'\0');
    char16_t* write = out.data();
    for (size_t pos = 0; pos < utf8.size();)
    {
        const auto byte = static_cast<uint8_t>(utf8[pos]);
        if (byte < 0x80)
        {
            *write++ = byte;
            ++pos;
            continue;
        }
        uint32_t cp = 0;
        const size_t len = DecodeUtf8(utf8, pos, cp);
        // A rejected sequence gives one U+FFFD and decoding resumes at the next byte. Example: E2
        // 82 'A' becomes U+FFFD, U+FFFD, 'A', because 0x82 on its own is no lead byte.
        if (len == 0)
        {
            *write++ = REPLACEMENT;
            ++pos;
            continue;
        }
        write = WriteUtf16(write, cp);
        pos += len;
    }
    // The string shrinks to the units actually written. Example: F0 9F 98 80 uses two of its four
    // reserved units.
    out.resize(static_cast<size_t>(write - out.data()));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i)
    {
        uint32_t cp = utf16[i];
        if (cp < 0x80)
        {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        // A high surrogate followed by a low one forms one code point, and both units are
        // consumed. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF)
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        }
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = REPLACEMENT; // unpaired surrogate
        AppendUtf8(out, cp);
    }
    return out;
}

bool IsValidUtf8(std::string_view utf8)
{
    // Skipping ASCII runs and decoding one non-ASCII sequence take turns. Empty text is valid.
    for (size_t pos = SkipAscii(utf8, 0); pos < utf8.size(); pos = SkipAscii(utf8, pos))
    {
        uint32_t cp = 0;
        const size_t len = DecodeUtf8(utf8, pos, cp);
        if (len == 0)
            return false;
        pos += len;
    }
    return true;
}

char16_t Cp1252ToUnicode(uint8_t byte)
{
    // Only 0x80-0x9F differ from Latin-1; every other byte is its own code point.
    if (byte >= 0x80 && byte <= 0x9F)
        return kCp1252High[byte - 0x80];
    return byte;
}

bool UnicodeToCp1252(char16_t ch, uint8_t& byte)
{
    // Characters below 0x80 or in 0xA0-0xFF map to the same byte. Any other character is searched
    // for in the table, and its index plus 0x80 becomes the byte.
    if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF))
    {
        byte = static_cast<uint8_t>(ch);
        return true;
    }
    for (size_t i = 0; i < kCp1252High.size(); ++i)
    {
        if (kCp1252High[i] == ch)
        {
            byte = static_cast<uint8_t>(0x80 + i);
            return true;
        }
    }
    return false;
}

std::u16string Cp1252ToUtf16(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    for (char c : bytes)
        out.push_back(Cp1252ToUnicode(static_cast<uint8_t>(c)));
    return out;
}

std::string Utf16ToCp1252(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        uint8_t byte = 0;
        if (UnicodeToCp1252(text[i], byte))
            out.push_back(static_cast<char>(byte));
        else
        {
            out.push_back('?');
            // A surrogate pair is one character: one '?' for both halves.
            if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF)
                ++i;
        }
    }
    return out;
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char AsciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Bytes are compared as unsigned values after ASCII lowering, so bytes above 0x7F sort after all
// ASCII. When one text is a prefix of the other, the shorter sorts first. Example: "abc" against
// "ABD" gives -1 at 'c' < 'd'.
int CompareNoCase(std::string_view a, std::string_view b)
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
    {
        const auto x = static_cast<uint8_t>(AsciiLower(a[i]));
        const auto y = static_cast<uint8_t>(AsciiLower(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    // The size test skips the byte comparison for texts of different length.
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::string ToLowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = AsciiLower(c);
    return out;
}

std::string ToUpperAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = AsciiUpper(c);
    return out;
}

std::vector<std::string> SplitFields(std::string_view text)
{
    std::vector<std::string> fields;
    for (;;)
    {
        // The last field is the remainder after the final ';'. So "a;" gives "a" and an empty
        // field.
        const size_t separator = text.find(';');
        fields.emplace_back(text.substr(0, separator));
        if (separator == std::string_view::npos)
            return fields;
        text.remove_prefix(separator + 1);
    }
}

namespace
{
// The end of the JSON string whose opening quote is at `open`: the offset of its closing
// quote, or npos when the text ends first.
size_t StringEnd(std::string_view text, size_t open)
{
    for (size_t i = open + 1; i < text.size(); ++i)
    {
        // A backslash skips the character after it, so an escaped quote \" does not end the
        // string.
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

bool IsJsonBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
} // namespace

std::vector<STextRange> FindPasswordValues(std::string_view document)
{
    constexpr std::string_view suffix = "password";
    std::vector<STextRange> ranges;
    // The walk goes from one JSON string to the next. A string followed, after blanks, by ':' is a
    // member name.
    size_t open = document.find('"');
    while (open != std::string_view::npos)
    {
        const size_t close = StringEnd(document, open);
        if (close == std::string_view::npos)
            break;
        const std::string_view name = document.substr(open + 1, close - open - 1);
        size_t next = close + 1;
        while (next < document.size() && IsJsonBlank(document[next]))
            ++next;
        const bool isMember = next < document.size() && document[next] == ':';
        // The name must end in "password" in any letter case, e.g. "userPassword" or "PASSWORD".
        if (isMember && name.size() >= suffix.size() &&
            EqualsNoCase(name.substr(name.size() - suffix.size()), suffix))
        {
            ++next;
            while (next < document.size() && IsJsonBlank(document[next]))
                ++next;
            // Only string values are reported; a number or null after a password name is passed
            // over.
            if (next < document.size() && document[next] == '"')
            {
                const size_t end = StringEnd(document, next);
                // A value with no closing quote runs to the end of the document, so a line cut
                // short is still covered.
                const size_t stop = end == std::string_view::npos ? document.size() : end;
                // The range excludes the quotes. Example: in {"password": "x1"} the value's
                // opening quote is at 13 and its closing quote at 16, giving offset 14, length 2.
                ranges.push_back({next + 1, stop - next - 1});
                next = stop + 1;
            }
        }
        // After a member name the search resumes at its colon, or past the password value just
        // reported. After any other string it resumes right after the closing quote. It ends once
        // the text is used up.
        open =
            next < document.size() ? document.find('"', isMember ? next : close + 1) : std::string_view::npos;
    }
    return ranges;
}

std::string MaskPasswordValues(std::string_view text)
{
    std::string masked;
    size_t copied = 0;
    // The text between ranges is copied and each value is replaced by "****", so the output does
    // not show the value's length. Example: {"password": "x1"} becomes {"password": "****"}.
    for (const STextRange& range : FindPasswordValues(text))
    {
        masked.append(text.substr(copied, range.offset - copied));
        masked += "****";
        copied = range.offset + range.length;
    }
    masked.append(text.substr(copied));
    return masked;
}
