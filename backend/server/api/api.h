// api_: the front door of the server's JSON-RPC interface. Holds the hooks the RPC layer runs
// around every API request (log-in by API key, then the journal's request steps), logs sessions out
// when their WebSocket closes, and gives every method handler its access predicates and its
// required-parameter check. The method and event tables and their registration sit above the
// handlers (api_table.h). The registries and connections stay the RPC layer's, users and
// sessions the user module's (user.h).
#pragma once

#include <cstdint>
#include <vector>

struct fdb_obj;
struct ns_rpc_connection;
struct ns_rpc_req;
struct ns_rpc_resp;
struct session_record;
struct user_record;

// ---- Hooks (nullptr until the start sets them, api_table.h) ----

// Runs after api_check_apikey has changed the user bound to a connection (logged it in, or left
// it unbound), with that connection's id (links, count 1); it may close subscriptions, and must
// neither answer nor free the request. The start (api_init) sets it to the user API's re-check of
// the standing subscriptions of links.
extern void (*api_on_rebind)(const uint32_t *links, int32_t count);

// ---- Hooks of the RPC layer ----

// Before every method handler: api_check_apikey, then the journal notes the request's start time
// (jrnl_init_request).
void api_cb_ns_rpc_api_request(ns_rpc_req *req);
// When the answer to an API request is sent: the journal forgets the answered request's start
// time (jrnl_free_request; nothing for an answer without a request).
void api_cb_ns_rpc_api_response(ns_rpc_resp *resp);

// Log-in by API key: a params object with a "quor_apikey" text of at least 16 characters logs
// the request's connection in to that key's session (found or made), replacing the session
// bound before unless it already belongs to the key's owner. The connection, not the request,
// is logged in: later requests run as the key's user. A key that no user owns, or whose owner
// is blocked, leaves the connection unbound.
void api_check_apikey(ns_rpc_req *req);

// The RPC handler of the WebSocket links of the HTTP and HTTPS listeners. An incoming link starts
// with messages held to "rpc_max_unbound_message" (a bound session lifts that). On the
// disconnect of an incoming link it counts the link out of its bound session (when that session
// still exists) and clears the binding.
int conn_cb_rpc(ns_rpc_connection *rpc, int event, void *data, void *user);
// Counts the link out of its bound session (when that session still exists) and clears the
// binding.
void api_log_out(ns_rpc_connection *rpc);

// "test": the administrator's probe of the object types on "/projects/new.node".
void api_test(ns_rpc_req *req);

// ---- The user behind a request ----

// The user of the session bound to the request's (incoming) connection, or null. Makes sure the
// user's alarm-object map exists and drops its cached group list, so that the request's access
// decisions read the groups anew (acs_user_of_request, acs.h).
user_record *api_user(ns_rpc_req *req);
// The user of the session bound to an incoming rpc, or null when none is bound, the link is
// outgoing or the user is blocked. Makes sure the alarm-object map exists (acs_user_of_connection).
user_record *api_user_con(ns_rpc_connection *rpc);
// The session bound to an incoming connection, or null.
session_record *api_session_con(ns_rpc_connection *rpc);
// A request that a handler left waiting for its answer (a job over the periodic passes), found
// again by its connection's id and its uid: null once it was answered or dropped with its link (a
// link that closes keeps its record, and the requests it received, until each is answered).
ns_rpc_req *api_waiting_request(uint32_t cid, uint64_t uid);
session_record *api_session(ns_rpc_req *req);

// ---- Access predicates: 1 when the check passes, else the request is answered with the code
// (an error of "code" and "message" only) and 0 is returned ----

int api_is_user(ns_rpc_req *req);             // a user not blocked; else 5003
int api_is_registered_user(ns_rpc_req *req);  // ... and not anonymous; else 5003
int api_is_admin(ns_rpc_req *req);            // admin and not blocked; else 5010
int api_is_write_access(ns_rpc_req *req);     // neither blocked nor readonly; else 5047
int api_is_editor_access(ns_rpc_req *req);    // editor_access and not blocked; else 5003
// api_is_admin, then api_is_write_access: an administrator who may write; else the first
// refusal (5010, or 5047 for an administrator marked readonly).
int api_is_admin_writer(ns_rpc_req *req);
// api_is_user giving the caller's record, null when it refused; with api_is_admin_of on that
// record a handler looks its caller up once (api_user reads the groups anew at each call).
user_record *api_checked_user(ns_rpc_req *req);
int api_is_admin_of(ns_rpc_req *req, const user_record *u);  // api_is_admin of u
// The tests of api_is_admin and api_is_user on a connection, without answering.
int api_is_admin_con(ns_rpc_connection *rpc);
int api_is_user_con(ns_rpc_connection *rpc);
// The test of api_is_admin on a user record: admin set and blocked clear; false for null.
bool api_is_admin_user(const user_record *u);

// The required-parameter check. names "params": the request has params at all; otherwise a
// comma-separated list of members the params object must have (a null value counts). On the
// first missing name, or without params, answers 2456 and returns 0. Then api_text_params.
int api_required(ns_rpc_req *req, const char *names);
// The shape check of the text parameters: a request that gives one of the server's text
// parameters (one api_text_param and api_scalar_param read) as an object or an array is answered
// 2456 and 0 is returned, so that no handler takes a container's bytes for the text. It runs after
// the access predicates, so that a caller they refuse learns nothing of the parameters: within
// api_required, and on its own in a handler that requires no member but reads a text parameter.
// The methods that hand their params whole to a sibling, which reads them by its own rules
// ("journal", "script_debug", "system_services"), run neither.
int api_text_params(ns_rpc_req *req);

// ---- Shared by the method handlers ----

// The two getters of text parameters. key must be one of the server's text parameters, which
// api_text_params refuses as containers (the list in api.cpp; a new one is added there).
//
// A text parameter taken whole (json_whole_str): null when it is absent, not a string, or holds
// a NUL.
const char *api_text_param(const ns_rpc_req *req, const char *key);
// A parameter's text however it was given (json_toktostr): a string's content, or the literal of
// a number or boolean; null when it is absent, null, an object or an array. The text lives as
// long as the request.
const char *api_scalar_param(const ns_rpc_req *req, const char *key);
// Answers with the shared scratch writer's text (temp_str) as the raw result, and empties it.
void api_send_temp(ns_rpc_req *req);
// Every descendant of the object at path, depth first; none when it is no folder object.
std::vector<fdb_obj *> api_descendants(const char *path);
