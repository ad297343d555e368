// api_fdb_read: the methods that read the project database for the front end's editor without
// changing it: bundles of "@content" documents, paths, search, lists, access decisions, objects,
// documents, document names and next free names. Each handler answers at once, exactly once, in
// the shared scratch writer; none writes to the database or the journal. Every "path" is taken
// whole or refused: an invalid object path answers 2074 (FDB_ERROR_OBJ_PATH) with the path, and a
// path outside "/projects" is answered as one the user may not see, before its existence shows.
// The views are obj_view's, the decisions acs's.
#pragma once

struct ns_rpc_req;

void api_fdb_list(ns_rpc_req *req);
void api_fdb_load(ns_rpc_req *req);
void api_fdb_access(ns_rpc_req *req);
void api_fdb_list_doc(ns_rpc_req *req);
void api_fdb_load_doc(ns_rpc_req *req);
void api_fdb_paths(ns_rpc_req *req);
void api_fdb_bundle(ns_rpc_req *req);
void api_fdb_nextname(ns_rpc_req *req);
void api_fdb_search(ns_rpc_req *req);
