// The items of a host by topic: a topic is found by a hash lookup, topic filters ('+', '#')
// are matched one by one, and the passes walk all of them in topic order. Items
// live as long as the registry, so pointers handed out stay valid.
#pragma once
#include "core/FlatHashSet.h"
#include "mqtt/MQTTItem.h"
#include "platform/Lock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The registry's items in topic order at the time it was taken. It shares the registry's
// ordered list instead of copying it: the list is replaced when items are added, never changed.
class CMQTTItemList
{
public:
    CMQTTItemList() = default;
    explicit CMQTTItemList(std::shared_ptr<const std::vector<CMQTTItem*>> items) : m_items(std::move(items))
    {
    }

    using const_iterator = std::vector<CMQTTItem*>::const_iterator;
    const_iterator begin() const { return Items().begin(); }
    const_iterator end() const { return Items().end(); }
    size_t size() const { return Items().size(); }
    bool empty() const { return Items().empty(); }
    CMQTTItem* operator[](size_t n) const { return Items()[n]; }

private:
    const std::vector<CMQTTItem*>& Items() const
    {
        static const std::vector<CMQTTItem*> none;
        return m_items ? *m_items : none;
    }

    std::shared_ptr<const std::vector<CMQTTItem*>> m_items;
};

class CMQTTItemRegistry
{
public:
    // The item of exactly this topic (or filter), or null.
    CMQTTItem* Find(const std::string& topic);
    // The item of exactly this topic; a new idle item made at `now` when there is none. Null
    // when memory runs out.
    CMQTTItem* FindOrCreate(const std::string& topic, uint32_t now);
    // All items in topic order. Throws std::bad_alloc.
    CMQTTItemList Items();
    // The items that take a message on `topic`: the item of exactly this topic, then every
    // filter item that matches it. Empty when none does.
    std::vector<CMQTTItem*> Receivers(const std::string& topic);
    size_t Count();

private:
    // Finds items by their own topics, which live as long as the items: the table holds no
    // copy of a topic, and an entry is only a pointer.
    struct STopicTraits : TFlatHashKey<std::string_view>
    {
        static std::string_view KeyOf(const std::unique_ptr<CMQTTItem>& item) { return item->Topic(); }
    };

    // Lock order: this lock, then an item's own lock. Never held while calling out.
    CRecursiveLock m_lock;
    // Owns the items and is declared first, so it goes last. Topics and filters alike.
    TFlatHashSet<std::unique_ptr<CMQTTItem>, STopicTraits> m_items;
    std::vector<CMQTTItem*> m_filters; // topics with wildcards
    // Topic order for the passes: the list as of the last Items(), and the items made since,
    // merged in by the next Items() (a pass over n items sorts only the new ones).
    std::shared_ptr<const std::vector<CMQTTItem*>> m_ordered;
    std::vector<CMQTTItem*> m_added;
};
