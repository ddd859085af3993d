// The component interfaces of the driver boundary, declared in slot order after the three
// reference-counting slots of IIOUnknown, each with its identifier.
//
// Texts: driver name, status names and log texts are narrow (UTF-8 on Linux); device,
// item and browser texts are wide (UTF-16).
#pragma once
#include "dravo/IORecords.h"
#include "dravo/IOUnknown.h"
#include "dravo/hvalue.h"

#include <cstdarg>
#include <cstdint>

// Framework classes that appear in the driver-facing slots of IIODriverInstance and in
// IIOHost. A host never calls those slots.
class CIOHost;
class CConfigData;
class CIOPropertyPage;
class CBuffer;
struct IIOInputStream;
struct IIOTagBrowser;
struct IIOAdviseCallback;

// The host's notification callback of one or more tag subscriptions.
struct IIOAdviseCallback : IIOUnknown
{
    static constexpr IOGUID IID = {
        0x3E0C8B52, 0x7D14, 0x4A69, {0x8F, 0x2B, 0x61, 0xC4, 0x0D, 0x93, 0xA5, 0x17}};
    // `value` belongs to the caller for the duration of the call: copy what is kept.
    virtual HRESULT IOCALL Notify(uint32_t callbackNumber, HVALUE value, uint32_t flags) = 0;

protected:
    ~IIOAdviseCallback() = default;
};

// A node of the host's tag browser (the root, or a folder or block it returned).
struct IIOTagBrowser : IIOUnknown
{
    static constexpr IOGUID IID = {
        0x9B54D1A0, 0x2C6E, 0x4F3D, {0xA7, 0x18, 0x4E, 0x90, 0x6B, 0x2F, 0xC1, 0x5D}};
    // Folders and blocks pass `child` and receive a counted node to add their entries to;
    // tags and elements pass null. `reserved` is 0.
    virtual HRESULT IOCALL Add(const BrowseEntry* entry, IIOTagBrowser** child, uint32_t reserved) = 0;

protected:
    ~IIOTagBrowser() = default;
};

struct IIODriverInstance : IIOUnknown
{
    static constexpr IOGUID IID = {
        0xBC758971, 0xD406, 0x407F, {0xA6, 0xC7, 0xCD, 0x56, 0x75, 0x2C, 0x50, 0xE3}};
    // Slots 3-11: the services of the boundary.
    virtual const char* IOCALL GetDriverName() = 0;
    virtual void IOCALL SetSettingsHandle(HVALUE settings) = 0;
    virtual HRESULT IOCALL DriverDialog(void* parentWindow) = 0;
    virtual uint32_t IOCALL GetCaps() = 0;
    virtual HRESULT IOCALL StartComm(uint16_t a, uint16_t b, uint16_t c, uint16_t d) = 0;
    virtual HRESULT IOCALL StopComm(uint16_t a, uint16_t b, uint16_t c, uint16_t d) = 0;
    virtual HRESULT IOCALL IO(TagRequest* request, HVALUE value) = 0;
    virtual HRESULT IOCALL GetStatus(const char* name, HVALUE value) = 0;
    virtual HRESULT IOCALL SetStatus(const char* name, HVALUE value) = 0;
    // Slots 12-19: what a concrete driver supplies.
    virtual void IOCALL OnLibraryUnload() = 0;
    virtual int IOCALL IsDriverTag(const TagRequest* request) = 0;
    // A started host with one reference for the caller, or null.
    virtual CIOHost* IOCALL CreateHost(uint16_t a, uint16_t b, uint16_t c, uint16_t d) = 0;
    virtual void IOCALL WriteDefaults(CConfigData* store) = 0;
    // Page `index` of the driver's configuration pages, or null past the last one.
    virtual CIOPropertyPage* IOCALL CreatePage(CConfigData* store, uint32_t index) = 0;
    virtual HRESULT IOCALL ValidateItem(const char16_t* device, const char16_t* item, TagInfo* info) = 0;
    virtual HRESULT IOCALL ValidateNumbers(TagInfo* info) = 0;
    virtual void IOCALL ImportDriverTags(IIOTagBrowser* browser) = 0;

protected:
    ~IIODriverInstance() = default;
};

struct IIOParseTag : IIOUnknown
{
    static constexpr IOGUID IID = {
        0xD74B266B, 0xBF47, 0x461D, {0x9C, 0x97, 0x9C, 0xE6, 0x5B, 0xF9, 0xDA, 0x1B}};
    // Null texts count as empty. The caller fills the numbers (and type and size when known).
    virtual HRESULT IOCALL Validate(const char16_t* device, const char16_t* item, TagInfo* info) = 0;

protected:
    ~IIOParseTag() = default;
};

struct IIOImportTags : IIOUnknown
{
    static constexpr IOGUID IID = {
        0x0F2083A6, 0xDAC2, 0x4A72, {0x9E, 0xD1, 0xD1, 0x25, 0xC5, 0xC0, 0x34, 0x38}};
    virtual HRESULT IOCALL ImportTags(IIOTagBrowser* browser) = 0;

protected:
    ~IIOImportTags() = default;
};

struct IIOAdviseTag : IIOUnknown
{
    static constexpr IOGUID IID = {
        0x0705E1EF, 0x2F3B, 0x4C77, {0x90, 0xBC, 0x94, 0x78, 0x94, 0xF0, 0xCF, 0x40}};
    // `callbackNumber` identifies the subscription and is unique within the instance.
    virtual HRESULT IOCALL Start(TagRequest* request, IIOAdviseCallback* callback,
                                 uint32_t callbackNumber) = 0;
    virtual HRESULT IOCALL Stop(uint32_t callbackNumber) = 0;
    virtual HRESULT IOCALL SetScan(uint32_t callbackNumber, uint32_t periodMs) = 0;

protected:
    ~IIOAdviseTag() = default;
};

// The running side of a driver instance, driven by its physical layer.
struct IIOHost : IIOUnknown
{
    static constexpr IOGUID IID = {
        0x5A2819C6, 0xE745, 0x43F1, {0xA4, 0x65, 0xC3, 0xB4, 0xEF, 0xE5, 0x1E, 0x83}};
    virtual HRESULT IOCALL OnInterfaceConnected() = 0;               // 3
    virtual HRESULT IOCALL OnInterfaceDisconnected() = 0;            // 4
    virtual HRESULT IOCALL CanReceiveUnsolicited() = 0;              // 5
    virtual void IOCALL OnBeforeSend(CBuffer* packet) = 0;           // 6
    virtual HRESULT IOCALL OnPacketReceived(CBuffer* packet) = 0;    // 7
    virtual HRESULT IOCALL OnUnsolicitedPacket(CBuffer* packet) = 0; // 8
    virtual HRESULT IOCALL OnDataAvailable(IIOInputStream* stream, CBuffer* packet,
                                           CBuffer* requestPacket) = 0; // 9
    virtual HRESULT IOCALL PostEvent(int32_t type, int32_t source, int32_t number, const char* format,
                                     va_list args) = 0;                                  // 10
    virtual void IOCALL OnPacketSent(CBuffer* packet) = 0;                               // 11
    virtual HRESULT IOCALL ReadPacket(CBuffer* packet, CBuffer* requestPacket) = 0;      // 12
    virtual HRESULT IOCALL ReadValue(TagRequest* request, HVALUE value) = 0;             // 13
    virtual HRESULT IOCALL WriteValue(TagRequest* request, HVALUE value) = 0;            // 14
    virtual HRESULT IOCALL ReadBlock(TagRequest* request, HVALUE value) = 0;             // 15
    virtual HRESULT IOCALL WriteBlock(TagRequest* request, HVALUE value) = 0;            // 16
    virtual HRESULT IOCALL ReadBlockElement(TagRequest* request, HVALUE value) = 0;      // 17
    virtual HRESULT IOCALL WriteBlockElement(TagRequest* request, HVALUE value) = 0;     // 18
    virtual HRESULT IOCALL MaskWriteValue(TagRequest* request, HVALUE value) = 0;        // 19
    virtual HRESULT IOCALL MaskWriteBlockElement(TagRequest* request, HVALUE value) = 0; // 20
    virtual HRESULT IOCALL MaskWrite(TagRequest* request, HVALUE value) = 0;             // 21
    virtual HRESULT IOCALL ReadTag(TagRequest* request, HVALUE value) = 0;               // 22
    virtual HRESULT IOCALL WriteTag(TagRequest* request, HVALUE value) = 0;              // 23
    virtual void IOCALL OnBeforeInterfaceStart() = 0;                                    // 24
    virtual void IOCALL OnInterfaceStarted(HRESULT status) = 0;                          // 25
    virtual void IOCALL OnInterfaceStopped() = 0;                                        // 26
    virtual void IOCALL BeforeInterfaceStop() = 0;                                       // 27
    virtual void IOCALL OnParameterChanged(const char* name) = 0;                        // 28
    virtual HRESULT IOCALL BeforeIO(TagRequest* request, HVALUE value) = 0;              // 29
    virtual HRESULT IOCALL GetStatistic(uint32_t number, HVALUE value) = 0;              // 30
    virtual void IOCALL Stop() = 0;                                                      // 31
    virtual HRESULT IOCALL WorkOnline(TagRequest* request) = 0;                          // 32
    virtual bool IOCALL IsConnected() = 0;                                               // 33
    virtual void IOCALL WaitInterfaceReady() = 0;                                        // 34

protected:
    ~IIOHost() = default;
};

// A registry of shared services keyed by service identifier.
struct IIOServiceProvider : IIOUnknown
{
    static constexpr IOGUID IID = {
        0x493AC57A, 0x6EDA, 0x45E1, {0x8B, 0xD5, 0x20, 0xD6, 0xF4, 0x93, 0xBA, 0x7B}};
    // E_FAIL when no such service is registered; otherwise the service's answer to the query.
    virtual HRESULT IOCALL QueryService(const IOGUID& service, const IOGUID& iid, void** out) = 0;
    // Adds or replaces; the registry holds one reference to `object`.
    virtual HRESULT IOCALL RegisterService(const IOGUID& service, IIOUnknown* object) = 0;
    // S_OK when it was registered, S_FALSE when not.
    virtual HRESULT IOCALL RevokeService(const IOGUID& service) = 0;

protected:
    ~IIOServiceProvider() = default;
};

// Results of IIOJob::WaitJob.
constexpr uint32_t IO_WAIT_OBJECT_0 = 0;
constexpr uint32_t IO_WAIT_TIMEOUT = 0x102;
constexpr uint32_t IO_WAIT_FAILED = 0xFFFFFFFFu;

struct IIOJob : IIOUnknown
{
    static constexpr IOGUID IID = {
        0x7C2E9F14, 0x5B83, 0x4D0A, {0x96, 0x4F, 0x1A, 0xE7, 0x3C, 0x58, 0xB2, 0x06}};
    virtual HRESULT IOCALL StartJob() = 0;
    // IO_WAIT_OBJECT_0 when the job has run, IO_WAIT_TIMEOUT when it had not by then.
    virtual uint32_t IOCALL WaitJob(uint32_t timeoutMs) = 0;
    virtual bool IOCALL IsJobThread() = 0;
    virtual uint32_t IOCALL GetJobThreadId() = 0;

protected:
    ~IIOJob() = default;
};

typedef int32_t(IOCALL* IOJobCallback)(void* userData);

// The shared thread pool; the service and its interface share one identifier.
struct IIOThreadPool : IIOUnknown
{
    static constexpr IOGUID IID = {
        0xBCEC093E, 0xA121, 0x4CE9, {0xA5, 0xCC, 0x1A, 0xB0, 0xD2, 0xAB, 0x60, 0xBD}};
    virtual HRESULT IOCALL CreateJob(const char16_t* name, IOJobCallback callback, void* userData,
                                     bool startSuspended, IIOJob** job) = 0;
    virtual HRESULT IOCALL AddClient() = 0;
    // The last client's removal shuts the pool down.
    virtual HRESULT IOCALL RemoveClient() = 0;

protected:
    ~IIOThreadPool() = default;
};

constexpr IOGUID SID_IOThreadPool = IIOThreadPool::IID;
