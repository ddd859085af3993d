// MQTTConfig.so: the Qt dialog over the driver's page models. The driver loads it only when a
// dialog is requested; it reaches the pages through their virtual functions alone.
#include "ui/ConfigModule.h"

#include "ui/qt/PageView.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// MFC's numbers of the sheet's buttons, so tests find them as the page controls.
constexpr int ID_OK = 1;
constexpr int ID_CANCEL = 2;

// The tabbed sheet: pages are activated and left as in a property sheet, and OK first lets
// the visible page store (and refuse) its values.
class CConfigSheet : public QDialog
{
public:
    explicit CConfigSheet(const SConfigDialogRequest& request)
    {
        setObjectName(QStringLiteral("MQTTConfigDialog"));
        setWindowTitle(QString::fromUtf8(request.title != nullptr ? request.title : ""));
        auto* layout = new QVBoxLayout(this);
        m_tabs = new QTabWidget(this);
        layout->addWidget(m_tabs);
        for (size_t i = 0; i < request.pageCount; ++i)
        {
            auto* view = new CPageView(*request.pages[i], m_tabs);
            m_views.push_back(view);
            m_tabs->addTab(view, QString::fromStdString(view->Page().Caption()));
        }
        m_initialised.assign(m_views.size(), false);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("ctl%1").arg(ID_OK));
        buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("ctl%1").arg(ID_CANCEL));
        layout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &CConfigSheet::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &CConfigSheet::reject);
        connect(m_tabs, &QTabWidget::currentChanged, this, &CConfigSheet::OnTabChanged);
        if (!m_views.empty())
            Activate(0);
    }

    void accept() override
    {
        if (LeaveActive())
            QDialog::accept();
    }

private:
    void Activate(int index)
    {
        CPageView* view = m_views[size_t(index)];
        if (!m_initialised[size_t(index)])
        {
            view->Page().OnInitDialog(*view);
            m_initialised[size_t(index)] = true;
        }
        view->Page().OnSetActive(*view);
        view->Refresh();
        m_active = index;
    }

    bool LeaveActive()
    {
        if (m_active < 0)
            return true;
        CPageView* view = m_views[size_t(m_active)];
        const bool left = view->Page().OnKillActive(*view);
        view->Refresh();
        return left;
    }

    void OnTabChanged(int index)
    {
        if (index == m_active || index < 0)
            return;
        if (!LeaveActive())
        {
            const QSignalBlocker blocker(m_tabs);
            m_tabs->setCurrentIndex(m_active);
            return;
        }
        Activate(index);
    }

    QTabWidget* m_tabs = nullptr;
    std::vector<CPageView*> m_views;
    std::vector<bool> m_initialised;
    int m_active = -1;
};

int Unavailable(SConfigDialogRequest* request, const std::string& reason)
{
    std::snprintf(request->reason, sizeof request->reason, "%s", reason.c_str());
    return CONFIG_DIALOG_UNAVAILABLE;
}

bool HasDisplay()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

// The application object of a host that has none, made on the first dialog and kept for the
// rest of the process: Qt does not promise that an application object can be made again
// after one was destroyed. Qt sets the process's C locale from the environment; the driver
// formats and parses numbers in the "C" locale, so that is put back.
QApplication* ModuleApplication()
{
    static int argc = 1;
    static char name[] = "MQTTConfig";
    static char* argv[] = {name, nullptr};
    static QApplication* application = nullptr;
    if (application == nullptr)
    {
        const std::string locale = std::setlocale(LC_ALL, nullptr);
        application = new QApplication(argc, argv);
        std::setlocale(LC_ALL, locale.c_str());
    }
    return application;
}

// One dialog at a time: a second request (from another thread of the host) is refused.
std::atomic<bool> g_showing{false};
} // namespace

extern "C" __attribute__((visibility("default"))) int DravoShowConfigDialog(SConfigDialogRequest* request)
{
    if (request == nullptr)
        return CONFIG_DIALOG_UNAVAILABLE;
    if (request->version != CONFIG_DIALOG_VERSION)
        return Unavailable(request, "the dialog module was built for another driver version");
    if (request->pages == nullptr || request->pageCount == 0)
        return Unavailable(request, "no pages to show");
    try
    {
        if (g_showing.exchange(true))
            return Unavailable(request, "a configuration dialog is already open");
        struct SShowing
        {
            SShowing() = default;
            SShowing(const SShowing&) = delete;
            SShowing& operator=(const SShowing&) = delete;
            ~SShowing() { g_showing = false; }
        } const showing;
        if (QCoreApplication::instance() == nullptr)
        {
            if (!HasDisplay())
                return Unavailable(request,
                                   "no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset)");
            ModuleApplication();
        }
        else if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
        {
            return Unavailable(request, "the host runs a Qt application without widgets");
        }
        else if (QThread::currentThread() != QCoreApplication::instance()->thread())
        {
            return Unavailable(request, "the dialog was requested outside the host's GUI thread");
        }
        // The parent handle is a window of the host's own toolkit, which Qt cannot adopt;
        // the dialog is modal to the whole application instead.
        CConfigSheet sheet(*request);
        return sheet.exec() == QDialog::Accepted ? CONFIG_DIALOG_OK : CONFIG_DIALOG_CANCELLED;
    }
    catch (const std::exception& error)
    {
        return Unavailable(request, error.what());
    }
}
