// The type tables built from the schema, and the decisions made with them.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mem.h"
#include "schema.h"
#include "schema_internal.h"
#include "str.h"

// While null, obj_type_ex goes straight to the remembered and computed types.
const char *(*obj_on_record_type)(fdb_obj *) = nullptr;

vec obj_types_arr;
text_map obj_types;
// Each value is a str_dup copy owned by the map and freed in obj_free_types.
text_map obj_path_types;
json_token *obj_schema_json = nullptr;

namespace {

// Calls f(key, value) for each member of an object token, in document order.
template <class F>
void each_member(const json_token *obj, F f) {
    // A token that is not an object gives no calls.
    if (!json_is_object(obj)) return;
    for (const json_token *key = json_first(obj); key != nullptr; key = json_next(key))
        if (const json_token *value = json_value(key)) f(key, value);
}

// A null-terminated list of the texts of an array's elements; an empty list for a non-array.
const char **text_list(const json_token *arr) {
    // A non-array gets n = 0, so the list holds only its terminator. The k < n bound keeps the
    // walk inside the n + 1 slots.
    const int32_t n = json_is_array(arr) ? arr->size : 0;
    auto **list = static_cast<const char **>(mem_calloc("schema", size_t(n) + 1, sizeof(char *)));
    int32_t k = 0;
    for (const json_token *e = json_first(arr); e != nullptr && k < n; e = json_next(e))
        list[k++] = json_tos(e);
    return list;
}

// Zeroed memory gives container ANY, no name, no ext, no parents and no_ext 0 until the members
// below set them.
obj_typedef *make_typedef(const json_token *t) {
    auto *d = static_cast<obj_typedef *>(mem_calloc("schema", 1, sizeof(obj_typedef)));
    d->name = json_param_str(t, "name");
    const char *container = json_param_str(t, "container");
    if (container && strcmp(container, "file") == 0) d->container = OBJ_CONTAINER_FILE;
    if (container && strcmp(container, "folder") == 0) d->container = OBJ_CONTAINER_FOLDER;
    // A present but null "ext" sets no_ext and ext "", which only matches names with an empty text
    // after their last ".". An absent "ext" leaves ext null, so no extension test is made.
    if (const json_token *ext = json_param_tok(t, "ext")) {
        d->no_ext = json_is_null(ext);
        d->ext = d->no_ext ? "" : json_tos(ext);
    }
    if (const json_token *parents = json_param_tok(t, "parents")) d->parents = text_list(parents);
    return d;
}

obj_type_rec *make_type(const json_token *key, const json_token *v) {
    auto *t = static_cast<obj_type_rec *>(mem_calloc("schema", 1, sizeof(obj_type_rec)));
    t->name = json_tos(key);
    t->interface = json_param_str(v, "interface");
    t->icon = json_param_str(v, "icon");
    t->editor = json_param_str(v, "editor");
    if (json_param_bool(v, "need_build")) t->flags |= OBJ_TYPE_NEED_BUILD;
    if (json_param_bool(v, "need_refresh")) t->flags |= OBJ_TYPE_NEED_REFRESH;
    // A type without "typedef" keeps def null and is skipped by matching.
    if (const json_token *def = json_param_tok(v, "typedef")) t->def = make_typedef(def);
    if (const json_token *fill = json_param_tok(v, "fill")) t->fill = text_list(fill);
    return t;
}

bool in_list(const char **list, const char *name) {
    for (; *list; list++) {
        if (strcmp(*list, name) == 0) return true;
    }
    return false;
}

// The map keeps its own copy, and the returned pointer is that copy, so it lives as long as the
// tables rather than the caller's text.
const char *remember(const char *path, const char *type) {
    text_map_set(&obj_path_types, path, str_dup(type));
    return static_cast<const char *>(text_map_get(&obj_path_types, path));
}

// The file database's object without its lookup hook: deciding a type is no use of the object.
fdb_obj *db_obj(const char *path) {
    // Reads fdb.objs directly, so deciding a type goes through no lookup hook.
    return static_cast<fdb_obj *>(text_map_get(&fdb.objs, path));
}

// The score of a type for a path, or -1 when a test drops it.
int score(const obj_typedef *d, const std::string &path, const char *name, const char *ext,
          const fdb_obj *obj) {
    // The score counts the tests the typedef has that passed. A typedef with no tests scores 0 and
    // can never win, since a type must beat best_score, which starts at 0. For example, ext "html"
    // with container "file" scores 2 for an existing file "a/index.html".
    int s = 0;
    if (d->name) {
        if (strcmp(d->name, name) != 0) return -1;
        s++;
    }
    if (d->ext) {
        // "*" accepts any extension that is not empty.
        const bool any = strcmp(d->ext, "*") == 0 && ext[0] != '\0';
        if (!any && strcmp(d->ext, ext) != 0) return -1;
        s++;
    }
    // The container test runs only for an object that exists in the database; a path not yet
    // created skips it and earns no point. An object counts as a folder when it has children.
    if (d->container != OBJ_CONTAINER_ANY && obj) {
        const bool folder = obj->children != nullptr;
        if (folder != (d->container == OBJ_CONTAINER_FOLDER)) return -1;
        s++;
    }
    if (d->parents) {
        // A path without a "/" has the root as parent; cut at npos it would be its own parent.
        const size_t cut = path.rfind('/');
        const std::string parent = cut == std::string::npos ? "" : path.substr(0, cut);
        // The parent's type comes from obj_type, which recurses up the path and remembers each
        // ancestor's type. For "a/b/c.x" the parent is "a/b"; for "c.x" it is "", the root.
        if (!in_list(d->parents, obj_type(parent.c_str()))) return -1;
        s++;
    }
    return s;
}

}  // namespace

void obj_init_types() {
    // The tables are set up before the schema is checked, so obj_free_types works even after an
    // invalid schema.
    vec_init(&obj_types_arr, sizeof(obj_type_rec *), 128);
    text_map_init(&obj_types, 0);
    text_map_init(&obj_path_types, TEXT_MAP_OWN_KEYS);
    // Type names and other texts point into this parsed schema, so it must outlive the tables;
    // obj_free_types frees it last.
    obj_schema_json = schema_json ? json_safe(schema_json, -1) : nullptr;
    if (obj_schema_json == nullptr) {
        schema_log(" OBJ", "error: invalid schema.json");
        return;
    }
    each_member(json_param_tok(obj_schema_json, "types"),
                [](const json_token *k, const json_token *v) {
                    obj_type_rec *t = make_type(k, v);
                    // A null key name becomes "", so the map and the comparisons never see null.
                    if (t->name == nullptr) t->name = "";
                    vec_add(&obj_types_arr, &t);
                    // A repeated name replaces the earlier record in the map, but both stay in the
                    // array and both take part in matching.
                    text_map_set(&obj_types, t->name, t);
                });
}

void obj_free_types() {
    // Every record is in the array; the map may have lost a repeated name's first record.
    for (int32_t i = 0; i < obj_types_arr.count; i++) {
        auto *t = reinterpret_cast<obj_type_rec **>(obj_types_arr.data)[i];
        if (t->def) free(t->def->parents);
        free(t->def);
        free(t->fill);
        free(t);
    }
    vec_free(&obj_types_arr);
    // The array is reset to empty, so a later init or count read starts from zero.
    obj_types_arr = vec{};
    text_map_free(&obj_types);
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&obj_path_types, &pos)) free(it->value);
    text_map_free(&obj_path_types);
    json_free(obj_schema_json);
    obj_schema_json = nullptr;
}

obj_type_rec *obj_schema_type(const char *name) {
    if (name) {
        if (auto *t = static_cast<obj_type_rec *>(text_map_get(&obj_types, name))) return t;
    }
    return static_cast<obj_type_rec *>(text_map_get(&obj_types, "default"));
}

const char *obj_type_ex(const char *path, int strict) {
    // A null path, "" and "/" are "root" without any lookup.
    if (path == nullptr || path[0] == '\0' || strcmp(path, "/") == 0) return "root";
    fdb_obj *obj = db_obj(path);
    // A record's type wins over both remembered and computed types.
    if (obj && obj_on_record_type) {
        if (const char *type = obj_on_record_type(obj)) return type;
    }
    if (const char *known = static_cast<const char *>(text_map_get(&obj_path_types, path))) {
        return known;
    }
    const char *type = obj_path_type(path, strict);
    // Only found types are remembered. A strict miss stays unremembered, so a later call computes
    // it again; non-strict "file" and "folder" fallbacks are remembered.
    return type != nullptr ? remember(path, type) : nullptr;
}

const char *obj_path_type(const char *path, int strict) {
    if (path == nullptr || path[0] == '\0' || strcmp(path, "/") == 0) return "root";
    fdb_obj *obj = db_obj(path);
    // The parent's type may be computed on the way, which can grow the tables; the caller's
    // path is copied so that nothing it points into moves.
    const std::string p = path;
    const char *name = strrchr(p.c_str(), '/');
    // The name is the text after the last "/", and the extension is the text after the name's last
    // ".". For "a/b.tar.gz" that gives "b.tar.gz" and "gz".
    name = name ? name + 1 : p.c_str();
    const char *dot = strrchr(name, '.');
    const char *ext = dot ? dot + 1 : "";
    const obj_type_rec *best = nullptr;
    int best_score = 0;
    for (int32_t i = 0; i < obj_types_arr.count; i++) {
        const auto *t = reinterpret_cast<obj_type_rec **>(obj_types_arr.data)[i];
        if (t->def == nullptr) continue;
        const int s = score(t->def, p, name, ext, obj);
        // On equal scores the type earlier in schema order is kept.
        if (s > best_score) {
            best = t;
            best_score = s;
        }
    }
    if (best) return best->name;
    if (strict) return nullptr;
    // A path with no object in the database falls back to "folder".
    return obj && obj->children == nullptr ? "file" : "folder";
}

const char *obj_type(const char *path) {
    return obj_type_ex(path, 0);
}

int obj_validate(int op, const char *path, const json_token *params) {
    // Only a null path is refused here; everything else depends on the type's rule.
    if (path == nullptr) return SERVER_ERROR_VALIDATION_PATH;
    return obj_validate_type(op, path, params);
}

int obj_validate_type(int op, const char *path, const json_token *params) {
    return obj_validate_type_default(obj_type(path), op, path, params);
}

int obj_validate_type_default(const char *type, int, const char *path, const json_token *) {
    const obj_type_rec *t = obj_schema_type(type);
    // The "." test is made on the last component as fdb_name gives it, and only for types whose
    // "ext" is null.
    if (t && t->def && t->def->no_ext && strchr(fdb_name(path), '.')) {
        return SERVER_ERROR_VALIDATION_PATH;
    }
    return 0;
}

void obj_fill_type(fdb_obj *obj) {
    obj_fill_type_default(obj_type(obj->path), obj->path);
}

void obj_fill_type_default(const char *type, const char *path) {
    const obj_type_rec *t = obj_schema_type(type);
    if (t == nullptr || t->fill == nullptr) return;
    // "/" becomes "", so fill folders come out as "/name" rather than "//name".
    const std::string base = strcmp(path, "/") == 0 ? "" : path;
    for (const char **name = t->fill; *name; name++) {
        // The result is ignored, so existing or failing folders are simply passed over.
        fdb_create_dir(&fdb, (base + "/" + *name).c_str());
    }
}

int obj_create(const char *path) {
    if (path == nullptr) return SERVER_ERROR_OBJECT_NOT_FOUND;
    // Strict mode gives no "file" or "folder" fallback, so an unmatched path is refused. A found
    // type is also remembered for the path.
    const char *type = obj_type_ex(path, 1);
    if (type == nullptr) return SERVER_ERROR_UNKNOWN_TYPE;
    const obj_type_rec *t = obj_schema_type(type);
    // When neither the type nor "default" exists, t is null and a folder is created.
    if (t && t->def && t->def->container == OBJ_CONTAINER_FILE) return fdb_create_file(&fdb, path);
    return fdb_create_dir(&fdb, path);
}

int obj_create_whole(const char *path, const fdb_doc_init *docs, int count) {
    if (path == nullptr) return SERVER_ERROR_OBJECT_NOT_FOUND;
    const char *type = obj_type_ex(path, 1);
    if (type == nullptr) return SERVER_ERROR_UNKNOWN_TYPE;
    const obj_type_rec *t = obj_schema_type(type);
    if (t && t->def && t->def->container == OBJ_CONTAINER_FILE) return SERVER_ERROR_UNKNOWN_TYPE;
    // The fill folders are handed to the database so that they are created in the same step as the
    // folder.
    return fdb_create_dir_whole(&fdb, path, docs, count, t ? t->fill : nullptr);
}

void obj_on_fdb_inited(fdb_store *, fdb_obj *obj) {
    // Runs for each object the first scan finds, so their fill folders exist from the start.
    obj_fill_type(obj);
}
