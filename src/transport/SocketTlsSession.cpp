/*
 * Wraps an OpenSSL session around the data socket of a CSocket and drives it so the owning thread
 * blocks only in bounded waits that the CSocket abort event can end. InitLibrary comes first, then
 * InitContext builds one SSL_CTX from the settings' files, pass phrase and verification options
 * and, in the client role, also creates the session that Connect later hands to a custom socket
 * BIO before its handshake. In the server role Accept makes a new session for each caller from the
 * listener's context. Handshake and Write repeat after WANT_READ or WANT_WRITE by waiting in
 * WaitForSocket; ReceiveAvailable drains decrypted bytes into the socket's receive buffer;
 * Disconnect frees the session, and the context too unless the socket still listens.
 */
#include "transport/SocketTlsSession.h"

#include "core/IOLog.h"
#include "platform/Event.h"
#include "platform/ModulePath.h"
#include "platform/Net.h"
#include "transport/Socket.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <utility>

namespace
{
// Per-step wait of Handshake and Write, used in place of a read time-out of 0.
constexpr uint32_t DEFAULT_STEP_WAIT_MS = 1000;
// Logged by WarnUnverified before each client or server handshake while verifyPeer is off.
constexpr const char* UNVERIFIED_WARNING = "TLS peer not verified (IO.Ethernet.SSLVerifyPeer is 0)";

// Logs every queued OpenSSL error as one line; returns how many there were.
unsigned LogErrorQueue(const TIOApi* api)
{
    unsigned count = 0;
    // ERR_get_error removes the oldest entry each time, so the loop leaves the thread's queue
    // empty and a later report shows only its own errors.
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
    {
        char text[256];
        // ERR_error_string_n truncates the text to the buffer and always terminates it.
        ERR_error_string_n(code, text, sizeof(text));
        Log(api, LOG_SOCKET, "[OpenSSL error] %u - %s", unsigned(code), text);
        ++count;
    }
    return count;
}

// The failure text, then the OpenSSL error queue; always at least one error line.
void FailureReport(const TIOApi* api, const char* text)
{
    Log(api, LOG_SOCKET, "%s", text);
    // When the failing call queued nothing, a placeholder line stands in for the queue so the
    // report still has an error line.
    if (LogErrorQueue(api) == 0)
        Log(api, LOG_SOCKET, "[OpenSSL error] 0 - no error in the OpenSSL error queue");
}

const char* SslErrorName(int error)
{
    switch (error)
    {
    case SSL_ERROR_NONE:
        return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL:
        return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ:
        return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE:
        return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP:
        return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL:
        return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN:
        return "SSL_ERROR_ZERO_RETURN";
    default:
        // Any other code gets this generic name; ReportHandshakeFailure logs the number next to
        // it.
        return "SSL error";
    }
}

bool IsRetryable(int sslError)
{
    // Only these two ask for the same call to be repeated once the socket is readable or writable;
    // WaitForSocket takes the direction from which of the two it was.
    return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE;
}

// Without a callback OpenSSL asks for a missing pass phrase on the terminal, which would
// block the connection thread of a driver; an empty password therefore yields nothing.
int CopyPassPhrase(char* buffer, int size, int, void* userData)
{
    // userData is the address of m_settings.keyPassword, registered in InitContext, so it lives as
    // long as the session object.
    const std::string* password = static_cast<const std::string*>(userData);
    if (password == nullptr || size <= 0)
        return 0;
    // Copies at most size - 1 bytes to leave room for the terminator: a 10-character password with
    // size 8 yields 7 bytes and returns 7. An empty password returns 0, so loading an encrypted
    // key fails instead of prompting.
    const size_t length = std::min(password->size(), size_t(size - 1));
    std::memcpy(buffer, password->data(), length);
    buffer[length] = '\0';
    return int(length);
}

// The server role asks for a client certificate without judging its chain.
int AcceptAnyChain(int, X509_STORE_CTX*)
{
    // Returning 1 overrides every chain verdict; with SSL_VERIFY_FAIL_IF_NO_PEER_CERT a caller
    // must still present a certificate.
    return 1;
}

// A socket BIO that never raises SIGPIPE: OpenSSL's own writes to a socket whose peer has
// gone would end the host process.
SocketHandle BioSocket(BIO* bio)
{
    // AttachSocket stores the handle itself in the BIO's data pointer, cast through intptr_t; no
    // memory is behind it.
    return SocketHandle(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int size)
{
    // Cleared first so the retry flag of an earlier would-block cannot make a real error look
    // retryable.
    BIO_clear_retry_flags(bio);
    const long n = NetSend(BioSocket(bio), data, uint32_t(size));
    // A would-block send sets retry-write, which SSL_get_error turns into SSL_ERROR_WANT_WRITE;
    // other negative results stay hard errors.
    if (n < 0 && NetClassifyError(NetLastError()) == ENetError::WouldBlock)
        BIO_set_retry_write(bio);
    return int(n);
}

int BioRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    // NetRecv's truncation flag is not looked at.
    bool truncated = false;
    const long n = NetRecv(BioSocket(bio), data, uint32_t(size), &truncated);
    // Likewise a would-block receive becomes SSL_ERROR_WANT_READ.
    if (n < 0 && NetClassifyError(NetLastError()) == ENetError::WouldBlock)
        BIO_set_retry_read(bio);
    return int(n);
}

long BioControl(BIO*, int command, long, void*)
{
    // Writes go straight to the socket with nothing buffered, so a flush succeeds at once; every
    // other control command answers 0.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// One method for the process: OpenSSL hands out only a few BIO type numbers.
const BIO_METHOD* SocketBioMethod()
{
    // The static initializer runs once for the process; if setup fails the method stays null and
    // every AttachSocket fails.
    static BIO_METHOD* const method = []
    {
        // BIO_TYPE_SOURCE_SINK marks it as the endpoint at the bottom of a BIO chain.
        BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dravo socket");
        if (created != nullptr &&
            (BIO_meth_set_write(created, BioWrite) != 1 || BIO_meth_set_read(created, BioRead) != 1 ||
             BIO_meth_set_ctrl(created, BioControl) != 1))
        {
            // A partly configured method is freed rather than used.
            BIO_meth_free(created);
            created = nullptr;
        }
        return created;
    }();
    return method;
}

bool IsIpAddress(const std::string& host)
{
    // Only whether the text parses as an IPv4 or IPv6 literal matters; ERR_clear_error drops the
    // error a failed parse queues, so it cannot appear in a later failure report.
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
    ASN1_OCTET_STRING_free(address);
    ERR_clear_error();
    return address != nullptr;
}

std::string_view TrimTrailingSpace(std::string_view text)
{
    // Only trailing whitespace is removed; leading spaces stay part of the path.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n' || text.back() == '\v' || text.back() == '\f'))
        text.remove_suffix(1);
    return text;
}

bool StartsWithDotSeparator(std::string_view path)
{
    return path.size() >= 2 && path[0] == '.' && IsPathSeparator(path[1]);
}
} // namespace

// Turns a configured CA, certificate or key path into the path handed to OpenSSL: empty and
// absolute paths are only normalized, relative ones are joined to moduleFolder.
std::string ResolveTlsPath(std::string_view path, std::string_view moduleFolder)
{
    std::string_view trimmed = TrimTrailingSpace(path);
    if (trimmed.empty() || IsAbsolutePath(trimmed))
        return NormalizePath(trimmed);
    // "..\x" climbs from the module folder as written; "./" pieces name the folder itself.
    const bool climbs =
        trimmed.size() >= 3 && trimmed[0] == '.' && trimmed[1] == '.' && IsPathSeparator(trimmed[2]);
    // Leading "./" pieces are stripped one by one, so "././keys/k.pem" becomes "keys/k.pem" before
    // the join; ".hidden" stays as it is, its second character being no separator.
    if (!climbs)
        while (StartsWithDotSeparator(trimmed))
            trimmed.remove_prefix(2);
    return JoinPath(moduleFolder, trimmed);
}

// Nothing touches OpenSSL here; InitContext and Accept create the context and the session later.
CSocketTlsSession::CSocketTlsSession(STlsSettings settings, std::string moduleFolder)
    : m_settings(std::move(settings)), m_moduleFolder(std::move(moduleFolder))
{
}

CSocketTlsSession::~CSocketTlsSession()
{
    // The session goes first as it refers to the context; both free calls accept null.
    FreeSession();
    SSL_CTX_free(m_context);
}

HRESULT CSocketTlsSession::InitLibrary(CSocket& socket)
{
    // Clears leftovers so a failure report holds only this call's errors.
    ERR_clear_error();
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    {
        FailureReport(socket.Api(), "Unable to initialize the OpenSSL library");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CSocketTlsSession::InitContext(CSocket& socket, bool serverRole)
{
    const TIOApi* api = socket.Api();
    // A repeated call keeps the first context with its role and files; each Accept of a listener
    // relies on it staying.
    if (m_context)
    {
        Log(api, LOG_SOCKET, "OpenSSL context already created!");
        return S_OK;
    }
    ERR_clear_error();
    m_context = SSL_CTX_new(serverRole ? TLS_server_method() : TLS_client_method());
    if (m_context == nullptr)
    {
        FailureReport(api, serverRole ? "Unable to create SSL context"
                                      : "InitOpenSSL() ERROR: SSL_CTX_new(SSLv23_client_method()) failed");
        return E_FAIL;
    }
    Log(api, LOG_SOCKET, "OpenSSL context created with success!");
    // Registered before LoadFiles so an encrypted private key gets its pass phrase from the
    // settings, never from a prompt.
    SSL_CTX_set_default_passwd_cb(m_context, CopyPassPhrase);
    SSL_CTX_set_default_passwd_cb_userdata(m_context, &m_settings.keyPassword);
    HRESULT hr = LoadFiles(api);
    if (SUCCEEDED(hr) && !ConfigureVerification(api, serverRole))
        hr = E_FAIL;
    // The client needs its single session now; a server makes one per caller in Accept.
    if (SUCCEEDED(hr) && !serverRole)
    {
        ERR_clear_error();
        m_session = SSL_new(m_context);
        if (m_session == nullptr)
        {
            FailureReport(api, "InitOpenSSL() ERROR: SSL_new() failed");
            hr = E_FAIL;
        }
        else
        {
            Log(api, LOG_SOCKET, "OpenSSL created with success!");
        }
    }
    // A context left behind would make the next attempt skip the files and fail for a
    // different reason; every attempt starts from scratch instead.
    if (FAILED(hr))
    {
        SSL_CTX_free(m_context);
        m_context = nullptr;
    }
    return hr;
}

HRESULT CSocketTlsSession::LoadFiles(const TIOApi* api)
{
    // The first certificate of this file becomes this side's certificate and the rest its chain;
    // with verifyPeer, ConfigureVerification also loads the same file as a trust location.
    if (!m_settings.caPath.empty() &&
        SSL_CTX_use_certificate_chain_file(m_context,
                                           ResolveTlsPath(m_settings.caPath, m_moduleFolder).c_str()) < 1)
    {
        FailureReport(api, "Unable to use CA file");
        return E_FAIL;
    }
    // A separate certificate file, loaded after the chain file, replaces the certificate taken
    // from it.
    if (!m_settings.certificatePath.empty() &&
        SSL_CTX_use_certificate_file(m_context,
                                     ResolveTlsPath(m_settings.certificatePath, m_moduleFolder).c_str(),
                                     SSL_FILETYPE_PEM) < 1)
    {
        FailureReport(api, "Unable to use certificate file");
        return E_FAIL;
    }
    if (m_settings.privateKeyPath.empty())
        return S_OK;
    if (SSL_CTX_use_PrivateKey_file(m_context,
                                    ResolveTlsPath(m_settings.privateKeyPath, m_moduleFolder).c_str(),
                                    SSL_FILETYPE_PEM) < 1)
    {
        FailureReport(api, "Unable to use private key file");
        return E_FAIL;
    }
    // Compares key and certificate before any handshake, so a mismatch fails here rather than at
    // the first peer.
    if (m_settings.checkLocalPrivateKey && SSL_CTX_check_private_key(m_context) != 1)
    {
        FailureReport(api, "Private key does not match the public certificate");
        return E_FAIL;
    }
    return S_OK;
}

bool CSocketTlsSession::ConfigureVerification(const TIOApi* api, bool serverRole)
{
    // With verifyPeer the system trust store is used and the CA file is added to it; without it no
    // trust locations are loaded.
    if (m_settings.verifyPeer)
    {
        ERR_clear_error();
        if (SSL_CTX_set_default_verify_paths(m_context) != 1)
        {
            FailureReport(api, "Unable to use the system trust store");
            return false;
        }
        if (!m_settings.caPath.empty() &&
            SSL_CTX_load_verify_locations(
                m_context, ResolveTlsPath(m_settings.caPath, m_moduleFolder).c_str(), nullptr) != 1)
        {
            FailureReport(api, "Unable to use CA file");
            return false;
        }
    }
    if (!serverRole)
    {
        // For the client only verifyPeer decides here; checkPeerCertificate is applied after the
        // handshake by CheckPeerCertificate.
        SSL_CTX_set_verify(m_context, m_settings.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        return true;
    }
    // A server asks for a client certificate only when checkPeerCertificate is set; with
    // verifyPeer off the chain is then accepted through AcceptAnyChain.
    if (m_settings.checkPeerCertificate)
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           m_settings.verifyPeer ? nullptr : AcceptAnyChain);
    return true;
}

bool CSocketTlsSession::AttachSocket(CSocket& socket, const char* failureText)
{
    ERR_clear_error();
    const BIO_METHOD* method = SocketBioMethod();
    // A null method from a failed SocketBioMethod is reported like a failed BIO_new.
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (bio == nullptr)
    {
        FailureReport(socket.Api(), failureText);
        return false;
    }
    // The BIO only carries the handle's number; SSL_set_bio with one BIO for both directions gives
    // the session ownership of it.
    BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(socket.DataHandle())));
    BIO_set_init(bio, 1);
    SSL_set_bio(m_session, bio, bio);
    return true;
}

CSocketTlsSession::EStep CSocketTlsSession::WaitForSocket(CSocket& socket, int sslError, uint32_t timeoutMs,
                                                          const char* timeoutText)
{
    // The abort event is index 0 of the wait result; the socket is watched in the direction the
    // last SSL call asked for.
    CEvent* events[] = {&socket.AbortEvent()};
    SocketWait sockets[1];
    sockets[0].fd = socket.DataHandle();
    sockets[0].events = sslError == SSL_ERROR_WANT_READ ? POLL_READABLE : POLL_WRITABLE;
    const int result = WaitForAny(events, sockets, timeoutMs);
    if (result == WAIT_FAILED_RESULT)
    {
        // SocketError records the error and closes the data socket.
        socket.SocketError("select");
        return EStep::Failed;
    }
    if (result == WAIT_TIMEOUT_RESULT)
    {
        if (timeoutText)
            Log(socket.Api(), LOG_SOCKET, "%s", timeoutText);
        return EStep::Failed;
    }
    if (result == 0)
    {
        Log(socket.Api(), LOG_SOCKET, "TLS exchange aborted");
        return EStep::Failed;
    }
    // Any other result means the socket is ready, and the caller repeats its SSL call.
    return EStep::Again;
}

bool CSocketTlsSession::Handshake(CSocket& socket, bool serverRole)
{
    // The wait bounds each single step, not the whole handshake, which continues as long as every
    // wait ends with the socket ready.
    const uint32_t stepWaitMs = socket.TimeoutMs() != 0 ? socket.TimeoutMs() : DEFAULT_STEP_WAIT_MS;
    for (;;)
    {
        // Cleared on each round so SSL_get_error judges only this call.
        ERR_clear_error();
        const int result = serverRole ? SSL_accept(m_session) : SSL_connect(m_session);
        if (result == 1)
            return true;
        const int error = SSL_get_error(m_session, result);
        if (!IsRetryable(error))
        {
            ReportHandshakeFailure(socket.Api(), error,
                                   serverRole ? "SSLAccept() ERROR: SSL_accept() failed"
                                              : "SSLConnect() ERROR: SSL_connect() failed");
            return false;
        }
        if (WaitForSocket(socket, error, stepWaitMs, "ERROR: SSL connection timeout") != EStep::Again)
            return false;
    }
}

void CSocketTlsSession::ReportHandshakeFailure(const TIOApi* api, int sslError, const char* text)
{
    Log(api, LOG_SOCKET, "%s", text);
    Log(api, LOG_SOCKET, "[OpenSSL error] %u - %s", unsigned(sslError), SslErrorName(sslError));
    // The chain's verification result explains a handshake rejected for its certificate.
    if (m_settings.verifyPeer)
    {
        const long verifyResult = SSL_get_verify_result(m_session);
        if (verifyResult != X509_V_OK)
            Log(api, LOG_SOCKET, "[OpenSSL error] %u - certificate verification failed: %s",
                unsigned(verifyResult), X509_verify_cert_error_string(verifyResult));
    }
    LogErrorQueue(api);
}

void CSocketTlsSession::WarnUnverified(const TIOApi* api)
{
    if (!m_settings.verifyPeer)
        Log(api, LOG_SOCKET, "%s", UNVERIFIED_WARNING);
}

bool CSocketTlsSession::Connect(CSocket& socket)
{
    const TIOApi* api = socket.Api();
    // A repeated call after success does nothing.
    if (m_sessionConnected)
    {
        Log(api, LOG_SOCKET, "SSLConnect() already connected!");
        return true;
    }
    // The session comes from InitContext in the client role; without it there is nothing to
    // connect.
    if (m_session == nullptr)
    {
        Log(api, LOG_SOCKET, "SSLConnect() - Wrong Initialization!");
        return false;
    }
    if (!AttachSocket(socket, "SSLConnect() ERROR: SSL_set_fd() failed"))
        return false;
    SSL_set_mode(m_session, SSL_MODE_AUTO_RETRY);

    const std::string& host = socket.PeerHost();
    // An address literal gets no server name, which TLS does not allow for IP addresses, and is
    // matched against the certificate's IP entries instead of its DNS names.
    const bool ipAddress = IsIpAddress(host);
    ERR_clear_error();
    // Brokers behind one address tell their certificates apart by the name sent here.
    if (!ipAddress && !host.empty() && SSL_set_tlsext_host_name(m_session, host.c_str()) != 1)
    {
        FailureReport(api, "SSLConnect() ERROR: SSL_set_tlsext_host_name() failed");
        return false;
    }
    if (m_settings.verifyPeer)
    {
        // SSL_set1_host checks the certificate's DNS names, X509_VERIFY_PARAM_set1_ip_asc its IP
        // entries.
        const int set = ipAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_session), host.c_str())
                                  : SSL_set1_host(m_session, host.c_str());
        if (set != 1)
        {
            FailureReport(api, "SSLConnect() ERROR: cannot set the host name to verify");
            return false;
        }
    }
    WarnUnverified(api);
    if (!Handshake(socket, false))
        return false;
    // Checks that a certificate was presented and, if configured, that it has not expired,
    // independent of verifyPeer.
    if (m_settings.checkPeerCertificate && !CheckPeerCertificate(api))
        return false;
    // Only a session marked here gets a close notify from Disconnect.
    m_sessionConnected = true;
    Log(api, LOG_SOCKET, "OK: Security SSL/TLS is connected!");
    return true;
}

bool CSocketTlsSession::Accept(CSocket& socket)
{
    const TIOApi* api = socket.Api();
    // The context comes from InitContext in the server role.
    if (m_context == nullptr)
    {
        Log(api, LOG_SOCKET, "ERROR: Invalid SSL Context");
        return false;
    }
    // An existing session is kept and no new handshake starts.
    if (m_session)
    {
        Log(api, LOG_SOCKET, "OpenSSL already created");
        return true;
    }
    ERR_clear_error();
    m_session = SSL_new(m_context);
    if (m_session == nullptr)
    {
        FailureReport(api, "SSLAccept() ERROR: SSL_new() failed");
        return false;
    }
    // A caller that never finishes its handshake must not hold the listener: every step
    // waits at most the read time-out.
    bool accepted = NetSetNonBlocking(socket.DataHandle());
    if (!accepted)
        socket.SocketError("ioctlsocket");
    // Each step runs only if the previous one succeeded; the warning is logged only once the BIO
    // is attached.
    accepted = accepted && AttachSocket(socket, "SSLAccept() ERROR: SSL_set_fd() failed");
    if (accepted)
        WarnUnverified(api);
    accepted = accepted && Handshake(socket, true) &&
               (!m_settings.checkPeerCertificate || CheckPeerCertificate(api));
    if (!accepted)
    {
        // Only the session is freed; the context stays for the listener's next caller.
        FreeSession();
        return false;
    }
    Log(api, LOG_SOCKET, "OpenSSL created with success!");
    return true;
}

bool CSocketTlsSession::CheckPeerCertificate(const TIOApi* api)
{
    // The get1 call adds a reference, released by X509_free below.
    X509* certificate = SSL_get1_peer_certificate(m_session);
    if (certificate == nullptr)
    {
        Log(api, LOG_SOCKET, "ERROR: X509 Certificate was not presented by remote peer!");
        return false;
    }
    std::array<char, 1000> name{};
    // X509_NAME_oneline truncates to the 1000-byte buffer and terminates it; the buffer is reused
    // for the issuer.
    X509_NAME_oneline(X509_get_subject_name(certificate), name.data(), int(name.size()));
    Log(api, LOG_SOCKET, "Peer Certificate Subject: %s", name.data());
    X509_NAME_oneline(X509_get_issuer_name(certificate), name.data(), int(name.size()));
    Log(api, LOG_SOCKET, "Peer Certificate Issuer: %s", name.data());
    bool valid = true;
    if (m_settings.checkPeerExpiration)
    {
        const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
        // Copied by length, since ASN1 string data need not end in a terminator.
        const std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(notAfter)),
                              size_t(ASN1_STRING_length(notAfter)));
        Log(api, LOG_SOCKET, "Peer Certificate Expire Date (YYMMDDHHMMSSZ) = %s", raw.c_str());
        // X509_cmp_current_time returns 1 only when notAfter lies in the future; 0, a parse error,
        // also fails.
        if (X509_cmp_current_time(notAfter) != 1)
        {
            Log(api, LOG_SOCKET,
                "ERROR: X509 Certificate presented by remote peer is expired, or verification failed!");
            valid = false;
        }
    }
    X509_free(certificate);
    return valid;
}

HRESULT CSocketTlsSession::Write(CSocket& socket, const uint8_t* data, uint32_t size, bool raw)
{
    if (data == nullptr)
        return E_POINTER;
    // Zero bytes are refused rather than sent as an empty write.
    if (size == 0)
        return E_INVALIDARG;
    if (socket.DataHandle() == INVALID_SOCKET_HANDLE || m_session == nullptr)
        return IO_E_NOT_CONNECTED;
    const uint32_t stepWaitMs = socket.TimeoutMs() != 0 ? socket.TimeoutMs() : DEFAULT_STEP_WAIT_MS;
    uint32_t written = 0;
    while (written < size)
    {
        ERR_clear_error();
        const int result = SSL_write(m_session, data + written, int(size - written));
        if (result > 0)
        {
            // Each positive result advances the offset, so a partial write is continued from where
            // it stopped.
            written += uint32_t(result);
            continue;
        }
        const int error = SSL_get_error(m_session, result);
        // A would-block waits for the direction OpenSSL asked for and retries; a time-out or abort
        // there ends with E_FAIL and leaves the session marked connected.
        if (IsRetryable(error) && WaitForSocket(socket, error, stepWaitMs, nullptr) == EStep::Again)
            continue;
        // A session that failed may not be shut down any more.
        if (!IsRetryable(error))
            m_sessionConnected = false;
        FailureReport(socket.Api(), "Send() error: SSL_write() failed");
        return E_FAIL;
    }
    // Raw sends skip the spy count and the dump log; RecordSent still runs for them.
    if (!raw)
    {
        if (ISocketSpy* spy = socket.Spy())
            spy->OnBytesSent(size);
        LogDump(socket.Api(), LOG_TX, data, size);
    }
    socket.RecordSent();
    return S_OK;
}

HRESULT CSocketTlsSession::ReceiveAvailable(CSocket& socket, uint32_t maxBytes)
{
    if (socket.DataHandle() == INVALID_SOCKET_HANDLE || m_session == nullptr)
        return IO_E_NOT_CONNECTED;
    // maxBytes 0 becomes 1 and 100000 becomes STAGING_SIZE, 16768.
    const uint32_t readSize = std::clamp(maxBytes, 1u, CSocket::STAGING_SIZE);
    std::array<uint8_t, CSocket::STAGING_SIZE> staging;
    uint32_t stored = 0;
    // Bytes that OpenSSL has decrypted but not handed out make no socket readable, so the
    // read goes on past `readSize` until the session holds none.
    while (stored < readSize || SSL_pending(m_session) > 0)
    {
        ERR_clear_error();
        // Each read asks for a whole staging buffer, so one call may store more than readSize; the
        // condition is tested only between reads.
        const int count = SSL_read(m_session, staging.data(), int(staging.size()));
        if (count > 0)
        {
            const HRESULT hr = socket.StoreReceived(staging.data(), uint32_t(count));
            if (FAILED(hr))
                return hr;
            stored += uint32_t(count);
            continue;
        }
        const int error = SSL_get_error(m_session, count);
        // SSL_ERROR_ZERO_RETURN is the peer's close notify.
        if (error == SSL_ERROR_ZERO_RETURN)
        {
            // Bytes stored by this call stay readable; the next receive sees the end again.
            if (stored == 0)
            {
                Log(socket.Api(), LOG_SOCKET, "socket gracefully closed by the remote partner");
                socket.Close();
            }
            break;
        }
        if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL)
        {
            // A session that failed may not be shut down, so the flag drops; SocketError closes
            // the data socket. The InitContext call below returns at once while the context
            // exists.
            m_sessionConnected = false;
            LogErrorQueue(socket.Api());
            const HRESULT hr = socket.SocketError("ssl read");
            if (socket.IsListening())
                InitContext(socket, true);
            return hr;
        }
        // WANT_READ, WANT_WRITE or any other code ends the read with what was stored; the owning
        // thread polls again.
        break;
    }
    if (stored > 0)
        socket.RecordStreamReceived();
    return S_OK;
}

void CSocketTlsSession::Disconnect(CSocket& socket)
{
    const TIOApi* api = socket.Api();
    if (m_sessionConnected)
    {
        ERR_clear_error();
        int result = SSL_shutdown(m_session);
        // A first result of 0 means the close notify went out but the peer's was not yet seen; the
        // second call tries to read it. A would-block queues no error, so only queued errors are
        // reported.
        if (result == 0)
            result = SSL_shutdown(m_session);
        if (result != 1 && ERR_peek_error() != 0)
            FailureReport(api, "SSLDisconnect() ERROR: SSL_shutdown() failed");
        // Dropped whatever the result, so a second Disconnect sends nothing.
        m_sessionConnected = false;
        Log(api, LOG_SOCKET, "OK: Security SSL/TLS connection is disabled!");
    }
    FreeSession();
    Log(api, LOG_SOCKET, "OpenSSL closed with success!");
    // The listener's context serves the next caller; it goes when the listener closes.
    if (m_context && !socket.IsListening())
    {
        SSL_CTX_free(m_context);
        m_context = nullptr;
        Log(api, LOG_SOCKET, "OpenSSL context closed with success!");
    }
}

void CSocketTlsSession::FreeSession()
{
    // SSL_free also frees the BIO from AttachSocket and accepts null; the socket handle is not
    // closed, as the BIO only carries its number.
    SSL_free(m_session);
    m_session = nullptr;
}
