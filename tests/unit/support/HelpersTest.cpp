/*
 * Tests the test-support helpers: TempDir's lifetime and cleanup, WaitUntil's success and timeout
 * paths, and FreeTcpPort.
 */
#include "support/TempDir.h"
#include "support/TestHelpers.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

TEST(TempDirTest, HoldsFilesAndVanishesWithEverythingInIt)
{
    std::string path;
    {
        TempDir dir;
        ASSERT_TRUE(dir.Valid());
        path = dir.Path();
        // A NUL inside the text checks that writing and reading keep every byte.
        ASSERT_TRUE(WriteFileText(dir.File("a.txt"), std::string("x\0y", 3)));
        ASSERT_TRUE(std::filesystem::create_directory(dir.File("sub")));
        ASSERT_TRUE(WriteFileText(dir.File("sub/b.txt"), "b"));
        EXPECT_EQ(ReadFileText(dir.File("a.txt")), std::string("x\0y", 3));
        TempDir other;
        EXPECT_NE(other.Path(), path);
    }
    // Destroying the TempDir removed the directory together with its file and subdirectory.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WaitUntilTest, ReturnsOnceTheConditionHoldsOrTheDeadlinePasses)
{
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(WaitUntil([&] { return flag.load(); }));
    setter.join();

    int checks = 0;
    // Even with a zero deadline the condition is checked once before WaitUntil gives up.
    EXPECT_FALSE(WaitUntil([&] { return ++checks < 0; }, 0ms));
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(WaitUntil([] { return false; }, 30ms));
}

TEST(FreeTcpPortTest, GivesAPortNobodyListensOn)
{
    const uint16_t port = FreeTcpPort();
    ASSERT_NE(port, 0);
    // Nothing listens on the port FreeTcpPort returns, so connecting to it fails.
    EXPECT_FALSE(CanConnect(port));
}
