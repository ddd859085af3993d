// A named section of the tag cache, owned by one driver host. Its last release closes it.
#pragma once
#include "core/FlatHashSet.h"
#include "core/IOCacheInterfaces.h"

#include <string>
#include <string_view>
#include <vector>

class CIOCache;
class CIOCacheAdvise;
class CIOCacheTag;

class CIOCacheSection : public TIOUnknown<IIOCacheSection>
{
public:
    // Finds tags by each tag's own key: the set holds no copy of it.
    struct SKeyTraits : TFlatHashKey<std::string_view>
    {
        static std::string_view KeyOf(const TIOPtr<CIOCacheTag>& tag);
    };
    using TagMap = TFlatHashSet<TIOPtr<CIOCacheTag>, SKeyTraits>;

    // Key order, in which the tags are walked.
    static bool KeyLess(const TIOPtr<CIOCacheTag>& a, const TIOPtr<CIOCacheTag>& b);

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
