// schema: the object types of the front end. The front end's "schema.js" is evaluated by the
// embedded interpreter (duktape) into "schema.json", kept with the script's CRC-32 in
// "schema.crc" so that an unchanged script is not evaluated again; its "types" become one
// obj_type_rec each, and the type of any object path is decided by scoring each type's matching
// rule against the path's name, extension, kind and parent type. Owns the three schema texts,
// the parsed schema and the type tables; creates objects and fill folders through the file
// database. Single-threaded.
//
// The obj_ names are the object layer's type half, and init_schema_js, init_schema_json and the
// free_ steps are steps of the start sequence: callers know them by those prefixes, but they are
// this module's. The module sits in the file database's library, which sees none of the server's
// headers, so neither obj.h nor init.h can declare them; obj.h includes this header, so a caller
// of the object layer finds them through it. For the same reason the three SERVER_ERROR codes that
// the type checks return are defined here; the server's error list (errors.h) takes them from here.
#pragma once

#include <cstdint>

#include "fdb.h"
#include "json.h"
#include "text_map.h"
#include "vec.h"

// The server's codes that the type checks answer.
enum {
    SERVER_ERROR_OBJECT_NOT_FOUND = 5025,  // obj_create without a path
    SERVER_ERROR_UNKNOWN_TYPE = 5037,      // obj_create of a path no type matches
    SERVER_ERROR_VALIDATION_PATH = 5038,   // obj_validate: no path, or a "." in a no-ext name
};

// ---- Settings ----

// The front end's object-type script; a relative path is taken beside the executable.
extern const char *param_schema_file;  // default "../../html/index/schema.js"
// Milliseconds an evaluation of the script may run before it is stopped as a script error.
extern uint32_t param_schema_timeout;  // "schema_timeout", default 10000
// Bytes the interpreter's heap may hold; an evaluation that wants more fails as a script error.
extern uint64_t param_schema_heap_limit;  // "schema_heap_limit", default 134217728 (128 MiB)
// Folder of "schema.json" and "schema.crc"; null: beside the executable.
extern const char *schema_out_dir;

// ---- Hooks ----

// One log line: tag is the four-character category (" APP", " OBJ"), line the message.
extern void (*schema_on_log)(const char *tag, const char *line);
// The type name the object layer's record of an object keeps, or null when it has no record;
// consulted by obj_type_ex before any scoring.
extern const char *(*obj_on_record_type)(fdb_obj *obj);

// ---- The schema texts ----

extern char *schema_js;      // owned text of the script; null when missing or empty
extern uint32_t schema_crc;  // CRC-32 of the script's bytes; 0 until a script was read
extern char *schema_json;    // owned JSON text of the evaluated `schema`, or null

// Reads the script and its CRC. A missing file is logged and changes nothing.
void init_schema_js();
// Fills schema_json: from "schema.json" when "schema.crc" holds schema_crc, else by evaluating
// the script. An evaluation that fails (syntax or run-time error, time-out, heap limit, a
// `schema` that has no JSON form) is logged as "parser error: %s" and leaves schema_json null
// and both files as they were. The new files replace the old ones whole, "schema.crc" last: four
// bytes, the CRC little-endian.
void init_schema_json();
void free_schema_js();
void free_schema_json();

// ---- Types ----

// Flags of obj_type_rec::flags.
enum : uint8_t {
    OBJ_TYPE_NEED_BUILD = 0x1,
    OBJ_TYPE_NEED_REFRESH = 0x2,
};

// obj_typedef::container.
enum : int32_t {
    OBJ_CONTAINER_ANY = 0,
    OBJ_CONTAINER_FILE = 1,
    OBJ_CONTAINER_FOLDER = 2,
};

// The matching rule of a type. Texts point into the parsed schema.
struct obj_typedef {
    const char *name;      // exact file name, or null
    const char *ext;       // extension; "" when "ext" is null; "*" any non-empty; null: absent
    int32_t container;     // OBJ_CONTAINER_*
    const char **parents;  // owned null-terminated list of parent type names, or null
    uint8_t no_ext;        // 1 when "ext" is null: names of this type hold no "."
};

// One type of the schema. Texts point into the parsed schema.
struct obj_type_rec {
    const char *name;       // its key under "types"
    const char *interface;  // or null
    const char *icon;       // or null
    const char *editor;     // or null
    uint8_t flags;          // OBJ_TYPE_*
    obj_typedef *def;       // owned, or null: never chosen by matching
    const char **fill;      // owned null-terminated list of folder names, or null
};

extern vec obj_types_arr;            // obj_type_rec pointers in schema order; matching walks it
extern text_map obj_types;           // type name -> obj_type_rec (a repeated name: the later)
extern text_map obj_path_types;      // object path -> owned copy of its computed type name
extern json_token *obj_schema_json;  // the parsed schema

// Builds and frees the type tables from schema_json.
void obj_init_types();
void obj_free_types();

// The type of that name; "default" for a null or unknown name; null without "default".
obj_type_rec *obj_schema_type(const char *name);
// The type name of a path: "root" for "/" and "", the record's type, a remembered name, or the
// best-scoring type; without a match null in strict mode, else "folder" (missing or a folder) or
// "file". The text belongs to the tables.
const char *obj_type_ex(const char *path, int strict);
const char *obj_type(const char *path);
// The type the path itself gives now, whatever record stands there or was remembered for it:
// obj_type_ex computed afresh, and not remembered (a moved object's record, and what was
// remembered for its path, may hold what it was under its old parents). The text belongs to the
// tables.
const char *obj_path_type(const char *path, int strict);

// Operations of obj_validate (handed on; the present rule does not look at them).
enum { OBJ_OP_CREATE = 1, OBJ_OP_DELETE = 2, OBJ_OP_SAVE = 3 };
// 5038 for a missing path or a "." in the last component of a path whose type allows no
// extension; else 0.
int obj_validate(int op, const char *path, const json_token *params);
int obj_validate_type(int op, const char *path, const json_token *params);
int obj_validate_type_default(const char *type, int op, const char *path, const json_token *params);
// Makes the fill folders of the object's type under it; existing ones stay, failures are
// skipped.
void obj_fill_type(fdb_obj *obj);
void obj_fill_type_default(const char *type, const char *path);
// Creates the object of a path as its type says: a file for container "file", else a folder.
// 5025 for a missing path, 5037 when no type matches, else the file database's result.
int obj_create(const char *path);
// Creates the folder object of a path whole, with its documents and its type's fill folders, in
// one step (fdb_create_dir_whole): a crash leaves no object or the whole one. 5025 for a missing
// path, 5037 when no type matches or the type is a file, else the file database's result.
int obj_create_whole(const char *path, const fdb_doc_init *docs, int count);
// The file database's first-scan hook: the fill folders of every object found at start.
void obj_on_fdb_inited(fdb_store *db, fdb_obj *obj);
