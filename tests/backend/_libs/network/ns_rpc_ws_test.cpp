// JSON-RPC links over WebSocket text messages: our client against our listener on loopback, and
// Python's websockets library as an independent peer of our listener, which here takes over a
// plain HTTP listener on the same port.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "loopback.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "ns_rpc_fixture.h"
#include "ws_raw.h"

namespace {

using namespace rpctest;

// Answers every request with its params (or its method when it has none).
void echo(ns_rpc_connection *, ns_rpc_req *req) {
    if (req->params != nullptr) {
        int32_t n = 0;
        char *s = json_stringify(req->params, &n);
        ns_rpc_response_raw_result(req, s, n);
        free(s);
    } else {
        const std::string m = std::string("\"") + req->method + "\"";
        ns_rpc_response_raw_result(req, m.c_str(), int64_t(m.size()));
    }
}

class RpcWsTest : public RpcTest {
   protected:
    void SetUp() override {
        RpcTest::SetUp();
        server_.on_request = echo;
        // By number: incoming links carry the listening port.
        port_ = nstest::listen_named([this](uint16_t port) {
            ns_rpc_ws_listen(port, 0, on_event, &server_);
            return nstest::listener_on(port);
        });
        ASSERT_NE(0, port_);
    }

    // Our client link to our listener, up on both ends.
    ns_rpc_connection *connect() {
        const std::string url = "ws://127.0.0.1:" + std::to_string(port_) + "/rpc";
        ns_rpc_connection *rpc = ns_rpc_ws_connect(url.c_str(), 0, kTimeout, on_event, &client_);
        EXPECT_TRUE(wait([&] {
            return rpc != nullptr && (rpc->flags & NS_RPC_F_CONNECTED) && server_.last != nullptr &&
                   (server_.last->flags & NS_RPC_F_CONNECTED);
        }));
        return rpc;
    }

    uint16_t port_ = 0;
    Link server_;
    Link client_;
};

TEST_F(RpcWsTest, RequestsAreAnsweredByIdOverOurOwnPair) {
    ns_rpc_connection *rpc = connect();
    ASSERT_NE(nullptr, rpc);
    ns_rpc_connection *srv = server_.last;
    EXPECT_EQ(NS_RPC_F_CONNECTED | NS_RPC_F_OUTGOING | NS_RPC_F_WS | NS_RPC_F_TCP, rpc->flags);
    EXPECT_EQ(NS_RPC_F_CONNECTED | NS_RPC_F_INCOMING | NS_RPC_F_WS | NS_RPC_F_TCP, srv->flags);
    EXPECT_EQ(port_, rpc->port);
    EXPECT_EQ(port_, srv->port);
    EXPECT_EQ(rpc, ns_rpc_get_connection(rpc->id));
    EXPECT_EQ(srv, ns_rpc_get_connection(srv->id));
    EXPECT_EQ(ns_rpc_get_nc(srv)->id, srv->id);
    EXPECT_STREQ("127.0.0.1", ns_rpc_get_remote_ip(srv));

    Call *a = call(rpc, "first", "[1,2]");
    Call *b = call(rpc, "second");
    ASSERT_TRUE(wait([&] { return a->calls > 0 && b->calls > 0; }));
    EXPECT_EQ("[1,2]", a->result);
    EXPECT_EQ("\"second\"", b->result);
    EXPECT_EQ(1, a->calls);
    EXPECT_EQ(1, b->calls);
    EXPECT_EQ(std::vector<std::string>({"1 first [1,2]", "2 second -"}), server_.requests);

    // The headers of the upgrade request are the server link's own; the client has none.
    EXPECT_STREQ("Upgrade", ns_rpc_get_header(srv, "connection"));
    EXPECT_EQ(nullptr, ns_rpc_get_header(rpc, "Connection"));
    EXPECT_EQ(nullptr, ns_rpc_get_cookie(srv, "session"));
    EXPECT_EQ(nullptr, ns_rpc_get_cookie(rpc, "session"));
}

TEST_F(RpcWsTest, NotificationsAndBatchesReachThePeer) {
    ns_rpc_connection *rpc = connect();
    ASSERT_NE(nullptr, rpc);
    ns_rpc_notify_raw(rpc, "hello", "{\"a\":1}", 0);
    ns_rpc_send_notify(rpc,
                       "[{\"jsonrpc\":\"2.0\",\"id\":\"b1\",\"method\":\"one\"},"
                       "{\"jsonrpc\":\"2.0\",\"method\":\"two\",\"params\":[2]},"
                       "{\"jsonrpc\":\"2.0\",\"id\":\"b3\",\"method\":\"three\"}]",
                       0);
    ASSERT_TRUE(wait([&] { return server_.requests.size() == 2; }));
    EXPECT_EQ(std::vector<std::string>({"hello {\"a\":1}", "two [2]"}), server_.notifications);
    EXPECT_EQ(std::vector<std::string>({"b1 one -", "b3 three -"}), server_.requests);
    // Server to client as well.
    ns_rpc_notify_raw(server_.last, "back", nullptr, 0);
    ASSERT_TRUE(wait([&] { return !client_.notifications.empty(); }));
    EXPECT_EQ("back -", client_.notifications[0]);
}

TEST_F(RpcWsTest, LostLinkFailsPendingRequestsOnceAndReconnects) {
    server_.on_request = nullptr;  // the request stays unanswered
    ns_rpc_connection *rpc = connect();
    ASSERT_NE(nullptr, rpc);
    Call *c = call(rpc, "never");
    ASSERT_TRUE(wait([&] { return server_.requests.size() == 1; }));
    // The server goes away with a close frame; a bare TCP close would only be noticed by the
    // client's inactivity watch.
    ns_rpc_connection *first = server_.last;
    ns_http_ws_close(static_cast<ns_http_conn *>(first->transport));
    ASSERT_TRUE(wait([&] { return c->calls > 0; }));
    EXPECT_EQ(NS_RPC_ERROR_DISCONNECTED, c->code);
    EXPECT_EQ(1, client_.count(NS_RPC_EV_DISCONNECTED));
    // The client record comes back after its reconnect interval, as the same link.
    pass(kTimeout);
    ASSERT_TRUE(wait([&] { return client_.count(NS_RPC_EV_CONNECTED) == 2; }));
    EXPECT_EQ(2, rpc->connects);
    EXPECT_EQ(1, c->calls);
    ASSERT_TRUE(wait([&] { return server_.last != first; }));
    server_.on_request = echo;
    EXPECT_EQ("\"again\"", answered(rpc, "again")->result);
}

// A frame error, or a text message that is not UTF-8, ends the link with the close frame that
// tells the peer why (1002, 1007) before the socket closes; a text that is UTF-8 but no JSON
// ends it as before, without one.
TEST_F(RpcWsTest, ABadFrameOrTextEndsTheLinkWithItsCloseCode) {
    struct Case {
        const char *name;
        std::string bytes;
        int code;  // of the close frame; 0: none comes
    };
    const Case cases[] = {
        {"unknown opcode", test::ws_frame(3, "x"), 1002},
        {"continuation without a start", test::ws_frame(0, "x"), 1002},
        {"new message inside a fragmented one",
         test::ws_frame(1, "[", false) + test::ws_frame(1, "[]"), 1002},
        {"text not UTF-8 in a string", test::ws_masked_frame(request("1", "m\xff")), 1007},
        {"text not UTF-8 outside strings", test::ws_masked_frame("[\xc3\x28]"), 1007},
        {"text that is no JSON", test::ws_masked_frame("{not json"), 0},
        {"two numbers for a value", test::ws_masked_frame(request("1", "m", R"({"a":1 1})")), 0},
        {"bytes after the message", test::ws_masked_frame(request("1", "m") + " x"), 0},
    };
    // The error that ends a link is acted on at the next pass.
    ns_param_poll_interval = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int links = server_.count(NS_RPC_EV_DISCONNECTED);
        const int fd = test::tcp_client(port_);
        ASSERT_GE(fd, 0);
        // The frames follow once the link is up: bytes behind the upgrade in its read are dropped.
        const std::string upgrade =
            "GET / HTTP/1.1\r\nHost: b\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        ASSERT_EQ(ssize_t(upgrade.size()), write(fd, upgrade.data(), upgrade.size()));
        ASSERT_TRUE(wait([&] { return server_.count(NS_RPC_EV_CONNECTED) == links + 1; }));
        ASSERT_EQ(ssize_t(c.bytes.size()), write(fd, c.bytes.data(), c.bytes.size()));
        // Everything the server sends until it hangs up.
        std::string got;
        ASSERT_TRUE(wait([&] {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, size_t(n));
            return n == 0 && server_.count(NS_RPC_EV_DISCONNECTED) == links + 1;
        }));
        close(fd);
        // Nothing of the text was taken for a request.
        EXPECT_EQ(std::vector<std::string>{}, server_.requests);
        const size_t head = got.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, head) << got;
        const std::string frames = got.substr(head + 4);
        EXPECT_EQ(c.code != 0 ? std::string("\x88\x02") + char(c.code >> 8) + char(c.code & 0xFF)
                              : std::string(),
                  frames);
    }
}

TEST_F(RpcWsTest, UnreadableUrlMakesNoLink) {
    for (const char *url : {static_cast<const char *>(nullptr), "ws://", "ws://:80/"})
        EXPECT_EQ(nullptr, ns_rpc_ws_connect(url, 0, kTimeout, on_event, &client_)) << url;
    pass();
    EXPECT_TRUE(client_.events.empty());
}

// The peer connects, sends a request, a batch and an invalid text, and prints what it reads.
constexpr char kPyPeer[] = R"(
import asyncio, json, sys, urllib.request, websockets
async def main():
    base = "127.0.0.1:" + sys.argv[1]
    print(urllib.request.urlopen("http://" + base + "/plain").read().decode(), flush=True)
    async with websockets.connect("ws://" + base + "/",
                                  extra_headers={"Cookie": "session=a%20b; x=1"}) as ws:
        await ws.send('{"jsonrpc":"2.0","id":"7","method":"echo","params":{"k":"v"}}')
        print(await ws.recv(), flush=True)
        await ws.send('[{"jsonrpc":"2.0","id":"8","method":"m8"},'
                      '{"jsonrpc":"2.0","method":"note"},'
                      '{"jsonrpc":"2.0","id":"9","method":"m9","params":[9]}]')
        got = [json.loads(await ws.recv()) for _ in range(2)]
        for a in sorted(got, key=lambda a: a["id"]):
            print(a["id"], json.dumps(a["result"]), flush=True)
        await ws.send("{not json")
        try:
            await ws.recv()
        except websockets.ConnectionClosed:
            print("closed", flush=True)
asyncio.run(asyncio.wait_for(main(), 20))
)";

int plain_http(ns_http_conn *, int event, void *data, void *user) {
    if (event == NS_HTTP_EV_REQUEST) {
        ++*static_cast<int *>(user);
        ns_http_respond_content(static_cast<http_request *>(data), 200, "plain answer", 0,
                                "text/plain", nullptr);
    }
    return 0;
}

TEST_F(RpcTest, PythonPeerTalksToAListenerThatTookOverHttp) {
    static int plain = 0;
    const uint16_t port =
        nstest::listen_named([](uint16_t p) { return ns_http_listen(p, 0, plain_http, &plain); });
    ASSERT_NE(0, port);
    Link &srv = link();
    ns_rpc_ws_listen(port, 0, on_event, &srv);
    std::string cookie = "-", header = "-";
    srv.on_request = [&](ns_rpc_connection *rpc, ns_rpc_req *req) {
        if (char *c = ns_rpc_get_cookie(rpc, "session"); c != nullptr) {
            cookie = c;
            free(c);
        }
        const char *h = ns_rpc_get_header(rpc, "Cookie");
        header = h != nullptr ? h : "<none>";
        echo(rpc, req);
    };

    test::Child py({"/usr/bin/python3", "-c", kPyPeer, std::to_string(port)});
    ns_param_poll_interval = 10;
    EXPECT_TRUE(poll_until([&] { return py.finished(); })) << py.output();
    EXPECT_EQ(0, py.status()) << py.output();
    EXPECT_EQ(
        "plain answer\n"
        "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":{\"k\":\"v\"}}\n"
        "8 \"m8\"\n9 [9]\nclosed\n",
        py.output());
    EXPECT_EQ(1, plain);
    EXPECT_EQ("a b", cookie);
    EXPECT_EQ("session=a%20b; x=1", header);
    EXPECT_EQ(std::vector<std::string>({"note -"}), srv.notifications);
    EXPECT_EQ(1, srv.count(NS_RPC_EV_CREATED));
    EXPECT_EQ(1, srv.count(NS_RPC_EV_DISCONNECTED));
}

// An HTTP handler that takes every WebSocket for itself, as a tunnel does.
int keeps_upgrades(ns_http_conn *hc, int event, void *, void *user) {
    if (event == NS_HTTP_EV_WS_CREATED) hc->flags &= uint8_t(~NS_HTTP_F_OFFER);
    if (event == NS_HTTP_EV_WS_CONNECTED) ++*static_cast<int *>(user);
    return 0;
}

TEST_F(RpcTest, UpgradeTakenByTheHttpHandlerMakesNoLink) {
    static int kept = 0;
    kept = 0;
    const uint16_t port = nstest::listen_named(
        [](uint16_t p) { return ns_http_listen(p, 0, keeps_upgrades, &kept); });
    ASSERT_NE(0, port);
    Link &srv = link();
    ns_rpc_ws_listen(port, 0, on_event, &srv);
    Link &cli = link();
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    ns_rpc_connection *rpc = ns_rpc_ws_connect(url.c_str(), 0, kTimeout, on_event, &cli);
    ASSERT_TRUE(wait([&] { return kept == 1 && (rpc->flags & NS_RPC_F_CONNECTED); }));
    EXPECT_TRUE(srv.events.empty());
    // The client's record is the only one that carries a link.
    for (ns_connection *c = ns_connections; c != nullptr; c = c->next)
        EXPECT_EQ(c->id == rpc->id ? rpc : nullptr, ns_rpc_get_connection(c->id)) << c->id;
}

}  // namespace
