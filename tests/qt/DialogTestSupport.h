// Playing the user in the configuration dialog: the dialog is modal, so each step is queued
// on the event loop before the call that blocks in it.
#pragma once
#include "lib/DriverLibrary.h"
#include "lib/HostSettings.h"
#include "lib/HostValue.h"
#include "support/TestHelpers.h"

#include <QApplication>
#include <QDialog>
#include <QTabWidget>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

// Runs `play` on the dialog that is modal once the event loop turns, so the test can act
// while the driver's call is blocked in that dialog.
inline void WhenModal(std::function<void(QDialog&)> play)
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

inline void ShowTab(QDialog& dialog, ETab tab)
{
    auto* tabs = dialog.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    tabs->setCurrentIndex(tab);
    ASSERT_EQ(tabs->currentIndex(), tab);
}

// MQTT.so loaded as a host loads it, with a settings value holding a new driver's defaults.
class DialogTest : public testing::Test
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

    // Replaces the settings by the driver's defaults merged with the JSON `settings`.
    void Configure(const char* settings)
    {
        CHostSettings merged = Stored();
        std::string error;
        ASSERT_TRUE(merged.MergeJsonText(settings, error)) << error;
        merged.SortByName();
        ASSERT_TRUE(merged.ToStored(m_settings.Get()));
        m_library.SetSettingsHandle(m_settings.Get());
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
