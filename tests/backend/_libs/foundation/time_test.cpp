#include "time_.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "time_internal.h"
#include "tmpdir.h"

namespace {

constexpr char kFile[] = "time_correction.dat";

// Sets TZ for one scope and gives the previous value back, so that no test sees another's zone.
class ScopedTz {
   public:
    explicit ScopedTz(const char *tz) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

   private:
    bool had_ = false;
    std::string old_;
};

std::string record_bytes(int64_t correction, int64_t zone_delta) {
    std::string b(16, '\0');
    memcpy(b.data(), &correction, 8);
    memcpy(b.data() + 8, &zone_delta, 8);
    return b;
}

// Every test runs in its own empty working directory, since the correction file is found
// relative to it, and starts from a zero record whose absence the reload state has seen.
class TimeTest : public ::testing::Test {
   protected:
    void SetUp() override {
        cwd_.emplace(dir_.path());
        time_reset_correction();
        reload();
    }
    void TearDown() override {
        time_coarse_second = coarse_second_;
        time_reset_correction();
        reload();
        cwd_.reset();
    }

    // The reload check as it runs once a second, without waiting for the second to pass.
    static void reload() {
        time_open_check_gate();
        time_global_check();
    }
    void write_record(int64_t correction, int64_t zone_delta) const {
        dir_.write_file(kFile, record_bytes(correction, zone_delta));
    }
    std::string file_bytes() const { return dir_.read_file(kFile); }
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.path().c_str());
        while (const dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }
    void set_mtime(time_t sec, long nsec) const {
        const timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, kFile, times, 0));
    }

    test::TempDir dir_;
    std::optional<test::WorkingDir> cwd_;
    int64_t (*const coarse_second_)() = time_coarse_second;
};

TEST_F(TimeTest, WritesTheWholeRecordAsANewFile) {
    ScopedTz tz("UTC0");
    time_correct(1234);
    EXPECT_EQ(record_bytes(1234, 0), file_bytes());
    struct stat st;
    ASSERT_EQ(0, stat(kFile, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Another process has meanwhile stored its own correction: setting the zone keeps it.
    write_record(5000, 0);
    // A reader that opened the file before the write still reads the whole old record.
    const int reader = open(kFile, O_RDONLY);
    ASSERT_LE(0, reader);
    time_set_zone(-7200);
    EXPECT_EQ(record_bytes(5000, -7200), file_bytes());
    std::string old(17, '\0');
    EXPECT_EQ(16, pread(reader, old.data(), old.size(), 0));
    old.resize(16);
    EXPECT_EQ(record_bytes(5000, 0), old);
    close(reader);
    time_correct(-6000);
    EXPECT_EQ(record_bytes(-1000, -7200), file_bytes());
    EXPECT_EQ(std::vector<std::string>{kFile}, dir_entries()) << "a temporary file was left";

    EXPECT_EQ(0, time_reset_correction());
    EXPECT_EQ(0, time_correction.correction);
    EXPECT_EQ(0, time_correction.zone_delta);
    EXPECT_TRUE(dir_entries().empty());
    EXPECT_NE(0, time_reset_correction()) << "nothing left to remove";
}

TEST_F(TimeTest, LoadsFileContents) {
    struct Case {
        const char *name;
        std::string bytes;
        int64_t correction, zone_delta;
    };
    const Case cases[] = {
        {"whole record", record_bytes(1234, 3600), 1234, 3600},
        {"negative values", record_bytes(-5000, -3600), -5000, -3600},
        {"one day ahead kept", record_bytes(7, 86400), 7, 86400},
        {"one day behind kept", record_bytes(7, -86400), 7, -86400},
        {"beyond a day ahead", record_bytes(7, 86401), 7, 0},
        {"beyond a day behind", record_bytes(7, -86401), 7, 0},
        {"huge correction", record_bytes(INT64_MIN, 0), INT64_MIN, 0},
        {"correction only", record_bytes(777, 0).substr(0, 8), 777, 0},
        {"empty", "", 0, 0},
        {"trailing bytes ignored", record_bytes(11, 22) + "junk", 11, 22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Gone first, so that every case is a change the reload check must notice.
        remove(kFile);
        reload();
        ASSERT_EQ(0, time_correction.correction);
        dir_.write_file(kFile, c.bytes);
        const uint64_t loads = time_correction_counter;
        reload();
        EXPECT_EQ(loads + 1, time_correction_counter);
        EXPECT_EQ(c.correction, time_correction.correction);
        EXPECT_EQ(c.zone_delta, time_correction.zone_delta);
        // The clocks stay defined whatever the file holds.
        time_us();
    }
}

TEST_F(TimeTest, ReloadNoticesEveryRewriteAndDeletion) {
    const time_t second = 1700000000;
    write_record(100, 60);
    set_mtime(second, 0);
    reload();
    EXPECT_EQ(100, time_correction.correction);

    // Nothing changed: no load.
    const uint64_t loads = time_correction_counter;
    reload();
    EXPECT_EQ(loads, time_correction_counter);

    // Rewritten in place within the same second, same size.
    write_record(200, 60);
    set_mtime(second, 500000000);
    reload();
    EXPECT_EQ(200, time_correction.correction);

    // Replaced by another file with the very same time stamp and size.
    dir_.write_file("other", record_bytes(300, 60));
    ASSERT_EQ(0, rename(dir_.file("other").c_str(), kFile));
    set_mtime(second, 500000000);
    reload();
    EXPECT_EQ(300, time_correction.correction);

    ASSERT_EQ(0, remove(kFile));
    reload();
    EXPECT_EQ(0, time_correction.correction);
    EXPECT_EQ(0, time_correction.zone_delta);
}

// The second of the coarse clock, as the test steps it.
int64_t test_second = 0;

// The check looks at the file once per second of the coarse clock: a correction that another
// process writes reaches the clocks at the first reading in the next second, and not before.
TEST_F(TimeTest, AnotherProcessesCorrectionReachesTheClockInTheNextSecond) {
    test_second = 1000;
    time_coarse_second = [] { return test_second; };
    time_ms();  // spends the look of this second
    write_record(4242, 0);
    const uint64_t loads = time_correction_counter;
    time_ms();
    EXPECT_EQ(loads, time_correction_counter);
    EXPECT_EQ(0, time_correction.correction);

    test_second++;
    const uint64_t before = time_ms_real();
    const uint64_t corrected = time_ms();
    const uint64_t after = time_ms_real();
    EXPECT_EQ(loads + 1, time_correction_counter);
    EXPECT_LE(before + 4242, corrected);
    EXPECT_LE(corrected, after + 4242);
}

TEST_F(TimeTest, CorrectedClocksAddTheCorrection) {
    const int64_t corrections[] = {0, 123456, -5000, 3 * 86400000LL + 789};
    for (int64_t c : corrections) {
        SCOPED_TRACE(c);
        time_reset_correction();
        time_correct(c);
        const uint64_t us_before = time_real();
        const uint64_t us = time_us();
        const uint64_t ms = time_ms();
        const uint64_t s = time_s();
        const uint64_t stamp = time_stamp();
        const uint64_t us_after = time_real();
        EXPECT_LE(us_before + c * 1000, us);
        EXPECT_LE(us / 1000, ms);
        EXPECT_LE(ms, (us_after + c * 1000) / 1000);
        EXPECT_LE((us_before + c * 1000) / 1000000, s);
        EXPECT_LE(s, stamp);
        EXPECT_LE(stamp, (us_after + c * 1000) / 1000000);
        EXPECT_LE(us_before / 1000, time_ms_real());
    }
}

TEST_F(TimeTest, SetZoneGivesTheWantedOffsetWhateverTheSystemZone) {
    const char *zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                           "<+0530>-5:30"};
    const int32_t wanted[] = {10800, 0, -36000, 19800};
    for (const char *zone : zones) {
        ScopedTz tz(zone);
        for (int32_t w : wanted) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(w));
            time_set_zone(w);
            EXPECT_EQ(w, time_zone_offset());
            // The system's own offset is reported without the delta.
            const int32_t system = time_get_system_zone();
            EXPECT_EQ(w - system, time_correction.zone_delta);
            // And the reload of the file just written brings the same values.
            reload();
            EXPECT_EQ(w, time_zone_offset());
        }
    }
}

TEST_F(TimeTest, LocalFieldsCarryTheZoneDelta) {
    ScopedTz tz("UTC0");
    struct Case {
        int32_t zone;
        time_t t;
        time_fields want;
    };
    const Case cases[] = {
        {3600, 1700000000, {2023, 11, 14, 2, 317, 23, 13, 20, 3600}},
        {3600, 1700432000, {2023, 11, 19, 7, 322, 23, 13, 20, 3600}},
        {-7200, 1704067200, {2023, 12, 31, 7, 364, 22, 0, 0, -7200}},
        {0, 951868799, {2000, 2, 29, 2, 59, 23, 59, 59, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.t);
        time_set_zone(c.zone);
        time_fields f;
        memset(&f, 0xAA, sizeof f);
        time_time(c.t, &f);
        EXPECT_EQ(c.want.year, f.year);
        EXPECT_EQ(c.want.month, f.month);
        EXPECT_EQ(c.want.day, f.day);
        EXPECT_EQ(c.want.wday, f.wday);
        EXPECT_EQ(c.want.yday, f.yday);
        EXPECT_EQ(c.want.hour, f.hour);
        EXPECT_EQ(c.want.minute, f.minute);
        EXPECT_EQ(c.want.second, f.second);
        EXPECT_EQ(c.want.zone, f.zone);
        EXPECT_EQ(0, time_local(c.t)->tm_gmtoff);
    }
}

TEST_F(TimeTest, ToStrReplacesTheMillisecondMarker) {
    ScopedTz tz("UTC0");
    struct Case {
        const char *format;
        int64_t t;
        const char *want;
    };
    const Case cases[] = {
        {nullptr, 1700000000123, "Nov 14 22:13:20.123"},
        {nullptr, 1700000000, "Nov 14 22:13:20.000"},
        {"%S.%f", 1700000000005, "20.5"},
        {"%S.%F", 1700000000005, "20.005"},
        {"%S.%f", 1700000000000, "20.0"},
        // With "%f" present, "%F" is strftime's date again.
        {"%F %f", 1700000000042, "2023-11-14 42"},
        {"%f-%f", 1700000000042, "42-42"},
        {"%F|%F", 1700000000042, "042|042"},
        // An escaped percent sign is never the start of a marker.
        {"%%F %F", 1700000000042, "%F 042"},
        {"%%f %F", 1700000000042, "%f 042"},
        {"%H:%M", 1700000000042, "22:13"},
        // 2^32 is still seconds; one more is milliseconds.
        {"%Y-%m-%d %H:%M:%S.%F", 4294967296, "2106-02-07 06:28:16.000"},
        {"%Y-%m-%d %H:%M:%S.%F", 4294967297, "1970-02-19 17:02:47.297"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format ? c.format : "(null)");
        char buf[64];
        EXPECT_EQ(strlen(c.want), time_to_str(buf, sizeof buf, c.t, c.format));
        EXPECT_STREQ(c.want, buf);
    }

    char small[8] = "xxxxxxx";
    EXPECT_EQ(0u, time_to_str(small, sizeof small, 1700000000123, nullptr));
    EXPECT_STREQ("", small);

    char buf[64];
    time_set_zone(3600);
    time_to_str(buf, sizeof buf, 1700000000123, nullptr);
    EXPECT_STREQ("Nov 14 23:13:20.123", buf) << "zone delta applied";

    time_set_zone(0);
    const uint64_t before = time_s();
    time_to_str(buf, sizeof buf, 0, "%s");
    EXPECT_LE(before, strtoull(buf, nullptr, 10)) << "0 is now";
    EXPECT_LE(strtoull(buf, nullptr, 10), time_s());
}

// The fields count as UTC, whatever the system zone and its daylight saving at that date or now.
const char *const kZones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NZST-12NZDT,M9.5.0,M4.1.0/3"};

TEST_F(TimeTest, Iso8601IsReadAsUtc) {
    struct Case {
        const char *text;
        int64_t want;
    };
    const Case cases[] = {
        {"2024-07-01T12:00:00Z", 1719835200},
        {"2024-01-15T08:30:00+02:00", 1705307400},  // designator read, not applied
        {"2024-03-31T02:30:00", 1711852200},        // a local time that CEST skips
        {"2024-10-27T02:30:00", 1729996200},        // a local time that CET repeats
        {"2000-02-29T23:59:59", 951868799},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-01", 1714521600},  // stops early: time 0
        {nullptr, 0},
    };
    for (const char *zone : kZones) {
        ScopedTz tz(zone);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + (c.text ? c.text : "(null)"));
            EXPECT_EQ(c.want, time_from_iso8601(c.text));
        }
    }
}

TEST_F(TimeTest, YmdhmsIsReadAsUtc) {
    struct Case {
        int y, mo, d, h, mi, s;
        int64_t want;
    };
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2024, 7, 1, 12, 0, 0, 1719835200},
        {2024, 1, 15, 8, 30, 0, 1705307400},
        {2024, 3, 31, 2, 30, 0, 1711852200},
        {2024, 10, 27, 2, 30, 0, 1729996200},
        {2000, 2, 29, 23, 59, 59, 951868799},
        {1969, 12, 31, 23, 59, 59, -1},
    };
    for (const char *zone : kZones) {
        ScopedTz tz(zone);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(c.want));
            EXPECT_EQ(c.want, time_from_ymdhms(c.y, c.mo, c.d, c.h, c.mi, c.s));
        }
    }
}

TEST_F(TimeTest, ExchangeCorrectsOnlyBeyondHalfTheExchangeTime) {
    // An answer equal to the start is within half of any exchange time.
    time_correction_start();
    EXPECT_EQ(0, time_correction_complete(time_correction_origin));
    EXPECT_EQ(0, time_correction.correction);
    EXPECT_TRUE(dir_entries().empty()) << "file written for a correction of 0";

    const int64_t offsets[] = {1000000, -1000000};
    for (int64_t off : offsets) {
        SCOPED_TRACE(off);
        time_reset_correction();
        const int64_t origin = time_correction_start();
        const int64_t delta = time_correction_complete(origin + off);
        // The exchange took far less than a second, so the delta is within half a second.
        EXPECT_NEAR(off, delta, 500);
        EXPECT_EQ(delta, time_correction.correction);
        EXPECT_EQ(record_bytes(delta, 0), file_bytes());
    }

    // A wild answer keeps every value defined.
    time_correction_start();
    time_correction_complete(INT64_MIN);
}

TEST(TimeClock, UptimeStartsAtZeroAndClocksDoNotGoBack) {
    EXPECT_EQ(0u, time_uptime());
    uint64_t clock = time_clock();
    uint64_t up = 0;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t c = time_clock();
        const uint64_t u = time_uptime();
        ASSERT_LE(clock, c);
        ASSERT_LE(up, u);
        clock = c;
        up = u;
    }
}

TEST(TimeClock, StopwatchPrintsItsLines) {
    testing::internal::CaptureStdout();
    const int64_t start = time_start();
    const double s = time_end();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(start, time_startval);
    EXPECT_GE(s, 0.0);
    EXPECT_TRUE(
        out.starts_with("================== timer start ===================\n"
                        "================== "))
        << out;
    EXPECT_TRUE(out.ends_with(" s ===================\n")) << out;
}

}  // namespace
