// The MQTT driver's configuration dialog: its pages by index, and the dialog itself, shown by
// the toolkit module that is loaded from beside the driver on the first request.
#include "mqtt/MQTTFactory.h"
#include "platform/Display.h"
#include "platform/ModulePath.h"
#include "platform/SharedModule.h"
#include "ui/ConfigModule.h"
#include "ui/EthernetPage.h"
#include "ui/MQTTPropertyPage.h"
#include "ui/SetupPage.h"
#include "ui/TemplatesPage.h"

namespace
{
enum EPageIndex : uint32_t
{
    PAGE_GENERAL = 0,
    PAGE_PUBLISH = 1,
    PAGE_TEMPLATES = 2,
};

// The module's entry, or null with the reason in `error`.
PFN_DravoShowConfigDialog LoadConfigModule(std::string& error)
{
    const std::string path = JoinPath(ModuleFolder(), SharedModuleFileName(CONFIG_MODULE_NAME));
    void* module = SharedModuleOpen(path, error);
    if (module == nullptr)
        return nullptr;
    auto entry = reinterpret_cast<PFN_DravoShowConfigDialog>(SharedModuleSymbol(module, CONFIG_MODULE_ENTRY));
    if (entry == nullptr)
        error = path + " does not export " + CONFIG_MODULE_ENTRY;
    return entry;
}
} // namespace

CIOPropertyPage* CMQTTFactory::CreatePage(CConfigData* store, uint32_t index)
{
    if (store == nullptr)
        return nullptr;
    switch (index)
    {
    case PAGE_GENERAL:
        return new CMQTTPropertyPage(Globals(), *store);
    case PAGE_PUBLISH:
        return new CMQTTPublishPage(Globals(), *store);
    case PAGE_TEMPLATES:
        return new CTemplatesPage(Globals(), *store);
    default:
        return nullptr;
    }
}

HRESULT CMQTTFactory::ShowDialog(void* parentWindow, const std::string& title,
                                 const std::vector<CIOPropertyPage*>& pages)
{
    // Asked before the module is loaded: a host without a display never loads the toolkit,
    // and the toolkit would end the whole process on a display that does not answer.
    std::string error;
    if (!DisplayAvailable(error))
    {
        Log(this, LOG_DRIVER, "Configuration dialog not available: %s", error.c_str());
        return E_FAIL;
    }
    const PFN_DravoShowConfigDialog show = LoadConfigModule(error);
    if (show == nullptr)
    {
        Log(this, LOG_DRIVER, "Configuration dialog not available: %s", error.c_str());
        return E_FAIL;
    }

    // Every page CreatePage makes is a page model; the framework's pages follow them.
    CSetupPage setup(Globals(), Config());
    CEthernetPage ethernet(Globals(), Config());
    std::vector<CUIPage*> all;
    all.reserve(pages.size() + 2);
    for (CIOPropertyPage* page : pages)
        all.push_back(static_cast<CUIPage*>(page));
    all.push_back(&setup);
    all.push_back(&ethernet);

    SConfigDialogRequest request;
    request.parentWindow = parentWindow;
    request.title = title.c_str();
    request.pages = all.data();
    request.pageCount = all.size();
    switch (show(&request))
    {
    case CONFIG_DIALOG_OK:
        return S_OK;
    case CONFIG_DIALOG_CANCELLED:
        return S_FALSE;
    default:
        request.reason[sizeof request.reason - 1] = '\0';
        Log(this, LOG_DRIVER, "Configuration dialog not available: %s", request.reason);
        return E_FAIL;
    }
}
