// obj_sync: keeps the references between project documents true after a move or a deletion. A
// screen is named by its project's custom screens, a mimic by screens and prototypes, a prototype
// by nodes, a group by access rules, a user by groups, a project by its users' home project; when
// the named object moves (a change of name is a move within its folder) the references follow it,
// when it is deleted or leaves its project they are removed. Runs from the object layer's moved
// and deleted hooks, once per object of a moved or deleted subtree, the deepest first; after a
// move, once every document of the subtree is at its new path. Each
// document is rewritten whole through obj_write or left as it was; what could not be rewritten is
// logged and kept for the caller (obj_sync_failures). Owns that list only. Single-threaded.
#pragma once

#include <cstdint>

// Sets the object layer's hook obj_on_sync to obj_sync_type.
void obj_sync_init_hooks();
// Forgets the failed rewrites.
void obj_sync_reset();
// "<object path>/<document>" of every rewrite that failed since the last obj_sync_reset, joined
// by ", ", so that the request that moved or deleted can say so in its journal entry; "" when
// none. Valid until the next call of the module.
const char *obj_sync_failures();
// Rewrites the references to the object of type at path: old_path is where it was before a move,
// null after a deletion (path is then the deleted path). Returns 0.
int obj_sync_type(const char *type, const char *path, const char *old_path);
