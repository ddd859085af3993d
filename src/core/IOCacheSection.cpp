/*
 * Keeps one section's tags in a hash set keyed by each tag's own key, and answers lookups,
 * creation and filtered walks, each under the cache lock. FindTag and FindOrCreateTag refuse once
 * m_attached is cleared. FindOrCreateTag gives a new tag an address-only subscription as its
 * origin and leaves the building to FindOrMakeTag. Destruction hands the section back to the cache
 * through CloseSection.
 */
#include "core/IOCacheSection.h"

#include "core/IOCache.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

CIOCacheSection::CIOCacheSection(CIOCache* cache, std::string name, IIOCacheSectionEventSink* sink)
    : m_name(std::move(name)), m_sink(sink), m_cache(cache)
{
}

std::string_view CIOCacheSection::SKeyTraits::KeyOf(const TIOPtr<CIOCacheTag>& tag)
{
    return tag->Key();
}

bool CIOCacheSection::KeyLess(const TIOPtr<CIOCacheTag>& a, const TIOPtr<CIOCacheTag>& b)
{
    return a->Key() < b->Key();
}

CIOCacheSection::~CIOCacheSection()
{
    m_cache->CloseSection(this);
}

HRESULT CIOCacheSection::FindTag(const char* key, IIOCacheTag** tag)
{
    if (tag == nullptr)
        return E_POINTER;
    *tag = nullptr;
    // The out pointer is already null here, so every failure below leaves the caller holding null.
    if (key == nullptr)
        return E_POINTER;
    try
    {
        CIOCacheLock lock(m_cache.Get());
        if (!m_attached)
            return E_FAIL;
        const TIOPtr<CIOCacheTag>* found = m_tags.Find(key);
        if (found == nullptr)
            return E_FAIL;
        *tag = TIOPtr<IIOCacheTag>(found->Get()).Detach();
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

HRESULT CIOCacheSection::FindOrCreateTag(const char* key, const SCacheTagAddress* address, IIOCacheTag** tag)
{
    if (tag == nullptr)
        return E_POINTER;
    *tag = nullptr;
    if (key == nullptr || address == nullptr)
        return E_POINTER;
    try
    {
        CIOCacheLock lock(m_cache.Get());
        if (!m_attached)
            return E_FAIL;
        if (const TIOPtr<CIOCacheTag>* found = m_tags.Find(key))
        {
            *tag = TIOPtr<IIOCacheTag>(found->Get()).Detach();
            // An existing tag keeps the address it was made with, and `address` is ignored.
            // S_FALSE tells the caller the tag was found; S_OK below tells it the tag was made.
            return S_FALSE;
        }
        // A tag the driver makes on its own holds its address in a subscription of nobody's.
        const TIOPtr<CIOCacheAdvise> origin =
            TIOPtr<CIOCacheAdvise>::Adopt(new CIOCacheAdvise(nullptr, 0, *address));
        bool made = false;
        *tag = TIOPtr<IIOCacheTag>(FindOrMakeTag(key, origin.Get(), made)).Detach();
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

CIOCacheTag* CIOCacheSection::FindOrMakeTag(std::string_view key, CIOCacheAdvise* origin, bool& made)
{
    const TIOPtr<CIOCacheTag>* found = m_tags.Find(key);
    made = found == nullptr;
    if (!made)
        return found->Get();
    // Room is reserved before the tag is built, so running out of memory here throws before any
    // tag exists.
    m_tags.Reserve(m_tags.size() + 1);
    TIOPtr<CIOCacheTag> tag = TIOPtr<CIOCacheTag>::Adopt(new CIOCacheTag(m_cache.Get(), this, key, origin));
    return m_tags.Insert(std::move(tag)).Get();
}

namespace
{
// Every flag set in `options` must pass. EXACT compares even against an empty filter, so it then
// keeps only an empty key, while PREFIX and CONTAINS ignore an empty filter. For key "Motor.Speed"
// and filter "Motor", PREFIX keeps the tag and EXACT drops it.
bool Selected(const CIOCacheTag& tag, std::string_view filter, uint32_t options)
{
    const std::string& key = tag.Key();
    if ((options & CACHE_ENUM_ACTIVE_ONLY) && !tag.IsActive())
        return false;
    if ((options & CACHE_ENUM_EXACT) && key != filter)
        return false;
    if ((options & CACHE_ENUM_PREFIX) && !filter.empty() && !std::string_view(key).starts_with(filter))
        return false;
    if ((options & CACHE_ENUM_CONTAINS) && !filter.empty() && key.find(filter) == std::string::npos)
        return false;
    return true;
}
} // namespace

HRESULT CIOCacheSection::EnumTags(const char* filter, uint32_t options, IIOCacheTagVisitor* visitor)
{
    if (visitor == nullptr)
        return E_POINTER;
    const std::string_view wanted = filter ? filter : "";
    CIOCacheLock lock(m_cache.Get());
    // The visitor may add tags; a snapshot keeps the walk valid. Visitors see key order.
    std::vector<TIOPtr<CIOCacheTag>> tags;
    try
    {
        // Reserving the full size lets the push_back calls below fill the vector without
        // reallocating, outside the try.
        tags.reserve(m_tags.size());
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    m_tags.ForEach([&](const TIOPtr<CIOCacheTag>& tag) { tags.push_back(tag); });
    std::sort(tags.begin(), tags.end(), KeyLess);
    // Begin receives the count of all tags, including those the filter skips later.
    visitor->Begin(static_cast<uint32_t>(tags.size()));
    // S_FALSE stays when no tag is selected. Otherwise the last visitor result is returned, and
    // the first failure ends the walk.
    HRESULT result = S_FALSE;
    for (const TIOPtr<CIOCacheTag>& tag : tags)
    {
        if (!Selected(*tag, wanted, options))
            continue;
        result = visitor->Visit(tag.Get());
        if (FAILED(result))
            return result;
    }
    return result;
}
