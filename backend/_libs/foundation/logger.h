// logger: the diagnostic log of a service process. Each line is stamped with the corrected local
// time to the millisecond, made one line, cut to a maximum length, appended to the current file
// of a rotating set of text files in a log directory and echoed to standard output and to an
// optional callback. A handle owns its prefix, path, buffers and open file; its title, directory
// and filter texts stay the caller's and must outlive it.
// One thread per handle, unless the lock flag is set: then every `logger` call holds the
// handle's mutex for the whole line.
//
// Log files are "<dir>/<prefix>_<%Y_%m_%d_%H_%M_%S>.txt" (the stamp of the file's creation, the
// second of its first line), created with mode 0600, only ever appended to. A rotation always
// begins a new file: the files begun after the first within one second get "_001" to "_999"
// before ".txt", so that no file passes its size bound by more than one line however fast lines
// come, no name runs ahead of the clock, and the names sort in the order the files were begun
// (past 999 in one second the current file goes on until the next). Only regular files of the
// log directory named so (the prefix, "_", a stamp of that form with a year of any number of
// digits, maybe a number, ".txt") count as the handle's files, so that the start and the rotation
// never take another set whose title merely begins with this one; they are removed oldest first
// by modification time, whatever their stamps say. A line is "%b %d %H:%M:%S" "." three digits
// of milliseconds, a blank, the message, "\r\n".
//
// Standard output never makes a `logger` call wait: the console lines of all handles are written
// without blocking (a pipe or terminal through a description of the logger's own, so that
// descriptor 1 and the parent that shares it keep their flags), and what it does not take waits
// in a bounded buffer (256 KiB) for the next line, flush or stop; a line that does not fit is
// dropped, and the count of dropped lines is written in front of the next line that fits
// ("LOGGER: <n> lines dropped: ..."). The last handle's stop waits up to a second for standard
// output to take the rest; the count of the lines it did not take (those dropped since the last
// count and those still waiting) then goes to the end of that handle's file, and to standard
// output too when it took everything else.
//
// A handle with a hold time gathers its lines in memory and writes them together: an event loop
// calls logger_flush at the end of each turn, so that the lines of one turn cost one write. They
// are also written before a rotation, at logger_open and logger_stop, and as soon as a line comes
// while the oldest held line has waited the hold time. A crash loses what is held.
//
// A handle with a queue (queue_bytes) never writes, opens or removes a log file in the calling
// thread once started: the caller counts each line into the current file, decides the rotation
// and the new file's stamp, and hands the line to a writer thread of the handle through a buffer
// of queue_bytes bytes (the lines since the thread was last woken go over in one piece, when it
// is woken, so that a line takes no lock); the thread writes the lines in order, begins the new
// files and removes the old ones. Lines that do not fit are dropped and counted, and the count is a
// line of its own in front of the next line that fits ("LOGGER: <n> lines dropped: ..."), as on
// standard output, or at the end of the file at the stop. The thread touches the handle's fd,
// last_stamp, last_seq and open_failed and reads dir, prefix and maxfiles, which stay as they are
// while the handle is started; it calls no hook and reads no clock.
//
// A rotation closes the current file only once the new one is open: when the open fails
// (descriptors run out, as a flood of connections makes them), the lines go on into the current
// file, and the next line tries again.
// logger_flush wakes it without waiting; logger_sync waits until it wrote every line handed so
// far; logger_stop lets it write everything, then ends it. A crash loses what it has not written.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- Flags ----

enum logger_flags : uint8_t {
    LOGGER_CONSOLE_MASK = 0x03,   // console mode: 0 none, 1 whole line, 2 short line
    LOGGER_CONSOLE_LINE = 0x01,   // mode 1: the whole line
    LOGGER_CONSOLE_SHORT = 0x02,  // mode 2: without month, day and the first 6 message characters
    LOGGER_ENABLED = 0x04,        // without it `logger` writes nothing
    LOGGER_FILE = 0x08,           // file output
    LOGGER_STDOUT = 0x10,         // console lines go to standard output
    LOGGER_LOCK = 0x20,           // the mutex guards every `logger` call
    LOGGER_UNIQUE = 0x40,         // prefix "<title>_<system clock seconds>": a new set per run
    LOGGER_STARTED = 0x80,        // set by logger_start, cleared by logger_stop
};

// Set by logger_init: console mode 1, enabled, file output, standard output.
enum { LOGGER_DEFAULT_FLAGS = 0x1D };
static_assert(LOGGER_DEFAULT_FLAGS ==
              (LOGGER_CONSOLE_LINE | LOGGER_ENABLED | LOGGER_FILE | LOGGER_STDOUT));

// Room for a file path handed to or filled by the file tools below, terminator included.
enum { LOGGER_PATH_MAX = 1024 };
// Room for a logger_timetostr result, terminator included.
enum { LOGGER_TIME_MAX = 40 };
// Characters of a line's time stamp, "May 17 09:03:41.123 " (the message follows).
enum { LOGGER_STAMP_LEN = 20 };

// Receives every console line: the text (not NUL-terminated, line end included) and its length.
// It runs inside the logging call, with the handle's mutex held when the lock flag is set, so it
// must not log through the same handle.
typedef void (*logger_echo_cb)(const char *text, int32_t length);

struct logger_handle {
    // Set by the caller between logger_init and logger_start.
    const char *title;     // base of the file names; NULL at start means "log"
    const char *dir;       // log directory; NULL at start switches file output off
    const char *filter;    // with file output on, only lines containing it are written
    char *prefix;          // owned: title, or "<title>_<seconds>" with LOGGER_UNIQUE
    int64_t maxsize;       // bytes per file before the next line begins a new file (unsigned test)
    int32_t maxline;       // longest line without its line end, in characters; below 3: no cut
    uint16_t maxfiles;     // files of the prefix kept after a rotation (the current one included)
    uint8_t flags;         // logger_flags
    uint32_t hold_ms;      // 0: every line is written at once; else the longest wait of a held line
    uint32_t queue_bytes;  // 0: the file is written by the caller; else its writer thread's buffer
    // Read-only for callers.
    int32_t fd;            // the current file, -1 when none
    char *path;            // owned: the file logger_start chose; a rotation leaves it as it was
    int64_t size;          // bytes in the current file: its size when opened plus every line since
    pthread_mutex_t lock;  // private: set up by logger_init, destroyed by logger_free
    logger_echo_cb echo;   // set by the caller: optional console echo
    // Private.
    char *line;           // stamp and formatted message
    char *out;            // the cleaned line handed to logger_write
    int32_t buf_size;     // bytes of each buffer: maxline + 128, fixed by logger_start
    int64_t last_stamp;   // seconds of the stamp of the file the last rotation began, 0 before
    uint32_t last_seq;    // its number within that second, 0 for the bare name
    uint8_t open_failed;  // the last rotation's new file did not open: the current one goes on
    char *held;           // with a hold time: lines not yet written to the file, held_len bytes
    int32_t held_len;
    uint8_t held_console;          // lines printed to standard output since its last flush
    uint64_t held_since;           // time_ms of the oldest line held (file or console)
    struct logger_writer *writer;  // with a queue, while started: the thread and its buffer
};

// ---- Life of a handle ----

// A new handle: texts NULL, sizes, maxfiles, hold time and queue 0, maxline 256, fd -1, flags
// LOGGER_DEFAULT_FLAGS, mutex ready. NULL when memory runs out. Release with logger_free.
logger_handle *logger_init();
// Does nothing for NULL, a started handle, or one without LOGGER_ENABLED. Otherwise: a NULL
// title becomes "log", the buffers and prefix are made; with file output and a directory, the
// directory is made with its parents (mode 0750), the newest file of the prefix in it is chosen
// (or a new name for now), stored in path and opened; without a directory file output is switched
// off. With file output and a queue the writer thread starts (when it cannot, the lines are
// written by the caller, and "LOGGER: no writer thread" goes to standard error). Last the handle
// is marked started. When memory runs out the handle stays unstarted.
void logger_start(logger_handle *h);
// For a started handle: writes the held lines, lets the writer thread write every line handed to
// it and ends it, writes at the end of the file the count of the lines dropped since the last
// count (the writer's, and at the last handle's stop standard output's), releases prefix, path and
// buffers and closes the file; the handle may be started again. Title, dir and filter stay the
// caller's.
void logger_stop(logger_handle *h);
// logger_stop, then the mutex and the handle itself are released. Nothing for NULL.
void logger_free(logger_handle *h);

// ---- Writing ----

// Formats and writes one line; starts the handle first when the caller did not. A NULL format
// writes nothing, an empty one the bare "\r\n". Every CR or LF of the message becomes one blank
// (runs of them, or one after a blank, leave a single blank); a line of more than maxline - 3
// characters is cut to maxline characters whose last three are "...". A message longer than the
// buffer is cut silently before that. Nothing happens without LOGGER_ENABLED.
void logger(logger_handle *h, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Writes a ready line (line end included; length < 0 means up to the NUL) to the current file,
// beginning a new file first when the size limit is reached (one open and one pass over the
// folder to remove the files past maxfiles), then echoes it. With file output
// on, a line without the filter text, or any line while no file is open, goes nowhere. Console
// mode 2 shortens a text of more than 25 characters in place, so text must be writable. Takes no
// lock. With a hold time the line is held (see logger_flush) rather than written, unless it is
// larger than the room for held lines. With a writer thread the line goes to its buffer, or is
// dropped and counted when the buffer lacks room for it (a line larger than the whole buffer
// goes in when the buffer is empty); the thread is woken at once without a hold time, else at the
// flush, when the hold time of the oldest line is up, or when the buffer is half full.
void logger_write(logger_handle *h, char *text, int32_t length);
// Writes the held lines to the current file in one write (more only when the system takes part of
// it) and writes to standard output what it takes of the lines printed there, those of earlier
// flushes included (any handle with LOGGER_STDOUT does that). With the lock flag it holds the
// mutex. Nothing for NULL. A failed write prints "LOGGER: unable to write" on standard error; its
// lines are lost. A writer thread is woken for the lines handed to it; the flush does not wait.
void logger_flush(logger_handle *h);
// logger_flush, then, with a writer thread, waits until the thread has written every line handed
// to it so far (and begun and removed the files of their rotations). For an orderly exit and for
// tests; an event loop calls logger_flush. Nothing for NULL.
void logger_sync(logger_handle *h);
// Writes text (n bytes, taken as they are) to standard output the way console lines go: never
// waiting, what the descriptor does not take kept in the same bounded buffer for a later line or
// flush, dropped and counted when it does not fit. Every write of the process to standard output
// goes this way, so that none can hold its loop.
void logger_console(const char *text, size_t n);

// ---- File tools ----
// `out` buffers hold LOGGER_PATH_MAX bytes. A path that does not fit is never cut: it is left
// out of a search, and a name that cannot be built is written as "".

// With a writer thread the tools that reach the open file (logger_open and both removals) first
// wait for it (logger_sync).

// With file output on: writes the held lines, closes the current file, sets size to the file's
// size (0 when missing) and opens it for appending (created with mode 0600). A failure prints
// "LOGGER: Can't open log file" and the system's error text on standard error and leaves fd -1.
void logger_open(logger_handle *h, const char *path);
// "<dir>/<prefix>_<now as %Y_%m_%d_%H_%M_%S>.txt".
void logger_get_new_file(logger_handle *h, char *out);
// "<dir>/<prefix>.txt".
void logger_get_link_file(logger_handle *h, char *out);
// The modification time in seconds of the newest file of the prefix (the first in directory
// order among equal times) and its path in out; 0 and out untouched when there is none or the
// directory cannot be read.
int64_t logger_search_last_file(logger_handle *h, char *out);
// The number of files of the prefix; 0 when the directory cannot be read.
int32_t logger_get_files_count(logger_handle *h);
// Removes the file of the prefix with the smallest modification time (the first in directory
// order among equal ones), never the file currently open. The result of the removal (0 or -1);
// 1 when there is none or the directory cannot be read.
int logger_remove_oldest_file(logger_handle *h);
// Makes dir with its parents; dir gets mode. 0, or -1 with errno; 0 for NULL (nothing to make).
int logger_makedir(const char *dir, uint32_t mode);

// ---- Time stamps ----

// strftime of the corrected local time t (0 = now) into out (LOGGER_TIME_MAX bytes):
// "%Y_%m_%d_%H_%M_%S" when file_form is set, else "%b %d %H:%M:%S". The length written.
size_t logger_timetostr(char *out, time_t t, int file_form);
// Milliseconds read back from a line's stamp: its first 15 characters as "%b %d %H:%M:%S" in the
// current year (of the corrected local time), taken as UTC, plus the number after the ".".
// 0 for NULL or a text shorter than 19 characters. The text is not changed.
int64_t logger_strtotime(const char *text);
