/*
 * Tests the cron module: parsing six-field expressions into bit sets, the next and previous
 * searches, day types from a work calendar, the due gates, local-time conversion and the calendar
 * file reader. The searches are checked against an independent day-by-day scan that reads the same
 * bit sets the parser filled, so those tests rely only on the bits, which the parsing tests pin
 * down on their own. The fixture sets TZ to UTC before each test and calls cron_free after it.
 * Test calendars are year records: byte 0 is the year minus 2000, and a bitmap of days off starts
 * at byte 2.
 */
#include "cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "time_.h"
#include "tmpdir.h"

namespace {

// ---- Helpers of the test's own, independent of the module ----

int bit(const uint8_t *bits, int i) {
    // Bit i lives in byte i/8 at position i%8, low bit first: i = 13 reads bit 5 of byte 1.
    return (bits[i / 8] >> (i % 8)) & 1;
}

// Gives the set bits below max as ascending comma-separated decimals, the form of the expected
// strings in the parsing cases; it is empty when no bit is set.
std::string bits_text(const uint8_t *bits, int max) {
    std::string s;
    for (int i = 0; i < max; i++) {
        if (!bit(bits, i)) continue;
        if (!s.empty()) s += ',';
        s += std::to_string(i);
    }
    return s;
}

int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return time_from_ymdhms(y, mo, d, h, mi, s);
}

// Uses gmtime_r whatever TZ holds, so the scan and iso read dates in UTC even in tests that move
// the zone.
struct tm broken(int64_t t) {
    struct tm d {};
    const time_t tt = t;
    gmtime_r(&tt, &d);
    return d;
}

// -1 is the searches' "none"; other instants before 1970 are dates like any other.
std::string iso(int64_t t) {
    if (t == -1) return "none";
    char buf[32];
    struct tm d = broken(t);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &d);
    return buf;
}

// A work calendar the test knows day by day: year records for the listed years, every listed
// (year, day of year) marked as a non-working day.
struct Calendar {
    // Only years in this set get a record; a date in any other year has type 0.
    std::set<int> years;
    // The second member is tm_yday, zero-based: {2026, 0} is 1 January 2026.
    std::set<std::pair<int, int>> off;

    // One record per year, in ascending order because the set is sorted. Day yday is bit yday%8 of
    // byte 2 + yday/8: day 120 (1 May 2026) sets bit 0 of byte 17. The year must fit a byte after
    // subtracting 2000.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        for (int y : years) {
            uint8_t rec[CRON_CALENDAR_YEAR_SIZE] = {};
            rec[0] = static_cast<uint8_t>(y - 2000);
            for (const auto &[oy, yday] : off)
                if (oy == y) rec[2 + yday / 8] |= static_cast<uint8_t>(1 << (yday % 8));
            out.insert(out.end(), rec, rec + sizeof rec);
        }
        return out;
    }
    // Two lowercase hex digits per byte, the text form the calendar file test writes for
    // read_calendar.
    std::string hex() const {
        std::string s;
        char two[3];
        for (uint8_t b : bytes()) {
            snprintf(two, sizeof two, "%02x", b);
            s += two;
        }
        return s;
    }
    // 1 working, 2 off, 0 unknown; with no calendar at all, the weekend rule.
    int type(const struct tm &d, bool have) const {
        // Without a calendar attached to the expression, Saturday and Sunday count as off and
        // every other day as working.
        if (!have) return d.tm_wday == 0 || d.tm_wday == 6 ? 2 : 1;
        if (!years.count(d.tm_year + 1900)) return 0;
        return off.count({d.tm_year + 1900, d.tm_yday}) ? 2 : 1;
    }
};

// Plain scan, day by day, then every hour, minute and second of a matching day: the earliest
// match after t (forward) or the latest before it, within [first_year, last_year].
int64_t scan(const cron_expr &e, int64_t t, bool forward, int first_year, int last_year,
             const Calendar *cal) {
    // Start of t's UTC day, rounded down for negative t too: t = -1 gives (-1 + 86400) % 86400 =
    // 86399, so day0 = -86400.
    const int64_t day0 = t - ((t % 86400) + 86400) % 86400;
    // The walk has no bound of its own; the year window below is what stops it.
    for (int64_t day = day0;; day += forward ? 86400 : -86400) {
        const struct tm d = broken(day);
        // The window stands in for the search's reach: for cron_next the caller passes the start
        // year and the next one, to match lookahead_years = 1.
        if (d.tm_year + 1900 > last_year || d.tm_year + 1900 < first_year) return -1;
        // Months are indexed from 0 (tm_mon) and days of month from 1 (tm_mday), as the parsing
        // cases show: "jan,Mar-may" sets bits 0,2,3,4.
        if (!bit(e.months, d.tm_mon) || !bit(e.days_of_month, d.tm_mday)) continue;
        // Bit 8 (WD) and bit 9 (HD) only widen the weekday match in the forward scan; the backward
        // scan accepts plain weekdays alone.
        bool ok = bit(e.days_of_week, d.tm_wday);
        if (forward && !ok) {
            // A Calendar is passed even for runs without one; type() then falls back on the
            // weekend rule because e.calendar is null.
            const int type = cal ? cal->type(d, e.calendar != nullptr) : 0;
            ok = (type == 1 && bit(e.days_of_week, 8)) || (type == 2 && bit(e.days_of_week, 9));
        }
        if (!ok) continue;
        // Seconds of the day are tried ascending forward and descending backward, so the first hit
        // is the earliest or the latest: s = 3725 is hour 1, minute 2, second 5.
        for (int k = 0; k < 86400; k++) {
            const int s = forward ? k : 86399 - k;
            if (!bit(e.hours, s / 3600) || !bit(e.minutes, s / 60 % 60) || !bit(e.seconds, s % 60))
                continue;
            const int64_t inst = day + s;
            // The comparison is strict, so t itself is never the answer even when it matches.
            if (forward ? inst > t : inst < t) return inst;
        }
    }
}

class CronTest : public ::testing::Test {
   protected:
    // With TZ at UTC, local reading of schedules agrees with utc() and broken(); tests that change
    // TZ do it in their own body, and the next SetUp puts UTC back.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override { cron_free(); }
};

// ---- Parsing ----

TEST_F(CronTest, FieldsParseToTheirBits) {
    // A null expected string leaves that field unchecked.
    struct Case {
        const char *text;
        const char *sec, *min, *hour, *dom, *mon, *dow;
    };
    const Case cases[] = {
        {"*/5 * * * *", "0", "0,5,10,15,20,25,30,35,40,45,50,55", nullptr, nullptr, nullptr,
         nullptr},
        {"5/15 1-3 1-10/4 ? * *", "5,20,35,50", "1,2,3", "1,5,9", nullptr, nullptr,
         "0,1,2,3,4,5,6,8,9"},
        {"0 0 12 ? * MON-FRI", "0", "0", "12", nullptr, nullptr, "1,2,3,4,5"},
        {"0 0 0 * * 7", nullptr, nullptr, "0", nullptr, nullptr, "0"},
        {"0 0 0 * * sun,Sat", nullptr, nullptr, nullptr, nullptr, nullptr, "0,6"},
        {"0 0 0 * * */2", nullptr, nullptr, nullptr, nullptr, nullptr, "0,2,4,6,8"},
        {"0 0 0 1,15,31 jan,Mar-may *", nullptr, nullptr, nullptr, "1,15,31", "0,2,3,4", nullptr},
        {"0 0 0 * 12 WD,HD", nullptr, nullptr, nullptr, nullptr, "11", "8,9"},
        {"0 0 0 * * MON-FRI,HD", nullptr, nullptr, nullptr, nullptr, nullptr, "1,2,3,4,5,9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        cron_expr e;
        ASSERT_EQ(0, cron_parse_cron(c.text, &e));
        const std::pair<const char *, std::string> fields[] = {
            {c.sec, bits_text(e.seconds, 60)}, {c.min, bits_text(e.minutes, 60)},
            {c.hour, bits_text(e.hours, 24)},  {c.dom, bits_text(e.days_of_month, 32)},
            {c.mon, bits_text(e.months, 12)},  {c.dow, bits_text(e.days_of_week, 16)},
        };
        for (const auto &[want, got] : fields) {
            if (want) {
                EXPECT_EQ(want, got);
            }
        }
        // Parsing leaves the search memory and the look-ahead at zero; the search tests set
        // lookahead_years themselves.
        EXPECT_EQ(0, e.cached_input);
        EXPECT_EQ(0, e.lookahead_years);
    }
}

// memcmp over the whole struct demands that both parses leave every byte alike, not just the bit
// sets.
TEST_F(CronTest, EquivalentSpellingsGiveTheSameExpression) {
    const std::pair<const char *, const char *> pairs[] = {
        {"0 0 12 ? * MON-FRI", "0 0 12 * * 1-5"},
        {"0 0 0 * * 7", "0 0 0 * * SUN"},
        {"*/5 * * * *", "0 */5 * * * *"},
        {"0 0 0 * JAN-MAR *", "0 0 0 * 1-3 *"},
    };
    for (const auto &[a, b] : pairs) {
        SCOPED_TRACE(a);
        cron_expr ea, eb;
        ASSERT_EQ(0, cron_parse_cron(a, &ea));
        ASSERT_EQ(0, cron_parse_cron(b, &eb));
        EXPECT_EQ(0, memcmp(&ea, &eb, sizeof ea));
    }
}

TEST_F(CronTest, BadExpressionsNameTheirFault) {
    // Every one of these texts must also make cron_parse_cron return -1. "-1" reads as a range
    // with an empty first field, and an 11-digit number does not parse as an unsigned integer.
    const std::pair<const char *, const char *> cases[] = {
        {"", "Invalid number of fields, expression must consist of 6 fields"},
        {"* * * * * * *", "Invalid number of fields, expression must consist of 6 fields"},
        {"60 * * * * *", "Specified range exceeds maximum"},
        {"0 0 24 * * *", "Specified range exceeds maximum"},
        {"0 0 0 0 * *", "Specified range is less than minimum"},
        {"0 0 0 * 0 *", "Specified range is less than minimum"},
        {"0 0 0 * * 10", "Specified range exceeds maximum"},
        {"5-1 * * * * *", "Specified range start exceeds range end"},
        {"*/0 * * * * *", "Incrementer may not be zero"},
        {"1/2/3 * * * * *", "Incrementer must have two fields"},
        {"a * * * * *", "Unsigned integer parse error 1"},
        {"-1 * * * * *", "Specified range requires two fields"},
        {"a-1 * * * * *", "Unsigned integer parse error 2"},
        {"1-b * * * * *", "Unsigned integer parse error 3"},
        {"1/x * * * * *", "Unsigned integer parse error 4"},
        {"1-2-3 * * * * *", "Specified range requires two fields"},
        {",,, * * * * *", "Comma split error"},
        {"0 0 0 * JANUARY *", "Unsigned integer parse error 1"},
        {"0 0 0 * * L", "Unsigned integer parse error 1"},
        {"99999999999 * * * * *", "Unsigned integer parse error 1"},
    };
    for (const auto &[text, msg] : cases) {
        SCOPED_TRACE(text);
        cron_expr e;
        const char *err = nullptr;
        cron_parse_expr(text, &e, &err);
        EXPECT_STREQ(msg, err);
        EXPECT_EQ(-1, cron_parse_cron(text, &e));
    }
    const char *err = nullptr;
    cron_expr e;
    // A null text and a null target each get a message of their own.
    cron_parse_expr(nullptr, &e, &err);
    EXPECT_STREQ("Invalid NULL expression", err);
    cron_parse_expr("* * * * * *", nullptr, &err);
    EXPECT_STREQ("Invalid NULL target", err);
    // Two spaces count as six fields, which split into five.
    EXPECT_EQ(-1, cron_parse_cron("*/5  * * * *", &e));
    // A day-of-week field of 250 characters; only its refusal is checked.
    const std::string long_text = "0 0 0 * * " + std::string(250, '1');
    EXPECT_EQ(-1, cron_parse_cron(long_text.c_str(), &e));
}

// ---- Searches ----

TEST_F(CronTest, NextAndPrevAgreeWithAPlainScan) {
    Calendar cal;
    cal.years = {2026, 2027};
    // 1 and 2 January, 1 May (a Friday) and the whole of 2027's first week are off; the weekend
    // of 16-17 May 2026 is worked.
    cal.off = {{2026, 0}, {2026, 1}, {2026, 120}};
    for (int d = 0; d < 7; d++) cal.off.insert({2027, d});
    // The bytes outlive the loop, because e.calendar points into them on every search.
    const std::vector<uint8_t> cal_bytes = cal.bytes();
    // The mix covers steps, ranges, month ends (31, 30, 29 February), named months, Sunday as 7,
    // WD, HD and a weekday list that includes HD.
    const char *const exprs[] = {
        "0 */15 * * * *", "*/5 * * * *",          "30 5 10-12 * * MON-FRI", "0 0 0 1,15 * *",
        "0 0 0 31 * *",   "0 0 12 * FEB,aug SAT", "15,45 0 * * * *",        "0 0 0 * 2 *",
        "0 0 0 29 2 *",   "0 0 6 * * 7",          "59 59 23 * * *",         "0 0 8 * * WD",
        "0 0 10 * * HD",  "0 0 0 * * MON-FRI,HD", "0 0 0 * * */2",          "0 0 0 30 * MON",
        "0 0 0 1 JAN *",
    };
    // The last six try the leap years of the Gregorian rule: 2000 and 2400 are, 1900 and 2100
    // are not.
    const int64_t starts[] = {
        utc(2026, 1, 31, 10, 20, 30), utc(2026, 2, 28, 23, 59, 0),   utc(2026, 5, 15, 12, 0, 0),
        utc(2026, 6, 30, 12, 0, 0),   utc(2026, 12, 31, 23, 59, 30), utc(2027, 11, 15, 8, 0, 0),
        utc(2026, 1, 1, 0, 0, 0),     utc(2026, 1, 31, 0, 0, 0),     utc(2026, 3, 31, 12, 0, 0),
        utc(2000, 2, 28, 12, 0, 0),   utc(2000, 3, 1, 12, 0, 0),     utc(2400, 3, 1, 12, 0, 0),
        utc(2100, 2, 28, 12, 0, 0),   utc(2100, 3, 1, 12, 0, 0),     utc(1900, 3, 1, 12, 0, 0),
    };
    for (const char *text : exprs) {
        for (int with_cal = 0; with_cal < 2; with_cal++) {
            for (int64_t t : starts) {
                SCOPED_TRACE(std::string(text) + (with_cal ? " with calendar" : "") + " from " +
                             iso(t));
                cron_expr e;
                ASSERT_EQ(0, cron_parse_cron(text, &e));
                // Each expression is parsed again for every start, so no cached answer from an
                // earlier cron_next reaches this search.
                e.lookahead_years = 1;
                if (with_cal) {
                    e.calendar = cal_bytes.data();
                    e.calendar_size = static_cast<uint16_t>(cal_bytes.size());
                }
                // The year comes from the UTC date of t, which matches the zone the fixture set.
                const int year = broken(t).tm_year + 1900;
                EXPECT_EQ(iso(scan(e, t, true, year, year + 1, &cal)), iso(cron_next(&e, t)));
                // The backward window reaches four years back: from 1 March 2100, which is not a
                // leap year, the latest 29 February is in 2096.
                EXPECT_EQ(iso(scan(e, t, false, year - 4, year, &cal)), iso(cron_prev(&e, t)));
            }
        }
    }
}

TEST_F(CronTest, LookAheadBoundsTheNextSearch) {
    struct Case {
        const char *text;
        int64_t from;
        uint16_t lookahead;
        int64_t want;
    };
    // With look-ahead 0, the next noon after 31 December 13:00 falls in the following year and is
    // out of reach. With look-ahead 1 from March 2026, 2027 has no 29 February, so the answer is
    // none; from March 2027 it is 2028's.
    const Case cases[] = {
        {"0 0 12 * * *", utc(2026, 12, 31, 13), 0, -1},
        {"0 0 12 * * *", utc(2026, 12, 31, 13), 1, utc(2027, 1, 1, 12)},
        {"0 0 0 31 2 *", utc(2026, 1, 1), 1, -1},
        {"0 0 0 29 2 *", utc(2026, 3, 1), 1, -1},
        {"0 0 0 29 2 *", utc(2027, 3, 1), 1, utc(2028, 2, 29)},
        // Far beyond the 32-bit range of seconds.
        {"0 0 0 1 JAN *", utc(2100, 6, 1), 1, utc(2101, 1, 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " from " + iso(c.from));
        cron_expr e;
        ASSERT_EQ(0, cron_parse_cron(c.text, &e));
        e.lookahead_years = c.lookahead;
        EXPECT_EQ(iso(c.want), iso(cron_next(&e, c.from)));
    }
}

TEST_F(CronTest, NextAnswersARepeatedInstantFromItsMemory) {
    cron_expr e;
    ASSERT_EQ(0, cron_parse_cron("0 0 * * * *", &e));
    e.lookahead_years = 1;
    const int64_t t = utc(2026, 3, 1, 10, 30);
    EXPECT_EQ(utc(2026, 3, 1, 11), cron_next(&e, t));
    // cron_next keeps the instant it was asked about in cached_input.
    EXPECT_EQ(t, e.cached_input);
    e.cached_next = 42;  // a search would not give this
    // The same instant gets cached_next back without a search; a different instant searches again.
    EXPECT_EQ(42, cron_next(&e, t));
    EXPECT_EQ(utc(2026, 3, 1, 12), cron_next(&e, t + 3600));
}

TEST_F(CronTest, DayTypeFollowsTheCalendarOrTheWeekend) {
    Calendar cal;
    cal.years = {2026};
    cal.off = {{2026, 0}};
    const auto bytes = cal.bytes();
    struct Case {
        int64_t day;
        bool with_cal;
        int want;
    };
    const Case cases[] = {
        {utc(2026, 1, 1), false, CRON_DAY_WORKING},   // a Thursday
        {utc(2026, 1, 3), false, CRON_DAY_OFF},       // a Saturday
        {utc(2026, 1, 1), true, CRON_DAY_OFF},        // marked
        {utc(2026, 1, 3), true, CRON_DAY_WORKING},    // not marked
        {utc(2027, 1, 1), true, CRON_DAY_UNKNOWN},    // no record
        {utc(2026, 12, 31), true, CRON_DAY_WORKING},  // the last day of the bitmap
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(iso(c.day));
        const struct tm d = broken(c.day);
        EXPECT_EQ(c.want, get_calendar_weekdaytype(c.with_cal ? bytes.data() : nullptr,
                                                   static_cast<int32_t>(bytes.size()), &d));
    }
    // A record cut short is not read.
    const struct tm d = broken(utc(2026, 1, 1));
    // 47 bytes is one byte short of a record: 960 characters of file hold ten records, 48 bytes
    // each (2 header bytes and 46 bitmap bytes, 368 bits for up to 366 days).
    EXPECT_EQ(CRON_DAY_UNKNOWN, get_calendar_weekdaytype(bytes.data(), 47, &d));
}

// ---- Gates ----

TEST_F(CronTest, CronGateIsDueOncePerOccurrence) {
    cron_expr e;
    ASSERT_EQ(0, cron_parse_cron("0 0 * * * *", &e));
    // The state is the next due instant in milliseconds; 0 means none recorded yet.
    uint64_t state = 0;
    const uint64_t t0 = utc(2026, 3, 1, 10, 30) * 1000ull;
    const uint64_t hour11 = utc(2026, 3, 1, 11) * 1000ull;
    struct Step {
        uint64_t now;
        int due;
        uint64_t state;
    };
    // The first check only stores the next occurrence. A check is due once now reaches the stored
    // instant, and the state then moves to the first occurrence after now. A clock that went back
    // leaves the state alone. After a stall to 13:00 the next occurrence is 14:00, hour11 + 3 h.
    const Step steps[] = {
        {t0, 0, hour11},                           // the first check only records
        {t0 + 400, 0, hour11},                     // same second
        {hour11 - 1, 0, hour11},                   // just before
        {hour11, 1, hour11 + 3600000},             // at the occurrence
        {hour11 + 500, 0, hour11 + 3600000},       // same second again
        {t0, 0, hour11 + 3600000},                 // the clock went back
        {hour11 + 7200000, 1, hour11 + 10800000},  // a stall skips to the following one
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(s.due, cron_check_cron(s.now, &e, &state));
        EXPECT_EQ(s.state, state);
    }
    // An expression that never matches is never due and leaves the state as it was.
    cron_expr never;
    ASSERT_EQ(0, cron_parse_cron("0 0 0 31 2 *", &never));
    uint64_t kept = 7;
    EXPECT_EQ(0, cron_check_cron(t0, &never, &kept));
    EXPECT_EQ(7u, kept);
}

// POSIX zones invert the sign, so "UTC-3" is three hours east: 08:00 local is 05:00 UTC.
TEST_F(CronTest, CronGateReadsTheScheduleInLocalTime) {
    // Three hours east of UTC: 08:00 local is 05:00 UTC.
    setenv("TZ", "UTC-3", 1);
    tzset();
    ASSERT_EQ(3 * 3600, time_zone_offset());
    cron_expr e;
    ASSERT_EQ(0, cron_parse_cron("0 0 8 * * *", &e));
    uint64_t state = 0;
    EXPECT_EQ(0, cron_check_cron(utc(2026, 3, 1, 4) * 1000ull, &e, &state));
    EXPECT_EQ(iso(utc(2026, 3, 1, 5)), iso(static_cast<int64_t>(state / 1000)));
    // Due at 05:00 UTC; the state then moves a full day to the next 08:00 local.
    EXPECT_EQ(1, cron_check_cron(utc(2026, 3, 1, 5) * 1000ull, &e, &state));
    EXPECT_EQ(iso(utc(2026, 3, 2, 5)), iso(static_cast<int64_t>(state / 1000)));
}

// The local pair reads and makes dates in the system zone and leaves daylight saving to it: a
// winter date moved to July is read in summer time.
TEST_F(CronTest, LocalConversionsFollowTheSystemZone) {
    // Central European time, with summer time from the last Sunday of March to the last Sunday of
    // October. 11:30 UTC in January is 12:30 local with tm_isdst 0.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const int64_t t = utc(2026, 1, 15, 11, 30);
    struct tm d {};
    ASSERT_NE(nullptr, cron_time_local(&t, &d));
    EXPECT_EQ(126, d.tm_year);
    EXPECT_EQ(0, d.tm_mon);
    EXPECT_EQ(15, d.tm_mday);
    EXPECT_EQ(12, d.tm_hour);
    EXPECT_EQ(30, d.tm_min);
    EXPECT_EQ(0, d.tm_isdst);
    EXPECT_EQ(iso(t), iso(cron_mktime_local(&d)));
    d.tm_mon = 6;
    // d still carries tm_isdst 0 from January, yet 12:30 in July is expected to come back as 10:30
    // UTC, which is summer time.
    EXPECT_EQ(iso(utc(2026, 7, 15, 10, 30)), iso(cron_mktime_local(&d)));
    d.tm_mday = 32;  // moved out of range: 1 August
    EXPECT_EQ(iso(utc(2026, 8, 1, 10, 30)), iso(cron_mktime_local(&d)));
}

// Period of 1000 ms and no random phase. Plain: the first check is due and the state becomes now +
// 1000. After a stall the state moves one period per check (8000, 9000, 10000) until it passes
// now. Aligned: the state is the next multiple of the period after now, so 5300 gives 6000 and the
// stall at 9500 jumps straight to 10000.
TEST_F(CronTest, PeriodGateSteps) {
    struct Step {
        uint64_t now;
        int due;
        uint64_t state;
    };
    struct Case {
        const char *name;
        uint8_t align;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"plain",
         0,
         {{5000, 1, 6000},
          {5999, 0, 6000},
          {6000, 1, 7000},
          {9500, 1, 8000},  // after a stall consecutive checks catch up
          {9500, 1, 9000},
          {9500, 1, 10000},
          {9500, 0, 10000}}},
        {"aligned", 1, {{5300, 1, 6000}, {5999, 0, 6000}, {6100, 1, 7000}, {9500, 1, 10000}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t state = 0;
        for (const auto &s : c.steps) {
            SCOPED_TRACE(s.now);
            EXPECT_EQ(s.due, cron_check_period(s.now, 1000, 0, c.align, &state));
            EXPECT_EQ(s.state, state);
        }
    }
}

TEST_F(CronTest, RandomPhaseFallsWithinTheFirstPeriod) {
    std::set<uint64_t> phases;
    for (unsigned seed = 1; seed <= 20; seed++) {
        // Fixed seeds keep the run repeatable while still giving phases that differ.
        srand(seed);
        uint64_t state = 0;
        const uint64_t now = 100000;
        // A random phase puts the first due point within [now, now + 1000); a due first check
        // means the phase is now itself.
        const int first = cron_check_period(now, 1000, 1, 0, &state);
        const uint64_t phase_at = first ? now : state;
        ASSERT_GE(phase_at, now);
        ASSERT_LT(phase_at, now + 1000);
        // Due exactly when the chosen point is reached, then every period from it.
        if (!first) {
            EXPECT_EQ(0, cron_check_period(phase_at - 1, 1000, 1, 0, &state));
            EXPECT_EQ(1, cron_check_period(phase_at, 1000, 1, 0, &state));
        }
        EXPECT_EQ(phase_at + 1000, state);
        phases.insert(phase_at - now);
        // A stall of more than a period starts a new random phase after now.
        const uint64_t late = state + 5000;
        // After a stall of 5000 ms, the next state lands one full period or more after late, and
        // within two.
        EXPECT_EQ(1, cron_check_period(late, 1000, 1, 0, &state));
        EXPECT_GE(state, late + 1000);
        EXPECT_LT(state, late + 2000);
    }
    // More than five distinct phases out of 20 seeds shows the phase varies.
    EXPECT_GT(phases.size(), 5u);
}

TEST_F(CronTest, CheckTakesPeriodsAndExpressions) {
    uint64_t state = 0;
    const uint64_t before = time_clock();
    // A bare number is a period in milliseconds: the first check is due and the state is a minute
    // ahead of the clock.
    EXPECT_EQ(1, cron_check("60000", &state));
    EXPECT_GE(state, before + 60000);
    EXPECT_LE(state, time_clock() + 60000);
    EXPECT_EQ(0, cron_check("60000", &state));

    // With this flag set, the number is read in seconds, so 60 becomes 60000 ms. The fixture does
    // not reset it, so the test puts it back to 0 itself.
    cron_param_period_in_seconds = 1;
    uint64_t secs = 0;
    const uint64_t t = time_clock();
    EXPECT_EQ(1, cron_check("60", &secs));
    EXPECT_GE(secs, t + 60000);
    cron_param_period_in_seconds = 0;

    uint64_t hourly = 0;
    const uint64_t ms = time_ms();
    // An expression gate only records on its first check. Under UTC, the next full hour is the
    // next multiple of 3600000 ms.
    EXPECT_EQ(0, cron_check("0 0 * * * *", &hourly));
    const uint64_t next_hour = (ms / 3600000 + 1) * 3600000;
    // The check may straddle an hour boundary; either full hour is right.
    EXPECT_TRUE(hourly == next_hour || hourly == next_hour + 3600000) << hourly;

    // An invalid expression is never due and leaves the state untouched.
    uint64_t bad = 5;
    EXPECT_EQ(0, cron_check("0 0 99 * * *", &bad));
    EXPECT_EQ(5u, bad);
}

// ---- Calendar file ----

TEST_F(CronTest, CalendarFileReadsAtMost960Characters) {
    test::TempDir dir;
    const std::string path = dir.file("calendar.txt");
    struct Case {
        std::string text;
        std::vector<uint8_t> want;
    };
    std::string ten(CRON_CALENDAR_TEXT_MAX, '0');
    // The file is read as hex pairs in either case: "1aFf" gives 0x1a 0xff, and the zeros fill the
    // rest of ten records.
    ten.replace(0, 4, "1aFf");
    std::vector<uint8_t> ten_bytes(CRON_CALENDAR_TEXT_MAX / 2, 0);
    ten_bytes[0] = 0x1a;
    ten_bytes[1] = 0xff;
    // Characters that are not hex count as 0, so "zz4x" gives 0x00 and 0x40; anything past
    // CRON_CALENDAR_TEXT_MAX characters is not read.
    const Case cases[] = {
        {"1aFf", {0x1a, 0xff}},    {"1aF", {0x1a}},  // an odd last character is dropped
        {"zz4x", {0x00, 0x40}},                      // other characters count as 0
        {ten, ten_bytes},                            // exactly ten records
        {ten + "ffff", ten_bytes},                   // the rest is not read
    };
    cron_init(path.c_str());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 8));
        dir.write_file("calendar.txt", c.text);
        // Each call reads the file again and replaces calendar_data and calendar_size.
        read_calendar();
        ASSERT_EQ(static_cast<int32_t>(c.want.size()), calendar_size);
        EXPECT_EQ(c.want, std::vector<uint8_t>(calendar_data, calendar_data + calendar_size));
    }
    // An empty or missing file keeps the calendar in use.
    dir.write_file("calendar.txt", "");
    read_calendar();
    EXPECT_EQ(static_cast<int32_t>(ten_bytes.size()), calendar_size);
    std::remove(path.c_str());
    read_calendar();
    EXPECT_EQ(static_cast<int32_t>(ten_bytes.size()), calendar_size);
}

TEST_F(CronTest, CronGateReadsTheCalendarFile) {
    test::TempDir dir;
    Calendar cal;
    cal.years = {2026, 2027};
    cal.off = {{2026, 0}};  // 1 January 2026, a Thursday
    // The file holds records for 2026 and 2027, with 1 January 2026 off.
    dir.write_file("calendar.txt", cal.hex());
    const std::string path = dir.file("calendar.txt");
    cron_init(path.c_str());
    cron_expr e;
    ASSERT_EQ(0, cron_parse_cron("0 0 8 * * WD", &e));
    uint64_t state = 0;
    // At 09:00 on 31 December 2025 that day's 08:00 has passed, and 1 January is marked off, so
    // the next working 08:00 is Friday 2 January.
    EXPECT_EQ(0, cron_check_cron(utc(2025, 12, 31, 9) * 1000ull, &e, &state));
    EXPECT_EQ(static_cast<int32_t>(cal.bytes().size()), calendar_size);
    // After the first check, the calendar holds the file's bytes and a nonzero modification time.
    EXPECT_NE(0, calendar_filemodified);
    EXPECT_EQ(iso(utc(2026, 1, 2, 8)), iso(static_cast<int64_t>(state / 1000)));
}

}  // namespace
