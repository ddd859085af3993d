// The item-string grammar: deadband clauses, trimming, fields, validation and JSON-array items,
// and the write deadband check.
#include "mqtt/MQTTItem.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace
{
// One row of the grammar table; the deadband fields are compared only when preparation succeeds.
struct SGrammarCase
{
    const char* item;
    bool prepared;    // MQTTPrepareItem's answer
    const char* text; // the item after preparation
    uint32_t deadbandFlags;
    double fraction;
    double absolute;
    HRESULT validation;
};

// Worked rows: "(Deadband:-2.5)" drops the sign and gives an absolute 2.5. Two clauses combine
// both flags, with "10 %" giving fraction 0.10 and " 1 " giving an absolute 1. "plant/temp;J1
// (Deadband:5%)" prepares, but its raw text still fails validation.
const SGrammarCase kGrammar[] = {
    {"plant/temp;J1;V2", true, "plant/temp;J1;V2", 0, 0, 0, S_OK},
    {" \tplant/temp  ", true, "plant/temp", 0, 0, 0, S_OK},
    {"plant/temp (Deadband:5%)", true, "plant/temp", SMQTTDeadband::PERCENT, 0.05, 0, S_OK},
    {"(Deadband:-2.5)plant/temp", true, "plant/temp", SMQTTDeadband::ABSOLUTE, 0, 2.5, S_OK},
    {"plant/temp(Deadband: 1 )(Deadband:10 %)", true, "plant/temp",
     SMQTTDeadband::PERCENT | SMQTTDeadband::ABSOLUTE, 0.10, 1, S_OK},
    {"plant/temp;J1 (Deadband:5%)", true, "plant/temp;J1", SMQTTDeadband::PERCENT, 0.05, 0,
     IO_E_INVALID_ITEM},
    // A bad value is cut out, but the rest is left untrimmed and the item is refused.
    {"plant/temp (Deadband:0)", false, "plant/temp ", 0, 0, 0, IO_E_INVALID_ITEM},
    {"plant/temp (Deadband:abc)", false, "plant/temp ", 0, 0, 0, IO_E_INVALID_ITEM},
    {"plant/temp (Deadband:5x%)", false, "plant/temp ", 0, 0, 0, IO_E_INVALID_ITEM},
    // Without ")" the clause stays where it is.
    {" plant/temp (Deadband:5", false, " plant/temp (Deadband:5", 0, 0, 0, IO_E_INVALID_ITEM},
    // The marker is case-sensitive: anything else is part of the topic.
    {"plant/temp(deadband:5)", true, "plant/temp(deadband:5)", 0, 0, 0, S_OK},
    {"a;;b;", true, "a;;b;", 0, 0, 0, S_OK},
    {"", true, "", 0, 0, 0, IO_E_INVALID_ITEM},
    {"   ", true, "", 0, 0, 0, IO_E_INVALID_ITEM},
};

class ItemGrammar : public ::testing::TestWithParam<SGrammarCase>
{
};
} // namespace

// MQTTPrepareItem rewrites the string in place and fills the deadband. MQTTValidateItem is given
// the raw c.item, not the prepared text, so a row can prepare and still be refused.
TEST_P(ItemGrammar, PreparesAndValidates)
{
    const SGrammarCase& c = GetParam();
    std::string item = c.item;
    SMQTTDeadband deadband;
    EXPECT_EQ(MQTTPrepareItem(item, &deadband), c.prepared);
    EXPECT_EQ(item, c.text);
    if (c.prepared)
    {
        EXPECT_EQ(deadband.flags, c.deadbandFlags);
        EXPECT_DOUBLE_EQ(deadband.fraction, c.fraction);
        EXPECT_DOUBLE_EQ(deadband.absolute, c.absolute);
    }
    EXPECT_EQ(MQTTValidateItem(c.item), c.validation);
}

INSTANTIATE_TEST_SUITE_P(Table, ItemGrammar, ::testing::ValuesIn(kGrammar));

// Matching ignores case but takes the whole string, so a reserved name with a path after it is an
// ordinary topic.
TEST(ItemFields, ReservedNamesIgnoreCase)
{
    EXPECT_TRUE(MQTTIsReservedItem("mosqclientctrl"));
    EXPECT_TRUE(MQTTIsReservedItem("ACCEPTDEVICEENROLLMENT"));
    EXPECT_FALSE(MQTTIsReservedItem("MosqClientCtrl/x"));
}

TEST(ItemArray, OnlyNonEmptyArraysOfStringsAreItems)
{
    struct SCase
    {
        const char* item;
        HRESULT result;
        std::vector<std::string> elements;
    };
    const SCase cases[] = {
        {R"(["plant/a", "plant/b;J1;V2"])", S_OK, {"plant/a", "plant/b;J1;V2"}},
        {R"(["caf\u00e9"])", S_OK, {"caf\xc3\xa9"}},
        {"plant/temp", S_FALSE, {}},
        {"plant/temp;J1", S_FALSE, {}},
        {"12", E_FAIL, {}},
        {"true", E_FAIL, {}},
        {R"({"a":"b"})", E_FAIL, {}},
        {"[]", E_FAIL, {}},
        {R"(["a", 1])", E_FAIL, {}},
    };
    for (const SCase& c : cases)
    {
        // Seeded with "stale", so each case also proves the output is replaced, and emptied on
        // S_FALSE and E_FAIL.
        std::vector<std::string> elements{"stale"};
        EXPECT_EQ(MQTTSplitArrayItem(c.item, elements), c.result) << c.item;
        EXPECT_EQ(elements, c.elements) << c.item;
    }
}

namespace
{
// A real with the given quality, good by default.
CValue Number(double x, uint8_t quality = HV_QUALITY_GOOD)
{
    CValue value(hvCreate());
    hvSetR64(value.Get(), x);
    hvSetQuality(value.Get(), quality);
    return value;
}
} // namespace

// A percent limit is the fraction of the old value: 98 × 0.05 = 4.9, so 98→100 (change 2) is held
// and 98→104 (change 6) passes. The absolute limit of 2 holds 10→11.5 (change 1.5) and passes
// 10→7.9 (change 2.1). No flags, or a NaN on either side, passes.
TEST(WriteDeadband, PassesOnlyChangesThatReachALimit)
{
    SMQTTDeadband percent;
    percent.flags = SMQTTDeadband::PERCENT;
    percent.fraction = 0.05;
    SMQTTDeadband absolute;
    absolute.flags = SMQTTDeadband::ABSOLUTE;
    absolute.absolute = 2;
    const SMQTTDeadband none;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    struct SCase
    {
        const SMQTTDeadband& deadband;
        double old;
        double next;
        bool passes;
    };
    const SCase cases[] = {
        {percent, 98, 100, false}, // 2 < 4.9
        {percent, 98, 104, true},  // 6 >= 4.9
        {percent, 100, 95, true},  // exactly the limit passes
        {percent, 0, 0, true},     // 5 % of nothing is no limit
        {absolute, 10, 11.5, false}, {absolute, 10, 7.9, true}, {none, 1, 1, true},
        {percent, nan, 1, true},     {percent, 1, nan, true},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(c.deadband.Passes(Number(c.old).Get(), Number(c.next).Get()), c.passes)
            << c.old << " -> " << c.next;
}

// With fraction 0.5, an integer 100 against a real 100 is a change of 0 and is held, while 100→151
// changes by 51 against a limit of 50 and passes. An empty old value, a bad-quality old value and
// a text pass regardless.
TEST(WriteDeadband, QualityOrANonNumberAlwaysPassesNumbersCompareByValue)
{
    SMQTTDeadband percent;
    percent.flags = SMQTTDeadband::PERCENT;
    percent.fraction = 0.5;
    const CValue empty(hvCreate());
    CValue integer(hvCreate());
    hvSetI32(integer.Get(), 100);
    CValue text(hvCreate());
    hvSetText(text.Get(), "100");

    EXPECT_TRUE(percent.Passes(empty.Get(), Number(100).Get()));
    // An integer write against a received real is a change of nothing.
    EXPECT_FALSE(percent.Passes(Number(100).Get(), integer.Get()));
    EXPECT_FALSE(percent.Passes(integer.Get(), Number(100).Get()));
    EXPECT_TRUE(percent.Passes(integer.Get(), Number(151).Get()));
    EXPECT_TRUE(percent.Passes(Number(100, HV_QUALITY_BAD).Get(), Number(100).Get()));
    EXPECT_TRUE(percent.Passes(text.Get(), text.Get()));
    EXPECT_FALSE(percent.Passes(Number(100).Get(), Number(100).Get()));
}
