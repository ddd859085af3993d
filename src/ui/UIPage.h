// The toolkit-free model behind every page and modal dialog of the configuration dialog.
// A page describes its controls (number, kind, caption, contents, enabling) and reacts to
// the user through OnCommand; a view (the Qt module) only mirrors the control table into
// widgets, writes what the user typed back into it and reports clicks. Every rule of a page
// (defaults, ranges, enabling, confirmations) therefore lives here and is tested without a
// window.
//
// The view lives in another shared object that does not link the driver: it reaches a page
// only through virtual functions and the inline accessors below, never through a plain
// function of the driver.
#pragma once
#include "core/IOPropertyPage.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class EUIControl
{
    Label,
    Edit,
    Password,  // an edit whose characters are hidden
    TextBlock, // a multi-line edit in which TAB inserts a tab character
    Check,
    Combo, // a drop-down list: a selection among the items, no free text
    Button,
    List, // rows of cells under column headers, one row selectable
};

struct SUIControl
{
    int id = 0; // the control's resource number; 0 for a label that has none
    EUIControl kind = EUIControl::Label;
    std::string caption; // label, check box and button text; column headers of a list
    int buddy = 0;       // a label without a number is enabled and shown with this control
    int width = 0;       // preferred width in characters (0: the toolkit's choice)
    std::string text;    // contents of an edit or an editable combo
    bool checked = false;
    std::vector<std::string> items;             // combo items; column headers of a list
    std::vector<int> columnWidths;              // list columns, in pixels
    std::vector<std::vector<std::string>> rows; // list contents
    int selection = -1;                         // combo item or list row; -1 for none
    bool enabled = true;
    bool visible = true;
};

// Consecutive controls of one line; lines of the same group are framed together.
struct SUILine
{
    std::vector<size_t> controls; // indexes into Controls()
    int group = -1;               // index into Groups(), or -1
};

struct SUIGroup
{
    int id = 0;
    std::string caption;
    bool enabled = true;
};

class CUIPage;

// What a page asks of the toolkit while it handles the user's input.
struct IUIPageHost
{
    // A question with Yes and No buttons; true for Yes.
    virtual bool AskYesNo(const std::string& title, const std::string& text) = 0;
    virtual void ShowMessage(const std::string& title, const std::string& text) = 0;
    // A file-open chooser. `filter` is "Description (*.ext)|*.ext|...||", `defaultExtension`
    // is "*.ext". True with the chosen `path` when the user picked a file.
    virtual bool ChooseFile(const std::string& filter, const std::string& defaultExtension,
                            std::string& path) = 0;
    // Shows `dialog` modally; true when it ended accepted (OK, Save).
    virtual bool RunDialog(CUIPage& dialog) = 0;
    // Ends the modal dialog this host shows.
    virtual void EndDialog(bool accepted) = 0;

protected:
    ~IUIPageHost() = default;
};

class CUIPage : public CIOPropertyPage
{
public:
    CUIPage(CIOGlobals* globals, CConfigData& store, int dialogId, std::string caption);

    // --- What the view reads and writes -------------------------------------------------
    int DialogId() const { return m_dialogId; }
    // The tab caption of a page, the window title of a modal dialog.
    const std::string& Caption() const { return m_caption; }
    const std::vector<SUIControl>& Controls() const { return m_controls; }
    const std::vector<SUILine>& Lines() const { return m_lines; }
    const std::vector<SUIGroup>& Groups() const { return m_groups; }
    // The control with resource number `id`, or null. The view writes what the user typed
    // (text, check state, selection) into it before reporting a command.
    virtual SUIControl* FindControl(int id);

    // Once, before the page is first shown.
    virtual void OnInitDialog(IUIPageHost& host);
    // Each time the page becomes the visible one.
    virtual void OnSetActive(IUIPageHost& host);
    // When the page is left or the dialog confirmed; false keeps the user on the page (a
    // value was refused and the user told why).
    virtual bool OnKillActive(IUIPageHost& host);
    // A click of a check box or button, a new selection of a combo box or a list row.
    virtual void OnCommand(int id, IUIPageHost& host);

    // --- Conveniences for page code and tests ---------------------------------------------
    SUIControl& Ctl(int id);
    const SUIControl& Ctl(int id) const;
    bool Checked(int id) const { return Ctl(id).checked; }
    int Selection(int id) const { return Ctl(id).selection; }
    const std::string& Text(int id) const { return Ctl(id).text; }
    bool Enabled(int id) const { return Ctl(id).enabled; }
    bool Visible(int id) const { return Ctl(id).visible; }
    // The enabling of the group box `id`.
    bool GroupEnabled(int id) const;

protected:
    // Loads every control from the store (with the page's own defaults for absent keys).
    virtual void LoadControls() {}
    // Writes every control's value to the store; false (after telling the user through
    // `host`) when a value is refused, and then nothing is written.
    virtual bool StoreControls(IUIPageHost&) { return true; }
    // The enabling rules.
    virtual void UpdateControls() {}

    // Building the control table: controls go on the current line until NextLine.
    SUIControl& Add(EUIControl kind, int id, std::string caption = {});
    // A label without a number that follows `buddy`.
    void AddLabel(std::string caption, int buddy);
    void NextLine();
    void BeginGroup(int id, std::string caption);
    void EndGroup();
    void SetGroupEnabled(int id, bool enabled);
    // Enables `id` and every label that follows it.
    void Enable(int id, bool enabled);
    void Show(int id, bool visible);
    void EnableAll(bool enabled);

    // Store readers under the store's lock; `fallback` when the key is absent.
    int32_t LoadInteger(std::string_view key, int32_t fallback) const;
    double LoadReal(std::string_view key, double fallback) const;
    std::string LoadText(std::string_view key, std::string_view fallback = {}) const;
    bool LoadSwitch(std::string_view key, bool fallback = false) const;
    void StoreInteger(std::string_view key, int32_t value);
    void StoreReal(std::string_view key, double value);
    void StoreText(std::string_view key, const std::string& text);
    void StoreSwitch(std::string_view key, bool on) { StoreInteger(key, on ? 1 : 0); }

    // The integer in edit `id`, within [low, high]; otherwise tells the user as the
    // platform's standard messages do and returns false.
    bool ReadInteger(int id, int32_t low, int32_t high, int32_t& value, IUIPageHost& host) const;
    bool ReadInteger(int id, int32_t& value, IUIPageHost& host) const;
    bool ReadReal(int id, double& value, IUIPageHost& host) const;
    void SetInteger(int id, int32_t value) { Ctl(id).text = std::to_string(value); }
    void SetReal(int id, double value);

private:
    int m_dialogId;
    std::string m_caption;
    std::vector<SUIControl> m_controls;
    std::vector<SUILine> m_lines;
    std::vector<SUIGroup> m_groups;
    int m_openGroup = -1;
};

// The caption of message boxes that the driver's pages show.
constexpr const char* UI_MESSAGE_TITLE = "Driver MQTT";
