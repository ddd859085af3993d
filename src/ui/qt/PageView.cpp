/*
 * Builds the Qt widgets for one page model and keeps them in step with it. The constructor turns
 * the model's groups and lines into group boxes and horizontal rows, keeping one widget pointer
 * per control index. MakeWidget connects each widget so that typing is written straight into the
 * model, while clicks and selections go through Command, which runs the page's OnCommand and then
 * Refresh. Refresh copies the model back into the widgets with their signals blocked, so mirroring
 * a value is never reported as user input. The view is also the page's host: message boxes, the
 * file chooser and nested modal dialogs, whose own view ends them through EndDialog.
 */
#include "ui/qt/PageView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string S(const QString& text)
{
    return text.toStdString();
}

QStringList Items(const std::vector<std::string>& items)
{
    QStringList list;
    for (const std::string& item : items)
        list.append(Q(item));
    return list;
}
} // namespace

// Splits on '|' with empty parts dropped and keeps the even-indexed parts, the descriptions,
// joined by ";;". For example "Text (*.txt)|*.txt|All (*.*)|*.*||" gives "Text (*.txt);;All
// (*.*)", and Qt takes the patterns from the parentheses.
QString QtFileFilter(const std::string& filter)
{
    // Descriptions and patterns alternate; the description already names the patterns.
    const QStringList parts = Q(filter).split('|', Qt::SkipEmptyParts);
    QStringList descriptions;
    for (qsizetype i = 0; i < parts.size(); i += 2)
        descriptions.append(parts[i]);
    return descriptions.join(";;");
}

CPageView::CPageView(CUIPage& page, QWidget* parent) : QWidget(parent), m_page(page)
{
    // The "page<id>" and "ctl<id>" object names let tests find widgets by the model's numbers.
    setObjectName(QStringLiteral("page%1").arg(page.DialogId()));
    auto* pageLayout = new QVBoxLayout(this);
    // All boxes are made first, in the order of Groups(), so m_groups indexes match SUILine::group
    // and the group loop of Refresh. A box joins the page layout only when a line of its group is
    // placed.
    for (const SUIGroup& group : page.Groups())
    {
        auto* box = new QGroupBox(Q(group.caption), this);
        if (group.id != 0)
            box->setObjectName(QStringLiteral("ctl%1").arg(group.id));
        new QVBoxLayout(box);
        m_groups.push_back(box);
    }

    // A control named by no line keeps a null widget, and Refresh skips it.
    m_widgets.assign(page.Controls().size(), nullptr);
    int placedGroup = -1;
    for (const SUILine& line : page.Lines())
    {
        // An empty line, such as one left by two NextLine calls in a row, would add an empty row,
        // so it is skipped.
        if (line.controls.empty())
            continue;
        QVBoxLayout* target = pageLayout;
        QWidget* owner = this;
        if (line.group >= 0)
        {
            QGroupBox* box = m_groups[size_t(line.group)];
            // Consecutive lines of one group share one box, which is added to the page when that
            // group's first line is reached.
            if (placedGroup != line.group)
                pageLayout->addWidget(box);
            placedGroup = line.group;
            // The box's layout is the QVBoxLayout made in the group loop above.
            target = static_cast<QVBoxLayout*>(box->layout());
            owner = box;
        }
        auto* row = new QHBoxLayout();
        for (size_t index : line.controls)
        {
            QWidget* widget = MakeWidget(page.Controls()[index]);
            // Parenting to the box makes a disabled group box disable its controls too, and Qt
            // deletes them with their owner.
            widget->setParent(owner);
            row->addWidget(widget);
            m_widgets[index] = widget;
        }
        // The stretch keeps the controls at their preferred widths on the left of the row.
        row->addStretch(1);
        target->addLayout(row);
    }
    pageLayout->addStretch(1);
    // MakeWidget sets no text, items, check states or rows, so this first Refresh fills them in.
    Refresh();
}

QWidget* CPageView::MakeWidget(const SUIControl& control)
{
    const int id = control.id;
    QWidget* widget = nullptr;
    // Converts a width in characters to pixels. For example, a width of 10 with an average
    // character width of 7 px gives a minimum of 70 px.
    const int charWidth = fontMetrics().averageCharWidth();
    switch (control.kind)
    {
    case EUIControl::Label:
    {
        auto* label = new QLabel(Q(control.caption));
        // Only captions longer than 80 characters wrap; shorter labels stay on one line.
        label->setWordWrap(control.caption.size() > 80);
        widget = label;
        break;
    }
    case EUIControl::Edit:
    case EUIControl::Password:
    {
        auto* edit = new QLineEdit();
        if (control.kind == EUIControl::Password)
            edit->setEchoMode(QLineEdit::Password);
        // textEdited fires only for the user's typing, not for setText, so only the user's input
        // reaches the model. Typing reports no command.
        QObject::connect(edit, &QLineEdit::textEdited, edit,
                         [this, id](const QString& text)
                         {
                             // The control is looked up by number on each signal; a null result
                             // leaves the model alone.
                             if (SUIControl* model = Model(id))
                                 model->text = S(text);
                         });
        widget = edit;
        break;
    }
    case EUIControl::TextBlock:
    {
        auto* edit = new QPlainTextEdit();
        edit->setTabChangesFocus(false); // TAB is part of a template's text
        edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        edit->setLineWrapMode(QPlainTextEdit::NoWrap);
        // The editor is at least 20 lines of the fixed font high.
        edit->setMinimumHeight(edit->fontMetrics().height() * 20);
        // setPlainText in Refresh would also raise textChanged, but the signal blocker there keeps
        // it from writing back.
        QObject::connect(edit, &QPlainTextEdit::textChanged, edit,
                         [this, id, edit]
                         {
                             if (SUIControl* model = Model(id))
                                 model->text = S(edit->toPlainText());
                         });
        widget = edit;
        break;
    }
    case EUIControl::Check:
    {
        auto* check = new QCheckBox(Q(control.caption));
        // clicked is raised by the user, not by setChecked. The model is updated before Command so
        // OnCommand reads the new state.
        QObject::connect(check, &QCheckBox::clicked, check,
                         [this, id](bool checked)
                         {
                             if (SUIControl* model = Model(id))
                                 model->checked = checked;
                             Command(id);
                         });
        widget = check;
        break;
    }
    case EUIControl::Combo:
    {
        auto* combo = new QComboBox();
        // activated is raised only by a user choice, even when the same item is chosen again, so
        // OnCommand runs on every pick.
        QObject::connect(combo, &QComboBox::activated, combo,
                         [this, id](int index)
                         {
                             if (SUIControl* model = Model(id))
                                 model->selection = index;
                             Command(id);
                         });
        widget = combo;
        break;
    }
    case EUIControl::Button:
    {
        auto* button = new QPushButton(Q(control.caption));
        // Without this, a button inside a QDialog can become the default button and be pressed by
        // Enter in an edit.
        button->setAutoDefault(false);
        // Browse buttons captioned "..." are kept to five characters wide.
        if (control.caption == "...")
            button->setMaximumWidth(charWidth * 5);
        QObject::connect(button, &QPushButton::clicked, button, [this, id] { Command(id); });
        widget = button;
        break;
    }
    case EUIControl::List:
    {
        auto* list = new QTreeWidget();
        list->setRootIsDecorated(false);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setSelectionBehavior(QAbstractItemView::SelectRows);
        list->setHeaderLabels(Items(control.items));
        int total = 0;
        for (size_t column = 0; column < control.columnWidths.size(); ++column)
        {
            list->setColumnWidth(int(column), control.columnWidths[column]);
            total += control.columnWidths[column];
        }
        // The minimum width covers every column plus four characters. For example, columns of 100
        // and 200 px with 6 px characters give 324 px.
        list->setMinimumWidth(total + 4 * charWidth);
        QObject::connect(list, &QTreeWidget::itemSelectionChanged, list,
                         [this, id, list]
                         {
                             const QModelIndex current = list->currentIndex();
                             if (SUIControl* model = Model(id))
                                 model->selection = list->selectedItems().isEmpty() ? -1 : current.row();
                             Command(id);
                         });
        widget = list;
        break;
    }
    }
    if (id != 0)
        widget->setObjectName(QStringLiteral("ctl%1").arg(id));
    if (control.width > 0 && control.kind != EUIControl::Label)
        widget->setMinimumWidth(charWidth * control.width);
    return widget;
}

void CPageView::Refresh()
{
    const std::vector<SUIControl>& controls = m_page.Controls();
    for (size_t i = 0; i < controls.size(); ++i)
    {
        const SUIControl& control = controls[i];
        QWidget* widget = m_widgets[i];
        if (widget == nullptr)
            continue;
        // Blocking matters most for the list: clear and setCurrentItem raise itemSelectionChanged,
        // which would call Command again from inside this refresh.
        const QSignalBlocker blocker(widget);
        widget->setEnabled(control.enabled);
        widget->setHidden(!control.visible);
        switch (control.kind)
        {
        case EUIControl::Label:
            static_cast<QLabel*>(widget)->setText(Q(control.caption));
            break;
        case EUIControl::Edit:
        case EUIControl::Password:
        {
            auto* edit = static_cast<QLineEdit*>(widget);
            // The text is compared first so that an unchanged edit keeps its cursor position.
            if (edit->text() != Q(control.text))
                edit->setText(Q(control.text));
            break;
        }
        case EUIControl::TextBlock:
        {
            auto* edit = static_cast<QPlainTextEdit*>(widget);
            if (edit->toPlainText() != Q(control.text))
                edit->setPlainText(Q(control.text));
            break;
        }
        case EUIControl::Check:
            static_cast<QCheckBox*>(widget)->setChecked(control.checked);
            break;
        case EUIControl::Combo:
        {
            auto* combo = static_cast<QComboBox*>(widget);
            const QStringList items = Items(control.items);
            QStringList shown;
            for (int item = 0; item < combo->count(); ++item)
                shown.append(combo->itemText(item));
            // Items are replaced only when they differ. A selection of -1 then shows no item.
            if (shown != items)
            {
                combo->clear();
                combo->addItems(items);
            }
            combo->setCurrentIndex(control.selection);
            break;
        }
        case EUIControl::Button:
            break;
        case EUIControl::List:
        {
            auto* list = static_cast<QTreeWidget*>(widget);
            // Rebuilt only when the rows changed: a selection handler of this list may be
            // the caller, and its items must outlive that call.
            bool same = list->topLevelItemCount() == int(control.rows.size());
            // Rows are compared cell by cell, and the comparison stops at the first difference.
            for (int row = 0; same && row < list->topLevelItemCount(); ++row)
            {
                const QTreeWidgetItem* item = list->topLevelItem(row);
                const QStringList cells = Items(control.rows[size_t(row)]);
                for (int column = 0; same && column < cells.size(); ++column)
                    same = item->text(column) == cells[column];
            }
            if (!same)
            {
                list->clear();
                for (const std::vector<std::string>& row : control.rows)
                    list->addTopLevelItem(new QTreeWidgetItem(Items(row)));
            }
            // A selection outside the rows clears the list's selection.
            if (control.selection >= 0 && control.selection < list->topLevelItemCount())
                list->setCurrentItem(list->topLevelItem(control.selection));
            else
                list->clearSelection();
            break;
        }
        }
    }
    // m_groups runs parallel to the model's groups, as built in the constructor.
    for (size_t i = 0; i < m_groups.size(); ++i)
        m_groups[i]->setEnabled(m_page.Groups()[i].enabled);
}

void CPageView::Command(int id)
{
    // The refresh shows whatever OnCommand changed: values, enabling, visibility or list rows.
    m_page.OnCommand(id, *this);
    Refresh();
}

bool CPageView::AskYesNo(const std::string& title, const std::string& text)
{
    // No is the default button, so Enter answers No.
    return QMessageBox::warning(this, Q(title), Q(text), QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No) == QMessageBox::Yes;
}

void CPageView::ShowMessage(const std::string& title, const std::string& text)
{
    QMessageBox::information(this, Q(title), Q(text));
}

bool CPageView::ChooseFile(const std::string& filter, const std::string& defaultExtension, std::string& path)
{
    // The chooser starts at the current path and accepts only an existing file.
    QFileDialog chooser(this, QString(), Q(path), QtFileFilter(filter));
    chooser.setFileMode(QFileDialog::ExistingFile);
    chooser.setAcceptMode(QFileDialog::AcceptOpen);
    // "*.txt" becomes "txt", because setDefaultSuffix takes a suffix without the dot. A value that
    // does not start with "*." passes through unchanged.
    const std::string extension =
        defaultExtension.rfind("*.", 0) == 0 ? defaultExtension.substr(2) : defaultExtension;
    chooser.setDefaultSuffix(Q(extension));
    // On cancel `path` keeps its old value.
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return false;
    path = S(chooser.selectedFiles().front());
    return true;
}

bool CPageView::RunDialog(CUIPage& dialog)
{
    // Parented to the top-level window; exec makes it modal.
    QDialog box(window());
    box.setObjectName(QStringLiteral("dlg%1").arg(dialog.DialogId()));
    box.setWindowTitle(Q(dialog.Caption()));
    auto* layout = new QVBoxLayout(&box);
    auto* view = new CPageView(dialog, &box);
    // The nested view owns this box, so a page's EndDialog closes it. Only OnInitDialog runs here,
    // not OnSetActive or OnKillActive.
    view->SetOwnerDialog(&box);
    layout->addWidget(view);
    dialog.OnInitDialog(*view);
    view->Refresh();
    // Escape rejects the box. The box and its view are destroyed on return, but the page model
    // outlives them.
    return box.exec() == QDialog::Accepted;
}

void CPageView::EndDialog(bool accepted)
{
    // On a tab page, which has no owner dialog, this does nothing.
    if (m_ownerDialog != nullptr)
        m_ownerDialog->done(accepted ? QDialog::Accepted : QDialog::Rejected);
}
