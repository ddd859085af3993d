// Internal representation of a value behind the HVALUE handle.
#pragma once
#include "dravo/hvalue.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Counted reference to a value record. Copying adds a reference, destruction releases one.
class CValueRef
{
public:
    CValueRef() noexcept = default;
    explicit CValueRef(hvValueRecord* adopted) noexcept : m_p(adopted) {}
    CValueRef(const CValueRef& other) noexcept;
    CValueRef(CValueRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    CValueRef& operator=(CValueRef other) noexcept
    {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~CValueRef();

    hvValueRecord* get() const noexcept { return m_p; }
    hvValueRecord* operator->() const noexcept { return m_p; }
    hvValueRecord& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // Hands the reference to the caller.
    hvValueRecord* release() noexcept { return std::exchange(m_p, nullptr); }

private:
    hvValueRecord* m_p = nullptr;
};

struct ValueList
{
    std::vector<CValueRef> entries;
};

// Alternative i holds elements of type code i + 1 (I8 .. TIME). Every HVAL slot always
// holds a record of its own, so a nested element can be fetched and changed in place.
using ArrayElements =
    std::variant<std::vector<int8_t>, std::vector<uint8_t>, std::vector<int16_t>, std::vector<uint16_t>,
                 std::vector<int32_t>, std::vector<uint32_t>, std::vector<float>, std::vector<double>,
                 std::vector<std::string>, std::vector<CValueRef>, std::vector<TIME>>;

struct ValueArray
{
    ArrayElements elements;
};

// Alternatives 0 .. 12 are in type-code order; the last one is an array.
using Payload = std::variant<std::monostate, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, float,
                             double, std::string, CValueRef, TIME, ValueList, ValueArray>;

inline constexpr size_t kArrayIndex = 13;

// One property: an id and its value. A value that is a plain number (types I8 .. R64) or a
// plain text, with good quality, no timestamp and no properties of its own, as most
// properties are (a tag number, a flag, a topic), is held without a record of its own: a
// number in the entry itself, a text in a block of its length and characters. The record
// would cost a heap block several times their size for every tag value.
class PropertyEntry
{
public:
    PropertyEntry() noexcept = default;
    // Takes `value` over; a plain number or text is copied in and the record let go (a text
    // keeps its record when there is no memory for its block).
    PropertyEntry(uint16_t id, CValueRef value) noexcept;
    // An entry with a value equal to `value`, which is left as it is; throws std::bad_alloc.
    static PropertyEntry CopyOf(uint16_t id, const hvValueRecord& value);
    PropertyEntry(PropertyEntry&& other) noexcept
        : id(other.id),
          m_inlineIndex(std::exchange(other.m_inlineIndex, 0)), m_bits{other.m_bits[0], other.m_bits[1]}
    {
        other.SetBits(0);
    }
    PropertyEntry& operator=(PropertyEntry&& other) noexcept
    {
        PropertyEntry moved(std::move(other));
        Swap(moved);
        return *this;
    }
    ~PropertyEntry() { Release(); }

    // A new reference to the value: the stored record, or a new record holding the number or
    // text (throws std::bad_alloc). A record made for them is a copy: changing it leaves the
    // property as it was.
    CValueRef Value() const;
    // An entry with a value of its own equal to this one's; throws std::bad_alloc.
    PropertyEntry Clone() const;

    uint16_t id = 0;

private:
    hvValueRecord* Record() const noexcept
    {
        return m_inlineIndex == 0 ? static_cast<hvValueRecord*>(Pointer()) : nullptr;
    }
    void Swap(PropertyEntry& other) noexcept
    {
        std::swap(id, other.id);
        std::swap(m_inlineIndex, other.m_inlineIndex);
        std::swap(m_bits, other.m_bits);
    }

    void Release() noexcept;
    // True when `value` is held without a record, as the number (types I8 .. R64) or the
    // text (STR) of its payload.
    static bool HeldWithoutRecord(const hvValueRecord& value) noexcept;
    // Holds the number or text of `value` (HeldWithoutRecord); false when a text block cannot
    // be had, with the entry unchanged.
    bool HoldPayload(const hvValueRecord& value) noexcept;
    // Points m_bits to a new block of `text` (the caller sets m_inlineIndex); false when the
    // block cannot be had, with the entry unchanged.
    bool HoldText(std::string_view text) noexcept;
    std::string_view Text() const noexcept;

    // 0: m_bits holds the record pointer (or 0). A number's payload alternative (1 .. 8):
    // m_bits holds its bytes. The text alternative: m_bits points to a block of a uint32_t
    // length and the characters.
    uint8_t m_inlineIndex = 0;
    // As two halves, so an entry is 12 bytes rather than 16 and three of them (a tag value's
    // number, topic and retain flag) fit a smaller heap block.
    uint32_t m_bits[2] = {0, 0};

    uint64_t Bits() const noexcept
    {
        uint64_t bits = 0;
        std::memcpy(&bits, m_bits, sizeof bits);
        return bits;
    }
    void SetBits(uint64_t bits) noexcept { std::memcpy(m_bits, &bits, sizeof bits); }
    void* Pointer() const noexcept { return reinterpret_cast<void*>(static_cast<uintptr_t>(Bits())); }
    void SetPointer(const void* p) noexcept
    {
        SetBits(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
    }
};

static_assert(sizeof(PropertyEntry) == 12);

// The properties of a record, sorted by id, in a vector of its own that is a pointer and two
// counts, so a record stays within a small allocator class (every tag value of a driver is a
// record), and a short list is held without spare room.
class PropertyList
{
public:
    using Entry = PropertyEntry;

    PropertyList() noexcept = default;
    PropertyList(PropertyList&& other) noexcept
        : m_entries(std::exchange(other.m_entries, nullptr)), m_size(std::exchange(other.m_size, 0)),
          m_capacity(std::exchange(other.m_capacity, 0))
    {
    }
    PropertyList& operator=(PropertyList&& other) noexcept
    {
        PropertyList moved(std::move(other));
        std::swap(m_entries, moved.m_entries);
        std::swap(m_size, moved.m_size);
        std::swap(m_capacity, moved.m_capacity);
        return *this;
    }
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;
    ~PropertyList() { FreeBlock(m_entries, m_capacity); }

    Entry* begin() noexcept { return m_entries; }
    Entry* end() noexcept { return m_entries + m_size; }
    const Entry* begin() const noexcept { return m_entries; }
    const Entry* end() const noexcept { return m_entries + m_size; }
    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    const Entry& operator[](size_t n) const noexcept { return m_entries[n]; }
    const Entry& back() const noexcept { return m_entries[m_size - 1]; }

    void clear() noexcept { *this = PropertyList(); }
    // Room for `count` entries; throws std::bad_alloc.
    void reserve(size_t count)
    {
        if (count <= m_capacity)
            return;
        Entry* entries = NewBlock(count);
        std::move(begin(), end(), entries);
        FreeBlock(m_entries, m_capacity);
        m_entries = entries;
        m_capacity = static_cast<uint16_t>(count);
    }
    // Inserts before `at`; throws std::bad_alloc (the list is then unchanged). The count
    // never exceeds 65535 (the callers check).
    Entry* emplace(Entry* at, Entry entry)
    {
        const size_t index = static_cast<size_t>(at - begin());
        if (m_size == m_capacity)
            reserve(m_capacity < 4 ? m_capacity + 1u : std::min<size_t>(m_capacity * 2u, UINT16_MAX));
        Entry* slot = begin() + index;
        std::move_backward(slot, end(), end() + 1);
        *slot = std::move(entry);
        ++m_size;
        return slot;
    }
    void emplace_back(Entry entry) { emplace(end(), std::move(entry)); }
    void erase(Entry* at) noexcept
    {
        std::move(at + 1, end(), at);
        m_entries[--m_size] = Entry();
    }

private:
    // A block of exactly `count` entries, all constructed (the unused ones empty). Not new[]:
    // its size prefix would put a tag value's three entries (36 bytes) into the next heap
    // block class.
    static Entry* NewBlock(size_t count)
    {
        Entry* block = static_cast<Entry*>(::operator new(count * sizeof(Entry)));
        std::uninitialized_default_construct_n(block, count);
        return block;
    }
    static void FreeBlock(Entry* block, size_t count) noexcept
    {
        if (!block)
            return;
        std::destroy_n(block, count);
        ::operator delete(block, count * sizeof(Entry));
    }

    Entry* m_entries = nullptr; // m_capacity entries
    uint16_t m_size = 0;
    uint16_t m_capacity = 0;
};

struct hvValueRecord
{
    std::atomic<uint32_t> refs{1};
    uint8_t quality = HV_QUALITY_GOOD;
    double timestamp = 0.0;
    Payload payload;
    // Sorted by id, ids unique.
    PropertyList properties;
};

inline CValueRef::CValueRef(const CValueRef& other) noexcept : m_p(other.m_p)
{
    if (m_p)
        m_p->refs.fetch_add(1, std::memory_order_relaxed);
}

inline CValueRef::~CValueRef()
{
    if (m_p && m_p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete m_p;
}

// Type code of a payload (bit 7 set for arrays).
uint8_t PayloadType(const Payload& p) noexcept;
// Deep copies; they throw std::bad_alloc, which the C entry points turn into failures.
Payload ClonePayload(const Payload& p);
CValueRef CloneRecord(const hvValueRecord& r, bool withTimestamp);
// Copies payload, quality, timestamp and properties of src into dst; strong guarantee.
void AssignRecord(hvValueRecord& dst, const hvValueRecord& src);

bool IsValidTime(const TIME& t) noexcept;
// Seconds since 1970 -> TIME, rounded to the millisecond; false outside the TIME range.
bool SecondsToTime(double seconds, TIME& t) noexcept;
double TimeToSeconds(const TIME& t) noexcept;

// Runs f, turning any exception into the failure result.
template <class R, class F> R Guarded(R failure, F&& f) noexcept
{
    try
    {
        return f();
    }
    catch (...)
    {
        return failure;
    }
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" and its reading (see hvChangeType).
bool FormatTimeText(const TIME& t, std::string& text);
bool ParseTimeText(const char* text, size_t length, TIME& t) noexcept;

template <class T> struct TypeTag
{
    using type = T;
};

// Calls f(TypeTag<alternative>{}) for the alternative with the given index.
template <class Variant, size_t I = 0, class F> bool WithAlternative(size_t index, F&& f)
{
    if constexpr (I < std::variant_size_v<Variant>)
    {
        if (index == I)
            return f(TypeTag<std::variant_alternative_t<I, Variant>>{});
        return WithAlternative<Variant, I + 1>(index, std::forward<F>(f));
    }
    else
    {
        (void)index;
        (void)f;
        return false;
    }
}
