// ns_http: the HTTP/1.1 layer on top of ns records. An ns_http_conn rides on every TCP record of
// an HTTP listener: requests are parsed in place by http-parser, handed to the user's handler as
// numbered events, answered through a per-connection output queue of memory and file chunks,
// and static files are served with validators, byte ranges, gzip copies and a memory cache.
// Owns the HTTP state of its records, their requests and output; the records themselves stay
// with ns, and WebSocket framing and the client side plug in on the same records.
#pragma once

#include <http_parser.h>

#include <cstdarg>
#include <cstdint>

#include "kv.h"
#include "ns.h"
#include "uri.h"

struct ns_http_conn;
struct http_request;
struct http_response;
struct ws_state;  // WebSocket state of an upgraded connection; defined by the WebSocket part

// ---- Result codes (registered by ns_http_init) ----
enum {
    NS_HTTP_ERROR_URI = 2400,        // a URL that cannot be parsed
    NS_HTTP_ERROR_RESPONSE = 2401,   // a message that could not be parsed, or no answer
    NS_HTTP_ERROR_SAVE_FILE = 2402,  // a downloaded body could not be written
};

// ---- Events of ns_http_handler (3 is not used) ----
enum ns_http_event {
    NS_HTTP_EV_CREATED = 1,           // the HTTP state was created; null
    NS_HTTP_EV_DELETED = 2,           // the connection is being freed; null
    NS_HTTP_EV_POLL = 4,              // every periodic pass, plain HTTP; null
    NS_HTTP_EV_CONNECTED = 5,         // the network connection completed; null
    NS_HTTP_EV_DISCONNECTED = 6,      // the socket was closed; uint16_t * error
    NS_HTTP_EV_REQUEST = 7,           // a complete request (server side); http_request *
    NS_HTTP_EV_RESPONSE = 8,          // a client answer is complete or failed; http_response *
    NS_HTTP_EV_ERROR = 9,             // the network layer reported an error; uint16_t * code
    NS_HTTP_EV_WS_CREATED = 10,       // WebSocket state created; http_request * or null
    NS_HTTP_EV_WS_DELETED = 11,       // WebSocket state freed; null
    NS_HTTP_EV_WS_CONNECTED = 12,     // WebSocket handshake complete; null
    NS_HTTP_EV_WS_DISCONNECTED = 13,  // a WebSocket connection was lost; uint16_t * error
    NS_HTTP_EV_WS_MESSAGE = 14,       // a WebSocket message without a message handler; ws_state *
    NS_HTTP_EV_WS_ERROR = 15,         // a network error on a WebSocket; uint16_t * code
    NS_HTTP_EV_WS_POLL = 16,          // every periodic pass, WebSocket (an upgraded incoming
                                      // one only when due, see ns_wake); null
};

// Callback of an HTTP connection. Runs on the loop thread; may answer, close or create
// connections. The records handed to it stay valid for the whole call. The result is not used.
typedef int (*ns_http_handler)(ns_http_conn *conn, int event, void *data, void *user);

// ---- Connection flags (ns_http_conn.flags) ----
enum : uint8_t {
    NS_HTTP_F_CLOSE = 0x01,  // close at the next periodic pass; received bytes are ignored
    NS_HTTP_F_WS = 0x02,     // the connection carries WebSocket frames
    NS_HTTP_F_PHASE = 0x0C,  // client phase: 0 idle, SENT, DONE
    NS_HTTP_F_SENT = 0x04,   // client: request sent, answer awaited
    NS_HTTP_F_DONE = 0x08,   // client: answer being handed over
    NS_HTTP_F_OFFER = 0x10,  // a WebSocket made here may be taken by the JSON-RPC layer
    NS_HTTP_F_KEEP = 0x20,   // client connection stays open after the answer, for reuse
};

// ---- Request states (low nibble of http_request.state and http_response.state) ----
enum : uint8_t {
    NS_HTTP_S_NEW = 0,       // waiting for the end of the headers
    NS_HTTP_S_HEADERS = 1,   // headers read, body pending
    NS_HTTP_S_COMPLETE = 2,  // message complete
    NS_HTTP_S_READY = 4,     // ready to hand over (with or without error)
    NS_HTTP_S_UPGRADE = 5,   // upgrade asked
    NS_HTTP_S_FINISHED = 6,  // answered, or dropped
    NS_HTTP_S_MASK = 0x0F,
    NS_HTTP_S_KEEPALIVE = 0x10,  // the peer keeps the connection open (http_should_keep_alive)
    NS_HTTP_S_DOWNLOAD = 0x20,   // client: download file opened
    NS_HTTP_S_HEADERS_READ = 0x40,
};

// Bytes that answers send without a copy of their own (a cached file's): each chunk that sends
// them holds a reference, and the bytes go with the last one.
struct ns_http_shared {
    uint32_t refs;
    uint64_t size;
    uint8_t *data;  // owned, size bytes
};

// One element of a connection's output queue: bytes held in buf; for a file chunk (fd >= 0,
// owned) the file range [offset, end) still to be read into it; for a shared chunk (shared not
// null, one reference owned) the range [offset, end) of the shared bytes still to be sent. A
// memory chunk holds at most a few hundred KiB and takes no more bytes once it began to go out,
// so that what has been sent goes back chunk by chunk.
struct http_out_chunk {
    ns_buffer buf;
    int fd;
    uint64_t offset;
    uint64_t end;
    ns_http_shared *shared;
    http_out_chunk *next;
};

// One request. Server side: received; its header names and values, URI parts and host point into
// the connection's read buffer (borrowed), and everything else is owned. Valid from event 7 until
// it is answered: every answer function frees it (except on a WebSocket connection).
struct http_request {
    uint32_t id;  // process-wide counter; the first request is 1
    ns_http_conn *connection;
    char *url;         // owned: absolute URL rebuilt from Host, local port and target
    char *query_copy;  // owned: the query, cut into the query list and decoded there
    uint64_t start;    // ns_clock ms when made (server: when its first bytes came)
    uint32_t timeout;  // client: answer time-out in ms
    uri_parts *uri;    // parts of the target, split first and then each decoded; lives with it
    char *host;        // Host header up to its first ":"
    int32_t port;      // local port the connection was accepted on (TCP), else 0
    int32_t method;    // http-parser method number (HTTP_GET ...)
    kv_list headers;   // received headers (borrowed texts)
    uint8_t major;
    uint8_t minor;
    uint16_t error;       // 0, or NS_HTTP_ERROR_RESPONSE after a parse error
    uint32_t scanned;     // bytes searched for the end of the headers
    uint32_t parsed;      // bytes given to the parser
    uint8_t state;        // NS_HTTP_S_*
    char *download_path;  // client: file receiving the body (owned)
    char *download_temp;  // client: the file written until the answer is complete (owned)
    int32_t download_fd;
    int32_t download_errno;
    // Copies of the settings taken when the headers are read (borrowed).
    const char *root_dir;
    const char *index_dir;
    const char *index_file;
    const char *server_name;
    uint32_t cache_time;        // s: ns_http_param_allow_cache_time; the handler may change it
    uint32_t mtime_offset;      // s: the per-run offset of file times
    const char *error_message;  // static description of a parse error
    kv_list *query;             // owned: decoded query parameters, null without a query
    bool query_nul;             // a name or value of the query decoded to a NUL, which cuts it
    char *body;                 // owned, NUL-terminated; null when its route reads none
    uint32_t body_length;
    char *cookie_copy;  // owned cache of ns_http_get_request_cooikie
    uint32_t cookie_length;
    // Private to the layer.
    uint8_t *base;          // where the request's bytes began in the read buffer when parsed
    uint16_t reject;        // status the layer answers instead of handing the request over
    bool dispatched;        // event 7 was delivered; the request waits for its answer
    bool drop_body;         // the body is read and dropped as it comes (ns_http_on_body_wanted)
    uint32_t head_length;   // bytes of the request line and headers in the read buffer
    uint64_t body_dropped;  // body bytes dropped so far
    uint32_t body_held;     // bytes of body counted as the record's memory (ns_hold_memory)
    http_request *next;     // free list
};

// A client answer (the client side of the layer fills it).
struct http_response {
    uint32_t request_id;
    ns_http_conn *connection;
    kv_list headers;  // borrowed texts
    uint8_t major;
    uint8_t minor;
    int32_t status_code;
    uint16_t error;
    uint32_t scanned;
    uint32_t parsed;
    uint8_t state;
    char *body;  // owned, NUL-terminated
    uint32_t body_length;
    const char *error_message;
    http_request *request;  // set when the answer is handed over
    uint32_t body_held;     // private: bytes of body counted as the record's memory
};

// The HTTP state of one network record; created with the record, freed with it.
struct ns_http_conn {
    // Set and read by the layers above.
    ns_http_handler handler;  // may be null: events are then dropped
    void *user;               // the handler's user value
    void *data;               // free for the application
    uint32_t attached;        // attachment tag: 1 when a JSON-RPC connection rides on it
    // Read only.
    ns_connection *connection;  // null once the record is freed
    uint32_t id;                // the record's id
    uint8_t flags;              // NS_HTTP_F_*
    http_request *request;      // server: being received or answered; client: sent
    http_response *response;    // client: being received
    ws_state *ws;               // null for plain HTTP
    // Private.
    http_parser parser;
    bool parser_ready;
    bool in_parse;        // http_parse runs for this connection
    bool close_after;     // close once the output queue has drained
    uint32_t done_bytes;  // read-buffer bytes of a request answered while its parse ran
    http_out_chunk *out;  // output queue, oldest first
    http_out_chunk *out_tail;
};

// ---- Settings: globals, set before ns_http_init ----
extern const char *ns_http_param_root_dir;       // "html": root of static files; null = none
extern const char *ns_http_param_index_file;     // "index.html": served for a folder; null = that
extern const char *ns_http_param_index_dir;      // null: second folder searched for static files
extern const char *ns_http_param_server_name;    // null: "Server" header of answers; null = none
extern uint32_t ns_http_param_allow_cache_time;  // 600 s: max-age of static files; 0 = no-cache
extern uint32_t ns_http_param_keepalive_time;    // 30000 ms: idle time of incoming connections
extern uint16_t ns_http_param_redirect_to_ssl_port;  // 0: TLS port plain requests go to; 0 = off
extern const char *ns_http_param_no_redirect_path;   // "/.well-known/acme-challenge/*"
extern uint32_t ns_http_param_max_header_size;       // 81920 bytes: request line and headers; 431
extern uint32_t ns_http_param_max_body_size;         // 67108864 bytes: request body; 413
extern uint8_t ns_http_param_gzip_cache_enabled;     // 1: serve gzip copies of listed extensions
extern const char *ns_http_param_gzip_cache_ext;     // "html,htm,js,css,json,woff,ttf,svg,eot"
extern const char *ns_http_param_gzip_cache_dir;     // null: "cache" beside the executable
extern uint32_t ns_http_param_memcache;              // 0 bytes: memory cache limit; 0 = none

// Statistic: bytes of file data held in the memory cache (an entry still being sent after its file
// changed among them).
extern uint64_t ns_http_stat_memcache_size;
// Statistic: the gzip copies of static files handed to the layer's thread that are not yet made
// (or found impossible). A copy made serves from the next request of its file on.
uint32_t ns_http_gzip_making();

// ---- Hooks: each optional, null by default ----
// Every log line of the layer ("[%09u] <transport tag>" or "[---------] " and the message, at
// most 255 characters). Secrets arrive as "***": URL passwords, the values of query keys that
// name credentials ("quor_apikey"), and the whole values of the headers that carry them
// (Authorization, Proxy-Authorization, Cookie, Set-Cookie, and any header whose name names a
// credential, such as "X-Api-Key"). Nothing is composed while it is null.
extern void (*ns_http_on_log)(const char *text);
// Whether text (n bytes) is the token of a session that is live now: the log lines of this layer
// and of the RPC layer show such a text masked (its first 6 characters, "...", its last 6) under
// any key. Set by the server's accounts; null: no text is one.
extern bool (*ns_http_on_session_token)(const char *text, size_t n);
// After every run of the parser over a request's bytes.
extern void (*ns_http_on_request)(ns_http_conn *conn, http_request *request);
// At the start of every answer.
extern void (*ns_http_on_response)(ns_http_conn *conn, http_request *request);
// When a request's headers are read, before any of its body: nonzero when the handler will read
// the body. The body of a request it answers 0 for is read and dropped as it comes (its
// request->body stays null), so that it costs no memory; null hook: every body is kept. A kept
// body counts as the record's memory (ns_hold_memory) within ns_http_param_max_body_size.
extern int (*ns_http_on_body_wanted)(ns_http_conn *conn, http_request *request);

// ---- Start and stop ----
// Starts ns (ns_init), registers the codes, draws the per-run file-time offset, empties the gzip
// cache folder and sets up the memory cache. Later calls do nothing. Returns 0 or ns_init's code.
int ns_http_init();
// Frees every record (ns_free) and the layer's state; a gzip copy under way is ended, not waited
// for. Nothing before ns_http_init.
void ns_http_free();

// Listens on port (bit 0 of ssl: TLS); every accepted record becomes an HTTP connection that
// reports to handler with user. Returns the listener record, whose user slot is an
// ns_http_listener: a layer that takes the listener over may replace the pair.
struct ns_http_listener {
    ns_http_handler handler;
    void *user;
};
ns_connection *ns_http_listen(uint16_t port, int ssl, ns_http_handler handler, void *user);
// Asks to close: received bytes are ignored from now on, and the next periodic pass closes the
// record.
void ns_http_close(ns_http_conn *conn);
// The "HTTP" log channel; conn may be null.
void ns_http_log(ns_http_conn *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Output queue ----
// The queue is the record's unsent output as much as its write buffer is (ns_set_queued): its
// bytes in memory, and a file at the bytes it has still to send. While that passes
// ns_param_max_unsent_read, the next request on the connection is not parsed, so answers go out
// one at a time however many requests a client sends ahead.
// Appends bytes to the last memory chunk (or a new one). Returns length, or 0 when the record
// refuses them (ns_param_max_unsent, or a refusal before: NS_ERROR_OVERFLOW is pending and the
// pass closes the record).
uint32_t ns_http_push_data(ns_http_conn *conn, const void *data, uint32_t length);
// Queues the bytes [start, end) of the open file fd, which the queue now owns and closes when
// done. Returns end - start, or 0 when the record refuses more output, which closes fd.
uint64_t ns_http_push_file(ns_http_conn *conn, int fd, uint64_t start, uint64_t end);
// Writes the queue as far as the socket takes it; the rest goes out when the socket is writable
// again. Nothing unless the record is connected.
void ns_http_flush(ns_http_conn *conn);
// For every item of list with a name and a value, kv_set into the request's headers of owned
// copies. Nothing for a null list.
void copy_headers_to_request(http_request *request, const kv_list *list);

// ---- Text helpers (no connection needed) ----
void ns_http_init_headers(kv_list *list, int32_t capacity);
void ns_http_free_headers(kv_list *list);
// Appends the pair, both borrowed: the caller keeps them alive until the message is written.
void ns_http_set_header_str(kv_list *list, const char *name, const char *value);
// Appends name (borrowed) with a new decimal text of value (owned).
void ns_http_set_header_int(kv_list *list, const char *name, int64_t value);
// Appends name (borrowed) with a new HTTP date of time (owned).
void ns_http_set_header_date(kv_list *list, const char *name, int32_t time);
// Appends "Set-Cookie" = "name=value; path=/; SameSite=Strict; Max-Age=max_age" (without the
// Max-Age part when it is 0, ending in ";"), texts inserted as given.
void ns_http_set_cookie(kv_list *list, const char *name, const char *value, uint32_t max_age);
// Case-insensitive lookups: the value, or null / 0 / 0.0 when absent.
const char *ns_http_get_header_str(const kv_list *list, const char *name);
const char *ns_http_get_query_params_str(const kv_list *list, const char *name);
int64_t ns_http_get_header_int(const kv_list *list, const char *name);
double ns_http_get_header_dbl(const kv_list *list, const char *name);
// The header read as an HTTP date ("%a, %d %b %Y %H:%M:%S %Z", taken as UTC), in seconds since
// 1970; 0 when absent.
int32_t ns_http_get_header_time(const kv_list *list, const char *name);
// Writes time as an HTTP date ('Thu, 01 Jan 1970 00:00:00 GMT'), at most size bytes with the NUL.
void ns_http_get_date(char *out, int32_t size, int32_t time);
// Name and description of an http-parser error number.
const char *ns_http_get_error_name(int code);
const char *ns_http_get_error_description(int code);

// Decodes "%xx" in place within the first length bytes (length < 0: up to the NUL) and ends the
// text there; "+" stays, a "%" without two hex digits stays. A null text is allowed.
void urldecode(char *text, int32_t length);
// A new decoded copy (malloc) of the first length bytes, or null for a null text.
char *ns_http_urldecode(const char *text, int32_t length);
// A new text (malloc) with every byte other than letters, digits, "-", ".", "_", "~" and the
// ASCII bytes of keep written as "%" and two lower-case hex digits; null for a null text.
char *ns_http_urlencode(const char *text, int32_t length, const char *keep);
// A new URL (malloc) from parts: with a host, 'scheme://user:password@host:port' first (a null
// scheme becomes "http" for port 80 and "https" for 443, written into parts; those default ports
// are left out); then "/" and the encoded path, "?" query, "#" fragment.
char *compile_uri(const char *host, int32_t port, uri_parts *parts);

// Writes a NUL at text[length] (length < 0: the NUL already there) and over the first byte of
// every separator inside. Returns the length (0 for a null text).
int32_t ns_http_tokenise(char *text, int32_t length, const char *separator);
// In a text cut by ns_http_tokenise with the same separator: the value of the first token that
// begins with name and assign, or null.
char *ns_http_get_token(char *text, int32_t length, const char *name, const char *assign,
                        const char *separator);
// Cuts text at "&" and looks name up with "="; the value is neither copied nor decoded.
char *ns_http_get_query_str(char *text, int32_t length, const char *name);
// The decoded value of cookie name of the request (new text, malloc), or null. The request keeps
// a cut copy of its Cookie header after the first call.
char *ns_http_get_request_cooikie(http_request *request, const char *name);
// Whether a key names a credential, whose value no log line and no journal entry may show: the
// last segment of the key (after its last "/") ends in the word "password", "passwd", "pass",
// "pwd", "apikey", "token" or "secret" (or its plural), or in the two words "api" "key". Words are
// the runs of letters and digits, a capital after a small letter beginning one, taken in any case:
// "new_password", "User_Pwd", "quor_apikey", "X-Api-Key", "newPassword" name credentials;
// "bypass", "compass", "passenger" and "password_min_size" do not. Every other value is logged
// as it is, but for the token of a live session (ns_http_on_session_token).
bool ns_http_secret_key(const char *key, size_t n);
// Room for the masked form of a token, terminator included.
enum { NS_HTTP_MASKED_SIZE = 16 };
// When text (n bytes) is the token of a live session (ns_http_on_session_token): its masked form,
// the first 6 characters, "..." and the last 6 ("***" for a text of 12 or fewer), into out
// (NS_HTTP_MASKED_SIZE bytes), which it returns; otherwise null, and out is untouched.
const char *ns_http_mask_token(char *out, const char *text, size_t n);
// Appends src to dst (no bound) and returns the new terminating NUL.
char *ns_http_strcat(char *dst, const char *src);
// 0 for null, "" and "false"; 1 for "true"; otherwise strtoll base 10.
int64_t ns_http_strtoint(const char *text);

// ---- Writers: append to the output queue; each returns the bytes written ----
uint32_t ns_http_push_status(ns_http_conn *conn, int code, int major, int minor);
uint32_t ns_http_push_method(ns_http_conn *conn, int method, const char *target, int major,
                             int minor);
// "name: value\r\n"; nothing for a null name or value. CR and LF inside are left out.
uint32_t ns_http_push_header_str(ns_http_conn *conn, const char *name, const char *value);
uint32_t ns_http_push_header_int(ns_http_conn *conn, const char *name, int64_t value);
// Every item with a name and a value, in order, then the empty line.
uint32_t ns_http_push_headers(ns_http_conn *conn, const kv_list *list);

// ---- Answers: each frees the request (except on a WebSocket) and returns the status ----
// An answer to a request that did not ask to keep the connection carries "Connection: close"
// and closes it once written. Answers to HEAD carry no body. Once the answer is queued, bytes of
// a next request that were held back are parsed, so the handler may see that request (event 7)
// before the answer function returns.
// The general answer: status line, headers (with "Server", "Content-Disposition" for a
// "download" query parameter, "Connection", and "Content-Length" of the body when the list names
// neither a length nor a transfer coding and the status allows a body), then body (length < 0:
// up to the NUL); flush writes at once. A given list keeps the items added to it.
int ns_http_respond_ex(http_request *request, int code, kv_list *headers, const void *body,
                       int32_t length, uint8_t flush);
// Body = the reason phrase, as text/html.
int ns_http_respond_code(http_request *request, int code, kv_list *headers);
int ns_http_respond_error(http_request *request, int code, kv_list *headers);
// Body of length bytes (<= 0: up to the NUL) with type (null: "text/html").
int ns_http_respond_content(http_request *request, int code, const void *body, int32_t length,
                            const char *type, kv_list *headers);
// "Location" = url, no body (and a length of 0).
int ns_http_redirect(http_request *request, const char *url, int code);
// The file at path, with validators, 304, ranges, the gzip copy and the memory cache. Only a
// regular file is opened (anything else: 404; a file that cannot be opened: 500). The file is
// looked at anew for every answer; the answer's length and bytes come from one source, a memory
// cache entry (which stands for the file only while the file keeps the entry's inode, size and
// modification time to the nanosecond) or the file as opened. A file changed while answers still
// send its entry goes out from disk until the last of them has gone. A file cut short while it
// streams ends the connection where the file ended. To a client that takes gzip, a file of the
// listed extensions goes out as its gzip copy once a copy of the file as it is now is made; the
// copy is made beside the loop at its first such request, the file going out plain and whole
// (no range) until then, and once for each version of the file (its inode, size and modification
// time when gzip read it), whatever the clock says of its time.
int ns_http_respond_file(http_request *request, const char *path, kv_list *headers);
// The static file the request's path names under its root (index file for folders, the index
// folder as fallback), or 404. Paths that could leave the root are never served. Where a path
// was found is remembered while inotify tells of no change to the file or to the folders on its
// way, and the changes queued before the layer's last read are taken in before each lookup: an
// answer goes by the disk as it was when its request was read, or later. A change the process
// makes itself is thus seen from its next read on: a handler that changes files under the root
// and answers from them before that answers with ns_http_respond_file.
int ns_http_respond(http_request *request, kv_list *headers);
// The file path for the request (see ns_http_respond), in a shared buffer valid until the next
// call; null when the request names no servable path.
const char *ns_http_file(http_request *request);
// Content type for a file extension (exact compare); "application/octet-stream" when unknown.
const char *ns_http_get_mime_type(const char *extension);

// ---- Client ----
// An outgoing connection to host:port (bit 0 of tls: TLS, of verify: check the peer, of
// reconnect: connect again after a loss); timeout 0 means 1000 ms. Connects at once.
ns_http_conn *ns_http_connect(const char *host, uint16_t port, int tls, int verify,
                              uint16_t timeout, uint8_t reconnect, ns_http_handler handler,
                              void *user);
// Sends method (null: "POST" with a body, else "GET"; any method name, in either case; unknown
// names send GET) to url with "Host", "Content-Length" of the body up to its NUL, and the
// caller's headers (a caller's Host wins; its Content-Length and Transfer-Encoding do not go).
// An idle kept connection to the same host, port, scheme, verify and timeout is used again.
// The handler gets event 8 once with the answer, read whole (by its length, its chunks or the
// end of the connection), or with an error: 2400 unparsable URL, 2401 unparsable answer, 2308
// no answer within timeout ms, or the network layer's code. Redirects are handed over as they
// are. The answer and its request are freed right after the event.
ns_http_conn *ns_http_request(const char *url, const char *method, const kv_list *headers,
                              const char *body, uint8_t verify, uint16_t timeout,
                              ns_http_handler handler, void *user);
// A GET whose body is written to a file beside path, which replaces path only when the answer
// is complete and a success (2xx); the file then takes the answer's "Last-Modified" time. When
// path exists, "If-Modified-Since" its time is asked (added to headers, which keeps it). A file
// that cannot be written gives error 2402. Null for a null path.
ns_http_conn *ns_http_download(const char *url, kv_list *headers, uint8_t verify, uint16_t timeout,
                               const char *path, ns_http_handler handler, void *user);

// ---- Reverse proxy ----
// Forwards request to url with method (kept as it is: HEAD, OPTIONS ...), headers (the
// incoming request's own list, whose Host becomes the target's) and body (the request's own
// body goes by its length), and answers request with the target's status, headers and body,
// or 502 when it fails. A "x-quor-user" header that the browser sent is never forwarded; the
// server names the user with ns_http_proxy_user. An answer for a request whose connection is
// gone is dropped. Null for a null url.
ns_http_conn *ns_http_proxy_request(const char *url, const char *method, kv_list *headers,
                                    const char *body, uint8_t verify, uint16_t timeout,
                                    http_request *request);
// Drops every "x-quor-user" header of the list and, for a value, adds one (owned copies).
void ns_http_proxy_user(kv_list *headers, const char *value);

// ---- WebSocket ----
// Opcodes of a frame.
enum {
    NS_HTTP_WS_OPCODE_CONTINUATION = 0,
    NS_HTTP_WS_OPCODE_TEXT = 1,
    NS_HTTP_WS_OPCODE_BINARY = 2,
    NS_HTTP_WS_OPCODE_CLOSE = 8,
    NS_HTTP_WS_OPCODE_PING = 9,
    NS_HTTP_WS_OPCODE_PONG = 10,
};

// The WebSocket state of one connection: created by the upgrade (server) or by
// ns_http_ws_connect (client), freed with the connection. A message is gathered in place in the
// read buffer: its first frame keeps its header in front of the payload, and the headers of
// continuation frames are cut out, so that the payload is contiguous.
struct ws_state {
    uint8_t *data;    // the complete message's payload, NUL-terminated, while it is handed over
    uint32_t length;  // payload bytes of the message gathered so far
    char *ping_text;  // owned: soft ping, "PING"
    char *pong_text;  // owned: soft pong, "PONG"
    // The periodic pass reads these two of every WebSocket: they share the first cache line.
    ns_http_conn *tunnel_peer;     // the other connection of a tunnel; null otherwise
    uint16_t heartbeat;            // ms between native heartbeats; 0 = none
    uint8_t message_opcode : 4;    // opcode of the message's first frame; 0 = none under way
    uint8_t message_complete : 1;  // the final frame has arrived
    uint8_t first_header_len : 4;  // header length of the message's first frame
    uint8_t header_len : 4;        // header length of the current frame
    uint8_t mask_offset : 4;       // offset of the mask key in the current frame
    uint8_t fin : 1;               // FIN bit of the current frame
    uint8_t frame_opcode : 4;      // opcode of the current frame
    uint8_t masked : 1;            // MASK bit of the current frame
    uint8_t length7 : 7;           // 7-bit length field of the current frame
    uint8_t header_parsed : 1;     // the current frame's header is read
    uint8_t frame_complete : 1;    // the current frame's payload is held
    uint64_t payload_length;       // payload length of the current frame
    uint32_t unmasked;             // private: payload bytes of the current frame unmasked so far
    uint64_t last_heartbeat;       // ns_clock ms of the last native heartbeat or pong sent
    uint8_t ping_length;           // length of the soft texts, taken at first use
    uint8_t pong_length;
    char *url;                // owned: client, the URL connected to
    uint32_t tunnel_address;  // client of a tunnel: browser IPv4 (host order) to announce
    // Takes every text or binary message instead of event 14; must return length, or
    // NS_HTTP_WS_HOLD to keep the message: it stays in the read buffer, nothing behind it is
    // handed over, and it is handed again at the connection's next parse (its next read, or
    // ns_parse). Meanwhile the socket is not read (ns_hold_read); once the message is taken,
    // the holder reads on (ns_resume_read). Any other value fails the connection.
    int32_t (*message_handler)(ns_http_conn *conn, uint8_t *data, uint32_t length);
    uint8_t *head;  // private, owned: the upgrade request's bytes, which its texts point into
    // Largest message this connection takes, set by the layer above at any time (a lower value
    // refuses the next frame that would pass it); 0 or a value past
    // ns_http_param_ws_max_message_size: that setting.
    uint32_t max_message;
};

// A message handler's answer that keeps the message for a later parse.
constexpr int32_t NS_HTTP_WS_HOLD = -2;

// Largest message (the sum of its frames' payloads) a connection takes: 16 MiB. A frame whose
// length would pass it, or the connection's own smaller ws_state.max_message, closes the
// connection with 1009 before its bytes are kept.
extern uint32_t ns_http_param_ws_max_message_size;

// The "WS" log channel; conn may be null. Lines go to ns_http_ws_on_log.
extern void (*ns_http_ws_on_log)(const char *text);
// After every complete incoming frame, and after every outgoing frame (control frames too).
extern void (*ns_http_ws_on_inc_frame)(ns_http_conn *conn);
extern void (*ns_http_ws_on_out_frame)(ns_http_conn *conn);
void ns_http_ws_log(ns_http_conn *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Sends one frame (always FIN) of length bytes (0: up to the NUL); null data does nothing. A
// client on a remote plain TCP link masks it with a key from the kernel's CSPRNG.
void ns_http_ws_send(ns_http_conn *conn, int opcode, const void *data, uint32_t length);
// The same, but the frame waits in the write buffer until the record is flushed (ns_flush) or
// anything is sent on it, so that many small frames can go out in one write.
void ns_http_ws_push(ns_http_conn *conn, int opcode, const void *data, uint32_t length);
void ns_http_ws_send_text(ns_http_conn *conn, const void *data, uint32_t length);
void ns_http_ws_send_data(ns_http_conn *conn, const void *data, uint32_t length);
// Sends a close frame (code big-endian, then at most 123 bytes of reason) and closes the record
// once its output is written. ns_http_ws_close sends code 0.
void ns_http_ws_close_ex(ns_http_conn *conn, uint16_t code, const char *reason);
void ns_http_ws_close(ns_http_conn *conn);
// Opens a client WebSocket to url ("ws://" or "wss://"); the record reconnects by itself after a
// loss and sends the handshake again on every connect. A URL that cannot be parsed gives a
// connection with the pending error NS_HTTP_ERROR_URI and no WebSocket state. An answer other
// than the upgrade reaches the handler as event 8 (its status, headers and body), and the
// connection is closed after it.
ns_http_conn *ns_http_ws_connect(const char *url, int verify, uint16_t timeout,
                                 ns_http_handler handler, void *user);
// Joins the incoming WebSocket conn, while its upgrade is made (event 10), to a new client
// WebSocket to url: every byte either end receives goes to the other unchanged, and losing
// either end closes both. The browser's frames wait until the upstream has upgraded. The
// upstream learns the browser's address in "X-WebSocket-Tunnel-IP". A URL that cannot be
// parsed closes conn.
void ns_http_ws_tunnel(ns_http_conn *conn, const char *url, uint8_t verify, uint16_t timeout);
// out (29 bytes) = base64 of SHA-1 of key and the RFC 6455 GUID, NUL-terminated.
void get_sec_websocket_accept(char *out, const char *key);
