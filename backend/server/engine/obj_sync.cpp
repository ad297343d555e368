// Reference upkeep after a move or a deletion.
#include "obj_sync.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "fdb.h"
#include "json.h"
#include "jstr.h"
#include "obj.h"
#include "prj.h"
#include "prj_path.h"
#include "str.h"
#include "user.h"

namespace {

std::string failures;

bool is(const char *type, const char *name) {
    return type != nullptr && strcmp(type, name) == 0;
}

// The new reference as JSON text (an escaped string), or none: a member becomes null, an array
// element goes.
struct reference {
    std::string old_value;
    bool has_new = false;
    std::string new_json;
};

// The paths of every object below a folder, depth first, collected before any lookup, since a
// lookup or a rewrite may change the tree's maps.
std::vector<std::string> paths_below(const std::string &folder) {
    std::vector<std::string> out;
    fdb_obj *top = fdb_get_obj(&fdb, folder.c_str());
    if (top == nullptr) return out;
    vec all;
    vec_init(&all, sizeof(fdb_obj *), 16);
    fdb_scan_children(&all, top);
    for (int32_t i = 0; i < all.count; i++)
        out.emplace_back(reinterpret_cast<fdb_obj **>(all.data)[i]->path);
    vec_free(&all);
    return out;
}

// Writes the document rewritten with the replacements (token order) whole, or leaves it as it
// was and says so.
void rewrite(obj_rec *rec, const char *doc, const json_token *root,
             const std::vector<json_replacement> &list) {
    if (list.empty()) return;
    int32_t len = 0;
    char *out = json_stringify_ex(root, &len, list.data(), int32_t(list.size()));
    const std::string path = str_val(obj_path(rec));
    const int rc = out ? obj_write(rec, doc, out, len) : ENOMEM;
    free(out);
    if (rc == 0) return;
    obj_log(0, "references in %s/%s not rewritten: %d", path.c_str(), doc, rc);
    if (!failures.empty()) failures += ", ";
    failures += path + "/" + doc;
}

json_replacement replacement(const json_token *target, const reference &ref) {
    return {target, ref.has_new ? ref.new_json.c_str() : nullptr,
            ref.has_new ? int32_t(ref.new_json.size()) : 0};
}

bool equals(const json_token *tok, const std::string &value) {
    if (tok == nullptr || json_is_object(tok) || json_is_array(tok) || json_is_null(tok))
        return false;
    const char *s = json_toktostr(tok);
    return s != nullptr && value == s;
}

// Each text member of "@prop.json" that names the reference, its own write, in the order of keys;
// each reads the document as the previous write left it.
void rewrite_members(const std::string &path, const std::vector<const char *> &keys,
                     const reference &ref) {
    for (const char *key : keys) {
        obj_rec *rec = obj(path.c_str());
        const json_token *prop = rec ? obj_doc_json(rec, "@prop.json") : nullptr;
        const json_token *member = json_is_object(prop) ? json_param_tok(prop, key) : nullptr;
        if (!equals(member, ref.old_value)) continue;
        rewrite(rec, "@prop.json", prop, {replacement(member, ref)});
    }
}

// Every element equal to the reference of the arrays under array_key of each member (or of the
// document itself when members is false), rewritten in one write.
void rewrite_arrays(const std::string &path, const char *doc, const char *array_key, bool members,
                    const reference &ref) {
    obj_rec *rec = obj(path.c_str());
    const json_token *root = rec ? obj_doc_json(rec, doc) : nullptr;
    if (!json_is_object(root)) return;
    std::vector<const json_token *> arrays;
    if (members) {
        for (const json_token *key = json_first(root); key; key = json_next(key)) {
            const json_token *value = json_value(key);
            if (json_is_object(value)) arrays.push_back(json_param_tok(value, array_key));
        }
    } else {
        arrays.push_back(json_param_tok(root, array_key));
    }
    std::vector<json_replacement> list;
    for (const json_token *array : arrays) {
        if (!json_is_array(array)) continue;
        for (const json_token *el = json_first(array); el; el = json_next(el))
            if (equals(el, ref.old_value)) list.push_back(replacement(el, ref));
    }
    rewrite(rec, doc, root, list);
}

// The paths of a folder's direct children.
std::vector<std::string> children_of(const char *folder) {
    std::vector<std::string> out;
    fdb_obj *top = fdb_get_obj(&fdb, folder);
    if (top == nullptr || top->children == nullptr) return out;
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(top->children, &pos))
        out.emplace_back(static_cast<fdb_obj *>(it->value)->path);
    return out;
}

void sync_project_titles(const std::string &old_path, const char *path) {
    const std::string old_title = str_val(fdb_title(old_path.c_str()));
    const bool moved = path != nullptr;
    const std::string new_title = moved ? str_val(fdb_title(path)) : "";
    for (const std::string &p : children_of("/users")) {
        obj_rec *rec = obj(p.c_str());
        if (rec == nullptr || !is(rec->type, "user")) continue;
        auto *u = static_cast<user_record *>(rec->payload);
        if (u == nullptr || u->home_project == nullptr || old_title != u->home_project) continue;
        free(u->home_project);
        u->home_project = moved ? str_dup(new_title.c_str()) : nullptr;
        if (const int rc = obj_save(rec); rc != 0) {
            obj_log(0, "home project of %s not rewritten: %d", p.c_str(), rc);
            if (!failures.empty()) failures += ", ";
            failures += p + "/@prop.json";
        }
    }
}

}  // namespace

void obj_sync_init_hooks() {
    obj_on_sync = obj_sync_type;
}

void obj_sync_reset() {
    failures.clear();
}

const char *obj_sync_failures() {
    return failures.c_str();
}

int obj_sync_type(const char *type, const char *path, const char *old_path) {
    if (type == nullptr || path == nullptr) return 0;
    const std::string before = old_path ? old_path : path;
    const std::string old_project = str_val(prj_path(before.c_str()));
    const std::string new_project = old_path ? str_val(prj_path(path)) : "";
    // Groups list their users by login, the title of the user object, not by its file name.
    const bool by_title = is(type, "user");
    const std::string old_short =
        str_val(by_title ? fdb_title(before.c_str()) : prj_short_path(before.c_str()));
    if (old_short.empty() && !is(type, "project")) return 0;
    if (old_project.empty() && !by_title && !is(type, "project")) return 0;
    reference ref;
    ref.old_value = old_short;
    const std::string new_value = str_val(old_path == nullptr ? nullptr
                                          : by_title          ? fdb_title(path)
                                                              : prj_short_path(path));
    const char *new_short = new_value.empty() ? nullptr : new_value.c_str();
    // A reference follows its object within the project (or among the users outside every
    // project); one that left its project, or was deleted, goes.
    if (old_path != nullptr && old_project == new_project && new_short != nullptr) {
        jstr w = {};
        jstr_init(&w, 64);
        jstr_ustr(&w, new_short, int64_t(strlen(new_short)));
        ref.has_new = true;
        ref.new_json.assign(w.buf, w.len);
        jstr_free(&w);
    }
    if (is(type, "screen")) {
        rewrite_members(old_project,
                        {"custom_screen1", "custom_screen2", "custom_screen3", "custom_screen4"},
                        ref);
    } else if (is(type, "mimic")) {
        for (const char *section : {"/screens", "/prototypes"})
            for (const std::string &p : paths_below(old_project + section))
                rewrite_members(p, {"desktop_mimic", "mobile_mimic"}, ref);
    } else if (is(type, "prototype")) {
        for (const std::string &p : paths_below(old_project + "/nodes"))
            rewrite_members(p, {"prototype"}, ref);
    } else if (is(type, "group")) {
        rewrite_arrays(old_project, "@access.json", "groups", true, ref);
        for (const std::string &p : paths_below(old_project))
            rewrite_arrays(p, "@access.json", "groups", true, ref);
    } else if (is(type, "user")) {
        for (const std::string &project : children_of("/projects"))
            for (const std::string &p : paths_below(project + "/groups"))
                rewrite_arrays(p, "@prop.json", "users", false, ref);
    } else if (is(type, "project")) {
        sync_project_titles(before, old_path ? path : nullptr);
    }
    return 0;
}
