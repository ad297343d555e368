// time_: the clocks every service process reads. A raw monotonic clock for intervals and
// time-outs, the plain system wall clock, and a corrected wall clock: the system clock plus a
// stored correction, with local times shifted by a stored zone delta. Both values live in
// "./time_correction.dat" in the working directory, so that every process started there follows
// one administrator's setting; a changed file is noticed within about a second.
// Also time formatting and parsing and a stopwatch for diagnostics.
// Built for one thread: the reload state and the static results are unguarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- State ----

// The process-wide correction, and at the same time the exact image of the correction file:
// 16 bytes, both numbers signed and in host byte order, no header. Both start at 0.
struct time_correction_rec {
    int64_t correction;  // milliseconds added to the system clock
    int64_t zone_delta;  // seconds added to the system's offset from UTC
};
static_assert(sizeof(time_correction_rec) == 16, "the correction file holds exactly 16 bytes");

extern time_correction_rec time_correction;
// Counts every attempt to load the correction file; compare two readings to notice a reload.
extern uint64_t time_correction_counter;
// Corrected milliseconds at which the current time exchange began (time_correction_start).
extern int64_t time_correction_origin;
// Monotonic milliseconds at the last time_start.
extern int64_t time_startval;

// Broken-down local time, filled by time_time.
struct time_fields {
    uint16_t year;   // four digits
    uint8_t month;   // 1 to 12
    uint8_t day;     // day of month, 1 to 31
    uint8_t wday;    // 1 Monday to 7 Sunday
    uint16_t yday;   // 0 for 1 January
    uint8_t hour;    // 0 to 23
    uint8_t minute;  // 0 to 59
    uint8_t second;  // 0 to 60
    int16_t zone;    // effective offset from UTC in seconds, modulo 65 536
};

// ---- Clocks ----

// Milliseconds of the raw monotonic clock (CLOCK_MONOTONIC_RAW). Never corrected: use it for
// intervals and time-outs.
uint64_t time_clock();
// Milliseconds since the first call of this function in the process; the first call returns 0.
uint64_t time_uptime();
// The system wall clock, uncorrected: microseconds and milliseconds since 1970.
uint64_t time_real();
uint64_t time_ms_real();
// The corrected wall clock: microseconds, milliseconds, and (time_stamp, time_s) seconds since
// 1970. Each first runs the reload check of the correction file. Arithmetic is unsigned and
// wraps, so no stored correction can make these readings undefined.
uint64_t time_us();
uint64_t time_ms();
uint64_t time_stamp();
uint64_t time_s();
// Runs the reload check alone: at most one look at the file per second of the coarse monotonic
// clock; a file that changed in any way (modification time to the nanosecond, size, or a new
// file put in its place) is loaded again, and a deleted one brings both values back to 0.
void time_global_check();

// ---- Zone and local time ----

// The system's current offset from UTC in seconds, without the zone delta.
int32_t time_get_system_zone();
// The system's current offset plus the zone delta, in seconds (after the reload check).
int32_t time_zone_offset();
// The system's local time of t + zone delta, where t 0 means now (time_stamp). Returns one
// static record, overwritten by the next call; its tm_gmtoff is the system offset, without the
// delta. Runs the reload check.
struct tm *time_local(time_t t);
// time_local(t) copied into *fields; Sunday is 7 and the zone field includes the zone delta.
void time_time(time_t t, time_fields *fields);

// ---- Correction ----

// Adds delta_ms to the correction and writes the file. To set the clock to a wanted time:
// delta = wanted - time_ms(). A failed write is not reported: the new value holds in memory
// until the file changes.
void time_correct(int64_t delta_ms);
// Makes time_zone_offset answer zone_s from now on: loads the file first (keeping another
// process's correction), stores zone_s minus the system offset as the delta and writes the file.
void time_set_zone(int32_t zone_s);
// Sets both values to 0 and removes the file; returns remove()'s result (0, or -1 with errno).
int time_reset_correction();
// Stores time_ms() in time_correction_origin and returns it; call before asking a reference
// clock for its time.
int64_t time_correction_start();
// With the reference's answer remote_ms: delta = remote_ms - origin - half the exchange time is
// the difference of the two clocks at the middle of the exchange. When |delta| exceeds half the
// exchange time the correction is changed by delta (file written) and delta is returned; else
// nothing changes and 0 is returned.
int64_t time_correction_complete(int64_t remote_ms);

// ---- Formatting and parsing ----

// strftime of the local time t (zone delta applied) into buf of size bytes. format null means
// "%b %d %H:%M:%S.%F". t 0 means time_ms(); a t above 2^32 is milliseconds, any other t whole
// seconds. The millisecond part goes in through one marker: when the format has a "%f", each
// "%f" becomes the number without leading zeros; otherwise each "%F" becomes three digits (so
// with a "%f" present, "%F" keeps strftime's meaning). "%%" stays a literal percent sign.
// Returns the length written, or 0 with buf "" (when size > 0) when the text does not fit.
size_t time_to_str(char *buf, size_t size, int64_t t, const char *format);
// Unix seconds of an ISO 8601 text read with "%FT%T%z" as UTC, 0 for a null text. A zone
// designator is read and not applied; a text that stops early leaves the later fields 0.
int64_t time_from_iso8601(const char *text);
// Unix seconds of the fields taken as UTC (year with century, month 1 to 12). Fields out of
// range carry over as in timegm.
int64_t time_from_ymdhms(int year, int month, int day, int hour, int minute, int second);

// ---- Diagnostics ----

// Prints a start line on standard output and stores time_clock() in time_startval.
int64_t time_start();
// Prints and returns the seconds since time_start.
double time_end();
