#include "file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fsize_limit.h"
#include "testutil.h"
#include "tmpdir.h"

namespace {

// Frees a text the module made, and reads as std::string ("<null>" for NULL) in assertions.
struct Owned {
    char *p;
    explicit Owned(char *text) : p(text) {}
    ~Owned() { free(p); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    std::string str() const { return p ? p : "<null>"; }
};

using test::text_or_null;

std::string exe_dir() {
    char buf[FILE_PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    EXPECT_GT(n, 0);
    buf[n > 0 ? n : 0] = 0;
    std::string dir(buf);
    return dir.substr(0, dir.rfind('/'));
}

uint32_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using test::exists;

// Sets a known umask for a test and puts the old one back.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(umask(m)) {}
    ~Umask() { umask(old); }
};

// ---- Paths beside the executable ----

TEST(FileHere, JoinsBesideTheExecutableAndNormalises) {
    const std::string dir = exe_dir();
    const std::string parent = dir.substr(0, dir.rfind('/'));
    int depth = 0;
    for (char c : dir) depth += c == '/';
    std::string to_root, above_root;
    for (int i = 0; i < depth; i++) to_root += "../";
    above_root = to_root + "..";

    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"x", dir + "/x"},
        {"/etc/x", dir + "/etc/x"},  // a leading "/" does not make it
                                     // absolute
        {"../x", parent + "/x"},
        {"a/./b/../c/", dir + "/a/c"},
        {"", dir},
        {to_root, "/"},
        {above_root, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.want, text_or_null(file_here(c.in.c_str())));
    }
    EXPECT_EQ(dir, file_here_exe_path);
    EXPECT_EQ(nullptr, file_here(nullptr));
    EXPECT_EQ(nullptr, file_here(std::string(FILE_PATH_MAX, 'a').c_str()));
}

TEST(FileHere, ExedirCopySurvivesTheNextCall) {
    Owned kept(file_exedir("kept"));
    file_here("other");
    EXPECT_EQ(exe_dir() + "/kept", kept.str());
    EXPECT_STREQ((exe_dir() + "/other").c_str(), file_here_path);
}

TEST(FileRealpath, NormalisesTextOnly) {
    struct Case {
        const char *in, *want;
    };
    const Case cases[] = {
        {"a/./b/../c/", "a/c"},
        {"//x//y", "/x/y"},
        {"/..", nullptr},
        {".", ""},
        {"/", "/"},
        {"", ""},
        {"a/..", ""},
        {"a/../..", nullptr},
        {"../a", nullptr},
        {"/a/b/../../c", "/c"},
        {"a..b/./c", "a..b/c"},
        {"/a/b/..", "/a"},
        {"x/..y/z", "x/..y/z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        Owned fresh(file_realpath(c.in, nullptr));
        EXPECT_EQ(text_or_null(c.want), fresh.str());
        char out[64];
        memset(out, 'Z', sizeof out);
        char *r = file_realpath(c.in, out);
        EXPECT_EQ(c.want ? out : nullptr, r);
        EXPECT_STREQ(c.want ? c.want : "", out);  // a failure leaves the empty text
    }
    char in_place[] = "x/./y/../z";
    EXPECT_STREQ("x/z", file_realpath(in_place, in_place));
    EXPECT_EQ(nullptr, file_realpath(nullptr, nullptr));
}

TEST(FileExefile, RelativeBelowTheWorkingDirectoryElseAbsolute) {
    char exe[FILE_PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    test::TempDir elsewhere;
    struct Case {
        std::string cwd, want;
    };
    const Case cases[] = {
        {elsewhere.path(), exe},
        {"/", std::string(".") + exe},
        {exe_dir(), "./" + std::string(strrchr(exe, '/') + 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cwd);
        test::WorkingDir here(c.cwd);
        char out[FILE_PATH_MAX];
        EXPECT_EQ(0, file_exefile(out));
        EXPECT_EQ(c.want, out);
        EXPECT_EQ(0, file_exepath(out));
        EXPECT_EQ(c.want.substr(0, c.want.rfind('/')), out);
    }
}

// ---- Command line ----

TEST(FileCmdline, ReadsOwnArgumentsAndCutsAtSize) {
    std::string want;
    {
        FILE *f = fopen("/proc/self/cmdline", "rb");
        ASSERT_NE(nullptr, f);
        int c;
        while ((c = fgetc(f)) != EOF) want += static_cast<char>(c);
        fclose(f);
    }
    std::vector<char> buf(want.size() + 65, 'Z');
    int64_t n = file_get_cmdline(buf.data(), static_cast<int64_t>(want.size()) + 64);
    ASSERT_EQ(static_cast<int64_t>(want.size()), n);
    EXPECT_EQ(want, std::string(buf.data(), n));
    EXPECT_EQ(0, buf[n]);
    EXPECT_EQ(text_or_null(buf.data()),
              text_or_null(file_get_arg_value(buf.data(), n, nullptr, 0)));

    char small[4];
    ASSERT_EQ(3, file_get_cmdline(small, 3));
    EXPECT_EQ(want.substr(0, 3), std::string(small, 3));
    EXPECT_EQ(0, small[3]);
}

TEST(FileCmdline, ArgValueByNameOrIndex) {
    const char cmd[] = "prog\0--port=80\0--debug\0--portable";
    const int64_t len = sizeof cmd;  // with the final NUL
    struct Case {
        const char *name;
        int index;
        const char *want;
    };
    const Case cases[] = {
        {"--port", 0, "80"},
        {"--debug", 0, "--debug"},
        {"--x", 0, nullptr},
        {nullptr, 1, "--port=80"},
        {nullptr, 0, "prog"},
        {nullptr, 4, nullptr},
        {"--portable", 0, "--portable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(text_or_null(c.name) + " " + std::to_string(c.index));
        EXPECT_EQ(text_or_null(c.want),
                  text_or_null(file_get_arg_value(cmd, len, c.name, c.index)));
    }
    // Arguments past the given length are not seen.
    EXPECT_EQ(nullptr, file_get_arg_value(cmd, 5, "--port", 0));
}

// ---- Parts of a path ----

TEST(FilePathParts, NameExtTitleParent) {
    struct Case {
        const char *in, *name, *ext, *title, *parent;
    };
    const Case cases[] = {
        {"dir/report.txt", "report.txt", "txt", "dir/report", "dir"},
        {"archive.tar.gz", "archive.tar.gz", "gz", "archive.tar", nullptr},
        {".profile", ".profile", "", "", nullptr},
        {"dir.d/file", "file", "d/file", "dir", "dir.d"},
        {"a/b/c", "c", "", "a/b/c", "a/b"},
        {"/x", "x", "", "/x", ""},
        {"name", "name", "", "name", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_STREQ(c.name, file_name(c.in));
        EXPECT_STREQ(c.ext, file_ext(c.in));
        Owned title(file_title_copy(c.in));
        EXPECT_EQ(c.title, title.str());
        std::string in_place = c.in;
        EXPECT_EQ(in_place.data(), file_title(in_place.data()));
        EXPECT_STREQ(c.title, in_place.c_str());
        Owned parent(file_parent_copy(c.in));
        EXPECT_EQ(text_or_null(c.parent), parent.str());
        Owned dir(file_dir(c.in));
        EXPECT_EQ(text_or_null(c.parent), dir.str());
        in_place = c.in;
        char *cut = file_parent(in_place.data());
        EXPECT_EQ(c.parent ? in_place.data() : nullptr, cut);
        EXPECT_STREQ(c.parent ? c.parent : "", in_place.c_str());
    }
    EXPECT_EQ(nullptr, file_ext(nullptr));
    EXPECT_EQ(nullptr, file_title(nullptr));
    EXPECT_EQ(nullptr, file_title_copy(nullptr));
    EXPECT_EQ(nullptr, file_parent(nullptr));
    EXPECT_EQ(nullptr, file_parent_copy(nullptr));
}

TEST(FilePathParts, SubpathJoinsAndRefusesClimbing) {
    const std::string fits(FILE_PATH_MAX - 1 - 2, 'n');  // "d/" + fits is 4095 bytes
    struct Case {
        const char *dir, *path, *want;
    };
    const Case cases[] = {
        {"d", "x", "d/x"},
        {"d", "/x", "d/x"},
        {"d", "a/b", "d/a/b"},
        {"d", "a..b", nullptr},
        {"d", "../x", nullptr},
        {"d", nullptr, nullptr},
        {"d", fits.c_str(), nullptr},  // filled in below
    };
    for (const Case &c : cases) {
        const bool long_case = c.path == fits.c_str();
        const std::string want = long_case ? "d/" + fits : text_or_null(c.want);
        SCOPED_TRACE(long_case ? "4095 bytes" : text_or_null(c.path));
        Owned sub(file_subpath(c.dir, c.path));
        EXPECT_EQ(want, sub.str());
        EXPECT_EQ(want, text_or_null(file_sub(c.dir, c.path)));
    }
    const std::string too_long = fits + "x";
    EXPECT_EQ(nullptr, Owned(file_subpath("d", too_long.c_str())).p);
    EXPECT_EQ(nullptr, file_sub("d", too_long.c_str()));

    test::TempDir t;
    t.write_file("here", "x");
    EXPECT_EQ(1, file_exists_in_dir(t.path().c_str(), "here"));
    EXPECT_EQ(1, file_exists_in_dir(t.path().c_str(), "/here"));
    EXPECT_EQ(0, file_exists_in_dir(t.path().c_str(), "gone"));
    EXPECT_EQ(0, file_exists_in_dir(t.path().c_str(), "../here"));
}

TEST(FilePathParts, FaststrcatChains) {
    char buf[32] = "ab";
    char *end = faststrcat(buf, "cd");
    end = faststrcat(end, "");
    end = faststrcat(end, "e");
    EXPECT_STREQ("abcde", buf);
    EXPECT_EQ(buf + 5, end);
}

// ---- Whole files ----

TEST(FileWhole, WriteReadRoundTripAndRefusals) {
    test::TempDir t;
    const std::string bin("a\0b\xff", 4);
    const std::string path = t.file("f.bin");
    EXPECT_EQ(4, file_write(path.c_str(), bin.data(), 4));
    EXPECT_EQ(0600u, mode_of(path));
    int64_t len = -7;
    Owned data(file_read(path.c_str(), &len));
    ASSERT_EQ(4, len);
    EXPECT_EQ(bin, std::string(data.p, 4));
    EXPECT_EQ(0, data.p[4]);

    EXPECT_EQ(3, file_write(path.c_str(), "xyz", -1));  // truncates the longer old content
    EXPECT_EQ("xyz", Owned(file_read_text(path.c_str())).str());

    EXPECT_EQ(-1, file_write(t.file("logs/a..b.txt").c_str(), "x", 1));
    EXPECT_EQ(-1, file_write(t.file("a..b.txt").c_str(), "x", 1));
    EXPECT_FALSE(exists(t.file("a..b.txt")));
    EXPECT_EQ(-1, file_write(nullptr, "x", 1));
    EXPECT_EQ(-1, file_write(path.c_str(), nullptr, 1));
    EXPECT_EQ(-2, file_write(t.file("missing/f").c_str(), "x", 1));

    t.write_file("empty", "");
    for (const std::string &p : {t.file("empty"), t.file("missing")}) {
        SCOPED_TRACE(p);
        len = 5;
        EXPECT_EQ(nullptr, file_read(p.c_str(), &len));
        EXPECT_EQ(0, len);
        EXPECT_EQ(nullptr, file_read_text(p.c_str()));
    }
    EXPECT_EQ(nullptr, file_read_text(nullptr));
}

TEST(FileWhole, CreateKeepsAnExistingFile) {
    test::TempDir t;
    EXPECT_EQ(0, file_create(t.file("new").c_str()));
    EXPECT_TRUE(exists(t.file("new")));
    EXPECT_EQ(0600u, mode_of(t.file("new")));
    t.write_file("old", "keep");
    EXPECT_EQ(0, file_create(t.file("old").c_str()));
    EXPECT_EQ("keep", t.read_file("old"));
    EXPECT_EQ(0, file_create(t.path().c_str()));  // a directory exists too
    EXPECT_EQ(-1, file_create(t.file("x..y").c_str()));
    EXPECT_EQ(-1, file_create(t.file("missing/f").c_str()));
    EXPECT_EQ(-1, file_create(nullptr));
}

TEST(FileWhole, AppendCreatesThenAppends) {
    test::TempDir t;
    const std::string path = t.file("log");
    EXPECT_EQ(2, file_append(path.c_str(), "ab", 2));
    EXPECT_EQ(3, file_append(path.c_str(), "cde", -1));
    EXPECT_EQ("abcde", t.read_file("log"));
    EXPECT_EQ(0600u, mode_of(path));
    EXPECT_EQ(-2, file_append(t.file("missing/log").c_str(), "x", 1));
}

TEST(FileSave, MakesParentsAndReplaces) {
    test::TempDir t;
    Umask mask(022);
    const std::string path = t.file("a/b/f.txt");
    EXPECT_EQ(5, file_save(path.c_str(), "first", -1));
    EXPECT_EQ("first", t.read_file("a/b/f.txt"));
    EXPECT_EQ(0750u, mode_of(t.file("a")));
    EXPECT_EQ(0750u, mode_of(t.file("a/b")));
    EXPECT_EQ(0600u, mode_of(path));
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    EXPECT_EQ(2, file_save(path.c_str(), "2d", 2));
    EXPECT_EQ("2d", t.read_file("a/b/f.txt"));
    EXPECT_EQ(0600u, mode_of(path));                      // a new file, unlike file_replace
    EXPECT_EQ(1, file_dir_count(t.file("a/b").c_str()));  // no temporary file left behind
}

TEST(FileSave, FailureKeepsTheOldFile) {
    test::TempDir t;
    t.write_file("f", "old content");
    const std::string path = t.file("f");
    EXPECT_EQ(-1, file_save(nullptr, "x", 1));
    EXPECT_EQ(-1, file_save(path.c_str(), nullptr, 1));
    EXPECT_EQ(-1, file_save(t.file("sub/../f").c_str(), "x", 1));
    {
        test::FileSizeLimit cap(4);
        EXPECT_EQ(-2, file_save(path.c_str(), "0123456789", 10));
    }
    EXPECT_EQ("old content", t.read_file("f"));
    EXPECT_EQ(1, file_dir_count(t.path().c_str()));
}

// ---- Replacing a file whole ----

TEST(FileReplace, ReplacesWholeKeepingTheOldModeAndMakesNewFiles0600) {
    test::TempDir t;
    t.write_file("f", "first");
    const std::string path = t.file("f");
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    // A reader that opened the file before keeps reading the old content: no rewrite in place.
    const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, reader);
    EXPECT_EQ(0, file_replace(path.c_str(), "2\0d", 3));
    char old[8] = {};
    EXPECT_EQ(5, pread(reader, old, sizeof old, 0));
    EXPECT_STREQ("first", old);
    close(reader);
    EXPECT_EQ(std::string("2\0d", 3), t.read_file("f"));
    EXPECT_EQ(0644u, mode_of(path));

    Umask mask(022);
    EXPECT_EQ(0, file_replace(t.file("new").c_str(), "text", -1));
    EXPECT_EQ("text", t.read_file("new"));
    EXPECT_EQ(0600u, mode_of(t.file("new")));
    EXPECT_EQ(2, file_dir_count(t.path().c_str()));  // no temporary file left behind
}

// Both replacements follow the links; file_replace keeps the old file's bits, the private one
// makes the file 0600 whatever it was.
TEST(FileReplace, LinkStaysAndTheFileAtItsEndIsReplaced) {
    struct Case {
        const char *name;
        const char *path;
        std::vector<std::pair<std::string, std::string>> links;  // name, target ("@" = folder)
        const char *file;                                        // where the data lands
        bool exists;                                             // the file is there before
    };
    const Case cases[] = {
        {"absolute link", "cfg", {{"cfg", "@/etc/real"}}, "etc/real", true},
        {"chain of relative links",
         "a/cfg",
         {{"a/cfg", "../b/mid"}, {"b/mid", "real"}},
         "b/real",
         true},
        {"dangling link", "cfg", {{"cfg", "etc/new"}}, "etc/new", false},
    };
    using Replace = int (*)(const char *, const void *, int64_t);
    for (const auto &[replace, private_file] :
         {std::pair<Replace, bool>{file_replace, false}, {file_replace_private, true}})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (private_file ? ", private" : ""));
            test::TempDir t;
            for (const char *dir : {"a", "b", "etc"})
                ASSERT_EQ(0, mkdir(t.file(dir).c_str(), 0700));
            if (c.exists) {
                t.write_file(c.file, "old");
                ASSERT_EQ(0, chmod(t.file(c.file).c_str(), 0640));
            }
            for (const auto &[name, target] : c.links) {
                const std::string text = target[0] == '@' ? t.path() + target.substr(1) : target;
                ASSERT_EQ(0, symlink(text.c_str(), t.file(name).c_str()));
            }
            EXPECT_EQ(0, replace(t.file(c.path).c_str(), "new", 3));
            EXPECT_EQ("new", t.read_file(c.file));
            EXPECT_EQ(c.exists && !private_file ? 0640u : 0600u, mode_of(t.file(c.file)));
            for (const auto &link : c.links) {
                struct stat st;
                ASSERT_EQ(0, lstat(t.file(link.first).c_str(), &st));
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << link.first;
            }
            // The three folders, the links and the file: no temporary file anywhere.
            int entries = file_dir_count(t.path().c_str());
            for (const char *dir : {"a", "b", "etc"})
                entries += file_dir_count(t.file(dir).c_str());
            EXPECT_EQ(3 + static_cast<int>(c.links.size()) + 1, entries);
        }
}

TEST(FileReplace, FailureKeepsTheOldFileAndLeavesNoTemporary) {
    struct Case {
        const char *name;
        const char *path;
        int want;
        bool half_way;   // the file size limit stops the write after 4 bytes
        bool read_only;  // the folder takes no new names (root ignores that)
    };
    const Case cases[] = {
        {"missing folder", "missing/f", ENOENT, false, false},
        {"write fails half-way", "f", EFBIG, true, false},
        {"read-only folder", "f", EACCES, false, true},
        {"link to itself", "loop", ELOOP, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.read_only && geteuid() == 0) continue;
        test::TempDir t;
        t.write_file("f", "old content");
        ASSERT_EQ(0, symlink("loop", t.file("loop").c_str()));
        {
            std::optional<test::FileSizeLimit> cap;
            if (c.half_way) cap.emplace(4);
            if (c.read_only) {
                ASSERT_EQ(0, chmod(t.path().c_str(), 0500));
            }
            EXPECT_EQ(c.want, file_replace(t.file(c.path).c_str(), "0123456789", 10));
            EXPECT_EQ(0, chmod(t.path().c_str(), 0700));
        }
        EXPECT_EQ("old content", t.read_file("f"));
        EXPECT_EQ(2, file_dir_count(t.path().c_str()));
    }
    test::TempDir t;
    EXPECT_EQ(EINVAL, file_replace(nullptr, "x", 1));
    EXPECT_EQ(EINVAL, file_replace(t.file("f").c_str(), nullptr, 1));
    EXPECT_EQ(0, file_dir_count(t.path().c_str()));
}

// ---- Replacement temporaries ----

// The seam of the library's replacement steps: the step numbered fail_step fails with ENOSPC,
// the one numbered kill_step ends the process (a child of the test) before it runs.
int steps = 0, fail_step = 0, kill_step = 0;
int count_step(const char *) {
    ++steps;
    if (steps == kill_step) _exit(0);
    return steps == fail_step ? ENOSPC : 0;
}

struct Seam {
    explicit Seam(int fail = 0, int kill = 0) {
        steps = 0;
        fail_step = fail;
        kill_step = kill;
        file_on_step = count_step;
    }
    ~Seam() { file_on_step = nullptr; }
};

// The entries of a folder whose names are the library's temporaries.
std::vector<std::string> temporaries(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (file_is_temp_name(e.path().filename().c_str())) out.push_back(e.path());
    return out;
}

// Runs f in a child that the seam ends at step kill; true when the child ended there.
template <typename F>
bool killed_at(int kill, F f) {
    const pid_t pid = fork();
    if (pid == 0) {
        Seam seam(0, kill);
        f();
        _exit(1);  // the operation ran to its end: no such step
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A replacement ended at any of its steps leaves the old or the new content and at most one
// temporary of the library's own form, readable by the owner only (it holds a whole document);
// the walk for leftovers takes it and nothing else.
TEST(FileTemps, AnInterruptedReplacementLeavesOnlyItsOwnPrivateTemporary) {
    const Umask open_umask(0);
    int kills = 0;
    for (int kill = 1; kill < 20; kill++) {
        SCOPED_TRACE(kill);
        test::TempDir t;
        t.write_file("doc", "old");
        t.write_file(".tmp-abc123", "someone else's");
        if (!killed_at(kill, [&] { file_replace(t.file("doc").c_str(), "new", 3); })) break;
        kills++;
        const std::string got = t.read_file("doc");
        EXPECT_TRUE(got == "old" || got == "new") << got;
        const auto left = temporaries(t.path());
        ASSERT_LE(left.size(), 1u);
        for (const std::string &tmp : left) EXPECT_EQ(0600u, mode_of(tmp));
        EXPECT_EQ(int(left.size()), file_stage_temps(t.path().c_str(), nullptr));
        EXPECT_TRUE(temporaries(t.path()).empty());
        EXPECT_EQ("someone else's", t.read_file(".tmp-abc123"));
    }
    EXPECT_GE(kills, 4);
}

// The walk over the temporaries takes the library's names only, in the whole tree, hidden folders
// too: removed at once, or moved into a staging area, whose own entries stay where they are.
TEST(FileTemps, TheWalkTakesTheLibrarysNamesOnlyInTheWholeTree) {
    struct Case {
        const char *path;
        bool taken;
    };
    const Case cases[] = {
        {FILE_TEMP_PREFIX "a1B2c3", true},
        {"sub/" FILE_TEMP_PREFIX "zzzzzz", true},
        {".hidden/deep/" FILE_TEMP_PREFIX "000000", true},
        {FILE_TEMP_PREFIX "abc12", false},    // one letter short
        {FILE_TEMP_PREFIX "abc1234", false},  // one too many
        {FILE_TEMP_PREFIX "abc-12", false},   // not a letter or digit
        {"x" FILE_TEMP_PREFIX "abc123", false},
        {".tmp-abc123", false},
        {"@prop.json", false},
    };
    for (const bool staged_away : {false, true}) {
        SCOPED_TRACE(staged_away ? "into the area" : "removed");
        test::TempDir t;
        for (const Case &c : cases) {
            std::filesystem::create_directories(
                std::filesystem::path(t.file(c.path)).parent_path());
            t.write_file(c.path, "x");
        }
        // A staged folder goes with its content; a link of that form goes as a link, never
        // followed.
        const std::string staged = t.file("sub/" FILE_TEMP_PREFIX "Staged");
        std::filesystem::create_directories(staged + "/sessions");
        t.write_file("sub/" FILE_TEMP_PREFIX "Staged/@prop.json", "{}");
        test::TempDir outside;
        outside.write_file("keep", "x");
        ASSERT_EQ(0, symlink(outside.path().c_str(), t.file(FILE_TEMP_PREFIX "Linked").c_str()));
        // What lies in the staging area already is no leftover of the walk's to take.
        const std::string area = t.file(".area");
        std::filesystem::create_directories(area);
        t.write_file(".area/" FILE_TEMP_PREFIX "inside", "x");
        const char *areas[] = {area.c_str(), nullptr};
        EXPECT_EQ(staged_away ? 5 : 6, staged_away ? file_stage_temps(t.path().c_str(), areas)
                                                   : file_stage_temps(t.path().c_str(), nullptr));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(!c.taken, exists(t.file(c.path)));
        }
        EXPECT_FALSE(exists(staged));
        EXPECT_EQ("x", outside.read_file("keep"));
        EXPECT_EQ(staged_away ? 6u : 0u, temporaries(area).size());
    }
    EXPECT_EQ(0, file_stage_temps("/nonexistent/missing", nullptr));
}

// A file or a tree goes into the first staging area on its file system in one rename, under a new
// temporary name there; an area on another file system is passed over, any other failure ends
// the search, and nothing moves when no area takes it.
TEST(FileTemps, StagingIntoAnAreaIsOneRenameOnItsFileSystem) {
    struct Case {
        const char *name;
        std::vector<int> answers;  // the "stage" steps' answers, one an area
        int area;                  // the area it goes to, -1 for none
        int error;
    };
    const Case cases[] = {
        {"first area", {0}, 0, 0},
        {"another file system first", {EXDEV, 0}, 1, 0},
        {"no area on its file system", {EXDEV, EXDEV}, -1, EXDEV},
        {"another failure", {EACCES, 0}, -1, EACCES},
    };
    static std::vector<int> answers;
    for (const Case &c : cases) {
        for (const bool folder : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (folder ? ", folder" : ", file"));
            test::TempDir t;
            const std::string path = t.file("x");
            if (folder) {
                std::filesystem::create_directories(path + "/deep");
                t.write_file("x/deep/@prop.json", "{}");
            } else {
                t.write_file("x", "{}");
            }
            const std::string a = t.file("a"), b = t.file("b");
            std::filesystem::create_directories(a);
            std::filesystem::create_directories(b);
            const char *areas[] = {a.c_str(), b.c_str(), nullptr};
            answers = c.answers;
            file_on_step = [](const char *step) {
                if (strcmp(step, "stage") != 0 || answers.empty()) return 0;
                const int rc = answers.front();
                answers.erase(answers.begin());
                return rc;
            };
            errno = 0;
            char *moved = file_stage_into(path.c_str(), areas);
            const int err = errno;
            file_on_step = nullptr;
            if (c.area < 0) {
                EXPECT_EQ(nullptr, moved);
                EXPECT_EQ(c.error, err);
                EXPECT_TRUE(exists(path));
                EXPECT_TRUE(std::filesystem::is_empty(a));
                EXPECT_TRUE(std::filesystem::is_empty(b));
                continue;
            }
            ASSERT_NE(nullptr, moved);
            const std::string at = moved;
            free(moved);
            EXPECT_FALSE(exists(path));
            const std::string area = c.area == 0 ? a : b;
            EXPECT_EQ(std::vector<std::string>{at}, temporaries(area));
            EXPECT_EQ("{}", t.read_file(at.substr(t.path().size() + 1) +
                                        (folder ? "/deep/@prop.json" : "")));
            EXPECT_TRUE(std::filesystem::is_empty(c.area == 0 ? b : a));
        }
    }
    errno = 0;
    const char *areas[] = {"/", nullptr};
    EXPECT_EQ(nullptr, file_stage_into("/nonexistent/x", areas));
    EXPECT_EQ(ENOENT, errno);
}

// A staged folder becomes the tree at its path in one rename; a failure at any step leaves
// neither the tree nor a temporary, and an existing folder is never replaced.
TEST(FileTemps, StagedFolderCommitsWholeOrNotAtAll) {
    const char *const folders[] = {"sessions", nullptr};
    const auto build = [&](const std::string &target) {
        const std::string dir = target.substr(0, target.rfind('/'));
        char *staged = file_stage_dir_in(dir.c_str(), folders);
        if (staged == nullptr) return errno;
        int rc = file_replace((std::string(staged) + "/@prop.json").c_str(), "{}", 2);
        if (rc != 0)
            file_remove_dir(staged);
        else
            rc = file_commit_dir(staged, target.c_str());
        free(staged);
        return rc;
    };
    int failures = 0;
    for (int fail = 1;; fail++) {
        SCOPED_TRACE(fail);
        ASSERT_LT(fail, 30);
        test::TempDir t;
        const std::string target = t.file("a.user");
        int rc = 0;
        {
            Seam seam(fail);
            rc = build(target);
            if (steps < fail) {
                EXPECT_EQ(0, rc);
                break;
            }
        }
        if (rc == 0) {
            // Only the folder syncs after the rename fail unreported.
            EXPECT_EQ("{}", t.read_file("a.user/@prop.json"));
        } else {
            failures++;
            EXPECT_EQ(ENOSPC, rc);
            EXPECT_FALSE(exists(target));
        }
        EXPECT_TRUE(temporaries(t.path()).empty());
    }
    EXPECT_GE(failures, 5);
    test::TempDir t;
    ASSERT_EQ(0, mkdir(t.file("a.user").c_str(), 0750));
    EXPECT_EQ(EEXIST, build(t.file("a.user")));
    EXPECT_TRUE(file_dirempty(t.file("a.user").c_str()));
    EXPECT_EQ(1, file_dir_count(t.path().c_str()));
    EXPECT_EQ(0, build(t.file("b.user")));
    EXPECT_TRUE(file_isdir(t.file("b.user/sessions").c_str()));
    EXPECT_EQ(0750u, mode_of(t.file("b.user")));
}

// The steps a seam saw, by name.
std::vector<std::string> seen_steps;
int record_step(const char *step) {
    seen_steps.push_back(step);
    return 0;
}

// The replacement without syncs takes the steps of the synced one but its two syncs, and is as
// whole as it at every one of them: killed there it leaves the old or the new content, failing
// there the old one; a file's mode bits stay as file_replace keeps them.
TEST(FileTemps, AnUnsyncedReplacementSyncsNothingAndIsWholeAtEveryStep) {
    test::TempDir t;
    t.write_file("doc", "old");
    ASSERT_EQ(0, chmod(t.file("doc").c_str(), 0640));
    seen_steps.clear();
    file_on_step = record_step;
    EXPECT_EQ(0, file_replace_unsynced(t.file("doc").c_str(), "new", 3));
    file_on_step = nullptr;
    EXPECT_EQ((std::vector<std::string>{"temp", "write", "rename"}), seen_steps);
    EXPECT_EQ("new", t.read_file("doc"));
    EXPECT_EQ(0640u, mode_of(t.file("doc")));
    for (int step = 1; step <= 3; step++) {
        SCOPED_TRACE(step);
        test::TempDir d;
        d.write_file("doc", "old");
        EXPECT_TRUE(
            killed_at(step, [&] { file_replace_unsynced(d.file("doc").c_str(), "new", 3); }));
        const std::string got = d.read_file("doc");
        EXPECT_TRUE(got == "old" || got == "new") << got;
        EXPECT_LE(temporaries(d.path()).size(), 1u);
        {
            Seam seam(step);
            EXPECT_EQ(ENOSPC, file_replace_unsynced(d.file("doc").c_str(), "new", 3));
        }
        EXPECT_EQ(got, d.read_file("doc"));
    }
    EXPECT_EQ(0, file_replace_unsynced(t.file("fresh").c_str(), "abc", -1));
    EXPECT_EQ("abc", t.read_file("fresh"));
    EXPECT_EQ(0600u, mode_of(t.file("fresh")));
    EXPECT_EQ(EINVAL, file_replace_unsynced(nullptr, "x", 1));
}

TEST(FileTemps, AFolderSyncIsOneStepAndReportsItsFailure) {
    test::TempDir t;
    t.write_file("f", "x");
    seen_steps.clear();
    file_on_step = record_step;
    EXPECT_EQ(0, file_sync_dir(t.path().c_str()));
    file_on_step = nullptr;
    EXPECT_EQ((std::vector<std::string>{"sync folder"}), seen_steps);
    EXPECT_EQ(ENOENT, file_sync_dir(t.file("missing").c_str()));
    EXPECT_EQ(ENOTDIR, file_sync_dir(t.file("f").c_str()));
    EXPECT_EQ(EINVAL, file_sync_dir(nullptr));
    Seam seam(1);
    EXPECT_EQ(ENOSPC, file_sync_dir(t.path().c_str()));
}

// Two trees change places in one step, or nothing changes; a missing one takes the other's
// place without replacing anything.
TEST(FileTemps, ExchangeSwapsTwoTreesOrNothing) {
    test::TempDir t;
    for (const char *d : {"a", "b"}) ASSERT_EQ(0, mkdir(t.file(d).c_str(), 0750));
    t.write_file("a/@prop.json", "A");
    t.write_file("b/@prop.json", "B");
    {
        Seam seam(1);
        EXPECT_EQ(ENOSPC, file_exchange(t.file("a").c_str(), t.file("b").c_str()));
    }
    EXPECT_EQ("A", t.read_file("a/@prop.json"));
    EXPECT_EQ("B", t.read_file("b/@prop.json"));
    EXPECT_EQ(0, file_exchange(t.file("a").c_str(), t.file("b").c_str()));
    EXPECT_EQ("B", t.read_file("a/@prop.json"));
    EXPECT_EQ("A", t.read_file("b/@prop.json"));
    // One side missing, either way round.
    EXPECT_EQ(0, file_exchange(t.file("a").c_str(), t.file("c").c_str()));
    EXPECT_FALSE(exists(t.file("a")));
    EXPECT_EQ("B", t.read_file("c/@prop.json"));
    EXPECT_EQ(0, file_exchange(t.file("a").c_str(), t.file("c").c_str()));
    EXPECT_EQ("B", t.read_file("a/@prop.json"));
    EXPECT_FALSE(exists(t.file("c")));
    EXPECT_EQ(ENOENT, file_exchange(t.file("x").c_str(), t.file("y").c_str()));
    EXPECT_EQ(EINVAL, file_exchange(nullptr, t.file("a").c_str()));
}

// The step named step fails with errno code, every other one passes.
const char *refused_step = nullptr;
int refused_code = 0;
int refuse_named_step(const char *step) {
    return strcmp(step, refused_step) == 0 ? refused_code : 0;
}
struct Refuse {
    Refuse(const char *step, int code) {
        refused_step = step;
        refused_code = code;
        file_on_step = refuse_named_step;
    }
    ~Refuse() { file_on_step = nullptr; }
};

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A move is one rename; across file systems it copies and leaves the source to its caller; a
// failure of the rename or a taken place leaves both sides as they were.
TEST(FileTemps, MoveIsOneRenameOrACopyAcrossFileSystems) {
    test::TempDir t;
    std::filesystem::create_directories(t.file("a/sub"));
    std::filesystem::create_directories(t.file("e"));
    t.write_file("a/sub/x.json", "X");
    EXPECT_EQ(0, file_move_path(t.file("a").c_str(), t.file("b").c_str()));
    EXPECT_FALSE(exists(t.file("a")));
    EXPECT_EQ("X", t.read_file("b/sub/x.json"));
    {
        Refuse other_fs("move", EXDEV);
        EXPECT_EQ(0, file_move_path(t.file("b").c_str(), t.file("c").c_str()));
    }
    EXPECT_EQ("X", t.read_file("c/sub/x.json"));
    EXPECT_EQ("X", t.read_file("b/sub/x.json"));
    {
        Refuse full("move", ENOSPC);
        EXPECT_EQ(ENOSPC, file_move_path(t.file("b").c_str(), t.file("d").c_str()));
    }
    EXPECT_FALSE(exists(t.file("d")));
    t.write_file("e/taken", "T");
    EXPECT_NE(0, file_move_path(t.file("b").c_str(), t.file("e").c_str()));
    EXPECT_EQ("X", t.read_file("b/sub/x.json"));
    EXPECT_EQ("T", t.read_file("e/taken"));
}

// A snapshot links the files of the moment: a document replaced whole afterwards leaves the
// snapshot's copy as it was; where a link is refused the bytes are copied instead.
TEST(FileTemps, SnapshotKeepsTheContentOfItsMoment) {
    test::TempDir t;
    std::filesystem::create_directories(t.file("p/n"));
    t.write_file("p/@prop.json", "A");
    t.write_file("p/n/@prop.json", "B");
    ASSERT_EQ(0, mkdir(t.file("snap").c_str(), 0750));
    ASSERT_EQ(0, file_snapshot_to_dir(t.file("p").c_str(), t.file("snap").c_str()));
    EXPECT_EQ(inode_of(t.file("p/@prop.json")), inode_of(t.file("snap/p/@prop.json")));
    ASSERT_EQ(0, file_replace(t.file("p/@prop.json").c_str(), "A2", 2));
    EXPECT_EQ("A", t.read_file("snap/p/@prop.json"));
    EXPECT_EQ("B", t.read_file("snap/p/n/@prop.json"));

    ASSERT_EQ(0, mkdir(t.file("copy").c_str(), 0750));
    {
        Refuse no_links("link", EPERM);
        ASSERT_EQ(0, file_snapshot_to_dir(t.file("p").c_str(), t.file("copy").c_str()));
    }
    EXPECT_NE(inode_of(t.file("p/n/@prop.json")), inode_of(t.file("copy/p/n/@prop.json")));
    EXPECT_EQ("A2", t.read_file("copy/p/@prop.json"));
    EXPECT_EQ("B", t.read_file("copy/p/n/@prop.json"));
    {
        Refuse full("link", ENOSPC);
        EXPECT_EQ(ENOSPC, file_snapshot_to_dir(t.file("p").c_str(), t.file("snap").c_str()));
    }
}

// A snapshot in steps, one entry a step here, makes the tree one call makes. Between its steps the
// source may change: a document replaced whole is linked as it is then, and a document or an
// object removed before the walk reaches it is left out; neither is a failure.
TEST(FileTemps, SnapshotInStepsMakesTheSameTreeWhateverChangesBetweenThem) {
    test::TempDir t;
    std::filesystem::create_directories(t.file("p/a/x"));
    std::filesystem::create_directories(t.file("p/b"));
    std::filesystem::create_directories(t.file("p/c/d"));
    for (const char *doc : {"p/@prop.json", "p/@extra.json", "p/a/@prop.json", "p/a/x/@prop.json",
                            "p/b/@prop.json", "p/c/d/@prop.json"})
        t.write_file(doc, doc);
    std::filesystem::create_symlink("x", t.file("p/a/l"));
    for (const char *d : {"whole", "steps", "changed"})
        ASSERT_EQ(0, mkdir(t.file(d).c_str(), 0750));
    ASSERT_EQ(0, file_snapshot_to_dir(t.file("p").c_str(), t.file("whole").c_str()));

    file_snapshot s{};
    ASSERT_EQ(0, file_snapshot_begin(&s, t.file("p").c_str(), t.file("steps").c_str()));
    int steps = 1;
    while (file_snapshot_step(&s, 0) == 0) steps++;
    EXPECT_EQ(nullptr, s.walk);
    EXPECT_EQ(0, s.error);
    EXPECT_GT(steps, 10);
    EXPECT_EQ(0, file_compare_dirs(t.file("whole/p").c_str(), t.file("steps/p").c_str()));
    EXPECT_EQ(inode_of(t.file("p/a/x/@prop.json")), inode_of(t.file("steps/p/a/x/@prop.json")));
    // Counted as a listing of the target counts it: 6 folders, 6 documents and the link; the
    // documents' bytes (each holds its own path).
    EXPECT_EQ(13u, s.entries);
    EXPECT_EQ(85u, s.bytes);

    // The first step lists the top folder only: what it listed changes before it is linked.
    file_snapshot c{};
    ASSERT_EQ(0, file_snapshot_begin(&c, t.file("p").c_str(), t.file("changed").c_str()));
    ASSERT_EQ(0, file_snapshot_step(&c, 0));
    ASSERT_EQ(0, file_replace(t.file("p/@prop.json").c_str(), "A2", 2));
    ASSERT_EQ(0, unlink(t.file("p/@extra.json").c_str()));
    std::filesystem::remove_all(t.file("p/c"));
    while (file_snapshot_step(&c, 0) == 0) {
    }
    EXPECT_EQ(0, c.error);
    EXPECT_EQ("A2", t.read_file("changed/p/@prop.json"));
    EXPECT_EQ(0, file_compare_dirs(t.file("p").c_str(), t.file("changed/p").c_str()));
    // What was left out is not counted.
    EXPECT_EQ(9u, c.entries);
    EXPECT_EQ(46u, c.bytes);

    // A failure other than a vanished entry is kept, and a walk left unfinished is freed.
    file_snapshot f{};
    std::filesystem::remove_all(t.file("steps/p"));
    ASSERT_EQ(0, file_snapshot_begin(&f, t.file("p").c_str(), t.file("steps").c_str()));
    {
        Refuse full("link", ENOSPC);
        while (file_snapshot_step(&f, 0) == 0 && f.error == 0) {
        }
    }
    EXPECT_EQ(ENOSPC, f.error);
    file_snapshot_free(&f);
    EXPECT_EQ(nullptr, f.walk);
    EXPECT_EQ(ENOENT, file_snapshot_begin(&f, t.file("none").c_str(), t.file("steps").c_str()));
}

// ---- Replace-by-rename ----

class SolidWrite : public ::testing::Test {
   protected:
    test::TempDir t;
    std::string path = t.file("data");
    std::string tmp = path + ".tmp", old = path + ".old";
};

TEST_F(SolidWrite, ReplacesAndLeavesNothingBehind) {
    t.write_file("data", "old");
    t.write_file("data.tmp", "stale temporary");
    t.write_file("data.old", "stale backup");
    EXPECT_EQ(9, file_solid_write(path.c_str(), "new bytes", -1));
    EXPECT_EQ("new bytes", t.read_file("data"));
    EXPECT_EQ(0600u, mode_of(path));
    EXPECT_FALSE(exists(tmp));
    EXPECT_FALSE(exists(old));
    EXPECT_EQ(3, file_solid_write(t.file("fresh").c_str(), "abc", 3));
    EXPECT_EQ("abc", t.read_file("fresh"));
    EXPECT_EQ(-1, file_solid_write(nullptr, "x", 1));
    EXPECT_EQ(-1, file_solid_write(path.c_str(), nullptr, 1));
}

TEST_F(SolidWrite, ShortWriteGivesMinus3AndKeepsTarget) {
    t.write_file("data", "old");
    {
        test::FileSizeLimit cap(4);
        EXPECT_EQ(-3, file_solid_write(path.c_str(), "0123456789", 10));
    }
    EXPECT_EQ("old", t.read_file("data"));
    EXPECT_FALSE(exists(tmp));
    EXPECT_FALSE(exists(old));
}

TEST_F(SolidWrite, UncreatableTemporaryGivesMinus4AndKeepsTarget) {
    // A name whose ".tmp" form is one byte longer than a directory entry may be.
    const std::string name(252, 'n');
    t.write_file(name, "old");
    EXPECT_EQ(-4, file_solid_write(t.file(name).c_str(), "new", 3));
    EXPECT_EQ("old", t.read_file(name));
    EXPECT_EQ(1, file_dir_count(t.path().c_str()));
}

TEST_F(SolidWrite, BlockedTemporaryOrBackupNameKeepsTarget) {
    // A non-empty directory cannot be removed: under the temporary name it stops the write before
    // anything is written (-2), under the backup name it keeps the old file from moving aside (-5).
    struct Case {
        std::string blocked;
        int64_t want;
    };
    const Case cases[] = {{tmp, -2}, {old, -5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocked);
        t.write_file("data", "old");
        ASSERT_EQ(0, file_mkpath((c.blocked + "/inside").c_str(), 0700));
        EXPECT_EQ(c.want, file_solid_write(path.c_str(), "new", 3));
        EXPECT_EQ("old", t.read_file("data"));
        EXPECT_EQ(0, file_remove_dir(c.blocked.c_str()));
        EXPECT_EQ(1, file_dir_count(t.path().c_str()));  // nothing else left behind
    }
}

// ---- Blocks and edits at an offset ----

// A pattern that shows where every byte came from.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

TEST(FileBlock, WritesAndReadsAtLargeOffsets) {
    test::TempDir t;
    const std::string path = t.file("sparse");
    const int64_t at = int64_t{5} << 30;  // beyond every 32-bit position
    EXPECT_EQ(4, file_write_block(path.c_str(), at, "wxyz", 4));
    EXPECT_EQ(0600u, mode_of(path));
    EXPECT_EQ(static_cast<uint64_t>(at + 4), file_size(path.c_str()));
    char buf[8] = {};
    EXPECT_EQ(4, file_read_block(path.c_str(), at, buf, 8));  // stops at the end
    EXPECT_STREQ("wxyz", buf);
    EXPECT_EQ(2, file_write_block(path.c_str(), 1, "AB", 2));  // no truncation
    EXPECT_EQ(static_cast<uint64_t>(at + 4), file_size(path.c_str()));
    EXPECT_EQ(3, file_read_block(path.c_str(), 0, buf, 3));
    EXPECT_EQ(std::string("\0AB", 3), std::string(buf, 3));
    EXPECT_EQ(0, file_read_block(path.c_str(), at + 10, buf, 8));
    EXPECT_EQ(-1, file_read_block(t.file("missing").c_str(), 0, buf, 8));
    EXPECT_EQ(-1, file_write_block(t.file("missing/x").c_str(), 0, "a", 1));
}

TEST(FileBlock, InsertMovesTheTailAcrossBlockBoundaries) {
    const int64_t MiB = 1 << 20;
    const std::string base = pattern(5 * MiB / 2 + 7, 3);
    const std::string ins = pattern(13, 101);
    const int64_t size = static_cast<int64_t>(base.size());
    const int64_t offsets[] = {0, 1, MiB - 1, MiB, MiB + 1, size - MiB, size - 1, size, size + 5};
    test::TempDir t;
    const std::string path = t.file("f");
    for (int64_t off : offsets) {
        SCOPED_TRACE(off);
        t.write_file("f", base);
        std::string want = base;
        if (off <= size)
            want.insert(static_cast<size_t>(off), ins);
        else
            want.resize(static_cast<size_t>(off), '\0'), want += ins;
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(13, file_insert_fd(fd, off, ins.data(), 13));
        EXPECT_EQ(off + 13, lseek(fd, 0, SEEK_CUR));  // the position stands after the data
        close(fd);
        EXPECT_TRUE(want == t.read_file("f"));
    }
}

TEST(FileBlock, TruncMovesTheRestDown) {
    const int64_t MiB = 1 << 20;
    const std::string base = pattern(5 * MiB / 2 + 7, 9);
    const int64_t size = static_cast<int64_t>(base.size());
    struct Case {
        int64_t offset, count, block;
    };
    const Case cases[] = {
        {0, 10, MiB},   {100, MiB, MiB}, {MiB - 3, 7, 4093},  {size - 5, 5, 1},
        {0, size, MiB}, {17, 0, MiB},    {5, MiB + 1, 65537}, {MiB, MiB, 3 * MiB},
    };
    test::TempDir t;
    const std::string path = t.file("f");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count) + " by " +
                     std::to_string(c.block));
        t.write_file("f", base);
        std::string want = base;
        want.erase(static_cast<size_t>(c.offset), static_cast<size_t>(c.count));
        EXPECT_EQ(0, file_trunc(path.c_str(), c.offset, c.count, c.block));
        EXPECT_TRUE(want == t.read_file("f"));
    }
    t.write_file("f", "abcdef");
    EXPECT_EQ(0, file_trunc(path.c_str(), 3, 4, 16));  // beyond the end: unchanged
    EXPECT_EQ(0, file_trunc(path.c_str(), 9, 0, 16));
    EXPECT_EQ(-1, file_trunc(path.c_str(), -1, 2, 16));
    EXPECT_EQ(-1, file_trunc(path.c_str(), 0, 2, 0));
    EXPECT_EQ("abcdef", t.read_file("f"));
    EXPECT_EQ(-1, file_trunc(t.file("missing").c_str(), 0, 1, 16));
}

// ---- Status ----

TEST(FileStatus, KindsOfPaths) {
    test::TempDir t;
    t.write_file("f", "12345");
    ASSERT_EQ(0, mkdir(t.file("d").c_str(), 0700));
    ASSERT_EQ(0, symlink("f", t.file("link").c_str()));
    ASSERT_EQ(0, symlink("gone", t.file("dangling").c_str()));
    struct Case {
        std::string path;
        int exists, direxists, isdir, isfile, type;
        uint64_t size;
    };
    const Case cases[] = {
        {t.file("f"), 1, 0, 0, 1, 8, 5},       {t.file("d"), 1, 1, 1, 0, 4, 0},
        {t.file("link"), 1, 0, 0, 1, 8, 5},    {t.file("dangling"), 0, 0, 0, 0, 0, 0},
        {t.file("missing"), 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const char *p = c.path.c_str();
        EXPECT_EQ(c.exists, file_exists(p));
        EXPECT_EQ(c.direxists, file_direxists(p));
        EXPECT_EQ(c.exists || c.direxists, file_pathexists(p));
        EXPECT_EQ(c.isdir, file_isdir(p));
        EXPECT_EQ(c.isfile, file_isfile(p));
        EXPECT_EQ(c.type, file_type(p));
        EXPECT_EQ(c.size, c.isdir ? c.size : file_size(p));
        EXPECT_EQ(c.exists != 0, file_mode(p) != 0);
        EXPECT_EQ(c.exists != 0, file_modified(p) != 0);
        EXPECT_EQ(c.exists != 0, file_created(p) != 0);
    }
    EXPECT_EQ(static_cast<uint32_t>(S_IFDIR | 0700), file_mode(t.file("d").c_str()));
    for (auto fn :
         {file_exists, file_direxists, file_pathexists, file_isdir, file_isfile, file_type})
        EXPECT_EQ(0, fn(nullptr));
    EXPECT_EQ(0u, file_size(nullptr));
    EXPECT_EQ(0u, file_modified(nullptr));
    EXPECT_EQ(0u, file_created(nullptr));
}

TEST(FileStatus, TimesSizesAndSpace) {
    test::TempDir t;
    t.write_file("f", "x");
    const std::string f = t.file("f");
    EXPECT_EQ(0, file_set_modified(f.c_str(), 1000000000u));
    EXPECT_EQ(1000000000u, file_modified(f.c_str()));
    EXPECT_EQ(-1, file_set_modified(t.file("missing").c_str(), 1));

    // Sizes beyond 32 bits, from a sparse file that takes no room.
    const int64_t big = (int64_t{3} << 30) + 1;
    int fd = open(t.file("big").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, big));
    EXPECT_EQ(big, file_fdsize(fd));
    EXPECT_EQ(big, file_size_fd(fd));
    close(fd);
    EXPECT_EQ(static_cast<uint64_t>(big), file_size(t.file("big").c_str()));
    EXPECT_EQ(0, file_fdsize(-1));

    EXPECT_GT(file_freespace(t.path().c_str()), 0u);
    EXPECT_EQ(0u, file_freespace(t.file("missing").c_str()));
}

// ---- Directories ----

TEST(FileMkpath, MakesEveryMissingParent) {
    test::TempDir t;
    Umask mask(022);
    EXPECT_EQ(0, file_mkpath(t.file("a/b/c").c_str(), 0750));
    EXPECT_EQ(0750u, mode_of(t.file("a/b/c")));
    EXPECT_EQ(0, file_mkpath(t.file("a/b/c/").c_str(), 0750));  // exists already
    // A mode without search bits stays on the directory itself; parents made on the way must be
    // enterable, or nothing could be made below them without root.
    EXPECT_EQ(0, file_mkpath(t.file("p/q").c_str(), 0640));
    EXPECT_EQ(0640u, mode_of(t.file("p/q")));
    EXPECT_EQ(0740u, mode_of(t.file("p")));
    EXPECT_EQ(0, file_mkpath(t.file("m").c_str(), 0));
    EXPECT_EQ(0755u, mode_of(t.file("m")));
    EXPECT_EQ(0, file_mkpath(".", 0750));
    EXPECT_EQ(0, file_mkpath("/", 0750));

    t.write_file("file", "x");
    EXPECT_EQ(-1, file_mkpath(t.file("file").c_str(), 0750));
    EXPECT_EQ(-1, file_mkpath(t.file("file/sub").c_str(), 0750));
    EXPECT_EQ(-1, file_mkpath(nullptr, 0750));

    EXPECT_EQ(0, file_mkfilepath(t.file("x/y/name.txt").c_str(), 0750));
    EXPECT_TRUE(file_isdir(t.file("x/y").c_str()));
    EXPECT_FALSE(exists(t.file("x/y/name.txt")));
    EXPECT_EQ(-1, file_mkfilepath("name.txt", 0750));
    EXPECT_EQ(0, file_mksubpath(t.path().c_str(), "s/t", 0750));
    EXPECT_TRUE(file_isdir(t.file("s/t").c_str()));
    EXPECT_EQ(-1, file_mksubpath(t.path().c_str(), std::string(FILE_PATH_MAX, 'z').c_str(), 0750));
}

TEST(FileMove, Renames) {
    test::TempDir t;
    t.write_file("a", "x");
    EXPECT_EQ(0, file_move(t.file("a").c_str(), t.file("b").c_str()));
    EXPECT_EQ("x", t.read_file("b"));
    EXPECT_EQ(-1, file_move(t.file("a").c_str(), t.file("c").c_str()));
}

// ---- Watched files ----

TEST(FileChanged, ReportsEachChangeOnce) {
    test::TempDir t;
    file_change_init();
    const std::string f = t.file("watched");
    t.write_file("watched", "one");
    EXPECT_EQ(1, file_changed(f.c_str()));
    EXPECT_EQ(0, file_changed(f.c_str()));
    t.write_file("watched", "longer");
    EXPECT_EQ(1, file_changed(f.c_str()));
    EXPECT_EQ(0, file_changed(f.c_str()));
    ASSERT_EQ(0, file_set_modified(f.c_str(), 12345));  // same size, other time
    EXPECT_EQ(1, file_changed(f.c_str()));
    EXPECT_EQ(0, file_changed(t.file("missing").c_str()));
    EXPECT_EQ(0, file_changed(nullptr));
    EXPECT_EQ(2, file_changes_count);
    file_change_free();
    EXPECT_EQ(0, file_changes_count);
    EXPECT_EQ(nullptr, file_changes);
    EXPECT_EQ(1, file_changed(f.c_str()));  // a new list forgets what was seen
    file_change_free();
}

}  // namespace
