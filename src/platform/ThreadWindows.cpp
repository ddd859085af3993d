/*
 * Gives the thread id, process id and sleep directly from the Windows API.
 */
#include "platform/Thread.h"
#include "platform/WindowsApi.h"

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(GetCurrentThreadId());
}

uint32_t CurrentProcessId()
{
    return static_cast<uint32_t>(GetCurrentProcessId());
}

void SleepMs(uint32_t ms)
{
    Sleep(ms);
}
