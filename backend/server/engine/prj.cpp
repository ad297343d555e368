// Projects: the typed records, ids, the need-build flag and its announcement, counts, derived
// display fields and the path functions.
#include "prj.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acs.h"
#include "drv.h"
#include "err.h"
#include "errors.h"
#include "init.h"
#include "json.h"
#include "ns_rpc.h"
#include "obj.h"
#include "prj_internal.h"
#include "str.h"
#include "user.h"
#include "var_data.h"

uint64_t prj_max_project_id = 0;
jstr prj_temp_str = {};

namespace {

constexpr const char *kProp = "@prop.json";
constexpr const char *kAccess = "@access.json";
constexpr const char *kContent = "@content.json";
constexpr size_t kRootLen = sizeof("/projects/") - 1;

bool type_is(const obj_rec *rec, const char *type) {
    return rec != nullptr && rec->type != nullptr && strcmp(rec->type, type) == 0;
}

bool is_node_type(const obj_rec *rec) {
    return type_is(rec, "node") || type_is(rec, "gateway");
}

// A number of a document: 64-bit, true counting 1, "0x" read as hexadecimal.
uint64_t doc_u64(const json_token *doc, const char *key) {
    return uint64_t(json_param_int(doc, key));
}

void set_text(char **slot, const char *text) {
    free(*slot);
    *slot = text != nullptr ? str_dup(text) : nullptr;
}

void clear_text(char **slot) {
    free(*slot);
    *slot = nullptr;
}

// The record of a project section's object: "<project>/<section>/<rest>"; null when any piece is
// missing or the path names no object.
obj_rec *section_obj(const char *project, const char *section, const char *rest) {
    if (project == nullptr || rest == nullptr) return nullptr;
    const std::string path = std::string(project) + "/" + section + "/" + rest;
    return obj(path.c_str());
}

// The records of the objects of one of the types at any depth below a folder object, looked up
// (and so re-read) one by one. Collected first, since a lookup may write documents.
std::vector<obj_rec *> records_below(const char *folder, bool (*want)(const obj_rec *)) {
    std::vector<obj_rec *> out;
    obj_rec *top = obj(folder);
    if (top == nullptr) return out;
    vec all;
    vec_init(&all, sizeof(fdb_obj *), 16);
    fdb_scan_children(&all, top->obj);
    std::vector<std::string> paths;
    for (int32_t i = 0; i < all.count; i++) {
        paths.emplace_back(reinterpret_cast<fdb_obj **>(all.data)[i]->path);
    }
    vec_free(&all);
    for (const std::string &p : paths) {
        obj_rec *rec = obj(p.c_str());
        if (want(rec)) out.push_back(rec);
    }
    return out;
}

// The paths of the projects directly below "/projects".
std::vector<std::string> project_paths() {
    std::vector<std::string> out;
    obj_rec *root = obj("/projects");
    if (root == nullptr || root->obj->children == nullptr) return out;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(root->obj->children, &pos)) {
        out.emplace_back(static_cast<fdb_obj *>(it->value)->path);
    }
    return out;
}

prj_info *project_of(const char *path) {
    obj_rec *rec = obj(path);
    return type_is(rec, "project") ? static_cast<prj_info *>(rec->payload) : nullptr;
}

// The text of a project's, node's or gateway's "@prop.json" with the id put in (0: taken out),
// the rest as given (json_set_member): new memory in *out, or null where the text holds it as
// the server writes it already, one "id" member alone in its shortest decimal form. 0, or 5045
// for a text that does not parse, is no object, or holds a NUL byte (the object layer writes the
// new text up to its NUL).
int put_id(const char *content, int64_t len, uint64_t id, char **out) {
    *out = nullptr;
    if (len > INT32_MAX || memchr(content, 0, size_t(len)) != nullptr)
        return SERVER_ERROR_INVALID_FORMAT;
    const std::string text = std::to_string(id);
    int32_t n = 0;
    char *put = json_set_member(content, int32_t(len), "id", id != 0 ? text.c_str() : nullptr, &n);
    if (put == nullptr) return SERVER_ERROR_INVALID_FORMAT;
    if (n == len && memcmp(put, content, size_t(len)) == 0) {
        free(put);
        return 0;
    }
    *out = put;
    return 0;
}

// Writes the payload's id into the record's "@prop.json", every other byte as stored; flags as
// obj_write_ex. The stored text is copied first: the cache's may go with the write.
int write_id(obj_rec *rec, uint64_t id, int flags) {
    const char *content = nullptr;
    int64_t size = 0;
    std::string stored;
    if (fdb_read_doc(&fdb, rec->obj, kProp, &content, &size) == 0 && content != nullptr)
        stored.assign(content, size_t(std::max<int64_t>(size, 0)));
    if (stored.empty()) stored = "{}";
    char *text = nullptr;
    if (const int rc = put_id(stored.data(), int64_t(stored.size()), id, &text); rc != 0) return rc;
    const int rc = obj_write_ex(rec, kProp, text != nullptr ? text : stored.c_str(), 0, flags);
    free(text);
    return rc;
}

int assign_project_id(prj_info *prj, int flags);
int assign_node_id(prj_node_info *node, int flags);

void log_failure(const char *what, const obj_rec *rec, int rc) {
    obj_log(0, "error: %s of %s not written: %d %s", what, rec ? obj_path(rec) : "(none)", rc,
            errstr(rc));
}

// Id upkeep writes "@prop.json" whole. One whose bytes are there but cannot be read as a JSON
// object would lose them all (and the object's variables their names with its id): it is left
// for a person to mend, and no id is taken. An empty one has nothing to lose.
int refuse_damaged_prop(const char *what, obj_rec *rec) {
    const json_token *doc = obj_doc_json(rec, kProp);
    const int fault = doc == nullptr ? obj_doc_check(rec, kProp) : OBJ_DOC_USABLE;
    const char *why = fault != OBJ_DOC_EMPTY ? obj_doc_fault_text(fault) : nullptr;
    if (doc != nullptr && !json_is_object(doc)) why = "is not an object";
    if (why == nullptr) return 0;
    obj_log(0, "error: %s of %s not written: %s/%s %s", what, obj_path(rec), obj_path(rec), kProp,
            why);
    return SERVER_ERROR_INVALID_FORMAT;
}

// The nodes and gateways at any depth below the project's "nodes" folder.
std::vector<obj_rec *> nodes_of(const std::string &project) {
    return records_below((project + "/nodes").c_str(), is_node_type);
}

// What the loaded variable table names: its node rows by path and prefix, the projects that
// hold them by path and id, and the largest ids its prefixes ("P<project>_N<node>", "_G" for a
// gateway) carry. Until the next build those ids still name these variables: a node or project
// given one of them again would take them.
struct table_names {
    std::set<std::pair<std::string, std::string>> rows;   // (node path, prefix)
    std::set<std::pair<std::string, uint64_t>> projects;  // (project path, project id)
    uint64_t max_project = 0;
    std::map<uint64_t, uint64_t> max_node;  // project id -> its largest node id named
};

// The project and node ids of a prefix; false for a name of any other form.
bool prefix_ids(const char *name, uint64_t *project, uint64_t *node) {
    if (name == nullptr || name[0] != 'P' || !isdigit(uint8_t(name[1]))) return false;
    char *end = nullptr;
    errno = 0;
    *project = strtoull(name + 1, &end, 10);
    if (end[0] != '_' || (end[1] != 'N' && end[1] != 'G') || !isdigit(uint8_t(end[2])))
        return false;
    *node = strtoull(end + 2, &end, 10);
    return *end == '\0' && errno == 0;
}

table_names loaded_names() {
    table_names out;
    for (int32_t i = 0; i < drv_nodes_count; i++) {
        const node_data *n = var_get_node(i);
        uint64_t project = 0, node = 0;
        if (n == nullptr || n->path == nullptr || !prefix_ids(n->name, &project, &node)) continue;
        out.rows.emplace(n->path, n->name);
        if (const char *in = prj_path(n->path)) out.projects.emplace(in, project);
        out.max_project = std::max(out.max_project, project);
        uint64_t &most = out.max_node[project];
        most = std::max(most, node);
    }
    return out;
}

// Whether the table names the node at its path by the prefix it has now.
bool named_node(const table_names &named, const obj_rec *rec) {
    return rec->prefix != nullptr && named.rows.count({obj_path(rec), rec->prefix}) != 0;
}

uint64_t named_max_node(const table_names &named, uint64_t project_id) {
    const auto at = named.max_node.find(project_id);
    return at != named.max_node.end() ? at->second : 0;
}

// Objects in the order in which they keep an id they share: first those the loaded table names
// by it (their variables are theirs), then path order. Each object is looked up in the table once,
// not at each of the sort's comparisons: a look-up copies its path, and a start or a restore
// sorts all the nodes of a project in one turn of the loop.
template <class Named>
void keeping_order(std::vector<obj_rec *> *objects, Named named) {
    std::vector<std::pair<bool, obj_rec *>> keyed;
    keyed.reserve(objects->size());
    for (obj_rec *o : *objects) keyed.emplace_back(named(o), o);
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        if (a.first != b.first) return a.first;
        return strcmp(obj_path(a.second), obj_path(b.second)) < 0;
    });
    for (size_t i = 0; i < keyed.size(); i++) (*objects)[i] = keyed[i].second;
}

// A node id is one node's within its project: its variables are named by it and follow it
// (var_bind_node). A project that holds one twice (written by hand, or by a client before the
// ids were the server's alone) keeps it on the node that the loaded table names at its path by
// it, or, where the table names neither, on the earlier in path order; the other takes the
// project's next id. Nodes and gateways count together, as their ids come from one counter. 0,
// or the first failed write.
int renumber_repeats(const std::string &project, const std::vector<obj_rec *> &nodes,
                     const table_names &named) {
    std::vector<obj_rec *> order = nodes;
    keeping_order(&order, [&](const obj_rec *n) { return named_node(named, n); });
    std::map<uint64_t, std::string> holders;
    int rc = 0;
    for (obj_rec *n : order) {
        auto *node = static_cast<prj_node_info *>(n->payload);
        if (node == nullptr || node->id == 0) continue;
        const auto [at, first] = holders.emplace(node->id, obj_path(n));
        if (first) continue;
        const uint64_t kept = node->id;
        const int nrc = prj_assign_node_id(node);
        obj_log(0, "project %s: node id %ju of %s is %s's, given %ju", project.c_str(),
                uintmax_t(kept), obj_path(n), at->second.c_str(), uintmax_t(node->id));
        if (rc == 0) rc = nrc;
    }
    return rc;
}

// A project whose id changed: its nodes' prefixes are read again with the new one.
void reprefix_nodes(const std::string &project) {
    for (obj_rec *n : nodes_of(project)) n->flags |= OBJ_FLAG_INVALID;
}

// A project id is one project's: its variables are named by it. At a start, of two projects that
// hold one id the one the loaded table names by it keeps it (path order where it names neither),
// and the other takes the next, with a log line.
void renumber_repeated_projects(const std::vector<std::string> &paths, const table_names &named) {
    std::vector<obj_rec *> order;
    for (const std::string &path : paths) {
        if (prj_info *p = project_of(path.c_str()); p != nullptr && p->id != 0)
            order.push_back(p->obj);
    }
    keeping_order(&order, [&](const obj_rec *r) {
        const auto *p = static_cast<const prj_info *>(r->payload);
        return named.projects.count({obj_path(r), p->id}) != 0;
    });
    std::map<uint64_t, std::string> holders;
    for (obj_rec *r : order) {
        auto *p = static_cast<prj_info *>(r->payload);
        const auto [at, first] = holders.emplace(p->id, obj_path(r));
        if (first) continue;
        const uint64_t kept = p->id;
        const std::string path = obj_path(r);
        prj_assign_project_id(p);
        obj_log(0, "project %s: id %ju is %s's, given %ju", path.c_str(), uintmax_t(kept),
                at->second.c_str(), uintmax_t(p->id));
        reprefix_nodes(path);
    }
}

// A project without access rules gets those of a new project; only a missing document is
// written: a copied or restored project keeps the rules it came with.
int write_missing_access(obj_rec *rec) {
    const text_map *docs = rec->obj->docs;
    if (docs != nullptr && text_map_get(docs, kAccess) != nullptr) return 0;
    const int rc = obj_write(rec, kAccess, R"({"view":{"mode":"deny"}})", 0);
    if (rc != 0) log_failure("access rules", rec, rc);
    return rc;
}

}  // namespace

// ---- Life cycle ----

void prj_init_hooks() {
    obj_on_read_projects = prj_read_projects;
    obj_on_save_projects = prj_save_projects;
    obj_on_read_project = prj_read_project;
    obj_on_free_project = prj_free_project;
    obj_on_read_node = prj_read_node;
    obj_on_free_node = prj_free_node;
    obj_on_read_screen = prj_read_screen;
    obj_on_read_schedule = prj_read_schedule;
    obj_on_create_project = prj_create_project;
    obj_on_create_node = prj_create_node;
    obj_on_write = prj_keep_id;
    prj_on_need_build = prj_need_build_set;
}

void prj_init() {
    jstr_free(&prj_temp_str);
    jstr_init(&prj_temp_str, 1024);
    prj_ids_open();
    const table_names named = loaded_names();
    prj_max_project_id = std::max(named.max_project, prj_ids_projects());
    const std::vector<std::string> projects = project_paths();
    // First the largest ids given before, present or named by the loaded table, so that every id
    // given below follows them.
    for (const std::string &path : projects) {
        prj_info *p = project_of(path.c_str());
        if (p == nullptr) continue;
        if (p->id > prj_max_project_id) prj_max_project_id = p->id;
        p->max_node_id = std::max(named_max_node(named, p->id), prj_ids_nodes(p->id));
        for (obj_rec *n : nodes_of(path)) {
            const auto *node = static_cast<prj_node_info *>(n->payload);
            if (node != nullptr && node->id > p->max_node_id) p->max_node_id = node->id;
        }
        prj_ids_seen_node(p->id, p->max_node_id);
    }
    for (const auto &[project, node] : named.max_node) prj_ids_seen_node(project, node);
    prj_ids_seen_project(prj_max_project_id);
    prj_ids_keep();
    renumber_repeated_projects(projects, named);
    for (const std::string &path : projects) {
        prj_info *p = project_of(path.c_str());
        if (p == nullptr) continue;
        if (p->id == 0) {
            prj_assign_project_id(p);
            reprefix_nodes(path);
        }
        const std::vector<obj_rec *> nodes = nodes_of(path);
        for (obj_rec *n : nodes) {
            auto *node = static_cast<prj_node_info *>(n->payload);
            if (node != nullptr && node->id == 0) prj_assign_node_id(node);
        }
        renumber_repeats(path, nodes, named);
    }
    obj_rec *root = obj("/projects");
    if (type_is(root, "projects") && root->payload != nullptr) {
        prj_nb = static_cast<prj_root_info *>(root->payload)->need_build;
    }
}

void prj_free() {
    prj_ids_close();
    jstr_free(&prj_temp_str);
}

// ---- Readers ----

void prj_read_projects(obj_rec *rec) {
    obj_read_type_default(rec);
    auto *root = static_cast<prj_root_info *>(obj_init_payload(rec, sizeof(prj_root_info)));
    if (root == nullptr) return;
    root->obj = rec;
    root->need_build = json_param_int(obj_doc_json(rec, kProp), "need_build") != 0;
}

void prj_read_project(obj_rec *rec) {
    obj_read_type_default(rec);
    auto *p = static_cast<prj_info *>(obj_init_payload(rec, sizeof(prj_info)));
    if (p == nullptr) return;
    const json_token *prop = obj_doc_json(rec, kProp);
    p->obj = rec;
    p->id = doc_u64(prop, "id");
    struct sound_key {
        const char *key;
        uint8_t bit;
    };
    static const sound_key keys[] = {
        {"alarm_sound_alarm", PRJ_SOUND_ALARM},
        {"alarm_sound_fault", PRJ_SOUND_FAULT},
        {"alarm_sound_warning", PRJ_SOUND_WARNING},
        {"alarm_sound_notice", PRJ_SOUND_NOTICE},
    };
    p->sound = 0;
    for (const sound_key &k : keys) {
        if (json_param_int_def(prop, k.key, 1) & 1) p->sound |= k.bit;
    }
    prj_read_stat(p);
}

void prj_read_node(obj_rec *rec) {
    obj_read_type_default(rec);
    auto *n = static_cast<prj_node_info *>(obj_init_payload(rec, sizeof(prj_node_info)));
    if (n == nullptr) return;
    const json_token *prop = obj_doc_json(rec, kProp);
    n->obj = rec;
    n->id = doc_u64(prop, "id");
    n->mac = json_param_str(prop, "mac");
    n->prototype = json_param_str(prop, "prototype");
    n->inactive = json_param_bool(prop, "inactive");
    prj_read_node_prototype_data(rec);
}

void prj_read_screen(obj_rec *rec) {
    obj_read_type_default(rec);
    auto *s = static_cast<prj_screen_info *>(obj_init_payload(rec, sizeof(prj_screen_info)));
    if (s == nullptr) return;
    const json_token *prop = obj_doc_json(rec, kProp);
    s->obj = rec;
    s->desktop_mimic = json_param_str(prop, "desktop_mimic");
    s->mobile_mimic = json_param_str(prop, "mobile_mimic");
    prj_read_screen_mimic_data(rec);
}

void prj_read_schedule(obj_rec *rec) {
    obj_read_type_default(rec);
    const json_token *content = obj_doc_json(rec, kContent);
    const char *format = json_param_str_def(content, "format", "simple");
    const bool universal = format != nullptr && strcmp(format, "universal") == 0;
    set_text(&rec->interface,
             universal ? "#interface/universal_schedule" : "#interface/simple_schedule");
    rec->icon = universal ? "/images/universal_schedule.svg" : "/images/simple_schedule.svg";
    set_text(&rec->status, json_param_int(content, "enabled") != 0 ? "enabled" : "disabled");
}

void prj_free_project(obj_rec *rec) {
    obj_free_type_default(rec);
}

void prj_free_node(obj_rec *rec) {
    obj_free_type_default(rec);
}

int prj_save_projects(obj_rec *rec) {
    if (rec == nullptr || rec->payload == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    const auto *root = static_cast<const prj_root_info *>(rec->payload);
    return obj_write(rec, kProp,
                     root->need_build ? R"({"need_build":true})" : R"({"need_build":false})", 0);
}

// ---- Creation and ids ----

// The id of an object just made, copied or moved in is written without waiting for the disk:
// the object itself came without a sync (a folder made, a tree copied or renamed), so a sync of
// its id would buy nothing, and an import of a thousand nodes would wait for two thousand.
int prj_create_project(obj_rec *rec) {
    auto *p = type_is(rec, "project") ? static_cast<prj_info *>(rec->payload) : nullptr;
    if (p == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    const int rc = assign_project_id(p, FDB_WRITE_UNSYNCED);
    const int wrc = write_missing_access(rec);
    return rc != 0 ? rc : wrc;
}

int prj_create_node(obj_rec *rec) {
    if (!is_node_type(rec) || rec->payload == nullptr) return 0;
    return assign_node_id(static_cast<prj_node_info *>(rec->payload), FDB_WRITE_UNSYNCED);
}

int prj_assign_project_id(prj_info *prj) {
    return assign_project_id(prj, 0);
}

int prj_assign_node_id(prj_node_info *node) {
    return assign_node_id(node, 0);
}

namespace {

int assign_project_id(prj_info *prj, int flags) {
    if (prj == nullptr || prj->obj == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    if (int rc = refuse_damaged_prop("project id", prj->obj); rc != 0) return rc;
    const uint64_t id = prj_max_project_id + 1;
    if (const int rc = prj_ids_give_project(id); rc != 0) {
        log_failure("project id", prj->obj, rc);
        return rc;
    }
    prj_max_project_id = id;
    // The nodes of a copy take their ids before their project does (the deepest first): they
    // count under this id from now on.
    if (const int rc = prj_ids_give_node(id, prj->max_node_id); rc != 0) {
        log_failure("project id", prj->obj, rc);
        return rc;
    }
    const uint64_t old = prj->id;
    prj->id = id;
    const int rc = write_id(prj->obj, id, flags);
    if (rc != 0) {
        prj->id = old;
        log_failure("project id", prj->obj, rc);
    }
    return rc;
}

int assign_node_id(prj_node_info *node, int flags) {
    if (node == nullptr || node->obj == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    obj_rec *project = obj_project(obj_path(node->obj));
    auto *p = type_is(project, "project") ? static_cast<prj_info *>(project->payload) : nullptr;
    if (p == nullptr) {
        log_failure("node id", node->obj, FDB_ERROR_OBJ_NOT_FOUND);
        return FDB_ERROR_OBJ_NOT_FOUND;
    }
    if (int rc = refuse_damaged_prop("node id", node->obj); rc != 0) return rc;
    // A project record made anew (a restore's exchange) counts from the ids given under its id.
    p->max_node_id = std::max(p->max_node_id, prj_ids_nodes(p->id));
    const uint64_t id = p->max_node_id + 1;
    if (const int rc = prj_ids_give_node(p->id, id); rc != 0) {
        log_failure("node id", node->obj, rc);
        return rc;
    }
    p->max_node_id = id;
    const uint64_t old = node->id;
    node->id = id;
    const int rc = write_id(node->obj, id, flags);
    if (rc != 0) {
        node->id = old;
        log_failure("node id", node->obj, rc);
    }
    return rc;
}

}  // namespace

int prj_restored(const char *project_path) {
    prj_info *p = project_path != nullptr ? project_of(project_path) : nullptr;
    if (p == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    const std::string self = project_path;
    std::string holder;
    for (const std::string &other : project_paths()) {
        const prj_info *o = other != self ? project_of(other.c_str()) : nullptr;
        if (o != nullptr && p->id != 0 && o->id == p->id) holder = other;
    }
    int rc = 0;
    const uint64_t kept = p->id;
    if (p->id == 0 || !holder.empty()) {
        rc = prj_assign_project_id(p);
        if (!holder.empty())
            obj_log(0, "project %s: id %ju is %s's, given %ju", self.c_str(), uintmax_t(kept),
                    holder.c_str(), uintmax_t(p->id));
    } else if (p->id > prj_max_project_id) {
        prj_max_project_id = p->id;
        prj_ids_seen_project(p->id);
    }
    const table_names named = loaded_names();
    const std::vector<obj_rec *> nodes = nodes_of(self);
    // The ids given in the project before it was replaced count too: the nodes that went with
    // it are not given theirs again.
    p->max_node_id = std::max(named_max_node(named, p->id), prj_ids_nodes(p->id));
    for (obj_rec *n : nodes) {
        // Read before the project's id changed, a node would keep the old prefix.
        if (p->id != kept) n->flags |= OBJ_FLAG_INVALID;
        const auto *node = static_cast<const prj_node_info *>(n->payload);
        if (node != nullptr && node->id > p->max_node_id) p->max_node_id = node->id;
    }
    prj_ids_seen_node(p->id, p->max_node_id);
    if (const int krc = prj_ids_keep(); rc == 0) rc = krc;
    for (obj_rec *n : nodes) {
        auto *node = static_cast<prj_node_info *>(n->payload);
        if (node == nullptr || node->id != 0) continue;
        const int nrc = prj_assign_node_id(node);
        if (rc == 0) rc = nrc;
    }
    if (const int nrc = renumber_repeats(self, nodes, named); rc == 0) rc = nrc;
    const int arc = write_missing_access(p->obj);
    return rc != 0 ? rc : arc;
}

namespace {

// The id the record holds as its type's: 1 for a project, node or gateway with a payload.
bool own_id(const obj_rec *rec, uint64_t *id) {
    if (rec == nullptr || rec->payload == nullptr) return false;
    if (type_is(rec, "project")) {
        *id = static_cast<const prj_info *>(rec->payload)->id;
        return true;
    }
    if (!is_node_type(rec)) return false;
    *id = static_cast<const prj_node_info *>(rec->payload)->id;
    return true;
}

}  // namespace

// Read by the same reader as the record's, the document must give the record's id: the variables
// of a node are bound to the node by it, and a node given another's id would take the other's
// variables and the decisions on them. Only the id changes: the rest of the document is the
// writer's, kept as written.
int prj_keep_id(obj_rec *rec, const char *name, const char *content, int64_t size, char **instead) {
    *instead = nullptr;
    uint64_t id = 0;
    if (name == nullptr || strcmp(name, kProp) != 0 || !own_id(rec, &id)) return 0;
    const int64_t len = content == nullptr ? 0 : size > 0 ? size : int64_t(strlen(content));
    if (len == 0) return id != 0 ? put_id("{}", 2, id, instead) : 0;
    const int rc = put_id(content, len, id, instead);
    if (rc == 0 || id != 0) return rc;
    // Read as no object, the text gives an object that has no id none: it goes as given.
    json_token *doc = json_safe(content, int32_t(std::min<int64_t>(len, INT32_MAX)));
    const bool object = json_is_object(doc);
    json_free(doc);
    return object ? rc : 0;
}

// ---- Need-build flag ----

int prj_need_build_set(int flag) {
    obj_rec *rec = obj("/projects");
    auto *root = type_is(rec, "projects") ? static_cast<prj_root_info *>(rec->payload) : nullptr;
    if (root == nullptr) {
        prj_nb = flag != 0;
        return FDB_ERROR_OBJ_NOT_FOUND;
    }
    const uint8_t want = flag != 0;
    if (root->need_build == want) return 0;
    const uint8_t old = root->need_build;
    root->need_build = want;
    prj_nb = want;
    const int rc = prj_save_projects(rec);
    if (rc != 0) {
        // The document keeps the old flag, and so do the record and the copy: the next change
        // of a building type raises it again.
        root->need_build = old;
        prj_nb = old;
        log_failure("need-build flag", rec, rc);
        return rc;
    }
    prj_need_build_update(nullptr);
    return 0;
}

void prj_need_build_update(const user_record *user) {
    jstr *w = &prj_temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    jstr_akey_astr(w, "action", 0, "need_build", 0);
    jstr_akey_bool(w, "need_build", 0, prj_nb != 0);
    jstr_cls_obj(w);
    int count = 0;
    ns_rpc_subscription **subs = ns_rpc_get_subscriptions(0, "builder", nullptr, &count);
    for (int i = 0; i < count; i++) {
        const user_record *u = acs_user_of_connection(subs[i]->rpc);
        if (u == nullptr) continue;
        if (user != nullptr &&
            (u->login == nullptr || user->login == nullptr || strcmp(u->login, user->login) != 0)) {
            continue;
        }
        ns_rpc_subscription_data(subs[i], nullptr, w->buf, int32_t(w->len));
    }
    free(subs);
}

// ---- Counts and derived display fields ----

void prj_read_stat(prj_info *prj) {
    if (prj == nullptr) return;
    prj->stat_nodes = prj->stat_vars = prj->stat_virt_vars = prj->stat_phis_vars = 0;
    for (int32_t i = 0; i < drv_nodes_count; i++) {
        const node_data *n = var_get_node(i);
        if (n == nullptr) break;
        if (uint32_t(n->project_id) != uint32_t(prj->id)) continue;
        prj->stat_nodes++;
        prj->stat_vars += uint32_t(n->vars_count);
        prj->stat_virt_vars += uint32_t(n->virt_count);
        prj->stat_phis_vars += uint32_t(n->phys_count);
    }
}

void prj_update_stat() {
    for (const std::string &path : project_paths()) prj_read_stat(project_of(path.c_str()));
}

void prj_read_node_prototype_data(obj_rec *rec) {
    if (!is_node_type(rec)) return;
    clear_text(&rec->status_var);
    clear_text(&rec->interface);
    clear_text(&rec->desktop_mimic);
    clear_text(&rec->mobile_mimic);
    // Derived from the prototype as well: a node whose prototype lost its icon must not keep it.
    clear_text(&rec->prototype_icon);
    const auto *n = static_cast<const prj_node_info *>(rec->payload);
    if (n == nullptr || n->prototype == nullptr) return;
    const char *project = prj_path(obj_path(rec));
    if (project == nullptr) return;
    obj_rec *proto = section_obj(std::string(project).c_str(), "prototypes", n->prototype);
    const json_token *prop = obj_doc_json(proto, kProp);
    if (prop == nullptr) return;
    if (const char *status = json_param_str(prop, "status_var")) {
        const std::string name = std::string(rec->prefix ? rec->prefix : "") + "_" + status;
        set_text(&rec->status_var, name.c_str());
    }
    if (rec->icon == nullptr) set_text(&rec->prototype_icon, json_param_str(prop, "icon"));
    const char *interface = json_param_str(prop, "interface");
    if (interface != nullptr && strcmp(interface, "mimic") == 0) {
        set_text(&rec->interface, "#interface/screen");
        set_text(&rec->desktop_mimic, json_param_str(prop, "desktop_mimic"));
        set_text(&rec->mobile_mimic, json_param_str(prop, "mobile_mimic"));
    }
}

void prj_read_screen_mimic_data(obj_rec *rec) {
    if (rec == nullptr) return;
    clear_text(&rec->status_var);
    const auto *s =
        type_is(rec, "screen") ? static_cast<const prj_screen_info *>(rec->payload) : nullptr;
    if (s == nullptr) return;
    const char *mimic = s->desktop_mimic ? s->desktop_mimic : s->mobile_mimic;
    const char *in_project = prj_path(obj_path(rec));
    if (mimic == nullptr || in_project == nullptr) return;
    const std::string project = in_project;
    const json_token *mimic_prop =
        obj_doc_json(section_obj(project.c_str(), "mimics", mimic), kProp);
    const char *status_node = json_param_str(mimic_prop, "status_node");
    const char *status_var = json_param_str(mimic_prop, "status_var");
    if (status_node == nullptr || status_var == nullptr) return;
    const json_token *prop = obj_doc_json(rec, kProp);
    if (!json_is_object(prop)) return;
    const std::string want = std::string("param_object_") + status_node;
    const char *node_path = json_param_str(prop, want.c_str());
    if (node_path == nullptr) return;
    const std::string path = project + "/nodes/" + node_path;
    const auto *node = static_cast<const node_data *>(text_map_get(&var_node_paths, path.c_str()));
    if (node == nullptr || node->name == nullptr) return;
    const std::string name = std::string(node->name, size_t(node->name_len)) + "_" + status_var;
    set_text(&rec->status_var, name.c_str());
}

void prj_update_objects_data() {
    for (const std::string &path : project_paths()) {
        prj_info *p = project_of(path.c_str());
        if (p == nullptr) continue;
        for (obj_rec *n : records_below((path + "/nodes").c_str(), is_node_type)) {
            prj_read_node_prototype_data(n);
        }
        const auto is_screen = [](const obj_rec *r) { return type_is(r, "screen"); };
        for (obj_rec *s : records_below((path + "/screens").c_str(), is_screen)) {
            prj_read_screen_mimic_data(s);
        }
        prj_read_stat(p);
    }
}

// ---- Path functions ----

const char *prj_name(const char *path) {
    static char buf[256];
    const char *title = fdb_title(prj_path(path));
    if (title == nullptr || strlen(title) >= sizeof buf) return nullptr;
    strcpy(buf, title);
    return buf;
}

const char *prj_short_path(const char *path) {
    static char buf[FDB_PATH_MAX];
    if (path == nullptr) return nullptr;
    std::string out;
    if (strncmp(path, "/projects/", kRootLen) == 0) {
        const char *project_end = strchr(path + kRootLen, '/');
        if (project_end == nullptr || project_end[1] == '\0') return nullptr;
        const char *section = project_end + 1;
        const char *section_end = strchr(section, '/');
        out = section_end != nullptr ? std::string(section_end + 1) : std::string(section);
        if (out.empty()) out.assign(section, size_t(section_end - section));
    } else {
        const char *name = fdb_name(path);
        out = name ? name : "";
    }
    if (out.size() >= sizeof buf) return nullptr;
    memcpy(buf, out.c_str(), out.size() + 1);
    return buf;
}

const char *prj_prefix(const char *project_path) {
    // Room for "P" and any 64-bit id, so that no id is ever cut.
    static char buf[24];
    obj_rec *rec = obj(project_path);
    if (rec == nullptr) return nullptr;
    const prj_info *p =
        type_is(rec, "project") ? static_cast<const prj_info *>(rec->payload) : nullptr;
    const uint64_t id = p ? p->id : uint64_t(uint32_t(rec->id));
    snprintf(buf, sizeof buf, "P%ju", uintmax_t(id));
    return buf;
}

uint32_t prj_id(const char *project_path) {
    obj_rec *rec = obj(project_path);
    if (rec == nullptr) return 0;
    const prj_info *p =
        type_is(rec, "project") ? static_cast<const prj_info *>(rec->payload) : nullptr;
    return p ? uint32_t(p->id) : uint32_t(rec->id);
}

const char *prj_pseudo_path(const char *path, int skip) {
    if (path == nullptr || strlen(path) < 11 || strncmp(path, "/projects/", kRootLen) != 0) {
        return nullptr;
    }
    static const char *const kSections[] = {"nodes",      "gateways",  "mimics", "groups", "trends",
                                            "prototypes", "resources", "alarms", "vars"};
    jstr *w = &prj_temp_str;
    jstr_reset(w);
    bool written = false;
    int index = 0;
    const char *p = path + kRootLen;
    while (*p != '\0') {
        const char *end = strchr(p, '/');
        const std::string comp = end ? std::string(p, size_t(end - p)) : std::string(p);
        p = end ? end + 1 : p + comp.size();
        if (comp.empty()) continue;
        const int at = index++;
        if (at < skip) continue;
        const char *text = nullptr;
        const std::string key = "project_" + comp;
        if (at == 1) {
            for (const char *s : kSections) {
                if (comp == s) text = lang(&lng, key.c_str());
            }
        }
        if (text == nullptr) text = fdb_title(comp.c_str());
        if (text == nullptr) return nullptr;
        if (written) jstr_cat(w, " / ", 3);
        jstr_cat(w, text, 0);
        written = true;
    }
    return written ? w->buf : nullptr;
}
