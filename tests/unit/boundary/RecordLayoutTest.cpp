// The records as the 32-bit host lays them out: bytes written at the host's offsets must
// read back as the right fields. Only a 32-bit build shares the host's layout (on 64-bit
// builds pointers and handles are wider and the offsets after them move).
#include "dravo/IORecords.h"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace
{
// Only a build with 4-byte pointers has the host's offsets. The tests below skip on any other
// build.
bool HostLayout()
{
    return sizeof(void*) == 4;
}

// Writes low byte first: Put16(bytes, 2, 0x1234) puts 0x34 at offset 2 and 0x12 at offset 3.
void Put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t v)
{
    bytes[offset] = static_cast<uint8_t>(v);
    bytes[offset + 1] = static_cast<uint8_t>(v >> 8);
}

// Writes four bytes, low byte first: 0x12345678 at offset 24 becomes 78 56 34 12 in bytes 24 to
// 27.
void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Cuts a pointer to 32 bits, which loses nothing when HostLayout holds, so it can be compared with
// the fields written by Put32.
uint32_t Address(const void* p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

TEST(RecordLayoutTest, RequestFieldsSitAtTheHostsOffsets)
{
    if (!HostLayout())
        GTEST_SKIP() << "pointers are " << sizeof(void*) << " bytes wide; the host's are 4";
    ASSERT_EQ(sizeof(TagRequest), 60u);
    static const char16_t device[] = u"dev";
    static const char16_t item[] = u"plant/temp";
    // Bytes the test never writes, such as 12 to 15, keep the 0xEE filler, so a field read from a
    // wrong offset would most likely show filler instead of its expected value.
    std::vector<uint8_t> bytes(60, 0xEE);
    Put16(bytes, 0, 3);
    Put16(bytes, 2, IO_OP_WRITE_VALUE);
    Put16(bytes, 4, 1);
    Put16(bytes, 6, 2);
    Put16(bytes, 8, 3);
    Put16(bytes, 10, 11);
    Put16(bytes, 16, 44);
    Put32(bytes, 20, 0x0000FF00u);
    Put32(bytes, 24, 0x12345678u);
    bytes[28] = 0xA1;
    bytes[29] = 0xA2;
    Put32(bytes, 32, 0x1000u);
    Put32(bytes, 36, 0x2000u);
    Put32(bytes, 40, 1500);
    Put32(bytes, 44, TAG_REQUEST_VALIDATED);
    Put32(bytes, 48, 0);
    Put32(bytes, 52, Address(device));
    Put32(bytes, 56, Address(item));

    TagRequest r;
    // The bytes are copied unchanged into the record, as the host would hand them over, so each
    // field must decode from exactly the offset written above.
    std::memcpy(&r, bytes.data(), sizeof r);
    EXPECT_EQ(r.version, 3);
    EXPECT_EQ(r.operation, IO_OP_WRITE_VALUE);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(r.size, 3);
    EXPECT_EQ(r.n1, 11);
    EXPECT_EQ(r.n4, 44);
    EXPECT_EQ(r.andMask, 0x0000FF00u);
    EXPECT_EQ(r.orMask, 0x12345678u);
    EXPECT_EQ(r.carried28, 0xA1);
    EXPECT_EQ(r.carried29, 0xA2);
    // The value and status pointers were written as the 32-bit addresses 0x1000 and 0x2000 and
    // must read back as those addresses.
    EXPECT_EQ(Address(r.value), 0x1000u);
    EXPECT_EQ(Address(r.status), 0x2000u);
    EXPECT_EQ(r.scan, 1500u);
    EXPECT_EQ(r.flags, TAG_REQUEST_VALIDATED);
    // Offset 48 was written as zero, so that pointer field reads back as null.
    EXPECT_EQ(r.tagObject, nullptr);
    EXPECT_EQ(r.device, device);
    EXPECT_EQ(r.item, item);
}

TEST(RecordLayoutTest, BrowserEntryIs68BytesWithTextsAtTheHostsOffsets)
{
    if (!HostLayout())
        GTEST_SKIP() << "pointers are " << sizeof(void*) << " bytes wide; the host's are 4";
    ASSERT_EQ(BROWSE_ENTRY_SIZE, 68u);
    static const char16_t name[] = u"temp";
    static const char16_t description[] = u"Temperature";
    // This test runs the other way round: it fills the record through its fields and then checks
    // the raw bytes at the host's offsets.
    BrowseEntry e{};
    e.recordSize = BROWSE_ENTRY_SIZE;
    e.kind = BROWSE_TAG;
    e.name = name;
    e.description = description;
    e.item = name;
    e.access = 2;
    e.sizeOrIndex = 7;
    std::vector<uint8_t> bytes(sizeof e);
    std::memcpy(bytes.data(), &e, sizeof e);

    // Reads four bytes as a little-endian number, starting from the highest byte: bytes 44 to 47
    // holding 02 00 00 00 give 2.
    auto at32 = [&](size_t offset)
    {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | bytes[offset + i];
        return v;
    };
    EXPECT_EQ(at32(0), 68u);
    EXPECT_EQ(at32(4), static_cast<uint32_t>(BROWSE_TAG));
    EXPECT_EQ(at32(12), Address(name));
    EXPECT_EQ(at32(20), Address(description));
    EXPECT_EQ(at32(36), Address(name));
    EXPECT_EQ(at32(44), 2u);
    EXPECT_EQ(at32(48), 7u);
}

TEST(RecordLayoutTest, ValidationRecordCarriesItsTagObjectAfterThePackedNumbers)
{
    if (!HostLayout())
        GTEST_SKIP() << "pointers are " << sizeof(void*) << " bytes wide; the host's are 4";
    // The packed record has no padding: the flags field is at 11, the object pointer at 15, four
    // bytes later, and the whole record is 19 bytes.
    EXPECT_EQ(offsetof(TagInfo, flags), 11u);
    EXPECT_EQ(offsetof(TagInfo, tagObject), 15u);
    EXPECT_EQ(sizeof(TagInfo), 19u);
}
} // namespace
