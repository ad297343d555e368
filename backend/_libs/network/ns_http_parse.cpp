// Request parsing of the HTTP layer: http-parser's callbacks cut the request in place in the
// read buffer, one request at a time is handed over (or refused here), and plain requests are
// redirected to the TLS port.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "mem.h"
#include "ns_http.h"
#include "ns_http_internal.h"
#include "str.h"

using ns_http_detail::call;
using ns_http_detail::has;
using ns_http_detail::http_init_request;
using ns_http_detail::low;
using ns_http_detail::of;
using ns_http_detail::rebase;
using ns_http_detail::set_low;
using ns_http_detail::setup_parser;

namespace {

// ---- Log helpers ----

// The query text for a log line, with the values of credential keys (the API key's too) hidden.
const char *masked_query(char *out, size_t size, const char *query) {
    std::string line;
    for (const char *item = query; item != nullptr;) {
        const char *amp = strchr(item, '&');
        const size_t len = amp != nullptr ? size_t(amp - item) : strlen(item);
        const char *eq = static_cast<const char *>(memchr(item, '=', len));
        const size_t klen = eq != nullptr ? size_t(eq - item) : len;
        std::string key(item, klen);
        urldecode(key.data(), int32_t(key.size()));
        if (item != query) line.push_back('&');
        line.append(item, klen);
        // A key of any length has no shape to mask it by: no part of it is shown. A live
        // session's token is masked under any key; its digits need no decoding.
        char masked[NS_HTTP_MASKED_SIZE];
        if (eq != nullptr && ns_http_secret_key(key.c_str(), strlen(key.c_str())))
            line.append("=***");
        else if (eq != nullptr && ns_http_mask_token(masked, eq + 1, len - klen - 1) != nullptr)
            line.append("=").append(masked);
        else
            line.append(item + klen, len - klen);
        item = amp != nullptr ? amp + 1 : nullptr;
    }
    snprintf(out, size, "%s", line.c_str());
    return out;
}

// ---- Parser callbacks ----

ns_http_conn *conn_of(http_parser *p) {
    return static_cast<ns_http_conn *>(p->data);
}

bool incoming(const ns_http_conn *hc) {
    return hc->connection != nullptr && has(hc->connection, NS_F_INCOMING);
}

int on_message_begin(http_parser *) {
    return 0;
}

// Whether raw text decodes without a NUL: "%00" would cut it short.
bool decodes_without_nul(const char *text) {
    for (const char *p = strchr(text, '%'); p != nullptr; p = strchr(p + 1, '%'))
        if (p[1] == '0' && p[2] == '0') return false;
    return true;
}

int on_url(http_parser *p, const char *at, size_t length) {
    ns_http_conn *hc = conn_of(p);
    http_request *r = hc->request;
    if (r == nullptr || r->uri != nullptr) return -1;
    char *url = const_cast<char *>(at);
    url[length] = 0;
    uri_parts parts;
    // The target is split before anything is decoded, so that an encoded "?" or "#" stays part
    // of the path and cannot move the boundaries.
    if (uri_parse(&parts, url) != 0) {
        ns_http_log(hc, "   uri parser error");
        return -1;
    }
    if (parts.query != nullptr) r->query_copy = str_dup(parts.query);
    if (parts.path != nullptr && !decodes_without_nul(parts.path)) r->reject = 400;
    for (char *part : {parts.user, parts.password, parts.path, parts.query, parts.fragment})
        if (part != nullptr) urldecode(part, -1);
    if (parts.path != nullptr && !ns_http_detail::path_is_safe(parts.path)) r->reject = 400;
    if (ns_http_on_log != nullptr) {
        char buf[256];
        ns_http_log(hc, "   method: %s", http_method_str(http_method(p->method)));
        ns_http_log(hc, "   uri:");
        if (parts.user != nullptr) ns_http_log(hc, "   - username: %s", parts.user);
        if (parts.password != nullptr) ns_http_log(hc, "   - password: ***");
        if (parts.path != nullptr) ns_http_log(hc, "   - path: /%s", parts.path);
        if (r->query_copy != nullptr)
            ns_http_log(hc, "   - query: ?%s", masked_query(buf, sizeof buf, r->query_copy));
        if (parts.fragment != nullptr) ns_http_log(hc, "   - fragment: #%s", parts.fragment);
    }
    r->uri = &reinterpret_cast<ns_http_detail::request_block *>(r)->uri;
    *r->uri = parts;
    return 0;
}

// Whether a header name is a token. The parser lets other bytes through, and a name such as
// "x-quor-user " would slip past every comparison made on the exact name.
bool token_name(const char *name, size_t length) {
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    if (length == 0) return false;
    for (size_t i = 0; i < length; i++) {
        const char ch = name[i];
        const bool alnum =
            (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (!alnum && kMarks.find(ch) == std::string_view::npos) return false;
    }
    return true;
}

kv_list *header_list(ns_http_conn *hc) {
    if (incoming(hc)) return hc->request != nullptr ? &hc->request->headers : nullptr;
    return hc->response != nullptr ? &hc->response->headers : nullptr;
}

int on_header_field(http_parser *p, const char *at, size_t length) {
    ns_http_conn *hc = conn_of(p);
    kv_list *list = header_list(hc);
    if (list == nullptr) return -1;
    if (incoming(hc) && !token_name(at, length)) {
        ns_http_log(hc, "   error: invalid header name");
        hc->request->reject = 400;
        return -1;
    }
    if (!incoming(hc) && list->count == 0) ns_http_log(hc, "   code: %u", p->status_code);
    if (list->items == nullptr) kv_init(list, 10);
    if (list->count == 0) ns_http_log(hc, "   headers:");
    char *name = const_cast<char *>(at);
    name[length] = 0;
    kv_push(list, name, nullptr, 0);
    return 0;
}

int on_header_value(http_parser *p, const char *at, size_t length) {
    ns_http_conn *hc = conn_of(p);
    kv_list *list = header_list(hc);
    if (list == nullptr || list->items == nullptr || list->count == 0) return -1;
    kv_item *it = &list->items[list->count - 1];
    // A second piece is a folded continuation line, which is refused rather than half-read.
    if (it->value != nullptr) return -1;
    char *value = const_cast<char *>(at);
    value[length] = 0;
    it->value = value;
    // A credential has no shape to mask it by: none of it is shown.
    if (ns_http_on_log != nullptr)
        ns_http_log(hc, "   - %s: %s", it->name,
                    ns_http_detail::secret_header(it->name) ? "***" : value);
    return 0;
}

// Cuts the request's query copy into its list, decoding names and values.
void build_query(http_request *r) {
    r->query = static_cast<kv_list *>(mem_alloc("ns_http", sizeof(kv_list)));
    kv_init(r->query, 8);
    for (char *item = r->query_copy; item != nullptr;) {
        char *next = strchr(item, '&');
        if (next != nullptr) *next++ = 0;
        // The list holds texts that a NUL would cut short without a trace, so the request
        // says so for the handlers that must not act on the part before it.
        if (!decodes_without_nul(item)) r->query_nul = true;
        char *value = strchr(item, '=');
        if (value != nullptr) {
            *value++ = 0;
            urldecode(value, -1);
        }
        urldecode(item, -1);
        kv_set(r->query, item, value, 0);
        item = next;
    }
}

int on_headers_complete(http_parser *p) {
    ns_http_conn *hc = conn_of(p);
    const uint8_t keep = http_should_keep_alive(p) ? NS_HTTP_S_KEEPALIVE : 0;
    if (!incoming(hc)) {
        http_response *resp = hc->response;
        if (resp == nullptr) return -1;
        resp->major = uint8_t(p->http_major);
        resp->minor = uint8_t(p->http_minor);
        resp->status_code = int32_t(p->status_code);
        resp->state = uint8_t((resp->state & 0xE0) | NS_HTTP_S_HEADERS | keep);
        // The answer to HEAD names the length of a body it does not carry.
        return hc->request != nullptr && hc->request->method == HTTP_HEAD ? 1 : 0;
    }
    http_request *r = hc->request;
    if (r == nullptr || r->uri == nullptr) return -1;
    r->major = uint8_t(p->http_major);
    r->minor = uint8_t(p->http_minor);
    r->method = int32_t(p->method);
    r->state = uint8_t((r->state & 0xA0) | NS_HTTP_S_HEADERS | NS_HTTP_S_HEADERS_READ | keep);
    r->host = const_cast<char *>(ns_http_get_header_str(&r->headers, "Host"));
    if (r->host != nullptr) {
        if (char *colon = strchr(r->host, ':'); colon != nullptr) *colon = 0;
    }
    r->port = ns_port(hc->connection);
    // The URL is absolute: its scheme is the transport's, also on ports other than 80 and 443.
    if (r->uri->scheme == nullptr)
        r->uri->scheme = const_cast<char *>(has(hc->connection, NS_F_SSL) ? "https" : "http");
    if (r->url == nullptr) r->url = compile_uri(r->host, r->port, r->uri);
    if (r->query_copy != nullptr) build_query(r);
    r->root_dir = ns_http_param_root_dir;
    r->index_dir = ns_http_param_index_dir;
    r->index_file = ns_http_param_index_file != nullptr ? ns_http_param_index_file : "index.html";
    r->server_name = ns_http_param_server_name;
    if ((p->flags & F_CONTENTLENGTH) && p->content_length > ns_http_param_max_body_size) {
        r->reject = 413;
        return -1;
    }
    r->drop_body = ns_http_on_body_wanted != nullptr && ns_http_on_body_wanted(hc, r) == 0;
    return 0;
}

int on_body(http_parser *p, const char *at, size_t length) {
    ns_http_conn *hc = conn_of(p);
    char **body;
    uint32_t *blen, *held;
    if (incoming(hc)) {
        http_request *r = hc->request;
        if (r == nullptr) return -1;
        // Chunked bodies announce no length: the limit is checked as the bytes come.
        if (uint64_t(r->body_length) + r->body_dropped + length > ns_http_param_max_body_size) {
            r->reject = 413;
            return -1;
        }
        if (r->drop_body) {
            r->body_dropped += length;
            return 0;
        }
        body = &r->body;
        blen = &r->body_length;
        held = &r->body_held;
    } else {
        if (hc->response == nullptr) return -1;
        if (hc->request != nullptr && hc->request->download_path != nullptr)
            return ns_http_detail::client_body(hc, at, length);
        body = &hc->response->body;
        blen = &hc->response->body_length;
        held = &hc->response->body_held;
    }
    // The body is a partial message of the record until it is handed over: it counts as its
    // memory, and a growth the bounds refuse ends the record.
    const uint64_t grown = size_t(*blen) + length - *held;
    if (ns_hold_memory(hc->connection, int64_t(grown)) != 0) return -1;
    *held += uint32_t(grown);
    auto *b = static_cast<char *>(mem_realloc("ns_http", *body, size_t(*blen) + length + 1));
    memcpy(b + *blen, at, length);
    *blen += uint32_t(length);
    b[*blen] = 0;
    *body = b;
    return 0;
}

int on_message_complete(http_parser *p) {
    ns_http_conn *hc = conn_of(p);
    if (incoming(hc)) {
        if (hc->request != nullptr) set_low(&hc->request->state, NS_HTTP_S_COMPLETE);
        // One request at a time: the parser stops behind it, and what follows waits in the
        // read buffer until the answer is out.
        http_parser_pause(p, 1);
    } else if (hc->response != nullptr) {
        set_low(&hc->response->state, NS_HTTP_S_COMPLETE);
        http_parser_pause(p, 1);
    }
    return 0;
}

const http_parser_settings kSettings = [] {
    http_parser_settings s{};
    s.on_message_begin = on_message_begin;
    s.on_url = on_url;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
}();

}  // namespace

namespace ns_http_detail {

const http_parser_settings *parser_settings() {
    return &kSettings;
}

const char *mask_query(char *out, size_t size, const char *query) {
    return masked_query(out, size, query);
}

void setup_parser(ns_http_conn *hc) {
    if (hc->parser_ready) return;
    http_parser_init(&hc->parser, incoming(hc) ? HTTP_REQUEST : HTTP_RESPONSE);
    hc->parser.data = hc;
    hc->parser_ready = true;
}

}  // namespace ns_http_detail

namespace {

// ---- Read-buffer pointers ----

template <typename T>
void move_ptr(T **p, uintptr_t from, uintptr_t len, intptr_t delta) {
    const auto v = reinterpret_cast<uintptr_t>(*p);
    if (*p != nullptr && v >= from && v <= from + len) *p = reinterpret_cast<T *>(v + delta);
}

void move_list(kv_list *list, uintptr_t from, uintptr_t len, intptr_t delta) {
    for (int32_t i = 0; i < list->count; i++) {
        move_ptr(&list->items[i].name, from, len, delta);
        move_ptr(&list->items[i].value, from, len, delta);
    }
}

// Moves every pointer that the current request or response keeps into the read bytes [from,
// from + len] to the same offset from to.
}  // namespace

namespace ns_http_detail {

void rebase(ns_http_conn *hc, const uint8_t *from, const uint8_t *to, uint32_t len) {
    const auto f = reinterpret_cast<uintptr_t>(from);
    const intptr_t delta = reinterpret_cast<intptr_t>(to) - intptr_t(f);
    if (delta == 0) return;
    if (http_request *r = hc->request; r != nullptr) {
        move_list(&r->headers, f, len, delta);
        move_ptr(&r->host, f, len, delta);
        if (uri_parts *u = r->uri; u != nullptr) {
            for (char **part :
                 {&u->scheme, &u->user, &u->password, &u->host, &u->path, &u->query, &u->fragment})
                move_ptr(part, f, len, delta);
        }
        if (r->base == from) r->base = const_cast<uint8_t *>(to);
    }
    if (http_response *resp = hc->response; resp != nullptr)
        move_list(&resp->headers, f, len, delta);
}

}  // namespace ns_http_detail

namespace {

// ---- Request steps ----

// Answers a request the layer refuses itself; a request whose bytes were not all read leaves the
// connection unusable, so it closes.
void refuse(http_request *r, int code, bool close) {
    if (close) r->state &= uint8_t(~NS_HTTP_S_KEEPALIVE);
    ns_http_respond_code(r, code, nullptr);
}

void redirect_check(ns_http_conn *hc, http_request *r) {
    const uint16_t ssl_port = ns_http_param_redirect_to_ssl_port;
    const char *pattern = ns_http_param_no_redirect_path;
    const char *path = r->uri->path != nullptr ? r->uri->path : "";
    if (ssl_port == 0 || r->port == ssl_port ||
        (pattern != nullptr && pattern[0] != 0 && str_match(path, pattern + 1))) {
        call(hc, NS_HTTP_EV_REQUEST, r);
        return;
    }
    // Without a host the redirect would point back at this port, forever.
    if (r->host == nullptr || r->host[0] == 0) {
        refuse(r, 400, false);
        return;
    }
    const char *method = http_method_str(http_method(r->method));
    r->uri->scheme = const_cast<char *>("https");
    char *url = compile_uri(r->host, ssl_port, r->uri);
    const int code = ns_http_redirect(r, url, 301);
    free(url);
    ns_http_log(hc, "%03u | %s /%s | redirect -> https", code, method, path);
}

// Runs http-parser over the request's unparsed bytes and sets its state.
void run_parser(ns_http_conn *hc, http_request *r, uint8_t *data, uint32_t length) {
    if (r->parsed >= length) return;
    const size_t n = http_parser_execute(
        &hc->parser, &kSettings, reinterpret_cast<char *>(data) + r->parsed, length - r->parsed);
    r->parsed += uint32_t(n);
    const http_errno e = HTTP_PARSER_ERRNO(&hc->parser);
    if (e == HPE_PAUSED) http_parser_pause(&hc->parser, 0);
    if (hc->parser.upgrade) {
        set_low(&r->state, NS_HTTP_S_UPGRADE);
    } else if (e == HPE_PAUSED) {
        set_low(&r->state, NS_HTTP_S_READY);
    } else if (e != HPE_OK) {
        set_low(&r->state, NS_HTTP_S_READY);
        r->error = NS_HTTP_ERROR_RESPONSE;
        r->error_message = http_errno_description(e);
    }
    if (ns_http_on_request != nullptr) ns_http_on_request(hc, r);
}

// Hands a ready request over (or answers it here). Returns the bytes it took from the read
// buffer: those of an answered request, 0 while the answer is awaited.
int dispatch(ns_http_conn *hc, http_request *r) {
    if (r->reject != 0) {
        // A refusal found while the parser ran stopped it early; what follows is not readable.
        refuse(r, r->reject, r->error != 0 || r->reject != 400);
    } else if (r->error != 0) {
        ns_http_log(hc, "   error: %s", r->error_message);
        refuse(r, 400, true);
    } else if (low(r->state) == NS_HTTP_S_UPGRADE) {
        return ns_http_detail::ws_accept(hc, r);
    } else {
        ns_http_log(hc, "   complete");
        redirect_check(hc, r);
    }
    if (hc->request == r) {
        r->dispatched = true;
        return 0;
    }
    return int(hc->done_bytes);
}

// Whether the request line names the protocol "HTTP/": the parser checks only its first letter.
// Empty lines ahead of the request line are skipped, as the parser skips them.
bool http_protocol(const uint8_t *data, uint32_t length) {
    std::string_view head(reinterpret_cast<const char *>(data), length);
    const size_t from = head.find_first_not_of("\r\n");
    if (from == std::string_view::npos) return false;
    std::string_view line = head.substr(from, head.find('\n', from) - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t space = line.rfind(' ');
    return space != std::string_view::npos && line.substr(space + 1).starts_with("HTTP/");
}

// The body bytes the parser has passed (copied into the body, or dropped) leave the read buffer,
// and what came behind them moves up to the end of the head: a body is held once, or not at all,
// rather than again in the read buffer until the request is whole. The head stays where its
// pointers point.
void drop_parsed_body(ns_http_conn *hc, http_request *r, uint8_t *data) {
    ns_buffer *b = &hc->connection->rbuf;
    if (r->head_length == 0 || r->parsed <= r->head_length || b->data != data || b->pos != 0 ||
        r->parsed > b->length)
        return;
    const uint32_t n = r->parsed - r->head_length;
    memmove(data + r->head_length, data + r->parsed, b->length - r->parsed);
    b->length -= n;
    b->data[b->length] = 0;
    r->parsed = r->head_length;
}

int parse_request(ns_http_conn *hc, http_request *r, uint8_t *data, uint32_t length) {
    const uint8_t st = low(r->state);
    if (st == NS_HTTP_S_NEW) {
        const uint32_t from = r->scanned > 3 ? r->scanned - 3 : 0;
        const void *end = memmem(data + from, length - from, "\r\n\r\n", 4);
        r->scanned = length;
        const uint64_t head = end != nullptr
                                  ? uint64_t(static_cast<const uint8_t *>(end) - data) + 4
                                  : uint64_t(length);
        if (head > ns_http_param_max_header_size) {
            r->parsed = length;
            refuse(r, 431, true);
            return int(length);
        }
        if (end == nullptr) return 0;
        r->head_length = uint32_t(head);
        if (!http_protocol(data, length)) {
            ns_http_log(hc, "   error: invalid protocol");
            r->parsed = length;
            refuse(r, 400, true);
            return int(length);
        }
        run_parser(hc, r, data, length);
    } else if (st == NS_HTTP_S_HEADERS) {
        run_parser(hc, r, data, length);
    }
    const uint8_t now = low(r->state);
    if (now != NS_HTTP_S_UPGRADE) drop_parsed_body(hc, r, data);
    return now == NS_HTTP_S_READY || now == NS_HTTP_S_UPGRADE ? dispatch(hc, r) : 0;
}

}  // namespace

namespace {

// Most bytes of answers held back for one write: as many as one write takes.
constexpr uint64_t kBatchMax = 256u << 10;

}  // namespace

namespace ns_http_detail {

int http_parse(ns_connection *c, uint8_t *data, uint32_t length) {
    ns_http_conn *hc = of(c);
    // Nothing is read past an answer that closes the connection.
    if (hc == nullptr || (hc->flags & NS_HTTP_F_CLOSE) || hc->close_after) return int(length);
    if (hc->ws != nullptr) return ns_http_detail::ws_parse(hc, c, data, length);
    if (!has(c, NS_F_INCOMING)) return ns_http_detail::client_parse(hc, data, length);
    c->timeout = uint16_t(ns_http_param_keepalive_time);
    setup_parser(hc);
    // A request's bytes always start the read buffer, so that its pointers stay put while later
    // bytes arrive and the buffer is only moved by growth, which rebases them.
    if (c->rbuf.pos != 0) {
        ns_shift_buffer(&c->rbuf);
        data = c->rbuf.data;
    }
    http_request *r = hc->request;
    if (r == nullptr) {
        r = http_init_request(hc);
        r->base = data;
        r->start = uint64_t(ns_clock());
        ns_http_log(hc, "-> request #%u", r->id);
    } else if (r->base != data) {
        rebase(hc, r->base, data, length);
    }
    if (r->dispatched) return 0;
    hc->in_parse = true;
    hc->done_bytes = 0;
    const int n = parse_request(hc, r, data, length);
    hc->in_parse = false;
    // The answers given meanwhile wait while another request follows in the buffer, which the
    // read's parse hands over next, so that pipelined requests are answered in one write. They
    // go when the buffer holds no whole request more, when they make a write's worth (a record
    // whose output is never held does not pile up a read's worth of answers), or when waiting
    // would hold the reads by their bulk: that hold writes only the record's own buffer, and the
    // socket, writable all along, would raise no edge to send them.
    // (A body taken out of the buffer has shortened it: length is no guide.)
    const bool next = n > 0 && c->rbuf.length > c->rbuf.pos + uint32_t(n) &&
                      hc->request == nullptr && !hc->close_after && !(hc->flags & NS_HTTP_F_CLOSE);
    const auto held = [c] {
        return ns_param_max_unsent_read != 0 &&
               c->wbuf.length - c->wbuf.pos + c->queued + c->queued_files >
                   ns_param_max_unsent_read;
    };
    if (!next || held() || c->queued >= kBatchMax) ns_http_flush(hc);
    return n;
}

}  // namespace ns_http_detail
