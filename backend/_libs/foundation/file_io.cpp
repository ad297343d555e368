// Whole-file reads and writes, the replace-by-rename writes, and edits at an offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "file.h"
#include "file_internal.h"

using namespace file_internal;

char *file_read(const char *path, int64_t *len) {
    if (len) *len = 0;
    if (!path) return nullptr;
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || st.st_size <= 0) return nullptr;
    auto *buf = static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 1));
    if (!buf) return nullptr;
    // The file may have shrunk since fstat; what was read is what counts.
    int64_t n = read_full(fd.get(), buf, st.st_size);
    if (n <= 0) {
        free(buf);
        return nullptr;
    }
    buf[n] = 0;
    if (len) *len = n;
    return buf;
}

char *file_read_text(const char *path) {
    int64_t len;
    return file_read(path, &len);
}

int64_t file_write(const char *path, const void *data, int64_t len) {
    if (!path || !data || has_dotdot(path)) return -1;
    Fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.ok()) return -2;
    return write_all(fd.get(), data, data_len(data, len));
}

int file_create(const char *path) {
    if (!path || has_dotdot(path)) return -1;
    // Exclusive creation answers "already there" and "made now" in one step, without a window in
    // which another writer's file could be truncated.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    return errno == EEXIST ? 0 : -1;
}

namespace {

// Links a chain may hold before it counts as a loop, as the kernel counts them.
constexpr int kMaxLinkHops = 40;

// Follows the symbolic links at target to the path they end in, which need not exist. A relative
// link counts from the folder the link lies in. 0 or an errno value.
int end_of_links(std::string &target) {
    for (int hops = 0;; hops++) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        if (hops == kMaxLinkHops) return ELOOP;
        char next[FILE_PATH_MAX];
        const ssize_t n = readlink(target.c_str(), next, sizeof next);
        if (n < 0) return errno;
        if (n == static_cast<ssize_t>(sizeof next)) return ENAMETOOLONG;
        std::string resolved(next, static_cast<size_t>(n));
        const size_t slash = target.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) resolved.insert(0, target, 0, slash + 1);
        target = std::move(resolved);
    }
}

// The rename lasts through a crash only once the folder holding the name is synced.
void sync_folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok()) fsync(fd.get());
}

// What a replacement puts at the path.
enum class Result {
    same_bits,     // links are followed and the old file's permission bits kept
    private_file,  // links are followed, and the new file has mode 0600 whatever the old one had
    new_file,      // whatever is at the path, a link included, gives way to a new file of mode 0600
};

// The replacement behind file_replace, file_replace_unsynced, file_replace_private and file_save.
// synced: the data and then the folder wait for the disk.
int replace_whole(const char *path, const void *data, int64_t len, Result result, bool synced) {
    std::string target = path;
    if (result != Result::new_file) {
        if (int err = end_of_links(target)) return err;
    }
    std::string tmp;
    Fd fd(make_temp_beside(target.c_str(), tmp));
    if (!fd.ok()) return errno;
    int err = 0;
    // The temporary stays private (0600) for as long as it is one: it may outlive a crash, and
    // then it holds a whole document. The old file's bits go to the new one after the rename.
    struct stat st;
    const bool keep_mode = result == Result::same_bits && stat(target.c_str(), &st) == 0 &&
                           (st.st_mode & 07777) != 0600;
    errno = 0;
    if (!err && (step_fails("write") || write_all(fd.get(), data, len) != len))
        err = errno ? errno : EIO;
    if (!err && synced && (step_fails("sync") || fsync(fd.get()) != 0)) err = errno;
    if (fd.close_checked() != 0 && !err) err = errno;
    if (!err && (step_fails("rename") || rename(tmp.c_str(), target.c_str()) != 0)) err = errno;
    if (err) {
        unlink(tmp.c_str());
        return err;
    }
    if (keep_mode) chmod(target.c_str(), st.st_mode & 07777);
    if (!synced) return 0;
    step_fails("sync folder");
    sync_folder_of(target);
    return 0;
}

}  // namespace

int file_is_temp_name(const char *name) {
    if (name == nullptr) return 0;
    const size_t n = sizeof FILE_TEMP_PREFIX - 1;
    if (strncmp(name, FILE_TEMP_PREFIX, n) != 0 || strlen(name) != n + 6) return 0;
    for (const char *p = name + n; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p))) return 0;
    return 1;
}

namespace {

// A new folder "<prefix>.replace~XXXXXX" (prefix: a folder's path with its trailing "/", or
// nothing for the working folder) with its sub-folders; NULL with errno, nothing left then.
char *stage_dir(std::string staged, const char *const *folders) {
    staged += FILE_TEMP_PREFIX "XXXXXX";
    if (staged.size() >= FILE_PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (step_fails("temp") || mkdtemp(staged.data()) == nullptr) return nullptr;
    int err = 0;
    // mkdtemp makes 0700; the folder gets the mode of the directories the library makes.
    if (step_fails("mode") || chmod(staged.c_str(), 0750) != 0) err = errno;
    for (const char *const *f = folders; !err && f && *f; f++) {
        std::string sub;
        if (!join(sub, staged.c_str(), *f))
            err = ENAMETOOLONG;
        else if (step_fails("mkdir") || mkdir(sub.c_str(), 0750) != 0)
            err = errno;
    }
    if (err) {
        file_remove_dir(staged.c_str());
        errno = err;
        return nullptr;
    }
    char *out = static_cast<char *>(malloc(staged.size() + 1));
    if (!out) {
        file_remove_dir(staged.c_str());
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(out, staged.c_str(), staged.size() + 1);
    return out;
}

}  // namespace

char *file_stage_dir_in(const char *dir, const char *const *folders) {
    if (!dir) {
        errno = EINVAL;
        return nullptr;
    }
    std::string prefix = dir;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return stage_dir(prefix, folders);
}

char *file_stage_into(const char *path, const char *const *areas) {
    struct stat st;
    if (!path || !areas || lstat(path, &st) != 0) {
        if (!path || !areas) errno = EINVAL;
        return nullptr;
    }
    int err = EXDEV;
    for (const char *const *area = areas; *area; area++) {
        // A free name, taken as an empty folder: a folder takes its place in one rename, a file
        // only where nothing stands any more.
        char *made = file_stage_dir_in(*area, nullptr);
        if (!made) {
            err = errno;
            continue;
        }
        const bool dir = S_ISDIR(st.st_mode);
        if (!dir) rmdir(made);
        if (!step_fails("stage") &&
            (dir ? rename(path, made)
                 : renameat2(AT_FDCWD, path, AT_FDCWD, made, RENAME_NOREPLACE)) == 0)
            return made;
        err = errno;
        if (dir) rmdir(made);
        free(made);
        // Another file system is the one failure the next area may not meet.
        if (err != EXDEV) break;
    }
    errno = err;
    return nullptr;
}

int file_commit_dir(const char *staged, const char *path) {
    if (!staged || !path) return EINVAL;
    int err = 0;
    {
        // Its entries (documents renamed in, folders made) last only once the folder is synced.
        Fd fd(open(staged, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.ok() || step_fails("sync") || fsync(fd.get()) != 0) err = errno ? errno : EIO;
    }
    // An empty folder at the path would give way to a plain rename: nothing may be replaced.
    if (!err && (step_fails("rename") ||
                 renameat2(AT_FDCWD, staged, AT_FDCWD, path, RENAME_NOREPLACE) != 0))
        err = errno;
    if (err) {
        file_remove_dir(staged);
        return err;
    }
    step_fails("sync folder");
    sync_folder_of(path);
    return 0;
}

int file_exchange(const char *a, const char *b) {
    if (!a || !b) return EINVAL;
    struct stat st;
    const bool has_a = lstat(a, &st) == 0, has_b = lstat(b, &st) == 0;
    if (!has_a && !has_b) return ENOENT;
    if (step_fails("exchange")) return errno;
    const int rc = has_a && has_b ? renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
                   : has_a        ? renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE)
                                  : renameat2(AT_FDCWD, b, AT_FDCWD, a, RENAME_NOREPLACE);
    if (rc != 0) return errno;
    step_fails("sync folder");
    sync_folder_of(a);
    const char *sa = strrchr(a, '/'), *sb = strrchr(b, '/');
    if (sa == nullptr || sb == nullptr || sa - a != sb - b || strncmp(a, b, size_t(sa - a)) != 0)
        sync_folder_of(b);
    return 0;
}

int file_replace(const char *path, const void *data, int64_t len) {
    if (!path || !data) return EINVAL;
    return replace_whole(path, data, data_len(data, len), Result::same_bits, true);
}

int file_replace_unsynced(const char *path, const void *data, int64_t len) {
    if (!path || !data) return EINVAL;
    return replace_whole(path, data, data_len(data, len), Result::same_bits, false);
}

int file_replace_private(const char *path, const void *data, int64_t len) {
    if (!path || !data) return EINVAL;
    return replace_whole(path, data, data_len(data, len), Result::private_file, true);
}

int file_sync_dir(const char *path) {
    if (!path) return EINVAL;
    if (step_fails("sync folder")) return errno;
    Fd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok() || fsync(fd.get()) != 0) return errno ? errno : EIO;
    return 0;
}

int64_t file_save(const char *path, const void *data, int64_t len) {
    if (!path || !data || has_dotdot(path)) return -1;
    int64_t n = data_len(data, len);
    if (path_kind(path) == Kind::unknown) file_mkfilepath(path, 0750);
    return replace_whole(path, data, n, Result::new_file, true) == 0 ? n : -2;
}

int64_t file_append(const char *path, const void *data, int64_t len) {
    if (!path || !data) return -1;
    Fd fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.ok()) return -2;
    return write_all(fd.get(), data, data_len(data, len));
}

int64_t file_solid_write(const char *path, const void *data, int64_t len) {
    if (!path || !data) return -1;
    const int64_t n = data_len(data, len);
    const std::string tmp = std::string(path) + ".tmp", old = std::string(path) + ".old";
    struct stat st;
    if (lstat(tmp.c_str(), &st) == 0 && remove(tmp.c_str()) != 0) return -2;
    {
        // O_EXCL and O_NOFOLLOW: a link planted under the temporary name must not redirect the
        // write.
        Fd fd(
            open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_SYNC | O_CLOEXEC, 0600));
        if (!fd.ok()) return -4;
        bool written = write_all(fd.get(), data, n) == n;
        if (fd.close_checked() != 0 || !written) {
            unlink(tmp.c_str());
            return -3;
        }
    }
    // Only now that the new content is complete on disk may the old file leave its place.
    const bool had_old = lstat(path, &st) == 0;
    if (had_old) {
        if (lstat(old.c_str(), &st) == 0) remove(old.c_str());
        rename(path, old.c_str());
        if (lstat(path, &st) == 0) {
            unlink(tmp.c_str());
            return -5;
        }
    }
    if (rename(tmp.c_str(), path) != 0) {
        if (had_old) rename(old.c_str(), path);
        unlink(tmp.c_str());
        return -6;
    }
    unlink(old.c_str());
    return n;
}

int64_t file_write_block(const char *path, int64_t offset, const void *data, uint32_t len) {
    if (!path || !data) return -1;
    Fd fd(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.ok()) return -1;
    return pwrite_all(fd.get(), data, len, offset);
}

int64_t file_read_block(const char *path, int64_t offset, void *buf, uint32_t len) {
    if (!path || !buf) return -1;
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return -1;
    return pread_full(fd.get(), buf, len, offset);
}

// Writes at offset through the descriptor's own position, which then stands after the data.
static int64_t write_at(int fd, const void *data, int64_t len, int64_t offset) {
    if (lseek(fd, offset, SEEK_SET) < 0) return -1;
    return write_all(fd, data, len);
}

static constexpr int64_t kMoveBlock = 1 << 20;

int64_t file_insert_fd(int fd, int64_t offset, const void *data, int64_t len) {
    if (fd < 0 || !data || offset < 0) return -1;
    const int64_t n = data_len(data, len);
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return -1;
    if (offset >= end || n == 0) return write_at(fd, data, n, offset);
    // Move the tail up from its end backwards, so that no block overwrites bytes not yet moved.
    const int64_t tail = end - offset;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[std::min(kMoveBlock, tail)]);
    if (!buf) return -1;
    for (int64_t pos = end; pos > offset;) {
        const int64_t chunk = std::min(kMoveBlock, pos - offset);
        pos -= chunk;
        if (pread_full(fd, buf.get(), chunk, pos) != chunk) return -1;
        if (pwrite_all(fd, buf.get(), chunk, pos + n) != chunk) return -1;
    }
    return write_at(fd, data, n, offset);
}

int file_trunc(const char *path, int64_t offset, int64_t count, int64_t block_size) {
    if (!path || offset < 0 || count < 0 || block_size <= 0) return -1;
    Fd fd(open(path, O_RDWR | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0) return -1;
    const int64_t size = st.st_size;
    if (count > size - offset) return 0;
    const int64_t to_move = size - offset - count;
    if (to_move > 0 && count > 0) {
        const int64_t block = std::min(block_size, to_move);
        std::unique_ptr<char[]> buf(new (std::nothrow) char[block]);
        if (!buf) return -1;
        // Front to back: every destination lies before its source.
        for (int64_t done = 0; done < to_move;) {
            const int64_t chunk = std::min(block, to_move - done);
            if (pread_full(fd.get(), buf.get(), chunk, offset + count + done) != chunk) return -1;
            if (pwrite_all(fd.get(), buf.get(), chunk, offset + done) != chunk) return -1;
            done += chunk;
        }
    }
    return ftruncate(fd.get(), size - count) == 0 ? 0 : -1;
}
