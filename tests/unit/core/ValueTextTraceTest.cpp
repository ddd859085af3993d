/*
 * Checks the address notation for requests, tags and subscriptions, the operation names, and the
 * lines that CIOTrace writes to the log. The address tests call the text functions directly. The
 * trace tests route a CLogCapture's globals into a TIOApi owner, build a CIOTrace for a request
 * and call Finish with a status and a duration. They then read back the new TAG lines from the
 * capture's log file. Reads are marked with <==, writes with ==>, and the duration is printed with
 * three decimals.
 */
#include "LoggerTestSupport.h"
#include "ValueTestSupport.h"
#include "core/IOTrace.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// A value stamped on a fixed past day, so its text does not depend on today.
void Stamp(HVALUE v)
{
    // Milliseconds are zero, so StampText has no fractional part.
    TIMEX x{2020, 1, 2, 3, 4, 5, 0, 0, 0};
    TIME t{};
    hvTimeXToTime(&x, &t);
    hvSetTimestampTime(v, &t);
}
constexpr const char* StampText = "(2020.01.02 03:04:05) ";

// Every field not set here stays zero from value-initialisation, so pointers such as device, item
// and tagObject start null.
TagRequest Request(uint16_t operation, uint16_t n1, uint16_t n2, uint16_t n3, uint16_t n4)
{
    TagRequest r{};
    r.version = TAG_REQUEST_VERSION_CURRENT;
    r.operation = operation;
    r.n1 = n1;
    r.n2 = n2;
    r.n3 = n3;
    r.n4 = n4;
    return r;
}

TEST(RequestAddressTest, Notation)
{
    struct SCase
    {
        const char* expected;
        TagRequest request;
        const char16_t* device;
        const char16_t* item;
    };
    TagRequest block = Request(IO_OP_READ_BLOCK, 1, 0, 0, 0);
    block.size = 10;
    TagRequest element = Request(IO_OP_WRITE_BLOCK_ELEMENT, 1, 0, 0, 0);
    element.size = 10;
    element.first = 3;
    TagRequest masked = Request(IO_OP_MASK_WRITE_BLOCK_ELEMENT, 1, 2, 3, 4);
    masked.size = 4;
    masked.first = 1;
    masked.andMask = 0xFF;
    masked.orMask = 0x1;
    // The numeric parts print as four dotted decimals. A device goes in braces and an item in
    // quotes, and the numbers follow the item only when one of them is non-zero. Empty device and
    // item texts count as absent, while a device alone still shows ''. Block operations add
    // [size], element operations add .first, and masked writes add both masks in four hex digits.
    const SCase cases[] = {
        {"1.2.3.4", Request(IO_OP_READ_VALUE, 1, 2, 3, 4), nullptr, nullptr},
        {"0.0.0.0", Request(IO_OP_READ_VALUE, 0, 0, 0, 0), u"", u""},
        {"65535.0.0.0", Request(IO_OP_READ_VALUE, 0xFFFF, 0, 0, 0), nullptr, nullptr},
        {"'a/b'", Request(IO_OP_READ_VALUE, 0, 0, 0, 0), nullptr, u"a/b"},
        {"'a/b'0.0.0.7", Request(IO_OP_READ_VALUE, 0, 0, 0, 7), nullptr, u"a/b"},
        {"{dev}''", Request(IO_OP_READ_VALUE, 0, 0, 0, 0), u"dev", nullptr},
        {"{dev}'t\u00e9'", Request(IO_OP_READ_VALUE, 0, 0, 0, 0), u"dev", u"t\u00e9"},
        {"1.0.0.0[10]", block, nullptr, nullptr},
        {"1.0.0.0[10].3", element, nullptr, nullptr},
        {"1.2.3.4[4].1;and=00FF;or=0001", masked, nullptr, nullptr},
    };
    // Each case is taken by copy so device and item can be set on a request that the const array
    // holds.
    for (SCase c : cases)
    {
        c.request.device = c.device;
        c.request.item = c.item;
        EXPECT_EQ(c.expected, RequestAddressText(c.request));
    }

    TagRequest withObject = Request(IO_OP_READ_VALUE, 1, 0, 0, 0);
    int object = 0;
    // Only the address is used here: the expected text prints the same pointer after .Blob: with
    // %p.
    withObject.tagObject = reinterpret_cast<IIOUnknown*>(&object);
    char expected[64];
    std::snprintf(expected, sizeof(expected), "1.0.0.0.Blob:%p", static_cast<void*>(&object));
    EXPECT_EQ(expected, RequestAddressText(withObject));
}

TEST(RequestAddressTest, ValidatedTagsAndSubscriptions)
{
    // A TagInfo of size 1 prints no [size], and size 8 adds [8]. A subscription with an empty
    // device and size 0 shows only the quoted item.
    TagInfo info{};
    info.n1 = 2;
    info.size = 1;
    EXPECT_EQ("{d}'i'2.0.0.0", TagAddressText(u"d", u"i", info));
    info.size = 8;
    EXPECT_EQ("{d}'i'2.0.0.0[8]", TagAddressText(u"d", u"i", info));
    EXPECT_EQ("'topic/x'", SubscriptionAddressText("", "topic/x", STagAddress{}, 0));
    EXPECT_EQ("{dev}'x'[3]", SubscriptionAddressText("dev", "x", STagAddress{}, 3));
}

TEST(RequestAddressTest, OperationNames)
{
    EXPECT_STREQ("ReadValue", OperationName(IO_OP_READ_VALUE));
    EXPECT_STREQ("MaskWriteBlockElement", OperationName(IO_OP_MASK_WRITE_BLOCK_ELEMENT));
    // A code without a name gives nullptr, not a placeholder text.
    EXPECT_EQ(nullptr, OperationName(99));
}

class IOTraceTest : public ::testing::Test
{
protected:
    // Returns only the lines added since the previous call. Each call reads the whole file again
    // and skips the m_seen TAG lines that earlier calls already returned.
    std::vector<std::string> Trace(const TagRequest& request, HRESULT status, double seconds)
    {
        CIOTrace trace(&m_owner, request);
        trace.Finish(status, seconds);
        std::vector<std::string> lines = m_log.Messages("TAG");
        std::vector<std::string> fresh(lines.begin() + long(m_seen), lines.end());
        m_seen = lines.size();
        return fresh;
    }

    // Declared before m_owner, which is built from its globals. Members are initialised in
    // declaration order, so swapping the two would hand m_owner globals that do not exist yet.
    CLogCapture m_log;
    TIOApi m_owner{m_log.Globals()};
    size_t m_seen = 0;
};

TEST_F(IOTraceTest, RequestTextNamesTheOperationAndTheWrittenValue)
{
    TagRequest read = Request(IO_OP_READ_VALUE, 1, 2, 3, 4);
    EXPECT_EQ("Tag(1.2.3.4).ReadValue", CIOTrace(&m_owner, read).RequestText());
    TagRequest unknown = Request(64, 1, 2, 3, 4);
    // An unnamed operation shows its code in decimal and in four hex digits.
    EXPECT_EQ("Tag(1.2.3.4).<unknown driver service(64,0040)>", CIOTrace(&m_owner, unknown).RequestText());
    Value v;
    hvSetI32(v, 7);
    Stamp(v);
    TagRequest write = Request(IO_OP_WRITE_VALUE, 1, 2, 3, 4);
    write.value = v;
    // A write's request text carries the value it writes, prefix included.
    EXPECT_EQ(std::string("Tag(1.2.3.4).WriteValue ") + StampText + "7",
              CIOTrace(&m_owner, write).RequestText());
}

TEST_F(IOTraceTest, ReadsAndTheirErrors)
{
    Value v;
    hvSetR64(v, 2.5);
    Stamp(v);
    TagRequest read = Request(IO_OP_READ_VALUE, 1, 2, 3, 4);
    read.value = v;
    // 0.0123 s prints as 0.012. On failure the value is replaced by ERROR and the HRESULT in eight
    // hex digits.
    EXPECT_EQ(
        std::vector<std::string>{std::string("<== (0.012) Tag(1.2.3.4).ReadValue = ") + StampText + "2.5"},
        Trace(read, S_OK, 0.0123));
    EXPECT_EQ(std::vector<std::string>{"<== (1.500) Tag(1.2.3.4).ReadValue = ERROR (hr=80004005)"},
              Trace(read, E_FAIL, 1.5));

    // An n1 of 0xFFFF makes the read a framework read. At 0.01 s it leaves no line and at 0.1 s it
    // leaves one, so such reads are logged only past some duration between the two.
    TagRequest framework = Request(IO_OP_READ_VALUE, 0xFFFF, 0, 0, 0);
    framework.value = v;
    EXPECT_TRUE(Trace(framework, S_OK, 0.01).empty()) << "a quick framework read leaves no line";
    EXPECT_EQ(1u, Trace(framework, S_OK, 0.1).size());
}

TEST_F(IOTraceTest, ListReads)
{
    Value list;
    hvMakeList(list, 3);
    TagRequest read = Request(IO_OP_READ_VALUE, 0xFFFF, 0, 5, 0);
    read.value = list;
    // The 3 given to hvMakeList is not a count of entries: with nothing appended, the read leaves
    // no line.
    EXPECT_TRUE(Trace(read, S_OK, 0).empty()) << "an empty list leaves no line";

    Value entry;
    Stamp(entry);
    hvSetText(entry, "e0");
    hvListAppend(list, entry);
    // A single entry is printed on the read line itself, after list(1).
    EXPECT_EQ(std::vector<std::string>{std::string("<== (0.000) Tag(65535.0.5.0).ReadValue = list(1) ") +
                                       StampText + "'e0'"},
              Trace(read, S_OK, 0));

    hvSetText(entry, "e1");
    hvListAppend(list, entry);
    // From two entries on, the read line ends at list(n), and each entry follows on its own line
    // after "    - list[i]".
    EXPECT_EQ((std::vector<std::string>{"<== (0.000) Tag(65535.0.5.0).ReadValue = list(2)",
                                        std::string("    - list[0] ") + StampText + "'e0'",
                                        std::string("    - list[1] ") + StampText + "'e1'"}),
              Trace(read, S_OK, 0));
}

TEST_F(IOTraceTest, WritesWithAndWithoutStatusText)
{
    Value v, status;
    hvSetI32(v, 7);
    Stamp(v);
    TagRequest write = Request(IO_OP_WRITE_VALUE, 1, 0, 0, 0);
    write.value = v;
    const std::string head = std::string("Tag(1.0.0.0).WriteValue ") + StampText + "7";
    write.status = status; // null-typed: no status text
    // A null-typed status adds nothing after SUCCESS or after the ERROR code.
    EXPECT_EQ(std::vector<std::string>{"==> (0.000) " + head + " = SUCCESS"}, Trace(write, S_OK, 0));
    EXPECT_EQ(std::vector<std::string>{"==> (0.000) " + head + " = ERROR (hr=8004E012)"},
              Trace(write, IO_E_NOT_CONNECTED, 0));

    hvSetText(status, "done");
    Stamp(status);
    // Once status holds a value, it is appended in parentheses after the outcome, on success and
    // on error alike.
    EXPECT_EQ(
        std::vector<std::string>{"==> (0.000) " + head + " = SUCCESS (status = " + StampText + "'done')"},
        Trace(write, S_OK, 0));
    EXPECT_EQ(std::vector<std::string>{"==> (2.000) " + head +
                                       " = ERROR (hr=80070057) (status = " + StampText + "'done')"},
              Trace(write, E_INVALIDARG, 2));
}
} // namespace
