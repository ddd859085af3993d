// An open-addressing hash set of pointer-like entries (raw pointers, TIOPtr, unique_ptr) that
// are found by a key each entry's object holds itself. An entry costs one slot of its own size
// instead of a node, and the set keeps no copy of any key.
//
// Linear probing at a load of at most 3/4; an erase shifts the rest of its probe run back, so
// the set has no tombstones and lookups stay as short after any churn of inserts and erases.
// Iteration follows the slots, which is no useful order: a caller that needs one sorts what it
// collects.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>

// Traits: `static Key KeyOf(const Entry&)` (for a non-null entry), `static size_t Hash(Key)`
// and `static bool Equal(Key, Key)`, where Key is a cheap view type (a string_view, a number).
// A default-constructed Entry is null and marks a free slot; a null entry is never stored.
template <class Entry, class Traits> class TFlatHashSet;

// Hash and Equal for traits whose key has std::hash and ==: the traits derive from this and
// add KeyOf.
template <class Key> struct TFlatHashKey
{
    static size_t Hash(Key key) { return std::hash<Key>()(key); }
    static bool Equal(Key a, Key b) { return a == b; }
};

template <class Entry, class Traits> class TFlatHashSet
{
public:
    using Key = decltype(Traits::KeyOf(std::declval<const Entry&>()));

    // The entries moved out of a set by Extract, packed, in no particular order.
    class CEntries
    {
    public:
        Entry* begin() { return m_slots.get(); }
        Entry* end() { return m_slots.get() + m_count; }
        size_t size() const { return m_count; }
        bool empty() const { return m_count == 0; }

    private:
        friend class TFlatHashSet;
        std::unique_ptr<Entry[]> m_slots;
        size_t m_count = 0;
    };

    TFlatHashSet() = default;
    TFlatHashSet(TFlatHashSet&& other) noexcept { Swap(other); }
    TFlatHashSet& operator=(TFlatHashSet&& other) noexcept
    {
        TFlatHashSet(std::move(other)).Swap(*this);
        return *this;
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    size_t capacity() const { return m_capacity; }

    // The entry of `key`, or null.
    Entry* Find(Key key) const
    {
        if (m_size == 0)
            return nullptr;
        for (size_t i = Home(key);; i = (i + 1) & (m_capacity - 1))
        {
            Entry& slot = m_slots[i];
            if (!slot)
                return nullptr;
            if (Traits::Equal(Traits::KeyOf(slot), key))
                return &slot;
        }
    }

    // Makes room for `count` entries, so that inserting up to them cannot fail. Throws
    // std::bad_alloc with the set unchanged.
    void Reserve(size_t count)
    {
        if (count <= MaxLoad(m_capacity))
            return;
        size_t capacity = m_capacity == 0 ? kMinCapacity : m_capacity;
        while (count > MaxLoad(capacity))
            capacity *= 2;
        Rehash(capacity);
    }

    // Adds `entry`, whose key must not be in the set yet, and returns where it is. Throws
    // std::bad_alloc with the set and `entry` unchanged.
    Entry& Insert(Entry&& entry)
    {
        Reserve(m_size + 1);
        Entry& slot = Place(std::move(entry));
        ++m_size;
        return slot;
    }

    // Moves the entry of `key` out of the set; a null entry when there is none. When the last
    // one goes the storage goes too: a set may have held many entries once.
    Entry Take(Key key)
    {
        Entry* found = Find(key);
        if (found == nullptr)
            return Entry();
        Entry taken = std::move(*found);
        *found = Entry();
        CloseGap(static_cast<size_t>(found - m_slots.get()));
        if (--m_size == 0)
            Release();
        return taken;
    }

    // Calls f(entry) for every entry, which f must neither add nor remove.
    template <class F> void ForEach(F&& f) const
    {
        for (size_t i = 0; i < m_capacity; ++i)
            if (m_slots[i])
                f(m_slots[i]);
    }

    // Moves every entry out, packed in the set's own storage (so it allocates nothing and
    // cannot fail); the set is empty afterwards.
    CEntries Extract() noexcept
    {
        CEntries entries;
        size_t packed = 0;
        for (size_t i = 0; i < m_capacity; ++i)
        {
            if (!m_slots[i])
                continue;
            if (i != packed)
            {
                m_slots[packed] = std::move(m_slots[i]);
                m_slots[i] = Entry();
            }
            ++packed;
        }
        entries.m_slots = std::move(m_slots);
        entries.m_count = packed;
        m_capacity = 0;
        m_size = 0;
        return entries;
    }

    void Swap(TFlatHashSet& other) noexcept
    {
        std::swap(m_slots, other.m_slots);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_size, other.m_size);
    }

private:
    static constexpr size_t kMinCapacity = 8;

    static size_t MaxLoad(size_t capacity) { return capacity - capacity / 4; }

    // Fibonacci hashing takes the high bits of the product, so keys that differ only in bits
    // a mask would drop (numbers in steps of 1024, hashes with weak low bits) still spread.
    size_t Home(Key key) const
    {
        const uint64_t mixed = static_cast<uint64_t>(Traits::Hash(key)) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(mixed >> 32) & (m_capacity - 1);
    }

    Entry& Place(Entry&& entry)
    {
        size_t i = Home(Traits::KeyOf(entry));
        while (m_slots[i])
            i = (i + 1) & (m_capacity - 1);
        m_slots[i] = std::move(entry);
        entry = Entry();
        return m_slots[i];
    }

    void Rehash(size_t capacity)
    {
        std::unique_ptr<Entry[]> old(new Entry[capacity]());
        const size_t oldCapacity = m_capacity;
        old.swap(m_slots);
        m_capacity = capacity;
        for (size_t i = 0; i < oldCapacity; ++i)
            if (old[i])
                Place(std::move(old[i]));
    }

    // Slot `gap` was just emptied: every later entry of the probe run that may move back into
    // the gap does, so each entry stays reachable from its home slot without a tombstone.
    void CloseGap(size_t gap)
    {
        const size_t mask = m_capacity - 1;
        for (size_t i = (gap + 1) & mask; m_slots[i]; i = (i + 1) & mask)
        {
            const size_t home = Home(Traits::KeyOf(m_slots[i]));
            // It moves when its home is not in the cyclic range (gap, i].
            if (((i - home) & mask) >= ((i - gap) & mask))
            {
                m_slots[gap] = std::move(m_slots[i]);
                m_slots[i] = Entry();
                gap = i;
            }
        }
    }

    void Release() noexcept
    {
        m_slots.reset();
        m_capacity = 0;
        m_size = 0;
    }

    std::unique_ptr<Entry[]> m_slots; // m_capacity slots, a power of two, or none
    size_t m_capacity = 0;
    size_t m_size = 0;
};
