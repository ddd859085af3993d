// Pictures of every page and modal dialog for the README and for review: runs only when
// DRAVO_SCREENSHOT_DIR names a folder (scripts/screenshots.sh sets it and runs this under
// Xvfb), and writes one PNG per page there.
#include "DialogTestSupport.h"

#include <QCheckBox>
#include <QPixmap>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdlib>

namespace
{
// Captures every page and nested dialog of the configuration dialog with sample settings.
// Configure merges this JSON into a new driver's defaults before the dialog opens. One queued step
// then shows each of the five tabs, saves a grab of each, and opens the dialog behind button 50218
// and the template editor. Each of these is caught by a WhenModal handler queued before the click
// that opens it. Finally the step rejects, so DriverDialog returns -1. The two entries under
// "templates" keep the templates list from being empty, which the step asserts before it opens the
// editor.
constexpr const char* SAMPLE_SETTINGS = R"({
  "MQTT.ClientID": "scada-plant-1",
  "MQTT.User": "operator",
  "MQTT.Password": "secret",
  "MQTT.HasWill": 1,
  "MQTT.WillTopic": "plant/scada/state",
  "MQTT.WillMessage": "offline",
  "IO.Ethernet.MainIP": "broker.plant.local",
  "IO.Ethernet.BackupEnable": 1,
  "IO.Ethernet.BackupIP": "10.0.0.12",
  "IO.Ethernet.BackupPort": 1883,
  "IO.Ethernet.UseSSL": 1,
  "IO.Ethernet.SSLCAPath": "certs/plant-ca.crt",
  "IO.Ethernet.SSLVerifyPeer": 1,
  "IO.Log.Enable": 1,
  "templates": {
    "meter": {"type": "JSON", "text": {"value": "K7VAL", "time": "TS_UNIX", "quality": "QL_OPC"}},
    "line": {"type": "CSV", "text": "K7VAL;TS_UNIX;QL_BOOL"}
  }
})";

class ScreenshotTest : public DialogTest
{
protected:
    // Builds the file path from the folder variable; the test calls this only after checking that
    // the variable is set and not empty.
    static void Save(QWidget& window, const QString& name)
    {
        const QString path =
            QString::fromLocal8Bit(std::getenv("DRAVO_SCREENSHOT_DIR")) + "/" + name + ".png";
        // grab renders the widget into a pixmap, even on the offscreen platform; a failed save
        // reports the path it tried.
        EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
    }
};

TEST_F(ScreenshotTest, EveryPageAndDialog)
{
    const char* folder = std::getenv("DRAVO_SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0')
        GTEST_SKIP() << "DRAVO_SCREENSHOT_DIR is not set";
    Configure(SAMPLE_SETTINGS);

    WhenModal(
        [](QDialog& sheet)
        {
            // Each tab index is paired with a file name; the numeric prefixes keep the files in
            // page order.
            const struct
            {
                ETab tab;
                const char* name;
            } pages[] = {{TAB_GENERAL, "1-general"},
                         {TAB_PUBLISH, "2-publish"},
                         {TAB_TEMPLATES, "3-templates"},
                         {TAB_SETUP, "4-setup"},
                         {TAB_ETHERNET, "5-ethernet"}};
            for (const auto& page : pages)
            {
                ShowTab(sheet, page.tab);
                Save(sheet, page.name);
            }

            // This handler must be queued before clicking 50218, because that click blocks in the
            // SSL dialog until the handler rejects it.
            WhenModal(
                [](QDialog& ssl)
                {
                    Save(ssl, "6-ssl-settings");
                    ssl.reject();
                });
            Control<QPushButton>(sheet, 50218)->click();

            ShowTab(sheet, TAB_TEMPLATES);
            auto* list = Control<QTreeWidget>(sheet, 1013);
            ASSERT_GT(list->topLevelItemCount(), 0);
            // A selected row is needed before 1010 opens the editor, so the first template is
            // chosen.
            list->setCurrentItem(list->topLevelItem(0));
            WhenModal(
                [](QDialog& editor)
                {
                    Save(editor, "7-template-editor");
                    editor.reject();
                });
            Control<QPushButton>(sheet, 1010)->click();
            sheet.reject();
        });
    EXPECT_EQ(m_library.DriverDialog(nullptr), -1);
}
} // namespace
