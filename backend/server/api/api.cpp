/*
 * Links each RPC request and connection to a user and a session, and answers requests that fail an
 * access or parameter check. On each request the hook first tries the request's "quor_apikey",
 * which can move an incoming link from its current session to the key's session, and then sets up
 * the request's journal state; the response hook frees that state. A new incoming link may send
 * only small messages until a session is bound, and a lost one leaves its session. The predicates
 * test the user's flags and, on failure, send the error response themselves, so callers only
 * return.
 */
#include "api.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>

#include "acs.h"
#include "errors.h"
#include "fdb.h"
#include "init.h"
#include "jrnl.h"
#include "json.h"
#include "logger.h"
#include "ns_rpc.h"
#include "param.h"
#include "schema.h"
#include "user.h"

namespace {

ns_rpc_connection *link_of(const ns_rpc_req *req) {
    return req != nullptr ? req->rpc : nullptr;
}

// One predicate on the record of the request's user: passes when there is one and its flags
// masked with mask equal want.
int check_user(ns_rpc_req *req, const user_record *u, uint16_t mask, uint16_t want, int code) {
    // Passes only when the flags under mask equal want; for example, admin checks use mask
    // ADMIN|BLOCKED and want ADMIN, so a blocked admin gives ADMIN|BLOCKED and is refused. A null
    // user is refused as well.
    if (u != nullptr && (u->flags & mask) == want) return 1;
    ns_rpc_response_err(req, code);
    return 0;
}

int check(ns_rpc_req *req, uint16_t mask, uint16_t want, int code) {
    return check_user(req, api_user(req), mask, want, code);
}

// Admin rights count only while the account is not blocked.
constexpr uint16_t kAdminMask = USER_F_ADMIN | USER_F_BLOCKED;

// Every params member a method reads as a text, under its one meaning in every method: the
// getters below read no other, and a request that gives one of them as an object or an array is
// refused (api_text_params).
constexpr const char *kTextParams[] = {
    "apikey",       "backup",     "browser",   "cron",         "cur_login", "cur_password",
    "data",         "department", "dest",      "dir",          "email",     "file",
    "folder",       "format",     "home_page", "home_project", "home_url",  "icon",
    "info",         "language",   "login",     "mac",          "name",      "new_login",
    "new_password", "password",   "path",      "phone",        "position",  "project",
    "search",       "service",    "template",  "tok",          "token",     "var",
};

// A linear search of the table, used by the getters' asserts and by has_container_text.
bool is_text_param(const char *key) {
    for (const char *k : kTextParams)
        if (strcmp(k, key) == 0) return true;
    return false;
}

// Whether a text parameter is given as an object or an array.
bool has_container_text(const ns_rpc_req *req) {
    if (req->params == nullptr || req->params->type != JSON_OBJECT) return false;
    // Only the top-level members of params are checked: strings and numbers pass, and nested
    // containers under names outside the table are allowed.
    for (const json_token *key = json_first(req->params); key != nullptr; key = json_next(key)) {
        const json_token *value = json_value(key);
        if (!json_is_object(value) && !json_is_array(value)) continue;
        const char *name = json_whole_str(key);
        if (name != nullptr && is_text_param(name)) return true;
    }
    return false;
}

}  // namespace

// Receives the ids of links whose binding the apikey check may have changed; here that is always
// one id.
void (*api_on_rebind)(const uint32_t *, int32_t) = nullptr;

// ---- Hooks ----

void api_cb_ns_rpc_api_request(ns_rpc_req *req) {
    // The key is checked before jrnl_init_request, so the link's binding is settled by the time
    // the request is journalled.
    api_check_apikey(req);
    jrnl_init_request(req);
}

void api_cb_ns_rpc_api_response(ns_rpc_resp *resp) {
    if (resp != nullptr) jrnl_free_request(resp->request);
}

void api_check_apikey(ns_rpc_req *req) {
    if (req == nullptr || req->params == nullptr || req->params->type != JSON_OBJECT) return;
    ns_rpc_connection *rpc = link_of(req);
    // An outgoing link's user slot holds no session path, so only incoming links are rebound.
    if (rpc == nullptr || (rpc->flags & NS_RPC_F_INCOMING) == 0) return;
    const json_token *t = json_param_tok(req->params, "quor_apikey");
    if (!json_is_str(t)) return;
    const char *key = json_tos(t);
    // A key that user_check_apikey refuses leaves the link as it is.
    if (user_check_apikey(key) != 0) return;
    if (const user_record *u = user_of_connection(rpc)) {
        // The link already belongs to the key's account, so it stays bound.
        if (user_secret_equal(u->apikey, key)) return;
    }
    // The link leaves its current session before the key's session is tried; if no session is
    // found or user_tokin fails, the link stays unbound with the small message limit.
    api_log_out(rpc);
    // A key of a blocked account finds no session, and user_tokin refuses one too.
    session_record *s = user_apikey_session(key);
    if (s != nullptr && user_tokin(s->login, s->token, ns_rpc_get_remote_ip(rpc)) == 0)
        user_bind_session(rpc, s);
    // The callback runs whether or not a session was bound.
    if (api_on_rebind != nullptr) api_on_rebind(&rpc->id, 1);
}

int conn_cb_rpc(ns_rpc_connection *rpc, int event, void *, void *) {
    // A browser's link starts without a session: small messages only until one is bound.
    if (event == NS_RPC_EV_CREATED && rpc != nullptr && (rpc->flags & NS_RPC_F_INCOMING) != 0)
        ns_rpc_set_max_message(rpc, param_rpc_max_unbound_message);
    // The user slot of an outgoing link holds no session.
    if (event == NS_RPC_EV_DISCONNECTED && rpc != nullptr && (rpc->flags & NS_RPC_F_INCOMING) != 0)
        api_log_out(rpc);
    return 0;
}

void api_log_out(ns_rpc_connection *rpc) {
    // user_tokout counts the session's connections down; only an unexpired session is found, but
    // the link is unbound and given the unbound limit in every case.
    if (session_record *s = api_session_con(rpc)) user_tokout(s->login, s->token);
    user_unbind_session(rpc);
}

// ---- Users and sessions of requests ----

user_record *api_user(ns_rpc_req *req) {
    return acs_user_of_request(req);
}

user_record *api_user_con(ns_rpc_connection *rpc) {
    return acs_user_of_connection(rpc);
}

ns_rpc_req *api_waiting_request(uint32_t cid, uint64_t uid) {
    ns_rpc_req *r = ns_rpc_get_received(uid);
    // Returns null when the request is unknown, has no link, or arrived on a link other than cid.
    return r != nullptr && r->rpc != nullptr && r->rpc->id == cid ? r : nullptr;
}

session_record *api_session_con(ns_rpc_connection *rpc) {
    return user_session_of_connection(rpc);
}

session_record *api_session(ns_rpc_req *req) {
    return api_session_con(link_of(req));
}

// ---- Predicates ----

int api_is_user(ns_rpc_req *req) {
    return check(req, USER_F_BLOCKED, 0, SERVER_ERROR_ACCESS_DENIED);
}

int api_is_registered_user(ns_rpc_req *req) {
    // Anonymous accounts fail here along with blocked ones.
    return check(req, USER_F_BLOCKED | USER_F_ANONYMOUS, 0, SERVER_ERROR_ACCESS_DENIED);
}

int api_is_admin(ns_rpc_req *req) {
    return check(req, kAdminMask, USER_F_ADMIN, SERVER_ERROR_ADMIN_ACCESS_REQUIRED);
}

user_record *api_checked_user(ns_rpc_req *req) {
    user_record *u = api_user(req);
    return check_user(req, u, USER_F_BLOCKED, 0, SERVER_ERROR_ACCESS_DENIED) != 0 ? u : nullptr;
}

int api_is_admin_of(ns_rpc_req *req, const user_record *u) {
    return check_user(req, u, kAdminMask, USER_F_ADMIN, SERVER_ERROR_ADMIN_ACCESS_REQUIRED);
}

int api_is_write_access(ns_rpc_req *req) {
    // Both a read-only and a blocked account get SERVER_ERROR_READONLY_ACCESS.
    return check(req, USER_F_BLOCKED | USER_F_READONLY, 0, SERVER_ERROR_READONLY_ACCESS);
}

int api_is_editor_access(ns_rpc_req *req) {
    return check(req, USER_F_EDITOR_ACCESS | USER_F_BLOCKED, USER_F_EDITOR_ACCESS,
                 SERVER_ERROR_ACCESS_DENIED);
}

int api_is_admin_writer(ns_rpc_req *req) {
    // The && stops at the first failure, so at most one error response is sent.
    return api_is_admin(req) != 0 && api_is_write_access(req) != 0 ? 1 : 0;
}

int api_is_admin_con(ns_rpc_connection *rpc) {
    // The connection variants send no response; they only answer true or false.
    return api_is_admin_user(user_of_connection(rpc)) ? 1 : 0;
}

bool api_is_admin_user(const user_record *u) {
    return u != nullptr && (u->flags & kAdminMask) == USER_F_ADMIN;
}

int api_is_user_con(ns_rpc_connection *rpc) {
    const user_record *u = user_of_connection(rpc);
    return u != nullptr && (u->flags & USER_F_BLOCKED) == 0;
}

// names is comma-separated: "login,token" checks "login", then "token", breaking when no comma is
// left. The single name "params" only requires params to exist, of any type.
int api_required(ns_rpc_req *req, const char *names) {
    if (req == nullptr) return 0;
    bool ok = req->params != nullptr;
    if (ok && names != nullptr && strcmp(names, "params") != 0) {
        ok = req->params->type == JSON_OBJECT;
        for (const char *n = names; ok && *n != '\0';) {
            const char *end = strchr(n, ',');
            const std::string name(n, end != nullptr ? size_t(end - n) : strlen(n));
            ok = json_param_tok(req->params, name.c_str()) != nullptr;
            if (end == nullptr) break;
            n = end + 1;
        }
    }
    if (!ok) ns_rpc_response_err(req, NS_RPC_ERROR_PARAMS);
    // Parameters that are present must still not give a text as a container; api_text_params sends
    // its own error.
    return ok ? api_text_params(req) : 0;
}

int api_text_params(ns_rpc_req *req) {
    if (req == nullptr) return 0;
    if (!has_container_text(req)) return 1;
    ns_rpc_response_err_params(req);
    return 0;
}

// ---- "test" ----

void api_test(ns_rpc_req *req) {
    if (api_is_admin(req) == 0) return;
    // An admin-only probe: it logs the parent, the path and its type to the console, then scans
    // the path and links it under the parent.
    const char *path = "/projects/new.node";
    const std::string parent = fdb_parent_path(path);
    const char *type = obj_type_ex(path, 1);
    const std::string shown =
        "\n" + parent + "\n\n" + path + "\n\n" + (type != nullptr ? type : "(null)") + "\n\n";
    logger_console(shown.data(), shown.size());
    if (type == nullptr) {
        ns_rpc_response_err(req, SERVER_ERROR_UNKNOWN_TYPE);
        return;
    }
    // The parent is looked at first, so that a scanned object never stays unlinked.
    fdb_obj *dir = fdb_get_obj(&fdb, parent.c_str());
    if (dir == nullptr || dir->children == nullptr) {
        ns_rpc_response_err(
            req, dir == nullptr ? FDB_ERROR_DST_PATH_NOT_EXISTS : FDB_ERROR_DST_PATH_NOT_A_DIR);
        return;
    }
    fdb_obj *obj = fdb_scan(&fdb, path, 0);
    // The response carries fdb_append's result code, or OBJ_NOT_FOUND when the scan found nothing.
    ns_rpc_response(req, obj != nullptr ? fdb_append(&fdb, dir, obj) : FDB_ERROR_OBJ_NOT_FOUND);
}

const char *api_text_param(const ns_rpc_req *req, const char *key) {
    // The key must be in kTextParams, so that has_container_text already covers it.
    assert(is_text_param(key));
    return json_whole_str(json_param_tok(req->params, key));
}

const char *api_scalar_param(const ns_rpc_req *req, const char *key) {
    assert(is_text_param(key));
    const json_token *t = json_param_tok(req->params, key);
    // A container gives null; other tokens are turned into text by json_toktostr.
    return json_is_object(t) || json_is_array(t) ? nullptr : json_toktostr(t);
}

void api_send_temp(ns_rpc_req *req) {
    ns_rpc_response_raw_result(req, temp_str.buf, int64_t(temp_str.len));
    // The reset leaves temp_str empty for the next response built in it.
    jstr_reset(&temp_str);
}

std::vector<fdb_obj *> api_descendants(const char *path) {
    std::vector<fdb_obj *> out;
    fdb_obj *top = static_cast<fdb_obj *>(text_map_get(&fdb.objs, path));
    // Only an exact entry in fdb.objs that has children is scanned; anything else gives an empty
    // list.
    if (top == nullptr || top->children == nullptr) return out;
    vec all{};
    vec_init(&all, sizeof(fdb_obj *), 0);
    fdb_scan_children(&all, top);
    // The pointers are copied out so that the vec can be freed before returning.
    out.assign(reinterpret_cast<fdb_obj **>(all.data),
               reinterpret_cast<fdb_obj **>(all.data) + all.count);
    vec_free(&all);
    return out;
}
