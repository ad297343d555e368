// The client side of the HTTP layer: outgoing connections, requests with reuse of an idle
// connection to the same server, the answer read whole (by its length, its chunks or the end of
// the connection) and handed over as event 8, time-outs, and downloads into a file.
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "err.h"
#include "file.h"
#include "mem.h"
#include "ns_http.h"
#include "ns_http_internal.h"
#include "str.h"

using ns_http_detail::call;
using ns_http_detail::has;
using ns_http_detail::low;
using ns_http_detail::of;
using ns_http_detail::peer_ended;
using ns_http_detail::set_low;

namespace {

uint8_t phase(const ns_http_conn *hc) {
    return hc->flags & NS_HTTP_F_PHASE;
}
void set_phase(ns_http_conn *hc, uint8_t p) {
    hc->flags = uint8_t((hc->flags & ~NS_HTTP_F_PHASE) | p);
}

// The method number of a method name, in either case as written; GET for anything else.
int32_t method_of(const char *name) {
    for (int m = 0; name != nullptr; m++) {
        const char *known = http_method_str(http_method(m));
        if (strcmp(known, "<unknown>") == 0) break;
        if (strcasecmp(known, name) == 0) return m;
    }
    return HTTP_GET;
}

bool named(const char *name, const char *what) {
    return name != nullptr && strcasecmp(name, what) == 0;
}

http_response *new_response(ns_http_conn *hc) {
    auto *resp = static_cast<http_response *>(mem_calloc("ns_http", 1, sizeof(http_response)));
    resp->connection = hc;
    if (hc->request != nullptr) resp->request_id = hc->request->id;
    hc->response = resp;
    ns_http_log(hc, "-> response #%u", resp->request_id);
    return resp;
}

// The answer's header texts become its own, so that the read bytes behind them may go while the
// body still arrives.
void own_headers(http_response *resp) {
    for (int32_t i = 0; i < resp->headers.count; i++) {
        kv_item &it = resp->headers.items[i];
        if (!(it.flags & KV_OWN_NAME)) it.name = str_dup(it.name);
        if (!(it.flags & KV_OWN_VALUE) && it.value != nullptr) it.value = str_dup(it.value);
        it.flags = KV_OWN_NAME | KV_OWN_VALUE;
    }
}

bool success(const http_response *resp) {
    return resp->error == 0 && low(resp->state) == NS_HTTP_S_COMPLETE && resp->status_code >= 200 &&
           resp->status_code < 300;
}

// Ends a download: a complete, successful answer replaces the target with the written file; any
// other leaves the target as it was.
void finish_download(http_request *r, http_response *resp) {
    if (!(r->state & NS_HTTP_S_DOWNLOAD)) return;
    if (r->download_errno != 0) {
        resp->error = NS_HTTP_ERROR_SAVE_FILE;
        resp->error_message = strerror(r->download_errno);
        return;
    }
    if (r->download_fd >= 0) {
        const bool written = close(r->download_fd) == 0;
        r->download_fd = -1;
        if (!written) {
            resp->error = NS_HTTP_ERROR_SAVE_FILE;
            resp->error_message = strerror(errno);
            return;
        }
    }
    if (!success(resp) || r->download_temp == nullptr) return;
    if (rename(r->download_temp, r->download_path) != 0) {
        resp->error = NS_HTTP_ERROR_SAVE_FILE;
        resp->error_message = strerror(errno);
        return;
    }
    free(r->download_temp);
    r->download_temp = nullptr;
    file_set_modified(r->download_path,
                      uint32_t(ns_http_get_header_time(&resp->headers, "Last-Modified")));
}

// Hands the connection's answer to its handler and ends the request.
void process_response(ns_http_conn *hc) {
    http_response *resp = hc->response != nullptr ? hc->response : new_response(hc);
    http_request *r = hc->request;
    if (r == nullptr && resp->error == 0) {
        resp->error = NS_HTTP_ERROR_RESPONSE;
        resp->error_message = errstr(NS_HTTP_ERROR_RESPONSE);
    }
    if (r != nullptr) finish_download(r, resp);
    if (resp->error != 0) {
        ns_http_log(hc, "   error: %s", resp->error_message != nullptr ? resp->error_message : "");
    } else {
        ns_http_log(hc, "   body: %u bytes", resp->body_length);
        ns_http_log(hc, "   complete, code: %u", uint32_t(resp->status_code));
    }
    // A connection whose answer failed, or whose server ends it, is not asked again.
    if (resp->error != 0 || !(resp->state & NS_HTTP_S_KEEPALIVE)) hc->flags &= ~NS_HTTP_F_KEEP;
    set_phase(hc, NS_HTTP_F_DONE);
    resp->request = r;
    call(hc, NS_HTTP_EV_RESPONSE, resp);
    set_phase(hc, 0);
    if (!(hc->flags & NS_HTTP_F_KEEP)) ns_http_close(hc);
    ns_http_detail::http_free_request(hc);
    ns_http_detail::http_free_response(hc);
}

// Runs the parser over the answer's bytes that it has not seen. Returns the bytes it took.
uint32_t run_parser(ns_http_conn *hc, http_response *resp, const uint8_t *data, uint32_t length) {
    const size_t n = http_parser_execute(&hc->parser, ns_http_detail::parser_settings(),
                                         reinterpret_cast<const char *>(data), length);
    const http_errno e = HTTP_PARSER_ERRNO(&hc->parser);
    if (e == HPE_PAUSED) {
        http_parser_pause(&hc->parser, 0);
    } else if (e != HPE_OK) {
        set_low(&resp->state, NS_HTTP_S_READY);
        resp->error = NS_HTTP_ERROR_RESPONSE;
        resp->error_message = http_errno_description(e);
    }
    if (low(resp->state) == NS_HTTP_S_HEADERS && !(resp->state & NS_HTTP_S_HEADERS_READ)) {
        resp->state |= NS_HTTP_S_HEADERS_READ;
        own_headers(resp);
    }
    return uint32_t(n);
}

}  // namespace

namespace ns_http_detail {

// The network layer takes the end of a stream for no error, but an answer delimited by it is
// complete only then, and an answer cut short by it will never be.
bool peer_ended(const ns_connection *c) {
    if (c->fd < 0 || !has(c, NS_F_CONNECTED) || c->rbuf.pos < c->rbuf.length) return false;
    char b;
    return recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int client_parse(ns_http_conn *hc, uint8_t *data, uint32_t length) {
    // A WebSocket client comes here only for an answer that refused its upgrade.
    if (phase(hc) != NS_HTTP_F_SENT || (hc->flags & NS_HTTP_F_WS)) return 0;
    http_response *resp = hc->response != nullptr ? hc->response : new_response(hc);
    if (low(resp->state) == NS_HTTP_S_NEW) {
        // The head is parsed in one run once it is all here, so that its texts can be cut in
        // place; nothing is consumed before that.
        const uint32_t from = resp->scanned > 3 ? resp->scanned - 3 : 0;
        const bool whole = memmem(data + from, length - from, "\r\n\r\n", 4) != nullptr;
        resp->scanned = length;
        if (!whole && length <= ns_http_param_max_header_size) return 0;
    }
    const uint32_t n = run_parser(hc, resp, data, length);
    resp->parsed += n;
    const uint8_t st = low(resp->state);
    if (st == NS_HTTP_S_COMPLETE || st == NS_HTTP_S_READY) {
        if (hc->parser.upgrade && resp->error == 0) return 0;  // the WebSocket client's
        process_response(hc);
        return int(length);
    }
    if (st == NS_HTTP_S_NEW) return 0;
    return int(n);
}

int client_body(ns_http_conn *hc, const char *at, size_t length) {
    http_request *r = hc->request;
    if (!(r->state & NS_HTTP_S_DOWNLOAD)) {
        r->state |= NS_HTTP_S_DOWNLOAD;
        // The body goes to a file of its own beside the target, which replaces the target only
        // once the answer is complete.
        const size_t n = strlen(r->download_path) + 8;
        r->download_temp = static_cast<char *>(mem_alloc("ns_http", n));
        snprintf(r->download_temp, n, "%s.XXXXXX", r->download_path);
        r->download_fd = mkostemp(r->download_temp, O_CLOEXEC);
        if (r->download_fd < 0) {
            r->download_errno = errno;
            free(r->download_temp);
            r->download_temp = nullptr;
        } else {
            fchmod(r->download_fd, 0700);
        }
    }
    if (r->download_fd < 0 || r->download_errno != 0) return 0;
    for (size_t done = 0; done < length;) {
        const ssize_t w = write(r->download_fd, at + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            r->download_errno = w < 0 ? errno : ENOSPC;
            return 0;
        }
        done += size_t(w);
    }
    return 0;
}

void client_drop_download(http_request *r) {
    if (r->download_temp == nullptr) return;
    if (r->download_fd >= 0) close(r->download_fd);
    r->download_fd = -1;
    unlink(r->download_temp);
    free(r->download_temp);
    r->download_temp = nullptr;
}

void client_poll(ns_http_conn *hc) {
    const http_request *r = hc->request;
    ns_connection *c = hc->connection;
    if (phase(hc) != NS_HTTP_F_SENT || r == nullptr || c == nullptr) return;
    const int64_t now = ns_clock();
    if (now >= int64_t(r->start) && uint64_t(now) - r->start >= r->timeout)
        ns_error(c, NS_ERROR_REQUEST_TIMEOUT);
    else if (peer_ended(c))
        ns_error(c, NS_ERROR_CONNECTION_CLOSED);
}

void client_error(ns_http_conn *hc, uint16_t code) {
    if (phase(hc) != NS_HTTP_F_SENT) return;
    http_response *resp = hc->response;
    // An answer without a length or chunks ends with its connection: that end completes it.
    if (code == NS_ERROR_CONNECTION_CLOSED && resp != nullptr && resp->error == 0 &&
        low(resp->state) == NS_HTTP_S_HEADERS) {
        http_parser_execute(&hc->parser, parser_settings(), nullptr, 0);
        if (low(resp->state) == NS_HTTP_S_COMPLETE) {
            process_response(hc);
            return;
        }
    }
    if (resp == nullptr) resp = new_response(hc);
    resp->error = code;
    resp->error_message = errstr(code);
    process_response(hc);
}

}  // namespace ns_http_detail

namespace {

ns_http_conn *connect_record(const char *host, uint16_t port, int tls, int verify, uint16_t timeout,
                             uint8_t reconnect, ns_http_handler handler, void *user, bool start) {
    ns_http_conn *hc =
        ns_http_detail::create_outgoing(host, port, tls, verify, timeout, reconnect, handler, user);
    ns_http_log(hc, "connect to %s:%u", host != nullptr ? host : "", port);
    if (start) ns_connect(hc->connection);
    return hc;
}

// Whether a request's "Connection" header holds the option "close", in any case: the server may
// then end the connection after its answer without saying so, and a next request sent on it
// would fail.
bool asks_close(const kv_list *headers) {
    const int32_t i = kv_index_ci(headers, "Connection");
    if (i < 0 || headers->items[i].value == nullptr) return false;
    std::string_view rest = headers->items[i].value;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view option = rest.substr(0, comma);
        const size_t from = option.find_first_not_of(" \t");
        option = from == std::string_view::npos ? std::string_view() : option.substr(from);
        option = option.substr(0, option.find_last_not_of(" \t") + 1);
        if (option.size() == 5 && strncasecmp(option.data(), "close", 5) == 0) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// An idle kept connection to the same server with the same settings, newest first.
ns_http_conn *find_idle(const char *host, uint16_t port, bool tls, bool verify, uint16_t timeout) {
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next) {
        if (c->proto != 2 || c->user == nullptr || !has(c, NS_F_OUTGOING)) continue;
        ns_http_conn *hc = of(c);
        if (phase(hc) != 0 || hc->ws != nullptr || !(hc->flags & NS_HTTP_F_KEEP)) continue;
        // A closing record, or one with unread bytes, would mix those into the next answer.
        if (has(c, NS_F_CLOSED | NS_F_CLOSE) || (hc->flags & NS_HTTP_F_CLOSE) ||
            c->pending_error != 0 || c->rbuf.pos < c->rbuf.length || peer_ended(c))
            continue;
        const auto *a = static_cast<const ns_tcp_address *>(c->address);
        if (a == nullptr || str_cmp(a->host, host) != 0 || a->port != port) continue;
        if (has(c, NS_F_SSL) != tls || has(c, NS_F_VERIFY) != verify || c->timeout != timeout)
            continue;
        return hc;
    }
    return nullptr;
}

void log_uri(ns_http_conn *hc, const uri_parts *u) {
    if (ns_http_on_log == nullptr) return;
    char buf[256];
    ns_http_log(hc, "   uri:");
    if (u->user != nullptr) ns_http_log(hc, "   - username: %s", u->user);
    if (u->password != nullptr) ns_http_log(hc, "   - password: ***");
    if (u->path != nullptr) ns_http_log(hc, "   - path: /%s", u->path);
    if (u->query != nullptr)
        ns_http_log(hc, "   - query: ?%s", ns_http_detail::mask_query(buf, sizeof buf, u->query));
    if (u->fragment != nullptr) ns_http_log(hc, "   - fragment: #%s", u->fragment);
}

// The request target: path and query as the URL writes them. Bytes that may not stand in a
// request line are escaped; escapes already there stay as they are.
char *target_of(const uri_parts *u) {
    static const char kKeep[] = "/?&=%:@!$'()*+,;";
    std::string raw = "/";
    if (u->path != nullptr) raw += u->path;
    if (u->query != nullptr) raw += std::string("?") + u->query;
    return ns_http_urlencode(raw.c_str(), int32_t(raw.size()), kKeep);
}

}  // namespace

namespace ns_http_detail {

char *host_value(const uri_parts *parts) {
    const char *host = parts->host != nullptr ? parts->host : "";
    const bool tls = parts->scheme != nullptr && (strcasecmp(parts->scheme, "https") == 0 ||
                                                  strcasecmp(parts->scheme, "wss") == 0);
    if (parts->port == 0 || parts->port == (tls ? 443 : 80)) return str_dup(host);
    const std::string v = std::string(host) + ":" + std::to_string(parts->port);
    return str_dup(v.c_str());
}

ns_http_conn *send_request(const char *url, const char *method, const kv_list *headers,
                           const char *body, uint32_t body_length, uint8_t verify, uint16_t timeout,
                           ns_http_handler handler, void *user) {
    char *cut = str_dup(url);
    uri_parts parts{};
    if (cut == nullptr || uri_parse(&parts, cut) != 0) {
        free(cut);
        ns_http_conn *hc = connect_record(nullptr, 0, 0, 0, 0, 0, handler, user, false);
        http_request *r = ns_http_detail::http_init_request(hc);
        r->url = str_dup(url);
        r->start = uint64_t(ns_clock());
        set_phase(hc, NS_HTTP_F_SENT);
        ns_error(hc->connection, NS_HTTP_ERROR_URI);
        return hc;
    }
    const bool tls = parts.scheme != nullptr && strcasecmp(parts.scheme, "https") == 0;
    const uint16_t port = parts.port != 0 ? uint16_t(parts.port) : tls ? 443 : 80;
    const int32_t m = method != nullptr ? method_of(method)
                      : body != nullptr ? HTTP_POST
                                        : HTTP_GET;
    const bool check = verify != 0;

    ns_http_conn *hc = find_idle(parts.host, port, tls, check, timeout);
    if (hc != nullptr) {
        hc->handler = handler;
        hc->user = user;
        // Its idle time begins again with this request: the time-out a request has is its own,
        // not what was left of the connection's since its last answer.
        hc->connection->last_recv = uint64_t(ns_clock());
        hc->connection->flags &= ~uint32_t(NS_F_COUNTDOWN);
    } else {
        hc = connect_record(parts.host, port, tls, check, timeout, 0, handler, user, true);
        hc->flags |= NS_HTTP_F_KEEP;
        hc->connection->timeout = timeout;
        hc->connection->flags |= NS_F_WATCH;
    }
    // A new answer begins: the parser forgets what it read before.
    http_parser_init(&hc->parser, HTTP_RESPONSE);
    hc->parser.data = hc;
    hc->parser_ready = true;

    http_request *r = ns_http_detail::http_init_request(hc);
    r->url = str_dup(url);
    r->query_copy = cut;  // the URI parts point into it
    r->uri = &reinterpret_cast<ns_http_detail::request_block *>(r)->uri;
    *r->uri = parts;
    r->start = uint64_t(ns_clock());
    r->method = m;
    r->timeout = timeout;
    ns_http_log(hc, "<- request #%u", r->id);
    ns_http_log(hc, "   method: %s", http_method_str(http_method(m)));
    log_uri(hc, r->uri);

    // The caller's Host wins over the URL's; the framing of the body is this request's own.
    kv_init(&r->headers, 8);
    if (kv_index_ci(headers, "Host") < 0)
        kv_push(&r->headers, "Host", ns_http_detail::host_value(&parts), KV_OWN_VALUE);
    if (body != nullptr) {
        char n[16];
        snprintf(n, sizeof n, "%u", body_length);
        kv_push(&r->headers, "Content-Length", str_dup(n), KV_OWN_VALUE);
    }
    for (int32_t i = 0; headers != nullptr && i < headers->count; i++) {
        const kv_item &it = headers->items[i];
        if (it.name == nullptr || it.value == nullptr || named(it.name, "Content-Length") ||
            named(it.name, "Transfer-Encoding"))
            continue;
        kv_set(&r->headers, str_dup(it.name), str_dup(it.value), KV_OWN_NAME | KV_OWN_VALUE);
    }
    if (asks_close(&r->headers)) hc->flags &= ~NS_HTTP_F_KEEP;
    char *target = target_of(r->uri);
    ns_http_push_method(hc, m, target, 1, 1);
    free(target);
    ns_http_push_headers(hc, &r->headers);
    if (body != nullptr && body_length > 0) ns_http_push_data(hc, body, body_length);
    set_phase(hc, NS_HTTP_F_SENT);
    ns_http_flush(hc);
    return hc;
}

}  // namespace ns_http_detail

ns_http_conn *ns_http_connect(const char *host, uint16_t port, int tls, int verify,
                              uint16_t timeout, uint8_t reconnect, ns_http_handler handler,
                              void *user) {
    return connect_record(host, port, tls, verify, timeout, reconnect, handler, user, true);
}

ns_http_conn *ns_http_request(const char *url, const char *method, const kv_list *headers,
                              const char *body, uint8_t verify, uint16_t timeout,
                              ns_http_handler handler, void *user) {
    const uint32_t n = body != nullptr ? uint32_t(strlen(body)) : 0;
    return ns_http_detail::send_request(url, method, headers, body, n, verify, timeout, handler,
                                        user);
}

ns_http_conn *ns_http_download(const char *url, kv_list *headers, uint8_t verify, uint16_t timeout,
                               const char *path, ns_http_handler handler, void *user) {
    if (path == nullptr) return nullptr;
    kv_list local{};
    kv_list *list = headers;
    if (list == nullptr) {
        ns_http_init_headers(&local, 1);
        list = &local;
    }
    if (file_exists(path))
        ns_http_set_header_date(list, "If-Modified-Since", int32_t(file_modified(path)));
    ns_http_conn *hc = ns_http_request(url, nullptr, list, nullptr, verify, timeout, handler, user);
    if (http_request *r = hc->request; r != nullptr) {
        ns_http_log(hc, "download to %s", path);
        r->download_path = str_dup(path);
        r->state &= uint8_t(~NS_HTTP_S_DOWNLOAD);
    }
    if (list == &local) ns_http_free_headers(&local);
    return hc;
}
