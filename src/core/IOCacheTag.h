// A cache tag: the last value of one key of a section and the subscriptions it feeds.
#pragma once
#include "core/IOCacheAdvise.h"
#include "core/IOCacheInterfaces.h"
#include "core/IOLog.h"
#include "core/Value.h"

#include <memory>
#include <string>
#include <vector>

class CIOCache;
class CIOCacheSection;

// The subscriptions of a cache tag in the order they were added. A tag mostly has one: the
// first is held inline, only the others in a vector of their own.
class CCacheSubscriptions
{
public:
    bool empty() const { return !m_first; }
    size_t size() const { return m_first ? 1 + (m_more ? m_more->size() : 0) : 0; }
    // Throws std::bad_alloc (the list is then unchanged).
    void Add(CIOCacheAdvise* subscription);
    // False when `subscription` is not in the list.
    bool Remove(const CIOCacheAdvise* subscription);
    template <class F> void ForEach(F&& f) const
    {
        if (!m_first)
            return;
        f(m_first);
        if (m_more)
            for (const TIOPtr<CIOCacheAdvise>& subscription : *m_more)
                f(subscription);
    }
    void Swap(CCacheSubscriptions& other) noexcept
    {
        std::swap(m_first, other.m_first);
        m_more.swap(other.m_more);
    }

private:
    TIOPtr<CIOCacheAdvise> m_first;
    std::unique_ptr<std::vector<TIOPtr<CIOCacheAdvise>>> m_more; // null or not empty
};

class CIOCacheTag : public TIOUnknown<IIOCacheTag>
{
public:
    // The tag's address is that of `origin`, the subscription it was made for (or an
    // address-only one).
    CIOCacheTag(CIOCache* cache, CIOCacheSection* section, std::string_view key, CIOCacheAdvise* origin);

    HRESULT UpdateValues(HVALUE value, uint32_t flags) override;
    const SCacheTagAddress* GetAddress() override { return &m_origin->m_address; }

    const std::string& Key() const { return m_ownKey ? *m_ownKey : m_origin->m_address.item; }
    // Under the cache lock: whether any subscription is attached.
    bool IsActive() const { return !m_subscriptions.empty(); }

protected:
    ~CIOCacheTag() override;

private:
    friend class CIOCache;
    friend class CIOCacheSection;

    HRESULT UpdateOne(HVALUE entry, uint32_t flags);
    void DropValue();
    bool HasUpdate() const { return static_cast<bool>(m_value); }
    // The value of the last update (null when it had none); only when HasUpdate().
    HVALUE LastValue() const { return m_value.Get() == NoValueMarker() ? nullptr : m_value.Get(); }
    // A value no update carries; null only when memory ran out when it was first asked for
    // (an update without a value then counts as none).
    static HVALUE NoValueMarker();

    // Those of the last update; first, so they fill the padding after the reference count.
    // Guarded by the cache lock.
    uint32_t m_flags = 0;
    TIOPtr<CIOCache> m_cache;
    // Everything below is guarded by the cache lock.
    CIOCacheSection* m_section; // not counted: the section owns this tag; null once detached
    // Shares its address instead of a copy per tag. It never points back here once it has
    // left the tag (its m_tag is cleared), so the two never hold each other.
    const TIOPtr<CIOCacheAdvise> m_origin;
    // The key when it is not the origin's item text (it mostly is).
    const std::unique_ptr<const std::string> m_ownKey;
    // The value of the last update, shared with its notifications: null before the first
    // update, NoValueMarker() after an update without a value (a flag would put every tag into
    // a larger heap block).
    CValue m_value;
    CCacheSubscriptions m_subscriptions;
};
