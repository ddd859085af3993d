// A named section of the tag cache, owned by one driver host. Its last release closes it.
#pragma once
#include "core/IOCacheInterfaces.h"

#include <set>
#include <string>
#include <string_view>

class CIOCache;
class CIOCacheAdvise;
class CIOCacheTag;

class CIOCacheSection : public TIOUnknown<IIOCacheSection>
{
public:
    // Orders tags by key, and finds one by a key text.
    struct SKeyOrder
    {
        using is_transparent = void;
        bool operator()(const TIOPtr<CIOCacheTag>& a, const TIOPtr<CIOCacheTag>& b) const;
        bool operator()(const TIOPtr<CIOCacheTag>& a, std::string_view b) const;
        bool operator()(std::string_view a, const TIOPtr<CIOCacheTag>& b) const;
    };
    // Ordered by each tag's own key: a node holds no copy of it.
    using TagMap = std::set<TIOPtr<CIOCacheTag>, SKeyOrder>;

    CIOCacheSection(CIOCache* cache, std::string name, IIOCacheSectionEventSink* sink);

    HRESULT FindTag(const char* key, IIOCacheTag** tag) override;
    HRESULT FindOrCreateTag(const char* key, const SCacheTagAddress* address, IIOCacheTag** tag) override;
    HRESULT EnumTags(const char* filter, uint32_t options, IIOCacheTagVisitor* visitor) override;

    const std::string& Name() const { return m_name; }
    IIOCacheSectionEventSink* Sink() const { return m_sink.Get(); }

protected:
    ~CIOCacheSection() override;

private:
    friend class CIOCache;

    // Under the cache lock: the tag of `key`, made with the address of `origin` when there is
    // none (`made`).
    CIOCacheTag* FindOrMakeTag(std::string_view key, CIOCacheAdvise* origin, bool& made);

    const std::string m_name;
    TIOPtr<IIOCacheSectionEventSink> m_sink;
    const TIOPtr<CIOCache> m_cache;
    // Guarded by the cache lock. A detached section is no longer in the cache's map and
    // refuses new tags.
    bool m_attached = true;
    TagMap m_tags;
};
