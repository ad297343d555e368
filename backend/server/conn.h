// conn_: the server's HTTP listener. For now it serves the front end's static files from
// "html_dir"; the API routes and the WebSocket RPC come with the router.
#pragma once

// Listens on "port_http" (none for 0), with "html_dir" as the root of static files.
void conn_init();
// Nothing to release yet: the network layer closes the listener at its teardown.
void conn_free();
