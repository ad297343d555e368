// api_table: the server's JSON-RPC method and event tables, and the start that registers them.
// One row per method and per event, in the one order in which they are registered and in which
// "api" lists them. The table names the handlers of every API module, so it sits above them all;
// the predicates and request hooks those handlers share stay with the front door (api.h). The
// registries themselves belong to the RPC layer.
#pragma once

#include <cstddef>

#include "ns_rpc.h"

// ---- Rows ----

struct api_method_row {
    const char *name;
    const char *params;  // declared parameter names, comma-separated; null for none
    api_method_handler handler;
};

struct api_event_row {
    const char *event;
    const char *data;  // declared data keys; null for none
    api_subscription_cb on_subscribe;
    api_subscription_cb on_unsubscribe;
};

// The method table, in registration order; *count receives the number of rows.
const api_method_row *api_methods(size_t *count);

// ---- Life ----

// Sets ns_rpc_on_api_request and ns_rpc_on_api_response to the front door's hooks (api.h),
// api_on_rebind and user_on_session_end (user.h) to
// api_user_recheck_links (api_user.h), the framework's drv_on_update_admit (drv.h) to
// api_var_update_admit (api_var.h), then registers every method and event, methods first, in the
// tables' order. Once, after user_init.
void api_init();
// Clears the hooks it set; the registries belong to the RPC layer.
void api_free();
