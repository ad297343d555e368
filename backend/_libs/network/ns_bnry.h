// ns_bnry_: the framed message transport between service processes. Rides on a stream record of
// the network layer (unix socket or TCP, optionally TLS) and cuts its bytes into frames: "BNRY"
// and one big-endian 32-bit word W that is 0 for a ping, has its top bit set for a service
// command, or gives the length of the payload that follows.
// Owns one ns_bnry_connection per framed record (in the record's user slot) and the listen
// pairs; the socket stays the network layer's, and what rides on a frame is the handler's.
#pragma once

#include <cstdint>

#include "ns.h"

struct ns_bnry_connection;

// Events of ns_bnry_handler.
enum ns_bnry_event {
    NS_BNRY_EV_DATA = 1,          // one complete payload; data: ns_bnry_data *
    NS_BNRY_EV_POLL = 2,          // every periodic pass; null
    NS_BNRY_EV_CONNECTED = 3,     // null
    NS_BNRY_EV_DISCONNECTED = 4,  // data: uint16_t * error
    NS_BNRY_EV_ERROR = 5,         // data: uint16_t * error
    NS_BNRY_EV_CREATED = 6,       // the framed record was made; null
    NS_BNRY_EV_DELETED = 7,       // the framed record is about to be freed; null
    NS_BNRY_EV_READABLE = 8,      // null
};

// Data of NS_BNRY_EV_DATA. A handler that sets length to 0 leaves the frame unconsumed: the same
// frame is offered again once more bytes have arrived.
struct ns_bnry_data {
    uint8_t *data;
    uint32_t length;
};

// Event callback: fn(bnry, event, data, user); the result is not used. Runs on the loop thread,
// under the same rules as the network layer's handlers (ns.h): it may close or send on any
// record, and bnry stays valid for the whole callback.
typedef int (*ns_bnry_handler)(ns_bnry_connection *bnry, int event, void *data, void *user);
// Raw payload parser: receives every complete payload instead of NS_BNRY_EV_DATA. A result of 0
// waits for more bytes (the frame is offered again), a negative one is a parser error of the
// record, a positive one consumes the frame.
typedef int (*ns_bnry_parser)(ns_bnry_connection *bnry, uint8_t *payload, uint32_t length);

// Attachment tag of a framed record that carries a JSON-RPC link.
constexpr uint32_t NS_BNRY_ATTACH_RPC = 2;

// Frame header size and the marks of the word W.
constexpr uint32_t NS_BNRY_HEADER_SIZE = 8;
constexpr uint32_t NS_BNRY_COMMAND = 0x80000000;      // top bit: a service command
constexpr uint32_t NS_BNRY_MAX_PAYLOAD = 0x7FFFFFFF;  // the largest length W can give

struct ns_bnry_connection {
    // Read by callers, kept by the layer.
    ns_connection *connection;  // first field: the record it rides on
    // Set by the owner.
    ns_bnry_handler handler;
    void *user;              // the handler's user data (the JSON-RPC layer keeps its link here)
    uint32_t attach;         // NS_BNRY_ATTACH_RPC when a JSON-RPC link rides here
    uint32_t ping_interval;  // ms; 0 = send no pings; set by the peer's service command 0
    uint32_t max_payload;    // bytes; 0 = no limit; ns_bnry_param_max_payload at creation
    ns_bnry_parser parser;   // optional raw payload parser
    // Private.
    uint64_t last_ping;  // ns_clock ms of the last ping this side sent
};

// ---- Settings ----
// Largest payload a new framed record accepts, in bytes (64 MiB); a frame announcing more fails
// the record with NS_ERROR_OVERFLOW before its payload is buffered. 0 = no limit; values above
// NS_BNRY_MAX_PAYLOAD count as NS_BNRY_MAX_PAYLOAD.
extern uint32_t ns_bnry_param_max_payload;

// ---- Hooks and statistics ----
// Every BNRY log line, prefixed "[%09u] <transport tag>" (ns.h); null = no line is composed.
extern void (*ns_bnry_on_log)(const char *text);
// Live framed records.
extern uint32_t ns_bnry_stat_active_connections;

// ---- Life of the layer ----
// Starts the network layer (ns_init). A second call does nothing.
void ns_bnry_init();
// Frees the network layer (ns_free: every record is closed and swept, and the handlers see their
// disconnect and delete events), then the listen pairs. Nothing before ns_bnry_init.
void ns_bnry_free();

// ---- Records ----
// Outgoing framed TCP record: ns_tcp_create with the same arguments and defaults (null host is
// "127.0.0.1", time-out 0 is 1000 ms), then ns_connect. The handler sees NS_BNRY_EV_CREATED
// before this returns. Returns the framed record, owned by the layer.
ns_bnry_connection *ns_bnry_tcp_connect(const char *host, uint16_t port, int ssl, int verify,
                                        uint16_t timeout, uint8_t reconnect,
                                        ns_bnry_handler handler, void *user);
// The same over a unix stream socket (ns_unix_create).
ns_bnry_connection *ns_bnry_unix_connect(const char *path, uint16_t timeout, int reconnect,
                                         ns_bnry_handler handler, void *user);
// Listeners: every accepted record becomes a framed record with handler and user, which are kept
// until ns_bnry_free. Return the listening record (see ns_tcp_listen, ns_unix_listen; a null path
// is "unix.socket").
ns_connection *ns_bnry_tcp_listen(uint16_t port, int ssl, ns_bnry_handler handler, void *user);
ns_connection *ns_bnry_unix_listen(const char *path, ns_bnry_handler handler, void *user);
// Turns a raw record into a framed one: takes over its handler and user slot, delivers
// NS_BNRY_EV_CREATED, and parses the bytes already read; a parser error there becomes the
// record's pending error. Returns the framed record.
ns_bnry_connection *ns_bnry_switch_to_bnry(ns_connection *conn, ns_bnry_handler handler,
                                           void *user);

// ---- Sending ----
// One frame: header and payload are queued together, so frames never interleave. length 0 means
// data is a text up to its NUL (sent without the NUL); null data sends nothing.
// ns_bnry_send starts sending at once (ns_send), ns_bnry_push only queues (ns_push).
void ns_bnry_send(ns_bnry_connection *bnry, const void *data, uint32_t length);
void ns_bnry_push(ns_bnry_connection *bnry, const void *data, uint32_t length);
// A frame in pieces: the header announcing length, then pieces that must add up to it.
void ns_bnry_push_header(ns_bnry_connection *bnry, uint32_t length);
void ns_bnry_push_data(ns_bnry_connection *bnry, const void *data, uint32_t length);
// Starts sending what is queued.
void ns_bnry_flush(ns_bnry_connection *bnry);

// ---- Closing ----
// ns_disconnect: the socket is dropped at the end of the next pass; a reconnecting client
// connects again later.
void ns_bnry_disconnect(ns_bnry_connection *bnry);
// ns_close.
void ns_bnry_close(ns_bnry_connection *bnry);

// "[%09u] <tag>" + message, cut to 255 characters, to ns_bnry_on_log; "[---------] " without a
// record.
void ns_bnry_log(ns_bnry_connection *bnry, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
