/*
 * Describes the modal SSL settings dialog as a list of controls, fills it from the store when it
 * opens and writes it back only when OK is pressed. The constructor lays out three path edits,
 * each followed by a browse button, then a password field, four check boxes, a notice group and
 * the closing buttons. OnCommand sends the browse buttons to the host's file chooser and closes
 * the dialog on OK or Cancel. Nothing is stored before OK, so Cancel discards every edit.
 */
#include "ui/SSLDialog.h"

CSSLDialog::CSSLDialog(CIOGlobals* globals, CConfigData& store) : CUIPage(globals, store, IDD, "SSL Settings")
{
    // Labels carry the id of the control they describe as buddy, so enabling or showing that id
    // also affects the label.
    AddLabel("CA File Path (.crt):", ID_CA_PATH);
    NextLine();
    Add(EUIControl::Edit, ID_CA_PATH).width = 48;
    Add(EUIControl::Button, ID_CA_BROWSE, "...");
    NextLine();
    AddLabel("Certitificate File Path (.crt):", ID_CERTIFICATE_PATH);
    NextLine();
    Add(EUIControl::Edit, ID_CERTIFICATE_PATH).width = 48;
    Add(EUIControl::Button, ID_CERTIFICATE_BROWSE, "...");
    NextLine();
    AddLabel("Private Key File Path (.key):", ID_KEY_PATH);
    NextLine();
    Add(EUIControl::Edit, ID_KEY_PATH).width = 48;
    Add(EUIControl::Button, ID_KEY_BROWSE, "...");
    NextLine();
    AddLabel("Private Key Password:", ID_KEY_PASSWORD);
    Add(EUIControl::Password, ID_KEY_PASSWORD).width = 24;
    NextLine();
    Add(EUIControl::Check, ID_CHECK_LOCAL_KEY, "Validate Local Private Key");
    NextLine();
    Add(EUIControl::Check, ID_CHECK_PEER, "Check Peer Certificate");
    NextLine();
    Add(EUIControl::Check, ID_CHECK_PEER_EXPIRATION, "Check Peer Certificate Expiration");
    NextLine();
    Add(EUIControl::Check, ID_VERIFY_PEER,
        "Refuse a peer whose certificate does not verify against the CA file");
    BeginGroup(ID_LEGAL_NOTICE, "Legal Notice");
    // The notice is a label with id 0, so Ctl can never reach it; it is only displayed.
    Add(EUIControl::Label, 0, LEGAL_NOTICE);
    EndGroup();
    Add(EUIControl::Button, ID_OK, "OK");
    Add(EUIControl::Button, ID_CANCEL, "Cancel");
}

// Replaces the base behaviour, which only updates enables, with OnSetActive, which loads the
// controls and then updates them.
void CSSLDialog::OnInitDialog(IUIPageHost& host)
{
    // The dialog reads the store once, when it opens.
    OnSetActive(host);
}

void CSSLDialog::LoadControls()
{
    Ctl(ID_CA_PATH).text = LoadText("IO.Ethernet.SSLCAPath");
    Ctl(ID_CERTIFICATE_PATH).text = LoadText("IO.Ethernet.SSLCertificatePath");
    Ctl(ID_KEY_PATH).text = LoadText("IO.Ethernet.SSLPrivateKeyPath");
    Ctl(ID_KEY_PASSWORD).text = LoadText("IO.Ethernet.SSLKeyPassword");
    Ctl(ID_CHECK_LOCAL_KEY).checked = LoadSwitch("IO.Ethernet.SSLCheckLocalPrivateKey");
    Ctl(ID_CHECK_PEER).checked = LoadSwitch("IO.Ethernet.SSLCheckPeerCertificate");
    Ctl(ID_CHECK_PEER_EXPIRATION).checked = LoadSwitch("IO.Ethernet.SSLCheckPeerCertificateExpiration");
    Ctl(ID_VERIFY_PEER).checked = LoadSwitch("IO.Ethernet.SSLVerifyPeer");
}

bool CSSLDialog::StoreControls(IUIPageHost&)
{
    // All eight keys are written under one hold of the store lock, so a reader that takes the lock
    // sees either none of them or all of them.
    CLockGuard guard(Store().Lock());
    StoreSwitch("IO.Ethernet.SSLCheckLocalPrivateKey", Checked(ID_CHECK_LOCAL_KEY));
    StoreSwitch("IO.Ethernet.SSLCheckPeerCertificate", Checked(ID_CHECK_PEER));
    StoreSwitch("IO.Ethernet.SSLCheckPeerCertificateExpiration", Checked(ID_CHECK_PEER_EXPIRATION));
    StoreSwitch("IO.Ethernet.SSLVerifyPeer", Checked(ID_VERIFY_PEER));
    StoreText("IO.Ethernet.SSLCAPath", Text(ID_CA_PATH));
    StoreText("IO.Ethernet.SSLCertificatePath", Text(ID_CERTIFICATE_PATH));
    StoreText("IO.Ethernet.SSLPrivateKeyPath", Text(ID_KEY_PATH));
    StoreText("IO.Ethernet.SSLKeyPassword", Text(ID_KEY_PASSWORD));
    return true;
}

void CSSLDialog::OnCommand(int id, IUIPageHost& host)
{
    const auto choose = [&](int edit, const char* filter, const char* extension)
    {
        // The chooser starts from the current edit text, and the edit changes only when the
        // chooser reports a choice.
        std::string path = Text(edit);
        if (host.ChooseFile(filter, extension, path))
            Ctl(edit).text = path;
    };
    switch (id)
    {
    case ID_CA_BROWSE:
        choose(ID_CA_PATH, CERTIFICATE_FILTER, "*.crt");
        break;
    case ID_CERTIFICATE_BROWSE:
        choose(ID_CERTIFICATE_PATH, CERTIFICATE_FILTER, "*.crt");
        break;
    case ID_KEY_BROWSE:
        choose(ID_KEY_PATH, KEY_FILTER, "*.key");
        break;
    case ID_OK:
        // StoreControls here always returns true, so OK never keeps the dialog open.
        StoreControls(host);
        host.EndDialog(true);
        break;
    case ID_CANCEL:
        host.EndDialog(false);
        break;
    default:
        break;
    }
}
