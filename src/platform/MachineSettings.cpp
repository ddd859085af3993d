/*
 * Reads named dword and text values from a file laid out like a registry export, or from the
 * system store when the path is empty. Lookup reads the whole file and scans it line by line,
 * tracking whether the current section header matches the key. It stops at the first quoted value
 * name that matches and classifies what follows the '=' into a Found. The public readers accept
 * only the expected kind and copy the value out, cutting text to maxBytes.
 */
#include "platform/MachineSettings.h"

#include "platform/File.h"
#include "platform/Text.h"

#include <string_view>

namespace
{
// Malformed marks a matching name whose value cannot be parsed, and Lookup stops there instead of
// searching further.
enum class EKind
{
    Missing,
    Dword,
    Text,
    Malformed
};

struct Found
{
    EKind kind = EKind::Missing;
    uint32_t dword = 0;
    std::string text;
};

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // Only the end strips '\r', so CRLF lines read the same as LF lines.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads a quoted text at the start of `s`; returns the rest after the closing quote.
bool Unquote(std::string_view& s, std::string& out)
{
    out.clear();
    if (s.empty() || s.front() != '"')
        return false;
    for (size_t i = 1; i < s.size(); ++i)
    {
        // A backslash takes the next character literally, so \" adds a quote; a backslash as the
        // last character is kept as itself.
        if (s[i] == '\\' && i + 1 < s.size())
            out.push_back(s[++i]);
        else if (s[i] == '"')
        {
            s.remove_prefix(i + 1);
            return true;
        }
        else
            out.push_back(s[i]);
    }
    // Without a closing quote the text is not a quoted value.
    return false;
}

bool ParseHex(std::string_view digits, uint32_t& value)
{
    // More than 8 digits cannot fit in 32 bits; for example, "75b" builds 0x7, then 0x75, then
    // 0x75b.
    if (digits.empty() || digits.size() > 8)
        return false;
    value = 0;
    for (char c : digits)
    {
        const char l = AsciiLower(c);
        uint32_t d;
        if (l >= '0' && l <= '9')
            d = static_cast<uint32_t>(l - '0');
        else if (l >= 'a' && l <= 'f')
            d = static_cast<uint32_t>(l - 'a' + 10);
        else
            return false;
        value = (value << 4) | d;
    }
    return true;
}

Found Lookup(const std::string& path, const std::string& key, const std::string& name)
{
    Found found;
    std::string content;
    if (!ReadWholeFile(path, content))
        return found;
    bool inKey = false;
    std::string_view rest(content);
    while (!rest.empty())
    {
        const size_t end = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, end));
        // The last line has no newline, so npos consumes the rest and ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[')
        {
            // Every header line resets inKey, so a value counts only under its own section; the
            // ']' test runs first and guards the substring for a lone "[" line.
            inKey = line.back() == ']' && EqualsNoCase(Trim(line.substr(1, line.size() - 2)), key);
            continue;
        }
        std::string valueName;
        // Lines outside the key, lines not starting with a quoted name, and other names are all
        // skipped.
        if (!inKey || !Unquote(line, valueName) || !EqualsNoCase(valueName, name))
            continue;
        line = Trim(line);
        if (line.empty() || line.front() != '=')
        {
            found.kind = EKind::Malformed;
            return found;
        }
        line = Trim(line.substr(1));
        constexpr std::string_view kDword = "dword:";
        // The strict '>' requires at least one digit after "dword:"; anything else must be a
        // quoted text.
        if (line.size() > kDword.size() && EqualsNoCase(line.substr(0, kDword.size()), kDword))
            found.kind = ParseHex(line.substr(kDword.size()), found.dword) ? EKind::Dword : EKind::Malformed;
        else
            found.kind = Unquote(line, found.text) ? EKind::Text : EKind::Malformed;
        return found;
    }
    return found;
}
} // namespace

bool ReadMachineDword(const std::string& key, const std::string& name, uint32_t& value)
{
    return ReadMachineDwordFrom(MachineSettingsPath(), key, name, value);
}

bool ReadMachineText(const std::string& key, const std::string& name, std::string& value, size_t maxBytes)
{
    return ReadMachineTextFrom(MachineSettingsPath(), key, name, value, maxBytes);
}

bool ReadMachineDwordFrom(const std::string& path, const std::string& key, const std::string& name,
                          uint32_t& value)
{
    if (path.empty())
        return ReadSystemDword(key, name, value);
    const Found f = Lookup(path, key, name);
    if (f.kind != EKind::Dword)
        return false;
    value = f.dword;
    return true;
}

bool ReadMachineTextFrom(const std::string& path, const std::string& key, const std::string& name,
                         std::string& value, size_t maxBytes)
{
    if (path.empty())
        return ReadSystemText(key, name, value, maxBytes);
    const Found f = Lookup(path, key, name);
    if (f.kind != EKind::Text)
        return false;
    value = f.text.substr(0, maxBytes);
    return true;
}
