// State and helpers shared by the files of the drv module; no other module includes this.
#pragma once

#include <string_view>
#include <unordered_map>

#include "drv.h"
#include "jkr.h"

namespace drv_internal {

// Variables by name. Keys point at the names of the current table; only the load rebuilds it,
// and until it does the index still describes the previous table, which carries values over.
extern std::unordered_map<std::string_view, int32_t> names;
// Queued drv_change records, sent and emptied by every periodic pass.
extern vec changes;
// Variables that became unsaved since the last save to the values store.
extern uint64_t need_save;
// The monotonic clock (ns_clock) read at the start of the current periodic pass.
extern int64_t clk;
// A table is in place; lookups find nothing while it is clear.
extern bool loaded;
// Set while the first variable row of a load is read: the getters then collect var_params.
extern bool flg_collect_params;
// Column readers of the loaded file's variable and node rows.
extern jkr_reader jkr_vars;
extern jkr_reader jkr_nodes;
extern json_token *rows_nodes;

// One framework line through ns_rpc_log_app (message cut to 255 bytes); drv_ex_start decides
// where those go.
void log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The halves of drv_ex_start (initialisation, then start) and of drv_ex_stop (stop, then free),
// which a stand-alone driver runs from separate callbacks of the service skeleton.
void init_env();
void start();
void stop();
void free_all();

// Frees the payload copies of the queue and empties it, keeping its memory.
void free_changes();

// The batched report of first and lost holders (drv_on_unsubscribe, then drv_on_subscribe).
void check_subscribes();

// Size of the upload and unload texts, NUL included.
constexpr int kEventDataSize = 256;
// {"signature":...,"nodes":...,"vars":...} into out; false, with out empty, when it does not fit.
bool event_data(char out[kEventDataSize], const char *signature, uint32_t nodes, uint32_t vars);

// ---- Update subscriptions ----
//
// The seams through which loading and the periodic pass reach the update subscriptions. Their
// bodies belong to the subscription code; while no subscription layer is linked there are no
// update subscriptions, and each of them has nothing to do.

// Unload: counts off one holder of every index each live update subscription holds.
void update_count_off();
// Load: closes the subscriptions by name with DRV_ERROR_UPDATE_SUBSCRIPTION and renews the
// others against the new table, with a snapshot for those not yet sent to.
void update_renew();
// Periodic pass, before the subscriber report: decides anew which asked-for variables every
// update subscription holds when drv_update_recheck asked for it, else those that
// drv_update_recheck_one named.
void update_recheck();
// Publishes an event text to sub, or with null to every subscription of the event.
void update_publish(ns_rpc_subscription *sub, const char *event, const char *data);
// Sends the queued changes to every live update subscription.
void update_send(const drv_change *list, int32_t count);

}  // namespace drv_internal
