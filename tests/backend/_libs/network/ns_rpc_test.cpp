// JSON-RPC links over BNRY against the stand-in sibling (tests/support/sibling.py): own requests
// and their exactly-once callbacks, held requests, received requests, batches, notifications,
// ids, malformed messages, relays, the end of the layer and the keep-alive.
#include "ns_rpc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "err.h"
#include "json.h"
#include "loopback.h"
#include "ns_bnry.h"
#include "ns_rpc_fixture.h"
#include "sibling.h"
#include "tmpdir.h"

namespace {

using namespace rpctest;
using test::Sibling;

TEST_F(RpcTest, AnswersAreMatchedByIdAndEachCallbackRunsOnce) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    Call *held[3] = {call(rpc, "hold", "1"), call(rpc, "hold", "\"two\""),
                     call(rpc, "hold", "{\"n\":3}")};
    Call *echo = answered(rpc, "echo", "{\"a\":[1,2]}");
    Call *fail = answered(rpc, "fail", "{\"code\":7,\"message\":\"no\"}");
    EXPECT_EQ(3u, rpc->queue_len);
    Call *release = answered(rpc, "release", "{\"reverse\":true}");
    ASSERT_TRUE(wait([&] { return held[0]->calls > 0; }));
    EXPECT_EQ("1", held[0]->result);
    EXPECT_EQ("\"two\"", held[1]->result);
    EXPECT_EQ("{\"n\":3}", held[2]->result);
    EXPECT_EQ("{\"a\":[1,2]}", echo->result);
    EXPECT_EQ(7, fail->code);
    EXPECT_EQ("no", fail->message);
    EXPECT_EQ("3", release->result);
    EXPECT_EQ("1", held[0]->id);
    EXPECT_EQ("4", echo->id);
    pass();
    for (const Call &c : calls_) EXPECT_EQ(1, c.calls) << c.id;
    EXPECT_EQ(0u, rpc->queue_len);
    EXPECT_FALSE(ns_rpc_get_nc(rpc)->flags & NS_F_PINNED);
    EXPECT_EQ(l.count(NS_RPC_EV_REQUEST_SENT), int(calls_.size()));
    EXPECT_EQ(l.count(NS_RPC_EV_RESPONSE_RECEIVED), int(calls_.size()));
}

TEST_F(RpcTest, TimeOutFailsOnceAndALateAnswerIsIgnored) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    Call *held = call(rpc, "hold");
    Call *dropped = call(rpc, "drop");
    pass(kTimeout - 1000);
    EXPECT_EQ(0, held->calls);
    pass(1000);
    for (Call *c : {held, dropped}) {
        EXPECT_EQ(1, c->calls);
        EXPECT_EQ(NS_RPC_ERROR_TIMEOUT, c->code);
        EXPECT_EQ("NS_RPC_ERROR_TIMEOUT", c->message);
    }
    EXPECT_EQ("1", held->id);
    EXPECT_EQ("1", answered(rpc, "release")->result);  // answers the held one late
    pass();
    EXPECT_EQ(1, held->calls);
    EXPECT_EQ(0u, rpc->queue_len);
}

TEST_F(RpcTest, LostLinkFailsPendingRequestsOnceAndReconnects) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    Call *held = call(rpc, "hold");
    Call *closing = call(rpc, "close");
    ASSERT_TRUE(wait([&] { return ns_rpc_get_nc(rpc)->pending_error != 0; }));
    pass();
    for (Call *c : {held, closing}) {
        EXPECT_EQ(1, c->calls);
        EXPECT_EQ(NS_RPC_ERROR_DISCONNECTED, c->code);
        EXPECT_EQ("NS_RPC_ERROR_DISCONNECTED", c->message);
    }
    EXPECT_FALSE(rpc->flags & NS_RPC_F_CONNECTED);
    pass();
    EXPECT_EQ(1, l.count(NS_RPC_EV_DISCONNECTED));
    EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_CONNECTION_CLOSED}, l.errors);

    pass(kTimeout);  // the reconnect interval
    ASSERT_TRUE(wait([&] { return (rpc->flags & NS_RPC_F_CONNECTED) != 0; }));
    EXPECT_EQ(2, rpc->connects);
    EXPECT_EQ("\"again\"", answered(rpc, "echo", "\"again\"")->result);
    EXPECT_EQ(1, held->calls);
}

TEST_F(RpcTest, LastAnswerOfAClosingSiblingIsDelivered) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    Call *last = answered(rpc, "answer_and_close", "\"bye\"");
    EXPECT_EQ("\"bye\"", last->result);
    EXPECT_EQ(0, last->code);
    // The hang-up may be seen a turn or more after the answer; a pass then reports it.
    ASSERT_TRUE(wait([&] {
        pass();
        return l.count(NS_RPC_EV_DISCONNECTED) == 1;
    }));
    EXPECT_EQ(1, last->calls);
}

TEST_F(RpcTest, RequestsMadeWhileTheLinkIsDown) {
    struct Case {
        const char *name;
        bool hold;
        bool up_before_pass;  // the link connects before the next pass
        int code;             // of the callback after that pass
    };
    const Case cases[] = {
        {"not held: 2450 at the next pass", false, false, NS_RPC_ERROR_DISCONNECTED},
        {"not held, up before the pass: never sent, 2450", false, true, NS_RPC_ERROR_DISCONNECTED},
        {"held: sent when the link comes up", true, true, 0},
        {"held until the time-out", true, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sock = path("late.sock");
        Link &l = link();
        ns_rpc_connection *rpc = ns_rpc_bnry_unix_connect(sock.c_str(), kTimeout, on_event, &l);
        ASSERT_NE(nullptr, rpc);
        if (c.hold) rpc->flags |= NS_RPC_F_HOLD;
        pass();  // the failed connect is reported
        // The text goes out as given: reading it back must not touch the bytes still to send.
        Call *echo = call(rpc, "echo", "\"\\u00e9\\n\\\"\"");
        ns_rpc_parse_outgoing_request(rpc->queue);
        EXPECT_EQ("\"é\\n\\\"\"", text_of(rpc->queue->params));
        EXPECT_EQ(
            "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"echo\",\"params\":\"\\u00e9\\n\\\"\"}",
            std::string(rpc->queue->text, rpc->queue->len));
        EXPECT_EQ(0, echo->calls);
        {
            Sibling s({"--listen", sock});
            ASSERT_TRUE(s.ready());
            if (c.up_before_pass) {
                ns_connect(ns_rpc_get_nc(rpc));
                ASSERT_TRUE(wait([&] { return (rpc->flags & NS_RPC_F_CONNECTED) != 0; }));
            }
            pass();
            if (c.hold && c.up_before_pass) {
                ASSERT_TRUE(wait([&] { return echo->calls > 0; }));
                EXPECT_EQ("\"é\\n\\\"\"", echo->result);
            } else if (c.hold) {
                EXPECT_EQ(0, echo->calls);
                pass(kTimeout);
                EXPECT_EQ(NS_RPC_ERROR_TIMEOUT, echo->code);
            } else {
                EXPECT_EQ(c.code, echo->code);
            }
            EXPECT_EQ(1, echo->calls);
            ns_close(ns_rpc_get_nc(rpc));
            pass();
        }
    }
}

// Asks the peer something as soon as the link is up.
int ask_on_connect(ns_rpc_connection *rpc, int ev, void *data, void *user) {
    on_event(rpc, ev, data, user);
    if (ev == NS_RPC_EV_CONNECTED) ns_rpc_request(rpc, "at_connect", nullptr, 0, nullptr, nullptr);
    return 0;
}

TEST_F(RpcTest, ConnectedEventComesBeforeTheHeldRequestsGoOut) {
    const std::string sock = path("late.sock");
    Link &l = link();
    ns_rpc_connection *rpc = ns_rpc_bnry_unix_connect(sock.c_str(), kTimeout, ask_on_connect, &l);
    ASSERT_NE(nullptr, rpc);
    rpc->flags |= NS_RPC_F_HOLD;
    pass();  // the failed connect is reported
    Call *held = call(rpc, "held");
    Sibling s({"--listen", sock});
    ASSERT_TRUE(s.ready());
    ns_connect(ns_rpc_get_nc(rpc));
    ASSERT_TRUE(wait([&] { return held->calls > 0; }));
    // The sibling lists the requests of methods it does not know in the order they came.
    EXPECT_EQ(
        "[\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"2\\\",\\\"method\\\":\\\"at_connect\\\"}\","
        "\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"1\\\",\\\"method\\\":\\\"held\\\"}\"]",
        answered(rpc, "requests")->result);
}

TEST_F(RpcTest, RequestWithoutALinkFailsAtTheNextPass) {
    Call *c = call(nullptr, "anything", "[1]");
    EXPECT_EQ(0, c->calls);
    pass();
    EXPECT_EQ(1, c->calls);
    EXPECT_EQ(NS_RPC_ERROR_DISCONNECTED, c->code);
    EXPECT_EQ("1", c->id);
    pass();
    EXPECT_EQ(1, c->calls);
}

TEST_F(RpcTest, IdScanStopsAtTheEndOfTheText) {
    struct Seen {
        int calls = 0;
        std::string id, method;
    };
    struct Case {
        std::string text;
        const char *id;  // null: no request is made
        const char *method;
    };
    const Case cases[] = {
        {R"({"method":"m","id":"x\)", "x\\", "m"},
        {R"({"method":"m","id":"\)", "\\", "m"},
        {R"({"method":"m","id":"ab\\\)", "ab\\\\\\", "m"},
        {R"({"method":"m","id":")", "", "m"},
        {R"({"id":"7","method":"m\)", "7", "m\\"},
        {R"({"method":"m","id":)", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Exactly the text's bytes, so that a read past its end is caught.
        auto *text = static_cast<char *>(malloc(c.text.size()));
        ASSERT_NE(nullptr, text);
        memcpy(text, c.text.data(), c.text.size());
        Seen seen;
        ns_rpc_send_request(
            nullptr, text, int64_t(c.text.size()),
            [](ns_rpc_req *req, ns_rpc_resp *, void *user) {
                auto *s = static_cast<Seen *>(user);
                s->calls++;
                s->id.assign(req->id, req->id_len);
                s->method = req->method;
            },
            &seen);
        free(text);
        pass();  // a request without a link fails here
        EXPECT_EQ(c.id != nullptr ? 1 : 0, seen.calls);
        if (c.id == nullptr) continue;
        EXPECT_EQ(c.id, seen.id);
        EXPECT_EQ(c.method, seen.method);
    }
}

// A request being delivered or answered is passed over by whatever its own callback sets off.
int answer_again(ns_rpc_connection *rpc, int ev, void *data, void *user) {
    static bool inside = false;  // a second answer that got through would come here again
    on_event(rpc, ev, data, user);
    if (ev == NS_RPC_EV_RESPONSE_SENT && !inside) {
        inside = true;
        ns_rpc_response_raw_result(static_cast<ns_rpc_resp *>(data)->request, "\"again\"", 0);
        inside = false;
    }
    return 0;
}

TEST_F(RpcTest, CallbackOfARequestRunsOnceWhateverItSetsOff) {
    Sibling s({"--listen", path("s.sock")});
    {
        SCOPED_TRACE("an answer callback that closes its link");
        Link &l = link();
        ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
        int calls = 0;
        ns_rpc_request(
            rpc, "echo", "1", 0,
            [](ns_rpc_req *req, ns_rpc_resp *, void *user) {
                ++*static_cast<int *>(user);
                ns_close(ns_rpc_get_nc(req->rpc));
            },
            &calls);
        ASSERT_TRUE(wait([&] { return calls > 0; }));
        pass();
        EXPECT_EQ(1, calls);
        EXPECT_EQ(1, l.count(NS_RPC_EV_DISCONNECTED));
        EXPECT_EQ(1, l.count(NS_RPC_EV_DELETED));
    }
    {
        SCOPED_TRACE("a handler of the answer being sent that answers again");
        Link &l = link();
        ns_rpc_connection *rpc =
            ns_rpc_bnry_unix_connect(path("s.sock").c_str(), kTimeout, answer_again, &l);
        ASSERT_TRUE(wait([&] { return (rpc->flags & NS_RPC_F_CONNECTED) != 0; }));
        l.on_request = [](ns_rpc_connection *, ns_rpc_req *r) {
            ns_rpc_response_raw_result(r, "\"first\"", 0);
        };
        EXPECT_EQ("[{\"jsonrpc\":\"2.0\",\"id\":\"r\",\"result\":\"first\"}]",
                  exchange(rpc, {request("r", "m")}));
        EXPECT_EQ(1, l.count(NS_RPC_EV_RESPONSE_SENT));
        EXPECT_EQ(0u, rpc->queue_len);
    }
}

TEST_F(RpcTest, RecordStaysWhileAnyOfItsRequestsIsQueued) {
    Incoming &in = peer_link({});
    ASSERT_NE(nullptr, in.rpc);
    std::vector<ns_rpc_req *> waiting;
    in.link.on_request = [&](ns_rpc_connection *, ns_rpc_req *r) { waiting.push_back(r); };
    EXPECT_EQ("[]", exchange(in.rpc, {request("a", "w"), request("b", "w")}));
    ASSERT_EQ(2u, waiting.size());
    ns_connection *nc = ns_rpc_get_nc(in.rpc);
    ns_rpc_close(in.rpc);
    pass();
    pass();
    EXPECT_TRUE(nc->flags & NS_F_CLOSED);
    for (ns_rpc_req *r : waiting) {
        EXPECT_EQ(0, in.link.count(NS_RPC_EV_DELETED));
        EXPECT_TRUE(nc->flags & NS_F_PINNED);
        // The records are still there for a late answer, which goes nowhere now; the last is
        // dropped without one.
        if (r != waiting.back())
            ns_rpc_response_true(r);
        else
            ns_rpc_drop_request(r);
        pass();
    }
    EXPECT_EQ(1, in.link.count(NS_RPC_EV_RESPONSE_SENT));
    EXPECT_EQ(1, in.link.count(NS_RPC_EV_DELETED));
}

TEST_F(RpcTest, BatchesRequestsAndNotificationsFromThePeer) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    ns_rpc_req *later = nullptr;
    l.on_request = [&](ns_rpc_connection *, ns_rpc_req *r) {
        if (std::string(r->id) == "later")
            later = r;  // answered after the receive buffer is gone
        else
            ns_rpc_response_raw_result(r, "\"now\"", 0);
    };
    const char *batch =
        "{\"frames\":[\"[{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"later\\\",\\\"method\\\":"
        "\\\"m1\\\",\\\"params\\\":{\\\"k\\\":[1,\\\"v\\\"]}},"
        "{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"method\\\":\\\"n1\\\",\\\"params\\\":[1]},5,\\\"x\\\","
        "{\\\"jsonrpc\\\":2.0,\\\"id\\\":7,\\\"method\\\":\\\"m2\\\",\\\"params\\\":null}]\"]}";
    EXPECT_EQ("true", answered(rpc, "send", batch)->result);
    EXPECT_EQ((std::vector<std::string>{"later m1 {\"k\":[1,\"v\"]}", "7 m2 -"}), l.requests);
    EXPECT_EQ(std::vector<std::string>{"n1 [1]"}, l.notifications);
    ASSERT_NE(nullptr, later);
    EXPECT_EQ("{\"k\":[1,\"v\"]}", text_of(later->params));
    ns_rpc_response_raw_result(later, "{\"x\":1}", 0);
    // A second answer finds no queued request and goes nowhere.
    ns_rpc_send_response(rpc, "{\"jsonrpc\":\"2.0\",\"id\":\"later\",\"result\":2}", 0);
    EXPECT_EQ(
        "[{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":\"now\"},"
        "{\"jsonrpc\":\"2.0\",\"id\":\"later\",\"result\":{\"x\":1}}]",
        inbox(rpc));
    EXPECT_EQ(0u, rpc->queue_len);
}

TEST_F(RpcTest, IdsAreWrittenBackAsEscapedStrings) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    l.on_request = [](ns_rpc_connection *, ns_rpc_req *r) {
        ns_rpc_response_raw_result(r, "true", 0);
    };
    const std::string long_id(1000, 'L');
    struct Case {
        std::string id_json;  // the id as the peer writes it
        std::string written;  // as our answer writes it back
    };
    const Case cases[] = {
        {"5", "\"5\""},
        {"\"q\\\"b\\\\s\"", "\"q\\\"b\\\\s\""},
        {"\"c\\u0001\"", "\"c\\u0001\""},
        {"\"" + long_id + "\"", "\"" + long_id + "\""},
        {"-1.5e3", "\"-1.5e3\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id_json);
        const std::string request =
            "{\"jsonrpc\":\"2.0\",\"id\":" + c.id_json + ",\"method\":\"m\"}";
        std::string quoted;
        for (char ch : request) {
            if (ch == '"' || ch == '\\') quoted.push_back('\\');
            quoted.push_back(ch);
        }
        EXPECT_EQ("true",
                  answered(rpc, "send", ("{\"frames\":[\"" + quoted + "\"]}").c_str())->result);
        EXPECT_EQ("[{\"jsonrpc\":\"2.0\",\"id\":" + c.written + ",\"result\":true}]", inbox(rpc));
        EXPECT_EQ(0u, rpc->queue_len);
    }
}

TEST_F(RpcTest, MalformedMessagesAreIgnoredOrRefused) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    struct Case {
        const char *name;
        const char *frames;   // as the "send" params write them
        int requests;         // request events it causes
        const char *answers;  // what the sibling then holds from us
    };
    const Case cases[] = {
        {"version 1.0",
         "[\"{\\\"jsonrpc\\\":\\\"1.0\\\",\\\"id\\\":\\\"a\\\",\\\"method\\\":\\\"m\\\"}\"]", 0,
         "[]"},
        {"no version", "[\"{\\\"id\\\":\\\"a\\\",\\\"method\\\":\\\"m\\\"}\"]", 0, "[]"},
        {"neither method nor id", "[\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"params\\\":1}\"]", 0, "[]"},
        {"answer without result or error",
         "[\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"1\\\"}\"]", 0, "[]"},
        {"answer to no request of ours",
         "[\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"zz\\\",\\\"result\\\":1}\"]", 0, "[]"},
        {"root is no object", "[\"\\\"text\\\"\", \"42\", \"[1,null,[]]\"]", 0, "[]"},
        {"id already queued",
         "[\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"d\\\",\\\"method\\\":\\\"m\\\"}\","
         "\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"d\\\",\\\"method\\\":\\\"m\\\"}\"]",
         1,
         "[{\"jsonrpc\":\"2.0\",\"id\":\"d\",\"error\":{\"code\":2454,\"message\":"
         "\"NS_RPC_ERROR_REQUEST\"}}]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = l.requests.size();
        const std::string params = std::string("{\"frames\":") + c.frames + "}";
        EXPECT_EQ("true", answered(rpc, "send", params.c_str())->result);
        EXPECT_EQ(c.requests, int(l.requests.size() - before));
        EXPECT_TRUE(l.notifications.empty());
        EXPECT_EQ(c.answers, inbox(rpc));
    }
    EXPECT_TRUE(l.errors.empty());

    // Text that is no JSON at all is a protocol error of the transport: the link goes down.
    Call *send = call(rpc, "send", "{\"frames\":[\"{not json\"]}");
    ASSERT_TRUE(wait([&] { return ns_rpc_get_nc(rpc)->pending_error != 0; }));
    pass();
    EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_PARSER}, l.errors);
    EXPECT_EQ(NS_RPC_ERROR_DISCONNECTED, send->code);
}

TEST_F(RpcTest, BatchPastItsBoundIsRefusedWholeWithOneError) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    l.on_request = [](ns_rpc_connection *, ns_rpc_req *r) {
        ns_rpc_response_raw_result(r, "1", 0);
    };
    const uint32_t saved = ns_rpc_param_max_batch;
    ns_rpc_param_max_batch = 3;
    // The refusal's line goes where the layer's refusals go, whatever the RPC trace.
    ns_on_log_end = nstest::keep_log_line;
    // A frame of a batch of n requests, as the "send" params write it.
    const auto batch = [](int n, const char *tag) {
        std::string frame = "[";
        for (int i = 0; i < n; i++)
            frame += std::string(i != 0 ? "," : "") +
                     "{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"" + tag + std::to_string(i) +
                     "\\\",\\\"method\\\":\\\"m\\\"}";
        return "{\"frames\":[\"" + frame + "]\"]}";
    };
    struct Case {
        const char *name;
        int n;
        int requests;
        const char *line;  // the refusal's line; null: none
    };
    const Case cases[] = {{"at the bound", 3, 3, nullptr},
                          {"one past it", 4, 0, "batch of 4 past 3: refused"},
                          {"far past it", 50, 0, "batch of 50 past 3: refused"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nstest::log_lines.clear();
        const size_t before = l.requests.size();
        EXPECT_EQ("true", answered(rpc, "send", batch(c.n, "b").c_str())->result);
        EXPECT_EQ(c.requests, int(l.requests.size() - before));
        std::string want = "[";
        for (int i = 0; i < c.requests; i++)
            want += std::string(i != 0 ? "," : "") + "{\"jsonrpc\":\"2.0\",\"id\":\"b" +
                    std::to_string(i) + "\",\"result\":1}";
        if (c.requests == 0)
            want +=
                "{\"jsonrpc\":\"2.0\",\"id\":\"\",\"error\":{\"code\":2454,"
                "\"message\":\"NS_RPC_ERROR_REQUEST\"}}";
        EXPECT_EQ(want + "]", inbox(rpc));
        EXPECT_EQ(c.line != nullptr ? 1 : 0,
                  nstest::logged_count(c.line != nullptr ? c.line : "refused"));
    }
    ns_rpc_param_max_batch = saved;
    EXPECT_TRUE(l.errors.empty());
}

// A text from a peer that connected to us is read only when it is exactly one JSON text: whatever
// else the tokenizer would take (two values where one stands, bytes after the message, a trailing
// comma, a bare word), and an object with a key twice, is a protocol error of the transport,
// however far past the token bound the text runs, and nothing of it reaches the handler. The
// siblings we connect to keep the tokenizer's reading.
TEST_F(RpcTest, TextThatIsNotOneJsonTextEndsAnIncomingLinkAndRunsNothing) {
    const uint32_t saved = ns_rpc_param_max_tokens;
    ns_rpc_param_max_tokens = 40;
    std::string zeros = "[0";
    for (int i = 1; i < 100000; i++) zeros += ",0";
    const std::string cases[] = {
        request("a", "m", zeros + "]") + " x",
        std::string(100000, '['),
        request("a", "m", R"({"value":60,"value":{"a":1}})"),
        R"({"jsonrpc":"2.0","id":"a","method":"m","id":"b"})",
        request("a", "m", R"({"a":1 1})"),
        request("a", "m") + " x",
        request("a", "m") + "}",
        request("a", "m") + request("b", "m"),
        "[" + request("a", "m") + " " + request("b", "m") + "]",
        request("a", "m", "[1,]"),
        request("a", "m", R"({"v":tru})"),
        request("a", "m", R"({"v":01})"),
        R"({"jsonrpc":"2.0","id":"a","method":"m","params"})",
    };
    // Each end has its line where the layer's refusals go, whatever the RPC trace.
    ns_on_log_end = nstest::keep_log_line;
    int n = 0;
    for (const std::string &text : cases) {
        SCOPED_TRACE(text.substr(0, 200));
        // A second of its own: the layer writes only a few such lines a second.
        pass();
        nstest::log_lines.clear();
        const std::string sock = path(("n" + std::to_string(n++) + ".sock").c_str());
        Link &l = link();
        ns_rpc_bnry_unix_listen(sock.c_str(), on_event, &l);
        Sibling s({"--connect", sock});
        ASSERT_TRUE(s.ready());
        ASSERT_TRUE(
            wait([&] { return l.last != nullptr && (l.last->flags & NS_RPC_F_CONNECTED); }));
        l.on_request = [](ns_rpc_connection *, ns_rpc_req *r) {
            ns_rpc_response_raw_result(r, "1", 0);
        };
        // The link ends before the answer to "send" is read, which then fails with 2450.
        Call *send = call(l.last, "send", frames({text}).c_str());
        ASSERT_TRUE(wait([&] { return send->calls > 0; }));
        EXPECT_EQ(NS_RPC_ERROR_DISCONNECTED, send->code);
        EXPECT_EQ(std::vector<uint16_t>{NS_ERROR_PARSER}, l.errors);
        EXPECT_EQ(std::vector<std::string>{}, l.requests);
        EXPECT_EQ(1, nstest::logged_count("not read as JSON: link ended"));
    }

    ns_rpc_param_max_tokens = saved;

    Sibling s({"--listen", path("s.sock")});
    Link &out = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &out);
    exchange(rpc, {R"({"jsonrpc":"2.0","method":"n","params":[10.1.0.8]})"});
    EXPECT_EQ(std::vector<std::string>{"n [10.1.0.8]"}, out.notifications);
    EXPECT_TRUE(out.errors.empty());
}

// Messages on an incoming link are bounded in tokens: one past the bound is answered with one
// error under its own id, wherever the id stands ("" when it has none), a batch with one under
// each element's id; nothing of it is dispatched, and the link stays up. The text is read once,
// its ids found in the same pass, however many. A link the process opened has no bound.
TEST_F(RpcTest, MessagePastTheTokenBoundIsRefusedWholeOnIncomingLinks) {
    Incoming &in = peer_link({});
    ASSERT_NE(nullptr, in.rpc);
    in.link.on_request = [](ns_rpc_connection *, ns_rpc_req *r) {
        ns_rpc_response_raw_result(r, "1", 0);
    };
    const uint32_t saved = ns_rpc_param_max_tokens;
    ns_rpc_param_max_tokens = 40;
    // n zeros as a list.
    const auto zeros = [](size_t n) {
        std::string list = "[";
        for (size_t i = 0; i < n; i++) list += i != 0 ? ",0" : "0";
        return list + "]";
    };
    // The answers refusing the messages of these ids.
    const auto refusal = [](std::initializer_list<const char *> ids) {
        std::string list;
        for (const char *id : ids)
            list += std::string(list.empty() ? "" : ",") + R"({"jsonrpc":"2.0","id":")" + id +
                    R"(","error":{"code":2456,"message":"NS_RPC_ERROR_PARAMS"}})";
        return "[" + list + "]";
    };
    // A batch of n requests, each with its id "k<i>" and a list of k zeros.
    const auto batch = [&](int n, size_t k) {
        std::string list = "[";
        for (int i = 0; i < n; i++)
            list +=
                std::string(i != 0 ? "," : "") + request("k" + std::to_string(i), "m", zeros(k));
        return list + "]";
    };
    // The answers refusing the n requests of batch(n).
    const auto batch_refusal = [&](int n) {
        std::string list;
        for (int i = 0; i < n; i++) {
            const std::string one = refusal({("k" + std::to_string(i)).c_str()});
            list += (i != 0 ? "," : "") + one.substr(1, one.size() - 2);
        }
        return "[" + list + "]";
    };
    struct Case {
        const char *name;
        std::string text;
        int requests;
        std::string answers;
        uint32_t max_batch = 1000;
        uint32_t bound = 40;  // so that the sibling's report of what it got stays within it
    };
    // A request holds 9 tokens besides the elements of its list.
    const Case cases[] = {
        {"at the bound", request("a", "m", zeros(31)), 1,
         R"([{"jsonrpc":"2.0","id":"a","result":1}])"},
        {"one past it", request("b", "m", zeros(32)), 0, refusal({"b"})},
        {"far past it", request("c", "m", zeros(100000)), 0, refusal({"c"})},
        {"a key counts", request("d", "m", R"({"k":)" + zeros(30) + "}"), 0, refusal({"d"})},
        {"a batch", "[" + request("e", "m", zeros(12)) + "," + request("f", "m", zeros(12)) + "]",
         0, refusal({"e", "f"})},
        {"a batch with a notification",
         "[" + request("e2", "m", zeros(12)) + R"(,{"jsonrpc":"2.0","method":"m","params":)" +
             zeros(30) + "}]",
         0, refusal({"e2"})},
        {"the id behind the first 256 bytes",
         R"({"jsonrpc":"2.0","method":"m","params":)" + zeros(200) + R"(,"id":"g"})", 0,
         refusal({"g"})},
        {"an id in the params before the message's own",
         R"({"jsonrpc":"2.0","method":"m","params":{"id":"inner","v":)" + zeros(40) +
             R"(},"id":"h\u0041"})",
         0, refusal({"hA"})},
        {"no id", R"({"jsonrpc":"2.0","method":"m","params":)" + zeros(40) + "}", 0, refusal({""})},
        {"a batch naming more ids than a batch may hold", batch(4, 1), 0,
         R"([{"jsonrpc":"2.0","id":"","error":{"code":2454,"message":"NS_RPC_ERROR_REQUEST"}}])",
         3},
        {"a batch without a bound naming more ids than the reader keeps", batch(1500, 70), 0,
         batch_refusal(1500), 0, 100000},
    };
    const uint32_t saved_batch = ns_rpc_param_max_batch;
    // Each refusal has its line where the layer's refusals go, whatever the RPC trace.
    ns_on_log_end = nstest::keep_log_line;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ns_rpc_param_max_batch = c.max_batch;
        ns_rpc_param_max_tokens = c.bound;
        // A second of its own: the layer writes only a few such lines a second.
        pass();
        nstest::log_lines.clear();
        const size_t before = in.link.requests.size();
        const uint64_t checked = json_stat_strict_bytes;
        EXPECT_EQ(c.answers, exchange(in.rpc, {c.text}));
        EXPECT_EQ(c.requests, int(in.link.requests.size() - before));
        EXPECT_EQ(c.requests != 0 ? 0 : 1, nstest::logged_count("tokens: refused"));
        // What the check reads is the text and the peer's reports of the answers, never the text
        // twice.
        if (c.text.size() > 100000) {
            EXPECT_LT(json_stat_strict_bytes - checked, 2 * c.text.size());
        }
    }
    ns_rpc_param_max_batch = saved_batch;
    ns_rpc_param_max_tokens = 40;
    EXPECT_TRUE(in.link.errors.empty());
    EXPECT_TRUE(in.rpc->flags & NS_RPC_F_CONNECTED);

    Sibling s({"--listen", path("s.sock")});
    Link &out = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &out);
    out.on_request = in.link.on_request;
    EXPECT_EQ(R"([{"jsonrpc":"2.0","id":"i","result":1}])",
              exchange(rpc, {request("i", "m", zeros(1000))}));
    ns_rpc_param_max_tokens = saved;
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The heap in use by the process, as its allocator counts it.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The parse context shared by received messages keeps the room of ordinary messages only: a
// message of many tokens leaves no token array behind it for the process's life.
TEST_F(RpcTest, ALargeMessageLeavesNoTokenArrayBehind) {
    Incoming &in = peer_link({});
    ASSERT_NE(nullptr, in.rpc);
    in.link.on_request = [](ns_rpc_connection *, ns_rpc_req *r) {
        ns_rpc_response_raw_result(r, "1", 0);
    };
    const auto zeros = [](size_t n) {
        std::string list = "[0";
        for (size_t i = 1; i < n; i++) list += ",0";
        return list + "]";
    };
    constexpr size_t kTokens = 200000;
    EXPECT_EQ(R"([{"jsonrpc":"2.0","id":"a","result":1}])",
              exchange(in.rpc, {request("a", "m", zeros(10))}));
    const size_t before = heap_in_use();
    EXPECT_EQ(R"([{"jsonrpc":"2.0","id":"b","result":1},{"jsonrpc":"2.0","id":"c","result":1}])",
              exchange(in.rpc, {request("b", "m", zeros(kTokens)), request("c", "m", "[]")}));
    const size_t after = heap_in_use();
    // What the message's tokens would hold, far above what its text leaves in buffers.
    EXPECT_LT(after, before + kTokens * sizeof(json_token) / 2);
}

TEST_F(RpcTest, RelaysAnswerWithTheSiblingsResultOrError) {
    Sibling target({"--listen", path("t.sock")});
    Link &out = link();
    ns_rpc_connection *to = connect_to(target, "t.sock", &out);
    Incoming &in = peer_link({"--print"});
    ASSERT_NE(nullptr, in.rpc);
    EXPECT_TRUE(in.rpc->flags & NS_RPC_F_INCOMING);
    in.link.on_request = [&](ns_rpc_connection *, ns_rpc_req *r) {
        const std::string id = r->id;
        if (id == "p") ns_rpc_request_proxy(to, "echo", r);
        if (id == "f") ns_rpc_request_back(to, "fail", "{\"code\":9,\"message\":\"nine\"}", 0, r);
        if (id == "gone") {
            ns_rpc_request_back(to, "echo", "1", 0, r);
            ns_rpc_response_raw_result(r, "\"first\"", 0);  // answered before the relay
        }
    };
    const char *frames =
        "{\"frames\":[\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"p\\\",\\\"method\\\":\\\"x\\\","
        "\\\"params\\\":{\\\"v\\\":[true]}}\","
        "\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"f\\\",\\\"method\\\":\\\"y\\\"}\","
        "\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"gone\\\",\\\"method\\\":\\\"z\\\"}\"]}";
    EXPECT_EQ("true", answered(in.rpc, "send", frames)->result);
    ASSERT_TRUE(wait([&] { return in.rpc->queue_len == 0 && to->queue_len == 0; }));
    std::vector<std::string> got;
    while (got.size() < 3) {
        auto line = in.peer->line();
        ASSERT_TRUE(line.has_value());
        if (line->rfind("recv {\"jsonrpc\":\"2.0\",\"id\":\"", 0) == 0 &&
            line->find("\"method\"") == std::string::npos)
            got.push_back(line->substr(5));
    }
    EXPECT_EQ(
        (std::vector<std::string>{
            "{\"jsonrpc\":\"2.0\",\"id\":\"gone\",\"result\":\"first\"}",
            "{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"result\":{\"v\":[true]}}",
            "{\"jsonrpc\":\"2.0\",\"id\":\"f\",\"error\":{\"code\":9,\"message\":\"nine\"}}"}),
        got);
}

TEST_F(RpcTest, EndOfTheLayerRelaysFailuresBeforeDroppingReceivedRequests) {
    Sibling target({"--listen", path("t.sock")});
    Link &out = link();
    ns_rpc_connection *to = connect_to(target, "t.sock", &out);
    Incoming &in = peer_link({"--print"});
    ASSERT_NE(nullptr, in.rpc);
    in.link.on_request = [&](ns_rpc_connection *, ns_rpc_req *r) {
        if (std::string(r->id) == "wait") ns_rpc_request_back(to, "hold", nullptr, 0, r);
    };
    EXPECT_EQ("true",
              answered(in.rpc, "send",
                       "{\"frames\":[\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"wait\\\","
                       "\\\"method\\\":\\\"w\\\"}\",\"{\\\"jsonrpc\\\":\\\"2.0\\\","
                       "\\\"id\\\":\\\"never\\\",\\\"method\\\":\\\"w\\\"}\"]}")
                  ->result);
    ASSERT_TRUE(wait([&] { return to->queue_len == 1; }));
    EXPECT_EQ(2u, in.rpc->queue_len);
    ns_rpc_free();
    std::vector<std::string> answers;
    for (auto line = in.peer->line(); line.has_value(); line = in.peer->line())
        if (line->find("\"method\"") == std::string::npos) answers.push_back(line->substr(5));
    EXPECT_EQ((std::vector<std::string>{
                  "{\"jsonrpc\":\"2.0\",\"id\":\"wait\",\"error\":{\"code\":2450,\"message\":"
                  "\"NS_RPC_ERROR_DISCONNECTED\"}}"}),
              answers);
}

TEST_F(RpcTest, KeepAliveBothWays) {
    // Passes come only from the driven clock here, so that the pings can be counted exactly.
    ns_param_poll_interval = 30000;
    Sibling target({"--listen", path("t.sock")});
    Link &out = link();
    ns_rpc_connection *to = connect_to(target, "t.sock", &out);
    EXPECT_EQ("{\"pings\":0,\"commands\":[[0,20000]]}", answered(to, "stats")->result);

    Incoming &in = peer_link({"--timeout", "3000"});
    ASSERT_NE(nullptr, in.rpc);
    ASSERT_TRUE(wait([&] {
        return static_cast<ns_bnry_connection *>(in.rpc->transport)->ping_interval == 1000;
    }));
    for (int i = 0; i < 3; i++) pass(30000);
    EXPECT_EQ("{\"pings\":3,\"commands\":[]}", answered(in.rpc, "stats")->result);
}

TEST_F(RpcTest, SwapTurnsTheDirectionAndCleansTheQueue) {
    Incoming &in = peer_link({});
    ASSERT_NE(nullptr, in.rpc);
    Call *held = call(in.rpc, "hold");
    EXPECT_EQ("true", answered(in.rpc, "send",
                               "{\"frames\":[\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":\\\"r\\\","
                               "\\\"method\\\":\\\"w\\\"}\"]}")
                          ->result);
    EXPECT_EQ(2u, in.rpc->queue_len);
    ns_rpc_swap_client_to_server(in.rpc, 5000);
    EXPECT_EQ(NS_RPC_ERROR_DISCONNECTED, held->code);
    EXPECT_EQ(0u, in.rpc->queue_len);
    EXPECT_EQ(NS_RPC_F_OUTGOING, in.rpc->flags & (NS_RPC_F_OUTGOING | NS_RPC_F_INCOMING));
    ns_rpc_swap_server_to_client(in.rpc);
    EXPECT_EQ(NS_RPC_F_INCOMING, in.rpc->flags & (NS_RPC_F_OUTGOING | NS_RPC_F_INCOMING));
    EXPECT_EQ(in.rpc, ns_rpc_get_connection(in.rpc->id));
    EXPECT_EQ(nullptr, ns_rpc_get_remote_ip(in.rpc));
}

TEST_F(RpcTest, RegistersItsCodesAndWritesItsLogLines) {
    EXPECT_STREQ("NS_RPC_ERROR_DISCONNECTED", errstr(NS_RPC_ERROR_DISCONNECTED));
    EXPECT_STREQ("NS_RPC_ERROR_INTERNAL", errstr(NS_RPC_ERROR_INTERNAL));
    static std::vector<std::string> lines, app;
    lines.clear();
    app.clear();
    ns_rpc_on_log = [](const char *t) { lines.emplace_back(t); };
    ns_rpc_on_log_app = [](ns_rpc_connection *, const char *t) { app.emplace_back(t); };
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    answered(rpc, "echo", "1");
    ns_rpc_log_app(rpc, "hello %d", 5);
    ns_rpc_log_app(nullptr, "%s", "none");
    char id[16];
    snprintf(id, sizeof id, "[%09u] ", rpc->id);
    EXPECT_EQ((std::vector<std::string>{std::string(id) + "hello 5", "[---------] none"}), app);
    const std::vector<std::string> want = {
        "UNIX | <- request  1 | echo | 53B", "UNIX | add request 1 to queue",
        "UNIX | -> response 1 | result: {...}", "UNIX | del request 1 from queue"};
    std::vector<std::string> got;
    for (const auto &line : lines)
        for (const auto &w : want)
            if (line == id + w) got.push_back(w);
    EXPECT_EQ(want, got);
}

}  // namespace

TEST_F(RpcTest, TcpLinksKnowTheirPeerAndEndWithTheirRecord) {
    Link &server = link();
    Link &client = link();
    server.on_request = [](ns_rpc_connection *, ns_rpc_req *r) {
        ns_rpc_response_raw_result(r, "\"tcp\"", 0);
    };
    // By number: the incoming link carries the listening port.
    const uint16_t port = nstest::listen_named(
        [&](uint16_t p) { return ns_rpc_bnry_tcp_listen(p, 0, on_event, &server); });
    ASSERT_NE(0, port);
    ns_rpc_connection *rpc =
        ns_rpc_bnry_tcp_connect("127.0.0.1", port, 0, 0, kTimeout, on_event, &client);
    ASSERT_TRUE(wait([&] { return server.last != nullptr && (rpc->flags & NS_RPC_F_CONNECTED); }));
    EXPECT_EQ("\"tcp\"", answered(rpc, "m")->result);
    EXPECT_EQ(NS_RPC_F_OUTGOING | NS_RPC_F_BNRY | NS_RPC_F_TCP | NS_RPC_F_CONNECTED, rpc->flags);
    EXPECT_STREQ("127.0.0.1", rpc->host);
    EXPECT_EQ(port, rpc->port);
    EXPECT_EQ(port, server.last->port);
    EXPECT_TRUE(server.last->flags & NS_RPC_F_INCOMING);
    EXPECT_STREQ("127.0.0.1", ns_rpc_get_remote_ip(server.last));
    EXPECT_EQ(server.last, ns_rpc_get_connection(server.last->id));
    ns_rpc_close(rpc);
    pass();
    EXPECT_EQ(
        (std::vector<int>{NS_RPC_EV_CREATED, NS_RPC_EV_CONNECTED, NS_RPC_EV_REQUEST_SENT,
                          NS_RPC_EV_RESPONSE_RECEIVED, NS_RPC_EV_DISCONNECTED, NS_RPC_EV_DELETED}),
        client.events);
}

TEST_F(RpcTest, NotificationsCarryParamsOrNull) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    ns_rpc_notify_raw(rpc, "tick", nullptr, 0);
    ns_rpc_notify_raw(rpc, "tock", "{\"t\":\"\\u00e9\"}", 0);
    ns_rpc_send_notify(rpc, "{\"jsonrpc\":\"2.0\",\"method\":\"raw\",\"params\":[1]}", 0);
    EXPECT_EQ((std::vector<std::string>{"tick -", "tock {\"t\":\"é\"}", "raw [1]"}), l.sent);
    EXPECT_EQ(
        "[{\"jsonrpc\":\"2.0\",\"method\":\"tick\",\"params\":null},"
        "{\"jsonrpc\":\"2.0\",\"method\":\"tock\",\"params\":{\"t\":\"é\"}},"
        "{\"jsonrpc\":\"2.0\",\"method\":\"raw\",\"params\":[1]}]",
        inbox(rpc));
}
