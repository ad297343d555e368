// The method and event tables: one row per method and per event of the server, in the one order
// in which they are registered and in which "api" lists them. Every row is registered: a client
// relies on the order, so a row is never skipped or moved.
#include "api_table.h"

#include "acs.h"
#include "api.h"
#include "api_backup.h"
#include "api_fdb_read.h"
#include "api_fdb_write.h"
#include "api_gw.h"
#include "api_prj.h"
#include "api_svc.h"
#include "api_sys.h"
#include "api_user.h"
#include "api_var.h"
#include "api_wait.h"
#include "drv.h"
#include "errors.h"
#include "gw.h"
#include "init.h"
#include "jrnl.h"
#include "service.h"
#include "user.h"

namespace {

// The table's own two methods.

// The schedules it would list have no source yet: an empty list rather than a request left in
// its connection's queue for ever.
void api_schedule_list(ns_rpc_req *req) {
    // The text goes out raw with its byte length, 2 for "[]", so the answer is that JSON array as
    // written, not a quoted string.
    ns_rpc_response_raw_result(req, "[]", 2);
}

// "-" in the declared column: no declared parameters.
constexpr const char *kNone = nullptr;

// api_methods hands out this array itself, and api_init walks it front to back, so the row order
// here is both the registration order and the listed order. Each row's second column goes to
// service_api as the declared parameter names, and its third is the handler. A name may reuse
// another method's handler, as log_set_server_config does.
constexpr api_method_row kMethods[] = {
    {"system_ready", kNone, api_system_ready},
    {"system_get_calendar", kNone, api_system_get_calendar},
    {"system_set_calendar", kNone, api_system_set_calendar},
    {"system_time", kNone, api_system_time},
    {"system_reset_time", "params", api_system_reset_time},
    {"system_set_time", "params", api_system_set_time},
    {"system_html_files", "folder", api_system_html_files},
    {"system_info", kNone, api_system_info},
    {"system_access", "params", api_system_access},
    {"system_groups", "params", api_system_groups},
    {"system_set_config", "params", api_system_set_config},
    {"system_reset_config", "params", api_system_reset_config},
    {"system_check_config", "params", api_system_check_config},
    {"system_services", kNone, api_system_services},
    {"system_config_data", "service", api_system_config_data},
    {"system_config_schema", "service", api_system_config_schema},
    {"system_log_files", "service", api_system_log_files},
    {"system_delete_logs", "service", api_system_delete_logs},
    {"system_start_service", kNone, api_system_start_service},
    {"system_stop_service", kNone, api_system_stop_service},
    {"system_restart_service", kNone, api_system_restart_service},
    {"system_reboot", kNone, api_system_reboot},
    {"system_check_cron", kNone, api_system_check_cron},
    {"editor_hold_object", "params", api_editor_hold_object},
    {"editor_group_users", "params", api_editor_group_users},
    {"editor_start_build", kNone, api_editor_start_build},
    {"editor_cancel_build", kNone, api_editor_cancel_build},
    {"fdb_create", "params", api_fdb_create},
    {"fdb_create_next", "params", api_fdb_create_next},
    {"fdb_move", "params", api_fdb_move},
    {"fdb_clone", "params", api_fdb_clone},
    {"fdb_copy", "params", api_fdb_copy},
    {"fdb_delete", "params", api_fdb_delete},
    {"fdb_save", "params", api_fdb_save},
    {"fdb_list", "params", api_fdb_list},
    {"fdb_load", "params", api_fdb_load},
    {"fdb_access", "params", api_fdb_access},
    {"fdb_list_doc", "params", api_fdb_list_doc},
    {"fdb_load_doc", "params", api_fdb_load_doc},
    {"fdb_save_doc", "params", api_fdb_save_doc},
    {"fdb_upload", "params", api_fdb_upload},
    {"fdb_paths", "params", api_fdb_paths},
    {"fdb_bundle", "params", api_fdb_bundle},
    {"fdb_prototype_nodes", "params", api_fdb_prototype_nodes},
    {"fdb_mimic_objects", "params", api_fdb_mimic_objects},
    {"fdb_export", "params", api_fdb_export},
    {"fdb_import", "params", api_fdb_import},
    {"fdb_import_template", "params", api_fdb_import_template},
    {"fdb_templates", "params", api_fdb_templates},
    {"fdb_nextname", "params", api_fdb_nextname},
    {"fdb_search", "params", api_fdb_search},
    {"user_login", "params", api_user_login},
    {"user_tokin", "login,browser", api_user_tokin},
    {"user_get", "login", api_user_get},
    {"user_changepass", "login", api_user_changepass},
    {"user_logout", kNone, api_user_logout},
    {"user_sessions", "login", api_user_sessions},
    {"user_active", kNone, api_user_active},
    {"user_close_session", "login,tok", api_user_close_session},
    {"user_save_profile", "login", api_user_save_profile},
    {"user_list", "", api_user_list},
    {"user_save", "new_login,admin", api_user_save},
    {"user_create", "login,admin", api_user_create},
    {"user_block", "login", api_user_block},
    {"user_unblock", "login", api_user_unblock},
    {"user_resetpass", "login", api_user_resetpass},
    {"user_delete", "login", api_user_delete},
    {"user_notifications", "params", api_user_notifications},
    {"user_notifications_watched", kNone, api_user_notifications_watched},
    {"backup_create", "params", api_backup_create},
    {"backup_list", "params", api_backup_list},
    {"backup_delete", "params", api_backup_delete},
    {"backup_restore", "params", api_backup_restore},
    {"gateway_reset_secret", "mac", api_gateway_reset_secret},
    {"gateway_exec", "mac,command", api_gateway_exec},
    {"gateway_reboot", "mac,command", api_gateway_reboot},
    {"gateway_info", "params", api_gateway_info},
    {"gateway_macs", "params", api_gateway_macs},
    {"gateway_restart_service", "params", api_gateway_restart_service},
    {"log_get_server_config", "params", api_log_get_server_config},
    {"log_get_server_schema", "params", api_log_get_server_schema},
    {"log_set_server_config", "params",
     api_system_set_config},  // served by system_set_config's handler
    {"log_get_gateway_config", "params", api_log_get_gateway_config},
    {"log_get_gateway_schema", "params", api_log_get_gateway_schema},
    {"log_set_gateway_config", "params", api_log_set_gateway_config},
    {"node_list", "params", api_node_list},
    {"node_prefixes", "params", api_node_prefixes},
    {"var_list", "path,list,alarms", api_var_list},
    {"var_set", "params", api_var_set},
    {"var_info", "params", api_var_info},
    {"trends_read", "params", api_trends_read},
    {"trends_log", "params", api_trends_log},
    {"trends_slice", "params", api_trends_slice},
    {"journal", "project", api_journal},
    {"alarm_ack", "var", api_alarm_ack},
    {"alarm_unack", "var", api_alarm_unack},
    {"alarm_shelve", "var", api_alarm_shelve},
    {"alarm_unshelve", "var", api_alarm_unshelve},
    {"script_debug", "params", api_script_debug},
    {"project_info", "params", api_project_info},
    {"ddos_forget", "params", api_ddos_forget},
    {"ddos_block", "params", api_ddos_block},
    {"ddos_unblock", "params", api_ddos_unblock},
    {"schedule_list", kNone, api_schedule_list},
    {"test", "params", api_test},
};

// An event without a subscribe handler takes every subscriber.
constexpr api_event_row kEvents[] = {
    {"user_update", kNone, api_cb_user_update_subscribed, nullptr},
    {"session_update", kNone, api_cb_session_update_subscribed, nullptr},
    {"user_notifications", kNone, api_cb_user_notifications_subscribed, nullptr},
    {"async", "data", nullptr, nullptr},
    {"builder", "data", api_cb_builder_subscribed, nullptr},
    {"alarms", "data", api_cb_alarms_subscribed, nullptr},
    {"refresh_interface", "data", nullptr, nullptr},
    {"journal_update", "data", nullptr, nullptr},
    {"log", "data", api_cb_log_subscribed, api_cb_log_unsubscribed},
    {"gateway_info", "data", api_cb_gateway_info_subscribed, nullptr},
    {"gateway_log", "data", api_cb_gateway_log_subscribed, api_cb_gateway_log_unsubscribed},
    {"var_update", "data", api_cb_var_update_subscribed, api_cb_var_update_unsubscribed},
    {"aggregate", "data", api_cb_aggregate_subscribed, api_cb_aggregate_unsubscribed},
    {"ddos", "data", api_cb_ddos_subscribed, nullptr},
};

}  // namespace

// The count is the array's byte size divided by one row's size, so an added row is counted with no
// other change.
const api_method_row *api_methods(size_t *count) {
    *count = sizeof(kMethods) / sizeof(kMethods[0]);
    // The array is a constant with static storage, so the pointer stays valid for the whole run
    // and the caller must not free it.
    return kMethods;
}

// The hooks are set before any method is registered. The rule list is cleared before rules are
// added, because api_user_add_rule only appends: a second api_init without the clear would hold
// every rule twice.
void api_init() {
    // Requests and responses of the RPC layer now pass through the front door's hooks, before and
    // after any handler registered below.
    ns_rpc_on_api_request = api_cb_ns_rpc_api_request;
    ns_rpc_on_api_response = api_cb_ns_rpc_api_response;
    // A message past the layer's token bound is refused as a list past its bound is.
    ns_rpc_max_tokens_code = SERVER_ERROR_INVALID_FORMAT;
    // A link bound again, or a session that ends, gets its standing subscriptions judged at once
    // for the links given; a zero entry in that list is skipped.
    api_on_rebind = api_user_recheck_links;
    user_on_session_end = api_user_recheck_links;
    // A drop only raises a flag. The recheck, of every link, runs on the next api_user_routine, so
    // the work happens outside the drop's own call.
    acs_on_drop = api_user_recheck_later;
    // The other events whose subscribe rules hang on the link's user, judged again with the
    // user events' whenever that user or its flags change.
    api_user_clear_rules();
    // recheck_link looks up the user events' own rules first, then these in the order added, by
    // event name. The first match decides, so a name added twice keeps its first rule.
    api_user_add_rule("alarms", api_var_user_rule);
    api_user_add_rule("var_update", api_var_update_rule);
    api_user_add_rule("aggregate", api_var_aggregate_rule);
    api_user_add_rule("ddos", api_sys_ddos_rule);
    api_user_add_rule("log", api_svc_log_rule);
    api_user_add_rule("gateway_info", api_gw_info_rule);
    api_user_add_rule("gateway_log", api_gw_log_rule);
    // Variable updates now pass api_var_update_admit before they reach subscribers; api_free sets
    // this back to null.
    drv_on_update_admit = api_var_update_admit;
    gw_on_schedule = register_schedule;
    init_on_clean_busy = api_backup_busy;
    // Each method is registered with its table name, its handler and its declared parameters.
    // Every method passes null as the fourth argument and "result" as the fifth.
    for (const api_method_row &m : kMethods)
        service_api(m.name, m.handler, nullptr, m.params, "result");
    // Events follow the methods. A row's "data" column, the declared data keys, is what goes in as
    // the last argument, with either handler left null where the row has none.
    for (const api_event_row &e : kEvents)
        service_subscription(e.event, e.on_subscribe, e.on_unsubscribe, e.data);
}

// Every hook api_init set is undone here, but the registered methods and events stay with the RPC
// layer. A later api_init therefore registers into registries that already hold its rows.
void api_free() {
    // This puts back the layer's own code for a message past its token bound, in place of the
    // server's invalid-format code.
    ns_rpc_max_tokens_code = NS_RPC_ERROR_PARAMS;
    api_on_rebind = nullptr;
    user_on_session_end = nullptr;
    acs_on_drop = nullptr;
    gw_on_schedule = nullptr;
    drv_on_update_admit = nullptr;
    // Cleared after the recheck hooks are nulled, so a later api_init starts from an empty rule
    // list. A recheck already flagged by acs_on_drop still runs in api_user_routine, with only the
    // user events' own rules.
    api_user_clear_rules();
    init_on_clean_busy = nullptr;
    // The modules' own state is released last, once no hook can call into them.
    api_backup_free();
    api_fdb_write_free();
    api_wait_free();
}
