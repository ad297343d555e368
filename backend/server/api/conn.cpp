#include "conn.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "acs.h"
#include "api.h"
#include "api_backup.h"
#include "api_svc.h"
#include "err.h"
#include "errors.h"
#include "file.h"
#include "init.h"
#include "jstr.h"
#include "param.h"
#include "service.h"
#include "str.h"
#include "user.h"
#include "utf.h"

namespace {

// ---- Who may use a route ----
// The decisions are the access module's; the router asks them here and nowhere else.

// An administrator's session: "download/log/", "export/", "backups/".
bool allow_admin(http_request *r) {
    return acs_http_admin(r) != 0;
}
// An export or backup archive: an administrator, or a user with the edit right on the project
// the archive belongs to: 1, else 0; -1 while a backup's project is still judged, again(ticket)
// to run once it is (api_backup_may_download).
int allow_archive(http_request *r, bool exported, const std::string &name, void (*again)(uint64_t),
                  uint64_t ticket) {
    if (allow_admin(r)) return 1;
    return api_backup_may_download(user_get_from_http_request(r), exported ? 1 : 0, name.c_str(),
                                   again, ticket);
}
// The view right on a file of the project database: "projects/".
bool allow_project_file(http_request *r) {
    return acs_http(r) != 0;
}
// A logged-in user who is not blocked: the proxy and tunnels of "service/".
bool allow_service(http_request *r) {
    return acs_http_proxy(r) != 0;
}

// ---- Paths ----

// A route path may be used only when no segment is ".", ".." or empty; a final "/" asks for a
// folder and is allowed. The HTTP layer already refuses an encoded NUL and ".." itself, but the
// routes rewrite paths ("%resources%", the theme), so the check runs on the path they use.
bool path_is_clean(std::string_view path) {
    if (path.empty()) return true;
    for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        const std::string_view seg = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (slash == std::string_view::npos) return seg != "." && seg != "..";
        if (seg.empty() || seg == "." || seg == "..") return false;
        start = slash + 1;
    }
}

std::string replace_all(const std::string &text, const char *pattern, const char *repl) {
    char *s = str_replace(text.c_str(), pattern, repl);
    std::string out = s != nullptr ? s : text;
    free(s);
    return out;
}

// The name after a prefix such as "service/", up to the next "/", and what follows that "/".
void split_name(std::string_view rest, std::string_view *name, std::string_view *remainder) {
    const size_t slash = rest.find('/');
    *name = rest.substr(0, slash);
    *remainder = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
}

// ---- Answers ----

// Serves the file that path names under the request's root folder. The path lives in the caller's
// string while the answer is made: the answer frees the request, and a request parsed meanwhile may
// run this handler again with its own string.
int respond_static(http_request *r, std::string &path) {
    r->uri->path = path.data();
    return ns_http_respond(r, nullptr);
}
// The same under another folder; a folder that is not set serves nothing rather than the front
// end's.
int respond_from(http_request *r, std::string &path, const char *root) {
    r->root_dir = root;
    return respond_static(r, path);
}

int refuse(http_request *r, int code) {
    return ns_http_respond_error(r, code, nullptr);
}

// A log file of a sibling service, "download/log/<service>/<file>": two single names.
int respond_log(http_request *r, std::string_view path) {
    std::string_view name, file;
    split_name(path.substr(strlen("download/log/")), &name, &file);
    const std::string service(name), log(file);
    if (!api_svc_is_name(service.c_str()) || !api_svc_is_name(log.c_str()) ||
        path_services_dir == nullptr)
        return refuse(r, 404);
    std::string full = path_services_dir;
    full.append("/").append(service).append("/logs/").append(log);
    // The file answer takes a file it cannot open for a fault of the server (500). A link in
    // the folder is not a log file: it could name any file the server may read.
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(r, 404);
    return ns_http_respond_file(r, full.c_str(), nullptr);
}

// A file of the project database, after the view check on its path.
int respond_project_file(http_request *r, std::string &path) {
    if (const size_t at = path.find("/%resources%"); at != std::string::npos) {
        path.erase(std::remove(path.begin() + std::string::difference_type(at), path.end(), '%'),
                   path.end());
        if (!path_is_clean(path)) return refuse(r, 404);
    }
    r->uri->path = path.data();
    if (!allow_project_file(r)) return refuse(r, 403);
    // These pages are never served from the database; the browser gets a plain answer rather
    // than a request left waiting.
    for (const char *page :
         {".screen/@data/index.html", ".node/@data/index.html", ".gateway/@data/index.html"})
        if (path.ends_with(page)) return refuse(r, 404);
    return respond_from(r, path, param_data_dir);
}

// ---- Archives ----

// Downloads of a backup whose project is still judged over the periodic passes, by HTTP
// connection id (the HTTP layer holds a connection's next request back until the current one is
// answered, so one entry per connection is enough): the request and the archive's name. An entry
// goes when its connection does, so that a late judgement finds nothing to answer.
struct judged_download {
    http_request *r;
    std::string name;
};
std::unordered_map<uint32_t, judged_download> judging;

int respond_archive(uint32_t conn_id, http_request *r, bool exported, std::string &name);

// The judgement a download waited for is done: the route is asked again.
void download_again(uint64_t ticket) {
    const uint32_t conn_id = uint32_t(ticket >> 32);
    const auto it = judging.find(conn_id);
    if (it == judging.end() || it->second.r->id != uint32_t(ticket)) return;
    http_request *r = it->second.r;
    std::string name = std::move(it->second.name);
    judging.erase(it);
    respond_archive(conn_id, r, false, name);
}

// An archive of the export or the backups folder, name a single name, after its checks.
int respond_archive(uint32_t conn_id, http_request *r, bool exported, std::string &name) {
    const int allowed =
        allow_archive(r, exported, name, download_again, uint64_t(conn_id) << 32 | r->id);
    if (allowed < 0) {
        judging[conn_id] = {r, name};
        return 0;
    }
    if (allowed == 0) return refuse(r, 403);
    return respond_from(r, name, exported ? path_export_dir : path_backups_dir);
}

// ---- The bridge ----

// Bridged requests that wait for their answer, by HTTP connection id. The HTTP layer holds a
// connection's next request back until the current one is answered, so one entry per
// connection is enough. An entry goes when its connection does, so that a late answer finds
// nothing to write to.
std::unordered_map<uint32_t, http_request *> bridged;

struct bridge_ticket {
    uint32_t conn_id;
    uint32_t request_id;
};

// HTTP connections whose bridge link an API key may have logged in: the link served that request
// only, since a proxy in front may send the connection's next request for another client.
std::unordered_set<uint32_t> keyed;

// The params of a bridged request: one member per query pair, in query order, every value a
// JSON string; the empty text without a query.
std::string query_params(const http_request *r) {
    const kv_list *q = r->query;
    if (q == nullptr || q->count == 0) return std::string();
    jstr w{};
    jstr_opn_obj(&w);
    for (int32_t i = 0; i < q->count; i++) {
        const kv_item &it = q->items[i];
        if (it.name == nullptr) continue;
        // Names are escaped too: a quote in one would otherwise end the key and let the query
        // write any JSON into the request.
        jstr_ukey_ustr(&w, it.name, 0, it.value != nullptr ? it.value : "", 0);
    }
    jstr_cls_obj(&w);
    std::string text(w.buf, w.len);
    jstr_free(&w);
    return text;
}

// The answer of a bridged request that the bridge refuses itself, in the form of the
// JSON-RPC layer's error answers.
int refuse_bridge(http_request *r, int code) {
    jstr w{};
    jstr_opn_obj(&w);
    jstr_akey_int(&w, "code", 4, code);
    jstr_akey_ustr(&w, "message", 7, errstr(code), 0);
    jstr_cls_obj(&w);
    const int rc =
        ns_http_respond_content(r, 400, w.buf, int32_t(w.len), "application/json", nullptr);
    jstr_free(&w);
    return rc;
}

// Whether every name and value of the query decoded to UTF-8: the message the bridge writes of
// them must be one its own link reads, and bytes that are not text would end that link instead.
bool query_is_text(const http_request *r) {
    const kv_list *q = r->query;
    for (int32_t i = 0; q != nullptr && i < q->count; i++) {
        const kv_item &it = q->items[i];
        for (const char *text : {it.name, it.value})
            if (text != nullptr && !utf8_valid(text, strlen(text))) return false;
    }
    return true;
}

int respond_bridge(ns_http_conn *hc, http_request *r, std::string_view method) {
    // A value cut at an encoded NUL is not what the client sent: the method must not run on
    // its first part (the WebSocket form of the same text is refused as well).
    if (r->query_nul || !query_is_text(r)) return refuse_bridge(r, NS_RPC_ERROR_PARAMS);
    auto *link = static_cast<ns_rpc_connection *>(hc->data);
    if (link != nullptr && keyed.erase(hc->id) != 0) {
        ns_rpc_close(link);
        link = nullptr;
    }
    if (ns_http_get_query_params_str(r->query, "quor_apikey") != nullptr) keyed.insert(hc->id);
    if (link == nullptr) {
        link = conn_get_http_api_connection();
        hc->data = link;
    }
    const std::string name(method);
    const std::string params = query_params(r);
    bridged[hc->id] = r;
    // The answer comes in a later turn, to conn_cb_http_api; a missing link answers 2450 there.
    ns_rpc_request(link, name.c_str(), params.empty() ? nullptr : params.c_str(), 0,
                   conn_cb_http_api, new bridge_ticket{hc->id, r->id});
    return 0;
}

// What the router keeps for a connection goes with it: its bridge link and bridged request, and
// its download waiting for a judgement.
void forget_connection(ns_http_conn *hc) {
    bridged.erase(hc->id);
    judging.erase(hc->id);
    keyed.erase(hc->id);
    if (auto *link = static_cast<ns_rpc_connection *>(hc->data); link != nullptr) {
        hc->data = nullptr;
        ns_rpc_close(link);
    }
}

// ---- The reverse proxy ----

// The user JSON of the request's session, percent-encoded for the "x-quor-user" header (new
// text, caller frees), or null when the cookies name no session.
char *proxy_user_header(http_request *r) {
    user_record *u = user_get_from_http_request(r);
    if (u == nullptr) return nullptr;
    jstr w{};
    user_get_json(u, &w);
    char *text = ns_http_urlencode(w.buf, int32_t(w.len), nullptr);
    jstr_free(&w);
    return text;
}

// The target of a proxied request: the base, "/" and the remainder when there is one, "?" and
// the query when there is one. Both arrive decoded and are encoded again, so that an encoded
// "?", "#" or "&" of the client stays data and cannot change the target's parts.
std::string proxy_target(const char *base, std::string_view remainder, const http_request *r) {
    std::string url = base;
    if (!remainder.empty()) {
        char *enc = ns_http_urlencode(remainder.data(), int32_t(remainder.size()), "/");
        url.append("/").append(enc);
        free(enc);
    }
    const kv_list *q = r->query;
    if (q == nullptr || q->count == 0) return url;
    char sep = '?';
    for (int32_t i = 0; i < q->count; i++) {
        const kv_item &it = q->items[i];
        if (it.name == nullptr) continue;
        url.push_back(sep);
        sep = '&';
        char *name = ns_http_urlencode(it.name, -1, "+");
        url.append(name);
        free(name);
        if (it.value == nullptr) continue;
        char *value = ns_http_urlencode(it.value, -1, "+");
        url.append("=").append(value);
        free(value);
    }
    return url;
}

int respond_proxy(http_request *r, std::string_view rest) {
    std::string_view name, remainder;
    split_name(rest, &name, &remainder);
    const service_entry *e = service_get(std::string(name).c_str());
    if (e == nullptr) return refuse(r, 501);
    const char *base = e->http_proxy_url != nullptr ? e->http_proxy_url : e->proxy_url;
    if (base == nullptr) return refuse(r, 503);
    if (!allow_service(r)) return refuse(r, 403);
    const std::string url = proxy_target(base, remainder, r);
    // The client's own "x-quor-user" never reaches the sibling: only the server names the user.
    char *user = proxy_user_header(r);
    ns_http_proxy_user(&r->headers, user);
    free(user);
    const uint16_t timeout = uint16_t(std::clamp<int32_t>(e->timeout, 0, UINT16_MAX));
    ns_http_proxy_request(url.c_str(), http_method_str(http_method(r->method)), &r->headers,
                          r->body, 0, timeout, r);
    return 0;
}

// ---- Routing ----

// The gateways' update archives, "data/gateways/" then 12, 4 and 64 characters:
// "<12>/<4>_<64>.tar.gz". Built, since a run of "?" before "/" reads as a trigraph.
const std::string kGatewayArchive = "data/gateways/" + std::string(12, '?') + "/" +
                                    std::string(4, '?') + "_" + std::string(64, '?') + ".tar.gz";

void route(ns_http_conn *hc, http_request *r) {
    if (r->uri == nullptr) {
        refuse(r, 404);
        return;
    }
    std::string path = r->uri->path != nullptr ? r->uri->path : "";
    if (path.starts_with("html/")) path.erase(0, strlen("html/"));
    if (!path_is_clean(path)) {
        refuse(r, 404);
        return;
    }
    // Every route but the root's files is picked by the first segment, so that a request pays a
    // few short comparisons and the pattern of the archives only under "data/".
    const size_t slash = path.find('/');
    const std::string_view first =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    if (first == "data" && str_match(path.c_str(), kGatewayArchive.c_str())) {
        path.erase(0, strlen("data/gateways/"));
        r->mtime_offset = 0;
        respond_from(r, path, path_gateways_dir);
    } else if (first == "index" && path == "index/server.js") {
        path = "server.js";
        const char *here = file_here("");
        const std::string exe_dir = here != nullptr ? here : "";
        respond_from(r, path, here != nullptr ? exe_dir.c_str() : nullptr);
    } else if (first == "theme" || first == "%theme%") {
        path = replace_all(path, first == "theme" ? "theme/" : "%theme%/", theme_path);
        respond_static(r, path);
    } else if (first == "download" && path.starts_with("download/log/")) {
        if (!allow_admin(r))
            refuse(r, 403);
        else
            respond_log(r, path);
    } else if (first == "export" || first == "backups") {
        const bool is_export = first == "export";
        path.erase(0, path.find('/') + 1);
        respond_archive(hc->id, r, is_export, path);
    } else if (first == "projects") {
        respond_project_file(r, path);
    } else if (first == "api") {
        respond_bridge(hc, r, std::string_view(path).substr(strlen("api/")));
    } else if (first == "service") {
        respond_proxy(r, std::string_view(path).substr(strlen("service/")));
    } else {
        respond_static(r, path);
    }
}

// Only the reverse proxy to a sibling reads a request's body; every other route answers from the
// path, the query and the headers, so the body of a request to it is dropped as it comes.
int body_wanted(ns_http_conn *, http_request *r) {
    const std::string_view path = r->uri != nullptr && r->uri->path != nullptr ? r->uri->path : "";
    return path.starts_with("service/") || path.starts_with("html/service/") ? 1 : 0;
}

// Time the tunnels wait for their far end to connect.
constexpr uint16_t kTunnelTimeoutMs = 10000;

// An upgrade to "gateway" or "service/<name>" becomes a tunnel; any other is left to the RPC
// layer, which makes it an API connection.
void route_upgrade(ns_http_conn *hc, http_request *r) {
    if (r == nullptr || r->uri == nullptr || r->uri->path == nullptr) return;
    const std::string_view path = r->uri->path;
    if (path == "gateway") {
        // The gateway service checks its clients itself.
        if (param_gateway_tunnel != nullptr)
            ns_http_ws_tunnel(hc, param_gateway_tunnel, 0, kTunnelTimeoutMs);
        return;
    }
    if (!path.starts_with("service/") || !path_is_clean(path)) return;
    std::string_view name, remainder;
    split_name(path.substr(strlen("service/")), &name, &remainder);
    const service_entry *e = service_get(std::string(name).c_str());
    if (e == nullptr) return;
    const char *url = e->ws_proxy_url != nullptr ? e->ws_proxy_url : e->proxy_url;
    if (url == nullptr) return;
    if (!allow_service(r)) {
        // Not left to the RPC layer: the browser asked for the service, not for the API.
        ns_http_close(hc);
        return;
    }
    ns_http_ws_tunnel(hc, url, 0, kTunnelTimeoutMs);
}

}  // namespace

int conn_cb_http(ns_http_conn *conn, int event, void *data, void *) {
    switch (event) {
        case NS_HTTP_EV_WS_CREATED:
            // Once upgraded the connection carries no more requests, and its later events go to
            // the tunnel or the RPC layer instead of here: its bridge link is closed now or never.
            forget_connection(conn);
            route_upgrade(conn, static_cast<http_request *>(data));
            break;
        case NS_HTTP_EV_DISCONNECTED:
            forget_connection(conn);
            break;
        case NS_HTTP_EV_REQUEST:
            route(conn, static_cast<http_request *>(data));
            break;
        default:
            break;
    }
    return 0;
}

ns_rpc_connection *conn_get_http_api_connection() {
    char url[64];
    if (param_port_http != 0)
        snprintf(url, sizeof url, "ws://127.0.0.1:%u", param_port_http);
    else if (param_port_https != 0)
        snprintf(url, sizeof url, "wss://127.0.0.1:%u", param_port_https);
    else
        return nullptr;
    ns_rpc_connection *link = ns_rpc_ws_connect(url, 0, ns_param_timeout, nullptr, nullptr);
    if (link != nullptr) link->flags |= NS_RPC_F_HOLD;
    return link;
}

void conn_cb_http_api(ns_rpc_req *, ns_rpc_resp *resp, void *user) {
    auto *ticket = static_cast<bridge_ticket *>(user);
    const auto it = bridged.find(ticket->conn_id);
    http_request *r = nullptr;
    if (it != bridged.end() && it->second->id == ticket->request_id) {
        r = it->second;
        bridged.erase(it);
    }
    delete ticket;
    if (r == nullptr) return;
    const json_token *value = resp->error != nullptr ? resp->error : resp->result;
    int32_t len = 0;
    char *text = value != nullptr ? json_stringify(value, &len) : nullptr;
    ns_http_respond_content(r, resp->error != nullptr ? 400 : 200, text != nullptr ? text : "null",
                            text != nullptr ? len : 4, "application/json", nullptr);
    free(text);
}

void conn_init() {
    if (param_redirect_to_https)
        ns_http_param_redirect_to_ssl_port = static_cast<uint16_t>(param_port_https);
    if (param_port_http != 0) {
        conn_log(0, "listen http on %u", param_port_http);
        ns_http_listen(static_cast<uint16_t>(param_port_http), 0, conn_cb_http, nullptr);
        ns_rpc_ws_listen(static_cast<uint16_t>(param_port_http), 0, conn_cb_rpc, nullptr);
    }
    if (param_port_https != 0) {
        conn_log(0, "listen https on %u", param_port_https);
        ns_http_listen(static_cast<uint16_t>(param_port_https), 1, conn_cb_http, nullptr);
        ns_rpc_ws_listen(static_cast<uint16_t>(param_port_https), 1, conn_cb_rpc, nullptr);
    }
    ns_http_param_root_dir = param_html_dir;
    ns_http_on_body_wanted = body_wanted;
}

void conn_free() {
    if (ns_http_on_body_wanted == body_wanted) ns_http_on_body_wanted = nullptr;
    bridged.clear();
    judging.clear();
    keyed.clear();
}
