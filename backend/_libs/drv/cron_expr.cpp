// Parser and searches of cron expressions.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cron.h"
#include "str.h"

namespace {

// ---- Bit sets ----

int bit_get(const uint8_t *bits, int i) {
    return i < 0 ? 0 : (bits[i / 8] >> (i % 8)) & 1;
}
void bit_set(uint8_t *bits, int i) {
    bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}
void bit_clear(uint8_t *bits, int i) {
    bits[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}

// The first set bit from `from` up to max - 1, or -1.
int next_bit(const uint8_t *bits, int max, int from) {
    for (int i = from; i < max; i++)
        if (bit_get(bits, i)) return i;
    return -1;
}

// The last set bit from `from` down to 0, or -1.
int prev_bit(const uint8_t *bits, int from) {
    for (int i = from; i >= 0; i--)
        if (bit_get(bits, i)) return i;
    return -1;
}

// ---- Parsing ----

constexpr const char *DAYS_ARR[] = {"SUN", "MON", "TUE", "WED", "THU",
                                    "FRI", "SAT", "SAT", "WD",  "HD"};
constexpr const char *MONTHS_ARR[] = {"FOO", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Texts longer than this give no parts at all.
constexpr size_t kSplitMax = 255;

// The runs between delimiter characters, with white space removed from inside them; empty runs
// are dropped.
std::vector<std::string> split_str(const std::string &text, char delim) {
    std::vector<std::string> parts;
    if (text.size() > kSplitMax) return parts;
    std::string cur;
    for (char c : text) {
        if (c == delim) {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else if (!isspace(static_cast<unsigned char>(c))) {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// A whole text read as a decimal integer that is not negative and fits an int.
bool parse_uint(const std::string &text, int *out) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// "*", "a-b" or a single number, checked against [min, max).
const char *get_range(const std::string &field, int min, int max, int *from, int *to) {
    if (field == "*") {
        *from = min;
        *to = max - 1;
    } else if (field.find('-') == std::string::npos) {
        if (!parse_uint(field, from)) return "Unsigned integer parse error 1";
        *to = *from;
    } else {
        const auto parts = split_str(field, '-');
        if (parts.size() != 2) return "Specified range requires two fields";
        if (!parse_uint(parts[0], from)) return "Unsigned integer parse error 2";
        if (!parse_uint(parts[1], to)) return "Unsigned integer parse error 3";
    }
    if (*from >= max || *to >= max) return "Specified range exceeds maximum";
    if (*from < min || *to < min) return "Specified range is less than minimum";
    if (*to < *from) return "Specified range start exceeds range end";
    return nullptr;
}

// Sets the bits of one field: comma-separated ranges, each optionally with a "/step".
const char *set_number_hits(const std::string &value, uint8_t *target, int min, int max) {
    const auto fields = split_str(value, ',');
    if (fields.empty()) return "Comma split error";
    for (const auto &f : fields) {
        int from = 0, to = 0;
        if (f.find('/') == std::string::npos) {
            if (const char *err = get_range(f, min, max, &from, &to)) return err;
            for (int i = from; i <= to; i++) bit_set(target, i);
            continue;
        }
        const auto split = split_str(f, '/');
        if (split.size() != 2) return "Incrementer must have two fields";
        if (const char *err = get_range(split[0], min, max, &from, &to)) return err;
        if (split[0].find('-') == std::string::npos) to = max - 1;
        int step = 0;
        if (!parse_uint(split[1], &step)) return "Unsigned integer parse error 4";
        if (step == 0) return "Incrementer may not be zero";
        for (int i = from; i <= to; i += step) bit_set(target, i);
    }
    return nullptr;
}

// Upper-cases the field and replaces every name of the table by its index, in table order.
bool replace_names(std::string *field, const char *const *names, int count) {
    for (char &c : *field) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i < count; i++) {
        char *r = str_replace(field->c_str(), names[i], std::to_string(i).c_str());
        if (!r) return false;
        *field = r;
        free(r);
    }
    return true;
}

const char *parse_fields(const char *text, cron_expr *expr) {
    const auto fields = split_str(text, ' ');
    if (fields.size() != 6) return "Invalid number of fields, expression must consist of 6 fields";
    *expr = cron_expr{};
    if (const char *err = set_number_hits(fields[0], expr->seconds, 0, 60)) return err;
    if (const char *err = set_number_hits(fields[1], expr->minutes, 0, 60)) return err;
    if (const char *err = set_number_hits(fields[2], expr->hours, 0, 24)) return err;
    const std::string dom = fields[3] == "?" ? "*" : fields[3];
    if (const char *err = set_number_hits(dom, expr->days_of_month, 1, 32)) return err;

    std::string months = fields[4];
    if (!replace_names(&months, MONTHS_ARR, 13)) return "Invalid month format";
    uint8_t month_bits[2] = {0, 0};
    if (const char *err = set_number_hits(months, month_bits, 1, 13)) return err;
    for (int i = 1; i <= 12; i++)
        if (bit_get(month_bits, i)) bit_set(expr->months, i - 1);

    std::string days = fields[5] == "?" ? "*" : fields[5];
    if (!replace_names(&days, DAYS_ARR, 10)) return "Invalid day format";
    if (const char *err = set_number_hits(days, expr->days_of_week, 0, 10)) return err;
    if (bit_get(expr->days_of_week, 7)) {
        bit_clear(expr->days_of_week, 7);
        bit_set(expr->days_of_week, 0);
    }
    return nullptr;
}

// ---- Searches ----

// The date fields a search moves, lowest first.
enum Field { SECOND, MINUTE, HOUR, DAY, MONTH, YEAR };

int &field_ref(struct tm &d, Field f) {
    switch (f) {
        case SECOND:
            return d.tm_sec;
        case MINUTE:
            return d.tm_min;
        case HOUR:
            return d.tm_hour;
        case DAY:
            return d.tm_mday;
        case MONTH:
            return d.tm_mon;
        default:
            return d.tm_year;
    }
}

int days_in_month(int mon, int year) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int y = year + 1900;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return mon == 1 && leap ? 29 : days[mon];
}

// Every field below f at its first value (forward) or its last value within the date's month
// (backward). Resetting all lower fields, not only those that matched so far, keeps a moved field
// from carrying a stale lower value into the next round, and the day is reset before the date is
// normalised so that a day past the end of a shorter month cannot push the month on.
void reset_below(struct tm &d, Field f, bool forward) {
    if (f > SECOND) d.tm_sec = forward ? 0 : 59;
    if (f > MINUTE) d.tm_min = forward ? 0 : 59;
    if (f > HOUR) d.tm_hour = forward ? 0 : 23;
    if (f > DAY) d.tm_mday = forward ? 1 : days_in_month(d.tm_mon, d.tm_year);
}

bool normalise(struct tm &d) {
    d.tm_isdst = 0;
    errno = 0;
    return cron_mktime(&d) != -1 || errno == 0;
}

// Moves field f to its first allowed value at or after the current one, carrying into the next
// field when there is none. Returns 1 when the date changed, 0 when it did not, -1 on failure.
int find_next(const uint8_t *bits, int max, struct tm &d, Field f, int min) {
    int &v = field_ref(d, f);
    int nv = next_bit(bits, max, v);
    if (nv == v) return 0;
    if (nv < 0) {
        field_ref(d, static_cast<Field>(f + 1)) += 1;
        nv = next_bit(bits, max, min);
        if (nv < 0) return -1;
    }
    v = nv;
    reset_below(d, f, true);
    return normalise(d) ? 1 : -1;
}

// The mirror of find_next: the last allowed value at or before the current one, borrowing from
// the next field when there is none.
int find_prev(const uint8_t *bits, int max, struct tm &d, Field f) {
    int &v = field_ref(d, f);
    int nv = prev_bit(bits, v);
    if (nv == v) return 0;
    if (nv < 0) {
        field_ref(d, static_cast<Field>(f + 1)) -= 1;
        nv = prev_bit(bits, max - 1);
        if (nv < 0) return -1;
    }
    v = nv;
    reset_below(d, f, false);
    return normalise(d) ? 1 : -1;
}

bool day_matches(const cron_expr *e, const struct tm &d, bool with_calendar) {
    if (!bit_get(e->days_of_month, d.tm_mday)) return false;
    if (bit_get(e->days_of_week, d.tm_wday)) return true;
    if (!with_calendar) return false;
    const int type = get_calendar_weekdaytype(e->calendar, e->calendar_size, &d);
    return (type == CRON_DAY_WORKING && bit_get(e->days_of_week, 8)) ||
           (type == CRON_DAY_OFF && bit_get(e->days_of_week, 9));
}

// Moves the day one at a time (at most 366 times) until it matches. 1 when it moved, 0 when it
// did not, -1 on failure.
int find_day(const cron_expr *e, struct tm &d, bool forward) {
    int moved = 0;
    for (int n = 0; n < 366 && !day_matches(e, d, forward); n++) {
        d.tm_mday += forward ? 1 : -1;
        reset_below(d, DAY, forward);
        if (!normalise(d)) return -1;
        moved = 1;
    }
    return moved;
}

// Searches from the date (inclusive) in one direction; the date ends on the match.
bool search(const cron_expr *e, struct tm &d, int start_year, bool forward) {
    for (;;) {
        // Backwards there is no look-ahead; the five years of the month step also bound a day
        // field that no day can match, which would otherwise walk back without end.
        if (forward ? d.tm_year - start_year > e->lookahead_years : start_year - d.tm_year >= 5)
            return false;
        const int r_sec = forward ? find_next(e->seconds, 60, d, SECOND, 0)
                                  : find_prev(e->seconds, 60, d, SECOND);
        if (r_sec < 0) return false;
        const int r_min = forward ? find_next(e->minutes, 60, d, MINUTE, 0)
                                  : find_prev(e->minutes, 60, d, MINUTE);
        if (r_min < 0) return false;
        if (r_min) continue;
        const int r_hour =
            forward ? find_next(e->hours, 24, d, HOUR, 0) : find_prev(e->hours, 24, d, HOUR);
        if (r_hour < 0) return false;
        if (r_hour) continue;
        const int r_day = find_day(e, d, forward);
        if (r_day < 0) return false;
        if (r_day) continue;
        const int r_mon =
            forward ? find_next(e->months, 12, d, MONTH, 0) : find_prev(e->months, 12, d, MONTH);
        if (r_mon < 0) return false;
        if (!r_mon) return true;
        const int years = forward ? d.tm_year - start_year : start_year - d.tm_year;
        if (years >= 5) return false;
    }
}

int64_t search_from(const cron_expr *e, int64_t t, bool forward) {
    struct tm d {};
    if (!cron_time(&t, &d)) return -1;
    if (!search(e, d, d.tm_year, forward)) return -1;
    int64_t found = cron_mktime(&d);
    if (found != t) return found;
    const int64_t step = forward ? t + 1 : t - 1;
    if (!cron_time(&step, &d)) return -1;
    if (!search(e, d, d.tm_year, forward)) return -1;
    return cron_mktime(&d);
}

}  // namespace

void cron_parse_expr(const char *text, cron_expr *expr, const char **error) {
    const char *err = nullptr;
    if (!text) {
        err = "Invalid NULL expression";
    } else if (!expr) {
        err = "Invalid NULL target";
    } else {
        err = parse_fields(text, expr);
    }
    if (error) *error = err;
}

int cron_parse_cron(const char *text, cron_expr *expr) {
    int spaces = 0;
    for (const char *p = text; *p; p++) spaces += *p == ' ';
    std::string full = text;
    if (spaces + 1 == 5) full = ("0 " + full).substr(0, 255);
    *expr = cron_expr{};
    const char *err = nullptr;
    cron_parse_expr(full.c_str(), expr, &err);
    return err ? -1 : 0;
}

int64_t cron_next(cron_expr *expr, int64_t t) {
    if (t == expr->cached_input) return expr->cached_next;
    const int64_t r = search_from(expr, t, true);
    expr->cached_input = t;
    expr->cached_next = r;
    return r;
}

int64_t cron_prev(cron_expr *expr, int64_t t) {
    return search_from(expr, t, false);
}

struct tm *cron_time(const int64_t *t, struct tm *out) {
    const time_t tt = static_cast<time_t>(*t);
    return gmtime_r(&tt, out);
}

int64_t cron_mktime(struct tm *date) {
    return static_cast<int64_t>(timegm(date));
}

struct tm *cron_time_local(const int64_t *t, struct tm *out) {
    const time_t tt = static_cast<time_t>(*t);
    return localtime_r(&tt, out);
}

int64_t cron_mktime_local(struct tm *date) {
    date->tm_isdst = -1;
    return static_cast<int64_t>(mktime(date));
}
