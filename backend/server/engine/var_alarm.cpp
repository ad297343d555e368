// Alarm paths of nodes and screens, and the per-user alarm counters of the "alarms" subscribers.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "acs.h"
#include "expr.h"
#include "fdb.h"
#include "file.h"
#include "jstr.h"
#include "mem.h"
#include "ns_rpc.h"
#include "obj.h"
#include "prj_path.h"
#include "str.h"
#include "time_.h"
#include "user.h"
#include "var.h"

uint64_t (*alarm_clock)() = time_ms;

namespace {

constexpr const char *kProp = "@prop.json";
constexpr const char *kEvent = "alarms";
constexpr uint64_t kRoutineInterval = 1000;
// The counts of an alarm object are 20-bit fields: they wrap there.
constexpr uint32_t kCountMask = (1u << 20) - 1;

uint64_t routine_timer = 0;

bool type_is(const obj_rec *rec, const char *type) {
    return rec != nullptr && rec->type != nullptr && strcmp(rec->type, type) == 0;
}

bool is_node(const obj_rec *rec) {
    return type_is(rec, "node") || type_is(rec, "gateway");
}

// Calls f with the record of every object at any depth below the folder object at path, each
// looked up (and so read or re-read) in turn. The database holds no link: its scan skips them.
template <class F>
void for_each_below(const char *path, F f) {
    obj_rec *top = obj(path);
    if (top == nullptr || top->obj == nullptr) return;
    vec all;
    vec_init(&all, sizeof(fdb_obj *), 16);
    fdb_scan_children(&all, top->obj);
    for (int32_t i = 0; i < all.count; i++) {
        if (obj_rec *rec = obj_read_obj(reinterpret_cast<fdb_obj **>(all.data)[i])) f(rec);
    }
    vec_free(&all);
}

// The paths of the projects directly below "/projects".
std::vector<std::string> project_paths() {
    std::vector<std::string> out;
    obj_rec *root = obj("/projects");
    if (root == nullptr || root->obj == nullptr || root->obj->children == nullptr) return out;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(root->obj->children, &pos)) {
        auto *child = static_cast<fdb_obj *>(it->value);
        if (obj_read_obj(child) != nullptr) out.emplace_back(child->path);
    }
    return out;
}

// ---- Screens ----

// A compiled tag filter: every identifier is 1 when it is one of a variable's tags, else 0.
struct tag_filter {
    expr_var_cell *cells = nullptr;
    expr_node *root = nullptr;

    ~tag_filter() { expr_destroy(root, &cells); }

    bool compile(const char *text) {
        root = expr_create(text, int32_t(strlen(text)), &cells, nullptr, nullptr);
        return root != nullptr;
    }
    bool selects(const char *tags) const {
        for (expr_var_cell *c = cells; c != nullptr; c = c->next)
            c->value = tags != nullptr && str_inlist(tags, c->name, ",") ? 1.0 : 0.0;
        return expr_eval(root) != 0.0;
    }
};

// A setting of a screen or mimic document: its text, none when absent or null. A value that is
// not a text is kept as its token so that the caller can refuse it.
struct setting {
    const json_token *tok = nullptr;

    bool present() const { return tok != nullptr && !json_is_null(tok); }
    const char *text() const { return json_is_str(tok) ? json_toktostr(tok) : nullptr; }
};

setting setting_of(const json_token *prop, const char *key) {
    return {json_param_tok(prop, key)};
}

// The alarm variables collected for one screen, in var_temp_alarm_arr.
int32_t collected = 0;

void collect(int32_t index) {
    if (collected == var_temp_alarm_cap) {
        const int32_t cap = collected > 0 ? collected * 2 : 16;
        auto *grown = static_cast<int32_t *>(
            mem_realloc("var", var_temp_alarm_arr, size_t(cap) * sizeof(int32_t)));
        var_temp_alarm_arr = grown;
        var_temp_alarm_cap = cap;
    }
    var_temp_alarm_arr[collected++] = index;
}

// Every alarm variable of the loaded node at path, when the node filter (none: every node) takes
// the node's path.
void collect_node(const char *path, const char *node_filter) {
    const auto *n = static_cast<const node_data *>(text_map_get(&var_node_paths, path));
    if (n == nullptr) return;
    if (node_filter != nullptr && (n->path == nullptr || !str_match(n->path, node_filter))) return;
    for (int32_t k = 0; k < n->alarms_count; k++) collect(n->alarms[k]);
}

void collect_project(const std::string &project, const char *node_filter) {
    for_each_below((project + "/nodes").c_str(), [&](obj_rec *rec) {
        if (is_node(rec)) collect_node(obj_path(rec), node_filter);
    });
}

// "param_object_" members of the screen's document, each naming a node of the project.
void collect_bound(const json_token *prop, const std::string &project, const char *node_filter) {
    static constexpr std::string_view kBound = "param_object_";
    for (const json_token *key = json_first(prop); key; key = json_next(key)) {
        const json_token *value = json_value(key);
        const char *name = json_toktostr(key);
        if (name != nullptr && std::string_view(name).substr(0, kBound.size()) == kBound &&
            json_is_str(value)) {
            collect_node((project + "/nodes/" + json_toktostr(value)).c_str(), node_filter);
        }
    }
}

// The paths of one screen for the alarm variables its list selects. Editors write the filters: one
// that does not compile leaves the screen without paths and says so once.
void collect_screen(const std::string &screen, const std::string &project, const json_token *prop,
                    const char *list, const setting &tags, const setting &nodes) {
    tag_filter filter;
    const bool tags_bad =
        tags.present() && (tags.text() == nullptr || !filter.compile(tags.text()));
    if (tags_bad || (nodes.present() && nodes.text() == nullptr)) {
        alarm_log(0, "screen %s: invalid alarm %s filter, no alarm paths", screen.c_str(),
                  tags_bad ? "tag" : "node");
        return;
    }
    const char *node_filter = nodes.text();
    collected = 0;
    if (strcmp(list, "mimic_nodes") == 0) {
        if (json_is_object(prop)) collect_bound(prop, project, node_filter);
    } else if (strcmp(list, "project_nodes") == 0) {
        if (obj(project.c_str()) != nullptr) collect_project(project, node_filter);
    } else if (strcmp(list, "all_nodes") == 0) {
        for (const std::string &p : project_paths()) collect_project(p, node_filter);
    }  // any other list collects nothing
    for (int32_t k = 0; k < collected; k++) {
        const int32_t index = var_temp_alarm_arr[k];
        const var_data *v = var_get_data(index);
        if (v == nullptr || (filter.root != nullptr && !filter.selects(v->tags))) continue;
        var_add_alarm_path(index, screen.c_str(), project.c_str());
    }
}

// ---- The recount ----

alarm_rec *record_of(int32_t index) {
    var_data *v = var_get_data(index);
    return v != nullptr ? v->alarm : nullptr;
}

// Adds the alarm to the object's counts: nothing for an "sd" alarm or a node in service mode.
void count(alarm_object *ao, int32_t index) {
    const var_data *v = var_get_data(index);
    const uint16_t flags = v->alarm->flags;
    if ((flags & ALARM_F_SD) || alarm_in_service(v)) return;
    const uint32_t cls = (flags & ALARM_F_CLASS_MASK) >> ALARM_F_CLASS_SHIFT;
    const bool active = flags & ALARM_F_ACTIVE, unack = flags & ALARM_F_UNACK;
    if (active && unack) {
        ao->au_count = (ao->au_count + 1) & kCountMask;
        ao->au_class = std::max<uint32_t>(ao->au_class, cls) & 7;
        if (flags & ALARM_F_SOUND_MASK) ao->sound = 1;
    } else if (active) {
        ao->aa_count = (ao->aa_count + 1) & kCountMask;
        ao->aa_class = std::max<uint32_t>(ao->aa_class, cls) & 7;
    } else if (unack) {
        ao->iu_count = (ao->iu_count + 1) & kCountMask;
        ao->iu_class = std::max<uint32_t>(ao->iu_class, cls) & 7;
    }
}

// Back to the view bit alone.
void clear(alarm_object *ao) {
    const uint32_t view = ao->view;
    const char *path = ao->path;
    *ao = alarm_object{};
    ao->path = const_cast<char *>(path);
    ao->view = view & 1;
}

alarm_object *visible_object(const user_record *user, const char *path) {
    auto *ao = static_cast<alarm_object *>(text_map_get(user->alarm_objects, path));
    return ao != nullptr && ao->view ? ao : nullptr;
}

// The paths that the alarm variables changed since the routine's last run reach, each once, and
// those variables.
struct changes {
    std::vector<const char *> paths;
    std::vector<int32_t> vars;

    void gather() {
        std::unordered_set<std::string_view> seen;
        for (int32_t a = 0; a < var_alarm_cnt; a++) {
            const alarm_rec *rec = record_of(var_alarm_arr[a]);
            if (rec == nullptr || !(rec->flags & ALARM_F_CHANGED)) continue;
            vars.push_back(var_alarm_arr[a]);
            for (int32_t p = 0; p < rec->paths.count; p++) {
                const char *path = reinterpret_cast<char *const *>(rec->paths.data)[p];
                if (seen.insert(path).second) paths.push_back(path);
            }
        }
    }
};

void write_pair(jstr *w, const char *key, uint32_t n, uint32_t cls) {
    jstr_akey(w, key, 2);
    jstr_opn_arr(w);
    jstr_uint(w, n);
    jstr_uint(w, cls);
    jstr_cls_arr(w);
}

void write_object(jstr *w, const alarm_object *ao) {
    jstr_ukey(w, ao->path, 0);
    jstr_opn_obj(w);
    write_pair(w, "au", ao->au_count, ao->au_class);
    write_pair(w, "aa", ao->aa_count, ao->aa_class);
    write_pair(w, "iu", ao->iu_count, ao->iu_class);
    if (ao->sound) jstr_akey_int(w, "snd", 3, 1);
    jstr_cls_obj(w);
}

// Counts for the user as the full recount does: every alarm variable the user may view, through
// each of its paths that names an object the user may view.
void recount_all(user_record *user, group_record **groups) {
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(user->alarm_objects, &pos)) {
        auto *ao = static_cast<alarm_object *>(it->value);
        if (ao->view) clear(ao);
    }
    for (int32_t a = 0; a < var_alarm_cnt; a++) {
        const int32_t index = var_alarm_arr[a];
        const alarm_rec *rec = record_of(index);
        if (rec == nullptr || !acs_var(user, groups, index, ACS_VAR_VIEW)) continue;
        bool visible = false;
        for (int32_t p = 0; p < rec->paths.count; p++) {
            alarm_object *ao =
                visible_object(user, reinterpret_cast<char *const *>(rec->paths.data)[p]);
            if (ao == nullptr) continue;
            user->alarm_changed++;
            ao->changed = 1;
            count(ao, index);
            visible = true;
        }
        if (visible && (rec->flags & ALARM_F_NEW)) {
            user->alarm_activations++;
            if (rec->flags & ALARM_F_UNACK) user->alarm_unacked_activations++;
        }
    }
}

// The same result for the objects that changed alarm variables reach, without walking the
// others: each such object is recounted whole from the variables listed under its path (a
// variable listed twice counts twice, as it does through its record's paths).
void recount_changed(user_record *user, group_record **groups, const changes &ch) {
    for (const char *path : ch.paths) {
        alarm_object *ao = visible_object(user, path);
        if (ao == nullptr) continue;
        clear(ao);
        const auto *list = static_cast<const vec *>(text_map_get(&var_alarm_paths, path));
        for (int32_t k = 0; list != nullptr && k < list->count; k++) {
            const int32_t index = reinterpret_cast<const int32_t *>(list->data)[k];
            const alarm_rec *rec = record_of(index);
            if (rec == nullptr || !acs_var(user, groups, index, ACS_VAR_VIEW)) continue;
            if (rec->flags & ALARM_F_CHANGED) {
                user->alarm_changed++;
                ao->changed = 1;
            }
            count(ao, index);
        }
    }
    // Only a changed record can carry a new activation: the routine clears both marks together.
    for (const int32_t index : ch.vars) {
        const alarm_rec *rec = record_of(index);
        if (!(rec->flags & ALARM_F_NEW) || !acs_var(user, groups, index, ACS_VAR_VIEW)) continue;
        bool visible = false;
        for (int32_t p = 0; p < rec->paths.count && !visible; p++)
            visible = visible_object(user, reinterpret_cast<char *const *>(rec->paths.data)[p]);
        if (!visible) continue;
        user->alarm_activations++;
        if (rec->flags & ALARM_F_UNACK) user->alarm_unacked_activations++;
    }
}

// Builds the user's "alarms" data in its alarm text; the number of objects written. Nothing is
// written (0) while no object is to be sent.
uint32_t build(user_record *user, group_record **groups, const changes *ch) {
    user->alarm_changed = 0;
    user->alarm_activations = 0;
    user->alarm_unacked_activations = 0;
    if (ch == nullptr)
        recount_all(user, groups);
    else
        recount_changed(user, groups, *ch);
    if (user->alarm_changed == 0) return 0;
    jstr *w = &user->alarm_text;
    jstr_reset(w);
    jstr_opn_obj(w);
    jstr_akey_uint(w, "activations", 11, user->alarm_activations);
    jstr_akey_uint(w, "unacks", 6, user->alarm_unacked_activations);
    jstr_akey(w, "objects", 7);
    jstr_opn_obj(w);
    uint32_t written = 0;
    const auto put = [&](const alarm_object *ao) {
        if (ao == nullptr || !ao->view || !ao->changed) return;
        write_object(w, ao);
        written++;
    };
    if (ch == nullptr) {
        uint32_t pos = 0;
        while (text_map_item *it = text_map_next(user->alarm_objects, &pos))
            put(static_cast<const alarm_object *>(it->value));
    } else {
        for (const char *path : ch->paths)
            put(static_cast<const alarm_object *>(text_map_get(user->alarm_objects, path)));
    }
    jstr_cls_obj(w);
    jstr_cls_obj(w);
    return written;
}

// The user of a live "alarms" subscription with a map of alarm objects, or null.
user_record *subscriber(ns_rpc_subscription *sub) {
    if (sub == nullptr || (sub->flags & NS_RPC_SUB_F_ENDED)) return nullptr;
    user_record *user = acs_user_of_connection(sub->rpc);
    return user != nullptr && user->alarm_objects != nullptr ? user : nullptr;
}

// Recounts and sends for one subscriber; the number of objects sent.
uint32_t process(ns_rpc_subscription *sub, const changes *ch) {
    user_record *user = subscriber(sub);
    if (user == nullptr) return 0;
    group_record **groups = user_groups(user);
    const uint32_t written = build(user, groups, ch);
    free(groups);
    if (written != 0)
        ns_rpc_subscription_data(sub, nullptr, user->alarm_text.buf, int32_t(user->alarm_text.len));
    return written;
}

// The visible paths of the maps of alarm objects numbered so far, sorted and each ended by a 0
// byte, with their numbers. A number is never given twice, so users holding one number hold maps
// that count in the same places.
std::unordered_map<std::string, uint64_t> shapes;
uint64_t last_shape = 0;

// The number of the user's map, read once per map: a map changes only by being built anew.
uint64_t shape_of(user_record *user) {
    if (user->alarm_shape != 0) return user->alarm_shape;
    std::vector<const char *> visible;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(user->alarm_objects, &pos)) {
        const auto *ao = static_cast<const alarm_object *>(it->value);
        if (ao->view) visible.push_back(ao->path);
    }
    std::sort(visible.begin(), visible.end(),
              [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    std::string content;
    for (const char *path : visible) content.append(path, strlen(path) + 1);
    const auto [found, added] = shapes.try_emplace(std::move(content), last_shape + 1);
    if (added) last_shape++;
    user->alarm_shape = found->second;
    return user->alarm_shape;
}

// Forgets the contents that no subscriber's map holds any more. A user still holding such a
// number is later counted apart from an equal map numbered since: never wrong, only not shared.
void forget_shapes(const std::unordered_set<uint64_t> &held) {
    for (auto it = shapes.begin(); it != shapes.end();)
        it = held.count(it->second) != 0 ? std::next(it) : shapes.erase(it);
}

// What the routine sends a user depends on the administrator flag and the active groups (which
// alarm variables count) and on the paths its map holds as visible (where they count). Maps are
// built at different times, around rule changes, so two users of one group may hold different
// ones: the routine counts once for each class of users alike in all three.
std::string class_of(user_record *user, group_record **groups) {
    std::string key(1, (user->flags & USER_F_ADMIN) ? 'A' : 'U');
    const uint64_t shape = shape_of(user);
    key.append(reinterpret_cast<const char *>(&shape), sizeof shape);
    for (group_record **g = groups; g != nullptr && *g != nullptr; g++)
        key.append(reinterpret_cast<const char *>(g), sizeof *g);
    return key;
}

}  // namespace

// ---- Alarm paths ----

void var_update_alarm_paths() {
    for (const std::string &project : project_paths()) {
        for_each_below(fdb_children_path(project.c_str(), "nodes"), [](obj_rec *rec) {
            if (is_node(rec)) var_update_alarm_paths_for_node(rec);
        });
        for_each_below(fdb_children_path(project.c_str(), "screens"), [](obj_rec *rec) {
            if (type_is(rec, "screen")) var_update_alarm_paths_for_screen(rec);
        });
    }
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&var_alarm_paths, &pos))
        vec_sort(static_cast<vec *>(it->value), var_sort_alarm_paths_vars);
}

void var_update_alarm_paths_for_node(obj_rec *rec) {
    const char *path = obj_path(rec);
    if (path == nullptr) return;
    const auto *n = static_cast<const node_data *>(text_map_get(&var_node_paths, path));
    if (n == nullptr) return;
    for (int32_t k = 0; k < n->alarms_count; k++) var_add_alarm_path(n->alarms[k], path, nullptr);
}

void var_update_alarm_paths_for_screen(obj_rec *rec) {
    const json_token *prop = obj_doc_json(rec, kProp);
    const char *in_project = prj_path(obj_path(rec));
    if (prop == nullptr || in_project == nullptr) return;
    const std::string screen = obj_path(rec), project = in_project;
    const char *content = json_param_str_def(prop, "content", "mimics");
    setting list = setting_of(prop, "alarm_list");
    setting tags = setting_of(prop, "alarm_tag_filter");
    setting nodes = setting_of(prop, "alarm_node_filter");
    // A list that is there but no text is an unknown list: it collects nothing.
    const char *list_text = list.present() ? (list.text() != nullptr ? list.text() : "") : nullptr;
    if (content != nullptr && strcmp(content, "mimics") == 0) {
        const char *name = setting_of(prop, "desktop_mimic").text();
        if (name == nullptr) name = setting_of(prop, "mobile_mimic").text();
        const json_token *mimic =
            name != nullptr ? obj_doc_json(obj((project + "/mimics/" + name).c_str()), kProp)
                            : nullptr;
        if (mimic != nullptr) {
            if (list_text == nullptr) {
                const setting own = setting_of(mimic, "alarm_list");
                list_text = !own.present()          ? "mimic_nodes"
                            : own.text() != nullptr ? own.text()
                                                    : "";
            }
            if (!tags.present()) tags = setting_of(mimic, "alarm_tag_filter");
            if (!nodes.present()) nodes = setting_of(mimic, "alarm_node_filter");
        }
    }
    if (list_text == nullptr) return;
    collect_screen(screen, project, prop, list_text, tags, nodes);
}

void var_add_alarm_path(int32_t index, const char *path, const char *stop) {
    alarm_rec *rec = record_of(index);
    if (rec == nullptr || path == nullptr) return;
    char *at = str_dup(path);
    while (at != nullptr && at[0] != '\0' && (stop == nullptr || strcmp(at, stop) != 0)) {
        auto *list = static_cast<vec *>(text_map_get(&var_alarm_paths, at));
        if (list == nullptr) {
            list = static_cast<vec *>(mem_calloc("var", 1, sizeof(vec)));
            vec_init(list, sizeof(int32_t), 0);
            text_map_set(&var_alarm_paths, at, list);
        }
        vec_add(list, &index);
        vec_add(&rec->paths, &at);
        at = file_parent_copy(at);
    }
    free(at);
}

int var_sort_alarm_paths_vars(const void *a, const void *b) {
    return *static_cast<const int32_t *>(a) - *static_cast<const int32_t *>(b);
}

// ---- Counters ----

void alarm_process_subscription(ns_rpc_subscription *sub, int full) {
    if (full) {
        process(sub, nullptr);
        return;
    }
    changes ch;
    ch.gather();
    process(sub, &ch);
}

void alarm_routine() {
    const uint64_t now = alarm_clock();
    if (now - routine_timer < kRoutineInterval) return;
    routine_timer = now;
    if (alarm_changes == 0) return;
    alarm_log(0, "alarm routine start");
    changes ch;
    ch.gather();
    // The data of each class of users, built for its first subscriber; empty when there is
    // nothing to send.
    std::unordered_map<std::string, std::string> sent_to_class;
    std::unordered_set<uint64_t> held;
    uint32_t objects = 0;
    for (ns_rpc_subscription *sub = ns_rpc_subscriptions; sub != nullptr; sub = sub->next) {
        if (sub->event == nullptr || strcmp(sub->event, kEvent) != 0) continue;
        user_record *user = subscriber(sub);
        if (user == nullptr) continue;
        group_record **groups = user_groups(user);
        const std::string key = class_of(user, groups);
        held.insert(user->alarm_shape);
        auto found = sent_to_class.find(key);
        if (found == sent_to_class.end()) {
            const uint32_t written = build(user, groups, &ch);
            objects += written;
            found = sent_to_class
                        .emplace(key, written != 0
                                          ? std::string(user->alarm_text.buf, user->alarm_text.len)
                                          : std::string())
                        .first;
        }
        free(groups);
        if (!found->second.empty())
            ns_rpc_subscription_data(sub, nullptr, found->second.data(),
                                     int32_t(found->second.size()));
    }
    // A new activation always comes with the change mark: the changed records are all to clear.
    for (const int32_t index : ch.vars)
        record_of(index)->flags &= uint16_t(~(ALARM_F_CHANGED | ALARM_F_NEW));
    forget_shapes(held);
    alarm_changes = 0;
    alarm_log(0, "alarm routine end, %u objects processed", objects);
}
