// TLS over the socket's TCP connection with OpenSSL 3: the client role for outgoing
// connections and the server role for listen mode. One context and at most one session per
// socket object; every call runs under the socket's lock on the thread that owns the socket.
#pragma once
#include "transport/SocketTls.h"

#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;
class TIOApi;

struct STlsSettings
{
    std::string caPath;          // PEM: the chain of this end, and a trust anchor for the peer
    std::string certificatePath; // PEM certificate of this end
    std::string privateKeyPath;  // PEM private key of this end
    std::string keyPassword;     // empty: the key is not protected
    bool useSsl = false;
    bool checkLocalPrivateKey = false;
    bool checkPeerCertificate = false;
    bool checkPeerExpiration = false;
    // Verify the peer's chain against the system trust store and caPath, and (client role)
    // the broker's host name or address against its certificate.
    bool verifyPeer = false;
};

// A certificate path of the settings as a file name: trailing white space removed, '\' and
// '/' both separators, a relative path taken from `moduleFolder`, an absolute one unchanged.
std::string ResolveTlsPath(std::string_view path, std::string_view moduleFolder);

class CSocketTlsSession final : public ISocketTls
{
public:
    // `moduleFolder` anchors relative certificate paths (the folder of the driver library).
    CSocketTlsSession(STlsSettings settings, std::string moduleFolder);
    ~CSocketTlsSession() override;
    CSocketTlsSession(const CSocketTlsSession&) = delete;
    CSocketTlsSession& operator=(const CSocketTlsSession&) = delete;

    bool IsEnabled() const override { return m_settings.useSsl; }
    HRESULT InitLibrary(CSocket& socket) override;
    HRESULT InitContext(CSocket& socket, bool serverRole) override;
    bool Connect(CSocket& socket) override;
    bool Accept(CSocket& socket) override;
    HRESULT Write(CSocket& socket, const uint8_t* data, uint32_t size, bool raw) override;
    HRESULT ReceiveAvailable(CSocket& socket, uint32_t maxBytes) override;
    void Disconnect(CSocket& socket) override;

private:
    enum class EStep
    {
        Done,
        Again,
        Failed,
    };
    HRESULT LoadFiles(const TIOApi* api);
    bool ConfigureVerification(const TIOApi* api, bool serverRole);
    bool AttachSocket(CSocket& socket, const char* failureText);
    // Waits for the readiness an OpenSSL call asked for (`sslError` is its SSL_get_error);
    // Again when the call may be repeated, Failed after logging why not.
    EStep WaitForSocket(CSocket& socket, int sslError, uint32_t timeoutMs, const char* timeoutText);
    bool Handshake(CSocket& socket, bool serverRole);
    bool CheckPeerCertificate(const TIOApi* api);
    void ReportHandshakeFailure(const TIOApi* api, int sslError, const char* text);
    void WarnUnverified(const TIOApi* api);
    void FreeSession();

    STlsSettings m_settings;
    std::string m_moduleFolder;
    ssl_ctx_st* m_context = nullptr;
    ssl_st* m_session = nullptr;
    bool m_sessionConnected = false;
};
