// cron_: when periodic work is due. Cron expressions of six (or five) fields, read as UTC,
// whose day-of-week field may also name working days ("WD") and non-working days ("HD") of the
// work calendar; the next and previous matching instants; the cron gate and the period gate that
// callers poll once per pass; and the calendar file, read lazily and re-read when it changes.
// Owns the decoded calendar; every cron_expr and every gate state belongs to its caller.
// Single-threaded: the calendar globals are shared by every expression without locking.
#pragma once

#include <cstdint>
#include <ctime>

// ---- Types ----

// One parsed schedule. Bit i of a set is bit i % 8 of byte i / 8.
struct cron_expr {
    uint8_t seconds[8];        // bits 0-59
    uint8_t minutes[8];        // bits 0-59
    uint8_t hours[3];          // bits 0-23
    uint8_t days_of_week[2];   // bits 0-6 Sunday 0; bit 8 "WD", bit 9 "HD"; bit 7 never set
    uint8_t days_of_month[4];  // bits 1-31
    uint8_t months[2];         // bits 0-11, January 0
    int64_t cached_input;      // the instant given to the last cron_next (0 after parsing)
    int64_t cached_next;       // that search's result, -1 for none
    const uint8_t *calendar;   // year records of the work calendar (not owned), or null
    uint16_t calendar_size;    // bytes of the year records
    uint16_t lookahead_years;  // years beyond the start year cron_next may reach (0 after parsing)
};

// One year of the work calendar: byte 0 the year minus 2000, byte 1 unused, bytes 2-47 a bitmap
// over the days of the year (bit d % 8 of byte 2 + d / 8 for tm_yday d), 1 = non-working day.
constexpr int CRON_CALENDAR_YEAR_SIZE = 48;
// The calendar file holds the year records as hexadecimal text; only this many characters of it
// are read (ten year records).
constexpr int CRON_CALENDAR_TEXT_MAX = 960;

// Day types of get_calendar_weekdaytype.
enum { CRON_DAY_UNKNOWN = 0, CRON_DAY_WORKING = 1, CRON_DAY_OFF = 2 };

// ---- Settings ----

// When non-zero, the period texts of cron_check count seconds instead of milliseconds. Default 0.
extern uint8_t cron_param_period_in_seconds;

// ---- Calendar state (read-only for callers) ----

extern const char *calendar_filename;  // path given to cron_init, null = no calendar
extern uint8_t *calendar_data;         // decoded year records, or null
extern int32_t calendar_size;          // bytes in calendar_data
extern int32_t calendar_filemodified;  // modification time of the file when last read, 0 = none

// ---- Parsing ----

// Parses a schedule of six fields (seconds, minutes, hours, days of month, months, days of
// week), or of five when the text holds exactly four spaces (a seconds field "0" is put in
// front). Clears the whole expression first. 0, or -1 when the text does not parse.
// The text must not be null.
int cron_parse_cron(const char *text, cron_expr *expr);
// The parser itself: *error receives null, or a constant message naming the first fault.
void cron_parse_expr(const char *text, cron_expr *expr, const char **error);

// ---- Searches (instants are seconds, read as UTC) ----

// The earliest matching instant strictly after t, or -1 when there is none before the year of t
// plus the expression's look-ahead. Remembers (t, result) and answers a repeated t from that
// memory. The expression must not be null.
int64_t cron_next(cron_expr *expr, int64_t t);
// The latest matching instant strictly before t, or -1 (searching at most five years back).
// Days match by day of month and weekday only: "WD" and "HD" are not consulted. No memory.
int64_t cron_prev(cron_expr *expr, int64_t t);

// The day type of a broken-down date: with no calendar, CRON_DAY_OFF for Saturday and Sunday
// and CRON_DAY_WORKING for the rest; with one, the first whole year record of the date's year
// decides, and a year without a record is CRON_DAY_UNKNOWN.
int get_calendar_weekdaytype(const uint8_t *calendar, int32_t size, const struct tm *date);

// UTC and local conversions used by the searches: broken-down date of t, and seconds of a date
// (which also normalises fields that were moved out of range). The local pair follows the
// system zone with daylight saving left to the system.
struct tm *cron_time(const int64_t *t, struct tm *out);
int64_t cron_mktime(struct tm *date);
struct tm *cron_time_local(const int64_t *t, struct tm *out);
int64_t cron_mktime_local(struct tm *date);

// ---- Gates ----

// The cron gate: due (1) once per occurrence, at the first check at or after it. now is UTC
// milliseconds, 0 for the corrected wall clock (time_ms); the schedule is evaluated in local
// time (time_zone_offset). *state, 0 at the start and owned by the caller, holds the next
// occurrence in UTC milliseconds; the first check only records it and is not due, and a clock
// that goes back is not due again before the recorded occurrence. A schedule without an
// occurrence is never due and leaves *state alone. Re-reads the calendar file when it changed,
// looking at it at most every 10 seconds.
int cron_check_cron(uint64_t now, cron_expr *expr, uint64_t *state);
// The period gate: now in milliseconds, 0 for the monotonic clock (time_clock); *state holds the
// next due time. Due at the first check (with rand_phase: at a random point within the first
// period), then whenever now reaches *state. After a due check the next time is *state + period;
// with align the next multiple of the period after now; with rand_phase *state + period, or now
// + period + a random part of it after a stall of more than a period. Period 0 is due at every
// check (with either flag too).
int cron_check_period(uint64_t now, uint64_t period, uint8_t rand_phase, uint8_t align,
                      uint64_t *state);
// A text with a space is a cron expression checked at the current time (a text that does not
// parse is never due and leaves *state alone); any other text is a period in milliseconds (its
// leading decimal integer; seconds with cron_param_period_in_seconds) checked on the monotonic
// clock without flags.
int cron_check(const char *text, uint64_t *state);

// ---- Calendar file ----

// Remembers the calendar path (not copied: the caller keeps it alive; null = no calendar) and
// forgets when the file was last looked at.
void cron_init(const char *file_name);
// Frees the decoded calendar.
void cron_free();
// Reads the calendar file: at most CRON_CALENDAR_TEXT_MAX characters, two hexadecimal digits a
// byte (any other character counts as 0; an odd last character is dropped). A file that cannot
// be opened or is empty leaves the previous calendar in place.
void read_calendar();
