// Subscriptions over links with the stand-in sibling (tests/support/sibling.py): local ones made
// and ended by "subscribe" and "unsubscribe", their data and close messages and their end with
// the link; remote ones at a sibling with their notifications, closes, failures and renewal by
// the owner after a reconnect; and proxied ones relayed between a client and a sibling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "json.h"
#include "ns_rpc.h"
#include "ns_rpc_fixture.h"

namespace {

using namespace rpctest;

// Filled by on_sub and on_unsub in every test; SubTest::SetUp clears it, and tests clear it again
// part way so that a later check compares only what followed.
std::vector<std::string> seen;  // the events' callbacks: "sub|unsub <event> <id> <options>"

// A subscription made without an id has a null id; it is printed as "(null)", the same text the
// layer puts in a subscription's name, as the lookup by name(rpc, "ev1", "(null)") and the check
// of rpc->remote->next->name rely on.
std::string id_of(const ns_rpc_subscription *s) {
    return s->id != nullptr ? s->id : "(null)";
}

void on_sub(ns_rpc_subscription *s) {
    seen.push_back("sub " + std::string(s->event) + " " + id_of(s) + " " + text_of(s->options));
}

void on_unsub(ns_rpc_subscription *s) {
    seen.push_back("unsub " + std::string(s->event) + " " + id_of(s) + " " + text_of(s->options));
}

// What a remote subscription's callback received: "data <json>" or "close <code> <message>".
void on_remote(ns_rpc_subscription *s, void *user) {
    // user is the vector given to ns_rpc_subscribe or ns_rpc_bnry_unix_connect, which is the
    // fixture's got in every test here.
    auto *got = static_cast<std::vector<std::string> *>(user);
    if (s->flags & NS_RPC_SUB_F_CLOSE_RECEIVED) {
        // Checked inside the callback, so it holds at the moment the close is delivered: a
        // received close has already marked the subscription ended.
        EXPECT_TRUE(s->flags & NS_RPC_SUB_F_ENDED);
        // A close whose error carries no message is recorded with "-".
        const char *m = json_str(s->error, "message");
        got->push_back("close " + std::to_string(json_int(s->error, "code")) + " " +
                       (m != nullptr ? m : "-"));
    } else {
        got->push_back("data " + text_of(s->data));
    }
}

// Builds a subscription notification exactly as the layer writes it, so whole inbox texts can be
// compared; params must be a complete JSON object text.
std::string note(const std::string &params) {
    return "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":" + params + "}";
}

// member is one complete member text, so answer("s0", "\"result\":1") gives
// {"jsonrpc":"2.0","id":"s0","result":1}.
std::string answer(const std::string &id, const std::string &member) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\"," + member + "}";
}

// The answer member expected when a request names no registered event: an empty event list,
// "nope", or an unsubscribe of "nope".
const std::string kNoEvent =
    "\"error\":{\"code\":2452,\"message\":\"NS_RPC_ERROR_SUBSCRIPTION_EVENT\"}";

class SubTest : public RpcTest {
   protected:
    // seen is global and outlives each test, so it is emptied before every test.
    void SetUp() override {
        RpcTest::SetUp();
        seen.clear();
    }
    // The checks run after RpcTest::TearDown has ended the layer, so they show that ending it
    // leaves no subscription listed or counted.
    void TearDown() override {
        RpcTest::TearDown();
        ns_rpc_on_log_api = nullptr;
        // Restores the value the proxy test sets to 0.
        ns_rpc_param_log_api_connection_id = 1;
        EXPECT_EQ(nullptr, ns_rpc_subscriptions);
        EXPECT_EQ(0u, ns_rpc_stat_subscriptions_count);
    }
    // Passes until the link has seen a disconnect.
    void until_down(Link &l) {
        // Each step moves the clock a second with pass(), since the layer's passes follow the
        // clock; the deadline bounds the loop.
        for (const test::Deadline deadline;
             l.count(NS_RPC_EV_DISCONNECTED) == 0 && !deadline.passed();)
            pass();
        // Exactly one disconnect, not merely at least one.
        ASSERT_EQ(1, l.count(NS_RPC_EV_DISCONNECTED));
    }
    // What remote subscriptions received; the end of the layer in TearDown still reports here.
    std::vector<std::string> got;
    // The key the layer files a subscription under, "<link id>:<event>:<id>": link 3, "ev1" and
    // "a" give "3:ev1:a".
    std::string name(ns_rpc_connection *rpc, const char *event, const char *id) {
        return std::to_string(rpc->id) + ":" + event + ":" + id;
    }
};

// Two events are registered, a sibling connects to our listener, and all six subscribe requests
// travel in one exchange, so the answers come back in one array.
TEST_F(SubTest, LocalSubscriptionsFollowTheRequestsOfTheSubscriber) {
    ns_rpc_api_subscription("ev1", on_sub, on_unsub, "v");
    ns_rpc_api_subscription("ev2", on_sub, on_unsub, nullptr);
    Incoming &in = peer_link({});
    ASSERT_NE(nullptr, in.rpc);
    ns_rpc_connection *rpc = in.rpc;
    struct Case {
        const char *method;
        std::string params;
        std::string answered;  // the answer's member
    };
    // In order: a named event with an id, "{}" taking every registered event, an empty list, a
    // list with an unknown name, a null and a repeat, an unknown name alone, and a repeat of the
    // first with new options. The numeric id 7 is kept as the text "7".
    const Case cases[] = {
        {"subscribe", "{\"event\":\"ev1\",\"id\":\"a\",\"options\":{\"x\":1}}",
         "\"result\":{\"events\":[\"ev1\"]}"},
        {"subscribe", "{}", "\"result\":{\"events\":[\"ev1\",\"ev2\"]}"},
        {"subscribe", "{\"event\":[]}", kNoEvent},
        {"subscribe", "{\"event\":[\"ev2\",\"nope\",null,\"ev2\"],\"id\":7}",
         "\"result\":{\"events\":[\"ev2\",\"ev2\"]}"},
        {"subscribe", "{\"event\":\"nope\"}", kNoEvent},
        {"subscribe", "{\"event\":\"ev1\",\"id\":\"a\",\"options\":{\"y\":2}}",
         "\"result\":{\"events\":[\"ev1\"]}"},
    };
    std::vector<std::string> texts;
    std::string want = "[";
    // Request i carries id "s<i>", as does its expected answer, so the inbox array lines up with
    // the cases.
    for (size_t i = 0; i < std::size(cases); i++) {
        const std::string id = "s" + std::to_string(i);
        texts.push_back(request(id, cases[i].method, cases[i].params));
        want += (i != 0 ? "," : "") + answer(id, cases[i].answered);
    }
    EXPECT_EQ(want + "]", exchange(rpc, texts));
    // A second subscribe of the same event and id keeps the subscription and passes the new
    // options; a name asked for twice is served twice.
    EXPECT_EQ((std::vector<std::string>{"sub ev1 a {\"x\":1}", "sub ev1 (null) <none>",
                                        "sub ev2 (null) <none>", "sub ev2 7 <none>",
                                        "sub ev2 7 <none>", "sub ev1 a {\"y\":2}"}),
              seen);
    // The repeated ev2 and the repeated ev1 "a" add nothing, leaving ev1 "a" and id-less, and ev2
    // id-less and "7": four in the layer's count, the global stat and the link's own count.
    EXPECT_EQ(2, ns_rpc_subscription_count("ev1"));
    EXPECT_EQ(4, ns_rpc_subscription_count(nullptr));
    EXPECT_EQ(4u, ns_rpc_stat_subscriptions_count);
    EXPECT_EQ(4, rpc->subscriptions);
    ns_rpc_subscription *ev1_null = ns_rpc_get_subscription(name(rpc, "ev1", "(null)").c_str());
    ASSERT_NE(nullptr, ev1_null);
    int n = -1;
    // Link id and event with a null id select both ev2 subscriptions; the caller frees the
    // returned array with free.
    ns_rpc_subscription **subs = ns_rpc_get_subscriptions(rpc->id, "ev2", nullptr, &n);
    ASSERT_EQ(2, n);
    EXPECT_STREQ("7", subs[0]->id);
    free(subs);
    // Link id 0 with an unknown event yields no entries, and the array is still freed.
    subs = ns_rpc_get_subscriptions(0, "nope", nullptr, &n);
    EXPECT_EQ(0, n);
    free(subs);

    // A null subscription sends to every subscription of the event: the id-less ev1 one gets a
    // note without an id, and "a" one with "id":"a".
    ns_rpc_subscription_data(nullptr, "ev1", "{\"v\":1}", 0);
    // One subscription with null event and null data: its note carries only event and id, with no
    // data member.
    ns_rpc_subscription_data(ns_rpc_get_subscription(name(rpc, "ev2", "7").c_str()), nullptr,
                             nullptr, 0);
    ns_rpc_subscription_data(ev1_null, "ev2", "1", 0);  // not of that event: nothing
    // A null subscription closes every ev2 subscription; without a message, each note's error
    // message is the code's name.
    ns_rpc_subscription_close(nullptr, "ev2", NS_RPC_ERROR_PARAMS, nullptr);
    ns_rpc_subscription_close(ev1_null, nullptr, 0, nullptr);  // code 0: ends it silently
    const std::string closed =
        ",\"close\":true,\"error\":{\"code\":2456,\"message\":"
        "\"NS_RPC_ERROR_PARAMS\"}}";
    EXPECT_EQ("[" + note("{\"event\":\"ev1\",\"data\":{\"v\":1}}") + "," +
                  note("{\"event\":\"ev1\",\"id\":\"a\",\"data\":{\"v\":1}}") + "," +
                  note("{\"event\":\"ev2\",\"id\":\"7\"}") + "," +
                  note("{\"event\":\"ev2\",\"id\":\"7\"" + closed) + "," +
                  note("{\"event\":\"ev2\"" + closed) + "]",
              inbox(rpc));
    // After the closes, only ev1 "a" is counted.
    EXPECT_EQ(1, ns_rpc_subscription_count(nullptr));
    // The global stat still includes ended subscriptions until a pass removes them; after it the
    // stat drops to 1.
    pass();
    EXPECT_EQ(1u, ns_rpc_stat_subscriptions_count);
    EXPECT_EQ(6u, seen.size());  // closing runs no unsubscribe callback

    // With options, "unsubscribe" only hands them to the callback; without, it ends every
    // subscription of the event on the link, whatever its id.
    seen.clear();
    // u1 names an id and options, u2 only the event, u3 an unknown event; seen below shows u1's
    // options reached the callback while ev1 "a" survived until u2.
    EXPECT_EQ("[" + answer("u1", "\"result\":{\"events\":[\"ev1\"]}") + "," +
                  answer("u2", "\"result\":{\"events\":[\"ev1\"]}") + "," + answer("u3", kNoEvent) +
                  "]",
              exchange(rpc, {request("u1", "unsubscribe",
                                     "{\"event\":\"ev1\",\"id\":\"a\",\"options\":{\"p\":1}}"),
                             request("u2", "unsubscribe", "{\"event\":\"ev1\"}"),
                             request("u3", "unsubscribe", "{\"event\":\"nope\"}")}));
    EXPECT_EQ((std::vector<std::string>{"unsub ev1 a {\"p\":1}", "unsub ev1 a <none>"}), seen);
    EXPECT_EQ(0, ns_rpc_subscription_count(nullptr));
    // As after the closes, the stat and the link's count drop only after a pass.
    pass();
    EXPECT_EQ(0u, ns_rpc_stat_subscriptions_count);
    EXPECT_EQ(0, rpc->subscriptions);
}

// Two siblings connect to one listener and each subscribes to ev1 with id "a", so the two
// subscriptions differ only in their link.
TEST_F(SubTest, UnsubscribeEndsOnlyTheCallersOwnSubscriptions) {
    ns_rpc_api_subscription("ev1", on_sub, on_unsub, nullptr);
    Link &l = link();
    ns_rpc_bnry_unix_listen(path("us.sock").c_str(), on_event, &l);
    // Two subscribers, each on its link, with the same event and id.
    std::deque<Sibling> peers;
    ns_rpc_connection *links[2] = {};
    for (ns_rpc_connection *&rpc : links) {
        // Remembered so the wait holds out for a new link rather than finding the first one again.
        ns_rpc_connection *before = l.last;
        peers.emplace_back(std::vector<std::string>{"--connect", path("us.sock")});
        ASSERT_TRUE(peers.back().ready());
        ASSERT_TRUE(wait([&] {
            return l.last != before && l.last != nullptr && (l.last->flags & NS_RPC_F_CONNECTED);
        }));
        rpc = l.last;
        exchange(rpc, {request("s", "subscribe", "{\"event\":\"ev1\",\"id\":\"a\"}")});
    }
    EXPECT_EQ(2, ns_rpc_subscription_count("ev1"));
    seen.clear();
    // Three unsubscribe forms from link 0: with id, with event only, with no params. After the
    // first has ended link 0's subscription, the others find nothing, and link 1's stays every
    // time.
    for (const char *params : {"{\"event\":\"ev1\",\"id\":\"a\"}", "{\"event\":\"ev1\"}", "{}"}) {
        SCOPED_TRACE(params);
        exchange(links[0], {request("u", "unsubscribe", params)});
        int n = -1;
        ns_rpc_subscription **left = ns_rpc_get_subscriptions(0, "ev1", nullptr, &n);
        ASSERT_EQ(1, n);
        EXPECT_EQ(links[1], left[0]->rpc);
        free(left);
    }
    EXPECT_EQ((std::vector<std::string>{"unsub ev1 a <none>"}), seen);
    // Data for every ev1 subscription now reaches only link 1; link 0's inbox stays empty.
    ns_rpc_subscription_data(nullptr, "ev1", "1", 0);
    EXPECT_EQ("[]", inbox(links[0]));
    EXPECT_EQ("[" + note("{\"event\":\"ev1\",\"id\":\"a\",\"data\":1}") + "]", inbox(links[1]));
}

TEST_F(SubTest, LinkLossUnsubscribesEveryLocalSubscriptionOnce) {
    ns_rpc_api_subscription("ev1", on_sub, on_unsub, nullptr);
    Incoming &in = peer_link({});
    ASSERT_NE(nullptr, in.rpc);
    exchange(in.rpc, {request("s1", "subscribe", "{\"event\":\"ev1\",\"id\":\"a\"}"),
                      request("s2", "subscribe", "{\"event\":\"ev1\",\"id\":\"b\"}")});
    EXPECT_EQ(2, ns_rpc_subscription_count("ev1"));
    seen.clear();
    // Ending the sibling drops the link, and until_down waits for the disconnect.
    in.peer.reset();
    until_down(in.link);
    // Each subscription's unsubscribe callback runs once, "b" before "a" here, and nothing is left
    // afterwards.
    EXPECT_EQ((std::vector<std::string>{"unsub ev1 b <none>", "unsub ev1 a <none>"}), seen);
    EXPECT_EQ(nullptr, ns_rpc_subscriptions);
    EXPECT_EQ(0u, ns_rpc_stat_subscriptions_count);
}

// Our client link subscribes at a listening sibling; its subscriptions and publications are
// inspected and triggered through the sibling's own methods.
TEST_F(SubTest, RemoteSubscriptionsAtASibling) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    ns_rpc_subscribe(rpc, "tick", "1", "{\"a\":1}", 0, on_remote, &got);
    ns_rpc_subscribe(rpc, "tock", nullptr, nullptr, 0, on_remote, &got);
    // The sibling answers "bad" with a close, code 77 and message "no", which is the first entry
    // in got and keeps "bad" out of the sibling's list.
    ns_rpc_subscribe(rpc, "bad", "2", "{\"refuse\":{\"code\":77,\"message\":\"no\"}}", 0, on_remote,
                     &got);
    // The sibling lists event and id pairs; the id-less "tock" shows null.
    EXPECT_EQ("[[\"tick\",\"1\"],[\"tock\",null]]", answered(rpc, "subscriptions")->result);
    EXPECT_STREQ((std::to_string(rpc->id) + ":tock:(null)").c_str(), rpc->remote->next->name);
    // The sibling answers "publish" with a count; after "tick" has been closed, it answers "0" and
    // got gains nothing.
    EXPECT_EQ("1", answered(rpc, "publish", "{\"event\":\"tick\",\"data\":{\"n\":1}}")->result);
    EXPECT_EQ("1", answered(rpc, "publish", "{\"event\":\"tock\",\"data\":[2]}")->result);
    EXPECT_EQ("1", answered(rpc, "publish",
                            "{\"event\":\"tick\",\"close\":true,\"error\":{\"code\":5,"
                            "\"message\":\"gone\"}}")
                       ->result);
    EXPECT_EQ("0", answered(rpc, "publish", "{\"event\":\"tick\",\"data\":0}")->result);
    EXPECT_EQ(
        (std::vector<std::string>{"close 77 no", "data {\"n\":1}", "data [2]", "close 5 gone"}),
        got);
    // Null event and id end every remaining remote subscription; got stays at four entries, so no
    // callback reports the unsubscribe, and the pass frees the list to null.
    ns_rpc_unsubscribe(rpc, nullptr, nullptr, nullptr, 0, on_remote, &got);
    EXPECT_EQ("[]", answered(rpc, "subscriptions")->result);
    pass();
    EXPECT_EQ(nullptr, rpc->remote);
    EXPECT_EQ(4u, got.size());
}

// Listener and client live in one process: a subscribe on the client becomes a local subscription
// on the server's link, filed under that link's id.
TEST_F(SubTest, OneProcessSubscribesToItselfOverABnryPair) {
    ns_rpc_api_subscription("ev", on_sub, on_unsub, nullptr);
    Link &server = link();
    Link &client = link();
    ns_rpc_bnry_unix_listen(path("self.sock").c_str(), on_event, &server);
    ns_rpc_connection *rpc =
        ns_rpc_bnry_unix_connect(path("self.sock").c_str(), kTimeout, on_event, &client);
    ASSERT_TRUE(wait([&] {
        return server.last != nullptr && (server.last->flags & NS_RPC_F_CONNECTED) &&
               (rpc->flags & NS_RPC_F_CONNECTED);
    }));
    ns_rpc_subscribe(rpc, "ev", "me", "{\"o\":1}", 0, on_remote, &got);
    ASSERT_TRUE(wait([] { return ns_rpc_subscription_count("ev") == 1; }));
    EXPECT_EQ(std::vector<std::string>{"sub ev me {\"o\":1}"}, seen);
    EXPECT_NE(nullptr, ns_rpc_get_subscription(name(server.last, "ev", "me").c_str()));
    ns_rpc_subscription_data(nullptr, "ev", "[1]", 0);
    // The client's callback receives the close with the message "bye" given here and code 2457.
    ns_rpc_subscription_close(nullptr, "ev", NS_RPC_ERROR_INTERNAL, "bye");
    ASSERT_TRUE(wait([&] { return got.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"data [1]", "close 2457 bye"}), got);
    // After a pass neither the client's remote list nor the local subscriptions remain.
    pass();
    EXPECT_EQ(nullptr, rpc->remote);
    EXPECT_EQ(nullptr, ns_rpc_subscriptions);
}

// The owner of a client link subscribes at every connect, as the service skeleton's owners do.
int connects = 0;

// Subscribes again at each connect and counts connects; user is the got vector passed at connect.
int subscribe_on_connect(ns_rpc_connection *rpc, int event, void *, void *user) {
    if (event == NS_RPC_EV_CONNECTED) {
        connects++;
        ns_rpc_subscribe(rpc, "tick", "1", nullptr, 0, on_remote, user);
    }
    return 0;
}

TEST_F(SubTest, LinkLossClosesRemoteSubscriptionsAndTheOwnerRenewsThem) {
    Sibling s({"--listen", path("s.sock")});
    ASSERT_TRUE(s.ready());
    connects = 0;
    ns_rpc_connection *rpc =
        ns_rpc_bnry_unix_connect(path("s.sock").c_str(), kTimeout, subscribe_on_connect, &got);
    ASSERT_TRUE(wait([&] { return connects == 1; }));
    EXPECT_EQ("[[\"tick\",\"1\"]]", answered(rpc, "subscriptions")->result);
    // The sibling's "close" method drops the link; its answer is not awaited.
    call(rpc, "close");
    // Waits until the underlying connection holds an error.
    ASSERT_TRUE(wait([&] { return ns_rpc_get_nc(rpc)->pending_error != 0; }));
    // This pass delivers the disconnect as a close with code 2450 to the remote subscription.
    pass();
    EXPECT_EQ(std::vector<std::string>{"close 2450 NS_RPC_ERROR_DISCONNECTED"}, got);
    pass(kTimeout);  // the reconnect interval
    // The second connect subscribes again, and a publication reaches the new subscription.
    ASSERT_TRUE(wait([&] { return connects == 2; }));
    EXPECT_EQ("1", answered(rpc, "publish", "{\"event\":\"tick\",\"data\":3}")->result);
    EXPECT_EQ((std::vector<std::string>{"close 2450 NS_RPC_ERROR_DISCONNECTED", "data 3"}), got);
}

TEST_F(SubTest, LateFailureOfAnOldRequestLeavesTheNewerSubscription) {
    Sibling s({"--listen", path("s.sock")});
    Link &l = link();
    ns_rpc_connection *rpc = connect_to(s, "s.sock", &l);
    ns_rpc_subscribe(rpc, "tick", "1", "{\"hold\":true}", 0, on_remote, &got);  // no answer
    // Unsubscribes while the first subscribe is still unanswered.
    ns_rpc_unsubscribe(rpc, "tick", "1", nullptr, 0, on_remote, &got);
    // The echo's answer returns after both requests have reached the sibling.
    answered(rpc, "echo");
    pass();
    EXPECT_EQ(nullptr, rpc->remote);
    // Same event and id as the held request.
    ns_rpc_subscribe(rpc, "tick", "1", nullptr, 0, on_remote, &got);
    EXPECT_EQ("[[\"tick\",\"1\"]]", answered(rpc, "subscriptions")->result);
    pass(kTimeout);  // the first "subscribe" fails with 2451 now
    // The queue is empty once the old request has failed.
    EXPECT_EQ(0u, rpc->queue_len);
    // The failure of the old request reaches no callback and leaves the newer subscription, which
    // then receives data 4.
    EXPECT_TRUE(got.empty());
    EXPECT_EQ("1", answered(rpc, "publish", "{\"event\":\"tick\",\"data\":4}")->result);
    EXPECT_EQ(std::vector<std::string>{"data 4"}, got);
}

// Set by the proxy test before its local event is registered; both proxy callbacks forward to it.
ns_rpc_connection *publisher = nullptr;  // the sibling behind the proxied event

// Forwards a local subscription to the publisher with its options as text, an empty string when
// none; s is passed so relayed data and closes reach that local subscription.
void proxy_subscribe(ns_rpc_subscription *s) {
    const std::string options = s->options != nullptr ? text_of(s->options) : "";
    ns_rpc_subscribe_proxy(publisher, s->event, options.c_str(), 0, s);
}

// Ends the publisher's subscription for s when the local subscription is ended.
void proxy_unsubscribe(ns_rpc_subscription *s) {
    ns_rpc_unsubscribe_proxy(publisher, s->event, nullptr, 0, s);
}

TEST_F(SubTest, ProxiedSubscriptionsAreRelayedAndClosedFromEitherSide) {
    static std::vector<std::string> subs_lines;
    subs_lines.clear();
    // Keeps only lines starting with "SUBS" and incoming SUBSCRIBE or UNSUBSCRIBE lines; the
    // vector is static because a lambda without captures is needed for the hook.
    ns_rpc_on_log_api = [](ns_rpc_connection *, const char *line) {
        if (strncmp(line, "SUBS", 4) == 0 || strstr(line, "<- SUBSCRIBE") != nullptr ||
            strstr(line, "<- UNSUBSCRIBE") != nullptr)
            subs_lines.emplace_back(line);
    };
    // Set to 0 for the log lines compared at the end; TearDown restores 1.
    ns_rpc_param_log_api_connection_id = 0;
    Sibling target({"--listen", path("t.sock")});
    Link &out = link();
    publisher = connect_to(target, "t.sock", &out);
    ns_rpc_api_subscription("relay", proxy_subscribe, proxy_unsubscribe, "n");
    Incoming &in = peer_link({});
    ASSERT_NE(nullptr, in.rpc);
    // The sibling sees these full names as the ids of the proxied subscriptions, while the client
    // keeps "x" and "y".
    const std::string x = name(in.rpc, "relay", "x"), y = name(in.rpc, "relay", "y");
    exchange(in.rpc, {request("c1", "subscribe",
                              "{\"event\":\"relay\",\"id\":\"x\",\"options\":{\"k\":1}}"),
                      request("c2", "subscribe", "{\"event\":\"relay\",\"id\":\"y\"}")});
    EXPECT_EQ("[[\"relay\",\"" + x + "\"],[\"relay\",\"" + y + "\"]]",
              answered(publisher, "subscriptions")->result);
    // One publication at the sibling reaches both proxied subscriptions, and the client gets a
    // note for each under its own id.
    EXPECT_EQ("2",
              answered(publisher, "publish", "{\"event\":\"relay\",\"data\":{\"n\":5}}")->result);
    EXPECT_EQ("[" + note("{\"event\":\"relay\",\"id\":\"x\",\"data\":{\"n\":5}}") + "," +
                  note("{\"event\":\"relay\",\"id\":\"y\",\"data\":{\"n\":5}}") + "]",
              inbox(in.rpc));

    // The client ends x: the sibling's subscription for it goes too.
    exchange(in.rpc, {request("c3", "unsubscribe", "{\"event\":\"relay\",\"id\":\"x\"}")});
    EXPECT_EQ("[[\"relay\",\"" + y + "\"]]", answered(publisher, "subscriptions")->result);
    // The sibling closes y: the client gets the close with the sibling's error.
    answered(publisher, "publish",
             "{\"event\":\"relay\",\"close\":true,\"error\":{\"code\":77,\"message\":\"gone\"}}");
    EXPECT_EQ("[" +
                  note("{\"event\":\"relay\",\"id\":\"y\",\"close\":true,\"error\":{\"code\":77,"
                       "\"message\":\"gone\"}}") +
                  "]",
              inbox(in.rpc));
    // The relayed close also ends the local subscription.
    EXPECT_EQ(0, ns_rpc_subscription_count("relay"));
    // Each direction shows up in the log: the client's request and answer, the relayed request to
    // the sibling, and each notification received from the sibling and sent to the client.
    EXPECT_EQ((std::vector<std::string>{
                  "RESP | <- SUBSCRIBE:c1, $events: [\"relay\"]",
                  "RQST | <- SUBSCRIBE:1, event: relay",
                  "RESP | <- SUBSCRIBE:c2, $events: [\"relay\"]",
                  "RQST | <- SUBSCRIBE:2, event: relay",
                  "SUBS | -> RELAY, id: " + x + ", data: {7B}",
                  "SUBS | <- RELAY, id: x, n: 5",
                  "SUBS | -> RELAY, id: " + y + ", data: {7B}",
                  "SUBS | <- RELAY, id: y, n: 5",
                  "RESP | <- UNSUBSCRIBE:c3, $events: [\"relay\"]",
                  "RQST | <- UNSUBSCRIBE:5, event: relay",
                  "SUBS | -> RELAY, id: " + y + ", CLOSE: gone",
                  "SUBS | <- RELAY, id: y, CLOSE: gone",
              }),
              subs_lines);
}

}  // namespace
