// Two sockets of this framework talking TLS over loopback: the server role of listen mode
// with and without client certificates, traffic larger than one TLS record both ways, the
// clean end of a session and many sessions on one socket object.
#include "SocketTestSupport.h"
#include "support/TestCertificates.h"
#include "transport/Socket.h"
#include "transport/SocketTlsSession.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace
{
// The server writes this line to its log when it turns away an incoming connection. ConnectBoth
// counts it to tell a refusal apart from an accept that has not happened yet.
constexpr const char* kBlocked = "(ssl) blocked incoming socket connection";

SCertificateRequest Certificate(const std::string& commonName, const std::vector<std::string>& altNames)
{
    SCertificateRequest request;
    request.commonName = commonName;
    request.altNames = altNames;
    return request;
}

// A listening TLS socket on a loopback port and the client sockets that reach it.
class TlsSocketTest : public testing::Test
{
protected:
    // Two authorities are set up. The server certificate names "localhost", the host the clients
    // connect to. "client" is issued by both authorities, so a client can present one the server's
    // CA file does or does not vouch for.
    void SetUp() override
    {
        ASSERT_TRUE(m_trusted.Create());
        ASSERT_TRUE(m_other.Create());
        ASSERT_TRUE(m_trusted.Issue("server", Certificate("localhost", {"DNS:localhost"})));
        ASSERT_TRUE(m_trusted.Issue("client", Certificate("trusted-client", {})));
        ASSERT_TRUE(m_other.Issue("client", Certificate("stranger", {})));
    }

    // Only the trusted CA file is loaded, so with verification on, a client certificate from
    // m_other fails to verify.
    STlsSettings ServerSettings(bool checkPeer, bool verifyPeer) const
    {
        STlsSettings settings;
        settings.useSsl = true;
        settings.caPath = m_trusted.CaFile();
        settings.certificatePath = m_trusted.CertificateFile("server");
        settings.privateKeyPath = m_trusted.KeyFile("server");
        settings.checkLocalPrivateKey = true;
        settings.checkPeerCertificate = checkPeer;
        settings.verifyPeer = verifyPeer;
        return settings;
    }
    // A client that verifies the server; `authority` null: no certificate of its own.
    STlsSettings ClientSettings(const CTestAuthority* authority) const
    {
        STlsSettings settings;
        settings.useSsl = true;
        settings.caPath = m_trusted.CaFile();
        settings.verifyPeer = true;
        // Without an authority the client sends no certificate, which is the case a server with
        // checkPeer set must refuse.
        if (authority)
        {
            settings.certificatePath = authority->CertificateFile("client");
            settings.privateKeyPath = authority->KeyFile("client");
        }
        return settings;
    }

    ::testing::AssertionResult Listen(const STlsSettings& settings)
    {
        if (FAILED(m_server.Initialize(2000, IO_PROTOCOL_TCP,
                                       std::make_unique<CSocketTlsSession>(settings, ""), false)))
            return ::testing::AssertionFailure() << "server Initialize failed";
        // A failed Listen returns the server log with the failure, since the log is where the
        // socket reports the cause.
        m_port = FreeTcpPort();
        if (FAILED(m_server.Listen("127.0.0.1", m_port, false, "")))
            return ::testing::AssertionFailure() << "Listen failed:\n" << m_serverLog.Text();
        return ::testing::AssertionSuccess();
    }

    // Connects `client` while the server accepts; true when the server took the session.
    bool ConnectBoth(CSocket& client, HRESULT* connected)
    {
        // The log accumulates over every earlier connect, so only a refusal logged after this
        // baseline ends the wait. An older refusal would otherwise stop the server loop before
        // this client is accepted.
        bool accepted = false;
        const size_t blockedBefore = Count(kBlocked);
        std::thread server(
            [&]
            {
                // Accept is polled on a second thread while this thread runs Connect, because the
                // TLS handshake needs both ends at once. The join below makes `accepted` final
                // before it is read.
                WaitUntil(
                    [&]
                    {
                        accepted = SUCCEEDED(m_server.Accept(false));
                        return accepted || Count(kBlocked) > blockedBefore;
                    });
            });
        *connected = client.Connect("localhost", m_port, 0, nullptr, 0);
        server.join();
        return accepted;
    }

    size_t Count(const std::string& text) const
    {
        const std::string log = m_serverLog.Text();
        size_t count = 0;
        // The search restarts one character after each match, so overlapping matches count: "aa"
        // in "aaa" counts 2.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    CTestAuthority m_trusted{"Trusted CA"};
    CTestAuthority m_other{"Other CA"};
    // The logs are declared before m_server because m_server is built from m_serverLog's globals.
    // Members are built in declaration order and destroyed in reverse, so the socket is gone
    // before its log closes.
    CSocketLog m_serverLog;
    CSocketLog m_clientLog;
    CSocket m_server{m_serverLog.Globals()};
    uint16_t m_port = 0;
};
} // namespace

TEST_F(TlsSocketTest, RecordsLargerThanOneTlsRecordFlowBothWaysAndTheEndIsClean)
{
    ASSERT_TRUE(Listen(ServerSettings(false, false)));
    CSocket client(m_clientLog.Globals());
    ASSERT_EQ(client.Initialize(2000, IO_PROTOCOL_TCP,
                                std::make_unique<CSocketTlsSession>(ClientSettings(nullptr), ""), false),
              S_OK);
    HRESULT connected = E_FAIL;
    ASSERT_TRUE(ConnectBoth(client, &connected));
    ASSERT_EQ(connected, S_OK);

    // 70000 bytes span several TLS records, whose plaintext is at most 16384 bytes each. The reply
    // drops the pattern's first byte, so its bytes at each position differ from the request's.
    const std::string request = Pattern(70000);
    const std::string reply = Pattern(40000).substr(1);
    // The client sends on its own thread so the server can read the 70000 bytes while they are
    // still being written.
    std::thread writer([&] { EXPECT_EQ(client.Send(BufferOf(request), false), S_OK); });
    EXPECT_EQ(ReadString(m_server, uint32_t(request.size())), request);
    writer.join();
    ASSERT_EQ(m_server.Send(BufferOf(reply), false), S_OK);
    EXPECT_EQ(ReadString(client, uint32_t(reply.size())), reply);
    // The server was set up without peer verification and logs that. The client verifies, so its
    // log must not carry the line.
    EXPECT_TRUE(m_serverLog.Contains("TLS peer not verified (IO.Ethernet.SSLVerifyPeer is 0)"));
    EXPECT_FALSE(m_clientLog.Contains("TLS peer not verified"));

    client.Close();
    EXPECT_TRUE(m_clientLog.Contains("OK: Security SSL/TLS connection is disabled!"));
    // The server only learns of the close by reading, so each check drains what has arrived until
    // the socket reports closed.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            m_server.ReceiveAvailable(CSocket::STAGING_SIZE);
            return !m_server.IsOpen();
        }));
    EXPECT_TRUE(m_serverLog.Contains("socket gracefully closed by the remote partner"));
}

// What the server asks of the client, and which clients it lets in.
struct SClientCase
{
    const char* name;
    bool checkPeer;
    bool verifyPeer;
    // This text picks the client's certificate in the test: m_trusted, m_other or none.
    const char* clientAuthority; // "trusted", "other" or "" (no certificate)
    bool accepted;
};

class TlsServerRoleTest : public TlsSocketTest, public testing::WithParamInterface<SClientCase>
{
};

TEST_P(TlsServerRoleTest, ClientCertificateIsRequiredAndJudged)
{
    const SClientCase& c = GetParam();
    ASSERT_TRUE(Listen(ServerSettings(c.checkPeer, c.verifyPeer)));
    const std::string which = c.clientAuthority;
    const CTestAuthority* authority = which == "trusted" ? &m_trusted : which == "other" ? &m_other : nullptr;
    CSocket client(m_clientLog.Globals());
    ASSERT_EQ(client.Initialize(2000, IO_PROTOCOL_TCP,
                                std::make_unique<CSocketTlsSession>(ClientSettings(authority), ""), false),
              S_OK);
    HRESULT connected = E_FAIL;
    EXPECT_EQ(ConnectBoth(client, &connected), c.accepted);
    if (c.accepted)
    {
        EXPECT_EQ(connected, S_OK);
        ASSERT_EQ(client.Send(BufferOf("ping"), false), S_OK);
        EXPECT_EQ(ReadString(m_server, 4), "ping");
        // Only a server asked to check the peer logs the subject of the client certificate.
        if (c.checkPeer)
        {
            EXPECT_TRUE(m_serverLog.Contains("Peer Certificate Subject: /CN="));
        }
        return;
    }
    EXPECT_TRUE(m_serverLog.Contains("SSLAccept() ERROR: SSL_accept() failed"));
    // The refused connection leaves no open session on the server socket.
    EXPECT_FALSE(m_server.IsOpen());
    // The listener keeps serving: the next caller with a good certificate gets in.
    CSocket next(m_clientLog.Globals());
    ASSERT_EQ(next.Initialize(2000, IO_PROTOCOL_TCP,
                              std::make_unique<CSocketTlsSession>(ClientSettings(&m_trusted), ""), false),
              S_OK);
    // After a refusal the same listening object must still accept a client holding a trusted
    // certificate.
    EXPECT_TRUE(ConnectBoth(next, &connected));
}

// With checkPeer set a client without a certificate is refused even without verification. With
// verification also set, a certificate from the other CA is refused too. Each case's name becomes
// its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsServerRoleTest,
    testing::Values(SClientCase{"NoCertificateAsked", false, false, "", true},
                    SClientCase{"AnyCertificateWithoutVerification", true, false, "other", true},
                    SClientCase{"MissingCertificateRefused", true, false, "", false},
                    SClientCase{"TrustedCertificateVerified", true, true, "trusted", true},
                    SClientCase{"StrangerRefusedWhenVerified", true, true, "other", false}),
    [](const testing::TestParamInfo<SClientCase>& info) { return std::string(info.param.name); });

// Every session gets its own OpenSSL objects on the same socket objects; a leak or a stale
// session shows under the sanitizers or as a failed round trip.
TEST_F(TlsSocketTest, ManySessionsOnOneSocketObject)
{
    ASSERT_TRUE(Listen(ServerSettings(true, true)));
    CSocket client(m_clientLog.Globals());
    ASSERT_EQ(client.Initialize(2000, IO_PROTOCOL_TCP,
                                std::make_unique<CSocketTlsSession>(ClientSettings(&m_trusted), ""), false),
              S_OK);
    // Each round closes both ends, so the next ConnectBoth builds a fresh TLS session on the same
    // two objects. Accept succeeding again shows m_server still listens after Close.
    for (int round = 0; round < 100; ++round)
    {
        HRESULT connected = E_FAIL;
        ASSERT_TRUE(ConnectBoth(client, &connected)) << "round " << round;
        ASSERT_EQ(connected, S_OK) << "round " << round;
        const std::string text = "round " + std::to_string(round);
        ASSERT_EQ(client.Send(BufferOf(text), false), S_OK);
        ASSERT_EQ(ReadString(m_server, uint32_t(text.size())), text);
        client.Close();
        m_server.Close();
    }
}
