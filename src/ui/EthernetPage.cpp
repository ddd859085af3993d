/*
 * Builds the Ethernet settings page and moves its values between the controls and the IO.Ethernet
 * keys of the configuration store. The constructor lays out the controls once. LoadControls copies
 * stored values into them. StoreControls checks every numeric field before it writes any key.
 * UpdateControls enables or disables controls from IO.Type and the current check boxes. OnCommand
 * stores and then refreshes when a check box that changes the enables is clicked. The interface
 * list always starts with "(All Interfaces)", followed by what the lister returns for the chosen
 * family.
 */
#include "ui/EthernetPage.h"

#include "platform/Text.h"
#include "transport/Socket.h"
#include "ui/SSLDialog.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace
{
// Upper bounds handed to ReadInteger in StoreControls; both ranges start at 0.
constexpr int32_t MAX_PORT = 65535;
constexpr int32_t MAX_INTERFRAME_DELAY_MS = 10000;

// The keys of one address: "" for the main address, "2" and "3" for the later backups.
struct SAddressKeys
{
    std::string ip, port, localPortEnable, localPort, enable;
};

// Index 0 has an empty enable key, which is never used because LoadControls and StoreControls skip
// the enable switch for index 0. Example: index 1 yields "IO.Ethernet.BackupPort" and index 2
// yields "IO.Ethernet.BackupPort2".
SAddressKeys AddressKeys(size_t index)
{
    if (index == 0)
        return {"IO.Ethernet.MainIP", "IO.Ethernet.MainPort", "IO.Ethernet.MainLocalPortEnable",
                "IO.Ethernet.MainLocalPort", ""};
    const std::string suffix = index == 1 ? "" : std::to_string(index);
    return {"IO.Ethernet.BackupIP" + suffix, "IO.Ethernet.BackupPort" + suffix,
            "IO.Ethernet.BackupLocalPortEnable" + suffix, "IO.Ethernet.BackupLocalPort" + suffix,
            "IO.Ethernet.BackupEnable" + suffix};
}

std::vector<std::string> MachineAddresses(bool ipv6)
{
    std::vector<std::string> addresses;
    // A failed listing gives an empty list rather than a partial one, so the interface list then
    // holds only "(All Interfaces)".
    if (FAILED(CSocket::ListLocalAddresses(ipv6, addresses)))
        addresses.clear();
    return addresses;
}
} // namespace

CEthernetPage::CEthernetPage(CIOGlobals* globals, CConfigData& store)
    : CEthernetPage(globals, store, MachineAddresses)
{
}

CEthernetPage::CEthernetPage(CIOGlobals* globals, CConfigData& store, AddressLister lister)
    : CUIPage(globals, store, IDD, "Ethernet"), m_lister(std::move(lister))
{
    AddLabel("Transport:", ID_TRANSPORT);
    Add(EUIControl::Combo, ID_TRANSPORT).items = {"TCP/IP", "UDP/IP"};
    Add(EUIControl::Check, ID_USE_SSL, "Use SSL");
    Add(EUIControl::Button, ID_SSL_SETTINGS, "SSL Settings");
    NextLine();
    Add(EUIControl::Check, ID_PING, "PING before connecting");
    AddLabel("Timeout:", ID_PING_TIMEOUT);
    Add(EUIControl::Edit, ID_PING_TIMEOUT).width = 6;
    AddLabel("ms", ID_PING_TIMEOUT);
    AddLabel("Retries:", ID_PING_TRIES);
    Add(EUIControl::Edit, ID_PING_TRIES).width = 4;
    NextLine();
    AddLabel("Inter-frame delay:", ID_INTERFRAME_DELAY);
    Add(EUIControl::Edit, ID_INTERFRAME_DELAY).width = 6;
    AddLabel("ms", ID_INTERFRAME_DELAY);
    Add(EUIControl::Check, ID_USE_IPV6, "Use IPv6");
    Add(EUIControl::Check, ID_SUPPRESS_ECHO, "Enable 'ECHO' supression");
    NextLine();
    Add(EUIControl::Check, ID_LISTEN, "Listen for connections on port:");
    Add(EUIControl::Edit, ID_LISTEN_PORT).width = 6;
    Add(EUIControl::Check, ID_SHARE_LISTEN_PORT, "Share listen port with other processes");
    NextLine();
    Add(EUIControl::Check, ID_INTERFACE, "Interface:");
    Add(EUIControl::Combo, ID_INTERFACE_LIST).width = 30;
    AddLabel("IP Filter:", ID_IP_FILTER);
    Add(EUIControl::Edit, ID_IP_FILTER).width = 24;

    BeginGroup(ID_CONNECT_TO, "Connect to");
    // The main address gets a plain label in its enable slot because it is always used. Only
    // backups 1 to 3 get a check box, and every later loop skips the main address's enable
    // control, either with i != 0 or with the ADDRESSES[0] test.
    for (size_t i = 0; i < std::size(ADDRESSES); ++i)
    {
        const SAddressIds& ids = ADDRESSES[i];
        if (i == 0)
            Add(EUIControl::Label, ids.enable, "Main IP:");
        else
            Add(EUIControl::Check, ids.enable, "Backup IP " + std::to_string(i) + ":");
        Add(EUIControl::Edit, ids.ip).width = 24;
        Add(EUIControl::Label, ids.portLabel, "Port:");
        Add(EUIControl::Edit, ids.port).width = 6;
        Add(EUIControl::Check, ids.localPortEnable, "Local port:");
        Add(EUIControl::Edit, ids.localPort).width = 6;
        NextLine();
    }
    EndGroup();
}

void CEthernetPage::FillInterfaces(const std::string& choice)
{
    SUIControl& list = Ctl(ID_INTERFACE_LIST);
    // Index 0 is always "(All Interfaces)", so a choice missing from the new list falls back to
    // selection 0. The flag stops LoadControls from filling the list again.
    list.items = {ALL_INTERFACES};
    for (std::string& address : m_lister(Checked(ID_USE_IPV6)))
        list.items.push_back(std::move(address));
    const auto found = std::find(list.items.begin(), list.items.end(), choice);
    list.selection = found == list.items.end() ? 0 : static_cast<int>(found - list.items.begin());
    m_interfacesFilled = true;
}

std::string CEthernetPage::InterfaceChoice() const
{
    const SUIControl& list = Ctl(ID_INTERFACE_LIST);
    // A negative or out-of-range selection reads as "(All Interfaces)", which StoreControls turns
    // into an empty ListenIP.
    if (list.selection < 0 || static_cast<size_t>(list.selection) >= list.items.size())
        return ALL_INTERFACES;
    return list.items[static_cast<size_t>(list.selection)];
}

void CEthernetPage::LoadControls()
{
    // Any stored transport other than "UDP" in any letter case, including a missing one, shows
    // TCP/IP at index 0.
    Ctl(ID_TRANSPORT).selection = EqualsNoCase(LoadText("IO.Ethernet.Transport"), "UDP") ? 1 : 0;
    Ctl(ID_PING).checked = LoadSwitch("IO.Ethernet.PingEnable");
    SetInteger(ID_PING_TIMEOUT, LoadInteger("IO.Ethernet.PingTimeoutMs", 4000));
    SetInteger(ID_PING_TRIES, LoadInteger("IO.Ethernet.PingTries", 1));
    SetInteger(ID_INTERFRAME_DELAY, LoadInteger("IO.Ethernet.InterframeDelayMs", 0));
    Ctl(ID_LISTEN).checked = LoadSwitch("IO.Ethernet.AcceptConnection");
    SetInteger(ID_LISTEN_PORT, LoadInteger("IO.Ethernet.ListenPort", 0));
    Ctl(ID_SHARE_LISTEN_PORT).checked = LoadSwitch("IO.Ethernet.ShareListenPort");
    Ctl(ID_USE_IPV6).checked = LoadSwitch("IO.Ethernet.UseIPv6");
    Ctl(ID_USE_SSL).checked = LoadSwitch("IO.Ethernet.UseSSL");
    Ctl(ID_SUPPRESS_ECHO).checked = LoadSwitch("IO.Ethernet.SupressEcho");
    Ctl(ID_IP_FILTER).text = LoadText("IO.Ethernet.IPFilter");

    const std::string listenIP = LoadText("IO.Ethernet.ListenIP");
    // An empty ListenIP means all interfaces, so the Interface box is checked only when an address
    // is stored.
    Ctl(ID_INTERFACE).checked = !listenIP.empty();
    // The list is filled only on the first load. A later LoadControls reuses it, so an address
    // appended below is found again and not added twice.
    if (!m_interfacesFilled)
        FillInterfaces(ALL_INTERFACES);
    SUIControl& list = Ctl(ID_INTERFACE_LIST);
    const std::string shown = listenIP.empty() ? std::string(ALL_INTERFACES) : listenIP;
    auto found = std::find(list.items.begin(), list.items.end(), shown);
    if (found == list.items.end())
    {
        // A stored address this machine does not have (a configuration made elsewhere) stays
        // visible and selected instead of being silently replaced by "(All Interfaces)".
        list.items.push_back(shown);
        found = list.items.end() - 1;
    }
    list.selection = static_cast<int>(found - list.items.begin());

    for (size_t i = 0; i < std::size(ADDRESSES); ++i)
    {
        const SAddressIds& ids = ADDRESSES[i];
        const SAddressKeys keys = AddressKeys(i);
        if (i != 0)
            Ctl(ids.enable).checked = LoadSwitch(keys.enable);
        Ctl(ids.ip).text = LoadText(keys.ip);
        SetInteger(ids.port, LoadInteger(keys.port, 0));
        Ctl(ids.localPortEnable).checked = LoadSwitch(keys.localPortEnable);
        SetInteger(ids.localPort, LoadInteger(keys.localPort, 0));
    }
}

bool CEthernetPage::StoreControls(IUIPageHost& host)
{
    int32_t pingTimeout = 0, pingTries = 0, delay = 0, listenPort = 0;
    // Every numeric field is read and range-checked before the lock is taken, so one invalid field
    // returns false and leaves the store unchanged. Ping timeout and retries use the overload
    // without bounds. The delay must lie in 0..10000 and the ports in 0..65535.
    if (!ReadInteger(ID_PING_TIMEOUT, pingTimeout, host) || !ReadInteger(ID_PING_TRIES, pingTries, host) ||
        !ReadInteger(ID_INTERFRAME_DELAY, 0, MAX_INTERFRAME_DELAY_MS, delay, host) ||
        !ReadInteger(ID_LISTEN_PORT, 0, MAX_PORT, listenPort, host))
        return false;
    std::array<int32_t, std::size(ADDRESSES)> ports{}, localPorts{};
    for (size_t i = 0; i < std::size(ADDRESSES); ++i)
    {
        if (!ReadInteger(ADDRESSES[i].port, 0, MAX_PORT, ports[i], host) ||
            !ReadInteger(ADDRESSES[i].localPort, 0, MAX_PORT, localPorts[i], host))
            return false;
    }

    // The guard holds the store's lock from the first write until the return.
    CLockGuard guard(Store().Lock());
    StoreText("IO.Ethernet.Transport", Selection(ID_TRANSPORT) == 1 ? "UDP" : "TCP");
    StoreSwitch("IO.Ethernet.PingEnable", Checked(ID_PING));
    StoreInteger("IO.Ethernet.PingTimeoutMs", pingTimeout);
    StoreInteger("IO.Ethernet.PingTries", pingTries);
    StoreInteger("IO.Ethernet.InterframeDelayMs", delay);
    StoreSwitch("IO.Ethernet.AcceptConnection", Checked(ID_LISTEN));
    StoreInteger("IO.Ethernet.ListenPort", listenPort);
    StoreSwitch("IO.Ethernet.ShareListenPort", Checked(ID_SHARE_LISTEN_PORT));
    StoreSwitch("IO.Ethernet.UseIPv6", Checked(ID_USE_IPV6));
    StoreSwitch("IO.Ethernet.UseSSL", Checked(ID_USE_SSL));
    StoreSwitch("IO.Ethernet.SupressEcho", Checked(ID_SUPPRESS_ECHO));
    StoreText("IO.Ethernet.IPFilter", Text(ID_IP_FILTER));
    const std::string choice = InterfaceChoice();
    // An empty ListenIP is stored when the Interface box is off or all interfaces are chosen;
    // LoadControls reads that same value back as "(All Interfaces)".
    StoreText("IO.Ethernet.ListenIP", Checked(ID_INTERFACE) && choice != ALL_INTERFACES ? choice : "");
    for (size_t i = 0; i < std::size(ADDRESSES); ++i)
    {
        const SAddressIds& ids = ADDRESSES[i];
        const SAddressKeys keys = AddressKeys(i);
        if (i != 0)
            StoreSwitch(keys.enable, Checked(ids.enable));
        StoreText(keys.ip, Text(ids.ip));
        StoreInteger(keys.port, ports[i]);
        StoreSwitch(keys.localPortEnable, Checked(ids.localPortEnable));
        StoreInteger(keys.localPort, localPorts[i]);
    }
    return true;
}

void CEthernetPage::UpdateControls()
{
    // IO.Type comes from the store, not from this page. The page is enabled only when the type is
    // "Ethernet" or "RAS" in any letter case; for any other type every control is disabled and
    // nothing below runs.
    const std::string type = LoadText("IO.Type");
    const bool ethernet = EqualsNoCase(type, "Ethernet") || EqualsNoCase(type, "RAS");
    EnableAll(ethernet);
    if (!ethernet)
        return;

    const bool tcp = Selection(ID_TRANSPORT) != 1;
    Enable(ID_USE_SSL, tcp);
    // UDP disables both SSL controls, and the settings button also needs "Use SSL" checked.
    Enable(ID_SSL_SETTINGS, tcp && Checked(ID_USE_SSL));

    const bool listening = Checked(ID_LISTEN);
    Enable(ID_LISTEN_PORT, listening);
    Enable(ID_SHARE_LISTEN_PORT, listening);
    Enable(ID_IP_FILTER, listening);
    Enable(ID_INTERFACE_LIST, Checked(ID_INTERFACE));

    // Listening turns off the whole "Connect to" group. Example: when not listening and backup 2
    // is unchecked, its check box stays enabled so it can be turned on, while its address, port
    // and local-port controls are disabled.
    SetGroupEnabled(ID_CONNECT_TO, !listening);
    for (size_t i = 0; i < std::size(ADDRESSES); ++i)
    {
        const SAddressIds& ids = ADDRESSES[i];
        const bool used = !listening && (i == 0 || Checked(ids.enable));
        Enable(ids.enable, !listening);
        Enable(ids.ip, used);
        Enable(ids.portLabel, used);
        Enable(ids.port, used);
        Enable(ids.localPortEnable, used);
        Enable(ids.localPort, used && Checked(ids.localPortEnable));
    }

    Enable(ID_PING_TIMEOUT, Checked(ID_PING));
    Enable(ID_PING_TRIES, Checked(ID_PING));
}

void CEthernetPage::OnCommand(int id, IUIPageHost& host)
{
    switch (id)
    {
    // Refills the list with the other family's addresses, keeping the current choice only when the
    // new list contains it, then falls through to store and refresh.
    case ID_USE_IPV6:
        FillInterfaces(InterfaceChoice());
        [[fallthrough]];
    case ID_PING:
    case ID_LISTEN:
    case ID_INTERFACE:
    case ID_USE_SSL:
        // The result is not checked. When a numeric field fails, no key is written, and the
        // enables are still refreshed from the controls.
        StoreControls(host);
        UpdateControls();
        break;
    case ID_TRANSPORT:
        // "Use SSL" depends on the transport; the choice itself is stored with the page.
        UpdateControls();
        break;
    case ID_SSL_SETTINGS:
    {
        CSSLDialog dialog(Globals(), Store());
        host.RunDialog(dialog);
        break;
    }
    default:
        // Matches an address's local-port check box or a backup's enable check box; the main
        // address's enable id is a label and is left out. All ids in ADDRESSES differ, so at most
        // one row matches.
        for (const SAddressIds& ids : ADDRESSES)
        {
            if (id == ids.localPortEnable || (id == ids.enable && id != ADDRESSES[0].enable))
            {
                StoreControls(host);
                UpdateControls();
            }
        }
        break;
    }
}
