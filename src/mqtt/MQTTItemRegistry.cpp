/*
 * Keeps one CMQTTItem per topic under a single registry lock. FindOrCreate adds each new item to
 * the lookup map, to an unsorted pending list and, for wildcard filters, to a filter list. Items
 * sorts the pending items and merges them into a new topic-sorted shared vector rather than
 * editing the previous one. Receivers maps a published topic to its exact item plus every matching
 * filter.
 */
#include "mqtt/MQTTItemRegistry.h"

#include "mqtt/MQTTTopic.h"

#include <algorithm>
#include <new>

namespace
{
bool TopicLess(const CMQTTItem* a, const CMQTTItem* b)
{
    return a->Topic() < b->Topic();
}
} // namespace

CMQTTItem* CMQTTItemRegistry::Find(const std::string& topic)
{
    CLockGuard guard(m_lock);
    const std::unique_ptr<CMQTTItem>* found = m_items.Find(topic);
    return found ? found->get() : nullptr;
}

CMQTTItem* CMQTTItemRegistry::FindOrCreate(const std::string& topic, uint32_t now)
try
{
    CLockGuard guard(m_lock);
    if (const std::unique_ptr<CMQTTItem>* found = m_items.Find(topic))
        return found->get();
    // Every container gets its room first, so a failure leaves the registry as it was.
    m_items.Reserve(m_items.size() + 1);
    // Capacity grows geometrically (0, 1, 3, 7, ...), so appends stay amortized constant.
    if (m_added.size() == m_added.capacity())
        m_added.reserve(m_added.size() * 2 + 1);
    auto created = std::make_unique<CMQTTItem>(topic, now);
    if (created->IsFilter() && m_filters.size() == m_filters.capacity())
        m_filters.reserve(m_filters.size() * 2 + 1);
    CMQTTItem* item = m_items.Insert(std::move(created)).get();
    // Room was reserved above, so these push_back calls do not reallocate and cannot throw after
    // the insert.
    m_added.push_back(item);
    if (item->IsFilter())
        m_filters.push_back(item);
    return item;
}
catch (const std::bad_alloc&)
{
    // Callers get null on out-of-memory and must check for it.
    return nullptr;
}

CMQTTItemList CMQTTItemRegistry::Items()
{
    CLockGuard guard(m_lock);
    if (!m_added.empty())
    {
        // Only the new items are sorted, and the merge is linear: 1000 ordered items plus 3 added
        // cost one 1003-element merge, not a full re-sort.
        std::sort(m_added.begin(), m_added.end(), TopicLess);
        auto merged = std::make_shared<std::vector<CMQTTItem*>>();
        merged->reserve((m_ordered ? m_ordered->size() : 0) + m_added.size());
        if (m_ordered)
            std::merge(m_ordered->begin(), m_ordered->end(), m_added.begin(), m_added.end(),
                       std::back_inserter(*merged), TopicLess);
        else
            merged->assign(m_added.begin(), m_added.end());
        m_ordered = std::move(merged);
        // Its room goes too: it held every item once the tags have entered.
        std::vector<CMQTTItem*>().swap(m_added);
    }
    return CMQTTItemList(m_ordered);
}

std::vector<CMQTTItem*> CMQTTItemRegistry::Receivers(const std::string& topic)
{
    std::vector<CMQTTItem*> receivers;
    CLockGuard guard(m_lock);
    // A published topic has no wildcards, so only an item of a plain topic can equal it.
    const std::unique_ptr<CMQTTItem>* exact = m_items.Find(topic);
    if (exact != nullptr && !(*exact)->IsFilter())
        receivers.push_back(exact->get());
    // Each wildcard item is tested on every lookup, so the cost grows with the number of filters.
    for (CMQTTItem* filter : m_filters)
    {
        if (MQTTTopicMatches(filter->Topic(), topic))
            receivers.push_back(filter);
    }
    return receivers;
}

size_t CMQTTItemRegistry::Count()
{
    CLockGuard guard(m_lock);
    return m_items.size();
}
