// Shared by the api_ module's own files: the rows of the method and event tables and the two
// methods the module serves itself.
#pragma once

#include <cstddef>

#include "ns_rpc.h"

struct api_method_row {
    const char *name;
    const char *params;          // declared parameter names, comma-separated; null for none
    api_method_handler handler;  // null: the method's module is not in the process yet
};

struct api_event_row {
    const char *event;
    const char *data;  // declared data keys; null for none
    api_subscription_cb on_subscribe;
    api_subscription_cb on_unsubscribe;
    bool served;  // registered: its subscribe handler, or its publisher, is in the process
};

// The tables, in registration order.
const api_method_row *api_methods(size_t *count);
const api_event_row *api_events(size_t *count);
// Registers the rows that are live, methods first.
void api_register();

// "test": the administrator's probe of the object types on "/projects/new.node".
void api_test(ns_rpc_req *req);
