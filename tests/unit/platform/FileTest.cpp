/*
 * Checks the file helpers inside a fresh temporary folder for each test: nested folder creation
 * with mixed separators, writing, reading and deleting whole files, appending while others read,
 * and renaming. Every path is built from m_root, so nothing outside that folder is touched.
 */
#include "platform/File.h"

#include "platform/ModulePath.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace
{
class FileTest : public testing::Test
{
protected:
    // If the TempDir could not be created, the test stops before any path under m_root is used.
    void SetUp() override { ASSERT_TRUE(m_dir.Valid()); }

    TempDir m_dir{"dravo-file"};
    // This member must come after m_dir, because members are initialised in declaration order and
    // Path() needs a constructed TempDir.
    std::string m_root = m_dir.Path();
};
} // namespace

TEST_F(FileTest, CreateFoldersMakesEveryLevelWithEitherSeparator)
{
    // Backslashes and slashes are mixed here, and the check below uses only slashes, so both must
    // work as separators.
    const std::string nested = m_root + "\\logs/2026\\dec";
    EXPECT_TRUE(CreateFolders(nested));
    EXPECT_TRUE(FolderExists(m_root + "/logs/2026/dec"));
    EXPECT_TRUE(CreateFolders(nested)); // already there
    // An empty path is refused, while a tree that already exists counts as success.
    EXPECT_FALSE(CreateFolders(""));

    ASSERT_TRUE(WriteWholeFile(m_root + "/plain", "x"));
    // A regular file named plain blocks creating a folder beneath it.
    EXPECT_FALSE(CreateFolders(m_root + "/plain/sub")); // a file is in the way
}

TEST_F(FileTest, WholeFileRoundTripAndDelete)
{
    const std::string path = m_root + "/data.bin";
    // The explicit length of 15 keeps the embedded NUL and the high byte; building from a plain C
    // string would stop at the NUL.
    const std::string content("line 1\n\0binary\xFF", 15);
    EXPECT_FALSE(FileExists(path));
    // FileSize reports -1 for a file that does not exist.
    EXPECT_EQ(FileSize(path), -1);

    ASSERT_TRUE(WriteWholeFile(path, content));
    EXPECT_TRUE(FileExists(path));
    EXPECT_FALSE(FolderExists(path));
    EXPECT_EQ(FileSize(path), 15);
    std::string read;
    ASSERT_TRUE(ReadWholeFile(path, read));
    EXPECT_EQ(read, content);

    // A shorter rewrite must truncate: reading back only "short" proves that no tail of the old 15
    // bytes remains.
    ASSERT_TRUE(WriteWholeFile(path, "short"));
    ASSERT_TRUE(ReadWholeFile(path, read));
    EXPECT_EQ(read, "short");

    EXPECT_TRUE(DeleteFileAt(path));
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(DeleteFileAt(path));
    EXPECT_FALSE(ReadWholeFile(path, read));
    // A failed read leaves the output empty rather than keeping the previous content.
    EXPECT_TRUE(read.empty());
    EXPECT_FALSE(WriteWholeFile(m_root + "/missing/folder/file", "x"));
}

TEST_F(FileTest, AppendKeepsEarlierContentAndAllowsReaders)
{
    const std::string path = m_root + "/driver.log";
    for (const char* line : {"first\n", "second\n"})
    {
        FILE* f = OpenForAppend(path);
        ASSERT_NE(f, nullptr);
        fputs(line, f);
        // The flush pushes the stdio buffer into the file so that ReadWholeFile sees the line
        // while f is still open.
        fflush(f);
        std::string seen; // readable while the writer holds it open
        ASSERT_TRUE(ReadWholeFile(path, seen));
        EXPECT_NE(seen.find(line), std::string::npos);
        fclose(f);
    }
    std::string all;
    ASSERT_TRUE(ReadWholeFile(path, all));
    EXPECT_EQ(all, "first\nsecond\n");
    EXPECT_EQ(OpenForAppend(m_root + "/missing/driver.log"), nullptr);
}

TEST_F(FileTest, RenameMovesTheFile)
{
    ASSERT_TRUE(WriteWholeFile(m_root + "/a", "1"));
    EXPECT_TRUE(RenameFile(m_root + "/a", m_root + "\\b"));
    EXPECT_FALSE(FileExists(m_root + "/a"));
    EXPECT_TRUE(FileExists(m_root + "/b"));
}
