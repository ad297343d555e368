#include "api_prj.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "acs.h"
#include "api.h"
#include "api_wait.h"
#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "init.h"
#include "json.h"
#include "ns_rpc.h"
#include "obj.h"
#include "obj_view.h"
#include "param.h"
#include "prj.h"
#include "prj_path.h"
#include "str.h"
#include "user.h"

const char *api_prj_templates_dir = nullptr;

namespace {

// The refusal with the path of the object whose rule decides the mode on path, when there is one.
void refuse(ns_rpc_req *req, int code, const char *path, uint32_t mode) {
    const std::string denier = str_val(obj_path(obj_access(path, mode)));
    ns_rpc_response_error(req, code, nullptr, denier.empty() ? nullptr : denier.c_str(), 0);
}

bool may(user_record *user, const char *path, uint32_t mode) {
    return acs(user, path, mode, 1) != 0;
}

// The direct children of a folder object in its map's order.
std::vector<fdb_obj *> children(const char *path) {
    std::vector<fdb_obj *> out;
    const fdb_obj *dir = static_cast<const fdb_obj *>(text_map_get(&fdb.objs, path));
    if (dir == nullptr || dir->children == nullptr) return out;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(dir->children, &pos))
        out.push_back(static_cast<fdb_obj *>(it->value));
    return out;
}

bool is_type(const obj_rec *rec, const char *type) {
    return rec != nullptr && rec->type != nullptr && std::strcmp(rec->type, type) == 0;
}

// The text of a member of the object's "@prop.json" when it is a string, else null.
const char *prop_text(obj_rec *rec, const char *key) {
    const json_token *t = json_param_tok(obj_doc_json(rec, "@prop.json"), key);
    return json_is_str(t) ? json_toktostr(t) : nullptr;
}

// One entry of a reference list.
void write_reference(jstr *w, obj_rec *rec) {
    jstr_opn_obj(w);
    jstr_akey_ustr(w, "path", 0, obj_path(rec), 0);
    jstr_akey_ustr(w, "type", 0, rec->type, 0);
    jstr_akey_ustr(w, "icon", 0, obj_icon(rec), 0);
    jstr_akey_int(w, "inactive", 0, (rec->flags & OBJ_FLAG_INACTIVE) != 0 ? 1 : 0);
    jstr_cls_obj(w);
}

// The predicate, then the required "path" taken whole; null having answered the first that
// fails.
const char *checked_path(ns_rpc_req *req, int (*predicate)(ns_rpc_req *)) {
    if (!predicate(req) || !api_required(req, "path")) return nullptr;
    const char *path = api_text_param(req, "path");
    if (path == nullptr) ns_rpc_response_err_params(req);
    return path;
}

// The project's section folder of path ("/projects/p/<section>"), "" outside a project.
std::string section_of(const char *path, const char *section) {
    const char *project = prj_path(path);
    return project != nullptr ? std::string(project) + "/" + section : std::string();
}

// ---- Templates ----

// One name component: not empty, no "/", not beginning with "." (so neither "." nor "..").
bool is_name(const char *name) {
    return name != nullptr && name[0] != '\0' && name[0] != '.' &&
           std::strchr(name, '/') == nullptr;
}

bool is_language(const char *name) {
    const size_t n = name != nullptr ? std::strlen(name) : 0;
    if (n < 2 || n > 8) return false;
    for (size_t i = 0; i < n; i++)
        if (name[i] < 'a' || name[i] > 'z') return false;
    return true;
}

std::string templates_root() {
    if (api_prj_templates_dir != nullptr) return api_prj_templates_dir;
    return str_val(file_here("templates"));
}

// The kind of an entry without following a link: 'd' folder, 'f' regular file, 0 anything else
// or nothing.
char kind_of(const std::string &path) {
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : 0;
}

// The listing of file_enum_ex, whose callback carries no context of its own.
std::vector<std::string> *listing = nullptr;
int32_t list_one(const char *name, const char *) {
    listing->push_back(name);
    return 0;
}

// The names of the entries of a folder that do not begin with "." (folders only: links to
// folders are not), in directory order.
std::vector<std::string> entries(const std::string &dir, int type) {
    std::vector<std::string> out;
    listing = &out;
    file_enum_ex(dir.c_str(), type, list_one);
    listing = nullptr;
    return out;
}

// "info.json" of a template as ready JSON, or null when it is missing, empty, no regular file
// or no JSON: the listing must stay one JSON text whatever a template folder holds.
std::string template_info(const std::string &dir) {
    const std::string path = dir + "/info.json";
    if (kind_of(path) != 'f') return {};
    char *content = file_read_text(path.c_str());
    std::string out;
    if (content != nullptr && obj_view_is_json(content, int64_t(std::strlen(content))))
        out = content;
    std::free(content);
    return out;
}

// The copy step of a template import: folders and regular files only, names beginning with "."
// and everything else (links above all) skipped, so that nothing the template links to lands in
// the database. Finishes what it can; 0 or the first system error.
int copy_plain(const char *source, const char *target) {
    const std::string from = source;
    const std::string to = target;
    switch (kind_of(from)) {
        case 'f':
            errno = 0;
            return file_copy_file(source, target, 0) == 0 ? 0 : errno != 0 ? errno : EIO;
        case 'd':
            break;
        default:
            return 0;
    }
    if (mkdir(target, 0750) != 0) return errno;
    int first = 0;
    for (const std::string &name : entries(from, FILE_TYPE_ALL)) {
        const int rc = copy_plain((from + "/" + name).c_str(), (to + "/" + name).c_str());
        if (first == 0) first = rc;
    }
    return first;
}

// The language folder of a template: the user's language, else the server's, else the first
// folder of the template, else the template folder itself; "" when the template is no folder.
std::string language_folder(const std::string &tpl, const user_record *user) {
    // A template is a folder of its own: a link in its place would import whatever it names.
    if (kind_of(tpl) != 'd') return {};
    const char *const candidates[] = {user != nullptr ? user->language : nullptr, param_language};
    for (const char *lang : candidates) {
        if (is_language(lang) && kind_of(tpl + "/" + lang) == 'd') return tpl + "/" + lang;
    }
    const std::vector<std::string> langs = entries(tpl, FILE_TYPE_DIR);
    return langs.empty() ? tpl : tpl + "/" + langs.front();
}

}  // namespace

// ---- Access views ----

void api_system_access(ns_rpc_req *req) {
    const char *path = checked_path(req, api_is_registered_user);
    if (path == nullptr) return;
    user_record *user = api_user(req);
    // A copy: the lookups below walk parents through the same static buffer.
    const std::string parent = str_val(fdb_parent_path(path));
    if (!may(user, path, ACS_VIEW)) {
        refuse(req, SERVER_ERROR_EDIT_ACCESS_DENIED, path, ACS_VIEW);
        return;
    }
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    jstr_akey(w, "inherit", 0);
    jstr_opn_obj(w);
    const std::pair<const char *, uint32_t> modes[] = {
        {"view", ACS_VIEW}, {"exec", ACS_EXEC}, {"edit", ACS_EDIT}};
    for (const auto &[key, mode] : modes) {
        obj_rec *from = parent.empty() ? nullptr : obj_access(parent.c_str(), mode);
        jstr_akey(w, key, 0);
        jstr_opn_obj(w);
        if (from == nullptr) {
            jstr_akey_raw(w, "path", 0, nullptr, 0);
            jstr_akey_raw(w, "mode", 0, nullptr, 0);
            jstr_akey_raw(w, "groups", 0, nullptr, 0);
        } else {
            const json_token *rule = json_param_tok(obj_doc_json(from, "@access.json"), key);
            const json_token *mode_tok = json_param_tok(rule, "mode");
            char *groups = json_param_stringify(rule, "groups");
            jstr_akey_ustr(w, "path", 0, obj_path(from), 0);
            jstr_akey_ustr(w, "mode", 0, json_is_str(mode_tok) ? json_toktostr(mode_tok) : "allow",
                           0);
            jstr_akey_raw(w, "groups", 0, groups != nullptr ? groups : "[]", 0);
            std::free(groups);
        }
        jstr_cls_obj(w);
    }
    jstr_cls_obj(w);
    const json_token *own = obj_doc_json(obj(path), "@access.json");
    int32_t len = 0;
    const char *json = own != nullptr ? json_stringify_buf(&temp_json_buffer, own, &len) : nullptr;
    jstr_akey_raw(w, "explicit", 0, json != nullptr && len > 0 ? json : nullptr, len);
    jstr_cls_obj(w);
    api_send_temp(req);
}

void api_system_groups(ns_rpc_req *req) {
    const char *path = checked_path(req, api_is_registered_user);
    if (path == nullptr) return;
    user_record *user = api_user(req);
    obj_rec *project = obj_project(path);
    if (project == nullptr) {
        ns_rpc_response_error(req, SERVER_ERROR_OBJECT_NOT_FOUND, nullptr, path, 0);
        return;
    }
    const std::string folder = str_val(fdb_children_path(obj_path(project), "groups"));
    if (obj(folder.c_str()) == nullptr) {
        ns_rpc_response_error(req, SERVER_ERROR_OBJECT_NOT_FOUND, nullptr, folder.c_str(), 0);
        return;
    }
    // The denying object is the one whose rule refused the folder: a rule of the folder itself
    // is one that no object along "path" would show.
    if (!may(user, folder.c_str(), ACS_VIEW)) {
        refuse(req, SERVER_ERROR_ACCESS_DENIED, folder.c_str(), ACS_VIEW);
        return;
    }
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_arr(w);
    for (fdb_obj *child : children(folder.c_str())) {
        obj_rec *rec = obj_read_looked_up(child);
        if (!is_type(rec, "group") || rec->payload == nullptr) continue;
        jstr_ustr(w, static_cast<const group_record *>(rec->payload)->name, 0);
    }
    jstr_cls_arr(w);
    api_send_temp(req);
}

void api_editor_group_users(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_required(req, "project")) return;
    user_record *caller = api_user(req);
    if (caller == nullptr || (caller->flags & USER_F_EDITOR_ACCESS) == 0) {
        ns_rpc_response_err(req, SERVER_ERROR_ACCESS_DENIED);
        return;
    }
    const char *given = api_text_param(req, "project");
    const std::string project = str_val(obj_path(given != nullptr ? obj_project(given) : nullptr));
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_arr(w);
    for (fdb_obj *child : children("/users")) {
        obj_rec *rec = obj_read_looked_up(child);
        if (!is_type(rec, "user") || rec->payload == nullptr) continue;
        auto *u = static_cast<user_record *>(rec->payload);
        // Without a project nobody has groups there; the names of another project must not show.
        if (!project.empty()) user_read_temp_groups(u, project.c_str(), 1);
        jstr_opn_obj(w);
        jstr_akey_ustr(w, "login", 0, u->login, 0);
        jstr_akey_ustr(w, "icon", 0, u->icon, 0);
        jstr_akey_ustr(w, "name", 0, u->name, 0);
        jstr_akey_ustr(w, "department", 0, u->department, 0);
        jstr_akey_ustr(w, "position", 0, u->position, 0);
        if (!project.empty() && u->temp_groups != nullptr && u->temp_groups[0] != nullptr) {
            jstr_akey(w, "groups", 0);
            jstr_opn_arr(w);
            for (const char **g = u->temp_groups; *g != nullptr; g++) jstr_ustr(w, *g, 0);
            jstr_cls_arr(w);
        }
        jstr_cls_obj(w);
    }
    jstr_cls_arr(w);
    api_send_temp(req);
}

// ---- References ----

namespace {

// The references to the object at "path": every descendant of the project's sections, in turn,
// whose "@prop.json" names it under one of the keys, once per key that does, as far as the
// caller may see it.
void answer_references(ns_rpc_req *req, std::initializer_list<const char *> sections,
                       std::initializer_list<const char *> keys) {
    const char *path = checked_path(req, api_is_user);
    if (path == nullptr) return;
    user_record *user = api_user(req);
    if (!may(user, path, ACS_VIEW)) {
        refuse(req, SERVER_ERROR_ACCESS_DENIED, path, ACS_VIEW);
        return;
    }
    const std::string wanted = str_val(prj_short_path(path));
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_arr(w);
    for (const char *section : sections) {
        if (wanted.empty()) break;
        for (fdb_obj *d : api_descendants(section_of(path, section).c_str())) {
            obj_rec *rec = obj_read_looked_up(d);
            if (rec == nullptr) continue;
            for (const char *key : keys) {
                const char *named = prop_text(rec, key);
                if (named != nullptr && wanted == named && may(user, d->path, ACS_VIEW))
                    write_reference(w, rec);
            }
        }
    }
    jstr_cls_arr(w);
    api_send_temp(req);
}

}  // namespace

void api_fdb_prototype_nodes(ns_rpc_req *req) {
    answer_references(req, {"nodes"}, {"prototype"});
}

// A screen or prototype that uses the mimic on the desktop and on mobiles is listed twice.
void api_fdb_mimic_objects(ns_rpc_req *req) {
    answer_references(req, {"screens", "prototypes"}, {"desktop_mimic", "mobile_mimic"});
}

// ---- Templates ----

void api_fdb_templates(ns_rpc_req *req) {
    if (!api_required(req, "dir")) return;
    const char *dir = api_text_param(req, "dir");
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    // The templates folder itself ("") or one folder in it.
    if (dir != nullptr && (dir[0] == '\0' || is_name(dir))) {
        const std::string root = templates_root();
        char *folder = root.empty() ? nullptr : file_subpath(root.c_str(), dir);
        if (folder != nullptr && kind_of(folder) == 'd') {
            for (const std::string &name : entries(folder, FILE_TYPE_DIR)) {
                const std::string info = template_info(std::string(folder) + "/" + name);
                jstr_ukey_raw(w, name.c_str(), int64_t(name.size()),
                              info.empty() ? nullptr : info.c_str(), int64_t(info.size()));
            }
        }
        std::free(folder);
    }
    jstr_cls_obj(w);
    api_send_temp(req);
}

void api_fdb_import_template(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_is_write_access(req) ||
        !api_required(req, "template,path"))
        return;
    user_record *user = api_user(req);
    const char *tpl = api_text_param(req, "template");
    const char *path = api_text_param(req, "path");
    const json_token *name_tok = json_param_tok(req->params, "name");
    const char *name = api_text_param(req, "name");
    if (tpl == nullptr || path == nullptr || (!json_is_null(name_tok) && name == nullptr)) {
        ns_rpc_response_err_params(req);
        return;
    }
    if (prj_building) {
        ns_rpc_response_err(req, SERVER_ERROR_BUILDING_IN_PROGRESS);
        return;
    }
    if (!is_name(tpl)) {
        ns_rpc_response_err(req, SERVER_ERROR_INVALID_NAME);
        return;
    }
    const std::string root = templates_root();
    const std::string lang = language_folder(root + "/" + tpl, user);
    const std::vector<std::string> trees =
        kind_of(lang) == 'd' ? entries(lang, FILE_TYPE_DIR) : std::vector<std::string>();
    if (root.empty() || trees.empty()) {
        ns_rpc_response_err(req, SERVER_ERROR_OPERATION_FAILED);
        return;
    }
    const std::string source = lang + "/" + trees.front();
    if (kind_of(source) != 'd') {
        ns_rpc_response_error(req, SERVER_ERROR_OBJECT_NOT_FOUND, nullptr, source.c_str(), 0);
        return;
    }
    // Outside "/projects" nobody may edit: refused before the lookup, so that the answer does not
    // tell which accounts exist.
    if (std::strcmp(path, "/projects") != 0 && std::strncmp(path, "/projects/", 10) != 0) {
        ns_rpc_response_err(req, SERVER_ERROR_ACCESS_DENIED);
        return;
    }
    if (fdb_check_obj_path(&fdb, path) != 0 || !obj_exists(path)) {
        ns_rpc_response_error(req, SERVER_ERROR_OBJECT_NOT_FOUND, nullptr, path, 0);
        return;
    }
    if (!may(user, path, ACS_EDIT)) {
        refuse(req, SERVER_ERROR_ACCESS_DENIED, path, ACS_EDIT);
        return;
    }
    if (!obj_check_editor_hold(path, user->login)) {
        ns_rpc_response_err(req, SERVER_ERROR_EDITOR_HOLD_OBJECT);
        return;
    }
    // Always a fresh numbered name, also when the name is free: two imports of one template
    // give two objects.
    int error = 0;
    char *made =
        obj_import_with(source.c_str(), path, name != nullptr ? name : trees.front().c_str(), 1,
                        copy_plain, &error);
    // A folder in a held tree: the import runs again once it is given back.
    if (api_wait_change(req, error)) {
        std::free(made);
        return;
    }
    if (error != 0)
        ns_rpc_response_err(req, error);
    else
        ns_rpc_response_str(req, made, 0);
    std::free(made);
}
