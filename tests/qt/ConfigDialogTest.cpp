// The configuration dialog as a host opens it: MQTT.so loaded with dlopen, drvDriverDialog
// on a settings value, the user played through the widgets of the dialog module, and the
// settings value read back.
#include "lib/DriverLibrary.h"
#include "lib/HostSettings.h"
#include "lib/HostValue.h"
#include "support/TestHelpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <gtest/gtest.h>

namespace
{
// Runs `play` on the dialog that is modal once the event loop turns, so the test can act
// while the driver's call is blocked in that dialog.
void WhenModal(std::function<void(QDialog&)> play)
{
    QTimer::singleShot(0, qApp,
                       [play]
                       {
                           auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                           if (dialog == nullptr)
                           {
                               ADD_FAILURE() << "no modal dialog";
                               return;
                           }
                           play(*dialog);
                           // A failed expectation must not leave the driver's call blocked.
                           if (dialog->isVisible())
                           {
                               ADD_FAILURE() << "dialog left open: " << dialog->objectName().toStdString();
                               dialog->reject();
                           }
                       });
}

template <class Widget> Widget* Control(QWidget& dialog, int id)
{
    auto* widget = dialog.findChild<Widget*>(QStringLiteral("ctl%1").arg(id));
    EXPECT_NE(widget, nullptr) << "control " << id;
    return widget;
}

// Tab positions: the driver's pages, then the framework's.
enum ETab
{
    TAB_GENERAL = 0,
    TAB_PUBLISH = 1,
    TAB_TEMPLATES = 2,
    TAB_SETUP = 3,
    TAB_ETHERNET = 4,
};

void ShowTab(QDialog& dialog, ETab tab)
{
    auto* tabs = dialog.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    tabs->setCurrentIndex(tab);
    ASSERT_EQ(tabs->currentIndex(), tab);
}

class ConfigDialogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_library.Load(BinDir() + "/MQTT.so", error)) << error;
        m_library.SetSettingsHandle(m_settings.Get()); // an empty value receives the defaults
    }
    void TearDown() override
    {
        m_library.SetSettingsHandle(nullptr);
        m_library.Unload();
    }

    CHostSettings Stored()
    {
        CHostSettings settings;
        std::string error;
        EXPECT_TRUE(settings.FromStored(m_settings.Get(), error)) << error;
        return settings;
    }
    int32_t Integer(const CHostSettings& settings, const char* key)
    {
        int32_t value = -1;
        const HVALUE found = settings.Find(key);
        EXPECT_TRUE(found != nullptr && hvGetI32(found, &value)) << key;
        return value;
    }
    std::string Text(const CHostSettings& settings, const char* key)
    {
        const char* text = nullptr;
        const HVALUE found = settings.Find(key);
        EXPECT_TRUE(found != nullptr && hvGetText(found, &text)) << key;
        return text != nullptr ? text : "";
    }

    CDriverLibrary m_library;
    CHostValue m_settings;
};

TEST_F(ConfigDialogTest, OkHandsBackTheChangedControls)
{
    WhenModal(
        [](QDialog& dialog)
        {
            EXPECT_EQ(dialog.windowTitle(), "Driver MQTT v1.0.30 (Dravo v2.0.125)");
            QTest::keyClicks(Control<QLineEdit>(dialog, 1002), "scada-7");
            auto* version = Control<QComboBox>(dialog, 1018);
            EXPECT_EQ(version->currentText(), "3.1.1");
            QTest::keyClick(version, Qt::Key_Up);
            EXPECT_EQ(version->currentText(), "3.1");

            ShowTab(dialog, TAB_SETUP);
            EXPECT_TRUE(Control<QCheckBox>(dialog, 50145)->isChecked()); // a new driver retries
            EXPECT_FALSE(Control<QLineEdit>(dialog, 50152)->isEnabled());
            Control<QCheckBox>(dialog, 50150)->click();
            EXPECT_TRUE(Control<QLineEdit>(dialog, 50152)->isEnabled());

            ShowTab(dialog, TAB_ETHERNET);
            EXPECT_EQ(Control<QLineEdit>(dialog, 50126)->text(), "1883");
            EXPECT_EQ(Control<QLineEdit>(dialog, 50138)->text(), "4000");
            EXPECT_FALSE(Control<QLineEdit>(dialog, 50138)->isEnabled());
            Control<QCheckBox>(dialog, 50135)->click();
            EXPECT_TRUE(Control<QLineEdit>(dialog, 50138)->isEnabled());
            Control<QLineEdit>(dialog, 50122)->clear();
            QTest::keyClicks(Control<QLineEdit>(dialog, 50122), "broker.local");

            Control<QPushButton>(dialog, 1)->click();
        });
    EXPECT_EQ(m_library.DriverDialog(nullptr), 1);

    const CHostSettings stored = Stored();
    EXPECT_EQ(Text(stored, "MQTT.ClientID"), "scada-7");
    EXPECT_EQ(Integer(stored, "MQTT.VersionNumber"), 3);
    EXPECT_EQ(Integer(stored, "IO.GiveUpEnable"), 1);
    EXPECT_EQ(Integer(stored, "IO.GiveUpTries"), 1);
    EXPECT_EQ(Integer(stored, "IO.RecoverPeriodSec"), 20);
    EXPECT_EQ(Integer(stored, "IO.Ethernet.PingEnable"), 1);
    EXPECT_EQ(Integer(stored, "IO.Ethernet.PingTimeoutMs"), 4000);
    EXPECT_EQ(Text(stored, "IO.Ethernet.MainIP"), "broker.local");
    EXPECT_EQ(Integer(stored, "IO.Ethernet.MainPort"), 1883);
}

TEST_F(ConfigDialogTest, CancelChangesNothing)
{
    const std::string before = Stored().ToJsonText();
    WhenModal(
        [](QDialog& dialog)
        {
            QTest::keyClicks(Control<QLineEdit>(dialog, 1002), "changed");
            ShowTab(dialog, TAB_SETUP); // the General page stores into the driver's store
            Control<QCheckBox>(dialog, 50100)->click();
            Control<QPushButton>(dialog, 2)->click();
        });
    EXPECT_EQ(m_library.DriverDialog(nullptr), -1);
    EXPECT_EQ(Stored().ToJsonText(), before);
}

TEST_F(ConfigDialogTest, ARefusedValueKeepsTheUserOnItsPage)
{
    WhenModal(
        [](QDialog& dialog)
        {
            ShowTab(dialog, TAB_ETHERNET);
            auto* port = Control<QLineEdit>(dialog, 50126);
            port->clear();
            QTest::keyClicks(port, "70000");
            // The range message is modal too; it is read and closed once it shows.
            QString message;
            QTimer::singleShot(0, qApp,
                               [&message]
                               {
                                   auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                                   ASSERT_NE(box, nullptr);
                                   message = box->text();
                                   box->accept();
                               });
            auto* tabs = dialog.findChild<QTabWidget*>();
            tabs->setCurrentIndex(TAB_SETUP);
            EXPECT_EQ(message, "Please enter an integer between 0 and 65535.");
            EXPECT_EQ(tabs->currentIndex(), TAB_ETHERNET);
            dialog.reject();
        });
    EXPECT_EQ(m_library.DriverDialog(nullptr), -1);
}

TEST_F(ConfigDialogTest, TemplateEditorTakesATabAndSavesWithOk)
{
    WhenModal(
        [](QDialog& dialog)
        {
            ShowTab(dialog, TAB_TEMPLATES);
            QTest::keyClicks(Control<QLineEdit>(dialog, 1016), "meter");
            Control<QPushButton>(dialog, 1007)->click();
            auto* list = Control<QTreeWidget>(dialog, 1013);
            ASSERT_EQ(list->topLevelItemCount(), 1);
            EXPECT_EQ(list->topLevelItem(0)->text(1), "JSON");
            list->setCurrentItem(list->topLevelItem(0));
            ASSERT_TRUE(Control<QPushButton>(dialog, 1010)->isEnabled());

            WhenModal(
                [](QDialog& editor)
                {
                    EXPECT_EQ(editor.windowTitle(), "Driver MQTT - Edit Template: meter");
                    auto* text = Control<QPlainTextEdit>(editor, 1017);
                    QTest::keyClicks(text, "{");
                    QTest::keyClick(text, Qt::Key_Tab);
                    QTest::keyClicks(text, "\"v\":\"K7VAL\"}");
                    Control<QPushButton>(editor, 1028)->click();
                });
            Control<QPushButton>(dialog, 1010)->click();
            Control<QPushButton>(dialog, 1)->click();
        });
    EXPECT_EQ(m_library.DriverDialog(nullptr), 1);

    const CHostSettings stored = Stored();
    EXPECT_EQ(Integer(stored, "MQTT.TemplateCount"), 1);
    EXPECT_EQ(Text(stored, "MQTT.TemplateName[0]"), "meter");
    EXPECT_EQ(Text(stored, "MQTT.TemplateFormat[0]"), "{\t\"v\":\"K7VAL\"}");
}
} // namespace

int main(int argc, char** argv)
{
    // No display is needed: the widgets render offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
