// The "Setup" page: physical layer, timeout, connection management and logging.
#pragma once
#include "ui/UIPage.h"

class CSetupPage : public CUIPage
{
public:
    // Control ids, each distinct within this page; labels are tied to them as buddies.
    enum : int
    {
        IDD = 50092,
        ID_PHYSICAL_LAYER = 50102,
        ID_TIMEOUT = 50119,
        ID_START_OFFLINE = 50198,
        ID_MODE = 50140,
        ID_RETRY = 50145,
        ID_RETRY_PERIOD = 50143,
        ID_GIVE_UP = 50150,
        ID_GIVE_UP_TRIES = 50152,
        ID_INACTIVITY = 50200,
        ID_INACTIVITY_PERIOD = 50155,
        ID_LOG = 50100,
        ID_LOG_FILE = 50101,
        ID_DEBUG = 50166,
    };
    // Combo positions.
    enum : int
    {
        // Layer and mode values overlap because they index different combos.
        LAYER_NONE = 0,
        LAYER_ETHERNET = 1,
        MODE_AUTOMATIC = 0,
        MODE_MANUAL = 1,
    };

    CSetupPage(CIOGlobals* globals, CConfigData& store);

    void OnCommand(int id, IUIPageHost& host) override;

    // Shown when Start driver OFFLINE is checked; answering No reverts the stored switch.
    static constexpr const char* OFFLINE_QUESTION =
        "You configured the driver to start OFFLINE. This means the driver will not perform any I/O "
        "unless you explicitly set it ONLINE (write 1 to tag N1=-1; N2=0; N3=0; N4=4).\n\n"
        "Are you sure you want the driver to start OFFLINE?";

protected:
    void LoadControls() override;
    bool StoreControls(IUIPageHost& host) override;
    // Sets enables from the current mode and check boxes; it reads only control state, never the
    // store.
    void UpdateControls() override;
};
