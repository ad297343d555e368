// api_fdb_read: the methods that read the project database for the front end's editor without
// changing it: bundles of "@content" documents, paths, search, lists, access decisions, objects,
// documents, document names and next free names. Each handler answers at once, exactly once, in
// the shared scratch writer; none writes to the database or the journal. Every "path" is taken
// whole or refused: an invalid object path answers 2074 (FDB_ERROR_OBJ_PATH) with the path, and a
// path outside "/projects" is answered as one the user may not see, before its existence shows.
// The views are obj_view's, the decisions acs's.
#pragma once

struct ns_rpc_req;

// ---- Methods ----
//
// Each refuses a link without an unblocked user (5003) and a missing required parameter (2456).
// A "viewable path" below is one that exists (else 5025 with the path as data) and that the
// caller may view (else 5003 with the denying object's path as data). The lists "docs", "ext" and
// "type" are read without their repeats, and one of more than 1000 elements is refused with 5045
// (api_list.h).

// The children of a viewable "path" as obj_get_list_json writes them: with the documents named
// by "docs" (a string, or an array up to its first null), filtered on the hidden flag by
// "inactive" (absent: no filter) and to types with an interface by "interface", nested
// "children" levels deep, and of the "access" bits those the caller has on the path.
void api_fdb_list(ns_rpc_req *req);
// The object at a viewable "path" as obj_get_object_json writes it, with the options of
// api_fdb_list and its parents' chain when "parent" is true; its granted "access" bits are
// decided on its parent.
void api_fdb_load(ns_rpc_req *req);
// true when the caller has the "access" rights (default view) on "path", else false; false for
// every path outside "/projects", and 5025 without data when the path has no object. No view
// check comes first.
void api_fdb_access(ns_rpc_req *req);
// The document names of a viewable "path": ["@content"] for a file object, else the names of its
// document set in the set's order.
void api_fdb_list_doc(ns_rpc_req *req);
// {"format", "data"}: the document "file" (required, a whole text) of a viewable "path", in
// Base64 ("format" "base64", the default) or, with "format" "json", as the JSON value itself
// (still Base64 when the stored text is no JSON); {} for any other format. A document that
// cannot be read answers the database's code (2070 a bad name, 2076 none such).
void api_fdb_load_doc(ns_rpc_req *req);
// The paths of the descendants of a viewable "path", depth first, that the caller may view and
// that pass "ext" (the name's extension; with "dirs" also no extension) and "type" (the schema
// type's name), each a string or an array of strings; "root" puts the path itself first.
void api_fdb_paths(ns_rpc_req *req);
// [{"file", "data" or "error"}]: for a viewable folder "path", one element per descendant
// (depth first) whose extension "ext" admits, "data" its "@content" as a string, "error" 5003
// when the caller may not view it or the database's code when it cannot be read. A file object
// gives its own element, "data" null when unreadable. Content that is not UTF-8 goes as Base64
// with "format":"base64" before "data" (obj_view_text_member).
void api_fdb_bundle(ns_rpc_req *req);
// The next free numbered name beside "path" (fdb_next_name), which need not exist, when the
// caller may view its parent, else 5003 with the denying object's path; 2074 with the path when
// no such name can be made.
void api_fdb_nextname(ns_rpc_req *req);
// {"list", "more"}: the active, shown objects with an interface type below "path" (default
// "/projects"; not checked for existence or view, and nothing outside "/projects") that the
// caller may view and whose "@prop.json" alias, else title, lower-cased, holds every word of
// "search" (split at single blanks), each with its "@prop.json"; at most 1000, "more" 1000 when
// the list was cut, else 0. Without "search" the list is empty.
void api_fdb_search(ns_rpc_req *req);
