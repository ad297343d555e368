// Answers of the HTTP layer: the writers of status, request and header lines, and the general
// answer with its short forms.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ns_http.h"
#include "ns_http_internal.h"
#include "str.h"

namespace {

// True when text holds a CR or an LF anywhere; the header writer uses it to choose between writing
// the text as it is and writing a copy without those bytes.
bool has_crlf(const char *text) {
    return strpbrk(text, "\r\n") != nullptr;
}

// A copy of text without CR and LF, so that no value can end its header line early.
std::string without_crlf(const char *text) {
    // Each byte other than CR and LF is copied in order, so "a\r\nb" becomes "ab".
    std::string out;
    for (const char *p = text; *p != 0; p++)
        if (*p != '\r' && *p != '\n') out += *p;
    return out;
}

// The value of Content-Disposition for a "download" name: a quoted string without control
// characters, cut to 4095 bytes.
char *disposition(const char *name) {
    std::string v = "attachment; filename=\"";
    // The bound is checked before each character, and a backslash goes in together with the quote
    // or backslash it escapes, so an escape is never split. For example, a"b becomes attachment;
    // filename="a\"b".
    for (const char *p = name; *p != 0 && v.size() < 4090; p++) {
        const auto c = uint8_t(*p);
        // Only bytes below 0x20 and DEL are dropped; bytes of 0x80 and up are kept, so a UTF-8
        // name passes whole.
        if (c < 0x20 || c == 0x7F) continue;
        if (c == '"' || c == '\\') v += '\\';
        v += char(c);
    }
    v += '"';
    return str_dup(v.c_str());
}

bool keeps_alive(const http_request *r) {
    return (r->state & NS_HTTP_S_KEEPALIVE) != 0;
}

}  // namespace

namespace ns_http_detail {

// Writes the status line and the whole head, but no body. The Server, Content-disposition and
// Connection items are pushed onto the caller's list when one is given, so that list comes back
// longer. The response hook runs before the status line is written.
void respond_head(http_request *r, int code, kv_list *headers) {
    ns_http_conn *hc = r->connection;
    ns_http_log(hc, "<- response #%u", r->id);
    if (ns_http_on_response != nullptr) ns_http_on_response(hc, r);
    ns_http_push_status(hc, code, r->major, r->minor);
    kv_list local;
    kv_list *list = headers;
    if (list == nullptr) {
        kv_init(&local, 5);
        list = &local;
    }
    if (r->server_name != nullptr) ns_http_set_header_str(list, "Server", r->server_name);
    if (const char *name = ns_http_get_query_params_str(r->query, "download"); name != nullptr)
        kv_push(list, "Content-disposition", disposition(name), KV_OWN_VALUE);
    // HTTP/1.1 stays open by default, so only a 1.0 client that is kept alive needs Keep-Alive
    // named.
    if (!keeps_alive(r))
        ns_http_set_header_str(list, "Connection", "close");
    else if (r->major == 1 && r->minor == 0)
        ns_http_set_header_str(list, "Connection", "Keep-Alive");
    ns_http_push_headers(hc, list);
    // Only the local list is freed here; a list passed in stays with its caller.
    if (list == &local) kv_free(&local);
}

// Returns the status code, so a handler can return the result of the answer directly. The request
// is finished with a close whenever keep-alive is off.
int respond_end(http_request *r, int code, uint8_t flush) {
    // An answer given while its request's read is parsed goes out with the answers of the
    // requests read behind it, in one write once the parse is done (http_parse).
    if (flush && !r->connection->in_parse) ns_http_flush(r->connection);
    finish_request(r, !keeps_alive(r));
    return code;
}

}  // namespace ns_http_detail

using ns_http_detail::respond_end;
using ns_http_detail::respond_head;

// Builds, for example, "HTTP/1.1 404 Not Found\r\n" in a stack buffer.
uint32_t ns_http_push_status(ns_http_conn *conn, int code, int major, int minor) {
    const char *reason = http_status_str(http_status(code));
    // Put together by hand: every answer has one, and a format costs more than the rest of it.
    char line[256] = "HTTP/";
    size_t n = 5;
    n += size_t(str_of_uint_ex(line + n, unsigned(major)));
    line[n++] = '.';
    n += size_t(str_of_uint_ex(line + n, unsigned(minor)));
    line[n++] = ' ';
    n += size_t(str_of_uint_ex(line + n, unsigned(code)));
    line[n++] = ' ';
    // Two bytes are kept back for the CRLF, so a reason phrase longer than the rest of the buffer
    // is cut rather than written past its end.
    const size_t room = sizeof line - n - 2, len = std::min(strlen(reason), room);
    memcpy(line + n, reason, len);
    n += len;
    memcpy(line + n, "\r\n", 2);
    ns_http_log(conn, "   code: %u %s", unsigned(code), reason);
    return ns_http_push_data(conn, line, uint32_t(n + 2));
}

uint32_t ns_http_push_method(ns_http_conn *conn, int method, const char *target, int major,
                             int minor) {
    const char *name = http_method_str(http_method(method));
    // A null target becomes "/", and CR/LF are stripped from the target, so it cannot end the
    // request line early. The result looks like "GET /a?b=1 HTTP/1.1\r\n".
    std::string line = std::string(name) + " " + without_crlf(target != nullptr ? target : "/") +
                       " HTTP/" + std::to_string(major) + "." + std::to_string(minor) + "\r\n";
    return ns_http_push_data(conn, line.data(), uint32_t(line.size()));
}

uint32_t ns_http_push_header_str(ns_http_conn *conn, const char *name, const char *value) {
    // A null name or value writes nothing and returns 0.
    if (name == nullptr || value == nullptr) return 0;
    if (has_crlf(name) || has_crlf(value))
        return ns_http_push_header_str(conn, without_crlf(name).c_str(),
                                       without_crlf(value).c_str());
    const size_t nl = strlen(name), vl = strlen(value);
    char line[512];
    // A line of up to 512 bytes, counting ": " and the CRLF, is built on the stack. For example, a
    // 10-byte name with a 498-byte value fits exactly; a longer line goes through a std::string.
    if (nl + vl + 4 <= sizeof line) {
        memcpy(line, name, nl);
        memcpy(line + nl, ": ", 2);
        memcpy(line + nl + 2, value, vl);
        memcpy(line + nl + 2 + vl, "\r\n", 2);
        return ns_http_push_data(conn, line, uint32_t(nl + vl + 4));
    }
    std::string s = std::string(name) + ": " + value + "\r\n";
    return ns_http_push_data(conn, s.data(), uint32_t(s.size()));
}

uint32_t ns_http_push_header_int(ns_http_conn *conn, const char *name, int64_t value) {
    // The 20 characters of the most negative int64 and the terminator fit in 24 bytes.
    char text[24];
    str_of_int_ex(text, value);
    return ns_http_push_header_str(conn, name, text);
}

uint32_t ns_http_push_headers(ns_http_conn *conn, const kv_list *list) {
    uint32_t n = 0;
    if (list != nullptr) {
        ns_http_log(conn, "   headers:");
        for (int32_t i = 0; i < list->count; i++) {
            const kv_item &it = list->items[i];
            // An item whose name was cleared counts as removed; this is how the proxy drops
            // Connection and the user header from a list.
            if (it.name == nullptr) continue;
            // Lines are formatted only when a log hook is set, and secret headers are shown as
            // ***.
            if (ns_http_on_log != nullptr)
                ns_http_log(conn, "   - %s: %s", it.name,
                            ns_http_detail::secret_header(it.name) ? "***"
                            : it.value != nullptr                  ? it.value
                                                                   : "");
            n += ns_http_push_header_str(conn, it.name, it.value);
        }
    }
    // The blank line that ends the head is always written, even for a null list. It is not counted
    // in the returned total.
    ns_http_push_data(conn, "\r\n", 2);
    return n;
}

int ns_http_respond_ex(http_request *request, int code, kv_list *headers, const void *body,
                       int32_t length, uint8_t flush) {
    // A negative length means the body is a C string; a null body is always treated as zero bytes.
    if (body != nullptr && length < 0) length = int32_t(strlen(static_cast<const char *>(body)));
    if (body == nullptr) length = 0;
    // A kept-alive client finds the end of an answer only by its length: an answer that may
    // carry a body and names neither length nor transfer coding gets the length of its body.
    kv_list local;
    kv_list *list = headers;
    // For example, a 200 with no length header gets Content-Length set to its body length. A 1xx,
    // 204 or 304 answer, or one that already names a length or a transfer coding, is left as it
    // is.
    if (code >= 200 && code != 204 && code != 304 && kv_index_ci(headers, "Content-Length") < 0 &&
        kv_index_ci(headers, "Transfer-Encoding") < 0) {
        if (list == nullptr) {
            kv_init(&local, 5);
            list = &local;
        }
        ns_http_set_header_int(list, "Content-Length", length);
    }
    respond_head(request, code, list);
    if (list == &local) kv_free(&local);
    // HEAD gets the same head, including its Content-Length, but no body.
    if (body != nullptr && request->method != HTTP_HEAD) {
        ns_http_log(request->connection, "   body: %u bytes", uint32_t(length));
        ns_http_push_data(request->connection, body, uint32_t(length));
    }
    return respond_end(request, code, flush);
}

int ns_http_respond_code(http_request *request, int code, kv_list *headers) {
    const char *reason = http_status_str(http_status(code));
    // The body is the reason phrase, sent as text/html; for example, 404 sends "Not Found".
    return ns_http_respond_content(request, code, reason, int32_t(strlen(reason)), nullptr,
                                   headers);
}

int ns_http_respond_error(http_request *request, int code, kv_list *headers) {
    return ns_http_respond_code(request, code, headers);
}

int ns_http_respond_content(http_request *request, int code, const void *body, int32_t length,
                            const char *type, kv_list *headers) {
    // A length of zero or less is taken as the strlen of the body, so an empty body gives 0.
    if (length <= 0)
        length = body != nullptr ? int32_t(strlen(static_cast<const char *>(body))) : 0;
    kv_list local;
    kv_list *list = headers;
    if (list == nullptr) {
        kv_init(&local, 5);
        list = &local;
    }
    ns_http_set_header_str(list, "Content-Type", type != nullptr ? type : "text/html");
    // Because this item is set here, respond_ex finds a Content-Length and adds no second one.
    ns_http_set_header_int(list, "Content-Length", length);
    const int rc = ns_http_respond_ex(request, code, list, body, length, 1);
    if (list == &local) kv_free(&local);
    return rc;
}

int ns_http_redirect(http_request *request, const char *url, int code) {
    kv_list list;
    kv_init(&list, 5);
    // The url is borrowed and written during the call, so it only has to outlive the call. No body
    // is sent, and respond_ex adds Content-Length 0 unless the code is 1xx, 204 or 304.
    ns_http_set_header_str(&list, "Location", url);
    const int rc = ns_http_respond_ex(request, code, &list, nullptr, 0, 1);
    kv_free(&list);
    return rc;
}
