#include "support/TestHelpers.h"

#include <stdlib.h>

void SetProcessEnv(const std::string& name, const char* value)
{
    // An empty value removes the variable, as the C runtime defines it.
    _putenv_s(name.c_str(), value != nullptr ? value : "");
}
