// api_gw: the gateway methods and events. Reads a gateway's state from the gateway list (gw.h),
// passes commands and the logging settings of a gateway's services to the drv_gateway sibling,
// and relays a gateway's log lines as the "gateway_log" event. A gateway is named by the path of
// its gateway object; the caller's right on that path decides, and only the service and setting
// names of the two pattern lists reach the sibling, re-written from the parsed request. Every
// handler runs the checks of its row in the method table first; a forwarded request waits for
// the sibling's answer, which is relayed unchanged.
#pragma once

struct ns_rpc_req;
struct ns_rpc_resp;
struct ns_rpc_subscription;

// The setting-name patterns of the logging settings, in order: "ENABLED", "enabled",
// "logger_enabled", "logger_write", "log_*", then null.
extern const char *const gateway_log_coinfig_params[];

// ---- Methods: api_<method name> ----

// "path": the gateway's "gateway_info" object. 5003 (with the object whose rule denies) without
// the view right on the path, then 5025 (with the path) when it is no gateway object.
void api_gateway_info(ns_rpc_req *req);
// The MACs of the gateway list.
void api_gateway_macs(ns_rpc_req *req);
// "path", "service": "gateway_api" {"mac", "method": "restart", "params": service}. Needs the
// edit right on the path (5003, then 5025 as above); a service that is no single name (empty,
// with "/", beginning with ".") or no string answers 5027.
void api_gateway_restart_service(ns_rpc_req *req);
// "path": "gateway_api" {"mac", "method": "get_config", "params": {"part": "data" or "schema",
// "param_names": the setting patterns, "services": the service patterns}}; the view right as in
// api_gateway_info.
void api_log_get_gateway_config(ns_rpc_req *req);
void api_log_get_gateway_schema(ns_rpc_req *req);
// "path", "config": "gateway_api" {"mac", "method": "set_config", "params"}: of "config" only the
// services whose name is a single name matching a service pattern (the first match counts), and
// of each only the settings matching a setting pattern, every value sent as a string (a string's
// own text, any other value's JSON text). Needs the edit right, as api_gateway_restart_service.
void api_log_set_gateway_config(ns_rpc_req *req);
// The commands: the request's params re-serialised go to drv_gateway's method of the same name;
// its answer is journalled (4003, 4004 with the params as "data", 4005; "gateway" = "mac",
// "error" = the answer's code or 0) and relayed.
void api_gateway_reset_secret(ns_rpc_req *req);
void api_gateway_exec(ns_rpc_req *req);
void api_gateway_reboot(ns_rpc_req *req);
void api_cb_gateway_reset_secret(ns_rpc_req *req, ns_rpc_resp *resp, void *user);
void api_cb_gateway_exec(ns_rpc_req *req, ns_rpc_resp *resp, void *user);
void api_cb_gateway_reboot(ns_rpc_req *req, ns_rpc_resp *resp, void *user);

// ---- Events ----

// "gateway_info": administrators only (else closed with 5003); while the drv_gateway link is up
// the new subscriber gets every gateway at once, else it is closed with 5030.
void api_cb_gateway_info_subscribed(ns_rpc_subscription *sub);
// "gateway_log", option "path": a user with the view right on a gateway object (else closed with
// 5003, then 5025) has it relayed from drv_gateway's "gateway_log" with the options {"mac"}; the
// sibling's close closes it with the same code and message. Without any link to drv_gateway it is
// closed with 2450, as a link that is down would close it.
void api_cb_gateway_log_subscribed(ns_rpc_subscription *sub);
// Ends the relay at drv_gateway.
void api_cb_gateway_log_unsubscribed(ns_rpc_subscription *sub);
// The rules of the two events for the re-check of standing subscriptions (api_user.h): 0 while
// the subscription's link may hold it, else the code its subscribe handler would close it with.
int api_gw_info_rule(ns_rpc_subscription *sub);
int api_gw_log_rule(ns_rpc_subscription *sub);
