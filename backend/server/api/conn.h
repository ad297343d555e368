// conn_: the server's HTTP side. Opens the plain and TLS listeners, routes every request and
// WebSocket upgrade (front-end files, downloads, project files, the reverse proxy and tunnels to
// sibling services) and bridges plain requests under "api/" to the JSON-RPC methods over a
// loopback link. Parsing, file answers, proxying and framing stay with the HTTP layer; who may
// use a route is decided by the access module.
#pragma once

#include "ns_http.h"
#include "ns_rpc.h"

// Once at start, after the settings and paths and before the user and API modules: the redirect
// port for "redirect_to_https", the HTTP and HTTPS listeners ("port_http", "port_https"; 0 =
// none) with conn_cb_http and, on the same ports, the WebSocket RPC endpoint with the API's
// connection handler; "html_dir" becomes the root of static answers.
void conn_init();
// Forgets the bridged requests and the downloads still waiting; the listeners and links go with
// the network layer.
void conn_free();

// Handler of the listeners' connections: an upgrade (event 10) closes the connection's bridge
// link and becomes a tunnel when its path names one, a request (event 7) is routed, a
// disconnection (event 6) closes the bridge link and forgets a download that waits. Other events
// are ignored.
int conn_cb_http(ns_http_conn *conn, int event, void *data, void *user);

// A new bridge link: a JSON-RPC WebSocket client to the server's own plain port (else its TLS
// port) on 127.0.0.1, which holds requests made before it is up. Null when both ports are 0.
ns_rpc_connection *conn_get_http_api_connection();

// Answer of a bridged request (user: the router's ticket of the waiting HTTP request, freed
// here; it runs exactly once per bridged request): 400 with the error object (2450 and 2451 for
// a lost link or a time-out), else 200 with the result, both as "application/json". Nothing is
// written when the HTTP connection has gone or its request is no longer the one that waits.
void conn_cb_http_api(ns_rpc_req *req, ns_rpc_resp *resp, void *user);
