// Gates and the work calendar.
#include "cron.h"

#include <cstdlib>
#include <cstring>

#include "file.h"
#include "str.h"
#include "time_.h"

// Only cron_check reads this; cron_check_period itself always takes milliseconds.
uint8_t cron_param_period_in_seconds = 0;

const char *calendar_filename = nullptr;
uint8_t *calendar_data = nullptr;
int32_t calendar_size = 0;
// Compared with the low 32 bits of file_modified. Starting at 0 lets the first look read any file
// whose time is not 0.
int32_t calendar_filemodified = 0;

namespace {

// Monotonic milliseconds of the last look at the calendar file.
uint64_t last = 0;
// While false, the next check_calendar_file looks at the file however little time has passed;
// cron_init clears it.
bool looked = false;

// How often the cron gate looks whether the calendar file changed.
constexpr uint64_t kCalendarCheckMs = 10000;

// Any other character decodes as 0, so bad text still yields bytes: "zz" gives 0x00.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Only a changed modification time causes a re-read. The time is stored before reading, so a
// failed read is not retried until the file changes again.
void check_calendar_file() {
    if (!calendar_filename) return;
    const uint64_t now = time_clock();
    // With last 5000 and now 14999, 9999 < 10000 and the file is not looked at.
    if (looked && now - last < kCalendarCheckMs) return;
    looked = true;
    last = now;
    const int32_t modified = static_cast<int32_t>(file_modified(calendar_filename));
    if (modified == calendar_filemodified) return;
    calendar_filemodified = modified;
    read_calendar();
}

// period must not be 0; cron_check_period clears rand_phase for period 0, so it never calls this
// with 0.
uint64_t random_below(uint64_t period) {
    return static_cast<uint64_t>(rand()) % period;
}

}  // namespace

int get_calendar_weekdaytype(const uint8_t *calendar, int32_t size, const struct tm *date) {
    if (!calendar)
        return date->tm_wday == 0 || date->tm_wday == 6 ? CRON_DAY_OFF : CRON_DAY_WORKING;
    // Only whole records count: a cut last record would send the bitmap read past the block.
    for (int32_t at = 0; at + CRON_CALENDAR_YEAR_SIZE <= size; at += CRON_CALENDAR_YEAR_SIZE) {
        // tm_year counts from 1900 and the record from 2000: 2024 has tm_year 124 and record byte
        // 24. Years before 2000 give a negative number and match no record.
        if (calendar[at] != date->tm_year + 1900 - 2000) continue;
        const int d = date->tm_yday;
        // For tm_yday 40 this reads bit 0 of byte 7. The largest yday, 365, reads byte 47, the
        // last of a record.
        return (calendar[at + 2 + d / 8] >> (d % 8)) & 1 ? CRON_DAY_OFF : CRON_DAY_WORKING;
    }
    return CRON_DAY_UNKNOWN;
}

void read_calendar() {
    char text[CRON_CALENDAR_TEXT_MAX + 1];
    const int64_t n = file_read_block(calendar_filename, 0, text, CRON_CALENDAR_TEXT_MAX);
    if (n <= 0) return;
    text[n] = '\0';
    // strlen stops at a NUL byte inside the file. Integer halving drops an odd last digit, so 7
    // characters give 3 bytes.
    const int32_t size = static_cast<int32_t>(strlen(text) / 2);
    uint8_t *data = size > 0 ? static_cast<uint8_t *>(malloc(size)) : nullptr;
    // When allocation fails, the previous calendar stays.
    if (size > 0 && !data) return;
    for (int32_t i = 0; i < size; i++)
        data[i] = static_cast<uint8_t>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
    // The old block is freed only after the new one is decoded. cron_check_cron copies
    // calendar_data into the expression before each search.
    free(calendar_data);
    calendar_data = data;
    calendar_size = size;
}

// The decoded calendar is kept. Zeroing the modification time and `looked` makes the next cron
// gate check look at the file at once.
void cron_init(const char *file_name) {
    calendar_filename = file_name;
    calendar_filemodified = 0;
    looked = false;
    last = 0;
}

// The path and stored modification time stay, so the file is read again only once its time
// changes.
void cron_free() {
    free(calendar_data);
    calendar_data = nullptr;
    calendar_size = 0;
}

int cron_check_cron(uint64_t now, cron_expr *expr, uint64_t *state) {
    if (now == 0) now = time_ms();
    const int64_t offset = time_zone_offset();
    // The zone offset is added so that the UTC search matches local wall time: now 1,000,000,500
    // ms with offset 3600 gives 1,003,600.
    const int64_t local = static_cast<int64_t>(now / 1000) + offset;
    int64_t next = expr->cached_next;
    // Within the same local second the cached result is reused, and the calendar is not looked at.
    if (local != expr->cached_input) {
        check_calendar_file();
        expr->calendar = calendar_data;
        expr->calendar_size = static_cast<uint16_t>(calendar_size);
        expr->lookahead_years = 1;
        next = cron_next(expr, local);
    }
    if (next <= 0) return 0;
    // The offset is removed again: next 1,003,620 with offset 3600 gives 1,000,020,000 ms UTC.
    const uint64_t due = static_cast<uint64_t>(next * 1000 - offset * 1000);
    // An occurrence already recorded, or one behind it after the clock went back, is not due.
    if (due <= *state) return 0;
    const uint64_t before = *state;
    *state = due;
    // When the state was 0, this check only records the occurrence.
    return before != 0;
}

int cron_check_period(uint64_t now, uint64_t period, uint8_t rand_phase, uint8_t align,
                      uint64_t *state) {
    if (now == 0) now = time_clock();
    // A period of 0 has no phase and no multiples: it is due at every check.
    if (period == 0) rand_phase = align = 0;
    // Without a phase the first check is due at once.
    if (*state == 0) *state = rand_phase ? now + random_below(period) : now;
    if (now < *state) return 0;
    if (rand_phase) {
        *state += period;
        // Period 1000, state 5000, now 7500: 6000 is still passed, so the next time becomes 8500
        // plus 0-999.
        if (now >= *state) *state = now + period + random_below(period);
    } else if (align) {
        *state = (now / period + 1) * period;
    } else {
        *state += period;
    }
    return 1;
}

// The expression is parsed again on every call, so each call runs a full search.
int cron_check(const char *text, uint64_t *state) {
    if (text && strchr(text, ' ')) {
        cron_expr expr;
        if (cron_parse_cron(text, &expr) != 0) return 0;
        return cron_check_cron(0, &expr, state);
    }
    uint64_t period = static_cast<uint64_t>(str_to_int(text));
    // A text of "5" becomes 5000 ms here.
    if (cron_param_period_in_seconds) period *= 1000;
    return cron_check_period(0, period, 0, 0, state);
}
