#include "mqtt/MQTTHost.h"

#include "core/IOCache.h"
#include "mqtt/MQTTPacket.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "transport/PeerIP.h"
#include "transport/PhysicalLayer.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace
{
constexpr const char* CACHE_STATION = "MQTTCache";
// While an agent transfer is under way its time-outs are watched at this pace.
constexpr uint32_t AGENT_TICK_MS = 500;
// The longest sleep of the session thread: every deadline and event wakes it earlier; this
// only bounds the cost of a wake-up that was missed.
constexpr uint32_t SESSION_IDLE_MAX_MS = 60000;
} // namespace

bool MQTTIsAgentTopic(const std::vector<std::string>& keywords, std::string_view topic)
{
    for (const std::string& keyword : keywords)
    {
        const size_t at = topic.find(keyword);
        if (at == std::string_view::npos)
            continue;
        const size_t slash = topic.find('/', at + keyword.size());
        return slash != std::string_view::npos && slash > 0;
    }
    return false;
}

// --- Construction and start -------------------------------------------------------------------

TIOPtr<CMQTTHost> CMQTTHost::Create(CIOGlobals* globals, const CConfigData& config,
                                    const std::string& clientId, CIOCache* cache, HRESULT* status)
{
    HRESULT hr = E_OUTOFMEMORY;
    TIOPtr<CMQTTHost> host;
    try
    {
        SMQTTHostSettings settings;
        hr = MQTTLoadHostSettings(config, clientId, settings);
        if (SUCCEEDED(hr))
        {
            host = TIOPtr<CMQTTHost>::Adopt(new CMQTTHost(globals, config, settings, cache));
            hr = S_OK;
        }
    }
    catch (const std::bad_alloc&)
    {
        hr = E_OUTOFMEMORY;
    }
    if (status)
        *status = hr;
    return host;
}

CMQTTHost::CMQTTHost(CIOGlobals* globals, const CConfigData& config, const SMQTTHostSettings& settings,
                     CIOCache* cache)
    : CIOHost(globals, config), m_settings(settings),
      m_session(*this, TIOApi::Logger(), settings.session, GetTickCount32), m_tags(*this, TIOApi::Logger()),
      m_subscriptions(m_items, m_session, m_tags, m_templates, *this, settings.subscriptions),
      m_delivery(m_items, m_tags, m_subscriptions, settings.delivery),
      m_writes(m_items, m_session, m_templates, *this, TIOApi::Logger(), settings.writeDeadbandFraction,
               GetTickCount32),
      m_dynamicSecurity(*this), m_cache(cache)
{
    m_session.SetSinks(this, &m_subscriptions);
    // The settings were read before the host's log was open.
    for (const std::string& adjustment : m_settings.adjustments)
        Log(this, LOG_DRIVER, "%s", adjustment.c_str());
}

CMQTTHost::~CMQTTHost()
{
    Shutdown();
    CloseCacheSection();
}

HRESULT CMQTTHost::Start()
try
{
    const char* key = nullptr;
    if (const char* invalid =
            MQTTCheckConnectSettings(m_settings, Config().GetInteger("MQTT.VersionNumber"), key))
    {
        // A broker refuses every CONNECT built from these settings: connecting would only
        // retry for ever.
        Log(this, LOG_DRIVER, "Invalid setting %s: %s", key, invalid);
        PostEventF(IO_EVENT_ERROR, IO_EVENT_SOURCE_DRIVER, MQTT_EVENT_INVALID_SETTING,
                   "Invalid setting %s: %s", key, invalid);
        return E_INVALIDARG;
    }
    if (m_settings.useAgents)
    {
        std::string keywords;
        MQTTReadText(Config(), "MQTT.AgentKeywords", keywords);
        if (keywords.empty())
        {
            Log(this, LOG_DRIVER, "Error: Agent Keyword can\xB4t be empty!");
            return E_FAIL;
        }
        m_agentKeywords = SplitFields(keywords);
        SMQTTAgentSettings agentSettings;
        agentSettings.fileDirectory = m_settings.agentFileDirectory;
        m_agents = MQTTCreateAgentLayer(*this, std::move(agentSettings));
        if (!m_agents)
        {
            Log(this, LOG_DRIVER, "Out of Memory!");
            return E_OUTOFMEMORY;
        }
    }

    if (FAILED(m_session.Start()))
    {
        Log(this, LOG_DRIVER, "Error: Failed Starting Stack Thread");
        Log(this, LOG_DRIVER, "Stack Initialize failed!");
        return E_FAIL;
    }

    {
        CLockGuard guard(m_threadLock);
        if (!m_sessionThread.IsRunning() && !m_sessionThread.Start([this] { SessionThread(); }))
        {
            Log(this, LOG_DRIVER, "Error: Failed Starting Stack Thread");
            return E_FAIL;
        }
        m_threadState.store(THREAD_RUNNING);
        m_wake.Set();
    }

    LoadTemplates();
    OpenCacheSection();
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

void CMQTTHost::LoadTemplates()
{
    m_templates.Load(Config());
}

// --- Stop -------------------------------------------------------------------------------------

void CMQTTHost::StopSessionThread()
{
    CLockGuard guard(m_threadLock);
    m_threadState.store(THREAD_STOP);
    m_wake.Set();
    m_sessionThread.Join();
}

void CMQTTHost::Shutdown()
{
    StopSessionThread();
    // Nothing calls back into the host from the session afterwards.
    m_session.Stop();
}

void CMQTTHost::Stop()
{
    // The session thread goes first: during a stop nothing connects, subscribes or
    // unsubscribes any more, so the DISCONNECT sent by the interface stop is the last packet
    // and the broker keeps the last will to itself.
    StopSessionThread();
    CIOHost::Stop();
    CloseCacheSection();
    // The stack thread ends here, not in the destructor: a thread that still held a
    // reference to the stopped interface could otherwise drop the host's last reference on
    // itself.
    Shutdown();
}

void CMQTTHost::OnBeforeInterfaceStart()
{
    m_session.Open();
}

void CMQTTHost::BeforeInterfaceStop()
{
    // DISCONNECT when a session is accepted; from here on nothing else is sent, so the layer
    // may reconnect before it stops without a session being started on the new link.
    m_session.Close();
}

// --- Cache section ----------------------------------------------------------------------------

void CMQTTHost::OpenCacheSection()
{
    if (!m_cache)
        return;
    TIOPtr<Sink> sink = TIOPtr<Sink>::Adopt(new (std::nothrow) Sink(this));
    TIOPtr<IIOCacheSection> section;
    const HRESULT hr = sink ? m_cache->OpenSection(CACHE_STATION, sink.Get(), section.Out()) : E_OUTOFMEMORY;
    Log(this, LOG_DRIVER, "Cache: get station '%s' = %08X", CACHE_STATION, static_cast<unsigned>(hr));
    if (FAILED(hr))
    {
        if (sink)
            sink->Detach();
        return;
    }
    CLockGuard guard(m_sectionLock);
    m_sink = std::move(sink);
    m_section = std::move(section);
}

void CMQTTHost::CloseCacheSection()
{
    TIOPtr<Sink> sink;
    TIOPtr<IIOCacheSection> section;
    {
        CLockGuard guard(m_sectionLock);
        sink = std::move(m_sink);
        section = std::move(m_section);
    }
    if (sink)
        sink->Detach();
    // The last release closes the section: its subscriptions wait for the next host.
    section = nullptr;
}

TIOPtr<IIOCacheSection> CMQTTHost::CacheSection()
{
    CLockGuard guard(m_sectionLock);
    return m_section;
}

HRESULT CMQTTHost::MakeKey(const SCacheTagAddress& address, std::string& key)
try
{
    key = address.item;
    return S_OK;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

void CMQTTHost::OnTagActivated(IIOCacheTag* tag)
{
    const SCacheTagAddress* address = tag ? tag->GetAddress() : nullptr;
    if (address == nullptr)
        return;
    if (SUCCEEDED(m_subscriptions.OnTagAdded(*address)))
        m_wake.Set(); // the session thread subscribes it
}

void CMQTTHost::OnTagDeactivated(IIOCacheTag* tag, int&)
{
    const SCacheTagAddress* address = tag ? tag->GetAddress() : nullptr;
    if (address != nullptr)
    {
        m_subscriptions.OnTagRemoved(*address);
        m_wake.Set(); // the session thread unsubscribes what no tag needs any more
    }
}

// --- The session thread -----------------------------------------------------------------------

uint32_t CMQTTHost::Now()
{
    return GetTickCount32();
}

bool CMQTTHost::Pause(uint32_t ms)
{
    if (!SessionRunning())
        return false;
    // The wait may take a wake-up meant for other work: the thread passes again at once.
    m_pausedInTick = true;
    m_wake.Wait(ms);
    return SessionRunning();
}

void CMQTTHost::SessionThread()
{
    for (;;)
    {
        const int state = m_threadState.load();
        if (state == THREAD_STOP)
            return;
        uint32_t waitMs = SESSION_IDLE_MAX_MS;
        if (state == THREAD_RUNNING)
            waitMs = std::min(waitMs, SessionTick());
        m_wake.Wait(waitMs);
    }
}

uint32_t CMQTTHost::SessionTick()
{
    m_pausedInTick = false;
    HandleDisconnect();
    uint32_t dueMs = WAIT_INFINITE;
    if (m_agents && m_agents->Tick(Now()))
        dueMs = AGENT_TICK_MS;
    const bool linkUp = LinkUp();
    if (m_session.CheckSession(linkUp, Config().GetInteger("MQTT.VersionNumber"), Now()))
        dueMs = std::min(dueMs, m_subscriptions.SubscriptionPass());
    if (m_pausedInTick)
        return 0;
    return std::min(dueMs, m_session.NextCheckInMs(linkUp, Now()));
}

CIOHost::ESessionState CMQTTHost::SessionState()
{
    if (!LinkUp())
        return SESSION_OFFLINE;
    return m_session.IsConnected() ? SESSION_ACCEPTED : SESSION_LINK_UP;
}

bool CMQTTHost::LinkUp()
{
    TIOPtr<IIOInterface> itf = Interface();
    uint32_t state = PLS_STOPPED;
    return itf && SUCCEEDED(itf->GetStatus(&state)) && state == PLS_CONNECTED;
}

void CMQTTHost::HandleDisconnect()
{
    if (!m_disconnectPending.exchange(false))
        return;
    m_subscriptions.MarkAllItemsBad();
    m_session.OnSessionLost();
}

// --- Physical layer ---------------------------------------------------------------------------

HRESULT CMQTTHost::OnInterfaceConnected()
{
    m_wake.Set(); // the session thread sends the CONNECT
    return CIOHost::OnInterfaceConnected();
}

HRESULT CMQTTHost::OnInterfaceDisconnected()
{
    Log(this, LOG_DRIVER, "OnInterfaceDisconnected");
    Log(this, LOG_DRIVER, "Disconnect Pending...");
    m_session.OnLinkDown();
    m_disconnectPending.store(true);
    m_wake.Set();
    return S_OK;
}

HRESULT CMQTTHost::CanReceiveUnsolicited()
{
    return S_OK;
}

HRESULT CMQTTHost::ReadPacket(CBuffer* packet, CBuffer*)
{
    if (packet == nullptr)
        return E_POINTER;
    const uint32_t connection = m_session.Connection();
    if (m_brokenConnection.load() == connection)
        return E_FAIL;
    HRESULT status = S_OK;
    const EMQTTRead read = MQTTReadPacket(CurrentStream(), *packet, HostLogger(), status);
    if (read != EMQTTRead::Broken)
        return status;
    // The stream stopped inside a packet for longer than the read time-out, or its length was
    // invalid: whatever comes next would be read from the middle of that packet. The
    // connection ends instead; a QoS 1 or 2 message comes again on the next one.
    Log(this, LOG_DRIVER, "Incomplete packet from the broker (hr=%08X): closing the connection",
        static_cast<unsigned>(status));
    DropLink(connection);
    return FAILED(status) ? status : E_FAIL;
}

HRESULT CMQTTHost::OnUnsolicitedPacket(CBuffer* packet)
{
    if (packet == nullptr)
        return E_POINTER;
    const uint32_t connection = m_session.Connection();
    if (m_brokenConnection.load() == connection)
        return E_FAIL;
    MQTTPacketPtr record = MQTTMakeReceivedPacket(*packet, Now(), connection);
    if (!record)
        return E_OUTOFMEMORY;
    const HRESULT hr = m_session.Enqueue(std::move(record));
    if (hr == E_INVALIDARG)
    {
        // A malformed packet: nothing after it on this connection can be trusted.
        Log(this, LOG_DRIVER, "Closing the connection after a malformed packet");
        DropLink(connection);
    }
    return hr;
}

HRESULT CMQTTHost::Transmit(CBuffer& packet)
{
    TIOPtr<IIOInterface> itf = Interface();
    if (!itf)
        return E_FAIL;
    return itf->Transact(&packet, nullptr, nullptr);
}

void CMQTTHost::DropLink(uint32_t connection)
{
    if (m_session.Connection() != connection)
        return; // that connection is gone already
    m_brokenConnection.store(connection);
    TIOPtr<IIOInterface> itf = Interface();
    if (itf)
        itf->ForceDisconnect(true);
}

std::string CMQTTHost::BrokerAddress(uint32_t* channel)
{
    if (channel)
        *channel = 0;
    TIOPtr<IIOInterface> itf = Interface();
    TIOPtr<IIOSocket> socket;
    AddressRecord peer;
    if (!itf || FAILED(itf->QueryInterface(IIOSocket::IID, reinterpret_cast<void**>(socket.Out()))) ||
        !socket)
        return "the broker";
    if (channel)
        *channel = socket->GetChannel();
    if (FAILED(socket->GetPeerAddress(&peer)))
        return "the broker";
    return PeerText(peer, true);
}

void CMQTTHost::OnSessionEvent(EMQTTSessionEvent event, const char* detail)
{
    uint32_t channel = 0;
    const std::string broker = BrokerAddress(&channel);
    switch (event)
    {
    case EMQTTSessionEvent::Accepted:
        PostEventF(IO_EVENT_INFORMATION, IO_EVENT_SOURCE_DRIVER, MQTT_EVENT_SESSION_ACCEPTED,
                   "MQTT session accepted by %s", broker.c_str());
        if (m_sessionChannel.exchange(channel) != channel)
        {
            if (channel != 0)
                PostEventF(IO_EVENT_WARNING, IO_EVENT_SOURCE_DRIVER, MQTT_EVENT_SWITCHED_TO_BACKUP,
                           "Switched to backup broker %u (%s)", unsigned(channel), broker.c_str());
            else
                PostEventF(IO_EVENT_INFORMATION, IO_EVENT_SOURCE_DRIVER, MQTT_EVENT_BACK_TO_MAIN,
                           "Back to the main broker (%s)", broker.c_str());
        }
        // Subscriptions go out at once, not at the next regular tick.
        m_wake.Set();
        break;
    case EMQTTSessionEvent::Refused:
        PostEventF(IO_EVENT_ERROR, IO_EVENT_SOURCE_DRIVER, MQTT_EVENT_SESSION_REFUSED,
                   "MQTT session refused by %s: %s", broker.c_str(), detail);
        break;
    case EMQTTSessionEvent::NoConnAck:
        PostEventF(IO_EVENT_ERROR, IO_EVENT_SOURCE_DRIVER, MQTT_EVENT_NO_CONNACK,
                   "No CONNACK from %s within %s ms", broker.c_str(), detail);
        break;
    }
}

void CMQTTHost::OnSubscriptionRefused(const std::string& topic)
{
    PostEventF(IO_EVENT_WARNING, IO_EVENT_SOURCE_DRIVER, MQTT_EVENT_SUBSCRIPTION_REFUSED,
               "Subscription refused for %s", topic.c_str());
}

// --- Received messages ------------------------------------------------------------------------

void CMQTTHost::OnMessage(const CMQTTPacket& publish)
try
{
    const std::string topic(publish.Topic());
    const std::string_view payload = publish.Payload();

    // A message for an agent that no write has named goes no further, not even to tags.
    if (m_agents && MQTTIsAgentTopic(m_agentKeywords, topic))
    {
        const bool known = m_agents->OnMessage(topic, payload);
        m_wake.Set(); // a transfer it started needs its time-outs watched
        if (!known)
            return;
    }
    if (m_settings.useDynamicSecurity && MosquittoCtrl::IsResponseTopic(topic))
        m_dynamicSecurity.OnResponse(std::string(payload));
    m_delivery.OnPublish(topic, payload, publish.Retain());
}
catch (const std::bad_alloc&)
{
    Log(this, LOG_DRIVER, "Out of Memory!");
}

// --- Reads and writes -------------------------------------------------------------------------

HRESULT CMQTTHost::ReadTag(TagRequest*, HVALUE)
{
    return E_FAIL;
}

HRESULT CMQTTHost::WriteTag(TagRequest* request, HVALUE value)
try
{
    if (request == nullptr || value == nullptr)
        return E_POINTER;
    const std::string item = Utf16ToUtf8(request->item ? request->item : u"");
    std::string outcome;
    const HRESULT hr = m_writes.WriteTag(item, value, &outcome);
    // The status value tells the host application why, where a bare failure would not.
    if (!outcome.empty() && request->version > 1 && request->status != nullptr)
        hvSetText(request->status, outcome.c_str());
    // A value held back by the deadband is a write done as asked: hosts expect S_OK.
    return hr == S_FALSE ? S_OK : hr;
}
catch (const std::bad_alloc&)
{
    return E_OUTOFMEMORY;
}

HRESULT CMQTTHost::PublishCommand(std::string_view topic, std::string_view payload)
{
    return m_session.PublishCommand(topic, payload);
}

HRESULT CMQTTHost::WriteCommandText(HVALUE value, std::string& text)
{
    if (!hvIsText(value))
    {
        Log(this, LOG_DRIVER, "Invalid DataType!");
        return E_FAIL;
    }
    const char* chars = nullptr;
    size_t length = 0;
    if (!hvGetTextN(value, &chars, &length) || chars == nullptr)
    {
        Log(this, LOG_DRIVER, "Cannot Get String Value");
        return E_FAIL;
    }
    text.assign(chars, length);
    return S_OK;
}

bool CMQTTHost::RouteWrite(const std::string& topic, HVALUE value, HRESULT& status)
{
    if (m_settings.useDynamicSecurity && EqualsNoCase(topic, "MosqClientCtrl"))
    {
        std::string command;
        status = WriteCommandText(value, command);
        if (SUCCEEDED(status))
            status = m_dynamicSecurity.SendCommand(command);
        return true;
    }
    if (!m_agents ||
        !(EqualsNoCase(topic, "AcceptDeviceEnrollment") || MQTTIsAgentTopic(m_agentKeywords, topic)))
        return false;
    status = m_agents->Write(topic, value);
    m_wake.Set(); // a transfer it started needs its time-outs watched
    return true;
}

HRESULT CMQTTHost::PublishAgentText(std::string_view topic, std::string_view payload)
{
    return m_session.DoPublish(topic, payload, 0);
}

HRESULT CMQTTHost::PublishAgentBinary(std::string_view topic, std::string_view payload)
{
    return m_session.PublishBinary(topic, payload);
}

void CMQTTHost::SendAgentValue(const std::string& address, HVALUE value)
{
    m_tags.SendCallBack(address, value);
}
