/*
 * Exercises the file-tree routines of the file library against a fresh temporary directory per
 * test: copying files and trees, picking the next free name and cloning, removal that must not
 * follow symbolic links, enumeration with type filters, sort orders and early stop, plain
 * listings, size sums and comparisons. The Tree fixture builds files, directories and links by
 * relative path, and small helpers inspect results through lstat, stat and readlink. Enumeration
 * callbacks record into shared globals, so each walk is preceded by reset_seen. A nonzero callback
 * answer (7 here) is expected to end the walk and become its result.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "file.h"
#include "fsize_limit.h"
#include "testutil.h"
#include "tmpdir.h"

namespace {

using test::text_or_null;

// Gives deterministic bytes that vary along the string, so a misplaced or missing block shows up
// in a byte comparison; for seed 1, index 0 holds 1 and index 1 holds 132, and another seed shifts
// every byte.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

// Uses lstat so the link itself is examined, not its target; a missing path gives false.
bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

using test::exists;

// readlink does not add a terminating NUL, so its returned length bounds the string; any failure,
// such as a path that is not a link, gives an empty string.
std::string link_text(const std::string &path) {
    char buf[FILE_PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Keeps only the permission and special bits (07777) so results compare with literals such as
// 0600; stat follows links, and a missing path gives 0.
uint32_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What the enumeration callbacks saw, and the name on which they answer 7.
std::vector<std::string> g_names, g_paths;
// Cleared by reset_seen so a stop name from one case cannot end a later walk.
std::string g_stop_at;

// Records name and full path in step, so index i of both vectors describes the same entry; 7 is
// distinct from 0 and -1, so a test can tell the callback's answer was passed back as the walk's
// result.
int32_t collect(const char *name, const char *path) {
    g_names.push_back(name);
    g_paths.push_back(path);
    return g_stop_at == name ? 7 : 0;
}

// Must run before each walk, since the globals otherwise accumulate across calls.
void reset_seen() {
    g_names.clear();
    g_paths.clear();
    g_stop_at.clear();
}

// Used where the library's order is directory order; it also merges duplicates, so tests that care
// about repeats compare sizes separately.
std::set<std::string> as_set(const std::vector<std::string> &v) {
    return {v.begin(), v.end()};
}

// Each test owns its TempDir; a failed ASSERT in a helper returns only from that helper, so the
// test goes on and later expectations report the fallout.
class Tree : public ::testing::Test {
   protected:
    test::TempDir t;

    std::string p(const std::string &rel) const { return t.file(rel); }
    // Creates every missing parent as well, each with mode 0700.
    void dir(const std::string &rel) { ASSERT_EQ(0, file_mkpath(p(rel).c_str(), 0700)); }
    // Writes a file, making its directory first.
    void put(const std::string &rel, const std::string &bytes) {
        // file_save is expected to return the number of bytes written.
        ASSERT_EQ(static_cast<int64_t>(bytes.size()),
                  file_save(p(rel).c_str(), bytes.data(), static_cast<int64_t>(bytes.size())));
    }
    // The target text is stored as given; a relative target resolves against the link's own
    // directory.
    void link(const std::string &target, const std::string &rel) {
        ASSERT_EQ(0, symlink(target.c_str(), p(rel).c_str()));
    }
    // Paths of a list relative to the temporary directory.
    std::vector<std::string> relative(char **list, int count) const {
        std::vector<std::string> out;
        for (int i = 0; i < count; i++)
            out.push_back(std::string(list[i]).substr(t.path().size() + 1));
        return out;
    }
};

// ---- Copies ----

TEST_F(Tree, CopyFileMakesAPrivateCopyAndOverwritesOnlyWhenAsked) {
    const std::string bytes = pattern(200000, 1);
    put("src", bytes);
    // The source is 0644, so the 0600 expected on the copy shows its mode is not taken from the
    // source.
    ASSERT_EQ(0, chmod(p("src").c_str(), 0644));
    EXPECT_EQ(0, file_copy_file(p("src").c_str(), p("dst").c_str(), 0));
    EXPECT_TRUE(bytes == t.read_file("dst"));
    EXPECT_EQ(0600u, mode_of(p("dst")));

    put("theirs", "theirs");
    // Cleared so the EEXIST check proves this call set errno.
    errno = 0;
    EXPECT_EQ(-1, file_copy_file(p("src").c_str(), p("theirs").c_str(), 0));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ("theirs", t.read_file("theirs"));

    EXPECT_EQ(0, file_copy_file(p("src").c_str(), p("theirs").c_str(), 1));
    EXPECT_TRUE(bytes == t.read_file("theirs"));
    // Exactly src, dst and theirs remain.
    EXPECT_EQ(3, file_dir_count(t.path().c_str()));  // no temporary file left
}

// Each case makes the copy fail; the old target must keep its bytes and the directory must still
// hold only big, a_dir and dst.
TEST_F(Tree, FailedOverwriteKeepsTheOldTarget) {
    put("big", pattern(200000, 2));
    dir("a_dir");
    put("dst", "keep me");
    struct Case {
        const char *what;
        std::string src;
        rlim_t cap;
    };
    const Case cases[] = {
        {"missing source", p("missing"), RLIM_INFINITY},
        {"directory source", p("a_dir"), RLIM_INFINITY},
        {"copy cut short", p("big"), 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The size limit lives only in this inner block, so it is lifted before the target is
            // read back; with a 1000-byte cap the 200000-byte copy is cut short partway.
            test::FileSizeLimit cap(c.cap);
            EXPECT_EQ(-1, file_copy_file(c.src.c_str(), p("dst").c_str(), 1));
        }
        EXPECT_EQ("keep me", t.read_file("dst"));
        // Three entries means no partly written temporary file survived the failure.
        EXPECT_EQ(3, file_dir_count(t.path().c_str()));
    }
}

TEST_F(Tree, CopyDirCopiesEverythingAndRecreatesLinks) {
    put("out/secret", "outside");
    put("src/a.txt", "a");
    put("src/.hidden", "h");
    put("src/sub/b.bin", pattern(70000, 3));
    put("src/sub/deeper/c", "");
    dir("src/empty");
    link(p("out"), "src/to_out");
    link("a.txt", "src/rel");
    // A umask of 022 would let 0755 and 0644 through, so the expected 0750 and 0600 below show the
    // copy sets its own modes.
    mode_t old_mask = umask(022);
    EXPECT_EQ(0, file_copy_dir(p("src").c_str(), p("dst").c_str(), 0));
    umask(old_mask);

    EXPECT_EQ(0, file_compare_dirs(p("src").c_str(), p("dst").c_str()));
    EXPECT_EQ(0750u, mode_of(p("dst")));
    EXPECT_EQ(0750u, mode_of(p("dst/sub/deeper")));
    EXPECT_EQ(0600u, mode_of(p("dst/a.txt")));
    EXPECT_TRUE(is_link(p("dst/to_out")));
    EXPECT_EQ(p("out"), link_text(p("dst/to_out")));
    EXPECT_EQ("a.txt", link_text(p("dst/rel")));
    int count = 0;
    // Hidden files are listed, while links, directories and the empty directory add no entries.
    char **files = file_list_plain_files(p("dst").c_str(), &count);
    EXPECT_EQ(
        (std::set<std::string>{"dst/a.txt", "dst/.hidden", "dst/sub/b.bin", "dst/sub/deeper/c"}),
        as_set(relative(files, count)));
    file_list_plain_free(files, count);
    // out still holds only secret, so the copy recreated to_out as a link instead of writing
    // through it.
    EXPECT_EQ(1, file_dir_count(p("out").c_str()));
}

// Unlike file_copy_file, this returns an errno value rather than -1; conflicts on b and l are
// reported while a and c are still copied.
TEST_F(Tree, CopyDirReportsTheFirstErrorAndFinishesTheRest) {
    put("src/a", "a");
    put("src/b", "b");
    put("src/c", "c");
    link("a", "src/l");
    put("dst/b", "theirs");
    link("elsewhere", "dst/l");
    const int rc = file_copy_dir(p("src").c_str(), p("dst").c_str(), 0);
    EXPECT_EQ(EEXIST, rc);
    EXPECT_EQ("a", t.read_file("dst/a"));
    EXPECT_EQ("c", t.read_file("dst/c"));
    EXPECT_EQ("theirs", t.read_file("dst/b"));
    EXPECT_EQ("elsewhere", link_text(p("dst/l")));

    // With overwrite set, the conflicting file and link are replaced.
    EXPECT_EQ(0, file_copy_dir(p("src").c_str(), p("dst").c_str(), 1));
    EXPECT_EQ("b", t.read_file("dst/b"));
    EXPECT_EQ("a", link_text(p("dst/l")));
    // Exactly a, b, c and l remain.
    EXPECT_EQ(4, file_dir_count(p("dst").c_str()));  // no temporary names left

    // A missing source gives ENOENT; a target under a plain file gives ENOTDIR.
    EXPECT_EQ(ENOENT, file_copy_dir(p("missing").c_str(), p("x").c_str(), 0));
    put("plain", "x");
    EXPECT_EQ(ENOTDIR, file_copy_dir(p("src").c_str(), p("plain/x").c_str(), 0));
}

// Where the source has directories, the target holds a link to out and a plain file; with either
// overwrite value the copy must report ENOTDIR and leave both, and out's content, untouched.
TEST_F(Tree, CopyDirNeverWritesThroughWhatTheTargetHoldsInPlaceOfADirectory) {
    put("out/f", "outside");
    put("src/sub/f", "new");
    put("src/sub/g", "g");
    dir("src/empty");
    for (int overwrite : {0, 1}) {
        SCOPED_TRACE(overwrite);
        // Clears the previous round; on the first round dst does not exist yet and the result is
        // ignored.
        file_remove(p("dst").c_str());
        dir("dst");
        link(p("out"), "dst/sub");
        put("dst/empty", "a file");
        EXPECT_EQ(ENOTDIR, file_copy_dir(p("src").c_str(), p("dst").c_str(), overwrite));
        EXPECT_EQ(p("out"), link_text(p("dst/sub")));
        EXPECT_EQ("a file", t.read_file("dst/empty"));
        EXPECT_EQ("outside", t.read_file("out/f"));
        // No g appeared in out, so nothing was copied through the link.
        EXPECT_EQ(1, file_dir_count(p("out").c_str()));
    }
}

TEST_F(Tree, CopyPathAndCopyToDir) {
    put("from/f.txt", "f");
    put("from/proj/x", "x");
    dir("into");
    EXPECT_EQ(0, file_copy_to_dir(p("from/f.txt").c_str(), p("into").c_str(), 0));
    EXPECT_EQ("f", t.read_file("into/f.txt"));
    // A trailing slash on the source still yields the name proj under the target directory.
    EXPECT_EQ(0, file_copy_to_dir((p("from/proj") + "/").c_str(), p("into").c_str(), 0));
    EXPECT_EQ("x", t.read_file("into/proj/x"));
    // into/f.txt now exists and overwrite is 0, so this copy returns -1.
    EXPECT_EQ(-1, file_copy_to_dir(p("from/f.txt").c_str(), p("into").c_str(), 0));
    // file_copy_path takes a tree copy for a directory and a file copy for a file, as the two
    // calls here expect.
    EXPECT_EQ(0, file_copy_path(p("from/proj").c_str(), p("other").c_str(), 0));
    EXPECT_EQ("x", t.read_file("other/x"));
    EXPECT_EQ(0, file_copy_path(p("from/f.txt").c_str(), p("g.txt").c_str(), 0));
    EXPECT_EQ("f", t.read_file("g.txt"));
}

// The digit run before the last extension is raised and the first free name returned: a.txt tries
// a1.txt, which exists, so a2.txt; v9 skips the taken v10 to v11; x.tar.gz splits only at the last
// dot; 007.log loses its leading zeros as 7+1 gives 8; a name with no digits, or starting with a
// dot, gets 1 appended; the eleven-digit run in r99999999999 is not raised, and a 1 is appended
// instead.
TEST_F(Tree, NextNameCountsUpFromTrailingDigits) {
    for (const char *name : {"report7.txt", "a.txt", "a1.txt", "notes", ".profile", "v9", "v10"})
        put(std::string("n/") + name, "x");
    link("nowhere", "n/link1");  // a dangling link still takes its name
    struct Case {
        const char *in, *want;
    };
    const Case cases[] = {
        {"report7.txt", "report8.txt"},
        {"report8.txt", "report9.txt"},
        {"a.txt", "a2.txt"},
        {"notes", "notes1"},
        {".profile", ".profile1"},
        {"v9", "v11"},
        {"x.tar.gz", "x.tar1.gz"},
        {"link", "link2"},
        {"007.log", "8.log"},
        {"r99999999999", "r999999999991"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // The result is heap memory released with free; text_or_null lets a null result compare as
        // a value.
        char *got = file_next_name(p(std::string("n/") + c.in).c_str());
        EXPECT_EQ(p(std::string("n/") + c.want), text_or_null(got));
        free(got);
    }
    // Null input yields null.
    EXPECT_EQ(nullptr, file_next_name(nullptr));
}

TEST_F(Tree, CloneCopiesToTheNextFreeName) {
    put("dir/a.txt", "content");
    put("dir/a1.txt", "other");
    // a1.txt is taken, so the clone lands on a2.txt with the same bytes.
    char *name = file_clone(p("dir/a.txt").c_str());
    EXPECT_EQ(p("dir/a2.txt"), text_or_null(name));
    EXPECT_EQ("content", t.read_file("dir/a2.txt"));
    free(name);

    put("proj/x/y", "y");
    // A directory is cloned as a whole tree under the next name, here proj1.
    name = file_clone(p("proj").c_str());
    EXPECT_EQ(p("proj1"), text_or_null(name));
    EXPECT_EQ(0, file_compare_dirs(p("proj").c_str(), p("proj1").c_str()));
    free(name);
    EXPECT_EQ(nullptr, file_clone(p("missing.txt").c_str()));
}

// ---- Removal ----

TEST_F(Tree, RemovalNeverFollowsLinksOutOfTheTree) {
    put("out/keep.txt", "keep");
    put("out/sub/deep.txt", "deep");
    // Called once per round; every round removes the tree before the next build, so its links can
    // be created again.
    auto build = [&] {
        put("tree/x.txt", "x");
        put("tree/sub/y", "y");
        put("tree/.hidden", "h");
        link(p("out"), "tree/to_dir");
        link(p("out/keep.txt"), "tree/sub/to_file");
    };
    auto outside_intact = [&] {
        EXPECT_EQ("keep", t.read_file("out/keep.txt"));
        EXPECT_EQ("deep", t.read_file("out/sub/deep.txt"));
    };
    build();
    // Links inside are removed as links; their targets in out must keep their content.
    EXPECT_EQ(0, file_remove_dir_content(p("tree").c_str()));
    EXPECT_TRUE(file_isdir(p("tree").c_str()));
    EXPECT_EQ(0, file_dir_count(p("tree").c_str()));
    outside_intact();

    build();
    EXPECT_EQ(0, file_remove(p("tree").c_str()));
    EXPECT_FALSE(exists(p("tree")));
    outside_intact();

    // A trailing "/" would make the system resolve the link; it still names the link here.
    for (const char *slash : {"", "/", "//"}) {
        SCOPED_TRACE(slash);
        const std::string to_dir = p("tree/to_dir") + slash;
        build();
        // A link to a directory is not a directory to remove, so -1, with or without trailing
        // slashes.
        EXPECT_EQ(-1, file_remove_dir(to_dir.c_str()));
        outside_intact();
        EXPECT_EQ(0, file_remove(to_dir.c_str()));
        EXPECT_FALSE(exists(p("tree/to_dir")));
        outside_intact();
        EXPECT_EQ(0, file_remove_dir((p("tree") + slash).c_str()));
        EXPECT_FALSE(exists(p("tree")));
        outside_intact();
    }

    dir("empty");
    // file_remove_file accepts an empty directory too, yet out, which has content, gives -1.
    EXPECT_EQ(0, file_remove_file(p("empty").c_str()));
    EXPECT_EQ(-1, file_remove_file(p("out").c_str()));
    // Each removal form reports a missing path as -1.
    EXPECT_EQ(-1, file_remove(p("missing").c_str()));
    EXPECT_EQ(-1, file_remove_dir(p("missing").c_str()));
    EXPECT_EQ(-1, file_remove_dir_content(p("missing").c_str()));
}

// Hidden files do not count as content: a holds only an empty directory and a hidden file, and is
// removed whole with a result of 0.
TEST_F(Tree, RemoveEmptyDirsPrunesOnlyEmptyBranches) {
    dir("a/empty");
    put("a/.hidden", "h");
    EXPECT_EQ(0, file_remove_empty_dirs(p("a").c_str()));
    EXPECT_FALSE(exists(p("a")));

    dir("b/empty1/e2");
    put("b/full/f", "f");
    put("b/.h", "h");
    // The link counts as content and must not be followed, so elsewhere survives.
    link(p("elsewhere"), "b/link");
    dir("elsewhere");
    EXPECT_EQ(2, file_remove_empty_dirs(p("b").c_str()));  // the file and the link
    EXPECT_FALSE(exists(p("b/empty1")));
    EXPECT_TRUE(exists(p("b/full/f")));
    EXPECT_TRUE(exists(p("elsewhere")));

    dir("c/e");
    // The subdirs form empties c of empty directories but keeps c itself.
    EXPECT_EQ(0, file_remove_empty_subdirs(p("c").c_str()));
    EXPECT_TRUE(file_isdir(p("c").c_str()));
    EXPECT_FALSE(exists(p("c/e")));
    // A missing path gives 0, not an error.
    EXPECT_EQ(0, file_remove_empty_dirs(p("missing").c_str()));
}

// ---- Enumeration and listing ----

TEST_F(Tree, EnumSkipsHiddenEntriesAndFiltersByType) {
    put("e/f1", "1");
    put("e/f2", "2");
    dir("e/d1");
    put("e/.h", "h");
    dir("e/.hd");
    link("f1", "e/link");
    struct Case {
        int32_t (*fn)(const char *, file_enum_cb);
        std::set<std::string> want;
    };
    const Case cases[] = {
        {file_enum, {"d1", "f1", "f2", "link"}},
        {file_enum_dir, {"d1"}},
        {file_enum_file, {"f1", "f2"}},
    };
    for (const Case &c : cases) {
        reset_seen();
        EXPECT_EQ(0, c.fn(p("e").c_str(), collect));
        EXPECT_EQ(c.want, as_set(g_names));
        // Each path is the directory, a slash and the name.
        for (size_t i = 0; i < g_names.size(); i++) EXPECT_EQ(p("e/" + g_names[i]), g_paths[i]);
    }
    // All six entries, hidden ones included, are still there.
    EXPECT_EQ(6, file_dir_count(p("e").c_str()));
    reset_seen();
    // A missing directory gives 0 with no callbacks.
    EXPECT_EQ(0, file_enum(p("missing").c_str(), collect));
    EXPECT_TRUE(g_names.empty());
}

TEST_F(Tree, SortedEnumerationFollowsTheOrderCode) {
    // Name, size and time orders all differ from each other.
    put("s/a", "aaa");
    put("s/b", "b");
    put("s/c", "cc");
    dir("s/d");
    // Times of 200, 100 and 300 give time order b, a, c; sizes 3, 1 and 2 give size order b, c, a.
    ASSERT_EQ(0, file_set_modified(p("s/a").c_str(), 200));
    ASSERT_EQ(0, file_set_modified(p("s/b").c_str(), 100));
    ASSERT_EQ(0, file_set_modified(p("s/c").c_str(), 300));
    struct Case {
        int order;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {FILE_SORT_NAME_ASC, {"a", "b", "c"}}, {FILE_SORT_NAME_DSC, {"c", "b", "a"}},
        {FILE_SORT_MOD_ASC, {"b", "a", "c"}},  {FILE_SORT_MOD_DSC, {"c", "a", "b"}},
        {FILE_SORT_SIZE_ASC, {"b", "c", "a"}}, {FILE_SORT_SIZE_DSC, {"a", "c", "b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        reset_seen();
        EXPECT_EQ(0, file_enum_file_sort(p("s").c_str(), c.order, collect));
        EXPECT_EQ(c.want, g_names);
        EXPECT_EQ(p("s/" + c.want[0]), g_paths[0]);
    }
    reset_seen();
    // An unknown order code falls back to directory order, so only the set is compared.
    EXPECT_EQ(0, file_enum_file_sort(p("s").c_str(), 99, collect));  // directory order
    EXPECT_EQ((std::set<std::string>{"a", "b", "c"}), as_set(g_names));
    reset_seen();
    EXPECT_EQ(0, file_enum_sort(p("s").c_str(), FILE_SORT_NAME_ASC, collect));
    // The unfiltered sort includes the directory d.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), g_names);
    reset_seen();
    EXPECT_EQ(0, file_enum_dir_sort(p("s").c_str(), FILE_SORT_NAME_ASC, collect));
    EXPECT_EQ(std::vector<std::string>{"d"}, g_names);

    reset_seen();
    g_stop_at = "b";
    // Descending by name visits c, then b, where collect answers 7; the walk stops there and
    // returns 7, so a is never seen.
    EXPECT_EQ(7, file_enum_sort_ex(p("s").c_str(), FILE_TYPE_FILE, FILE_SORT_NAME_DSC, collect));
    EXPECT_EQ((std::vector<std::string>{"c", "b"}), g_names);
    reset_seen();
    // A missing directory and an empty one both give 0 with no callbacks.
    EXPECT_EQ(0, file_enum_sort(p("missing").c_str(), 0, collect));
    dir("none");
    EXPECT_EQ(0, file_enum_sort(p("none").c_str(), 0, collect));
    EXPECT_TRUE(g_names.empty());
}

TEST_F(Tree, RecursiveWalkDescendsIntoRealDirectoriesOnly) {
    put("r/f", "f");
    put("r/d/g", "g");
    put("r/d/e/h", "h");
    put("r/.hid/x", "x");
    // The link to d is reported but not descended, so d's content is seen only once; .hid and its
    // content are skipped.
    link("d", "r/link");
    auto rel = [&] {
        std::vector<std::string> out;
        for (const std::string &s : g_paths) out.push_back(s.substr(p("r").size() + 1));
        return out;
    };
    auto before = [](const std::vector<std::string> &v, const std::string &a,
                     const std::string &b) {
        // std::find yields end for an absent name, so a missing first name makes this false.
        return std::find(v.begin(), v.end(), a) < std::find(v.begin(), v.end(), b);
    };
    struct Case {
        int type;
        std::set<std::string> want;
    };
    const Case cases[] = {
        {FILE_TYPE_ALL, {"f", "d", "d/g", "d/e", "d/e/h", "link"}},
        {FILE_TYPE_FILE, {"f"}},
        {FILE_TYPE_DIR, {"d", "d/e"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        reset_seen();
        EXPECT_EQ(0, file_enum_recursively(p("r").c_str(), c.type, collect));
        const std::vector<std::string> seen = rel();
        EXPECT_EQ(c.want, as_set(seen));
        // The file-only walk sees no directories, so there is no order to check.
        if (c.type != FILE_TYPE_FILE) {
            EXPECT_TRUE(before(seen, "d", "d/e"));
        }
    }
    reset_seen();
    // The walk stops when e is reported; d/e/h staying unseen shows a directory is reported before
    // its content.
    g_stop_at = "e";
    EXPECT_EQ(7, file_enum_recursively(p("r").c_str(), FILE_TYPE_ALL, collect));
    EXPECT_EQ(0u, as_set(rel()).count("d/e/h"));
}

// Renames each visited entry to its name plus ".done"; a failed rename answers 1, which would end
// the walk and show as a nonzero result.
int32_t rename_seen(const char *name, const char *path) {
    g_names.push_back(name);
    return rename(path, (std::string(path) + ".done").c_str()) == 0 ? 0 : 1;
}

TEST_F(Tree, WalksSurviveACallbackThatRenamesEntries) {
    // More names than one read of the directory stream returns, so that renamed entries could
    // turn up again further on.
    constexpr int kFiles = 3000;
    struct Case {
        const char *what;
        std::function<int32_t(const char *)> walk;
    };
    const Case cases[] = {
        {"plain", [](const char *d) { return file_enum(d, rename_seen); }},
        {"directory order", [](const char *d) { return file_enum_sort(d, -1, rename_seen); }},
        {"recursive",
         [](const char *d) { return file_enum_recursively(d, FILE_TYPE_FILE, rename_seen); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        file_remove(p("w").c_str());
        dir("w");
        std::set<std::string> want;
        for (int i = 0; i < kFiles; i++) {
            want.insert("f" + std::to_string(i));
            // Plain open makes empty files without file_save.
            int fd = open(p("w/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        reset_seen();
        EXPECT_EQ(0, c.walk(p("w").c_str()));
        // Comparing the count catches duplicates that as_set would merge, such as a renamed entry
        // reported again.
        EXPECT_EQ(static_cast<size_t>(kFiles), g_names.size());
        EXPECT_EQ(want, as_set(g_names));
    }
}

// Hidden files are listed but hidden directories and their content are not; links are left out
// entirely.
TEST_F(Tree, ListPlainPutsEachDirectoryBeforeItsContent) {
    put("l/f", "f");
    put("l/.hf", "h");
    put("l/d/g", "g");
    put("l/d/e/h", "h");
    put("l/.hd/x", "x");
    link("d", "l/link");
    link("f", "l/linkf");
    struct Case {
        char **(*fn)(const char *, int *);
        std::set<std::string> want;
    };
    const Case cases[] = {
        {file_list_plain, {"l/f", "l/.hf", "l/d", "l/d/g", "l/d/e", "l/d/e/h"}},
        {file_list_plain_dirs, {"l/d", "l/d/e"}},
        {file_list_plain_files, {"l/f", "l/.hf", "l/d/g", "l/d/e/h"}},
    };
    for (const Case &c : cases) {
        // Starts at -1 so the test sees the function set it.
        int count = -1;
        char **list = c.fn(p("l").c_str(), &count);
        const std::vector<std::string> got = relative(list, count);
        EXPECT_EQ(c.want, as_set(got));
        // Equal sizes rule out repeated paths.
        EXPECT_EQ(c.want.size(), got.size());
        if (c.fn == file_list_plain) {
            auto at = [&](const char *s) { return std::find(got.begin(), got.end(), s); };
            EXPECT_LT(at("l/d"), at("l/d/g"));
            EXPECT_LT(at("l/d/e"), at("l/d/e/h"));
        }
        file_list_plain_free(list, count);
    }
    // Past the first 16 paths the array grows.
    for (int i = 0; i < 40; i++) put("many/f" + std::to_string(i), "x");
    int count = 0;
    char **list = file_list_plain_files(p("many").c_str(), &count);
    EXPECT_EQ(40, count);
    file_list_plain_free(list, count);

    dir("empty");
    count = -1;
    // An empty directory and a missing one both give null with a count of 0.
    EXPECT_EQ(nullptr, file_list_plain_files(p("empty").c_str(), &count));
    EXPECT_EQ(0, count);
    count = -1;
    EXPECT_EQ(nullptr, file_list_plain(p("missing").c_str(), &count));
    EXPECT_EQ(0, count);
    // The test expects no JSON text for this tree.
    EXPECT_EQ(nullptr, file_list_json_tree(p("l").c_str()));
}

// ---- Sizes and counts ----

TEST_F(Tree, DirsizeSumsRegularFilesWithoutFollowingLinks) {
    put("z/a", std::string(10, 'a'));
    put("z/sub/b", std::string(20, 'b'));
    put("out/big", std::string(1000, 'o'));
    link(p("out"), "z/to_out");
    link(p("out/big"), "z/to_big");
    // 3 * 2^30 + 1 is 3221225473, above the largest signed 32-bit value of 2147483647.
    const int64_t sparse = (int64_t{3} << 30) + 1;  // takes no room, but counts beyond 32 bits
    int fd = open(p("z/sparse").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, sparse));
    close(fd);
    // 10 + 20 bytes plus the sparse file's apparent size; the 1000 bytes in out are not counted,
    // as neither link is followed.
    EXPECT_EQ(30 + sparse, file_dirsize(p("z").c_str()));
    // The global keeps the same sum after the call.
    EXPECT_EQ(30 + sparse, file_dirsize_total);
    dir("empty");
    EXPECT_EQ(0, file_dirsize(p("empty").c_str()));
    // A missing directory gives -1, while an empty one gives 0.
    EXPECT_EQ(-1, file_dirsize(p("missing").c_str()));
}

TEST_F(Tree, DirEmptyAndCount) {
    dir("d");
    // A hidden file makes the directory non-empty and is counted; a missing directory reads as
    // empty with a count of 0.
    EXPECT_EQ(1, file_dirempty(p("d").c_str()));
    EXPECT_EQ(0, file_dir_count(p("d").c_str()));
    put("d/.only_hidden", "x");
    EXPECT_EQ(0, file_dirempty(p("d").c_str()));
    EXPECT_EQ(1, file_dir_count(p("d").c_str()));
    EXPECT_EQ(1, file_dirempty(p("missing").c_str()));
    EXPECT_EQ(0, file_dir_count(p("missing").c_str()));
}

// ---- Comparison ----

int sign(int v) {
    // Maps any int to -1, 0 or 1, so tests do not depend on the magnitude returned.
    return (v > 0) - (v < 0);
}

// A missing file sorts before an existing one and two missing files are equal; a longer file sorts
// after a shorter one before bytes are looked at; bytes compare unsigned.
TEST_F(Tree, CompareFilesOrdersBySizeThenBytes) {
    const std::string big = pattern(200000, 5);
    std::string big_later = big;
    big_later[70000] = static_cast<char>(big_later[70000] + 1);  // in the second block
    const char *missing = nullptr;
    struct Case {
        const char *a, *b;
        std::string abytes, bbytes;
        int want;
    };
    // For the last case, the byte at 70000 is (70000*131+5)%251 = 222, so big_later holds 223 and
    // the expected sign is 1.
    const Case cases[] = {
        {missing, missing, "", "", 0},
        {missing, "b", "", "x", -1},
        {"a", missing, "x", "", 1},
        {"a", "b", "abcd", "abc", 1},
        {"a", "b", "abc", "abcd", -1},
        {"a", "b", "abc", "abc", 0},
        {"a", "b", "", "", 0},
        {"a", "b", "\x80", "\x01", 1},  // bytes compare unsigned
        {"a", "b", "\x01", "\x80", -1},
        {"a", "b", big, big, 0},
        {"a", "b", big_later, big,
         sign(static_cast<unsigned char>(big_later[70000]) -
              static_cast<unsigned char>(big[70000]))},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n++);
        const std::string a = p("a"), b = p("b");
        // Clears the previous case; the result is ignored when the file is absent.
        unlink(a.c_str());
        unlink(b.c_str());
        if (c.a) t.write_file("a", c.abytes);
        if (c.b) t.write_file("b", c.bbytes);
        EXPECT_EQ(c.want, sign(file_compare_files(a.c_str(), b.c_str())));
        // Swapping the arguments must flip the sign.
        EXPECT_EQ(-c.want, sign(file_compare_files(b.c_str(), a.c_str())));
    }
}

// Each round builds identical trees with file_copy_dir, checks they match, then alters b in one
// way; the result must be nonzero in both argument orders, and an extra empty directory counts
// too.
TEST_F(Tree, CompareDirsFindsEveryKindOfDifference) {
    struct Case {
        const char *what;
        std::function<void()> change_b;
    };
    const Case cases[] = {
        {"extra file", [&] { put("b/extra", "x"); }},
        {"missing file", [&] { unlink(p("b/sub/f").c_str()); }},
        {"other content", [&] { put("b/sub/f", "F"); }},
        {"extra empty directory", [&] { dir("b/newdir"); }},
        {"file where a has a directory",
         [&] {
             file_remove(p("b/sub").c_str());
             put("b/sub", "f");
         }},
        {"other link text",
         [&] {
             unlink(p("b/l").c_str());
             link("elsewhere", "b/l");
         }},
        {"file where a has a link",
         [&] {
             unlink(p("b/l").c_str());
             put("b/l", "top");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        file_remove(p("a").c_str());
        file_remove(p("b").c_str());
        put("a/top", "top");
        put("a/sub/f", "f");
        link("top", "a/l");
        ASSERT_EQ(0, file_copy_dir(p("a").c_str(), p("b").c_str(), 0));
        ASSERT_EQ(0, file_compare_dirs(p("a").c_str(), p("b").c_str()));
        c.change_b();
        EXPECT_NE(0, file_compare_dirs(p("a").c_str(), p("b").c_str()));
        EXPECT_NE(0, file_compare_dirs(p("b").c_str(), p("a").c_str()));
    }
    // Two missing directories compare equal; one missing against an existing one gives 1 in either
    // order, not a signed ordering.
    EXPECT_EQ(0, file_compare_dirs(p("none1").c_str(), p("none2").c_str()));
    EXPECT_EQ(1, file_compare_dirs(p("a").c_str(), p("none").c_str()));
    EXPECT_EQ(1, file_compare_dirs(p("none").c_str(), p("a").c_str()));
}

}  // namespace
