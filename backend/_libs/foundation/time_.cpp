#include "time_.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "time_internal.h"

time_correction_rec time_correction = {0, 0};
uint64_t time_correction_counter = 0;
int64_t time_correction_origin = 0;
int64_t time_startval = 0;

namespace {

constexpr char kFile[] = "./time_correction.dat";
constexpr int64_t kMaxZoneDelta = 86400;

// What the last reload check saw of the file. A rewrite within one second leaves the whole
// seconds of the modification time equal, and a replacement by rename may even keep the same
// nanoseconds on a coarse file-system clock, so the identity of the file counts as well.
struct FileSeen {
    bool present = false;
    int64_t mtime_s = 0;
    int64_t mtime_ns = 0;
    int64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileSeen &) const = default;
};

FileSeen seen;
// Second of the coarse monotonic clock of the last check; -1 lets the next check through.
int64_t last_check_s = -1;
struct tm local_tm;
bool uptime_started = false;
uint64_t uptime_origin = 0;

int64_t coarse_second() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec;
}

uint64_t clock_us(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

FileSeen look_at_file() {
    FileSeen now;
    struct stat st;
    if (stat(kFile, &st) != 0) return now;
    now.present = true;
    now.mtime_s = st.st_mtim.tv_sec;
    now.mtime_ns = st.st_mtim.tv_nsec;
    now.size = st.st_size;
    now.dev = st.st_dev;
    now.ino = st.st_ino;
    return now;
}

void reload_check() {
    const int64_t second = time_coarse_second();
    if (second == last_check_s) return;
    last_check_s = second;
    FileSeen now = look_at_file();
    if (now == seen) return;
    seen = now;
    time_correction = {0, 0};
    time_load_correction();
}

// Other processes read the file at any moment, so it is never rewritten in place: a reader
// sees either the old 16 bytes or the new ones. Failures leave the old file and are not
// reported, as a clock must keep running on the value in memory.
void write_file() {
    file_replace(kFile, &time_correction, sizeof time_correction);
}

// Appends the scan of fmt to out (when out is not null) with the millisecond marker replaced,
// and returns whether fmt holds that marker as a conversion. "%%" is a literal percent sign and
// never the start of a conversion.
bool replace_marker(const char *fmt, char marker, const char *digits, char *out) {
    bool found = false;
    for (const char *p = fmt; *p; ++p) {
        if (p[0] == '%' && p[1] == marker) {
            found = true;
            if (out) out = stpcpy(out, digits);
            ++p;
            continue;
        }
        if (out) *out++ = *p;
        if (p[0] == '%' && p[1] == '%') {
            if (out) *out++ = '%';
            ++p;
        }
    }
    if (out) *out = '\0';
    return found;
}

uint64_t magnitude(int64_t v) {
    return v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

}  // namespace

int64_t (*time_coarse_second)() = coarse_second;

void time_load_correction() {
    ++time_correction_counter;
    unsigned char buf[sizeof time_correction] = {};
    if (file_read_block(kFile, 0, buf, sizeof buf) < 0) return;
    memcpy(&time_correction, buf, sizeof buf);
    if (time_correction.zone_delta < -kMaxZoneDelta || time_correction.zone_delta > kMaxZoneDelta)
        time_correction.zone_delta = 0;
}

void time_open_check_gate() {
    last_check_s = -1;
}

uint64_t time_clock() {
    return clock_us(CLOCK_MONOTONIC_RAW) / 1000u;
}

uint64_t time_uptime() {
    uint64_t now = time_clock();
    if (!uptime_started) {
        uptime_started = true;
        uptime_origin = now;
    }
    return now - uptime_origin;
}

uint64_t time_real() {
    return clock_us(CLOCK_REALTIME);
}
uint64_t time_ms_real() {
    return time_real() / 1000u;
}

uint64_t time_us() {
    reload_check();
    return clock_us(CLOCK_REALTIME) + static_cast<uint64_t>(time_correction.correction) * 1000u;
}

uint64_t time_ms() {
    return time_us() / 1000u;
}
uint64_t time_stamp() {
    return time_us() / 1000000u;
}
uint64_t time_s() {
    return time_us() / 1000000u;
}
void time_global_check() {
    reload_check();
}

int32_t time_get_system_zone() {
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

int32_t time_zone_offset() {
    reload_check();
    return static_cast<int32_t>(time_get_system_zone() + time_correction.zone_delta);
}

struct tm *time_local(time_t t) {
    reload_check();
    if (t == 0) t = static_cast<time_t>(time_stamp());
    // A time beyond what the system can break down gives a zeroed record rather than the
    // previous call's.
    if (__builtin_add_overflow(t, time_correction.zone_delta, &t) || !localtime_r(&t, &local_tm))
        memset(&local_tm, 0, sizeof local_tm);
    return &local_tm;
}

void time_time(time_t t, time_fields *fields) {
    const struct tm *tm = time_local(t);
    fields->year = static_cast<uint16_t>(tm->tm_year + 1900);
    fields->month = static_cast<uint8_t>(tm->tm_mon + 1);
    fields->day = static_cast<uint8_t>(tm->tm_mday);
    fields->wday = static_cast<uint8_t>(tm->tm_wday == 0 ? 7 : tm->tm_wday);
    fields->yday = static_cast<uint16_t>(tm->tm_yday);
    fields->hour = static_cast<uint8_t>(tm->tm_hour);
    fields->minute = static_cast<uint8_t>(tm->tm_min);
    fields->second = static_cast<uint8_t>(tm->tm_sec);
    fields->zone = static_cast<int16_t>(tm->tm_gmtoff + time_correction.zone_delta);
}

void time_correct(int64_t delta_ms) {
    // Unsigned addition: a correction read from a damaged file must not make this undefined.
    time_correction.correction = static_cast<int64_t>(
        static_cast<uint64_t>(time_correction.correction) + static_cast<uint64_t>(delta_ms));
    write_file();
}

void time_set_zone(int32_t zone_s) {
    time_load_correction();
    time_correction.zone_delta = static_cast<int64_t>(zone_s) - time_get_system_zone();
    write_file();
}

int time_reset_correction() {
    time_correction = {0, 0};
    return remove(kFile);
}

int64_t time_correction_start() {
    time_correction_origin = static_cast<int64_t>(time_ms());
    return time_correction_origin;
}

int64_t time_correction_complete(int64_t remote_ms) {
    // The answer comes from a peer and may hold anything: wrapping arithmetic keeps every value
    // defined.
    const auto origin = static_cast<uint64_t>(time_correction_origin);
    const auto half = static_cast<int64_t>(time_ms() - origin) / 2;
    const auto delta = static_cast<int64_t>(static_cast<uint64_t>(remote_ms) - origin -
                                            static_cast<uint64_t>(half));
    if (magnitude(delta) <= magnitude(half)) return 0;
    time_correct(delta);
    return delta;
}

size_t time_to_str(char *buf, size_t size, int64_t t, const char *format) {
    if (!format) format = "%b %d %H:%M:%S.%F";
    if (t == 0) t = static_cast<int64_t>(time_ms());
    unsigned ms = 0;
    if (t > (int64_t{1} << 32)) {
        ms = static_cast<unsigned>(t % 1000);
        t /= 1000;
    }

    char digits[4];
    char marker = 'f';
    if (replace_marker(format, 'f', "", nullptr)) {
        snprintf(digits, sizeof digits, "%u", ms);
    } else {
        marker = 'F';
        snprintf(digits, sizeof digits, "%03u", ms);
    }
    // Each two-byte marker grows to at most three digits.
    size_t len = strlen(format);
    char *fmt = static_cast<char *>(malloc(len + len / 2 + 1));
    if (fmt) replace_marker(format, marker, digits, fmt);

    size_t n =
        size ? strftime(buf, size, fmt ? fmt : format, time_local(static_cast<time_t>(t))) : 0;
    if (n == 0 && size) buf[0] = '\0';
    free(fmt);
    return n;
}

int64_t time_from_iso8601(const char *text) {
    if (!text) return 0;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // A text that stops early still counts: the fields read so far stay, the rest are 0.
    strptime(text, "%FT%T%z", &tm);
    return static_cast<int64_t>(timegm(&tm));
}

int64_t time_from_ymdhms(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<int64_t>(timegm(&tm));
}

int64_t time_start() {
    printf("================== timer start ===================\n");
    time_startval = static_cast<int64_t>(time_clock());
    return time_startval;
}

double time_end() {
    double s = static_cast<double>(static_cast<int64_t>(time_clock()) - time_startval) / 1000.0;
    printf("================== %.3f s ===================\n", s);
    return s;
}
