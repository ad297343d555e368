/*
 * Tests that errlist_file writes the registered error names as a compact JSON array sorted by
 * code, and carries over descriptions from an earlier file at the same path. Each test starts with
 * the registry loaded from kNames by SetUp, and reset clears it again in TearDown. Helpers read
 * the file, its inode and modification time, and the folder listing. That lets a test tell a file
 * left untouched from one rewritten in place or replaced by a rename, and check that no temporary
 * file stays behind.
 */
#include "errlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>

#include <iterator>
#include <string>
#include <vector>

#include "err.h"
#include "tmpdir.h"

namespace {

// The entries at 8000 and 9999 are registered too, yet kIndex leaves them out, so the expected
// index ends at 7999.
const err_name kNames[] = {
    {5000, "SERVER_ERROR_UNKNOWN"},  // out of order on purpose: the file is ascending anyway
    {2300, "NS_ERROR_OVERFLOW"},    {2301, "NS_ERROR_PARSER"},   {7999, "LAST_LISTED"},
    {8000, "NOT_LISTED"},           {9999, "NOT_LISTED_EITHER"},
};

// The expected output with no earlier file: ordered by code, no blanks, and no "desc" keys because
// nothing supplied any.
const char kIndex[] =
    R"([{"name":"NS_ERROR_OVERFLOW","code":2300},{"name":"NS_ERROR_PARSER","code":2301},)"
    R"({"name":"SERVER_ERROR_UNKNOWN","code":5000},{"name":"LAST_LISTED","code":7999}])";

// A rename over the file shows as a new inode; a rewrite in place shows as a new modification
// time.
struct FileId {
    ino_t ino;
    timespec mtime;
};

class Errlist : public ::testing::Test {
   protected:
    void SetUp() override {
        reset();
        err_register(kNames, std::size(kNames), "backend/_libs/test", "test_init_errors");
    }
    void TearDown() override { reset(); }
    // Sets errmin above errmax along with clearing the names; EmptyRegistryGivesEmptyArray expects
    // "[]" from this state.
    static void reset() {
        errclear();
        errmin = 10000;
        errmax = 0;
    }

    std::string path() const { return dir.file("errors.json"); }
    std::string content() const { return dir.read_file("errors.json"); }

    // Moves the file's time stamp into the past, so that any rewrite, however quick, shows.
    FileId age() const {
        // Both the access and modification times go to 1000000000 seconds, so a rewrite even
        // within the same second gives a different mtime.
        const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        EXPECT_EQ(0, utimensat(AT_FDCWD, path().c_str(), past, 0));
        return id();
    }
    FileId id() const {
        struct stat st {};
        EXPECT_EQ(0, stat(path().c_str(), &st));
        return {st.st_ino, st.st_mtim};
    }
    // Skips "." and ".." so that a listing of just errors.json shows no temporary was left in the
    // folder.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir.path().c_str());
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
        return names;
    }

    test::TempDir dir;
};

// Compares the seconds and nanoseconds fields one by one, since timespec has no equality operator.
bool same(const FileId &a, const FileId &b) {
    return a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

TEST_F(Errlist, WritesListedCodesAscendingAndCompact) {
    ASSERT_EQ(0, errlist_file(path().c_str()));
    EXPECT_EQ(kIndex, content());
    EXPECT_EQ(std::vector<std::string>{"errors.json"}, entries());
}

TEST_F(Errlist, EmptyRegistryGivesEmptyArray) {
    reset();
    ASSERT_EQ(0, errlist_file(path().c_str()));
    EXPECT_EQ("[]", content());
}

TEST_F(Errlist, UnchangedIndexLeavesFileUntouched) {
    ASSERT_EQ(0, errlist_file(path().c_str()));
    FileId before = age();
    ASSERT_EQ(0, errlist_file(path().c_str()));
    EXPECT_TRUE(same(before, id()));
    EXPECT_EQ(kIndex, content());
}

TEST_F(Errlist, ChangedIndexReplacesFileWholeAndKeepsItsMode) {
    // Old content that differs from kIndex forces a replacement; the 0644 mode must carry over to
    // the new file.
    dir.write_file("errors.json", R"([{"name":"GONE","code":2999}])");
    ASSERT_EQ(0, chmod(path().c_str(), 0644));
    FileId before = age();
    ASSERT_EQ(0, errlist_file(path().c_str()));
    EXPECT_EQ(kIndex, content());
    EXPECT_NE(before.ino, id().ino);  // a new file renamed over the old one
    struct stat st {};
    ASSERT_EQ(0, stat(path().c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"errors.json"}, entries());
}

TEST_F(Errlist, DescriptionsSurviveRewrites) {
    // Hand-edited file: descriptions of several JSON types, blanks, a code given as a string, a
    // repeated code (the later one counts), a code no longer registered, stray elements.
    dir.write_file("errors.json", R"([
        {"name":"NS_ERROR_OVERFLOW","code":2300,"desc":"Buffer \"full\"\tok"},
        {"name":"NS_ERROR_PARSER","code":"2301","desc":{ "en" : "bad", "n" : [1, 2.50] }},
        {"code":5000,"desc":"first"},
        {"code":5000,"desc":42},
        {"code":7999,"desc":"dropped"},
        {"code":7999},
        {"code":2999,"desc":"unregistered code"},
        "stray", [2300], {"desc":"no code"}
    ])");
    // The string code "2301" still matches, and 5000 takes 42 from its later duplicate. 7999 loses
    // "dropped" to the later entry that has no desc, and 2999 and the stray elements are dropped.
    // 2.50 keeps its written form.
    const std::string want =
        R"([{"name":"NS_ERROR_OVERFLOW","code":2300,"desc":"Buffer \"full\"\tok"},)"
        R"({"name":"NS_ERROR_PARSER","code":2301,"desc":{"en":"bad","n":[1,2.50]}},)"
        R"({"name":"SERVER_ERROR_UNKNOWN","code":5000,"desc":42},)"
        R"({"name":"LAST_LISTED","code":7999}])";
    ASSERT_EQ(0, errlist_file(path().c_str()));
    EXPECT_EQ(want, content());

    FileId before = age();
    ASSERT_EQ(0, errlist_file(path().c_str()));
    EXPECT_TRUE(same(before, id()));

    // A code that goes away takes its description along; the others keep theirs.
    reset();
    // Only 2301 stays registered, so the index shrinks to one entry but keeps the description read
    // from the file.
    errset(2301, "NS_ERROR_PARSER");
    ASSERT_EQ(0, errlist_file(path().c_str()));
    EXPECT_EQ(R"([{"name":"NS_ERROR_PARSER","code":2301,"desc":{"en":"bad","n":[1,2.50]}}])",
              content());
}

TEST_F(Errlist, HandEditedDescriptionsComeBackAsStrictJson) {
    // Readers of the index expect strict JSON, whatever shorthand a hand edit used.
    dir.write_file("errors.json", R"([{"code":2300,"desc":{en:"full",no:[1,{n:2,"m"}]}}])");
    ASSERT_EQ(0, errlist_file(path().c_str()));
    EXPECT_NE(std::string::npos,
              content().find(R"("code":2300,"desc":{"en":"full","no":[1,{"n":2,"m":null}]}})"))
        << content();
}

TEST_F(Errlist, UnusableOldFileIsWrittenAfresh) {
    const char *olds[] = {
        "",
        "[{\"code\":2300,\"desc\":\"x\"",  // unterminated
        "{\"code\":2300,\"desc\":\"x\"}",  // not an array
        "\xff[]",                          // not UTF-8
    };
    // Each old file that cannot be read as an array is ignored, and the index is written exactly
    // as with no file.
    for (const char *old : olds) {
        SCOPED_TRACE(old);
        dir.write_file("errors.json", old);
        ASSERT_EQ(0, errlist_file(path().c_str()));
        EXPECT_EQ(kIndex, content());
    }
}

TEST_F(Errlist, FailedWriteIsReportedAndLeavesNothingBehind) {
    std::string missing = dir.file("no/such/errors.json");
    // A missing parent folder gives ENOENT and a null path gives EINVAL; the empty listing shows
    // no temporary was made.
    EXPECT_EQ(ENOENT, errlist_file(missing.c_str()));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(EINVAL, errlist_file(nullptr));
}

}  // namespace
