#include "uri.h"

#include "mem.h"

#include <cstdlib>
#include <cstring>

namespace {

// Cuts text at the first c and returns what follows, or null when c is absent.
char *cut(char *text, char c) {
    char *p = strchr(text, c);
    if (p == nullptr) return nullptr;
    *p = 0;
    return p + 1;
}

void split_item(uri_query_item *it) {
    it->value = cut(it->name, '=');
}

}  // namespace

int uri_parse(uri_parts *parts, char *text) {
    *parts = uri_parts{};
    if (text == nullptr) return -1;
    parts->fragment = cut(text, '#');
    parts->query = cut(text, '?');
    if (text[0] == '/') {
        parts->path = text + 1;
        return 0;
    }
    char *rest = text;
    if (strstr(text, "://") != nullptr) {
        char *colon = strchr(text, ':');
        if (colon == nullptr || colon == text || colon[1] != '/' || colon[2] != '/') return -1;
        parts->scheme = text;
        *colon = 0;
        rest = colon + 3;
    }
    if (rest[0] == 0) return -1;
    parts->host = rest;
    parts->path = cut(rest, '/');
    if (char *at = strchr(parts->host, '@'); at != nullptr) {
        if (at == parts->host) return -1;
        *at = 0;
        parts->user = parts->host;
        parts->host = at + 1;
        parts->password = cut(parts->user, ':');
        if (parts->password == nullptr) return -1;
    }
    if (parts->host[0] == 0) return -1;
    if (char *port = cut(parts->host, ':'); port != nullptr) {
        if (port[0] == 0) return -1;
        parts->port = int32_t(strtol(port, nullptr, 10));
    }
    return parts->host[0] == 0 ? -1 : 0;
}

uri_parts *uri_copy(const uri_parts *parts) {
    auto *p = static_cast<uri_parts *>(mem_alloc("uri", sizeof(uri_parts)));
    *p = *parts;
    return p;
}

int32_t uri_split_path(char *text, char **segments, int32_t max) {
    if (text == nullptr || text[0] == 0) return -1;
    int32_t n = 0;
    char *p = text;
    while (*p != 0 && n < max) {
        if (*p == '/') {
            p++;
            continue;
        }
        segments[n++] = p;
        char *slash = strchr(p, '/');
        if (slash == nullptr) break;
        *slash = 0;
        p = slash + 1;
    }
    return n;
}

int32_t uri_parse_query(char *text, char separator, uri_query_item *items, int32_t max) {
    if (text == nullptr || text[0] == 0) return -1;
    if (max <= 0) return 0;
    int32_t n = 1;
    items[0].name = text;
    while (n < max) {
        char *next = cut(items[n - 1].name, separator);
        if (next == nullptr) break;
        split_item(&items[n - 1]);
        items[n++].name = next;
    }
    split_item(&items[n - 1]);
    return n;
}
