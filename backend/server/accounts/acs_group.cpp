// Groups: the records of ".group" objects with their variable sets, the users' groups and group
// names by project, and the users' alarm objects.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acs.h"
#include "acs_internal.h"
#include "drv.h"
#include "errors.h"
#include "expr.h"
#include "fdb.h"
#include "obj.h"
#include "str.h"
#include "user.h"
#include "var_data.h"

text_map user_group_cache = {0, 0, TEXT_MAP_OWN_KEYS, nullptr};

namespace {

// Every group name read since the start, owned here for the life of the process. The users'
// group-name lists point into it rather than into the group records, so a list that outlives a
// re-read of its groups holds old names, never freed memory.
text_map lasting_names = {0, 0, TEXT_MAP_OWN_KEYS, nullptr};

const char *lasting_name(const char *name) {
    if (name == nullptr) return nullptr;
    const text_map_item *it = text_map_find(&lasting_names, name);
    if (it == nullptr && text_map_set(&lasting_names, name, nullptr) == 0) {
        it = text_map_find(&lasting_names, name);
    }
    return it ? it->key : nullptr;
}

// Whether anything was decided on the rules since they were last dropped: a group read with its
// sets, a user's group paths kept, an alarm map built. The object layer drops the
// decisions once per object of a tree that comes, goes or moves; with nothing decided since the
// previous drop, the walks over every group and every user have nothing to drop.
bool decided = false;

group_record *group_of(const obj_rec *rec) {
    if (rec == nullptr || rec->type == nullptr || strcmp(rec->type, "group") != 0) return nullptr;
    return static_cast<group_record *>(rec->payload);
}

bool active_member(const group_record *g, const char *login) {
    if ((g->flags & (GROUP_F_INACTIVE | GROUP_F_DAMAGED)) || login == nullptr) return false;
    for (const char **u = g->users; u != nullptr && *u != nullptr; u++) {
        if (strcmp(*u, login) == 0) return true;
    }
    return false;
}

// The project's folder "groups" when it has children, else null.
const fdb_obj *groups_folder(const fdb_obj *project) {
    const auto *folder = project && project->children
                             ? static_cast<fdb_obj *>(text_map_get(project->children, "groups"))
                             : nullptr;
    return folder != nullptr && folder->children != nullptr ? folder : nullptr;
}

// Calls f for every folder directly in "/projects".
template <class F>
void for_each_project(F f) {
    const fdb_obj *root = fdb_get_obj(&fdb, "/projects");
    if (root == nullptr || root->children == nullptr) return;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(root->children, &pos)) {
        f(static_cast<const fdb_obj *>(it->value));
    }
}

// Calls f for the record of every group directly in the project's folder "groups", each record
// read or re-read first.
template <class F>
void for_each_group(const fdb_obj *project, F f) {
    const fdb_obj *folder = groups_folder(project);
    if (folder == nullptr) return;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(folder->children, &pos)) {
        if (group_record *g = group_of(obj_read_obj(static_cast<fdb_obj *>(it->value)))) f(g);
    }
}

// A compiled tag filter with the cells of its identifiers.
struct tag_filter {
    bool present = false;  // the document has one; with a null root it did not compile
    expr_var_cell *cells = nullptr;
    expr_node *root = nullptr;

    ~tag_filter() { expr_destroy(root, &cells); }

    // Whether it selects a variable with these comma-separated tags: each identifier is 1 when it
    // is one of the tags, else 0, and the expression's value is not 0.
    bool selects(const char *tags) const {
        for (expr_var_cell *c = cells; c != nullptr; c = c->next) {
            c->value = tags != nullptr && str_inlist(tags, c->name, ",") ? 1.0 : 0.0;
        }
        return expr_eval(root) != 0.0;
    }
};

constexpr const char *kGroupKeys[] = {"inactive", "users", "tag_filter"};

// Why the group's document cannot be taken as written, or empty: it is not strict JSON with each
// key once, a key stands in another case, or a member has the wrong type. A document that is not
// there is a group without members. A text that does not compile as a filter is no fault: it is a
// filter that selects nothing.
std::string group_fault(obj_rec *rec, const json_token *prop) {
    if (const char *fault = obj_doc_fault_text(obj_doc_check_strict(rec, "@prop.json"))) {
        return fault;
    }
    if (prop == nullptr) return {};
    if (!json_is_object(prop)) return "is not an object";
    for (const char *key : kGroupKeys) {
        if (const char *other = obj_other_case_key(prop, key)) {
            return std::string("has \"") + other + "\" for \"" + key + "\"";
        }
    }
    const json_token *inactive = json_param_tok(prop, "inactive");
    if (inactive != nullptr && !json_is_bool(inactive) && !json_is_num(inactive) &&
        !json_is_null(inactive)) {
        return "has an \"inactive\" that is neither a boolean nor a number";
    }
    const json_token *users = json_param_tok(prop, "users");
    int32_t others = 0;
    const char **list = obj_array_texts(users, &others);
    free(list);
    if (users != nullptr && (!json_is_array(users) || others != 0)) {
        return "has \"users\" that are not an array of texts";
    }
    const json_token *filter = json_param_tok(prop, "tag_filter");
    if (filter != nullptr && !json_is_str(filter) && !json_is_null(filter)) {
        return "has a \"tag_filter\" that is not a text";
    }
    return {};
}

void read_filter(tag_filter *f, const json_token *prop) {
    const json_token *tok = json_param_tok(prop, "tag_filter");
    if (tok == nullptr || json_is_null(tok)) return;
    f->present = true;
    const char *text = json_toktostr(tok);
    f->root = expr_create(text, int32_t(strlen(text)), &f->cells, nullptr, nullptr);
    if (f->root == nullptr) user_log(0, "group error: invalid alarm tags expression: %s", text);
}

// Fills both sets from the nodes the group may view: every variable of a viewed node that the
// filter selects is seen, every variable of a node with exec may be commanded.
void build_sets(group_record *g) {
    if (bitmask_resize(&g->alarm_view, drv_vars_count) != 0 ||
        bitmask_resize(&g->alarm_exec, drv_vars_count) != 0) {
        return;
    }
    tag_filter filter;
    read_filter(&filter, obj_doc_json(g->obj, "@prop.json"));
    if (filter.present && filter.root == nullptr) return;
    for (int32_t n = 0; n < drv_nodes_count; n++) {
        const node_data *node = var_get_node(n);
        if (node == nullptr || acs_group(g, node->path, ACS_VIEW, 1) == 0) continue;
        const bool exec = acs_group(g, node->path, ACS_EXEC, 1) != 0;
        for (int32_t k = 0; k < node->vars_count; k++) {
            const int32_t index = node->vars[k];
            const var_data *v = var_get_data(index);
            if (v == nullptr) continue;
            if (!filter.present || filter.selects(v->tags)) bitmask_set(&g->alarm_view, index, 1);
            if (exec) bitmask_set(&g->alarm_exec, index, 1);
        }
    }
}

// Group reads nest: building a group's sets decides on the rules of every node, and a rule that
// names another group reads that group to learn whether it is damaged. Only the outermost read
// builds at once; the groups read meanwhile wait here for their sets, so that reads stay one group
// deep however many groups the rules name. Reads write and delete nothing, so each waiting object
// is still there, with the record that was read.
bool building = false;
std::vector<fdb_obj *> unbuilt;

void build_group_sets(group_record *g) {
    if (building) {
        unbuilt.push_back(g->obj->obj);
        return;
    }
    building = true;
    build_sets(g);
    while (!unbuilt.empty()) {
        fdb_obj *o = unbuilt.back();
        unbuilt.pop_back();
        if (group_record *waiting = group_of(static_cast<obj_rec *>(o->user))) build_sets(waiting);
    }
    building = false;
}

void free_path_list(char **paths) {
    for (char **p = paths; p != nullptr && *p != nullptr; p++) free(*p);
    free(paths);
}

// A new null-terminated copy of the groups' object paths.
char **path_list(const std::vector<group_record *> &groups) {
    auto **paths = static_cast<char **>(calloc(groups.size() + 1, sizeof(char *)));
    if (paths == nullptr) return nullptr;
    for (size_t k = 0; k < groups.size(); k++) {
        if ((paths[k] = str_dup(obj_path(groups[k]->obj))) == nullptr) {
            free_path_list(paths);
            return nullptr;
        }
    }
    return paths;
}

// A new null-terminated copy of the list.
template <class T>
T **null_terminated(const std::vector<T *> &items) {
    auto **out = static_cast<T **>(calloc(items.size() + 1, sizeof(T *)));
    if (out != nullptr && !items.empty()) memcpy(out, items.data(), items.size() * sizeof(T *));
    return out;
}

}  // namespace

// ---- Records ----

void user_read_group(obj_rec *rec) {
    if (rec == nullptr) return;
    obj_read_type_default(rec);
    auto *g = static_cast<group_record *>(obj_init_payload(rec, sizeof(group_record)));
    if (g == nullptr) return;
    g->obj = rec;
    g->name = str_dup(obj_name(rec));
    const json_token *prop = obj_doc_json(rec, "@prop.json");
    g->flags = json_param_bool(prop, "inactive") ? GROUP_F_INACTIVE : 0;
    const json_token *users = json_param_tok(prop, "users");
    g->users = obj_array_texts(users, nullptr);
    // A group read otherwise than written could admit members or variables it was meant to keep
    // out (a "users" that lost a bracket, a filter that became a number and selects everything),
    // and leave out members that a deny rule was meant to keep out: until it is mended it grants
    // nothing, and every rule that names it admits nobody (acs_names_damaged_group).
    const std::string fault = group_fault(rec, prop);
    if (!fault.empty()) {
        g->flags |= GROUP_F_DAMAGED;
        user_log(0,
                 "group error: %s/@prop.json %s; every rule that names %s denies its mode to all "
                 "but administrators",
                 obj_path(rec), fault.c_str(), obj_name(rec));
    }
    if (!(g->flags & (GROUP_F_INACTIVE | GROUP_F_DAMAGED))) build_group_sets(g);
    need_refresh_user_temp_groups = 1;
    decided = true;
}

void user_free_group(obj_rec *rec) {
    if (rec == nullptr) return;
    obj_free_type_default(rec);
    auto *g = static_cast<group_record *>(rec->payload);
    if (g == nullptr) return;
    free(g->name);
    g->name = nullptr;
    free(g->users);
    g->users = nullptr;
    g->flags = 0;
    bitmask_free(&g->alarm_view);
    bitmask_init(&g->alarm_view);
    bitmask_free(&g->alarm_exec);
    bitmask_init(&g->alarm_exec);
}

bool acs_names_damaged_group(const char *project_path, const char *const *names) {
    std::string path = std::string(project_path) + "/groups/";
    const size_t folder = path.size();
    for (const char *const *n = names; n != nullptr && *n != nullptr; n++) {
        // "*" and a name that is no single plain component name no group of the folder.
        const char *name = *n;
        if (name[0] == '*' || name[0] == '\0' || strchr(name, '/') != nullptr ||
            strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        path.resize(folder);
        path += name;
        const group_record *g = group_of(obj(path.c_str()));
        if (g != nullptr && (g->flags & GROUP_F_DAMAGED) != 0) return true;
    }
    return false;
}

// ---- The users' groups ----

group_record **user_groups(user_record *user) {
    if (user == nullptr || user->login == nullptr) return nullptr;
    std::vector<group_record *> found;
    if (auto **paths = static_cast<char **>(text_map_get(&user_group_cache, user->login))) {
        // A group deleted since the paths were cached is passed over; the groups after it keep
        // counting.
        for (char **p = paths; *p != nullptr; p++) {
            if (group_record *g = group_of(obj(*p))) found.push_back(g);
        }
        return null_terminated(found);
    }
    for_each_project([&](const fdb_obj *project) {
        for_each_group(project, [&](group_record *g) {
            if (active_member(g, user->login)) found.push_back(g);
        });
    });
    if (char **paths = path_list(found)) {
        if (text_map_set(&user_group_cache, user->login, paths) != 0) free_path_list(paths);
        decided = true;
    }
    return null_terminated(found);
}

void user_read_temp_groups(user_record *user, const char *project_path, int force) {
    if (user == nullptr || project_path == nullptr) return;
    // Names read before the last drop are read again: a membership changed since would otherwise
    // hold until the next presence pass, or past it when no group was read meanwhile.
    if (!force && user->temp_groups_project != nullptr &&
        user->temp_groups_sn == acs_drop_count() &&
        strcmp(user->temp_groups_project, project_path) == 0) {
        return;
    }
    // Copied before any lookup: the caller's text may be a buffer that lookups reuse.
    char *project = str_dup(project_path);
    free(user->temp_groups_project);
    user->temp_groups_project = project;
    std::vector<const char *> names;
    for_each_group(project ? fdb_get_obj(&fdb, project) : nullptr, [&](group_record *g) {
        if (!active_member(g, user->login)) return;
        if (const char *name = lasting_name(g->name)) names.push_back(name);
    });
    free(user->temp_groups);
    user->temp_groups = null_terminated(names);
    user->temp_groups_sn = acs_drop_count();
}

void user_invalidate_groups() {
    for_each_project([](const fdb_obj *project) {
        const fdb_obj *folder = groups_folder(project);
        if (folder == nullptr) return;
        uint32_t pos = 0;
        while (text_map_item *child = text_map_next(folder->children, &pos)) {
            auto *o = static_cast<fdb_obj *>(child->value);
            if (group_of(static_cast<obj_rec *>(o->user)) != nullptr) obj_mark_inval(o);
        }
    });
    user_reset_group_cache();
}

void user_reset_group_cache() {
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&user_group_cache, &pos)) {
        free_path_list(static_cast<char **>(it->value));
    }
    text_map_free(&user_group_cache);
}

void (*acs_on_drop)() = nullptr;

void acs_drop_decisions() {
    // Not at once: the change that got here may be running inside a database operation, and the
    // framework's walk of the subscriptions reads records. No change goes out before that pass.
    // Asked every time: what a subscription holds may rest on the rules alone, without a group.
    drv_update_recheck();
    if (acs_on_drop != nullptr) acs_on_drop();
    acs_detail::forget_node_decisions();
    if (!decided) return;
    decided = false;
    user_invalidate_groups();
    user_free_every_alarm_objects();
}

// ---- The user JSON's access members ----

namespace {

// A project shows in the list when the user may view it by the project's own rule; the access
// decisions take the record as the caller's, though they only read it.
bool may_view_project(const user_record *u, const char *project_path) {
    return acs(const_cast<user_record *>(u), project_path, ACS_VIEW, 0) != 0;
}

void append_groups(const user_record *u, jstr *w) {
    group_record **groups = user_groups(const_cast<user_record *>(u));
    if (groups == nullptr) return;
    for (group_record **g = groups; *g != nullptr; g++)
        if (const char *path = obj_path((*g)->obj)) jstr_ustr(w, path, -1);
    free(groups);
}

void append_projects(const user_record *u, jstr *w) {
    fdb_obj *root = fdb_get_obj(&fdb, "/projects");
    if (root == nullptr || root->children == nullptr) return;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(root->children, &pos)) {
        auto *o = static_cast<fdb_obj *>(it->value);
        obj_rec *rec = obj_read_obj(o);
        if (rec == nullptr || (rec->flags & OBJ_FLAG_HIDDEN) != 0) continue;
        if (!may_view_project(u, o->path)) continue;
        const char *t = fdb_title(o->path);
        jstr_ustr(w, t, -1);
    }
}

void append_access(user_record *u, jstr *w) {
    jstr_akey(w, "projects", -1);
    jstr_opn_arr(w);
    append_projects(u, w);
    jstr_cls_arr(w);
    jstr_akey(w, "groups", -1);
    jstr_opn_arr(w);
    append_groups(u, w);
    jstr_cls_arr(w);
}

}  // namespace

void acs_init_hooks() {
    obj_on_read_group = user_read_group;
    obj_on_free_group = user_free_group;
    obj_on_rules_change = [](const char *) { acs_drop_decisions(); };
    user_on_json = append_access;
    user_on_free = user_reset_group_cache;
}

// ---- Alarm objects ----

void user_init_alarm_objects(user_record *user) {
    if (user == nullptr || user->alarm_objects != nullptr) return;
    auto *map = static_cast<text_map *>(calloc(1, sizeof(text_map)));
    if (map == nullptr) return;
    // Keys are the objects' own paths, freed with them.
    text_map_init(map, 0);
    user->alarm_objects = map;
    user->alarm_shape = 0;
    decided = true;
    group_record **groups = user_groups(user);
    for (int32_t a = 0; a < var_alarm_cnt; a++) {
        const int32_t index = var_alarm_arr[a];
        const var_data *v = var_get_data(index);
        if (v == nullptr || v->alarm == nullptr || !acs_var(user, groups, index, ACS_VAR_VIEW)) {
            continue;
        }
        const vec &paths = v->alarm->paths;
        for (int32_t p = 0; p < paths.count; p++) {
            const char *path = reinterpret_cast<char *const *>(paths.data)[p];
            if (path == nullptr || text_map_get(map, path) != nullptr) continue;
            auto *ao = static_cast<alarm_object *>(calloc(1, sizeof(alarm_object)));
            if (ao == nullptr || (ao->path = str_dup(path)) == nullptr) {
                free(ao);
                continue;
            }
            ao->view = acs(user, path, ACS_VIEW, 1) & 1;
            if (text_map_set(map, ao->path, ao) != 0) {
                free(ao->path);
                free(ao);
            }
        }
    }
    free(groups);
}
