// The authorisation key of device enrolment: the password-to-key algorithm of the SNMPv3
// user-based security model (password stretched to one megabyte, then localised with an
// engine id), with SHA-256 as the hash, and the text form the enrolment response carries.
#pragma once
#include "core/IOLog.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using AgentKey = std::array<uint8_t, 32>;

// Longest engine id that is localised.
constexpr size_t AGENT_KEY_MAX_ENGINE_ID = 32;

// Ku = H(password repeated to 1,048,576 bytes); key = H(Ku || engineId || Ku), with H the
// digest named `digest` ("SHA256" for enrolment). False (logged) for an empty password, an
// engine id longer than AGENT_KEY_MAX_ENGINE_ID, or a digest that is not available or whose
// size exceeds the key (`size` receives the digest size otherwise).
bool PasswordToKeyWith(const char* digest, std::string_view password, std::string_view engineId,
                       AgentKey& key, size_t& size, IIOLogger* logger);
// With SHA-256: the key of an agent named `password` and the salt `engineId`.
bool PasswordToKey(std::string_view password, std::string_view engineId, AgentKey& key, IIOLogger* logger);

// The key bytes up to the first zero byte, read as Windows-1252 text: both sides of the
// enrolment map the bytes this way, whatever their own code page.
std::u16string AuthorizationText(const AgentKey& key);

// The salt of an enrolment at the UTC time given: day, month, year, hour, minute, second as
// "%02u%02u%4u%02u%02u%02u".
std::string EnrolmentSalt(uint16_t day, uint16_t month, uint16_t year, uint16_t hour, uint16_t minute,
                          uint16_t second);
// The enrolment response document {"AgentName":…,"Salt":…,"Authorization":…}.
std::string EnrolmentResponse(const std::string& agentName, const std::string& salt, const AgentKey& key);
