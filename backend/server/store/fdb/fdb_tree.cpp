// The structure of the tree: scans, creation, deletion, moves, copies and sibling names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fdb.h"
#include "fdb_internal.h"
#include "file.h"
#include "str.h"

using namespace fdb_detail;

namespace {

enum Kind { kUnknown, kDir, kFile, kSkip };

char next_buf[FDB_PATH_MAX];

// A directory is exactly an object with a children map; files and the root's non-directory case
// have none, so every structural branch below keys on this test.
bool is_dir(const fdb_obj *obj) {
    return obj->children != nullptr;
}

// The error of a failed library call that answers either an errno or -1 with errno set.
int sys_error(int rc) {
    if (rc > 0) return rc;
    return errno != 0 ? errno : EIO;
}

// Only directories and regular files become objects: a link could pull files from outside the
// data directory into the tree, and reading a pipe or a device would block the loop.
Kind kind_of(const struct stat &st) {
    if (S_ISDIR(st.st_mode)) return kDir;
    if (S_ISREG(st.st_mode)) return kFile;
    return kSkip;
}

// DT_UNKNOWN comes from file systems that do not fill d_type; entries_of then asks lstat, and
// anything else that is neither a directory nor a regular file is skipped.
Kind kind_of(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR:
            return kDir;
        case DT_REG:
            return kFile;
        case DT_UNKNOWN:
            return kUnknown;
        default:
            return kSkip;
    }
}

// A snapshot of the children, so the callers may remove or re-key entries of the map while walking
// it; empty for a file.
std::vector<fdb_obj *> children_of(const fdb_obj *obj) {
    std::vector<fdb_obj *> out;
    if (obj->children == nullptr) return out;
    out.reserve(obj->children->count);
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(obj->children, &pos)) {
        out.push_back(static_cast<fdb_obj *>(it->value));
    }
    return out;
}

std::vector<std::string> doc_names(const fdb_obj *obj) {
    std::vector<std::string> out;
    if (obj->docs == nullptr) return out;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(obj->docs, &pos)) out.emplace_back(it->key);
    return out;
}

// Joins an object path and a name without doubling the slash: "/" and "x" give "/x", "/a" and "x"
// give "/a/x".
std::string join(const std::string &path, const char *name) {
    std::string out = path == "/" ? std::string() : path;
    out.push_back('/');
    return out.append(name);
}

struct Entry {
    std::string name;
    Kind kind;
};

// The entries of a directory, read whole before any of them is scanned, so that a deep tree
// holds one open directory at a time.
std::vector<Entry> entries_of(const std::string &abs) {
    std::vector<Entry> out;
    DIR *dir = opendir(abs.c_str());
    if (dir == nullptr) return out;
    while (const dirent *e = readdir(dir)) {
        // Skips ".", ".." and every hidden name alike.
        if (e->d_name[0] == '.') continue;
        Kind kind = kind_of(e->d_type);
        if (kind == kUnknown) {
            struct stat st;
            kind = lstat((abs + "/" + e->d_name).c_str(), &st) == 0 ? kind_of(st) : kSkip;
        }
        if (kind != kSkip) out.push_back({e->d_name, kind});
    }
    closedir(dir);
    return out;
}

// Builds the object for path and its whole subtree from disk. A veto from fdb_on_scan drops the
// path and all below it; a path already in the object map (create_obj null) or too long is dropped
// too. A child that fails is left out while its siblings still come in. The hooks run after the
// children, so fdb_on_inited (first) or fdb_on_created fires for the deepest objects before their
// parents.
fdb_obj *scan(fdb_store *db, const std::string &path, Kind kind, int first) {
    if (fdb_on_scan && fdb_on_scan(db, path.c_str(), first) == 0) return nullptr;
    const std::string abs = abs_path(db, path.c_str());
    if (abs.size() >= FDB_PATH_MAX) return nullptr;
    if (kind == kUnknown) {
        // The root itself may well be a link to the real data folder; nothing below it may.
        struct stat st;
        const int rc = path == "/" ? stat(abs.c_str(), &st) : lstat(abs.c_str(), &st);
        if (rc != 0) return nullptr;
        kind = kind_of(st);
        if (kind == kSkip) return nullptr;
    }
    fdb_obj *obj = create_obj(db, path.c_str(), kind == kDir);
    if (obj == nullptr) return nullptr;
    if (kind == kDir) {
        for (const Entry &e : entries_of(abs)) {
            // Names beginning with '@' are the directory's documents, not objects.
            if (e.name[0] == '@') {
                doc_set_add(obj, e.name.c_str());
            } else if (fdb_obj *child = scan(db, join(path, e.name.c_str()), e.kind, first)) {
                link_child(obj, child);
            }
        }
    } else {
        // A file object has one document, "." standing for its own file.
        doc_set_add(obj, ".");
    }
    if (first) {
        if (fdb_on_inited) fdb_on_inited(db, obj);
    } else if (fdb_on_created) {
        fdb_on_created(db, obj);
    }
    return obj;
}

// The disk step comes first; the object is made and linked only once the directory or file exists,
// and the creation hook sees it already linked under its parent.
int create(fdb_store *db, const char *path, bool dir) {
    if (int rc = check_path_for_create_obj(db, path); rc != 0) return rc;
    const std::string abs = abs_path(db, path);
    int fd = -1;
    if (dir) {
        if (mkdir(abs.c_str(), 0750) != 0) return errno;
    } else {
        // No link is followed: a link left at the target would put the file outside the tree.
        fd = open(abs.c_str(), O_CREAT | O_NONBLOCK | O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
    }
    fdb_obj *parent = get_obj(db, fdb_parent_path(path));
    fdb_obj *obj = create_obj(db, path, dir);
    link_child(parent, obj);
    if (fdb_on_created) fdb_on_created(db, obj);
    if (fd >= 0) close(fd);
    return 0;
}

// A file object's cached document is keyed by its own file, a directory's by each "@" file inside
// it.
void drop_cached_docs(fdb_store *db, const fdb_obj *obj) {
    if (!is_dir(obj)) {
        invalidate_path(db, abs_path(db, obj->path));
        return;
    }
    for (const std::string &name : doc_names(obj)) {
        invalidate_path(db, doc_path(db, obj, name.c_str()));
    }
}

// Deletes from disk and memory, children first, so each file_remove of a directory finds it
// already emptied. fdb_on_delete fires before anything is touched and fdb_on_deleted after the
// object has left both maps but before it is freed, so the hook can still read its path.
void delete_obj(fdb_store *db, fdb_obj *obj) {
    if (fdb_on_delete) fdb_on_delete(db, obj);
    drop_cached_docs(db, obj);
    for (fdb_obj *child : children_of(obj)) delete_obj(db, child);
    // The object leaves memory even when something stays on disk.
    file_remove(abs_path(db, obj->path).c_str());
    if (obj->parent) text_map_remove(obj->parent->children, obj->name, nullptr);
    text_map_remove(&db->objs, obj->path, nullptr);
    if (fdb_on_deleted) fdb_on_deleted(db, obj);
    free_obj(db, obj);
}

// Releases an object and its subtree from memory only, the deepest first.
void forget_obj(fdb_store *db, fdb_obj *obj) {
    for (fdb_obj *child : children_of(obj)) forget_obj(db, child);
    drop_cached_docs(db, obj);
    if (obj->parent) text_map_remove(obj->parent->children, obj->name, nullptr);
    text_map_remove(&db->objs, obj->path, nullptr);
    free_obj(db, obj);
}

// The disk move has already happened. The object is re-keyed in the object map under its new path
// before its children, so a child's fdb_on_moved fires before its parent's; the old path text
// stays alive until the parent's hook has seen it. The name is not changed here.
void move_obj(fdb_store *db, fdb_obj *obj, const std::string &to) {
    if (fdb_on_move) fdb_on_move(db, obj, to.c_str());
    char *old = obj->path;
    const std::string old_abs = abs_path(db, old), new_abs = abs_path(db, to.c_str());
    if (is_dir(obj)) {
        for (const std::string &name : doc_names(obj)) {
            rekey_doc(db, old_abs + "/" + name, new_abs + "/" + name);
        }
    } else {
        rekey_doc(db, old_abs, new_abs);
    }
    text_map_remove(&db->objs, old, nullptr);
    obj->path = str_dup(to.c_str());
    text_map_set(&db->objs, obj->path, obj);
    for (fdb_obj *child : children_of(obj)) move_obj(db, child, join(to, child->name));
    if (fdb_on_moved) fdb_on_moved(db, obj, old);
    free(old);
}

// Copies disk and memory together. A directory's documents are copied one by one after mkdir; a
// failed document removes the new directory. A child that fails takes the whole partial copy away
// again through delete_obj, hooks included. fdb_on_copied fires after the subtree, deepest first.
int copy_obj(fdb_store *db, fdb_obj *src, const std::string &to, fdb_obj *parent) {
    const std::string from_abs = abs_path(db, src->path), to_abs = abs_path(db, to.c_str());
    if (is_dir(src)) {
        if (mkdir(to_abs.c_str(), 0750) != 0) return errno;
        for (const std::string &name : doc_names(src)) {
            errno = 0;
            const int rc =
                file_copy_path((from_abs + "/" + name).c_str(), (to_abs + "/" + name).c_str(), 0);
            if (rc != 0) {
                const int err = sys_error(rc);
                file_remove(to_abs.c_str());
                return err;
            }
        }
    } else {
        errno = 0;
        if (int rc = file_copy_file(from_abs.c_str(), to_abs.c_str(), 0); rc != 0) {
            return sys_error(rc);
        }
    }
    fdb_obj *obj = create_obj(db, to.c_str(), is_dir(src));
    link_child(parent, obj);
    if (is_dir(src)) {
        for (const std::string &name : doc_names(src)) doc_set_add(obj, name.c_str());
    }
    for (fdb_obj *child : children_of(src)) {
        if (int rc = copy_obj(db, child, join(to, child->name), obj); rc != 0) {
            delete_obj(db, obj);
            return rc;
        }
    }
    if (fdb_on_copied) fdb_on_copied(db, obj, src);
    return 0;
}

// The checks a move and a copy share; on success *src is the source object and the parent of
// the target exists as a directory.
int check_move_or_copy(fdb_store *db, const char *from, const char *to, fdb_obj **src) {
    // The recursivity check runs before any lookup, so a move into its own subtree fails even for
    // a source that does not exist.
    if (int rc = check_paths_for_recursivity(from, to); rc != 0) return rc;
    if (strlen(from) >= FDB_PATH_MAX || strlen(to) >= FDB_PATH_MAX) return FDB_ERROR_OBJ_PATH;
    *src = get_obj(db, from);
    if (*src == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    if ((*src)->parent == nullptr) return FDB_ERROR_OBJ_PATH;  // the root stays where it is
    return check_path_for_create_obj(db, to);
}

// Appends every descendant pointer, depth first with each parent before its children; the object
// itself is not included.
void collect(vec *out, fdb_obj *obj) {
    for (fdb_obj *child : children_of(obj)) {
        vec_add(out, &child);
        collect(out, child);
    }
}

// The decimal digits at p as a number that stops growing at INT_MAX; -1 when there are none.
int64_t digits_at(const char *p) {
    if (*p < '0' || *p > '9') return -1;
    int64_t n = 0;
    // The clamp keeps a long run of digits from overflowing: "99999999999" gives INT_MAX, and the
    // caller's top + 1 still fits in int64_t.
    for (; *p >= '0' && *p <= '9'; p++) n = std::min<int64_t>(n * 10 + (*p - '0'), INT_MAX);
    return n;
}

}  // namespace

fdb_obj *fdb_scan(fdb_store *db, const char *path, int first) {
    // Refuses a path that is already an object, so a scan never replaces a known subtree.
    if (fdb_check_obj_path(db, path) != 0 || get_obj(db, path)) return nullptr;
    return scan(db, path, kUnknown, first);
}

int fdb_create_dir(fdb_store *db, const char *path) {
    return create(db, path, true);
}

int fdb_create_file(fdb_store *db, const char *path) {
    return create(db, path, false);
}

int fdb_create_dir_whole(fdb_store *db, const char *path, const fdb_doc_init *docs, int count,
                         const char *const *folders) {
    if (int rc = check_path_for_create_obj(db, path); rc != 0) return rc;
    for (int i = 0; i < count; i++) {
        const char *name = docs[i].name;
        if (name == nullptr || name[0] != '@' || strchr(name, '/') != nullptr ||
            docs[i].content == nullptr)
            return FDB_ERROR_DOC_FILE_NAME;
    }
    const std::string abs = abs_path(db, path);
    errno = 0;
    // The tree is built in a staging directory and committed in one step, so a failed document
    // write leaves nothing at the target.
    char *staged = file_stage_dir(abs.c_str(), folders);
    if (staged == nullptr) return sys_error(-1);
    int rc = 0;
    for (int i = 0; i < count && rc == 0; i++) {
        // A size of zero or less means the content is a C string measured by strlen.
        const int64_t len = docs[i].size > 0 ? docs[i].size : int64_t(strlen(docs[i].content));
        rc = file_replace(join(staged, docs[i].name).c_str(), docs[i].content, len);
    }
    if (rc != 0)
        file_remove_dir(staged);
    else
        rc = file_commit_dir(staged, abs.c_str());
    free(staged);
    if (rc != 0) return rc;
    // Not a first scan, so the objects get fdb_on_created rather than fdb_on_inited.
    fdb_obj *obj = fdb_scan(db, path, 0);
    // The scan hooks may have looked the parent up again; find it anew.
    rc = fdb_append(db, get_obj(db, fdb_parent_path(path)), obj);
    if (rc != 0) {
        // Not linked, it would stay on disk as a folder that no object stands for.
        if (obj != nullptr) delete_obj(db, obj);
        file_remove(abs.c_str());
    }
    return rc;
}

int fdb_delete_obj(fdb_store *db, const char *path) {
    if (fdb_check_obj_path(db, path) != 0 || strcmp(path, "/") == 0) return FDB_ERROR_OBJ_PATH;
    fdb_obj *obj = get_obj(db, path);
    if (obj == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    delete_obj(db, obj);
    return 0;
}

int fdb_exchange_obj(fdb_store *db, const char *path, const char *staged) {
    if (staged == nullptr || fdb_check_obj_path(db, path) != 0 || strcmp(path, "/") == 0)
        return FDB_ERROR_OBJ_PATH;
    const fdb_obj *parent = get_obj(db, fdb_parent_path(path));
    if (parent == nullptr) return FDB_ERROR_DST_PATH_NOT_EXISTS;
    if (!is_dir(parent)) return FDB_ERROR_DST_PATH_NOT_A_DIR;
    // The swap on disk comes first; only after it succeeds is the old memory tree released,
    // without delete hooks, and the new one scanned as a first scan.
    if (int rc = file_exchange(abs_path(db, path).c_str(), staged); rc != 0) return rc;
    // Copied before forget_obj, which frees the old object's texts, in case path is one of them.
    const std::string target = path;
    if (fdb_obj *old = get_obj(db, target.c_str())) forget_obj(db, old);
    fdb_obj *now = scan(db, target, kUnknown, 1);
    // The scan hooks may have looked the parent up again; find it anew.
    if (now != nullptr) link_child(get_obj(db, fdb_parent_path(target.c_str())), now);
    return 0;
}

int fdb_move_obj(fdb_store *db, const char *from, const char *to) {
    fdb_obj *obj = nullptr;
    if (int rc = check_move_or_copy(db, from, to, &obj); rc != 0) return rc;
    const std::string target = to;
    // On a failed disk move nothing in memory has changed.
    if (file_move(abs_path(db, obj->path).c_str(), abs_path(db, to).c_str()) != 0) return errno;
    // The object leaves its old parent's map under its old name, which must still be in place; the
    // new name is set only after move_obj has re-pathed the subtree.
    text_map_remove(obj->parent->children, obj->name, nullptr);
    obj->parent = get_obj(db, fdb_parent_path(to));
    move_obj(db, obj, target);
    free(obj->name);
    obj->name = str_dup(file_name(target.c_str()));
    link_child(obj->parent, obj);
    return 0;
}

int fdb_copy_obj(fdb_store *db, const char *from, const char *to) {
    fdb_obj *src = nullptr;
    if (int rc = check_move_or_copy(db, from, to, &src); rc != 0) return rc;
    const std::string target = to;
    return copy_obj(db, src, target, get_obj(db, fdb_parent_path(to)));
}

int fdb_append(fdb_store *, fdb_obj *parent, fdb_obj *child) {
    if (child == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    if (parent == nullptr) return FDB_ERROR_OBJ_PATH;
    const char *above = fdb_parent_path(child->path);
    // The child must already carry a path directly under parent; a duplicate name is refused
    // rather than replacing the linked child.
    if (above == nullptr || strcmp(above, parent->path) != 0) return FDB_ERROR_OBJ_PATH;
    if (!is_dir(parent)) return FDB_ERROR_DST_PATH_NOT_A_DIR;
    if (text_map_find(parent->children, child->name)) return FDB_ERROR_OBJ_EXISTS;
    link_child(parent, child);
    return 0;
}

void fdb_scan_children(vec *out, fdb_obj *obj) {
    if (obj) collect(out, obj);
}

// Finds a free numbered sibling name. Trailing digits are stripped from the title to give the
// stem, and the highest number after the stem among siblings with the same extension is raised by
// one. With title "x3" and siblings "x1" and "x3" of that extension, top is 3 and the result is
// "x4" plus the extension; a sibling named just the stem reads -1 and leaves top at 0, giving
// "x1".
const char *fdb_next_name(fdb_store *db, const char *path) {
    if (fdb_check_obj_path(db, path) != 0 || strcmp(path, "/") == 0) return nullptr;
    const std::string parent = fdb_parent_path(path);
    const std::string name = file_name(path);
    const std::string ext = file_ext(name.c_str());
    // A name too long for the title's buffer has no numbered sibling either: no file system
    // holds it.
    const char *title = fdb_title(name.c_str());
    if (title == nullptr) return nullptr;
    std::string stem = title;
    while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.pop_back();
    int64_t top = 0;
    fdb_obj *dir = fdb_get_obj(db, parent.c_str());
    if (dir && is_dir(dir)) {
        for (fdb_obj *child : children_of(dir)) {
            // Each child goes through the lookup hook as a lookup by path would.
            if (fdb_on_get) fdb_on_get(db, child);
            if (ext != file_ext(child->name) || strncmp(child->name, stem.c_str(), stem.size()))
                continue;
            top = std::max(top, digits_at(child->name + stem.size()));
        }
    }
    std::string out = join(parent, (stem + std::to_string(top + 1)).c_str());
    if (!ext.empty()) out += "." + ext;
    if (out.size() >= sizeof next_buf) return nullptr;
    // The result lives in next_buf, so it holds only until the next call.
    memcpy(next_buf, out.c_str(), out.size() + 1);
    return next_buf;
}
