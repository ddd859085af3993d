/*
 * The subscription keeps its callback, number and address, and its scan period is read and written
 * through std::atomic_ref so it can change while other threads read it.
 */
#include "core/IOCacheAdvise.h"

#include "core/IOCache.h"

#include <atomic>

CIOCacheAdvise::CIOCacheAdvise(IIOAdviseCallback* callback, uint32_t number, SCacheTagAddress address)
    : m_number(number), m_callback(callback), m_address(std::move(address))
{
}

std::string CIOCacheAdvise::AddressText() const
{
    return CacheAddressText(m_address);
}

uint32_t CIOCacheAdvise::ScanPeriod() const
{
    // atomic_ref needs a non-const reference, hence the const_cast.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(m_address.scan)).load();
}

void CIOCacheAdvise::SetScanPeriod(uint32_t periodMs)
{
    std::atomic_ref<uint32_t>(m_address.scan).exchange(periodMs);
}
