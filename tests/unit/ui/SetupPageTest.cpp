// The "Setup" page: page defaults, connection-management enabling and the OFFLINE question.
#include "ui/SetupPage.h"

#include "PageTestSupport.h"

namespace
{
using Ids = CSetupPage;

// Tests the Setup page over the fixture's store. It covers the defaults shown for absent keys and
// how stored IO.Type text maps to the physical layer list. It also covers which controls the
// connection mode and the check boxes enable, the question asked before starting offline, and
// refusal of a non-integer timeout. Click and Select both go through OnCommand, which writes the
// page's values to the store at once. OnKillActive writes them on leaving, and returns false with
// a message when a field does not parse.
class SetupPageTest : public PageTest
{
protected:
    CSetupPage m_page{m_globals.Get(), m_store};
};

TEST_F(SetupPageTest, AbsentKeysShowThePageDefaultsWhichAClickStores)
{
    Open(m_page);
    EXPECT_EQ(m_page.Selection(Ids::ID_PHYSICAL_LAYER), Ids::LAYER_NONE);
    EXPECT_EQ(m_page.Text(Ids::ID_TIMEOUT), "0");
    EXPECT_EQ(m_page.Selection(Ids::ID_MODE), Ids::MODE_AUTOMATIC);
    EXPECT_EQ(m_page.Text(Ids::ID_RETRY_PERIOD), "60");
    EXPECT_EQ(m_page.Text(Ids::ID_GIVE_UP_TRIES), "1");
    EXPECT_FALSE(m_page.Visible(Ids::ID_DEBUG));
    // Open alone writes nothing; the click that follows stores every page value, including
    // untouched defaults.
    EXPECT_FALSE(Has("IO.RecoverPeriodSec"));

    Click(m_page, Ids::ID_LOG);
    EXPECT_EQ(Text("IO.Type"), "None");
    EXPECT_EQ(Integer("IO.RecoverPeriodSec"), 60);
    EXPECT_EQ(Integer("IO.GiveUpTries"), 1);
    EXPECT_EQ(Integer("IO.Log.Enable"), 1);
    EXPECT_EQ(Integer("IO.ConnectionMode"), 0);
}

TEST_F(SetupPageTest, PhysicalLayerShowsEthernetForThatWordInAnyCaseOnly)
{
    // "Ethernet" matches in any letter case; any other word falls back to none.
    const struct
    {
        const char* stored;
        int shown;
    } cases[] = {{"Ethernet", Ids::LAYER_ETHERNET},
                 {"eTHERNET", Ids::LAYER_ETHERNET},
                 {"RAS", Ids::LAYER_NONE},
                 {"Serial", Ids::LAYER_NONE}};
    for (const auto& c : cases)
    {
        m_store.SetText("IO.Type", c.stored);
        // Only OnSetActive is rerun, which is enough to reload the selection from the store.
        m_page.OnSetActive(m_host);
        EXPECT_EQ(m_page.Selection(Ids::ID_PHYSICAL_LAYER), c.shown) << c.stored;
    }
    // The last case shows none, so applying replaces the stored "Serial" with "None".
    ASSERT_TRUE(m_page.OnKillActive(m_host));
    EXPECT_EQ(Text("IO.Type"), "None");
}

TEST_F(SetupPageTest, ManualModeDisablesRetryAndGiveUp)
{
    m_store.SetI32("IO.RecoverEnable", 1);
    m_store.SetI32("IO.GiveUpEnable", 1);
    Open(m_page);
    for (int id : {Ids::ID_RETRY, Ids::ID_RETRY_PERIOD, Ids::ID_GIVE_UP, Ids::ID_GIVE_UP_TRIES})
        EXPECT_TRUE(m_page.Enabled(id)) << id;

    // Choosing manual stores mode 1 and disables retry and give-up, while the inactivity box stays
    // enabled.
    Select(m_page, Ids::ID_MODE, Ids::MODE_MANUAL);
    for (int id : {Ids::ID_RETRY, Ids::ID_RETRY_PERIOD, Ids::ID_GIVE_UP, Ids::ID_GIVE_UP_TRIES})
        EXPECT_FALSE(m_page.Enabled(id)) << id;
    EXPECT_TRUE(m_page.Enabled(Ids::ID_INACTIVITY));
    EXPECT_EQ(Integer("IO.ConnectionMode"), 1);
}

TEST_F(SetupPageTest, EachPeriodNeedsItsCheckBox)
{
    const struct
    {
        bool retry, giveUp, log, inactivity;
    } cases[] = {{false, false, false, false},
                 {true, false, true, false},
                 {true, true, false, true},
                 {false, true, true, true}};
    // The retry box is always enabled. Its period and the give-up box follow retry, and the
    // give-up tries need both retry and give-up. For example, case {false,true,true,true} leaves
    // the tries disabled although give-up is set.
    for (const auto& c : cases)
    {
        m_store.SetI32("IO.RecoverEnable", c.retry);
        m_store.SetI32("IO.GiveUpEnable", c.giveUp);
        m_store.SetI32("IO.Log.Enable", c.log);
        m_store.SetI32("IO.InactivityEnable", c.inactivity);
        m_page.OnSetActive(m_host);
        SCOPED_TRACE(testing::Message() << c.retry << c.giveUp << c.log << c.inactivity);
        EXPECT_TRUE(m_page.Enabled(Ids::ID_RETRY));
        EXPECT_EQ(m_page.Enabled(Ids::ID_RETRY_PERIOD), c.retry);
        EXPECT_EQ(m_page.Enabled(Ids::ID_GIVE_UP), c.retry);
        EXPECT_EQ(m_page.Enabled(Ids::ID_GIVE_UP_TRIES), c.retry && c.giveUp);
        EXPECT_EQ(m_page.Enabled(Ids::ID_LOG_FILE), c.log);
        EXPECT_EQ(m_page.Enabled(Ids::ID_INACTIVITY_PERIOD), c.inactivity);
    }
}

TEST_F(SetupPageTest, StartOfflineAnsweredNoStaysOff)
{
    Open(m_page);
    m_host.answers = {false};
    // Click sets the box before OnCommand asks; answering No unchecks it again and stores 0.
    Click(m_page, Ids::ID_START_OFFLINE);
    ASSERT_EQ(m_host.questions.size(), 1u);
    EXPECT_EQ(m_host.questions[0].text, Ids::OFFLINE_QUESTION);
    EXPECT_FALSE(m_page.Checked(Ids::ID_START_OFFLINE));
    EXPECT_EQ(Integer("IO.StartOffline"), 0);

    m_host.answers = {true};
    Click(m_page, Ids::ID_START_OFFLINE);
    EXPECT_TRUE(m_page.Checked(Ids::ID_START_OFFLINE));
    EXPECT_EQ(Integer("IO.StartOffline"), 1);

    // Clearing the box asks nothing.
    Click(m_page, Ids::ID_START_OFFLINE);
    // Unchecking asked no new question, so the count stays at 2.
    EXPECT_EQ(m_host.questions.size(), 2u);
    EXPECT_EQ(Integer("IO.StartOffline"), 0);
}

TEST_F(SetupPageTest, ATimeoutThatIsNoIntegerIsRefusedAndNothingStored)
{
    Open(m_page);
    // A number with a unit suffix is refused outright, and no timeout key is written.
    m_page.Ctl(Ids::ID_TIMEOUT).text = "12ms";
    EXPECT_FALSE(m_page.OnKillActive(m_host));
    ASSERT_EQ(m_host.messages.size(), 1u);
    EXPECT_EQ(m_host.messages[0].text, "Please enter an integer.");
    EXPECT_FALSE(Has("IO.TimeoutMs"));

    // Surrounding spaces are accepted, and the value parses as 1500.
    m_page.Ctl(Ids::ID_TIMEOUT).text = " 1500 ";
    EXPECT_TRUE(m_page.OnKillActive(m_host));
    EXPECT_EQ(Integer("IO.TimeoutMs"), 1500);
}
} // namespace
