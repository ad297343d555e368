// acs_: groups and access decisions. Rights are given to groups: objects of type "group" in the
// folder "groups" of a project, each listing its members' logins and optionally a tag filter
// that selects the variables whose alarms its members see. The rules of every object's
// "@access.json" allow or deny view, exec and edit to named groups or to everyone ("*").
// The module reads the group records and builds their variable sets against the loaded variable
// table, keeps per login the paths of the user's active groups and per user the group names in
// one project, decides access of users and groups to object paths, of users to variables and of
// HTTP file requests, and builds each user's map of alarm objects. Single-threaded.
//
// Every decision refuses (0) a path with an empty, "." or ".." component or one of FDB_PATH_MAX
// bytes or more before it looks at any rule, administrators included, and a blocked user is
// refused by every decision. Damage fails closed: a damaged rule (obj.h) admits no group, so it
// refuses its mode to every non-administrator; a damaged group grants nothing, and every rule that
// names it, allow or deny, admits no group either.
//
// The user_ functions here are an account's group side: its groups, its group names in one
// project, the group records, the group-path cache and the alarm objects built from them. Their
// callers know them by the account's prefix, but they are this module's: they read the groups and
// the decisions that live here, and user.h, which this module includes, cannot include this one.
#pragma once

#include <cstdint>

#include "bitmask.h"
#include "text_map.h"

struct obj_rec;
struct user_record;
struct http_request;
struct ns_rpc_connection;
struct ns_rpc_req;

// ---- Modes (the mode argument of the decisions, OR-ed) ----

enum acs_mode : uint32_t {
    ACS_VIEW = 0x1,
    ACS_EXEC = 0x2,           // commands, variable writes, actions
    ACS_EDIT = 0x4,           // changing objects
    ACS_ASK_NO_RULE = 0x200,  // with through = 0: answer ACS_NO_RULE instead of a refusal when
                              // the object has no rule of its own for the mode
};
// The answer for ACS_ASK_NO_RULE when the object has no rule of its own for the mode.
constexpr int ACS_NO_RULE = 512;

// Kinds of acs_var and acs_var_for_group.
enum : int { ACS_VAR_VIEW = 1, ACS_VAR_EXEC = 2 };

// group_record::flags.
enum : uint8_t {
    GROUP_F_INACTIVE = 0x1,
    // Its "@prop.json" is there but is not strict JSON with each key once (obj_doc_check_strict),
    // has "inactive", "users" or "tag_filter" in another case, or a member of the wrong type: the
    // group counts for nothing, as an inactive one, every rule that names it admits no group, and
    // the fault is logged at every read.
    GROUP_F_DAMAGED = 0x2,
};

// ---- Records ----

// Payload of a ".group" object, made zeroed by the object layer and refilled at every re-read.
struct group_record {
    obj_rec *obj;        // the group object's record
    char *name;          // owned: the object's name with its extension; rules name groups so
    const char **users;  // owned null-terminated list of logins pointing into the parsed
                         // "@prop.json"; null without a "users" array
    uint8_t flags;       // GROUP_F_*
    // Over the variable indexes of the table loaded when the group was read; both of size 0 for
    // an inactive or damaged group, both without a bit set for a tag filter that does not compile.
    bitmask alarm_view;  // variables whose alarms and values the group may see
    bitmask alarm_exec;  // variables the group may command
};

// ---- Globals ----

// Login -> owned null-terminated list (char **) of owned paths of the user's active groups, in
// the order of user_groups. Keys owned. Emptied by user_reset_group_cache.
extern text_map user_group_cache;

// ---- Decisions (none fails: missing users, objects, projects, groups or rules refuse) ----

// The access of a user to an object path for a mode (ACS_VIEW, ACS_EXEC or ACS_EDIT, optionally
// with ACS_ASK_NO_RULE): 0 refused, mode & 7 allowed, or ACS_NO_RULE. through = 1 takes the rule of
// the nearest object up the path with a rule for the mode (or the project's), through = 0 only the
// object's own. Administrators may do everything below "/projects"; a read-only user never gets
// exec or edit; others need a group in the path's project that the rule admits.
int acs(user_record *user, const char *path, uint32_t mode, int through);
// The same decision for one group, without the administrator and read-only steps; 0 unless the
// group lies in the groups folder of the path's project.
int acs_group(group_record *group, const char *path, uint32_t mode, int through);
// The object's view, exec and edit bits among wanted from its own rules, each taken from parent
// where the object has no rule of its own for it.
int acs_bits(user_record *user, const char *path, uint32_t wanted, uint32_t parent);
// The access of a user to a node row of the loaded variable table for one mode (ACS_VIEW,
// ACS_EXEC or ACS_EDIT): 0 refused, else the mode. The decision on the node's object, acs(user,
// path, mode, 1), where the row's node still stands at its path (var_node_in_place); a node
// moved, renamed or deleted since the load, or whose path another object took, is refused to
// everyone but administrators until the next load, never decided on what now stands there.
// Administrators as in acs; a row without a path refuses everyone else. Kept per user and node
// until the decisions are dropped (acs_drop_decisions) or the table is loaded again.
int acs_node(user_record *user, int32_t node_index, uint32_t mode);
// 1 when the user may see (kind ACS_VAR_VIEW) or command (ACS_VAR_EXEC) the variable at index:
// always for an administrator, else as its node is decided (acs_node), so that a deny rule naming
// any of the user's groups refuses the node's variables as it refuses the node. Seeing needs the
// node's view and one of groups (null-terminated, normally user_groups of the user) with the
// variable in its view set: there a group's tag filter narrows what its members see. Commanding
// needs the node's view and its exec. A read-only user is refused exec as by acs; callers refuse
// its writes before.
int acs_var(user_record *user, group_record **groups, int32_t index, int kind);
// The group's bit of its view or exec set; 0 for any other kind.
int acs_var_for_group(const group_record *group, int32_t index, int kind);
// File access of a request below "projects/": 1 when the user of its "login" and "token" cookies
// exists, is not blocked and may view the object of the path (for a document, whose last
// component begins with "@", its object), else 0.
int acs_http(http_request *request);
// 1 when the request's cookies name an existing session of a user that is not blocked.
int acs_http_proxy(http_request *request);
// 1 when the request's cookies name an existing session of an administrator who is not blocked:
// the check of the routes that hand out the services' log files.
int acs_http_admin(http_request *request);

// ---- The user behind a request ----

// The user of the session bound to the request's (incoming) connection, or null. Makes sure the
// user's alarm-object map exists and drops its cached group list (user_drop_temp_groups), so that
// the request's access decisions read the groups anew. The journal names the request's user with
// it, the engine checks a write's user with it, and the API's api_user is this.
user_record *acs_user_of_request(ns_rpc_req *req);
// The user of the session bound to an incoming rpc, or null when none is bound, the link is
// outgoing or the user is blocked. Makes sure the alarm-object map exists. What the engine's
// pushes to subscribers ask; the API's api_user_con is this.
user_record *acs_user_of_connection(ns_rpc_connection *rpc);

// ---- Hooks ----

// Sets the object layer's reader and free step of type "group" and its obj_on_rules_change
// (acs_drop_decisions) (obj.h), and the user module's user_on_json (the members "projects" and
// "groups") and user_on_free (user_reset_group_cache).
// The start calls it before obj_init; the hooks stay set, since obj_free still frees the group
// records through them.
void acs_init_hooks();

// ---- Groups ----

// A new null-terminated array of the user's active groups over all projects (the caller frees
// the array with free(), not the records). Paths are cached per login until the cache is emptied;
// the records are looked up afresh at every call. Null for a null user or without memory.
group_record **user_groups(user_record *user);
// Fills the user's temp_groups with the names of its active groups in the project at
// project_path, unless they are already those of that project, read since the decisions were last
// dropped (acs_drop_decisions), and force is 0. The names stay
// readable for the life of the process, so a list that outlived a re-read of its groups is stale
// but never dangling.
void user_read_temp_groups(user_record *user, const char *project_path, int force);
// The object layer's reader and free step of type "group". The reader builds the variable sets
// against the loaded table and raises need_refresh_user_temp_groups; a tag filter that does not
// compile is logged and selects nothing; a damaged group (GROUP_F_DAMAGED) is logged and grants
// nothing. A group read while another's sets are built gets its sets once that build ends, before
// the outermost read returns. The free step releases the common fields, the name, the
// users list (not its texts) and both sets; the payload stays.
void user_read_group(obj_rec *rec);
void user_free_group(obj_rec *rec);
// Marks every group object of every project for re-reading and empties the cache: after every
// load of the variable table and after a build.
void user_invalidate_groups();
// Empties user_group_cache, releasing every list, path and key.
void user_reset_group_cache();
// Drops everything decided on the rules and groups as they were: marks every group for re-reading
// and empties the group-path cache (user_invalidate_groups), frees the alarm objects of every user
// (user_free_every_alarm_objects, user.h), and asks the framework to decide again at its next pass
// what the update subscriptions hold (drv_update_recheck). After every load of the variable table,
// and after every change of rules, groups or the tree's shape (obj_on_rules_change), so that the
// next decision reads them as they are; the decisions kept on the nodes (acs_node) go every time.
// Cheap when nothing was decided since the last drop: the walks over the groups and users are
// skipped then.
void acs_drop_decisions();
// How many drops there were so far (acs_drop_decisions): what a module judged from the tree's
// shape, its rules and its groups stands while this stays the same.
uint64_t acs_drop_count();
// Told by acs_drop_decisions after each drop, inside it: the standing subscriptions that other
// modules judge by the rules are to be judged again, not at once (the drop may run inside a
// database operation) but at their next pass. Set by the API (api_init); null: nobody is told.
extern void (*acs_on_drop)();

// ---- Alarm objects ----

// Builds the user's alarm_objects map when it has none: an alarm_object (counters 0) for every
// alarm path of every alarm variable the user may see, its view bit from acs(user, path,
// ACS_VIEW, 1). A new map starts with alarm_shape 0.
void user_init_alarm_objects(user_record *user);
