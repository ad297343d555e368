// Steps the file database's own files share; no other module includes this.
#pragma once

#include <string>
#include <vector>

#include "fdb.h"

namespace fdb_detail {

enum Kind { kUnknown, kDir, kFile, kSkip };

struct Entry {
    std::string name;
    Kind kind;
};

// A folder of a scan over several calls whose entries are being scanned.
struct Frame {
    fdb_obj *obj;
    std::string path;
    std::vector<Entry> entries;
    size_t next = 0;
};

}  // namespace fdb_detail

struct fdb_scan_job {
    std::string path;    // the object path the tree goes to
    std::string staged;  // the absolute path its files lie at until the commit
    int flags = 0;
    std::string source;  // a copy's source path: fdb_on_copied in place of fdb_on_created
    text_map objs{};     // object path -> fdb_obj, every object scanned so far
    fdb_obj *top = nullptr;
    bool started = false;
    std::vector<fdb_detail::Frame> frames;  // the folders being scanned, the deepest last
    fdb_scan_job *next = nullptr;           // in the database's list
};

// A tree out of the object map and its parent whose objects are not yet released.
struct fdb_forget {
    std::vector<fdb_obj *> objs;  // the deepest first
    size_t next = 0;              // the next to release
    std::string abs;              // where the top's files were
    uint64_t serial = 0;          // documents cached before it left have a lower serial
    bool ready = false;           // its hooks ran: a hook that deletes again frees none before
    fdb_forget *next_tree = nullptr;
};

namespace fdb_detail {

// 1 when path is top or lies below it.
bool is_at_or_below(const std::string &top, const char *path);
// 1 when a hold lies on path's tree (at, below or above it) besides one taken on own (null:
// none is left aside).
bool held_beside(const fdb_store *db, const char *path, const char *own);
// The scan whose step runs now when path lies in its tree, else null: its objects are found, made
// and removed in its own map, and their files lie at its staged path.
fdb_scan_job *scan_holding(const fdb_store *db, const char *path);
// The object map that holds (or will hold) the object of path.
text_map *objs_of(fdb_store *db, const char *path);

// Lookup without the hook.
fdb_obj *get_obj(fdb_store *db, const char *path);
// root + path ("/" gives the root); in the tree of the scan whose step runs, its staged path
// in place of the tree's path.
std::string abs_path(const fdb_store *db, const char *path);
// The file of a document: a file object's own file, else abs_path + "/" + name.
std::string doc_path(const fdb_store *db, const fdb_obj *obj, const char *name);
// A new object with its name and path, entered in its object map (EEXIST there: null), with an
// empty children map for a directory; no parent link.
fdb_obj *create_obj(fdb_store *db, const char *path, bool dir);
// Enters a child in its parent's children map and links it.
void link_child(fdb_obj *parent, fdb_obj *child);
// Adds a name to a document set, made when missing.
void doc_set_add(fdb_obj *obj, const char *name);
int check_doc_file_name(const fdb_obj *obj, const char *name);
int check_path_for_create_obj(fdb_store *db, const char *path);
int check_paths_for_recursivity(const char *from, const char *to);
// Drops the cached document of a file path, when there is one cached before serial.
void invalidate_path(fdb_store *db, const std::string &file, uint64_t serial = UINT64_MAX);
// The cached document of a file path, or null; one that a tree out of the tree left there is
// dropped first (null then).
fdb_doc *cached_doc(fdb_store *db, const std::string &file);
// Gives a cached document a new file path; it keeps its content and place.
void rekey_doc(fdb_store *db, const std::string &from, const std::string &to);
// Whether one walk over the cache costs less than a lookup of each document of a tree of objects
// objects: a tree coming in has its documents re-keyed, and a big tree's one at a time would hold
// its caller in proportion to the tree.
bool cache_walk_pays(const fdb_store *db, uint32_t objects);
// Gives every cached document at or below from the same place below to, in one walk.
void rekey_docs_under(fdb_store *db, const std::string &from, const std::string &to);
// Fires fdb_on_free and releases an object (document set, children map, texts, record).
void free_obj(fdb_store *db, fdb_obj *obj);

// Hands the thread the write of a document's file (FDB_WRITE_BEHIND), after the writes handed
// before it; 0, or the errno of a thread that cannot start (nothing handed then).
int behind_write(fdb_store *db, const fdb_obj *obj, const char *name, const std::string &file,
                 const char *content, int64_t len, bool synced);
// Waits until no job of the thread lies at or below the absolute path file.
void settle_file(fdb_store *db, const std::string &file);
// For a change that makes the thread's jobs at or below the absolute path top needless (a later
// write of the whole document, a deletion): takes those still waiting out of the queue, so that
// the caller waits for the one under way there at most, then waits for it. True when a write of
// the document at top itself was taken: its content and whether it was to be synced go to
// *content and *synced, for the caller to hand over again (behind_write) should its own change
// fail.
bool behind_take(fdb_store *db, const std::string &top, std::string *content, bool *synced);
// Waits for every job of the thread, ends it and frees the queue.
void behind_stop(fdb_store *db);

}  // namespace fdb_detail
