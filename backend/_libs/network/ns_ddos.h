// ns_ddos: the flood guard of a server process. One record per client IPv4 address with smoothed
// rates of its accepts, bytes and HTTP/WebSocket traffic, fed by hooks in the network and HTTP
// layers; a pass at most once a second blocks the addresses that pass a limit (their connections
// are closed and new ones refused) and unblocks them when their block time is over. When all
// unauthorized addresses together open connections too fast, a total block refuses every one
// of them for the block time. Blocked and authorized states outlive the process in a key-value
// store ("ddos.kvdb": key the address text, value blocked-since and authorized-since as two
// big-endian 32-bit second counts).
// The process's links to its own listeners (NS_F_SELF) are no clients and are never counted.
// Rates and pass intervals follow the network layer's monotonic clock (ns_clock); the block and
// authorization times are seconds of the corrected wall clock (time_s), since they are stored.
// One thread: the hooks run inside the layers on the loop thread.
#pragma once

#include <cstdint>

struct ns_connection;
struct ns_http_conn;
struct http_request;

// One smoothed counter.
struct ns_ddos_stat {
    uint64_t count;  // events since the last rate update
    double rate;     // smoothed events per period
};

enum : uint8_t {
    NS_DDOS_F_CHANGED = 0x1,    // changed in the current pass
    NS_DDOS_F_REMOVE = 0x2,     // removed at the end of the current pass
    NS_DDOS_F_FORGOTTEN = 0x4,  // ns_ddos_forget was called
};

// One client address.
struct ns_ddos_ip {
    char ip[16];                // dotted IPv4 text; the record's key
    uint32_t blocked_since;     // time_s seconds; 0 = not blocked
    uint32_t authorized_since;  // time_s seconds; 0 = not authorized
    ns_ddos_stat accepts;
    ns_ddos_stat received;  // bytes
    ns_ddos_stat sent;      // bytes
    ns_ddos_stat http_requests;
    ns_ddos_stat http_responses;
    ns_ddos_stat ws_frames_in;
    ns_ddos_stat ws_frames_out;
    uint64_t active;            // open connections; 0 once blocked
    uint64_t active_last;       // active at the previous pass
    uint64_t last_computation;  // ns_clock ms of the last rate update
    uint64_t last_activity;     // ns_clock ms of the last counted event
    uint8_t flags;              // NS_DDOS_F_*
};

// ---- Settings: set before ns_ddos_init ----
extern uint8_t ns_ddos_param_enabled;                         // 1; 0 switches everything off
extern uint32_t ns_ddos_param_period;                         // 10 s: period of the rates; > 0
extern uint32_t ns_ddos_param_block_time;                     // 3600 s; also the idle drop time
extern uint64_t ns_ddos_param_max_ip_active_connection;       // 0 = no limit
extern uint64_t ns_ddos_param_max_ip_connections_per_period;  // 0 = no limit
extern uint64_t ns_ddos_param_max_ip_recv_per_period;         // bytes; 0 = no limit
extern uint64_t ns_ddos_param_max_ip_sent_per_period;         // bytes; 0 = no limit
// Accepts of all unauthorized addresses per period before the total block; 0 means any accept.
extern uint64_t ns_ddos_param_max_new_connections_per_period;
extern const char *ns_ddos_param_db_file;  // null: "ddos.kvdb" beside the executable

// ---- Hooks: each optional ----
extern void (*ns_ddos_on_log)(const char *text);
// At every block (1) and unblock (0).
extern void (*ns_ddos_on_block)(ns_ddos_ip *rec, int blocked);
// After a pass in which records changed or are being removed (NS_DDOS_F_REMOVE); the records
// are valid during the call only.
extern void (*ns_ddos_on_change)(ns_ddos_ip **recs, uint32_t count);

// ---- Life ----
// Logs "init", installs the traffic hooks of the layers below (even while the guard is off:
// each checks ns_ddos_param_enabled), opens the store with its write-ahead log and makes the
// empty map. Returns 0, or EINVAL without doing anything else when the period is 0.
int ns_ddos_init();
// Logs "free", closes the store and frees every record.
void ns_ddos_free();

// One decision pass; without force at most once per 1000 ms.
void ns_ddos_routine(int force);

// ---- Program's calls ----
void ns_ddos_set_authorized(const char *ip, int authorized);
// Nothing for an authorized address or one already in the asked state.
void ns_ddos_set_blocked(const char *ip, int blocked);
// Deletes the stored state, closes the address's connections; the next pass drops the record.
void ns_ddos_forget(const char *ip);
// Every record, in map order; valid until the next pass or call. 0 and null while off.
ns_ddos_ip **ns_ddos_get_list(uint32_t *count);
// Closes every incoming TCP connection from ip.
void ns_ddos_close(const char *ip);

// ---- Hooks installed by ns_ddos_init ----
int ns_ddos_cb_accept(const char *ip);
void ns_ddos_cb_accepted(const char *ip);
void ns_ddos_cb_decepted(const char *ip);
void ns_ddos_cb_recv(ns_connection *conn, const uint8_t *data, uint32_t length);
void ns_ddos_cb_send(ns_connection *conn, const uint8_t *data, uint32_t length);
void ns_ddos_cb_http_request(ns_http_conn *conn, http_request *request);
void ns_ddos_cb_http_response(ns_http_conn *conn, http_request *request);
// WebSocket frames of either direction. The WebSocket transport calls these from its frame
// hooks; until it offers them they are not installed.
void ns_ddos_cb_http_ws_inc_frame(ns_http_conn *conn);
void ns_ddos_cb_http_ws_out_frame(ns_http_conn *conn);
