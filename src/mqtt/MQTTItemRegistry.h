// The items of a host by topic: exact topics are found by a hash lookup, topic filters
// ('+', '#') are matched one by one, and the pass walks all of them in topic order. Items
// live as long as the registry, so pointers handed out stay valid.
#pragma once
#include "mqtt/MQTTItem.h"
#include "platform/Lock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class CMQTTItemRegistry
{
public:
    // The item of exactly this topic (or filter), or null.
    CMQTTItem* Find(const std::string& topic);
    // The item of exactly this topic; a new idle item made at `now` when there is none. Null
    // when memory runs out.
    CMQTTItem* FindOrCreate(const std::string& topic, uint32_t now);
    // All items in topic order.
    std::vector<CMQTTItem*> Items();
    // The items that take a message on `topic`: the item of exactly this topic, then every
    // filter item that matches it. Empty when none does.
    std::vector<CMQTTItem*> Receivers(const std::string& topic);
    size_t Count();

private:
    // Orders and finds items by their own topics, which live as long as the items: the
    // containers hold no copy of a topic, and an entry is only a pointer.
    struct STopicOrder
    {
        using is_transparent = void;
        bool operator()(const std::unique_ptr<CMQTTItem>& a, const std::unique_ptr<CMQTTItem>& b) const
        {
            return a->Topic() < b->Topic();
        }
        bool operator()(const std::unique_ptr<CMQTTItem>& a, std::string_view b) const
        {
            return a->Topic() < b;
        }
        bool operator()(std::string_view a, const std::unique_ptr<CMQTTItem>& b) const
        {
            return a < b->Topic();
        }
    };
    struct STopicHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view topic) const { return std::hash<std::string_view>()(topic); }
        size_t operator()(const CMQTTItem* item) const { return (*this)(item->Topic()); }
    };
    struct STopicEqual
    {
        using is_transparent = void;
        static std::string_view TopicOf(std::string_view topic) { return topic; }
        static std::string_view TopicOf(const CMQTTItem* item) { return item->Topic(); }
        template <class A, class B> bool operator()(const A& a, const B& b) const
        {
            return TopicOf(a) == TopicOf(b);
        }
    };

    // Lock order: this lock, then an item's own lock. Never held while calling out.
    CRecursiveLock m_lock;
    // Owns the items and is declared first, so it goes last.
    std::set<std::unique_ptr<CMQTTItem>, STopicOrder> m_ordered;     // topic order, for the pass
    std::unordered_set<CMQTTItem*, STopicHash, STopicEqual> m_exact; // topics without wildcards
    std::vector<CMQTTItem*> m_filters;                               // topics with wildcards
};
