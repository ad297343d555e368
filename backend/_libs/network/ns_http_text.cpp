// Text helpers of the HTTP layer: header lists, HTTP dates, percent coding, URLs, token lists
// and cookies. Nothing here needs a connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mem.h"
#include "ns_http.h"
#include "ns_http_internal.h"
#include "str.h"

namespace {

// Indexed by tm_wday, where 0 is Sunday, and by tm_mon, where 0 is January.
constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char kHexLower[] = "0123456789abcdef";

// The unreserved characters of RFC 3986, which percent-encoding always leaves as they are.
bool unreserved(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool kept(uint8_t c, const char *keep) {
    // The c != 0 test is needed because strchr finds the terminator of keep, so NUL would
    // otherwise count as kept.
    return keep != nullptr && c != 0 && c < 0x80 && strchr(keep, c) != nullptr;
}

// Appends the percent-encoded bytes of text to b, leaving the unreserved and kept ones as they
// are.
void append_encoded(str_builder *b, const char *text, const char *keep) {
    // Plain bytes are appended in runs rather than one at a time. For example, "a b" gives "a",
    // then "%20", then "b". The NUL at the end flushes the last run and stops the loop.
    const char *run = text;
    for (const char *p = text;; p++) {
        const auto c = uint8_t(*p);
        if (c != 0 && (unreserved(c) || kept(c, keep))) continue;
        if (p > run) str_append_ex(b, run, int32_t(p - run));
        if (c == 0) return;
        const char esc[3] = {'%', kHexLower[c >> 4], kHexLower[c & 15]};
        str_append_ex(b, esc, 3);
        run = p + 1;
    }
}

}  // namespace

void ns_http_init_headers(kv_list *list, int32_t capacity) {
    kv_init(list, capacity);
}

void ns_http_free_headers(kv_list *list) {
    kv_free(list);
}

void ns_http_set_header_str(kv_list *list, const char *name, const char *value) {
    // Name and value are borrowed (flags 0), so both must outlive the list.
    kv_push(list, name, value, 0);
}

void ns_http_set_header_int(kv_list *list, const char *name, int64_t value) {
    // The number's text is owned by the list and freed with it.
    kv_push(list, name, str_of_int(value), KV_OWN_VALUE);
}

void ns_http_set_header_date(kv_list *list, const char *name, int32_t time) {
    // A 64-byte buffer is ample for the 29 characters of the date; it is owned by the list.
    auto *text = static_cast<char *>(mem_alloc("ns_http", 64));
    ns_http_get_date(text, 64, time);
    kv_push(list, name, text, KV_OWN_VALUE);
}

void ns_http_set_cookie(kv_list *list, const char *name, const char *value, uint32_t max_age) {
    // Every cookie is sent with path=/ and SameSite=Strict. A max_age of 0 leaves out Max-Age, so
    // the cookie lasts only for the browser session. The value is inserted without encoding.
    char *text = max_age != 0
                     ? str_f("%s=%s; path=/; SameSite=Strict; Max-Age=%u", name, value, max_age)
                     : str_f("%s=%s; path=/; SameSite=Strict;", name, value);
    kv_push(list, "Set-Cookie", text, KV_OWN_VALUE);
}

const char *ns_http_get_header_str(const kv_list *list, const char *name) {
    // The lookup is case-insensitive and returns null when the name is absent; a query list is
    // searched the same way.
    return kv_value_str_ci(list, name, nullptr);
}

const char *ns_http_get_query_params_str(const kv_list *list, const char *name) {
    return kv_value_str_ci(list, name, nullptr);
}

int64_t ns_http_get_header_int(const kv_list *list, const char *name) {
    // An absent header reads as 0, as it does for the double version.
    return kv_value_int_ci(list, name, 0);
}

double ns_http_get_header_dbl(const kv_list *list, const char *name) {
    return kv_value_dbl_ci(list, name, 0.0);
}

int32_t ns_http_get_header_time(const kv_list *list, const char *name) {
    const char *value = ns_http_get_header_str(list, name);
    // An absent header gives 0.
    if (value == nullptr) return 0;
    tm t{};
    strptime(value, "%a, %d %b %Y %H:%M:%S %Z", &t);
    // The text is UTC. Reading it as local time and moving it by the zone's offset is off by the
    // daylight-saving hour in summer, so it is converted as UTC directly.
    return int32_t(timegm(&t));
}

void ns_http_get_date(char *out, int32_t size, int32_t time) {
    // For example, a time of 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". snprintf cuts the text to
    // fit size, and a time gmtime cannot convert gives an empty string.
    if (out == nullptr || size <= 0) return;
    // English names whatever the process locale: the format is part of the protocol.
    const time_t t = time;
    tm g;
    if (gmtime_r(&t, &g) == nullptr) {
        out[0] = 0;
        return;
    }
    snprintf(out, size_t(size), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
             kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

const char *ns_http_get_error_name(int code) {
    // Out-of-range codes are mapped to HPE_UNKNOWN, so the name lookup stays within http_parser's
    // errno table; the description lookup does the same.
    if (code < 0 || code > HPE_UNKNOWN) code = HPE_UNKNOWN;
    return http_errno_name(http_errno(code));
}

const char *ns_http_get_error_description(int code) {
    if (code < 0 || code > HPE_UNKNOWN) code = HPE_UNKNOWN;
    return http_errno_description(http_errno(code));
}

void urldecode(char *text, int32_t length) {
    // Decodes in place, writing the result over the input.
    str_urldecode(text, text, length);
}

char *ns_http_urldecode(const char *text, int32_t length) {
    if (text == nullptr) return nullptr;
    if (length < 0) length = int32_t(strlen(text));
    // Decodes a copy of exactly length bytes, so the input is left as it was. The caller frees the
    // result.
    char *copy = str_ndup(text, length);
    urldecode(copy, -1);
    return copy;
}

char *ns_http_urlencode(const char *text, int32_t length, const char *keep) {
    if (text == nullptr) return nullptr;
    if (length < 0) length = int32_t(strlen(text));
    // Each byte becomes at most three, so length*5+1 bytes always hold the output. The loop stops
    // at a NUL inside length. For example, "a b/c" with keep "/" gives "a%20b/c".
    auto *out = static_cast<char *>(mem_alloc("ns_http", size_t(length) * 5 + 1));
    char *w = out;
    for (int32_t i = 0; i < length; i++) {
        const auto c = uint8_t(text[i]);
        if (c == 0) break;
        if (unreserved(c) || kept(c, keep)) {
            *w++ = char(c);
        } else {
            *w++ = '%';
            *w++ = kHexLower[c >> 4];
            *w++ = kHexLower[c & 15];
        }
    }
    *w = 0;
    return out;
}

char *compile_uri(const char *host, int32_t port, uri_parts *parts) {
    str_builder *b = str_init(100);
    if (host != nullptr) {
        if (parts->scheme == nullptr && port == 80) parts->scheme = const_cast<char *>("http");
        if (parts->scheme == nullptr && port == 443) parts->scheme = const_cast<char *>("https");
        const bool default_port = (str_equal(parts->scheme, "http") && port == 80) ||
                                  (str_equal(parts->scheme, "https") && port == 443);
        str_append(b, parts->scheme);
        str_append(b, "://");
        // User info is written only when both the user and the password are present.
        if (parts->user != nullptr && parts->password != nullptr) {
            str_append(b, parts->user);
            str_append(b, ":");
            str_append(b, parts->password);
            str_append(b, "@");
        }
        str_append(b, host);
        if (!default_port && port != 0) {
            str_append(b, ":");
            str_append_int(b, port);
        }
    }
    str_append(b, "/");
    if (parts->path != nullptr) append_encoded(b, parts->path, "/");
    if (parts->query != nullptr) {
        str_append(b, "?");
        // & and = stay literal, so the query keeps its pairs.
        append_encoded(b, parts->query, "&=");
    }
    if (parts->fragment != nullptr) {
        str_append(b, "#");
        append_encoded(b, parts->fragment, nullptr);
    }
    return str_to_text(b);
}

int32_t ns_http_tokenise(char *text, int32_t length, const char *separator) {
    if (text == nullptr || length == 0) return 0;
    if (length < 0) length = int32_t(strlen(text));
    // Writes a NUL at text[length], so the buffer needs length+1 bytes.
    text[length] = 0;
    const size_t n = separator != nullptr ? strlen(separator) : 0;
    if (n == 0) return length;
    // Only the first byte of each separator becomes NUL. For example, "a=1; b=2" with "; " becomes
    // "a=1\0 b=2", which is why get_token steps over strlen(token) plus the separator's length.
    for (char *p = text; (p = strstr(p, separator)) != nullptr;) {
        *p = 0;
        p += n;
    }
    return length;
}

char *ns_http_get_token(char *text, int32_t length, const char *name, const char *assign,
                        const char *separator) {
    // Expects text already split by tokenise with the same separator. assign and separator are
    // read without a null check. The result points inside text; for example, "b" in "a=1\0b=2"
    // gives "2".
    if (text == nullptr || name == nullptr || length == 0 || name[0] == 0 || assign[0] == 0 ||
        separator[0] == 0)
        return nullptr;
    const size_t nl = strlen(name), al = strlen(assign), sl = strlen(separator);
    const char *end = text + length;
    // A token must hold at least one byte past name and assign before its end, so an empty value
    // in the last token is not found.
    for (char *cur = text; cur + nl + al < end; cur += strlen(cur) + sl)
        if (strncmp(cur, name, nl) == 0 && strncmp(cur + nl, assign, al) == 0) return cur + nl + al;
    return nullptr;
}

char *ns_http_get_query_str(char *text, int32_t length, const char *name) {
    if (text == nullptr) return nullptr;
    if (length <= 0) length = int32_t(strlen(text));
    // This splits text in place, so the caller's buffer is changed.
    length = ns_http_tokenise(text, length, "&");
    return ns_http_get_token(text, length, name, "=", "&");
}

char *ns_http_get_request_cooikie(http_request *request, const char *name) {
    if (request == nullptr || name == nullptr) return nullptr;
    // The Cookie header is copied and split once per request, and later calls reuse that copy.
    // Each call returns a new decoded copy, which the caller frees; the result is null when there
    // is no header or no such name.
    if (request->cookie_copy == nullptr) {
        const char *header = ns_http_get_header_str(&request->headers, "Cookie");
        if (header == nullptr) return nullptr;
        request->cookie_copy = str_dup(header);
        request->cookie_length = uint32_t(
            ns_http_tokenise(request->cookie_copy, int32_t(strlen(request->cookie_copy)), "; "));
    }
    const char *value =
        ns_http_get_token(request->cookie_copy, int32_t(request->cookie_length), name, "=", "; ");
    return ns_http_urldecode(value, -1);
}

char *ns_http_strcat(char *dst, const char *src) {
    const size_t n = strlen(dst), m = strlen(src);
    memcpy(dst + n, src, m + 1);
    // Returns the new terminator, so that chained appends do not scan dst again; dst must have
    // room for src.
    return dst + n + m;
}

int64_t ns_http_strtoint(const char *text) {
    // Null, empty and "false" give 0, and "true" gives 1. Anything else is read as base 10, where,
    // for example, "12abc" gives 12 and text with no digits gives 0.
    if (text == nullptr || text[0] == 0 || strcmp(text, "false") == 0) return 0;
    if (strcmp(text, "true") == 0) return 1;
    return strtoll(text, nullptr, 10);
}
