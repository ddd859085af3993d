#include "platform/Display.h"

// A Windows desktop session always has its window station: a dialog opens or fails on its
// own without taking the process down, so there is nothing to probe.
bool DisplayAvailable(std::string& reason)
{
    reason.clear();
    return true;
}
