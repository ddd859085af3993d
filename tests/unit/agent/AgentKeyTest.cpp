// The enrolment key: the password-to-key algorithm against published vectors and an
// independent computation, its refusals, and the text form carried by the response.
#include "agent/AgentKey.h"

#include "AgentTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>

namespace
{
// Lower-case hex, two digits per byte, high nibble first: {0xAB, 0x01} gives "ab01".
std::string Hex(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i)
    {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

// SHA-256 of the whole stretched password at once, then the localisation.
std::string IndependentSha256Key(const std::string& password, const std::string& engineId)
{
    // Repeats the password and cuts the result to exactly 1048576 bytes: "abc" gives 349525 whole
    // copies plus "a".
    std::string stretched;
    while (stretched.size() < 1048576)
        stretched += password;
    stretched.resize(1048576);
    uint8_t ku[32];
    unsigned size = 0;
    EVP_Digest(stretched.data(), stretched.size(), ku, &size, EVP_sha256(), nullptr);
    // The localised key is the digest of the first digest, then the engine id, then the first
    // digest again.
    const std::string localise = std::string(reinterpret_cast<char*>(ku), 32) + engineId +
                                 std::string(reinterpret_cast<char*>(ku), 32);
    uint8_t key[32];
    EVP_Digest(localise.data(), localise.size(), key, &size, EVP_sha256(), nullptr);
    return Hex(key, 32);
}
} // namespace

TEST(AgentKeyTest, LocalisedKeysMatchThePublishedVectors)
{
    // The user-based security model's own vectors: "maplesyrup", engine id 0...02.
    const std::string engineId = std::string(11, '\0') + '\x02';
    const struct
    {
        const char* digest;
        const char* key;
    } cases[] = {
        {"MD5", "526f5eed9fcce26f8964c2930787d82b"},
        {"SHA1", "6695febc9288e36282235fc7151f128497b38f3f"},
        {"SHA256", "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b"},
    };
    for (const auto& c : cases)
    {
        AgentKey key{};
        size_t size = 0;
        // size comes back as the digest's length; the expected keys' hex lengths of 32, 40 and 64
        // confirm this.
        ASSERT_TRUE(PasswordToKeyWith(c.digest, "maplesyrup", engineId, key, size, nullptr)) << c.digest;
        EXPECT_EQ(Hex(key.data(), size), c.key) << c.digest;
    }
}

TEST(AgentKeyTest, AgentKeyEqualsAnIndependentComputation)
{
    const struct
    {
        std::string name;
        std::string salt;
    } cases[] = {{"dev042", "14112023221320"}, {"x", ""}, {std::string(70, 'n'), std::string(32, '9')}};
    for (const auto& c : cases)
    {
        AgentKey key{};
        ASSERT_TRUE(PasswordToKey(c.name, c.salt, key, nullptr));
        EXPECT_EQ(Hex(key.data(), key.size()), IndependentSha256Key(c.name, c.salt)) << c.name;
    }
}

TEST(AgentKeyTest, MissingPasswordAndLongEngineIdProduceNothing)
{
    CFakeAgentHost host;
    AgentKey key{};
    EXPECT_FALSE(PasswordToKey("", "14112023221320", key, host.AgentLogger()));
    EXPECT_TRUE(host.Logged("Invalid Pointers on PasswordTokey!"));
    // 33 characters is one more than the 32 that the previous test accepts.
    EXPECT_FALSE(PasswordToKey("dev042", std::string(33, '1'), key, host.AgentLogger()));
    EXPECT_TRUE(host.Logged("Invalid engineLength!"));
}

TEST(AgentKeyTest, AuthorizationTextMapsBytesThroughWindows1252UpToTheFirstZero)
{
    AgentKey key{};
    key[0] = 'A';
    key[1] = 0x80; // euro sign
    key[2] = 0xE9; // e acute
    key[3] = 0x9F; // Y diaeresis
    key[4] = 0;
    key[5] = 'B';
    // 0x80, 0xE9 and 0x9F become U+20AC, U+00E9 and U+0178; the zero at index 4 ends the text, so
    // 'B' is left out.
    EXPECT_EQ(AuthorizationText(key), u"A\u20AC\u00E9\u0178");
}

TEST(AgentKeyTest, EnrolmentResponseCarriesNameSaltAndEscapedKey)
{
    // The arguments run day, month, year, hour, minute and second, each padded to two digits
    // except the year.
    EXPECT_EQ(EnrolmentSalt(14, 11, 2023, 22, 13, 20), "14112023221320");
    EXPECT_EQ(EnrolmentSalt(1, 2, 2024, 3, 4, 5), "01022024030405");

    AgentKey key{};
    ASSERT_TRUE(PasswordToKey("dev042", "14112023221320", key, nullptr));
    const std::string document = EnrolmentResponse("dev042", "14112023221320", key);
    // rfind from position 0 can only match at 0, so this checks that the document starts with the
    // prefix.
    EXPECT_EQ(document.rfind(R"({"AgentName":"dev042","Salt":"14112023221320","Authorization":")", 0), 0u);
    // Only printable ASCII may appear, so the key's non-ASCII characters must travel escaped; the
    // parse below shows they come back unchanged.
    for (const char c : document)
        EXPECT_TRUE(c >= 32 && c <= 126) << document;
    const JsonValue::Ptr parsed = JsonValue::Parse(document);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Find(u"Authorization")->AsString(), AuthorizationText(key));
}
