#include "platform/Console.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

TEST(ConsoleWatch, WakeEndsAWaitFromAnotherThread)
{
    CConsoleWatch watch;
    std::string error;
    ASSERT_TRUE(watch.Open(error)) << error;
    std::thread waker([&] { watch.Wake(); });
    // Whatever standard input holds (the test runner's may be empty or closed) is reported
    // along the way; the wake comes within a few waits.
    bool woken = false;
    for (int i = 0; i < 100 && !woken; ++i)
        woken = watch.Wait(10000).woken;
    waker.join();
    EXPECT_TRUE(woken);
}
