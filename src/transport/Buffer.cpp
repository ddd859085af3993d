/*
 * Keeps a packet's bytes in the 1024-byte inline array until more room is needed, then in a
 * malloc'd block whose capacity is a multiple of 4096; m_data points at one of the two and
 * m_capacity holds its size. Growth zeroes every new byte. A failed growth clears the buffer and
 * sets the error flag, which stays set until the next Clear.
 */
#include "transport/Buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

CBuffer::CBuffer() = default;

// m_data starts at this object's own inline array, so the Append in CopyFrom copies the bytes
// instead of sharing other's heap block.
CBuffer::CBuffer(const CBuffer& other) : m_peer(other.m_peer)
{
    CopyFrom(other);
}

CBuffer& CBuffer::operator=(const CBuffer& other)
{
    if (this != &other)
    {
        // Clearing first frees any heap block and leaves an empty inline buffer for CopyFrom to
        // fill.
        Clear();
        m_peer = other.m_peer;
        CopyFrom(other);
    }
    return *this;
}

CBuffer::~CBuffer()
{
    Clear();
}

void CBuffer::CopyFrom(const CBuffer& other)
{
    if (other.m_length != 0)
        Append(other.m_data, other.m_length);
    // Secret ranges stay valid as plain offsets, because the bytes are copied to the same
    // positions.
    std::copy(other.m_secrets, other.m_secrets + other.m_secretCount, m_secrets);
    m_secretCount = other.m_secretCount;
}

void CBuffer::FreeHeap()
{
    if (m_data != m_inline)
        std::free(m_data);
    m_data = m_inline;
}

void CBuffer::Clear()
{
    FreeHeap();
    m_length = 0;
    m_capacity = INLINE_SIZE;
    // Zeroing the inline array makes bytes past the new length read as zero, like the space
    // Reserve adds.
    std::memset(m_inline, 0, sizeof(m_inline));
    m_error = 0;
    m_secretCount = 0;
}

HRESULT CBuffer::Reserve(uint32_t size)
{
    if (m_capacity >= size)
        return S_OK;
    // Capacity is at least INLINE_SIZE, so only sizes above it reach here.
    const uint64_t rounded = (uint64_t(size) + GROWTH_STEP - 1) / GROWTH_STEP * GROWTH_STEP;
    // Rounds up to the next GROWTH_STEP, so 1500 gives 4096 and 4097 gives 8192; the sum is in 64
    // bits so it cannot wrap, and a result above UINT32_MAX fails like a failed allocation.
    uint8_t* grown = nullptr;
    if (rounded <= UINT32_MAX)
    {
        if (m_data == m_inline)
        {
            grown = static_cast<uint8_t*>(std::malloc(rounded));
            if (grown)
                std::memcpy(grown, m_inline, m_length);
        }
        else
        {
            grown = static_cast<uint8_t*>(std::realloc(m_data, rounded));
        }
    }
    if (grown == nullptr)
    {
        // A failed realloc leaves the old block in place, and Clear frees it, so on any failure
        // the buffer ends up empty with the error flag set.
        Clear();
        m_error = 1;
        return E_OUTOFMEMORY;
    }
    const uint32_t newCapacity = static_cast<uint32_t>(rounded);
    // The inline-to-heap move copied only the bytes in use; everything past them is new.
    const uint32_t keep = (m_data == m_inline) ? m_length : m_capacity;
    // Growing from inline with length 300 to 4096 zeroes bytes 300 to 4095; growing a heap block
    // from 4096 to 8192 zeroes bytes 4096 to 8191.
    std::memset(grown + keep, 0, newCapacity - keep);
    m_data = grown;
    m_capacity = newCapacity;
    return S_OK;
}

uint8_t& CBuffer::At(int64_t position)
{
    // Positions from UINT32_MAX up are refused so position + 1 fits in 32 bits. At(2000) on an
    // empty buffer reserves 2001 bytes (capacity 4096) and sets the length to 2001, with bytes 0
    // to 1999 reading zero.
    if (position < 0 || position >= int64_t(UINT32_MAX) || FAILED(Reserve(uint32_t(position) + 1)))
    {
        m_error = 1;
        m_spare = 0;
        return m_spare;
    }
    if (m_length < uint32_t(position) + 1)
        m_length = uint32_t(position) + 1;
    return m_data[position];
}

HRESULT CBuffer::Append(const void* bytes, uint32_t count)
{
    if (count == 0)
        return S_OK;
    if (bytes == nullptr)
        return E_POINTER;
    // The sum is taken in 64 bits, so a length plus count above UINT32_MAX is refused instead of
    // wrapping.
    if (uint64_t(m_length) + count > UINT32_MAX)
    {
        m_error = 1;
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = Reserve(m_length + count);
    if (FAILED(hr))
        return hr;
    std::memcpy(m_data + m_length, bytes, count);
    m_length += count;
    return S_OK;
}

HRESULT CBuffer::AppendBuffer(const CBuffer& other)
{
    if (other.m_length == 0)
        return S_FALSE;
    if (other.m_data == nullptr)
        return E_POINTER;
    // A buffer appended to itself goes through a copy, since Reserve may move m_data and leave the
    // source pointer dangling.
    if (&other == this)
    {
        CBuffer copy(other);
        return Append(copy.m_data, copy.m_length);
    }
    return Append(other.m_data, other.m_length);
}

void CBuffer::Swap(CBuffer& other) noexcept
{
    if (this == &other)
        return;
    m_peer.Swap(other.m_peer);
    std::swap(m_error, other.m_error);
    std::swap(m_spare, other.m_spare);
    // Inline bytes are exchanged one for one, while heap blocks only swap pointers; a buffer that
    // gets inline contents must point at its own array, not the other's.
    const bool thisInline = m_data == m_inline;
    const bool otherInline = other.m_data == other.m_inline;
    uint8_t tmp[INLINE_SIZE];
    std::memcpy(tmp, m_inline, INLINE_SIZE);
    std::memcpy(m_inline, other.m_inline, INLINE_SIZE);
    std::memcpy(other.m_inline, tmp, INLINE_SIZE);
    uint8_t* thisHeap = thisInline ? nullptr : m_data;
    uint8_t* otherHeap = otherInline ? nullptr : other.m_data;
    m_data = otherInline ? m_inline : otherHeap;
    other.m_data = thisInline ? other.m_inline : thisHeap;
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_length, other.m_length);
    std::swap(m_secrets, other.m_secrets);
    std::swap(m_secretCount, other.m_secretCount);
}

void CBuffer::MarkSecret(uint32_t offset, uint32_t length)
{
    if (length == 0)
        return;
    if (m_secretCount < MAX_SECRET_RANGES)
    {
        m_secrets[m_secretCount++] = SecretRange{offset, length};
        return;
    }
    // With all ranges used, the last one is widened to cover both: a last range of {100, 10} and a
    // new mark of {200, 5} give {100, 105}, which masks bytes 110 to 199 as well.
    SecretRange& last = m_secrets[MAX_SECRET_RANGES - 1];
    const uint64_t end = std::max(uint64_t(last.offset) + last.length, uint64_t(offset) + length);
    last.offset = std::min(last.offset, offset);
    last.length = uint32_t(std::min<uint64_t>(end - last.offset, UINT32_MAX));
}

bool CBuffer::IsSecret(uint32_t offset) const
{
    // A linear scan over at most MAX_SECRET_RANGES ranges; the end is computed in 64 bits, so a
    // range reaching the top of the 32-bit space still matches.
    for (uint32_t i = 0; i < m_secretCount; ++i)
    {
        if (offset >= m_secrets[i].offset &&
            uint64_t(offset) < uint64_t(m_secrets[i].offset) + m_secrets[i].length)
            return true;
    }
    return false;
}
