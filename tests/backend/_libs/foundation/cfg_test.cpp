/*
 * Exercises the config module on real files in a temporary folder. It covers parsing of a main
 * file and an optional defaults file into entry lists, and getters that take the main value, then
 * the default value, then the built-in default. It also covers cfg_make, which rewrites both files
 * in declared order; cfg_save and the setters; the lock file; change watching; and the JSON
 * exports. The CfgTest fixture swaps the module's lock clock and pause hooks for a fake clock in
 * SetUp and puts them back in TearDown. It also frees every cfg_file that open() returned and
 * close() has not already released.
 */
#include "cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cfg_internal.h"
#include "file.h"
#include "jstr.h"
#include "testutil.h"
#include "time_.h"
#include "tmpdir.h"

namespace {

std::string data_file(const std::string &name) {
    // When TEST_DATA_DIR is unset the test is marked failed, and the read falls back to the
    // current folder so the test still runs to its end.
    const char *dir = getenv("TEST_DATA_DIR");
    EXPECT_NE(nullptr, dir) << "TEST_DATA_DIR is not set";
    std::ifstream in(std::string(dir ? dir : ".") + "/cfg/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string or_dash(const char *s) {
    return s ? s : "-";
}

// One line per entry: kind letter, "#" when commented, then group|key|value ("-" for none).
std::string dump(const vector *list) {
    std::string out;
    for (int32_t i = 0; list && i < list->count; i++) {
        const auto *e = static_cast<const cfg_entry *>(list->items[i]);
        // The kind value indexes the three letters, so it must be 0, 1 or 2; the expected dumps
        // below use K for keys and G for group headers.
        out += "TKG"[e->kind];
        out += e->commented ? "#|" : " |";
        out += or_dash(e->group) + "|" + or_dash(e->key) + "|" + or_dash(e->value) + "\n";
    }
    return out;
}

using test::text_or_null;

// Inode and modification time: a file replaced by rename gets a new inode, so equal identities
// mean that nothing was written.
struct Identity {
    ino_t ino = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Identity &) const = default;
};

Identity identity(const std::string &path) {
    struct stat st;
    // A failed stat gives the all-default Identity, which tests use to tell a missing file from a
    // written one.
    if (stat(path.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds join into one count; for example, 2 s and 5 ns give 2000000005.
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

using test::exists;

// The lock wait runs on a fake clock that each pause moves on by 10 ms, so the 10 s limit costs
// no time; a test may act on a given pause (remove the lock, say).
uint64_t fake_now = 0;
int pauses = 0;
std::function<void(int)> on_pause;

uint64_t fake_clock() {
    return fake_now;
}
void fake_pause() {
    // After 1001 pauses the fake clock has moved 10010 ms, the first reading past the 10 s limit.
    fake_now += 10;
    ++pauses;
    // The hook gets the count after the increment, so a hook testing n == 3 acts during the third
    // pause.
    if (on_pause) on_pause(pauses);
}

class CfgTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The module's own hooks are saved before the swap so TearDown can restore them; globals
        // such as pauses and on_pause outlive a test and are reset here.
        saved_clock_ = cfg_lock_clock;
        saved_pause_ = cfg_lock_pause;
        cfg_lock_clock = fake_clock;
        cfg_lock_pause = fake_pause;
        fake_now = 1000000;
        pauses = 0;
        on_pause = nullptr;
    }
    void TearDown() override {
        // Only objects still tracked are freed; close() removes its object from the list first, so
        // nothing is freed twice.
        for (cfg_file *c : opened_) cfg_free(c);
        cfg_lock_clock = saved_clock_;
        cfg_lock_pause = saved_pause_;
        on_pause = nullptr;
    }

    std::string path(const std::string &name) const { return dir_.file(name); }
    void write(const std::string &name, const std::string &text) const {
        dir_.write_file(name, text);
    }
    std::string read(const std::string &name) const { return dir_.read_file(name); }

    // Opens main (and defaults) files of the temporary folder; freed at the end of the test.
    cfg_file *open(const char *main = "config.cfg", const char *def = "config.default") {
        // A null def means no defaults file; the string d stays alive until cfg_open has returned.
        const std::string m = path(main), d = def ? path(def) : "";
        cfg_file *c = cfg_open(m.c_str(), def ? d.c_str() : nullptr);
        if (c) opened_.push_back(c);
        return c;
    }
    void close(cfg_file *c) {
        // The object is dropped from tracking before it is freed, so TearDown never sees it again.
        std::erase(opened_, c);
        cfg_free(c);
    }

    test::TempDir dir_;

   private:
    std::vector<cfg_file *> opened_;
    uint64_t (*saved_clock_)() = nullptr;
    void (*saved_pause_)() = nullptr;
};

// ---- Reading ----

TEST_F(CfgTest, GoldenFileReadsByTheLineRules) {
    // Three data files are used: the input, the expected dump of parsed entries, and the expected
    // text after a save.
    write("config.cfg", data_file("read.cfg"));
    cfg_file *c = open("config.cfg", nullptr);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(data_file("read.expected"), dump(c->main_lines));
    EXPECT_EQ(nullptr, c->default_lines);
    // The editor's save writes the lines back in their normal form.
    EXPECT_EQ(0, cfg_save(c));
    EXPECT_EQ(data_file("read.saved"), read("config.cfg"));
}

TEST_F(CfgTest, ActiveLineBelowItsCommentedExampleIsTheValue) {
    // A user who adds "port=8080" under the rewritten example "# port=<string>" instead of
    // editing it must not lose the value at the next rewrite.
    write("config.cfg", "# port=<string>\nport=8080\n#port=1\n[g]\n#k=a\n#k=b\n");
    cfg_file *c = open("config.cfg", nullptr);
    ASSERT_NE(nullptr, c);
    // The commented "#port=1" after an active port line does not appear, and of the two commented
    // k lines only the first is kept.
    EXPECT_EQ("K |-|port|8080\nG |g|-|-\nK#|g|k|a\n", dump(c->main_lines));
    EXPECT_STREQ("8080", cfg_str(c, "port", nullptr));
    EXPECT_EQ(0, cfg_make(c));
    // Position 0 shows that the rewritten file starts with the user's active line.
    EXPECT_EQ(0u, read("config.cfg").find("port=8080")) << read("config.cfg");
}

TEST_F(CfgTest, FreedDefaultIsNotWhatTheLookupGives) {
    // The default is freed before the caller reads the answer, which must not point into it.
    write("config.cfg", "port=8080\n");
    cfg_file *c = open("config.cfg", nullptr);
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("8080", cfg_str_freedef(c, "port", strdup("1")));
    EXPECT_STREQ("fallback", cfg_str_freedef(c, "missing", strdup("fallback")));
    // The default given to the earlier freedef call was recorded, so a later lookup of the same
    // key without a default still answers "fallback".
    EXPECT_STREQ("fallback", cfg_str(c, "missing", nullptr));
}

TEST_F(CfgTest, MissingAndEmptyFilesReadAsNoLines) {
    write("config.default", "");
    cfg_file *c = open();
    ASSERT_NE(nullptr, c);
    // A missing main file and an empty defaults file give no entries and no defaults list.
    EXPECT_EQ(0, cfg_count(c));
    EXPECT_EQ(nullptr, c->default_lines);
    const uint8_t zero[CFG_DIGEST_SIZE] = {};
    EXPECT_EQ(0, memcmp(zero, c->main_digest, CFG_DIGEST_SIZE));
    // A null main path gives no object at all.
    EXPECT_EQ(nullptr, cfg_open(nullptr, "x"));
}

TEST_F(CfgTest, HandEditsKeepTheUserValuesThroughRewrites) {
    struct Case {
        const char *name, *text, *top, *port;
    };
    const Case cases[] = {
        {"plain", "top=T\n[net]\nport=P\n", "T", "P"},
        {"crlf", "top=T\r\n[net]\r\nport=P\r\n", "T", "P"},
        {"no final newline", "top=T\n[net]\nport=P", "T", "P"},
        {"byte order mark", "\xEF\xBB\xBFtop=T\n[net]\nport=P\n", "T", "P"},
        {"blanks behind a header", "top=T\n[net] \t\r\nport=P\n", "T", "P"},
        {"header of the group above", "[other]\nport=O\n[net] \nport=P\n", "t", "P"},
        {"blanks around =", " top = T\n[net]\n\tport =P\n", " T", "P"},
        {"carriage returns before the line end", "top=T\r\r\n[net]\nport=P\r\r\r\n", "T", "P"},
        {"carriage return before a header", "top=T\n\r[net]\nport=P\n", "T", "P"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        write("config.cfg", k.text);
        // Removing the defaults file keeps what the previous case wrote from feeding this case.
        unlink(path("config.default").c_str());
        // Twice: the first start rewrites the files, the second reads what it wrote.
        for (int start = 0; start < 2; start++) {
            SCOPED_TRACE(start);
            cfg_file *c = open();
            ASSERT_NE(nullptr, c);
            // In the case "header of the group above", top is absent, so its built-in "t" is
            // expected, and port must come from [net] rather than [other]. In the case "blanks
            // around =", the key is trimmed but the value keeps its leading blank, " T".
            EXPECT_EQ(k.port, text_or_null(cfg_group_str(c, "net", "port", "p")));
            EXPECT_EQ(k.top, text_or_null(cfg_str(c, "top", "t")));
            EXPECT_EQ(0, cfg_make(c));
            close(c);
        }
    }
}

TEST_F(CfgTest, SavedLinesReadBackAsTheSameLines) {
    // The editor's save writes the lines as read; what it wrote must read back as the same
    // lines, or a value, a commented line or a repeated key changes or goes at the next save.
    struct Case {
        const char *name;
        std::string text;
        const char *saved;
    };
    const Case cases[] = {
        {"carriage returns before the line end", "k=v\r\r\n", "k=v\n"},
        {"carriage return before a commented line", "\r#k=v\n", "# k=v\n"},
        {"vertical tab before a commented line", "\v# k=v\n", "# k=v\n"},
        {"carriage return before a header", "top=1\n\r[g]\nk=1\n", "top=1\n[g]\nk=1\n"},
        {"carriage return before a line that is no header", "\r[g]=v\nk=1\n", "k=1\n"},
        {"blanks before = of a repeated key", "k=1\nk =2\n", "k=1\n"},
        {"blanks behind a repeated comment", "# a\n# a \n", "# a\n"},
        {"byte order mark in front of a later line", "\n\xEF\xBB\xBFk=1\n", "k=1\n"},
        {"NUL byte in a line", std::string("k=1\n#\0 x\n", 9), "k=1\n\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        write("config.cfg", k.text);
        std::string saved[2];
        // Each case is saved twice, the second time from what the first wrote; equal texts show
        // that a save changes nothing it has already written.
        for (std::string &text : saved) {
            cfg_file *c = open("config.cfg", nullptr);
            ASSERT_NE(nullptr, c);
            EXPECT_EQ(0, cfg_save(c));
            close(c);
            text = read("config.cfg");
        }
        EXPECT_EQ(k.saved, saved[0]);
        EXPECT_EQ(saved[0], saved[1]);
    }
}

TEST_F(CfgTest, LineAppendedAfterTheRewriteIsALineOfItsOwn) {
    // What an operator does with "echo key=value >> config.cfg" after a start: the rewritten
    // file must end its last line, or the new line joins it; and a key the file already has
    // keeps its first line.
    struct Case {
        const char *appended, *key, *want;
    };
    const Case cases[] = {
        {"extra=5\n", "extra", "5"},
        {"extra=5\n", "last", "L"},
        {"port=9\n", "port", "80"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.appended) + k.key);
        write("config.cfg", "port=80\n");
        unlink(path("config.default").c_str());
        cfg_file *c = open();
        cfg_str(c, "port", "1");
        cfg_str(c, "last", "L");
        ASSERT_EQ(0, cfg_make(c));
        close(c);
        // The appended text goes directly after what cfg_make wrote, so a last line without a
        // newline would merge with it. The case "port=9" shows that the earlier port line wins.
        write("config.cfg", read("config.cfg") + k.appended);
        c = open();
        EXPECT_EQ(k.want, text_or_null(cfg_str(c, k.key, nullptr))) << read("config.cfg");
        close(c);
    }
}

TEST_F(CfgTest, EditOfAnUngroupedKeyDeclaredAfterAGroupSurvivesTheNextStart) {
    auto start = [this]() {
        cfg_file *c = open();
        EXPECT_NE(nullptr, c);
        cfg_line(c, "# top");
        cfg_group_str(c, "net", "port", "1");
        const std::string top = text_or_null(cfg_str(c, "late", "t"));
        cfg_line(c, "# after late");
        cfg_group_str(c, "log", "level", "info");
        EXPECT_EQ(0, cfg_make(c));
        close(c);
        return top;
    };
    EXPECT_EQ("t", start());
    // Though declared after the [net] key, "late" is written among the ungrouped lines before the
    // first header.
    EXPECT_EQ("# top\nlate=t\n# after late\n[net]\nport=1\n[log]\nlevel=info\n",
              read("config.cfg"));
    // The user value replaces the default, a comment line goes, and the final newline is missing;
    // two more starts must still return "user".
    write("config.cfg", "# top\nlate=user\n[net]\nport=1\n[log]\nlevel=info");
    EXPECT_EQ("user", start());
    EXPECT_EQ("user", start());
}

TEST_F(CfgTest, GettersTakeMainThenDefaultsThenBuiltIn) {
    write("config.cfg",
          "a=main\nb=\n#c=main-commented\n d = 5 \nz=only-main\n[g]\nx=main-g\n#w=main-w\n");
    write("config.default", "a=def\nc=def-c\ne=def-e\n#f=def-f\n[g]\ny=def-g\nw=def-w\n");
    cfg_file *c = open();
    ASSERT_NE(nullptr, c);
    struct Case {
        const char *group, *key, *def, *want;
    };
    const Case cases[] = {
        {nullptr, "a", "built", "main"},
        {nullptr, "b", "built", ""},  // an empty value is a value
        {nullptr, "c", "built", "def-c"},
        {nullptr, "d", nullptr, " 5 "},
        {nullptr, "e", nullptr, "def-e"},
        {nullptr, "f", "built", "built"},
        {nullptr, "f2", nullptr, nullptr},
        {"g", "x", nullptr, "main-g"},
        {"g", "y", nullptr, "def-g"},
        {"g", "w", nullptr, "def-w"},
        {nullptr, "x", "top", "top"},  // groups keep their keys apart
        {nullptr, "a", "second", "main"},
        {nullptr, nullptr, "x", nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(text_or_null(k.group) + "." + text_or_null(k.key));
        EXPECT_EQ(text_or_null(k.want), text_or_null(cfg_group_str(c, k.group, k.key, k.def)));
    }
    EXPECT_EQ(5, cfg_int(c, "d", 9));
    // The main file holds 8 entries: a, b, the commented c, d, z, the header [g], x and the
    // commented w. So group headers and commented lines count.
    EXPECT_EQ(1, cfg_exist(c, "c"));  // commented counts
    EXPECT_EQ(0, cfg_exist(c, "x"));  // grouped does not
    EXPECT_EQ(0, cfg_exist(c, "e"));  // the defaults file does not
    EXPECT_EQ(8, cfg_count(c));
    // The value lookup skips the commented line, while the line lookup still finds it and its
    // text.
    EXPECT_EQ(nullptr, cfg_get_value(c->main_lines, nullptr, "c"));
    EXPECT_EQ(std::string("main-commented"), cfg_get_line(c->main_lines, nullptr, "c")->value);
}

TEST_F(CfgTest, NumberGettersConvertAndDeclareTheirDefaults) {
    write("config.cfg", "n1= 42abc\nn2=-7\nn3=\nn4=x\nd1=2.5e3\n");
    cfg_file *c = open();
    ASSERT_NE(nullptr, c);
    // Leading blanks and trailing junk are tolerated ("42abc" gives 42), while an empty or
    // non-numeric value gives 0, not the default.
    EXPECT_EQ(42, cfg_int(c, "n1", 1));
    EXPECT_EQ(-7, cfg_int(c, "n2", 1));
    EXPECT_EQ(0, cfg_int(c, "n3", 1));
    EXPECT_EQ(0, cfg_int(c, "n4", 1));
    EXPECT_EQ(-5, cfg_int(c, "i", -5));
    EXPECT_EQ(UINT64_MAX, cfg_uint(c, "u", UINT64_MAX));
    EXPECT_EQ(2500.0, cfg_dbl(c, "d1", 1));
    EXPECT_EQ(0.1, cfg_dbl(c, "d", 0.1));
    // Declared with 16 digits, the largest double would come back as an infinity.
    EXPECT_EQ(DBL_MAX, cfg_dbl(c, "m", DBL_MAX));
    ASSERT_EQ(0, cfg_make(c));
    // The main file keeps the user texts unchanged, and the undeclared keys i, u, d and m are
    // added in declaration order.
    EXPECT_EQ(
        "n1= 42abc\nn2=-7\nn3=\nn4=x\ni=-5\nu=18446744073709551615\nd1=2.5e3\nd=0.1"
        "\nm=1.7976931348623157e+308\n",
        read("config.cfg"));
    // The defaults file gets every declared built-in default, with UINT64_MAX written in full and
    // DBL_MAX written with 17 significant digits.
    EXPECT_EQ(
        "n1=1\nn2=1\nn3=1\nn4=1\ni=-5\nu=18446744073709551615\nd1=1\nd=0.1"
        "\nm=1.7976931348623157e+308\n",
        read("config.default"));
}

// Puts the executable's folder somewhere known for one test and gives the real one back.
struct ExeDir {
    char saved[FILE_PATH_MAX];
    explicit ExeDir(const char *dir) {
        // The whole fixed-size buffer is saved so the destructor can restore it byte for byte; the
        // given folder must fit in FILE_PATH_MAX.
        memcpy(saved, file_here_exe_path, sizeof saved);
        strcpy(file_here_exe_path, dir);
    }
    ~ExeDir() { memcpy(file_here_exe_path, saved, sizeof saved); }
};

TEST_F(CfgTest, PathsResolveBesideTheExecutable) {
    ExeDir exe("/opt/app/bin");
    write("config.cfg",
          "up=../../data\nabs=/var/x/../y\nurl=http://h/a/../b\nrel=logs/./a//b/\n"
          "over=../../../../x\n");
    cfg_file *c = open();
    ASSERT_NE(nullptr, c);
    struct Case {
        const char *key, *def, *want;
    };
    const Case cases[] = {
        {"up", nullptr, "/opt/data"},        {"abs", nullptr, "/var/x/../y"},
        {"url", nullptr, "http://h/a/../b"}, {"rel", nullptr, "/opt/app/bin/logs/a/b"},
        {"over", nullptr, nullptr},          {"none", nullptr, nullptr},
        {"dflt", "www", "/opt/app/bin/www"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(text_or_null(k.want), text_or_null(cfg_path(c, k.key, k.def)));
    }
}

TEST_F(CfgTest, FileRedirectionReadsAnotherFile) {
    const std::string secret = path("secret.cfg");
    write("secret.cfg",
          "token=s3cret\npw=same-key\nnext=@FILE:" + secret + ":token\n[g]\ng=grouped\n");
    write("config.cfg", "a=@FILE:" + secret + ":token:fallback\n" + "b=@FILE:" + secret +
                            ":nothing:fallback\n" + "pw=@FILE:" + secret + "\n" +
                            "c=@FILE:" + secret + ":g\n" + "d=@FILE:" + path("missing.cfg") +
                            ":x:dflt\n" + "e=@FILE:" + secret + ":next\n" +
                            "loop=@FILE:" + path("config.cfg") + "\n");
    cfg_file *c = open();
    ASSERT_NE(nullptr, c);
    struct Case {
        const char *key, *want;
    };
    const Case cases[] = {
        {"a", "s3cret"}, {"b", "fallback"}, {"pw", "same-key"}, {"c", nullptr},
        {"d", "dflt"},   {"e", "s3cret"},   {"loop", nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(text_or_null(k.want), text_or_null(cfg_str(c, k.key, nullptr)));
    }
    const std::string before = read("config.cfg");
    ASSERT_EQ(0, cfg_make(c));
    // The rewrite keeps the redirections, never the values they led to.
    EXPECT_EQ(before, read("config.cfg"));
    // Neither file is left with a lock after the rewrite.
    EXPECT_FALSE(exists(path("config.cfg.lock")));
    EXPECT_FALSE(exists(path("secret.cfg.lock")));
}

// ---- The rewrite ----

TEST_F(CfgTest, MakeRewritesBothFilesInDeclaredOrder) {
    write("config.cfg", "# old comment\nstale=1\nport=9000\n#plain=example\n[log]\nlevel=debug\n");
    write("config.default", "port=80\nhost=def-host\n#ghost=def-example\n");
    for (const char *name : {"config.cfg", "config.default"})
        ASSERT_EQ(0, chmod(path(name).c_str(), 0644));
    cfg_file *c = open();
    ASSERT_NE(nullptr, c);
    cfg_line(c, "# service");
    EXPECT_EQ(9000, cfg_int(c, "port", 8080));
    EXPECT_EQ("def-host", text_or_null(cfg_str(c, "host", "built")));
    EXPECT_EQ(nullptr, cfg_str(c, "plain", nullptr));
    EXPECT_EQ(nullptr, cfg_str(c, "ghost", nullptr));
    EXPECT_EQ(nullptr, cfg_str(c, "bare", nullptr));
    cfg_line(c, "");
    cfg_group_str(c, "net", "mtu", "1500");
    cfg_group_str(c, "log", "level", "info");
    cfg_line(c, "# keys of the log");
    cfg_group_str(c, "net", "late", "1");
    cfg_str(c, "top", "t");
    cfg_line(c, "[extra]");
    cfg_line(c, "dropped text");
    cfg_line(c, "k=v");
    ASSERT_EQ(0, cfg_make(c));
    // Lines not declared (the old comment and stale=1) go, cfg_line texts keep their place, and
    // "dropped text" is no key line so it is dropped. An undeclared key with no default appears as
    // "# bare=<string>". A group declared again after another group gets its header again, and the
    // ungrouped "top" still goes before the first header.
    EXPECT_EQ(
        "# service\nport=9000\nhost=def-host\n# plain=example\n# ghost=def-example\n"
        "# bare=<string>\n\ntop=t\n[net]\nmtu=1500\n[log]\nlevel=debug\n# keys of the log\n[net]\n"
        "late=1\n[extra]\nk=v\n",
        read("config.cfg"));
    // The defaults file has the same layout with built-in values; the user's commented example
    // becomes "# plain=<string>", while the example from the defaults file is kept in both files.
    EXPECT_EQ(
        "# service\nport=80\nhost=def-host\n# plain=<string>\n# ghost=def-example\n"
        "# bare=<string>\n\ntop=t\n[net]\nmtu=1500\n[log]\nlevel=info\n# keys of the log\n[net]\n"
        "late=1\n[extra]\nk=v\n",
        read("config.default"));
    // Rewritten private, as every file the module writes.
    for (const char *name : {"config.cfg", "config.default"}) {
        struct stat st;
        ASSERT_EQ(0, stat(path(name).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    }
    EXPECT_FALSE(exists(path("config.cfg.lock")));
}

TEST_F(CfgTest, MakeWritesNothingWhenTheTextsAreUnchanged) {
    write("config.cfg", "port=9000\n");
    auto declare = [](cfg_file *c) {
        cfg_int(c, "port", 80);
        cfg_group_str(c, "net", "host", "h");
    };
    cfg_file *c = open();
    declare(c);
    ASSERT_EQ(0, cfg_make(c));
    const Identity main1 = identity(path("config.cfg")), def1 = identity(path("config.default"));
    // The first cfg_make created the defaults file, so its identity is not the empty one.
    ASSERT_NE(Identity{}, def1);
    // Once more on the same object, and once from a fresh start.
    ASSERT_EQ(0, cfg_make(c));
    close(c);
    c = open();
    declare(c);
    ASSERT_EQ(0, cfg_make(c));
    // Equal inode and modification time show that neither the second make nor the fresh start
    // wrote either file.
    EXPECT_EQ(main1, identity(path("config.cfg")));
    EXPECT_EQ(def1, identity(path("config.default")));
    // A changed declaration rewrites both.
    cfg_str(c, "extra", "x");
    ASSERT_EQ(0, cfg_make(c));
    EXPECT_NE(main1, identity(path("config.cfg")));
    EXPECT_EQ("port=9000\nextra=x\n[net]\nhost=h\n", read("config.cfg"));
}

TEST_F(CfgTest, MakeLeavesTheMainFileWhenTheDefaultsCannotBeWritten) {
    write("config.cfg", "a=1\n");
    // The defaults file is in a folder that does not exist.
    cfg_file *c = open("config.cfg", "missing-dir/config.default");
    cfg_str(c, "a", "0");
    cfg_str(c, "b", "2");
    // The make still reports 0, but the main file is not rewritten either; "b" is not added.
    EXPECT_EQ(0, cfg_make(c));
    EXPECT_EQ("a=1\n", read("config.cfg"));
    EXPECT_EQ(-1, cfg_make(nullptr));
}

// ---- Writing files ----

// The file that holds what a browser wrote, passwords among it, is private however it was made.
TEST_F(CfgTest, SaveReplacesTheFileWholeAndMakesItPrivate) {
    write("config.cfg", "a=1\n");
    ASSERT_EQ(0, chmod(path("config.cfg").c_str(), 0644));
    const Identity before = identity(path("config.cfg"));
    cfg_file *c = open("config.cfg", nullptr);
    EXPECT_EQ(0, cfg_save(c));  // the lines give the file's own text: nothing to write
    EXPECT_EQ(before, identity(path("config.cfg")));
    ASSERT_NE(nullptr, cfg_set_str(c, "a", "2"));
    EXPECT_EQ(0, cfg_save(c));
    EXPECT_EQ("a=2\n", read("config.cfg"));
    struct stat st;
    ASSERT_EQ(0, stat(path("config.cfg").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_NE(before.ino, st.st_ino);
    // Nothing but the file (and no lock: saving does not take it) is left in the folder.
    int count = file_dir_count(dir_.path().c_str());
    EXPECT_EQ(1, count);
}

TEST_F(CfgTest, SaveThroughALinkReplacesTheFileItNames) {
    ASSERT_EQ(0, mkdir(path("etc").c_str(), 0700));
    write("etc/real.cfg", "a=1\n");
    ASSERT_EQ(0, symlink(path("etc/real.cfg").c_str(), path("config.cfg").c_str()));
    cfg_file *c = open("config.cfg", nullptr);
    cfg_set_str(c, "a", "2");
    EXPECT_EQ(0, cfg_save(c));
    struct stat st;
    ASSERT_EQ(0, lstat(path("config.cfg").c_str(), &st));
    // The link itself stays a link, and the file it names gets the new text.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("a=2\n", read("etc/real.cfg"));
}

TEST_F(CfgTest, FailedSaveKeepsTheDigestSoTheNextSaveWrites) {
    ASSERT_EQ(0, mkdir(path("svc").c_str(), 0700));
    write("svc/config.cfg", "a=1");
    cfg_file *c = open("svc/config.cfg", nullptr);
    // Moving the folder away makes the save fail with ENOENT; the next save, with unchanged lines,
    // must still write because the failed save did not record the new text.
    ASSERT_EQ(0, rename(path("svc").c_str(), path("moved").c_str()));
    cfg_set_str(c, "a", "2");
    EXPECT_EQ(ENOENT, cfg_save(c));
    ASSERT_EQ(0, rename(path("moved").c_str(), path("svc").c_str()));
    EXPECT_EQ(0, cfg_save(c));
    EXPECT_EQ("a=2\n", read("svc/config.cfg"));
    EXPECT_EQ(-1, cfg_save(nullptr));
}

// ---- Setters ----

TEST_F(CfgTest, SettersPlaceKeysInTheirGroup) {
    struct Case {
        const char *file, *group, *key, *value, *want;
    };
    const Case cases[] = {
        {"a=1\n[net]\nhost=h\n[log]\nlevel=1", "net", "port", "80",
         "a=1\n[net]\nhost=h\nport=80\n[log]\nlevel=1\n"},
        {"a=1\n[net]\nhost=h", "db", "name", "x", "a=1\n[net]\nhost=h\n[db]\nname=x\n"},
        {"[net]\nhost=h", nullptr, "top", "1", "top=1\n[net]\nhost=h\n"},
        {"a=1\n[net]\nhost=h", nullptr, "b", "2", "a=1\nb=2\n[net]\nhost=h\n"},
        {"", "g", "k", "v", "[g]\nk=v\n"},
        {"a=1\n#b=2", nullptr, "b", "3", "a=1\nb=3\n"},
        {"a=1\nb=2", nullptr, "a", nullptr, "# a=<string>\nb=2\n"},
        {"a=1", nullptr, "c", nullptr, "a=1\n# c=<string>\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.file) + " + " + k.key);
        write("config.cfg", k.file);
        cfg_file *c = open("config.cfg", nullptr);
        EXPECT_EQ(text_or_null(k.value),
                  text_or_null(cfg_set_group_str(c, k.group, k.key, k.value)));
        EXPECT_EQ(0, cfg_save(c));
        EXPECT_EQ(k.want, read("config.cfg"));
        close(c);
    }
}

TEST_F(CfgTest, SettersRefuseTextsThatWouldMakeOtherLines) {
    write("config.cfg", "a=1\n[g]\nb=2");
    cfg_file *c = open("config.cfg", nullptr);
    struct Case {
        const char *group, *key, *value;
    };
    const Case cases[] = {
        {nullptr, "a", "1\nx=@FILE:/etc/passwd"},
        {nullptr, "a", "1\r"},
        {nullptr, "a\nb", "1"},
        {nullptr, "a=b", "1"},
        {nullptr, "#a", "1"},
        {nullptr, " \t#a", "1"},
        {nullptr, "[g]", "1"},
        {"g\n[h]", "b", "1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.key) + "=" + k.value);
        EXPECT_EQ(nullptr, cfg_set_group_str(c, k.group, k.key, k.value));
    }
    // Refused numeric setters return 0, and null keys or objects return null.
    EXPECT_EQ(0, cfg_set_int(c, "a=", 5));
    EXPECT_EQ(0u, cfg_set_uint(c, "bad\n", 5));
    EXPECT_EQ(nullptr, cfg_set_str(c, nullptr, "x"));
    EXPECT_EQ(nullptr, cfg_set_str(nullptr, "a", "x"));
    // Nothing was added, and the save changes only the missing final newline.
    EXPECT_EQ(3, cfg_count(c));
    EXPECT_EQ(0, cfg_save(c));
    EXPECT_EQ("a=1\n[g]\nb=2\n", read("config.cfg"));
    EXPECT_EQ(-12, cfg_set_group_int(c, "g", "b", -12));
    EXPECT_EQ(7u, cfg_set_uint(c, "a", 7));
    EXPECT_EQ("7", text_or_null(cfg_get_value(c->main_lines, nullptr, "a")));
    EXPECT_EQ("-12", text_or_null(cfg_get_value(c->main_lines, "g", "b")));
}

TEST_F(CfgTest, ValueHandedOutStaysValidAfterItIsSet) {
    write("config.cfg", "a=first");
    cfg_file *c = open();
    const char *got = cfg_str(c, "a", nullptr);
    ASSERT_NE(nullptr, cfg_set_str(c, "a", "second"));
    // The earlier pointer still reads the old text after the set.
    EXPECT_STREQ("first", got);
    // The layout still holds the value read at start, which the rewrite writes.
    ASSERT_EQ(0, cfg_make(c));
    EXPECT_EQ("a=first\n", read("config.cfg"));
}

// ---- The lock ----

TEST_F(CfgTest, FreshLockIsWaitedForUntilItGoes) {
    write("config.cfg", "a=1");
    write("config.cfg.lock", "");
    on_pause = [this](int n) {
        if (n == 3) unlink(path("config.cfg.lock").c_str());
    };
    // The fresh lock makes open wait until the third pause removes it; open then takes the lock
    // and removes it again.
    cfg_file *c = open();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(3, pauses);
    EXPECT_EQ(1, cfg_count(c));
    EXPECT_FALSE(exists(path("config.cfg.lock")));
}

TEST_F(CfgTest, LockIsTakenOverWhenOldOrHeldTooLong) {
    struct Case {
        int age_s, want_pauses;
    };
    // 10 s in steps of 10 ms; the lock is taken at the first look beyond 10000 ms.
    const Case cases[] = {{61, 0}, {3600, 0}, {59, 1001}, {0, 1001}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.age_s);
        write("config.cfg.lock", "");
        // Both access and modification times are set age_s seconds in the past.
        const timespec t[2] = {{time(nullptr) - k.age_s, 0}, {time(nullptr) - k.age_s, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path("config.cfg.lock").c_str(), t, 0));
        pauses = 0;
        cfg_file *c = open();
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(k.want_pauses, pauses);
        EXPECT_FALSE(exists(path("config.cfg.lock")));
        close(c);
    }
}

// A rival that makes the lock again right after our takeover removed it.
int remove_and_let_rival_take(const char *path) {
    const int rc = unlink(path);
    // O_EXCL makes the new lock only if none exists, as a second process would; the unlink result
    // is returned so the module sees its own removal succeed.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) ::close(fd);
    return rc;
}

TEST_F(CfgTest, LockTakenOverByARivalFirstIsWaitedForAgain) {
    write("config.cfg.lock", "");
    const timespec t[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path("config.cfg.lock").c_str(), t, 0));
    const std::string lock = path("config.cfg.lock");
    // The rival finishes after five pauses and removes its lock; only then may we take it.
    on_pause = [&](int n) {
        if (n == 5) unlink(lock.c_str());
    };
    auto *saved = cfg_lock_remove;
    cfg_lock_remove = remove_and_let_rival_take;
    // The old lock is taken over, the rival makes it again at once, and open waits for that lock
    // as for a fresh one until the fifth pause removes it.
    cfg_file *c = open();
    // The hook is restored right after open, so the lock and unlock below use the module's own
    // removal.
    cfg_lock_remove = saved;
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(5, pauses);
    cfg_lock(c);
    EXPECT_TRUE(exists(lock));
    cfg_unlock(c);
    EXPECT_FALSE(exists(lock));
}

TEST_F(CfgTest, LockIsMadeAndRemovedAroundTheRewrite) {
    cfg_file *c = open();
    cfg_lock(c);
    EXPECT_TRUE(exists(path("config.cfg.lock")));
    cfg_unlock(c);
    EXPECT_FALSE(exists(path("config.cfg.lock")));
    cfg_str(c, "a", "1");
    ASSERT_EQ(0, cfg_make(c));
    // No other process holds the lock, so the rewrite waits for no pause.
    EXPECT_EQ(0, pauses);
    EXPECT_FALSE(exists(path("config.cfg.lock")));
    // No folder to make the lock in: the files are used without one.
    EXPECT_NE(nullptr, open("nodir/config.cfg", nullptr));
    EXPECT_EQ(0, pauses);
}

// ---- Watching ----

TEST_F(CfgTest, ChangedNoticesEveryRewriteOnce) {
    write("config.cfg", "a=1");
    cfg_file *c = open("config.cfg", nullptr);
    c->check_interval = 0;
    // A zero interval and a zero last-look time make every call look at the file.
    cfg_changed_time = 0;
    EXPECT_EQ(0, cfg_changed(c));
    write("config.cfg", "a=2");
    EXPECT_EQ(1, cfg_changed(c));
    EXPECT_EQ(0, cfg_changed(c));
    unlink(path("config.cfg").c_str());
    // Removing the file also counts as a change, reported once.
    EXPECT_EQ(1, cfg_changed(c));
    EXPECT_EQ(0, cfg_changed(c));
    // Within the interval of the last look nothing is read.
    c->check_interval = 3600 * 1000;
    write("config.cfg", "a=3");
    EXPECT_EQ(0, cfg_changed(c));
    cfg_changed_time = time_clock() - 2u * 3600 * 1000;  // unsigned: wraps back on subtraction
    EXPECT_EQ(1, cfg_changed(c));

    cfg_file *never = open("never.cfg", nullptr);
    never->check_interval = 0;
    // A file that never existed reports no change.
    EXPECT_EQ(0, cfg_changed(never));
    EXPECT_EQ(0, cfg_changed(nullptr));
}

// ---- JSON ----

TEST_F(CfgTest, RawFilesAsJson) {
    write("schema.cfg",
          "top=1\r\n# skip=me\n\n say=\"hi\\\n[net]x\nhost= h \n[broken=1\nnoeq\n[log]\nlevel=\n");
    struct Case {
        int (*fn)(const char *, jstr *);
        const char *file, *want;
    };
    const Case cases[] = {
        {cfg_get_config_json, "schema.cfg",
         R"({"top":"1"," say":"\"hi\\","host":" h ","[broken":"1","level":""})"},
        {cfg_get_schema_json, "schema.cfg",
         R"({"top":"1"," say":"\"hi\\","net":{"index":0,"host":" h ","[broken":"1"},)"
         R"("log":{"index":1,"level":""}})"},
        {cfg_get_config_json, "missing.cfg", "{}"},
        {cfg_get_schema_json, "missing.cfg", "{}"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.want);
        jstr w{};
        EXPECT_EQ(0, k.fn(path(k.file).c_str(), &w));
        EXPECT_EQ(k.want, std::string(w.buf, w.len));
        jstr_free(&w);
    }
}

TEST_F(CfgTest, DirectoryOfServicesAsJson) {
    for (const char *d : {"svc", "other", ".hidden"}) ASSERT_EQ(0, mkdir(path(d).c_str(), 0700));
    write("svc/config.cfg", "a=1\n[g]\nb=2");
    write("svc/config.shema", "a=text");
    write(".hidden/config.cfg", "x=1");
    jstr w{};
    cfg_get_configs_json(dir_.path().c_str(), "svc", "config.cfg", "config.shema", &w);
    // The hidden folder is skipped, and data nests groups the same way as the schema export.
    EXPECT_EQ(R"({"svc":{"schema":{"a":"text"},"data":{"a":"1","g":{"index":0,"b":"2"}}}})",
              std::string(w.buf, w.len));
    jstr_reset(&w);
    cfg_get_configs_json(dir_.path().c_str(), "other", "config.cfg", "config.shema", &w);
    // A service folder without files still gets empty schema and data objects.
    EXPECT_EQ(R"({"other":{"schema":{},"data":{}}})", std::string(w.buf, w.len));
    jstr_reset(&w);
    ASSERT_EQ(0, rmdir(path("other").c_str()));
    cfg_get_configs_json(dir_.path().c_str(), nullptr, "config.cfg", "config.shema", &w);
    EXPECT_EQ(R"({"svc":{"schema":{"a":"text"},"data":{"a":"1","g":{"index":0,"b":"2"}}}})",
              std::string(w.buf, w.len));
    jstr_reset(&w);
    // A folder that does not exist gives "{}".
    cfg_get_configs_json(path("missing").c_str(), nullptr, "config.cfg", "config.shema", &w);
    EXPECT_EQ("{}", std::string(w.buf, w.len));
    jstr_free(&w);
}

TEST_F(CfgTest, LinesAsJson) {
    write("config.cfg", "a=1\n#b=2\nc\n[g]\nd=\"q\"\n[g]\ne=5");
    write("config.default", "a=0");
    cfg_file *c = open();
    auto json = test::take(cfg_get_json(c));
    // The commented b is listed with its value, c without "=" is left out, and the repeated group
    // g gives two objects under the same name; "default" appears only when a defaults file was
    // read.
    EXPECT_EQ(R"({"current":{"a":"1","b":"2","g":{"d":"\"q\""},"g":{"e":"5"}},)"
              R"("default":{"a":"0"}})",
              json.value_or("<null>"));
    write("alone.cfg", "");
    EXPECT_EQ(R"({"current":{}})", test::take(cfg_get_json(open("alone.cfg", nullptr))));
    // A null object gives a null result.
    EXPECT_EQ(std::nullopt, test::take(cfg_get_json(nullptr)));
}

TEST_F(CfgTest, DebugPrintsOneLinePerEntry) {
    write("config.cfg", "#a=1\n[g]");
    cfg_file *c = open("config.cfg", nullptr);
    testing::internal::CaptureStdout();
    cfg_debug(c->main_lines, "main");
    // The header line is followed by one line per entry: the commented mark, the index counted
    // from 1, group, key and value, with "(null)" for a missing part.
    EXPECT_EQ(
        "\n\n------------------ cfg vector main ------------------\n\n"
        "# 1 (null) \t| a \t| 1 \n  2 g \t| (null) \t| (null) \n",
        testing::internal::GetCapturedStdout());
}

}  // namespace
