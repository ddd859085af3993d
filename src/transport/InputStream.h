// The streams from which a host reads one packet (IIOInputStream). The Ethernet layer
// implements it over its socket (blocking up to the socket timeout without progress);
// CDatagramInputStream serves one received datagram without waiting.
#pragma once
#include "core/IOInterface.h"
#include "dravo/IOUnknown.h"
#include "transport/Buffer.h"

#include <cstdint>

class CDatagramInputStream final : public TIOUnknown<IIOInputStream>
{
public:
    // The stream keeps its own copy of the datagram (bytes and source peer). Returns null
    // when memory runs out.
    static TIOPtr<CDatagramInputStream> Create(const CBuffer& datagram);

    HRESULT sgetc(uint8_t* byte) override;
    HRESULT sgets(uint8_t* destination, uint32_t count) override;

    uint32_t Position() const { return m_position; }
    const CBuffer& Datagram() const { return m_datagram; }

private:
    CDatagramInputStream() = default;
    ~CDatagramInputStream() override = default;

    CBuffer m_datagram;
    uint32_t m_position = 0;
};
