/*
 * Keeps the list of payload templates in memory, shows it as rows and lets the user add, edit and
 * delete entries; a modal editor changes one template's text. Entries are stored as a count plus
 * indexed name, text and type keys. The list is read from the store only when the page is first
 * initialised, so edits held in memory survive page switches. Add and Delete write the list at
 * once, while an edit made in the editor changes the entry in memory and reaches the store when
 * the page stores. The editor parses JSON texts before it accepts them.
 */
#include "ui/TemplatesPage.h"

#include "platform/Text.h"
#include "templates/Template.h"

#include "json/JsonValue.h"
#include <algorithm>
#include <cstdio>

namespace
{
constexpr const char* REPEAT_MARKER = "Repeat_K7VAL";

// Fills the index into a key pattern; for example, pattern MQTT.TemplateName[%u] with index 2
// gives MQTT.TemplateName[2].
std::string IndexedKey(const char* pattern, size_t index)
{
    char key[64];
    std::snprintf(key, sizeof key, pattern, static_cast<unsigned>(index));
    return key;
}
} // namespace

const char* TemplateFormatName(int32_t format)
{
    // Any code other than the XML and CSV constants is shown as JSON.
    switch (format)
    {
    case MQTT_TEMPLATE_XML:
        return "XML";
    case MQTT_TEMPLATE_CSV:
        return "CSV";
    default:
        return "JSON";
    }
}

CTemplatesPage::CTemplatesPage(CIOGlobals* globals, CConfigData& store)
    : CUIPage(globals, store, IDD, "Templates")
{
    Add(EUIControl::Check, ID_APPLY_LOCAL_TZ, "Apply local timezone to timestamps");
    NextLine();
    SUIControl& list = Add(EUIControl::List, ID_LIST);
    list.items = {"Template Name", "Format"};
    list.columnWidths = {200, 100};
    NextLine();
    AddLabel("Template Name:", ID_NAME);
    Add(EUIControl::Edit, ID_NAME).width = 24;
    AddLabel("Data Format:", ID_FORMAT);
    Add(EUIControl::Combo, ID_FORMAT).items = {"JSON", "XML", "CSV"};
    NextLine();
    Add(EUIControl::Button, ID_ADD, "Add");
    Add(EUIControl::Button, ID_EDIT, "Edit");
    Add(EUIControl::Button, ID_DELETE, "Delete");
}

void CTemplatesPage::OnInitDialog(IUIPageHost&)
{
    LoadControls();
    UpdateControls();
}

void CTemplatesPage::OnSetActive(IUIPageHost&)
{
    // The list is read once, when the page opens: it holds edited texts not yet saved.
    UpdateControls();
}

void CTemplatesPage::LoadControls()
{
    m_entries.clear();
    // The count is clamped to 0..65535, so a negative or missing count loads an empty list.
    const int32_t count = std::clamp(LoadInteger("MQTT.TemplateCount", 0), 0, 0xFFFF);
    for (size_t i = 0; i < static_cast<size_t>(count); ++i)
    {
        STemplateEntry entry;
        entry.name = LoadText(IndexedKey("MQTT.TemplateName[%u]", i));
        entry.text = LoadText(IndexedKey("MQTT.TemplateFormat[%u]", i));
        entry.format = LoadInteger(IndexedKey("MQTT.TemplateType[%u]", i), 0);
        m_entries.push_back(std::move(entry));
    }
    Ctl(ID_APPLY_LOCAL_TZ).checked = LoadSwitch("MQTT.ApplyLocalTZ");
    // No row starts selected, so Edit and Delete start disabled.
    Ctl(ID_LIST).selection = -1;
    FillRows();
}

bool CTemplatesPage::StoreControls(IUIPageHost&)
{
    SaveList();
    return true;
}

void CTemplatesPage::SaveList()
{
    CLockGuard guard(Store().Lock());
    // Keys for indices at or past the new count are not removed; loading reads only below the
    // count, so they are not read back.
    for (size_t i = 0; i < m_entries.size(); ++i)
    {
        StoreText(IndexedKey("MQTT.TemplateName[%u]", i), m_entries[i].name);
        StoreText(IndexedKey("MQTT.TemplateFormat[%u]", i), m_entries[i].text);
        StoreInteger(IndexedKey("MQTT.TemplateType[%u]", i), m_entries[i].format);
    }
    StoreInteger("MQTT.TemplateCount", static_cast<int32_t>(m_entries.size()));
    StoreSwitch("MQTT.ApplyLocalTZ", Checked(ID_APPLY_LOCAL_TZ));
}

void CTemplatesPage::FillRows()
{
    SUIControl& list = Ctl(ID_LIST);
    list.rows.clear();
    for (const STemplateEntry& entry : m_entries)
        list.rows.push_back({entry.name, TemplateFormatName(entry.format)});
    // Keeps the selection on a row after the list shrinks: with 3 rows and selection 4 it becomes
    // 2, and with no rows a selection of 0 becomes -1.
    if (list.selection >= static_cast<int>(list.rows.size()))
        list.selection = static_cast<int>(list.rows.size()) - 1;
}

int CTemplatesPage::SelectedRow() const
{
    const int row = Selection(ID_LIST);
    // The list selection is also checked against the entries, so a stale selection never indexes
    // past the end.
    return row >= 0 && static_cast<size_t>(row) < m_entries.size() ? row : -1;
}

void CTemplatesPage::UpdateControls()
{
    const bool selected = SelectedRow() >= 0;
    Enable(ID_EDIT, selected);
    Enable(ID_DELETE, selected);
}

void CTemplatesPage::OnCommand(int id, IUIPageHost& host)
{
    switch (id)
    {
    case ID_LIST:
        if (const int row = SelectedRow(); row >= 0)
        {
            // Copies the selected entry into the name and format fields, where they can seed a new
            // entry.
            Ctl(ID_NAME).text = m_entries[size_t(row)].name;
            Ctl(ID_FORMAT).selection = m_entries[size_t(row)].format;
        }
        UpdateControls();
        break;
    case ID_ADD:
        AddEntry();
        break;
    case ID_EDIT:
        EditEntry(host);
        break;
    case ID_DELETE:
        DeleteEntry(host);
        break;
    default:
        break;
    }
}

void CTemplatesPage::AddEntry()
{
    const std::string& name = Text(ID_NAME);
    // An empty name, or one that matches an existing name ignoring case, is dropped without a
    // message.
    if (name.empty())
        return;
    for (const STemplateEntry& entry : m_entries)
    {
        if (EqualsNoCase(entry.name, name))
            return;
    }
    const int format = Selection(ID_FORMAT);
    // With no format selected the entry becomes JSON; its text starts empty.
    m_entries.push_back(STemplateEntry{name, "", format >= 0 ? format : MQTT_TEMPLATE_JSON});
    SaveList();
    FillRows();
    UpdateControls();
}

void CTemplatesPage::EditEntry(IUIPageHost& host)
{
    const int row = SelectedRow();
    if (row < 0)
        return;
    // The editor writes into this entry by reference, and only on Save; the list is not stored
    // here.
    CTemplateEditor editor(Globals(), Store(), m_entries[size_t(row)]);
    if (host.RunDialog(editor))
        FillRows();
}

void CTemplatesPage::DeleteEntry(IUIPageHost& host)
{
    const int row = SelectedRow();
    if (row < 0)
        return;
    const STemplateEntry& entry = m_entries[size_t(row)];
    // Only a non-empty template asks for confirmation.
    if (!entry.text.empty() &&
        !host.AskYesNo(UI_MESSAGE_TITLE, "The template " + entry.name + " is not empty.\n" +
                                             "Are you sure you want to delete it?"))
        return;
    m_entries.erase(m_entries.begin() + row);
    SaveList();
    SUIControl& list = Ctl(ID_LIST);
    // The selection moves to the row that took the deleted row's place, or to the new last row:
    // deleting row 2 of 3 selects row 1, and deleting the only row selects -1.
    list.selection = std::min(row, static_cast<int>(m_entries.size()) - 1);
    FillRows();
    if (m_entries.empty())
        Ctl(ID_NAME).text.clear();
    UpdateControls();
}

// --- Editor ------------------------------------------------------------------------------

const char* const CTemplateEditor::SYNTAX_HELP =
    "Use Keywords to capture variables from MQTT data messages. In JSON, all Keywords shall be inside "
    "double quotes. Ex: \"K7VAL\"\n"
    "\n"
    "Timestamp Keywords: TS_TEXT(format explained below) or TS_UNIX (in seconds since 1970), "
    "TS_UNIX_TZ_SECONDS (timezone in seconds)\n"
    "%a=abbreviated weekday, %A=full weekday, %b=abbreviated month name, %B=full month name\n"
    "%C=century, %d=day of month zero padded, %e=day of month space padded\n"
    "%H=hour in 24 format, %h=hour in 12 format, %m=month, %M=minute\n"
    "%p=AM or PM, %S=second, %y=year last 2 digits(0 - 99), %Y=year\n"
    "%Z=timezone name; + or - = timezone in seconds\n"
    "%f=miliseconds up to 6 digits\n"
    "\n"
    "Value Keyword: K7VAL or Vn (V1,V2,V3...) - Values can be of any datatype.\n"
    "Quality Keywords: QL_OPC (OPC DA using a byte) or QL_BOOL (0=bad 1=good).\n"
    "Other Keywords: DUMMY (ignored) ";

CTemplateEditor::CTemplateEditor(CIOGlobals* globals, CConfigData& store, STemplateEntry& entry)
    : CUIPage(globals, store, IDD, "Driver MQTT - Edit Template: " + entry.name), m_entry(entry)
{
    Add(EUIControl::Label, ID_NAME, "Template: " + entry.name);
    Add(EUIControl::Label, ID_FORMAT, std::string("Format: ") + TemplateFormatName(entry.format));
    NextLine();
    SUIControl& text = Add(EUIControl::TextBlock, ID_TEXT);
    text.text = entry.text;
    text.width = 80;
    NextLine();
    Add(EUIControl::Button, ID_SAVE, "Save");
    Add(EUIControl::Button, ID_CANCEL, "Cancel");
    Add(EUIControl::Button, ID_SYNTAX_HELP, "Syntax Help");
}

bool CTemplateEditor::IsAcceptable(const std::string& text, int32_t format)
{
    if (format != MQTT_TEMPLATE_JSON)
        return true;
    std::string copy = text;
    // Every marker is cut out before parsing; searching again from the same position also finds a
    // marker formed where the two remaining sides meet.
    for (size_t at = copy.find(REPEAT_MARKER); at != std::string::npos; at = copy.find(REPEAT_MARKER, at))
        copy.erase(at, std::char_traits<char>::length(REPEAT_MARKER));
    return JsonValue::Parse(std::string_view(copy)) != nullptr;
}

void CTemplateEditor::OnCommand(int id, IUIPageHost& host)
{
    switch (id)
    {
    case ID_SAVE:
        // A rejected text shows a warning and leaves the dialog open with the entry unchanged.
        if (!IsAcceptable(Text(ID_TEXT), m_entry.format))
        {
            host.ShowMessage("Warning", INVALID_SYNTAX);
            break;
        }
        m_entry.text = Text(ID_TEXT);
        host.EndDialog(true);
        break;
    case ID_CANCEL:
        host.EndDialog(false);
        break;
    case ID_SYNTAX_HELP:
        host.ShowMessage("Template Syntax", SYNTAX_HELP);
        break;
    default:
        break;
    }
}
