// Whole directory trees: copies, removal, pruning, enumeration, listing, sizes and comparison.
// Every walk classifies entries without following links, so a link inside a tree never leads a
// copy, a removal or a descent to the place it points at.
#include <fcntl.h>
#include <ftw.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "file.h"
#include "file_internal.h"

using namespace file_internal;

int64_t file_dirsize_total = 0;

// ---- Copies ----

static int send_all(int in, int out, int64_t size) {
    off_t off = 0;
    while (off < size) {
        size_t chunk = static_cast<size_t>(std::min<int64_t>(size - off, INT_MAX));
        ssize_t n = sendfile(out, in, &off, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;  // the source shrank while we copied
    }
    return 0;
}

int file_copy_file(const char *src, const char *dst, int overwrite) {
    if (!src || !dst) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK keeps a named pipe from blocking the open; anything but a regular file is
    // refused right after.
    Fd in(open(src, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!in.ok() || fstat(in.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // With overwrite the copy is made under a temporary name and renamed over the target only
    // when complete, so a failed copy leaves the old target in place. Without it the target is
    // created exclusively, which also answers EEXIST for an existing one.
    std::string tmp;
    Fd out(overwrite ? make_temp_beside(dst, tmp)
                     : open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.ok()) return -1;
    const char *made = overwrite ? tmp.c_str() : dst;
    int rc = send_all(in.get(), out.get(), st.st_size);
    if (out.close_checked() != 0) rc = -1;
    if (rc == 0 && overwrite && rename(tmp.c_str(), dst) != 0) rc = -1;
    if (rc != 0) {
        int err = errno;
        unlink(made);
        errno = err;
    }
    return rc;
}

// Recreates the link at src as a link at dst with the same target text.
static int copy_link(const char *src, const char *dst, int overwrite) {
    char target[FILE_PATH_MAX];
    ssize_t n = readlink(src, target, sizeof target);
    if (n < 0) return -1;
    if (n >= static_cast<ssize_t>(sizeof target)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target[n] = 0;
    if (!overwrite) return symlink(target, dst);
    // A link cannot be written over an entry, so it is made under a free temporary name (taken
    // by make_temp_beside, then given up) and renamed over the target.
    std::string tmp;
    int fd = make_temp_beside(dst, tmp);
    if (fd < 0) return -1;
    close(fd);
    unlink(tmp.c_str());
    if (symlink(target, tmp.c_str()) != 0) return -1;
    if (rename(tmp.c_str(), dst) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

// A second name for the file at src, or its bytes where the file system refuses one (another file
// system, a file system without links, a file at its count of links or one the rules on links
// keep to its owner).
static int link_file(const char *src, const char *dst) {
    if (!step_fails("link") && link(src, dst) == 0) return 0;
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EACCES) return -1;
    return file_copy_file(src, dst, 0);
}

// inside: dst is an entry of a tree being copied, not the caller's own target. There a link in
// the place of a directory is not followed, or the copy would land wherever the link points.
static int copy_dir(const char *src, const char *dst, int overwrite, bool inside) {
    Dir d(src);
    if (!d.ok()) return errno;
    if (mkdir(dst, 0750) != 0) {
        if (errno != EEXIST) return errno;
        struct stat st;
        if ((inside ? lstat(dst, &st) : stat(dst, &st)) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    int first = 0;
    auto keep = [&first](int err) {
        if (!first) first = err ? err : EIO;
    };
    std::string from, to;
    while (dirent *e = d.next()) {
        if (!join(from, src, e->d_name) || !join(to, dst, e->d_name)) {
            keep(ENAMETOOLONG);
            continue;
        }
        switch (entry_kind(d.fd(), e)) {
            case Kind::dir:
                if (int rc = copy_dir(from.c_str(), to.c_str(), overwrite, true)) keep(rc);
                break;
            case Kind::file:
                if (file_copy_file(from.c_str(), to.c_str(), overwrite) != 0) keep(errno);
                break;
            case Kind::link:
                if (copy_link(from.c_str(), to.c_str(), overwrite) != 0) keep(errno);
                break;
            case Kind::unknown:
                keep(errno);
                break;
            case Kind::other:
                break;  // devices, pipes and sockets hold no data to copy
        }
    }
    return first;
}

int file_copy_dir(const char *src, const char *dst, int overwrite) {
    return src && dst ? copy_dir(src, dst, overwrite, false) : EINVAL;
}

// ---- Snapshots in steps ----

// One folder of a snapshot: its source and target and, once listed, its entries with their kinds
// and the next one to take. top: the caller's own target, where a link in the place of the folder
// is followed, as copies do.
struct snapshot_folder {
    snapshot_folder(std::string from, std::string to, bool own)
        : src(std::move(from)), dst(std::move(to)), top(own) {}
    std::string src, dst;
    bool top = false;
    bool listed = false;
    std::vector<std::pair<std::string, Kind>> entries;
    size_t next = 0;
};

// The folders still to link, the deepest last: the back one is worked on first, so that the walk
// holds one list of entries per level of the tree.
struct file_snapshot_walk {
    std::vector<snapshot_folder> folders;
};

static void keep_first(file_snapshot *s, int err) {
    if (s->error == 0) s->error = err != 0 ? err : EIO;
}

// Counts a file placed at to, with its bytes.
static void count_file(file_snapshot *s, const char *to) {
    struct stat st;
    s->entries++;
    if (lstat(to, &st) == 0 && S_ISREG(st.st_mode)) s->bytes += uint64_t(st.st_size);
}

// Makes the folder's target and lists its entries. Between steps an object may be deleted or
// moved away: whatever is gone by the time it is reached (ENOENT) is left out, not a failure.
// false when the folder is not to be walked.
static bool list_folder(file_snapshot *s, snapshot_folder &f) {
    f.listed = true;
    Dir d(f.src.c_str());
    if (!d.ok()) {
        if (errno != ENOENT) keep_first(s, errno);
        return false;
    }
    if (mkdir(f.dst.c_str(), 0750) != 0) {
        struct stat st;
        int err = errno;
        if (err == EEXIST)
            err = (f.top ? stat(f.dst.c_str(), &st) : lstat(f.dst.c_str(), &st)) != 0 ? errno
                  : S_ISDIR(st.st_mode)                                               ? 0
                                                                                      : ENOTDIR;
        if (err != 0) {
            keep_first(s, err);
            return false;
        }
    }
    s->entries++;
    while (dirent *e = d.next()) {
        const Kind k = entry_kind(d.fd(), e);
        if (k == Kind::unknown) {
            if (errno != ENOENT) keep_first(s, errno);
            continue;
        }
        f.entries.emplace_back(e->d_name, k);
    }
    return true;
}

int file_snapshot_begin(file_snapshot *s, const char *src, const char *dir) {
    if (!s || !src || !dir) return EINVAL;
    const std::string name = without_trailing_slashes(src);
    std::string to;
    int rc = 0;
    if (!join(to, dir, file_name(name.c_str()))) {
        rc = ENAMETOOLONG;
    } else if (file_isdir(src)) {
        if (!s->walk) s->walk = new file_snapshot_walk;
        s->walk->folders.emplace_back(src, to, true);
    } else if (link_file(src, to.c_str()) != 0) {
        rc = errno != 0 ? errno : EIO;
    } else {
        count_file(s, to.c_str());
    }
    if (rc != 0) keep_first(s, rc);
    return rc;
}

int file_snapshot_step(file_snapshot *s, uint32_t entries) {
    if (!s || !s->walk) return 1;
    std::vector<snapshot_folder> &todo = s->walk->folders;
    const uint32_t budget = entries > 0 ? entries : 1;
    uint32_t done = 0;
    while (!todo.empty() && done < budget) {
        snapshot_folder &f = todo.back();
        if (!f.listed) {
            if (!list_folder(s, f)) todo.pop_back();
        } else if (f.next == f.entries.size()) {
            todo.pop_back();
            continue;
        } else {
            const Kind kind = f.entries[f.next].second;
            std::string from, to;
            const bool fits = join(from, f.src.c_str(), f.entries[f.next].first.c_str()) &&
                              join(to, f.dst.c_str(), f.entries[f.next].first.c_str());
            f.next++;
            // A document replaced meanwhile is linked as it is now: either way a whole one.
            if (!fits)
                keep_first(s, ENAMETOOLONG);
            else if (kind == Kind::dir)
                todo.emplace_back(std::move(from), std::move(to), false);
            else if (kind == Kind::file || kind == Kind::link) {
                const int rc = kind == Kind::file ? link_file(from.c_str(), to.c_str())
                                                  : copy_link(from.c_str(), to.c_str(), 0);
                if (rc == 0)
                    count_file(s, to.c_str());
                else if (errno != ENOENT)
                    keep_first(s, errno);
            }
        }
        done++;
    }
    if (!todo.empty()) return 0;
    file_snapshot_free(s);
    return 1;
}

void file_snapshot_free(file_snapshot *s) {
    if (!s) return;
    delete s->walk;
    s->walk = nullptr;
}

int file_snapshot_to_dir(const char *src, const char *dir) {
    file_snapshot s{};
    const int rc = file_snapshot_begin(&s, src, dir);
    while (rc == 0 && file_snapshot_step(&s, UINT32_MAX) == 0) {
    }
    file_snapshot_free(&s);
    return rc != 0 ? rc : s.error;
}

int file_move_path(const char *src, const char *dst) {
    if (!src || !dst) return EINVAL;
    if (!step_fails("move") && rename(src, dst) == 0) return 0;
    if (errno != EXDEV) return errno;
    // Another file system: the bytes travel, and the source stays for its owner to remove.
    errno = 0;
    const int rc = file_copy_path(src, dst, 0);
    return rc != -1 ? rc : errno != 0 ? errno : EIO;
}

int file_copy_path(const char *src, const char *dst, int overwrite) {
    return file_isdir(src) ? file_copy_dir(src, dst, overwrite)
                           : file_copy_file(src, dst, overwrite);
}

int file_copy_to_dir(const char *src, const char *dir, int overwrite) {
    if (!src || !dir) {
        errno = EINVAL;
        return -1;
    }
    // 'a/proj/' copies as 'proj', not as the directory itself.
    const std::string name = without_trailing_slashes(src);
    std::string to;
    if (!join(to, dir, file_name(name.c_str()))) {
        errno = ENAMETOOLONG;
        return file_isdir(src) ? ENAMETOOLONG : -1;
    }
    return file_copy_path(src, to.c_str(), overwrite);
}

char *file_next_name(const char *path) {
    if (!path) return nullptr;
    const char *name = file_name(path);
    const std::string dir(path, static_cast<size_t>(name - path));  // with its trailing "/"
    // A dot that opens the name ('.profile') starts no extension.
    const char *dot = strrchr(name, '.');
    std::string title = dot && dot != name ? std::string(name, dot) : std::string(name);
    const std::string ext = dot && dot != name ? std::string(dot + 1) : std::string();
    size_t digits = title.size();
    while (digits > 0 && isdigit(static_cast<unsigned char>(title[digits - 1]))) digits--;
    uint64_t n = 0;
    for (size_t i = digits; i < title.size() && n <= UINT32_MAX; i++) n = n * 10 + (title[i] - '0');
    if (n > UINT32_MAX)
        n = 0;  // too long to be a counter: part of the title
    else
        title.resize(digits);
    for (; n < UINT32_MAX;) {
        std::string candidate = dir + title + std::to_string(++n);
        if (!ext.empty()) candidate += "." + ext;
        if (path_kind(candidate.c_str()) == Kind::unknown) return strdup(candidate.c_str());
    }
    return nullptr;
}

char *file_clone(const char *path) {
    char *name = file_next_name(path);
    if (name && file_copy_path(path, name, 0) != 0) {
        free(name);
        return nullptr;
    }
    return name;
}

// ---- Removal ----

// Empties the directory open on dir_fd, which it takes over. Entries are read first and removed
// afterwards, because removing entries while a directory stream is read may hide others from it.
static int remove_content_fd(int dir_fd) {
    DIR *stream = fdopendir(dir_fd);
    if (!stream) {
        close(dir_fd);
        return -1;
    }
    Dir d(stream);
    std::vector<std::pair<std::string, bool>> entries;  // name, is a real directory
    while (dirent *e = d.next()) {
        Kind k = entry_kind(d.fd(), e);
        if (k == Kind::unknown) return -1;
        entries.emplace_back(e->d_name, k == Kind::dir);
    }
    for (const auto &[name, is_dir] : entries) {
        if (is_dir) {
            int sub = openat(d.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || remove_content_fd(sub) != 0) return -1;
            if (unlinkat(d.fd(), name.c_str(), AT_REMOVEDIR) != 0) return -1;
        } else if (unlinkat(d.fd(), name.c_str(), 0) != 0) {
            return -1;
        }
    }
    return 0;
}

int file_remove_file(const char *path) {
    return path && remove(path) == 0 ? 0 : -1;
}

int file_remove_dir_content(const char *dir) {
    if (!dir) return -1;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? -1 : remove_content_fd(fd);
}

int file_remove_dir(const char *dir) {
    if (!dir) return -1;
    // With a trailing "/" the system resolves a final link (lstat and O_NOFOLLOW included), so
    // 'link/' would name the directory the link points at.
    const std::string d = without_trailing_slashes(dir);
    Kind k = path_kind(d.c_str());
    if (k != Kind::dir) {
        if (k != Kind::unknown) errno = ENOTDIR;
        return -1;
    }
    int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || remove_content_fd(fd) != 0) return -1;
    return rmdir(d.c_str()) == 0 ? 0 : -1;
}

int file_remove(const char *path) {
    if (!path) return -1;
    const std::string p = without_trailing_slashes(path);
    switch (path_kind(p.c_str())) {
        case Kind::unknown:
            return -1;
        case Kind::dir:
            return file_remove_dir(p.c_str());
        default:
            return file_remove_file(p.c_str());
    }
}

namespace {

// A walk of file_stage_temps: the areas' own folders (device and inode) are not entered.
int stage_temps(const char *dir, const char *const *areas,
                const std::vector<std::pair<dev_t, ino_t>> &skip) {
    Dir d(dir);
    if (!d.ok()) return 0;
    int count = 0;
    std::vector<std::string> subdirs;
    std::string sub;
    while (dirent *e = d.next()) {
        if (!join(sub, dir, e->d_name)) continue;
        const Kind k = entry_kind(d.fd(), e);
        if (file_is_temp_name(e->d_name)) {
            char *moved = areas ? file_stage_into(sub.c_str(), areas) : nullptr;
            if (moved || file_remove(sub.c_str()) == 0) count++;
            free(moved);
        } else if (k == Kind::dir) {
            subdirs.push_back(sub);
        }
    }
    for (const std::string &s : subdirs) {
        struct stat st;
        if (lstat(s.c_str(), &st) != 0 ||
            std::find(skip.begin(), skip.end(), std::pair{st.st_dev, st.st_ino}) != skip.end())
            continue;
        count += stage_temps(s.c_str(), areas, skip);
    }
    return count;
}

}  // namespace

int file_stage_temps(const char *dir, const char *const *areas) {
    if (!dir) return 0;
    std::vector<std::pair<dev_t, ino_t>> skip;
    for (const char *const *a = areas; a && *a; a++) {
        struct stat st;
        if (stat(*a, &st) == 0) skip.emplace_back(st.st_dev, st.st_ino);
    }
    return stage_temps(dir, areas, skip);
}

static int prune(const char *dir, bool remove_self) {
    int count = 0;
    std::vector<std::string> subdirs;
    {
        Dir d(dir);
        if (!d.ok()) return 0;
        std::string sub;
        while (dirent *e = d.next()) {
            if (hidden(e->d_name)) continue;
            if (entry_kind(d.fd(), e) == Kind::dir && join(sub, dir, e->d_name))
                subdirs.push_back(sub);
            else
                count++;
        }
    }
    for (const std::string &sub : subdirs) count += prune(sub.c_str(), true);
    if (remove_self && count == 0) file_remove_dir(dir);
    return count;
}

int file_remove_empty_dirs(const char *dir) {
    return dir ? prune(dir, true) : 0;
}

int file_remove_empty_subdirs(const char *dir) {
    return dir ? prune(dir, false) : 0;
}

// ---- Enumeration and listing ----

static bool passes(Kind k, int type) {
    return type == FILE_TYPE_ALL || (type == FILE_TYPE_DIR && k == Kind::dir) ||
           (type == FILE_TYPE_FILE && k == Kind::file);
}

static const char *deref(const void *p) {
    return *static_cast<const char *const *>(p);
}

template <typename T>
static int three_way(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

int file_sort_cb_cstring_cmp_asc(const void *a, const void *b) {
    return strcmp(deref(a), deref(b));
}
int file_sort_cb_cstring_cmp_dsc(const void *a, const void *b) {
    return strcmp(deref(b), deref(a));
}
int file_sort_cb_mod_cmp_asc(const void *a, const void *b) {
    return three_way(file_modified(deref(a)), file_modified(deref(b)));
}
int file_sort_cb_mod_cmp_dsc(const void *a, const void *b) {
    return file_sort_cb_mod_cmp_asc(b, a);
}
int file_sort_cb_size_cmp_asc(const void *a, const void *b) {
    return three_way(file_size(deref(a)), file_size(deref(b)));
}
int file_sort_cb_size_cmp_dsc(const void *a, const void *b) {
    return file_sort_cb_size_cmp_asc(b, a);
}

namespace {

struct Entry {
    std::string name;
    Kind kind;
};

// The entries of dir that are not hidden and pass the filter, all read before any callback runs:
// a callback that renames or adds entries would otherwise meet them again further on in the same
// stream. Empty when dir cannot be opened.
std::vector<Entry> visible_entries(const char *dir, int type) {
    std::vector<Entry> out;
    Dir d(dir);
    if (!d.ok()) return out;
    while (dirent *e = d.next()) {
        if (hidden(e->d_name)) continue;
        const Kind k = entry_kind(d.fd(), e);
        if (passes(k, type)) out.push_back({e->d_name, k});
    }
    return out;
}

}  // namespace

int32_t file_enum_ex(const char *dir, int type, file_enum_cb cb) {
    if (!dir || !cb) return 0;
    std::string path;
    for (const Entry &e : visible_entries(dir, type)) {
        if (!join(path, dir, e.name.c_str())) continue;  // no such path can be opened anyway
        if (int32_t rc = cb(e.name.c_str(), path.c_str())) return rc;
    }
    return 0;
}

int32_t file_enum(const char *dir, file_enum_cb cb) {
    return file_enum_ex(dir, FILE_TYPE_ALL, cb);
}
int32_t file_enum_dir(const char *dir, file_enum_cb cb) {
    return file_enum_ex(dir, FILE_TYPE_DIR, cb);
}
int32_t file_enum_file(const char *dir, file_enum_cb cb) {
    return file_enum_ex(dir, FILE_TYPE_FILE, cb);
}

int32_t file_enum_sort_ex(const char *dir, int type, int order, file_enum_cb cb) {
    if (!dir || !cb) return 0;
    // One pass collects every path into one block of text; the pointers are taken only once the
    // block stops growing.
    std::string block;
    std::vector<size_t> starts;
    std::string path;
    for (const Entry &e : visible_entries(dir, type)) {
        if (!join(path, dir, e.name.c_str())) continue;
        starts.push_back(block.size());
        block.append(path.c_str(), path.size() + 1);
    }
    std::vector<const char *> paths;
    paths.reserve(starts.size());
    for (size_t s : starts) paths.push_back(block.data() + s);
    int (*cmp)(const void *, const void *) = nullptr;
    switch (order) {
        case FILE_SORT_NAME_ASC:
            cmp = file_sort_cb_cstring_cmp_asc;
            break;
        case FILE_SORT_NAME_DSC:
            cmp = file_sort_cb_cstring_cmp_dsc;
            break;
        case FILE_SORT_MOD_ASC:
            cmp = file_sort_cb_mod_cmp_asc;
            break;
        case FILE_SORT_MOD_DSC:
            cmp = file_sort_cb_mod_cmp_dsc;
            break;
        case FILE_SORT_SIZE_ASC:
            cmp = file_sort_cb_size_cmp_asc;
            break;
        case FILE_SORT_SIZE_DSC:
            cmp = file_sort_cb_size_cmp_dsc;
            break;
    }
    if (cmp && !paths.empty()) qsort(paths.data(), paths.size(), sizeof paths[0], cmp);
    for (const char *p : paths)
        if (int32_t rc = cb(file_name(p), p)) return rc;
    return 0;
}

int32_t file_enum_sort(const char *dir, int order, file_enum_cb cb) {
    return file_enum_sort_ex(dir, FILE_TYPE_ALL, order, cb);
}
int32_t file_enum_dir_sort(const char *dir, int order, file_enum_cb cb) {
    return file_enum_sort_ex(dir, FILE_TYPE_DIR, order, cb);
}
int32_t file_enum_file_sort(const char *dir, int order, file_enum_cb cb) {
    return file_enum_sort_ex(dir, FILE_TYPE_FILE, order, cb);
}

int32_t file_enum_recursively(const char *dir, int type, file_enum_cb cb) {
    if (!dir || !cb) return 0;
    std::string path;
    for (const Entry &e : visible_entries(dir, type)) {
        if (!join(path, dir, e.name.c_str())) continue;
        if (int32_t rc = cb(e.name.c_str(), path.c_str())) return rc;
        if (e.kind == Kind::dir)
            if (int32_t rc = file_enum_recursively(path.c_str(), type, cb)) return rc;
    }
    return 0;
}

namespace {

struct PathList {
    char **items = nullptr;
    int count = 0, capacity = 0;

    void add(const std::string &path) {
        if (count == capacity) {
            int grown = capacity ? capacity * 2 : 16;
            auto *more = static_cast<char **>(realloc(items, sizeof(char *) * grown));
            if (!more) return;
            items = more;
            capacity = grown;
        }
        if (char *copy = strdup(path.c_str())) items[count++] = copy;
    }
};

void list_walk(const char *dir, bool dirs, bool files, PathList &out) {
    Dir d(dir);
    if (!d.ok()) return;
    std::string path;
    while (dirent *e = d.next()) {
        Kind k = entry_kind(d.fd(), e);
        if (k == Kind::dir && !hidden(e->d_name) && join(path, dir, e->d_name)) {
            if (dirs) out.add(path);
            list_walk(path.c_str(), dirs, files, out);
        } else if (k == Kind::file && files && join(path, dir, e->d_name)) {
            out.add(path);
        }
    }
}

char **list_plain(const char *dir, int *count, bool dirs, bool files) {
    PathList out;
    if (dir) list_walk(dir, dirs, files, out);
    if (count) *count = out.count;
    if (out.count == 0) {
        free(out.items);
        return nullptr;
    }
    return out.items;
}

}  // namespace

char **file_list_plain(const char *dir, int *count) {
    return list_plain(dir, count, true, true);
}
char **file_list_plain_dirs(const char *dir, int *count) {
    return list_plain(dir, count, true, false);
}
char **file_list_plain_files(const char *dir, int *count) {
    return list_plain(dir, count, false, true);
}

void file_list_plain_free(char **list, int count) {
    if (!list) return;
    for (int i = 0; i < count; i++) free(list[i]);
    free(list);
}

char *file_list_json_tree(const char *) {
    return nullptr;
}

// ---- Sizes and counts ----

static int add_size(const char *, const struct stat *st, int flag, struct FTW *) {
    if (flag == FTW_F && S_ISREG(st->st_mode)) file_dirsize_total += st->st_size;
    return 0;
}

int64_t file_dirsize(const char *dir) {
    file_dirsize_total = 0;
    if (!dir || nftw(dir, add_size, 16, FTW_PHYS) != 0) return -1;
    return file_dirsize_total;
}

int file_dirempty(const char *dir) {
    Dir d(dir);
    return !d.ok() || !d.next() ? 1 : 0;
}

int file_dir_count(const char *dir) {
    Dir d(dir);
    int n = 0;
    while (d.ok() && d.next()) n++;
    return n;
}

// ---- Comparison ----

int32_t file_compare_files(const char *a, const char *b) {
    Fd fa(a ? open(a, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    Fd fb(b ? open(b, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    if (!fa.ok()) return fb.ok() ? -1 : 0;
    if (!fb.ok()) return 1;
    off_t sa = lseek(fa.get(), 0, SEEK_END), sb = lseek(fb.get(), 0, SEEK_END);
    if (sa != sb) return sa > sb ? 1 : -1;
    constexpr int64_t kBlock = 65536;
    std::vector<unsigned char> ba(kBlock), bb(kBlock);
    for (int64_t off = 0;; off += kBlock) {
        int64_t ra = pread_full(fa.get(), ba.data(), kBlock, off);
        int64_t rb = pread_full(fb.get(), bb.data(), kBlock, off);
        if (ra != rb) return ra < rb ? -1 : 1;
        if (ra <= 0) return 0;
        if (int c = memcmp(ba.data(), bb.data(), static_cast<size_t>(ra))) return c < 0 ? -1 : 1;
        if (ra < kBlock) return 0;
    }
}

static bool same_link(const char *a, const char *b) {
    char ta[FILE_PATH_MAX], tb[FILE_PATH_MAX];
    ssize_t na = readlink(a, ta, sizeof ta), nb = readlink(b, tb, sizeof tb);
    return na >= 0 && na == nb && memcmp(ta, tb, static_cast<size_t>(na)) == 0;
}

int32_t file_compare_dirs(const char *a, const char *b) {
    Dir da(a), db(b);
    if (!da.ok() || !db.ok()) return da.ok() != db.ok() ? 1 : 0;
    std::string pa, pb;
    while (dirent *e = da.next()) {
        if (!join(pa, a, e->d_name) || !join(pb, b, e->d_name)) return 1;
        const Kind ka = entry_kind(da.fd(), e), kb = path_kind(pb.c_str());
        int32_t rc;
        if (ka == Kind::dir)
            rc = kb == Kind::dir ? file_compare_dirs(pa.c_str(), pb.c_str()) : 1;
        else if (ka == Kind::link)
            rc = kb == Kind::link && same_link(pa.c_str(), pb.c_str()) ? 0 : 1;
        else
            rc = kb == Kind::dir || kb == Kind::link ? 1
                                                     : file_compare_files(pa.c_str(), pb.c_str());
        if (rc) return rc;
    }
    // Everything a holds has its match in b; what is left is whether b holds more.
    while (dirent *e = db.next()) {
        if (!join(pa, a, e->d_name)) return 1;
        const Kind ka = path_kind(pa.c_str());
        if (entry_kind(db.fd(), e) == Kind::dir ? ka != Kind::dir : ka == Kind::unknown) return 1;
    }
    return 0;
}
