/*
 * Starts the plain HTTP listener, answering every request through the network layer.
 */
#include "conn.h"

#include "errors.h"
#include "ns_http.h"
#include "param.h"

namespace {

int cb_http(ns_http_conn *, int event, void *data, void *) {
    if (event == NS_HTTP_EV_REQUEST) ns_http_respond(static_cast<http_request *>(data), nullptr);
    return 0;
}

}  // namespace

void conn_init() {
    // Set before the port check, so the root holds even with no listener.
    ns_http_param_root_dir = param_html_dir;
    if (param_port_http == 0) return;
    conn_log(0, "listen http port: %u", param_port_http);
    ns_http_listen(static_cast<uint16_t>(param_port_http), 0, cb_http, nullptr);
}

void conn_free() {}
