// Shared by the ns_http module's own files: the connection core, the answers and the static
// files call each other here.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ns_http.h"

struct str_builder;

namespace ns_http_detail {

// The per-run offset subtracted from file times, drawn once by ns_http_init.
extern uint32_t if_modified_random;
// Shared text builder of the static-file lookup.
extern str_builder *temp_str;

inline bool has(const ns_connection *c, uint32_t f) {
    return (c->flags & f) != 0;
}
// The HTTP state in a record's user slot.
inline ns_http_conn *of(ns_connection *c) {
    return static_cast<ns_http_conn *>(c->user);
}
// The low nibble of a request or response state, and setting it.
inline uint8_t low(uint8_t state) {
    return state & NS_HTTP_S_MASK;
}
inline void set_low(uint8_t *state, uint8_t v) {
    *state = uint8_t((*state & ~NS_HTTP_S_MASK) | v);
}

// A request and the URI parts its uri points to, in one allocation.
struct request_block {
    http_request request;
    uri_parts uri;
};

// The connection's new current request (id from the process-wide counter, settings copied);
// http_free_request frees the current one with all it owns (ns_http.cpp), http_free_response the
// connection's answer.
http_request *http_init_request(ns_http_conn *conn);
void http_free_request(ns_http_conn *conn);
void http_free_response(ns_http_conn *conn);

// The record parser of HTTP connections, the set-up of http-parser on a connection, and the move
// of the current request's pointers from read bytes at from to the same bytes at to
// (ns_http_parse.cpp).
int http_parse(ns_connection *c, uint8_t *data, uint32_t length);
void setup_parser(ns_http_conn *conn);
void rebase(ns_http_conn *conn, const uint8_t *from, const uint8_t *to, uint32_t len);

// Calls the connection's handler with its user value, when it has one.
void call(ns_http_conn *conn, int event, void *data);

// The answer to request is queued: drops the request (kept on a WebSocket), consumes its bytes
// and, outside the parser, parses what arrived behind it. close asks to close the connection
// once the queue has drained.
void finish_request(http_request *request, bool close);

// The first part of every answer: log, hook, status line, the layer's own headers added to list
// (a local one when null) and the head written. The body may follow; respond_end completes it.
void respond_head(http_request *request, int code, kv_list *headers);
// Flushes when asked and finishes the request. Returns code.
int respond_end(http_request *request, int code, uint8_t flush);

// Whether a header carries a credential, whose value log lines replace by "***" whole.
bool secret_header(const char *name);

// The query text for a log line, as it came: the values of credential keys (names decoded; the
// API key "quor_apikey" among them) replaced by "***". Returns out.
const char *mask_query(char *out, size_t size, const char *query);

// The client side (ns_http_client.cpp): a new outgoing record with its HTTP state; the parser of
// an outgoing record's answers; the per-pass time-out check; a network error of the record; a
// piece of a downloaded body; the end of a request (its download file removed when unfinished).
ns_http_conn *create_outgoing(const char *host, uint16_t port, int tls, int verify,
                              uint16_t timeout, uint8_t reconnect, ns_http_handler handler,
                              void *user);
int client_parse(ns_http_conn *conn, uint8_t *data, uint32_t length);
// Whether the peer has ended its side of the record and all it sent has been read.
bool peer_ended(const ns_connection *c);
void client_poll(ns_http_conn *conn);
void client_error(ns_http_conn *conn, uint16_t code);
int client_body(ns_http_conn *conn, const char *at, size_t length);
void client_drop_download(http_request *request);
// Sends a request whose body is body_length bytes (any bytes); ns_http_request otherwise.
ns_http_conn *send_request(const char *url, const char *method, const kv_list *headers,
                           const char *body, uint32_t body_length, uint8_t verify, uint16_t timeout,
                           ns_http_handler handler, void *user);
// The "Host" value that names a URL's server: its host, and ":port" unless the URL names no
// port or its scheme's default (443 for "https" and "wss", else 80). A new text (malloc).
char *host_value(const uri_parts *parts);
// The parser callbacks of the layer (ns_http_parse.cpp).
const http_parser_settings *parser_settings();

// Whether a decoded request path stays inside its root: no ".." segment.
bool path_is_safe(const char *path);

// WebSocket (ns_http_ws.cpp): the state's life; the upgrade of a request, which answers it and
// returns the bytes it consumed; the client's handshake on connect; the heartbeat of the
// periodic pass; the loss of the link; the parser of frames (and of a client's handshake
// answer).
void init_ws(ns_http_conn *conn, http_request *request);
void free_ws(ns_http_conn *conn);
void ws_send_native_pong(ns_http_conn *conn);
int ws_accept(ns_http_conn *conn, http_request *request);
void ws_on_connected(ns_http_conn *conn);
void ws_on_poll(ns_http_conn *conn);
void ws_on_disconnected(ns_http_conn *conn, uint16_t *error);
int ws_parse(ns_http_conn *conn, ns_connection *c, uint8_t *data, uint32_t length);

// Shared bytes (ns_http.cpp): a new block of size bytes with one reference, which the caller
// holds; giving back a reference (the last one frees the block); and queuing the range
// [start, end) of the block as an answer's bytes without a copy (the chunk takes a reference of
// its own). push_shared returns end - start, or 0 when the record refuses more output.
ns_http_shared *shared_new(uint64_t size);
void shared_release(ns_http_shared *sh);
uint64_t push_shared(ns_http_conn *conn, ns_http_shared *sh, uint64_t start, uint64_t end);

// The static-file state: lookups, gzip copies and memory cache (ns_http_file.cpp).
void files_init();
void files_free();

// The static lookup (ns_http_lookup.cpp): the file a request's path names under its root (a
// folder's index file in its place), then under its index folder, built in temp_str, with what
// stat says about it (*found false when nothing is there). A lookup that found a regular file is
// remembered until inotify tells of a change to anything it went through; changes queued before
// the layer's last read are taken in first. lookups_free forgets every lookup and its watches.
const char *look_up(const http_request *request, const char *path, const char *index_file,
                    struct stat *st, bool *found);
// The same for the file name in the folder dir (no index file, no index folder), its path built
// apart from temp_str: true with what stat says about it when a regular file is there.
bool look_up_file(const char *dir, const char *name, struct stat *st);
void lookups_free();

// Maps keyed by path, looked up by any text without making a string of it.
struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename T>
using path_map = std::unordered_map<std::string, T, text_hash, std::equal_to<>>;

// What stands for one version of a file: a copy made from it (a memory cache entry, a gzip copy)
// is of the file only while the file keeps the same inode, size and modification time to the
// nanosecond.
struct file_version {
    dev_t dev;
    ino_t ino;
    uint64_t size;
    timespec mtime;
};
inline file_version version_of(const struct stat &st) {
    return {st.st_dev, st.st_ino, uint64_t(st.st_size), st.st_mtim};
}
inline bool operator==(const file_version &a, const file_version &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Gzip copies (ns_http_gzip.cpp), made by a thread of their own beside the loop. gzip_init takes
// the cache folder from the settings and empties it; gzip_free ends a gzip under way and the
// thread, and forgets every copy. gzip_copy, for a file stat has just described as plain: true
// with the path of its copy (valid until the next call) and what stat says of the copy when a copy
// made from this version of the file is there; otherwise false, and a copy of it is handed to the
// thread unless one is under way already or gzip failed on this version (the file goes out plain
// meanwhile).
void gzip_init();
void gzip_free();
bool gzip_copy(const char *path, const struct stat &plain, const char **gz_path, struct stat *gz);

}  // namespace ns_http_detail
