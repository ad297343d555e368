#include "fdb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "err.h"
#include "fdb_internal.h"
#include "file.h"
#include "mem.h"
#include "str.h"

fdb_store fdb;

int (*fdb_on_scan)(fdb_store *, const char *, int) = nullptr;
void (*fdb_on_inited)(fdb_store *, fdb_obj *) = nullptr;
void (*fdb_on_created)(fdb_store *, fdb_obj *) = nullptr;
void (*fdb_on_get)(fdb_store *, fdb_obj *) = nullptr;
void (*fdb_on_write_doc)(fdb_store *, fdb_obj *, const char *) = nullptr;
void (*fdb_on_move)(fdb_store *, fdb_obj *, const char *) = nullptr;
void (*fdb_on_moved)(fdb_store *, fdb_obj *, const char *) = nullptr;
void (*fdb_on_delete)(fdb_store *, fdb_obj *) = nullptr;
void (*fdb_on_deleted)(fdb_store *, fdb_obj *) = nullptr;
void (*fdb_on_copied)(fdb_store *, fdb_obj *, fdb_obj *) = nullptr;
void (*fdb_on_free)(fdb_store *, fdb_obj *) = nullptr;
void (*fdb_on_committed)(fdb_store *, const char *) = nullptr;
void (*fdb_on_discard)(fdb_store *, const char *) = nullptr;

using namespace fdb_detail;

namespace {

constexpr err_name kErrorNames[] = {
    {FDB_ERROR_DOC_FILE_NAME, "FDB_ERROR_DOC_FILE_NAME"},
    {FDB_ERROR_DST_PATH_NOT_EXISTS, "FDB_ERROR_DST_PATH_NOT_EXISTS"},
    {FDB_ERROR_DST_PATH_NOT_A_DIR, "FDB_ERROR_DST_PATH_NOT_A_DIR"},
    {FDB_ERROR_OBJ_EXISTS, "FDB_ERROR_OBJ_EXISTS"},
    {FDB_ERROR_OBJ_PATH, "FDB_ERROR_OBJ_PATH"},
    {FDB_ERROR_OBJ_NOT_FOUND, "FDB_ERROR_OBJ_NOT_FOUND"},
    {FDB_ERROR_DOC_NOT_FOUND, "FDB_ERROR_DOC_NOT_FOUND"},
    {FDB_ERROR_DST_PATH_RECURSIVE, "FDB_ERROR_DST_PATH_RECURSIVE"},
    {FDB_ERROR_OBJ_TYPE, "FDB_ERROR_OBJ_TYPE"},
    {FDB_ERROR_OBJ_HELD, "FDB_ERROR_OBJ_HELD"},
};

char parent_buf[FDB_PATH_MAX];
char title_buf[256];
char children_buf[FDB_PATH_MAX];
char abs_buf[FDB_PATH_MAX];

// Copies a text into a static buffer; null when it does not fit, for paths are never cut.
const char *into(char *buf, size_t size, std::string_view s) {
    if (s.size() >= size) return nullptr;
    memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    return buf;
}

bool is_dir(const fdb_obj *obj) {
    return obj->children != nullptr;
}

void unlink_doc(fdb_store *db, fdb_doc *d) {
    (d->prev ? d->prev->next : db->head) = d->next;
    (d->next ? d->next->prev : db->tail) = d->prev;
    text_map_remove(&db->docs, d->path, nullptr);
    db->cached -= uint64_t(d->size);
    free(d->path);
    free(d->content);
    free(d);
}

// Appends the document at the tail and evicts from the head, the newest excepted, until the
// cached bytes are within the limit.
void cache_doc(fdb_store *db, fdb_doc *d) {
    text_map_set(&db->docs, d->path, d);
    d->prev = db->tail;
    d->next = nullptr;
    (db->tail ? db->tail->next : db->head) = d;
    db->tail = d;
    db->cached += uint64_t(d->size);
    for (fdb_doc *old = db->head; db->cached > db->limit && old != d;) {
        fdb_doc *next = old->next;
        unlink_doc(db, old);
        old = next;
    }
}

// A cached copy of len bytes as the cache keeps them: NUL-terminated, none for empty.
char *content_copy(const char *bytes, int64_t len) {
    if (len <= 0) return nullptr;
    char *c = static_cast<char *>(malloc(size_t(len) + 1));
    if (c == nullptr) return nullptr;
    memcpy(c, bytes, size_t(len));
    c[len] = '\0';
    return c;
}

void store_doc(fdb_store *db, const std::string &file, char *content, int64_t size) {
    auto *d = static_cast<fdb_doc *>(mem_calloc("fdb", 1, sizeof(fdb_doc)));
    d->path = str_dup(file.c_str());
    d->serial = ++db->doc_serial;
    d->content = content;
    d->size = content ? size : 0;
    cache_doc(db, d);
}

}  // namespace

namespace fdb_detail {

bool is_at_or_below(const std::string &top, const char *path) {
    return strncmp(path, top.c_str(), top.size()) == 0 &&
           (path[top.size()] == '\0' || path[top.size()] == '/');
}

bool held_beside(const fdb_store *db, const char *path, const char *own) {
    if (path == nullptr) return false;
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(&db->holds, &pos)) {
        const std::string held = it->key;
        if (!is_at_or_below(held, path) && !is_at_or_below(path, held.c_str())) continue;
        const auto count = reinterpret_cast<uintptr_t>(it->value);
        if (own == nullptr || held != own || count > 1) return true;
    }
    return false;
}

fdb_scan_job *scan_holding(const fdb_store *db, const char *path) {
    fdb_scan_job *job = db->scanning;
    return job != nullptr && is_at_or_below(job->path, path) ? job : nullptr;
}

text_map *objs_of(fdb_store *db, const char *path) {
    fdb_scan_job *job = scan_holding(db, path);
    return job != nullptr ? &job->objs : &db->objs;
}

fdb_obj *get_obj(fdb_store *db, const char *path) {
    return path ? static_cast<fdb_obj *>(text_map_get(objs_of(db, path), path)) : nullptr;
}

std::string abs_path(const fdb_store *db, const char *path) {
    if (const fdb_scan_job *job = scan_holding(db, path))
        return job->staged + (path + job->path.size());
    std::string s(db->root, db->root_len);
    if (strcmp(path, "/") != 0) s += path;
    if (s.empty()) s.push_back('/');
    return s;
}

std::string doc_path(const fdb_store *db, const fdb_obj *obj, const char *name) {
    std::string s = abs_path(db, obj->path);
    if (is_dir(obj)) s.append("/").append(name);
    return s;
}

fdb_obj *create_obj(fdb_store *db, const char *path, bool dir) {
    auto *obj = static_cast<fdb_obj *>(mem_calloc("fdb", 1, sizeof(fdb_obj)));
    obj->path = str_dup(path);
    obj->name = str_dup(strcmp(path, "/") == 0 ? "" : file_name(path));
    if (text_map_add(objs_of(db, path), obj->path, obj, nullptr) != 0) {
        free(obj->path);
        free(obj->name);
        free(obj);
        return nullptr;
    }
    if (dir) {
        obj->children = static_cast<text_map *>(mem_alloc("fdb", sizeof(text_map)));
        text_map_init(obj->children, 0);
    }
    return obj;
}

void link_child(fdb_obj *parent, fdb_obj *child) {
    child->parent = parent;
    text_map_set(parent->children, child->name, child);
}

void doc_set_add(fdb_obj *obj, const char *name) {
    if (obj->docs == nullptr) {
        obj->docs = static_cast<text_map *>(mem_alloc("fdb", sizeof(text_map)));
        text_map_init(obj->docs, TEXT_MAP_OWN_KEYS);
    }
    if (text_map_find(obj->docs, name)) return;
    text_map_set(obj->docs, name, nullptr);
    text_map_item *it = text_map_find(obj->docs, name);
    it->value = const_cast<char *>(it->key);
}

int check_doc_file_name(const fdb_obj *obj, const char *name) {
    if (name == nullptr) return FDB_ERROR_DOC_FILE_NAME;
    if (!is_dir(obj)) return strcmp(name, "@content") == 0 ? 0 : FDB_ERROR_DOC_FILE_NAME;
    if (name[0] != '@' || strchr(name, '/') != nullptr) return FDB_ERROR_DOC_FILE_NAME;
    return 0;
}

int check_path_for_create_obj(fdb_store *db, const char *path) {
    if (fdb_check_obj_path(db, path) != 0 || strcmp(path, "/") == 0) return FDB_ERROR_OBJ_PATH;
    if (get_obj(db, path)) return FDB_ERROR_OBJ_EXISTS;
    // The tree of a scan under way is taken whole, but to the hooks of its own step. Taken is
    // checked before held: a copy holds its own target, which is no less taken for that.
    for (const fdb_scan_job *job = db->scans; job != nullptr; job = job->next) {
        if (job != db->scanning && is_at_or_below(job->path, path)) return FDB_ERROR_OBJ_EXISTS;
    }
    // Nobody sees that tree before its commit, which meets the holds on its path: the hooks of
    // its own step make objects in it (a type's fill folders) whatever is held, a copy's own hold
    // on its target first of all.
    if (scan_holding(db, path) == nullptr && fdb_held(db, path)) return FDB_ERROR_OBJ_HELD;
    const fdb_obj *parent = get_obj(db, fdb_parent_path(path));
    if (parent == nullptr) return FDB_ERROR_DST_PATH_NOT_EXISTS;
    if (!is_dir(parent)) return FDB_ERROR_DST_PATH_NOT_A_DIR;
    return 0;
}

int check_paths_for_recursivity(const char *from, const char *to) {
    if (from == nullptr || to == nullptr) return FDB_ERROR_OBJ_PATH;
    const size_t n = strlen(from);
    const bool below = strncmp(to, from, n) == 0 && (to[n] == '/' || strcmp(from, "/") == 0);
    return below && strcmp(to, from) != 0 ? FDB_ERROR_DST_PATH_RECURSIVE : 0;
}

void invalidate_path(fdb_store *db, const std::string &file, uint64_t serial) {
    auto *d = static_cast<fdb_doc *>(text_map_get(&db->docs, file.c_str()));
    if (d != nullptr && d->serial < serial) unlink_doc(db, d);
}

fdb_doc *cached_doc(fdb_store *db, const std::string &file) {
    auto *d = static_cast<fdb_doc *>(text_map_get(&db->docs, file.c_str()));
    if (d == nullptr) return nullptr;
    for (const fdb_forget *f = db->forgets; f != nullptr; f = f->next_tree) {
        if (d->serial >= f->serial || !is_at_or_below(f->abs, d->path)) continue;
        unlink_doc(db, d);
        return nullptr;
    }
    return d;
}

void rekey_doc(fdb_store *db, const std::string &from, const std::string &to) {
    fdb_doc *d = cached_doc(db, from);
    if (d == nullptr) return;
    text_map_remove(&db->docs, d->path, nullptr);
    free(d->path);
    d->path = str_dup(to.c_str());
    d->serial = ++db->doc_serial;
    text_map_set(&db->docs, d->path, d);
}

// A lookup builds the document's file path and hashes it; a step of the walk compares a prefix.
// Walking pays once the objects are an eighth of the cached documents.
bool cache_walk_pays(const fdb_store *db, uint32_t objects) {
    return objects >= db->docs.count / 8 + 1;
}

void rekey_docs_under(fdb_store *db, const std::string &from, const std::string &to) {
    for (fdb_doc *d = db->head; d != nullptr; d = d->next) {
        if (!is_at_or_below(from, d->path)) continue;
        text_map_remove(&db->docs, d->path, nullptr);
        char *now = str_dup((to + (d->path + from.size())).c_str());
        free(d->path);
        d->path = now;
        d->serial = ++db->doc_serial;
        text_map_set(&db->docs, d->path, d);
    }
}

void free_obj(fdb_store *db, fdb_obj *obj) {
    if (fdb_on_free) fdb_on_free(db, obj);
    for (text_map *m : {obj->docs, obj->children}) {
        if (m == nullptr) continue;
        text_map_free(m);
        free(m);
    }
    free(obj->path);
    free(obj->name);
    free(obj);
}

}  // namespace fdb_detail

// Besides the shape rules (a leading "/", no "..", no component that is empty or begins with "."
// or "@", no "." at the end), a path must fit the path buffers with the root before it, so that no
// path is ever cut into another object's.
int fdb_check_obj_path(const fdb_store *db, const char *path) {
    if (path == nullptr || path[0] != '/') return FDB_ERROR_OBJ_PATH;
    const size_t len = strlen(path);
    if (db->root_len + len >= FDB_PATH_MAX) return FDB_ERROR_OBJ_PATH;
    if (len == 1) return 0;
    for (const char *p = path; *p; p++) {
        if (*p != '/') continue;
        const char next = p[1];
        if (next == '\0' || next == '/' || next == '.' || next == '@') return FDB_ERROR_OBJ_PATH;
    }
    if (path[len - 1] == '.' || strstr(path, "..") != nullptr) return FDB_ERROR_OBJ_PATH;
    return 0;
}

int fdb_init(fdb_store *db, const char *root, uint64_t cache_limit) {
    err_register(kErrorNames, std::size(kErrorNames), "backend/server/fdb", "fdb_init");
    size_t len = strlen(root);
    while (len > 0 && root[len - 1] == '/') len--;
    // The root needs room for at least a top-level object path after it.
    if (len + 2 >= FDB_PATH_MAX) return ENAMETOOLONG;
    if (len > 0 && file_mkpath(std::string(root, len).c_str(), 0750) != 0) return errno;
    const std::string stage = std::string(root, len) + "/" FDB_STAGE_NAME;
    // Made before the walk, which moves what it finds there; an area that cannot be made leaves
    // each one found to be removed at once.
    mkdir(stage.c_str(), 0750);
    const char *areas[] = {stage.c_str(), nullptr};
    file_stage_temps(len > 0 ? std::string(root, len).c_str() : "/", areas);
    *db = fdb_store{};
    db->root = str_ndup(root, int32_t(len));
    db->root_len = uint16_t(len);
    db->stage = str_dup(stage.c_str());
    text_map_init(&db->docs, 0);
    text_map_init(&db->objs, 0);
    text_map_init(&db->holds, TEXT_MAP_OWN_KEYS);
    db->limit = cache_limit;
    fdb_scan(db, "/", 1);
    return 0;
}

int fdb_free(fdb_store *db) {
    behind_stop(db);
    while (db->scans) fdb_scan_cancel(db, db->scans);
    fdb_forget_step(db, UINT64_MAX);
    while (db->head) unlink_doc(db, db->head);
    text_map_free(&db->docs);
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&db->objs, &pos)) {
        free_obj(db, static_cast<fdb_obj *>(it->value));
    }
    text_map_free(&db->objs);
    text_map_free(&db->holds);
    free(db->root);
    free(db->stage);
    *db = fdb_store{};
    return 0;
}

char *fdb_stage_new(fdb_store *db, const char *const *folders) {
    if (db == nullptr || db->stage == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return file_stage_dir_in(db->stage, folders);
}

fdb_obj *fdb_get_obj(fdb_store *db, const char *path) {
    fdb_obj *obj = get_obj(db, path);
    if (obj && fdb_on_get) fdb_on_get(db, obj);
    return obj;
}

int fdb_obj_exists(fdb_store *db, const char *path) {
    return get_obj(db, path) != nullptr;
}

int fdb_path_taken(fdb_store *db, const char *path) {
    if (path == nullptr) return 0;
    if (get_obj(db, path) != nullptr) return 1;
    for (const fdb_scan_job *job = db->scans; job != nullptr; job = job->next) {
        if (is_at_or_below(job->path, path)) return 1;
    }
    return 0;
}

int fdb_hold(fdb_store *db, const char *path) {
    if (fdb_check_obj_path(db, path) != 0) return FDB_ERROR_OBJ_PATH;
    const auto count = reinterpret_cast<uintptr_t>(text_map_get(&db->holds, path));
    text_map_set(&db->holds, path, reinterpret_cast<void *>(count + 1));
    return 0;
}

void fdb_release(fdb_store *db, const char *path) {
    if (path == nullptr) return;
    const auto count = reinterpret_cast<uintptr_t>(text_map_get(&db->holds, path));
    if (count > 1)
        text_map_set(&db->holds, path, reinterpret_cast<void *>(count - 1));
    else if (count == 1)
        text_map_remove(&db->holds, path, nullptr);
    if (count != 0) db->released++;
}

int fdb_held(const fdb_store *db, const char *path) {
    return held_beside(db, path, nullptr) ? 1 : 0;
}

int fdb_children_count(const fdb_obj *obj) {
    return obj && obj->children ? int(obj->children->count) : 0;
}

const char *fdb_parent_path(const char *path) {
    if (path == nullptr || path[0] != '/') return nullptr;
    const char *last = strrchr(path, '/');
    if (last == path) return into(parent_buf, sizeof parent_buf, "/");
    return into(parent_buf, sizeof parent_buf, std::string_view(path, size_t(last - path)));
}

char *fdb_parent_path_copy(const char *path) {
    return str_dup(fdb_parent_path(path));
}

const char *fdb_name(const char *path) {
    return path ? file_name(path) : nullptr;
}

const char *fdb_ext(const char *path) {
    return file_ext(path);
}

const char *fdb_title(const char *path) {
    if (path == nullptr) return nullptr;
    std::string_view name = file_name(path);
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) name = name.substr(0, dot);
    return into(title_buf, sizeof title_buf, name);
}

const char *fdb_children_path(const char *path, const char *name) {
    if (path == nullptr || name == nullptr) return nullptr;
    return into(children_buf, sizeof children_buf, std::string(path) + "/" + name);
}

const char *fdb_abs_path(fdb_store *db, const char *path) {
    if (path == nullptr) return nullptr;
    return into(abs_buf, sizeof abs_buf, abs_path(db, path));
}

int fdb_read_doc(fdb_store *db, fdb_obj *obj, const char *name, const char **content,
                 int64_t *size) {
    *content = nullptr;
    *size = 0;
    if (obj == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    if (int rc = check_doc_file_name(obj, name); rc != 0) return rc;
    const std::string file = doc_path(db, obj, name);
    fdb_doc *d = cached_doc(db, file);
    if (d == nullptr) {
        if (is_dir(obj) && (obj->docs == nullptr || !text_map_find(obj->docs, name))) {
            return FDB_ERROR_DOC_NOT_FOUND;
        }
        // A write behind that left the cache is on the disk before the read.
        settle_file(db, file);
        int64_t len = 0;
        // A link planted where a scanned document stood is no document: like the scan and the
        // write, the read never follows one out of the tree; it reads as a missing document.
        struct stat st;
        const bool link = lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        char *bytes = link ? nullptr : file_read(file.c_str(), &len);
        store_doc(db, file, bytes, len);
        d = db->tail;
    }
    *content = d->content;
    *size = d->size;
    return 0;
}

int fdb_write_doc(fdb_store *db, fdb_obj *obj, const char *name, const char *content,
                  int64_t size) {
    return fdb_write_doc_ex(db, obj, name, content, size, 0);
}

int fdb_write_doc_ex(fdb_store *db, fdb_obj *obj, const char *name, const char *content,
                     int64_t size, int flags) {
    if (obj == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    if (int rc = check_doc_file_name(obj, name); rc != 0) return rc;
    const std::string file = doc_path(db, obj, name);
    if (file.size() >= FDB_PATH_MAX) return FDB_ERROR_DOC_FILE_NAME;
    fdb_doc *d = cached_doc(db, file);
    const bool unsynced = (flags & FDB_WRITE_UNSYNCED) != 0;
    if (content) {
        const int64_t len = size > 0 ? size : int64_t(strlen(content));
        if ((flags & FDB_WRITE_BEHIND) == 0 ||
            behind_write(db, obj, name, file, content, len, !unsynced) != 0) {
            // A write behind still waiting would land after this one and undo it: this one, of the
            // whole document, takes its place, or gives it back when it fails.
            std::string before;
            bool before_synced = false;
            const bool took = behind_take(db, file, &before, &before_synced);
            // A link where the document goes (an unpacked archive may hold one) must not carry
            // the write out of the data directory: the document takes the link's place instead.
            struct stat st;
            int rc = 0;
            if (lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(file.c_str()) != 0)
                rc = errno;
            else
                rc = unsynced ? file_replace_unsynced(file.c_str(), content, len)
                              : file_replace(file.c_str(), content, len);
            if (rc != 0 && took)
                behind_write(db, obj, name, file, before.data(), int64_t(before.size()),
                             before_synced);
            if (rc != 0) return rc;
        }
        if (is_dir(obj)) doc_set_add(obj, name);
        char *copy = content_copy(content, len);
        if (d) {
            // A rewrite keeps its place in the queue and evicts nothing.
            free(d->content);
            d->content = copy;
            db->cached = db->cached - uint64_t(d->size) + uint64_t(copy ? len : 0);
            d->size = copy ? len : 0;
        } else {
            store_doc(db, file, copy, len);
        }
    } else {
        std::string before;
        bool before_synced = false;
        const bool took = behind_take(db, file, &before, &before_synced);
        if (file_exists(file.c_str()) && file_remove_file(file.c_str()) != 0) {
            if (took)
                behind_write(db, obj, name, file, before.data(), int64_t(before.size()),
                             before_synced);
            return -1;
        }
        if (is_dir(obj) && obj->docs) text_map_remove(obj->docs, name, nullptr);
        if (d) unlink_doc(db, d);
    }
    if (fdb_on_write_doc) fdb_on_write_doc(db, obj, name);
    return 0;
}
