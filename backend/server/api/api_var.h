// The live-data methods of the API: nodes and variables with their cached rows, one variable's
// vars-file row, writes and alarm commands (through the core link's var_set), trends and journal
// reads relayed to the trends and db siblings behind their access filters, a project's counters;
// the subscribe rules of "alarms", "var_update" and "aggregate"; and the journal entry of a value
// that a schedule set. Each handler runs the access checks of its row in the method table
// (api_table.cpp) first and answers once, at once or through the sibling it forwards to. The
// variable table, its rows and maps, the write path and the update subscriptions belong to the
// variable model (var.h, var_data.h, drv.h); indexes into the table are used only within one call,
// since the table may be reloaded between turns.
#pragma once

#include <cstdint>

struct json_token;
struct ns_rpc_req;
struct ns_rpc_subscription;

// ---- Methods: api_<method name> ----
//
// The lists "prefixes", "paths", "list", "vars" and "filter" are read through api_list.h: one of
// more elements than the table has nodes ("prefixes", "paths") or variables ("list", "vars"), and
// never fewer than 1000, or a "filter" of more than 1000, is refused with 5045, for every caller.
// "prefixes" is read without its repeats; the others keep theirs, as their answers do.

// {"keys": node_keys, "rows": [...]}: the row of each node named by a text of "prefixes", in
// order, that exists and that the caller may view (acs_node: its node, not another at its path);
// nothing else.
void api_node_list(ns_rpc_req *req);
// One element per element of "paths": the name of the node at that object path as a JSON
// string when the caller may view that node (acs_node), else the four-letter text "null". []
// without an array.
void api_node_prefixes(ns_rpc_req *req);
// {"vars": {"keys", "rows"}, "nodes": {"keys", "rows"}}: the rows of the variables chosen by
// "list" (names; those beginning "N" or "G" relative to the project of "path"; "strict" keeps
// unknown ones as null rows) or by "path" (all, a node's, a project's, or with "alarms" the alarm
// variables under the path), without those the caller may not view; a node row each time the
// node changes from the previous row's.
void api_var_list(ns_rpc_req *req);
// The vars-file row of the variable "var" as an object of its columns, after "gateway" (its
// node's MAC, when not empty). 5025 for a name without a variable or a variable without a known
// node; 5003 for a variable the caller may not view.
void api_var_info(ns_rpc_req *req);
// Writes "value" to "var" through var_set with the journal action 5001, with "payload" re-written
// from its parsed form (5045 when a text payload is no JSON); var_set answers. "value" is a JSON
// number or a text holding exactly one, finite as a double; anything else is refused 2456 before
// the core or the journal sees the write.
void api_var_set(ns_rpc_req *req);
// The alarm commands 257-260 on "var" through var_set, each with its journal action and a payload
// of the caller's login ("us"), address ("ip") and, for shelving, "period" as "sh": absent 0, else
// a number as "value" takes it from 0 to 2^32 - 1 (its fraction dropped), else 2456.
void api_alarm_ack(ns_rpc_req *req);
void api_alarm_unack(ns_rpc_req *req);
void api_alarm_shelve(ns_rpc_req *req);
void api_alarm_unshelve(ns_rpc_req *req);
// "vars" re-serialised as the params of the trends sibling's "read", "log" or "slice", whose
// answer is relayed. A non-administrator is refused 5003 unless "vars" is an array of arrays
// each naming by its first element a variable the caller may view.
void api_trends_read(ns_rpc_req *req);
void api_trends_log(ns_rpc_req *req);
void api_trends_slice(ns_rpc_req *req);
// The request's params relayed unchanged to the db sibling's "journal_read". A
// non-administrator's "filter" must hold ["project", "LIKE", [name]] for a project whose journal
// ("/projects/<name>.project/journal") the caller may view, else 5003.
void api_journal(ns_rpc_req *req);
// The counters of the project of "path": 5003 with the denying object's path as "data" without
// the view right, 5025 when the project object does not exist, {} without a project record.
void api_project_info(ns_rpc_req *req);

// ---- Subscribe handlers ----

// The rules of the handlers below, also judged again whenever the link's user changes
// (api_user_add_rule): 0 while they hold, else the code of the refusal.
int api_var_user_rule(ns_rpc_subscription *sub);       // a bound, unblocked user; else 5003
int api_var_aggregate_rule(ns_rpc_subscription *sub);  // administrator or unix sibling; else 5010
// api_var_user_rule; while it holds, the link's user or its rights may have changed, so what
// the subscription holds is decided again at the framework's next pass.
int api_var_update_rule(ns_rpc_subscription *sub);

// A bound, unblocked user, else closed with 5003; then the user's alarm counters.
void api_cb_alarms_subscribed(ns_rpc_subscription *sub);
// A bound, unblocked user, else closed with 5003; then the driver framework's update
// subscription takes it with its options (drv_ex_api_subscribe_update), holding of what they name
// what api_var_update_admit lets it. The unsubscribe hands it back
// (drv_ex_api_unsubscribe_update).
void api_cb_var_update_subscribed(ns_rpc_subscription *sub);
void api_cb_var_update_unsubscribed(ns_rpc_subscription *sub);
// The framework's drv_on_update_admit: which variables an update subscription may hold. A
// sibling on the unix socket and an administrator hold all they ask for; any other user those it
// may view (acs_var, ACS_VAR_VIEW), none while the variable table is being replaced
// (var_reloading); a link without a user none.
int32_t api_var_update_admit(ns_rpc_subscription *sub, int32_t *indexes, int32_t count);
// An administrator, or a sibling on the unix socket without any user; else closed with 5010.
void api_cb_aggregate_subscribed(ns_rpc_subscription *sub);
void api_cb_aggregate_unsubscribed(ns_rpc_subscription *sub);

// ---- Schedules ----

// Journals 5007 without request context for a schedule's write: the event data's "var" (a full
// name), "value", "error" and "end" (its time, ms), the variable's node, project, short name and
// description, and the whole data as text. Nothing without data, for a name without a variable
// or a variable without a known node. The data stays the caller's.
void register_schedule(const json_token *data);
// The remote subscription callback of the scheduler's "setvar": each notification's data goes to
// register_schedule; a close does nothing (the next connect subscribes again).
void api_cb_scheduler_setvar_event(ns_rpc_subscription *sub, void *user);
