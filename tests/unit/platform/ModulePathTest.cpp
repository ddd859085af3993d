/*
 * Checks the path helpers on two kinds of input: ModuleFilePath for the running test binary, and
 * NormalizePath, IsAbsolutePath, FolderOf, FileNameOf and JoinPath on fixed strings that use
 * either separator. Results go through Slashed before they are compared, so one table of
 * expectations holds on every system.
 */
#include "platform/ModulePath.h"

#include "platform/File.h"

#include <gtest/gtest.h>

namespace
{
// Paths come with the system's separator; the expectations are written with "/".
std::string Slashed(std::string path)
{
    // The loop rewrites the by-value copy in place, so the caller's string is left unchanged.
    for (char& c : path)
    {
        if (c == '\\')
            c = '/';
    }
    return path;
}
} // namespace

TEST(ModulePath, NamesTheFileHoldingThisCode)
{
    const std::string path = ModuleFilePath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(IsAbsolutePath(path));
    EXPECT_TRUE(FileExists(path));
    // The platform library is linked statically into this test executable.
    const std::string name = FileNameOf(path);
    EXPECT_TRUE(name == "unit_platform" || name == "unit_platform.exe") << name;
    // Joining ModuleFolder with the bare file name must give back exactly the path that
    // ModuleFilePath returned.
    EXPECT_EQ(JoinPath(ModuleFolder(), FileNameOf(path)), path);
}

TEST(ModulePath, PathShapes)
{
    struct Case
    {
        const char* path;
        const char* normalized;
        bool absolute;
        const char* folder;
        const char* file;
    };
    // A drive letter or a leading separator makes a path absolute. The root folder stays "/", and
    // a bare name has an empty folder. A trailing separator leaves an empty file name and keeps
    // the folder before it.
    const Case cases[] = {
        {"C:\\kxLogs\\MQTT.log", "C:/kxLogs/MQTT.log", true, "C:/kxLogs", "MQTT.log"},
        {"certs\\ca.pem", "certs/ca.pem", false, "certs", "ca.pem"},
        {"/opt/dravo/MQTT.so", "/opt/dravo/MQTT.so", true, "/opt/dravo", "MQTT.so"},
        {"/MQTT.so", "/MQTT.so", true, "/", "MQTT.so"},
        {"ca.pem", "ca.pem", false, "", "ca.pem"},
        {"", "", false, "", ""},
        {"a/b\\", "a/b/", false, "a/b", ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Slashed(NormalizePath(c.path)), c.normalized) << c.path;
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
        EXPECT_EQ(Slashed(FolderOf(c.path)), c.folder) << c.path;
        EXPECT_EQ(FileNameOf(c.path), c.file) << c.path;
    }
}

TEST(ModulePath, JoinPath)
{
    struct Case
    {
        const char* folder;
        const char* name;
        const char* joined;
    };
    // A name that is already absolute, through a leading separator or a drive, replaces the folder
    // entirely. An empty folder returns the name unchanged, and a folder's trailing separator is
    // not doubled.
    const Case cases[] = {
        {"/opt/dravo", "certs\\ca.pem", "/opt/dravo/certs/ca.pem"},
        {"/opt/dravo/", "ca.pem", "/opt/dravo/ca.pem"},
        {"/opt/dravo", "\\ca.pem", "/ca.pem"}, // an absolute name wins
        {"/opt/dravo", "C:\\ca.pem", "C:/ca.pem"},
        {"", "ca.pem", "ca.pem"},
        {"/", "ca.pem", "/ca.pem"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Slashed(JoinPath(c.folder, c.name)), c.joined) << c.folder << " + " << c.name;
}
