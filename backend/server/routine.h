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

// Flags the routines read besides the need-refresh flag (prj.h) and journal_updated (jrnl.h),
// which the writers of objects and journal entries raise: reboot is raised by the reboot
// request; rebooted is set here, once.
extern uint8_t reboot;
extern uint8_t rebooted;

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
// Runs "reboot_script" once, when a reboot was requested and the file exists.
void reboot_routine();

// The skeleton's link event service_on_connect: subscribes anew at the builder ("status",
// "signal"), exec ("async"), scheduler ("setvar") and gateway service (gw_resubscribe), since a
// link keeps no subscription across a reconnect; journals the db link's first connect since the
// start (1001, "error" 5028 when the previous run crashed) and every sibling's connect (1002, "ip"
// and "object").
void cb_service_connect(service_entry *entry);
// The skeleton's service_on_disconnect: journals 1003 with "ip" and "object".
void cb_service_disconnect(service_entry *entry);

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
// Sends the "ddos" table (keys and one row per record: address, authorized since, end of the
// block, removal mark, open connections and the seven rates rounded) to sub, or without one to
// every live "ddos" subscription; recs null takes every record of the guard. Nothing, and no
// table built, while "ddos" has no subscriber. Built in temp_str.
void update_ddos_subs(ns_rpc_subscription *sub, ns_ddos_ip **recs, uint32_t count);

// ---- Statistics polling and the calendar download ----

struct ns_http_conn;
struct ns_rpc_req;
struct ns_rpc_resp;

// The figures the status API reports, 0 until a sibling has answered; never reset.
// The supervisor's "info":
extern int64_t stat_supervisor_app_count;
extern int64_t stat_supervisor_app_runnings;
extern int64_t stat_supervisor_app_errors;
extern int64_t stat_supervisor_space_free;
extern int64_t stat_supervisor_space_total;
extern int64_t stat_supervisor_mem_usage;
extern int64_t stat_supervisor_mem_total;
extern double stat_supervisor_cpu_usage;
extern double stat_supervisor_cpu_usage_avg;
// The core's "info": its variables, its last change counter, changes per second between two
// answers.
extern int32_t stat_core_vars;
extern int64_t stat_core_changes;
extern double stat_signals_per_second;
// The gateway service's "driver_stat": bytes summed over its runs, and per second between two
// answers of one run.
extern int64_t stat_gateway_incoming_traffic;
extern int64_t stat_gateway_outgoing_traffic;
extern double stat_gateway_incoming_traffic_per_second;
extern double stat_gateway_outgoing_traffic_per_second;
// Gateways known and online: the entries of the gateway list and those with an online time,
// counted at each statistics pass.
extern uint32_t stat_gateway_count;
extern uint32_t stat_gateway_duvoze;

// Wall-clock seconds of the last calendar request, and its outcome: 0 after a good answer, the
// transport's code, the service's "code" for a 400 with a JSON body, else 2401.
extern uint32_t sync_calendar_last_time;
extern uint16_t sync_calendar_last_error;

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
