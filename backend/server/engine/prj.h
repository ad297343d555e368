// prj_: the projects. A project is a folder of type "project" directly below "/projects"; its
// section folders hold nodes and gateways ("nodes"), screens, mimics, prototypes, groups...
// The module gives the typed records of "/projects", projects, nodes and gateways, screens and
// schedules (the object layer's operations of those types, set by prj_init_hooks); numbers
// projects and nodes with ids given once for the life of the installation (their counters kept
// in "ids.json" of the data directory, prj_internal.h); derives the display fields of nodes and
// screens from their prototypes and mimics; counts each project's nodes and variables in the
// loaded variable table; keeps the need-build flag in the "@prop.json" of "/projects" and
// announces it on "builder"; and offers the path functions of projects. The project path itself
// and the two flags live below the object layer, in prj_path.h.
// Single-threaded; the readers run inside object lookups.
#pragma once

#include <cstdint>

#include "jstr.h"
#include "prj_path.h"

struct obj_rec;
struct user_record;

// ---- Records (payloads of obj_rec; made zeroed by the object layer, kept across re-reads) ----

// Alarm classes that sound in a project (prj_info::sound).
enum : uint8_t {
    PRJ_SOUND_ALARM = 0x1,
    PRJ_SOUND_FAULT = 0x2,
    PRJ_SOUND_WARNING = 0x4,
    PRJ_SOUND_NOTICE = 0x8,
};

// The object "/projects" (type "projects").
struct prj_root_info {
    obj_rec *obj;
    uint8_t need_build;  // 1 while the project variables must be built again
};

// A project (type "project").
struct prj_info {
    obj_rec *obj;
    uint64_t id;           // "id" of "@prop.json"; 0: none given yet
    uint8_t sound;         // PRJ_SOUND_* of the keys "alarm_sound_*" (each default on)
    uint64_t max_node_id;  // the largest node id given under its id; kept across re-reads
    // Counts of the project's nodes in the loaded variable table (prj_read_stat).
    uint32_t stat_nodes;
    uint32_t stat_vars;
    uint32_t stat_virt_vars;
    uint32_t stat_phis_vars;
};

// A node or gateway (types "node" and "gateway"). Texts are borrowed from the record's parsed
// "@prop.json" and stay valid until that document is written or the record re-read.
struct prj_node_info {
    obj_rec *obj;
    uint8_t inactive;       // "inactive"
    uint64_t id;            // "id", the node id within its project; 0: none given yet
    const char *mac;        // "mac", the gateway's hardware address, or null
    const char *prototype;  // "prototype", a path below the project's "prototypes", or null
};

// A screen (type "screen"); texts borrowed as for nodes.
struct prj_screen_info {
    obj_rec *obj;
    const char *desktop_mimic;  // a path below the project's "mimics", or null
    const char *mobile_mimic;
};

// ---- Globals ----

// The largest project id given in the installation's life; the next project gets the one above
// it.
extern uint64_t prj_max_project_id;
// Scratch writer (capacity 1024 from prj_init) of the breadcrumb, the need-build document and
// its announcement, and the flood guard's table push: each use ends before the next begins, and
// a text read from it is borrowed until the next use.
extern jstr prj_temp_str;

// ---- Life cycle ----

// Sets the object layer's operations of the types "projects", "project", "node", "gateway",
// "screen" and "schedule" and its creation hooks (obj.h), and the need-build behaviour behind
// prj_need_build (prj_path.h). The start calls it before obj_init; the hooks stay set, since
// obj_free still frees the records through them.
void prj_init_hooks();
// Makes prj_temp_str, then numbers at start, after the first load of the variable table (var_init),
// whose node rows' prefixes still name ids until the next build: prj_max_project_id becomes the
// largest project id given before (the kept counter), present or named by the table, and each
// project's max_node_id the largest id given under its id before, of the nodes and gateways at
// any depth below its "nodes" folder, or named by the table in that project; the counters kept
// on the disk are raised to them. Of two projects with one id, and of two nodes or gateways with
// one id in a project, the one the table names at its path by that id keeps it, the earlier in
// path order where it names neither; the other gets the next id (logged), as does every project
// and node without one. prj_nb becomes the stored need-build flag. A failed id write is logged
// and the start goes on.
void prj_init();
// Writes the kept counters exactly (those written ahead of the ids given come down to them) and
// releases prj_temp_str.
void prj_free();

// ---- The object layer's operations of the types ----

// Readers: the common fields (obj_read_type_default), then the payload. A project also recounts
// (prj_read_stat), a node or gateway reads its prototype data, a screen its status variable. A
// schedule sets the record's interface, icon and status from "@content.json".
void prj_read_projects(obj_rec *rec);
void prj_read_project(obj_rec *rec);
void prj_read_node(obj_rec *rec);
void prj_read_screen(obj_rec *rec);
void prj_read_schedule(obj_rec *rec);
// Free steps of projects and nodes: the common fields only, since the payload's texts are
// borrowed.
void prj_free_project(obj_rec *rec);
void prj_free_node(obj_rec *rec);
// Writes {"need_build":true} or {"need_build":false} as the whole "@prop.json" of "/projects"
// from its payload (obj_write): its result; 5025 without a payload.
int prj_save_projects(obj_rec *rec);

// ---- Creation and ids (each write through obj_write, so that a document is whole or old) ----

// A project object was made (or copied): it gets the next project id, and, when it has no
// "@access.json", the document {"view":{"mode":"deny"}}. 0, or the first failing write's result
// (logged); the access document is written even when the id write failed.
int prj_create_project(obj_rec *rec);
// A node or gateway object was made, copied or moved into another project: prj_assign_node_id
// of its payload. 0 for other types.
int prj_create_node(obj_rec *rec);
// Gives the project the id prj_max_project_id + 1 and writes it as "id" into its "@prop.json",
// every other byte as stored (a missing or empty document starts empty; prj_keep_id). A document
// that is there but cannot be read, does not parse or is no object is never rewritten: 5045,
// logged with its path, and no id is taken; nor is one when the kept counter cannot be written
// to cover it (its errno). Otherwise the counter stays advanced in any case, so an id is never
// given twice; on a failed write the project keeps its old id. 0, 5025 for null, 5045, or
// obj_write's result; failures are logged.
int prj_assign_project_id(prj_info *prj);
// Gives the node the id max_node_id + 1 of its project and writes it the same way. 5025 when the
// node lies in no project; otherwise as prj_assign_project_id.
int prj_assign_node_id(prj_node_info *node);

// The object layer's hook before every document write (obj_on_write): the "id" of the
// "@prop.json" of a project, node or gateway is the one its record holds (the payload's, which
// prj_assign_project_id and prj_assign_node_id set before they write), whatever the writer sends
// or leaves out. Only the "id" changes (json_set_member): the first member whose key reads as
// "id" gets the id as a JSON integer in its shortest decimal form (an id the reader only reads as
// this one, "1abc", true, 1.9, "0x1", 1e0, included), later ones go, and an object without one
// gets it as its first member; every other byte is written as the writer sent it (numbers as
// written, escapes, repeated keys, which the reader takes as it takes them in any document). A
// document that holds the id so already is written as given; while the object has none, every
// "id" member goes. A deletion or an empty text becomes {"id":<id>}. One that does not parse, is
// no object or holds a NUL byte is refused with 5045 while the object has an id (reading it, the
// object would lose it). Other documents and types: 0, as given.
int prj_keep_id(obj_rec *rec, const char *name, const char *content, int64_t size, char **instead);

// A project brought back whole (a restore) keeps the ids its documents hold, so that its
// variable names stay: its own id unless another project holds it, its nodes' ids as they are.
// An id of 0, a project id another project holds (an archive of another installation), and a
// node id another node holds (decided as at start) are given anew, the latter two with a log
// line; prj_max_project_id and the project's max_node_id then count the kept ids, the node
// ids the loaded variable table names in the project and those given under its id before (the
// nodes the replaced project held are not given theirs again), and the kept counters are raised
// to them. Without "@access.json" it gets a new project's.
// 0, 2075 when path is no project, or the first failed write.
int prj_restored(const char *project_path);

// ---- Need-build flag ----

// prj_need_build(flag) (prj_path.h) runs this once the hooks are set: when the flag differs from
// the "/projects" record's, stores it in the record and prj_nb, writes the document
// (prj_save_projects) and announces it (prj_need_build_update without a user). 0 also when
// nothing changed; a failed write is logged and returned, and leaves record and prj_nb as the
// stored document has them, with no announcement. 5025 without "/projects".
int prj_need_build_set(int flag);
// Sends {"action":"need_build","need_build":<prj_nb>} as "builder" data to every live "builder"
// subscription whose connection has a user (api_user_con), and with a user given only to those
// of that login.
void prj_need_build_update(const user_record *user);

// ---- Counts and derived display fields ----

// Sets the project's four counts from the nodes of the loaded variable table whose project id is
// the project's (low 32 bits). Null is ignored.
void prj_read_stat(prj_info *prj);
// prj_read_stat of every project below "/projects"; runs after every load of the variable table.
void prj_update_stat();
// The status variable, prototype icon, interface and mimics of a node or gateway from its
// prototype's "@prop.json"; cleared first, and left empty when anything is missing. Other types
// are ignored.
void prj_read_node_prototype_data(obj_rec *rec);
// The status variable of a screen from its mimic's "status_node" and "status_var" and the
// screen's member "param_object_<status node>" naming a loaded node; cleared first.
void prj_read_screen_mimic_data(obj_rec *rec);
// For every project: the prototype data of its nodes and gateways, the status variables of its
// screens, its counts. Runs after a finished build.
void prj_update_objects_data();

// ---- Path functions (each returns a static buffer of its own, overwritten by its next call;
// a result that would not fit gives null, never a cut text) ----

// The title of the path's project folder (its name without extension, at most 255 bytes); null
// outside "/projects/".
const char *prj_name(const char *path);
// The path as other documents name it: inside a project the part after the project and its
// section folder ("sub/S.screen" of ".../screens/sub/S.screen"), the section itself when
// nothing follows it, null for the project's own path; elsewhere the last component. Null for
// null.
const char *prj_short_path(const char *path);
// "P<id>" of the project at the path; null when the path names no object.
const char *prj_prefix(const char *project_path);
// The low 32 bits of the project's id; 0 when the path names no object.
uint32_t prj_id(const char *project_path);
// A readable breadcrumb of a path inside a project, in prj_temp_str: the titles of its
// components after "/projects/", the first skip ones left out, joined by " / ", with the section
// folders "nodes", "gateways", "mimics", "groups", "trends", "prototypes", "resources", "alarms"
// and "vars" in their translations ("project_<folder>"). Null for null, for a path shorter than
// 11 characters or outside "/projects/", a component whose title does not fit, or nothing written.
const char *prj_pseudo_path(const char *path, int skip);
