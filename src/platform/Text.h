// Text conversions and comparisons. Narrow text is UTF-8; wide text is UTF-16.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Invalid input never fails: ill-formed sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Strict check: true when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view utf8);

// Windows-1252: every byte maps to a code point (the five undefined bytes map to the
// C1 control of the same value, as the Windows conversion does).
char16_t Cp1252ToUnicode(uint8_t byte);
// Returns false when the code point has no Windows-1252 byte.
bool UnicodeToCp1252(char16_t ch, uint8_t& byte);
std::u16string Cp1252ToUtf16(std::string_view bytes);
// Unmappable characters become '?'.
std::string Utf16ToCp1252(std::u16string_view text);

// ASCII case-insensitive comparison (other bytes compare as they are).
char AsciiLower(char c);
char AsciiUpper(char c);
int CompareNoCase(std::string_view a, std::string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

struct LessNoCase
{
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
};

// The fields of a ";"-separated text: item strings, CSV payloads and agent commands. Every
// ";" ends a field, so empty fields are kept ("a;;b" gives three, "" gives one empty field);
// there is no quoting.
std::vector<std::string> SplitFields(std::string_view text);

// Where a JSON text holds passwords: the bytes of every string value of a member whose name
// ends in "password" (letter case ignored), as offset and length. Not a JSON parser: it
// also finds them in a document that is cut short or not quite valid, which is what a log
// line of a refused command may hold.
struct STextRange
{
    size_t offset = 0;
    size_t length = 0;
};
std::vector<STextRange> FindPasswordValues(std::string_view json);
// `text` with every password value replaced by "****", for log lines and traces.
std::string MaskPasswordValues(std::string_view text);
