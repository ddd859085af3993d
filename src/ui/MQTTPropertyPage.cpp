/*
 * Builds the "General" and "Publish" pages of the MQTT settings and moves their values between the
 * controls and the MQTT keys of the configuration store. On each page, LoadControls copies stored
 * values into the controls. StoreControls first reads every numeric field and returns false before
 * any write when one fails, then writes all keys under the store's lock. QoS levels pass through
 * QoSPosition in both directions, so a stored or selected level outside the QoS items becomes 0.
 */
#include "ui/MQTTPropertyPage.h"

#include "platform/Text.h"

namespace
{
// Stored values of MQTT.VersionNumber for the two items of the version combo.
constexpr int32_t VERSION_3_1_1 = 4;
constexpr int32_t VERSION_3_1 = 3;

// A stored level outside the items shows the first one.
int QoSPosition(int32_t level)
{
    // Example: -1 (no selection) or a level equal to the item count gives 0, while a level inside
    // the items keeps its own position.
    return level >= 0 && level < static_cast<int32_t>(UI_QOS_ITEMS.size()) ? level : 0;
}
} // namespace

CMQTTPropertyPage::CMQTTPropertyPage(CIOGlobals* globals, CConfigData& store)
    : CUIPage(globals, store, IDD, "General")
{
    AddLabel("Version:", ID_VERSION);
    Add(EUIControl::Combo, ID_VERSION).items = {"3.1", "3.1.1"};
    AddLabel("Read QoS:", ID_READ_QOS);
    Add(EUIControl::Combo, ID_READ_QOS).items = UI_QOS_ITEMS;
    AddLabel("KeepAlive (s):", ID_KEEP_ALIVE);
    Add(EUIControl::Edit, ID_KEEP_ALIVE).width = 6;
    NextLine();
    AddLabel("User:", ID_USER);
    Add(EUIControl::Edit, ID_USER).width = 20;
    AddLabel("Password:", ID_PASSWORD);
    Add(EUIControl::Password, ID_PASSWORD).width = 20;
    NextLine();
    AddLabel("Client ID:", ID_CLIENT_ID);
    Add(EUIControl::Edit, ID_CLIENT_ID).width = 40;
    NextLine();
    AddLabel("Resend Unanswered Subscriptions Timeout (s):", ID_RESEND_TIMEOUT);
    Add(EUIControl::Edit, ID_RESEND_TIMEOUT).width = 6;
    NextLine();
    AddLabel("Max Simultaneous Subscription Requests:", ID_MAX_REQUESTS);
    Add(EUIControl::Edit, ID_MAX_REQUESTS).width = 6;
    NextLine();
    Add(EUIControl::Check, ID_USE_SESSION, "Use Session Control");
    NextLine();
    Add(EUIControl::Check, ID_LAST_WILL_QUALITY, "Use Last Will Msg for Hierarchical Quality");
    NextLine();
    Add(EUIControl::Check, ID_DYNSEC, "Use Mosquitto Dynamic Security Integration");
    NextLine();
    Add(EUIControl::Check, ID_AGENT, "Use Velora Agent Integration");
    AddLabel("Agent Keywords:", ID_AGENT_KEYWORDS);
    Add(EUIControl::Edit, ID_AGENT_KEYWORDS).width = 24;
}

void CMQTTPropertyPage::LoadControls()
{
    // Any stored number other than 4, including the default 0 when the key is missing, selects
    // "3.1".
    Ctl(ID_VERSION).selection = LoadInteger("MQTT.VersionNumber", 0) == VERSION_3_1_1 ? 1 : 0;
    Ctl(ID_READ_QOS).selection = QoSPosition(LoadInteger("MQTT.ReadQoS", 0));
    SetInteger(ID_KEEP_ALIVE, LoadInteger("MQTT.KeepAlive", 0));
    Ctl(ID_USER).text = LoadText("MQTT.User");
    Ctl(ID_PASSWORD).text = LoadText("MQTT.Password");
    Ctl(ID_CLIENT_ID).text = LoadText("MQTT.ClientID");
    SetInteger(ID_RESEND_TIMEOUT, LoadInteger("MQTT.ResendSubscripionTimeout", 0));
    // Without a stored value the page shows 50 simultaneous requests; the other integers default
    // to 0.
    SetInteger(ID_MAX_REQUESTS, LoadInteger("MQTT.MaxRequests", 50));
    Ctl(ID_USE_SESSION).checked = LoadSwitch("MQTT.UseSession");
    Ctl(ID_LAST_WILL_QUALITY).checked = LoadSwitch("MQTT.UseLastWillForQuality");
    Ctl(ID_DYNSEC).checked = LoadSwitch("MQTT.UseMosquittoDynSec");
    Ctl(ID_AGENT).checked = LoadSwitch("MQTT.UseVeloraAgent");
    Ctl(ID_AGENT_KEYWORDS).text = LoadText("MQTT.AgentKeywords");
}

bool CMQTTPropertyPage::StoreControls(IUIPageHost& host)
{
    int32_t keepAlive = 0, resendTimeout = 0, maxRequests = 0;
    // No bounds are applied to these three fields. An unparsable one returns false before the lock
    // is taken, so nothing is written.
    if (!ReadInteger(ID_KEEP_ALIVE, keepAlive, host) ||
        !ReadInteger(ID_RESEND_TIMEOUT, resendTimeout, host) ||
        !ReadInteger(ID_MAX_REQUESTS, maxRequests, host))
        return false;
    const SUIControl& version = Ctl(ID_VERSION);
    // The version is decided by the text of the selected item rather than its index. With no
    // selection (-1) the page stores 3.1.
    const bool v311 =
        version.selection >= 0 && EqualsNoCase(version.items[size_t(version.selection)], "3.1.1");

    CLockGuard guard(Store().Lock());
    StoreInteger("MQTT.VersionNumber", v311 ? VERSION_3_1_1 : VERSION_3_1);
    // A missing selection (-1) is stored as level 0.
    StoreInteger("MQTT.ReadQoS", QoSPosition(Selection(ID_READ_QOS)));
    StoreInteger("MQTT.KeepAlive", keepAlive);
    StoreText("MQTT.User", Text(ID_USER));
    StoreText("MQTT.Password", Text(ID_PASSWORD));
    StoreText("MQTT.ClientID", Text(ID_CLIENT_ID));
    StoreInteger("MQTT.ResendSubscripionTimeout", resendTimeout);
    StoreInteger("MQTT.MaxRequests", maxRequests);
    StoreSwitch("MQTT.UseSession", Checked(ID_USE_SESSION));
    StoreSwitch("MQTT.UseLastWillForQuality", Checked(ID_LAST_WILL_QUALITY));
    StoreSwitch("MQTT.UseMosquittoDynSec", Checked(ID_DYNSEC));
    StoreSwitch("MQTT.UseVeloraAgent", Checked(ID_AGENT));
    StoreText("MQTT.AgentKeywords", Text(ID_AGENT_KEYWORDS));
    return true;
}

CMQTTPublishPage::CMQTTPublishPage(CIOGlobals* globals, CConfigData& store)
    : CUIPage(globals, store, IDD, "Publish")
{
    AddLabel("QoS:", ID_QOS);
    Add(EUIControl::Combo, ID_QOS).items = UI_QOS_ITEMS;
    AddLabel("Deadband %:", ID_DEADBAND);
    Add(EUIControl::Edit, ID_DEADBAND).width = 8;
    AddLabel("Rate:", ID_RATE);
    Add(EUIControl::Edit, ID_RATE).width = 8;
    // The rate edit stays hidden but is still loaded and stored, so its value round-trips and must
    // still parse as an integer for StoreControls to succeed.
    Show(ID_RATE, false);
    NextLine();
    Add(EUIControl::Check, ID_RETAIN, "Retain Messages on Server");
    BeginGroup(0, "Last Will and Testament");
    Add(EUIControl::Check, ID_HAS_WILL, "Enable Last Will");
    NextLine();
    AddLabel("Topic:", ID_WILL_TOPIC);
    Add(EUIControl::Edit, ID_WILL_TOPIC).width = 40;
    NextLine();
    AddLabel("Message:", ID_WILL_MESSAGE);
    Add(EUIControl::Edit, ID_WILL_MESSAGE).width = 40;
    EndGroup();
}

void CMQTTPublishPage::LoadControls()
{
    Ctl(ID_QOS).selection = QoSPosition(LoadInteger("MQTT.PublishQoS", 0));
    // The deadband is kept as a real number and defaults to 0 when the key is missing.
    SetReal(ID_DEADBAND, LoadReal("MQTT.WriteDeadBand", 0));
    SetInteger(ID_RATE, LoadInteger("MQTT.PublishRate", 0));
    Ctl(ID_RETAIN).checked = LoadSwitch("MQTT.Retain");
    Ctl(ID_HAS_WILL).checked = LoadSwitch("MQTT.HasWill");
    Ctl(ID_WILL_TOPIC).text = LoadText("MQTT.WillTopic");
    Ctl(ID_WILL_MESSAGE).text = LoadText("MQTT.WillMessage");
}

bool CMQTTPublishPage::StoreControls(IUIPageHost& host)
{
    double deadband = 0;
    int32_t rate = 0;
    // Both fields are checked before any write, so a failure returns false and leaves the publish
    // keys unchanged.
    if (!ReadReal(ID_DEADBAND, deadband, host) || !ReadInteger(ID_RATE, rate, host))
        return false;

    // Holds the store's lock across all seven writes.
    CLockGuard guard(Store().Lock());
    StoreInteger("MQTT.PublishQoS", QoSPosition(Selection(ID_QOS)));
    StoreReal("MQTT.WriteDeadBand", deadband);
    StoreInteger("MQTT.PublishRate", rate);
    StoreSwitch("MQTT.Retain", Checked(ID_RETAIN));
    StoreSwitch("MQTT.HasWill", Checked(ID_HAS_WILL));
    StoreText("MQTT.WillTopic", Text(ID_WILL_TOPIC));
    StoreText("MQTT.WillMessage", Text(ID_WILL_MESSAGE));
    return true;
}
