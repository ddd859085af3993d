// The physical layer as the I/O host sees it: the interface the host holds, the records it
// reads from it and the stream it lends to the driver. The transport layer implements them
// and defines CreateIOInterface, so the host never names a concrete layer.
#pragma once
#include "dravo/IOInterfaces.h"
#include "dravo/IORecords.h"
#include "dravo/IOUnknown.h"
#include "dravo/hvalue.h"

#include <cstdint>

class CBuffer;
class CConfigData;
class CIOGlobals;

// What IO.PhysicalLayerStatus shows.
enum EPhysicalLayerState : uint32_t
{
    PLS_STOPPED = 0,
    PLS_DISCONNECTED = 1, // starting, connecting, reconnecting, disconnecting
    PLS_CONNECTED = 2,
};

// Addresses of the parameters the layer answers through ReadParameter / WriteParameter:
// the N3 (group) and N4 (item) numbers of the framework tags.
constexpr uint32_t PL_GROUP_GENERAL = 0;
constexpr uint32_t PL_ITEM_STATUS = 2; // IO.PhysicalLayerStatus
constexpr uint32_t PL_GROUP_ETHERNET = 4;
constexpr uint32_t PL_ITEM_IP_SELECT = 0; // IO.Ethernet.IPSelect
constexpr uint32_t PL_ITEM_IP_SWITCH = 1; // IO.Ethernet.IPSwitch

// One statistics record; times in milliseconds. Partial.ConnectionCount stays 0.
struct SPhysicalLayerCounters
{
    uint32_t BytesSent = 0;
    uint32_t BytesRecv = 0;
    uint64_t TimeConnected = 0;
    uint64_t TimeDisconnected = 0;
    uint32_t ConnectionCount = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(SPhysicalLayerCounters) == 32);

// What GetStatistics copies out: the whole life of the layer, and the current period
// (since the last connect or disconnect).
struct SPhysicalLayerStatistics
{
    SPhysicalLayerCounters Total;
    SPhysicalLayerCounters Partial;
};
static_assert(sizeof(SPhysicalLayerStatistics) == 64);

// The counters of one transaction.
struct SIORequestCounters
{
    uint32_t sent = 0;
    uint32_t failed = 0; // send failures and cancellations
    uint32_t timeouts = 0;
    uint32_t receiveErrors = 0;
    uint32_t reserved = 0;
};

// The stream from which a host reads one packet.
struct IIOInputStream : IIOUnknown
{
    static constexpr IOGUID IID = {
        0x7C52E0A4, 0x1D3B, 0x4F68, {0xB2, 0x9E, 0x05, 0x6A, 0xF1, 0x4C, 0x88, 0x37}};
    // Reads one byte.
    virtual HRESULT sgetc(uint8_t* byte) = 0;
    // Reads exactly `count` bytes.
    virtual HRESULT sgets(uint8_t* destination, uint32_t count) = 0;

protected:
    ~IIOInputStream() = default;
};

// The physical layer as the I/O host holds it. The last Release stops the thread, then
// destroys the layer.
struct IIOInterface : IIOUnknown
{
    static constexpr IOGUID IID = {
        0x2F6B7C10, 0x94A3, 0x4E5D, {0xB1, 0x2C, 0x6E, 0x08, 0xD7, 0x41, 0x3A, 0x95}};
    // Ends the thread; returns when it has ended. Safe from any thread but the layer's own.
    virtual void Stop() = 0; // 3
    // Sends `sendPacket` on the layer's thread and, with a `responsePacket`, reads the answer
    // into it. `counters` may be null.
    virtual HRESULT Transact(CBuffer* sendPacket, CBuffer* responsePacket,
                             SIORequestCounters* counters) = 0; // 4
    // `group` and `item` are N3 and N4 of a framework tag; `value` receives the reading.
    virtual HRESULT ReadParameter(uint32_t group, uint32_t item, TagRequest* request, HVALUE value) = 0;  // 5
    virtual HRESULT WriteParameter(uint32_t group, uint32_t item, TagRequest* request, HVALUE value) = 0; // 6
    // IO_S_STARTING until the first connection attempt has finished, else S_OK.
    virtual HRESULT GetStatus(uint32_t* state) = 0; // 7
    // 0 when a disconnection was requested, 1 when there was nothing to do; E_NOTIMPL for
    // media without it.
    virtual HRESULT ForceDisconnect(bool allowSwitch) = 0;                   // 8
    virtual HRESULT GetStatistics(SPhysicalLayerStatistics* statistics) = 0; // 9

protected:
    ~IIOInterface() = default;
};

// Makes the layer named by an "IO.Type" text and starts its thread. IO_E_NO_INTERFACE for
// "None", "N", null or empty; E_FAIL for any other unknown type or when the layer does not
// start; E_OUTOFMEMORY. The layer holds a reference to `host` until it is destroyed.
// Defined by the transport layer.
HRESULT CreateIOInterface(const char* type, CIOGlobals* globals, IIOHost* host, const CConfigData& config,
                          TIOPtr<IIOInterface>* out);
