// The "General" and "Publish" pages, and the pages the MQTT factory makes by index.
#include "PageTestSupport.h"
#include "mqtt/MQTTFactory.h"
#include "ui/MQTTPropertyPage.h"
#include "ui/TemplatesPage.h"

#include <memory>

namespace
{
using General = CMQTTPropertyPage;
using Publish = CMQTTPublishPage;

// Tests the two MQTT property pages and the driver factory against one shared store. Each test
// seeds keys with SetI32 or SetText. It then calls Open, which runs OnInitDialog and then
// OnSetActive, so the controls reflect the store. It edits control fields directly and calls
// OnKillActive to write the controls back, then reads the store through the fixture's helpers.
// m_general and m_publish are built from the fixture's globals and store, so both pages read and
// write the same keys the tests inspect. When OnKillActive returns false, the page has refused the
// edit, and the deadband key is left unwritten.
class MQTTPagesTest : public PageTest
{
protected:
    // These members are initialised after the PageTest base, so m_globals and m_store already
    // exist when the pages are built from them.
    General m_general{m_globals.Get(), m_store};
    Publish m_publish{m_globals.Get(), m_store};
};

TEST_F(MQTTPagesTest, VersionShowsThreeOneUnlessFourAndStoresFourOnlyForThreeOneOne)
{
    const struct
    {
        std::optional<int32_t> stored;
        int shown;
    } cases[] = {{std::nullopt, 0}, {3, 0}, {4, 1}, {5, 0}};
    for (const auto& c : cases)
    {
        // The cases run in order on one store, and the nullopt case sets nothing, so it must come
        // first while the key is still absent.
        if (c.stored)
            m_store.SetI32("MQTT.VersionNumber", *c.stored);
        Open(m_general);
        EXPECT_EQ(m_general.Selection(General::ID_VERSION), c.shown);
        EXPECT_EQ(m_general.Ctl(General::ID_VERSION).items[size_t(c.shown)], c.shown ? "3.1.1" : "3.1");
    }

    // Applying writes 4 for index 1 and 3 for index 0, whatever value was stored before.
    m_store.SetI32("MQTT.VersionNumber", 3);
    Open(m_general);
    m_general.Ctl(General::ID_VERSION).selection = 1;
    ASSERT_TRUE(m_general.OnKillActive(m_host));
    EXPECT_EQ(Integer("MQTT.VersionNumber"), 4);
    m_general.Ctl(General::ID_VERSION).selection = 0;
    ASSERT_TRUE(m_general.OnKillActive(m_host));
    EXPECT_EQ(Integer("MQTT.VersionNumber"), 3);
}

TEST_F(MQTTPagesTest, AbsentKeysShowTheirPageDefaultsAndApplyingStoresThem)
{
    // A ReadQoS of 7 has no list entry, so it shows as index 0, and applying then replaces the 7
    // with 0.
    m_store.SetI32("MQTT.ReadQoS", 7);
    Open(m_general);
    EXPECT_EQ(m_general.Text(General::ID_RESEND_TIMEOUT), "0");
    EXPECT_EQ(m_general.Text(General::ID_MAX_REQUESTS), "50");
    EXPECT_EQ(m_general.Text(General::ID_KEEP_ALIVE), "0");
    EXPECT_EQ(m_general.Selection(General::ID_READ_QOS), 0);
    EXPECT_EQ(m_general.Ctl(General::ID_PASSWORD).kind, EUIControl::Password);

    // Apply writes keys that were never set, such as the version as 3 and the client id as an
    // empty text.
    ASSERT_TRUE(m_general.OnKillActive(m_host));
    EXPECT_EQ(Integer("MQTT.ResendSubscripionTimeout"), 0);
    EXPECT_EQ(Integer("MQTT.MaxRequests"), 50);
    EXPECT_EQ(Integer("MQTT.ReadQoS"), 0);
    EXPECT_EQ(Integer("MQTT.VersionNumber"), 3);
    EXPECT_EQ(Text("MQTT.ClientID"), "");
    EXPECT_EQ(Integer("MQTT.UseVeloraAgent"), 0);
}

TEST_F(MQTTPagesTest, GeneralFieldsRoundTrip)
{
    m_store.SetText("MQTT.User", "operator");
    m_store.SetText("MQTT.AgentKeywords", "velora;agent");
    m_store.SetI32("MQTT.UseMosquittoDynSec", 1);
    m_store.SetI32("MQTT.ReadQoS", 2);
    Open(m_general);
    EXPECT_EQ(m_general.Text(General::ID_USER), "operator");
    EXPECT_TRUE(m_general.Checked(General::ID_DYNSEC));
    EXPECT_EQ(m_general.Selection(General::ID_READ_QOS), 2);

    // The edits go straight into control fields with no OnCommand, because only OnKillActive reads
    // them back.
    m_general.Ctl(General::ID_CLIENT_ID).text = "scada-1";
    m_general.Ctl(General::ID_KEEP_ALIVE).text = "30";
    m_general.Ctl(General::ID_USE_SESSION).checked = true;
    ASSERT_TRUE(m_general.OnKillActive(m_host));
    EXPECT_EQ(Text("MQTT.ClientID"), "scada-1");
    EXPECT_EQ(Integer("MQTT.KeepAlive"), 30);
    EXPECT_EQ(Integer("MQTT.UseSession"), 1);
    // Keys that the edits did not touch keep their stored values through apply.
    EXPECT_EQ(Text("MQTT.AgentKeywords"), "velora;agent");
    EXPECT_EQ(Integer("MQTT.ReadQoS"), 2);
}

TEST_F(MQTTPagesTest, NoControlEnablesAnother)
{
    // Every check box on both pages is toggled through Click, which runs OnCommand. All controls
    // must still be enabled afterwards, so neither MQTT page ties enabling to a check box.
    for (CUIPage* page : {static_cast<CUIPage*>(&m_general), static_cast<CUIPage*>(&m_publish)})
    {
        Open(*page);
        for (const SUIControl& control : page->Controls())
        {
            if (control.kind == EUIControl::Check)
                Click(*page, control.id);
        }
        for (const SUIControl& control : page->Controls())
            EXPECT_TRUE(control.enabled) << page->Caption() << " " << control.id;
    }
}

TEST_F(MQTTPagesTest, HiddenRateIsWrittenOnApply)
{
    // The rate control is hidden, and labels whose buddy is the rate control are hidden with it.
    m_store.SetI32("MQTT.PublishRate", 250);
    Open(m_publish);
    EXPECT_FALSE(m_publish.Visible(Publish::ID_RATE));
    for (const SUIControl& control : m_publish.Controls())
    {
        if (control.buddy == Publish::ID_RATE)
        {
            EXPECT_FALSE(control.visible) << control.caption;
        }
    }
    // The key is reset to 0 after Open, so the 250 read back after apply can only come from the
    // hidden control's loaded value.
    m_store.SetI32("MQTT.PublishRate", 0);
    ASSERT_TRUE(m_publish.OnKillActive(m_host));
    EXPECT_EQ(Integer("MQTT.PublishRate"), 250);
}

TEST_F(MQTTPagesTest, PublishFieldsRoundTripWithARealDeadband)
{
    // A QoS of -1 has no list entry and shows as index 0.
    m_store.SetI32("MQTT.PublishQoS", -1);
    Open(m_publish);
    EXPECT_EQ(m_publish.Selection(Publish::ID_QOS), 0);
    EXPECT_EQ(m_publish.Text(Publish::ID_DEADBAND), "0");

    // A deadband of "x" is refused with a single message, and the deadband key stays absent.
    m_publish.Ctl(Publish::ID_DEADBAND).text = "x";
    EXPECT_FALSE(m_publish.OnKillActive(m_host));
    ASSERT_EQ(m_host.messages.size(), 1u);
    EXPECT_EQ(m_host.messages[0].text, "Please enter a number.");
    EXPECT_FALSE(Has("MQTT.WriteDeadBand"));

    m_publish.Ctl(Publish::ID_DEADBAND).text = "2.5";
    m_publish.Ctl(Publish::ID_QOS).selection = 1;
    m_publish.Ctl(Publish::ID_HAS_WILL).checked = true;
    m_publish.Ctl(Publish::ID_WILL_TOPIC).text = "plant/state";
    m_publish.Ctl(Publish::ID_WILL_MESSAGE).text = "offline";
    ASSERT_TRUE(m_publish.OnKillActive(m_host));
    // The deadband is stored as a real; Real returns -1 if the key is absent or not a real.
    EXPECT_DOUBLE_EQ(Real("MQTT.WriteDeadBand"), 2.5);
    EXPECT_EQ(Integer("MQTT.PublishQoS"), 1);
    EXPECT_EQ(Integer("MQTT.HasWill"), 1);
    EXPECT_EQ(Text("MQTT.WillTopic"), "plant/state");
    EXPECT_EQ(Text("MQTT.WillMessage"), "offline");
    // The Retain box was never checked, yet apply still writes 0 for it.
    EXPECT_EQ(Integer("MQTT.Retain"), 0);

    // Reopening formats the stored real 2.5 back as "2.5".
    Open(m_publish);
    EXPECT_EQ(m_publish.Text(Publish::ID_DEADBAND), "2.5");
}

TEST_F(MQTTPagesTest, FactoryMakesGeneralPublishAndTemplatesInThatOrder)
{
    const TIOPtr<CIOFactory> factory = TIOPtr<CIOFactory>::Adopt(CreateDriverFactory(m_globals.Get()));
    ASSERT_TRUE(factory);
    const char* captions[] = {"General", "Publish", "Templates"};
    // Indices 0 to 2 give General, Publish and Templates in that order. Index 3 and a null store
    // both give nullptr.
    for (uint32_t index = 0; index < 3; ++index)
    {
        // unique_ptr owns each created page, which is deleted at the end of each iteration.
        std::unique_ptr<CIOPropertyPage> page(factory->CreatePage(&m_store, index));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(static_cast<CUIPage*>(page.get())->Caption(), captions[index]);
        // Each page keeps the exact store object it was created with.
        EXPECT_EQ(&page->Store(), &m_store);
    }
    EXPECT_EQ(factory->CreatePage(&m_store, 3), nullptr);
    EXPECT_EQ(factory->CreatePage(nullptr, 0), nullptr);
}
} // namespace
