#include "kvdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "err.h"
#include "hton.h"
#include "kvdb_internal.h"

namespace {

int sys_open(const char *path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int sys_close(int fd) {
    return ::close(fd);
}
ssize_t sys_pread(int fd, void *buf, size_t n, off_t offset) {
    return ::pread(fd, buf, n, offset);
}
ssize_t sys_pwrite(int fd, const void *buf, size_t n, off_t offset) {
    return ::pwrite(fd, buf, n, offset);
}
int sys_fsync(int fd) {
    return ::fsync(fd);
}
int sys_ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}
int sys_rename(const char *from, const char *to) {
    return ::rename(from, to);
}
int sys_unlink(const char *path) {
    return ::unlink(path);
}
int sys_stat(const char *path, struct stat *st) {
    return ::stat(path, st);
}
int sys_fstat(int fd, struct stat *st) {
    return ::fstat(fd, st);
}

const err_name kErrorNames[] = {
    {KVDB_ERROR_OPEN_PARAMS, "KVDB_ERROR_OPEN_PARAMS"},
    {KVDB_ERROR_OPEN_DB_FILE, "KVDB_ERROR_OPEN_DB_FILE"},
    {KVDB_ERROR_READ_DB_FILE, "KVDB_ERROR_READ_DB_FILE"},
    {KVDB_ERROR_BAD_RECORD, "KVDB_ERROR_BAD_RECORD"},
    {KVDB_ERROR_DB_NOT_READY, "KVDB_ERROR_DB_NOT_READY"},
    {KVDB_ERROR_WRITE_WAL_FILE, "KVDB_ERROR_WRITE_WAL_FILE"},
    {KVDB_ERROR_FSYNC_WAL_FILE, "KVDB_ERROR_FSYNC_WAL_FILE"},
    {KVDB_ERROR_WAL_FILESIZE, "KVDB_ERROR_WAL_FILESIZE"},
    {KVDB_ERROR_READ_WAL_FILE, "KVDB_ERROR_READ_WAL_FILE"},
    {KVDB_ERROR_WAL_RECORD_SIZE, "KVDB_ERROR_WAL_RECORD_SIZE"},
    {KVDB_ERROR_WAL_RECORD_CRC, "KVDB_ERROR_WAL_RECORD_CRC"},
    {KVDB_ERROR_WRITE_DB_FILE, "KVDB_ERROR_WRITE_DB_FILE"},
    {KVDB_ERROR_FSYNC_DB_FILE, "KVDB_ERROR_FSYNC_DB_FILE"},
    {KVDB_ERROR_WRITE_TEMP_FILE, "KVDB_ERROR_WRITE_TEMP_FILE"},
    {KVDB_ERROR_RENAME_TEMP_FILE, "KVDB_ERROR_RENAME_TEMP_FILE"},
    {KVDB_ERROR_OPEN_TEMP_FILE, "KVDB_ERROR_OPEN_TEMP_FILE"},
};

// name with its extension replaced by (or, for names not ending in ".kvdb", extended with) ext.
char *side_name(const char *name, const char *ext) {
    const size_t n = strlen(name);
    const bool own = n >= 5 && strcmp(name + n - 5, ".kvdb") == 0;
    const size_t keep = own ? n - 4 : n;
    const size_t e = strlen(ext);
    auto *s = static_cast<char *>(malloc(keep + 1 + e + 1));
    if (s == nullptr) return nullptr;
    memcpy(s, name, keep);
    size_t at = keep;
    if (!own) s[at++] = '.';
    memcpy(s + at, ext, e + 1);
    return s;
}

// Releases everything the handle owns and leaves it as kvdb_close promises: owning nothing.
void release(kvdb *db) {
    free(db->image);
    if (db->fd >= 0) kvdb_sys.close(db->fd);
    if (db->wal_fd >= 0) {
        const int64_t size = kvdb_file_size(db->wal_fd);
        kvdb_sys.close(db->wal_fd);
        if (size == 0) kvdb_sys.unlink(db->wal_path);
    }
    kvdb_index_free(db->index);
    vec_free(&db->dirty);
    free(db->path);
    free(db->temp_path);
    free(db->bad_path);
    free(db->wal_path);
    const uint8_t closing = db->closing;
    *db = kvdb{};
    db->fd = -1;
    db->wal_fd = -1;
    db->closing = closing;
}

bool valid(const uint8_t *image, uint64_t offset, const kvdb_rec &r) {
    return uint64_t{r.vlen1} <= uint64_t{r.area} + 1 && KVDB_HEADER + r.area < r.len &&
           image[offset + r.len - 1] == 0;
}

// Keeps the damaged file as it was found in the bad file, then cuts the store file before the
// damaged record. The bad copy is flushed first, so that the cut never loses the only copy.
bool set_aside(kvdb *db) {
    const int fd = kvdb_sys.open(db->bad_path, KVDB_CREATE_FLAGS | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = kvdb_write_at(fd, db->image, db->capacity, 0) == 0 && kvdb_sys.fsync(fd) == 0;
    kvdb_sys.close(fd);
    return ok && kvdb_sync_folder(db->bad_path) &&
           kvdb_sys.ftruncate(db->fd, static_cast<off_t>(db->data_end)) == 0;
}

bool mark_dirty(kvdb *db, uint64_t offset) {
    return vec_add(&db->dirty, &offset) != nullptr;
}

// Reads the store file into the image and indexes it.
int load(kvdb *db) {
    const int64_t size = kvdb_file_size(db->fd);
    if (size < 0) return KVDB_ERROR_READ_DB_FILE;
    db->capacity = db->data_end = static_cast<uint64_t>(size);
    if (size > 0) {
        db->image = static_cast<uint8_t *>(malloc(db->capacity));
        if (db->image == nullptr || kvdb_read_at(db->fd, db->image, db->capacity, 0) != 0) {
            free(db->image);
            db->image = nullptr;
            return KVDB_ERROR_READ_DB_FILE;
        }
    }

    // Framing first, before any byte of the image changes, so that a bad copy holds the file as
    // it was found. A length that cannot frame a record (shorter than the header, not a multiple
    // of 4, past the end) makes the rest unreadable.
    uint64_t off = 0;
    uint64_t count = 0;
    bool damaged = false;
    while (off < db->capacity) {
        if (db->capacity - off < 4) {
            damaged = true;
            break;
        }
        const uint32_t len = ntohlb(db->image + off);
        if (len == 0) break;
        if (len < KVDB_HEADER || len % 4 != 0 || len > db->capacity - off) {
            damaged = true;
            break;
        }
        count++;
        off += len;
    }
    db->data_end = off;
    bool usable = true;
    if (damaged) {
        usable = set_aside(db);
    } else if (off < db->capacity) {
        // A failed cut is harmless: the zero word ends the data at the next open as well.
        kvdb_sys.ftruncate(db->fd, static_cast<off_t>(off));
    }

    db->index = kvdb_index_new(count);
    if (db->index == nullptr) return ENOMEM;
    for (off = 0; off < db->data_end;) {
        const kvdb_rec r = kvdb_rec_at(db->image, off);
        // Invalid records, and older copies of a key stored twice, become dead in memory: from
        // here on V != 0 means exactly "the key's live record". An older copy is also noted for
        // the next sync, since it would come back once the newer one is deleted or moved. Should
        // the note fail, nothing is lost while the newer copy stays live.
        if (!valid(db->image, off, r)) {
            htonlb(db->image + off + 8, 0);
        } else if (r.vlen1 != 0) {
            kvdb_index_reserve(db->index);  // sized for count keys already
            const uint64_t older = kvdb_index_put(db->index, db->image, off);
            if (older != KVDB_NONE) {
                htonlb(db->image + older + 8, 0);
                mark_dirty(db, older);
            }
        }
        off += r.len;
    }
    if (!usable) return KVDB_ERROR_BAD_RECORD;
    db->ready = 1;
    return damaged ? KVDB_ERROR_BAD_RECORD : 0;
}

// Grows the image to whole pages holding `need` bytes. Pointers into the old image are moved
// along: callers may copy one stored value to another key, or set a key the walk handed out.
bool grow(kvdb *db, uint64_t need, const void **value, const char **key) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t cap = (need + page - 1) / page * page;
    const auto base = reinterpret_cast<uintptr_t>(db->image);
    const auto offset_in = [&](const void *p, uint64_t *at) {
        *at = reinterpret_cast<uintptr_t>(p) - base;
        return db->image != nullptr && reinterpret_cast<uintptr_t>(p) >= base && *at < db->capacity;
    };
    uint64_t value_at = 0;
    uint64_t key_at = 0;
    const bool value_inside = offset_in(*value, &value_at);
    const bool key_inside = offset_in(*key, &key_at);
    auto *image = static_cast<uint8_t *>(realloc(db->image, cap));
    if (image == nullptr) return false;
    if (value_inside) *value = image + value_at;
    if (key_inside) *key = reinterpret_cast<const char *>(image + key_at);
    db->image = image;
    db->capacity = cap;
    return true;
}

}  // namespace

// Both tables are constant-initialized, so other files may copy them during their own start.
const kvdb_sys_calls kvdb_posix = {sys_open,      sys_close,  sys_pread,  sys_pwrite, sys_fsync,
                                   sys_ftruncate, sys_rename, sys_unlink, sys_stat,   sys_fstat};
kvdb_sys_calls kvdb_sys = kvdb_posix;

uint64_t kvdb_record_size(uint64_t n, uint64_t v) {
    const uint64_t c = (n + v + 13 + 3) & ~uint64_t{3};
    return c > KVDB_MAX_RECORD ? 0 : c;
}

kvdb_rec kvdb_rec_at(const uint8_t *image, uint64_t offset) {
    const uint8_t *p = image + offset;
    return {ntohlb(p), ntohlb(p + 4), ntohlb(p + 8)};
}

std::string_view kvdb_key_at(const uint8_t *image, uint64_t offset) {
    const uint32_t area = ntohlb(image + offset + 4);
    return reinterpret_cast<const char *>(image + offset + KVDB_HEADER + area);
}

uint8_t *kvdb_put_record(uint8_t *p, uint64_t c, std::string_view key, const void *value,
                         uint64_t v) {
    const uint64_t area = c - key.size() - 13;
    htonlb(p, static_cast<uint32_t>(c));
    htonlb(p + 4, static_cast<uint32_t>(area));
    htonlb(p + 8, static_cast<uint32_t>(v + 1));
    memset(p + KVDB_HEADER, 0, area);
    if (value != nullptr) memcpy(p + KVDB_HEADER, value, v);
    memcpy(p + KVDB_HEADER + area, key.data(), key.size());
    p[KVDB_HEADER + area + key.size()] = 0;
    return p + KVDB_HEADER;
}

int kvdb_write_at(int fd, const void *buf, uint64_t n, uint64_t offset) {
    const auto *p = static_cast<const uint8_t *>(buf);
    while (n > 0) {
        const size_t chunk = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
        const ssize_t w = kvdb_sys.pwrite(fd, p, chunk, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return -1;
        }
        p += w;
        n -= static_cast<uint64_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return 0;
}

int kvdb_read_at(int fd, void *buf, uint64_t n, uint64_t offset) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        const size_t chunk = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
        const ssize_t r = kvdb_sys.pread(fd, p, chunk, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return -1;
        }
        p += r;
        n -= static_cast<uint64_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return 0;
}

int64_t kvdb_file_size(int fd) {
    struct stat st;
    if (kvdb_sys.fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

bool kvdb_path_exists(const char *path) {
    struct stat st;
    return kvdb_sys.stat(path, &st) == 0;
}

bool kvdb_sync_folder(const char *path) {
    const char *slash = strrchr(path, '/');
    const std::string dir = slash == nullptr ? "."
                            : slash == path  ? "/"
                                             : std::string(path, size_t(slash - path));
    const int fd = kvdb_sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = kvdb_sys.fsync(fd) == 0;
    kvdb_sys.close(fd);
    return ok;
}

int kvdb_open_file(const char *path) {
    const bool existed = kvdb_path_exists(path);
    const int fd = kvdb_sys.open(path, KVDB_CREATE_FLAGS, 0600);
    if (fd < 0 || existed || kvdb_sync_folder(path)) return fd;
    const int saved = errno;
    kvdb_sys.close(fd);
    kvdb_sys.unlink(path);
    errno = saved;
    return -1;
}

void kvdb_init_errors() {
    err_register(kErrorNames, std::size(kErrorNames), "backend/_libs/kvdb", "kvdb_init_errors");
}

int kvdb_open(kvdb *db, const char *name, int32_t wal_mode) {
    kvdb_init_errors();
    if (name == nullptr) {
        db->ready = 0;
        return KVDB_ERROR_OPEN_PARAMS;
    }
    *db = kvdb{};
    db->fd = -1;
    db->wal_fd = -1;
    db->wal_mode = wal_mode;
    db->path = strdup(name);
    db->temp_path = side_name(name, "temp");
    db->bad_path = side_name(name, "bad");
    db->wal_path = side_name(name, "wal");
    if (db->path == nullptr || db->temp_path == nullptr || db->bad_path == nullptr ||
        db->wal_path == nullptr || vec_init(&db->dirty, sizeof(uint64_t), 1024) != 0) {
        release(db);
        return ENOMEM;
    }
    kvdb_sys.unlink(db->temp_path);

    db->fd = kvdb_open_file(db->path);
    if (db->fd < 0) return KVDB_ERROR_OPEN_DB_FILE;
    if (wal_mode == 1) {
        const kvdb_replay_result r = kvdb_recover_log(db);
        if (r.code != 0 && !r.damaged) return r.code;
    }
    return load(db);
}

uint8_t kvdb_ready(const kvdb *db) {
    return db->ready;
}

uint8_t *kvdb_get(kvdb *db, const char *key, uint32_t *length) {
    if (length != nullptr) *length = 0;
    if (!db->ready || key == nullptr) return nullptr;
    const uint64_t off = kvdb_index_find(db->index, db->image, key);
    if (off == KVDB_NONE) return nullptr;
    if (length != nullptr) *length = kvdb_rec_at(db->image, off).vlen1 - 1;
    return db->image + off + KVDB_HEADER;
}

int kvdb_exists(const kvdb *db, const char *key) {
    if (!db->ready || key == nullptr) return 0;
    return kvdb_index_find(db->index, db->image, key) != KVDB_NONE;
}

uint8_t *kvdb_set(kvdb *db, const char *key, const void *value, int64_t length) {
    if (!db->ready || key == nullptr) return nullptr;
    if (value == nullptr && length < 0) return nullptr;
    const uint64_t v = value != nullptr && length <= 0
                           ? strlen(static_cast<const char *>(value)) + 1
                           : static_cast<uint64_t>(length);
    const uint64_t n = strlen(key);
    const uint64_t c = kvdb_record_size(n, v);
    if (c == 0) return nullptr;

    const uint64_t old = kvdb_index_find(db->index, db->image, key);
    if (old != KVDB_NONE && v <= kvdb_rec_at(db->image, old).area) {
        if (!mark_dirty(db, old)) return nullptr;
        uint8_t *area = db->image + old + KVDB_HEADER;
        if (value != nullptr) memmove(area, value, v);
        htonlb(db->image + old + 8, static_cast<uint32_t>(v + 1));
        return area;
    }

    // Everything that can fail comes before the first change, so a refused set changes nothing.
    const uint64_t off = db->data_end;
    if (off + c > db->capacity && !grow(db, off + c, &value, &key)) return nullptr;
    if (!kvdb_index_reserve(db->index) || !mark_dirty(db, off)) return nullptr;
    if (old != KVDB_NONE) {
        htonlb(db->image + old + 8, 0);
        // Should the note fail, the old copy stays live on disk, but the new one lies behind it
        // and wins at every load.
        mark_dirty(db, old);
    }
    uint8_t *area = kvdb_put_record(db->image + off, c, {key, n}, value, v);
    kvdb_index_put(db->index, db->image, off);
    db->data_end = off + c;
    return area;
}

int kvdb_delete(kvdb *db, const char *key) {
    if (!db->ready) return KVDB_ERROR_DB_NOT_READY;
    if (key == nullptr) return 0;
    const uint64_t off = kvdb_index_find(db->index, db->image, key);
    if (off == KVDB_NONE) return 0;
    if (!mark_dirty(db, off)) return ENOMEM;
    kvdb_index_erase(db->index, db->image, key);
    htonlb(db->image + off + 8, 0);
    return 0;
}

uint64_t kvdb_count(const kvdb *db) {
    return db->ready ? kvdb_index_count(db->index) : 0;
}

const char *kvdb_next(const kvdb *db, uint64_t *cursor) {
    if (!db->ready) return nullptr;
    while (*cursor < db->data_end) {
        const uint64_t off = *cursor;
        const kvdb_rec r = kvdb_rec_at(db->image, off);
        *cursor = off + r.len;
        if (r.vlen1 != 0) return kvdb_key_at(db->image, off).data();
    }
    return nullptr;
}

int kvdb_close(kvdb *db) {
    db->closing = 1;
    // A zeroed handle holds descriptor 0, which is not ours to close.
    if (db->path == nullptr) return KVDB_ERROR_DB_NOT_READY;
    const int result = db->fd < 0 ? KVDB_ERROR_DB_NOT_READY : kvdb_sync(db);
    release(db);
    return result;
}
