// The server's work between requests: the routine list of the periodic pass, each routine behind
// its own gate, and the sibling link events. Everything runs on the poll-loop thread.
#pragma once

#include <cstdint>

struct service_entry;
struct ns_ddos_ip;
struct ns_rpc_subscription;

// The two clocks the gates read (milliseconds): the corrected wall clock (time_ms) and the
// monotonic one (time_clock). Tests drive time through them.
extern uint64_t (*routine_clock_wall)();
extern uint64_t (*routine_clock_mono)();
// Sends an event without data to every local subscription of it (ns_rpc_subscription_data
// without a subscription).
extern void (*routine_broadcast)(const char *event);

// The routine list, called by the skeleton on every periodic pass (service_on_poll).
void cb_service_poll();

// Removes every editor hold older than "editor_hold_time" seconds on the monotonic clock.
void hold_routine();
// One clean-up pass over "temp/import" and "temp/export", each at most once a minute.
void import_routine();
void export_routine();
// "refresh_interface" at most once per "refresh_interface_interval" ms while the need-refresh
// flag is raised, "journal_update" at most once a second while the journal has changed.
void refresh_routine();
// Starts "reboot_script" once, when a reboot was requested and the file exists, and takes its end
// at a later pass without waiting for it; each start, failure and end leaves a log line.
void reboot_routine();

// The skeleton's link event service_on_connect: subscribes anew at the builder ("status",
// "signal"), exec ("async"), scheduler ("setvar") and gateway service (gw_resubscribe), since a
// link keeps no subscription across a reconnect; journals the db link's first connect since the
// start (1001, "error" 5028 when the previous run crashed) and every sibling's connect (1002, "ip"
// and "object").
void cb_service_connect(service_entry *entry);
// The skeleton's service_on_disconnect: journals 1003 with "ip" and "object", but for the links
// that the stop's teardown ends, which cb_service_stop has journalled already.
void cb_service_disconnect(service_entry *entry);
// The skeleton's service_on_stop, the last moment the links are up: journals 1003 for every
// sibling whose link is up, the db's own last, so that the entries go out on the db link before
// the teardown ends it (whose disconnects then journal nothing). Their answers are not waited
// for: the teardown fails them.
void cb_service_stop();

// ---- Flood guard ----

// The last step of the start: the guard's log goes to the "DDOS" lines when "log_ddos" is on,
// its block and change reports come here, the eight "ddos_*" settings become its limits, and it
// starts (its hooks in the network and HTTP layers, "ddos.kvdb" beside the executable).
void init_ddos();
// The first step of the stop; also releases the records that log-ins made.
void free_ddos();
// ns_ddos_on_block: journals 1010 for a block, 1011 for an unblock, with "ip" and no request.
void cb_ddos_block(ns_ddos_ip *rec, int blocked);
// ns_ddos_on_change: the changed records go to every "ddos" subscriber.
void cb_ddos_change(ns_ddos_ip **recs, uint32_t count);

// ---- Statistics polling and the calendar download ----
// The figures they fill, and the reboot flags, are process-wide state (init.h), which the status
// and reboot methods below the process read and raise.

struct ns_http_conn;
struct ns_rpc_req;
struct ns_rpc_resp;

// At most once per "stat_polling_interval" ms of the monotonic clock: asks the supervisor and
// the core for "info" and the gateway service for "driver_stat", each only while its link is
// connected; then counts the gateway list.
void stat_routine();
// The answers; one that carries an error (also a time-out or a lost link) changes nothing.
// Missing members read as 0. The rates need two answers; the gateway's also the same
// "startup_time" in both, so that a restarted service only sets the new baseline.
void cb_supervisor_info(ns_rpc_req *req, ns_rpc_resp *resp, void *user);
void cb_core_info(ns_rpc_req *req, ns_rpc_resp *resp, void *user);
void cb_driver_gateway_stat(ns_rpc_req *req, ns_rpc_resp *resp, void *user);

// While "sync_calendar_enabled" is on, once a day of the monotonic clock, which counts from the
// machine's start (so the first run waits until the machine has been up a day): GET
// "<sync_calendar_url>/api/system_get_calendar" with "?quor_apikey=<key>" when a key is set,
// time-out 10 s. An https address is checked against "ssl_root_file" and must name the host.
// The key never shows in the log.
void sync_calendar_routine();
// Event 8 of that request: a 200 whose "calendar" text differs from the file's replaces the file
// whole; any failure keeps the file and leaves its code in sync_calendar_last_error.
int cb_sync_calendar_routine(ns_http_conn *conn, int event, void *data, void *user);
