/*
 * Gives the thread id, process id and sleep on POSIX, with the kernel thread id from the gettid
 * system call.
 */
#include "platform/Thread.h"

#include <cerrno>
#include <sys/syscall.h>
#include <system_error>
#include <time.h>
#include <unistd.h>

uint32_t CurrentThreadId()
{
    // The id is cached per thread, so the system call runs once per thread.
    thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
    return id;
}

uint32_t CurrentProcessId()
{
    return static_cast<uint32_t>(getpid());
}

void SleepMs(uint32_t ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left into ts, so a signal only makes it resume the remainder.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
    {
    }
}
