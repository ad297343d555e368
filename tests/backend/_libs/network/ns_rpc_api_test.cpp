// The API of a process over links from the stand-in sibling (tests/support/sibling.py): the
// registry and the method "api", dispatch with both API hooks, each answer call sent once, answers
// made later from a callback, unknown methods, and the API log with its secrets hidden.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "loopback.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "ns_rpc_fixture.h"
#include "ws_raw.h"

namespace {

using namespace rpctest;

std::vector<std::string> trace;  // hooks, handlers and API lines, in the order they ran
std::map<std::string, std::function<void(ns_rpc_req *)>> answers;  // by method

void handler(ns_rpc_req *r) {
    trace.push_back(std::string("handler ") + r->method);
    if (auto it = answers.find(r->method); it != answers.end()) it->second(r);
}

// A client socket upgraded to WebSocket by hand, for the link l of a listener on port: the loop
// must run for the answer, which is left unread. -1 when the link did not come up. A nonzero
// rcvbuf is the socket's receive buffer.
int upgraded(uint16_t port, Link &l, int rcvbuf = 0) {
    const int fd = test::tcp_client(port, rcvbuf);
    if (fd < 0) return -1;
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: b\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const int links = l.count(NS_RPC_EV_CONNECTED);
    if (write(fd, upgrade.data(), upgrade.size()) == ssize_t(upgrade.size()) &&
        poll_until([&] { return l.count(NS_RPC_EV_CONNECTED) == links + 1; }))
        return fd;
    close(fd);
    return -1;
}

// What a holding peer's link ran (ApiTest::holding_peer_of): the ids of its calls of "m" in order,
// and the link that the call named as the holder held from its handler (null until then).
struct HoldingPeer {
    ns_rpc_connection *held = nullptr;
    std::vector<std::string> ran;
    std::string holder;
};
HoldingPeer holding_peer;

class ApiTest : public RpcTest {
   protected:
    void SetUp() override {
        RpcTest::SetUp();
        trace.clear();
        answers.clear();
    }
    void TearDown() override {
        RpcTest::TearDown();
        ns_rpc_on_api_request = nullptr;
        ns_rpc_on_api_response = nullptr;
        ns_rpc_param_log_api_connection_id = 1;
        ns_param_max_unsent_read = 1u << 20;
        ns_on_recv = nullptr;
    }

    // A raw WebSocket client of a listener whose link is l, upgraded, with the method "m" that
    // answers true at once; -1 when it did not come up. A nonzero rcvbuf is the client socket's
    // receive buffer.
    int ws_client_of_m(Link &l, int rcvbuf = 0) {
        ns_rpc_api_request("m", handler, nullptr, nullptr, nullptr);
        answers["m"] = [](ns_rpc_req *r) { ns_rpc_response_true(r); };
        const uint16_t port = nstest::listen_named([&](uint16_t p) {
            ns_rpc_ws_listen(p, 0, on_event, &l);
            return nstest::listener_on(p);
        });
        return port != 0 ? upgraded(port, l, rcvbuf) : -1;
    }

    // A raw client of a new link, over WebSocket or BNRY (on the unix socket sock), whose calls of
    // "m" are answered true and recorded in holding_peer; the call with id holder holds the link.
    // -1 when the link did not come up.
    int holding_peer_of(bool ws, const char *sock, const char *holder) {
        holding_peer = HoldingPeer{};
        holding_peer.holder = holder;
        Link &l = link();
        int fd = -1;
        if (ws) {
            fd = ws_client_of_m(l);
        } else {
            const std::string at = path(sock);
            unlink(at.c_str());
            ns_rpc_bnry_unix_listen(at.c_str(), on_event, &l);
            fd = test::unix_client(at);
            if (fd >= 0 && !wait([&] { return l.count(NS_RPC_EV_CONNECTED) == 1; })) {
                close(fd);
                fd = -1;
            }
        }
        ns_rpc_api_request("m", handler, nullptr, nullptr, nullptr);
        answers["m"] = [](ns_rpc_req *r) {
            if (r->id == holding_peer.holder) {
                holding_peer.held = r->rpc;
                ns_rpc_hold_link(r->rpc, 1);
            }
            holding_peer.ran.push_back(r->id);
            ns_rpc_response_true(r);
        };
        return fd;
    }

    // A peer that sends us requests; its link to us is incoming, so they are dispatched.
    ns_rpc_connection *client() {
        Incoming &in = peer_link({});
        EXPECT_NE(nullptr, in.rpc);
        return in.rpc;
    }
};

TEST_F(ApiTest, ApiListsTheRegistryInRegistrationOrder) {
    ns_rpc_api_request("m1", handler, nullptr, "a,b", "r");
    ns_rpc_api_subscription("ev1", nullptr, nullptr, nullptr);
    ns_rpc_api_request("m2", handler, nullptr, nullptr, nullptr);
    ns_rpc_api_subscription("ev2", nullptr, nullptr, "x,y");
    ns_rpc_connection *rpc = client();
    EXPECT_EQ(
        "[{\"jsonrpc\":\"2.0\",\"id\":\"a1\",\"result\":{\"request_methods\":{\"api\":[],"
        "\"m1\":[\"a\",\"b\"],\"subscribe\":[\"event\",\"id\",\"options\"],"
        "\"unsubscribe\":[\"event\",\"id\",\"options\"],\"m2\":[]},"
        "\"subscription_events\":[\"ev1\",\"ev2\"]}}]",
        exchange(rpc, {request("a1", "api")}));
    EXPECT_STREQ("ev1,ev2", api_subscription_events);
    // A name registered twice is kept twice; the first entry serves.
    ns_rpc_api_request("m1", nullptr, nullptr, "c", nullptr);
    EXPECT_EQ(6, api_request_count);
    EXPECT_EQ(&api_request_array[1], ns_rpc_get_api_request("m1"));
    EXPECT_STREQ("M1", api_request_array[5].upper);
    EXPECT_EQ(nullptr, ns_rpc_get_api_subscription(nullptr));
    EXPECT_EQ(2, ns_rpc_get_api_subscription("ev2")->data_count);
}

TEST_F(ApiTest, EveryAnswerCallSendsOneAnswer) {
    struct Case {
        const char *method;
        std::function<void(ns_rpc_req *)> answer;
        const char *member;  // what follows the id in the answer
    };
    const Case cases[] = {
        {"true", ns_rpc_response_true, ",\"result\":true"},
        {"false", ns_rpc_response_false, ",\"result\":false"},
        {"null", ns_rpc_response_null, ",\"result\":null"},
        {"bool", [](ns_rpc_req *r) { ns_rpc_response_bool(r, 5); }, ",\"result\":true"},
        {"int", [](ns_rpc_req *r) { ns_rpc_response_int(r, -9007199254740993); },
         ",\"result\":-9007199254740993"},
        {"dbl", [](ns_rpc_req *r) { ns_rpc_response_dbl(r, 2.5); }, ",\"result\":2.5"},
        {"str", [](ns_rpc_req *r) { ns_rpc_response_str(r, "a\"b\n", 0); },
         ",\"result\":\"a\\\"b\\n\""},
        {"str_null", [](ns_rpc_req *r) { ns_rpc_response_str(r, nullptr, 0); }, ",\"result\":null"},
        {"base64", [](ns_rpc_req *r) { ns_rpc_response_base64(r, "hi", 2); },
         ",\"result\":\"aGk=\""},
        {"raw_empty", [](ns_rpc_req *r) { ns_rpc_response_raw_result(r, "", 0); }, ""},
        {"err", [](ns_rpc_req *r) { ns_rpc_response_err(r, NS_RPC_ERROR_INTERNAL); },
         ",\"error\":{\"code\":2457,\"message\":\"NS_RPC_ERROR_INTERNAL\"}"},
        {"err_params", ns_rpc_response_err_params,
         ",\"error\":{\"code\":2456,\"message\":\"NS_RPC_ERROR_PARAMS\"}"},
        {"err_method", ns_rpc_response_err_method,
         ",\"error\":{\"code\":2455,\"message\":\"NS_RPC_ERROR_METHOD\"}"},
        {"response_0", [](ns_rpc_req *r) { ns_rpc_response(r, 0); }, ",\"result\":true"},
        {"response_2456", [](ns_rpc_req *r) { ns_rpc_response(r, NS_RPC_ERROR_PARAMS); },
         ",\"error\":{\"code\":2456,\"message\":\"NS_RPC_ERROR_PARAMS\"}"},
        {"error_text", [](ns_rpc_req *r) { ns_rpc_response_error(r, 7, "s\"7", "abc", 0); },
         ",\"error\":{\"code\":7,\"message\":\"s\\\"7\",\"data\":\"abc\"}"},
        {"error_json",
         [](ns_rpc_req *r) { ns_rpc_response_error(r, 2456, nullptr, "{\"a\":1}", 1); },
         ",\"error\":{\"code\":2456,\"message\":\"NS_RPC_ERROR_PARAMS\",\"data\":{\"a\":1}}"},
        {"back",
         [](ns_rpc_req *r) {
             json_token *t = json_safe("{\"result\":[1,{\"b\":null}],\"error\":{\"code\":3}}", -1);
             ns_rpc_resp sibling = {};
             sibling.result = json_param_tok(t, "result");
             ns_rpc_response_back(r, &sibling);
             json_free(t);
         },
         ",\"result\":[1,{\"b\":null}]"},
        {"back_error",
         [](ns_rpc_req *r) {
             json_token *t = json_safe("{\"result\":1,\"error\":{\"code\":3}}", -1);
             ns_rpc_resp sibling = {};
             sibling.result = json_param_tok(t, "result");
             sibling.error = json_param_tok(t, "error");
             ns_rpc_response_back(r, &sibling);
             json_free(t);
         },
         ",\"error\":{\"code\":3}"},
    };
    std::vector<std::string> texts;
    std::string want = "[";
    for (const auto &c : cases) {
        ns_rpc_api_request(c.method, handler, nullptr, nullptr, nullptr);
        // The second call finds the request answered and sends nothing.
        answers[c.method] = [&c](ns_rpc_req *r) {
            c.answer(r);
            c.answer(r);
            ns_rpc_response_true(r);
        };
        texts.push_back(request(c.method, c.method));
        want += std::string(want.size() > 1 ? "," : "") + "{\"jsonrpc\":\"2.0\",\"id\":\"" +
                c.method + "\"" + c.member + "}";
    }
    ns_rpc_connection *rpc = client();
    EXPECT_EQ(want + "]", exchange(rpc, texts));
    EXPECT_EQ(0u, rpc->queue_len);
}

// An answer is copied and parsed again only for the method's own hook or an API line that needs
// it (a plain result's line is written from the text); the process-wide hook, which mostly
// tidies up after the request, parses it when it reads it.
TEST_F(ApiTest, AnswersAreParsedAgainOnlyForAReader) {
    struct Case {
        const char *method;
        bool log;
        bool parsed;  // before the process-wide hook parses it itself
        std::string result;
    };
    const Case cases[] = {{"bare", false, false, "7"},
                          {"logged", true, false, "7"},
                          {"hooked", false, true, "7"},
                          // A string's line shows it unescaped: that one is parsed.
                          {"logged_text", true, true, "\"7\""}};
    static std::vector<std::string> seen;
    seen.clear();
    ns_rpc_on_api_response = [](ns_rpc_resp *r) {
        const bool parsed = (r->flags & NS_RPC_RESP_F_PARSED) != 0;
        ns_rpc_parse_outgoing_response(r);
        seen.push_back(std::string(parsed ? "parsed " : "unparsed ") + text_of(r->result));
    };
    ns_rpc_api_request("bare", handler, nullptr, nullptr, "result");
    ns_rpc_api_request("logged", handler, nullptr, nullptr, "result");
    ns_rpc_api_request(
        "hooked", handler, [](ns_rpc_resp *) {}, nullptr, "result");
    ns_rpc_api_request("logged_text", handler, nullptr, nullptr, "result");
    for (const auto &c : cases)
        answers[c.method] = [&c](ns_rpc_req *r) {
            ns_rpc_response_raw_result(r, c.result.c_str(), int64_t(c.result.size()));
        };
    ns_rpc_connection *rpc = client();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        seen.clear();
        ns_rpc_on_log_api = nullptr;
        if (c.log) ns_rpc_on_log_api = [](ns_rpc_connection *, const char *) {};
        EXPECT_EQ("[{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"result\":" + c.result + "}]",
                  exchange(rpc, {request("q", c.method)}));
        EXPECT_EQ(
            std::vector<std::string>{std::string(c.parsed ? "parsed " : "unparsed ") + c.result},
            seen);
    }
    ns_rpc_on_log_api = nullptr;
}

TEST_F(ApiTest, DispatchRunsTheHooksInOrder) {
    static ns_rpc_req *waiting = nullptr;
    waiting = nullptr;
    ns_rpc_on_api_request = [](ns_rpc_req *r) {
        trace.push_back(std::string("request ") + r->method);
        if (std::string(r->method) == "refused") ns_rpc_response_err(r, NS_RPC_ERROR_PARAMS);
    };
    ns_rpc_on_api_response = [](ns_rpc_resp *r) {
        trace.push_back(std::string("response ") + r->method + " " + text_of(r->result));
    };
    ns_rpc_on_log_api = [](ns_rpc_connection *, const char *line) {
        trace.push_back(std::string("log ") + line);
    };
    ns_rpc_param_log_api_connection_id = 0;
    ns_rpc_api_request(
        "hooked", handler,
        [](ns_rpc_resp *r) { trace.push_back(std::string("on_response ") + r->method); }, "a",
        "$result");
    ns_rpc_api_request("refused", handler, nullptr, nullptr, nullptr);
    ns_rpc_api_request("later", handler, nullptr, nullptr, nullptr);
    ns_rpc_api_request("idle", nullptr, nullptr, nullptr, nullptr);
    answers["hooked"] = [](ns_rpc_req *r) { ns_rpc_response_int(r, 1); };
    answers["later"] = [](ns_rpc_req *r) { waiting = r; };
    ns_rpc_connection *rpc = client();
    EXPECT_EQ(
        "[{\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"result\":1},"
        "{\"jsonrpc\":\"2.0\",\"id\":\"p2\",\"error\":{\"code\":2456,\"message\":"
        "\"NS_RPC_ERROR_PARAMS\"}},"
        "{\"jsonrpc\":\"2.0\",\"id\":\"p3\",\"error\":{\"code\":2455,\"message\":"
        "\"NS_RPC_ERROR_METHOD\",\"data\":\"nosuch\"}}]",
        exchange(rpc, {request("p1", "hooked", "{\"a\":5}"), request("p2", "refused"),
                       request("p3", "nosuch"), request("p4", "later"), request("p5", "idle")}));
    EXPECT_EQ((std::vector<std::string>{
                  "log RQST | -> HOOKED:p1, a: 5", "request hooked", "handler hooked",
                  "log RESP | <- HOOKED:p1, $result: 1", "response hooked 1", "on_response hooked",
                  "log RQST | -> REFUSED:p2", "request refused",
                  "log RESP | <- REFUSED:p2, ERROR: "
                  "NS_RPC_ERROR_PARAMS",
                  "response refused <none>", "log RQST | -> LATER:p4", "request later",
                  "handler later", "log RQST | -> IDLE:p5", "request idle"}),
              trace);
    // "later" is answered from the callback of a request of our own; "idle" stays queued.
    ASSERT_NE(nullptr, waiting);
    EXPECT_EQ(2u, rpc->queue_len);
    static bool relayed;
    relayed = false;
    ns_rpc_request(
        rpc, "echo", "\"x\"", 0,
        [](ns_rpc_req *, ns_rpc_resp *resp, void *) {
            ns_rpc_response_raw_result(waiting, text_of(resp->result).c_str(), 0);
            relayed = true;
        },
        nullptr);
    ASSERT_TRUE(wait([] { return relayed; }));
    EXPECT_EQ("[{\"jsonrpc\":\"2.0\",\"id\":\"p4\",\"result\":\"x\"}]", inbox(rpc));
    EXPECT_EQ(1u, rpc->queue_len);
}

TEST_F(ApiTest, RequestsOnAnOutgoingLinkAreLeftToItsHandler) {
    ns_rpc_api_request("known", handler, nullptr, nullptr, nullptr);
    answers["known"] = [](ns_rpc_req *r) { ns_rpc_response_true(r); };
    ns_rpc_on_api_request = [](ns_rpc_req *r) {
        trace.push_back(std::string("request ") + r->method);
    };
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    ASSERT_TRUE(rpc->flags & NS_RPC_F_OUTGOING);
    // Neither the method's handler nor the registry's refusal of an unknown method answers.
    EXPECT_EQ("[]", exchange(rpc, {request("k", "known"), request("u", "unknown")}));
    EXPECT_EQ((std::vector<std::string>{"k known -", "u unknown -"}), l.requests);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(2u, rpc->queue_len);
    // They stay for the link's handler to answer.
    ns_rpc_response_str(rpc->queue, "mine", 0);
    ns_rpc_response_str(rpc->queue, "mine too", 0);
    EXPECT_EQ(
        "[{\"jsonrpc\":\"2.0\",\"id\":\"u\",\"result\":\"mine\"},"
        "{\"jsonrpc\":\"2.0\",\"id\":\"k\",\"result\":\"mine too\"}]",
        inbox(rpc));
}

TEST_F(ApiTest, ApiLogLinesShowTheDeclaredValuesAndHideSecrets) {
    static std::vector<std::string> lines;
    lines.clear();
    ns_rpc_on_log_api = [](ns_rpc_connection *, const char *line) { lines.emplace_back(line); };
    ns_rpc_param_log_api_connection_id = 0;
    // Each method answers what its params hold under "answer", or the error "code".
    const auto echo_answer = [](ns_rpc_req *r) {
        if (json_exist(r->params, "code"))
            return ns_rpc_response_err(r, int(json_int(r->params, "code")));
        int32_t n = 0;
        char *s = json_stringify(json_param_tok(r->params, "answer"), &n);
        ns_rpc_response_raw_result(r, s, n);
        free(s);
    };
    // A live session's token, and a SHA-256 digest of the same shape.
    static const std::string live = "0123456789abcdef" + std::string(48, 'f');
    const std::string digest(64, 'a');
    ns_http_on_session_token = [](const char *s, size_t n) { return std::string(s, n) == live; };
    struct Case {
        const char *method, *params, *results;  // as registered
        std::string request_params;
        std::vector<std::string> want;  // the request line and the answer line
    };
    const Case cases[] = {
        {"set",
         "var,value,#payload",
         "ok",
         "{\"var\":\"T1\",\"value\":20.5,\"answer\":{\"ok\":true}}",
         {"RQST | -> SET:set, var: T1, value: 20.5", "RESP | <- SET:set, ok: true"}},
        {"forms",
         "list,obj,$obj,#obj,a/1,missing,params",
         "result",
         "{\"list\":[1,2,3],\"obj\":{\"k\":\"v\"},\"a\":[0,\"one\"],\"answer\":null}",
         {"RQST | -> FORMS:forms, list: [3], obj: {9B}, $obj: {\"k\":\"v\"}, #obj: 9B, a/1: one, "
          "params: {60B}",
          "RESP | <- FORMS:forms, result: null"}},
        {"whole",
         "$params,#params",
         nullptr,
         "{\"answer\":[]}",
         {"RQST | -> WHOLE:whole, $params: {\"answer\":[]}, #params: 13B",
          "RESP | <- WHOLE:whole"}},
        // Blanks and number texts stay as they came, whatever the keys before read.
        {"spaced",
         "list/1,list/2,n,$params,$list,#list",
         nullptr,
         R"({ "list" : [1, 2.50, "a\u00e9\"b"],"n" : 1e2 })",
         {R"(RQST | -> SPACED:spaced, list/1: 2.50, list/2: aé"b, n: 1e2, $params: { "list" : )"
          R"([1, 2.50, "aé\"b"],"n" : 1e2 }, $list: [1, 2.50, "aé\"b"], #list: 23B)",
          "RESP | <- SPACED:spaced"}},
        {"fails",
         "code",
         "ok",
         "{\"code\":2456}",
         {"RQST | -> FAILS:fails, code: 2456",
          "RESP | <- FAILS:fails, ERROR: NS_RPC_ERROR_PARAMS"}},
        // Names decide: a key that names a credential hides its value, any other shows it as
        // it is (a 64-digit text too), but for a live session's token, masked under any key.
        {"login",
         "login,password,Old_Pass,bypass,compass,token,digest",
         "token,$user,user",
         "{\"login\":\"bob\",\"password\":\"pw1\",\"Old_Pass\":\"pw0\",\"bypass\":\"valve-3-"
         "open\",\"compass\":\"north-77\",\"token\":\"" +
             live + "\",\"digest\":\"" + digest + "\",\"answer\":{\"token\":\"" + live +
             "\",\"user\":{\"pwd\":{\"x\":1},\"tok\":\"" + live + "\",\"n\":\"" + digest + "\"}}}",
         {"RQST | -> LOGIN:login, login: bob, password: ***, Old_Pass: ***, bypass: valve-3-open, "
          "compass: north-77, token: ***, digest: " +
              digest,
          "RESP | <- LOGIN:login, token: ***, $user: {\"pwd\":\"***\",\"tok\":\"012345..."
          "ffffff\",\"n\":\"" +
              digest + "\"}, user: {" + "159" + "B}"}},
        {"hidden",
         "$params",
         "result",
         "{\"new_password\":\"p\",\"apiKey\":\"k\",\"passenger\":\"shown\",\"list\":[\"" + live +
             "\",\"" + digest.substr(0, 20) + "\"],\"answer\":\"" + live + "\"}",
         {"RQST | -> HIDDEN:hidden, $params: {\"new_password\":\"***\",\"apiKey\":\"***\","
          "\"passenger\":\"shown\",\"list\":[\"012345...ffffff\",\"" +
              digest.substr(0, 20) + "\"],\"answer\":\"012345...ffffff\"}",
          "RESP | <- HIDDEN:hidden, result: 012345...ffffff"}},
    };
    std::vector<std::string> texts, want;
    for (const auto &c : cases) {
        ns_rpc_api_request(c.method, echo_answer, nullptr, c.params, c.results);
        texts.push_back(request(c.method, c.method, c.request_params));
        // Lines are cut to 255 characters.
        for (const auto &w : c.want) want.push_back(w.substr(0, 255));
    }
    ns_rpc_connection *rpc = client();
    exchange(rpc, texts);
    // Lines of own requests, for the one-shot selections; the next request writes none.
    ns_rpc_api_log_next_request("var", "$result");
    answered(rpc, "echo", "{\"var\":\"x\",\"password\":\"p\"}");
    answered(rpc, "echo", "1");
    ns_rpc_api_log_next_request(nullptr, "result");
    answered(rpc, "fail", "{\"code\":2451,\"message\":\"NS_RPC_ERROR_TIMEOUT\"}");
    // Ids 1 and 2 went to the "send" and "inbox" of the exchange.
    want.insert(want.end(), {"RQST | <- ECHO:3, var: x",
                             "RESP | -> ECHO:3, $result: {\"var\":\"x\",\"password\":\"***\"}",
                             "RQST | <- FAIL:5", "RESP | -> FAIL:5, ERROR: NS_RPC_ERROR_TIMEOUT"});
    EXPECT_EQ(want, lines);
    ns_http_on_session_token = nullptr;
}

// With the link's number on, a line begins with it in nine digits at least, as "[%09u] ".
TEST_F(ApiTest, ApiLinesBeginWithTheLinksNumber) {
    static std::vector<std::string> lines;
    lines.clear();
    ns_rpc_on_log_api = [](ns_rpc_connection *, const char *line) { lines.emplace_back(line); };
    ns_rpc_api_request("numbered", handler, nullptr, nullptr, "result");
    answers["numbered"] = [](ns_rpc_req *r) { ns_rpc_response_true(r); };
    ns_rpc_connection *rpc = client();
    exchange(rpc, {request("n", "numbered")});
    char tag[32];
    snprintf(tag, sizeof tag, "[%09u] ", rpc->id);
    EXPECT_EQ((std::vector<std::string>{std::string(tag) + "RQST | -> NUMBERED:n",
                                        std::string(tag) + "RESP | <- NUMBERED:n, result: true"}),
              lines);
    ns_rpc_on_log_api = nullptr;
}

// The line of an answer whose result the method's line shows whole is written from the answer's
// text when it has the writer's plain form, and must read as the one made from its parse (which
// a method's own answer hook forces) in every case: containers of any depth, strings with
// escaped quotes and brackets, a key "result" inside the result, and forms that must be parsed.
TEST_F(ApiTest, AnswerLinesFromTheTextReadAsThoseFromTheParse) {
    static std::vector<std::string> lines;
    lines.clear();
    ns_rpc_on_log_api = [](ns_rpc_connection *, const char *line) { lines.emplace_back(line); };
    ns_rpc_param_log_api_connection_id = 0;
    static std::string result;
    const auto answer = [](ns_rpc_req *r) {
        ns_rpc_response_raw_result(r, result.data(), int64_t(result.size()));
    };
    ns_rpc_api_request("text", answer, nullptr, nullptr, "result");
    ns_rpc_api_request(
        "parse", answer, [](ns_rpc_resp *) {}, nullptr, "result");
    const std::string tok(64, 'b');
    const std::string results[] = {
        R"({"a":1,"b":[1,2,{"c":"}"}],"d":"x\"]"})",
        R"({})",
        R"([])",
        R"([1])",
        R"([1,[2,3],{"a":[4,5]},"x,y",",",""])",
        R"(["\\",{"k":"\\\""}])",
        R"({"result":5,"x":1})",
        R"({"x":{"result":5}})",
        R"({"x":1,"result":{"y":2}})",
        R"({"re\"sult":1})",
        R"({"a":"result"})",
        "true",
        "false",
        "null",
        "-12.5e3",
        "0",
        R"("plain")",
        R"("a\"b")",
        "\"" + tok + "\"",
        R"({ "spaced" : [ ] })",
        R"([ ])",
        R"([1 ,2])",
        R"({"a":1},"b":{})",
        R"({"a":1}})",
        R"({"a":"open})",
    };
    ns_rpc_connection *rpc = client();
    for (const std::string &r : results) {
        SCOPED_TRACE(r);
        result = r;
        lines.clear();
        exchange(rpc, {request("i", "text"), request("i2", "parse")});
        ASSERT_EQ(4u, lines.size());
        const std::string text_line = lines[1].substr(lines[1].find(':'));
        const std::string parse_line = lines[3].substr(lines[3].find(':'));
        EXPECT_EQ(parse_line.substr(3), text_line.substr(2));
    }
    ns_rpc_on_log_api = nullptr;
}

// A result that the caller's writer wrote whole, or a number the family writes itself, has its
// line written from what the writer knows: the line reads as the one made from the parse, the
// answer goes out as ns_rpc_response_raw_result sends it, and the answer is read neither for
// the line nor by a parse (a blank, which the text's plain form refuses, would force one). A text
// whose brackets are not those of its form is sent and logged as any other.
TEST_F(ApiTest, AnswerLinesFromTheWriterReadAsThoseFromTheParse) {
    struct Case {
        std::string result;
        char form;  // 'o' raw_object, 'a' raw_array (elements), 'i' response_int, 'd' _dbl
        int32_t elements;
        bool parsed;  // before the process-wide hook parses it
    };
    const Case cases[] = {
        {R"({"a":1,"b":[1,2,{"c":"}"}],"d":"x\"]"})", 'o', 0, false},
        {R"({})", 'o', 0, false},
        {R"({ "spaced" : [ ] })", 'o', 0, false},
        {R"([])", 'a', 0, false},
        {R"([1,[2,3],{"a":[4,5]},"x,y",",",""])", 'a', 6, false},
        {R"([ 1 , 2 ])", 'a', 2, false},
        {"-12", 'i', 0, false},
        {"0.25", 'd', 0, false},
        // Brackets that are not the form's: the text is looked at, and here parsed.
        {R"([1,2])", 'o', 0, false},
        {R"({"a":1})", 'a', 1, false},
        {R"({"a":1)", 'o', 0, true},
    };
    static std::vector<std::string> lines, seen;
    lines.clear();
    ns_rpc_on_log_api = [](ns_rpc_connection *, const char *line) { lines.emplace_back(line); };
    ns_rpc_on_api_response = [](ns_rpc_resp *r) {
        seen.emplace_back((r->flags & NS_RPC_RESP_F_PARSED) ? "parsed" : "unparsed");
    };
    ns_rpc_param_log_api_connection_id = 0;
    static const Case *now = nullptr;
    const auto answer = [](ns_rpc_req *r) {
        const std::string &t = now->result;
        if (now->form == 'o') ns_rpc_response_raw_object(r, t.data(), int64_t(t.size()));
        if (now->form == 'a')
            ns_rpc_response_raw_array(r, t.data(), int64_t(t.size()), now->elements);
        if (now->form == 'i') ns_rpc_response_int(r, std::stoll(t));
        if (now->form == 'd') ns_rpc_response_dbl(r, std::stod(t));
    };
    ns_rpc_api_request("written", answer, nullptr, nullptr, "result");
    ns_rpc_api_request(
        "parse", answer, [](ns_rpc_resp *) {}, nullptr, "result");
    ns_rpc_connection *rpc = client();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        now = &c;
        lines.clear();
        seen.clear();
        // Both answers as the client read them, the second one's id made the first one's.
        std::string got = exchange(rpc, {request("i", "written"), request("i2", "parse")});
        for (size_t at; (at = got.find("i2")) != std::string::npos;) got.erase(at + 1, 1);
        ASSERT_EQ(1u, got.size() % 2);
        const size_t half = got.size() / 2;
        EXPECT_EQ(got.substr(1, half - 1), got.substr(half + 1, half - 1));
        ASSERT_EQ(4u, lines.size());
        const std::string written_line = lines[1].substr(lines[1].find(':'));
        const std::string parse_line = lines[3].substr(lines[3].find(':'));
        EXPECT_EQ(parse_line.substr(3), written_line.substr(2));
        EXPECT_EQ((std::vector<std::string>{c.parsed ? "parsed" : "unparsed", "parsed"}), seen);
    }
    ns_rpc_on_log_api = nullptr;
}

}  // namespace

// ---- Fair turns ----

// Reads what a raw BNRY client got: the ids of the answers, in the order they came.
struct RawClient {
    int fd = -1;
    std::string pending;
    std::vector<std::string> ids;
    void write_all(const std::string &bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0);
            at += size_t(n);
        }
    }
    void read_answers() {
        char buf[65536];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            pending.append(buf, size_t(n));
        size_t at = 0;
        while (pending.size() - at >= 8) {
            const auto *h = reinterpret_cast<const uint8_t *>(pending.data() + at + 4);
            const uint32_t w =
                uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
            const size_t len = (w & 0x80000000) ? 0 : w;
            if (pending.size() - at < 8 + len) break;
            if (len != 0) {
                json_token *t = json_safe(pending.data() + at + 8, int32_t(len));
                const char *id = json_str(t, "id");
                ids.push_back(id != nullptr ? id : "<none>");
                json_free(t);
            }
            at += 8 + len;
        }
        pending.erase(0, at);
    }
};

// A BNRY frame of the text, written by hand.
std::string bnry_frame(const std::string &text) {
    const auto n = uint32_t(text.size());
    const char h[8] = {'B', 'N', 'R', 'Y', char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return std::string(h, 8) + text;
}

// One link's batch of 1,000 calls is dispatched a share per turn: another link's call, sent once
// the batch was read and its answers began, is answered before the batch is done, and the
// flooding link's answers, those of later messages included (one sent in its own read once the
// answers began), keep the order of its calls.
TEST_F(ApiTest, AFloodingLinkTakesTurnsAndKeepsItsOrder) {
    static std::vector<std::string> order;  // "<link> <id>" as the handler ran
    static uint32_t flood_link;
    order.clear();
    ns_rpc_api_request("m", handler, nullptr, nullptr, nullptr);
    answers["m"] = [](ns_rpc_req *r) {
        order.push_back(std::string(r->rpc->id == flood_link ? "A " : "B ") + r->id);
        ns_rpc_response_true(r);
    };
    Link &l = link();
    ns_rpc_bnry_unix_listen(path("us.sock").c_str(), on_event, &l);
    RawClient a, b;
    a.fd = test::unix_client(path("us.sock"));
    ASSERT_GE(a.fd, 0);
    ASSERT_TRUE(wait([&] { return l.count(NS_RPC_EV_CONNECTED) == 1; }));
    flood_link = l.last->id;
    b.fd = test::unix_client(path("us.sock"));
    ASSERT_GE(b.fd, 0);
    ASSERT_TRUE(wait([&] { return l.count(NS_RPC_EV_CONNECTED) == 2; }));

    constexpr size_t kBatch = 1000;
    std::string batch = "[";
    for (size_t i = 0; i < kBatch; i++)
        batch += std::string(i != 0 ? "," : "") + request("a" + std::to_string(i), "m");
    batch += "]";
    a.write_all(bnry_frame(batch) + bnry_frame(request("a-late", "m")));
    // Turn by turn until the batch's first answers are out: the rest of it still waits.
    ASSERT_TRUE(poll_until([&] {
        a.read_answers();
        return !a.ids.empty();
    }));
    EXPECT_LE(a.ids.size(), size_t(ns_rpc_param_turn_dispatch));
    // A call of the flooding link in a read of its own, in a turn with a fresh share, still waits
    // behind the batch.
    a.write_all(bnry_frame(request("a-later", "m")));
    b.write_all(bnry_frame(request("b", "m")));
    ASSERT_TRUE(wait([&] {
        a.read_answers();
        b.read_answers();
        return a.ids.size() == kBatch + 2 && b.ids.size() == 1;
    }));

    std::vector<std::string> want;
    for (size_t i = 0; i < kBatch; i++) want.push_back("a" + std::to_string(i));
    want.push_back("a-late");
    want.push_back("a-later");
    EXPECT_EQ(want, a.ids);
    ASSERT_EQ(kBatch + 3, order.size());
    const auto b_at = std::find(order.begin(), order.end(), "B b") - order.begin();
    EXPECT_LT(b_at, ptrdiff_t(kBatch));
    close(a.fd);
    close(b.fd);
}

// However many links flood at once, one turn dispatches at most the turn's allowance beyond each
// link's own calls: the flooding links share it, each of them with calls left has one
// dispatched every turn, and another link's call is answered before the floods are done.
TEST_F(ApiTest, FloodingLinksShareOneAllowanceATurn) {
    static std::map<uint32_t, size_t> turn_calls;  // dispatches of the turn in progress, by link
    ns_rpc_api_request("m", handler, nullptr, nullptr, nullptr);
    answers["m"] = [](ns_rpc_req *r) {
        turn_calls[r->rpc->id]++;
        ns_rpc_response_true(r);
    };
    Link &l = link();
    ns_rpc_bnry_unix_listen(path("us.sock").c_str(), on_event, &l);
    constexpr size_t kBatch = 1000;
    std::string batch = "[";
    for (size_t i = 0; i < kBatch; i++)
        batch += std::string(i != 0 ? "," : "") + request("a" + std::to_string(i), "m");
    batch += "]";
    for (const size_t flooders : {size_t(1), size_t(2), size_t(4)}) {
        SCOPED_TRACE(std::to_string(flooders) + " flooding links");
        // The flooding links, then the ordinary one.
        std::vector<RawClient> clients(flooders + 1);
        std::vector<uint32_t> ids;
        for (RawClient &c : clients) {
            const int links = l.count(NS_RPC_EV_CONNECTED);
            c.fd = test::unix_client(path("us.sock"));
            ASSERT_GE(c.fd, 0);
            ASSERT_TRUE(wait([&] { return l.count(NS_RPC_EV_CONNECTED) == links + 1; }));
            ids.push_back(l.last->id);
        }
        for (size_t i = 0; i < flooders; i++) clients[i].write_all(bnry_frame(batch));
        turn_calls.clear();
        std::map<uint32_t, size_t> done;  // dispatches so far, by link
        size_t busiest = 0;               // most dispatches of one turn
        size_t starved = 0;               // turns in which a flooding link with calls left had none
        size_t left_at_ordinary = 0;      // the floods' calls not yet dispatched when it was
        bool sent = false;
        ASSERT_TRUE(poll_until([&] {
            bool all_begun = true;
            size_t total = 0, left = 0;
            for (size_t i = 0; i < flooders; i++) {
                all_begun &= done[ids[i]] != 0;
                if (sent && done[ids[i]] < kBatch && turn_calls[ids[i]] == 0) starved++;
            }
            for (const auto &[id, n] : turn_calls) {
                total += n;
                done[id] += n;
            }
            for (size_t i = 0; i < flooders; i++) left += kBatch - done[ids[i]];
            if (turn_calls[ids.back()] != 0) left_at_ordinary = left;
            turn_calls.clear();
            busiest = std::max(busiest, total);
            // The ordinary call once every flooding link has begun.
            if (all_begun && !sent) {
                clients.back().write_all(bnry_frame(request("b", "m")));
                sent = true;
            }
            for (RawClient &c : clients) c.read_answers();
            return left == 0 && done[ids.back()] == 1;
        }));
        EXPECT_LE(busiest, ns_rpc_param_turn_dispatch + (flooders + 1) * ns_rpc_param_turn_own);
        EXPECT_EQ(0u, starved);
        EXPECT_NE(0u, left_at_ordinary);
        for (RawClient &c : clients) close(c.fd);
    }
}

// Listens for links that report to l: WebSocket links on a port of their own, which it returns
// (0 when none could be had), or BNRY links on the unix socket sock (it returns 0).
uint16_t listen_links(bool ws, Link &l, const std::string &sock) {
    if (!ws) {
        ns_rpc_bnry_unix_listen(sock.c_str(), on_event, &l);
        return 0;
    }
    return nstest::listen_named([&](uint16_t p) {
        ns_rpc_ws_listen(p, 0, on_event, &l);
        return nstest::listener_on(p);
    });
}

// A client of that listener whose link came up (l.last), or -1.
int link_client(bool ws, uint16_t port, Link &l, const std::string &sock) {
    if (ws) return port != 0 ? upgraded(port, l) : -1;
    const int links = l.count(NS_RPC_EV_CONNECTED);
    const int fd = test::unix_client(sock);
    if (fd >= 0 && poll_until([&] { return l.count(NS_RPC_EV_CONNECTED) == links + 1; })) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// A raw client that floods a listener with calls of "m": its bytes go out as its socket takes
// them, and what comes back is read and let go.
struct Flooder {
    int fd = -1;
    std::string unsent;
    size_t calls = 0;  // put on their way
    void push() {
        while (!unsent.empty()) {
            const ssize_t n = send(fd, unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) return;
            unsent.erase(0, size_t(n));
        }
    }
    void drain() const {
        char buf[65536];
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
};

// Links that flood at once: over BNRY or WebSocket, each with single calls written every turn
// for a while (a stream) or with one batch written before the first turn.
struct Flood {
    const char *name;
    bool ws;
    size_t links;
    bool batch;
};

// A turn of a flood in which every link had calls waiting from an earlier turn and kept more
// than the allowance after it, so that no link's share was cut by what it had: every link's
// dispatches of the turn, in the order of the links.
struct FloodTurn {
    std::vector<size_t> shares;
};

// Runs the flood until every call is answered and returns its turns as above. A turn is one
// ns_poll of this function. The listener's links report to l; a BNRY listener listens on sock.
std::vector<FloodTurn> flood_turns(const Flood &f, Link &l, const std::string &sock) {
    static std::map<uint32_t, size_t> turn_calls;  // dispatches of the turn in progress, by link
    turn_calls.clear();
    ns_rpc_api_request("m", handler, nullptr, nullptr, nullptr);
    answers["m"] = [](ns_rpc_req *r) {
        turn_calls[r->rpc->id]++;
        ns_rpc_response_true(r);
    };
    const uint16_t port = listen_links(f.ws, l, sock);
    std::vector<Flooder> clients(f.links);
    std::vector<uint32_t> ids;
    for (Flooder &c : clients) {
        c.fd = link_client(f.ws, port, l, sock);
        EXPECT_GE(c.fd, 0);
        if (c.fd < 0) return {};
        ids.push_back(l.last->id);
    }
    const auto frame = [&](const std::string &text) {
        return f.ws ? test::ws_masked_frame(text) : bnry_frame(text);
    };
    const auto call = [](size_t link, size_t k) {
        return request(std::to_string(link) + "-" + std::to_string(k), "m");
    };
    // A stream writes more calls a turn than a fresh link may have dispatched in the turn that
    // reads them, so that every link has calls waiting from its first turn on.
    constexpr size_t kBatch = 1000, kStreamTurns = 8, kPerTurn = 64;
    if (f.batch) {
        for (size_t i = 0; i < f.links; i++) {
            std::string batch = "[";
            for (size_t k = 0; k < kBatch; k++) batch += (k != 0 ? "," : "") + call(i, k);
            clients[i].unsent = frame(batch + "]");
            clients[i].calls = kBatch;
        }
    }
    std::vector<FloodTurn> turns;
    std::vector<size_t> done(f.links, 0);
    // Every link's calls one at a time at most: far more than the flood needs on a busy machine.
    const test::Deadline deadline(std::chrono::minutes(3));
    for (size_t t = 0;; t++) {
        for (size_t i = 0; i < f.links; i++) {
            for (size_t k = 0; !f.batch && t < kStreamTurns && k < kPerTurn; k++)
                clients[i].unsent += frame(call(i, clients[i].calls++));
            clients[i].push();
        }
        const std::vector<size_t> before = done;
        turn_calls.clear();
        ns_poll();
        FloodTurn turn{std::vector<size_t>(f.links)};
        bool began = true, ample = true, finished = true;
        for (size_t i = 0; i < f.links; i++) {
            turn.shares[i] = turn_calls[ids[i]];
            done[i] += turn.shares[i];
            began &= before[i] != 0;
            ample &= clients[i].calls - done[i] >= ns_rpc_param_turn_dispatch;
            finished &= done[i] == clients[i].calls && clients[i].unsent.empty();
            clients[i].drain();
        }
        if (began && ample) turns.push_back(turn);
        if (finished) break;
        if (deadline.passed()) {
            ADD_FAILURE() << "the flood was not answered";
            break;
        }
    }
    for (Flooder &c : clients) close(c.fd);
    return turns;
}

// Whether in every turn, and there was one, each link had an even share of the allowance, its
// first call counted in it, or its first call alone when the links are more than the allowance.
::testing::AssertionResult even(const std::vector<FloodTurn> &turns) {
    size_t checked = 0;
    for (size_t t = 0; t < turns.size(); t++) {
        checked++;
        const std::vector<size_t> &shares = turns[t].shares;
        const size_t allowance = ns_rpc_param_turn_dispatch;
        const size_t low = std::max<size_t>(1, allowance / shares.size());
        const size_t high = std::max<size_t>(1, (allowance + shares.size() - 1) / shares.size());
        for (const size_t n : shares)
            if (n < low || n > high)
                return ::testing::AssertionFailure()
                       << "turn " << t << ": shares " << ::testing::PrintToString(shares)
                       << ", not within " << low << ".." << high;
    }
    if (checked == 0) return ::testing::AssertionFailure() << "no turn to judge";
    return ::testing::AssertionSuccess();
}

// A WebSocket link whose calls wait is not read; the messages it holds are taken once its
// waiting calls are done, out of what is left of the allowance. A turn of several streaming
// links dispatches no more than the allowance beyond each link's first call, and every link has
// a call every turn.
TEST_F(ApiTest, StreamingWebSocketLinksShareTheAllowance) {
    const Flood flood{"4 WebSocket streams", true, 4, false};
    const auto turns = flood_turns(flood, link(), "");
    ASSERT_FALSE(turns.empty());
    for (const FloodTurn &turn : turns) {
        size_t total = 0;
        for (const size_t n : turn.shares) {
            EXPECT_GE(n, 1u) << ::testing::PrintToString(turn.shares);
            total += n;
        }
        EXPECT_LE(total, ns_rpc_param_turn_dispatch + flood.links)
            << ::testing::PrintToString(turn.shares);
    }
}

// Links share the allowance evenly in every turn for as long as their calls wait, not only in
// the turn that put them to wait and the one after: a batch, or a stream that stopped, still
// waiting turns later owns no more than its first call of a turn. The messages a WebSocket link
// held are dispatched out of its share, not out of what is left of the allowance.
TEST_F(ApiTest, LinksShareTheAllowanceEvenlyAsLongAsTheirCallsWait) {
    // Links more than the allowance each have their first call a turn, and nothing else.
    const Flood cases[] = {
        {"3 BNRY streams", false, 3, false},    {"4 BNRY streams", false, 4, false},
        {"40 BNRY streams", false, 40, false},  {"4 BNRY batches", false, 4, true},
        {"4 WebSocket batches", true, 4, true}, {"4 WebSocket streams", true, 4, false},
    };
    for (const Flood &c : cases) {
        const auto turns = flood_turns(c, link(), path((std::string(c.name) + ".sock").c_str()));
        EXPECT_TRUE(even(turns)) << c.name;
    }
}

// While a WebSocket link's batch waits for its turns, the link's next message is not read: it
// stays whole in the read buffer, so a client that keeps sending cannot pile up parsed calls,
// and it is taken once the batch is done, in its order. The turn that reads the batch makes
// records only for the calls it dispatches and the first that waits: the others are taken from
// the batch in their own turns.
TEST_F(ApiTest, AWebSocketLinksNextMessageWaitsForItsBatch) {
    Link &l = link();
    const int fd = ws_client_of_m(l);
    ASSERT_GE(fd, 0);
    ns_rpc_connection *rpc = l.last;

    constexpr size_t kBatch = 1000;
    std::string batch = "[";
    for (size_t i = 0; i < kBatch; i++)
        batch += std::string(i != 0 ? "," : "") + request("a" + std::to_string(i), "m");
    batch += "]";
    const std::string late = test::ws_masked_frame(request("a-late", "m"));
    const std::string bytes = test::ws_masked_frame(batch) + late;
    ASSERT_EQ(ssize_t(bytes.size()), write(fd, bytes.data(), bytes.size()));
    // The turn that reads the batch dispatches a share of it; the rest and the late call wait.
    ASSERT_TRUE(poll_until([&] { return !l.requests.empty(); }));
    EXPECT_LE(l.requests.size(), size_t(ns_rpc_param_turn_own + ns_rpc_param_turn_dispatch + 1));
    EXPECT_LE(rpc->queue_len, 1u);
    const ns_connection *nc = ns_rpc_get_nc(rpc);
    EXPECT_EQ(late.size(), size_t(nc->rbuf.length - nc->rbuf.pos));
    ASSERT_TRUE(wait([&] { return l.requests.size() == kBatch + 1 && rpc->queue_len == 0; }));
    std::vector<std::string> want;
    for (size_t i = 0; i < kBatch; i++) want.push_back("a" + std::to_string(i) + " m -");
    want.push_back("a-late m -");
    EXPECT_EQ(want, l.requests);
    close(fd);
}

// While a WebSocket link's calls wait for their turns its socket is not read: a peer that writes
// calls as fast as its socket takes them is held back by that socket, not by a read buffer that
// grows to its bound, and every call is answered.
TEST_F(ApiTest, AStreamingWebSocketLinkIsHeldBackByItsSocket) {
    Link &l = link();
    const int fd = ws_client_of_m(l);
    ASSERT_GE(fd, 0);
    // Four times the calls that the read bound holds.
    ns_rpc_get_nc(l.last)->max_read = 256u << 10;
    std::string bytes;
    int calls = 0;
    while (bytes.size() < (1u << 20))
        bytes += test::ws_masked_frame(request("c" + std::to_string(calls++), "m"));
    size_t at = 0;
    std::string got;
    size_t answered = 0, scanned = 0;
    // Tens of thousands of calls each way: far more patience than one exchange needs.
    const test::Deadline deadline(std::chrono::minutes(3));
    const auto done = [&] {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT);
        if (n > 0) at += size_t(n);
        char buf[65536];
        for (ssize_t r; (r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.append(buf, size_t(r));
        for (size_t k; (k = got.find("\"result\":true", scanned)) != std::string::npos;) {
            answered++;
            scanned = k + 1;
        }
        return answered == size_t(calls) || l.count(NS_RPC_EV_DISCONNECTED) != 0;
    };
    while (!done() && !deadline.passed()) ns_poll();
    EXPECT_EQ(size_t(calls), answered);
    EXPECT_TRUE(l.errors.empty());
    EXPECT_EQ(0, l.count(NS_RPC_EV_DISCONNECTED));
    close(fd);
}

// A WebSocket client that writes calls without reading their answers is no longer read once the
// answers waiting for it pass their bound: they stay near it rather than growing to 64 MiB. When
// the client then reads, its link is read again and every call is answered in order, also after
// a pause of most of its inactivity time while its calls wait unread; when it hangs up instead,
// its held link ends as any other.
TEST_F(ApiTest, AWebSocketClientThatDoesNotReadIsNotReadPastItsUnsentBound) {
    ns_param_max_unsent_read = 64u << 10;
    static ns_connection *streamer;
    static int reads_past;  // reads of the streamer's link while its unsent bytes passed the bound
    ns_on_recv = [](ns_connection *c, const uint8_t *, uint32_t) {
        if (c == streamer && c->wbuf.length - c->wbuf.pos > ns_param_max_unsent_read) reads_past++;
    };
    // Calls whose answers are many times the bound.
    std::string bytes;
    int calls = 0;
    while (bytes.size() < (1u << 20))
        bytes += test::ws_masked_frame(request("c" + std::to_string(calls++), "m"));
    enum { kReads, kPauses, kHangsUp };
    for (const int mode : {kReads, kPauses, kHangsUp}) {
        const bool reads = mode != kHangsUp;
        SCOPED_TRACE(mode == kReads    ? "the client reads"
                     : mode == kPauses ? "the client reads after a pause"
                                       : "the client hangs up");
        // Small socket buffers on the answers' way, so that they soon wait in the link's own
        // buffer, and a small one for the client's calls.
        const int small = 16 * 1024;
        Link &l = link();
        const int fd = ws_client_of_m(l, small);
        ASSERT_GE(fd, 0);
        streamer = ns_rpc_get_nc(l.last);
        reads_past = 0;
        setsockopt(streamer->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        uint32_t most = 0;  // unsent bytes of the link, the most seen between turns
        size_t at = 0;
        const auto write_more = [&] {
            most = std::max(most, streamer->wbuf.length - streamer->wbuf.pos);
            const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT);
            if (n > 0) at += size_t(n);
            return n;
        };
        // Until the link is held: it holds more than the bound and has calls in its socket,
        // unread, while none of its calls waits for a turn (which holds its reads too). Or until
        // the client has written every call.
        ASSERT_TRUE(wait([&] {
            write_more();
            return at == bytes.size() ||
                   (streamer->wbuf.length - streamer->wbuf.pos > ns_param_max_unsent_read &&
                    (streamer->flags & NS_F_READABLE) && l.last->queue_len == 0);
        }));
        EXPECT_GT(most, ns_param_max_unsent_read);
        if (mode == kPauses) {
            // Passes over most of its inactivity time, the client neither reading nor able to
            // write more: a longer pause ends the link (its peer makes no progress).
            for (int i = 0; i < 3; i++) {
                write_more();
                pass(streamer->timeout / 4);
            }
            EXPECT_EQ(0, l.count(NS_RPC_EV_DISCONNECTED));
        }
        if (!reads) {
            close(fd);
            ASSERT_TRUE(wait([&] { return l.count(NS_RPC_EV_DISCONNECTED) == 1; }));
            EXPECT_EQ(0, reads_past);
            continue;
        }
        std::string got;
        int answered = 0;
        bool in_order = true;
        ASSERT_TRUE(wait([&] {
            write_more();
            char buf[65536];
            for (ssize_t r; (r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                got.append(buf, size_t(r));
            static const std::string kId = "\"id\":\"";
            for (size_t k; (k = got.find(kId)) != std::string::npos;) {
                const size_t end = got.find('"', k + kId.size());
                if (end == std::string::npos) break;
                in_order &= got.substr(k + kId.size(), end - k - kId.size()) ==
                            "c" + std::to_string(answered);
                answered++;
                got.erase(0, end);
            }
            return answered == calls || l.count(NS_RPC_EV_DISCONNECTED) != 0;
        }));
        EXPECT_EQ(calls, answered);
        EXPECT_TRUE(in_order);
        EXPECT_EQ(0, reads_past);
        EXPECT_LE(most, ns_param_max_unsent_read + 2 * ns_param_buffer_size);
        EXPECT_TRUE(l.errors.empty());
        EXPECT_EQ(0, l.count(NS_RPC_EV_DISCONNECTED));
        close(fd);
    }
}

// A link that ends while requests of it wait for their turns takes them with it: nothing is left
// in its queue to pin the record, which the pass that closes it frees, with its read buffer. A
// request already handed to a handler that answers later keeps the record until that answer.
TEST_F(ApiTest, AnEndedLinkTakesItsWaitingRequestsWithIt) {
    static ns_rpc_req *kept;  // the request whose answer comes later
    static bool keep_one;
    ns_rpc_api_request("m", handler, nullptr, nullptr, nullptr);
    answers["m"] = [](ns_rpc_req *r) {
        if (keep_one && kept == nullptr)
            kept = r;
        else
            ns_rpc_response_true(r);
    };
    struct Case {
        const char *name;
        bool ws;
        bool read_bound;  // the server closes the link at its read bound, not the peer
        bool answer_later;
    };
    const Case cases[] = {
        {"WebSocket link closed by its peer", true, false, false},
        {"WebSocket link closed at its read bound", true, true, false},
        {"BNRY link closed by its peer", false, false, false},
        {"WebSocket link with an answer to come", true, false, true},
    };
    const uint32_t saved_turn_dispatch = ns_rpc_param_turn_dispatch;
    constexpr size_t kBatch = 1000;
    std::string batch = "[";
    for (size_t i = 0; i < kBatch; i++)
        batch += std::string(i != 0 ? "," : "") + request("a" + std::to_string(i), "m");
    batch += "]";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kept = nullptr;
        keep_one = c.answer_later;
        Link &l = link();
        int fd = -1;
        if (c.ws) {
            const uint16_t port = nstest::listen_named([&](uint16_t p) {
                ns_rpc_ws_listen(p, 0, on_event, &l);
                return nstest::listener_on(p);
            });
            ASSERT_NE(0, port);
            fd = upgraded(port, l);
        } else {
            const std::string sock = path((std::string(c.name).substr(0, 4) + ".sock").c_str());
            ns_rpc_bnry_unix_listen(sock.c_str(), on_event, &l);
            fd = test::unix_client(sock);
            ASSERT_TRUE(wait([&] { return l.count(NS_RPC_EV_CONNECTED) == 1; }));
        }
        ASSERT_GE(fd, 0);
        const std::string frame = c.ws ? test::ws_masked_frame(batch) : bnry_frame(batch);
        ASSERT_EQ(ssize_t(frame.size()), write(fd, frame.data(), frame.size()));
        // The turn that reads the batch dispatches a share of it; the rest waits.
        ASSERT_TRUE(wait([&] { return !l.requests.empty(); }));
        ASSERT_NE(nullptr, ns_rpc_get_nc(l.last));
        EXPECT_LT(l.last->queue_len, kBatch);
        EXPECT_GT(l.last->queue_len, 0u);
        if (c.read_bound) {
            // While the batch is dispatched one call a turn, a message longer than the read
            // bound comes in, as the socket takes it.
            ns_rpc_param_turn_dispatch = 1;
            ns_rpc_get_nc(l.last)->max_read = 100u << 10;
            const std::string big = test::ws_masked_frame(
                request("big", "m", "\"" + std::string(300u << 10, 'x') + "\""));
            size_t at = 0;
            ASSERT_TRUE(wait([&] {
                const ssize_t n =
                    send(fd, big.data() + at, big.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) at += size_t(n);
                pass();
                return l.count(NS_RPC_EV_DISCONNECTED) == 1;
            }));
            ns_rpc_param_turn_dispatch = saved_turn_dispatch;
            EXPECT_NE(l.errors.end(),
                      std::find(l.errors.begin(), l.errors.end(), uint16_t(NS_ERROR_OVERFLOW)));
        } else {
            close(fd);
            ASSERT_TRUE(wait([&] {
                pass();
                return l.count(NS_RPC_EV_DISCONNECTED) == 1;
            }));
        }
        if (c.answer_later) {
            // The record waits for the answer of the request its handler kept.
            pass();
            EXPECT_EQ(0, l.count(NS_RPC_EV_DELETED));
            ASSERT_NE(nullptr, kept);
            ns_rpc_response_true(kept);
        }
        pass();
        EXPECT_EQ(1, l.count(NS_RPC_EV_DELETED));
        if (c.read_bound) close(fd);
    }
}

// A handler may end its link while a call of a waiting batch is being processed: the rest of the
// batch goes with the link, and the call in hand is finished on a parse that is still there.
TEST_F(ApiTest, AHandlerThatEndsItsLinkInTheMiddleOfABatch) {
    static size_t calls;
    static ns_rpc_req *kept;
    Link &l = link();
    const int fd = ws_client_of_m(l);
    ASSERT_GE(fd, 0);
    calls = 0;
    kept = nullptr;
    // The call that ends the link is left unanswered, so that its element is copied after the
    // handler returns.
    answers["m"] = [](ns_rpc_req *r) {
        if (++calls != 100) return ns_rpc_response_true(r);
        kept = r;
        ns_close(ns_rpc_get_nc(r->rpc));
    };
    constexpr size_t kBatch = 1000;
    std::string batch = "[";
    for (size_t i = 0; i < kBatch; i++)
        batch += std::string(i != 0 ? "," : "") + request("a" + std::to_string(i), "m");
    batch += "]";
    const std::string frame = test::ws_masked_frame(batch);
    ASSERT_EQ(ssize_t(frame.size()), write(fd, frame.data(), frame.size()));
    ASSERT_TRUE(wait([&] {
        pass();
        return l.count(NS_RPC_EV_DISCONNECTED) == 1;
    }));
    EXPECT_EQ(100u, calls);
    ASSERT_NE(nullptr, kept);
    ns_rpc_response_true(kept);
    pass();
    EXPECT_EQ(1, l.count(NS_RPC_EV_DELETED));
    close(fd);
}

// Messages written at once over a new link of a listener, the first one a call of "end", whose
// handler answers and ends the link.
struct EndCase {
    const char *name;
    bool ws;
    std::vector<std::string> messages;
};

// The calls of "m" handled once their link was ended, counted until the link's record is freed
// (or the next pass after the end, if it is not); -1 when the link did not come up or end. The
// listener's links report to l; a BNRY listener listens on sock.
int handled_after_end(const EndCase &c, Link &l, const std::string &sock) {
    static bool ended;
    static int after_end;
    ended = false;
    after_end = 0;
    ns_rpc_api_request("m", handler, nullptr, nullptr, nullptr);
    ns_rpc_api_request("end", handler, nullptr, nullptr, nullptr);
    answers["m"] = [](ns_rpc_req *r) {
        after_end += ended;
        ns_rpc_response_true(r);
    };
    answers["end"] = [](ns_rpc_req *r) {
        ended = true;
        ns_connection *nc = ns_rpc_get_nc(r->rpc);
        ns_rpc_response_true(r);
        ns_close(nc);
    };
    const int fd = link_client(c.ws, listen_links(c.ws, l, sock), l, sock);
    if (fd < 0) return -1;
    std::string bytes;
    for (const std::string &m : c.messages)
        bytes += c.ws ? test::ws_masked_frame(m) : bnry_frame(m);
    const bool sent = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    const bool down = sent && poll_until([&] { return l.count(NS_RPC_EV_DISCONNECTED) == 1; });
    if (down) {
        ns_clock_offset += 1000;  // the pass that frees the record
        ns_poll();
    }
    close(fd);
    return down ? after_end : -1;
}

// A call of "end" and the calls of "m" behind it.
std::string batch_of_end(size_t calls) {
    std::string text = "[" + request("end", "end");
    for (size_t i = 0; i < calls; i++) text += "," + request("m" + std::to_string(i), "m");
    return text + "]";
}

// A handler that ends its link while the message of its call is being read ends that read: the
// messages behind it in the same read reach no handler, and the next pass frees the record.
TEST_F(ApiTest, AHandlerThatEndsItsLinkEndsTheReadOfItsCall) {
    const EndCase cases[] = {
        {"WebSocket", true, {request("end", "end"), request("m", "m"), batch_of_end(2)}},
        {"BNRY", false, {request("end", "end"), request("m", "m"), batch_of_end(2)}},
    };
    for (const EndCase &c : cases) {
        Link &l = link();
        EXPECT_EQ(0, handled_after_end(c, l, path((std::string(c.name) + ".sock").c_str())))
            << c.name;
        EXPECT_EQ(1, l.count(NS_RPC_EV_DELETED)) << c.name;
    }
}

// The rest of the batch of a call whose handler ends its link reaches no handler either, and
// nothing of it is left waiting on the closed link (rpc_fuzz found it:
// fuzz/corpus/rpc/ends-its-link).
TEST_F(ApiTest, AHandlerThatEndsItsLinkEndsTheBatchOfItsCall) {
    const EndCase cases[] = {
        {"WebSocket batch", true, {batch_of_end(3)}},
        {"WebSocket batch past the turn's share", true, {batch_of_end(100)}},
        {"BNRY batch", false, {batch_of_end(3)}},
    };
    for (const EndCase &c : cases) {
        Link &l = link();
        EXPECT_EQ(0, handled_after_end(c, l, path((std::string(c.name) + ".sock").c_str())))
            << c.name;
        EXPECT_EQ(1, l.count(NS_RPC_EV_DELETED)) << c.name;
    }
}

// A link its owner held while its calls still waited for their turns is read on once it is let
// go and they are done: a message the peer sent meanwhile, and one sent after, are answered.
TEST_F(ApiTest, ALinkLetGoWithCallsWaitingReadsOnOnceTheyAreDone) {
    ns_rpc_connection *&held = holding_peer.held;
    std::vector<std::string> &ran = holding_peer.ran;
    for (const bool ws : {false, true}) {
        SCOPED_TRACE(ws ? "websocket" : "bnry");
        RawClient a;
        a.fd = holding_peer_of(ws, "hold.sock", "a0");
        ASSERT_GE(a.fd, 0);
        const auto frame = [&](const std::string &text) {
            return ws ? test::ws_masked_frame(text) : bnry_frame(text);
        };
        constexpr size_t kBatch = 100;  // past one turn's allowance: the rest waits
        std::string batch = "[";
        for (size_t i = 0; i < kBatch; i++)
            batch += std::string(i != 0 ? "," : "") + request("a" + std::to_string(i), "m");
        batch += "]";
        a.write_all(frame(batch));
        ASSERT_TRUE(poll_until([&] { return held != nullptr; }));
        a.write_all(frame(request("during", "m")));
        for (int i = 0; i < 2; i++) ns_poll();
        EXPECT_GT(ran.size(), 0u);
        EXPECT_LT(ran.size(), kBatch);
        ns_rpc_hold_link(held, 0);
        ASSERT_TRUE(wait([&] { return ran.size() == kBatch + 1; }));
        a.write_all(frame(request("after", "m")));
        EXPECT_TRUE(wait([&] { return ran.size() == kBatch + 2; }));
        EXPECT_EQ("after", ran.empty() ? "" : ran.back());
        close(a.fd);
    }
}

// A WebSocket link that its owner holds is not closed as idle while its peer goes on writing:
// more bytes waiting unread in its socket at each pass are the peer's sign of life, as for a link
// held by its unsent output.
TEST_F(ApiTest, AHeldLinkWhosePeerWritesIsNotIdle) {
    static ns_rpc_connection *held;
    held = nullptr;
    Link &l = link();
    const int fd = ws_client_of_m(l);
    ASSERT_GE(fd, 0);
    answers["m"] = [](ns_rpc_req *r) {
        held = r->rpc;
        ns_rpc_hold_link(held, 1);
        ns_rpc_response_true(r);
    };
    const std::string first = test::ws_masked_frame(request("a", "m"));
    ASSERT_EQ(ssize_t(first.size()), write(fd, first.data(), first.size()));
    ASSERT_TRUE(poll_until([&] { return held != nullptr; }));
    const uint16_t timeout = ns_rpc_get_nc(held)->timeout;
    ASSERT_NE(0, timeout);
    // Each call goes out at once, not behind the acknowledgement of the one before.
    const int one = 1;
    ASSERT_EQ(0, setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
    const int server_fd = ns_rpc_get_nc(held)->fd;
    const auto unread = [&] {
        int n = 0;
        return ioctl(server_fd, FIONREAD, &n) == 0 ? n : -1;
    };
    for (int i = 0; i < 5; i++) {
        const std::string more = test::ws_masked_frame(request("b" + std::to_string(i), "m"));
        const int before = unread();
        ASSERT_EQ(ssize_t(more.size()), write(fd, more.data(), more.size()));
        const test::Deadline deadline;
        while (unread() == before && !deadline.passed()) usleep(1000);
        pass(timeout);
    }
    EXPECT_EQ(0, l.count(NS_RPC_EV_DISCONNECTED));
    close(fd);
}

// A link its owner holds from a call's handler (as a link at its bound of parked requests is)
// neither parses nor runs the messages that came behind that call in the same read: they wait as
// bytes in the read buffer, not as parsed calls in its queue, until it is let go, then run in
// order.
TEST_F(ApiTest, AHeldLinkRunsNothingThatCameBehindTheCallThatHeldIt) {
    ns_rpc_connection *&held = holding_peer.held;
    std::vector<std::string> &ran = holding_peer.ran;
    for (const bool ws : {false, true}) {
        SCOPED_TRACE(ws ? "websocket" : "bnry");
        RawClient a;
        a.fd = holding_peer_of(ws, "behind.sock", "h");
        ASSERT_GE(a.fd, 0);
        const auto frame = [&](const std::string &text) {
            return ws ? test::ws_masked_frame(text) : bnry_frame(text);
        };
        a.write_all(frame(request("h", "m")) + frame(request("b1", "m")) +
                    frame(request("b2", "m")));
        ASSERT_TRUE(poll_until([&] { return held != nullptr; }));
        for (int i = 0; i < 4; i++) ns_poll();
        EXPECT_EQ(std::vector<std::string>{"h"}, ran);
        EXPECT_EQ(0u, held->queue_len);
        ns_rpc_hold_link(held, 0);
        ASSERT_TRUE(wait([&] { return ran.size() == 3; }));
        EXPECT_EQ((std::vector<std::string>{"h", "b1", "b2"}), ran);
        close(a.fd);
    }
}

// What a call keeps while it waits counts in its link's memory from the moment it is kept until
// it is gone: the rest of its batch waiting for its turns, a call its handler leaves unanswered
// (as one parked until a tree is given back), and a call forwarded to a sibling until the sibling
// answers, with the text it went on as. What would take the link past its own bound, or all links
// past theirs, is not kept: those calls are answered with the bound's error, each refusal has
// its line with the log's switches as shipped, and the link stays.
TEST_F(ApiTest, WhatAWaitingCallKeepsCountsInItsLinksMemory) {
    ns_on_log_end = nstest::keep_log_line;
    Sibling target({"--listen", path("t.sock")});
    Link &out = link();
    ns_rpc_connection *to = connect_to(target, "t.sock", &out);
    ns_rpc_connection *in = client();
    ASSERT_NE(nullptr, in);
    ns_connection *nc = ns_rpc_get_nc(in);
    ASSERT_NE(nullptr, nc);
    enum class Kind { batch, parked, forwarded };
    enum class Bound { none, link, all };
    const std::string big = "[\"" + std::string(256u << 10, 'x') + "\"]";
    // A batch past one turn's allowance, whose last call is the large one.
    constexpr int kCalls = 100;
    std::string batch = "[";
    for (int i = 0; i < kCalls; i++) batch += request("a" + std::to_string(i), "m") + ",";
    batch += request("big", "m", big) + "]";
    Kind kind = Kind::batch;
    Bound bound = Bound::none;
    uint64_t seen = 0;  // what the link counted above its buffers while the call was kept
    uint64_t kept = 0;  // the uid of the call a handler left unanswered
    const uint32_t saved_link = ns_param_max_unsent;
    const uint64_t saved_all = ns_param_max_unsent_total;
    // The case's bound, set just below what keeping the large call takes.
    const auto tighten = [&] {
        if (bound == Bound::link) ns_param_max_unsent = uint32_t(nc->memory + big.size() / 2);
        if (bound == Bound::all) ns_param_max_unsent_total = ns_stat_memory + big.size() / 2;
    };
    ns_rpc_api_request("m", handler, nullptr, nullptr, nullptr);
    ns_rpc_api_request("k", handler, nullptr, nullptr, nullptr);
    answers["m"] = [&](ns_rpc_req *r) {
        if (r->id == std::string("a0")) tighten();
        if (r->id == "a" + std::to_string(kCalls - 1)) seen = nc->memory_above;
        ns_rpc_response_true(r);
    };
    answers["k"] = [&](ns_rpc_req *r) {
        tighten();
        kept = r->uid;
        if (kind == Kind::forwarded) ns_rpc_request_proxy(to, "hold", r);
    };
    for (const Kind k : {Kind::batch, Kind::parked, Kind::forwarded}) {
        for (const Bound b : {Bound::none, Bound::link, Bound::all}) {
            SCOPED_TRACE(testing::Message() << "kind " << int(k) << ", bound " << int(b));
            kind = k;
            bound = b;
            seen = kept = 0;
            // A second of its own for the case's line, within the few a second.
            pass();
            nstest::log_lines.clear();
            const std::string last = k == Kind::batch ? "big" : "k";
            std::string got = exchange(in, {k == Kind::batch ? batch : request("k", "k", big)});
            if (k != Kind::batch && b == Bound::none) {
                // Kept: the call's copy, and for a forward the text sent on as well.
                seen = nc->memory_above;
                if (k == Kind::parked) {
                    ns_rpc_req *r = ns_rpc_get_received(kept);
                    ASSERT_NE(nullptr, r);
                    ns_rpc_response_true(r);
                } else {
                    EXPECT_EQ("1", answered(to, "release")->result);
                }
            }
            ASSERT_TRUE(wait([&] {
                return (got += inbox(in)).find("\"id\":\"" + last + "\"") != std::string::npos;
            })) << got.substr(0, 300);
            ns_param_max_unsent = saved_link;
            ns_param_max_unsent_total = saved_all;
            const size_t refused = got.find(
                "\"id\":\"" + last + "\",\"error\":{\"code\":" + std::to_string(NS_ERROR_OVERFLOW));
            if (b == Bound::none) {
                EXPECT_EQ(std::string::npos, refused) << got.substr(0, 300);
                EXPECT_GE(seen, (k == Kind::forwarded ? 2 : 1) * big.size());
            } else {
                EXPECT_NE(std::string::npos, refused) << got.substr(0, 300);
            }
            EXPECT_EQ(0u, nc->memory_above);
            EXPECT_TRUE(in->flags & NS_RPC_F_CONNECTED);
            EXPECT_EQ(0, nc->pending_error);
            EXPECT_EQ(0u, in->queue_len);
            // A call refused has its line with the log's switches as shipped: the link's address,
            // what was not kept and the bound.
            if (b == Bound::none) {
                EXPECT_TRUE(nstest::log_lines.empty()) << nstest::log_lines[0];
            } else {
                const std::string what = k == Kind::batch       ? "the rest of a batch not kept"
                                         : k == Kind::forwarded ? "request k not sent on"
                                                                : "request k not kept";
                const std::string whose = b == Bound::link ? "the record" : "all records";
                ASSERT_EQ(1u, nstest::log_lines.size());
                EXPECT_NE(std::string::npos,
                          nstest::log_lines[0].find(
                              std::string(" UNIX | ") +
                              static_cast<const ns_unix_address *>(nc->address)->path + " " + what +
                              ": memory of " + whose + " "))
                    << nstest::log_lines[0];
                EXPECT_NE(std::string::npos, nstest::log_lines[0].find(" past "));
                EXPECT_NE(std::string::npos, nstest::log_lines[0].find(": NS_ERROR_OVERFLOW"));
            }
        }
    }
    EXPECT_TRUE(out.errors.empty());
}
