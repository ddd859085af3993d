// Lists and numbered properties.
#include "ValueTestSupport.h"

// Each appended item carries its own payload, timestamp and quality, so the read-back loop can
// check that all three survive the copy and that iteration follows append order.
TEST(ValueList, AppendKeepsCopiesInOrder)
{
    CHeld list, item;
    ASSERT_TRUE(hvMakeList(list, 4));
    EXPECT_EQ(hvGetType(list), HV_LIST);
    EXPECT_EQ(hvGetListCount(list), 0);
    uintptr_t pos = 0;
    // An empty list has no first entry, and hvListFirst still leaves pos at zero.
    EXPECT_EQ(hvListFirst(list, &pos), nullptr);
    for (int32_t i = 0; i < 3; ++i)
    {
        hvSetI32(item, i * 10);
        hvSetTimestamp(item, i);
        hvSetQuality(item, static_cast<uint8_t>(i));
        ASSERT_TRUE(hvListAppend(list, item));
    }
    hvSetI32(item, 99); // the list holds copies
    EXPECT_EQ(hvGetListCount(list), 3);
    EXPECT_EQ(hvGetCount(list), 3);
    int32_t expected = 0;
    int seen = 0;
    // Each pass advances expected by 10 and seen by 1, matching i * 10 and i from the append loop;
    // the entries are borrowed from the list and are not wrapped for release.
    for (HVALUE e = hvListFirst(list, &pos); e; e = hvListNext(list, &pos), expected += 10, ++seen)
    {
        int32_t x = -1;
        ASSERT_TRUE(hvGetI32(e, &x));
        EXPECT_EQ(x, expected);
        EXPECT_EQ(hvGetQuality(e), seen);
        double ts = -1;
        hvGetTimestamp(e, &ts);
        EXPECT_EQ(ts, seen);
    }
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(hvListNext(list, &pos), nullptr); // stays at the end
    // First restarts whatever the position held.
    ASSERT_NE(hvListFirst(list, &pos), nullptr);
}

// Builds list = [inner, copy of list], where inner = ["leaf"], to show nesting and that an append
// takes its copy before the list grows.
TEST(ValueList, ListsNestAndAppendingAListToItselfCopiesIt)
{
    CHeld list, inner;
    hvMakeList(list, 0);
    hvMakeList(inner, 0);
    CHeld text;
    hvSetText(text, "leaf");
    hvListAppend(inner, text);
    ASSERT_TRUE(hvListAppend(list, inner));
    // The copy of list is taken while it holds only inner, so the new second entry has one entry
    // and does not contain itself.
    ASSERT_TRUE(hvListAppend(list, list));
    EXPECT_EQ(hvGetListCount(list), 2);
    uintptr_t pos = 0;
    HVALUE first = hvListFirst(list, &pos);
    HVALUE second = hvListNext(list, &pos);
    EXPECT_EQ(hvGetListCount(first), 1);
    EXPECT_EQ(hvGetListCount(second), 1); // the copy was taken before the append
    uintptr_t p2 = 0;
    EXPECT_EQ(TextOf(hvListFirst(first, &p2)), "leaf");
}

// A scalar acts as a one-entry list of itself for counting and iteration, while hvGetCount reports
// 0 because it counts only real lists and arrays.
TEST(ValueList, AnyOtherValueReadsAsAListOfItself)
{
    CHeld v;
    hvSetR32(v, 1.5f);
    EXPECT_EQ(hvGetListCount(v), 1);
    EXPECT_EQ(hvGetCount(v), 0);
    uintptr_t pos = 0;
    EXPECT_EQ(hvListFirst(v, &pos), v.get());
    EXPECT_EQ(hvListNext(v, &pos), nullptr);
    // Putting pos back to 0 by hand makes hvListNext return the value itself again, since
    // iteration depends only on the position value.
    pos = 0;
    EXPECT_EQ(hvListNext(v, &pos), v.get());
    EXPECT_FALSE(hvListAppend(v, v)); // appending needs a real list
}

// List counts are 16-bit, so 65535 entries fill the list and the next append is refused without
// changing the count.
TEST(ValueList, HoldsAtMost65535Entries)
{
    CHeld list, item;
    hvMakeList(list, 0);
    for (int i = 0; i < 65535; ++i)
        ASSERT_TRUE(hvListAppend(list, item));
    EXPECT_FALSE(hvListAppend(list, item));
    EXPECT_EQ(hvGetListCount(list), 65535);
}

// Ids are set out of order, 138 before 5, to show the property list stays sorted by id, so
// hvGetPropertyId enumerates 5 then 138.
TEST(ValueProperty, SetGetReplaceRemove)
{
    CHeld v, number, text;
    hvSetU16(number, 17);
    hvSetText(text, "t");
    EXPECT_EQ(hvGetProperty(v, 138), nullptr);
    ASSERT_TRUE(hvSetProperty(v, 138, number));
    ASSERT_TRUE(hvSetProperty(v, 5, text));
    hvSetU16(number, 18); // stored as a copy
    {
        CHeld p(hvGetProperty(v, 138));
        uint16_t x = 0;
        ASSERT_TRUE(hvGetU16(p, &x));
        EXPECT_EQ(x, 17);
    }
    ASSERT_EQ(hvGetPropertyCount(v), 2);
    uint16_t id = 0;
    ASSERT_TRUE(hvGetPropertyId(v, 0, &id));
    EXPECT_EQ(id, 5);
    ASSERT_TRUE(hvGetPropertyId(v, 1, &id));
    EXPECT_EQ(id, 138);
    // Index 2 is past the two stored properties.
    EXPECT_FALSE(hvGetPropertyId(v, 2, &id));

    // Setting an existing id replaces its value; the count stays 2 and the new copy reads 18.
    ASSERT_TRUE(hvSetProperty(v, 138, number));
    CHeld replaced(hvGetProperty(v, 138));
    uint16_t x = 0;
    hvGetU16(replaced, &x);
    EXPECT_EQ(x, 18);
    EXPECT_EQ(hvGetPropertyCount(v), 2);

    // A null value removes the property, leaving only id 5.
    ASSERT_TRUE(hvSetProperty(v, 138, nullptr));
    EXPECT_EQ(hvGetProperty(v, 138), nullptr);
    EXPECT_EQ(hvGetPropertyCount(v), 1);
    EXPECT_TRUE(hvSetProperty(v, 999, nullptr)); // removing an absent property is fine
    // The payload does not touch properties.
    hvSetI32(v, 1);
    hvClear(v);
    EXPECT_EQ(hvGetPropertyCount(v), 1);
}

// Appending v to a list clones it together with its properties, and hvCopy copies them too.
TEST(ValueProperty, CopiesCarryProperties)
{
    CHeld v, tag, list;
    hvSetU16(tag, 3);
    hvSetProperty(v, 138, tag);
    hvMakeList(list, 0);
    hvListAppend(list, v);
    uintptr_t pos = 0;
    CHeld p(hvGetProperty(hvListFirst(list, &pos), 138));
    EXPECT_NE(p.get(), nullptr);
    CHeld copy;
    hvCopy(copy, v);
    ExpectSameValue(v, copy);
}

// A plain number is held in the property list itself, a plain text in a block of its own,
// anything more as a record: all read back alike and survive copies and serialisation.
TEST(ValueProperty, NumbersTextsAndRecordsReadBackAlike)
{
    // The set covers each number type, a number with a timestamp, one with an explicit quality,
    // one with a property of its own, and texts that are plain, empty, hold a zero byte or carry a
    // timestamp.
    CHeld v, i8, u16, i32, u32, r32, r64, stamped, bad, withProperty, text, emptyText, binaryText,
        stampedText;
    hvSetI8(i8, -5);
    hvSetU16(u16, 65535);
    hvSetI32(i32, -2000000000);
    hvSetU32(u32, 4000000000u);
    hvSetR32(r32, 1.5f);
    hvSetR64(r64, -0.25);
    hvSetI32(stamped, 7);
    hvSetTimestamp(stamped, 1700000000.5);
    hvSetI32(bad, 8);
    hvSetQuality(bad, 0);
    hvSetI32(withProperty, 9);
    hvSetProperty(withProperty, 1, u16);
    hvSetText(text, "plant/temp");
    hvSetText(emptyText, "");
    // The length-taking setter keeps the embedded zero byte, so the stored text is three bytes
    // long.
    hvSetTextN(binaryText, "a\0b", 3);
    hvSetText(stampedText, "stamped");
    hvSetTimestamp(stampedText, 1700000000.5);
    const HVALUE properties[] = {i8,  u16,          i32,  u32,       r32,        r64,        stamped,
                                 bad, withProperty, text, emptyText, binaryText, stampedText};
    // Ids 100 to 112 follow array order, so the read-back loop can pair each property with its
    // source by the same counter.
    uint16_t id = 100;
    for (HVALUE property : properties)
        ASSERT_TRUE(hvSetProperty(v, id++, property));

    id = 100;
    for (HVALUE property : properties)
    {
        CHeld stored(hvGetProperty(v, id));
        ExpectSameValue(property, stored, "property " + std::to_string(id++));
    }
    CHeld copy(hvDuplicate(v)), restored;
    ExpectSameValue(v, copy);
    // The serialised bytes must decode back to an equal value, properties included.
    const std::vector<uint8_t> bytes = Serialized(v);
    ASSERT_TRUE(hvDeserialize(restored, bytes.data(), static_cast<uint32_t>(bytes.size())));
    ExpectSameValue(v, restored);

    // A number read back is a copy: only a new Set changes the property.
    CHeld read(hvGetProperty(v, 101));
    // Changing the returned copy leaves property 101, the U16 65535, untouched.
    hvSetU16(read, 1);
    CHeld again(hvGetProperty(v, 101));
    uint16_t number = 0;
    ASSERT_TRUE(hvGetU16(again, &number));
    EXPECT_EQ(number, 65535);
    // So is a text, and the value it was set from stays the caller's.
    CHeld readText(hvGetProperty(v, 109));
    hvSetText(readText, "changed");
    // Changing the source value afterwards does not reach the property either, since hvSetProperty
    // stored its own copy.
    hvSetText(text, "changed too");
    CHeld textAgain(hvGetProperty(v, 109));
    EXPECT_EQ(TextOf(textAgain), "plant/temp");
}
