// The items of a host by topic: exact topics are found by a hash lookup, topic filters
// ('+', '#') are matched one by one, and the pass walks all of them in topic order. Items
// live as long as the registry, so pointers handed out stay valid.
#pragma once
#include "mqtt/MQTTItem.h"
#include "platform/Lock.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // Lock order: this lock, then an item's own lock. Never held while calling out.
    CRecursiveLock m_lock;
    // The maps are keyed by the items' own topics, which live as long as the items. The
    // ordered map owns the items and is declared first, so it goes last.
    std::map<std::string_view, std::unique_ptr<CMQTTItem>> m_ordered; // topic order, for the pass
    std::unordered_map<std::string_view, CMQTTItem*> m_exact;         // topics without wildcards
    std::vector<CMQTTItem*> m_filters;                                // topics with wildcards
};
