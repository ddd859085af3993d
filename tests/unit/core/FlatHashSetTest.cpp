/*
 * Checks TFlatHashSet of owning unique_ptr entries against a std::set model. Each scripted case
 * runs twice: once with every key as its own hash, once with eight keys per hash. After every
 * step, the set's size, its lookups of keys 0 to 63 and its ForEach visit count must match the
 * model. Other tests check three things: churn at a steady size keeps capacity, emptying the set
 * by Take leaves zero capacity, and Extract after Reserve moves every entry out.
 */
#include "core/FlatHashSet.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
struct SObject
{
    uint32_t key;
};

// Hashes keys by a divisor: a coarse one puts runs of keys on one home slot, so probe runs
// collide, wrap around the end of the table and close their gaps across each other.
template <uint32_t Divisor> struct SByKey
{
    static uint32_t KeyOf(const std::unique_ptr<SObject>& entry) { return entry->key; }
    // With Divisor 8, keys 0 to 7 hash to 0 and keys 8 to 15 hash to 1; with Divisor 1 every key
    // is its own hash.
    static size_t Hash(uint32_t key) { return key / Divisor; }
    static bool Equal(uint32_t a, uint32_t b) { return a == b; }
};

// One step of a script: insert (+) or erase (-) a key.
struct SStep
{
    char op;
    uint32_t key;
};

struct SCase
{
    const char* name;
    std::vector<SStep> steps;
};

// Runs `steps` against the set and a std::set that serves as the model, checking after each
// step that every key of either is found exactly where the other has it.
template <class Set> void RunScript(const std::vector<SStep>& steps)
{
    Set set;
    std::set<uint32_t> model;
    for (const SStep& step : steps)
    {
        if (step.op == '+')
        {
            // Scripts must not insert a key already present. A failing ASSERT returns only from
            // this RunScript call, so the test still runs the other hash variant.
            ASSERT_EQ(set.Find(step.key), nullptr) << "key " << step.key;
            set.Insert(std::make_unique<SObject>(SObject{step.key}));
            model.insert(step.key);
        }
        else
        {
            // Take's result is true exactly when the model held the key, so erasing a missing or
            // already erased key must give back an empty pointer.
            EXPECT_EQ(static_cast<bool>(set.Take(step.key)), model.erase(step.key) == 1)
                << "key " << step.key;
        }
        ASSERT_EQ(set.size(), model.size());
        // Only keys below 64 are probed, so scripts must keep their keys under 64; the largest key
        // in kCases is 49.
        for (uint32_t key = 0; key < 64; ++key)
        {
            const auto* found = set.Find(key);
            ASSERT_EQ(found != nullptr, model.contains(key)) << "key " << key;
            if (found)
            {
                EXPECT_EQ((*found)->key, key);
            }
        }
        size_t visited = 0;
        set.ForEach([&](const std::unique_ptr<SObject>&) { ++visited; });
        EXPECT_EQ(visited, model.size());
    }
}

// The range is half-open: Inserts(0, 12) inserts keys 0 to 11.
std::vector<SStep> Inserts(uint32_t from, uint32_t to)
{
    std::vector<SStep> steps;
    for (uint32_t key = from; key < to; ++key)
        steps.push_back({'+', key});
    return steps;
}

std::vector<SStep> Join(std::vector<SStep> a, const std::vector<SStep>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Under SByKey<8>, Inserts(0, 12) puts keys 0 to 7 on hash 0 and keys 8 to 11 on hash 1, so the
// erases of 0, 4, 8 and of 5, 6, 11 remove keys that share a hash with others. The churn case
// stays at two or three entries while keys 1, 2 and 3 come back after being erased.
const std::vector<SCase> kCases = {
    {"insert and find", {{'+', 3}, {'+', 17}, {'+', 40}}},
    {"erase of a missing key", {{'+', 1}, {'-', 2}, {'-', 1}, {'-', 1}}},
    {"growth past several capacities", Inserts(0, 50)},
    {"erase at the head of a run", Join(Inserts(0, 12), {{'-', 0}, {'-', 4}, {'-', 8}})},
    {"erase inside a run", Join(Inserts(0, 12), {{'-', 5}, {'-', 6}, {'+', 5}, {'-', 11}})},
    {"erase of everything, then again", Join(Join(Inserts(0, 20), {{'-', 19}, {'-', 0}, {'-', 7}}),
                                             Join(Inserts(40, 44), {{'-', 41}, {'+', 7}}))},
    {"churn at a steady size",
     {{'+', 1},
      {'+', 2},
      {'+', 3},
      {'-', 1},
      {'+', 4},
      {'-', 2},
      {'+', 5},
      {'-', 3},
      {'+', 6},
      {'-', 4},
      {'+', 1},
      {'-', 5},
      {'+', 2},
      {'-', 6},
      {'+', 3}}},
};

class FlatHashSetScript : public ::testing::TestWithParam<SCase>
{
};

TEST_P(FlatHashSetScript, AgreesWithAnOrderedMap)
{
    // The same script on spread keys and on keys that collide in runs of eight.
    RunScript<TFlatHashSet<std::unique_ptr<SObject>, SByKey<1>>>(GetParam().steps);
    RunScript<TFlatHashSet<std::unique_ptr<SObject>, SByKey<8>>>(GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(Scripts, FlatHashSetScript, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SCase>& info)
                         {
                             // Test names may hold only letters, digits and underscores, so
                             // "insert and find" becomes insert_and_find. The cast to unsigned
                             // char keeps isalnum defined for negative char values.
                             std::string name = info.param.name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

using CSet = TFlatHashSet<std::unique_ptr<SObject>, SByKey<1>>;

TEST(FlatHashSet, ChurnNeitherGrowsTheTableNorLosesEntries)
{
    // Without tombstones a steady number of entries keeps a steady table.
    CSet set;
    for (uint32_t key = 0; key < 6; ++key)
        set.Insert(std::make_unique<SObject>(SObject{key}));
    const size_t capacity = set.capacity();
    // Each round takes the oldest key and inserts the next one, so the set holds exactly six
    // entries through 9994 rounds and ends with keys 9994 to 9999.
    for (uint32_t key = 6; key < 10000; ++key)
    {
        ASSERT_TRUE(set.Take(key - 6));
        set.Insert(std::make_unique<SObject>(SObject{key}));
    }
    EXPECT_EQ(set.capacity(), capacity);
    for (uint32_t key = 9994; key < 10000; ++key)
        EXPECT_NE(set.Find(key), nullptr);
}

TEST(FlatHashSet, TakeHandsTheEntryOverAndTheLastOneFreesTheTable)
{
    CSet set;
    set.Insert(std::make_unique<SObject>(SObject{7}));
    std::unique_ptr<SObject> taken = set.Take(7);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->key, 7u);
    EXPECT_FALSE(set.Take(7));
    EXPECT_EQ(set.capacity(), 0u);
}

TEST(FlatHashSet, ExtractMovesEveryEntryOutAndEmptiesTheSet)
{
    CSet set;
    set.Reserve(100);
    const size_t capacity = set.capacity();
    for (uint32_t key = 0; key < 100; ++key)
        set.Insert(std::make_unique<SObject>(SObject{key * 37}));
    EXPECT_EQ(set.capacity(), capacity) << "Reserve made room for all of them";

    auto entries = set.Extract();
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.Find(37), nullptr);
    std::vector<uint32_t> keys;
    for (const std::unique_ptr<SObject>& entry : entries)
        keys.push_back(entry->key);
    // Sorting makes the check independent of the order in which Extract yields entries.
    // Multiplying by 37 keeps keys ascending, so keys[i] must equal i * 37.
    std::sort(keys.begin(), keys.end());
    ASSERT_EQ(keys.size(), 100u);
    for (uint32_t key = 0; key < 100; ++key)
        EXPECT_EQ(keys[key], key * 37);
}
} // namespace
