// The "Ethernet" page and its "SSL Settings" dialog.
#include "ui/EthernetPage.h"

#include "PageTestSupport.h"
#include "ui/SSLDialog.h"

namespace
{
using Ids = CEthernetPage;

std::vector<std::string> FakeAddresses(bool ipv6)
{
    if (ipv6)
        return {"::1", "fe80::5"};
    return {"127.0.0.1", "10.0.0.5"};
}

class EthernetPageTest : public PageTest
{
protected:
    // The page enables its controls only for an Ethernet or RAS type, so the fixture stores
    // "Ethernet" before each test.
    EthernetPageTest() { m_store.SetText("IO.Type", "Ethernet"); }

    CEthernetPage m_page{m_globals.Get(), m_store, FakeAddresses};
};

TEST_F(EthernetPageTest, AbsentPingTimeoutShows4000AndAClickStoresIt)
{
    Open(m_page);
    EXPECT_EQ(m_page.Text(Ids::ID_PING_TIMEOUT), "4000");
    EXPECT_EQ(m_page.Text(Ids::ID_PING_TRIES), "1");
    // Defaults only show while the page is open; nothing reaches the store until a control is
    // used.
    EXPECT_FALSE(Has("IO.Ethernet.PingTimeoutMs"));

    // A click writes the page as a whole: besides the ping keys, the transport and the empty
    // listen address are stored.
    Click(m_page, Ids::ID_PING);
    EXPECT_EQ(Integer("IO.Ethernet.PingTimeoutMs"), 4000);
    EXPECT_EQ(Integer("IO.Ethernet.PingEnable"), 1);
    EXPECT_EQ(Text("IO.Ethernet.Transport"), "TCP");
    EXPECT_EQ(Text("IO.Ethernet.ListenIP"), "");
}

TEST_F(EthernetPageTest, ATypeOtherThanEthernetOrRasDisablesEveryControl)
{
    const struct
    {
        const char* type;
        bool enabled;
    } cases[] = {{"None", false}, {"Serial", false}, {"ethernet", true}, {"ras", true}};
    for (const auto& c : cases)
    {
        m_store.SetText("IO.Type", c.type);
        Open(m_page);
        SCOPED_TRACE(c.type);
        EXPECT_EQ(m_page.Enabled(Ids::ID_TRANSPORT), c.enabled);
        EXPECT_EQ(m_page.GroupEnabled(Ids::ID_CONNECT_TO), c.enabled);
        if (!c.enabled)
        {
            // For any other type no control at all stays enabled, not just the transport and
            // "Connect to" group.
            for (const SUIControl& control : m_page.Controls())
                EXPECT_FALSE(control.enabled) << control.id << " " << control.caption;
        }
    }
}

TEST_F(EthernetPageTest, ListenModeDisablesTheConnectToGroup)
{
    Open(m_page);
    EXPECT_TRUE(m_page.GroupEnabled(Ids::ID_CONNECT_TO));
    // Connect mode is the default, so the listen port starts disabled.
    EXPECT_FALSE(m_page.Enabled(Ids::ID_LISTEN_PORT));

    Click(m_page, Ids::ID_LISTEN);
    EXPECT_FALSE(m_page.GroupEnabled(Ids::ID_CONNECT_TO));
    // Listen mode disables every per-address control, enable boxes included, and enables the
    // listen port, port sharing and IP filter.
    for (const Ids::SAddressIds& address : Ids::ADDRESSES)
    {
        for (int id : {address.enable, address.ip, address.port, address.localPortEnable, address.localPort})
            EXPECT_FALSE(m_page.Enabled(id)) << id;
    }
    for (int id : {Ids::ID_LISTEN_PORT, Ids::ID_SHARE_LISTEN_PORT, Ids::ID_IP_FILTER})
        EXPECT_TRUE(m_page.Enabled(id)) << id;
    EXPECT_EQ(Integer("IO.Ethernet.AcceptConnection"), 1);
}

TEST_F(EthernetPageTest, AnAddressIsEditableWhenEnabledAndItsLocalPortWhenThatIsChecked)
{
    Open(m_page);
    // ADDRESSES[0] is the main address, whose IP is always editable. ADDRESSES[2] is a backup
    // whose fields wait for its enable box.
    const Ids::SAddressIds& main = Ids::ADDRESSES[0];
    const Ids::SAddressIds& second = Ids::ADDRESSES[2];
    EXPECT_TRUE(m_page.Enabled(main.ip));
    EXPECT_FALSE(m_page.Enabled(main.localPort));
    EXPECT_TRUE(m_page.Enabled(second.enable));
    EXPECT_FALSE(m_page.Enabled(second.ip));

    Click(m_page, second.enable);
    EXPECT_TRUE(m_page.Enabled(second.ip));
    EXPECT_TRUE(m_page.Enabled(second.port));
    // The local port field needs its own check box as well as the enabled address.
    EXPECT_FALSE(m_page.Enabled(second.localPort));
    Click(m_page, second.localPortEnable);
    EXPECT_TRUE(m_page.Enabled(second.localPort));
    // The keys of ADDRESSES[2] carry the digit 2. The first backup's key has no digit, so it is
    // stored as "BackupEnable" and "BackupEnable1" never appears.
    EXPECT_EQ(Integer("IO.Ethernet.BackupEnable2"), 1);
    EXPECT_EQ(Integer("IO.Ethernet.BackupLocalPortEnable2"), 1);
    EXPECT_FALSE(Has("IO.Ethernet.BackupEnable1"));
    EXPECT_EQ(Integer("IO.Ethernet.BackupEnable"), 0);
}

TEST_F(EthernetPageTest, SslNeedsTcpAndItsSettingsNeedUseSsl)
{
    Open(m_page);
    EXPECT_TRUE(m_page.Enabled(Ids::ID_USE_SSL));
    EXPECT_FALSE(m_page.Enabled(Ids::ID_SSL_SETTINGS));
    Click(m_page, Ids::ID_USE_SSL);
    EXPECT_TRUE(m_page.Enabled(Ids::ID_SSL_SETTINGS));
    // Item 1 of the transport list is UDP, which disables SSL and its settings button. The choice
    // is stored on leaving the page.
    Select(m_page, Ids::ID_TRANSPORT, 1);
    EXPECT_FALSE(m_page.Enabled(Ids::ID_USE_SSL));
    EXPECT_FALSE(m_page.Enabled(Ids::ID_SSL_SETTINGS));
    ASSERT_TRUE(m_page.OnKillActive(m_host));
    EXPECT_EQ(Text("IO.Ethernet.Transport"), "UDP");
}

TEST_F(EthernetPageTest, PortsAndTheInterFrameDelayOutsideTheirRangesAreRefused)
{
    const struct
    {
        int id;
        const char* text;
        const char* message;
    } cases[] = {
        {Ids::ADDRESSES[0].port, "65536", "Please enter an integer between 0 and 65535."},
        {Ids::ADDRESSES[3].localPort, "-1", "Please enter an integer between 0 and 65535."},
        {Ids::ID_LISTEN_PORT, "70000", "Please enter an integer between 0 and 65535."},
        {Ids::ID_INTERFRAME_DELAY, "10001", "Please enter an integer between 0 and 10000."},
        {Ids::ID_PING_TRIES, "two", "Please enter an integer."},
    };
    for (const auto& c : cases)
    {
        // The page is reopened per case so only one field is out of range. Each refusal must raise
        // exactly one message.
        Open(m_page);
        m_host.messages.clear();
        m_page.Ctl(c.id).text = c.text;
        EXPECT_FALSE(m_page.OnKillActive(m_host)) << c.id;
        ASSERT_EQ(m_host.messages.size(), 1u) << c.id;
        EXPECT_EQ(m_host.messages[0].text, c.message);
    }
    // A refused page writes nothing, so the valid main port in the defaults was never stored.
    EXPECT_FALSE(Has("IO.Ethernet.MainPort"));

    Open(m_page);
    // The upper bounds 65535 and 10000 themselves are accepted and stored.
    m_page.Ctl(Ids::ADDRESSES[0].port).text = "65535";
    m_page.Ctl(Ids::ID_INTERFRAME_DELAY).text = "10000";
    EXPECT_TRUE(m_page.OnKillActive(m_host));
    EXPECT_EQ(Integer("IO.Ethernet.MainPort"), 65535);
    EXPECT_EQ(Integer("IO.Ethernet.InterframeDelayMs"), 10000);
}

TEST_F(EthernetPageTest, InterfaceListFollowsTheAddressFamilyAndKeepsAChoiceStillListed)
{
    m_store.SetText("IO.Ethernet.ListenIP", "10.0.0.5");
    Open(m_page);
    const SUIControl& list = m_page.Ctl(Ids::ID_INTERFACE_LIST);
    EXPECT_EQ(list.items, (std::vector<std::string>{Ids::ALL_INTERFACES, "127.0.0.1", "10.0.0.5"}));
    EXPECT_EQ(list.selection, 2);
    EXPECT_TRUE(m_page.Checked(Ids::ID_INTERFACE));
    EXPECT_TRUE(m_page.Enabled(Ids::ID_INTERFACE_LIST));

    Click(m_page, Ids::ID_USE_IPV6);
    EXPECT_EQ(list.items, (std::vector<std::string>{Ids::ALL_INTERFACES, "::1", "fe80::5"}));
    EXPECT_EQ(list.selection, 0);
    EXPECT_EQ(Text("IO.Ethernet.ListenIP"), "");

    // The selection is set directly, then a click on another control makes the page store its
    // values.
    m_page.Ctl(Ids::ID_INTERFACE_LIST).selection = 2;
    Click(m_page, Ids::ID_PING);
    EXPECT_EQ(Text("IO.Ethernet.ListenIP"), "fe80::5");

    // Unchecking "Interface:" stores the empty text whatever the list shows.
    Click(m_page, Ids::ID_INTERFACE);
    EXPECT_EQ(Text("IO.Ethernet.ListenIP"), "");
}

TEST_F(EthernetPageTest, RefillingTheInterfaceListKeepsAChoiceStillListed)
{
    CEthernetPage page(m_globals.Get(), m_store, [](bool) { return std::vector<std::string>{"10.0.0.5"}; });
    m_store.SetText("IO.Ethernet.ListenIP", "10.0.0.5");
    Open(page);
    Click(page, Ids::ID_USE_IPV6);
    EXPECT_EQ(page.Selection(Ids::ID_INTERFACE_LIST), 1);
    EXPECT_EQ(Text("IO.Ethernet.ListenIP"), "10.0.0.5");
}

TEST_F(EthernetPageTest, AStoredInterfaceThisMachineLacksStaysSelected)
{
    // The address is absent from both families' lists. The page adds it to the list, selects it
    // and writes it back unchanged.
    m_store.SetText("IO.Ethernet.ListenIP", "192.0.2.7");
    Open(m_page);
    const SUIControl& list = m_page.Ctl(Ids::ID_INTERFACE_LIST);
    ASSERT_GE(list.selection, 0);
    EXPECT_EQ(list.items[size_t(list.selection)], "192.0.2.7");
    ASSERT_TRUE(m_page.OnKillActive(m_host));
    EXPECT_EQ(Text("IO.Ethernet.ListenIP"), "192.0.2.7");
}

TEST_F(EthernetPageTest, SslSettingsButtonOpensTheSslDialog)
{
    Open(m_page);
    // The scripted host records the dialog's id and closes it at once by returning false.
    m_host.onDialog = [](CUIPage&, CScriptedHost&) { return false; };
    m_page.OnCommand(Ids::ID_SSL_SETTINGS, m_host);
    EXPECT_EQ(m_host.dialogs, std::vector<int>{CSSLDialog::IDD});
}

class SSLDialogTest : public PageTest
{
protected:
    CSSLDialog m_dialog{m_globals.Get(), m_store};
};

TEST_F(SSLDialogTest, OkWritesEveryKeyAndCancelNone)
{
    m_store.SetText("IO.Ethernet.SSLCAPath", "ca.crt");
    m_store.SetI32("IO.Ethernet.SSLCheckPeerCertificate", 1);
    m_dialog.OnInitDialog(m_host);
    EXPECT_EQ(m_dialog.Text(CSSLDialog::ID_CA_PATH), "ca.crt");
    EXPECT_TRUE(m_dialog.Checked(CSSLDialog::ID_CHECK_PEER));
    // VerifyPeer is absent from the store, so its box opens unchecked.
    EXPECT_FALSE(m_dialog.Checked(CSSLDialog::ID_VERIFY_PEER));
    EXPECT_EQ(m_dialog.Ctl(CSSLDialog::ID_KEY_PASSWORD).kind, EUIControl::Password);

    m_dialog.Ctl(CSSLDialog::ID_KEY_PASSWORD).text = "secret";
    m_dialog.Ctl(CSSLDialog::ID_VERIFY_PEER).checked = true;
    // Cancel leaves the dialog open and stores none of the edits.
    m_dialog.OnCommand(CSSLDialog::ID_CANCEL, m_host);
    EXPECT_EQ(m_host.ended, false);
    EXPECT_FALSE(Has("IO.Ethernet.SSLKeyPassword"));
    EXPECT_FALSE(Has("IO.Ethernet.SSLVerifyPeer"));

    // OK ends the dialog and writes every key. Keys never set are stored too, as an empty path or
    // 0.
    m_dialog.OnCommand(CSSLDialog::ID_OK, m_host);
    EXPECT_EQ(m_host.ended, true);
    EXPECT_EQ(Text("IO.Ethernet.SSLKeyPassword"), "secret");
    EXPECT_EQ(Integer("IO.Ethernet.SSLVerifyPeer"), 1);
    EXPECT_EQ(Text("IO.Ethernet.SSLCertificatePath"), "");
    EXPECT_EQ(Integer("IO.Ethernet.SSLCheckLocalPrivateKey"), 0);
    EXPECT_EQ(Integer("IO.Ethernet.SSLCheckPeerCertificateExpiration"), 0);
}

TEST_F(SSLDialogTest, BrowseButtonsReplaceTheirFieldWithTheChosenFile)
{
    const struct
    {
        int button, field;
        const char* filter;
        const char* extension;
    } cases[] = {
        {CSSLDialog::ID_CA_BROWSE, CSSLDialog::ID_CA_PATH, CSSLDialog::CERTIFICATE_FILTER, "*.crt"},
        {CSSLDialog::ID_CERTIFICATE_BROWSE, CSSLDialog::ID_CERTIFICATE_PATH, CSSLDialog::CERTIFICATE_FILTER,
         "*.crt"},
        {CSSLDialog::ID_KEY_BROWSE, CSSLDialog::ID_KEY_PATH, CSSLDialog::KEY_FILTER, "*.key"},
    };
    m_dialog.OnInitDialog(m_host);
    for (const auto& c : cases)
    {
        m_dialog.Ctl(c.field).text = "old";
        // With no chosen file the chooser acts as cancelled and the field keeps its text. The
        // chooser opens at the field's current text, with the filter and extension of that button.
        m_host.chosenFile.reset();
        m_dialog.OnCommand(c.button, m_host);
        EXPECT_EQ(m_dialog.Text(c.field), "old");
        EXPECT_EQ(m_host.chooserStart, "old");
        EXPECT_EQ(m_host.chooserFilter, c.filter);
        EXPECT_EQ(m_host.chooserExtension, c.extension);

        // A chosen file replaces the field's whole text.
        m_host.chosenFile = "/etc/ssl/new";
        m_dialog.OnCommand(c.button, m_host);
        EXPECT_EQ(m_dialog.Text(c.field), "/etc/ssl/new");
    }
}
} // namespace
