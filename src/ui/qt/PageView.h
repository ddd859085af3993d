// The Qt view of one page model: builds a widget per control of the model's table, mirrors
// the model into the widgets after every command and reports the user's input back. It is
// also the host through which the model asks questions and opens modal dialogs.
#pragma once
#include "ui/UIPage.h"

#include <QWidget>
#include <vector>

class QDialog;
class QGroupBox;

class CPageView : public QWidget, public IUIPageHost
{
public:
    CPageView(CUIPage& page, QWidget* parent);

    CUIPage& Page() const { return m_page; }
    // Puts the model's contents, enabling and visibility into the widgets.
    void Refresh();
    // The modal dialog this view fills, ended by EndDialog.
    void SetOwnerDialog(QDialog* dialog) { m_ownerDialog = dialog; }

    // IUIPageHost
    bool AskYesNo(const std::string& title, const std::string& text) override;
    void ShowMessage(const std::string& title, const std::string& text) override;
    bool ChooseFile(const std::string& filter, const std::string& defaultExtension,
                    std::string& path) override;
    bool RunDialog(CUIPage& dialog) override;
    void EndDialog(bool accepted) override;

private:
    QWidget* MakeWidget(const SUIControl& control);
    // The model's handling of a click or selection of control `id`, then a refresh.
    void Command(int id);
    SUIControl* Model(int id) { return m_page.FindControl(id); }

    CUIPage& m_page;
    QDialog* m_ownerDialog = nullptr;
    std::vector<QWidget*> m_widgets;  // parallel to the model's controls
    std::vector<QGroupBox*> m_groups; // parallel to the model's groups
};

// The Qt form of a file filter written as "Description (*.ext)|*.ext|...||".
QString QtFileFilter(const std::string& filter);
