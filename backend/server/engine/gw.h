// gw_: the list of field gateways. Keeps one record per gateway MAC, made from the project's
// gateway objects and from the reports of the drv_gateway sibling, with the state it last
// reported; journals a gateway going online (4001) and offline (4002), vouches for an online
// gateway's address in the flood guard and withdraws that when it goes offline, and pushes
// changed states to the "gateway_info" subscribers. Owns the records and both maps; the objects
// stay the object layer's, the subscriptions the RPC layer's.
#pragma once

#include <cstdint>

#include "text_map.h"
#include "vec.h"

struct jstr;
struct json_token;
struct ns_rpc_subscription;

// ---- Records ----

// One gateway, owned by gw_list.
struct gw_rec {
    char mac[13];      // 12 of "0"-"9", "A"-"F"
    vec paths;         // owned texts (char *): the gateway objects naming this MAC, load order
    uint64_t online;   // last reported "duvoze", journal milliseconds; 0 = not online
    uint64_t offline;  // last reported "offline"; 0 = none
    int32_t error;     // last reported "error"
    int32_t version_number;
    int32_t vars;
    int32_t nodes;
    char *version_date;  // owned or null
    char *remote_ip;     // owned or null: the gateway's address as the gateway service sees it
    char *local_ip;   // owned JSON text of the reported "local_ip" (bare words as strings), or null
    char *signature;  // owned or null
    uint8_t changed;  // reported since it was last sent as "gateway_info"
};

// ---- Globals ----

// MAC -> gw_rec, owning: the gateways of the gateway objects and every well-formed MAC the
// gateway service reported.
extern text_map gw_list;
// Object path -> gw_rec, borrowing: the keys are the texts of the records' path lists.
extern text_map gw_paths;
// The service-name patterns of "gateway_log_config_services", null after the last used entry
// (at most 255; any further pattern of the setting is ignored). Valid from gw_init to gw_free.
extern const char *gateway_log_config_services[256];

// ---- Hooks ----

// Receives the data of the gateway service's "gateway_scheduler" event (a value a schedule of a
// gateway set). Null until the API sets it; the data is valid during the call only.
extern void (*gw_on_schedule)(const json_token *data);

// ---- Life cycle ----

// Splits the patterns and builds the list from the gateway objects; needs no sibling.
void gw_init();
// Releases the list and the patterns.
void gw_free();
// Builds the list from the gateway objects below each project's "nodes" section. An object whose
// "@prop.json" has no well-formed "mac" is no gateway of the list.
void gw_load_list();
// Releases every record and empties both maps.
void gw_free_list();
// After a build: withdraws the flood guard's trust of the addresses of the gateways that were
// online (their state is forgotten, and so is the report that vouched for them), then rebuilds
// the list and renews the subscriptions. The states come back with the next "info" event.
void gw_reload_list();
// While the gateway service's link is connected, unsubscribes and subscribes again its "info"
// and "gateway_scheduler" events (callback gw_cb_drv_gateway_event); nothing while it is down.
void gw_resubscribe();

// ---- Lookups ----

// Whether the text is a MAC as the list keeps it: 12 of "0"-"9", "A"-"F".
bool gw_valid_mac(const char *mac);
// The record of a well-formed MAC, made empty on first use; null for any other text. Only the
// gateway objects and the gateway service's reports may make records: a client's text goes to
// gw_find_gw.
gw_rec *gw_get_gw(const char *mac);
// The record of a MAC, or null; never makes one.
gw_rec *gw_find_gw(const char *mac);
// The record of a gateway object's path, or null.
gw_rec *gw_get_gw_by_path(const char *path);
// The first gateway object of the record (a text of its path list), or null.
const char *gw_first_path(const gw_rec *gw);

// ---- State and pushes ----

// Appends the record's "gateway_info" object: "mac", "duvoze", "offline", "error", "vars",
// "nodes", "version_number", "version_date", "remote_ip", "signature", "local_ip", "paths".
void gw_get_info_json(const gw_rec *gw, jstr *w);
// Sends "gateway_info" (an array, empty too): with sub, every gateway to sub only; without, the
// changed gateways to every subscriber. Every gateway sent loses its changed flag. Built in
// temp_str.
void gw_fire_info(ns_rpc_subscription *sub);
// Releases a record with its texts.
void gw_free_gw(gw_rec *gw);
// The figures of the status page: records, and records whose online time is not 0.
void gw_count(uint32_t *count, uint32_t *online);

// The callback of both subscriptions at the gateway service: "info" updates the states
// (journal, flood guard) and pushes the changes; "gateway_scheduler" goes to gw_on_schedule;
// closes and other events change nothing (the next connect subscribes again).
void gw_cb_drv_gateway_event(ns_rpc_subscription *sub, void *user);
