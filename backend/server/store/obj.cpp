// Object records: making and re-reading them, their parsed documents, the dispatch by type name,
// and the handlers that follow the file database's changes.
#include "obj.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "errors.h"
#include "file.h"
#include "init.h"
#include "param.h"
#include "prj_path.h"
#include "purge.h"
#include "str.h"

int32_t save_counter = 0;
obj_read_fn obj_on_read_user = nullptr;
obj_free_fn obj_on_free_user = nullptr;
obj_save_fn obj_on_save_user = nullptr;
obj_read_fn obj_on_read_session = nullptr;
obj_free_fn obj_on_free_session = nullptr;
obj_save_fn obj_on_save_session = nullptr;
obj_read_fn obj_on_read_group = nullptr;
obj_free_fn obj_on_free_group = nullptr;
obj_read_fn obj_on_read_projects = nullptr;
obj_save_fn obj_on_save_projects = nullptr;
obj_read_fn obj_on_read_project = nullptr;
obj_free_fn obj_on_free_project = nullptr;
obj_read_fn obj_on_read_node = nullptr;
obj_free_fn obj_on_free_node = nullptr;
obj_read_fn obj_on_read_screen = nullptr;
obj_read_fn obj_on_read_schedule = nullptr;
obj_create_fn obj_on_create_project = nullptr;
obj_create_fn obj_on_create_node = nullptr;
int (*obj_on_sync)(const char *, const char *, const char *) = nullptr;
void (*obj_on_rules_change)(const char *) = nullptr;
int (*obj_on_write)(obj_rec *, const char *, const char *, int64_t, char **) = nullptr;

namespace {

// The operations of a type by exact type name, each read through the hook that holds it; a null
// hook, or a row without one, takes the default (screens, schedules and "/projects" free only the
// common fields).
struct type_ops {
    const char *type;
    obj_read_fn *read;
    obj_free_fn *free_step;
    obj_save_fn *save;
    obj_create_fn *create;
};

const type_ops kTypeOps[] = {
    {"user", &obj_on_read_user, &obj_on_free_user, &obj_on_save_user, nullptr},
    {"session", &obj_on_read_session, &obj_on_free_session, &obj_on_save_session, nullptr},
    {"group", &obj_on_read_group, &obj_on_free_group, nullptr, nullptr},
    {"project", &obj_on_read_project, &obj_on_free_project, nullptr, &obj_on_create_project},
    {"node", &obj_on_read_node, &obj_on_free_node, nullptr, &obj_on_create_node},
    {"gateway", &obj_on_read_node, &obj_on_free_node, nullptr, &obj_on_create_node},
    {"screen", &obj_on_read_screen, nullptr, nullptr, nullptr},
    {"schedule", &obj_on_read_schedule, nullptr, nullptr, nullptr},
    {"projects", &obj_on_read_projects, nullptr, &obj_on_save_projects, nullptr},
};

// The operation a row's hook holds, or null.
template <class Fn>
Fn op(Fn *hook) {
    return hook != nullptr ? *hook : nullptr;
}

const type_ops *ops_of(const obj_rec *rec) {
    if (rec->type == nullptr) return nullptr;
    for (const type_ops &o : kTypeOps) {
        if (strcmp(o.type, rec->type) == 0) return &o;
    }
    return nullptr;
}

const char *record_type(fdb_obj *o) {
    const auto *rec = static_cast<const obj_rec *>(o->user);
    return rec ? rec->type : nullptr;
}

// The type of the object's record, or of its path when it has none yet.
const char *type_of(fdb_obj *o) {
    return o->user ? record_type(o) : obj_type(o->path);
}

constexpr char kAccessDoc[] = "@access.json";

bool is_group(const char *type) {
    return type != nullptr && strcmp(type, "group") == 0;
}

// The one place that tells the access module of a change the decisions may have been taken
// without: every object that comes, goes or moves, every tree that comes in whole, every write
// of rules or of a group. Not only objects with rules of their own: a node without them is
// judged by the rules above it, so moving it under other rules, or taking it away, changes what
// was decided for its variables. Called per object of a big tree, so the receiver only marks
// what was decided as gone and decides again when asked. Rules and groups live in the projects
// alone: what comes and goes elsewhere (the session every log-in makes, an account) changes no
// decision, and telling it would have the next decision after every log-in read every group again
// over the whole variable table.
void tell_access(const char *path) {
    if (obj_on_rules_change != nullptr && str_is_subpath("/projects", path))
        obj_on_rules_change(path);
}

void free_text(char **text) {
    free(*text);
    *text = nullptr;
}

void free_docs(text_map *docs) {
    if (docs == nullptr) return;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(docs, &pos)) {
        json_free(static_cast<json_token *>(it->value));
    }
    text_map_free(docs);
}

void free_stale(obj_rec *rec) {
    for (int32_t i = 0; i < rec->stale.count; i++) {
        json_free(reinterpret_cast<json_token **>(rec->stale.data)[i]);
    }
    vec_free(&rec->stale);
    rec->stale = vec{};
}

void keep_stale(obj_rec *rec, json_token *tok) {
    if (rec->stale.item_size == 0) vec_init(&rec->stale, sizeof(json_token *), 2);
    if (vec_add(&rec->stale, &tok) == nullptr) json_free(tok);
}

// The move in progress: where its top object was and goes ("" when none), and the reference
// upkeep of its objects, which waits until the whole subtree has its new paths.
struct moved_obj {
    std::string type, path, old_path;  // type: what it was before the move
    fdb_obj *obj;                      // at path until the move's end
};
std::string move_from, move_to;
std::vector<moved_obj> moved_objs;
// What each object of the move was, by its new path, taken before its path changed: an object
// without a record yet is known by its path alone.
std::map<std::string, std::string> moved_types;

void free_rule(obj_acl_rule *rule) {
    if (rule == nullptr) return;
    free(rule->groups);
    free(rule);
}

struct mode_slot {
    const char *key;
    uint32_t bit;
    obj_acl_rule *obj_acl::*rule;
};
const mode_slot kModeSlots[] = {
    {"view", OBJ_ACCESS_VIEW, &obj_acl::view},
    {"edit", OBJ_ACCESS_EDIT, &obj_acl::edit},
    {"exec", OBJ_ACCESS_EXEC, &obj_acl::exec},
};

// Reads "@access.json" into the record's rules. Rules that cannot be read as written fail closed:
// taken for missing, a damaged deny rule would hand its object to whoever the rules above admit.
// So a document that is there but unusable denies every mode, a rule of the wrong shape its own
// mode (obj_read_access_type), each to every group; one log line names the document and faults.
// The tokenizer reads more than JSON: a member without a value ({"view"}), a bare or
// single-quoted word, a missing comma. Each would read as something the writer never meant, most
// often as no rule at all, so the rules are read only from a document that is JSON as it stands,
// each key once (obj_doc_check_strict).
void read_access(obj_rec *rec) {
    obj_free_access(rec);
    const json_token *access = obj_doc_json(rec, kAccessDoc);
    const int fault = obj_doc_check_strict(rec, kAccessDoc);
    if (fault == OBJ_DOC_USABLE && json_is_null(access)) return;
    rec->access = static_cast<obj_acl *>(calloc(1, sizeof(obj_acl)));
    if (rec->access == nullptr) return;
    std::string whole;
    if (fault != OBJ_DOC_USABLE) {
        whole = std::string("the document ") + obj_doc_fault_text(fault);
    } else if (!json_is_object(access)) {
        whole = "the document is not an object";
    }
    std::string faults = whole, denied;
    for (const mode_slot &s : kModeSlots) {
        const char *other = whole.empty() ? obj_other_case_key(access, s.key) : nullptr;
        if (whole.empty() && other == nullptr && json_param_tok(access, s.key) == nullptr) continue;
        // Present even without memory for its rule: a present mode without a rule admits nobody.
        rec->access->presence |= s.bit;
        auto *rule = static_cast<obj_acl_rule *>(calloc(1, sizeof(obj_acl_rule)));
        rec->access->*s.rule = rule;
        if (other != nullptr) {
            faults += std::string(faults.empty() ? "" : "; ") + "\"" + other + "\" is \"" + s.key +
                      "\" in another case";
        } else if (rule != nullptr && whole.empty()) {
            const char *wrong = obj_read_access_type(rule, access, s.key);
            if (wrong == nullptr) continue;
            faults += std::string(faults.empty() ? "" : "; ") + "\"" + s.key + "\" " + wrong;
        }
        denied += std::string(denied.empty() ? "" : ", ") + s.key;
    }
    if (!denied.empty()) {
        obj_log(0, "error: %s/%s: %s; %s denied to all but administrators", rec->obj->path,
                kAccessDoc, faults.c_str(), denied.c_str());
    }
}

}  // namespace

// ---- Life cycle ----

int obj_init() {
    obj_log(0, "init fdb here: %s", param_data_dir);
    fdb_on_created = obj_on_fdb_created;
    fdb_on_copied = obj_on_fdb_copied;
    fdb_on_inited = obj_on_fdb_inited;
    fdb_on_get = obj_on_fdb_get;
    fdb_on_write_doc = obj_on_fdb_write_doc;
    fdb_on_move = obj_on_fdb_move;
    fdb_on_moved = obj_on_fdb_moved;
    fdb_on_deleted = obj_on_fdb_deleted;
    fdb_on_free = obj_on_fdb_free;
    fdb_on_discard = obj_on_fdb_discard;
    fdb_on_scan = obj_on_fdb_scan;
    fdb_on_committed = obj_on_fdb_committed;
    obj_on_record_type = record_type;
    obj_init_types();
    obj_log(0, "scan start");
    const int rc = fdb_init(&fdb, param_data_dir, param_fdb_cache_size);
    if (rc != 0) {
        obj_log(0, "error: data directory %s cannot be opened: %s", param_data_dir, strerror(rc));
        return rc;
    }
    obj_log(0, "scan end: %u objects", fdb.objs.count);
    // Whatever the staging areas hold now was left by an earlier run: it goes off the loop, and
    // the start goes on at once.
    const char *areas[] = {fdb.stage, path_temp_stage_dir, nullptr};
    purge_init(areas);
    return 0;
}

void obj_free() {
    if (fdb.root != nullptr) fdb_free(&fdb);
    // What is left lies in the staging area, which the next start empties.
    purge_free();
    obj_free_types();
}

// ---- Lookups ----

obj_rec *obj(const char *path) {
    fdb_obj *o = fdb_get_obj(&fdb, path);
    return o ? static_cast<obj_rec *>(o->user) : nullptr;
}

obj_rec *obj_read_obj(fdb_obj *o) {
    if (o == nullptr) return nullptr;
    auto *rec = static_cast<obj_rec *>(o->user);
    if (rec == nullptr) {
        rec = static_cast<obj_rec *>(calloc(1, sizeof(obj_rec)));
        if (rec == nullptr) return nullptr;
        // Typed before it is linked, so that the type decision does not ask the empty record.
        rec->type = obj_type(o->path);
        rec->obj = o;
        rec->flags = OBJ_FLAG_INVALID;
        o->user = rec;
    }
    if (rec->flags & OBJ_FLAG_INVALID) {
        rec->flags &= uint8_t(~OBJ_FLAG_INVALID);
        obj_free_type(rec);
        obj_read_type(rec);
        free_stale(rec);
    }
    return rec;
}

obj_rec *obj_read_looked_up(fdb_obj *o) {
    if (o != nullptr && fdb_on_get) fdb_on_get(&fdb, o);
    return obj_read_obj(o);
}

int obj_exists(const char *path) {
    return fdb_obj_exists(&fdb, path);
}

int obj_delete(const char *path) {
    return fdb_delete_obj(&fdb, path);
}

void *obj_payload(const char *path) {
    obj_rec *rec = obj(path);
    return rec ? rec->payload : nullptr;
}

obj_rec *obj_project(const char *path) {
    const char *project = prj_path(path);
    return project ? obj(std::string(project).c_str()) : nullptr;
}

const char *obj_path(const obj_rec *rec) {
    return rec ? rec->obj->path : nullptr;
}

const char *obj_title(const obj_rec *rec) {
    return rec ? fdb_title(rec->obj->path) : nullptr;
}

const char *obj_name(const obj_rec *rec) {
    return rec ? fdb_name(rec->obj->path) : nullptr;
}

obj_rec *obj_parent(const obj_rec *rec) {
    if (rec == nullptr || rec->obj->parent == nullptr) return nullptr;
    return static_cast<obj_rec *>(rec->obj->parent->user);
}

const char *obj_icon(const obj_rec *rec) {
    if (rec == nullptr) return nullptr;
    if (rec->icon) return rec->icon;
    if (rec->prototype_icon) return rec->prototype_icon;
    const obj_type_rec *t = obj_schema_type(rec->type);
    return t ? t->icon : nullptr;
}

// ---- Documents ----

json_token *obj_doc_json(obj_rec *rec, const char *name) {
    if (rec == nullptr || name == nullptr || name[0] == '\0') return nullptr;
    if (rec->docs) {
        if (auto *tok = static_cast<json_token *>(text_map_get(rec->docs, name))) return tok;
    }
    const char *content = nullptr;
    int64_t size = 0;
    if (fdb_read_doc(&fdb, rec->obj, name, &content, &size) != 0) return nullptr;
    if (content == nullptr || size <= 0 || size > INT32_MAX) return nullptr;
    // The content is the cache's and may be evicted by the next read: the parse owns a copy.
    json_token *tok = json_safe(content, int32_t(size));
    if (tok == nullptr) return nullptr;
    if (rec->docs == nullptr) {
        rec->docs = static_cast<text_map *>(calloc(1, sizeof(text_map)));
        if (rec->docs == nullptr) {
            json_free(tok);
            return nullptr;
        }
        text_map_init(rec->docs, TEXT_MAP_OWN_KEYS);
    }
    if (text_map_set(rec->docs, name, tok) != 0) {
        json_free(tok);
        return nullptr;
    }
    return tok;
}

int obj_doc_check(obj_rec *rec, const char *name) {
    if (rec == nullptr || name == nullptr || name[0] == '\0') return OBJ_DOC_USABLE;
    if (obj_doc_json(rec, name) != nullptr) return OBJ_DOC_USABLE;
    const char *content = nullptr;
    int64_t size = 0;
    // Not among the object's documents (or a name none can have): missing, which is no fault.
    if (fdb_read_doc(&fdb, rec->obj, name, &content, &size) != 0) return OBJ_DOC_USABLE;
    if (content != nullptr && size > 0) return OBJ_DOC_NOT_JSON;
    // The cache keeps no bytes both for an empty file and for one it could not read.
    const char *abs = fdb_abs_path(&fdb, rec->obj->path);
    if (abs == nullptr) return OBJ_DOC_UNREADABLE;
    const std::string file = rec->obj->children != nullptr ? std::string(abs) + "/" + name : abs;
    return file_size(file.c_str()) > 0 ? OBJ_DOC_UNREADABLE : OBJ_DOC_EMPTY;
}

int obj_doc_check_strict(obj_rec *rec, const char *name) {
    if (rec == nullptr || name == nullptr || obj_doc_json(rec, name) == nullptr) {
        return obj_doc_check(rec, name);
    }
    const char *content = nullptr;
    int64_t size = 0;
    if (fdb_read_doc(&fdb, rec->obj, name, &content, &size) != 0) return OBJ_DOC_UNREADABLE;
    // The second look only tells the log which fault it was.
    if (json_strict_unique(content, size)) return OBJ_DOC_USABLE;
    return json_strict_text(content, size) ? OBJ_DOC_KEY_TWICE : OBJ_DOC_NOT_STRICT;
}

const char *obj_doc_fault_text(int fault) {
    switch (fault) {
        case OBJ_DOC_EMPTY:
            return "is empty";
        case OBJ_DOC_UNREADABLE:
            return "cannot be read";
        case OBJ_DOC_NOT_JSON:
            return "does not parse";
        case OBJ_DOC_NOT_STRICT:
            return "is not strict JSON in UTF-8";
        case OBJ_DOC_KEY_TWICE:
            return "holds a key twice in one object";
        default:
            return nullptr;
    }
}

mson *obj_doc_mson(obj_rec *rec, const char *name) {
    const json_token *tok = obj_doc_json(rec, name);
    return tok ? mson_parse_ex(tok) : nullptr;
}

const char **obj_array_texts(const json_token *tok, int32_t *others) {
    if (others != nullptr) *others = 0;
    if (!json_is_array(tok)) return nullptr;
    auto **list = static_cast<const char **>(calloc(size_t(tok->size) + 1, sizeof(char *)));
    if (list == nullptr) return nullptr;
    int32_t n = 0;
    for (const json_token *el = json_first(tok); el != nullptr; el = json_next(el)) {
        if (others != nullptr && !json_is_str(el) && !json_is_null(el)) ++*others;
        if (const char *t = json_toktostr(el)) list[n++] = t;
    }
    return list;
}

int obj_write(obj_rec *rec, const char *name, const char *content, int64_t size) {
    return obj_write_ex(rec, name, content, size, 0);
}

int obj_write_ex(obj_rec *rec, const char *name, const char *content, int64_t size, int flags) {
    if (rec == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    char *instead = nullptr;
    if (obj_on_write != nullptr) {
        if (const int rc = obj_on_write(rec, name, content, size, &instead); rc != 0) {
            free(instead);
            return rc;
        }
        if (instead != nullptr) {
            content = instead;
            size = 0;
        }
    }
    void *old = nullptr;
    if (rec->docs && name && name[0] != '\0' && text_map_remove(rec->docs, name, &old) == 0) {
        keep_stale(rec, static_cast<json_token *>(old));
        // Re-read even when the write fails: the record's texts may point into the dropped copy.
        rec->flags |= OBJ_FLAG_INVALID;
    }
    const int rc = fdb_write_doc_ex(&fdb, rec->obj, name, content, size, flags);
    free(instead);
    return rc;
}

int obj_save(obj_rec *rec) {
    return obj_save_type(rec);
}

int obj_save_type(obj_rec *rec) {
    if (rec == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    const type_ops *ops = ops_of(rec);
    const obj_save_fn save = ops ? op(ops->save) : nullptr;
    return save ? save(rec) : SERVER_ERROR_UNKNOWN_TYPE;
}

void obj_read_type(obj_rec *rec) {
    if (rec == nullptr) return;
    const type_ops *ops = ops_of(rec);
    const obj_read_fn read = ops ? op(ops->read) : nullptr;
    (read ? read : obj_read_type_default)(rec);
}

void obj_read_type_default(obj_rec *rec) {
    if (rec == nullptr) return;
    const char *path = rec->obj->path;
    const json_token *prop = obj_doc_json(rec, "@prop.json");
    rec->icon = json_param_str(prop, "icon");
    rec->id = int32_t(json_param_int(prop, "id"));
    rec->index = int32_t(json_param_int(prop, "index"));
    rec->sort = json_param_str(prop, "sort");
    rec->flags &= uint8_t(~(OBJ_FLAG_INACTIVE | OBJ_FLAG_INVISIBLE | OBJ_FLAG_HIDDEN));
    if (json_param_bool(prop, "inactive")) rec->flags |= OBJ_FLAG_INACTIVE | OBJ_FLAG_HIDDEN;
    if (json_param_bool(prop, "invisible")) rec->flags |= OBJ_FLAG_INVISIBLE | OBJ_FLAG_HIDDEN;

    const bool node = strcmp(rec->type, "node") == 0;
    if (node || strcmp(rec->type, "gateway") == 0) {
        free(rec->prefix);
        char prefix[32];
        const obj_rec *project = obj_project(path);
        snprintf(prefix, sizeof prefix, node ? "P%u_N%u" : "P%u_G%u",
                 project ? uint32_t(project->id) : 0u, uint32_t(rec->id));
        rec->prefix = str_dup(prefix);
    }

    const char *abs = fdb_abs_path(&fdb, path);
    rec->created = abs ? int32_t(file_created(abs)) : 0;

    read_access(rec);
}

const char *obj_other_case_key(const json_token *object, const char *key) {
    for (const json_token *k = json_first(object); k != nullptr; k = json_next(k)) {
        const char *text = json_whole_str(k);
        if (text != nullptr && strcasecmp(text, key) == 0 && strcmp(text, key) != 0) return text;
    }
    return nullptr;
}

const char *obj_read_access_type(obj_acl_rule *rule, const json_token *access, const char *mode) {
    if (rule == nullptr) return nullptr;
    free(rule->groups);
    rule->groups = nullptr;
    rule->deny = 0;
    const json_token *r = json_param_tok(access, mode);
    if (!json_is_object(r)) return "is not an object";
    if (obj_other_case_key(r, "mode") != nullptr || obj_other_case_key(r, "groups") != nullptr) {
        return "has a \"mode\" or \"groups\" in another case";
    }
    const json_token *m = json_param_tok(r, "mode");
    const char *word = json_whole_str(m);
    const bool deny = word != nullptr && strcmp(word, "deny") == 0;
    if (m != nullptr && !deny && (word == nullptr || strcmp(word, "allow") != 0)) {
        return "has a \"mode\" neither \"allow\" nor \"deny\"";
    }
    const json_token *groups = json_param_tok(r, "groups");
    int32_t others = 0;
    const char **list = obj_array_texts(groups, &others);
    if (groups != nullptr && (list == nullptr || others != 0)) {
        free(list);
        return "has \"groups\" that are not an array of texts";
    }
    rule->groups = list;
    rule->deny = deny;
    return nullptr;
}

void obj_free_type(obj_rec *rec) {
    if (rec == nullptr) return;
    const type_ops *ops = rec->payload ? ops_of(rec) : nullptr;
    const obj_free_fn free_step = ops ? op(ops->free_step) : nullptr;
    (free_step ? free_step : obj_free_type_default)(rec);
}

void obj_free_type_default(obj_rec *rec) {
    if (rec == nullptr) return;
    free_text(&rec->prototype_icon);
    free_text(&rec->prefix);
    free_text(&rec->status_var);
    free_text(&rec->interface);
    free_text(&rec->desktop_mimic);
    free_text(&rec->mobile_mimic);
    free_text(&rec->status);
    obj_free_access(rec);
}

void obj_free_access(obj_rec *rec) {
    if (rec == nullptr || rec->access == nullptr) return;
    free_rule(rec->access->view);
    free_rule(rec->access->edit);
    free_rule(rec->access->exec);
    free(rec->access);
    rec->access = nullptr;
}

void *obj_init_payload(obj_rec *rec, uint64_t size) {
    if (rec == nullptr) return nullptr;
    if (rec->payload == nullptr) rec->payload = calloc(1, size);
    return rec->payload;
}

void obj_free_obj(fdb_obj *o) {
    if (o == nullptr || o->user == nullptr) return;
    auto *rec = static_cast<obj_rec *>(o->user);
    obj_free_type(rec);
    // A typed free step need not release the common texts; this one is safe to run twice.
    obj_free_type_default(rec);
    free(rec->payload);
    free_stale(rec);
    if (rec->docs) {
        free_docs(rec->docs);
        free(rec->docs);
    }
    free(rec);
    o->user = nullptr;
}

// ---- Access and holds ----

obj_rec *obj_access(const char *path, uint32_t mode) {
    if (path == nullptr || strncmp(path, "/projects", 9) != 0) return nullptr;
    std::string p = path;
    while (p != "/") {
        obj_rec *rec = obj(p.c_str());
        if (rec == nullptr) return nullptr;
        if ((rec->access && (rec->access->presence & mode)) || strcmp(rec->type, "project") == 0) {
            return rec;
        }
        const char *parent = fdb_parent_path(p.c_str());
        if (parent == nullptr) return nullptr;
        p = parent;
    }
    return nullptr;
}

editor_hold *obj_get_editor_hold(const char *path, const char *login) {
    (void)login;
    if (path == nullptr) return nullptr;
    std::string p = path;
    while (!p.empty() && p != "/projects") {
        if (auto *h = static_cast<editor_hold *>(text_map_get(&holds, p.c_str()))) return h;
        const size_t cut = p.rfind('/');
        p.resize(cut == std::string::npos ? 0 : cut);
    }
    return nullptr;
}

int obj_check_editor_hold(const char *path, const char *login) {
    const editor_hold *h = obj_get_editor_hold(path, login);
    return h == nullptr ||
           (login != nullptr && h->login != nullptr && strcmp(h->login, login) == 0);
}

// ---- Change propagation ----

void obj_mark_inval(fdb_obj *o) {
    if (o && o->user) static_cast<obj_rec *>(o->user)->flags |= OBJ_FLAG_INVALID;
}

void obj_check_need_build(fdb_obj *o) {
    if (o == nullptr) return;
    const char *type = o->user ? static_cast<obj_rec *>(o->user)->type : obj_type(o->path);
    const obj_type_rec *t = obj_schema_type(type);
    if (t == nullptr) return;
    if (!prj_nb && (t->flags & OBJ_TYPE_NEED_BUILD)) {
        save_counter++;
        prj_need_build(1);
    }
    if (!prj_nr && (t->flags & OBJ_TYPE_NEED_REFRESH)) {
        save_counter++;
        prj_need_refresh(1);
    }
}

int obj_create_type(fdb_obj *o) {
    if (o == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    obj_rec *rec = obj_read_obj(o);
    const type_ops *ops = rec ? ops_of(rec) : nullptr;
    const obj_create_fn create = ops ? op(ops->create) : nullptr;
    return create ? create(rec) : 0;
}

char *obj_import(const char *source, const char *folder, const char *name, int force, int *error) {
    return obj_import_with(source, folder, name, force, nullptr, error);
}

struct obj_import_job {
    std::string target;  // the object path
    std::string staged;  // where the tree lies until it comes in
    fdb_scan_job *scan = nullptr;
};

char *obj_import_with(const char *source, const char *folder, const char *name, int force,
                      obj_copy_fn copy, int *error) {
    obj_import_job *job = nullptr;
    char *target = obj_import_begin(source, folder, name, force, copy, &job, error);
    if (job != nullptr) *error = obj_import_end(job, nullptr);
    return target;
}

char *obj_import_begin(const char *source, const char *folder, const char *name, int force,
                       obj_copy_fn copy, obj_import_job **job, int *error) {
    int dummy = 0;
    if (error == nullptr) error = &dummy;
    *job = nullptr;
    if (name == nullptr && source != nullptr) name = fdb_name(source);
    // The name comes from outside: one component, so the copy stays inside the folder.
    if (source == nullptr || name == nullptr || strchr(name, '/') != nullptr) {
        *error = FDB_ERROR_OBJ_PATH;
        return nullptr;
    }
    if (fdb_get_obj(&fdb, folder) == nullptr) {
        *error = FDB_ERROR_OBJ_NOT_FOUND;
        return nullptr;
    }
    // Refused later by the database, the name would leave its copy on disk.
    const char *joined = fdb_children_path(folder, name);
    if (joined == nullptr || fdb_check_obj_path(&fdb, joined) != 0) {
        *error = FDB_ERROR_OBJ_PATH;
        return nullptr;
    }
    std::string target = joined;
    if (force || fdb_path_taken(&fdb, target.c_str())) {
        const char *next = fdb_next_name(&fdb, target.c_str());
        if (next == nullptr) {
            *error = FDB_ERROR_OBJ_PATH;
            return nullptr;
        }
        target = next;
    }
    char *result = str_dup(target.c_str());
    *error = FDB_ERROR_OBJ_TYPE;
    if (obj_type_ex(target.c_str(), 1) == nullptr) return result;
    // The scan's begin would refuse it only after the source was moved into the staging area.
    *error = FDB_ERROR_OBJ_HELD;
    if (fdb_held(&fdb, target.c_str())) return result;
    errno = 0;
    char *made = fdb_stage_new(&fdb, nullptr);
    if (made == nullptr) {
        *error = errno != 0 ? errno : EIO;
        return result;
    }
    const std::string staged = made;
    free(made);
    // The copy makes the staged name anew, as a file or as a tree.
    rmdir(staged.c_str());
    // A file copy answers -1 and leaves the reason in errno, a tree copy answers the errno.
    errno = 0;
    int rc =
        copy != nullptr ? copy(source, staged.c_str()) : file_copy_path(source, staged.c_str(), 0);
    if (rc == -1) rc = errno != 0 ? errno : EIO;
    fdb_scan_job *scan = nullptr;
    if (rc == 0) rc = fdb_scan_begin(&fdb, target.c_str(), staged.c_str(), 0, &scan);
    if (rc != 0) {
        file_remove(staged.c_str());
        *error = rc;
        return result;
    }
    *job = new (std::nothrow) obj_import_job{target, staged, scan};
    *error = *job != nullptr ? 0 : ENOMEM;
    if (*job == nullptr) {
        fdb_scan_cancel(&fdb, scan);
        file_remove(staged.c_str());
    }
    return result;
}

int obj_import_step(obj_import_job *job, uint64_t until) {
    return job != nullptr ? fdb_scan_step(&fdb, job->scan, until) : 0;
}

namespace {

// The staged tree of an import that did not come in: removed now, or handed to the caller.
void leave_staged(const obj_import_job *job, char **left) {
    if (left != nullptr)
        *left = str_dup(job->staged.c_str());
    else
        file_remove(job->staged.c_str());
}

}  // namespace

int obj_import_end(obj_import_job *job, char **left) {
    if (left != nullptr) *left = nullptr;
    if (job == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    const int rc = fdb_scan_commit(&fdb, job->scan);
    if (rc != 0) {
        leave_staged(job, left);
    } else if (fdb_obj *top = fdb_get_obj(&fdb, job->target.c_str())) {
        // The creation steps raised need-build slice by slice; a build between two slices
        // lowered it without this tree.
        if (!prj_nb || !prj_nr) {
            obj_check_need_build(top);
            vec below;
            vec_init(&below, sizeof(fdb_obj *), 0);
            fdb_scan_children(&below, top);
            for (int32_t i = 0; i < below.count; i++)
                obj_check_need_build(reinterpret_cast<fdb_obj **>(below.data)[i]);
            vec_free(&below);
        }
    }
    delete job;
    return rc;
}

void obj_import_cancel(obj_import_job *job, char **left) {
    if (left != nullptr) *left = nullptr;
    if (job == nullptr) return;
    fdb_scan_cancel(&fdb, job->scan);
    leave_staged(job, left);
    delete job;
}

// ---- Hook handlers ----

int obj_on_fdb_scan(fdb_store *, const char *path, int) {
    return strcmp(path, "/") == 0 || strncmp(path, "/projects", 9) == 0 ||
           strncmp(path, "/users", 6) == 0;
}

void obj_on_fdb_created(fdb_store *, fdb_obj *o) {
    obj_fill_type(o);
    obj_create_type(o);
    obj_check_need_build(o);
    tell_access(o->path);
}

void obj_on_fdb_get(fdb_store *, fdb_obj *o) {
    obj_read_obj(o);
}

void obj_on_fdb_write_doc(fdb_store *, fdb_obj *o, const char *name) {
    obj_mark_inval(o);
    obj_check_need_build(o);
    // The rules themselves (also their deletion, after which the document is gone from the set)
    // or any document of a group; the other documents of an object with rules change none.
    const bool rules = name != nullptr && strcmp(name, kAccessDoc) == 0;
    if (rules || is_group(type_of(o))) tell_access(o->path);
}

void obj_on_fdb_move(fdb_store *, fdb_obj *o, const char *new_path) {
    const char *type = type_of(o);
    moved_types[new_path] = type != nullptr ? type : "";
    if (!move_to.empty()) return;
    move_from = o->path;
    move_to = new_path;
}

namespace {

bool is_node_type(const char *type) {
    return type != nullptr && (strcmp(type, "node") == 0 || strcmp(type, "gateway") == 0);
}

// A move that changes what an object is (its type, from its new path: a group or a folder moved
// to a ".node" in a "nodes" folder) makes it the new type at once, as a creation of that type
// does: its record is read again as the new type and the type's creation step runs (a project's,
// node's or gateway's next id). Were the record to keep its old type until the next start, the
// start would find a node holding whatever "id" a client wrote while no id keeper guarded it.
void retype(fdb_obj *o, const char *now) {
    obj_rec *rec = obj_read_obj(o);
    if (rec == nullptr) return;
    if (rec->type == nullptr || strcmp(rec->type, now) != 0) {
        obj_free_type(rec);
        obj_free_type_default(rec);
        free(rec->payload);
        rec->payload = nullptr;
        rec->type = now;
        rec->flags |= OBJ_FLAG_INVALID;
    }
    obj_create_type(o);
    obj_check_need_build(o);
}

// What the move made of one of its objects, once the whole subtree has its new paths, the top
// first, so that each is typed under its parent's new type. A node or gateway that lands in
// another project (not with its whole project) takes the next id there, as ids are unique within
// a project only; a renamed one keeps its id.
void settle_moved(const moved_obj &m, const std::string &from) {
    fdb_obj *o = m.obj;
    const char *now = obj_path_type(m.path.c_str(), 0);
    if (now == nullptr) return;
    if (m.type != now) {
        retype(o, now);
        return;
    }
    if (!is_node_type(now)) return;
    const char *before = prj_path(m.old_path.c_str());
    const std::string old_project = before ? before : "";
    const char *in = prj_path(m.path.c_str());
    const bool project_moves = !from.empty() && str_is_subpath(from.c_str(), old_project.c_str());
    if (in != nullptr && old_project != in && !project_moves) obj_create_type(o);
}

}  // namespace

// Reference upkeep in other documents (obj_on_sync, with the old path and the old type) runs
// once the top object of the move has its new path and every object is what its new path makes
// it: until then the documents of the subtree that are yet to be re-pathed are known at paths
// that no longer exist on disk.
void obj_on_fdb_moved(fdb_store *, fdb_obj *o, const char *old_path) {
    obj_mark_inval(o);
    const auto was_at = moved_types.find(o->path);
    const std::string was = was_at != moved_types.end() ? was_at->second : str_val(type_of(o));
    if (was_at != moved_types.end()) moved_types.erase(was_at);
    if (!was.empty()) moved_objs.push_back({was, o->path, old_path, o});
    obj_check_need_build(o);
    tell_access(o->path);
    if (move_to != o->path) return;
    // Taken before the upkeep runs, which may move nothing but may write through the hooks.
    const std::vector<moved_obj> done = std::move(moved_objs);
    const std::string from = move_from;
    moved_objs.clear();
    moved_types.clear();
    move_from.clear();
    move_to.clear();
    // The deepest came first.
    for (auto m = done.rbegin(); m != done.rend(); ++m) settle_moved(*m, from);
    if (obj_on_sync == nullptr) return;
    for (const moved_obj &m : done) obj_on_sync(m.type.c_str(), m.path.c_str(), m.old_path.c_str());
}

void obj_on_fdb_deleted(fdb_store *, fdb_obj *o) {
    obj_mark_inval(o);
    const char *type = type_of(o);
    if (obj_on_sync != nullptr && type != nullptr) {
        const std::string path = o->path;
        obj_on_sync(type, path.c_str(), nullptr);
    }
    obj_check_need_build(o);
    tell_access(o->path);
}

void obj_on_fdb_free(fdb_store *, fdb_obj *o) {
    obj_free_obj(o);
}

void obj_on_fdb_copied(fdb_store *, fdb_obj *o, fdb_obj *) {
    obj_fill_type(o);
    obj_create_type(o);
    tell_access(o->path);
}

void obj_on_fdb_committed(fdb_store *, const char *path) {
    tell_access(path);
}

void obj_on_fdb_discard(fdb_store *, const char *staged) {
    purge_path(staged);
}
