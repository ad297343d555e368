// The structure of the tree: scans, creation, deletion, moves, copies and sibling names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fdb.h"
#include "fdb_internal.h"
#include "file.h"
#include "str.h"
#include "time_.h"

using namespace fdb_detail;

namespace {

char next_buf[FDB_PATH_MAX];

// What a deletion releases of its tree's memory in its own call (ms); the rest goes to the calls
// of fdb_forget_step.
constexpr uint64_t kForgetTurnMs = 5;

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

// The objects a map holds (an object's children, a scan's objects).
std::vector<fdb_obj *> objs_in(const text_map *map) {
    std::vector<fdb_obj *> out;
    if (map == nullptr) return out;
    out.reserve(map->count);
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(map, &pos)) {
        out.push_back(static_cast<fdb_obj *>(it->value));
    }
    return out;
}

std::vector<fdb_obj *> children_of(const fdb_obj *obj) {
    return objs_in(obj->children);
}

std::vector<std::string> doc_names(const fdb_obj *obj) {
    std::vector<std::string> out;
    if (obj->docs == nullptr) return out;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(obj->docs, &pos)) out.emplace_back(it->key);
    return out;
}

std::string join(const std::string &path, const char *name) {
    std::string out = path == "/" ? std::string() : path;
    out.push_back('/');
    return out.append(name);
}

// The entries of a directory, read whole before any of them is scanned, so that a deep tree
// holds one open directory at a time.
std::vector<Entry> entries_of(const std::string &abs) {
    std::vector<Entry> out;
    DIR *dir = opendir(abs.c_str());
    if (dir == nullptr) return out;
    while (const dirent *e = readdir(dir)) {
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

// Makes the object of a path (kind kUnknown: looked up, without following a link but for the
// root, which may well be a link to the real data folder), and for a folder the frame of its
// entries; null when the hook refuses the path or it is no folder or regular file.
fdb_obj *open_obj(fdb_store *db, const std::string &path, Kind kind, int flags,
                  std::vector<Frame> *frames) {
    if (fdb_on_scan && fdb_on_scan(db, path.c_str(), flags & FDB_SCAN_FIRST) == 0) return nullptr;
    const std::string abs = abs_path(db, path.c_str());
    if (abs.size() >= FDB_PATH_MAX) return nullptr;
    if (kind == kUnknown) {
        struct stat st;
        const int rc = path == "/" ? stat(abs.c_str(), &st) : lstat(abs.c_str(), &st);
        if (rc != 0) return nullptr;
        kind = kind_of(st);
        if (kind == kSkip) return nullptr;
    }
    fdb_obj *obj = create_obj(db, path.c_str(), kind == kDir);
    if (obj == nullptr) return nullptr;
    if (kind != kDir) {
        doc_set_add(obj, ".");
        return obj;
    }
    // The documents first: the hooks of the children may read them (a node its project's).
    std::vector<Entry> children;
    for (Entry &e : entries_of(abs)) {
        if (e.name[0] == '@')
            doc_set_add(obj, e.name.c_str());
        else
            children.push_back(std::move(e));
    }
    frames->push_back({obj, path, std::move(children)});
    return obj;
}

// The hooks of an object whose subtree is whole; a copy's with its source, when still there.
void finish_obj(fdb_store *db, fdb_obj *obj, int flags) {
    const fdb_scan_job *job = db->scanning;
    if (flags & FDB_SCAN_FIRST) {
        if (fdb_on_inited) fdb_on_inited(db, obj);
    } else if (job != nullptr && !job->source.empty()) {
        const std::string source = job->source + (obj->path + job->path.size());
        if (fdb_on_copied) fdb_on_copied(db, obj, get_obj(db, source.c_str()));
    } else if (fdb_on_created) {
        fdb_on_created(db, obj);
    }
    if ((flags & FDB_SCAN_READ) && fdb_on_get) fdb_on_get(db, obj);
}

// Scans the entries of the frames, the deepest folder first, each object given its hooks after
// its subtree and then linked to its folder: one object at least, more until the monotonic clock
// reaches until. True when no frame is left.
bool walk(fdb_store *db, std::vector<Frame> *frames, int flags, uint64_t until) {
    bool made = false;
    while (!frames->empty()) {
        if (made && until != UINT64_MAX && time_clock() >= until) return false;
        Frame &f = frames->back();
        if (f.next < f.entries.size()) {
            const Entry e = f.entries[f.next++];
            // Taken before a folder's frame goes on the stack, which may move f.
            fdb_obj *folder = f.obj;
            const size_t depth = frames->size();
            fdb_obj *child = open_obj(db, join(f.path, e.name.c_str()), e.kind, flags, frames);
            if (child != nullptr && frames->size() == depth) {
                finish_obj(db, child, flags);
                link_child(folder, child);
                made = true;
            }
            continue;
        }
        fdb_obj *done = f.obj;
        frames->pop_back();
        finish_obj(db, done, flags);
        if (!frames->empty()) link_child(frames->back().obj, done);
        made = true;
    }
    return true;
}

// The object of a path with its whole subtree, in one go.
fdb_obj *scan(fdb_store *db, const std::string &path, int flags) {
    std::vector<Frame> frames;
    fdb_obj *top = open_obj(db, path, kUnknown, flags, &frames);
    if (top != nullptr && frames.empty()) finish_obj(db, top, flags);
    walk(db, &frames, flags, UINT64_MAX);
    return top;
}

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

// Drops the object's cached documents, those cached before serial.
void drop_cached_docs(fdb_store *db, const fdb_obj *obj, uint64_t serial = UINT64_MAX) {
    if (!is_dir(obj)) {
        invalidate_path(db, abs_path(db, obj->path), serial);
        return;
    }
    for (const std::string &name : doc_names(obj)) {
        invalidate_path(db, doc_path(db, obj, name.c_str()), serial);
    }
}

// Removes an object made but never linked, with its files, at once.
void delete_obj(fdb_store *db, fdb_obj *obj) {
    if (fdb_on_delete) fdb_on_delete(db, obj);
    drop_cached_docs(db, obj);
    for (fdb_obj *child : children_of(obj)) delete_obj(db, child);
    // The object leaves memory even when something stays on disk.
    file_remove(abs_path(db, obj->path).c_str());
    if (obj->parent) text_map_remove(obj->parent->children, obj->name, nullptr);
    text_map_remove(objs_of(db, obj->path), obj->path, nullptr);
    if (fdb_on_deleted) fdb_on_deleted(db, obj);
    free_obj(db, obj);
}

// The objects of a tree, each before its children.
std::vector<fdb_obj *> top_first(fdb_obj *top) {
    std::vector<fdb_obj *> out{top};
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i]->children == nullptr) continue;
        uint32_t pos = 0;
        while (const text_map_item *it = text_map_next(out[i]->children, &pos))
            out.push_back(static_cast<fdb_obj *>(it->value));
    }
    return out;
}

// Takes a tree out of the object map and its top out of its parent at once, so that nothing finds
// any of it, and queues its objects (deepest first) for fdb_forget_step; abs is where its files
// were. The queued tree, for the caller's hooks; ready: it has none, else the caller sets ready
// and clears the top's parent after them.
fdb_forget *forget_later(fdb_store *db, fdb_obj *top, const std::string &abs, bool ready) {
    auto *f = new fdb_forget;
    f->objs = top_first(top);
    std::reverse(f->objs.begin(), f->objs.end());
    f->abs = abs;
    f->serial = ++db->doc_serial;
    f->ready = ready;
    for (fdb_obj *obj : f->objs) text_map_remove(objs_of(db, obj->path), obj->path, nullptr);
    if (top->parent != nullptr) text_map_remove(top->parent->children, top->name, nullptr);
    // Its parent may be released before it: the link goes once the hooks ran.
    if (ready) top->parent = nullptr;
    fdb_forget **end = &db->forgets;
    while (*end != nullptr) end = &(*end)->next_tree;
    *end = f;
    return f;
}

// A tree that another took the place of leaves memory without the deletion hooks: a small one at
// once, a big one over the calls of fdb_forget_step.
void replaced(fdb_store *db, fdb_obj *old, const std::string &abs) {
    forget_later(db, old, abs, true);
    fdb_forget_step(db, time_clock() + kForgetTurnMs);
}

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
    text_map_remove(objs_of(db, old), old, nullptr);
    obj->path = str_dup(to.c_str());
    text_map_set(objs_of(db, obj->path), obj->path, obj);
    for (fdb_obj *child : children_of(obj)) move_obj(db, child, join(to, child->name));
    if (fdb_on_moved) fdb_on_moved(db, obj, old);
    free(old);
}

// The checks a move and a copy share; on success *src is the source object and the parent of
// the target exists as a directory.
int check_move_or_copy(fdb_store *db, const char *from, const char *to, bool move, fdb_obj **src) {
    if (int rc = check_paths_for_recursivity(from, to); rc != 0) return rc;
    if (strlen(from) >= FDB_PATH_MAX || strlen(to) >= FDB_PATH_MAX) return FDB_ERROR_OBJ_PATH;
    *src = get_obj(db, from);
    if (*src == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    if ((*src)->parent == nullptr) return FDB_ERROR_OBJ_PATH;  // the root stays where it is
    if (move && fdb_held(db, from)) return FDB_ERROR_OBJ_HELD;
    return check_path_for_create_obj(db, to);
}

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
    for (; *p >= '0' && *p <= '9'; p++) n = std::min<int64_t>(n * 10 + (*p - '0'), INT_MAX);
    return n;
}

}  // namespace

fdb_obj *fdb_scan(fdb_store *db, const char *path, int first) {
    if (fdb_check_obj_path(db, path) != 0 || get_obj(db, path)) return nullptr;
    settle_file(db, abs_path(db, path));
    return scan(db, path, first ? FDB_SCAN_FIRST : 0);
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
    char *staged = fdb_stage_new(db, folders);
    if (staged == nullptr) return sys_error(-1);
    int rc = 0;
    for (int i = 0; i < count && rc == 0; i++) {
        const int64_t len = docs[i].size > 0 ? docs[i].size : int64_t(strlen(docs[i].content));
        rc = file_replace(join(staged, docs[i].name).c_str(), docs[i].content, len);
    }
    if (rc != 0)
        file_remove_dir(staged);
    else
        rc = file_commit_dir(staged, abs.c_str());
    free(staged);
    if (rc != 0) return rc;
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
    if (fdb_held(db, path)) return FDB_ERROR_OBJ_HELD;
    // The hooks see the files where they were; then the folder or file leaves its path in one
    // rename, into the staging area, and the cost of its removal goes to whoever takes it
    // (fdb_on_discard).
    const std::string abs = abs_path(db, obj->path);
    // A write behind into the tree would land in the staging area, or fail, after it left: those
    // still waiting go with the tree, the one under way lands first.
    behind_take(db, abs, nullptr, nullptr);
    if (fdb_on_delete)
        for (fdb_obj *o : top_first(obj)) fdb_on_delete(db, o);
    // The hooks of objects already out of sight, all in this call: what they tell others
    // (reference upkeep, access decisions) is told before anything can take the path again, and
    // none of it is spent on the tree's own documents.
    fdb_forget *gone = forget_later(db, obj, abs, false);
    if (fdb_on_deleted)
        for (fdb_obj *o : gone->objs) fdb_on_deleted(db, o);
    obj->parent = nullptr;
    gone->ready = true;
    fdb_forget_step(db, time_clock() + kForgetTurnMs);
    const char *areas[] = {db->stage, nullptr};
    char *staged = db->stage != nullptr ? file_stage_into(abs.c_str(), areas) : nullptr;
    if (staged == nullptr) {
        file_remove(abs.c_str());
    } else if (fdb_on_discard) {
        fdb_on_discard(db, staged);
    } else {
        file_remove(staged);
    }
    free(staged);
    return 0;
}

int fdb_exchange_obj(fdb_store *db, const char *path, const char *staged) {
    if (staged == nullptr || fdb_check_obj_path(db, path) != 0 || strcmp(path, "/") == 0)
        return FDB_ERROR_OBJ_PATH;
    const fdb_obj *parent = get_obj(db, fdb_parent_path(path));
    if (parent == nullptr) return FDB_ERROR_DST_PATH_NOT_EXISTS;
    if (!is_dir(parent)) return FDB_ERROR_DST_PATH_NOT_A_DIR;
    if (fdb_held(db, path)) return FDB_ERROR_OBJ_HELD;
    settle_file(db, abs_path(db, path));
    if (int rc = file_exchange(abs_path(db, path).c_str(), staged); rc != 0) return rc;
    const std::string target = path;
    if (fdb_obj *old = get_obj(db, target.c_str())) replaced(db, old, abs_path(db, path));
    fdb_obj *now = scan(db, target, FDB_SCAN_FIRST);
    // The scan hooks may have looked the parent up again; find it anew.
    if (now != nullptr) link_child(get_obj(db, fdb_parent_path(target.c_str())), now);
    if (fdb_on_committed) fdb_on_committed(db, target.c_str());
    return 0;
}

int fdb_move_obj(fdb_store *db, const char *from, const char *to) {
    fdb_obj *obj = nullptr;
    if (int rc = check_move_or_copy(db, from, to, true, &obj); rc != 0) return rc;
    const std::string target = to;
    settle_file(db, abs_path(db, obj->path));
    if (file_move(abs_path(db, obj->path).c_str(), abs_path(db, to).c_str()) != 0) return errno;
    text_map_remove(obj->parent->children, obj->name, nullptr);
    obj->parent = get_obj(db, fdb_parent_path(to));
    move_obj(db, obj, target);
    free(obj->name);
    obj->name = str_dup(file_name(target.c_str()));
    link_child(obj->parent, obj);
    return 0;
}

int fdb_append(fdb_store *, fdb_obj *parent, fdb_obj *child) {
    if (child == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    if (parent == nullptr) return FDB_ERROR_OBJ_PATH;
    const char *above = fdb_parent_path(child->path);
    if (above == nullptr || strcmp(above, parent->path) != 0) return FDB_ERROR_OBJ_PATH;
    if (!is_dir(parent)) return FDB_ERROR_DST_PATH_NOT_A_DIR;
    if (text_map_find(parent->children, child->name)) return FDB_ERROR_OBJ_EXISTS;
    link_child(parent, child);
    return 0;
}

void fdb_scan_children(vec *out, fdb_obj *obj) {
    if (obj) collect(out, obj);
}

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
    auto count = [&](const char *sibling) {
        if (ext == file_ext(sibling) && strncmp(sibling, stem.c_str(), stem.size()) == 0)
            top = std::max(top, digits_at(sibling + stem.size()));
    };
    fdb_obj *dir = fdb_get_obj(db, parent.c_str());
    if (dir && is_dir(dir)) {
        for (fdb_obj *child : children_of(dir)) {
            if (fdb_on_get) fdb_on_get(db, child);
            count(child->name);
        }
    }
    // The names that scans under way will take count as well.
    for (const fdb_scan_job *job = db->scans; job != nullptr; job = job->next) {
        const size_t cut = job->path.rfind('/');
        if (job->path.substr(0, cut == 0 ? 1 : cut) == parent) count(job->path.c_str() + cut + 1);
    }
    std::string out = join(parent, (stem + std::to_string(top + 1)).c_str());
    if (!ext.empty()) out += "." + ext;
    if (out.size() >= sizeof next_buf) return nullptr;
    memcpy(next_buf, out.c_str(), out.size() + 1);
    return next_buf;
}

// ---- Scans over several calls ----

int fdb_scan_begin(fdb_store *db, const char *path, const char *staged, int flags,
                   fdb_scan_job **job) {
    if (job == nullptr) return FDB_ERROR_OBJ_PATH;
    *job = nullptr;
    if (staged == nullptr || fdb_check_obj_path(db, path) != 0 || strcmp(path, "/") == 0)
        return FDB_ERROR_OBJ_PATH;
    if ((flags & FDB_SCAN_REPLACE) == 0 && get_obj(db, path) != nullptr)
        return FDB_ERROR_OBJ_EXISTS;
    if (fdb_held(db, path)) return FDB_ERROR_OBJ_HELD;
    // Two scans never share a tree: each commit would take the other's objects for its own.
    for (const fdb_scan_job *other = db->scans; other != nullptr; other = other->next) {
        if (is_at_or_below(other->path, path) || is_at_or_below(path, other->path.c_str()))
            return FDB_ERROR_OBJ_EXISTS;
    }
    const fdb_obj *parent = get_obj(db, fdb_parent_path(path));
    if (parent == nullptr) return FDB_ERROR_DST_PATH_NOT_EXISTS;
    if (!is_dir(parent)) return FDB_ERROR_DST_PATH_NOT_A_DIR;
    auto *j = new (std::nothrow) fdb_scan_job;
    if (j == nullptr) return ENOMEM;
    j->path = path;
    j->staged = staged;
    j->flags = flags;
    text_map_init(&j->objs, 0);
    j->next = db->scans;
    db->scans = j;
    *job = j;
    return 0;
}

int fdb_scan_step(fdb_store *db, fdb_scan_job *job, uint64_t until) {
    if (job == nullptr) return 0;
    fdb_scan_job *outer = db->scanning;
    db->scanning = job;
    if (!job->started) {
        job->started = true;
        job->top = open_obj(db, job->path, kUnknown, job->flags, &job->frames);
        if (job->top != nullptr && job->frames.empty()) finish_obj(db, job->top, job->flags);
    }
    const bool whole = walk(db, &job->frames, job->flags, until);
    db->scanning = outer;
    return whole ? 0 : 1;
}

namespace {

void discard(fdb_store *db, const std::string &staged) {
    if (fdb_on_discard)
        fdb_on_discard(db, staged.c_str());
    else
        file_remove(staged.c_str());
}

void free_job(fdb_store *db, fdb_scan_job *job) {
    for (fdb_scan_job **at = &db->scans; *at != nullptr; at = &(*at)->next) {
        if (*at == job) {
            *at = job->next;
            break;
        }
    }
    if (db->scanning == job) db->scanning = nullptr;
    text_map_free(&job->objs);
    delete job;
}

// The files of an object's documents (a file object's own file), at the staged place while
// job is given, else where the object's path puts them.
std::vector<std::string> doc_files(fdb_store *db, const fdb_obj *obj, fdb_scan_job *job) {
    fdb_scan_job *outer = db->scanning;
    db->scanning = job;
    std::vector<std::string> out;
    if (!is_dir(obj)) {
        out.push_back(abs_path(db, obj->path));
    } else {
        for (const std::string &name : doc_names(obj))
            out.push_back(doc_path(db, obj, name.c_str()));
    }
    db->scanning = outer;
    return out;
}

}  // namespace

int fdb_scan_commit(fdb_store *db, fdb_scan_job *job) {
    if (job == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    while (fdb_scan_step(db, job, UINT64_MAX) != 0) {
    }
    const char *above = fdb_parent_path(job->path.c_str());
    fdb_obj *parent = above != nullptr ? get_obj(db, above) : nullptr;
    fdb_obj *old = get_obj(db, job->path.c_str());
    const bool replace = (job->flags & FDB_SCAN_REPLACE) != 0;
    int rc = job->top == nullptr               ? int(FDB_ERROR_OBJ_NOT_FOUND)
             : parent == nullptr               ? int(FDB_ERROR_DST_PATH_NOT_EXISTS)
             : !is_dir(parent)                 ? int(FDB_ERROR_DST_PATH_NOT_A_DIR)
             : old != nullptr && !replace      ? int(FDB_ERROR_OBJ_EXISTS)
             : fdb_held(db, job->path.c_str()) ? int(FDB_ERROR_OBJ_HELD)
                                               : 0;
    if (rc == 0) {
        const std::string abs = abs_path(db, job->path.c_str());
        settle_file(db, abs);
        rc = replace ? file_exchange(abs.c_str(), job->staged.c_str())
                     : file_move_path(job->staged.c_str(), abs.c_str());
    }
    if (rc != 0) {
        fdb_scan_cancel(db, job);
        return rc;
    }
    // A move from another file system copied: the staged tree is still there.
    struct stat st;
    if (!replace && lstat(job->staged.c_str(), &st) == 0) discard(db, job->staged);
    // The old tree's cached documents go before the new ones take their file paths.
    const std::string abs = abs_path(db, job->path.c_str());
    if (old != nullptr) replaced(db, old, abs);
    const bool walk = cache_walk_pays(db, job->objs.count);
    if (walk) rekey_docs_under(db, job->staged, abs);
    for (fdb_obj *obj : objs_in(&job->objs)) {
        if (!walk) {
            const std::vector<std::string> from = doc_files(db, obj, job),
                                           to = doc_files(db, obj, nullptr);
            for (size_t i = 0; i < from.size(); i++) rekey_doc(db, from[i], to[i]);
        }
        text_map_add(&db->objs, obj->path, obj, nullptr);
    }
    link_child(parent, job->top);
    const std::string path = job->path;
    free_job(db, job);
    if (fdb_on_committed) fdb_on_committed(db, path.c_str());
    return 0;
}

void fdb_scan_cancel(fdb_store *db, fdb_scan_job *job) {
    if (job == nullptr) return;
    std::vector<fdb_obj *> objs = objs_in(&job->objs);
    // The deepest first, as a deletion frees them.
    std::sort(objs.begin(), objs.end(),
              [](const fdb_obj *a, const fdb_obj *b) { return strlen(a->path) > strlen(b->path); });
    for (const fdb_obj *obj : objs) {
        for (const std::string &file : doc_files(db, obj, job)) invalidate_path(db, file);
    }
    for (fdb_obj *obj : objs) free_obj(db, obj);
    free_job(db, job);
}

// ---- Copies over several calls ----

// One object of the source as it stood when the copy began, parents before their children.
struct fdb_copy_item {
    std::string rel;  // the path below the source's ("" for the source itself)
    bool dir = false;
    std::vector<std::string> docs;
};

struct fdb_copy_job {
    std::string from, to;
    std::string from_abs, staged;
    std::vector<fdb_copy_item> items;
    size_t next = 0;
    int error = 0;
    fdb_scan_job *scan = nullptr;
    bool holding = false;  // its holds on from and to are taken
};

namespace {

void list_items(const fdb_obj *obj, const std::string &rel, std::vector<fdb_copy_item> *out) {
    out->push_back({rel, is_dir(obj), doc_names(obj)});
    for (const fdb_obj *child : children_of(obj)) list_items(child, rel + "/" + child->name, out);
}

// A file of the copy that is gone when its turn comes.
bool gone(int err) {
    return err == ENOENT;
}

// Copies one document's file, or a "@" folder whole, which the scan takes for a document too. A
// link in its place (planted behind the database's back: the scan passes links over) is never
// followed out of the tree: it is taken for a document gone, as a read takes it for none.
int copy_doc(const std::string &from, const std::string &to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ENOENT;
    errno = 0;
    const int rc = S_ISDIR(st.st_mode) ? file_copy_dir(from.c_str(), to.c_str(), 0)
                                       : file_copy_file(from.c_str(), to.c_str(), 0);
    return rc == 0 ? 0 : sys_error(rc);
}

// Copies the files of one object of the source into the staged tree; the errno of a failure
// other than a document gone meanwhile, 2075 when the object itself is gone: the source's shape
// is held, so only a removal behind the database's back takes one, and the copy would lack it.
// So does a link left in its place, which is never followed.
int copy_item(const fdb_copy_job &job, const fdb_copy_item &item) {
    const std::string from = job.from_abs + item.rel, to = job.staged + item.rel;
    auto object_gone = [](int err) { return gone(err) ? int(FDB_ERROR_OBJ_NOT_FOUND) : err; };
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return object_gone(errno);
    if (item.dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return FDB_ERROR_OBJ_NOT_FOUND;
    if (!item.dir) {
        errno = 0;
        if (file_copy_file(from.c_str(), to.c_str(), 0) == 0) return 0;
        return object_gone(sys_error(-1));
    }
    // The top folder is the staged one itself, made at the start.
    if (!item.rel.empty() && mkdir(to.c_str(), 0750) != 0) return object_gone(errno);
    for (const std::string &name : item.docs) {
        const int err = copy_doc(from + "/" + name, to + "/" + name);
        if (err != 0 && !gone(err)) return err;
    }
    return 0;
}

void let_go(fdb_store *db, fdb_copy_job *job) {
    if (!job->holding) return;
    job->holding = false;
    fdb_release(db, job->from.c_str());
    fdb_release(db, job->to.c_str());
}

}  // namespace

int fdb_copy_begin(fdb_store *db, const char *from, const char *to, fdb_copy_job **job) {
    if (job == nullptr) return FDB_ERROR_OBJ_PATH;
    *job = nullptr;
    fdb_obj *src = nullptr;
    if (int rc = check_move_or_copy(db, from, to, false, &src); rc != 0) return rc;
    auto *j = new (std::nothrow) fdb_copy_job;
    if (j == nullptr) return ENOMEM;
    j->from = from;
    j->to = to;
    j->from_abs = abs_path(db, from);
    list_items(src, "", &j->items);
    errno = 0;
    char *staged = fdb_stage_new(db, nullptr);
    int rc = staged == nullptr ? sys_error(-1) : 0;
    if (rc == 0) {
        j->staged = staged;
        // A file is copied to the staged name itself.
        if (!is_dir(src)) rmdir(staged);
        rc = fdb_scan_begin(db, to, staged, 0, &j->scan);
    }
    free(staged);
    if (rc != 0) {
        if (!j->staged.empty()) file_remove(j->staged.c_str());
        delete j;
        return rc;
    }
    j->scan->source = from;
    // Taken once every check passed: the target's own check above would meet them.
    fdb_hold(db, from);
    fdb_hold(db, to);
    j->holding = true;
    *job = j;
    return 0;
}

int fdb_copy_step(fdb_store *db, fdb_copy_job *job, uint64_t until) {
    if (job == nullptr || job->error != 0) return 0;
    bool made = false;
    while (job->next < job->items.size()) {
        if (made && until != UINT64_MAX && time_clock() >= until) return 1;
        // Each document as it is when its turn comes: a write behind of it on its way first.
        settle_file(db, job->from_abs + job->items[job->next].rel);
        job->error = copy_item(*job, job->items[job->next++]);
        if (job->error != 0) return 0;
        made = true;
    }
    if (made && until != UINT64_MAX && time_clock() >= until) return 1;
    return fdb_scan_step(db, job->scan, until);
}

int fdb_copy_held(const fdb_store *db, const fdb_copy_job *job) {
    if (job == nullptr) return 0;
    return held_beside(db, job->to.c_str(), job->holding ? job->to.c_str() : nullptr) ? 1 : 0;
}

int fdb_copy_commit(fdb_store *db, fdb_copy_job *job) {
    if (job == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    while (fdb_copy_step(db, job, UINT64_MAX) != 0) {
    }
    if (job->error != 0) {
        const int rc = job->error;
        fdb_copy_cancel(db, job, 1);
        return rc;
    }
    const std::string staged = job->staged;
    // The commit would meet the hold on its own target.
    let_go(db, job);
    const int rc = fdb_scan_commit(db, job->scan);
    job->scan = nullptr;
    delete job;
    if (rc != 0) discard(db, staged);
    return rc;
}

void fdb_copy_cancel(fdb_store *db, fdb_copy_job *job, int remove) {
    if (job == nullptr) return;
    let_go(db, job);
    fdb_scan_cancel(db, job->scan);
    if (remove) discard(db, job->staged);
    delete job;
}

// ---- Trees out of the tree ----

int fdb_forget_step(fdb_store *db, uint64_t until) {
    // Their files were at the database's own place, never at a scan's staged one.
    fdb_scan_job *outer = db->scanning;
    db->scanning = nullptr;
    bool made = false;
    int left = 0;
    while (fdb_forget *f = db->forgets) {
        if (!f->ready) {
            left = 1;
            break;
        }
        while (f->next < f->objs.size() && left == 0) {
            if (made && until != UINT64_MAX && time_clock() >= until) {
                left = 1;
                break;
            }
            fdb_obj *obj = f->objs[f->next++];
            drop_cached_docs(db, obj, f->serial);
            free_obj(db, obj);
            made = true;
        }
        if (left != 0) break;
        db->forgets = f->next_tree;
        delete f;
    }
    db->scanning = outer;
    return left;
}
