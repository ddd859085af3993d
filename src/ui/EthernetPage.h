// The "Ethernet" page: transport, ping, listen mode and the addresses to connect to.
#pragma once
#include "ui/UIPage.h"

#include <functional>

class CEthernetPage : public CUIPage
{
public:
    enum : int
    {
        IDD = 50093,
        ID_TRANSPORT = 50157,
        ID_PING = 50135,
        ID_PING_TIMEOUT = 50138,
        ID_PING_TRIES = 50154,
        ID_INTERFRAME_DELAY = 50146,
        ID_LISTEN = 50201,
        ID_LISTEN_PORT = 50144,
        ID_SHARE_LISTEN_PORT = 50207,
        ID_INTERFACE = 50204,
        ID_INTERFACE_LIST = 50209,
        ID_USE_IPV6 = 50212,
        ID_USE_SSL = 50217,
        ID_SSL_SETTINGS = 50218,
        ID_SUPPRESS_ECHO = 50202,
        ID_IP_FILTER = 50213,
        ID_CONNECT_TO = 50210,
    };
    // The controls of one address to connect to: the main one and three backups.
    struct SAddressIds
    {
        int enable; // "Main IP:" label of the main address, the check box of a backup
        int ip;
        int portLabel;
        int port;
        int localPortEnable;
        int localPort;
    };
    static constexpr SAddressIds ADDRESSES[4] = {
        {50179, 50122, 50181, 50126, 50205, 50129},
        {50139, 50148, 50184, 50151, 50206, 50132},
        {50141, 50158, 50182, 50159, 50208, 50134},
        {50142, 50161, 50183, 50163, 50211, 50137},
    };
    static constexpr const char* ALL_INTERFACES = "(All Interfaces)";

    // The host's own addresses of one family, for the interface list.
    using AddressLister = std::function<std::vector<std::string>(bool ipv6)>;

    CEthernetPage(CIOGlobals* globals, CConfigData& store);
    // `lister` replaces the machine's own addresses (tests).
    CEthernetPage(CIOGlobals* globals, CConfigData& store, AddressLister lister);

    void OnCommand(int id, IUIPageHost& host) override;

protected:
    void LoadControls() override;
    bool StoreControls(IUIPageHost& host) override;
    void UpdateControls() override;

private:
    // Refills the interface list, keeping `choice` selected when it is in the list.
    void FillInterfaces(const std::string& choice);
    std::string InterfaceChoice() const;

    AddressLister m_lister;
    bool m_interfacesFilled = false;
};
