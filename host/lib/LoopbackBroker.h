// A minimal MQTT 3.1.1 server on the loopback interface for exactly one client: it accepts
// every CONNECT, grants every subscription, answers pings and acknowledges publishes, and
// publishes what it is told at QoS 0. mqtt-host uses it to feed the driver a payload through
// its real receive path without a broker (the offline template test).
#pragma once
#include "lib/MqttWire.h"
#include "platform/Event.h"
#include "platform/Net.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class CLoopbackBroker
{
public:
    CLoopbackBroker() = default;
    ~CLoopbackBroker();
    CLoopbackBroker(const CLoopbackBroker&) = delete;
    CLoopbackBroker& operator=(const CLoopbackBroker&) = delete;

    // Listens on 127.0.0.1 at a free port and serves in a thread of its own.
    bool Start(std::string& error);
    uint16_t Port() const { return m_port; }

    // Waits until the client has subscribed `filter` (exactly this text) or the time is up.
    bool WaitForSubscription(const std::string& filter, int timeoutMs);
    // One PUBLISH at QoS 0 to the client; false when no client is connected.
    bool Publish(std::string_view topic, std::string_view payload);
    // The messages the client published, in order (topic, payload).
    std::vector<std::pair<std::string, std::string>> Received();

    void Stop();

private:
    void Serve();
    bool ServeClient(SocketHandle client);
    bool Reply(SocketHandle client, const MqttWire::Packet& packet);
    bool Answer(SocketHandle client, const Bytes& packet);
    bool Send(SocketHandle client, const Bytes& packet);

    SocketHandle m_listener = INVALID_SOCKET_HANDLE;
    uint16_t m_port = 0;
    CEvent m_stop{CEvent::EReset::Manual};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    SocketHandle m_client = INVALID_SOCKET_HANDLE; // the connected client's socket, under m_mutex
    std::vector<std::string> m_filters;            // every filter subscribed, under m_mutex
    std::vector<std::pair<std::string, std::string>> m_received;
};
