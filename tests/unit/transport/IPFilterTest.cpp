/*
 * Checks how CIPFilter parses and admits addresses. Parse takes a comma-separated list of IPv4 or
 * IPv6 patterns. Each field is a number, an inclusive range such as 5-9, or * for any value, and a
 * leading ~ makes the entry a block. Admits judges an AddressRecord built by the Addr helper. In
 * these cases the first matching entry decides. An address that matches no entry is admitted only
 * when the filter is empty or its last entry blocks.
 */
#include "transport/IPFilter.h"

#include "platform/Net.h"

#include <cstring>
#include <gtest/gtest.h>

namespace
{
// The record the socket layer makes of a numeric address.
AddressRecord Addr(const char* text)
{
    // A colon selects IPv6 parsing; the port is 0 because only the address is judged.
    const bool ipv6 = std::strchr(text, ':') != nullptr;
    SSocketAddress address;
    EXPECT_EQ(NetParseLiteral(text, ipv6, 0, &address), EParseResult::Parsed) << text;
    AddressRecord r;
    NetDecodeAddress(address, &r);
    return r;
}

struct DecisionCase
{
    const char* filter;
    const char* address;
    bool admitted;
};
} // namespace

TEST(IPFilter, Decisions)
{
    // Hex groups ignore case. A plain IPv4 entry never matches ::1, and the reverse holds too.
    const DecisionCase cases[] = {
        {"", "10.1.2.3", true},
        {"   ", "::1", true},
        {"~10.*.*.*", "10.0.0.1", false},
        {"~10.*.*.*", "11.0.0.1", true},
        {"192.168.1.*", "192.168.1.200", true},
        {"192.168.1.*", "192.168.2.1", false},
        {"192.168.1.*,~192.168.1.7", "192.168.1.7", true},
        {"192.168.1.*,~192.168.1.7", "10.0.0.1", true},
        {"~192.168.1.7,192.168.1.*", "192.168.1.7", false},
        {"~192.168.1.7,192.168.1.*", "10.0.0.1", false},
        {"~192.168.1.7,192.168.1.*", "192.168.1.8", true},
        {"10.0.0.5-9", "10.0.0.7", true},
        {"10.0.0.5-9", "10.0.0.5", true},
        {"10.0.0.5-9", "10.0.0.9", true},
        {"10.0.0.5-9", "10.0.0.10", false},
        {"10.0.0.+5-+9", "10.0.0.6", true},
        {"127.0.0.1", "::1", false},
        {"~127.0.0.1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"fe80::*", "fe80:0:0:0:0:0:0:5", true},
        {"fe80::*", "fe80:0:0:0:1:0:0:5", false},
        {"2001:db8:*:*:*:*:*:*", "2001:db8:1:2:3:4:5:6", true},
        {"2001:db8:*:*:*:*:*:*", "2001:db9::1", false},
        {"2001:DB8::a-F", "2001:db8::c", true},
        {"2001:DB8::a-F", "2001:db8::10", false},
        {"::", "::", true},
        {"  127.0.0.1,::1  ", "::1", true},
        // IPv4 callers of a dual-stack listener arrive mapped into IPv6.
        {"~127.*.*.*", "::ffff:127.0.0.1", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"10.*.*.*", "::ffff:127.0.0.1", false},
        {"::ffff:7f00:1", "::ffff:127.0.0.1", true},
        {"127.0.0.1", "::7f00:1", false},
    };
    for (const DecisionCase& c : cases)
    {
        CIPFilter filter;
        ASSERT_EQ(filter.Parse(c.filter), S_OK) << '"' << c.filter << '"';
        EXPECT_EQ(filter.Admits(Addr(c.address)), c.admitted) << c.filter << " / " << c.address;
    }
}

TEST(IPFilter, SyntaxErrors)
{
    // Spaces are allowed only around the whole list, not beside commas. Reversed ranges, values
    // too large for their field, wrong field counts, a second :: or a :: beside eight groups, a
    // stray colon, and five IPv4 fields all fail.
    for (const char* text :
         {"10.0.0.1-", "300.1.1.1", "10.0.0", "10.0.0.1, 10.0.0.2", "10.0.0.9-5", "10.0.0.1,", "~",
          "10.0.0.1x", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3", "1:2:3:4::5:6:7:8", "10000::1", ":1",
          "1:", "a-1::", "10.0.0.1 ,10.0.0.2", "*.*.*.*.*"})
    {
        CIPFilter filter;
        EXPECT_EQ(filter.Parse(text), E_FAIL) << '"' << text << '"';
    }
}

TEST(IPFilter, EntryShapes)
{
    CIPFilter filter;
    // The IPv4 entry records the block flag, the 3-4 range and a wildcard. In the IPv6 entry, ::
    // fills groups 1 to 6 with zero and no wildcard, which the zero sums check.
    ASSERT_EQ(filter.Parse("~1.2.3-4.*,fe80::9"), S_OK);
    ASSERT_EQ(filter.Entries().size(), 2u);
    const IpFilterEntry& v4 = filter.Entries()[0];
    EXPECT_EQ(v4.block, 1);
    EXPECT_EQ(v4.isIPv6, 0);
    EXPECT_EQ(v4.ranges[2].low, 3);
    EXPECT_EQ(v4.ranges[2].high, 4);
    EXPECT_EQ(v4.ranges[3].any, 1);
    const IpFilterEntry& v6 = filter.Entries()[1];
    EXPECT_EQ(v6.isIPv6, 1);
    EXPECT_EQ(v6.ranges[0].low, 0xfe80);
    for (int i = 1; i < 7; ++i)
        EXPECT_EQ(v6.ranges[i].any + v6.ranges[i].low + v6.ranges[i].high, 0) << i;
    EXPECT_EQ(v6.ranges[7].low, 9);
}
