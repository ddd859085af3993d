/*
 * Derives the enrolment authorisation key from an agent name and a time-based salt, and wraps it
 * in the enrolment response. PasswordToKeyWith hashes the password repeated over one megabyte into
 * Ku, then hashes Ku, the engine id and Ku again into the key. One digest context serves both
 * passes, and its unique_ptr frees it on every return. EnrolmentResponse turns the key into text
 * with AuthorizationText and places it beside the name and salt.
 */
#include "agent/AgentKey.h"

#include "platform/Text.h"

#include "json/JsonValue.h"
#include <cstdio>
#include <memory>
#include <openssl/evp.h>

namespace
{
constexpr size_t STRETCHED_BYTES = 1048576;
constexpr size_t BLOCK = 64;

struct DigestContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

bool Update(EVP_MD_CTX* context, const void* bytes, size_t count)
{
    return EVP_DigestUpdate(context, bytes, count) == 1;
}
} // namespace

bool PasswordToKeyWith(const char* digest, std::string_view password, std::string_view engineId,
                       AgentKey& key, size_t& size, IIOLogger* logger)
{
    if (digest == nullptr || password.empty())
    {
        Log(logger, LOG_DRIVER, "Invalid Pointers on PasswordTokey!");
        return false;
    }
    if (engineId.size() > AGENT_KEY_MAX_ENGINE_ID)
    {
        Log(logger, LOG_DRIVER, "Invalid engineLength!");
        return false;
    }
    const EVP_MD* md = EVP_get_digestbyname(digest);
    DigestContext context(EVP_MD_CTX_new());
    // The key array holds 32 bytes, so a longer digest such as SHA-512 (64 bytes) is refused
    // before anything is written into it.
    if (md == nullptr || !context || static_cast<size_t>(EVP_MD_get_size(md)) > key.size())
    {
        Log(logger, LOG_DRIVER, "Digest %s not available", digest);
        return false;
    }
    size = static_cast<size_t>(EVP_MD_get_size(md));

    // The password repeated cyclically, fed in 64-byte blocks.
    bool ok = EVP_DigestInit_ex(context.get(), md, nullptr) == 1;
    uint8_t block[BLOCK];
    size_t index = 0;
    // 1,048,576 / 64 = 16,384 blocks. index keeps running across blocks, so the cycle is unbroken:
    // with password "abc", the first block ends in "a" (64 = 21·3 + 1) and the next block starts
    // with "b".
    for (size_t count = 0; ok && count < STRETCHED_BYTES; count += BLOCK)
    {
        for (uint8_t& byte : block)
            byte = static_cast<uint8_t>(password[index++ % password.size()]);
        ok = Update(context.get(), block, BLOCK);
    }
    uint8_t ku[EVP_MAX_MD_SIZE];
    unsigned kuSize = 0;
    ok = ok && EVP_DigestFinal_ex(context.get(), ku, &kuSize) == 1;

    unsigned keySize = 0;
    // The context is reinitialised for the second digest, and the chain stops at the first failing
    // call. The digest goes straight into key, which the size check above keeps in bounds.
    ok = ok && EVP_DigestInit_ex(context.get(), md, nullptr) == 1 && Update(context.get(), ku, kuSize) &&
         Update(context.get(), engineId.data(), engineId.size()) && Update(context.get(), ku, kuSize) &&
         EVP_DigestFinal_ex(context.get(), key.data(), &keySize) == 1;
    if (!ok)
        Log(logger, LOG_DRIVER, "Digest %s failed", digest);
    return ok;
}

bool PasswordToKey(std::string_view password, std::string_view engineId, AgentKey& key, IIOLogger* logger)
{
    size_t size = 0;
    return PasswordToKeyWith("SHA256", password, engineId, key, size, logger);
}

std::u16string AuthorizationText(const AgentKey& key)
{
    std::string bytes;
    for (const uint8_t byte : key)
    {
        if (byte == 0)
            break;
        bytes.push_back(static_cast<char>(byte));
    }
    return Cp1252ToUtf16(bytes);
}

std::string EnrolmentSalt(uint16_t day, uint16_t month, uint16_t year, uint16_t hour, uint16_t minute,
                          uint16_t second)
{
    char salt[32];
    // %4u pads a year below 1000 with spaces, not zeros; the other fields are zero-padded to two
    // digits.
    std::snprintf(salt, sizeof salt, "%02u%02u%4u%02u%02u%02u", unsigned(day), unsigned(month),
                  unsigned(year), unsigned(hour), unsigned(minute), unsigned(second));
    return salt;
}

std::string EnrolmentResponse(const std::string& agentName, const std::string& salt, const AgentKey& key)
{
    JsonValue::Ptr document = JsonValue::MakeObject();
    document->AddMember(u"AgentName", JsonValue::MakeString(Utf8ToUtf16(agentName)));
    document->AddMember(u"Salt", JsonValue::MakeString(Utf8ToUtf16(salt)));
    document->AddMember(u"Authorization", JsonValue::MakeString(AuthorizationText(key)));
    return document->StringifyNarrow(0);
}
