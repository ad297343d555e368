// Steps the file database's own files share; no other module includes this.
#pragma once

#include <string>

#include "fdb.h"

namespace fdb_detail {

// Lookup without the hook.
fdb_obj *get_obj(fdb_store *db, const char *path);
// root + path ("/" gives the root).
std::string abs_path(const fdb_store *db, const char *path);
// The file of a document: a file object's own file, else abs_path + "/" + name.
std::string doc_path(const fdb_store *db, const fdb_obj *obj, const char *name);
// A new object with its name and path, entered in the object map (EEXIST there: null), with an
// empty children map for a directory; no parent link.
fdb_obj *create_obj(fdb_store *db, const char *path, bool dir);
// Enters a child in its parent's children map and links it.
void link_child(fdb_obj *parent, fdb_obj *child);
// Adds a name to a document set, made when missing.
void doc_set_add(fdb_obj *obj, const char *name);
int check_doc_file_name(const fdb_obj *obj, const char *name);
int check_path_for_create_obj(fdb_store *db, const char *path);
int check_paths_for_recursivity(const char *from, const char *to);
// Drops the cached document of a file path, when there is one.
void invalidate_path(fdb_store *db, const std::string &file);
// Gives a cached document a new file path; it keeps its content and place.
void rekey_doc(fdb_store *db, const std::string &from, const std::string &to);
// Fires fdb_on_free and releases an object (document set, children map, texts, record).
void free_obj(fdb_store *db, fdb_obj *obj);

}  // namespace fdb_detail
