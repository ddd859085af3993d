// Reading socket addresses: the same on every system, given its socket headers.
#include "platform/Net.h"

#if defined(_WIN32)
#include "platform/WindowsApi.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// The helper API's records need the socket types declared first.
#include <iphlpapi.h>
#include <netioapi.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Views the stored bytes as a generic address, so the family field can be read before the exact
// type is known.
const sockaddr* Raw(const SSocketAddress& a)
{
    return reinterpret_cast<const sockaddr*>(a.bytes);
}

#if defined(_WIN32)
// Recorded when a scope suffix names no usable interface.
constexpr int INVALID_ARGUMENT = WSAEINVAL;
#else
constexpr int INVALID_ARGUMENT = EINVAL;
#endif

// The resolver's own code of a failure: on Windows a socket error code already
// (WSAHOST_NOT_FOUND, ...); on Linux its EAI_ code, or errno behind EAI_SYSTEM.
int ResolverError(int code)
{
#if defined(_WIN32)
    return code;
#else
    // EAI_SYSTEM means the real cause is in errno. The other EAI codes are negative on glibc, so
    // they cannot be confused with errno values in NetLastError.
    return code == EAI_SYSTEM ? errno : code;
#endif
}

// Copies one family's structure into the fixed buffer. The static_assert rejects at compile time
// any type that would not fit, and length records how many bytes are valid, which the family
// checks below depend on.
template <typename Address> void StoreLiteral(SSocketAddress* out, const Address& address)
{
    static_assert(sizeof(Address) <= sizeof(out->bytes));
    std::memcpy(out->bytes, &address, sizeof(Address));
    out->length = sizeof(Address);
}
} // namespace

// Output is cleared first, so every early return leaves length 0, which NetFamily then reads as
// AF_UNSPEC.
EParseResult NetParseLiteral(const char* text, bool ipv6, uint16_t port, SSocketAddress* out)
{
    *out = SSocketAddress{};
    if (!NetStartup())
        return EParseResult::Invalid;
    // For a wildcard, the any-address preset just below stays in place, with only the port filled
    // in.
    const bool wildcard = text == nullptr || *text == '\0';
    if (ipv6)
    {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        if (!wildcard)
        {
            // A scope suffix ("fe80::1%eth0", "fe80::1%12") is accepted as the system's text
            // form does.
            std::string address(text);
            const size_t percent = address.find('%');
            if (percent != std::string::npos)
            {
                const std::string scope = address.substr(percent + 1);
                address.resize(percent);
                char* end = nullptr;
                const unsigned long number = std::strtoul(scope.c_str(), &end, 10);
                // Example: "fe80::1%12" is all digits after '%', so the scope is 12. In
                // "fe80::1%eth0" strtoul stops at 'e', so the interface name is looked up instead.
                a.sin6_scope_id = (!scope.empty() && *end == '\0')
                                      ? static_cast<decltype(a.sin6_scope_id)>(number)
                                      : if_nametoindex(scope.c_str());
                // A scope of 0, from a literal "0" or an unknown name, gives Invalid with an
                // invalid-argument code, kept apart from NotLiteral.
                if (a.sin6_scope_id == 0)
                {
                    NetFailWith(INVALID_ARGUMENT);
                    return EParseResult::Invalid;
                }
            }
            // Only the part before '%' is parsed. A failure here means the text is not a numeric
            // address, so NotLiteral is returned and no error code is set.
            if (inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1)
                return EParseResult::NotLiteral;
        }
        StoreLiteral(out, a);
        return EParseResult::Parsed;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!wildcard && inet_pton(AF_INET, text, &a.sin_addr) != 1)
        return EParseResult::NotLiteral;
    StoreLiteral(out, a);
    return EParseResult::Parsed;
}

uint16_t NetFamily(const SSocketAddress& address)
{
    // The length guard makes an empty address read as AF_UNSPEC instead of reading bytes that were
    // never stored.
    return address.length >= sizeof(Raw(address)->sa_family) ? Raw(address)->sa_family : AF_UNSPEC;
}

uint16_t NetFamilyIPv6()
{
    return AF_INET6;
}

bool NetIsIPv6(const SSocketAddress& address)
{
    // Requiring the full structure length lets the callers below cast to sockaddr_in6 and read
    // only stored bytes.
    return NetFamily(address) == AF_INET6 && address.length >= sizeof(sockaddr_in6);
}

bool NetIsIPv4(const SSocketAddress& address)
{
    return NetFamily(address) == AF_INET && address.length >= sizeof(sockaddr_in);
}

uint16_t NetPort(const SSocketAddress& address)
{
    // Both families keep the port at the same offset.
    if (address.length < sizeof(sockaddr_in))
        return 0;
    // sin_port and sin6_port both follow the family field, so the sockaddr_in view serves both
    // families, and the smaller structure's size is enough to check.
    return ntohs(reinterpret_cast<const sockaddr_in*>(address.bytes)->sin_port);
}

void NetIPv4Bytes(const SSocketAddress& address, uint8_t bytes[4])
{
    // Zeroed first, so an address too short to hold the field yields 0.0.0.0.
    std::memset(bytes, 0, 4);
    if (address.length >= sizeof(sockaddr_in))
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(address.bytes)->sin_addr, 4);
}

void NetDecodeAddress(const SSocketAddress& address, AddressRecord* record)
{
    record->isIPv6 = NetIsIPv6(address) ? 1 : 0;
    // Both arrays are cleared, so the field of the family not in use reads as zero.
    std::memset(record->ipv4, 0, sizeof(record->ipv4));
    std::memset(record->ipv6, 0, sizeof(record->ipv6));
    record->port = NetPort(address);
    if (record->isIPv6)
    {
        const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(address.bytes)->sin6_addr.s6_addr;
        for (int i = 0; i < 8; ++i)
            record->ipv6[i] = uint16_t((b[2 * i] << 8) | b[2 * i + 1]);
    }
    else if (NetIsIPv4(address))
    {
        NetIPv4Bytes(address, record->ipv4);
    }
}

bool NetIPv6Text(const SSocketAddress& address, std::string* text)
{
    if (!NetIsIPv6(address) || !NetStartup())
        return false;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address.bytes);
    char buffer[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &a->sin6_addr, buffer, sizeof(buffer)) == nullptr)
        return false;
    // Built in a fresh string: GCC 12 at -O3 warns falsely (-Wrestrict) when the caller's
    // string is overwritten with a literal.
    std::string result(1, '[');
    result += buffer;
    // A set scope is appended as a number, for example "[fe80::1%3]:5000".
    if (a->sin6_scope_id != 0)
        result.append(1, '%').append(std::to_string(a->sin6_scope_id));
    result.append("]:").append(std::to_string(ntohs(a->sin6_port)));
    *text = std::move(result);
    return true;
}

bool NetResolve(const char* host, bool ipv6, uint16_t port, SSocketAddress* out, bool* hasAddress)
{
    *hasAddress = false;
    if (!NetStartup())
        return false;
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    addrinfo* results = nullptr;
    // No service is passed, so the port is written in by hand afterwards. The hints limit the
    // results to the requested family.
    const int rc = getaddrinfo(host, nullptr, &hints, &results);
    if (rc != 0)
    {
        NetFailWith(ResolverError(rc));
        return false;
    }
    // Only the first result is used. A result with no address, or one too large for the buffer,
    // still returns true but leaves hasAddress false.
    if (results && results->ai_addr && size_t(results->ai_addrlen) <= sizeof(out->bytes))
    {
        *out = SSocketAddress{};
        std::memcpy(out->bytes, results->ai_addr, results->ai_addrlen);
        out->length = uint32_t(results->ai_addrlen);
        *hasAddress = true;
        // Because the hints limited the family, the first result has the structure cast to here.
        if (ipv6)
            reinterpret_cast<sockaddr_in6*>(out->bytes)->sin6_port = htons(port);
        else
            reinterpret_cast<sockaddr_in*>(out->bytes)->sin_port = htons(port);
    }
    // The result list is freed on every successful path, whether or not an address was taken from
    // it.
    freeaddrinfo(results);
    return true;
}
