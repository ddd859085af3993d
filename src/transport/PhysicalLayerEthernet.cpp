/*
 * Implements the Ethernet medium of the physical layer. It reads four addresses (main and three
 * backups) and the ping, listen, transport, IPv6 and TLS options from the configuration, then runs
 * one socket through the steps the layer's thread calls: initialise, connect, send, accept,
 * receive, disconnect and terminate. Connecting tries the active address first and then walks the
 * other enabled ones in a ring. m_addressLock guards the address table and the active index, which
 * parameter writes and IIOSocket queries from other threads also use. Other threads ask for a
 * reconnect by setting m_forcedDisconnect and waking the thread, which acts on it in
 * CheckConnectionLost.
 */
#include "transport/PhysicalLayerEthernet.h"

#include "core/ConfigData.h"
#include "core/Value.h"
#include "core/ValueText.h"
#include "platform/ModulePath.h"
#include "platform/SimulatorSettings.h"
#include "platform/Text.h"
#include "transport/PeerIP.h"
#include "transport/Pinger.h"
#include "transport/SocketTlsSession.h"

#include <new>
#include <vector>

namespace
{
// The configuration keys of one address; ReadConfiguration reads each one with a fallback of 0, or
// of empty text for the host.
struct SAddressKeys
{
    const char* name;
    const char* enable; // null: always enabled
    const char* host;
    const char* port;
    const char* localPortEnable;
    const char* localPort;
};

// The array index is the channel number: 0 is main and 1 to 3 are the backups. CheckAddresses
// names the host key of an entry whose host is empty.
constexpr SAddressKeys kAddressKeys[CPhysicalLayer_Ethernet::ADDRESS_COUNT] = {
    {"main", nullptr, "IO.Ethernet.MainIP", "IO.Ethernet.MainPort", "IO.Ethernet.MainLocalPortEnable",
     "IO.Ethernet.MainLocalPort"},
    {"backup", "IO.Ethernet.BackupEnable", "IO.Ethernet.BackupIP", "IO.Ethernet.BackupPort",
     "IO.Ethernet.BackupLocalPortEnable", "IO.Ethernet.BackupLocalPort"},
    {"backup2", "IO.Ethernet.BackupEnable2", "IO.Ethernet.BackupIP2", "IO.Ethernet.BackupPort2",
     "IO.Ethernet.BackupLocalPortEnable2", "IO.Ethernet.BackupLocalPort2"},
    {"backup3", "IO.Ethernet.BackupEnable3", "IO.Ethernet.BackupIP3", "IO.Ethernet.BackupPort3",
     "IO.Ethernet.BackupLocalPortEnable3", "IO.Ethernet.BackupLocalPort3"},
};

// MakePreamble takes the magic by reference to a six-byte array, so a magic of any other size does
// not compile.
constexpr uint8_t kSnapshotMagic[6] = {0x53, 0x59, 0x4D, 0x58, 0x58, 0x3A}; // "SYMXX:"
constexpr uint8_t kLengthMagic[6] = {0x53, 0x59, 0x4D, 0x54, 0x58, 0x3A};   // "SYMTX:"

// Builds the magic, then `number` as four bytes with the low byte first, then the optional tail.
// For example, 0x00000105 gives 05 01 00 00. `out` is cleared first so a reused buffer holds only
// the preamble, and any append failure or buffer error is reported as E_OUTOFMEMORY.
HRESULT MakePreamble(const uint8_t (&magic)[6], uint32_t number, const uint8_t* tail, uint32_t tailSize,
                     CBuffer& out)
{
    out.Clear();
    const uint8_t length[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                               static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
    HRESULT hr = out.Append(magic, sizeof(magic));
    if (SUCCEEDED(hr))
        hr = out.Append(length, sizeof(length));
    if (SUCCEEDED(hr) && tailSize > 0)
        hr = out.Append(tail, tailSize);
    return FAILED(hr) || out.HasError() ? E_OUTOFMEMORY : S_OK;
}

// A written value as an integer, by the value library's conversion rules.
bool ValueAsInteger(HVALUE value, int32_t& number)
{
    // The conversion works on the handle returned by hvDuplicate, not on `value`. It gives false
    // when that handle is empty, when the change to HV_I32 fails or when the read fails.
    const CValue copy(hvDuplicate(value));
    return copy && hvChangeType(copy.Get(), HV_I32) && hvGetI32(copy.Get(), &number);
}

bool IsSingleValue(const TagRequest* request)
{
    // No request at all, or a size of 0 or 1, counts as a single value.
    return request == nullptr || request->size <= 1;
}
} // namespace

TIOPtr<CPhysicalLayer_Ethernet> CPhysicalLayer_Ethernet::Create(CIOGlobals* globals, IIOHost* host,
                                                                const CConfigData& config)
{
    try
    {
        // Only bad_alloc becomes a null result; any other exception from the constructor
        // propagates to the caller.
        return TIOPtr<CPhysicalLayer_Ethernet>::Adopt(new CPhysicalLayer_Ethernet(globals, host, config));
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

CPhysicalLayer_Ethernet::CPhysicalLayer_Ethernet(CIOGlobals* globals, IIOHost* host,
                                                 const CConfigData& config)
    : CPhysicalLayer(globals, host, config), m_socket(globals)
{
    ReadConfiguration(config);
    // The snapshot is the whole configuration saved into a value. If creating or saving it fails,
    // it stays empty and SendPreambles skips the snapshot preamble.
    m_snapshot = CValue::Create();
    if (m_snapshot && !config.Save(m_snapshot.Get()))
        m_snapshot.Reset();
}

CPhysicalLayer_Ethernet::~CPhysicalLayer_Ethernet()
{
    // The thread runs this object's steps: it must end before any member goes.
    Stop();
}

void CPhysicalLayer_Ethernet::ReadConfiguration(const CConfigData& config)
{
    for (uint32_t i = 0; i < ADDRESS_COUNT; ++i)
    {
        const SAddressKeys& keys = kAddressKeys[i];
        EthernetAddress& address = m_addresses[i];
        address.name = keys.name;
        // The main entry has no enable key, so it always reads 1; a backup is disabled when its
        // key is absent.
        address.enabled = keys.enable ? ConfigNumber(config, keys.enable, 0) : 1;
        address.host = ConfigText(config, keys.host);
        address.port = static_cast<uint16_t>(ConfigNumber(config, keys.port, 0));
        address.localPortEnable = ConfigNumber(config, keys.localPortEnable, 0);
        address.localPort = static_cast<uint16_t>(ConfigNumber(config, keys.localPort, 0));
    }
    m_pingEnable = ConfigNumber(config, "IO.Ethernet.PingEnable", 0) != 0;
    m_pingTimeoutMs = ConfigNumber(config, "IO.Ethernet.PingTimeoutMs", 0);
    m_pingTries = ConfigNumber(config, "IO.Ethernet.PingTries", 0);
    m_acceptConnection = ConfigNumber(config, "IO.Ethernet.AcceptConnection", 0) != 0;
    m_listenPort = static_cast<uint16_t>(ConfigNumber(config, "IO.Ethernet.ListenPort", 0));
    m_shareListenPort = ConfigNumber(config, "IO.Ethernet.ShareListenPort", 0) != 0;
    // StopListenAfterAccept is honoured only together with ShareListenPort; without it, the flag
    // is false whatever the key holds.
    m_stopListenAfterAccept =
        m_shareListenPort && ConfigNumber(config, "IO.Ethernet.StopListenAfterAccept", 0) != 0;
    m_listenIP = ConfigText(config, "IO.Ethernet.ListenIP");
    m_ipFilter = ConfigText(config, "IO.Ethernet.IPFilter");
    // Any transport text other than "UDP" (in any case, including absent) selects TCP.
    m_udp = EqualsNoCase(ConfigText(config, "IO.Ethernet.Transport"), "UDP");
    m_useIPv6 = ConfigNumber(config, "IO.Ethernet.UseIPv6", 0) != 0;
    m_useSsl = ConfigNumber(config, "IO.Ethernet.UseSSL", 0) != 0;
    // The TLS session is built only when UseSSL is set. DoInitialize moves it into the socket, so
    // it is used up by one initialisation.
    if (m_useSsl)
        m_tls = MakeTls(config);

    m_socket.SetSpy(this);
    m_socket.SetInterframeDelay(ConfigNumber(config, "IO.Ethernet.InterframeDelayMs", 0));
    // Echo suppression is switched on only for TCP; for UDP the log line says it is not supported
    // and the socket gets false.
    if (ConfigNumber(config, "IO.Ethernet.SupressEcho", 0) != 0)
    {
        Log(this, LOG_SOCKET, "TCP/IP echo supression turned %s",
            m_udp ? "ON (echo supression not supported in UDP/IP)" : "ON");
        m_socket.SetSuppressEcho(!m_udp);
    }
}

std::unique_ptr<ISocketTls> CPhysicalLayer_Ethernet::MakeTls(const CConfigData& config)
{
    STlsSettings settings;
    settings.caPath = ConfigText(config, "IO.Ethernet.SSLCAPath");
    settings.certificatePath = ConfigText(config, "IO.Ethernet.SSLCertificatePath");
    settings.privateKeyPath = ConfigText(config, "IO.Ethernet.SSLPrivateKeyPath");
    settings.keyPassword = ConfigText(config, "IO.Ethernet.SSLKeyPassword");
    // MakeTls is called only when UseSSL is set, so this flag is always true here.
    settings.useSsl = true;
    settings.checkLocalPrivateKey = ConfigNumber(config, "IO.Ethernet.SSLCheckLocalPrivateKey", 0) != 0;
    settings.checkPeerCertificate = ConfigNumber(config, "IO.Ethernet.SSLCheckPeerCertificate", 0) != 0;
    settings.checkPeerExpiration =
        ConfigNumber(config, "IO.Ethernet.SSLCheckPeerCertificateExpiration", 0) != 0;
    // Absent reads 0, so stored configurations keep connecting as they did.
    settings.verifyPeer = ConfigNumber(config, "IO.Ethernet.SSLVerifyPeer", 0) != 0;
    return std::make_unique<CSocketTlsSession>(std::move(settings), ModuleFolder());
}

void* CPhysicalLayer_Ethernet::QueryExtraInterface(const IOGUID& iid)
{
    // Only IIOSocket is answered here; any other id gives null.
    if (iid == IIOSocket::IID)
        return static_cast<IIOSocket*>(this);
    return nullptr;
}

// ---- medium steps ----

bool CPhysicalLayer_Ethernet::CheckAddresses()
{
    // A layer that accepts connections has no addresses to dial, so the check is skipped.
    if (m_acceptConnection)
        return true;
    // An empty host resolves to the wildcard address, and a connect to that reaches this
    // machine on Linux: an empty address is never tried.
    bool usable = true;
    CLockGuard guard(m_addressLock);
    for (uint32_t i = 0; i < ADDRESS_COUNT; ++i)
    {
        EthernetAddress& address = m_addresses[i];
        if (address.enabled == 0 || !address.host.empty())
            continue;
        Log(this, LOG_SOCKET, "ERROR: no broker address configured (%s is empty)", kAddressKeys[i].host);
        PostEvent(PL_EVENT_ERROR, PL_EVENT_SOURCE_ETHERNET, 0, "no broker address configured (%s is empty)",
                  kAddressKeys[i].host);
        // An empty main host makes initialisation fail. An empty backup is disabled instead, so
        // NextEnabled skips it from then on.
        if (i == 0)
            usable = false;
        else
            address.enabled = 0;
    }
    return usable;
}

bool CPhysicalLayer_Ethernet::DoInitialize()
{
    if (!CheckAddresses())
        return false;
    // The socket takes the TLS session by move, which leaves m_tls empty afterwards.
    if (FAILED(m_socket.Initialize(Settings().timeoutMs, m_udp ? IO_PROTOCOL_UDP : IO_PROTOCOL_TCP,
                                   std::move(m_tls), m_useIPv6)))
        return false;
    if (!m_acceptConnection)
        return true;
    // An empty ListenIP is passed as null rather than as empty text.
    return SUCCEEDED(m_socket.Listen(m_listenIP.empty() ? nullptr : m_listenIP.c_str(), m_listenPort,
                                     m_shareListenPort, m_ipFilter.c_str()));
}

HRESULT CPhysicalLayer_Ethernet::PingAndConnect(const EthernetAddress& address)
{
    // When ping is enabled, a failed ping returns its HRESULT and no connect is tried. The local
    // port is bound only when its enable flag is set, and the active index is passed as the
    // channel.
    if (m_pingEnable)
    {
        CPinger pinger(Globals());
        const HRESULT hr = pinger.Ping(address.host.c_str(), m_pingTimeoutMs, m_pingTries);
        if (FAILED(hr))
            return hr;
    }
    return m_socket.Connect(address.host.c_str(), address.port,
                            address.localPortEnable ? address.localPort : 0,
                            m_listenIP.empty() ? nullptr : m_listenIP.c_str(), m_activeIndex);
}

bool CPhysicalLayer_Ethernet::DoConnect()
{
    CLockGuard guard(m_addressLock);
    // A copy, so the simulator's redirect changes only this attempt and not the table. The address
    // lock is held through every blocking connect, so ActiveIndex and ManualSelect wait until it
    // ends. Clearing the forced flag stops a request made for the old connection from dropping the
    // new one.
    EthernetAddress address = m_addresses[m_activeIndex];
    ApplySimulation(address);
    m_forcedDisconnect = 0;
    if (SUCCEEDED(PingAndConnect(address)))
        return true;
    PostEvent(PL_EVENT_ERROR, PL_EVENT_SOURCE_ETHERNET, 0, "Error connecting to %s on port %u: %s",
              address.host.c_str(), address.port, m_socket.LastError().c_str());
    // Example: start 1, backup2 disabled, backup3 enabled. The loop tries 3, then 0, then comes
    // back to 1, restores the start and returns false. On success the index stays on the address
    // that connected, and a stopped layer ends the walk early.
    const uint32_t start = m_activeIndex;
    for (;;)
    {
        m_activeIndex = NextEnabled(m_activeIndex);
        if (m_activeIndex == start || !IsRunning())
        {
            m_activeIndex = start;
            return false;
        }
        Log(this, LOG_SOCKET, "trying connection with alternate IP");
        address = m_addresses[m_activeIndex];
        ApplySimulation(address);
        if (SUCCEEDED(PingAndConnect(address)))
        {
            Log(this, LOG_SOCKET, "Main IP switched to %s (port %u)", address.host.c_str(), address.port);
            return true;
        }
        PostEvent(PL_EVENT_ERROR, PL_EVENT_SOURCE_ETHERNET, 0,
                  "Error connecting to %s on port %u (backup IP): %s", address.host.c_str(), address.port,
                  m_socket.LastError().c_str());
    }
}

// Index 0 is always eligible, whatever its flag. Example: from 2 with no backup enabled gives 3
// (skipped), then 0. When no other address qualifies, `from` is returned, which callers read as
// having nowhere to switch.
uint32_t CPhysicalLayer_Ethernet::NextEnabled(uint32_t from) const
{
    for (uint32_t step = 1; step < ADDRESS_COUNT; ++step)
    {
        const uint32_t index = (from + step) % ADDRESS_COUNT;
        if (index == 0 || m_addresses[index].enabled != 0)
            return index;
    }
    return from;
}

void CPhysicalLayer_Ethernet::ApplySimulation(EthernetAddress& address)
{
    // Simulator settings are read again on each attempt, so m_simulationActive reflects the last
    // address tried and decides in DoSend whether preambles go first.
    m_simulationActive = false;
    const SSimulatorSettings simulator = ReadSimulatorSettings();
    if (!simulator.enabled)
        return;
    const std::string configuredHost = address.host;
    const uint16_t configuredPort = address.port;
    if (simulator.hasPort)
        address.port = static_cast<uint16_t>(simulator.port);
    if (simulator.hasHost)
        address.host = simulator.host;
    Log(this, LOG_SOCKET, "Simulation ENABLED (%s:%u routed to %s:%u)", configuredHost.c_str(),
        configuredPort, address.host.c_str(), address.port);
    m_simulationActive = true;
}

bool CPhysicalLayer_Ethernet::SwitchToNextAddress()
{
    // Returns false and leaves the index unchanged when no other enabled address exists.
    CLockGuard guard(m_addressLock);
    const uint32_t next = NextEnabled(m_activeIndex);
    if (next == m_activeIndex)
        return false;
    m_activeIndex = next;
    Log(this, LOG_SOCKET, "Automatic switchover to %s IP ('%s')!", m_addresses[next].name,
        m_addresses[next].host.c_str());
    return true;
}

HRESULT CPhysicalLayer_Ethernet::MakeSnapshotPreamble(const uint8_t* snapshot, uint32_t size, CBuffer& out)
{
    return MakePreamble(kSnapshotMagic, size, snapshot, size, out);
}

HRESULT CPhysicalLayer_Ethernet::MakeLengthPreamble(uint32_t packetLength, CBuffer& out)
{
    return MakePreamble(kLengthMagic, packetLength, nullptr, 0, out);
}

bool CPhysicalLayer_Ethernet::SendPreambles(const CBuffer& packet)
{
    const std::string peer = PeerText(packet.Peer(), true);
    // The snapshot goes once to each peer text until DoDisconnect clears the set. The peer is
    // recorded even if serialising or sending the snapshot fails, and that send's result is
    // ignored; only a failed length preamble fails the send.
    if (m_snapshot && m_simulationPeers.insert(peer).second)
    {
        const uint32_t size = hvSerializeSize(m_snapshot.Get());
        std::vector<uint8_t> bytes(size);
        CBuffer preamble;
        if (size > 0 && hvSerialize(m_snapshot.Get(), bytes.data(), size) == size &&
            SUCCEEDED(MakeSnapshotPreamble(bytes.data(), size, preamble)))
        {
            preamble.SetPeer(packet.Peer());
            m_socket.Send(preamble, true);
        }
    }
    CBuffer preamble;
    if (FAILED(MakeLengthPreamble(packet.Length(), preamble)))
        return false;
    preamble.SetPeer(packet.Peer());
    return SUCCEEDED(m_socket.Send(preamble, true));
}

bool CPhysicalLayer_Ethernet::DoSend(CBuffer& packet)
{
    // The length preamble is taken after OnBeforeSend, so it reflects any change the host makes to
    // the packet. OnPacketSent is called only once the socket has accepted the packet.
    m_host->OnBeforeSend(&packet);
    if (m_simulationActive && !SendPreambles(packet))
        return false;
    if (FAILED(m_socket.Send(packet, false)))
        return false;
    m_host->OnPacketSent(&packet);
    return true;
}

bool CPhysicalLayer_Ethernet::CheckConnectionLost(bool& allowSwitch)
{
    // A socket that is no longer open counts as a loss that may switch address. The exchange takes
    // the request so it acts only once: 2 (ForceDisconnect with switch) allows switching, and 1
    // keeps the current address, so a manual selection connects to the address just chosen.
    // Clearing the attempted flag lets the thread try again without waiting a recover period.
    allowSwitch = true;
    if (!m_socket.IsOpen())
        return true;
    const uint32_t forced = m_forcedDisconnect.exchange(0);
    if (forced == 0)
        return false;
    allowSwitch = forced == 2;
    ClearAttempted();
    DoDisconnect();
    return true;
}

bool CPhysicalLayer_Ethernet::DoAccept()
{
    if (!m_acceptConnection)
        return false;
    if (SUCCEEDED(m_socket.Accept(m_stopListenAfterAccept)))
        return true;
    // With TCP a failed accept is just false; with UDP the listening socket is opened again and
    // that result is returned.
    if (!m_udp)
        return false;
    Log(this, LOG_DRAVO, "Reopening listen UDP socket...");
    return SUCCEEDED(m_socket.Listen(m_listenIP.empty() ? nullptr : m_listenIP.c_str(), m_listenPort,
                                     m_shareListenPort, m_ipFilter.c_str()));
}

bool CPhysicalLayer_Ethernet::DataAvailable()
{
    return m_socket.DataReady();
}

void CPhysicalLayer_Ethernet::DoDisconnect()
{
    m_socket.Close();
    m_simulationPeers.clear();
}

void CPhysicalLayer_Ethernet::DoTerminate()
{
    m_socket.Terminate();
}

void CPhysicalLayer_Ethernet::Abort()
{
    m_socket.Abort();
}

size_t CPhysicalLayer_Ethernet::GetReadinessWaits(SocketWait* waits, size_t capacity)
{
    // The socket lock is held so the descriptor list and the data handle are read from the same
    // socket state.
    CLockGuard guard(m_socket.Lock());
    size_t count = m_socket.GetReadinessWaits(waits, capacity);
    if (!m_socket.IsOpen())
        return count;
    // While connected nobody accepts further callers, so a caller waiting on the listening
    // socket must not wake the wait over and over: only the data socket counts.
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
        if (waits[i].fd == m_socket.DataHandle())
            waits[kept++] = waits[i];
    return kept;
}

HRESULT CPhysicalLayer_Ethernet::DoReceive(CBuffer& packet, CBuffer& requestPacket)
{
    // A UDP layer that accepts connections reads one whole datagram per packet; every other setup
    // reads from the socket stream through the base class.
    if (m_udp && m_acceptConnection)
        return ReceiveDatagram(packet, requestPacket);
    return CPhysicalLayer::DoReceive(packet, requestPacket);
}

HRESULT CPhysicalLayer_Ethernet::ReceiveDatagram(CBuffer& packet, CBuffer& requestPacket)
{
    CBuffer datagram;
    // Sets the datagram's peer on the packet, then lets the host parse it through a stream over
    // the datagram. Whatever the host leaves unread is dropped: a 100-byte datagram of which 90
    // bytes are read logs 10 discarded bytes.
    const HRESULT waited = m_socket.WaitDatagram(datagram);
    if (FAILED(waited))
        return waited;
    TIOPtr<CDatagramInputStream> stream = CDatagramInputStream::Create(datagram);
    if (!stream)
        return E_OUTOFMEMORY;
    packet.SetPeer(datagram.Peer());
    const HRESULT hr = m_host->OnDataAvailable(stream.Get(), &packet, &requestPacket);
    const uint32_t unread = stream->Datagram().Length() - stream->Position();
    if (unread > 0)
        Log(this, LOG_SOCKET, "Discarding %u trailing bytes on UDP datagram", unread);
    return hr;
}

// ---- input stream ----

HRESULT CPhysicalLayer_Ethernet::sgetc(uint8_t* byte)
{
    // Both reads ask the socket for exactly the number of bytes wanted; a null destination is
    // refused with E_POINTER before any read.
    if (byte == nullptr)
        return E_POINTER;
    return m_socket.ReadExact(byte, 1, false);
}

HRESULT CPhysicalLayer_Ethernet::sgets(uint8_t* destination, uint32_t count)
{
    if (destination == nullptr)
        return E_POINTER;
    return m_socket.ReadExact(destination, count, false);
}

// ---- IIOSocket ----

HRESULT CPhysicalLayer_Ethernet::GetLocalAddress(AddressRecord* record)
{
    return m_socket.GetLocalAddress(record);
}

HRESULT CPhysicalLayer_Ethernet::GetPeerAddress(AddressRecord* record)
{
    return m_socket.GetPeerAddress(record);
}

uint32_t CPhysicalLayer_Ethernet::GetChannel()
{
    return ActiveIndex();
}

HRESULT CPhysicalLayer_Ethernet::GetPeer(IIOPeerIP** peer)
{
    return m_socket.GetPeer(peer);
}

uint32_t CPhysicalLayer_Ethernet::ActiveIndex()
{
    CLockGuard guard(m_addressLock);
    return m_activeIndex;
}

CPhysicalLayer_Ethernet::EthernetAddress CPhysicalLayer_Ethernet::Address(uint32_t index)
{
    CLockGuard guard(m_addressLock);
    // The index wraps, so 5 reads address 1. A copy is returned, taken under the lock.
    return m_addresses[index % ADDRESS_COUNT];
}

// ---- parameters and manual control ----

HRESULT CPhysicalLayer_Ethernet::ReadParameter(uint32_t group, uint32_t item, TagRequest* request,
                                               HVALUE value)
{
    // Only a single-value read of the IP selection is answered here; the active index is returned
    // as a 32-bit integer.
    if (group == PL_GROUP_ETHERNET && item == PL_ITEM_IP_SELECT && IsSingleValue(request))
        return hvSetI32(value, static_cast<int32_t>(ActiveIndex())) ? S_OK : E_FAIL;
    return CPhysicalLayer::ReadParameter(group, item, request, value);
}

HRESULT CPhysicalLayer_Ethernet::WriteParameter(uint32_t group, uint32_t item, TagRequest* request,
                                                HVALUE value)
{
    // Every other group fails. bad_alloc thrown by the log text or by value conversion becomes
    // E_OUTOFMEMORY.
    if (group != PL_GROUP_ETHERNET)
        return E_FAIL;
    try
    {
        return ManualSelect(item, request, value);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
}

HRESULT CPhysicalLayer_Ethernet::ManualSelect(uint32_t item, const TagRequest* request, HVALUE value)
{
    CLockGuard guard(m_addressLock);
    if (!IsSingleValue(request))
    {
        Log(this, LOG_SOCKET, "Invalid tag type, only simple I/O Tags or one-element blocks are supported");
        return IO_E_INVALID_TAG_TYPE;
    }
    if (item != PL_ITEM_IP_SELECT && item != PL_ITEM_IP_SWITCH)
    {
        Log(this, LOG_SOCKET, "Unknown N4 parameter (%u), must be 0 or 1", item);
        return IO_E_INVALID_PARAMETER;
    }
    uint32_t selected;
    // A switch moves to the next enabled address; a select needs an integer from 0 to 3 that names
    // main or an enabled backup. Selecting the address already active returns S_OK and forces no
    // reconnect.
    if (item == PL_ITEM_IP_SWITCH)
    {
        selected = NextEnabled(m_activeIndex);
        if (selected == m_activeIndex)
        {
            Log(this, LOG_SOCKET, "There are no other IPs enabled to switch to");
            return E_FAIL;
        }
    }
    else
    {
        int32_t number = 0;
        if (!ValueAsInteger(value, number))
        {
            // When the value cannot be converted, its text (or ValueText's rendering) is logged
            // instead.
            char text[256];
            const std::string shown = hvGetTextAs(value, text, sizeof(text))
                                          ? std::string(text)
                                          : ValueText(value, VALUE_TEXT_PLAIN);
            Log(this, LOG_SOCKET, "Invalid argument, cannot convert value (%s) to an integer", shown.c_str());
            return E_INVALIDARG;
        }
        if (number < 0 || number >= static_cast<int32_t>(ADDRESS_COUNT))
        {
            Log(this, LOG_SOCKET,
                "Cannot select active IP (invalid parameter (%d), must be in the range from 0 to %u)", number,
                ADDRESS_COUNT - 1);
            return E_INVALIDARG;
        }
        selected = static_cast<uint32_t>(number);
        if (selected != 0 && m_addresses[selected].enabled == 0)
        {
            Log(this, LOG_SOCKET, "Cannot select active IP (the %s IP is not enabled)",
                m_addresses[selected].name);
            return E_FAIL;
        }
        if (selected == m_activeIndex)
        {
            Log(this, LOG_SOCKET, "No change (the %s IP is currently active)", m_addresses[selected].name);
            return S_OK;
        }
    }
    // Only the index changes here. An open connection is dropped with flag 1 (no switch), so the
    // next connect uses this address; with no connection, the next attempt picks it up on its own.
    // Writing 1 replaces any request still pending.
    m_activeIndex = selected;
    const EthernetAddress& address = m_addresses[selected];
    Log(this, LOG_SOCKET, "Manual select %s IP ('%s:%u') as active!", address.name, address.host.c_str(),
        address.port);
    if (m_socket.IsOpen())
    {
        Log(this, LOG_SOCKET, "Forcing reconnection to apply new active IP");
        m_forcedDisconnect = 1;
        WakeThread();
    }
    return S_OK;
}

HRESULT CPhysicalLayer_Ethernet::ForceDisconnect(bool allowSwitch)
{
    if (!m_socket.IsOpen())
        return S_FALSE;
    // Only one forced disconnect can be pending at a time; a second call, or a call with no open
    // socket, returns S_FALSE without waking the thread.
    uint32_t expected = 0;
    if (!m_forcedDisconnect.compare_exchange_strong(expected, allowSwitch ? 2u : 1u))
        return S_FALSE;
    Log(this, LOG_SOCKET, "Driver forced socket disconnection (%s)!",
        allowSwitch ? "switchover allowed" : "switchover NOT allowed");
    WakeThread();
    return S_OK;
}
