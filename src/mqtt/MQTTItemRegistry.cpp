#include "mqtt/MQTTItemRegistry.h"

#include "mqtt/MQTTTopic.h"

#include <new>

CMQTTItem* CMQTTItemRegistry::Find(const std::string& topic)
{
    CLockGuard guard(m_lock);
    const auto found = m_ordered.find(std::string_view(topic));
    return found == m_ordered.end() ? nullptr : found->get();
}

CMQTTItem* CMQTTItemRegistry::FindOrCreate(const std::string& topic, uint32_t now)
try
{
    CLockGuard guard(m_lock);
    const auto found = m_ordered.find(std::string_view(topic));
    if (found != m_ordered.end())
        return found->get();
    auto created = std::make_unique<CMQTTItem>(topic, now);
    CMQTTItem* item = created.get();
    // Every container gets its room first, so a failure leaves the registry as it was.
    if (item->IsFilter() && m_filters.size() == m_filters.capacity())
        m_filters.reserve(m_filters.size() * 2 + 1);
    const auto ordered = m_ordered.insert(std::move(created)).first;
    try
    {
        if (!item->IsFilter())
            m_exact.insert(item);
    }
    catch (const std::bad_alloc&)
    {
        m_ordered.erase(ordered);
        throw;
    }
    if (item->IsFilter())
        m_filters.push_back(item);
    return item;
}
catch (const std::bad_alloc&)
{
    return nullptr;
}

std::vector<CMQTTItem*> CMQTTItemRegistry::Items()
{
    CLockGuard guard(m_lock);
    std::vector<CMQTTItem*> items;
    items.reserve(m_ordered.size());
    for (const std::unique_ptr<CMQTTItem>& item : m_ordered)
        items.push_back(item.get());
    return items;
}

std::vector<CMQTTItem*> CMQTTItemRegistry::Receivers(const std::string& topic)
{
    std::vector<CMQTTItem*> receivers;
    CLockGuard guard(m_lock);
    const auto exact = m_exact.find(std::string_view(topic));
    if (exact != m_exact.end())
        receivers.push_back(*exact);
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
    return m_ordered.size();
}
