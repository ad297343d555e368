// Shared by the JSON-RPC test programs: a fixture that starts and ends the layer around each
// test, links to the stand-in sibling (tests/support/sibling.py) in both directions, own requests
// whose answers are recorded, and a recorder of what a link's handler saw.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"
#include "json.h"
#include "ns_bnry.h"
#include "ns_fixture.h"
#include "ns_rpc.h"
#include "sibling.h"
#include "tmpdir.h"

namespace rpctest {

using test::Sibling;

constexpr uint16_t kTimeout = 60000;

inline std::string text_of(const json_token *t) {
    if (t == nullptr) return "<none>";
    int32_t n = 0;
    char *s = json_stringify(t, &n);
    std::string out(s, size_t(n));
    free(s);
    return out;
}

// Polls until done() holds or the patience ran out; whether it holds in the end.
inline bool poll_until(const std::function<bool()> &done) {
    for (const test::Deadline deadline; !done() && !deadline.passed();) ns_poll();
    return done();
}

// The answer an own request got.
struct Call {
    int calls = 0;
    std::string id;
    std::string result;  // compact JSON, or "<none>"
    int code = 0;        // error code, 0 without error
    std::string message;
};

inline void on_answer(ns_rpc_req *req, ns_rpc_resp *resp, void *user) {
    auto *c = static_cast<Call *>(user);
    c->calls++;
    c->id.assign(req->id, req->id_len);
    c->result = text_of(resp->result);
    if (resp->error != nullptr) {
        c->code = int(json_int(resp->error, "code"));
        const char *m = json_str(resp->error, "message");
        c->message = m != nullptr ? m : "";
    }
}

// Waits until everything the peer sent on rpc before this call has arrived, however long the
// machine takes: a request that no method answers goes out behind what is in flight, and the
// peer's answer to it comes back behind every message the peer sent before. Whether it came.
inline bool round_trip(ns_rpc_connection *rpc) {
    // Outlives a link that never answers: its callback still runs when the link is freed.
    static Call answered;
    const int before = answered.calls;
    ns_rpc_request(rpc, "round_trip", nullptr, 0, on_answer, &answered);
    return poll_until([&] { return answered.calls > before; });
}

// What a link's handler saw.
struct Link {
    std::vector<int> events;                 // without polls
    std::vector<std::string> requests;       // "id method params"
    std::vector<std::string> notifications;  // "method params"
    std::vector<std::string> sent;           // notifications sent, "method params"
    std::vector<uint16_t> errors;
    std::function<void(ns_rpc_connection *, ns_rpc_req *)> on_request;
    ns_rpc_connection *last = nullptr;
    int count(int ev) const { return int(std::count(events.begin(), events.end(), ev)); }
};

inline int on_event(ns_rpc_connection *rpc, int ev, void *data, void *user) {
    auto *l = static_cast<Link *>(user);
    if (ev != NS_RPC_EV_POLL) l->events.push_back(ev);
    if (ev == NS_RPC_EV_CREATED) l->last = rpc;
    if (ev == NS_RPC_EV_ERROR) l->errors.push_back(*static_cast<uint16_t *>(data));
    if (ev == NS_RPC_EV_REQUEST_RECEIVED) {
        auto *r = static_cast<ns_rpc_req *>(data);
        l->requests.push_back(std::string(r->id, r->id_len) + " " + r->method + " " +
                              (r->params != nullptr ? text_of(r->params) : "-"));
        if (l->on_request) l->on_request(rpc, r);
    }
    if (ev == NS_RPC_EV_NOTIFICATION_SENT) {
        // Read back as the API log does; the text still goes out as it was given.
        auto *n = static_cast<ns_rpc_notify *>(data);
        ns_rpc_parse_outgoing_notify(n);
        l->sent.push_back(std::string(n->method) + " " +
                          (n->params != nullptr ? text_of(n->params) : "-"));
    }
    if (ev == NS_RPC_EV_NOTIFICATION_RECEIVED) {
        auto *n = static_cast<ns_rpc_notify *>(data);
        l->notifications.push_back(std::string(n->method) + " " +
                                   (n->params != nullptr ? text_of(n->params) : "-"));
    }
    return 0;
}

// A link handler that takes no notice of anything.
inline int no_events(ns_rpc_connection *, int, void *, void *) {
    return 0;
}

// Records what a remote subscription receives in the std::vector<std::string> user: the data as
// compact JSON, or "close <code>".
inline void on_subscription(ns_rpc_subscription *s, void *user) {
    auto *got = static_cast<std::vector<std::string> *>(user);
    if (s->flags & NS_RPC_SUB_F_CLOSE_RECEIVED)
        got->push_back("close " + std::to_string(json_int(s->error, "code")));
    else
        got->push_back(text_of(s->data));
}

// A peer that connects to our listener: requests reach us on an incoming link.
struct Incoming {
    Link link;
    ns_rpc_connection *rpc = nullptr;  // null when the peer did not come
    std::optional<Sibling> peer;
};

// A request text as a peer writes it.
inline std::string request(const std::string &id, const std::string &method,
                           const std::string &params = "") {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"method\":\"" + method + "\"" +
           (params.empty() ? "" : ",\"params\":" + params) + "}";
}

// The params of the sibling's "send": each text goes out as one frame, as it stands.
inline std::string frames(const std::vector<std::string> &texts) {
    std::string out = "{\"frames\":[";
    for (size_t i = 0; i < texts.size(); i++) {
        if (i != 0) out += ",";
        out += "\"";
        for (char ch : texts[i]) {
            if (ch == '"' || ch == '\\') out.push_back('\\');
            out.push_back(ch);
        }
        out += "\"";
    }
    return out + "]}";
}

class RpcTest : public ::testing::Test {
   protected:
    void SetUp() override {
        saved_interval_ = ns_param_poll_interval;
        // Passes run when a test moves the clock (or a second of real time goes by).
        ns_param_poll_interval = 1000;
        ns_rpc_init();
    }
    void TearDown() override {
        ns_rpc_free();
        ns_param_poll_interval = saved_interval_;
        ns_clock_offset = 0;
        ns_rpc_on_log = nullptr;
        ns_rpc_on_log_api = nullptr;
        ns_rpc_on_log_app = nullptr;
        ns_bnry_on_log = nullptr;
        ns_on_log_end = nullptr;
        nstest::log_lines.clear();
    }

    static void pass(int64_t ms = 1000) {
        ns_clock_offset += ms;
        ns_poll();
    }
    static bool wait(const std::function<bool()> &done) { return poll_until(done); }

    std::string path(const char *name) const { return dir_.file(name); }

    // A client link to a listening sibling, connected.
    ns_rpc_connection *connect_to(Sibling &s, const char *sock, Link *l) {
        EXPECT_TRUE(s.ready());
        ns_rpc_connection *rpc =
            ns_rpc_bnry_unix_connect(path(sock).c_str(), kTimeout, on_event, l);
        EXPECT_TRUE(wait([&] { return rpc != nullptr && (rpc->flags & NS_RPC_F_CONNECTED); }));
        return rpc;
    }

    Call *call(ns_rpc_connection *rpc, const char *method, const char *params = nullptr) {
        calls_.emplace_back();
        ns_rpc_request(rpc, method, params, 0, on_answer, &calls_.back());
        return &calls_.back();
    }
    Call *answered(ns_rpc_connection *rpc, const char *method, const char *params = nullptr) {
        Call *c = call(rpc, method, params);
        EXPECT_TRUE(wait([&] { return c->calls > 0; })) << method;
        return c;
    }
    // The messages the sibling received from us since the last look, as one compact array.
    std::string inbox(ns_rpc_connection *rpc) { return answered(rpc, "inbox")->result; }
    // Has the sibling send the texts to us and returns what it then holds from us.
    std::string exchange(ns_rpc_connection *rpc, const std::vector<std::string> &texts) {
        EXPECT_EQ("true", answered(rpc, "send", frames(texts).c_str())->result);
        return inbox(rpc);
    }

    // Handlers' records live as long as the fixture: the end of the layer in TearDown still
    // reports to them.
    Link &link() { return links_.emplace_back(); }
    // A sibling started with "--connect" to our listener (and the extra arguments).
    Incoming &peer_link(const std::vector<std::string> &extra) {
        Incoming &in = incoming_.emplace_back();
        ns_rpc_bnry_unix_listen(path("us.sock").c_str(), on_event, &in.link);
        std::vector<std::string> args{"--connect", path("us.sock")};
        args.insert(args.end(), extra.begin(), extra.end());
        in.peer.emplace(args);
        if (in.peer->ready() && wait([&] {
                return in.link.last != nullptr && (in.link.last->flags & NS_RPC_F_CONNECTED);
            }))
            in.rpc = in.link.last;
        return in;
    }

    test::TempDir dir_;
    std::deque<Call> calls_;
    std::deque<Link> links_;
    std::deque<Incoming> incoming_;

   private:
    uint16_t saved_interval_ = 0;
};

}  // namespace rpctest
