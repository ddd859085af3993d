/*
 * Keeps one key's last value and flags and passes each update to the subscriptions attached to it.
 * CCacheSubscriptions holds the first subscription inline and the rest in a vector that is either
 * absent or non-empty, and Add and Remove keep that rule even when memory runs out. UpdateValues
 * takes the cache lock and splits a list value into entries. UpdateOne applies each entry: it
 * stores the entry and queues it to every subscription that has a callback.
 */
#include "core/IOCacheTag.h"

#include "core/IOCache.h"

#include <algorithm>
#include <new>

void CCacheSubscriptions::Add(CIOCacheAdvise* subscription)
{
    if (!m_first)
    {
        m_first = subscription;
        return;
    }
    if (!m_more)
        m_more = std::make_unique<std::vector<TIOPtr<CIOCacheAdvise>>>();
    try
    {
        m_more->emplace_back(subscription);
    }
    catch (const std::bad_alloc&)
    {
        // Restores the rule that the vector is null or non-empty, which is broken only when it was
        // created for this call.
        if (m_more->empty())
            m_more.reset();
        throw;
    }
}

bool CCacheSubscriptions::Remove(const CIOCacheAdvise* subscription)
{
    if (!m_first)
        return false;
    if (m_first.Get() == subscription)
    {
        if (!m_more)
        {
            m_first = nullptr;
            return true;
        }
        // Promoting the vector's front keeps add order: removing A from [A, B, C] leaves B inline
        // and [C] in the vector.
        m_first = std::move(m_more->front());
        m_more->erase(m_more->begin());
    }
    else
    {
        if (!m_more)
            return false;
        const auto it =
            std::find_if(m_more->begin(), m_more->end(),
                         [&](const TIOPtr<CIOCacheAdvise>& s) { return s.Get() == subscription; });
        if (it == m_more->end())
            return false;
        m_more->erase(it);
    }
    if (m_more->empty())
        m_more.reset();
    return true;
}

// When the key equals the origin's item text, no copy is kept and Key() reads the origin's text.
CIOCacheTag::CIOCacheTag(CIOCache* cache, CIOCacheSection* section, std::string_view key,
                         CIOCacheAdvise* origin)
    : m_cache(cache), m_section(section), m_origin(origin),
      m_ownKey(key == origin->m_address.item ? nullptr : std::make_unique<const std::string>(key))
{
}

CIOCacheTag::~CIOCacheTag() = default;

void CIOCacheTag::DropValue()
{
    m_value.Reset();
    m_flags = 0;
}

HVALUE CIOCacheTag::NoValueMarker()
{
    // Holds a reference for the life of the process, so sharing it never frees it.
    static const HVALUE marker = hvCreate();
    return marker;
}

HRESULT CIOCacheTag::UpdateValues(HVALUE value, uint32_t flags)
{
    try
    {
        CIOCacheLock lock(m_cache.Get());
        if (value == nullptr || hvGetType(value) != HV_LIST)
            return UpdateOne(value, flags);
        // An empty list changes nothing and gives S_FALSE. Otherwise the value, flags and result
        // of the last entry remain.
        HRESULT result = S_FALSE;
        uintptr_t position = 0;
        for (HVALUE entry = hvListFirst(value, &position); entry != nullptr;
             entry = hvListNext(value, &position))
            result = UpdateOne(entry, flags);
        return result;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

HRESULT CIOCacheTag::UpdateOne(HVALUE entry, uint32_t flags)
{
    CIOCacheLock lock(m_cache.Get());
    m_flags = flags;
    m_value = CValue::Share(entry ? entry : NoValueMarker());

    HRESULT result = S_FALSE;
    bool queued = false;
    m_subscriptions.ForEach(
        [&](const TIOPtr<CIOCacheAdvise>& subscription)
        {
            const HRESULT hr = subscription->Callback()
                                   ? m_cache->Queue(subscription.Get(), subscription->Callback(),
                                                    subscription->Number(), entry, flags, false)
                                   : E_FAIL;
            if (SUCCEEDED(hr))
                queued = true;
            else if (result == S_FALSE)
                result = hr;
        });
    // Any queued notification makes the update S_OK. With none queued, the result is the first
    // failure, where a subscription without a callback counts as E_FAIL, or S_FALSE when there are
    // no subscriptions.
    if (queued)
        result = S_OK;
    if (result != S_OK && LogWanted(m_cache.Get()))
        Log(m_cache.Get(), LOG_TAG, "Tag(%s).CachedValue = %s", CacheAddressText(*GetAddress()).c_str(),
            CacheValueText(entry).c_str());
    return result;
}
