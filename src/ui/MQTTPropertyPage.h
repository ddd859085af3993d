// The MQTT pages of the configuration dialog: "General" (protocol, session, credentials,
// subscriptions, integrations) and "Publish" (writes and the last will). No control of
// these pages enables or disables another.
#pragma once
#include "ui/UIPage.h"

// The three QoS items of both pages; the position is the stored level.
inline const std::vector<std::string> UI_QOS_ITEMS = {"0 (No Confirm)", "1 (Confirm)", " 2(Handshake)"};

class CMQTTPropertyPage : public CUIPage
{
public:
    enum : int
    {
        IDD = 101,
        ID_VERSION = 1018,
        ID_READ_QOS = 1020,
        ID_KEEP_ALIVE = 1005,
        ID_USER = 1003,
        ID_PASSWORD = 1004,
        ID_CLIENT_ID = 1002,
        ID_RESEND_TIMEOUT = 1008,
        ID_MAX_REQUESTS = 1034,
        ID_USE_SESSION = 1006,
        ID_LAST_WILL_QUALITY = 1023,
        ID_DYNSEC = 1027,
        ID_AGENT = 1025,
        ID_AGENT_KEYWORDS = 1033,
    };

    CMQTTPropertyPage(CIOGlobals* globals, CConfigData& store);

protected:
    void LoadControls() override;
    bool StoreControls(IUIPageHost& host) override;
};

class CMQTTPublishPage : public CUIPage
{
public:
    enum : int
    {
        IDD = 103,
        ID_QOS = 1026,
        ID_DEADBAND = 1032,
        ID_RATE = 1009,
        ID_RETAIN = 1022,
        ID_HAS_WILL = 1024,
        ID_WILL_TOPIC = 1012,
        ID_WILL_MESSAGE = 1014,
    };

    CMQTTPublishPage(CIOGlobals* globals, CConfigData& store);

protected:
    void LoadControls() override;
    bool StoreControls(IUIPageHost& host) override;
};
