// fdb_: the file database. Mirrors one directory tree on disk, the data directory, as a tree of
// objects in memory: every file or directory below the root is an object addressed by its object
// path ("/", "/users", "/projects/p1" ...), and a directory's entries whose names begin with "@"
// are its documents ("@prop.json", "@content" ...), not objects. Documents are read through a
// cache bounded in bytes and evicted first in, first out; every change goes to the file system at
// once, synced unless its writer says it may be lost with a crash of the machine, except the
// documents written behind (FDB_WRITE_BEHIND), which the store's writer thread puts there in the
// order they were handed, while every other change of or below their paths waits for them.
// Owns the objects, the cached documents and the texts in them; knows nothing of object types:
// the layer above hangs its record on each object (`user`) and follows every change through the
// hooks below. Called from one thread only (the writer thread never touches objects or cache);
// hooks run inside the operations and may call the database again.
#pragma once

#include <cstdint>

#include "text_map.h"
#include "vec.h"

// ---- Result codes (registered by fdb_init) ----
// Failing system calls give their errno value, which shares the code space.

enum {
    FDB_ERROR_DOC_FILE_NAME = 2070,        // a document with no name or an invalid name
    FDB_ERROR_DST_PATH_NOT_EXISTS = 2071,  // the target's parent object does not exist
    FDB_ERROR_DST_PATH_NOT_A_DIR = 2072,   // the target's parent is a file object
    FDB_ERROR_OBJ_EXISTS = 2073,           // the target is an object, or the parent holds the name
    FDB_ERROR_OBJ_PATH = 2074,             // an invalid or missing object path
    FDB_ERROR_OBJ_NOT_FOUND = 2075,        // the path is no object, or no object was given
    FDB_ERROR_DOC_NOT_FOUND = 2076,        // a directory document not in the object's document set
    FDB_ERROR_DST_PATH_RECURSIVE = 2077,   // a move or copy into the source's own subtree
    FDB_ERROR_OBJ_TYPE = 2078,             // not raised here: the object layer's import uses it
    FDB_ERROR_OBJ_HELD = 2079,             // the tree is held (fdb_hold): its shape may not change
};

// Size of every path buffer, the NUL included: an object whose file path would not fit is
// refused as an invalid path rather than cut.
enum { FDB_PATH_MAX = 4096 };

// The staging area: a hidden folder at the top of the data directory, beside "projects" and
// "users", so on their file system. Every tree the database builds before it comes in (a copy, a
// tree made whole) and every folder it takes out (a deletion) lies there under a temporary name
// (file_stage_dir_in), and the layer above stages its imports and restores there too: nothing
// staged or on its way out is ever inside the tree that walks, listings and archives read,
// while each commit or removal is still one rename.
#define FDB_STAGE_NAME ".staging"

// ---- Types ----

// One cached document.
struct fdb_doc {
    char *path;       // owned absolute file path; the key in the cache map
    char *content;    // owned NUL-terminated copy of the file's bytes; null for an empty file
    int64_t size;     // bytes of content, 0 without
    uint64_t serial;  // the store's doc_serial when it was cached or re-keyed: what a deleted
                      // tree left in the cache is told apart from a new object's at its path
    fdb_doc *prev;    // towards the oldest
    fdb_doc *next;    // towards the newest
};

// One object. Fields are read-only for callers except `user`.
struct fdb_obj {
    char *name;          // owned last component of the path, "" for the root
    char *path;          // owned object path; the key in the object map
    text_map *docs;      // directory: its "@" document names (keys owned; each value is its
                         // key), null until the first; a scanned file: the one name "."
    text_map *children;  // child name -> fdb_obj; present exactly for directories
    fdb_obj *parent;     // null for the root and for a scanned object not yet appended
    void *user;          // the object layer's record; never read here
};

struct fdb_scan_job;
struct fdb_forget;
struct fdb_behind;

// One database.
struct fdb_store {
    char *root;  // owned data directory, without a trailing "/"
    uint16_t root_len;
    char *stage;             // owned staging area: root + "/" FDB_STAGE_NAME
    fdb_doc *head;           // oldest cached document
    fdb_doc *tail;           // newest
    text_map docs;           // absolute file path -> fdb_doc
    uint64_t cached;         // sum of the sizes of the cached documents
    uint64_t limit;          // byte limit of the cache
    text_map objs;           // object path -> fdb_obj, the root "/" included
    fdb_scan_job *scans;     // the scans under way (fdb_scan_begin), newest first
    fdb_scan_job *scanning;  // the one whose step runs now, else null
    text_map holds;          // held object path (owned key) -> number of holds, as an integer
    uint64_t released;       // holds given back so far: what met a hold may go through once it grew
    uint64_t doc_serial;     // documents cached or re-keyed so far
    fdb_forget *forgets;  // trees out of the tree still in memory, oldest first (fdb_forget_step)
    fdb_behind *behind;   // the writer thread of FDB_WRITE_BEHIND and its queue, null before the
                          // first such write
};

// The server's one database.
extern fdb_store fdb;

// ---- Hooks (each optional, null until set) ----

// Before a path is scanned: 0 skips it and everything below it. first is 1 for the scan at
// fdb_init, 0 for a later fdb_scan.
extern int (*fdb_on_scan)(fdb_store *db, const char *path, int first);
// Each object made by the scan at fdb_init or brought in by fdb_exchange_obj, after its subtree
// (so the deepest objects first).
extern void (*fdb_on_inited)(fdb_store *db, fdb_obj *obj);
// Each object made by a later scan (after its subtree), by fdb_create_dir and fdb_create_file.
extern void (*fdb_on_created)(fdb_store *db, fdb_obj *obj);
// Every lookup through fdb_get_obj, and the parent and each sibling fdb_next_name examines.
extern void (*fdb_on_get)(fdb_store *db, fdb_obj *obj);
// After a document was written or deleted.
extern void (*fdb_on_write_doc)(fdb_store *db, fdb_obj *obj, const char *name);
// Before an object is re-pathed (the moved object first, then its descendants); the object
// still has its old path and name.
extern void (*fdb_on_move)(fdb_store *db, fdb_obj *obj, const char *new_path);
// After an object and its whole subtree were re-pathed (the deepest first, the moved one last).
extern void (*fdb_on_moved)(fdb_store *db, fdb_obj *obj, const char *old_path);
// Before an object's documents and children are deleted (the top object first).
extern void (*fdb_on_delete)(fdb_store *db, fdb_obj *obj);
// After the object left its parent and the object map, before it is freed (deepest first).
extern void (*fdb_on_deleted)(fdb_store *db, fdb_obj *obj);
// After a copied object and its whole subtree exist (deepest first).
extern void (*fdb_on_copied)(fdb_store *db, fdb_obj *obj, fdb_obj *source);
// Just before an object's memory is released, by deletion, by a replacement, by a cancelled scan
// and by fdb_free; the hook frees `user`. A deleted or replaced tree's objects are released by
// fdb_forget_step, after they left the object map and their parent.
extern void (*fdb_on_free)(fdb_store *db, fdb_obj *obj);
// After a tree came in at path in one step (fdb_scan_commit, fdb_exchange_obj), its objects
// found from then on; the tree that stood there, if any, left without the deletion hooks.
extern void (*fdb_on_committed)(fdb_store *db, const char *path);
// What fdb_delete_obj moved into the staging area or the staged tree of a failed copy
// (an absolute path inside the staging area), after the deleted objects left memory: the hook
// takes it, to remove it later. Without the hook it is removed at once.
extern void (*fdb_on_discard)(fdb_store *db, const char *staged);

// ---- Life cycle ----

// Registers the error names, makes the root directory and its missing parents (mode 0750) and
// the staging area, moves the replacement temporaries that an interrupted write or job left in the
// tree (they may hold whole old documents) into the staging area (file_stage_temps), clears the
// store, and scans "/" with the first-scan flag. What the staging area holds then is left over
// from an earlier run: its removal is the caller's. 0, or the errno of a root that cannot be made
// (ENAMETOOLONG for one that leaves no room for object paths).
int fdb_init(fdb_store *db, const char *root, uint64_t cache_limit);
// Waits for the writes behind to reach the disk and ends their thread, then frees every cached
// document, then every object (each through fdb_on_free), then the root.
int fdb_free(fdb_store *db);
// A new empty folder (mode 0750) in the staging area under a temporary name, holding the given
// empty sub-folders (a null-terminated list, or null), where a caller stages a tree for
// fdb_scan_begin or fdb_exchange_obj. A new text, or null with errno.
char *fdb_stage_new(fdb_store *db, const char *const *folders);

// ---- Lookups ----

// The object of a path, or null (also for null); fires fdb_on_get when found.
fdb_obj *fdb_get_obj(fdb_store *db, const char *path);
// 1 when the path is an object, else 0. No hook.
int fdb_obj_exists(fdb_store *db, const char *path);
// Children of a directory object; 0 for a file object or null.
int fdb_children_count(const fdb_obj *obj);
// Appends (as fdb_obj pointers; out has the item size of a pointer) every descendant of a
// directory object, depth first: a child, then its subtree, children in map order.
void fdb_scan_children(vec *out, fdb_obj *obj);
// Links an object made by fdb_scan under a directory object: 2075 without a child, 2074 when the
// child's path does not lie directly below the parent's, 2072 when the parent is a file object,
// 2073 when the parent holds the name already; else 0.
int fdb_append(fdb_store *db, fdb_obj *parent, fdb_obj *child);

// ---- Paths (static buffers, each overwritten by the next call of the same function) ----

// The path before its last "/"; "/" for a top-level path and for "/". Null for null, for a path
// that does not begin with "/" or that does not fit.
const char *fdb_parent_path(const char *path);
// The same in new memory that the caller frees.
char *fdb_parent_path_copy(const char *path);
// The last component, pointing into path; null for null.
const char *fdb_name(const char *path);
// The text after the last "." of the path ("" when none, or when the dot is its first
// character), pointing into path; null for null.
const char *fdb_ext(const char *path);
// The last component without its extension (cut at its last "."), in a 256-byte buffer; null for
// null or a title of 256 bytes or more.
const char *fdb_title(const char *path);
// path + "/" + name; null when either is null or the result does not fit.
const char *fdb_children_path(const char *path, const char *name);
// The absolute file path of an object path (the root for "/"); null when it does not fit.
const char *fdb_abs_path(fdb_store *db, const char *path);
// The first free numbered sibling name for a path: with siblings a.x and a7.x the next name of
// a.x is a8.x, without numbered ones a1.x. Null for an invalid path, for one whose last component
// has no title (fdb_title), and for a result that does not fit.
const char *fdb_next_name(fdb_store *db, const char *path);
// 0 for a path the database takes as an object path, else 2074: it begins with "/", has no ".."
// and no component that is empty or begins with "." or "@", does not end in ".", and fits the path
// buffers with the root before it.
int fdb_check_obj_path(const fdb_store *db, const char *path);

// ---- Documents ----

// The document's content and size through the cache. *content is set to null and *size to 0
// first. The content belongs to the cache and stays valid only until the next call that may
// change or evict it: parse or copy it at once. An empty or unreadable file reads as no content
// with size 0. 0, 2070 for a bad name, 2076 for a directory document not in the document set.
int fdb_read_doc(fdb_store *db, fdb_obj *obj, const char *name, const char **content,
                 int64_t *size);
// Writes the document (content given; size 0 or less: the text's length up to its NUL) or
// deletes it (content null). A write replaces the file whole, so the old content stays when it
// fails. A file object's only document is "@content", its own file. 0, 2075 without an object,
// 2070 for a bad name, the errno of a failed write, or -1 when a deletion cannot remove the
// file; the document set and cache are unchanged on failure. Fires fdb_on_write_doc.
int fdb_write_doc(fdb_store *db, fdb_obj *obj, const char *name, const char *content, int64_t size);
// Flags of fdb_write_doc_ex.
enum {
    // The document is replaced whole all the same, but nothing waits for the disk
    // (file_replace_unsynced): for documents that may be lost with a crash of the machine, whose
    // writer syncs the folder when it needs the name there.
    FDB_WRITE_UNSYNCED = 0x1,
    // A write (not a deletion) whose disk part the store's writer thread does, so that the caller
    // never waits for the device: the document set and the cache take the new content at once
    // and the call answers 0 when the write is handed over; the thread then replaces the file
    // (synced unless FDB_WRITE_UNSYNCED) in the order of the hand-overs. A second write of a file
    // still waiting takes the first one's place in the queue, and so does a write without the
    // flag or a deletion of the document or of its object (given back should it fail), which
    // then waits for a write of it under way at most. Every other change of the file, and every
    // read of it from the disk, waits for its write first (fdb_settle); a failure comes back
    // through fdb_behind_failed. Where no thread can start, the write is done at once.
    FDB_WRITE_BEHIND = 0x2,
};
// fdb_write_doc with flags; fdb_write_doc is this with none.
int fdb_write_doc_ex(fdb_store *db, fdb_obj *obj, const char *name, const char *content,
                     int64_t size, int flags);

// ---- Writes behind ----

// Hands the thread an fsync of the folder of an object path (a folder object's own), to be done
// after the writes handed before it: for a writer that replaces documents unsynced and needs
// their names to last. 0; else the errno of a thread that cannot start, and the folder is synced
// at once (its result then).
int fdb_behind_sync_folder(fdb_store *db, const char *path);
// Waits until no write or folder sync handed to the thread lies at or below the object path
// ("/": all of them). Every change of the tree (deletion, move, exchange, commit, copy) and every
// other write, deletion or disk read of a document does this for its own paths; a caller that
// reaches the files of the data directory by other ways does it first.
void fdb_settle(fdb_store *db, const char *path);
// What fdb_behind_failed gives for each write or folder sync of the thread that failed: the
// object path, the document name (null for a folder sync) and the errno.
typedef void (*fdb_behind_failure_fn)(void *arg, const char *path, const char *name, int err);
// Takes the failures of the thread since the last call, oldest first, each given to fn. The cache
// keeps what a failed write handed over, as the caller's records do: the caller writes it again
// (the disk keeps the old document whole meanwhile). The number of failures.
int fdb_behind_failed(fdb_store *db, fdb_behind_failure_fn fn, void *arg);

// ---- Structure ----

// Builds the object of a path that exists on disk, with its subtree; symbolic links below the
// root are skipped. Only descendants are linked to their parents: link the result with
// fdb_append. Null when the hook refused the path, the path is invalid or already an object, or
// it cannot be examined.
fdb_obj *fdb_scan(fdb_store *db, const char *path, int first);
// Make a directory (mode 0750) or an empty file (0600; an existing file keeps its content) and
// its object under the parent object; fire fdb_on_created. 0, 2071-2074, or an errno.
int fdb_create_dir(fdb_store *db, const char *path);
int fdb_create_file(fdb_store *db, const char *path);
// One document of fdb_create_dir_whole: its "@" name and content (size 0 or less: up to the NUL).
struct fdb_doc_init {
    const char *name;
    const char *content;
    int64_t size;
};
// Makes a directory object in one step with its documents and empty sub-folders (folders: a
// null-terminated list of names, or null): all of it is written in the staging area
// (fdb_stage_new) and renamed into place, so that a crash or a failure leaves no object or
// the whole one. Then scanned in like fdb_scan and linked (fdb_on_created for each new object,
// the deepest first). 2070 for a document name that does not begin with "@" or holds a "/", the
// checks of fdb_create_dir (2071-2074), or the errno of the failed step (nothing is left then).
int fdb_create_dir_whole(fdb_store *db, const char *path, const fdb_doc_init *docs, int count,
                         const char *const *folders);
// Removes an object with its subtree from memory and disk, all of it out of sight at once: the
// objects get fdb_on_delete (the top first), leave the object map and the top its parent, then
// get fdb_on_deleted (the deepest first), their files still in place; then the folder or file
// leaves its path in one rename into the staging area, where fdb_on_discard takes it (where the
// rename fails, as for one on another file system than the staging area, it is removed at once).
// Their memory (fdb_on_free) and cached documents go in fdb_forget_step, a few milliseconds of it
// here: a big tree's over later calls. 2074 for an invalid path and for "/", 2075 for a path that
// is no object.
int fdb_delete_obj(fdb_store *db, const char *path);
// Puts the tree of the folder staged (an absolute path on the data directory's file system outside
// the tree, such as an fdb_stage_new folder) at path in one step (file_exchange): the
// object there, if any, then lies at staged with its subtree, so that calling it again with the
// same arguments puts it back. The old subtree leaves memory without the deletion hooks (the path
// stays: nothing that names it changes), each object through fdb_on_free; the tree brought in is
// scanned as at fdb_init (fdb_on_inited for each object, the deepest first, so that it keeps what
// its documents hold) and linked, then fdb_on_committed. 2074 for an invalid path and for "/", 2071
// or 2072 when the parent is no folder object, or the errno of the exchange (nothing changed then).
int fdb_exchange_obj(fdb_store *db, const char *path, const char *staged);

// ---- Scans over several calls ----
// A tree of many objects is brought in a slice at a time, each slice bounded in time, so that no
// call holds the caller for long; until the commit nobody sees any of it. The tree lies at a
// staged path (an absolute path on the data directory's file system outside the tree, such as an
// fdb_stage_new folder). Only during a step, for its own hooks,
// are its objects found (fdb_get_obj, fdb_obj_exists) and their documents read and written at
// the staged place as if the tree stood at its path; between steps the path is taken (creations,
// moves and copies to it or below it answer 2073; fdb_next_name passes it over) and no lookup
// finds it. A crash leaves the tree in the staging area, for the next start to remove.

// Flags of fdb_scan_begin.
enum {
    FDB_SCAN_FIRST = 0x1,    // fdb_on_inited for each object instead of fdb_on_created: the tree
                             // keeps what its documents hold, as at fdb_init
    FDB_SCAN_READ = 0x2,     // fdb_on_get for each object after that hook, so that the object
                             // layer reads its records within the slices
    FDB_SCAN_REPLACE = 0x4,  // the commit puts the tree in the place of the object at path
};
// Begins the scan of the tree at staged into path; nothing is read yet. 0 and *job, else 2074 for
// an invalid path or "/", 2073 when path is an object (without FDB_SCAN_REPLACE) or is taken by
// another scan under way, 2071 or 2072 when its parent is no folder object.
int fdb_scan_begin(fdb_store *db, const char *path, const char *staged, int flags,
                   fdb_scan_job **job);
// Scans one object at least, then more until the monotonic clock (time_clock) reaches until;
// each object gets its hook after its subtree, as fdb_scan gives them. 1 while objects are left,
// 0 when the tree is whole.
int fdb_scan_step(fdb_store *db, fdb_scan_job *job, uint64_t until);
// Scans what is left, then puts the tree at path: one rename (from another file system a copy,
// the staged tree then discarded as by fdb_on_discard), or with FDB_SCAN_REPLACE one exchange
// (file_exchange) that leaves the object there at staged, out of memory without the
// deletion hooks (each object through fdb_on_free), as fdb_exchange_obj does. Its objects enter
// the object map and the top one its parent, then fdb_on_committed. Frees the job. 0; else the job
// is cancelled and the code is 2075 when the hook refused the top path, 2071 or 2072 when the
// parent is gone or no folder, 2073 when path became an object meanwhile (without
// FDB_SCAN_REPLACE), or the errno of the rename or exchange; the staged tree then stays for the
// caller to remove.
int fdb_scan_commit(fdb_store *db, fdb_scan_job *job);
// Forgets the objects scanned so far (each through fdb_on_free) and frees the job; the staged
// tree stays for the caller to remove. fdb_free cancels the scans left.
void fdb_scan_cancel(fdb_store *db, fdb_scan_job *job);
// 1 when path is an object or lies at or below the path of a scan under way, else 0.
int fdb_path_taken(fdb_store *db, const char *path);

// ---- Holds ----
// A job that reads a tree over several calls (a backup linked a slice at a time, a copy) must see
// it as it stood at one moment. While a path is held, every change of the shape of its tree
// answers FDB_ERROR_OBJ_HELD and changes nothing: a creation at or below it, the deletion, move or
// exchange of it, of an object below it or of one above it, a move or copy into it, and a scan's
// begin or commit there. Documents may still be written: each is replaced whole, so a reader that
// linked one keeps what it held. The hooks of a scan's step still make objects in its own tree
// (a copy's among them, whose own hold lies on it): nobody sees that tree before its commit, which
// meets the holds. A creation at a path that a scan under way takes answers 2073, held or not.
// Holds never refuse one another; whoever waits for one to go watches `released`.

// Takes one more hold on path (an object path; holds are counted). 0, or 2074 for an invalid
// path.
int fdb_hold(fdb_store *db, const char *path);
// Gives back one hold taken on path; one not taken is ignored.
void fdb_release(fdb_store *db, const char *path);
// 1 when path lies at, below or above a held path, else 0.
int fdb_held(const fdb_store *db, const char *path);

// ---- Copies over several calls ----
// A copy of a tree of many objects, made a slice at a time. The source's shape is taken when the
// copy begins (its objects and their document names) and kept: from its begin to its commit or
// cancel the copy holds its source and its target (fdb_hold), so that the source, everything
// below it and the folders above the source and the target keep their shape meanwhile (2079).
// The files are copied a slice at a time in the staging area (fdb_stage_new), each document as
// it is when its turn comes (a "@" folder whole; one deleted meanwhile, or a link left in its
// place, which is never followed, is left out), and then scanned in as by fdb_scan_begin: nobody
// sees the copy until its commit, and its path is taken meanwhile. An object of the source that
// is gone all the same (removed behind the database's back, or a link left in its place) fails
// the copy, which is never committed in part. Each object of the copy gets fdb_on_copied after
// its subtree, with its source object in place of fdb_on_created; objects its hooks make in it go
// in with it.
struct fdb_copy_job;
// Begins the copy of from to to: 2074 for a missing or invalid path or the root as from, 2077 for
// a target inside the source, 2075 for a source that is no object, then the target checks (2073
// for an object there or a scan under way that takes it, 2079 for a held target, 2071, 2072), or
// an errno. 0 and *job, its holds taken.
int fdb_copy_begin(fdb_store *db, const char *from, const char *to, fdb_copy_job **job);
// Copies, then scans, one entry at least and more until the monotonic clock reaches until. 1
// while anything is left, 0 when the copy is ready for its commit or failed (the commit says).
int fdb_copy_step(fdb_store *db, fdb_copy_job *job, uint64_t until);
// 1 when a hold other than the copy's own lies on its target's tree (a backup of the target's
// project begun meanwhile): a commit now would fail with 2079, so a caller may wait for its
// release first. 0 otherwise, and for null.
int fdb_copy_held(const fdb_store *db, const fdb_copy_job *job);
// Copies and scans what is left, gives back the copy's holds and puts the copy at its path
// (fdb_scan_commit). Frees the job. 0, or the errno of a failed copy, 2075 for an object of the
// source that is gone, or fdb_scan_commit's code (2079 for another's hold on the target's tree);
// the staged tree is then discarded (fdb_on_discard, else removed at once).
int fdb_copy_commit(fdb_store *db, fdb_copy_job *job);
// Forgets the copy, gives back its holds and frees the job; remove: its staged tree is discarded
// as after a failed commit, else left for the next fdb_init to remove (at a stop).
void fdb_copy_cancel(fdb_store *db, fdb_copy_job *job, int remove);

// Releases more of the trees that left the tree (a deletion, the tree a commit or exchange
// replaced) from memory, the oldest first: each object's cached documents as they were when it
// left (a new object's at its path stay) and the object itself through fdb_on_free, one object at
// least, more until the monotonic clock reaches until (UINT64_MAX: all). Nothing finds these
// objects meanwhile. 1 while any is left, else 0.
int fdb_forget_step(fdb_store *db, uint64_t until);

// Moves (renames on disk) an object with its subtree to a new path. 2074 for a missing or invalid
// path, 2077 for a target inside the source, 2075 for a source that is no object, 2079 for a held
// source or target, then the target checks (2073, 2071, 2072), or an errno.
int fdb_move_obj(fdb_store *db, const char *from, const char *to);
