// The configuration dialog as a host opens it: MQTT.so loaded with dlopen, drvDriverDialog
// on a settings value, the user played through the widgets of the dialog module, and the
// settings value read back.
#include "DialogTestSupport.h"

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
// Drives the driver's configuration dialog as a user would, through the DialogTest fixture. Each
// test queues its steps with WhenModal and then calls DriverDialog, which blocks in the modal
// dialog until a queued step presses OK (control 1) or Cancel (control 2). A step that opens
// another modal window, such as the range message or the template editor, first queues a handler
// for that window. Results are checked twice: DriverDialog returns 1 after OK and -1 after a
// cancel or reject, and Stored reads the settings value back.
TEST_F(DialogTest, OkHandsBackTheChangedControls)
{
    WhenModal(
        [](QDialog& dialog)
        {
            EXPECT_EQ(dialog.windowTitle(), "Driver MQTT v1.0.30 (Dravo v2.0.125)");
            QTest::keyClicks(Control<QLineEdit>(dialog, 1002), "scada-7");
            auto* version = Control<QComboBox>(dialog, 1018);
            EXPECT_EQ(version->currentText(), "3.1.1");
            // Key_Up selects the entry above, so "3.1.1" becomes "3.1"; after OK this is stored as
            // MQTT.VersionNumber 3.
            QTest::keyClick(version, Qt::Key_Up);
            EXPECT_EQ(version->currentText(), "3.1");

            ShowTab(dialog, TAB_SETUP);
            EXPECT_TRUE(Control<QCheckBox>(dialog, 50145)->isChecked()); // a new driver retries
            // 50152 starts disabled and is enabled by clicking 50150, so the dependency between
            // the two controls is checked before the change is stored.
            EXPECT_FALSE(Control<QLineEdit>(dialog, 50152)->isEnabled());
            Control<QCheckBox>(dialog, 50150)->click();
            EXPECT_TRUE(Control<QLineEdit>(dialog, 50152)->isEnabled());

            ShowTab(dialog, TAB_ETHERNET);
            EXPECT_EQ(Control<QLineEdit>(dialog, 50126)->text(), "1883");
            EXPECT_EQ(Control<QLineEdit>(dialog, 50138)->text(), "4000");
            EXPECT_FALSE(Control<QLineEdit>(dialog, 50138)->isEnabled());
            Control<QCheckBox>(dialog, 50135)->click();
            EXPECT_TRUE(Control<QLineEdit>(dialog, 50138)->isEnabled());
            // keyClicks appends to existing text, so the field is cleared first to replace the
            // default value instead of extending it.
            Control<QLineEdit>(dialog, 50122)->clear();
            QTest::keyClicks(Control<QLineEdit>(dialog, 50122), "broker.local");

            Control<QPushButton>(dialog, 1)->click();
        });
    // This call returns only after the queued step has clicked OK, which yields 1.
    EXPECT_EQ(m_library.DriverDialog(nullptr), 1);

    const CHostSettings stored = Stored();
    EXPECT_EQ(Text(stored, "MQTT.ClientID"), "scada-7");
    EXPECT_EQ(Integer(stored, "MQTT.VersionNumber"), 3);
    EXPECT_EQ(Integer(stored, "IO.GiveUpEnable"), 1);
    EXPECT_EQ(Integer(stored, "IO.GiveUpTries"), 1);
    // GiveUpTries and RecoverPeriodSec are not touched by the steps, so their expected values come
    // from a new driver's defaults.
    EXPECT_EQ(Integer(stored, "IO.RecoverPeriodSec"), 20);
    EXPECT_EQ(Integer(stored, "IO.Ethernet.PingEnable"), 1);
    EXPECT_EQ(Integer(stored, "IO.Ethernet.PingTimeoutMs"), 4000);
    EXPECT_EQ(Text(stored, "IO.Ethernet.MainIP"), "broker.local");
    // 1883 is the text that 50126 showed on the Ethernet page, now read back as the stored port.
    EXPECT_EQ(Integer(stored, "IO.Ethernet.MainPort"), 1883);
}

TEST_F(DialogTest, CancelChangesNothing)
{
    // The whole store is compared as JSON text, so a change to any key, including the General
    // page's checkbox 50100, makes the test fail.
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

TEST_F(DialogTest, ARefusedValueKeepsTheUserOnItsPage)
{
    WhenModal(
        [](QDialog& dialog)
        {
            ShowTab(dialog, TAB_ETHERNET);
            auto* port = Control<QLineEdit>(dialog, 50126);
            port->clear();
            // 70000 is above the upper bound of 65535 named in the expected message.
            QTest::keyClicks(port, "70000");
            // The range message is modal too; it is read and closed once it shows.
            QString message;
            // The timer is queued before the tab change because leaving the page opens the message
            // box modally and blocks; the timer then runs inside that box's event loop. ASSERT_NE
            // leaves only this lambda.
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
            // The refused value keeps the tab index on the Ethernet page, even though index
            // TAB_SETUP was requested.
            EXPECT_EQ(tabs->currentIndex(), TAB_ETHERNET);
            // Rejecting closes the dialog so that WhenModal does not report it as left open, and
            // DriverDialog returns -1.
            dialog.reject();
        });
    EXPECT_EQ(m_library.DriverDialog(nullptr), -1);
}

TEST_F(DialogTest, TemplateEditorTakesATabAndSavesWithOk)
{
    WhenModal(
        [](QDialog& dialog)
        {
            ShowTab(dialog, TAB_TEMPLATES);
            QTest::keyClicks(Control<QLineEdit>(dialog, 1016), "meter");
            // Clicking 1007 adds a template named after the text in 1016; column 1 of its row
            // holds the format, "JSON".
            Control<QPushButton>(dialog, 1007)->click();
            auto* list = Control<QTreeWidget>(dialog, 1013);
            ASSERT_EQ(list->topLevelItemCount(), 1);
            EXPECT_EQ(list->topLevelItem(0)->text(1), "JSON");
            list->setCurrentItem(list->topLevelItem(0));
            ASSERT_TRUE(Control<QPushButton>(dialog, 1010)->isEnabled());

            // The handler is queued before clicking 1010, because that click opens the editor
            // modally and does not return until the editor closes.
            WhenModal(
                [](QDialog& editor)
                {
                    EXPECT_EQ(editor.windowTitle(), "Driver MQTT - Edit Template: meter");
                    auto* text = Control<QPlainTextEdit>(editor, 1017);
                    QTest::keyClicks(text, "{");
                    // Key_Tab inserts a tab character into the text instead of moving focus, which
                    // is why the stored format contains "\t".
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
    // The edited text reaches the store only after the main dialog's OK, so this checks both the
    // editor's button 1028 and the later save.
    EXPECT_EQ(Text(stored, "MQTT.TemplateFormat[0]"), "{\t\"v\":\"K7VAL\"}");
}
} // namespace
