// Shared by the benchmarks that call the API as a logged-in browser does, over a raw BNRY link on
// a unix socket: the listener whose links reach the API's handler, the raw client, and its link
// bound to a fresh session of an existing user.
#pragma once

#include <sys/socket.h>

#include <string>

#include "api.h"
#include "bench_fail.h"
#include "loopback.h"
#include "ns.h"
#include "ns_rpc.h"
#include "user.h"

// The last link the listener made.
inline ns_rpc_connection *bench_incoming = nullptr;

inline int bench_on_incoming(ns_rpc_connection *rpc, int event, void *data, void *user) {
    if (event == NS_RPC_EV_CREATED) bench_incoming = rpc;
    return conn_cb_rpc(rpc, event, data, user);
}

// Listens on sock, connects a non-blocking raw client to it and binds the client's link to a
// fresh session of login: the client's descriptor.
inline int bench_session_client(const std::string &sock, const char *login, const char *password) {
    ns_rpc_bnry_unix_listen(sock.c_str(), bench_on_incoming, nullptr);
    const int fd = test::unix_client(sock, SOCK_NONBLOCK);
    if (fd < 0) bench_fail("the client could not connect");
    for (int i = 0;
         i < 1000 && (bench_incoming == nullptr || !(bench_incoming->flags & NS_RPC_F_CONNECTED));
         i++)
        ns_poll();
    if (bench_incoming == nullptr) bench_fail("the link did not come up");
    char token[USER_TOKEN_SIZE];
    if (user_login(login, password, 0, "127.0.0.1", "bench", token) != 0 ||
        user_tokin(login, token, "127.0.0.1") != 0)
        bench_fail("the user could not log in");
    user_bind_session(bench_incoming, user_session(login, token));
    return fd;
}
