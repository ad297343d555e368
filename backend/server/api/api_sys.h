// api_sys: the methods of the server's state, its corrected clock, the work calendar, the
// front-end folders, schedule texts, the reboot request and the flood guard's addresses, and the
// rule of the "ddos" event. The figures come from the periodic pass's polling and the variable
// model; the clock correction is this process's own ("time_correction.dat", time_.h), never the
// machine's clock. Each handler runs its access checks first and answers exactly once.
#pragma once

#include <cstdint>

struct ns_ddos_ip;
struct ns_rpc_req;
struct ns_rpc_subscription;

// ---- Methods (no user needed) ----

// {"startup", "version_number", "version_date", "cache", "save_counter"}.
void api_system_ready(ns_rpc_req *req);
// {"time", "zone", "os_time", "os_zone"}: the corrected clock in ms and its zone in minutes, then
// the system's.
void api_system_time(ns_rpc_req *req);
// {"folder"}: the entries of that folder below "html_dir" whose names do not begin with ".", in
// directory order, as {"name", "size", "type":"file"} or {"name", "type":"dir"}; [] for a folder
// that cannot be opened; 5026 for a missing folder or one with "..".
void api_system_html_files(ns_rpc_req *req);

// ---- Methods for users ----

// {"calendar" (the file's text, null when missing or empty), "edited" (its modification time in
// seconds, 0 when missing)} and, while the download is on, "sync_last_time", "sync_last_error",
// "sync_url". A text that is not UTF-8 goes as Base64 with "format":"base64" before it
// (obj_view_text_member). With "calendar_public_access" on, no user is needed.
void api_system_get_calendar(ns_rpc_req *req);
// {"cron"}: the due time one check of the text stores when it starts from 0: for a cron text the
// next moment it fires (wall-clock ms, 0 when it does not parse), for a period the monotonic ms.
void api_system_check_cron(ns_rpc_req *req);

// ---- Methods for administrators ----

// {"calendar"}: a text whose length is a multiple of 96 replaces the calendar file whole; 5045
// for any other length, the system's error number when the file cannot be written.
void api_system_set_calendar(ns_rpc_req *req);
// {"time" (seconds), "zone" (minutes)}: the stored correction is changed so that the corrected
// clock reads "time" and its zone "zone"; journal 1005, browsers are told to reload. A missing
// "time" is refused (2456) rather than setting the clock to 1970.
void api_system_set_time(ns_rpc_req *req);
// Drops the stored correction and zone; journal 1012.
void api_system_reset_time(ns_rpc_req *req);
// The server's version and start, the corrected clock, the variable counts, the polled figures of
// the core, gateway and supervisor services, and the network layer's connections, accepts and
// subscriptions.
void api_system_info(ns_rpc_req *req);
// Asks the periodic pass to run "reboot_script" once; journal 1004.
void api_system_reboot(ns_rpc_req *req);
// {"ip": [address, ...]}: the entry (1009, 2014, 2015, "data" the "ip" value) is written first;
// then each address is forgotten (its stored state, connections and record go, and a forced pass
// of the guard follows the answer), blocked (unless authorized) or unblocked, each once however
// often it is named. An "ip" that is no array changes nothing; one of more than 1000 elements is
// refused with 5045 before the entry (api_list.h). Answer true.
void api_ddos_forget(ns_rpc_req *req);
void api_ddos_block(ns_rpc_req *req);
void api_ddos_unblock(ns_rpc_req *req);

// ---- Events ----

// The rule of "ddos", also judged again whenever the link's user changes: 0 for an
// administrator's link, else 5003.
int api_sys_ddos_rule(ns_rpc_subscription *sub);
// "ddos": an administrator's subscription gets the whole table at once; any other is closed with
// 5003.
void api_cb_ddos_subscribed(ns_rpc_subscription *sub);
// Sends the "ddos" table (keys and one row per record: address, authorized since, end of the
// block, removal mark, open connections and the seven rates rounded) to sub, or without one to
// every live "ddos" subscription; recs null takes every record of the guard. Nothing, and no
// table built, while "ddos" has no subscriber. Built in temp_str. The flood guard's change
// report (cb_ddos_change, routine.h) calls it too.
void update_ddos_subs(ns_rpc_subscription *sub, ns_ddos_ip **recs, uint32_t count);
