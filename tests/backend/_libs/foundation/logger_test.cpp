#include "logger.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "file.h"
#include "time_.h"
#include "tmpdir.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kNoLimit = int64_t{1} << 40;
constexpr int64_t kDayMs = 86400 * 1000;

std::string echoed;
void echo_to_string(const char *text, int32_t length) {
    echoed.append(text, static_cast<size_t>(length));
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "text after the last line end";
    return lines;
}

// Every test runs in its own working directory, where the clock correction file lives too, so
// that moving the corrected clock touches no other test. The handle starts with file output
// only, a fixed title and no size limit.
class LoggerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        cwd_.emplace(tmp_.path());
        old_umask_ = umask(022);
        echoed.clear();
        h_ = logger_init();
        ASSERT_NE(nullptr, h_);
        h_->title = "svc";
        h_->dir = dir_.c_str();
        h_->flags = LOGGER_ENABLED | LOGGER_FILE;
        h_->maxsize = kNoLimit;
        h_->echo = echo_to_string;
    }
    void TearDown() override {
        logger_free(h_);
        time_reset_correction();
        umask(old_umask_);
        cwd_.reset();
    }

    // Names of the regular files in the log directory, in name order (which, for the files the
    // logger makes, is the order of their creation stamps).
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir_, ec))
            if (e.is_regular_file()) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string &name) const { return tmp_.read_file("logs/" + name); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // The one file the test expects, read whole.
    std::string only_file() const {
        auto names = files();
        EXPECT_EQ(1u, names.size());
        return names.empty() ? "" : read(names[0]);
    }
    // The message of the one line of text, after its stamp.
    static std::string one_message(const std::string &text) {
        auto lines = split_lines(text);
        EXPECT_EQ(1u, lines.size());
        return lines.empty() ? "" : lines[0].substr(LOGGER_STAMP_LEN);
    }
    // The message of the one line written, after its stamp.
    std::string only_message() const { return one_message(only_file()); }
    // The message of the one line of a file, after its stamp.
    std::string only_message_of(const std::string &name) const { return one_message(read(name)); }
    // Gives every file of the directory a modification time in the order of its name, oldest
    // first, as if each had been written a minute after the one before.
    void age_files_by_name() const {
        uint32_t t = 1000000;
        for (const auto &name : files())
            ASSERT_EQ(0, file_set_modified(path(name).c_str(), t += 60));
    }
    // Stops the handle and empties the directory, so that the next case starts a fresh file.
    void stop_and_clear() const {
        logger_stop(h_);
        for (const auto &name : files()) fs::remove(path(name));
    }
    // "line <i in 13 digits>", 40 bytes with stamp and line end, a day after the line before, so
    // that each rotation gets a name of its own.
    void logger_line_a_day_later(int i) const {
        time_correct(kDayMs);
        logger(h_, "line %013d", i);
    }
    void make_file(const std::string &name, const std::string &bytes, uint32_t mtime) const {
        ASSERT_EQ(0, file_mkpath(dir_.c_str(), 0750));
        tmp_.write_file("logs/" + name, bytes);
        ASSERT_EQ(0, file_set_modified(path(name).c_str(), mtime));
    }

    test::TempDir tmp_;
    std::string dir_ = tmp_.file("logs");
    std::optional<test::WorkingDir> cwd_;
    mode_t old_umask_ = 0;
    logger_handle *h_ = nullptr;
};

// ---- Line format ----

TEST_F(LoggerTest, LineIsStampMillisecondsMessageAndCrLf) {
    char before[LOGGER_TIME_MAX], after[LOGGER_TIME_MAX];
    const time_t t0 = static_cast<time_t>(time_s());
    logger(h_, "hello %d %s", 42, "world");
    const time_t t1 = static_cast<time_t>(time_s());
    logger_timetostr(before, t0, 0);
    logger_timetostr(after, t1, 0);

    const std::string text = only_file();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(R"(([A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2})\.\d{3} hello 42 world\r\n)")))
        << text;
    EXPECT_TRUE(m[1] == before || m[1] == after) << m[1] << " not " << before << " or " << after;
}

TEST_F(LoggerTest, FileIsNamedByPrefixAndStampWithPrivateModes) {
    logger(h_, "x");
    auto names = files();
    ASSERT_EQ(1u, names.size());
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(svc_\d{4}(_\d{2}){5}\.txt)"))) << names[0];
    EXPECT_EQ(path(names[0]), h_->path);
    EXPECT_EQ(0600u, file_mode(h_->path) & 0777);
    EXPECT_EQ(0750u, file_mode(dir_.c_str()) & 0777);
}

TEST_F(LoggerTest, LineBreaksBecomeSingleBlanksAndControlsAreEscaped) {
    struct Case {
        const char *msg;
        const char *want;
    };
    const Case cases[] = {
        {"a\r\nb", "a b"},
        {"a \nb", "a b"},
        {"a\n\n\r\rb", "a b"},
        {"a\rb\nc", "a b c"},
        {"\nlead", "lead"},
        {"trail\n", "trail "},
        {"a\t b", "a\t b"},
        {"two  blanks", "two  blanks"},
        // Other control characters are shown, not acted upon.
        {"a\x1b[2Kb", "a\\x1B[2Kb"},
        {"a\x01\x7f\x1f b", "a\\x01\\x7F\\x1F b"},
        // Each alone among plain bytes, at any place of a long line.
        {"abc\x7f", "abc\\x7F"},
        {"caf\xc3\xa9\x7f", "caf\xc3\xa9\\x7F"},
        {"a line past a few words of plain text\x1f", "a line past a few words of plain text\\x1F"},
        {"a line past a few words\nof plain text", "a line past a few words of plain text"},
        {"\x1b\r\n\x08", "\\x1B \\x08"},
        {"caf\xc3\xa9 \\x", "caf\xc3\xa9 \\x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.msg)));
        logger(h_, "%s", c.msg);
        auto lines = split_lines(only_file());
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.want, lines[0].substr(LOGGER_STAMP_LEN));
        stop_and_clear();
    }
}

// Escapes take more room than the bytes they stand for: the line still ends within the buffer.
TEST_F(LoggerTest, EscapedLineStaysWithinItsBuffer) {
    h_->maxline = 0;
    logger(h_, "%s", std::string(500, '\x1b').c_str());
    auto lines = split_lines(only_file());
    ASSERT_EQ(1u, lines.size());
    // As many whole escapes as fit before the line end and its terminator.
    EXPECT_EQ(LOGGER_STAMP_LEN + 4 * ((h_->buf_size - 3 - LOGGER_STAMP_LEN) / 4),
              int(lines[0].size()));
    EXPECT_EQ("\\x1B", lines[0].substr(lines[0].size() - 4));
}

TEST_F(LoggerTest, LongLinesAreCutToMaxLineWithDots) {
    struct Case {
        int32_t maxline;
        int total;  // stamp included
        int want_total;
        bool dots;
    };
    const Case cases[] = {
        {256, 252, 252, false},
        {256, 253, 253, false},
        {256, 254, 256, true},
        {256, 256, 256, true},
        {256, 300, 256, true},
        {256, 2000, 256, true},
        // Below 3 nothing is cut but the buffer of 128 bytes, which leaves 101 message bytes.
        {2, 60, 60, false},
        {0, 500, 121, false},
        {-5, 500, 121, false},
        {3, 21, 3, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "maxline " << c.maxline << " total " << c.total);
        h_->maxline = c.maxline;
        std::string msg(static_cast<size_t>(c.total - LOGGER_STAMP_LEN), 'm');
        logger(h_, "%s", msg.c_str());
        auto lines = split_lines(only_file());
        ASSERT_EQ(1u, lines.size());
        ASSERT_EQ(static_cast<size_t>(c.want_total), lines[0].size());
        if (c.dots) {
            EXPECT_EQ("...", lines[0].substr(lines[0].size() - 3));
            if (c.want_total > 3) {
                EXPECT_EQ('m', lines[0][lines[0].size() - 4]);
            }
        } else {
            EXPECT_EQ(std::string(static_cast<size_t>(c.want_total - LOGGER_STAMP_LEN), 'm'),
                      lines[0].substr(LOGGER_STAMP_LEN));
        }
        stop_and_clear();
    }
}

TEST_F(LoggerTest, EmptyFormatWritesBareLineEndAndNullNothing) {
    const char *empty = "";
    const char *none = nullptr;
    logger(h_, empty);
    logger(h_, none);
    EXPECT_EQ("\r\n", only_file());
}

TEST_F(LoggerTest, DisabledHandleWritesNothingAndMakesNoFile) {
    h_->flags = LOGGER_FILE | LOGGER_CONSOLE_LINE;
    logger(h_, "quiet");
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_EQ(-1, h_->fd);
    EXPECT_EQ("", echoed);
}

// ---- Where a line goes ----

TEST_F(LoggerTest, FilterKeepsOnlyMatchingLinesInFileAndConsole) {
    h_->flags |= LOGGER_CONSOLE_LINE;
    h_->filter = "keep";
    logger(h_, "drop this");
    logger(h_, "please keep this");
    logger(h_, "kee p");
    EXPECT_EQ("please keep this", only_message());
    EXPECT_EQ(only_file(), echoed);
}

TEST_F(LoggerTest, WithoutOpenFileLinesGoNowhere) {
    // A regular file where the directory should be: the directory cannot be made, nor the file
    // opened below it.
    tmp_.write_file("logs", "not a directory");
    h_->flags |= LOGGER_CONSOLE_LINE;
    testing::internal::CaptureStderr();
    logger(h_, "lost");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("LOGGER: Can't open log file")) << err;
    EXPECT_EQ(-1, h_->fd);
    EXPECT_EQ("", echoed);
}

TEST_F(LoggerTest, FailedWriteIsReportedAndStillEchoed) {
    h_->flags |= LOGGER_CONSOLE_LINE;
    logger_start(h_);
    logger_open(h_, "/dev/full");
    ASSERT_GE(h_->fd, 0);
    char line[] = "line\r\n";
    testing::internal::CaptureStderr();
    logger_write(h_, line, -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("LOGGER: unable to write")) << err;
    EXPECT_EQ("line\r\n", echoed);
}

TEST_F(LoggerTest, WithoutDirectoryFileOutputIsSwitchedOff) {
    h_->dir = nullptr;
    h_->flags |= LOGGER_CONSOLE_LINE;
    logger(h_, "console only");
    EXPECT_FALSE(h_->flags & LOGGER_FILE);
    EXPECT_EQ(20u + strlen("console only") + 2, echoed.size());
}

TEST_F(LoggerTest, ConsoleModesOnStandardOutput) {
    struct Case {
        uint8_t mode;
        const char *msg;
        bool whole;  // false: shortened
        bool printed;
    };
    const Case cases[] = {
        {0, "a long enough message text", true, false},
        {1, "a long enough message text", true, true},
        {2, "a long enough message text", false, true},
        // A text of 25 characters or fewer (line end included) is too short to lose its front.
        {2, "abc", true, true},
        {2, "abcdef", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int{c.mode} << " " << c.msg);
        echoed.clear();
        h_->flags = static_cast<uint8_t>(LOGGER_ENABLED | LOGGER_FILE | LOGGER_STDOUT | c.mode);
        testing::internal::CaptureStdout();
        logger(h_, "%s", c.msg);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string line = only_file();
        stop_and_clear();

        if (!c.printed) {
            EXPECT_EQ("", out);
            EXPECT_EQ("", echoed);
            continue;
        }
        EXPECT_EQ(out, echoed);
        if (c.whole) {
            EXPECT_EQ(line, out);
        } else {
            // The clock time from the hour on, the milliseconds, and the message without its
            // first six characters.
            EXPECT_EQ(line.substr(7, 13) + line.substr(LOGGER_STAMP_LEN + 6), out);
        }
    }
}

TEST_F(LoggerTest, LockedHandleWritesWholeLinesFromThreads) {
    h_->flags |= LOGGER_LOCK;
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; i++) logger(h_, "thread %d line %03d", t, i);
        });
    for (auto &t : threads) t.join();
    auto lines = split_lines(only_file());
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    const std::regex shape(R"(.{20}thread \d line \d{3})");
    for (const auto &l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
    EXPECT_EQ(static_cast<int64_t>(kThreads * kLines * (20 + 17 + 2)), h_->size);
}

// The same with a writer thread and lines held, while one more thread waits for the writer again
// and again: its hand-over of the lines not yet handed meets the others' lines only under the
// handle's lock, so every line reaches the file whole, once, each thread's in order.
TEST_F(LoggerTest, LockedHandleWithAWriterThreadKeepsEveryLineWhileSynced) {
    h_->flags |= LOGGER_LOCK;
    h_->queue_bytes = 64u << 20;
    h_->hold_ms = 60000;
    logger_start(h_);
    constexpr int kThreads = 4, kLines = 5000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([this, t, &running] {
            for (int i = 0; i < kLines; i++) logger(h_, "thread %d line %04d", t, i);
            running--;
        });
    std::thread syncing([this, &running] {
        while (running > 0) logger_sync(h_);
    });
    for (auto &t : threads) t.join();
    syncing.join();
    logger_stop(h_);
    int next[kThreads] = {};
    for (const auto &l : split_lines(only_file())) {
        int t = -1, i = -1;
        ASSERT_EQ(2, sscanf(l.c_str() + LOGGER_STAMP_LEN, "thread %d line %d", &t, &i)) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        ASSERT_EQ(next[t], i) << l;
        next[t]++;
    }
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(kLines, next[t]) << "thread " << t;
}

// ---- Files of a prefix ----

TEST_F(LoggerTest, StartContinuesNewestFileOfPrefix) {
    make_file("svc_2024_01_01_00_00_00.txt", "old\r\n", 100);
    make_file("svc_2024_01_03_00_00_00.txt", "newest\r\n", 300);
    make_file("svc_2024_01_02_00_00_00.txt", "middle\r\n", 200);
    make_file("other_2024_01_04_00_00_00.txt", "not ours\r\n", 900);
    make_file("svc_api_2024_01_05_00_00_00.txt", "a sibling's\r\n", 900);
    ASSERT_EQ(0, file_mkpath(path("svc_dir").c_str(), 0750));
    ASSERT_EQ(0, file_set_modified(path("svc_dir").c_str(), 999));

    logger_start(h_);
    EXPECT_EQ(path("svc_2024_01_03_00_00_00.txt"), h_->path);
    EXPECT_EQ(8, h_->size);
    logger(h_, "more");
    auto lines = split_lines(read("svc_2024_01_03_00_00_00.txt"));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("newest", lines[0]);
    EXPECT_EQ("more", lines[1].substr(LOGGER_STAMP_LEN));
    EXPECT_EQ(8 + 20 + 4 + 2, h_->size);

    // Stopped and started again, the handle chooses anew, and so finds the same file.
    logger_stop(h_);
    EXPECT_EQ(-1, h_->fd);
    logger_start(h_);
    EXPECT_EQ(path("svc_2024_01_03_00_00_00.txt"), h_->path);
}

TEST_F(LoggerTest, NullTitleIsLogAndUniquePrefixAddsSeconds) {
    h_->title = nullptr;
    logger(h_, "x");
    EXPECT_STREQ("log", h_->prefix);
    logger_stop(h_);

    h_->title = "svc";
    h_->flags |= LOGGER_UNIQUE;
    make_file("svc_2000_01_01_00_00_00.txt", "", 4000000000u);
    logger_start(h_);
    ASSERT_NE(nullptr, h_->prefix);
    EXPECT_TRUE(std::regex_match(h_->prefix, std::regex(R"(svc_\d+)"))) << h_->prefix;
    // The earlier set does not share the new prefix, so a new file is begun.
    EXPECT_EQ(0, strncmp(file_name(h_->path), h_->prefix, strlen(h_->prefix))) << h_->path;
}

TEST_F(LoggerTest, FileToolsSeeOnlyTheRegularFilesOfThePrefix) {
    char out[LOGGER_PATH_MAX] = "untouched";
    // Before the directory exists.
    h_->prefix = const_cast<char *>("svc");
    EXPECT_EQ(0, logger_get_files_count(h_));
    EXPECT_EQ(0, logger_search_last_file(h_, out));
    EXPECT_STREQ("untouched", out);
    EXPECT_EQ(1, logger_remove_oldest_file(h_));

    const std::string one = "svc_2024_05_17_09_03_41.txt", two = "svc_2024_05_17_09_03_42.txt",
                      three = "svc_2024_05_17_09_03_43.txt";
    make_file(one, "", 500);
    make_file(two, "", 100);
    make_file(three, "", 700);
    // Names that merely begin with the prefix belong to others: never counted, continued or
    // removed, however old or new.
    const char *others[] = {"svcx",
                            "svc.txt",
                            "svc_api_2024_05_17_09_03_41.txt",
                            "svc_2024_05_17_09_03_4.txt",
                            "svc_2024_05_17_09_03_41.txt.bak",
                            "svc_2024-05-17_09_03_41.txt",
                            "sv_2024_05_17_09_03_41.txt"};
    for (const char *name : others) make_file(name, "", 50);
    make_file("svc_api_2024_05_17_09_03_44.txt", "", 900);
    ASSERT_EQ(0, file_mkpath(path("svc_2024_05_17_09_03_45.txt.d").c_str(), 0750));

    EXPECT_EQ(3, logger_get_files_count(h_));
    EXPECT_EQ(700, logger_search_last_file(h_, out));
    EXPECT_EQ(path(three), out);

    EXPECT_EQ(0, logger_remove_oldest_file(h_));
    EXPECT_FALSE(fs::exists(path(two)));
    EXPECT_EQ(0, logger_remove_oldest_file(h_));
    EXPECT_FALSE(fs::exists(path(one)));
    EXPECT_EQ(1, logger_get_files_count(h_));
    for (const char *name : others) EXPECT_TRUE(fs::exists(path(name))) << name;

    logger_get_link_file(h_, out);
    EXPECT_EQ(path("svc.txt"), out);
    logger_get_new_file(h_, out);
    EXPECT_TRUE(std::regex_match(out, std::regex(dir_ + R"(/svc_\d{4}(_\d{2}){5}\.txt)"))) << out;
    h_->prefix = nullptr;
}

TEST_F(LoggerTest, OldestRemovalNeverTakesTheOpenFile) {
    logger(h_, "current");
    const std::string current = files().at(0);
    make_file("svc_2099_01_01_00_00_00.txt", "", 4000000000u);
    ASSERT_EQ(0, file_set_modified(h_->path, 1));  // the oldest by time, yet open

    EXPECT_EQ(0, logger_remove_oldest_file(h_));
    EXPECT_EQ(std::vector<std::string>{current}, files());
    EXPECT_EQ(1, logger_remove_oldest_file(h_));
}

TEST_F(LoggerTest, NamesTooLongForAPathAreNeverCut) {
    std::string deep = dir_ + "/" + std::string(LOGGER_PATH_MAX, 'd');
    h_->dir = deep.c_str();
    h_->prefix = const_cast<char *>("svc");
    char out[LOGGER_PATH_MAX];
    logger_get_new_file(h_, out);
    EXPECT_STREQ("", out);
    logger_get_link_file(h_, out);
    EXPECT_STREQ("", out);
    h_->prefix = nullptr;
}

// ---- Rotation ----

// The rotation cases run twice: with the file written by the caller, and by the handle's writer
// thread (a buffer large enough for every case), whose work is waited for before each look at
// the folder.
class LoggerRotationTest : public LoggerTest, public ::testing::WithParamInterface<bool> {
   protected:
    void SetUp() override {
        LoggerTest::SetUp();
        if (GetParam()) h_->queue_bytes = 64u << 20;
    }
    void settle() const { logger_sync(h_); }
};
INSTANTIATE_TEST_SUITE_P(Logger, LoggerRotationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "WriterThread" : "Caller";
                         });

// Lines of 40 bytes against a limit of 120: the third line of a file brings the count exactly to
// the limit and so begins the next file. The corrected clock moves a day before each line, so each
// new file gets a name of its own.
TEST_P(LoggerRotationTest, RotatesBySizeAndKeepsNewestFiles) {
    h_->maxsize = 120;
    h_->maxfiles = 3;
    std::vector<std::string> seen;
    for (int i = 0; i < 11; i++) {
        time_correct(kDayMs);
        logger(h_, "line %013d", i);  // 20 + 18 + 2 bytes
        settle();
        age_files_by_name();
    }
    auto names = files();
    ASSERT_EQ(3u, names.size());
    // Lines 0-1, 2-3, ... share a file; the two oldest files are gone.
    const std::vector<std::vector<int>> want = {{6, 7}, {8, 9}, {10}};
    for (size_t f = 0; f < names.size(); f++) {
        SCOPED_TRACE(names[f]);
        auto lines = split_lines(read(names[f]));
        ASSERT_EQ(want[f].size(), lines.size());
        for (size_t k = 0; k < lines.size(); k++) {
            char msg[32];
            snprintf(msg, sizeof msg, "line %013d", want[f][k]);
            EXPECT_EQ(msg, lines[k].substr(LOGGER_STAMP_LEN));
        }
    }
    EXPECT_EQ(40, h_->size);
    // The chosen file stays the one the start picked.
    EXPECT_FALSE(fs::exists(h_->path));
}

TEST_P(LoggerRotationTest, FileLimitZeroKeepsOnlyTheFileJustOpened) {
    make_file("svc_2000_01_01_00_00_00.txt", "older set\r\n", 100);
    h_->maxsize = 1;
    for (int i = 0; i < 3; i++) {
        time_correct(kDayMs);
        logger(h_, "line %d", i);
    }
    settle();
    auto names = files();
    ASSERT_EQ(1u, names.size());
    auto lines = split_lines(read(names[0]));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("line 2", lines[0].substr(LOGGER_STAMP_LEN));
    // Whether the next line shares the file or begins one, it is the last line of the only file.
    logger(h_, "next");
    settle();
    auto last = split_lines(only_file());
    ASSERT_FALSE(last.empty());
    EXPECT_EQ("next", last.back().substr(LOGGER_STAMP_LEN));
}

// A burst far faster than one file a second: every rotation begins a new file, so no file passes
// its bound (each line that would reach it begins the next file), the kept count is exact, and
// the kept files hold the newest lines, each exactly once and in order.
TEST_P(LoggerRotationTest, BurstRotatesOncePerBoundAndLosesNoLine) {
    constexpr int kLines = 100000;
    constexpr int64_t kBound = 100000;
    constexpr int kLineBytes = LOGGER_STAMP_LEN + 11 + 2;  // "line 000000" and the line end
    h_->maxsize = kBound;
    h_->maxfiles = 5;
    for (int i = 0; i < kLines; i++) logger(h_, "line %06d", i);
    // The stop writes what the writer was handed.
    logger_stop(h_);

    const auto names = files();
    ASSERT_EQ(5u, names.size());
    int next = -1;
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        const std::string text = read(name);
        EXPECT_LT(static_cast<int64_t>(text.size()), kBound);
        for (const auto &line : split_lines(text)) {
            const int n = std::stoi(line.substr(LOGGER_STAMP_LEN + 5));
            if (next < 0) next = n;
            ASSERT_EQ(next, n);
            next++;
        }
    }
    EXPECT_EQ(kLines, next);
    // Every file but the current one was filled to within a line of its bound.
    for (size_t f = 0; f + 1 < names.size(); f++)
        EXPECT_GT(static_cast<int64_t>(read(names[f]).size()), kBound - kLineBytes) << names[f];
}

// While it lives every open of this process fails with EMFILE, as when a flood of connections has
// taken every descriptor: the limit is put at the lowest free one. Nothing in between may open a
// file (a look at the folder included).
class NoFreeDescriptor {
   public:
    NoFreeDescriptor() {
        getrlimit(RLIMIT_NOFILE, &old_);
        const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0) return;
        close(lowest);
        rlimit none = old_;
        none.rlim_cur = rlim_t(lowest);
        setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoFreeDescriptor() { setrlimit(RLIMIT_NOFILE, &old_); }
    NoFreeDescriptor(const NoFreeDescriptor &) = delete;
    NoFreeDescriptor &operator=(const NoFreeDescriptor &) = delete;

   private:
    rlimit old_{};
};

// A rotation due while no descriptor is free: the lines go on into the current file, the echo
// with them, and once descriptors are back the next line begins the new file. No line is lost.
TEST_P(LoggerRotationTest, RotationWithoutDescriptorsKeepsTheFileAndTriesAgain) {
    h_->maxsize = 120;  // the third line of 40 bytes begins the next file
    h_->maxfiles = 5;
    h_->flags |= LOGGER_CONSOLE_LINE;  // echoed, not printed
    logger_start(h_);
    int spare = -1;
    {
        // Nothing of the fixture's or the test's inside: the sanitizer's check of a member call
        // takes a pipe.
        logger_handle *h = h_;
        NoFreeDescriptor flood;
        for (int i = 0; i < 6; i++) {
            time_correct(kDayMs);
            logger(h, "line %013d", i);
            logger_sync(h);
        }
        spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    EXPECT_EQ(-1, spare) << "a descriptor was free";
    if (spare >= 0) close(spare);
    for (int i = 6; i < 8; i++) {
        logger_line_a_day_later(i);
        settle();
    }
    const auto names = files();
    ASSERT_EQ(2u, names.size());
    const std::vector<std::vector<int>> want = {{0, 1, 2, 3, 4, 5}, {6, 7}};
    for (size_t f = 0; f < names.size(); f++) {
        SCOPED_TRACE(names[f]);
        std::vector<int> got;
        for (const auto &line : split_lines(read(names[f])))
            got.push_back(std::stoi(line.substr(LOGGER_STAMP_LEN + 5)));
        EXPECT_EQ(want[f], got);
    }
    EXPECT_EQ(8u, split_lines(echoed).size());
}

// Rotations far faster than one a second: every file is named after a second the burst ran in,
// never a later one, and the files begun within one second after the first are numbered 001,
// 002, ... in the order they were begun, which is also the order of their names and lines.
TEST_P(LoggerRotationTest, FastRotationsNumberTheFilesOfASecondAndNeverRunAhead) {
    constexpr int kLines = 200;
    h_->maxsize = 1;  // every line begins a new file
    h_->maxfiles = kLines + 1;
    const auto before = static_cast<time_t>(time_stamp());
    for (int i = 0; i < kLines; i++) logger(h_, "line %03d", i);
    const auto after = static_cast<time_t>(time_stamp());
    settle();
    std::vector<std::string> seconds;
    for (time_t t = before; t <= after; t++) {
        char stamp[LOGGER_TIME_MAX];
        logger_timetostr(stamp, t, 1);
        seconds.push_back(stamp);
    }

    const auto names = files();
    // The file the start opened stays empty: the first line already reaches the bound.
    ASSERT_EQ(static_cast<size_t>(kLines) + 1, names.size());
    const std::regex form(R"(svc_(\d{4}(?:_\d{2}){5})(?:_(\d{3}))?\.txt)");
    std::string second;
    int seq = 0;
    int next = 0;
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, form));
        EXPECT_NE(seconds.end(), std::find(seconds.begin(), seconds.end(), m[1].str()));
        const int n = m[2].matched ? std::stoi(m[2].str()) : 0;
        EXPECT_EQ(m[1].str() == second ? seq + 1 : 0, n);
        second = m[1].str();
        seq = n;
        for (const auto &line : split_lines(read(name)))
            EXPECT_EQ(next++, std::stoi(line.substr(LOGGER_STAMP_LEN + 5)));
    }
    EXPECT_EQ(kLines, next);
}

// A clock once set far ahead left files named after a year of five digits; they are the handle's
// files all the same, and go first when their modification times are the oldest, whatever their
// names say. Files of other sets stay.
TEST_P(LoggerRotationTest, OldFilesGoByModificationTimeWhateverTheirNames) {
    for (int i = 0; i < 14; i++) {
        char name[64];
        snprintf(name, sizeof name, "svc_58920_01_01_00_00_%02d.txt", i);
        make_file(name, "", 1000 + i);
    }
    make_file("svc_2024_05_17_09_03_41.txt", "", 5000);
    make_file("svc_2024_05_17_09_03_41_001.txt", "", 5001);
    make_file("svc_2024_05_17_09_03_41_002.txt", "newest\r\n", 5002);
    const char *others[] = {"svc_api_58920_01_01_00_00_00.txt", "svc_58920_01_01_00_00_0.txt",
                            "svc_2024_05_17_09_03_41_.txt", "svc_2024_05_17_09_03_41_a.txt"};
    for (const char *name : others) make_file(name, "", 10);
    h_->maxsize = 1;
    h_->maxfiles = 5;
    logger(h_, "next");
    settle();

    std::vector<std::string> want = {
        "svc_2024_05_17_09_03_41.txt", "svc_2024_05_17_09_03_41_001.txt",
        "svc_2024_05_17_09_03_41_002.txt", "svc_58920_01_01_00_00_13.txt"};
    for (const char *name : others) want.emplace_back(name);
    // Besides them, only the one file begun now.
    auto names = files();
    std::vector<std::string> begun;
    for (const auto &name : names)
        if (std::find(want.begin(), want.end(), name) == want.end()) begun.push_back(name);
    ASSERT_EQ(1u, begun.size());
    EXPECT_EQ("next", only_message_of(begun[0]));
    names.erase(std::find(names.begin(), names.end(), begun[0]));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, names);
}

TEST_P(LoggerRotationTest, NegativeLimitNeverRotates) {
    h_->maxsize = -1;
    for (int i = 0; i < 5; i++) {
        time_correct(kDayMs);
        logger(h_, "line %d", i);
    }
    settle();
    EXPECT_EQ(5u, split_lines(only_file()).size());
}

// ---- Held lines ----

// The lines a handle holds reach the file in one write at the flush, and not before: the file is
// swapped for a packet socket, whose reads show each write as one message.
TEST_F(LoggerTest, HeldLinesGoOutInOneWriteAtFlush) {
    h_->hold_ms = 60000;
    logger_start(h_);
    int sp[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sp));
    close(h_->fd);
    h_->fd = sp[0];
    std::string want;
    for (int i = 0; i < 3; i++) {
        logger(h_, "line %d", i);
        want += "line " + std::to_string(i);
    }
    char buf[4096];
    EXPECT_EQ(-1, recv(sp[1], buf, sizeof buf, 0)) << "a held line was written";
    logger_flush(h_);
    const ssize_t n = recv(sp[1], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::string messages;
    for (const auto &line : split_lines(std::string(buf, size_t(n))))
        messages += line.substr(LOGGER_STAMP_LEN);
    EXPECT_EQ(want, messages);
    EXPECT_EQ(-1, recv(sp[1], buf, sizeof buf, 0)) << "more than one write";
    // Nothing is held any more: a second flush writes nothing.
    logger_flush(h_);
    EXPECT_EQ(-1, recv(sp[1], buf, sizeof buf, 0));
    close(sp[1]);
}

// Without a flush the held lines still reach their file: those counted in a file before its
// rotation go to that file, and the rest at an orderly stop, at logger_open, with the first
// line that comes once the oldest held one has waited the hold time, or when the hold is full
// (64 KiB, which lines of several times that within one hold never overrun).
TEST_F(LoggerTest, HeldLinesReachTheirFileWithoutAFlush) {
    constexpr int kMany = 5000;  // 40 bytes each: three holds' worth
    std::vector<std::string> many;
    for (int i = 0; i < kMany; i++) {
        char message[32];
        snprintf(message, sizeof message, "line %013d", i);
        many.emplace_back(message);
    }
    struct Case {
        const char *name;
        uint32_t hold_ms;
        int64_t maxsize;
        std::function<void()> act;
        std::vector<std::vector<std::string>> want;  // messages of each file, in name order
    };
    const Case cases[] = {
        // 40-byte lines against a bound of 120: the third line begins the next file.
        {"rotation",
         60000,
         120,
         [this] {
             for (int i = 0; i < 3; i++) logger_line_a_day_later(i);
             EXPECT_EQ(2u, split_lines(read(files()[0])).size());
             EXPECT_EQ("", read(files()[1]));
             logger_stop(h_);
         },
         {{"line 0000000000000", "line 0000000000001"}, {"line 0000000000002"}}},
        {"stop",
         60000,
         kNoLimit,
         [this] {
             for (int i = 0; i < 3; i++) logger(h_, "line %013d", i);
             EXPECT_EQ("", read(files()[0]));
             logger_stop(h_);
         },
         {{"line 0000000000000", "line 0000000000001", "line 0000000000002"}}},
        {"open",
         60000,
         kNoLimit,
         [this] {
             logger(h_, "line %013d", 0);
             logger_open(h_, path("svc_2999_01_01_00_00_00.txt").c_str());
             EXPECT_EQ(1u, split_lines(read(files()[0])).size());
             logger(h_, "line %013d", 1);
             logger_stop(h_);
         },
         {{"line 0000000000000"}, {"line 0000000000001"}}},
        {"hold time",
         1,
         kNoLimit,
         [this] {
             logger(h_, "line %013d", 0);
             const uint64_t held = time_clock();
             while (time_clock() - held < 2)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             logger(h_, "line %013d", 1);
             // Read while the handle still runs: both lines are in the file.
             EXPECT_EQ(2u, split_lines(read(files()[0])).size());
         },
         {{"line 0000000000000", "line 0000000000001"}}},
        {"full hold",
         60000,
         kNoLimit,
         [this] {
             for (int i = 0; i < kMany; i++) logger(h_, "line %013d", i);
             EXPECT_GE(fs::file_size(path(files()[0])), uintmax_t(kMany * 40 - 64 * 1024));
             logger_stop(h_);
         },
         {many}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        stop_and_clear();
        h_->hold_ms = c.hold_ms;
        h_->maxsize = c.maxsize;
        h_->maxfiles = 5;
        logger_start(h_);
        c.act();
        const auto names = files();
        ASSERT_EQ(c.want.size(), names.size());
        for (size_t f = 0; f < names.size(); f++) {
            std::vector<std::string> messages;
            for (const auto &line : split_lines(read(names[f])))
                messages.push_back(line.substr(LOGGER_STAMP_LEN));
            EXPECT_EQ(c.want[f], messages) << names[f];
        }
    }
}

// ---- Standard output that nobody reads ----

// Descriptor 1 on a pipe for the life of the object, read without blocking; the old one back at
// the end.
class StdoutPipe {
   public:
    StdoutPipe() {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
        dup2(fds_[1], STDOUT_FILENO);
    }
    ~StdoutPipe() {
        restore();
        close(fds_[0]);
        close(fds_[1]);
    }
    void restore() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    // Whether the pipe's description, which a parent would share, was made non-blocking.
    bool writer_nonblocking() const { return (fcntl(fds_[1], F_GETFL) & O_NONBLOCK) != 0; }
    // What the pipe holds now.
    std::string take() {
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        return out;
    }

   private:
    int saved_ = -1;
    int fds_[2] = {-1, -1};
};

// Lines a stall test logs: some 1.2 MB, several times a pipe and the buffers.
constexpr int kStallLines = 20000;

// The loop's side of a stall test: "line <i> of the turn's <what> output" for every i below
// kStallLines, with a flush every 100 lines as turns end, on a thread of its own.
class LoggingLoop {
   public:
    LoggingLoop(logger_handle *h, const char *what)
        : thread_([this, h, what] {
              for (int i = 0; i < kStallLines; i++) {
                  logger(h, "line %08d of the turn's %s output", i, what);
                  if (i % 100 == 99) logger_flush(h);
                  logged_ = i + 1;
              }
          }) {}
    // Whether the lines were still being logged when the patience of the tests ran out.
    bool stalled() const {
        for (const test::Deadline d; !done();) {
            if (d.passed()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool done() const { return logged_ == kStallLines; }
    void join() { thread_.join(); }

   private:
    std::atomic<int> logged_{0};
    std::thread thread_;
};

// got holds lines "line <i>..." of 0 to lines - 1, then "after the stall" unless a stop came
// first: lines keep their order and none is cut, and every line missing is counted by a "lines
// dropped" line, at least one.
void expect_lines_or_their_count(const std::string &got, int lines, bool after_stall = true) {
    int next = 0;
    uint64_t dropped = 0, notes = 0;
    bool after = false;
    const std::regex note("LOGGER: (\\d+) lines dropped: .*");
    for (const std::string &line : split_lines(got)) {
        const std::string message = line.substr(LOGGER_STAMP_LEN);
        std::smatch m;
        if (std::regex_match(message, m, note)) {
            dropped += std::stoull(m[1]);
            notes++;
            continue;
        }
        if (message == "after the stall") {
            after = true;
            continue;
        }
        int i = -1;
        ASSERT_EQ(1, sscanf(message.c_str(), "line %d", &i)) << message;
        // The gaps are the dropped lines.
        EXPECT_GE(i, next);
        next = i + 1;
    }
    EXPECT_EQ(after_stall, after);
    EXPECT_GE(notes, 1u);
    const size_t kept = split_lines(got).size() - notes - (after ? 1 : 0);
    EXPECT_EQ(uint64_t(lines), kept + dropped);
}

// The loop logs a line per call and flushes once a turn; a stalled reader of standard output
// (a terminal paused with Ctrl-S, a log collector behind) must not stop it. Lines that do not
// fit are dropped and their count comes as a line of its own, in front of the next line that
// fits. The pipe's description, which a parent shares, keeps its flags.
TEST_F(LoggerTest, StalledStandardOutputNeverHoldsTheLogger) {
    StdoutPipe out;
    h_->flags = LOGGER_ENABLED | LOGGER_STDOUT | LOGGER_CONSOLE_LINE;
    h_->hold_ms = 60000;
    logger_start(h_);
    LoggingLoop loop(h_, "console");
    const bool stalled = loop.stalled();
    // Read now: the logger has either finished or waits for the reader.
    std::string got = out.take();
    while (!loop.done()) got += out.take();
    loop.join();
    // The reader comes back: the lines kept and the count of those dropped follow.
    logger(h_, "after the stall");
    for (const test::Deadline d; got.find("after the stall") == std::string::npos && !d.passed();) {
        logger_flush(h_);
        got += out.take();
    }
    const bool nonblocking = out.writer_nonblocking();
    out.restore();

    EXPECT_FALSE(stalled) << "the logger waited for standard output";
    EXPECT_FALSE(nonblocking);
    expect_lines_or_their_count(got, kStallLines);
}

// ---- A disk that does not take the lines ----

// The loop hands its lines to the writer thread and flushes once a turn; a file whose writes
// stall (a disk kept busy by another writer; here a FIFO that nobody reads) must not stop it.
// Lines past the writer's buffer are dropped and their count comes as a line of its own, in front
// of the next line that fits; the lines kept reach the file in order.
TEST_F(LoggerTest, StalledDiskNeverHoldsTheWriterThreadsCaller) {
    const std::string fifo = tmp_.file("stalled");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    h_->queue_bytes = 64 * 1024;
    h_->hold_ms = 60000;
    logger_start(h_);
    logger_open(h_, fifo.c_str());
    ASSERT_GE(h_->fd, 0);
    LoggingLoop loop(h_, "file");
    const bool stalled = loop.stalled();
    // The disk takes lines again: what waits, then, once the writer has caught up, the count of
    // the dropped ones and the next line.
    std::string got;
    std::atomic<bool> done{false};
    std::thread disk([&] {
        char buf[65536];
        for (bool last = false; !last;) {
            last = done;
            for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    loop.join();
    logger_sync(h_);
    logger(h_, "after the stall");
    logger_stop(h_);
    done = true;
    disk.join();
    close(reader);

    EXPECT_FALSE(stalled) << "the logger waited for the disk";
    expect_lines_or_their_count(got, kStallLines);
}

// ---- A stop while lines are dropped ----

// Lines dropped just before the stop have no later line to carry their count: the stop writes
// it. The writer's count goes to the end of the file once the disk takes lines again (here a
// FIFO read only from the stop on); the count of the lines standard output never took (a pipe
// nobody reads: those dropped and those still waiting at the stop) goes to the end of the file,
// which holds every line.
TEST_F(LoggerTest, LinesDroppedJustBeforeTheStopAreCounted) {
    struct Case {
        const char *name;
        bool console;
    };
    for (const Case c : {Case{"the writer's buffer", false}, Case{"standard output", true}}) {
        SCOPED_TRACE(c.name);
        stop_and_clear();
        h_->hold_ms = 60000;
        std::string got;
        if (!c.console) {
            const std::string fifo = tmp_.file("stalled");
            fs::remove(fifo);
            ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
            const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            h_->flags = LOGGER_ENABLED | LOGGER_FILE;
            h_->queue_bytes = 64 * 1024;
            logger_start(h_);
            logger_open(h_, fifo.c_str());
            ASSERT_GE(h_->fd, 0);
            LoggingLoop loop(h_, "file");
            loop.join();
            // The disk takes lines again only while the stop writes what is left.
            std::atomic<bool> done{false};
            std::thread disk([&] {
                char buf[65536];
                for (bool last = false; !last;) {
                    last = done;
                    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
                        got.append(buf, size_t(n));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            logger_stop(h_);
            done = true;
            disk.join();
            close(reader);
            h_->queue_bytes = 0;
        } else {
            StdoutPipe out;
            h_->flags = LOGGER_ENABLED | LOGGER_FILE | LOGGER_STDOUT | LOGGER_CONSOLE_LINE;
            logger_start(h_);
            LoggingLoop loop(h_, "console");
            loop.join();
            logger_stop(h_);
            const std::string printed = out.take();
            out.restore();
            // The lines printed whole, then the count the file ends with.
            got = printed.substr(0, printed.rfind("\r\n") + 2);
            const std::vector<std::string> file = split_lines(only_file());
            ASSERT_EQ(size_t(kStallLines) + 1, file.size());
            got += file.back() + "\r\n";
        }
        expect_lines_or_their_count(got, kStallLines, false);
    }
}

// ---- Time stamps ----

TEST_F(LoggerTest, StampReadsBackAsUtcMilliseconds) {
    const struct tm now = *time_local(0);
    char month[8];
    strftime(month, sizeof month, "%b", &now);
    char line[] = "Mmm 02 12:00:00.250 message";
    memcpy(line, month, 3);
    EXPECT_EQ(time_from_ymdhms(now.tm_year + 1900, now.tm_mon + 1, 2, 12, 0, 0) * 1000 + 250,
              logger_strtotime(line));
    EXPECT_EQ(0, memcmp(line, month, 3));
    EXPECT_STREQ("message", line + 20);

    for (const char *bad : {static_cast<const char *>(nullptr), "", "Jan 02 12:00:00.2",
                            "Jan 02 12:00:0.250", "Xyz 02 12:00:00.250 m"}) {
        SCOPED_TRACE(bad ? bad : "(null)");
        EXPECT_EQ(0, logger_strtotime(bad));
    }
}

TEST_F(LoggerTest, TimeToStrHasLineAndFileForms) {
    // 2024-05-17 09:03:41 in the local zone.
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 4;
    tm.tm_mday = 17;
    tm.tm_hour = 9;
    tm.tm_min = 3;
    tm.tm_sec = 41;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm) - time_correction.zone_delta;
    char out[LOGGER_TIME_MAX];
    EXPECT_EQ(15u, logger_timetostr(out, t, 0));
    EXPECT_STREQ("May 17 09:03:41", out);
    EXPECT_EQ(19u, logger_timetostr(out, t, 1));
    EXPECT_STREQ("2024_05_17_09_03_41", out);
}

}  // namespace
