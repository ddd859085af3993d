/*
 * Parses a filter list such as "~10.*.*.*,192.168.1-20.*" into entries and decides whether a
 * caller's address is admitted. Each comma-separated entry is four decimal octets or eight
 * hexadecimal groups with optional :: compression; each element is a number, a range or *, and a
 * leading ~ makes the entry a blocking one. Admits tries the entries in order and the first match
 * decides. An address that matches no entry is admitted only when the list is empty or its last
 * entry blocks. IPv4 entries also match IPv4-mapped IPv6 callers.
 */
#include "transport/IPFilter.h"

#include "platform/Net.h"
#include "platform/PatternMatcher.h"

#include <algorithm>
#include <new>

namespace
{
// One octet or group: "*", a range "a-b" or a single number. The range is tried before the
// single number so that "5-9" is not read as "5" followed by junk.
constexpr std::string_view kDecimalElement = "*|#-#|#";
constexpr std::string_view kHexElement = "*|$-$|$";

// Reads one element at `pos`; false on a syntax error.
bool ReadElement(std::string_view text, size_t& pos, bool hex, IpFilterRange& range)
{
    SPatternField fields[2];
    // Each value is capped at 255 for an octet and 0xFFFF for a group.
    fields[0].max = fields[1].max = hex ? 0xFFFF : 255;
    const int used =
        CPatternMatcher::MatchPrefix(text.substr(pos), hex ? kHexElement : kDecimalElement, fields);
    if (used <= 0)
        return false;
    pos += size_t(used);
    // The * alternative captures no number, so an unset first field means any value.
    if (!fields[0].set)
    {
        range = IpFilterRange{1, 0, 0};
        return true;
    }
    const uint32_t low = fields[0].value;
    const uint32_t high = fields[1].set ? fields[1].value : low;
    // A reversed range such as 20-10 is a syntax error; 10-20 gives 10 to 20, and a single 7 gives
    // 7 to 7.
    if (high < low)
        return false;
    range = IpFilterRange{0, uint16_t(low), uint16_t(high)};
    return true;
}

bool AtEntryEnd(std::string_view text, size_t pos)
{
    return pos == text.size() || text[pos] == ',';
}

bool ParseIPv4(std::string_view text, size_t& pos, IpFilterEntry& entry)
{
    // Works on a copy of the position and stores it only on success, so Parse can retry the same
    // text as IPv6 after an IPv4 failure.
    size_t p = pos;
    for (int i = 0; i < 4; ++i)
    {
        if (i > 0)
        {
            if (p >= text.size() || text[p] != '.')
                return false;
            ++p;
        }
        if (!ReadElement(text, p, false, entry.ranges[i]))
            return false;
    }
    if (!AtEntryEnd(text, p))
        return false;
    entry.isIPv6 = 0;
    pos = p;
    return true;
}

bool ParseIPv6(std::string_view text, size_t& pos, IpFilterEntry& entry)
{
    IpFilterRange head[8], tail[8];
    int headCount = 0, tailCount = 0;
    bool compressed = false;
    size_t p = pos;
    auto isDoubleColon = [&](size_t at)
    { return at + 1 < text.size() && text[at] == ':' && text[at + 1] == ':'; };

    // Groups before :: go to head and those after it to tail, which is later placed against the
    // right end: fe80::1 gives fe80 in group 0, 1 in group 7 and zeros between.
    if (isDoubleColon(p))
    {
        compressed = true;
        p += 2;
    }
    while (!AtEntryEnd(text, p))
    {
        int& count = compressed ? tailCount : headCount;
        // No more than eight groups are read in all.
        if (headCount + tailCount == 8)
            return false;
        if (!ReadElement(text, p, true, compressed ? tail[count] : head[count]))
            return false;
        ++count;
        if (AtEntryEnd(text, p))
            break;
        if (isDoubleColon(p))
        {
            if (compressed)
                return false;
            compressed = true;
            p += 2;
            continue;
        }
        if (text[p] != ':')
            return false;
        ++p;
        if (AtEntryEnd(text, p))
            return false; // a single ':' must be followed by a group
    }
    const int written = headCount + tailCount;
    // With :: fewer than eight groups must be written, since :: stands for at least one zero
    // group; without it exactly eight are needed.
    if (compressed ? written >= 8 : written != 8)
        return false;
    entry.isIPv6 = 1;
    // Groups left out by :: match only zero.
    for (int i = 0; i < 8; ++i)
        entry.ranges[i] = IpFilterRange{0, 0, 0};
    for (int i = 0; i < headCount; ++i)
        entry.ranges[i] = head[i];
    for (int i = 0; i < tailCount; ++i)
        entry.ranges[8 - tailCount + i] = tail[i];
    pos = p;
    return true;
}

bool InRange(const IpFilterRange& r, uint32_t v)
{
    return r.any || (v >= r.low && v <= r.high);
}

// A dual-stack listener sees IPv4 callers as ::ffff:a.b.c.d; such a caller is the IPv4
// address for the IPv4 entries.
bool IsIPv4Mapped(const AddressRecord& address)
{
    return address.isIPv6 && address.ipv6[0] == 0 && address.ipv6[1] == 0 && address.ipv6[2] == 0 &&
           address.ipv6[3] == 0 && address.ipv6[4] == 0 && address.ipv6[5] == 0xFFFF;
}

bool Matches(const IpFilterEntry& e, const AddressRecord& address)
{
    if (e.isIPv6)
    {
        // An IPv6 entry never matches an IPv4 caller.
        if (!address.isIPv6)
            return false;
        for (int i = 0; i < 8; ++i)
        {
            if (!InRange(e.ranges[i], address.ipv6[i]))
                return false;
        }
        return true;
    }
    uint8_t ipv4[4] = {};
    if (!address.isIPv6)
    {
        std::copy(address.ipv4, address.ipv4 + 4, ipv4);
    }
    else if (IsIPv4Mapped(address))
    {
        ipv4[0] = uint8_t(address.ipv6[6] >> 8);
        ipv4[1] = uint8_t(address.ipv6[6]);
        ipv4[2] = uint8_t(address.ipv6[7] >> 8);
        ipv4[3] = uint8_t(address.ipv6[7]);
    }
    else
    {
        // Any other IPv6 caller is out of reach of IPv4 entries.
        return false;
    }
    for (int i = 0; i < 4; ++i)
    {
        if (!InRange(e.ranges[i], ipv4[i]))
            return false;
    }
    return true;
}
} // namespace

HRESULT CIPFilter::Parse(std::string_view text)
{
    // Entries are cleared first, so an empty or all-space text leaves a filter that admits
    // everything; only spaces at the two ends are trimmed.
    m_entries.clear();
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    if (text.empty())
        return S_OK;
    size_t pos = 0;
    try
    {
        for (;;)
        {
            IpFilterEntry entry;
            // pos is inside the text here: the first pass starts at 0 in a non-empty text, and
            // later passes follow a comma that is not the last character.
            if (text[pos] == '~')
            {
                entry.block = 1;
                ++pos;
            }
            if (!ParseIPv4(text, pos, entry) && !ParseIPv6(text, pos, entry))
                return E_FAIL;
            m_entries.push_back(entry);
            if (pos == text.size())
                return S_OK;
            ++pos; // the comma
            if (pos == text.size())
                return E_FAIL;
        }
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

bool CIPFilter::Admits(const SSocketAddress& address) const
{
    AddressRecord record;
    NetDecodeAddress(address, &record);
    // An address of neither family matches no entry, so it is decided the way an unmatched address
    // is.
    if (!record.isIPv6 && !NetIsIPv4(address))
        return m_entries.empty() || m_entries.back().block != 0;
    return Admits(record);
}

bool CIPFilter::Admits(const AddressRecord& address) const
{
    if (m_entries.empty())
        return true;
    for (const IpFilterEntry& e : m_entries)
    {
        if (Matches(e, address))
            return e.block == 0;
    }
    // With no match, a list that ends in a blocking entry reads as "block these, admit the rest",
    // and any other list as "admit only these".
    return m_entries.back().block != 0;
}
