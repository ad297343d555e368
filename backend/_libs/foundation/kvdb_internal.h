// Shared by the kvdb sources and their test only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kvdb.h"

// Every file call of the store goes through this table, so that a test can fail any step or end
// the process in the middle of a sync. The defaults are the POSIX calls.
struct kvdb_sys_calls {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void *buf, size_t n, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t offset);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*rename)(const char *from, const char *to);
    int (*unlink)(const char *path);
    int (*stat)(const char *path, struct stat *st);
    int (*fstat)(int fd, struct stat *st);
};
extern kvdb_sys_calls kvdb_sys;
extern const kvdb_sys_calls kvdb_posix;

// How every file of the store is opened: read-write, created when missing (mode 0600).
constexpr int KVDB_CREATE_FLAGS = O_RDWR | O_CREAT | O_LARGEFILE | O_CLOEXEC;

// ---- Record layout ----

constexpr uint64_t KVDB_HEADER = 12;  // L, K, V
constexpr uint32_t KVDB_MAX_RECORD = 0xFFFFFFFC;

// Size of a new record for a key of n bytes and a value of v bytes; 0 when it exceeds 4 GiB.
uint64_t kvdb_record_size(uint64_t n, uint64_t v);

struct kvdb_rec {
    uint32_t len;    // L
    uint32_t area;   // K
    uint32_t vlen1;  // V
};
kvdb_rec kvdb_rec_at(const uint8_t *image, uint64_t offset);
// The key of a valid record at offset.
std::string_view kvdb_key_at(const uint8_t *image, uint64_t offset);
// Writes a new record of c = kvdb_record_size(key.size(), v) bytes at p: header, v bytes of value
// (left zero when value is null), zero padding, key and NUL. Returns the value area.
uint8_t *kvdb_put_record(uint8_t *p, uint64_t c, std::string_view key, const void *value,
                         uint64_t v);

// ---- Index: key -> record offset, keys read from the image ----

kvdb_index *kvdb_index_new(uint64_t expected);
void kvdb_index_free(kvdb_index *ix);
uint64_t kvdb_index_count(const kvdb_index *ix);
// Offset of key's record, or -1 as uint64_t when absent.
constexpr uint64_t KVDB_NONE = ~uint64_t{0};
uint64_t kvdb_index_find(const kvdb_index *ix, const uint8_t *image, std::string_view key);
// Makes room for one more key; false when memory runs out (nothing changed).
bool kvdb_index_reserve(kvdb_index *ix);
// Maps the key of the record at offset to that offset and returns the offset it replaced, or
// KVDB_NONE. Needs a kvdb_index_reserve before it when the key may be new.
uint64_t kvdb_index_put(kvdb_index *ix, const uint8_t *image, uint64_t offset);
void kvdb_index_erase(kvdb_index *ix, const uint8_t *image, std::string_view key);

// ---- File helpers: whole transfers, retried after short counts and EINTR ----

// 0, or -1 with errno set; a read that meets the end of the file fails with EIO.
int kvdb_write_at(int fd, const void *buf, uint64_t n, uint64_t offset);
int kvdb_read_at(int fd, void *buf, uint64_t n, uint64_t offset);
// Size of an open file, or -1.
int64_t kvdb_file_size(int fd);
bool kvdb_path_exists(const char *path);
// Flushes the folder holding path, so that a file created or renamed there stays after a power
// loss; false on failure.
bool kvdb_sync_folder(const char *path);
// Opens a file of the store as KVDB_CREATE_FLAGS says; one it had to create is flushed into its
// folder before it is used, and removed again when that fails. The descriptor, or -1 with errno
// set.
int kvdb_open_file(const char *path);
// The CRC-32 of more than 4 GiB, continuing a previous result (0 to start).
uint32_t kvdb_crc(uint32_t previous, const uint8_t *data, uint64_t n);

// ---- Log ----

// Outcome of a replay: done (0) or a code; damaged means the log proves no complete sync and may
// be discarded, otherwise it must be kept because the store file may hold part of it.
struct kvdb_replay_result {
    int code;
    bool damaged;
};
// Applies a complete log of size bytes to the store file and flushes it, then cuts the log to
// length 0.
kvdb_replay_result kvdb_replay(kvdb *db, uint64_t size);
// The log's part of an open and a sync: opens the log file when the handle has none or the file
// is gone, and replays a log that is not empty; a damaged log is cut to length 0. A code with
// damaged false stops the caller (the log cannot be opened, sized or applied); with damaged set
// it is the damaged log's, and the caller goes on.
kvdb_replay_result kvdb_recover_log(kvdb *db);
