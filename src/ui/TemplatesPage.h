// The "Templates" page (the list of payload templates and the time-zone switch) and the
// modal editor of one template's text.
#pragma once
#include "ui/UIPage.h"

#include <cstdint>

struct STemplateEntry
{
    std::string name;
    std::string text;
    int32_t format = 0; // 0 JSON, 1 XML, 2 CSV
};

// The name of a format code as the page shows it.
const char* TemplateFormatName(int32_t format);

class CTemplatesPage : public CUIPage
{
public:
    enum : int
    {
        IDD = 102,
        ID_APPLY_LOCAL_TZ = 1021,
        ID_LIST = 1013,
        ID_NAME = 1016,
        ID_FORMAT = 1019,
        ID_ADD = 1007,
        ID_EDIT = 1010,
        ID_DELETE = 1011,
    };

    CTemplatesPage(CIOGlobals* globals, CConfigData& store);

    void OnInitDialog(IUIPageHost& host) override;
    void OnSetActive(IUIPageHost& host) override;
    void OnCommand(int id, IUIPageHost& host) override;

    const std::vector<STemplateEntry>& Entries() const { return m_entries; }

protected:
    void LoadControls() override;
    bool StoreControls(IUIPageHost& host) override;
    void UpdateControls() override;

private:
    void AddEntry();
    void EditEntry(IUIPageHost& host);
    void DeleteEntry(IUIPageHost& host);
    void SaveList();
    void FillRows();
    int SelectedRow() const;

    std::vector<STemplateEntry> m_entries;
};

class CTemplateEditor : public CUIPage
{
public:
    enum : int
    {
        IDD = 109,
        ID_TEXT = 1017,
        ID_NAME = 1029,
        ID_FORMAT = 1030,
        ID_SAVE = 1028,
        ID_CANCEL = 1031,
        ID_SYNTAX_HELP = 1015,
    };
    static constexpr const char* INVALID_SYNTAX = "Invalid Template Syntax";
    static const char* const SYNTAX_HELP;

    // Edits `entry`, whose text changes only when the editor closes with Save.
    CTemplateEditor(CIOGlobals* globals, CConfigData& store, STemplateEntry& entry);

    void OnCommand(int id, IUIPageHost& host) override;

    // True when `text` may be saved as a template of `format`: a JSON text must parse once
    // every repeat marker is taken out; XML and CSV texts are checked when the driver loads
    // them.
    static bool IsAcceptable(const std::string& text, int32_t format);

private:
    STemplateEntry& m_entry;
};
