/*
 * Wraps POSIX file calls for the rest of the program: string-only path helpers, status queries
 * through stat and access, directory creation, and the executable's location read from /proc. The
 * helpers in file_internal serve the module's other sources too: the Dir reader, retrying read and
 * write loops, temp files beside a target and the file_on_step hook. Several results live in
 * static buffers (file_here_path, file_sub) that the next call overwrites. file_here caches the
 * executable's directory on its first successful call, and the watched-file list grows by one
 * record per new path until file_change_free.
 */
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_internal.h"

using namespace file_internal;

char file_here_exe_path[FILE_PATH_MAX];
char file_here_path[FILE_PATH_MAX];
file_change *file_changes = nullptr;
int32_t file_changes_count = 0;

// ---- Helpers shared by the module's sources ----

namespace file_internal {

dirent *Dir::next() {
    // Skips only the "." and ".." entries; hidden names such as ".cfg" are still returned.
    while (dirent *e = readdir(d_)) {
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        return e;
    }
    return nullptr;
}

static Kind kind_of_mode(mode_t m) {
    if (S_ISDIR(m)) return Kind::dir;
    if (S_ISREG(m)) return Kind::file;
    if (S_ISLNK(m)) return Kind::link;
    return Kind::other;
}

Kind entry_kind(int dir_fd, const dirent *e) {
    switch (e->d_type) {
        case DT_DIR:
            return Kind::dir;
        case DT_REG:
            return Kind::file;
        case DT_LNK:
            return Kind::link;
        // Some filesystems leave d_type unset; only then is lstat-like fstatat needed, and a
        // failure there gives Kind::unknown.
        case DT_UNKNOWN:
            break;
        default:
            return Kind::other;
    }
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link report Kind::link rather than the kind of its target.
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::unknown;
    return kind_of_mode(st.st_mode);
}

Kind path_kind(const char *path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return Kind::unknown;
    return kind_of_mode(st.st_mode);
}

bool hidden(const char *name) {
    return name[0] == '.';
}

bool has_dotdot(const char *path) {
    // Matches ".." anywhere in the text, so a name such as "a..b" counts as well.
    return strstr(path, "..") != nullptr;
}

std::string without_trailing_slashes(const char *path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool join(std::string &out, const char *dir, const char *name) {
    out.assign(dir);
    out += '/';
    out += name;
    // out is filled even when the result is refused; false means the joined path plus its NUL
    // would not fit in FILE_PATH_MAX.
    return out.size() < FILE_PATH_MAX;
}

int64_t data_len(const void *data, int64_t len) {
    // A negative len means data is NUL-terminated text and its strlen is used.
    return len < 0 ? static_cast<int64_t>(strlen(static_cast<const char *>(data))) : len;
}

// Repeats one system call (op, given the count done so far) until len bytes went through. The
// first error stops it and counts as -1 only when nothing got through, so that callers that
// compare the count with what they asked for see every failure. 0 from a read is the end.
template <typename Op>
static int64_t transfer(int64_t len, Op op) {
    int64_t done = 0;
    while (done < len) {
        ssize_t n = op(done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? done : -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

int64_t write_all(int fd, const void *data, int64_t len) {
    const char *p = static_cast<const char *>(data);
    return transfer(
        len, [&](int64_t done) { return write(fd, p + done, static_cast<size_t>(len - done)); });
}

int64_t pwrite_all(int fd, const void *data, int64_t len, int64_t offset) {
    const char *p = static_cast<const char *>(data);
    return transfer(len, [&](int64_t done) {
        return pwrite(fd, p + done, static_cast<size_t>(len - done), offset + done);
    });
}

int64_t pread_full(int fd, void *buf, int64_t len, int64_t offset) {
    char *p = static_cast<char *>(buf);
    return transfer(len, [&](int64_t done) {
        return pread(fd, p + done, static_cast<size_t>(len - done), offset + done);
    });
}

int64_t read_full(int fd, void *buf, int64_t len) {
    char *p = static_cast<char *>(buf);
    return transfer(
        len, [&](int64_t done) { return read(fd, p + done, static_cast<size_t>(len - done)); });
}

int make_temp_beside(const char *target, std::string &tmp) {
    const char *slash = strrchr(target, '/');
    // Keeps the target's directory part including the slash; a target with no slash gets its temp
    // file in the current directory.
    tmp.assign(target, slash ? static_cast<size_t>(slash - target + 1) : 0);
    tmp += FILE_TEMP_PREFIX;
    tmp += "XXXXXX";
    if (step_fails("temp")) return -1;
    // mkostemp replaces the six X characters and opens the file; the descriptor, or -1, is
    // returned to the caller, who owns it.
    return mkostemp(tmp.data(), O_CLOEXEC);
}

int step_fails(const char *step) {
    // Without a hook no step ever fails; a nonzero hook result is both returned and put in errno
    // so callers report it like a system failure.
    if (file_on_step == nullptr) return 0;
    const int err = file_on_step(step);
    if (err != 0) errno = err;
    return err;
}

}  // namespace file_internal

int (*file_on_step)(const char *step) = nullptr;

// ---- Paths beside the executable ----

// The link target of "/proc/<pid>/exe" into out (FILE_PATH_MAX bytes); -1 when it cannot be read
// or does not fit.
static int read_exe_link(char *out) {
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(getpid()));
    // readlink does not add a NUL, so at most FILE_PATH_MAX - 1 bytes are read and the terminator
    // is written below.
    ssize_t n = readlink(link, out, FILE_PATH_MAX - 1);
    if (n < 0) return -1;
    // A result that fills the whole space may have been cut, so it is refused rather than used.
    if (n >= FILE_PATH_MAX - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out[n] = 0;
    return 0;
}

char *file_here(const char *path) {
    if (!path) return nullptr;
    // The executable's directory is looked up only once and kept; a failed lookup leaves the cache
    // empty, so the next call tries again.
    if (!file_here_exe_path[0]) {
        char exe[FILE_PATH_MAX];
        if (read_exe_link(exe) != 0) {
            perror("file_exefile readlink error");
            return nullptr;
        }
        if (char *slash = strrchr(exe, '/')) *slash = 0;
        // Fits because exe came from a buffer of the same size with its NUL inside.
        memcpy(file_here_exe_path, exe, strlen(exe) + 1);
    }
    std::string work;
    if (!join(work, file_here_exe_path, path)) return nullptr;
    // Normalizes the joined text into the static result. A path that climbs above the root leaves
    // the result empty instead of null.
    file_realpath(work.c_str(), file_here_path);
    return file_here_path;
}

char *file_exedir(const char *path) {
    char *here = file_here(path);
    // The copy belongs to the caller and must be freed.
    return here ? strdup(here) : nullptr;
}

// Normalizes the text only; links are not followed and the filesystem is never consulted.
// "/a/b/../c": after "/a/b" (w = 4), ".." backs w up to 2, then "c" is added, giving "/a/c". With
// out null the result is malloc'd at strlen(path) + 1 bytes, which is enough because normalizing
// never lengthens the text.
char *file_realpath(const char *path, char *out) {
    if (!path) return nullptr;
    char *res = out ? out : static_cast<char *>(malloc(strlen(path) + 1));
    if (!res) return nullptr;
    // Writing never overtakes reading (each kept byte was read at or after its new place), so
    // out may be path itself.
    size_t w = 0;
    if (path[0] == '/') res[w++] = '/';
    const size_t base = w;
    const char *p = path;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        const char *s = p;
        while (*p && *p != '/') p++;
        size_t len = static_cast<size_t>(p - s);
        if (len == 1 && s[0] == '.') continue;
        if (len == 2 && s[0] == '.' && s[1] == '.') {
            // A ".." with nothing left to remove fails, so "/a/../.." returns null and an out
            // buffer is left as "".
            if (w == base) {
                res[0] = 0;
                if (!out) free(res);
                return nullptr;
            }
            while (w > base && res[w - 1] != '/') w--;
            // Also drops the slash that came before the removed component, unless that slash is
            // the leading root.
            if (w > base) w--;
            continue;
        }
        if (w > base) res[w++] = '/';
        memmove(res + w, s, len);
        w += len;
    }
    res[w] = 0;
    return res;
}

char *faststrcat(char *dst, const char *src) {
    char *end = dst + strlen(dst);
    size_t n = strlen(src);
    memcpy(end, src, n + 1);
    // Returns the new end, so chained appends need not scan dst again.
    return end + n;
}

int file_exefile(char *out) {
    memset(out, 0, FILE_PATH_MAX);
    char exe[FILE_PATH_MAX], cwd[FILE_PATH_MAX];
    if (read_exe_link(exe) != 0) {
        perror("file_exefile readlink error");
        return -1;
    }
    if (!getcwd(cwd, sizeof cwd)) {
        perror("file_exefile getcwd error");
        return -1;
    }
    size_t c = strlen(cwd);
    // Testing exe[c] == '/' stops a working directory "/op" from matching "/opt/app". With cwd
    // "/opt" and exe "/opt/app/run", the result is "./app/run".
    if (c == 1) c = 0;  // the root: every absolute path lies below it
    if (strncmp(exe, cwd, c) == 0 && exe[c] == '/') {
        out[0] = '.';
        memcpy(out + 1, exe + c, strlen(exe + c) + 1);
    } else {
        memcpy(out, exe, strlen(exe) + 1);
    }
    return 0;
}

int file_exepath(char *out) {
    int rc = file_exefile(out);
    if (rc != 0) return rc;
    // Cuts at the last slash: "./app/run" becomes "./app".
    if (char *slash = strrchr(out, '/')) *slash = 0;
    return 0;
}

int64_t file_get_cmdline(char *buf, int64_t size) {
    Fd fd(open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return 0;
    // buf must hold size + 1 bytes, because the terminator is written after the last byte read.
    // The arguments inside are separated by NUL bytes.
    int64_t n = size > 0 ? read_full(fd.get(), buf, size) : 0;
    if (n < 0) return -1;
    buf[n] = 0;
    return n;
}

// With a name, the first argument equal to it returns the argument itself, and "name=value"
// returns the value. "--portx" does not match "--port". Without a name, the argument at index is
// returned, counting the program as 0.
const char *file_get_arg_value(const char *cmdline, int64_t len, const char *name, int index) {
    if (!cmdline) return nullptr;
    size_t nl = name ? strlen(name) : 0;
    int i = 0;
    for (int64_t pos = 0; pos < len; i++) {
        const char *arg = cmdline + pos;
        const void *nul = memchr(arg, 0, static_cast<size_t>(len - pos));
        size_t alen = nul ? static_cast<size_t>(static_cast<const char *>(nul) - arg)
                          : static_cast<size_t>(len - pos);
        if (name) {
            if (alen >= nl && memcmp(arg, name, nl) == 0) {
                if (alen == nl) return arg;
                if (arg[nl] == '=') return arg + nl + 1;
            }
        } else if (i == index) {
            return arg;
        }
        pos += static_cast<int64_t>(alen) + 1;
    }
    return nullptr;
}

// ---- Parts of a path ----

const char *file_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const char *file_ext(const char *path) {
    static const char empty[] = "";
    if (!path) return nullptr;
    const char *dot = strrchr(path, '.');
    // Searches the whole path for the last dot; a dot only at position 0, as in ".bashrc", gives
    // "".
    return dot && dot != path ? dot + 1 : empty;
}

char *file_title(char *path) {
    if (!path) return nullptr;
    // Cuts in place at the last dot of the whole path.
    if (char *dot = strrchr(path, '.')) *dot = 0;
    return path;
}

char *file_title_copy(const char *path) {
    if (!path) return nullptr;
    char *copy = strdup(path);
    return copy ? file_title(copy) : nullptr;
}

char *file_parent(char *path) {
    if (!path) return nullptr;
    char *slash = strrchr(path, '/');
    if (!slash) {
        // A path without a slash is emptied and null is returned; "/a" becomes "" but is returned
        // as a non-null pointer.
        path[0] = 0;
        return nullptr;
    }
    *slash = 0;
    return path;
}

char *file_parent_copy(const char *path) {
    if (!path) return nullptr;
    const char *slash = strrchr(path, '/');
    // Returns a malloc'd copy that the caller frees; a path without a slash gives null.
    return slash ? strndup(path, static_cast<size_t>(slash - path)) : nullptr;
}

char *file_dir(const char *path) {
    return file_parent_copy(path);
}

// dir + "/" + path into out (FILE_PATH_MAX bytes); false when refused.
static bool subpath_into(char *out, const char *dir, const char *path) {
    if (!dir || !path || has_dotdot(path)) return false;
    // No separator is added when path already starts with '/'.
    size_t dl = strlen(dir), pl = strlen(path), sep = path[0] == '/' ? 0 : 1;
    // The >= leaves room for the NUL terminator.
    if (dl + sep + pl >= FILE_PATH_MAX) return false;
    memcpy(out, dir, dl);
    if (sep) out[dl] = '/';
    memcpy(out + dl + sep, path, pl + 1);
    return true;
}

char *file_subpath(const char *dir, const char *path) {
    char buf[FILE_PATH_MAX];
    return subpath_into(buf, dir, path) ? strdup(buf) : nullptr;
}

const char *file_sub(const char *dir, const char *path) {
    static char buf[FILE_PATH_MAX];
    // Shares one static buffer, so each call overwrites the previous result.
    return subpath_into(buf, dir, path) ? buf : nullptr;
}

int file_exists_in_dir(const char *dir, const char *path) {
    char buf[FILE_PATH_MAX];
    return subpath_into(buf, dir, path) ? file_exists(buf) : 0;
}

// ---- Status of a path ----

static bool stat_of(const char *path, struct stat &st) {
    return path && stat(path, &st) == 0;
}

int file_exists(const char *path) {
    return path && access(path, F_OK) == 0 ? 1 : 0;
}

int file_direxists(const char *path) {
    return Dir(path).ok() ? 1 : 0;
}

int file_pathexists(const char *path) {
    return file_exists(path) || file_direxists(path);
}

int file_isdir(const char *path) {
    struct stat st;
    // stat follows links, so a link to a directory counts as a directory.
    return stat_of(path, st) && S_ISDIR(st.st_mode) ? 1 : 0;
}

int file_isfile(const char *path) {
    struct stat st;
    return stat_of(path, st) && S_ISREG(st.st_mode) ? 1 : 0;
}

int file_type(const char *path) {
    struct stat st;
    if (!stat_of(path, st)) return 0;
    // Anything that exists and is not a directory, devices included, is reported as
    // FILE_TYPE_FILE; a missing path gives 0.
    return S_ISDIR(st.st_mode) ? FILE_TYPE_DIR : FILE_TYPE_FILE;
}

uint32_t file_mode(const char *path) {
    struct stat st;
    return stat_of(path, st) ? st.st_mode : 0;
}

uint32_t file_modified(const char *path) {
    struct stat st;
    return stat_of(path, st) ? static_cast<uint32_t>(st.st_mtime) : 0;
}

uint32_t file_created(const char *path) {
    struct stat st;
    // st_ctime is the time of the last status change, cut to 32 bits.
    return stat_of(path, st) ? static_cast<uint32_t>(st.st_ctime) : 0;
}

int file_set_modified(const char *path, uint32_t seconds) {
    struct stat st;
    if (!stat_of(path, st)) return -1;
    // The access time is kept; only the modification time changes.
    struct utimbuf times = {st.st_atime, static_cast<time_t>(seconds)};
    return utime(path, &times) == 0 ? 0 : -1;
}

uint64_t file_size(const char *path) {
    struct stat st;
    return stat_of(path, st) ? static_cast<uint64_t>(st.st_size) : 0;
}

int64_t file_fdsize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

int64_t file_size_fd(int fd) {
    return file_fdsize(fd);
}

uint64_t file_freespace(const char *path) {
    struct statvfs vfs;
    if (!path || statvfs(path, &vfs) != 0) return 0;
    // f_bfree counts fragments of f_frsize bytes; f_bsize is only the preferred I/O size.
    return static_cast<uint64_t>(vfs.f_frsize) * vfs.f_bfree;
}

// ---- Directories and names ----

int file_mkpath(const char *path, uint32_t mode) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    // mkdir applies the umask to the mode it is given.
    if (mode == 0) mode = 0777;  // mkdir takes the umask off
    std::string p = without_trailing_slashes(path);
    if (p == "." || p == "/") return 0;
    // Parents made on the way need owner write and search, or nothing could be made below them
    // by a process that is not root.
    const mode_t parent_mode = (mode | 0300) & 07777;
    // Starting at 1 keeps the leading '/' of an absolute path from becoming an empty prefix, and
    // the p[i - 1] test skips repeated slashes. For "a/b/c" with mode 0500, "a" and "a/b" are made
    // with 0700 and "a/b/c" with 0500.
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] != '/' || p[i - 1] == '/') continue;
        p[i] = 0;
        int rc = mkdir(p.c_str(), parent_mode);
        p[i] = '/';
        // Parents that already exist are fine; whether they are directories shows up as a failure
        // of the next mkdir.
        if (rc != 0 && errno != EEXIST) return -1;
    }
    if (mkdir(p.c_str(), mode & 07777) == 0) return 0;
    if (errno != EEXIST) return -1;
    // An existing directory counts as success. An existing file at the path fails with errno
    // EEXIST.
    if (file_isdir(p.c_str())) return 0;
    errno = EEXIST;
    return -1;
}

int file_mkfilepath(const char *path, uint32_t mode) {
    const char *slash = path ? strrchr(path, '/') : nullptr;
    // A name without a slash has no directory to make; the result is -1 and errno is not set.
    if (!slash) return -1;
    std::string dir(path, static_cast<size_t>(slash - path));
    // "/x" has an empty directory part, which stands for the root and succeeds at once.
    return file_mkpath(dir.empty() ? "/" : dir.c_str(), mode);
}

int file_mksubpath(const char *dir, const char *path, uint32_t mode) {
    std::string full;
    if (!dir || !path) return -1;
    if (!join(full, dir, path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return file_mkpath(full.c_str(), mode);
}

int file_move(const char *from, const char *to) {
    return from && to && rename(from, to) == 0 ? 0 : -1;
}

// ---- Watched files ----

void file_change_init() {
    // Forgets the list without freeing it, so call it only at start or after file_change_free.
    file_changes = nullptr;
    file_changes_count = 0;
}

void file_change_free() {
    for (int32_t i = 0; i < file_changes_count; i++) free(file_changes[i].path);
    free(file_changes);
    file_change_init();
}

int file_changed(const char *path) {
    if (!path) return 0;
    file_change *rec = nullptr;
    // A linear search by exact path text, so "a" and "./a" get separate records.
    for (int32_t i = 0; i < file_changes_count && !rec; i++)
        if (strcmp(file_changes[i].path, path) == 0) rec = &file_changes[i];
    if (!rec) {
        char *copy = strdup(path);
        if (!copy) return 0;
        // Grows by one record per new path. This moves the array, so pointers into file_changes do
        // not survive a call.
        auto *grown = static_cast<file_change *>(
            realloc(file_changes, sizeof(file_change) * (file_changes_count + 1)));
        if (!grown) {
            free(copy);
            return 0;
        }
        file_changes = grown;
        rec = &file_changes[file_changes_count++];
        *rec = {copy, 0, 0};
    }
    struct stat st;
    const bool seen = stat_of(path, st);
    // A missing file counts as size 0 and mtime 0, so deleting a file that was seen reports one
    // change.
    const int64_t size = seen ? static_cast<int64_t>(st.st_size) : 0;
    const uint32_t mtime = seen ? static_cast<uint32_t>(st.st_mtime) : 0;
    if (size == rec->size && mtime == rec->mtime) return 0;
    rec->size = size;
    rec->mtime = mtime;
    return 1;
}
