#include "core/IOCacheSection.h"

#include "core/IOCache.h"

#include <string_view>

CIOCacheSection::CIOCacheSection(CIOCache* cache, std::string name, IIOCacheSectionEventSink* sink)
    : m_name(std::move(name)), m_sink(sink), m_cache(cache)
{
}

bool CIOCacheSection::SKeyOrder::operator()(const TIOPtr<CIOCacheTag>& a, const TIOPtr<CIOCacheTag>& b) const
{
    return a->Key() < b->Key();
}

bool CIOCacheSection::SKeyOrder::operator()(const TIOPtr<CIOCacheTag>& a, std::string_view b) const
{
    return a->Key() < b;
}

bool CIOCacheSection::SKeyOrder::operator()(std::string_view a, const TIOPtr<CIOCacheTag>& b) const
{
    return a < b->Key();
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
    if (key == nullptr)
        return E_POINTER;
    try
    {
        CIOCacheLock lock(m_cache.Get());
        if (!m_attached)
            return E_FAIL;
        const auto it = m_tags.find(std::string_view(key));
        if (it == m_tags.end())
            return E_FAIL;
        *tag = TIOPtr<IIOCacheTag>(it->Get()).Detach();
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
        if (const auto found = m_tags.find(std::string_view(key)); found != m_tags.end())
        {
            *tag = TIOPtr<IIOCacheTag>(found->Get()).Detach();
            return S_FALSE;
        }
        // A tag the driver makes on its own holds its address in a subscription of nobody's.
        const TIOPtr<CIOCacheAdvise> origin =
            TIOPtr<CIOCacheAdvise>::Adopt(new CIOCacheAdvise(m_cache->Globals(), nullptr, 0, *address));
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
    const auto found = m_tags.find(key);
    made = found == m_tags.end();
    if (!made)
        return found->Get();
    TIOPtr<CIOCacheTag> tag = TIOPtr<CIOCacheTag>::Adopt(new CIOCacheTag(m_cache.Get(), this, key, origin));
    CIOCacheTag* added = tag.Get();
    m_tags.insert(std::move(tag));
    return added;
}

namespace
{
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
    visitor->Begin(static_cast<uint32_t>(m_tags.size()));
    HRESULT result = S_FALSE;
    // The visitor may add tags; a snapshot keeps the walk valid.
    for (const TIOPtr<CIOCacheTag>& tag : TagMap(m_tags))
    {
        if (!Selected(*tag, wanted, options))
            continue;
        result = visitor->Visit(tag.Get());
        if (FAILED(result))
            return result;
    }
    return result;
}
