// The modal "SSL Settings" dialog of the Ethernet page: certificate and key files, the key's
// password and the checks made on the TLS peer.
#pragma once
#include "ui/UIPage.h"

class CSSLDialog : public CUIPage
{
public:
    enum : int
    {
        IDD = 50116,
        ID_CA_PATH = 50228,
        ID_CA_BROWSE = 50229,
        ID_CERTIFICATE_PATH = 50219,
        ID_CERTIFICATE_BROWSE = 50230,
        ID_KEY_PATH = 50220,
        ID_KEY_BROWSE = 50232,
        ID_KEY_PASSWORD = 50226,
        ID_CHECK_LOCAL_KEY = 50223,
        ID_CHECK_PEER = 50224,
        ID_CHECK_PEER_EXPIRATION = 50225,
        // Fails the handshake on a peer certificate that does not verify against the CA file.
        ID_VERIFY_PEER = 50233,
        ID_LEGAL_NOTICE = 50234,
        ID_OK = 50221,
        ID_CANCEL = 50222,
    };
    static constexpr const char* CERTIFICATE_FILTER = "Certificate files (*.crt)|*.crt|All Files (*.*)|*.*||";
    static constexpr const char* KEY_FILTER = "Private Key files (*.key)|*.key|All Files (*.*)|*.*||";
    static constexpr const char* LEGAL_NOTICE =
        "This product includes software developed by the OpenSSL Project for use in the OpenSSL "
        "Toolkit (http://www.openssl.org/).\n"
        "This product includes cryptographic software written by Eric Young (eay@cryptsoft.com).";

    CSSLDialog(CIOGlobals* globals, CConfigData& store);

    void OnInitDialog(IUIPageHost& host) override;
    void OnCommand(int id, IUIPageHost& host) override;

protected:
    void LoadControls() override;
    bool StoreControls(IUIPageHost& host) override;
};
