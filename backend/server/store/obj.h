// obj_: the typed record of every object of the file database. A record is made on the first
// lookup of its object, hangs on the object's `user` slot, and is re-read on the next lookup
// after any change the database reports through its hooks. Records hand out their "@" documents
// parsed and keep them until the document is written. Owns the records, their texts, rules,
// parsed documents and payload blocks; what a payload means belongs to the module of its type
// (users, sessions, groups, projects ...), reached through one table of readers, free steps and
// savers by type name, which holds the hooks those modules set at start. Single-threaded; the hooks
// run inside database operations.
#pragma once

#include <cstdint>

#include "fdb.h"
#include "init.h"
#include "json.h"
#include "mson.h"
#include "schema.h"
#include "text_map.h"
#include "vec.h"

// ---- Flags of obj_rec::flags ----

enum : uint8_t {
    OBJ_FLAG_INACTIVE = 0x1,   // "inactive" of "@prop.json" is true
    OBJ_FLAG_INVISIBLE = 0x2,  // "invisible" of "@prop.json" is true
    OBJ_FLAG_HIDDEN = 0x4,     // inactive or invisible
    OBJ_FLAG_INVALID = 0x8,    // re-read at the next lookup
};

// Mode bits of the access rules (the values the access decisions use).
enum : uint32_t {
    OBJ_ACCESS_VIEW = 0x1,
    OBJ_ACCESS_EXEC = 0x2,
    OBJ_ACCESS_EDIT = 0x4,
};

// ---- Types ----

// One rule of "@access.json". A damaged rule (see obj_read_access_type) reads as an allow rule
// without groups, which admits no group.
struct obj_acl_rule {
    const char **groups;  // owned null-terminated list of group names pointing into the parsed
                          // "@access.json" ("*": every group); null when "groups" is missing
    int32_t deny;         // 1 when "mode" is "deny", else 0 (allow)
};

// The rules of "@access.json". A document that is there but cannot be read as rules (empty,
// unreadable, not strict JSON in UTF-8, a key twice in one object, not an object; see
// obj_doc_check_strict) has all three rules, each damaged; so has
// a mode whose key stands in another case ("View").
struct obj_acl {
    uint32_t presence;   // OBJ_ACCESS_* bits of the modes the document has a rule for
    obj_acl_rule *view;  // owned, or null
    obj_acl_rule *edit;  // owned, or null
    obj_acl_rule *exec;  // owned, or null
};

// The record of one object. Texts marked "not owned" point into a parsed document of the
// record's own cache and stay valid until that document is written or the record is freed.
struct obj_rec {
    int32_t id;            // "id" of "@prop.json", 0 when absent
    int32_t index;         // "index" of "@prop.json", 0 when absent
    int32_t created;       // ctime (seconds) of the object's file or folder, 0 when unknown
    const char *type;      // type name when the record was made (owned by the type tables)
    const char *icon;      // not owned: "icon" of "@prop.json" (or a reader's fixed icon)
    char *prototype_icon;  // owned: the prototype's icon of a node without one
    const char *sort;      // not owned: "sort" of "@prop.json"
    char *prefix;          // owned: "P<project id>_N<id>" (node), "P.._G.." (gateway), else null
    char *status_var;      // owned: the variable that carries the object's status
    char *interface;       // owned: front-end interface to open for the object
    char *desktop_mimic;   // owned
    char *mobile_mimic;    // owned
    char *status;          // owned: "enabled" or "disabled" (schedules)
    obj_acl *access;       // owned rules of "@access.json", or null
    uint8_t flags;         // OBJ_FLAG_*
    void *payload;         // owned typed record of the type's module, zeroed when made
    fdb_obj *obj;          // back pointer; obj->user points here
    text_map *docs;        // document name -> json_token (owned parsed documents), or null
    // Private: parsed documents dropped by obj_write, kept until the next re-read so that the
    // record's texts never point into freed memory in between.
    vec stale;
};

// The operations of one type; a null operation takes the default (no saver: 5037).
using obj_read_fn = void (*)(obj_rec *rec);
using obj_free_fn = void (*)(obj_rec *rec);
using obj_save_fn = int (*)(obj_rec *rec);
// The creation step of a type: runs with the record of an object just made, copied, or (nodes and
// gateways) moved into another project without it; 0 or the code of a failed write, which the step
// logs.
using obj_create_fn = int (*)(obj_rec *rec);

// ---- Hooks: the operations of the types whose modules sit above this one ----
// nullptr until those modules set them at start (user_init_hooks, acs_init_hooks,
// prj_init_hooks); a null operation takes the default, as for a type without operations. Each runs
// inside a lookup or a database operation with the record of its type: a reader fills the payload
// from the record's documents, a free step releases what the reader made (the payload itself stays
// the record's), a saver writes the payload's documents through obj_write and returns that result.
// None may free the record or delete its object.

extern obj_read_fn obj_on_read_user;
extern obj_free_fn obj_on_free_user;
extern obj_save_fn obj_on_save_user;
extern obj_read_fn obj_on_read_session;
extern obj_free_fn obj_on_free_session;
extern obj_save_fn obj_on_save_session;
extern obj_read_fn obj_on_read_group;
extern obj_free_fn obj_on_free_group;
extern obj_read_fn obj_on_read_projects;
extern obj_save_fn obj_on_save_projects;
extern obj_read_fn obj_on_read_project;
extern obj_free_fn obj_on_free_project;
extern obj_read_fn obj_on_read_node;  // "node" and "gateway"
extern obj_free_fn obj_on_free_node;
extern obj_read_fn obj_on_read_screen;
extern obj_read_fn obj_on_read_schedule;
// Creation steps (obj_create_type): a new project's id and documents, a node's or gateway's id.
// Each may write the record's documents; none may delete or move objects.
extern obj_create_fn obj_on_create_project;
extern obj_create_fn obj_on_create_node;
// Reference upkeep in other documents after a move (old_path given) or a deletion (null), with
// the object's type name and path; runs once per object of the subtree, the deepest first (after
// a move only once the whole subtree has its new paths), and may write documents of other objects.
// Set by the reference module (obj_sync_init_hooks).
extern int (*obj_on_sync)(const char *type, const char *path, const char *old_path);
// After a change that may change access decisions, with the path it happened at, at or below
// "/projects" (only there do rules and groups live): a write or deletion of an "@access.json" or
// of any document of a group, every object created, copied, moved or deleted (a subtree's once per
// object of it, rules or none: a node is judged by the rules above it), and every tree that came in
// whole (an import's or a restore's commit, and the exchange that puts a project back). The object
// layer's handlers of the database's hooks fire it, so that no caller that changes the tree can
// leave it out. Runs inside the database operation, possibly once per object of a big tree: it
// should only mark what was decided as gone. Set by the access module (acs_init_hooks). It must not
// write, move or delete objects.
extern void (*obj_on_rules_change)(const char *path);
// Before every document write through obj_write and obj_write_ex, whoever writes, with the record,
// the document's name and what is to be written (content null: a deletion; size as obj_write's):
// the one place where a type's module keeps what no writer may change in its documents. 0 writes
// it as given, or, with *instead set, that text (new NUL-terminated memory, which the object layer
// frees) in its place; any other code refuses the write, which then changes nothing. Set by the
// projects (prj_init_hooks): the ids of projects, nodes and gateways are the server's. It must not
// write, move or delete objects.
extern int (*obj_on_write)(obj_rec *rec, const char *name, const char *content, int64_t size,
                           char **instead);

// ---- Globals ----

// Changes that raised the need-build or need-refresh flag.
extern int32_t save_counter;

// ---- Life cycle ----

// Sets the database hooks to the handlers below, builds the types and opens `fdb` on
// param_data_dir with the byte limit param_fdb_cache_size, scanning the tree. 0, or the errno of
// a data directory that cannot be made (the start stops on it).
int obj_init();
// Frees the database (every record through its free hook), then the types.
void obj_free();

// ---- Lookups ----

// The record of a path, made or re-read as needed; null when the path is no object.
obj_rec *obj(const char *path);
// Makes the object's record when it has none, re-reads it when it is marked invalid; null for
// null.
obj_rec *obj_read_obj(fdb_obj *o);
// obj_read_obj after the lookup hook had its say, as a lookup by path would give the record.
obj_rec *obj_read_looked_up(fdb_obj *o);
// Whether the path is an object (1/0); no record is made.
int obj_exists(const char *path);
// Deletes the object with everything below it: fdb_delete_obj's result.
int obj_delete(const char *path);
// The payload of obj(path), or null.
void *obj_payload(const char *path);
// obj() of the path's project (prj_path), or null.
obj_rec *obj_project(const char *path);
// The object's path, its last component without extension, its last component; null for null.
// obj_title uses fdb_title's buffer.
const char *obj_path(const obj_rec *rec);
const char *obj_title(const obj_rec *rec);
const char *obj_name(const obj_rec *rec);
// The parent's record as it stands (no lookup, so it may be null or not re-read yet); null for
// null and the root.
obj_rec *obj_parent(const obj_rec *rec);
// The record's icon, else its prototype icon, else its type's schema icon; null for null.
const char *obj_icon(const obj_rec *rec);

// ---- Documents ----

// The parsed document, from the record's cache or read and kept there; null when the record or
// name is missing, the document cannot be read, is empty or is not JSON. The handle belongs to
// the record and stays valid until that document is written or the record is freed.
json_token *obj_doc_json(obj_rec *rec, const char *name);
// What keeps a document from use, for callers to whom a damaged document is not a missing one.
enum obj_doc_fault : int {
    OBJ_DOC_USABLE = 0,      // parsed, or not there at all
    OBJ_DOC_EMPTY = 1,       // there, without a byte
    OBJ_DOC_UNREADABLE = 2,  // there, but its bytes cannot be read
    OBJ_DOC_NOT_JSON = 3,    // read, but it does not parse (cut short, or not JSON at all)
    OBJ_DOC_NOT_STRICT = 4,  // parses, but is not strict JSON in UTF-8 (json_strict_text)
    OBJ_DOC_KEY_TWICE = 5,   // strict, but an object holds one key twice (json_strict_unique)
};
// The fault of the record's document (OBJ_DOC_* up to OBJ_DOC_NOT_JSON); OBJ_DOC_USABLE for a
// null record or name.
int obj_doc_check(obj_rec *rec, const char *name);
// obj_doc_check, and for a document that parses also OBJ_DOC_NOT_STRICT and OBJ_DOC_KEY_TWICE:
// the check of documents that decide access, where what the lenient tokenizer takes beyond JSON,
// or a key whose first member the lookups take and other readers the last, would be read
// otherwise than its writer meant.
int obj_doc_check_strict(obj_rec *rec, const char *name);
// A short text of a fault for log lines: "is empty", "cannot be read", "does not parse", "is not
// strict JSON in UTF-8", "holds a key twice in one object"; null for OBJ_DOC_USABLE.
const char *obj_doc_fault_text(int fault);
// A key of the object that is the given one in another case ("View" for "view"), or null; the text
// points into the object's document. The lookups match keys byte for byte, so such a key is passed
// over as if it were not there: readers of documents that decide access take it for damage.
const char *obj_other_case_key(const json_token *object, const char *key);
// A new editable tree of obj_doc_json, freed by the caller (mson_free); null without a document.
mson *obj_doc_mson(obj_rec *rec, const char *name);
// Null-terminated list (free()) of the texts of an array's elements, pointing into its document;
// null elements are left out, so that they cannot end the list early. Null when tok is not an
// array. *others, when given, is set to the number of elements that are neither texts nor null
// (their texts are listed all the same).
const char **obj_array_texts(const json_token *tok, int32_t *others);
// Drops the parsed copy of the document and writes (content null: deletes) it through the
// database; size <= 0 means up to the NUL. What is written is what obj_on_write makes of it. 0,
// 2070, 2075, a system error, -1 for a deletion that could not remove the file, or the refusal of
// obj_on_write (nothing changed). The next lookup re-reads the record.
int obj_write(obj_rec *rec, const char *name, const char *content, int64_t size);
// obj_write with the flags of fdb_write_doc_ex (FDB_WRITE_UNSYNCED).
int obj_write_ex(obj_rec *rec, const char *name, const char *content, int64_t size, int flags);
// The saver of the record's type writes its documents from the payload; 5037 without a saver.
int obj_save(obj_rec *rec);
int obj_save_type(obj_rec *rec);

// Readers and free steps. obj_read_type and obj_free_type dispatch by the record's type name.
void obj_read_type(obj_rec *rec);
// The common reader: "@prop.json" (icon, id, index, sort, flags, prefix), created, "@access.json".
// Damaged rules are logged, one line per read of the document naming it and its faults.
void obj_read_type_default(obj_rec *rec);
// Fills a rule from the member `mode` ("view", "edit", "exec") of a parsed "@access.json". A
// rule of the wrong shape (not an object, "mode" present but not exactly "allow" or "deny",
// "groups" present but not an array of texts, either key in another case) is damaged: it is filled
// as an allow rule without groups, so that it admits no group, and the fault is returned as a short
// text for the log; null for a sound rule.
const char *obj_read_access_type(obj_acl_rule *rule, const json_token *access, const char *mode);
void obj_free_type(obj_rec *rec);
// Frees and clears the prototype icon, prefix, status variable, interface, mimics, status and the
// access rules.
void obj_free_type_default(obj_rec *rec);
// Frees the three rules and the obj_acl, and clears rec->access.
void obj_free_access(obj_rec *rec);
// The record's payload, made zeroed with that size when it has none; null for null.
void *obj_init_payload(obj_rec *rec, uint64_t size);
// Frees the record of an object (free step, payload, parsed documents) and clears obj->user.
void obj_free_obj(fdb_obj *o);

// ---- Access and holds ----

// The nearest record at or above the path whose rules cover one of the mode bits, or the project
// record on the way up, whichever comes first; null for a path outside "/projects" or no object.
obj_rec *obj_access(const char *path, uint32_t mode);
// The editor hold on the path or its nearest held ancestor below "/projects", or null.
editor_hold *obj_get_editor_hold(const char *path, const char *login);
// 1 when no hold lies on the path or a held ancestor, or it belongs to login; else 0.
int obj_check_editor_hold(const char *path, const char *login);

// ---- Change propagation ----

// Sets the invalid bit of the object's record, when it has one.
void obj_mark_inval(fdb_obj *o);
// Raises need-build and need-refresh as the object's type asks, each counted once in
// save_counter while it stays raised.
void obj_check_need_build(fdb_obj *o);
// Makes or re-reads the object's record and runs the creation step of its type (project ids and
// documents, node ids): the step's result, 0 without one, 2075 for null.
int obj_create_type(fdb_obj *o);
// Copies a file or tree from disk into the folder object under name (null: the source's last
// component); an existing target or the force flag takes the next free numbered name. Returns
// the target path in new memory (free()), the result in *error: 0, 2078 when no type matches the
// target (nothing copied), a system error, or fdb_append's. Null with 2075 when the folder is no
// object.
char *obj_import(const char *source, const char *folder, const char *name, int force, int *error);
// The copy step of obj_import: copies the file or tree at source to the new path target, which
// does not exist yet; 0 or a system error.
using obj_copy_fn = int (*)(const char *source, const char *target);
// obj_import with the copy step given (null: file_copy_path without overwriting, as obj_import),
// for imports that take only some of what the source holds.
char *obj_import_with(const char *source, const char *folder, const char *name, int force,
                      obj_copy_fn copy, int *error);
// obj_import_with a slice at a time, for trees too big to bring in at once. obj_import_begin checks
// and names as obj_import_with does and puts the source (through copy, null: a copy) in the
// staging area (fdb_stage_new), from where obj_import_step scans it a slice at
// a time (fdb_scan_begin: nobody sees the tree and its path is taken meanwhile; a crash leaves it
// to the next start to remove) and obj_import_end brings it in whole. The target path or null as
// obj_import_with; *job only when *error is 0. A target in a held tree (fdb_hold) is refused with
// 2079 before anything is staged, so the source is still there for a later try.
struct obj_import_job;
char *obj_import_begin(const char *source, const char *folder, const char *name, int force,
                       obj_copy_fn copy, obj_import_job **job, int *error);
// Scans one object at least, more until the monotonic clock reaches until; 1 while objects are
// left, else 0.
int obj_import_step(obj_import_job *job, uint64_t until);
// Scans what is left and brings the tree in at its path (its commit tells the access decisions,
// as every change of the tree does), then raises need-build for what a build meanwhile did not
// see. Frees the job. 0, or fdb_scan_commit's code; the staged tree left then is removed at once,
// or when left is given, its path goes to *left (new text) for the caller to remove.
int obj_import_end(obj_import_job *job, char **left);
// Forgets the objects scanned and frees the job; the staged tree as obj_import_end leaves it.
void obj_import_cancel(obj_import_job *job, char **left);

// ---- Hook handlers (set by obj_init; obj_on_fdb_inited is the type layer's) ----
// Each is the file database's hook of the same name (fdb.h says when it fires); what it does is
// said here. None frees the object it is handed, and none changes the tree but where said.

// 1 for the root, "/projects" and "/users" and what lies below them; 0 skips anything else
// (the data directory's other folders are no objects).
int obj_on_fdb_scan(fdb_store *db, const char *path, int first);
// A new object: its type and record, its type's creation step (obj_create_type: a project's id
// and documents, a node's or gateway's id), need-build, and the access decisions told.
void obj_on_fdb_created(fdb_store *db, fdb_obj *o);
// A lookup: the object's record, made or read again as obj_read_obj does.
void obj_on_fdb_get(fdb_store *db, fdb_obj *o);
// A document written or deleted: the record is read again at its next use, need-build is raised
// where the document counts for a build, and the access decisions are told when it is the rules
// document or any document of a group.
void obj_on_fdb_write_doc(fdb_store *db, fdb_obj *o, const char *name);
// Before the move of each object (the top first): what it is, and the top object's old and new
// paths, are kept until the top's obj_on_fdb_moved.
void obj_on_fdb_move(fdb_store *db, fdb_obj *o, const char *new_path);
// Each moved object (the deepest first): its record read again, need-build, the access decisions
// told. Once the top object has its new path, from the top down: an object whose type its new
// path changes (obj_path_type) gets its record retyped and its new type's creation step (a node's,
// gateway's or project's next id), as a created one; a node or gateway that lands in another
// project (not with its whole project) takes the next id there. Then reference upkeep
// (obj_on_sync, with the type each had before) runs for every moved object, and may write
// documents through the hooks.
void obj_on_fdb_moved(fdb_store *db, fdb_obj *o, const char *old_path);
// Each deleted object (the deepest first), out of the map, its files still in place: reference
// upkeep with no new path (obj_on_sync), need-build, the access decisions told.
void obj_on_fdb_deleted(fdb_store *db, fdb_obj *o);
// Releases the object's record (obj_free_obj, through its type's obj_on_free_* hook).
void obj_on_fdb_free(fdb_store *db, fdb_obj *o);
// Each object of a copy (the deepest first): its type and creation step as a created object's
// (a node or gateway takes the target project's next id), the access decisions told.
void obj_on_fdb_copied(fdb_store *db, fdb_obj *o, fdb_obj *source);
// A tree that came in at path in one step: the access decisions told for the path.
void obj_on_fdb_committed(fdb_store *db, const char *path);
// A deleted or discarded tree in the staging area: it leaves the disk off the loop (purge_path).
void obj_on_fdb_discard(fdb_store *db, const char *staged);
