// The MQTT driver host: the I/O host of a running MQTT driver instance. It starts, stops and
// wires the parts of the client:
//   the session (CMQTTStack) over the physical layer (IMQTTLink),
//   the items (CMQTTItemRegistry), their subscriptions, the delivery of received messages
//   and the writes, the dynamic-security controller and the template registry,
//   and the "MQTTCache" section of the instance's tag cache, where item values go.
// It routes each received message (agents, dynamic security, items) and each write that does
// not go to an item, runs the session thread and reports session milestones as driver events.
//
// Threads: the session thread (ticks), the stack thread (the session's sinks), the
// physical-layer thread (ReadPacket, OnUnsolicitedPacket, OnInterfaceDisconnected) and the
// framework's callers (writes, cache events, start and stop).
//
// Lock order: the session-thread lock is a leaf; the section lock is never held while calling
// the cache. Registries have their own locks; none is held while sending or delivering.
#pragma once
#include "core/IOCacheSectionEventSink.h"
#include "core/IOHost.h"
#include "mqtt/MQTTAgentLayer.h"
#include "mqtt/MQTTDelivery.h"
#include "mqtt/MQTTHostSettings.h"
#include "mqtt/MQTTItemRegistry.h"
#include "mqtt/MQTTStack.h"
#include "mqtt/MQTTSubscriptions.h"
#include "mqtt/MQTTTemplate.h"
#include "mqtt/MQTTWrites.h"
#include "mqtt/MosquittoCtrl.h"
#include "platform/Event.h"
#include "platform/Lock.h"
#include "platform/Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CIOCache;

// True when one of `keywords` (tried in order, the first occurrence of the first that occurs
// decides) occurs in `topic` and a "/" follows the end of that occurrence.
bool MQTTIsAgentTopic(const std::vector<std::string>& keywords, std::string_view topic);

// Numbers of the driver events the host posts (source: the driver).
enum EMQTTDriverEvent : int32_t
{
    MQTT_EVENT_SESSION_ACCEPTED = 1,
    MQTT_EVENT_SESSION_REFUSED = 2,
    MQTT_EVENT_NO_CONNACK = 3,
    MQTT_EVENT_SUBSCRIPTION_REFUSED = 4,
    MQTT_EVENT_INVALID_SETTING = 5,
    MQTT_EVENT_SWITCHED_TO_BACKUP = 6,
    MQTT_EVENT_BACK_TO_MAIN = 7,
};

class CMQTTHost final : public CIOHost,
                        private IMQTTLink,
                        private IMQTTMessageSink,
                        private IMQTTTagCache,
                        private IMQTTSubscriptionHost,
                        private IMQTTWriteRouter,
                        private IMosquittoCtrlHost,
                        private IMQTTAgentHost
{
public:
    // Loads the settings from `config` (the instance's store); `cache` is the instance's tag
    // cache, which Start opens the "MQTTCache" section of (null: no section). The host is not
    // started. Returns null with `status` set when the settings cannot be loaded.
    static TIOPtr<CMQTTHost> Create(CIOGlobals* globals, const CConfigData& config,
                                    const std::string& clientId, CIOCache* cache, HRESULT* status);

    // Checks the CONNECT settings, starts the stack and session threads, loads the template
    // registry and opens the cache section. A failure leaves the host to be released.
    HRESULT Start();

    // --- IIOHost overrides -----------------------------------------------------------------
    HRESULT IOCALL OnInterfaceConnected() override;
    HRESULT IOCALL OnInterfaceDisconnected() override;
    HRESULT IOCALL CanReceiveUnsolicited() override;
    HRESULT IOCALL OnUnsolicitedPacket(CBuffer* packet) override;
    HRESULT IOCALL ReadPacket(CBuffer* packet, CBuffer* requestPacket) override;
    HRESULT IOCALL ReadTag(TagRequest* request, HVALUE value) override;
    HRESULT IOCALL WriteTag(TagRequest* request, HVALUE value) override;
    void IOCALL OnBeforeInterfaceStart() override;
    // The link alone is 1: only the broker's CONNACK makes it 2.
    ESessionState SessionState() override;
    void IOCALL BeforeInterfaceStop() override;
    void IOCALL Stop() override;

    // --- What the cache sink forwards ------------------------------------------------------
    HRESULT MakeKey(const SCacheTagAddress& address, std::string& key);
    void OnTagActivated(IIOCacheTag* tag);
    void OnTagDeactivated(IIOCacheTag* tag, int& keep);

    // --- Observation for tests and diagnostics ---------------------------------------------
    const SMQTTHostSettings& Settings() const { return m_settings; }
    bool IsSessionConnected() const { return m_session.IsConnected(); }
    CMQTTItemRegistry& Items() { return m_items; }
    CMQTTSubscriptions& Subscriptions() { return m_subscriptions; }
    CMQTTStack& Session() { return m_session; }
    CMQTTTemplate* FindTemplate(const std::string& name) { return m_templates.Find(name); }

    // One pass of the session thread, as it runs it; returns how long the thread may sleep
    // until something is due.
    uint32_t SessionTick();

private:
    using Sink = TIOCacheSectionEventSink<CMQTTHost>;

    enum EThreadState : int
    {
        THREAD_IDLE = 0,
        THREAD_STOP = 1,
        THREAD_RUNNING = 2,
    };

    CMQTTHost(CIOGlobals* globals, const CConfigData& config, const SMQTTHostSettings& settings,
              CIOCache* cache);
    ~CMQTTHost() override;

    void SessionThread();
    bool SessionRunning() const { return m_threadState.load() == THREAD_RUNNING; }
    void HandleDisconnect();
    bool LinkUp();
    // Fills the template registry from "MQTT.TemplateCount" and the indexed keys; the first
    // definition of a name wins. Never fails the start.
    void LoadTemplates();
    void OpenCacheSection();
    void CloseCacheSection();
    // Ends the session thread (joining it); safe to call twice.
    void StopSessionThread();
    // Ends the session thread and the stack thread (joining both); safe to call twice.
    void Shutdown();
    // "HOST:PORT" of the broker the link is connected to, or "the broker" when unknown, and
    // the index of its address (0 main, 1 to 3 backups; 0 when unknown).
    std::string BrokerAddress(uint32_t* channel = nullptr);
    IIOLogger* HostLogger() const { return TIOApi::Logger(); }

    // IMQTTLink
    HRESULT Transmit(CBuffer& packet) override;
    void DropLink(uint32_t connection) override;
    void OnSessionEvent(EMQTTSessionEvent event, const char* detail) override;

    // IMQTTMessageSink: agents, dynamic security, then the items.
    void OnMessage(const CMQTTPacket& publish) override;

    // IMQTTTagCache
    TIOPtr<IIOCacheSection> CacheSection() override;

    // IMQTTSubscriptionHost
    uint32_t Now() override;
    bool Pause(uint32_t ms) override;
    void EndPause() override { m_wake.Set(); }
    void OnSubscriptionRefused(const std::string& topic) override;

    // IMQTTWriteRouter
    bool RouteWrite(const std::string& topic, HVALUE value, HRESULT& status) override;

    // IMosquittoCtrlHost
    HRESULT PublishCommand(std::string_view topic, std::string_view payload) override;
    IIOLogger* CommandLogger() override { return HostLogger(); }

    // IMQTTAgentHost
    HRESULT PublishAgentText(std::string_view topic, std::string_view payload) override;
    HRESULT PublishAgentBinary(std::string_view topic, std::string_view payload) override;
    void SendAgentValue(const std::string& address, HVALUE value) override;
    IIOLogger* AgentLogger() override { return HostLogger(); }

    HRESULT WriteCommandText(HVALUE value, std::string& text);

    const SMQTTHostSettings m_settings;
    std::vector<std::string> m_agentKeywords;

    CMQTTTemplateRegistry m_templates;
    CMQTTItemRegistry m_items;
    CMQTTStack m_session;
    CMQTTTagCallbacks m_tags;
    CMQTTSubscriptions m_subscriptions;
    CMQTTDelivery m_delivery;
    CMQTTWrites m_writes;
    MosquittoCtrl m_dynamicSecurity;
    // Made by Start when agents are on; reached only through its interface.
    std::unique_ptr<IMQTTAgentLayer> m_agents;

    std::atomic<bool> m_disconnectPending{false};
    // The address index of the last accepted session, to tell the operator of a switch.
    std::atomic<uint32_t> m_sessionChannel{0};
    // The connection whose stream no longer stands at a packet boundary: nothing more is
    // read from it until the physical layer has closed it.
    std::atomic<uint32_t> m_brokenConnection{0xFFFFFFFF};

    CRecursiveLock m_threadLock; // guards the start and join of the session thread; a leaf
    std::atomic<int> m_threadState{THREAD_IDLE};
    CEvent m_wake{CEvent::EReset::Auto};
    bool m_pausedInTick = false; // session thread only
    CThread m_sessionThread;

    TIOPtr<CIOCache> m_cache;
    CRecursiveLock m_sectionLock; // guards m_section and m_sink; never held while calling the cache
    TIOPtr<IIOCacheSection> m_section;
    TIOPtr<Sink> m_sink;
};
