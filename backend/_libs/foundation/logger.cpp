#include "logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cpu.h"
#include "file.h"
#include "str.h"
#include "time_.h"

namespace {

constexpr int32_t kDefaultMaxLine = 256;
constexpr int32_t kBufferSlack = 128;
// Room kept free behind the formatted message: the line end and the "..." of a cut.
constexpr int32_t kFormatReserve = 26;
constexpr int32_t kShortCut = 7;       // "May 17 " in front of the clock time
constexpr int32_t kShortSkip = 6;      // first characters of the message
constexpr int32_t kShortStamp = 13;    // "09:03:41.123 " that stays in front
constexpr int32_t kShortMinimum = 25;  // a shorter text is echoed whole
static_assert(kShortCut + kShortStamp == LOGGER_STAMP_LEN);
constexpr mode_t kFileMode = 0600;
constexpr uint32_t kDirMode = 0750;

// Files begun within one second after the first: their numbers keep three digits, so that the
// names sort in the order the files were begun.
constexpr uint32_t kMaxSeq = 999;

// Room for held lines: a turn's lines in one write, and a bound on what a crash can take.
constexpr int32_t kHeldBytes = 64 * 1024;

// Room for console lines that standard output has not taken yet.
constexpr size_t kConsoleBytes = 256 * 1024;
// How long the last handle's stop waits for standard output to take what is left.
constexpr int kConsoleStopWaitMs = 1000;

constexpr char kFileStamp[] = "%Y_%m_%d_%H_%M_%S";
constexpr char kLineStamp[] = "%b %d %H:%M:%S";
constexpr size_t kLineStampLen = 15;

// One pass over the handle's files in directory order. file_enum_file has no context argument,
// so the pass in progress is reached through a per-thread pointer; handles guarded by their own
// mutexes may rotate on several threads at once.
struct Scan {
    enum Pick { none, newest, oldest, all };
    const char *prefix = nullptr;
    size_t prefix_len = 0;
    Pick pick = none;
    // The open file, which a removal must never pick.
    bool skip_current = false;
    dev_t current_dev = 0;
    ino_t current_ino = 0;
    int32_t count = 0;
    bool found = false;
    int64_t mtime_ns = 0;
    std::string path;
    // With `all`: every file but the open one, in directory order.
    struct File {
        int64_t mtime_ns;
        std::string path;
    };
    std::vector<File> files;
};
thread_local Scan *active_scan = nullptr;

// Only names this handle makes are its own: the prefix, "_", a stamp of the file form, maybe "_"
// and the number within its second, ".txt". A bare prefix match would take "server_api_..." of a
// sibling for a file of "server", whose start would then continue it and whose rotation would
// delete it. The year may have any number of digits: files named while the clock was set far off
// are still counted, and removed by age like the others.
bool own_name(const char *name, const char *prefix, size_t prefix_len) {
    constexpr std::string_view rest = "_00_00_00_00_00";  // digits where the 0s are
    constexpr std::string_view ext = ".txt";
    std::string_view n(name);
    if (n.size() <= prefix_len + 1 + ext.size() ||
        n.compare(0, prefix_len, prefix, prefix_len) != 0 || n[prefix_len] != '_' ||
        !n.ends_with(ext))
        return false;
    n = n.substr(prefix_len + 1, n.size() - prefix_len - 1 - ext.size());
    const auto digits = [&n] {
        size_t k = 0;
        while (k < n.size() && isdigit(static_cast<unsigned char>(n[k]))) k++;
        n.remove_prefix(k);
        return k;
    };
    if (digits() == 0 || n.size() < rest.size()) return false;
    for (size_t i = 0; i < rest.size(); i++) {
        const char c = n[i];
        if (rest[i] == '_' ? c != '_' : !isdigit(static_cast<unsigned char>(c))) return false;
    }
    n.remove_prefix(rest.size());
    if (n.empty()) return true;
    if (n[0] != '_') return false;
    n.remove_prefix(1);
    return digits() > 0 && n.empty();
}

// Modification times are compared to the nanosecond: a busy handle begins several files within
// one second, and their order must still be the order in which they were written.
int64_t mtime_ns(const struct stat &st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int32_t scan_entry(const char *name, const char *path) {
    Scan &s = *active_scan;
    if (!own_name(name, s.prefix, s.prefix_len)) return 0;
    s.count++;
    if (s.pick == Scan::none) return 0;
    struct stat st;
    if (stat(path, &st) != 0) return 0;  // gone since it was listed
    if (s.skip_current && st.st_dev == s.current_dev && st.st_ino == s.current_ino) return 0;
    const int64_t mtime = mtime_ns(st);
    if (s.pick == Scan::all) {
        s.files.push_back({mtime, path});
        return 0;
    }
    // Strict comparisons keep the first of equal times in directory order.
    if (!s.found || (s.pick == Scan::newest ? mtime > s.mtime_ns : mtime < s.mtime_ns)) {
        s.found = true;
        s.mtime_ns = mtime;
        s.path = path;
    }
    return 0;
}

// Walks the handle's files; false when the handle has no directory or prefix to look for.
bool scan(const logger_handle *h, Scan &s) {
    if (!h || !h->dir || !h->prefix) return false;
    s.prefix = h->prefix;
    s.prefix_len = strlen(h->prefix);
    Scan *outer = active_scan;
    active_scan = &s;
    file_enum_file(h->dir, scan_entry);
    active_scan = outer;
    return true;
}

// Marks the open file as the one a removal must pass over.
void skip_open_file(const logger_handle *h, Scan &s) {
    struct stat st;
    if (h->fd >= 0 && fstat(h->fd, &st) == 0) {
        s.skip_current = true;
        s.current_dev = st.st_dev;
        s.current_ino = st.st_ino;
    }
}

// snprintf into a LOGGER_PATH_MAX buffer; a path that would be cut is replaced by "", since a
// cut path names some other file.
void path_printf(char *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void path_printf(char *out, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out, LOGGER_PATH_MAX, format, ap);
    va_end(ap);
    if (n < 0 || n >= LOGGER_PATH_MAX) out[0] = '\0';
}

// The "%b %d %H:%M:%S" stamp of second t (corrected, shifted by the zone delta) into out, without
// a terminator. Made once a second: the lines of a second share it.
void line_stamp(char *out, time_t t) {
    thread_local time_t last = -1;
    thread_local int64_t last_delta = 0;
    thread_local char stamp[LOGGER_TIME_MAX];
    if (t != last || time_correction.zone_delta != last_delta) {
        const size_t n = logger_timetostr(stamp, t, 0);
        memset(stamp + n, ' ', kLineStampLen > n ? kLineStampLen - n : 0);
        last = t;
        last_delta = time_correction.zone_delta;
    }
    memcpy(out, stamp, kLineStampLen);
}

// The stamp of a line made now, "May 17 09:03:41.123 ": LOGGER_STAMP_LEN characters, no
// terminator. The time_ms it stamps.
uint64_t line_stamp_now(char *out) {
    const uint64_t t = time_ms();
    line_stamp(out, static_cast<time_t>(t / 1000));
    const auto ms = static_cast<unsigned>(t % 1000);
    char *after = out + kLineStampLen;
    after[0] = '.';
    after[1] = static_cast<char>('0' + ms / 100);
    after[2] = static_cast<char>('0' + ms / 10 % 10);
    after[3] = static_cast<char>('0' + ms % 10);
    after[4] = ' ';
    static_assert(kLineStampLen + 5 == LOGGER_STAMP_LEN);
    return t;
}

// Room for a line that counts dropped lines.
constexpr size_t kNoteBytes = LOGGER_STAMP_LEN + 128;

// Why lines were dropped, as their count says.
constexpr char kWriterDropped[] = "the log's writer did not take them";
constexpr char kConsoleDropped[] = "standard output did not take them";

// The stamped line "LOGGER: <count> lines dropped: <why>" into note (kNoteBytes); its length.
size_t dropped_note(char *note, uint64_t count, const char *why) {
    line_stamp_now(note);
    const int k =
        snprintf(note + LOGGER_STAMP_LEN, kNoteBytes - LOGGER_STAMP_LEN,
                 "LOGGER: %llu lines dropped: %s\r\n", static_cast<unsigned long long>(count), why);
    return LOGGER_STAMP_LEN + std::min(static_cast<size_t>(k), kNoteBytes - LOGGER_STAMP_LEN - 1);
}

// Standard output, as the console lines of every handle reach it. Whoever reads it may stall (a
// terminal paused with Ctrl-S, a log collector behind), and the loop that logs must not stall
// with it: lines are written without blocking, kept in a bounded buffer while the descriptor
// takes nothing, and dropped when they do not fit; the count of dropped lines is itself a line
// once there is room. The buffer is written again with every later line, at every flush (each
// loop turn) and, for a while, at the last handle's stop.
//
// O_NONBLOCK cannot be set on descriptor 1 itself: the flag belongs to the open file description,
// which the process shares with its parent (a shell's terminal, a supervisor's pipe), and they
// would find their own writes failing with EAGAIN. So a pipe or a terminal is opened again through
// /proc/self/fd/1, which gives a description of our own to the same pipe or device; a socket is
// written with MSG_DONTWAIT, which asks the same per call. A regular file (and anything else) is
// written through descriptor 1 as before: its writes do not wait for a reader, and opening it
// again would lose its O_APPEND position.
class ConsoleOut {
   public:
    // A handle started or stopped: the descriptor is chosen anew once no handle is started, so
    // that a process (or a test) that moves standard output meanwhile is followed.
    void start() {
        std::lock_guard<std::mutex> g(m_);
        users_++;
    }
    // Returns, at the last handle's stop, the count of the lines standard output never took
    // whole: those dropped since the last count it took, and those still waiting when the while
    // it is given runs out. They would vanish without a trace; the caller writes the count where
    // it can. 0 at any other stop.
    uint64_t stop() {
        std::lock_guard<std::mutex> g(m_);
        if (users_ > 0) users_--;
        if (!chosen_) return 0;
        drain();
        if (users_ > 0) return 0;
        // The last handle: what is left gets a while to go, then is lost.
        const uint64_t until = time_clock() + kConsoleStopWaitMs;
        while (!buf_.empty() && fd_ >= 0) {
            const uint64_t now = time_clock();
            if (now >= until) break;
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(until - now)) < 0 && errno != EINTR) break;
            drain();
        }
        // Each line end still waiting ends a line that did not get out whole.
        const uint64_t lost =
            dropped_ + static_cast<uint64_t>(std::count(buf_.begin(), buf_.end(), '\n'));
        // A reader that took everything else gets the count too, once, without a wait.
        if (buf_.empty() && note_dropped(0)) drain();
        reset();
        return lost;
    }
    // A line; written at once unless later, when the handle holds its lines for the turn's end.
    void put(const char *text, size_t n, bool later) {
        std::lock_guard<std::mutex> g(m_);
        choose();
        if (fd_ < 0) return;
        if (!fits(n)) drain();
        // The count goes in front of the next line that has room, so that it stands where the
        // lines were lost.
        if ((dropped_ > 0 && !note_dropped(n)) || !fits(n)) {
            dropped_++;
            return;
        }
        buf_.append(text, n);
        if (!later) drain();
        // Without a started handle nobody flushes or stops the console: a text written whole
        // leaves no choice behind, so that the next one follows standard output where it is then.
        if (users_ == 0 && buf_.empty()) reset();
    }
    void flush() {
        std::lock_guard<std::mutex> g(m_);
        if (!chosen_) return;
        drain();
        if (!note_dropped(0)) return;
        drain();
    }

   private:
    void choose() {
        if (chosen_) return;
        chosen_ = true;
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) != 0) return;
        fd_ = STDOUT_FILENO;
        if (S_ISSOCK(st.st_mode)) {
            socket_ = true;
        } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            // Without /proc the lines go through descriptor 1 and may wait for their reader.
            const int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                fd_ = fd;
                own_ = true;
            }
        }
    }
    void reset() {
        if (own_) close(fd_);
        fd_ = -1;
        chosen_ = own_ = socket_ = false;
        buf_.clear();
        buf_.shrink_to_fit();
        dropped_ = 0;
    }
    // A line of n bytes has room; a line longer than the whole buffer has it when nothing waits.
    bool fits(size_t n) const { return buf_.empty() || buf_.size() + n <= kConsoleBytes; }
    // Writes what the descriptor takes now. A descriptor that fails for good (its reader gone)
    // takes the waiting lines with it.
    void drain() {
        size_t done = 0;
        while (done < buf_.size()) {
            const char *p = buf_.data() + done;
            const size_t left = buf_.size() - done;
            const ssize_t w =
                socket_ ? send(fd_, p, left, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd_, p, left);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
            done = buf_.size();
        }
        buf_.erase(0, done);
    }
    // Puts the count of dropped lines in line, when it fits with the n bytes of a line to come;
    // whether it did.
    bool note_dropped(size_t n) {
        if (dropped_ == 0) return false;
        char note[kNoteBytes];
        const size_t len = dropped_note(note, dropped_, kConsoleDropped);
        if (!buf_.empty() && buf_.size() + len + n > kConsoleBytes) return false;
        buf_.append(note, len);
        dropped_ = 0;
        return true;
    }

    std::mutex m_;
    int users_ = 0;
    bool chosen_ = false;  // fd_ is chosen for the current users
    int fd_ = -1;          // -1: no standard output to write to
    bool own_ = false;     // fd_ is the description opened for the console, closed with it
    bool socket_ = false;
    std::string buf_;
    uint64_t dropped_ = 0;
};

// Never destroyed: a handle may still be flushed by an exit handler after static destructors.
ConsoleOut &console_out() {
    static ConsoleOut *out = new ConsoleOut;
    return *out;
}

// A new file to begin where the bytes of a writer's buffer reach `at`.
struct Rotation {
    size_t at;
    int64_t now;
    char stamp[LOGGER_TIME_MAX];
};

}  // namespace

// The writer thread of a handle with a queue, and what passes between it and the caller.
struct logger_writer {
    std::mutex m;
    std::condition_variable wake;  // lines handed, or the stop
    std::condition_variable idle;  // the thread has written what it took
    // Under m.
    std::string bytes;                // lines handed and not yet taken, in order
    std::vector<Rotation> rotations;  // where in bytes the files begin, in order
    bool busy = false;                // the thread writes what it took
    bool stopping = false;
    // Set by the thread, taken by the caller: the last rotation's file did not open, and the next
    // line begins one.
    std::atomic<bool> retry{false};
    // The caller's own. Lines are counted into staged without the mutex and handed to bytes in one
    // piece when the thread is woken, so that a line costs no lock.
    std::string staged;                      // lines counted and not yet handed, in order
    std::vector<Rotation> staged_rotations;  // where in staged the files begin, in order
    size_t queued = 0;      // bytes at the last hand-over: the thread only takes them away since
    uint64_t dropped = 0;   // lines the buffer had no room for since the last note
    bool pending = false;   // lines counted since the thread was last woken
    int64_t rot_stamp = 0;  // second of the last file begun, and its number: the caller's
    uint32_t rot_seq = 0;   // count of what the thread's last_stamp and last_seq will say
    // The thread's, read by the caller: whether a file is open for the lines to come.
    std::atomic<bool> file_open{false};
    pthread_t thread{};
};

namespace {

// Hands the staged lines and their rotations to the thread, behind what it has not taken yet,
// and learns how much that is.
void hand_over(logger_writer *w) {
    {
        std::lock_guard<std::mutex> g(w->m);
        const size_t at = w->bytes.size();
        for (Rotation r : w->staged_rotations) {
            r.at += at;
            w->rotations.push_back(r);
        }
        if (at == 0)
            w->bytes.swap(w->staged);
        else
            w->bytes.append(w->staged);
        w->queued = w->bytes.size();
    }
    w->staged.clear();
    w->staged_rotations.clear();
}

void wake_writer(logger_handle *h) {
    logger_writer *w = h->writer;
    if (w == nullptr || !w->pending) return;
    w->pending = false;
    hand_over(w);
    w->wake.notify_one();
}

// Writes n bytes to the current file, more than one write only when the system takes part of
// them; what a failed write leaves is lost.
void write_file(const logger_handle *h, const char *p, size_t left) {
    while (left > 0 && h->fd >= 0) {
        const ssize_t n = write(h->fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            perror("LOGGER: unable to write");
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Writes the held lines to the current file; they are gone from memory whatever the result.
void write_held(logger_handle *h) {
    const size_t n = static_cast<size_t>(h->held_len);
    h->held_len = 0;
    write_file(h, h->held, n);
}

void flush_held(logger_handle *h) {
    if (h->held_len > 0) write_held(h);
    wake_writer(h);
    if (h->held_console) console_out().flush();
    h->held_console = 0;
    h->held_since = 0;
}

bool holds(const logger_handle *h) {
    return h->held_len > 0 || h->held_console || (h->writer != nullptr && h->writer->pending);
}

// A line for the current file: held while there is room, else written at once after what is held,
// so that the file keeps the order of the lines.
void put_line(logger_handle *h, const char *text, int32_t length) {
    if (h->held != nullptr && length <= kHeldBytes) {
        if (h->held_len + length > kHeldBytes) write_held(h);
        memcpy(h->held + h->held_len, text, static_cast<size_t>(length));
        h->held_len += length;
        return;
    }
    if (h->held_len > 0) write_held(h);
    if (write(h->fd, text, static_cast<size_t>(length)) < 0) perror("LOGGER: unable to write");
}

void close_file(logger_handle *h) {
    if (h->fd >= 0) close(h->fd);
    h->fd = -1;
}

// Console mode 2: "May 17 09:03:41.123 abcdefgh\r\n" becomes "09:03:41.123 gh\r\n".
int32_t shorten(char *text, int32_t length) {
    memmove(text, text + kShortCut, kShortStamp);
    memmove(text + kShortStamp, text + LOGGER_STAMP_LEN + kShortSkip,
            static_cast<size_t>(length - LOGGER_STAMP_LEN - kShortSkip));
    return length - kShortCut - kShortSkip;
}

// Whether one_line leaves the text as it is: no control character but the tab in it. Eight bytes
// at a time: a byte below 0x20 or a DEL sets its top bit in the tests, and the bytes of a word
// that does are looked at one by one (the tab is plain).
bool plain_line(const char *line, int32_t length) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kTops = 0x8080808080808080u;
    const auto plain = [](unsigned char c) { return (c >= 0x20 && c != 0x7F) || c == '\t'; };
    int32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t x;
        memcpy(&x, line + i, 8);
        const uint64_t del = x ^ (kOnes * 0x7F);
        if ((((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del)) & kTops)
            for (int32_t k = i; k < i + 8; k++)
                if (!plain(static_cast<unsigned char>(line[k]))) return false;
    }
    for (; i < length; i++)
        if (!plain(static_cast<unsigned char>(line[i]))) return false;
    return true;
}

// Copies the line turning each CR or LF into one blank, dropped when the copy so far ends in a
// blank, and every other control character but the tab into "\xNN", so that a text from outside
// can neither begin a line of its own nor drive a terminal that shows the log. The copy stops
// short of cap bytes. Its length.
int32_t one_line(char *out, int32_t cap, const char *line, int32_t length) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto plain = [](unsigned char c) { return (c >= 0x20 && c != 0x7F) || c == '\t'; };
    int32_t n = 0;
    for (int32_t i = 0; i < length;) {
        // Most of a line is plain text, copied a run at a time.
        int32_t end = i;
        while (end < length && plain(static_cast<unsigned char>(line[end]))) end++;
        const int32_t run = std::min(end - i, cap - n);
        memcpy(out + n, line + i, static_cast<size_t>(run));
        n += run;
        if (run < end - i || end == length) break;
        i = end + 1;
        const auto c = static_cast<unsigned char>(line[end]);
        if (c == '\r' || c == '\n') {
            if (n > 0 && out[n - 1] == ' ') continue;
            if (n + 1 > cap) break;
            out[n++] = ' ';
        } else {
            if (n + 4 > cap) break;
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 15];
        }
    }
    return n;
}

// Begins a new, empty file named after the second of its first line, and returns whether it did.
// A file is never begun by appending to one that exists: a file of the same second may already be
// full, and continuing it would leave it past its bound and make every later line of that second
// begin the same file again. So the files begun within one second are numbered after the bare
// name ("_001", "_002", ...; taken names are passed over), which keeps the names sortable and
// never ahead of the clock. Once every number of the second is used the current file goes on
// until the next second.
//
// The current file is closed only once the new one is open: an open that fails (descriptors run
// out in a flood of connections, the folder is gone) leaves the current file to take the lines,
// and sets open_failed, so that a later line tries again. The failure is reported once until a
// file opens.
//
// The file's second and its stamp text come from the caller, so that a writer thread reads no
// clock and no time zone. The size is the caller's to set.
bool open_next_file(logger_handle *h, int64_t now, const char *stamp) {
    if (now == h->last_stamp && h->last_seq >= kMaxSeq) return false;
    uint32_t seq = now == h->last_stamp ? h->last_seq + 1 : 0;
    int fd = -1;
    int error = 0;
    for (; seq <= kMaxSeq; seq++) {
        char path[LOGGER_PATH_MAX];
        if (seq == 0)
            path_printf(path, "%s/%s_%s.txt", h->dir, h->prefix, stamp);
        else
            path_printf(path, "%s/%s_%s_%03u.txt", h->dir, h->prefix, stamp, seq);
        if (!path[0]) {
            error = ENAMETOOLONG;
            break;
        }
        fd =
            open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_LARGEFILE | O_CLOEXEC, kFileMode);
        if (fd >= 0 || errno != EEXIST) {
            error = errno;
            break;
        }
    }
    if (fd < 0 && seq > kMaxSeq) {
        h->last_stamp = now;
        h->last_seq = kMaxSeq;
        return false;
    }
    if (fd < 0) {
        if (!h->open_failed) fprintf(stderr, "LOGGER: Can't open log file: %s\n", strerror(error));
        h->open_failed = 1;
        return false;
    }
    close_file(h);
    h->fd = fd;
    h->last_stamp = now;
    h->last_seq = seq;
    h->open_failed = 0;
    return true;
}

// open_next_file for now, in the calling thread.
bool begin_next_file(logger_handle *h) {
    const auto now = static_cast<int64_t>(time_stamp());
    if (now == h->last_stamp && h->last_seq >= kMaxSeq) return false;
    // The held lines belong to the file they were counted in.
    if (h->held_len > 0) write_held(h);
    char stamp[LOGGER_TIME_MAX];
    logger_timetostr(stamp, static_cast<time_t>(now), 1);
    return open_next_file(h, now, stamp);
}

// One pass over the folder, however many files go: the oldest are removed, in order, until no
// more than maxfiles remain or a removal fails.
void remove_old_files(logger_handle *h) {
    Scan s;
    s.pick = Scan::all;
    skip_open_file(h, s);
    if (!scan(h, s) || s.count <= h->maxfiles) return;
    // Stable: among equal times the first in directory order goes first.
    std::stable_sort(s.files.begin(), s.files.end(), [](const Scan::File &a, const Scan::File &b) {
        return a.mtime_ns < b.mtime_ns;
    });
    int32_t count = s.count;
    for (const auto &f : s.files) {
        if (count <= h->maxfiles || file_remove_file(f.path.c_str()) != 0) break;
        count--;
    }
}

bool file_open(const logger_handle *h) {
    return h->writer != nullptr ? h->writer->file_open.load(std::memory_order_relaxed) : h->fd >= 0;
}

// Writes what the thread took: the lines in order, beginning each new file where it begins.
void write_taken(logger_handle *h, const std::string &bytes,
                 const std::vector<Rotation> &rotations) {
    size_t at = 0;
    for (const Rotation &r : rotations) {
        write_file(h, bytes.data() + at, r.at - at);
        at = r.at;
        if (open_next_file(h, r.now, r.stamp)) remove_old_files(h);
        h->writer->file_open = h->fd >= 0;
    }
    write_file(h, bytes.data() + at, bytes.size() - at);
}

void *writer_run(void *arg) {
    auto *h = static_cast<logger_handle *>(arg);
    logger_writer &w = *h->writer;
    std::string bytes;
    std::vector<Rotation> rotations;
    std::unique_lock<std::mutex> lock(w.m);
    for (;;) {
        w.wake.wait(lock, [&w] { return w.stopping || !w.bytes.empty(); });
        // A stop ends the thread once everything handed before it is written.
        if (w.bytes.empty()) return nullptr;
        bytes.swap(w.bytes);
        rotations.swap(w.rotations);
        w.busy = true;
        lock.unlock();
        write_taken(h, bytes, rotations);
        bytes.clear();
        rotations.clear();
        lock.lock();
        w.busy = false;
        // A rotation whose file did not open is asked for again with the next line.
        w.retry = h->open_failed != 0;
        w.idle.notify_all();
    }
}

void start_writer(logger_handle *h) {
    auto *w = new (std::nothrow) logger_writer;
    if (w == nullptr) {
        fputs("LOGGER: no writer thread: out of memory\n", stderr);
        return;
    }
    w->rot_stamp = h->last_stamp;
    w->rot_seq = h->last_seq;
    w->file_open = h->fd >= 0;
    h->writer = w;
    if (const int rc = cpu_thread_start(&w->thread, writer_run, h); rc != 0) {
        fprintf(stderr, "LOGGER: no writer thread: %s\n", strerror(rc));
        h->writer = nullptr;
        delete w;
    }
}

void stop_writer(logger_handle *h) {
    logger_writer *w = h->writer;
    if (w == nullptr) return;
    {
        std::lock_guard<std::mutex> g(w->m);
        w->stopping = true;
    }
    w->wake.notify_one();
    pthread_join(w->thread, nullptr);
    h->writer = nullptr;
    delete w;
}

// The count of dropped lines as a line at the end of the current file, when there is one; by
// the caller once no writer thread runs.
void write_dropped_note(logger_handle *h, uint64_t count, const char *why) {
    if (count == 0 || !(h->flags & LOGGER_FILE) || h->fd < 0) return;
    char note[kNoteBytes];
    write_file(h, note, dropped_note(note, count, why));
}

// Counts a line into the current file and stages it, first marking the rotation it makes (the
// line that reaches the bound is the first of the next file).
void stage_counted(logger_handle *h, const char *text, size_t n) {
    logger_writer &w = *h->writer;
    h->size += static_cast<int64_t>(n);
    if (static_cast<uint64_t>(h->size) >= static_cast<uint64_t>(h->maxsize) ||
        (w.retry.load(std::memory_order_relaxed) && w.retry.exchange(false))) {
        const auto now = static_cast<int64_t>(time_stamp());
        if (now != w.rot_stamp || w.rot_seq < kMaxSeq) {
            w.rot_seq = now == w.rot_stamp ? w.rot_seq + 1 : 0;
            w.rot_stamp = now;
            Rotation r{w.staged.size(), now, {}};
            logger_timetostr(r.stamp, static_cast<time_t>(now), 1);
            w.staged_rotations.push_back(r);
            h->size = static_cast<int64_t>(n);
        }
    }
    w.staged.append(text, n);
}

// A line for the writer: after the count of the lines dropped before it, when both fit.
void queue_line(logger_handle *h, const char *text, size_t n) {
    logger_writer &w = *h->writer;
    char note[kNoteBytes];
    const size_t note_len = w.dropped > 0 ? dropped_note(note, w.dropped, kWriterDropped) : 0;
    // What waits is at most what was handed and what is staged; when that leaves no room, the
    // hand-over learns what the thread has left, and the line is judged by that.
    const size_t need = note_len + n;
    if (w.queued + w.staged.size() + need > h->queue_bytes) hand_over(&w);
    const size_t waiting = w.queued + w.staged.size();
    if (waiting != 0 && waiting + need > h->queue_bytes) {
        w.dropped++;
        return;
    }
    if (note_len > 0) stage_counted(h, note, note_len);
    stage_counted(h, text, n);
    w.dropped = 0;
    w.pending = true;
    if (h->hold_ms == 0 || waiting + need >= h->queue_bytes / 2) wake_writer(h);
}

}  // namespace

logger_handle *logger_init() {
    auto *h = static_cast<logger_handle *>(calloc(1, sizeof(logger_handle)));
    if (!h) return nullptr;
    // The mutex exists for the handle's whole life, so that a `logger` call that starts the
    // handle already holds it and the lock flag may be set at any time before sharing.
    if (pthread_mutex_init(&h->lock, nullptr) != 0) {
        free(h);
        return nullptr;
    }
    h->maxline = kDefaultMaxLine;
    h->fd = -1;
    h->flags = LOGGER_DEFAULT_FLAGS;
    return h;
}

void logger_start(logger_handle *h) {
    if (!h || (h->flags & LOGGER_STARTED) || !(h->flags & LOGGER_ENABLED)) return;
    if (!h->title) h->title = "log";
    // A negative or huge line limit must not make the buffers too small for the stamp.
    const int64_t size = static_cast<int64_t>(h->maxline < 0 ? 0 : h->maxline) + kBufferSlack;
    h->buf_size = static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size);
    h->line = static_cast<char *>(malloc(static_cast<size_t>(h->buf_size)));
    h->out = static_cast<char *>(malloc(static_cast<size_t>(h->buf_size)));
    h->prefix = (h->flags & LOGGER_UNIQUE)
                    ? str_f("%s_%u", h->title, static_cast<unsigned>(time_real() / 1000000u))
                    : str_dup(h->title);
    h->held = h->hold_ms != 0 ? static_cast<char *>(malloc(kHeldBytes)) : nullptr;
    h->held_len = 0;
    h->held_console = 0;
    h->held_since = 0;
    h->open_failed = 0;
    if (!h->line || !h->out || !h->prefix || (h->hold_ms != 0 && !h->held)) {
        free(h->line);
        free(h->out);
        free(h->prefix);
        free(h->held);
        h->line = h->out = h->prefix = h->held = nullptr;
        return;
    }
    console_out().start();
    if ((h->flags & LOGGER_FILE) && h->dir) {
        logger_makedir(h->dir, kDirMode);
        char path[LOGGER_PATH_MAX] = "";
        logger_search_last_file(h, path);
        if (!path[0]) logger_get_new_file(h, path);
        h->path = str_dup(path);
        logger_open(h, path);
        if (h->queue_bytes != 0) start_writer(h);
    } else {
        h->flags &= static_cast<uint8_t>(~LOGGER_FILE);
    }
    h->flags |= LOGGER_STARTED;
}

void logger_stop(logger_handle *h) {
    if (!h || !(h->flags & LOGGER_STARTED)) return;
    h->flags &= static_cast<uint8_t>(~LOGGER_STARTED);
    flush_held(h);
    // Counts of lines dropped since the last line that fitted have no later line to stand in
    // front of: they go to the end of the file, once the thread has written what it was handed.
    const uint64_t unqueued = h->writer != nullptr ? h->writer->dropped : 0;
    // The thread reads the prefix and the folder until it ends.
    stop_writer(h);
    write_dropped_note(h, unqueued, kWriterDropped);
    write_dropped_note(h, console_out().stop(), kConsoleDropped);
    free(h->prefix);
    free(h->path);
    free(h->line);
    free(h->out);
    free(h->held);
    h->prefix = h->path = h->line = h->out = h->held = nullptr;
    close_file(h);
}

void logger_free(logger_handle *h) {
    if (!h) return;
    logger_stop(h);
    pthread_mutex_destroy(&h->lock);
    free(h);
}

namespace {
void write_line(logger_handle *h, char *text, int32_t length, uint64_t now);
}  // namespace

void logger(logger_handle *h, const char *format, ...) {
    if (!h) return;
    // Read once: the unlock must match the lock even if the caller flips the flag meanwhile.
    const bool locked = h->flags & LOGGER_LOCK;
    if (locked) pthread_mutex_lock(&h->lock);
    if (!(h->flags & LOGGER_STARTED)) logger_start(h);
    if ((h->flags & LOGGER_ENABLED) && (h->flags & LOGGER_STARTED) && format) {
        if (!*format) {
            char bare[] = "\r\n";
            logger_write(h, bare, 2);
        } else {
            const uint64_t now = line_stamp_now(h->line);
            const int32_t room = h->buf_size - kFormatReserve;
            va_list ap;
            va_start(ap, format);
            char *message = h->line + LOGGER_STAMP_LEN;
            // The service's channels log through plain formats, which skip printf's machinery.
            int n = str_vformat_plain(message, static_cast<size_t>(room), format, ap);
            if (n < 0) n = vsnprintf(message, static_cast<size_t>(room), format, ap);
            va_end(ap);
            if (n < 0) n = 0;
            if (n >= room) n = room - 1;
            // Most lines are plain and go as they were formatted; the room kept behind the
            // message takes the line end and its terminator.
            char *text = h->line;
            int32_t len = LOGGER_STAMP_LEN + n;
            if (!plain_line(text, len)) {
                text = h->out;
                len = one_line(text, h->buf_size - 3, h->line, len);
            }
            const int32_t maxline = h->maxline;
            if (maxline >= 3 && len > maxline - 3) {
                memcpy(text + maxline - 3, "...", 3);
                len = maxline;
            }
            memcpy(text + len, "\r\n", 3);
            write_line(h, text, len + 2, now);
        }
    }
    if (locked) pthread_mutex_unlock(&h->lock);
}

void logger_write(logger_handle *h, char *text, int32_t length) {
    if (!h || !text) return;
    write_line(h, text, length < 0 ? str_len(text) : length, 0);
}

namespace {

// logger_write of a line made at time_ms now, 0 when unknown.
void write_line(logger_handle *h, char *text, int32_t length, uint64_t now) {
    if (h->flags & LOGGER_FILE) {
        if (!file_open(h)) return;
        if (h->filter && !memmem(text, static_cast<size_t>(length), h->filter, strlen(h->filter)))
            return;
        if (h->writer != nullptr) {
            queue_line(h, text, static_cast<size_t>(length));
        } else {
            h->size += length;
            // The line that reaches the limit is the first of the next file.
            if (static_cast<uint64_t>(h->size) >= static_cast<uint64_t>(h->maxsize) &&
                begin_next_file(h)) {
                remove_old_files(h);
                h->size = length;
            }
            if (h->fd >= 0) put_line(h, text, length);
        }
    }
    const int mode = h->flags & LOGGER_CONSOLE_MASK;
    if (mode != 0) {
        if (mode == LOGGER_CONSOLE_SHORT && length > kShortMinimum) length = shorten(text, length);
        if (h->flags & LOGGER_STDOUT) {
            // As printf's "%.*s" wrote it: up to a NUL inside the text.
            console_out().put(text, strnlen(text, static_cast<size_t>(length)), h->held != nullptr);
            if (h->held != nullptr) h->held_console = 1;
        }
        if (h->echo) h->echo(text, length);
    }
    // The wait is bounded by the lines that come: a quiet handle waits for its flush. It is told
    // by the clock of the stamps, read once a line; a clock set back ends it at once.
    if (h->held == nullptr || !holds(h)) return;
    if (now == 0) now = time_ms();
    if (h->held_since == 0)
        h->held_since = now;
    else if (now - h->held_since >= h->hold_ms)
        flush_held(h);
}

}  // namespace

void logger_flush(logger_handle *h) {
    if (!h) return;
    const bool locked = h->flags & LOGGER_LOCK;
    if (locked) pthread_mutex_lock(&h->lock);
    if (h->held != nullptr && holds(h))
        flush_held(h);
    else if (h->flags & LOGGER_STDOUT)
        // What standard output did not take at an earlier flush is offered to it again.
        console_out().flush();
    if (locked) pthread_mutex_unlock(&h->lock);
}

void logger_sync(logger_handle *h) {
    if (!h) return;
    logger_flush(h);
    logger_writer *w = h->writer;
    if (w == nullptr) return;
    // The lines staged since the flush (another thread's, on a locked handle) go over too: the
    // staging is the caller's, guarded by the handle's lock where there is one.
    const bool locked = h->flags & LOGGER_LOCK;
    if (locked) pthread_mutex_lock(&h->lock);
    w->pending = false;
    hand_over(w);
    if (locked) pthread_mutex_unlock(&h->lock);
    w->wake.notify_one();
    std::unique_lock<std::mutex> lock(w->m);
    w->idle.wait(lock, [w] { return w->bytes.empty() && !w->busy; });
}

void logger_open(logger_handle *h, const char *path) {
    if (!h || !(h->flags & LOGGER_FILE)) return;
    // Once the writer has written what it was handed it touches nothing until the next line,
    // which only this thread can hand it.
    if (h->writer != nullptr) logger_sync(h);
    if (h->held_len > 0) write_held(h);
    close_file(h);
    h->size = static_cast<int64_t>(file_size(path));
    h->fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_LARGEFILE | O_CLOEXEC, kFileMode);
    if (h->fd < 0) perror("LOGGER: Can't open log file");
    if (h->writer != nullptr) h->writer->file_open = h->fd >= 0;
}

void logger_get_new_file(logger_handle *h, char *out) {
    out[0] = '\0';
    if (!h || !h->dir || !h->prefix) return;
    char stamp[LOGGER_TIME_MAX];
    logger_timetostr(stamp, 0, 1);
    path_printf(out, "%s/%s_%s.txt", h->dir, h->prefix, stamp);
}

void logger_get_link_file(logger_handle *h, char *out) {
    out[0] = '\0';
    if (!h || !h->dir || !h->prefix) return;
    path_printf(out, "%s/%s.txt", h->dir, h->prefix);
}

int64_t logger_search_last_file(logger_handle *h, char *out) {
    Scan s;
    s.pick = Scan::newest;
    if (!scan(h, s) || !s.found || s.path.size() >= LOGGER_PATH_MAX) return 0;
    memcpy(out, s.path.c_str(), s.path.size() + 1);
    return s.mtime_ns / 1000000000;
}

int32_t logger_get_files_count(logger_handle *h) {
    Scan s;
    s.pick = Scan::none;
    return scan(h, s) ? s.count : 0;
}

int logger_remove_oldest_file(logger_handle *h) {
    Scan s;
    s.pick = Scan::oldest;
    if (h && h->writer != nullptr) logger_sync(h);
    if (h) skip_open_file(h, s);
    if (!scan(h, s) || !s.found) return 1;
    return file_remove_file(s.path.c_str());
}

int logger_makedir(const char *dir, uint32_t mode) {
    return dir ? file_mkpath(dir, mode) : 0;
}

size_t logger_timetostr(char *out, time_t t, int file_form) {
    return strftime(out, LOGGER_TIME_MAX, file_form ? kFileStamp : kLineStamp, time_local(t));
}

int64_t logger_strtotime(const char *text) {
    if (!text || strnlen(text, 19) < 19) return 0;
    char stamp[kLineStampLen + 1];
    memcpy(stamp, text, kLineStampLen);
    stamp[kLineStampLen] = '\0';
    struct tm tm = *time_local(0);
    const char *end = strptime(stamp, kLineStamp, &tm);
    if (!end || *end) return 0;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + atoi(text + 16);
}

void logger_console(const char *text, size_t n) {
    if (text != nullptr && n > 0) console_out().put(text, n, false);
}
