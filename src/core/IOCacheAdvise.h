// One host subscription: the callback, its number and the address it was made for. It
// waits in the cache until a section takes it, then belongs to one cache tag.
#pragma once
#include "core/IOCacheInterfaces.h"
#include "dravo/IOInterfaces.h"

#include <atomic>
#include <string>

class CIOCacheTag;

// Keeps no reference to the instance's globals (the cache and the callback do): one
// subscription per tag, and a smaller one fits a smaller heap block.
class CIOCacheAdvise : public TIOUnknown<IIOCacheAdvise>
{
public:
    CIOCacheAdvise(IIOAdviseCallback* callback, uint32_t number, SCacheTagAddress address);

    const SCacheTagAddress* GetAddress() override { return &m_address; }

    uint32_t Number() const { return m_number; }
    IIOAdviseCallback* Callback() const { return m_callback.Get(); }
    // The address as log lines show it (made on demand: only log lines need it).
    std::string AddressText() const;

    uint32_t ScanPeriod() const;
    // Stores the period atomically.
    void SetScanPeriod(uint32_t periodMs);

private:
    friend class CIOCache;
    friend class CIOCacheTag;

    // First, so it fills the padding after the reference count.
    const uint32_t m_number;
    TIOPtr<IIOAdviseCallback> m_callback; // dropped by Unsubscribe
    SCacheTagAddress m_address;
    // The cache tag holding this subscription while attached; guarded by the cache lock.
    TIOPtr<CIOCacheTag> m_tag;
};
