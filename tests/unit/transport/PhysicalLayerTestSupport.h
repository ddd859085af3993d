// A minimal I/O host that records what the physical layer tells it, a configuration
// builder and a loopback TCP server the tests start, stop and restart.
#pragma once
#include "SocketTestSupport.h"
#include "core/ConfigData.h"
#include "transport/PhysicalLayer.h"
#include "transport/PhysicalLayerEthernet.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

// A reference-counted host that can be made only through Create, since its constructor and
// destructor are private. The layer calls it on its own thread while the test polls the accessors,
// so events and received bytes are kept under m_lock and the counters are atomic. Only the
// connection, data, unsolicited-packet and event callbacks do anything; the tag and block
// operations answer E_NOTIMPL and the lifecycle hooks are empty.
class CTestHost final : public TIOUnknown<IIOHost>
{
public:
    // One PostEvent call, with its message already formatted from the format string and arguments.
    struct SEvent
    {
        int32_t type;
        int32_t source;
        int32_t number;
        std::string text;
    };

    // Hands the freshly allocated host to TIOPtr::Adopt; with the constructor private, this is the
    // only way a test can get one.
    static TIOPtr<CTestHost> Create() { return TIOPtr<CTestHost>::Adopt(new CTestHost()); }

    // Whether the pump hands incoming bytes to this host.
    std::atomic<bool> receiveUnsolicited{true};
    // Incremented by OnInterfaceConnected and OnInterfaceDisconnected on the layer's thread;
    // atomic so a test can read them while that thread writes.
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    // Called on the layer's thread for each packet it pumps; set before the layer starts.
    std::function<void(char)> onUnsolicited;

    // Returns a copy taken under the lock, so callers can iterate it while the layer keeps
    // appending. Every query below works on such a copy.
    std::vector<SEvent> Events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    // Numbers of the framework's events (source -1), in order.
    std::vector<int32_t> FrameworkEvents()
    {
        std::vector<int32_t> numbers;
        for (const SEvent& e : Events())
            if (e.source == PL_EVENT_SOURCE_FRAMEWORK)
                numbers.push_back(e.number);
        return numbers;
    }
    // An event counts only when both its source and its number match. For example, two framework
    // posts of the same number give 2. Each call copies the whole list again.
    size_t CountEvents(int32_t source, int32_t number)
    {
        size_t n = 0;
        for (const SEvent& e : Events())
            n += (e.source == source && e.number == number) ? 1 : 0;
        return n;
    }
    // Polls until the framework has posted `number` at least `occurrences` times. Passing 2 waits
    // for the second report of that event. The result is WaitUntil's own, so false means the count
    // did not reach that value within its wait.
    bool WaitEvent(int32_t number, size_t occurrences = 1)
    {
        return WaitUntil([&] { return CountEvents(PL_EVENT_SOURCE_FRAMEWORK, number) >= occurrences; });
    }
    // Matches a substring of any event's formatted text, whatever its source or number.
    bool HasText(const std::string& fragment)
    {
        for (const SEvent& e : Events())
            if (e.text.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    // Every byte OnDataAvailable has taken from the stream, in arrival order.
    std::string Received()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }

    HRESULT IOCALL OnInterfaceConnected() override
    {
        ++connects;
        return S_OK;
    }
    HRESULT IOCALL OnInterfaceDisconnected() override
    {
        ++disconnects;
        return S_OK;
    }
    // Lets a test switch unsolicited delivery off at run time by clearing receiveUnsolicited.
    HRESULT IOCALL CanReceiveUnsolicited() override { return receiveUnsolicited.load() ? S_OK : E_FAIL; }
    void IOCALL OnBeforeSend(CBuffer*) override {}
    HRESULT IOCALL OnPacketReceived(CBuffer*) override { return S_OK; }
    // Only packets of exactly one byte reach the callback, and OnDataAvailable builds packets of
    // that size. Packets of any other length, or packets that arrive with no callback set, are
    // acknowledged and dropped.
    HRESULT IOCALL OnUnsolicitedPacket(CBuffer* packet) override
    {
        if (onUnsolicited && packet->Length() == 1)
            onUnsolicited(static_cast<char>(packet->Data()[0]));
        return S_OK;
    }
    // One byte is one packet.
    HRESULT IOCALL OnDataAvailable(IIOInputStream* stream, CBuffer* packet, CBuffer*) override
    {
        // A failed sgetc returns its HRESULT before anything is appended to the packet or
        // recorded.
        uint8_t byte = 0;
        const HRESULT hr = stream->sgetc(&byte);
        if (FAILED(hr))
            return hr;
        packet->Append(&byte, 1);
        // The packet is filled outside the lock; only the shared m_received copy needs it.
        std::lock_guard<std::mutex> guard(m_lock);
        m_received.push_back(static_cast<char>(byte));
        return S_OK;
    }
    HRESULT IOCALL PostEvent(int32_t type, int32_t source, int32_t number, const char* format,
                             va_list args) override
    {
        // Messages longer than 511 characters are cut by vsnprintf, so HasText cannot find
        // fragments past that point.
        char text[512];
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(SEvent{type, source, number, text});
        return S_OK;
    }
    void IOCALL OnPacketSent(CBuffer*) override {}
    HRESULT IOCALL ReadPacket(CBuffer*, CBuffer*) override { return E_NOTIMPL; }
    HRESULT IOCALL ReadValue(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOCALL WriteValue(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOCALL ReadBlock(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOCALL WriteBlock(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOCALL ReadBlockElement(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOCALL WriteBlockElement(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOCALL MaskWriteValue(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOCALL MaskWriteBlockElement(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOCALL MaskWrite(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOCALL ReadTag(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    HRESULT IOCALL WriteTag(TagRequest*, HVALUE) override { return E_NOTIMPL; }
    void IOCALL OnBeforeInterfaceStart() override {}
    void IOCALL OnInterfaceStarted(HRESULT) override {}
    void IOCALL OnInterfaceStopped() override {}
    void IOCALL BeforeInterfaceStop() override {}
    void IOCALL OnParameterChanged(const char*) override {}
    HRESULT IOCALL BeforeIO(TagRequest*, HVALUE) override { return S_OK; }
    HRESULT IOCALL GetStatistic(uint32_t, HVALUE) override { return E_NOTIMPL; }
    void IOCALL Stop() override {}
    HRESULT IOCALL WorkOnline(TagRequest*) override { return E_NOTIMPL; }
    // Reports false whatever the connects counter says.
    bool IOCALL IsConnected() override { return false; }
    void IOCALL WaitInterfaceReady() override {}

private:
    CTestHost() = default;
    ~CTestHost() override = default;

    std::mutex m_lock;
    std::vector<SEvent> m_events;
    std::string m_received;
};

// A loopback TCP listener on a fixed port that can be closed and opened again.
class CTcpServer
{
public:
    // Opens at once. The default port 0 lets the system choose one, which Port() then returns. A
    // failure shows up as a non-fatal test failure, not an exception.
    explicit CTcpServer(uint16_t port = 0) { EXPECT_TRUE(Open(port)); }

    // Replaces any earlier listener. Address reuse is requested before binding, so Open(Port())
    // after Close can take the same port again.
    bool Open(uint16_t port)
    {
        m_listener = CFd(NetSocket(false, true));
        NetSetReuseAddress(m_listener.Get());
        SSocketAddress address = LoopbackAddress(false, port);
        // Reading the local address back after binding turns a requested port of 0 into the
        // assigned one. m_port changes only on success, so a failed reopen keeps the old value.
        if (!NetBind(m_listener.Get(), address) || !NetListen(m_listener.Get(), 8) ||
            !NetLocalAddress(m_listener.Get(), &address))
            return false;
        m_port = NetPort(address);
        return true;
    }
    // Callers are refused until Open runs again. m_port is kept so that a restart can use the same
    // port.
    void Close() { m_listener.Reset(); }
    uint16_t Port() const { return m_port; }
    // The next caller, or an invalid descriptor when none came within the test wait.
    CFd Accept() { return AcceptOne(m_listener.Get()); }
    // True when a caller is waiting within `ms`.
    bool HasCaller(int ms) { return WaitReadable(m_listener.Get(), std::chrono::milliseconds(ms)); }

private:
    CFd m_listener;
    uint16_t m_port = 0;
};

// A configuration store with the switches the tests set.
class CTestConfig
{
public:
    // Setters return *this, so a test can chain them. A rejected value becomes a non-fatal test
    // failure and the chain goes on.
    explicit CTestConfig(CIOGlobals* globals) : m_config(globals) {}
    CTestConfig& Number(const char* name, uint32_t value)
    {
        EXPECT_TRUE(m_config.SetU32(name, value));
        return *this;
    }
    CTestConfig& Text(const char* name, const char* value)
    {
        EXPECT_TRUE(m_config.SetText(name, value));
        return *this;
    }
    CTestConfig& Main(uint16_t port)
    {
        return Text("IO.Ethernet.MainIP", "127.0.0.1").Number("IO.Ethernet.MainPort", port);
    }
    CTestConfig& Backup(uint16_t port)
    {
        // Turns the backup connection on and points it at the loopback address on `port`.
        return Number("IO.Ethernet.BackupEnable", 1)
            .Text("IO.Ethernet.BackupIP", "127.0.0.1")
            .Number("IO.Ethernet.BackupPort", port);
    }
    const CConfigData& Store() const { return m_config; }

private:
    CConfigData m_config;
};

// A started Ethernet layer over a recording host, stopped and released at the end.
class CLayerRun
{
public:
    // host is set up first because Create needs host.Get(). If Create fails, the test goes on with
    // whatever `made` holds, and the destructor's null check covers a null layer.
    CLayerRun(CIOGlobals* globals, const CTestConfig& config) : host(CTestHost::Create())
    {
        TIOPtr<CPhysicalLayer> made;
        EXPECT_EQ(CPhysicalLayer::Create("Ethernet", globals, host.Get(), config.Store(), &made), S_OK);
        // The downcast assumes that the "Ethernet" factory name yields a CPhysicalLayer_Ethernet.
        layer = TIOPtr<CPhysicalLayer_Ethernet>(static_cast<CPhysicalLayer_Ethernet*>(made.Get()));
    }
    ~CLayerRun()
    {
        // Stops the layer explicitly, before either pointer is released, so that its thread is no
        // longer calling into the host.
        if (layer)
            layer->Stop();
    }
    bool Start() { return layer->Start(); }
    uint32_t State() const { return layer->State(); }
    bool WaitState(uint32_t state)
    {
        // Polls State until it equals `state`. It returns false when WaitUntil gives up first.
        return WaitUntil([&] { return layer->State() == state; });
    }

    // Declared before layer, so it is built first and released last.
    TIOPtr<CTestHost> host;
    TIOPtr<CPhysicalLayer_Ethernet> layer;
};
