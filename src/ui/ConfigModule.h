// The contract between the driver and the toolkit module that shows its configuration
// dialog. The module is loaded only when a dialog is requested, so the driver itself never
// links a toolkit and a host without a display never loads one.
#pragma once
#include <cstddef>
#include <cstdint>

class CUIPage;

// The module's file name without the platform's extension, and the entry it exports.
constexpr const char* CONFIG_MODULE_NAME = "MQTTConfig";
constexpr const char* CONFIG_MODULE_ENTRY = "DravoShowConfigDialog";

// Bumped whenever this record or the page model changes shape: a module built for another
// version refuses to run.
constexpr uint32_t CONFIG_DIALOG_VERSION = 1;

struct SConfigDialogRequest
{
    uint32_t version = CONFIG_DIALOG_VERSION;
    void* parentWindow = nullptr;
    const char* title = nullptr;
    CUIPage* const* pages = nullptr; // in tab order
    size_t pageCount = 0;
    // Filled by the module when it answers CONFIG_DIALOG_UNAVAILABLE.
    char reason[256] = {};
};

enum EConfigDialogResult : int
{
    CONFIG_DIALOG_OK = 0,
    CONFIG_DIALOG_CANCELLED = 1,
    CONFIG_DIALOG_UNAVAILABLE = -1, // no display, or a request the module cannot serve
};

extern "C" typedef int (*PFN_DravoShowConfigDialog)(SConfigDialogRequest* request);
