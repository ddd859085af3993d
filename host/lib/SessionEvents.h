// What the driver's session events (source 0 of the event block) tell an operator: the
// broker accepted or refused the MQTT session, never answered, refused a subscription, or a
// setting stopped the start.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

enum class ESessionEvent
{
    None, // not a session event
    Accepted,
    Refused,
    NoConnAck,
    SubscriptionRefused,
    InvalidSetting,
};

struct SSessionNotice
{
    ESessionEvent kind = ESessionEvent::None;
    std::string address; // "HOST:PORT" of the broker when the event names it
    std::string notice;  // the sentence for the operator
};

// Reads one event of the block IO.DravoEvent.
SSessionNotice DescribeSessionEvent(int32_t source, int32_t number, std::string_view description);

// The "HOST:PORT" that follows "by " in a driver event text ("MQTT session accepted by
// 10.0.0.5:1883", "... refused by [::1]:8883: not authorized"); empty when there is none.
std::string BrokerAddressIn(std::string_view description);
