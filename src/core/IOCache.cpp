/*
 * Host subscriptions live in one table keyed by number and are attached to cache tags of named
 * driver sections, while values reach host callbacks through a queue. Anything that would call a
 * host callback queues an SCacheNotification under the cache lock. Leave hands that queue to the
 * host once the calling thread's lock depth falls to zero, with one thread delivering at a time.
 * OpenSection offers the waiting subscriptions to a new section, Subscribe offers a new one to the
 * open sections in name order, and CloseSection and Shutdown return attached subscriptions to
 * waiting or drop them. The section sink's MakeKey, OnTagActivated and OnTagDeactivated run with
 * the cache lock held.
 */
#include "core/IOCache.h"

#include "core/IOTrace.h"
#include "core/ValueText.h"
#include "platform/Text.h"
#include "platform/Tick.h"

#include <algorithm>
#include <new>
#include <vector>

std::string CacheValueText(HVALUE value)
{
    return ValueText(value);
}

// A null device pointer is shown as an empty device name.
std::string CacheAddressText(const SCacheTagAddress& address)
{
    STagAddress numbers;
    numbers.n1 = address.n1;
    numbers.n2 = address.n2;
    numbers.n3 = address.n3;
    numbers.n4 = address.n4;
    numbers.tagObject = address.tagObject.Get();
    return SubscriptionAddressText(address.device ? address.device->c_str() : "", address.item.c_str(),
                                   numbers, address.size);
}

CIOCache::CIOCache(CIOGlobals* globals) : TIOApi(globals) {}

CIOCache::~CIOCache()
{
    // A cache released without an explicit Shutdown still detaches its sections and drops its
    // subscriptions here.
    Shutdown();
}

// ---------------------------------------------------------------------------------------
// Lock and delivery

void CIOCache::Enter()
{
    {
        // The depth lives under m_bookkeeping because Leave reads it after m_lock is released. The
        // bookkeeping lock is dropped before m_lock is taken, keeping the order of cache lock
        // before bookkeeping lock.
        std::lock_guard guard(m_bookkeeping);
        ++m_depth[std::this_thread::get_id()];
    }
    m_lock.Lock();
}

// Only the outermost Leave goes on past the depth check. With two nested CIOCacheLock scopes, the
// inner Leave takes the depth from 2 to 1 and returns, and the outer one reaches 0, erases the
// entry and may deliver.
void CIOCache::Leave()
{
    m_lock.Unlock();
    std::unique_lock guard(m_bookkeeping);
    const auto it = m_depth.find(std::this_thread::get_id());
    if (--it->second != 0)
        return;
    m_depth.erase(it);
    // Only one thread delivers at a time, so the host sees the notifications in queue
    // order; a thread that finds a deliverer at work leaves its notifications to it.
    if (m_delivering || m_queue.empty())
        return;
    m_delivering = true;
    while (!m_queue.empty())
    {
        {
            // The notification is taken while m_bookkeeping is held. The lock is then dropped for
            // Deliver, so a callback may re-enter the cache and queue more, and this loop picks
            // those up too.
            SCacheNotification notification = std::move(m_queue.front());
            m_queue.pop_front();
            guard.unlock();
            Deliver(notification);
        } // Destroyed with no lock held: the last release of a callback may run host code.
        guard.lock();
    }
    // The flag is cleared under the same lock that saw the queue empty, so a notification queued
    // meanwhile is either taken by this loop or finds the flag clear in its own Leave.
    m_delivering = false;
}

void CIOCache::Deliver(const SCacheNotification& n)
{
    // The callback's result only shapes the log line: a failed Notify is logged as dropped and is
    // not retried.
    const HRESULT hr = n.callback->Notify(n.number, n.value.Get(), n.flags);
    if (!LogWanted(this))
        return;
    try
    {
        // Elapsed seconds are the counter difference over the counter frequency. For example, 3000
        // ticks at 1,000,000 per second logs 0.003.
        const double seconds = static_cast<double>(GetHighResCounter() - n.queuedAt) /
                               static_cast<double>(GetHighResFrequency());
        const char* current = n.current ? " (CurrentValue!)" : "";
        const std::string address = n.subscription->AddressText();
        if (SUCCEEDED(hr))
            Log(this, LOG_TAG, "<== (%.03lf) Tag(%s).Callback[%u] = %s%s", seconds, address.c_str(), n.number,
                CacheValueText(n.value.Get()).c_str(), current);
        else
            Log(this, LOG_TAG, "<== (%.03lf) Tag(%s).Callback[%u] = ERROR(%08X), dropped %s%s", seconds,
                address.c_str(), n.number, static_cast<uint32_t>(hr), CacheValueText(n.value.Get()).c_str(),
                current);
    }
    catch (const std::bad_alloc&)
    {
        // Only the log line is lost; the delivery itself has happened.
    }
}

// Only m_bookkeeping is taken, so this may run while the cache lock is held; delivery waits for
// the outermost Leave. On bad_alloc nothing is queued and E_OUTOFMEMORY is returned.
HRESULT CIOCache::Queue(CIOCacheAdvise* subscription, IIOAdviseCallback* callback, uint32_t number,
                        HVALUE value, uint32_t flags, bool current)
{
    if (subscription == nullptr || callback == nullptr)
        return E_POINTER;
    try
    {
        SCacheNotification n;
        n.queuedAt = GetHighResCounter();
        n.subscription = subscription;
        n.callback = callback;
        n.number = number;
        n.flags = flags;
        n.current = current;
        n.value = CValue::Share(value);
        std::lock_guard guard(m_bookkeeping);
        m_queue.push_back(std::move(n));
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

// ---------------------------------------------------------------------------------------
// Sections

HRESULT CIOCache::OpenSection(const char* name, IIOCacheSectionEventSink* sink, IIOCacheSection** section)
{
    if (section == nullptr || sink == nullptr)
        return E_POINTER;
    *section = nullptr;
    // A null name is treated as the empty name, and a name already open (compared without case)
    // gives E_FAIL.
    const std::string sectionName = name ? name : "";
    try
    {
        CIOCacheLock lock(this);
        if (m_sections.contains(sectionName))
            return E_FAIL;
        TIOPtr<CIOCacheSection> made =
            TIOPtr<CIOCacheSection>::Adopt(new CIOCacheSection(this, sectionName, sink));
        // The map keeps an uncounted pointer; the counted reference goes to the caller through
        // Detach.
        m_sections.emplace(sectionName, made.Get());
        // Taken in number order; a subscription that the section declines keeps waiting. Each
        // is looked up again: a sink called on the way may have ended one.
        std::vector<uint32_t> numbers;
        m_subscriptions.ForEach(
            [&](const TIOPtr<CIOCacheAdvise>& subscription)
            {
                if (!subscription->m_tag)
                    numbers.push_back(subscription->Number());
            });
        // Sorting makes subscriptions be offered in ascending number, whatever order ForEach walks
        // the table in.
        std::sort(numbers.begin(), numbers.end());
        for (const uint32_t number : numbers)
        {
            const TIOPtr<CIOCacheAdvise>* found = m_subscriptions.Find(number);
            if (found == nullptr || (*found)->m_tag)
                continue;
            const TIOPtr<CIOCacheAdvise> subscription = *found;
            // A declined subscription just stays waiting; Attach's result is not needed here.
            Attach(made.Get(), subscription.Get());
        }

        *section = made.Detach();
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

// A detached section refuses with E_FAIL, and a failed MakeKey declines with its own status.
// Otherwise the subscription joins the tag for the key, which is made from this subscription's
// address when new, and MakeKey's success status is returned.
HRESULT CIOCache::Attach(CIOCacheSection* section, CIOCacheAdvise* subscription)
{
    CIOCacheLock lock(this);
    if (!section->m_attached)
        return E_FAIL;
    std::string key;
    const HRESULT hr = section->Sink()->MakeKey(subscription->GetAddress(), &key);
    if (FAILED(hr))
        return hr;
    bool made = false;
    AddToTag(section->FindOrMakeTag(key, subscription, made), subscription);
    return hr;
}

// The tags leave the section in a first lock scope. Each tag then gets its own scope, so queued
// notifications can be delivered between tags when no outer lock is held.
void CIOCache::CloseSection(CIOCacheSection* section)
{
    // Moved out without an allocation (a section closes on its last release), then walked
    // in key order.
    CIOCacheSection::TagMap::CEntries tags;
    {
        CIOCacheLock lock(this);
        tags = section->m_tags.Extract();
        std::sort(tags.begin(), tags.end(), CIOCacheSection::KeyLess);
        // Shutdown may already have detached the section and cleared m_sections. The flag then
        // keeps a newer section of the same name in the map.
        if (section->m_attached)
        {
            m_sections.erase(section->Name());
            section->m_attached = false;
        }
    }
    for (TIOPtr<CIOCacheTag>& entry : tags)
    {
        CIOCacheLock lock(this);
        TIOPtr<CIOCacheTag> tag = std::move(entry);
        // Cleared first, so later AddToTag or RemoveFromTag calls on this tag reach no sink.
        tag->m_section = nullptr;
        CCacheSubscriptions subscriptions;
        subscriptions.Swap(tag->m_subscriptions);
        if (!subscriptions.empty())
        {
            // The sink is told only when the tag had subscriptions; leaving `keep` at 0 drops the
            // cached value.
            int keep = 0;
            section->Sink()->OnTagDeactivated(tag.Get(), &keep);
            if (keep == 0)
                tag->DropValue();
        }
        // Back to waiting: the next section that takes them attaches them again.
        subscriptions.ForEach(
            [&](const TIOPtr<CIOCacheAdvise>& subscription)
            {
                // A subscription whose m_tag already points to another tag is left alone; only
                // those still in this tag go back to waiting.
                if (subscription->m_tag.Get() != tag.Get())
                    return;
                subscription->m_tag = nullptr;
            });
        tag = nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Subscriptions

namespace
{
std::string Narrow(const char16_t* text)
{
    // A null text becomes the empty string.
    return text ? Utf16ToUtf8(text) : std::string();
}
} // namespace

HRESULT CIOCache::Subscribe(const TagRequest* request, IIOAdviseCallback* callback, uint32_t number)
{
    if (callback == nullptr || request == nullptr)
        return E_POINTER;
    try
    {
        CIOCacheLock lock(this);
        // A number already in the table fails before anything is built.
        if (m_subscriptions.Find(number))
            return E_FAIL;
        SCacheTagAddress address;
        address.device = DeviceName(Narrow(request->device));
        address.item = Narrow(request->item);
        address.tagObject = request->tagObject;
        address.n1 = request->n1;
        address.n2 = request->n2;
        address.n3 = request->n3;
        address.n4 = request->n4;
        address.size = request->size;
        address.scan = request->scan;
        TIOPtr<CIOCacheAdvise> subscription =
            TIOPtr<CIOCacheAdvise>::Adopt(new CIOCacheAdvise(callback, number, std::move(address)));
        // The table grows here, so growth and any bad_alloc from it happen before a section's tag
        // holds the subscription.
        m_subscriptions.Reserve(m_subscriptions.size() + 1);
        // The first section in name order whose Attach succeeds takes the subscription; if none
        // does, it waits.
        for (const auto& [name, section] : m_sections)
        {
            if (SUCCEEDED(Attach(section, subscription.Get())))
                break;
        }
        m_subscriptions.Insert(std::move(subscription));
        return S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

HRESULT CIOCache::Unsubscribe(uint32_t number)
{
    // Released after the lock is left: the last release of a host callback runs host code.
    TIOPtr<IIOAdviseCallback> callback;
    // Both locals are declared before `lock`, so they are destroyed after it.
    TIOPtr<CIOCacheAdvise> subscription;
    CIOCacheLock lock(this);
    subscription = m_subscriptions.Take(number);
    if (!subscription)
        return E_FAIL;
    if (LogWanted(this))
        Log(this, LOG_TAG, "Tag(%s).Callback[%u].Stop", subscription->AddressText().c_str(), number);
    // The subscription, which a cache tag may still hold, no longer keeps the host callback.
    // Queued notifications hold their own reference and can still be delivered.
    callback = std::move(subscription->m_callback);
    if (TIOPtr<CIOCacheTag> tag = std::move(subscription->m_tag))
        RemoveFromTag(tag.Get(), subscription.Get());
    return S_OK;
}

TIOPtr<CIOCacheAdvise> CIOCache::FindSubscription(uint32_t number)
{
    CIOCacheLock lock(this);
    if (const TIOPtr<CIOCacheAdvise>* found = m_subscriptions.Find(number))
        return *found;
    return nullptr;
}

void CIOCache::AddToTag(CIOCacheTag* tag, CIOCacheAdvise* subscription)
{
    CIOCacheLock lock(this);
    // A tag that already has an update hands its cached value to the new subscriber, marked as
    // current, with the tag's flags.
    if (tag->HasUpdate() && subscription->Callback())
        Queue(subscription, subscription->Callback(), subscription->Number(), tag->LastValue(), tag->m_flags,
              true);
    tag->m_subscriptions.Add(subscription);
    subscription->m_tag = tag;
    // The sink hears only of the step from none to one subscription, and only for a tag still in a
    // section.
    if (tag->m_subscriptions.size() == 1 && tag->m_section)
        tag->m_section->Sink()->OnTagActivated(tag);
}

void CIOCache::RemoveFromTag(CIOCacheTag* tag, CIOCacheAdvise* subscription)
{
    CIOCacheLock lock(this);
    // A subscription not in the tag changes nothing.
    if (!tag->m_subscriptions.Remove(subscription))
        return;
    // Only the last subscription leaving a tag that is still in a section deactivates it.
    if (!tag->m_subscriptions.empty() || tag->m_section == nullptr)
        return;
    int keep = 0;
    tag->m_section->Sink()->OnTagDeactivated(tag, &keep);
    if (keep == 0)
        tag->DropValue();
}

void CIOCache::Shutdown()
{
    // Destroyed after the lock is left, releasing the host callbacks they hold.
    decltype(m_subscriptions)::CEntries subscriptions;
    {
        CIOCacheLock lock(this);
        // The sections are marked detached first, so their later close leaves m_sections alone.
        for (auto& [name, section] : m_sections)
            section->m_attached = false;
        m_sections.clear();
        subscriptions = m_subscriptions.Extract();
        // Only attached subscriptions are in a tag.
        for (TIOPtr<CIOCacheAdvise>& subscription : subscriptions)
            if (TIOPtr<CIOCacheTag> tag = std::move(subscription->m_tag))
                RemoveFromTag(tag.Get(), subscription.Get());
    }
    // A cache tag may keep a subscription for its address after this: the host callbacks go
    // now, with no lock held. Nothing else reaches these subscriptions any more.
    for (TIOPtr<CIOCacheAdvise>& subscription : subscriptions)
        subscription->m_callback = nullptr;
}

std::shared_ptr<const std::string> CIOCache::DeviceName(std::string name)
{
    if (name.empty())
        return nullptr;
    // The search is linear over the few device names, and equal names share one string. Comparison
    // is exact, so "PLC1" and "plc1" are two entries.
    for (const std::shared_ptr<const std::string>& device : m_devices)
        if (*device == name)
            return device;
    m_devices.push_back(std::make_shared<const std::string>(std::move(name)));
    return m_devices.back();
}

size_t CIOCache::CountSubscriptions(bool attached)
{
    CIOCacheLock lock(this);
    size_t count = 0;
    m_subscriptions.ForEach([&](const TIOPtr<CIOCacheAdvise>& subscription)
                            { count += static_cast<bool>(subscription->m_tag) == attached; });
    return count;
}

size_t CIOCache::WaitingCount()
{
    return CountSubscriptions(false);
}

size_t CIOCache::AttachedCount()
{
    return CountSubscriptions(true);
}
