// api_prj: the editor's views across the project tree and its project templates. The access rules
// an object inherits beside its own, a project's group names, every user with the groups the user
// has in a project, the nodes built from a prototype and the screens and prototypes that use a
// mimic; the templates kept beside the executable, listed and copied into the database. Each
// handler answers at once, in the shared scratch writer; only "fdb_import_template" writes to the
// database, and none writes the journal. Owns nothing; the decisions are acs's, the records obj's.
//
// A template is a folder below the templates folder holding "info.json" (its description) and
// one folder per language, whose first folder is the object tree to import. Names taken from
// requests to reach it (the listed folder, the template, a language) are single name components:
// no "/", nothing beginning with ".", and a language name is also 2 to 8 of "a"-"z". Only folders
// and regular files are ever taken from it; links and names beginning with "." are skipped.
#pragma once

struct ns_rpc_req;

// ---- Settings ----

// The templates folder; null (the default): "templates" beside the executable.
extern const char *api_prj_templates_dir;

// ---- Methods (each answers the request itself) ----

//
// Each refuses a link without the user its predicate asks for (5003; "fdb_templates" asks for
// none), a required parameter that is missing (2456) and a "path" that is no whole text (2456).

// {"inherit": {"view", "exec", "edit"}, "explicit"}: for each mode, the "path", "mode" ("allow"
// by default) and "groups" of the rule the parent of "path" passes down (all null without one),
// and the object's own "@access.json" (null without). A registered user without the view right
// on "path" is refused 5043 with the denying object's path.
void api_system_access(ns_rpc_req *req);
// The names of the group objects in the "groups" folder of the project of "path". 5025 with the
// path when it is in no project, or with the folder's path when that is missing; 5003 with the
// denying object's path when the caller may not view the folder. Registered users.
void api_system_groups(ns_rpc_req *req);
// [{"login", "icon", "name", "department", "position", "groups"}]: every user account, with the
// groups it has in the project of "project" ("groups" left out when none, or for a "project" in
// no project). Registered users with editor access; others are refused 5003.
void api_editor_group_users(ns_rpc_req *req);
// [{"path", "type", "icon", "inactive"}]: the objects of the project's "nodes" whose
// "@prop.json" "prototype" names the prototype at "path", those the caller may view. The caller
// must view "path", else 5003 with the denying object's path; [] outside a project.
void api_fdb_prototype_nodes(ns_rpc_req *req);
// The same for the screens and prototypes whose "desktop_mimic" or "mobile_mimic" names the
// mimic at "path"; one using it under both keys is listed twice.
void api_fdb_mimic_objects(ns_rpc_req *req);
// {"<template>": its "info.json" or null}: the template folders in the folder "dir" (required; ""
// for the templates folder itself); {} for a "dir" that is no text, no single name or no folder.
void api_fdb_templates(ns_rpc_req *req);
// The path of a new object, under a fresh numbered name of "name" (default: the template tree's
// own), made in the folder object "path" from the template "template" in the caller's language,
// else the server's, else its first. Refused while a build runs (5049), for a "template" that is
// no single name (5027), a template without a language folder or tree (5026), a "path" outside
// "/projects" (5003) or missing (5025 with it), one the caller may not edit (5003 with the
// denying object's path) and under another login's hold (5046); 2456 for a "template" or a
// non-null "name" that is no whole text; else the import's code. Registered users with write
// access (else 5047).
void api_fdb_import_template(ns_rpc_req *req);
