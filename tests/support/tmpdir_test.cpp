/*
 * Checks that the destructor removes a tree even through a subdirectory of mode 0, and that two
 * instances never share a path.
 */
#include "tmpdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

TEST(TempDir, RemovesEverythingEvenLockedSubdirectories) {
    std::string where;
    {
        test::TempDir dir;
        where = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(where));
        ASSERT_EQ(0, mkdir(dir.file("locked").c_str(), 0700));
        dir.write_file("locked/inner.txt", "x");
        // The directory is locked only after inner.txt is written, so the destructor must restore
        // its bits before it can remove it.
        ASSERT_EQ(0, chmod(dir.file("locked").c_str(), 0));
        dir.write_file("a.bin", std::string("\0\1\2", 3));
        EXPECT_EQ(std::string("\0\1\2", 3), dir.read_file("a.bin"));
        EXPECT_EQ("", dir.read_file("missing"));
    }
    EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(TempDir, TwoDirectoriesAreDistinct) {
    test::TempDir a, b;
    EXPECT_NE(a.path(), b.path());
}

}  // namespace
