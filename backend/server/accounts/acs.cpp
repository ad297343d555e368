// Access decisions: users and groups against the rules of "@access.json", users against the
// groups' variable sets, and the checks of HTTP requests.
#include "acs.h"

#include <cstdio>
#include <cstring>

#include "acs_internal.h"
#include "fdb.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "obj.h"
#include "prj_path.h"
#include "uri.h"
#include "user.h"

namespace {

constexpr char kProjects[] = "/projects";
constexpr size_t kProjectsLen = sizeof kProjects - 1;

// Whether a path may be decided at all: absolute, shorter than the path buffer, and without an
// empty, "." or ".." component, so that no spelling of a path reaches an object other than the
// one whose rules were read.
bool plain_path(const char *path) {
    if (path[0] != '/' || strnlen(path, FDB_PATH_MAX) >= FDB_PATH_MAX) return false;
    for (const char *c = path + 1;;) {
        const char *slash = strchr(c, '/');
        const size_t n = slash ? size_t(slash - c) : strlen(c);
        if (n == 0 || (c[0] == '.' && (n == 1 || (n == 2 && c[1] == '.')))) return false;
        if (slash == nullptr) return true;
        c = slash + 1;
    }
}

bool is_type(const obj_rec *rec, const char *type) {
    return rec->type != nullptr && strcmp(rec->type, type) == 0;
}

bool is_blocked(const user_record *u) {
    return (u->flags & USER_F_BLOCKED) != 0;
}

// The object that decides: the nearest one up the path with a rule for the mode (or the
// project), or the object itself.
obj_rec *deciding_object(const char *path, uint32_t mode, int through) {
    return through ? obj_access(path, mode & 7) : obj(path);
}

// The object's rule for the mode: view before edit before exec.
const obj_acl_rule *rule_for(const obj_rec *rec, uint32_t mode) {
    const obj_acl *a = rec->access;
    if (a == nullptr) return nullptr;
    if (mode & ACS_VIEW) return a->view;
    if (mode & ACS_EDIT) return a->edit;
    if (mode & ACS_EXEC) return a->exec;
    return nullptr;
}

// Whether the rule names a damaged group of the deciding object's project. Whom such a rule meant
// is unknown: a deny that missed the group's members would open the object to them through their
// other groups. So the rule admits nobody, as a damaged rule does.
bool names_damaged_group(const obj_rec *rec, const obj_acl_rule *rule) {
    if (rule->groups == nullptr || rule->groups[0] == nullptr) return false;
    const char *project = prj_path(obj_path(rec));
    // The rule's names stay readable: reading a group re-reads no record but that group's.
    return project != nullptr && acs_names_damaged_group(project, rule->groups);
}

// The decision by the deciding object's rule; matches(name) tells whether a group name of the
// rule is one of the asker's.
template <class Match>
int decide(const obj_rec *rec, uint32_t mode, int through, Match matches) {
    const obj_acl_rule *rule = rule_for(rec, mode);
    if (rule == nullptr) {
        if (through || is_type(rec, "project")) return 0;
        return (mode & ACS_ASK_NO_RULE) ? ACS_NO_RULE : 0;
    }
    if (names_damaged_group(rec, rule)) return 0;
    bool matched = false;
    for (const char *const *g = rule->groups; g != nullptr && *g != nullptr && !matched; g++) {
        matched = (*g)[0] == '*' || matches(*g);
    }
    return matched != (rule->deny != 0) ? int(mode & 7) : 0;
}

}  // namespace

int acs(user_record *user, const char *path, uint32_t mode, int through) {
    if (user == nullptr || path == nullptr || is_blocked(user) || !plain_path(path)) return 0;
    // Any exec or edit bit, not only a request for exactly one of them: a read-only user is
    // never granted either, whatever else the request asks for.
    if ((user->flags & USER_F_READONLY) && (mode & (ACS_EXEC | ACS_EDIT))) return 0;
    const bool admin = (user->flags & USER_F_ADMIN) != 0;
    if (strcmp(path, kProjects) == 0) return admin || (mode & ACS_VIEW) ? int(mode & 7) : 0;
    if (strncmp(path, kProjects, kProjectsLen) != 0 || path[kProjectsLen] != '/') return 0;
    if (admin) return int(mode & 7);
    user_read_temp_groups(user, prj_path(path), 0);
    if (user->temp_groups == nullptr || user->temp_groups[0] == nullptr) return 0;
    const obj_rec *rec = deciding_object(path, mode, through);
    if (rec == nullptr) return 0;
    // The lookup above may have re-read group records; the names of temp_groups stay readable.
    return decide(rec, mode, through, [user](const char *name) {
        for (const char **g = user->temp_groups; *g != nullptr; g++) {
            if (strcmp(*g, name) == 0) return true;
        }
        return false;
    });
}

int acs_group(group_record *group, const char *path, uint32_t mode, int through) {
    if (group == nullptr || group->obj == nullptr || path == nullptr || !plain_path(path)) {
        return 0;
    }
    const char *project = prj_path(path);
    if (project == nullptr) return 0;
    const size_t len = strlen(project);
    const char *own = obj_path(group->obj);
    if (strncmp(own, project, len) != 0 || strncmp(own + len, "/groups/", 8) != 0) return 0;
    const obj_rec *rec = deciding_object(path, mode, through);
    if (rec == nullptr) return 0;
    const char *name = group->name;
    return decide(rec, mode, through,
                  [name](const char *n) { return name != nullptr && strcmp(n, name) == 0; });
}

int acs_bits(user_record *user, const char *path, uint32_t wanted, uint32_t parent) {
    // acs() itself refuses exec and edit to a read-only user, so no step needs skipping here.
    int result = 0;
    for (const uint32_t bit : {ACS_VIEW, ACS_EXEC, ACS_EDIT}) {
        if (!(wanted & bit)) continue;
        const int r = acs(user, path, ACS_ASK_NO_RULE | bit, 0);
        result |= r == ACS_NO_RULE ? int(parent & bit) : r;
    }
    return result;
}

int acs_var_for_group(const group_record *group, int32_t index, int kind) {
    if (group == nullptr) return 0;
    if (kind == ACS_VAR_VIEW) return bitmask_get(&group->alarm_view, index);
    if (kind == ACS_VAR_EXEC) return bitmask_get(&group->alarm_exec, index);
    return 0;
}

int acs_var(user_record *user, group_record **groups, int32_t index, int kind) {
    if (user == nullptr || is_blocked(user)) return 0;
    if (user->flags & USER_F_ADMIN) return 1;
    for (group_record **g = groups; g != nullptr && *g != nullptr; g++) {
        if (acs_var_for_group(*g, index, kind)) return 1;
    }
    return 0;
}

int acs_http(http_request *request) {
    user_record *u = user_get_from_http_request(request);
    if (u == nullptr || is_blocked(u)) return 0;
    const char *target = request->uri != nullptr ? request->uri->path : nullptr;
    if (target == nullptr) return 0;
    char path[FDB_PATH_MAX];
    // A path too long for the buffer is refused rather than cut: a cut path names another object.
    const int n = snprintf(path, sizeof path, "/%s", target);
    if (n < 0 || size_t(n) >= sizeof path || !plain_path(path)) return 0;
    char *last = strrchr(path, '/');
    if (last[1] == '@') *last = '\0';
    return acs(u, path, ACS_VIEW, 1) != 0;
}

int acs_http_proxy(http_request *request) {
    const user_record *u = user_get_from_http_request(request);
    return u != nullptr && !is_blocked(u);
}

int acs_http_admin(http_request *request) {
    const user_record *u = user_get_from_http_request(request);
    return u != nullptr && !is_blocked(u) && (u->flags & USER_F_ADMIN) != 0;
}

// ---- The user behind a request ----

user_record *acs_user_of_request(ns_rpc_req *req) {
    user_record *u = user_of_connection(req != nullptr ? req->rpc : nullptr);
    if (u == nullptr) return nullptr;
    user_init_alarm_objects(u);
    user_drop_temp_groups(u);
    return u;
}

user_record *acs_user_of_connection(ns_rpc_connection *rpc) {
    user_record *u = user_of_connection(rpc);
    if (u == nullptr || (u->flags & USER_F_BLOCKED) != 0) return nullptr;
    user_init_alarm_objects(u);
    return u;
}
