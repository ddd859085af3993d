// The driver's broker connection over TLS against mosquitto with a TLS listener and a
// private CA made for each test: traffic both ways, verification of the broker's chain and
// name, client certificates with protected keys, expired certificates and a peer that never
// answers the handshake. The command-line clients reach the same broker on a plain listener.
#include "MqttTestSupport.h"
#include "support/MosquittoBroker.h"
#include "support/MosquittoClients.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
// The driver logs this once per accepted CONNACK, so counting it gives the number of sessions that
// started. For example, the restart test expects 2.
constexpr const char* kAccepted = "ConnAck Result = Connection Accepted!";
// The driver logs this on every failed handshake. The refused cases wait for two of them to show
// that the automatic retry fails too.
constexpr const char* kHandshakeFailed = "SSLConnect() ERROR: SSL_connect() failed";
// The driver's warning for a session whose peer was not checked. The verify cases require it to
// appear exactly when SSLVerifyPeer is 0.
constexpr const char* kUnverified = "TLS peer not verified (IO.Ethernet.SSLVerifyPeer is 0)";

// A broker whose main listener speaks TLS with `certificate` and whose second listener is
// plain, for the command-line clients.
class CTlsBroker
{
public:
    // Members are initialized in declaration order, and m_plainPort is declared before m_broker.
    // That is what makes the port ready when Options uses it, so swapping the two fields would
    // feed Options an uninitialized port.
    CTlsBroker(const std::string& certificate, const std::string& key,
               const std::vector<std::string>& listenerOptions = {})
        : m_plainPort(FreeTcpPort()), m_broker(Options(certificate, key, listenerOptions, m_plainPort))
    {
    }
    ::testing::AssertionResult Start() { return m_broker.Start(); }
    // The port of the TLS listener, taken from the broker itself. The driver dials this one.
    uint16_t TlsPort() const { return m_broker.Port(); }
    // Copies the broker's client options and only swaps the port, so the command-line clients
    // reach the plain listener and need no TLS setup.
    MqttClientOptions PlainClient() const
    {
        MqttClientOptions client = m_broker.Client();
        client.port = m_plainPort;
        return client;
    }
    // Exposed so that tests can read the broker's log and restart it.
    MosquittoBroker& Broker() { return m_broker; }

private:
    // Order matters here. certfile, keyfile and the caller's options come before the second
    // "listener" line, so mosquitto applies them to the main TLS listener. Anything appended after
    // that line would configure the plain listener instead.
    static MosquittoOptions Options(const std::string& certificate, const std::string& key,
                                    const std::vector<std::string>& listenerOptions, uint16_t plainPort)
    {
        MosquittoOptions options;
        options.extraConfig = {"certfile " + certificate, "keyfile " + key};
        options.extraConfig.insert(options.extraConfig.end(), listenerOptions.begin(), listenerOptions.end());
        // The plain listener is bound to loopback only, on the port reserved at construction.
        options.extraConfig.push_back("listener " + std::to_string(plainPort) + " 127.0.0.1");
        return options;
    }

    uint16_t m_plainPort;
    MosquittoBroker m_broker;
};

// days defaults to 2 so the certificate is valid during the test. A negative value, such as -1 in
// the expiry test, yields a certificate that has already expired. keyPassword is left empty unless
// a test protects the key.
SCertificateRequest Certificate(const std::string& commonName, const std::vector<std::string>& altNames,
                                int days = 2, const std::string& keyPassword = {})
{
    SCertificateRequest request;
    request.commonName = commonName;
    request.altNames = altNames;
    request.days = days;
    request.keyPassword = keyPassword;
    return request;
}

// A CA with a server certificate for localhost and 127.0.0.1.
struct STestPki
{
    // One authority per test, so each run uses a fresh CA.
    CTestAuthority authority{"Dravo Test CA"};
    ::testing::AssertionResult Create()
    {
        ::testing::AssertionResult made = authority.Create();
        // The server certificate is issued only if the CA was created, and a failed Create is
        // returned with its own message.
        if (made)
            made = authority.Issue("server", Certificate("localhost", {"DNS:localhost", "IP:127.0.0.1"}));
        return made;
    }
    std::string ServerCertificate() const { return authority.CertificateFile("server"); }
    std::string ServerKey() const { return authority.KeyFile("server"); }
};

// MainIP is the name the driver dials and checks against the certificate. The port is passed
// separately to LoadAndStart. IO.TimeoutMs of 1000 bounds each step.
std::vector<SSetting> TlsSettings(const std::string& host, const std::string& caFile, int verifyPeer)
{
    return {{"IO.Ethernet.MainIP", host},
            {"IO.Ethernet.UseSSL", int32_t(1)},
            {"IO.Ethernet.SSLCAPath", caFile},
            {"IO.Ethernet.SSLVerifyPeer", int32_t(verifyPeer)},
            {"IO.TimeoutMs", int32_t(1000)}};
}

// Takes the base settings by value and returns them with `more` appended after them.
std::vector<SSetting> With(std::vector<SSetting> settings, const std::vector<SSetting>& more)
{
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
}
} // namespace

// The whole path over a verified link: inbound from a plain-listener publish to tag 1, then
// outbound from a driver write to a plain-listener subscriber.
TEST(MqttTlsTest, SubscribesReceivesAndWritesOverVerifiedTls)
{
    STestPki pki;
    ASSERT_TRUE(pki.Create());
    CTlsBroker broker(pki.ServerCertificate(), pki.ServerKey());
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    ASSERT_TRUE(driver.LoadAndStart(broker.TlsPort(), TlsSettings("localhost", pki.authority.CaFile(), 1)));
    ASSERT_EQ(driver.Subscribe(1, "plant/temp"), S_OK);
    // Publishing before the broker has sent SUBACK could reach the broker before the subscription
    // exists and be lost.
    ASSERT_TRUE(broker.Broker().WaitForLog("Sending SUBACK to " + driver.ClientId()));
    ASSERT_TRUE(Publish(broker.PlainClient(), "plant/temp", "21.5"));
    EXPECT_TRUE(driver.Callback().WaitFor(1, [](const SNotice& n) { return n.IsGoodNumber(21.5); }));

    // The subscriber starts before the write so the message cannot go out before anyone is
    // listening.
    Subscriber out(broker.PlainClient(), {"plant/setpoint"});
    ASSERT_TRUE(out.Start());
    ASSERT_EQ(driver.Write("plant/setpoint", CTestValue::Text("open")), S_OK);
    const std::optional<MqttMessage> message = out.WaitForMessage("plant/setpoint");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->payload, "open");
    EXPECT_TRUE(driver.WaitForLog("OK: Security SSL/TLS is connected!"));
    // A verified session must not raise the unverified-peer warning.
    EXPECT_EQ(driver.CountLog(kUnverified), 0u);
}

// After a broker restart, the driver must reconnect over TLS and subscribe again without help from
// the test.
TEST(MqttTlsTest, SessionComesBackAfterTheBrokerRestarts)
{
    STestPki pki;
    ASSERT_TRUE(pki.Create());
    CTlsBroker broker(pki.ServerCertificate(), pki.ServerKey());
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    ASSERT_TRUE(driver.LoadAndStart(broker.TlsPort(), TlsSettings("localhost", pki.authority.CaFile(), 1)));
    ASSERT_EQ(driver.Subscribe(1, "plant/level"), S_OK);
    ASSERT_TRUE(broker.Broker().WaitForLog("Sending SUBACK to " + driver.ClientId()));

    // Restart ends the first TLS session. The second SUBACK wait confirms the driver subscribed
    // again on the new link.
    ASSERT_TRUE(broker.Broker().Restart());
    ASSERT_TRUE(broker.Broker().WaitForLog("Sending SUBACK to " + driver.ClientId()));
    ASSERT_TRUE(Publish(broker.PlainClient(), "plant/level", "3"));
    EXPECT_TRUE(driver.Callback().WaitFor(1, [](const SNotice& n) { return n.IsGoodNumber(3); }));
    // Exactly two sessions: the first and the one after the restart, with no extra reconnects in
    // between.
    EXPECT_EQ(driver.CountLog(kAccepted), 2u);
    EXPECT_EQ(driver.CountLog("OK: Security SSL/TLS is connected!"), 2u);
}

// Which broker certificate the driver accepts, by the host it dials and SSLVerifyPeer.
struct SVerifyCase
{
    const char* name;
    bool otherAuthority; // the broker's certificate comes from a CA the driver does not trust
    // subjectAltName entries of the broker certificate. Its common name is always "broker", which
    // never matches the dialed host, so only these entries can satisfy name checks.
    std::vector<std::string> altNames;
    // What the driver dials and therefore what the certificate's names are checked against.
    const char* host;
    int verifyPeer;
    // Whether a session must start; otherwise two failed handshakes are expected.
    bool connects;
};

class MqttTlsVerifyTest : public testing::TestWithParam<SVerifyCase>
{
};

TEST_P(MqttTlsVerifyTest, BrokerCertificateIsJudgedByChainAndName)
{
    const SVerifyCase& c = GetParam();
    // Two CAs are created, but the driver is only ever given trusted's CA file.
    CTestAuthority trusted("Trusted CA");
    CTestAuthority other("Other CA");
    ASSERT_TRUE(trusted.Create());
    ASSERT_TRUE(other.Create());
    // The broker's certificate is issued by the untrusted CA when the case asks for it.
    CTestAuthority& issuer = c.otherAuthority ? other : trusted;
    ASSERT_TRUE(issuer.Issue("server", Certificate("broker", c.altNames)));
    CTlsBroker broker(issuer.CertificateFile("server"), issuer.KeyFile("server"));
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    ASSERT_TRUE(driver.LoadAndStart(broker.TlsPort(), TlsSettings(c.host, trusted.CaFile(), c.verifyPeer)));

    if (c.connects)
    {
        EXPECT_TRUE(driver.WaitForLog(kAccepted));
    }
    else
    {
        // Refused, and refused again on the next attempt: never a session.
        EXPECT_TRUE(driver.WaitForLog(kHandshakeFailed, 2));
        EXPECT_TRUE(driver.WaitForLog("certificate verification failed"));
        EXPECT_EQ(driver.CountLog(kAccepted), 0u);
    }
    // Checked both ways: the warning appears when verification is off and is absent when it is on.
    EXPECT_EQ(driver.CountLog(kUnverified) > 0, c.verifyPeer == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttTlsVerifyTest,
    testing::Values(
        SVerifyCase{"RightNameConnects", false, {"DNS:localhost"}, "localhost", 1, true},
        SVerifyCase{"RightAddressConnects", false, {"IP:127.0.0.1"}, "127.0.0.1", 1, true},
        SVerifyCase{"OtherAuthorityRefused", true, {"DNS:localhost"}, "localhost", 1, false},
        SVerifyCase{"OtherNameRefused", false, {"DNS:broker.example"}, "localhost", 1, false},
        SVerifyCase{"OtherAddressRefused", false, {"DNS:localhost"}, "127.0.0.1", 1, false},
        SVerifyCase{"UnverifiedOtherAuthorityConnects", true, {"DNS:localhost"}, "localhost", 0, true},
        SVerifyCase{"UnverifiedOtherNameConnects", false, {"DNS:broker.example"}, "localhost", 0, true}),
    [](const testing::TestParamInfo<SVerifyCase>& info) { return std::string(info.param.name); });

// The broker asks for a client certificate from the same CA; the driver's key is protected.
struct SClientKeyCase
{
    const char* name;
    const char* password;
    bool connects;
};

class MqttMutualTlsTest : public testing::TestWithParam<SClientKeyCase>
{
};

TEST_P(MqttMutualTlsTest, ClientCertificateWithProtectedKey)
{
    const SClientKeyCase& c = GetParam();
    STestPki pki;
    ASSERT_TRUE(pki.Create());
    // The client certificate comes from the same CA, with no alt names, and its key is protected
    // by "right phrase".
    ASSERT_TRUE(pki.authority.Issue("client", Certificate("dravo-client", {}, 2, "right phrase")));
    // Because these options precede the plain listener line, only the TLS listener demands a
    // client certificate signed by the test CA.
    CTlsBroker broker(pki.ServerCertificate(), pki.ServerKey(),
                      {"cafile " + pki.authority.CaFile(), "require_certificate true"});
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    ASSERT_TRUE(driver.LoadAndStart(
        broker.TlsPort(), With(TlsSettings("localhost", pki.authority.CaFile(), 1),
                               {{"IO.Ethernet.SSLCertificatePath", pki.authority.CertificateFile("client")},
                                {"IO.Ethernet.SSLPrivateKeyPath", pki.authority.KeyFile("client")},
                                {"IO.Ethernet.SSLKeyPassword", std::string(c.password)},
                                {"IO.Ethernet.SSLCheckLocalPrivateKey", int32_t(1)},
                                {"IO.Ethernet.SSLCheckPeerCertificate", int32_t(1)}})));
    // On success, the driver also logs the subject of the broker's certificate, whose common name
    // is localhost.
    if (c.connects)
    {
        EXPECT_TRUE(driver.WaitForLog(kAccepted));
        EXPECT_TRUE(driver.WaitForLog("Peer Certificate Subject: /CN=localhost"));
        return;
    }
    // With a wrong or empty phrase, the key cannot be loaded, and that happens twice, so the retry
    // fails the same way.
    EXPECT_TRUE(driver.WaitForLog("Unable to use private key file", 2));
    EXPECT_TRUE(driver.WaitForLog("[OpenSSL error] "));
    EXPECT_EQ(driver.CountLog(kAccepted), 0u);
    // Never seeing "socket connected to" shows the key failure stops each attempt before the TCP
    // connection is made.
    EXPECT_EQ(driver.CountLog("socket connected to"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttMutualTlsTest,
                         testing::Values(SClientKeyCase{"RightPassPhraseConnects", "right phrase", true},
                                         SClientKeyCase{"WrongPassPhraseRefused", "wrong phrase", false},
                                         SClientKeyCase{"MissingPassPhraseRefused", "", false}),
                         [](const testing::TestParamInfo<SClientKeyCase>& info)
                         { return std::string(info.param.name); });

// An expired broker certificate without chain verification: refused only when the peer
// check and its expiry check are both on.
struct SExpiryCase
{
    const char* name;
    int checkExpiration;
    bool connects;
};

class MqttTlsExpiryTest : public testing::TestWithParam<SExpiryCase>
{
};

TEST_P(MqttTlsExpiryTest, ExpiredBrokerCertificate)
{
    const SExpiryCase& c = GetParam();
    CTestAuthority authority("Expiry CA");
    ASSERT_TRUE(authority.Create());
    // days = -1 makes the certificate already expired when the broker starts.
    ASSERT_TRUE(authority.Issue("server", Certificate("localhost", {"DNS:localhost"}, -1)));
    CTlsBroker broker(authority.CertificateFile("server"), authority.KeyFile("server"));
    ASSERT_TRUE(broker.Start());
    MqttDriver driver;
    // SSLVerifyPeer is 0, so chain verification is off. Only SSLCheckPeerCertificate and its
    // expiry flag decide the outcome.
    ASSERT_TRUE(driver.LoadAndStart(
        broker.TlsPort(),
        With(TlsSettings("localhost", authority.CaFile(), 0),
             {{"IO.Ethernet.SSLCheckPeerCertificate", int32_t(1)},
              {"IO.Ethernet.SSLCheckPeerCertificateExpiration", int32_t(c.checkExpiration)}})));
    // The issuer is logged in both cases, so the certificate is inspected even when it is
    // accepted.
    EXPECT_TRUE(driver.WaitForLog("Peer Certificate Issuer: /CN=Expiry CA"));
    if (c.connects)
    {
        EXPECT_TRUE(driver.WaitForLog(kAccepted));
        return;
    }
    EXPECT_TRUE(driver.WaitForLog("Peer Certificate Expire Date (YYMMDDHHMMSSZ) = "));
    // Two expiry errors show the retry is refused as well.
    EXPECT_TRUE(driver.WaitForLog("ERROR: X509 Certificate presented by remote peer is expired", 2));
    EXPECT_EQ(driver.CountLog(kAccepted), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttTlsExpiryTest,
                         testing::Values(SExpiryCase{"BothChecksRefuse", 1, false},
                                         SExpiryCase{"PeerCheckAloneAccepts", 0, true}),
                         [](const testing::TestParamInfo<SExpiryCase>& info)
                         { return std::string(info.param.name); });

// The kernel completes TCP connections to a listening socket that nobody accepts: a peer
// that takes the connection and never answers the handshake.
class CSilentPeer
{
public:
    CSilentPeer()
    {
        // sin_port stays 0 from value-initialization, so bind lets the kernel choose a free
        // loopback port, and getsockname then reads it back.
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The checks short-circuit, so a failure at any step leaves m_port at 0. Port() reports
        // that, and the tests assert against it.
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(m_fd, 16) == 0 && getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    // Closing the listening socket also drops the connections still queued on it.
    ~CSilentPeer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // Not copyable, because two copies would close the same descriptor.
    CSilentPeer(const CSilentPeer&) = delete;
    CSilentPeer& operator=(const CSilentPeer&) = delete;
    // 0 when the socket could not be set up.
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// With IO.TimeoutMs at 200, each handshake attempt times out quickly, and two timeout logs prove
// the driver tries again.
TEST(MqttTlsTest, SilentPeerTimesOutTheHandshakeAndIsRetried)
{
    CSilentPeer peer;
    ASSERT_NE(peer.Port(), 0);
    MqttDriver driver;
    ASSERT_TRUE(driver.LoadAndStart(peer.Port(),
                                    {{"IO.Ethernet.UseSSL", int32_t(1)}, {"IO.TimeoutMs", int32_t(200)}}));
    EXPECT_TRUE(driver.WaitForLog("ERROR: SSL connection timeout", 2));
    // Stop must still succeed while the driver is cycling through failed handshakes.
    EXPECT_EQ(driver.Stop(), S_OK);
    EXPECT_EQ(driver.CountLog(kAccepted), 0u);
}

// With a step limit far beyond the test's patience, only the stop request can end the wait.
TEST(MqttTlsTest, StopEndsAHandshakeInProgress)
{
    CSilentPeer peer;
    ASSERT_NE(peer.Port(), 0);
    MqttDriver driver;
    ASSERT_TRUE(driver.LoadAndStart(peer.Port(),
                                    {{"IO.Ethernet.UseSSL", int32_t(1)}, {"IO.TimeoutMs", int32_t(600000)}}));
    // Waiting for the TCP connect ensures Stop lands while the TLS exchange is under way rather
    // than before it.
    ASSERT_TRUE(driver.WaitForLog("socket connected to"));
    EXPECT_EQ(driver.Stop(), S_OK);
    EXPECT_TRUE(driver.WaitForLog("TLS exchange aborted"));
    // No timeout log means the wait ended because of the stop, not because of the step limit.
    EXPECT_EQ(driver.CountLog("ERROR: SSL connection timeout"), 0u);
}

// Listen mode over TLS, with the openssl command as the caller: the handshake verifies the
// driver's certificate against the test CA, and the driver's CONNECT arrives decrypted.
TEST(MqttTlsTest, ListenModeTakesATlsCallerFromTheOpensslClient)
{
    // An empty result means the program was not found, and the test is skipped rather than failed.
    const std::string openssl = FindProgram("openssl");
    if (openssl.empty())
        GTEST_SKIP() << "the openssl command is not installed";
    STestPki pki;
    ASSERT_TRUE(pki.Create());
    const uint16_t port = FreeTcpPort();
    MqttDriver driver;
    // Port 0 is passed because the driver dials nothing in listen mode. It presents the server
    // certificate to whoever calls.
    ASSERT_TRUE(driver.LoadAndStart(0, {{"IO.Ethernet.AcceptConnection", int32_t(1)},
                                        {"IO.Ethernet.ListenIP", std::string("127.0.0.1")},
                                        {"IO.Ethernet.ListenPort", int32_t(port)},
                                        {"IO.Ethernet.UseSSL", int32_t(1)},
                                        {"IO.Ethernet.SSLCertificatePath", pki.ServerCertificate()},
                                        {"IO.Ethernet.SSLPrivateKeyPath", pki.ServerKey()},
                                        {"IO.TimeoutMs", int32_t(2000)}}));

    TempDir dir{"tls-listen"};
    const std::string out = dir.File("s_client.txt");
    ChildProcess client;
    // -verify_return_error makes s_client abort if the driver's certificate fails against the CA.
    // -quiet keeps the output file limited to the data received.
    ASSERT_TRUE(client.Start(openssl,
                             {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                              pki.authority.CaFile(), "-verify_return_error", "-quiet"},
                             ChildOutput{out, false, dir.File("s_client.err")}));
    // The driver speaks first on a new link: its CONNECT names the protocol.
    EXPECT_TRUE(WaitUntil([&] { return ReadFileText(out).find("MQTT") != std::string::npos; }))
        << ReadFileText(dir.File("s_client.err"));
    // The client is stopped before the driver so the driver's Stop does not wait on an open
    // caller.
    client.Stop();
    EXPECT_EQ(driver.Stop(), S_OK);
}
