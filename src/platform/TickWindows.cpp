#include "platform/Tick.h"
#include "platform/WindowsApi.h"

namespace
{
// Fixed at boot, so it is read once.
uint64_t CounterFrequency()
{
    static const uint64_t frequency = []
    {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    return frequency;
}
} // namespace

uint32_t GetTickCount32()
{
    return static_cast<uint32_t>(GetTickCount64());
}

uint64_t GetHighResCounter()
{
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    return static_cast<uint64_t>(c.QuadPart);
}

uint64_t GetHighResFrequency()
{
    return CounterFrequency();
}

uint64_t GetMicroseconds()
{
    const uint64_t counter = GetHighResCounter();
    const uint64_t frequency = CounterFrequency();
    // Split so that counter * 10^6 cannot overflow however long the machine has run.
    return counter / frequency * 1000000ull + counter % frequency * 1000000ull / frequency;
}
