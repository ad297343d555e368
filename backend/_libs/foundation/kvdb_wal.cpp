// Writing back: kvdb_sync with and without the write-ahead log, the replay of a log, and
// kvdb_vacuum.
//
// Order of a logged sync: cut the log, write one entry per span and the commit entry, flush the
// log, write the spans into the store file, flush it, cut the log. A kill before the flushed
// commit entry leaves the store file untouched and the log incomplete (discarded at the next
// open); a kill after it leaves a complete log that the next open applies again. Either way the
// store holds the state before or after the sync.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crc.h"
#include "hton.h"
#include "kvdb_internal.h"

namespace {

constexpr uint64_t kEntryHeader = 32;
// O of the commit entry; no data can start there.
constexpr uint64_t kCommit = ~uint64_t{0};

void put_header(uint8_t *h, uint64_t len, uint64_t offset, uint32_t crc) {
    htonllb(h, len);
    htonllb(h + 8, offset);
    htonlb(h + 16, crc);
    memset(h + 20, 0, 12);
}

int cmp_offsets(const void *a, const void *b) {
    const uint64_t x = *static_cast<const uint64_t *>(a);
    const uint64_t y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Sorts the dirty offsets and drops repeats.
void sort_dirty(vec *dirty) {
    vec_sort(dirty, cmp_offsets);
    auto *d = reinterpret_cast<uint64_t *>(dirty->data);
    int32_t kept = 0;
    for (int32_t i = 0; i < dirty->count; i++) {
        if (kept == 0 || d[kept - 1] != d[i]) d[kept++] = d[i];
    }
    dirty->count = kept;
}

struct Span {
    uint64_t off;
    uint64_t len;
};

// Records that lie back to back in the image form one span. The spans of the sorted offsets,
// walked from the first (next_span, *i from 0) or from the last (prev_span, *i from the count).
uint64_t rec_len(const kvdb *db, uint64_t off) {
    return kvdb_rec_at(db->image, off).len;
}

Span next_span(const kvdb *db, int32_t *i) {
    const auto *d = reinterpret_cast<const uint64_t *>(db->dirty.data);
    const uint64_t start = d[*i];
    uint64_t end = start + rec_len(db, start);
    for (++*i; *i < db->dirty.count && d[*i] == end; ++*i) end += rec_len(db, end);
    return {start, end - start};
}

Span prev_span(const kvdb *db, int32_t *i) {
    const auto *d = reinterpret_cast<const uint64_t *>(db->dirty.data);
    --*i;
    uint64_t start = d[*i];
    const uint64_t end = start + rec_len(db, start);
    while (*i > 0 && d[*i - 1] + rec_len(db, d[*i - 1]) == start) start = d[--*i];
    return {start, end - start};
}

// Collects small pieces of the log into 64 KiB writes; large spans go out directly.
class LogWriter {
   public:
    explicit LogWriter(int fd) : fd_(fd), buf_(static_cast<uint8_t *>(malloc(kSize))) {
        failed_ = buf_ == nullptr;
    }
    ~LogWriter() { free(buf_); }
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    void put(const uint8_t *p, uint64_t n) {
        if (failed_) return;
        if (fill_ + n > kSize && !flush()) return;
        if (n >= kSize) {
            failed_ = kvdb_write_at(fd_, p, n, at_) != 0;
            at_ += n;
            return;
        }
        memcpy(buf_ + fill_, p, n);
        fill_ += n;
    }

    bool flush() {
        if (!failed_ && fill_ > 0) failed_ = kvdb_write_at(fd_, buf_, fill_, at_) != 0;
        at_ += fill_;
        fill_ = 0;
        return !failed_;
    }

   private:
    static constexpr uint64_t kSize = 64 << 10;
    int fd_;
    uint8_t *buf_;
    uint64_t fill_ = 0;
    uint64_t at_ = 0;
    bool failed_;
};

int write_logged(kvdb *db) {
    if (kvdb_sys.ftruncate(db->wal_fd, 0) != 0) return KVDB_ERROR_WRITE_WAL_FILE;
    LogWriter log(db->wal_fd);
    uint8_t h[kEntryHeader];
    uint32_t headers_crc = 0;
    for (int32_t i = 0; i < db->dirty.count;) {
        const Span s = next_span(db, &i);
        put_header(h, kEntryHeader + s.len, s.off, kvdb_crc(0, db->image + s.off, s.len));
        headers_crc = kvdb_crc(headers_crc, h, kEntryHeader);
        log.put(h, kEntryHeader);
        log.put(db->image + s.off, s.len);
    }
    put_header(h, kEntryHeader, kCommit, headers_crc);
    log.put(h, kEntryHeader);
    if (!log.flush()) return KVDB_ERROR_WRITE_WAL_FILE;
    if (kvdb_sys.fsync(db->wal_fd) != 0) return KVDB_ERROR_FSYNC_WAL_FILE;

    for (int32_t i = 0; i < db->dirty.count;) {
        const Span s = next_span(db, &i);
        if (kvdb_write_at(db->fd, db->image + s.off, s.len, s.off) != 0) {
            return KVDB_ERROR_WRITE_DB_FILE;
        }
    }
    if (kvdb_sys.fsync(db->fd) != 0) return KVDB_ERROR_FSYNC_DB_FILE;
    // The store file holds everything now; a log left behind only repeats it.
    vec_reset(&db->dirty);
    return kvdb_sys.ftruncate(db->wal_fd, 0) == 0 ? 0 : KVDB_ERROR_WRITE_WAL_FILE;
}

// Without the log nothing is atomic, but the last spans go first: they hold the appended
// records, so a kill between spans leaves a moved value's new copy live behind its old one
// rather than neither.
int write_direct(kvdb *db) {
    for (int32_t i = db->dirty.count; i > 0;) {
        const Span s = prev_span(db, &i);
        if (kvdb_write_at(db->fd, db->image + s.off, s.len, s.off) != 0) {
            return KVDB_ERROR_WRITE_DB_FILE;
        }
    }
    return 0;
}

// The store file was deleted behind our back: write it anew from the image. Any leftover log is
// older than the image (the cut that ended its sync may not have reached the disk), so it is
// emptied durably first: replayed over the new file at the next open, it would undo this sync.
// A new file that could not be written whole is removed again, so that the next sync writes it
// whole instead of only the changed records into a file that lacks the rest.
int rewrite_whole(kvdb *db) {
    if (db->wal_fd >= 0) {
        if (kvdb_sys.ftruncate(db->wal_fd, 0) != 0) return KVDB_ERROR_WRITE_WAL_FILE;
        if (kvdb_sys.fsync(db->wal_fd) != 0) return KVDB_ERROR_FSYNC_WAL_FILE;
    }
    if (db->fd >= 0) kvdb_sys.close(db->fd);
    db->fd = kvdb_open_file(db->path);
    if (db->fd < 0) return -1;
    int result = 0;
    if (kvdb_write_at(db->fd, db->image, db->data_end, 0) != 0) {
        result = KVDB_ERROR_WRITE_DB_FILE;
    } else if (kvdb_sys.fsync(db->fd) != 0) {
        result = KVDB_ERROR_FSYNC_DB_FILE;
    }
    if (result != 0) {
        kvdb_sys.unlink(db->path);
        return result;
    }
    vec_reset(&db->dirty);
    return 0;
}

// Checks a whole log held in memory: every entry within the log and matching its checksum, and
// a commit entry over all headers at its very end.
kvdb_replay_result check_log(const uint8_t *log, uint64_t size) {
    if (size < kEntryHeader) return {KVDB_ERROR_WAL_FILESIZE, true};
    uint32_t headers_crc = 0;
    for (uint64_t at = 0; at < size;) {
        if (size - at < kEntryHeader) return {KVDB_ERROR_WAL_RECORD_SIZE, true};
        const uint8_t *h = log + at;
        const uint64_t len = ntohllb(h);
        const uint64_t offset = ntohllb(h + 8);
        const uint32_t crc = ntohlb(h + 16);
        if (len == kEntryHeader && offset == kCommit) {
            if (crc != headers_crc) return {KVDB_ERROR_WAL_RECORD_CRC, true};
            if (at + kEntryHeader != size) return {KVDB_ERROR_WAL_RECORD_SIZE, true};
            return {0, false};
        }
        if (len < kEntryHeader) return {KVDB_ERROR_READ_WAL_FILE, true};
        if (len > size - at || offset > uint64_t{INT64_MAX} - len) {
            return {KVDB_ERROR_WAL_RECORD_SIZE, true};
        }
        if (kvdb_crc(0, h + kEntryHeader, len - kEntryHeader) != crc) {
            return {KVDB_ERROR_WAL_RECORD_CRC, true};
        }
        headers_crc = kvdb_crc(headers_crc, h, kEntryHeader);
        at += len;
    }
    return {KVDB_ERROR_WAL_FILESIZE, true};
}

kvdb_replay_result apply_log(kvdb *db, const uint8_t *log) {
    for (uint64_t at = 0;;) {
        const uint64_t len = ntohllb(log + at);
        const uint64_t offset = ntohllb(log + at + 8);
        if (offset == kCommit) break;
        if (kvdb_write_at(db->fd, log + at + kEntryHeader, len - kEntryHeader, offset) != 0) {
            return {KVDB_ERROR_WRITE_DB_FILE, false};
        }
        at += len;
    }
    if (kvdb_sys.fsync(db->fd) != 0) return {KVDB_ERROR_FSYNC_DB_FILE, false};
    // A log that cannot be cut is applied once more later, which changes nothing.
    kvdb_sys.ftruncate(db->wal_fd, 0);
    return {0, false};
}

}  // namespace

uint32_t kvdb_crc(uint32_t previous, const uint8_t *data, uint64_t n) {
    uint32_t crc = previous;
    while (n > 0) {
        const uint32_t chunk = n > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(n);
        crc = crc32_ex(~crc, data, chunk);
        data += chunk;
        n -= chunk;
    }
    return crc;
}

kvdb_replay_result kvdb_replay(kvdb *db, uint64_t size) {
    if (size < kEntryHeader) return {KVDB_ERROR_WAL_FILESIZE, true};
    auto *log = static_cast<uint8_t *>(malloc(size));
    if (log == nullptr) return {ENOMEM, false};
    kvdb_replay_result r{KVDB_ERROR_READ_WAL_FILE, false};
    if (kvdb_read_at(db->wal_fd, log, size, 0) == 0) {
        r = check_log(log, size);
        if (r.code == 0) r = apply_log(db, log);
    }
    free(log);
    return r;
}

kvdb_replay_result kvdb_recover_log(kvdb *db) {
    if (db->wal_fd < 0 || !kvdb_path_exists(db->wal_path)) {
        if (db->wal_fd >= 0) kvdb_sys.close(db->wal_fd);
        db->wal_fd = kvdb_open_file(db->wal_path);
        if (db->wal_fd < 0) return {KVDB_ERROR_OPEN_WAL_FILE, false};
    }
    const int64_t size = kvdb_file_size(db->wal_fd);
    if (size < 0) return {KVDB_ERROR_READ_WAL_FILE, false};
    if (size == 0) return {0, false};
    // A complete log is what a sync that failed after writing it left behind; it must reach the
    // store file before anything else does, and one that cannot be applied stays. A log without
    // its commit entry never reached the store file and goes; should the cut fail, the next
    // replay finds it just as incomplete.
    const kvdb_replay_result r = kvdb_replay(db, static_cast<uint64_t>(size));
    if (r.code != 0 && r.damaged) kvdb_sys.ftruncate(db->wal_fd, 0);
    return r;
}

int kvdb_sync(kvdb *db) {
    if (!db->ready) return KVDB_ERROR_DB_NOT_READY;
    if (!kvdb_path_exists(db->path)) return rewrite_whole(db);
    int result = 0;
    if (db->wal_mode == 1) {
        const kvdb_replay_result r = kvdb_recover_log(db);
        if (r.code != 0 && !r.damaged) return r.code;
        result = r.code;
    }
    if (db->dirty.count == 0) return result;
    sort_dirty(&db->dirty);
    const int r = db->wal_mode == 1 ? write_logged(db) : write_direct(db);
    if (r == 0) vec_reset(&db->dirty);
    return r;
}

int kvdb_vacuum(kvdb *db) {
    if (!db->ready) return KVDB_ERROR_DB_NOT_READY;
    const int synced = kvdb_sync(db);
    if (synced != 0) return synced;
    if (db->wal_mode == 1) {
        // The copy moves records, so a log replayed over it would corrupt it: the log must be
        // empty, and durably so.
        if (kvdb_file_size(db->wal_fd) != 0) return KVDB_ERROR_WRITE_WAL_FILE;
        if (kvdb_sys.fsync(db->wal_fd) != 0) return KVDB_ERROR_FSYNC_WAL_FILE;
    }

    uint64_t compact = 0;
    for (uint64_t off = 0; off < db->data_end;) {
        const kvdb_rec r = kvdb_rec_at(db->image, off);
        if (r.vlen1 != 0)
            compact += kvdb_record_size(kvdb_key_at(db->image, off).size(), r.vlen1 - 1);
        off += r.len;
    }
    if (compact >= db->data_end) return 0;

    // One byte more, so that a store of dead records only does not ask malloc for 0 bytes.
    auto *copy = static_cast<uint8_t *>(malloc(compact + 1));
    if (copy == nullptr) return ENOMEM;
    uint8_t *p = copy;
    for (uint64_t off = 0; off < db->data_end;) {
        const kvdb_rec r = kvdb_rec_at(db->image, off);
        if (r.vlen1 != 0) {
            const std::string_view key = kvdb_key_at(db->image, off);
            const uint64_t c = kvdb_record_size(key.size(), r.vlen1 - 1);
            kvdb_put_record(p, c, key, db->image + off + KVDB_HEADER, r.vlen1 - 1);
            p += c;
        }
        off += r.len;
    }

    const int fd = kvdb_sys.open(db->temp_path, KVDB_CREATE_FLAGS | O_TRUNC, 0600);
    if (fd < 0) {
        free(copy);
        return KVDB_ERROR_OPEN_TEMP_FILE;
    }
    const bool written = kvdb_write_at(fd, copy, compact, 0) == 0 && kvdb_sys.fsync(fd) == 0;
    kvdb_sys.close(fd);
    free(copy);
    if (!written) {
        kvdb_sys.unlink(db->temp_path);
        return KVDB_ERROR_WRITE_TEMP_FILE;
    }

    const std::string path = db->path;
    const std::string temp = db->temp_path;
    const int32_t wal_mode = db->wal_mode;
    kvdb_close(db);
    int result = 0;
    if (kvdb_sys.rename(temp.c_str(), path.c_str()) != 0) {
        kvdb_sys.unlink(temp.c_str());
        result = KVDB_ERROR_RENAME_TEMP_FILE;
    } else if (!kvdb_sync_folder(path.c_str())) {
        result = KVDB_ERROR_RENAME_TEMP_FILE;
    }
    const int reopened = kvdb_open(db, path.c_str(), wal_mode);
    return reopened != 0 ? reopened : result;
}
