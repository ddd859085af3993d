/*
 * Implements the base page: a flat list of controls grouped into lines and optional groups, lookup
 * and enabling by id, typed access to the store, and parsing of edit texts. Pages build their
 * layout in the constructor through Add, NextLine, BeginGroup and EndGroup, and the host then
 * drives them: OnInitDialog updates enables, OnSetActive loads and updates, and OnKillActive
 * stores. The Load helpers take the store lock themselves and fall back to a given value when a
 * key is missing or cannot be converted. ReadInteger and ReadReal report bad input through the
 * host and leave the output untouched.
 */
#include "ui/UIPage.h"

#include "core/Value.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace
{
std::string_view Trimmed(std::string_view text)
{
    // Only spaces and tabs are removed; any other whitespace makes the parse fail.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}
} // namespace

CUIPage::CUIPage(CIOGlobals* globals, CConfigData& store, int dialogId, std::string caption)
    : CIOPropertyPage(globals, store), m_dialogId(dialogId), m_caption(std::move(caption))
{
    // A first line exists from the start, so Add can always append to the last one.
    m_lines.emplace_back();
}

SUIControl* CUIPage::FindControl(int id)
{
    // Id 0 marks labels, so it never resolves; such controls are reached only through their buddy.
    if (id == 0)
        return nullptr;
    for (SUIControl& control : m_controls)
    {
        if (control.id == id)
            return &control;
    }
    return nullptr;
}

SUIControl& CUIPage::Ctl(int id)
{
    SUIControl* control = FindControl(id);
    if (control == nullptr)
        throw std::out_of_range("no control " + std::to_string(id) + " on page " + m_caption);
    return *control;
}

const SUIControl& CUIPage::Ctl(int id) const
{
    // Reuses the non-const lookup; the found control is returned only as const.
    return const_cast<CUIPage*>(this)->Ctl(id);
}

bool CUIPage::GroupEnabled(int id) const
{
    for (const SUIGroup& group : m_groups)
    {
        if (group.id == id)
            return group.enabled;
    }
    throw std::out_of_range("no group " + std::to_string(id) + " on page " + m_caption);
}

void CUIPage::OnInitDialog(IUIPageHost&)
{
    UpdateControls();
}

void CUIPage::OnSetActive(IUIPageHost&)
{
    LoadControls();
    UpdateControls();
}

bool CUIPage::OnKillActive(IUIPageHost& host)
{
    return StoreControls(host);
}

void CUIPage::OnCommand(int, IUIPageHost&) {}

SUIControl& CUIPage::Add(EUIControl kind, int id, std::string caption)
{
    SUIControl control;
    control.id = id;
    control.kind = kind;
    control.caption = std::move(caption);
    m_controls.push_back(std::move(control));
    // Lines hold indices, not pointers, because push_back may move the controls; the returned
    // reference is valid only until the next Add.
    m_lines.back().controls.push_back(m_controls.size() - 1);
    return m_controls.back();
}

void CUIPage::AddLabel(std::string caption, int buddy)
{
    Add(EUIControl::Label, 0, std::move(caption)).buddy = buddy;
}

void CUIPage::NextLine()
{
    // An empty current line is reused rather than leaving a blank one, but it still takes the open
    // group.
    if (!m_lines.back().controls.empty())
        m_lines.emplace_back();
    m_lines.back().group = m_openGroup;
}

void CUIPage::BeginGroup(int id, std::string caption)
{
    m_groups.push_back(SUIGroup{id, std::move(caption), true});
    // The group is opened before NextLine so the new line belongs to it; EndGroup clears it first
    // so the next line falls outside it.
    m_openGroup = static_cast<int>(m_groups.size()) - 1;
    NextLine();
}

void CUIPage::EndGroup()
{
    m_openGroup = -1;
    NextLine();
}

void CUIPage::SetGroupEnabled(int id, bool enabled)
{
    for (SUIGroup& group : m_groups)
    {
        if (group.id == id)
            group.enabled = enabled;
    }
}

void CUIPage::Enable(int id, bool enabled)
{
    for (SUIControl& control : m_controls)
    {
        // Also matches labels whose buddy is the id; for example, Enable(ID_RETRY_PERIOD) greys
        // the seconds label beside that field.
        if (control.id == id || (control.id == 0 && control.buddy == id))
            control.enabled = enabled;
    }
}

void CUIPage::Show(int id, bool visible)
{
    for (SUIControl& control : m_controls)
    {
        if (control.id == id || (control.id == 0 && control.buddy == id))
            control.visible = visible;
    }
}

void CUIPage::EnableAll(bool enabled)
{
    for (SUIControl& control : m_controls)
        control.enabled = enabled;
    for (SUIGroup& group : m_groups)
        group.enabled = enabled;
}

int32_t CUIPage::LoadInteger(std::string_view key, int32_t fallback) const
{
    CLockGuard guard(Store().Lock());
    // Find and GetInteger run under one hold of the lock, so the key cannot vanish between them.
    return Store().Find(key) != nullptr ? Store().GetInteger(key) : fallback;
}

double CUIPage::LoadReal(std::string_view key, double fallback) const
{
    CLockGuard guard(Store().Lock());
    HVALUE value = Store().Find(key);
    if (value == nullptr)
        return fallback;
    double real = 0;
    if (hvGetR64(value, &real))
        return real;
    // A duplicate is converted, so the stored value keeps its type.
    const CValue converted(hvDuplicate(value));
    if (converted && hvChangeType(converted.Get(), HV_R64) && hvGetR64(converted.Get(), &real))
        return real;
    return fallback;
}

std::string CUIPage::LoadText(std::string_view key, std::string_view fallback) const
{
    CLockGuard guard(Store().Lock());
    HVALUE value = Store().Find(key);
    if (value == nullptr)
        return std::string(fallback);
    const char* text = nullptr;
    size_t length = 0;
    // Text is taken with its length, so embedded nul bytes survive; other values go through
    // hvGetTextAs into a 64-byte buffer.
    if (hvGetTextN(value, &text, &length))
        return std::string(text != nullptr ? text : "", length);
    char buffer[64];
    if (hvGetTextAs(value, buffer, sizeof buffer))
        return buffer;
    return std::string(fallback);
}

bool CUIPage::LoadSwitch(std::string_view key, bool fallback) const
{
    return LoadInteger(key, fallback ? 1 : 0) != 0;
}

void CUIPage::StoreInteger(std::string_view key, int32_t value)
{
    Store().SetI32(key, value);
}

void CUIPage::StoreReal(std::string_view key, double value)
{
    CLockGuard guard(Store().Lock());
    HVALUE target = Store().FindOrCreate(key);
    if (target != nullptr)
        hvSetR64(target, value);
}

void CUIPage::StoreText(std::string_view key, const std::string& text)
{
    Store().SetText(key, text.c_str());
}

bool CUIPage::ReadInteger(int id, int32_t low, int32_t high, int32_t& value, IUIPageHost& host) const
{
    const std::string_view text = Trimmed(Text(id));
    int64_t parsed = 0;
    // Parsing into 64 bits lets out-of-range input fail the range check instead of overflowing:
    // 3000000000 is rejected against INT32_MAX. A leading plus sign or trailing text such as 12ms
    // fails the parse.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || parsed < low ||
        parsed > high)
    {
        // The full-range overload gets the shorter message.
        if (low == INT32_MIN && high == INT32_MAX)
            host.ShowMessage(UI_MESSAGE_TITLE, "Please enter an integer.");
        else
            host.ShowMessage(UI_MESSAGE_TITLE, "Please enter an integer between " + std::to_string(low) +
                                                   " and " + std::to_string(high) + ".");
        return false;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

bool CUIPage::ReadInteger(int id, int32_t& value, IUIPageHost& host) const
{
    return ReadInteger(id, INT32_MIN, INT32_MAX, value, host);
}

bool CUIPage::ReadReal(int id, double& value, IUIPageHost& host) const
{
    // from_chars, not strtod: a toolkit may switch the process locale to one with a decimal
    // comma, and the stored value must not depend on it.
    const std::string_view text = Trimmed(Text(id));
    double parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars accepts inf and nan, so isfinite is what rejects them.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed))
    {
        host.ShowMessage(UI_MESSAGE_TITLE, "Please enter a number.");
        return false;
    }
    value = parsed;
    return true;
}

void CUIPage::SetReal(int id, double value)
{
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars without a format writes the shortest text that reads back to the same value, so 0.1
    // is written as 0.1; on failure the edit shows 0.
    Ctl(id).text = error == std::errc() ? std::string(buffer, end) : std::string("0");
}
