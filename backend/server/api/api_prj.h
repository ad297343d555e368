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

void api_system_access(ns_rpc_req *req);
void api_system_groups(ns_rpc_req *req);
void api_editor_group_users(ns_rpc_req *req);
void api_fdb_prototype_nodes(ns_rpc_req *req);
void api_fdb_mimic_objects(ns_rpc_req *req);
void api_fdb_templates(ns_rpc_req *req);
void api_fdb_import_template(ns_rpc_req *req);
