// uri_: splitting URLs, paths and query strings in place. Every function cuts the caller's text
// (writes NUL bytes into it) and returns pointers into it, so the text must be writable and must
// outlive the results. Nothing is decoded here.
#pragma once

#include <cstdint>

// The parts of one URL; null where a part is absent.
struct uri_parts {
    char *scheme;    // before "://"
    char *user;      // of 'user:password@'
    char *password;  // of the same
    char *host;      // host name or address, without the port
    int32_t port;    // 0 when absent
    char *path;      // without its leading "/"; "" for "/"; null when no "/" follows the host
    char *query;     // after "?"
    char *fragment;  // after "#"
};

struct uri_query_item {
    char *name;
    char *value;  // null when the item has no "="
};

// Splits text into parts (all eight fields zeroed first). A text that starts with "/" is a path
// (the form of a request target); otherwise 'scheme://user:password@host:port/path' with every
// piece but the host optional. Returns 0, or -1 for a null text and for the malformed forms (no
// host, a scheme without "//", a user without password, an empty port); the parts set before the
// failure stay set and the text stays cut.
int uri_parse(uri_parts *parts, char *text);
// A new record (malloc) with the same pointers; the texts are not copied.
uri_parts *uri_copy(const uri_parts *parts);
// Stores up to max non-empty "/"-separated segments of text, cutting each; a rest after the
// max-th segment is cut off. Returns the count, or -1 for a null or empty text.
int32_t uri_split_path(char *text, char **segments, int32_t max);
// Cuts text at separator into up to max items and each item at its first "="; the last item keeps
// the rest of the text when max is reached. Returns the count, or -1 for a null or empty text.
int32_t uri_parse_query(char *text, char separator, uri_query_item *items, int32_t max);
