/*
 * Checks a host's settings against the keys the driver knows and against values the driver cannot
 * start with. Key checks compare names without letter case against kKnownKeys and the indexed
 * template prefixes, and suggest the nearest known key by edit distance when one is close. Value
 * checks read numbers through NumberOf, which accepts either a numeric value or a text holding
 * exactly one decimal number. They report ports outside 1 to 65535 and an Ethernet client without
 * a broker address. Every check returns sentences for the caller to print and leaves the settings
 * unchanged.
 */
#include "lib/SettingsCheck.h"

#include "platform/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace
{
// Every key the framework and the MQTT client read or keep, in their own spelling
// ("MQTT.ResendSubscripionTimeout" is the key as the driver reads it).
const char* const kKnownKeys[] = {
    "IO.Type", "IO.TimeoutMs", "IO.StartOffline", "IO.ConnectionMode", "IO.RecoverEnable",
    "IO.RecoverPeriodSec", "IO.GiveUpEnable", "IO.GiveUpTries", "IO.InactivityEnable",
    "IO.InactivityPeriodSec", "IO.Log.Enable", "IO.Log.Filename", "IO.Debug",
    // Serial, modem and dial-up settings: stored and announced, no such interface here.
    "IO.Serial.Port", "IO.Serial.Baudrate", "IO.Serial.DataBits", "IO.Serial.StopBits", "IO.Serial.Parity",
    "IO.Serial.RTS", "IO.Serial.DTR", "IO.Serial.DelayBeforeMs", "IO.Serial.DelayAfterMs",
    "IO.Serial.CTSTimeoutMs", "IO.Serial.WaitCTS", "IO.Serial.InterbyteDelayUs",
    "IO.Serial.InterframeDelayMs", "IO.Serial.SupressEcho", "IO.TAPI.AcceptIncoming", "IO.TAPI.PhoneNumber",
    "IO.TAPI.ModemID", "IO.RAS.ATCommand", "IO.RAS.CommandTimeoutSec",
    // Old names the driver migrates when it loads a configuration.
    "IO.msTimeout", "IO.RecoverPeriod", "IO.InactivityPeriod", "IO.Serial.DelayBefore",
    "IO.Serial.DelayAfter", "IO.Serial.CTSTimeout", "IO.Ethernet.PingTimeout", "IO.RAS.CommandTimeout",
    // Ethernet.
    "IO.Ethernet.MainIP", "IO.Ethernet.MainPort", "IO.Ethernet.MainLocalPortEnable",
    "IO.Ethernet.MainLocalPort", "IO.Ethernet.BackupEnable", "IO.Ethernet.BackupIP", "IO.Ethernet.BackupPort",
    "IO.Ethernet.BackupLocalPortEnable", "IO.Ethernet.BackupLocalPort", "IO.Ethernet.BackupEnable2",
    "IO.Ethernet.BackupIP2", "IO.Ethernet.BackupPort2", "IO.Ethernet.BackupLocalPortEnable2",
    "IO.Ethernet.BackupLocalPort2", "IO.Ethernet.BackupEnable3", "IO.Ethernet.BackupIP3",
    "IO.Ethernet.BackupPort3", "IO.Ethernet.BackupLocalPortEnable3", "IO.Ethernet.BackupLocalPort3",
    "IO.Ethernet.PingEnable", "IO.Ethernet.PingTimeoutMs", "IO.Ethernet.PingTries", "IO.Ethernet.Transport",
    "IO.Ethernet.AcceptConnection", "IO.Ethernet.ListenPort", "IO.Ethernet.ListenIP",
    "IO.Ethernet.ShareListenPort", "IO.Ethernet.StopListenAfterAccept", "IO.Ethernet.SupressEcho",
    "IO.Ethernet.IPFilter", "IO.Ethernet.InterframeDelayMs", "IO.Ethernet.UseIPv6",
    // TLS.
    "IO.Ethernet.UseSSL", "IO.Ethernet.SSLCAPath", "IO.Ethernet.SSLCertificatePath",
    "IO.Ethernet.SSLPrivateKeyPath", "IO.Ethernet.SSLKeyPassword", "IO.Ethernet.SSLCheckLocalPrivateKey",
    "IO.Ethernet.SSLCheckPeerCertificate", "IO.Ethernet.SSLCheckPeerCertificateExpiration",
    "IO.Ethernet.SSLVerifyPeer",
    // MQTT.
    "MQTT.VersionNumber", "MQTT.ClientID", "MQTT.User", "MQTT.Password", "MQTT.KeepAlive",
    "MQTT.ResendSubscripionTimeout", "MQTT.MaxRequests", "MQTT.UseSession", "MQTT.ReadQoS", "MQTT.PublishQoS",
    "MQTT.Retain", "MQTT.HasWill", "MQTT.WillTopic", "MQTT.WillMessage", "MQTT.UseLastWillForQuality",
    "MQTT.WriteDeadBand", "MQTT.PublishRate", "MQTT.ApplyLocalTZ", "MQTT.UseVeloraAgent",
    "MQTT.AgentKeywords", "MQTT.AgentFileDirectory", "MQTT.UseMosquittoDynSec", "MQTT.TemplateCount"};

// The indexed template keys: the name up to and including "[".
const char* const kIndexedKeys[] = {"MQTT.TemplateName[", "MQTT.TemplateFormat[", "MQTT.TemplateType["};

struct SPortKey
{
    const char* name;
    const char* enable; // a 0 is refused only while this switch is on; null: always
};

// The main port has no switch, so a 0 there is always an error; a backup or listen port may stay 0
// while its switch is off or absent.
const SPortKey kPortKeys[] = {
    {"IO.Ethernet.MainPort", nullptr},
    {"IO.Ethernet.BackupPort", "IO.Ethernet.BackupEnable"},
    {"IO.Ethernet.BackupPort2", "IO.Ethernet.BackupEnable2"},
    {"IO.Ethernet.BackupPort3", "IO.Ethernet.BackupEnable3"},
    {"IO.Ethernet.ListenPort", "IO.Ethernet.AcceptConnection"},
};

// "[digits]" at the end of `name` after `prefixLength` characters.
bool IsIndexSuffix(std::string_view rest)
{
    // Takes the text after "[": at least one digit followed by "]", so "3]" passes while "]" and
    // "3x]" fail.
    if (rest.size() < 2 || rest.back() != ']')
        return false;
    const std::string_view digits = rest.substr(0, rest.size() - 1);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The index part ("[3]") of a key that has one, else "[0]".
std::string IndexOf(std::string_view name)
{
    // The last "[" is used: "MQTT.TemplateNme[3]" gives "[3]", and a name without a valid index
    // gives "[0]".
    const size_t open = name.rfind('[');
    if (open != std::string_view::npos && IsIndexSuffix(name.substr(open + 1)))
        return std::string(name.substr(open));
    return "[0]";
}

std::string TextOf(HVALUE value)
{
    const char* text = nullptr;
    // Reads as empty for a null value, a failed read or a null text.
    return value != nullptr && hvGetText(value, &text) && text != nullptr ? text : "";
}

// A number or a text that is one decimal number.
bool NumberOf(HVALUE value, double& number)
{
    if (value == nullptr)
        return false;
    if (hvGetType(value) == HV_STR)
    {
        std::string text = TextOf(value);
        // Spaces and tabs around the number are dropped, so " 1883 " reads as 1883; a blank text
        // is not a number.
        const size_t first = text.find_first_not_of(" \t");
        const size_t last = text.find_last_not_of(" \t");
        if (first == std::string::npos)
            return false;
        text = text.substr(first, last - first + 1);
        // from_chars must consume the whole trimmed text, so "1883abc" and "+1883" both fail.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        return error == std::errc() && end == text.data() + text.size();
    }
    // Any non-text value is read as R64; a type that does not convert is not a number.
    return hvGetR64(value, &number) != 0;
}

bool IsOn(const CHostSettings& settings, const char* key)
{
    double number = 0;
    // A missing key, or a value that is not a number, counts as off.
    return NumberOf(settings.Find(key), number) && number != 0;
}

std::string ValueShown(HVALUE value)
{
    if (hvGetType(value) == HV_STR)
        return TextOf(value);
    char text[64];
    // Non-text values are shown through the library's own text conversion; a failed conversion
    // shows nothing.
    return hvGetTextAs(value, text, sizeof text) ? text : "";
}

// Empty when the port value is acceptable, else the reason.
std::string PortProblem(HVALUE value, bool zeroAllowed)
{
    double number = 0;
    // A fraction such as 1883.5 is rejected with the same sentence as a non-number.
    if (!NumberOf(value, number) || number != std::floor(number))
        return "\"" + ValueShown(value) + "\" is not a port number";
    // Zero passes only while its switch is off; otherwise it falls to the range check and is
    // reported as outside 1-65535.
    if (number == 0 && zeroAllowed)
        return "";
    if (number < 1 || number > 65535)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f is outside the port range 1-65535", number);
        return text;
    }
    return "";
}
} // namespace

bool IsSecretSettingsKey(std::string_view name)
{
    constexpr std::string_view suffix = "password";
    // Matches the suffix in any case: "MQTT.Password" and "IO.Ethernet.SSLKeyPassword" are secret,
    // and a name shorter than the suffix is not.
    return name.size() >= suffix.size() && EqualsNoCase(name.substr(name.size() - suffix.size()), suffix);
}

size_t EditDistanceNoCase(std::string_view a, std::string_view b)
{
    const std::string x = ToLowerAscii(a);
    const std::string y = ToLowerAscii(b);
    // Keeps two rows of the distance table, previous for row i-1 and current for row i. After each
    // swap, previous holds the newest row, which is why the result is read from it. An empty `a`
    // gives the length of `b`, and "kitten" against "sitting" gives 3.
    std::vector<size_t> previous(y.size() + 1);
    std::vector<size_t> current(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j)
        previous[j] = j;
    for (size_t i = 1; i <= x.size(); ++i)
    {
        current[0] = i;
        for (size_t j = 1; j <= y.size(); ++j)
        {
            const size_t substitution = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[y.size()];
}

bool IsKnownSettingsKey(std::string_view name)
{
    for (const char* key : kKnownKeys)
    {
        if (EqualsNoCase(name, key))
            return true;
    }
    for (const char* prefix : kIndexedKeys)
    {
        const std::string_view head(prefix);
        // An indexed key must continue past its prefix with digits and "]":
        // "MQTT.TemplateName[12]" is known, while "MQTT.TemplateName[" and "MQTT.TemplateName[x]"
        // are not.
        if (name.size() > head.size() && EqualsNoCase(name.substr(0, head.size()), head) &&
            IsIndexSuffix(name.substr(head.size())))
            return true;
    }
    return false;
}

std::string NearestSettingsKey(std::string_view name)
{
    std::string best;
    size_t bestDistance = SIZE_MAX;
    auto consider = [&](const std::string& candidate)
    {
        const size_t distance = EditDistanceNoCase(name, candidate);
        // The strict comparison keeps the first of equally close keys, in table order.
        if (distance < bestDistance)
        {
            bestDistance = distance;
            best = candidate;
        }
    };
    for (const char* key : kKnownKeys)
        consider(key);
    // An indexed key is compared with the index the user wrote.
    const std::string index = IndexOf(name);
    for (const char* prefix : kIndexedKeys)
        consider(std::string(prefix, std::string_view(prefix).size() - 1) + index);
    // About one edit in four characters still reads as a misspelling; more is another word.
    const size_t allowed = std::max<size_t>(2, name.size() / 4);
    // For "MQTT.KeepAlve" (13 characters) up to 3 edits are allowed, so MQTT.KeepAlive at distance
    // 1 is offered; any name of up to 11 characters is allowed 2.
    return bestDistance <= allowed ? best : std::string();
}

std::vector<std::string> UnknownKeyWarnings(const CHostSettings& given)
{
    std::vector<std::string> warnings;
    for (const CHostSettings::Parameter& p : given.Parameters())
    {
        if (IsKnownSettingsKey(p.name))
            continue;
        const std::string nearest = NearestSettingsKey(p.name);
        // Example: "MQTT.KeepAlve: unknown key; did you mean MQTT.KeepAlive?"; with no close key,
        // the sentence says instead that the driver ignores it.
        warnings.push_back(
            p.name + ": unknown key" +
            (nearest.empty() ? std::string("; the driver ignores it") : "; did you mean " + nearest + "?"));
    }
    return warnings;
}

std::vector<std::string> PortErrors(const CHostSettings& effective)
{
    std::vector<std::string> errors;
    for (const SPortKey& port : kPortKeys)
    {
        HVALUE value = effective.Find(port.name);
        // An absent port key is not checked.
        if (value == nullptr)
            continue;
        const bool zeroAllowed = port.enable != nullptr && !IsOn(effective, port.enable);
        const std::string problem = PortProblem(value, zeroAllowed);
        if (!problem.empty())
            errors.push_back(std::string(port.name) + " = " + ValueShown(value) + ": " + problem +
                             "; give a port number from 1 to 65535");
    }
    return errors;
}

std::string BrokerAddressError(const CHostSettings& effective)
{
    const std::string type = ToLowerAscii(TextOf(effective.Find("IO.Type")));
    // The type is compared in lower case, so "Ethernet", "ETHERNET" and "E" all count.
    const bool ethernet = type == "ethernet" || type == "e";
    const std::string mainIP = TextOf(effective.Find("IO.Ethernet.MainIP"));
    // A missing or all-blank MainIP counts as blank.
    const bool blank = mainIP.find_first_not_of(" \t") == std::string::npos;
    // There is no error when the type is not Ethernet, an address is given, the driver accepts
    // callers, or it starts offline.
    if (!ethernet || !blank || IsOn(effective, "IO.Ethernet.AcceptConnection") ||
        IsOn(effective, "IO.StartOffline"))
        return "";
    return "IO.Type is Ethernet but IO.Ethernet.MainIP is empty: set the broker's address "
           "(or IO.Ethernet.AcceptConnection = 1 to wait for a caller)";
}
