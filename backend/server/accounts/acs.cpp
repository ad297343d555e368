// Access decisions: users and groups against the rules of "@access.json", users against the
// groups' variable sets, and the checks of HTTP requests.
#include "acs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acs_internal.h"
#include "drv.h"
#include "fdb.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "obj.h"
#include "prj_path.h"
#include "uri.h"
#include "user.h"
#include "var_data.h"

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

// ---- Decisions on the nodes of the variable table ----

namespace {

// What was decided on the nodes of one table since the decisions were last dropped. A variable
// check runs for every variable of every push to every user, so each user's decision on a node is
// taken once, through acs on the node's path, and kept in the user's record: per node two bits
// for each of view, exec and edit, "decided" and "allowed". A decision rests on the tree, the
// rules and the groups (all of them dropped together by acs_drop_decisions), on the table, and on
// the user's groups and flags; a change of any of them leaves nothing kept. Whether each node
// still stands where the table names it is kept here for all users.
struct kept_decisions {
    uint64_t sn = 0;     // raised whenever what is kept is dropped; never 0
    uint64_t drops = 0;  // the drops seen when this was kept
    uint32_t load = 0;   // drv_sn
    const uint8_t *nodes = nullptr;
    int32_t count = 0;
    std::vector<uint8_t> in_place;  // per node: 0 not looked at, 1 in place, 2 not
};

uint64_t drops = 1;
kept_decisions kept;

constexpr uint8_t kInPlace = 1;
constexpr uint8_t kMoved = 2;

// The kept decisions, emptied first when they were kept on another table or before a drop.
kept_decisions &current() {
    if (kept.drops != drops || kept.load != drv_sn || kept.nodes != drv_nodes_data ||
        kept.count != drv_nodes_count) {
        kept.sn++;
        kept.in_place.assign(size_t(drv_nodes_count > 0 ? drv_nodes_count : 0), 0);
        kept.drops = drops;
        kept.load = drv_sn;
        kept.nodes = drv_nodes_data;
        kept.count = drv_nodes_count;
    }
    return kept;
}

// The user's decisions on the nodes, emptied first when they were kept before the last drop or
// with other flags; null without memory.
uint8_t *decisions_of(const kept_decisions &k, user_record *user) {
    if (user->node_decisions_sn == k.sn && user->node_decisions_flags == user->flags)
        return user->node_decisions;
    const size_t n = k.in_place.size();
    if (size_t(user->node_decisions_count) != n) {
        free(user->node_decisions);
        user->node_decisions = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
        user->node_decisions_count = user->node_decisions != nullptr ? int32_t(n) : 0;
        if (user->node_decisions == nullptr) return nullptr;
    }
    memset(user->node_decisions, 0, n);
    user->node_decisions_sn = k.sn;
    user->node_decisions_flags = user->flags;
    // What is kept here outlives the request it is decided in, and a push between two requests
    // finds the group names of the last one in the record: they are read anew, as the groups now
    // stand, before the first decision kept after a drop.
    user_drop_temp_groups(user);
    return user->node_decisions;
}

// The decided and allowed bits of one mode in a node's byte.
uint8_t decided_bit(uint32_t mode) {
    return mode == ACS_VIEW ? 0x01 : mode == ACS_EXEC ? 0x04 : 0x10;
}

}  // namespace

void acs_detail::forget_node_decisions() {
    drops++;
}

uint64_t acs_drop_count() {
    return drops;
}

int acs_node(user_record *user, int32_t node_index, uint32_t mode) {
    if (user == nullptr || is_blocked(user) || user->login == nullptr) return 0;
    if (mode != ACS_VIEW && mode != ACS_EXEC && mode != ACS_EDIT) return 0;
    const node_data *node = var_get_node(node_index);
    if (node == nullptr || node->path == nullptr) return 0;
    if (user->flags & USER_F_ADMIN) return acs(user, node->path, mode, 1);
    kept_decisions &k = current();
    if (size_t(node_index) >= k.in_place.size()) return 0;
    uint8_t &place = k.in_place[size_t(node_index)];
    if (place == 0) place = var_node_in_place(node) ? kInPlace : kMoved;
    if (place != kInPlace) return 0;
    const uint8_t *decisions = decisions_of(k, user);
    const uint8_t decided = decided_bit(mode), allowed = uint8_t(decided << 1);
    if (decisions != nullptr && (decisions[node_index] & decided))
        return (decisions[node_index] & allowed) ? int(mode) : 0;
    const bool yes = acs(user, node->path, mode, 1) != 0;
    // Kept only while the user's decisions are still the ones looked at: acs reads records, and
    // a re-read of the user's own would have freed them.
    if (decisions != nullptr && decisions == user->node_decisions &&
        user->node_decisions_sn == k.sn)
        user->node_decisions[node_index] |= uint8_t(decided | (yes ? allowed : 0));
    return yes ? int(mode) : 0;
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
    const var_data *v = var_get_data(index);
    if (v == nullptr) return 0;
    // A write needs the node in sight as well as its exec: the user cannot command what it may
    // not see, as no group's write set ever held a variable of a node the group may not view.
    if (kind == ACS_VAR_EXEC)
        return acs_node(user, v->node_index, ACS_VIEW) != 0 &&
               acs_node(user, v->node_index, ACS_EXEC) != 0;
    if (kind != ACS_VAR_VIEW || acs_node(user, v->node_index, ACS_VIEW) == 0) return 0;
    // The node's decision says whether the user may see its variables at all; the groups' sets
    // say which of them its groups' tag filters let it see.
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
