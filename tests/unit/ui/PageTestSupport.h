// A store, and a scripted stand-in for the toolkit that answers the pages' questions and
// records what they showed.
#pragma once
#include "core/ConfigData.h"
#include "core/IOGlobals.h"
#include "ui/UIPage.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

// Supplies a host that records each request a page makes of the UI and answers from values the
// test set beforehand. It also supplies the PageTest fixture, which owns the globals, store and
// host and drives pages the way the dialog does. Questions take answers from the front of the
// answers queue, and an unanswered question fails the test. Choosing a file succeeds only when
// chosenFile is set. RunDialog initialises the dialog with a fresh inner host and lets onDialog
// act as the user. The fixture helpers read keys under the store's lock and return marker values
// when a key is absent or of another type.
class CScriptedHost : public IUIPageHost
{
public:
    struct SShown
    {
        std::string title;
        std::string text;
    };

    bool AskYesNo(const std::string& title, const std::string& text) override
    {
        questions.push_back({title, text});
        // With the queue empty, a failure is recorded but the test continues, and the page gets
        // No.
        if (answers.empty())
        {
            ADD_FAILURE() << "unexpected question: " << text;
            return false;
        }
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void ShowMessage(const std::string& title, const std::string& text) override
    {
        messages.push_back({title, text});
    }
    bool ChooseFile(const std::string& filter, const std::string& extension, std::string& path) override
    {
        chooserFilter = filter;
        chooserExtension = extension;
        // The incoming path is kept as the chooser's start before it is overwritten with the
        // chosen file.
        chooserStart = path;
        if (!chosenFile)
            return false;
        path = *chosenFile;
        return true;
    }
    bool RunDialog(CUIPage& dialog) override
    {
        // The id is recorded even without onDialog; in that case the dialog is never initialised
        // and reports not accepted.
        dialogs.push_back(dialog.DialogId());
        if (!onDialog)
            return false;
        // A separate host keeps the dialog's messages and EndDialog call in inner, apart from this
        // host's lists.
        CScriptedHost inner;
        dialog.OnInitDialog(inner);
        return onDialog(dialog, inner);
    }
    // ended stays empty until a page calls EndDialog, so tests can tell "never closed" from
    // "closed with false".
    void EndDialog(bool accepted) override { ended = accepted; }

    std::deque<bool> answers;
    std::vector<SShown> questions;
    std::vector<SShown> messages;
    std::optional<std::string> chosenFile;
    std::string chooserFilter, chooserExtension, chooserStart;
    // Plays the user in a modal dialog; its result is the dialog's.
    std::function<bool(CUIPage& dialog, CScriptedHost& inner)> onDialog;
    std::vector<int> dialogs;
    std::optional<bool> ended;
};

class PageTest : public testing::Test
{
protected:
    // m_globals is declared before m_store, so the globals exist when the store is built from
    // them; reordering these members would break that.
    PageTest()
        : m_globals(TIOPtr<CIOGlobals>::Adopt(CIOGlobals::Create(nullptr, "MQTT"))), m_store(m_globals.Get())
    {
    }

    // Shows `page` the way the dialog does when it becomes the visible one.
    void Open(CUIPage& page)
    {
        page.OnInitDialog(m_host);
        page.OnSetActive(m_host);
    }
    void Click(CUIPage& page, int id)
    {
        // The check state flips before OnCommand, as a user's click would have changed it before
        // the page is notified.
        page.Ctl(id).checked = !page.Ctl(id).checked;
        page.OnCommand(id, m_host);
    }
    void Select(CUIPage& page, int id, int selection)
    {
        page.Ctl(id).selection = selection;
        page.OnCommand(id, m_host);
    }

    bool Has(const char* key)
    {
        CLockGuard guard(m_store.Lock());
        return m_store.Find(key) != nullptr;
    }
    int32_t Integer(const char* key) { return m_store.GetInteger(key); }
    std::string Text(const char* key)
    {
        CLockGuard guard(m_store.Lock());
        const HVALUE value = m_store.Find(key);
        const char* text = nullptr;
        // "<not a text>" keeps an absent or non-text key apart from a stored empty text.
        return value != nullptr && hvGetText(value, &text) && text != nullptr ? text : "<not a text>";
    }
    double Real(const char* key)
    {
        CLockGuard guard(m_store.Lock());
        const HVALUE value = m_store.Find(key);
        double real = -1;
        // Returns -1 when the key is absent or does not hold a real.
        return value != nullptr && hvGetR64(value, &real) ? real : -1;
    }

    TIOPtr<CIOGlobals> m_globals;
    CConfigData m_store;
    CScriptedHost m_host;
};
