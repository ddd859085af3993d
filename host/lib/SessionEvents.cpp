/*
 * Turns the driver's session events into operator sentences and pulls the broker address out of
 * their description. DescribeSessionEvent handles source 0 only and picks the kind by event number
 * 1 to 5. For the numbers that name a broker it calls BrokerAddressIn, which finds the text after
 * " by " or " from " and lets AddressAt cut out the address. ReasonAfter then takes whatever
 * follows that address. Any other source or number gives kind None with an empty notice.
 */
#include "lib/SessionEvents.h"

namespace
{
constexpr int32_t kDriverSource = 0;

// The address runs up to a blank, a colon followed by a blank, or the end. An IPv6
// address comes in brackets, so its colons never end it.
std::string AddressAt(std::string_view text, size_t start)
{
    size_t end = start;
    // For "[::1]:8883: not authorized" the scan first jumps to "]", then runs over ":8883" and
    // stops at ": ", giving "[::1]:8883"; a colon followed by a digit does not end the address. An
    // unclosed bracket gives the rest of the text.
    if (end < text.size() && text[end] == '[')
    {
        end = text.find(']', end);
        if (end == std::string_view::npos)
            return std::string(text.substr(start));
    }
    while (end < text.size() && text[end] != ' ' &&
           !(text[end] == ':' && end + 1 < text.size() && text[end + 1] == ' '))
        ++end;
    return std::string(text.substr(start, end - start));
}

// The text after the address ("...:1883: not authorized" gives "not authorized").
std::string_view ReasonAfter(std::string_view text, std::string_view address)
{
    const size_t at = text.find(address);
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = text.substr(at + address.size());
    // Anything other than ": " right after the address means there is no reason, so the result is
    // empty.
    if (rest.starts_with(": "))
        rest.remove_prefix(2);
    else
        return {};
    return rest;
}
} // namespace

std::string BrokerAddressIn(std::string_view description)
{
    // " by " is looked for before " from "; the address starts right after the matched word and
    // its blank.
    const size_t by = description.find(" by ");
    if (by != std::string_view::npos)
        return AddressAt(description, by + 4);
    const size_t from = description.find(" from ");
    if (from != std::string_view::npos)
        return AddressAt(description, from + 6);
    return {};
}

SSessionNotice DescribeSessionEvent(int32_t source, int32_t number, std::string_view description)
{
    SSessionNotice notice;
    // Events from any other source are left as kind None with no notice.
    if (source != kDriverSource)
        return notice;
    const std::string text(description);
    switch (number)
    {
    case 1:
        notice.kind = ESessionEvent::Accepted;
        notice.address = BrokerAddressIn(description);
        notice.notice =
            "session accepted by " + (notice.address.empty() ? std::string("the broker") : notice.address);
        break;
    case 2:
    {
        notice.kind = ESessionEvent::Refused;
        notice.address = BrokerAddressIn(description);
        const std::string_view reason = ReasonAfter(description, notice.address);
        // Without an address the driver's own text is shown unchanged; with one, the reason is
        // added only when ReasonAfter found it.
        notice.notice = notice.address.empty()
                            ? text
                            : "the broker at " + notice.address + " refused the session" +
                                  (reason.empty() ? std::string() : ": " + std::string(reason)) +
                                  "; check MQTT.ClientID, MQTT.User and MQTT.Password";
        break;
    }
    case 3:
        notice.kind = ESessionEvent::NoConnAck;
        // The address is kept for callers, while the sentence repeats the driver's text and adds a
        // hint.
        notice.address = BrokerAddressIn(description);
        notice.notice = text + "; is it an MQTT broker, and does it take plain TCP (IO.Ethernet.UseSSL)?";
        break;
    case 4:
        notice.kind = ESessionEvent::SubscriptionRefused;
        notice.notice = text + "; check the broker's access rules for that topic";
        break;
    case 5:
        notice.kind = ESessionEvent::InvalidSetting;
        notice.notice = text + "; communication did not start";
        break;
    default:
        break;
    }
    return notice;
}
