// The text forms that CSV fields and XML leaves share: which keywords deliver a value under a
// filter, and how a received text becomes a typed element.
#include "templates/TextValue.h"

#include "TemplateTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
struct SConversionCase
{
    std::string text;
    std::string element; // as Describe writes it; "empty" when nothing is stored
    HRESULT status;
    std::vector<std::string> log;
};

void PrintTo(const SConversionCase& c, std::ostream* out)
{
    *out << '"' << c.text << '"';
}

class TextValueConversion : public ::testing::TestWithParam<SConversionCase>
{
};

// counter is the index of the slot to fill: the one-slot target takes index 0, and the counter
// moves to 1 only when a value is actually stored.
TEST_P(TextValueConversion, StoresOneTypedElement)
{
    const SConversionCase& c = GetParam();
    CDriverLog log;
    CValue target = CValue::Create();
    ASSERT_TRUE(hvMakeArray(target.Get(), HV_HVAL, 1));
    uint16_t counter = 0;
    EXPECT_EQ(TextValue::Store(target.Get(), counter, c.text, log.Logger()), c.status);
    EXPECT_EQ(counter, c.element == "empty" ? 0 : 1);
    EXPECT_EQ(Elements(target.Get()), std::vector<std::string>{c.element});
    EXPECT_EQ(log.Lines(), c.log);
}

const std::vector<std::string> kNone;

// Integers from 0 to 4294967295 become U32, negatives down to the I32 limit I32, anything beyond
// R64; a comma serves as decimal point, and surrounding blanks and a plus sign are skipped. A
// trailing "%" or a second point is tolerated, but "1e5" and a number followed by a word such as
// "12 V" keep the whole text as STR. ",;," stores nothing yet succeeds, while "%" and the empty
// text fail and log. Tests are named by row index.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextValueConversion,
    ::testing::Values(
        SConversionCase{"42", "U32:42", S_OK, kNone}, SConversionCase{"-42", "I32:-42", S_OK, kNone},
        SConversionCase{"4294967296", "R64:4294967296", S_OK, kNone},
        SConversionCase{"4294967295", "U32:4294967295", S_OK, kNone},
        SConversionCase{"-2147483649", "R64:-2147483649", S_OK, kNone},
        SConversionCase{"  +7  ", "U32:7", S_OK, kNone}, SConversionCase{"1,5", "R64:1.5", S_OK, kNone},
        SConversionCase{"-0,25 bar", "STR:-0,25 bar", S_OK, kNone},
        SConversionCase{"-0,25", "R64:-0.25", S_OK, kNone}, SConversionCase{"TRUE", "U8:1", S_OK, kNone},
        SConversionCase{"false", "U8:0", S_OK, kNone}, SConversionCase{"1e5", "STR:1e5", S_OK, kNone},
        SConversionCase{"12 V", "STR:12 V", S_OK, kNone}, SConversionCase{"12.5%", "R64:12.5", S_OK, kNone},
        SConversionCase{"1.2.3", "R64:1.2", S_OK, kNone}, SConversionCase{".5", "R64:0.5", S_OK, kNone},
        SConversionCase{",;,", "empty", S_OK, kNone},
        SConversionCase{"%", "empty", E_FAIL, {"Failed conversion of %"}},
        SConversionCase{"", "empty", E_FAIL, {"Failed conversion of "}}),
    [](const ::testing::TestParamInfo<SConversionCase>& info) { return std::to_string(info.index); });

// A counter equal to the array's size points past its one slot, so Store refuses, logs one line
// and leaves the counter at 1.
TEST(TextValue, ElementOutsideTheTargetFails)
{
    CDriverLog log;
    CValue target = CValue::Create();
    ASSERT_TRUE(hvMakeArray(target.Get(), HV_HVAL, 1));
    uint16_t counter = 1;
    EXPECT_EQ(TextValue::Store(target.Get(), counter, "5", log.Logger()), E_FAIL);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Invalid HVALUE!"});
}

TEST(TextValue, KeywordsThatDeliverAValueUnderAFilter)
{
    struct SCase
    {
        const char* keyword;
        const char* filter;
        bool captures;
    };
    // K7VAL matches in any case, Vn only in capitals with n from 1 to 49 and no leading zero. A
    // filter picks out one Vn, compared in any case, and K7VAL still delivers under a Vn filter; a
    // filter that is no Vn, K7VAL included, lets nothing through.
    const SCase cases[] = {
        {"K7VAL", "", true},  {"k7val", "", true},     {"V1", "", true},          {"V49", "", true},
        {"v1", "", false},    {"V50", "", false},      {"V01", "", false},        {"QL_OPC", "", false},
        {"V2", "V2", true},   {"V2", "v2", true},      {"V1", "V2", false},       {"K7VAL", "V2", true},
        {"V2", "xyz", false}, {"K7VAL", "xyz", false}, {"K7VAL", "K7VAL", false},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(TextValue::Captures(c.keyword, c.filter), c.captures) << c.keyword << " / " << c.filter;
}
} // namespace
