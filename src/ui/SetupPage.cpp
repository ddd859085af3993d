/*
 * Lays out the Setup page, maps its controls to and from the IO keys of the store, and keeps the
 * connection-management controls enabled in line with each other. LoadControls turns stored text
 * and codes into combo positions. StoreControls validates every number field before it writes
 * anything. UpdateControls derives the enable state from the mode and the check boxes. Several
 * check boxes and the mode combo store the page as soon as they are clicked, and the offline
 * switch asks for confirmation before it is kept.
 */
#include "ui/SetupPage.h"

#include "platform/Text.h"

CSetupPage::CSetupPage(CIOGlobals* globals, CConfigData& store) : CUIPage(globals, store, IDD, "Setup")
{
    AddLabel("Physical Layer:", ID_PHYSICAL_LAYER);
    Add(EUIControl::Combo, ID_PHYSICAL_LAYER).items = {"None", "Ethernet"};
    NextLine();
    AddLabel("Timeout:", ID_TIMEOUT);
    Add(EUIControl::Edit, ID_TIMEOUT).width = 8;
    AddLabel("ms", ID_TIMEOUT);
    NextLine();
    Add(EUIControl::Check, ID_START_OFFLINE, "Start driver OFFLINE");

    BeginGroup(0, "Connection Management");
    AddLabel("Mode:", ID_MODE);
    Add(EUIControl::Combo, ID_MODE).items = {"Automatic (managed by the driver)",
                                             "Manual (managed by the application)"};
    NextLine();
    Add(EUIControl::Check, ID_RETRY, "Retry failed connection every");
    Add(EUIControl::Edit, ID_RETRY_PERIOD).width = 6;
    AddLabel("seconds", ID_RETRY_PERIOD);
    NextLine();
    Add(EUIControl::Check, ID_GIVE_UP, "Give up after");
    Add(EUIControl::Edit, ID_GIVE_UP_TRIES).width = 6;
    AddLabel("failed retries", ID_GIVE_UP_TRIES);
    NextLine();
    Add(EUIControl::Check, ID_INACTIVITY, "Disconnect if non-responsive for");
    Add(EUIControl::Edit, ID_INACTIVITY_PERIOD).width = 6;
    AddLabel("seconds", ID_INACTIVITY_PERIOD);
    EndGroup();

    Add(EUIControl::Check, ID_LOG, "Log to File:");
    Add(EUIControl::Edit, ID_LOG_FILE).width = 40;
    NextLine();
    // The debug box is hidden but is still loaded and stored, so its stored value is kept across a
    // save.
    Add(EUIControl::Check, ID_DEBUG, "Debug!").visible = false;
}

void CSetupPage::LoadControls()
{
    // Type is compared ignoring case; any text other than Ethernet, or a missing key, shows None.
    Ctl(ID_PHYSICAL_LAYER).selection =
        EqualsNoCase(LoadText("IO.Type"), "Ethernet") ? LAYER_ETHERNET : LAYER_NONE;
    SetInteger(ID_TIMEOUT, LoadInteger("IO.TimeoutMs", 0));
    Ctl(ID_START_OFFLINE).checked = LoadSwitch("IO.StartOffline");
    // Only a stored 1 means manual; a stored 2, for example, shows Automatic and is written back
    // as 0 on the next store.
    Ctl(ID_MODE).selection = LoadInteger("IO.ConnectionMode", 0) == 1 ? MODE_MANUAL : MODE_AUTOMATIC;
    Ctl(ID_RETRY).checked = LoadSwitch("IO.RecoverEnable");
    SetInteger(ID_RETRY_PERIOD, LoadInteger("IO.RecoverPeriodSec", 60));
    Ctl(ID_GIVE_UP).checked = LoadSwitch("IO.GiveUpEnable");
    SetInteger(ID_GIVE_UP_TRIES, LoadInteger("IO.GiveUpTries", 1));
    Ctl(ID_INACTIVITY).checked = LoadSwitch("IO.InactivityEnable");
    SetInteger(ID_INACTIVITY_PERIOD, LoadInteger("IO.InactivityPeriodSec", 0));
    Ctl(ID_LOG).checked = LoadSwitch("IO.Log.Enable");
    Ctl(ID_LOG_FILE).text = LoadText("IO.Log.Filename");
    Ctl(ID_DEBUG).checked = LoadSwitch("IO.Debug");
}

bool CSetupPage::StoreControls(IUIPageHost& host)
{
    int32_t timeout = 0, retryPeriod = 0, giveUpTries = 0, inactivityPeriod = 0;
    // The four fields are parsed before the lock is taken. The first bad one shows a message and
    // returns false with nothing stored. No range limit applies, so a negative period is accepted.
    if (!ReadInteger(ID_TIMEOUT, timeout, host) || !ReadInteger(ID_RETRY_PERIOD, retryPeriod, host) ||
        !ReadInteger(ID_GIVE_UP_TRIES, giveUpTries, host) ||
        !ReadInteger(ID_INACTIVITY_PERIOD, inactivityPeriod, host))
        return false;

    CLockGuard guard(Store().Lock());
    StoreText("IO.Type", Selection(ID_PHYSICAL_LAYER) == LAYER_ETHERNET ? "Ethernet" : "None");
    StoreInteger("IO.TimeoutMs", timeout);
    StoreSwitch("IO.StartOffline", Checked(ID_START_OFFLINE));
    StoreInteger("IO.ConnectionMode", Selection(ID_MODE) == MODE_MANUAL ? 1 : 0);
    StoreSwitch("IO.RecoverEnable", Checked(ID_RETRY));
    StoreInteger("IO.RecoverPeriodSec", retryPeriod);
    StoreSwitch("IO.GiveUpEnable", Checked(ID_GIVE_UP));
    StoreInteger("IO.GiveUpTries", giveUpTries);
    StoreSwitch("IO.InactivityEnable", Checked(ID_INACTIVITY));
    StoreInteger("IO.InactivityPeriodSec", inactivityPeriod);
    StoreSwitch("IO.Log.Enable", Checked(ID_LOG));
    StoreText("IO.Log.Filename", Text(ID_LOG_FILE));
    StoreSwitch("IO.Debug", Checked(ID_DEBUG));
    return true;
}

void CSetupPage::UpdateControls()
{
    // Manual mode disables the whole retry chain. Example: with Automatic selected, Retry checked
    // and Give up unchecked, the retry period and the Give up box are enabled but the try count is
    // not.
    const bool automatic = Selection(ID_MODE) != MODE_MANUAL;
    const bool retrying = automatic && Checked(ID_RETRY);
    Enable(ID_RETRY, automatic);
    Enable(ID_RETRY_PERIOD, retrying);
    Enable(ID_GIVE_UP, retrying);
    Enable(ID_GIVE_UP_TRIES, retrying && Checked(ID_GIVE_UP));
    Enable(ID_LOG_FILE, Checked(ID_LOG));
    Enable(ID_INACTIVITY, true);
    Enable(ID_INACTIVITY_PERIOD, Checked(ID_INACTIVITY));
}

void CSetupPage::OnCommand(int id, IUIPageHost& host)
{
    switch (id)
    {
    case ID_LOG:
    case ID_RETRY:
    case ID_GIVE_UP:
    case ID_INACTIVITY:
    case ID_MODE:
        StoreControls(host);
        UpdateControls();
        break;
    case ID_START_OFFLINE:
        StoreControls(host);
        // StoreControls has already written the checked switch; declining writes false back and
        // reloads the page, which clears the box.
        if (Checked(ID_START_OFFLINE) && !host.AskYesNo(UI_MESSAGE_TITLE, OFFLINE_QUESTION))
        {
            StoreSwitch("IO.StartOffline", false);
            LoadControls();
            UpdateControls();
        }
        break;
    default:
        break;
    }
}
