/*
 * Tests CBuffer, a byte buffer that starts with 1024 bytes of inline storage and moves to heap
 * storage when more is needed. On the heap it grows in multiples of 4096 bytes and keeps its bytes
 * when it moves. Errors stick: a bad position or failed growth sets HasError until Clear, and
 * failed growth also drops the buffer back to empty inline storage. Copies, assignment and Swap
 * carry the bytes, the peer reference and the secret-range marks. Clear empties the bytes and the
 * marks but keeps the peer.
 */
#include "transport/Buffer.h"

#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace
{
// A minimal peer whose reference count the tests can observe.
class CTestPeer final : public TIOUnknown<IIOPeer>
{
};

// Bytes count up from 1; uint8_t wraps past 255 to 0, so longer sequences repeat and contain
// zeros.
std::vector<uint8_t> Sequence(size_t n)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t(1));
    return v;
}
} // namespace

TEST(Buffer, StartsEmptyInline)
{
    CBuffer b;
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Capacity(), 1024u);
    EXPECT_TRUE(b.IsInline());
    EXPECT_FALSE(b.HasError());
    EXPECT_EQ(b.Peer(), nullptr);
}

TEST(Buffer, AppendStaysInlineUpTo1024ThenMovesToHeapKeepingBytes)
{
    const auto bytes = Sequence(1025);
    CBuffer b;
    ASSERT_EQ(b.Append(bytes.data(), 1024), S_OK);
    EXPECT_TRUE(b.IsInline());
    EXPECT_EQ(b.Capacity(), 1024u);
    ASSERT_EQ(b.Append(bytes.data() + 1024, 1), S_OK);
    EXPECT_FALSE(b.IsInline());
    EXPECT_EQ(b.Capacity(), 4096u);
    ASSERT_EQ(b.Length(), 1025u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), b.Data()));
}

TEST(Buffer, ReserveRoundsToGrowthStepAndZeroesNewBytes)
{
    struct Case
    {
        uint32_t request;
        uint32_t capacity;
    };
    // Past 1024 the request rounds up to a multiple of 4096: 4097 becomes 8192 and 20000 becomes
    // 5*4096 = 20480. The whole capacity, not just the length, must read zero.
    for (const Case c : {Case{10, 1024}, Case{1024, 1024}, Case{1025, 4096}, Case{4096, 4096},
                         Case{4097, 8192}, Case{20000, 20480}})
    {
        CBuffer b;
        ASSERT_EQ(b.Reserve(c.request), S_OK) << c.request;
        EXPECT_EQ(b.Capacity(), c.capacity) << c.request;
        for (uint32_t i = 0; i < b.Capacity(); ++i)
            ASSERT_EQ(b.Data()[i], 0) << c.request << " at " << i;
    }
    CBuffer grown;
    const auto bytes = Sequence(5000);
    ASSERT_EQ(grown.Append(bytes.data(), 5000), S_OK);
    // In a filled heap buffer, 9000 rounds up to 3*4096 = 12288. The 5000 written bytes survive,
    // and the fresh tail past them is zero.
    ASSERT_EQ(grown.Reserve(9000), S_OK);
    EXPECT_EQ(grown.Capacity(), 12288u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), grown.Data()));
    EXPECT_EQ(grown.Data()[11000], 0);
}

TEST(Buffer, AtAppendsAndGrows)
{
    CBuffer b;
    // Writing past the end extends the length to position + 1 (1501) and grows the capacity as
    // Reserve does; the skipped bytes read zero.
    b.At(1500) = 0x5A;
    EXPECT_FALSE(b.HasError());
    EXPECT_EQ(b.Length(), 1501u);
    EXPECT_EQ(b.Capacity(), 4096u);
    EXPECT_EQ(b.Data()[1500], 0x5A);
    EXPECT_EQ(b.Data()[10], 0);
    b.At(3) = 7; // inside the length: no growth
    EXPECT_EQ(b.Length(), 1501u);
    EXPECT_EQ(b.Data()[3], 7);
}

TEST(Buffer, AtInvalidPositionSetsErrorAndReturnsSpare)
{
    CBuffer b;
    ASSERT_EQ(b.Append("ab", 2), S_OK);
    // A negative position fails: it returns a spare byte rather than a buffer byte and leaves the
    // length alone.
    uint8_t& spare = b.At(-1);
    EXPECT_EQ(spare, 0);
    spare = 9;
    EXPECT_TRUE(b.HasError());
    EXPECT_EQ(b.Length(), 2u);
    EXPECT_EQ(b.At(-5), 0) << "the spare byte is reset on every failing access";
    b.Clear();
    EXPECT_FALSE(b.HasError());
}

TEST(Buffer, FailedGrowthEmptiesBufferAndSetsError)
{
    CBuffer b;
    ASSERT_EQ(b.Append("abc", 3), S_OK);
    // Asking for UINT32_MAX bytes fails; the buffer loses its three bytes and returns to the empty
    // inline state.
    EXPECT_EQ(b.Reserve(UINT32_MAX), E_OUTOFMEMORY);
    EXPECT_TRUE(b.HasError());
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(b.Capacity(), 1024u);
    EXPECT_TRUE(b.IsInline());
}

TEST(Buffer, AppendBufferStatuses)
{
    CBuffer empty, a, b;
    ASSERT_EQ(a.Append("xy", 2), S_OK);
    // An empty source appends nothing and reports S_FALSE; appending a buffer to itself doubles it
    // to "xyxy".
    EXPECT_EQ(b.AppendBuffer(empty), S_FALSE);
    EXPECT_EQ(b.AppendBuffer(a), S_OK);
    EXPECT_EQ(b.AppendBuffer(b), S_OK);
    ASSERT_EQ(b.Length(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data()), 4), "xyxy");
    EXPECT_EQ(b.Append(nullptr, 1), E_POINTER);
}

TEST(Buffer, CopyKeepsBytesAndSharesPeer)
{
    auto peer = TIOPtr<CTestPeer>::Adopt(new CTestPeer);
    const auto bytes = Sequence(3000);
    {
        CBuffer original;
        original.SetPeer(peer.Get());
        ASSERT_EQ(original.Append(bytes.data(), 3000), S_OK);
        CBuffer copy(original);
        // Three references: the test's pointer, the original and the copy. After the scope ends,
        // every buffer's reference is gone and 1 is left.
        EXPECT_EQ(peer->RefCount(), 3u);
        EXPECT_EQ(copy.Peer(), peer.Get());
        ASSERT_EQ(copy.Length(), 3000u);
        // The copy gets storage of its own instead of sharing the original's.
        EXPECT_NE(copy.Data(), original.Data());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), copy.Data()));
        copy.Clear();
        EXPECT_EQ(copy.Peer(), peer.Get()) << "Clear keeps the peer";
        CBuffer assigned;
        assigned = original;
        EXPECT_EQ(assigned.Length(), 3000u);
    }
    EXPECT_EQ(peer->RefCount(), 1u);
}

TEST(Buffer, SwapExchangesInlineAndHeapContents)
{
    const auto big = Sequence(5000);
    CBuffer small, large;
    ASSERT_EQ(small.Append("hi", 2), S_OK);
    ASSERT_EQ(large.Append(big.data(), 5000), S_OK);
    // Swapping an inline buffer with a heap buffer: each side ends up with the other's bytes and
    // the other's kind of storage.
    small.Swap(large);
    ASSERT_EQ(small.Length(), 5000u);
    EXPECT_FALSE(small.IsInline());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), small.Data()));
    ASSERT_EQ(large.Length(), 2u);
    EXPECT_TRUE(large.IsInline());
    EXPECT_EQ(large.Data()[1], 'i');
}

namespace
{
// Reads IsSecret for each of the first count positions, in order.
std::vector<bool> SecretMap(const CBuffer& b, uint32_t count)
{
    std::vector<bool> map;
    for (uint32_t i = 0; i < count; ++i)
        map.push_back(b.IsSecret(i));
    return map;
}
} // namespace

TEST(Buffer, SecretMarksTravelWithCopiesAndSwapsAndGoWithClear)
{
    CBuffer marked;
    ASSERT_EQ(marked.Append("userpass!", 9), S_OK);
    // Start 4, length 4 marks positions 4 to 7, the "pass" part of "userpass!".
    marked.MarkSecret(4, 4);
    const std::vector<bool> expected = {false, false, false, false, true, true, true, true, false};
    EXPECT_EQ(SecretMap(marked, 9), expected);

    CBuffer copy(marked);
    EXPECT_EQ(SecretMap(copy, 9), expected);
    CBuffer assigned;
    assigned = marked;
    EXPECT_EQ(SecretMap(assigned, 9), expected);

    CBuffer large;
    const std::vector<uint8_t> bytes = Sequence(3000);
    ASSERT_EQ(large.Append(bytes.data(), uint32_t(bytes.size())), S_OK);
    // copy receives large's unmarked contents, so it ends with no ranges, while large takes the
    // marks.
    large.Swap(copy);
    EXPECT_EQ(SecretMap(large, 9), expected);
    EXPECT_EQ(copy.SecretRangeCount(), 0u);

    marked.Clear();
    EXPECT_EQ(marked.SecretRangeCount(), 0u);
    EXPECT_FALSE(marked.IsSecret(5));
}

TEST(Buffer, SecretMarksBeyondTheRangeTableWidenTheLastInsteadOfGettingLost)
{
    CBuffer b;
    const std::vector<uint8_t> bytes = Sequence(100);
    ASSERT_EQ(b.Append(bytes.data(), uint32_t(bytes.size())), S_OK);
    // Makes two more marks than the table holds. Every marked position must still read as secret,
    // while positions 2 and 99 must not.
    for (uint32_t i = 0; i < CBuffer::MAX_SECRET_RANGES + 2; ++i)
        b.MarkSecret(i * 10, 2);
    for (uint32_t i = 0; i < CBuffer::MAX_SECRET_RANGES + 2; ++i)
    {
        EXPECT_TRUE(b.IsSecret(i * 10)) << i;
        EXPECT_TRUE(b.IsSecret(i * 10 + 1)) << i;
    }
    EXPECT_FALSE(b.IsSecret(2));
    EXPECT_FALSE(b.IsSecret(99));
}
