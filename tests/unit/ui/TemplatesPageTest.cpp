// The "Templates" page and the template editor.
#include "ui/TemplatesPage.h"

#include "PageTestSupport.h"

#include <algorithm>

namespace
{
using Page = CTemplatesPage;
using Editor = CTemplateEditor;

// Tests the Templates page and the modal template editor. Templates live in the store as indexed
// keys for name, format text and type, plus a count; StoreTemplates and StoredNames write and read
// that layout directly. Adding and deleting rewrite the stored list at once. Text edited in the
// editor stays in the page's Entries until OnKillActive writes it. The editor is bound to one
// STemplateEntry and changes that entry's text only when Save passes the syntax check. It then
// closes through the host's EndDialog.
class TemplatesPageTest : public PageTest
{
protected:
    // Indices start at 0, and the count is written after the entries it covers.
    void StoreTemplates(const std::vector<STemplateEntry>& entries)
    {
        for (size_t i = 0; i < entries.size(); ++i)
        {
            const std::string n = std::to_string(i);
            m_store.SetText("MQTT.TemplateName[" + n + "]", entries[i].name.c_str());
            m_store.SetText("MQTT.TemplateFormat[" + n + "]", entries[i].text.c_str());
            m_store.SetI32("MQTT.TemplateType[" + n + "]", entries[i].format);
        }
        m_store.SetI32("MQTT.TemplateCount", int32_t(entries.size()));
    }
    std::vector<std::string> StoredNames()
    {
        std::vector<std::string> names;
        for (int32_t i = 0; i < Integer("MQTT.TemplateCount"); ++i)
            names.push_back(Text(("MQTT.TemplateName[" + std::to_string(i) + "]").c_str()));
        return names;
    }
    // Fills the name and format controls, then sends ID_ADD as a button press would.
    void AddNamed(const std::string& name, int format)
    {
        m_page.Ctl(Page::ID_NAME).text = name;
        m_page.Ctl(Page::ID_FORMAT).selection = format;
        m_page.OnCommand(Page::ID_ADD, m_host);
    }

    Page m_page{m_globals.Get(), m_store};
};

TEST_F(TemplatesPageTest, LoadsTheListAndShowsASelectedEntry)
{
    StoreTemplates({{"meter", "{}", 0}, {"line", "a;b", 2}});
    m_store.SetI32("MQTT.ApplyLocalTZ", 1);
    Open(m_page);
    const SUIControl& list = m_page.Ctl(Page::ID_LIST);
    // items hold the column headers. Each row shows a name and a format label, where type 0 shows
    // JSON and type 2 shows CSV.
    EXPECT_EQ(list.items, (std::vector<std::string>{"Template Name", "Format"}));
    EXPECT_EQ(list.columnWidths, (std::vector<int>{200, 100}));
    EXPECT_EQ(list.rows, (std::vector<std::vector<std::string>>{{"meter", "JSON"}, {"line", "CSV"}}));
    EXPECT_TRUE(m_page.Checked(Page::ID_APPLY_LOCAL_TZ));
    // Edit and Delete stay disabled until a row is selected.
    EXPECT_FALSE(m_page.Enabled(Page::ID_EDIT));
    EXPECT_FALSE(m_page.Enabled(Page::ID_DELETE));

    Select(m_page, Page::ID_LIST, 1);
    EXPECT_EQ(m_page.Text(Page::ID_NAME), "line");
    EXPECT_EQ(m_page.Selection(Page::ID_FORMAT), 2);
    EXPECT_TRUE(m_page.Enabled(Page::ID_EDIT));
}

TEST_F(TemplatesPageTest, AddIgnoresAnEmptyNameAndOneThatDiffersOnlyInCase)
{
    StoreTemplates({{"meter", "{}", 0}});
    Open(m_page);
    // "Meter" matches the existing "meter" ignoring case, and the empty name is skipped, so
    // neither is added.
    AddNamed("Meter", 1);
    AddNamed("", 1);
    EXPECT_EQ(m_page.Entries().size(), 1u);

    AddNamed("flow", 1);
    // Format -1 is stored as type 0 and shown as JSON. New templates get empty text, and adding
    // also stores the unchecked local-time box as 0.
    AddNamed("level", -1);
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"meter", "flow", "level"}));
    EXPECT_EQ(Integer("MQTT.TemplateType[1]"), 1);
    EXPECT_EQ(Integer("MQTT.TemplateType[2]"), 0);
    EXPECT_EQ(Text("MQTT.TemplateFormat[1]"), "");
    EXPECT_EQ(Integer("MQTT.ApplyLocalTZ"), 0);
    EXPECT_EQ(m_page.Ctl(Page::ID_LIST).rows.back(), (std::vector<std::string>{"level", "JSON"}));
}

TEST_F(TemplatesPageTest, DeleteAsksOnlyForATemplateWithText)
{
    StoreTemplates({{"empty", "", 0}, {"full", "{}", 0}, {"last", "x", 1}});
    Open(m_page);

    // "empty" has no text, so it is deleted without a question, and index 0 stays selected, now on
    // "full".
    Select(m_page, Page::ID_LIST, 0);
    m_page.OnCommand(Page::ID_DELETE, m_host);
    EXPECT_TRUE(m_host.questions.empty());
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"full", "last"}));
    EXPECT_EQ(m_page.Selection(Page::ID_LIST), 0);

    // Answering No to the question about a non-empty template keeps both entries.
    m_host.answers = {false};
    m_page.OnCommand(Page::ID_DELETE, m_host);
    ASSERT_EQ(m_host.questions.size(), 1u);
    EXPECT_EQ(m_host.questions[0].text,
              "The template full is not empty.\nAre you sure you want to delete it?");
    EXPECT_EQ(m_page.Entries().size(), 2u);

    // Removing the last row selects the one before it.
    Select(m_page, Page::ID_LIST, 1);
    m_host.answers = {true};
    m_page.OnCommand(Page::ID_DELETE, m_host);
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"full"}));
    EXPECT_EQ(m_page.Selection(Page::ID_LIST), 0);
    EXPECT_EQ(m_page.Text(Page::ID_NAME), "last");

    m_host.answers = {true};
    // Deleting the only row stores a count of 0, clears the name and disables Delete.
    m_page.OnCommand(Page::ID_DELETE, m_host);
    EXPECT_EQ(Integer("MQTT.TemplateCount"), 0);
    EXPECT_EQ(m_page.Text(Page::ID_NAME), "");
    EXPECT_FALSE(m_page.Enabled(Page::ID_DELETE));
}

TEST_F(TemplatesPageTest, EditedTextIsStoredWhenThePageIsLeft)
{
    StoreTemplates({{"meter", "", 0}});
    Open(m_page);
    Select(m_page, Page::ID_LIST, 0);
    // Plays the user: it checks the captions, replaces the text and presses Save. It returns true
    // only if Save ended the dialog as accepted.
    m_host.onDialog = [](CUIPage& dialog, CScriptedHost& inner)
    {
        EXPECT_EQ(dialog.Caption(), "Driver MQTT - Edit Template: meter");
        EXPECT_EQ(dialog.Ctl(Editor::ID_NAME).caption, "Template: meter");
        EXPECT_EQ(dialog.Ctl(Editor::ID_FORMAT).caption, "Format: JSON");
        EXPECT_EQ(dialog.Ctl(Editor::ID_TEXT).kind, EUIControl::TextBlock);
        dialog.Ctl(Editor::ID_TEXT).text = "{\"v\":\"K7VAL\"}";
        dialog.OnCommand(Editor::ID_SAVE, inner);
        return inner.ended.value_or(false);
    };
    m_page.OnCommand(Page::ID_EDIT, m_host);
    EXPECT_EQ(m_page.Entries()[0].text, "{\"v\":\"K7VAL\"}");
    // The edit reaches Entries at once but is not in the store until the page is left.
    EXPECT_EQ(Text("MQTT.TemplateFormat[0]"), "");
    ASSERT_TRUE(m_page.OnKillActive(m_host));
    EXPECT_EQ(Text("MQTT.TemplateFormat[0]"), "{\"v\":\"K7VAL\"}");
}

TEST_F(TemplatesPageTest, EditorSavesOnlyWhatTheSyntaxCheckAccepts)
{
    // For format 0, keywords must sit inside quotes, so an unquoted K7VAL and empty text are
    // rejected. The format 1 and 2 texts shown are accepted.
    const struct
    {
        const char* text;
        int format;
        bool saved;
    } cases[] = {
        {R"([Repeat_K7VAL{"v":"K7VAL"}])", 0, true},
        {R"({"v":"K7VAL","t":"TS_UNIX"})", 0, true},
        {R"({"v":K7VAL})", 0, false},
        {"", 0, false},
        {"<a><b>K7VAL</a>", 1, true},
        {"K7VAL;;\"", 2, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Each case gets a fresh entry holding "before", so a rejected save shows up as unchanged
        // text.
        STemplateEntry entry{"t", "before", c.format};
        Editor editor(m_globals.Get(), m_store, entry);
        // Each case also gets its own host, so messages and ended start empty.
        CScriptedHost host;
        editor.OnInitDialog(host);
        EXPECT_EQ(editor.Text(Editor::ID_TEXT), "before");
        editor.Ctl(Editor::ID_TEXT).text = c.text;
        editor.OnCommand(Editor::ID_SAVE, host);
        if (c.saved)
        {
            EXPECT_EQ(host.ended, true);
            EXPECT_EQ(entry.text, c.text);
            EXPECT_TRUE(host.messages.empty());
        }
        else
        {
            // A failed check leaves the dialog open: EndDialog is never called.
            EXPECT_FALSE(host.ended.has_value());
            EXPECT_EQ(entry.text, "before");
            ASSERT_EQ(host.messages.size(), 1u);
            EXPECT_EQ(host.messages[0].title, "Warning");
            EXPECT_EQ(host.messages[0].text, "Invalid Template Syntax");
        }
    }
}

TEST_F(TemplatesPageTest, EditorCancelKeepsTheTextAndSyntaxHelpShowsItsLines)
{
    STemplateEntry entry{"t", "before", 0};
    Editor editor(m_globals.Get(), m_store, entry);
    editor.OnInitDialog(m_host);
    editor.Ctl(Editor::ID_TEXT).text = "{}";
    // Cancel ends the dialog with false and drops the edited text.
    editor.OnCommand(Editor::ID_CANCEL, m_host);
    EXPECT_EQ(m_host.ended, false);
    EXPECT_EQ(entry.text, "before");

    editor.OnCommand(Editor::ID_SYNTAX_HELP, m_host);
    ASSERT_EQ(m_host.messages.size(), 1u);
    EXPECT_EQ(m_host.messages[0].title, "Template Syntax");
    const std::string& help = m_host.messages[0].text;
    // 12 newlines make 13 lines; the last line, after the final newline, is compared below.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 12);
    EXPECT_EQ(help.substr(0, help.find('\n')),
              "Use Keywords to capture variables from MQTT data messages. In JSON, all Keywords shall be "
              "inside double quotes. Ex: \"K7VAL\"");
    EXPECT_NE(help.find("\n\nTimestamp Keywords: TS_TEXT(format"), std::string::npos);
    EXPECT_EQ(help.substr(help.rfind('\n') + 1), "Other Keywords: DUMMY (ignored) ");
}
} // namespace
