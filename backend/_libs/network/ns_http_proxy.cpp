// The reverse proxy of the HTTP layer: an incoming request is forwarded to another server with
// its method, headers and body, and that server's answer goes back to the browser.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "mem.h"
#include "ns_http.h"
#include "ns_http_internal.h"
#include "str.h"

using ns_http_detail::has;
using ns_http_detail::of;

namespace {

constexpr const char *kUserHeader = "x-quor-user";

bool named(const char *name, const char *what) {
    return name != nullptr && strcasecmp(name, what) == 0;
}

// Takes an item out of a header list: a cleared name is never written.
void clear_name(kv_item *it) {
    if (it->flags & KV_OWN_NAME) free(it->name);
    it->name = nullptr;
}

// What a proxied request needs to find its incoming request again: that request may be gone
// with its connection by the time the answer comes.
struct proxy_link {
    uint32_t conn_id;
    uint32_t request_id;
    http_request *request;
};

http_request *incoming_request(const proxy_link *l) {
    ns_connection *c = ns_get_connection(l->conn_id);
    if (c == nullptr || c->user == nullptr || has(c, NS_F_CLOSED)) return nullptr;
    http_request *r = of(c)->request;
    return r == l->request && r != nullptr && r->id == l->request_id ? r : nullptr;
}

void relay(http_request *incoming, http_response *answer) {
    kv_list *list = &answer->headers;
    bool has_length = false;
    for (int32_t i = 0; i < list->count; i++) {
        kv_item &it = list->items[i];
        if (named(it.name, "Content-Length")) has_length = true;
        // The framing and the connection are this server's own towards the browser.
        if (named(it.name, "Transfer-Encoding") || named(it.name, "Connection") ||
            named(it.name, "Keep-Alive")) {
            clear_name(&it);
        }
    }
    const int code = answer->status_code;
    if (!has_length && code != 204 && code != 304)
        ns_http_set_header_int(list, "Content-Length", answer->body_length);
    ns_http_respond_ex(incoming, code, list, answer->body != nullptr ? answer->body : "",
                       int32_t(answer->body_length), 1);
}

// The handler of proxied requests.
int cb_http_proxy_request(ns_http_conn *conn, int event, void *data, void *user) {
    auto *link = static_cast<proxy_link *>(user);
    if (link == nullptr || (event != NS_HTTP_EV_RESPONSE && event != NS_HTTP_EV_DELETED)) return 0;
    // The link ends with the answer (or with the connection, should that go first).
    conn->handler = nullptr;
    conn->user = nullptr;
    http_request *incoming = incoming_request(link);
    free(link);
    if (event != NS_HTTP_EV_RESPONSE) return 0;
    auto *answer = static_cast<http_response *>(data);
    if (answer->error != 0) conn->flags &= ~NS_HTTP_F_KEEP;
    if (incoming == nullptr) {
        ns_http_log(conn, "proxy: the incoming request is gone");
        return 0;
    }
    if (answer->error != 0)
        ns_http_respond_code(incoming, 502, nullptr);
    else
        relay(incoming, answer);
    return 0;
}

}  // namespace

void ns_http_proxy_user(kv_list *headers, const char *value) {
    for (int32_t i = 0; i < headers->count; i++) {
        kv_item &it = headers->items[i];
        if (!named(it.name, kUserHeader)) continue;
        clear_name(&it);
    }
    if (value != nullptr)
        kv_push(headers, str_dup(kUserHeader), str_dup(value), KV_OWN_NAME | KV_OWN_VALUE);
}

ns_http_conn *ns_http_proxy_request(const char *url, const char *method, kv_list *headers,
                                    const char *body, uint8_t verify, uint16_t timeout,
                                    http_request *request) {
    if (url == nullptr) return nullptr;
    char *cut = str_dup(url);
    uri_parts parts{};
    const bool parsed = uri_parse(&parts, cut) == 0;
    if (parsed && headers != nullptr) {
        for (int32_t i = 0; i < headers->count; i++) {
            kv_item &it = headers->items[i];
            if (str_equal(it.name, "host") == 0 && str_equal(it.name, "Host") == 0) continue;
            if (it.flags & KV_OWN_VALUE) free(it.value);
            it.value = ns_http_detail::host_value(&parts);
            it.flags |= KV_OWN_VALUE;
            break;
        }
    }
    free(cut);
    if (headers != nullptr) {
        // A user header that came with the browser's request is never passed on: only the one
        // this server added (ns_http_proxy_user) names the user.
        for (int32_t i = 0; i < headers->count; i++) {
            kv_item &it = headers->items[i];
            if (named(it.name, kUserHeader) && !(it.flags & KV_OWN_VALUE)) {
                clear_name(&it);
            }
        }
    }
    const uint32_t length = body == nullptr                               ? 0
                            : request != nullptr && body == request->body ? request->body_length
                                                                          : uint32_t(strlen(body));
    auto *link = static_cast<proxy_link *>(mem_alloc("ns_http", sizeof(proxy_link)));
    *link = {request != nullptr && request->connection != nullptr ? request->connection->id : 0,
             request != nullptr ? request->id : 0, request};
    return ns_http_detail::send_request(url, method, headers, body, length, verify, timeout,
                                        cb_http_proxy_request, link);
}

namespace {

// Both ends of a tunnel: losing either one closes the other.
int ws_cb_tunnel(ns_http_conn *conn, int event, void *, void *) {
    // The state's freeing (event 11), the last event of a tunnel end, stands for a deleted end.
    if (event != NS_HTTP_EV_WS_DISCONNECTED && event != NS_HTTP_EV_WS_DELETED) return 0;
    if (conn->ws == nullptr || conn->ws->tunnel_peer == nullptr) return 0;
    ns_http_conn *peer = conn->ws->tunnel_peer;
    conn->ws->tunnel_peer = nullptr;
    if (peer->ws != nullptr) {
        peer->ws->tunnel_peer = nullptr;
        if (peer->connection != nullptr) ns_close(peer->connection);
    }
    if (conn->connection != nullptr) ns_close(conn->connection);
    return 0;
}

}  // namespace

void ns_http_ws_tunnel(ns_http_conn *conn, const char *url, uint8_t verify, uint16_t timeout) {
    ns_http_ws_log(conn, "create tunnel to %s", url != nullptr ? url : "");
    ns_http_conn *out = ns_http_ws_connect(url, verify, timeout, ws_cb_tunnel, nullptr);
    // A tunnel end is never made again, and one that fails goes at once, with its partner.
    out->connection->flags &= ~(NS_F_RECONNECT | NS_F_KEEP);
    // The JSON-RPC layer does not take a tunnel's browser side, whether or not it is made.
    conn->flags &= uint8_t(~NS_HTTP_F_OFFER);
    if (out->ws == nullptr || conn->ws == nullptr) {
        // An upstream that cannot be reached by its URL leaves the browser nothing to talk to.
        ns_http_close(conn);
        return;
    }
    conn->ws->tunnel_peer = out;
    out->ws->tunnel_peer = conn;
    conn->ws->heartbeat = 0;
    out->ws->heartbeat = 0;
    ns_connection *c = conn->connection;
    c->timeout = 0;
    // A tunnel end looks at its peer at every pass.
    c->flags2 &= ~NS_F_QUIET;
    ns_wake(c);
    conn->handler = ws_cb_tunnel;
    if (ns_kind_of(c) == NS_KIND_TCP)
        out->ws->tunnel_address = static_cast<const ns_tcp_address *>(c->address)->ip;
    ns_http_ws_log(conn, "[%09u] <--> [%09u] tunnel created", conn->id, out->id);
}
