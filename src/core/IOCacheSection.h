// A named section of the tag cache, owned by one driver host. Its last release closes it.
#pragma once
#include "core/IOCacheInterfaces.h"

#include <map>
#include <string>
#include <string_view>

class CIOCache;
class CIOCacheTag;

class CIOCacheSection : public TIOUnknown<IIOCacheSection>
{
public:
    // Keyed by each tag's own key, which lives as long as the tag.
    using TagMap = std::map<std::string_view, TIOPtr<CIOCacheTag>>;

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

    // Under the cache lock: the tag of `key`, made with `address` when there is none (`made`).
    CIOCacheTag* FindOrMakeTag(std::string_view key, const SCacheTagAddress& address, bool& made);

    const std::string m_name;
    TIOPtr<IIOCacheSectionEventSink> m_sink;
    const TIOPtr<CIOCache> m_cache;
    // Guarded by the cache lock. A detached section is no longer in the cache's map and
    // refuses new tags.
    bool m_attached = true;
    TagMap m_tags;
};
