// Whether this process can open windows: a dialog toolkit aborts the whole process when the
// display it was told about cannot be reached, so a caller asks first.
#pragma once
#include <string>

// True when a graphical session answers: the X server named by DISPLAY accepts a
// connection, the Wayland compositor's socket named by WAYLAND_DISPLAY exists, or
// QT_QPA_PLATFORM names a toolkit platform that needs neither (such as "offscreen").
// Otherwise false with the reason in `reason`.
bool DisplayAvailable(std::string& reason);
