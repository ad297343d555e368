// obj_view: the JSON views of the object tree that the project editor of the front end reads: one
// object with its members, documents, parent chain and children, a folder's visible children, and
// one document as text, JSON or Base64. The views write into the caller's writer and own nothing
// past the call; which children a user sees is the access decisions' (acs.h), what a record holds
// the object layer's (obj.h). Single-threaded; listing fires the database's lookup hook for every
// child, so records marked stale are re-read while a view is written.
#pragma once

#include <cstdint>

#include "jstr.h"

struct group_record;
struct json_token;
struct obj_rec;
struct user_record;

// Hidden filters: every child, only children without the hidden bit, only children with it.
enum : int { OBJ_VIEW_ALL = -1, OBJ_VIEW_SHOWN = 0, OBJ_VIEW_HIDDEN = 1 };

// The inputs the views share:
//   docs: a null-terminated list of document names to include, or null; a view indexes it once,
//   so each object costs the smaller of its own documents and the names, never their product;
//   hidden: OBJ_VIEW_*, the filter on the children's hidden bit;
//   interface: 1 shows and counts only children whose schema type has an "interface";
//   depth: levels of children listed (0 or less: counted only);
//   user: for the access decisions and the alarm marker, or null;
//   access: the OBJ_ACCESS_* bits to report (0: no "access" member);
//   parent_bits: the access value of the object's parent, which a mode without a rule of the
//   object's own inherits.

// Writes one object (rec not null) as a JSON object: "path" when with_path is set, "name",
// "type", the record's set fields, "alarms", the icon, "parent" (the chain up to the root or the
// first ancestor without a record) when with_parent is set, "access", the requested documents
// that can be read, "children" when depth is not 0, and "count".
void obj_get_object_json(jstr *w, obj_rec *rec, const char *const *docs, int hidden, int interface,
                         int with_parent, int depth, user_record *user, uint32_t access,
                         uint32_t parent_bits, int with_path);
// Writes a JSON array of the children of the folder at path that pass the filters and the user's
// view check, each as obj_get_object_json without path or parent, with depth one less and
// parent_bits as their parent bits. An empty array without a user, for a missing folder or a file
// object. Returns how many it wrote.
int obj_get_list_json(jstr *w, const char *path, const char *const *docs, int hidden, int interface,
                      int depth, user_record *user, uint32_t access, uint32_t parent_bits);
// The number of children obj_get_list_json would write with these filters; without a user the
// view check is skipped. 0 for a missing folder or a file object.
int obj_get_children_count(const char *path, int hidden, int interface, user_record *user);
// Writes "<name>":{"format":..,"data":..} for a document of the record (obj_view_doc_members).
// 0, or the read error (2070, 2076) having written nothing.
int obj_get_doc_json(jstr *w, obj_rec *rec, const char *name);
// The "format" and "data" members of a document's content by its name's extension: "json" with
// the text inserted unchanged when the extension is "json" and the text is strict JSON, "text"
// with an escaped string for txt, html, css, less, js and md when the bytes are UTF-8, else
// "base64" (so are stored "json" text that does not parse and a text document that is not UTF-8,
// so that the answer stays valid JSON in a valid text frame). No content writes "data":null.
void obj_view_doc_members(jstr *w, const char *name, const char *content, int64_t size);
// Stored bytes copied into a JSON string: "<key>":"<text>" escaped when they are UTF-8, else
// "format":"base64","<key>":"<Base64>", the mark obj_view_doc_members gives such a document, so
// that the answer stays valid JSON in a valid text frame. Null content writes "<key>":null.
void obj_view_text_member(jstr *w, const char *key, const char *content, int64_t size);
// 1 when the bytes are exactly one JSON value (RFC 8259) in valid UTF-8, blanks around it allowed,
// else 0.
int obj_view_is_json(const char *text, int64_t size);

// ---- Schedule writes ----
//
// A schedule sets variables when it runs, so saving one is commanding them: a user may store a
// schedule's "@content.json" only when the user may command every variable it names. Node paths
// given back point into the loaded variable table and stay valid until its next load.

// 0 when the user may command (ACS_VAR_EXEC) every variable named by the "name" of each element
// of vars, an array token (missing or not an array: nothing to check). A name beginning with "P"
// is a full variable name; any other is completed to "P<id>_<name>" with the id of the project
// that schedule_path lies in. groups: the user's, as user_groups gives them. On the first denial
// 5044 (SERVER_ERROR_EXEC_ACCESS_DENIED) with *node_path the object path of the variable's node,
// or null when the entry names no variable of the loaded table (an administrator passes those).
int obj_check_schedule_vars(const char *schedule_path, const json_token *vars, user_record *user,
                            group_record **groups, const char **node_path);
// 0 unless rec is a schedule and name is "@content.json"; then content (size bytes) must be a
// JSON object, else 5044 with no node path, and the user must pass obj_check_schedule_vars for
// its top-level "vars" and for the "vars" of every task of each plan whose "active" is true.
// No content (a removal) passes. *node_path as obj_check_schedule_vars sets it, null otherwise.
int obj_check_content_write_access(obj_rec *rec, const char *name, const char *content,
                                   int64_t size, user_record *user, const char **node_path);
// obj_check_content_write_access, and when it passes obj_write (obj.h) with its result.
int obj_write_with_check_access(obj_rec *rec, const char *name, const char *content, int64_t size,
                                user_record *user, const char **node_path);
