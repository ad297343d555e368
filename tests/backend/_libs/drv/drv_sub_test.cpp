// Update subscriptions through a real link: one process subscribes to itself over an in-process
// BNRY pair and checks the exact notification texts its remote subscriptions receive; and the
// stand-in sibling, an outside process, subscribes over its own link and prints what it got.
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "drv_fixture.h"
#include "json.h"
#include "ns_rpc.h"
#include "ns_rpc_fixture.h"
#include "service.h"

namespace {

using drvtest::DrvFixture;
using drvtest::named_vars;
using rpctest::poll_until;
using rpctest::text_of;

using rpctest::no_events;
// What one remote subscription received: "data {...}" or "close <code>".
constexpr auto on_remote = rpctest::on_subscription;

std::vector<std::string> reported;
void on_sub(const int32_t *list, int32_t n) {
    for (int32_t i = 0; i < n; i++) reported.push_back("+" + std::to_string(list[i]));
}
void on_unsub(const int32_t *list, int32_t n) {
    for (int32_t i = 0; i < n; i++) reported.push_back("-" + std::to_string(list[i]));
}

constexpr int64_t T0 = 1700000000000;

class SubTest : public DrvFixture {
   protected:
    void SetUp() override {
        DrvFixture::SetUp();
        saved_event_ = drv_default_update_event;
        drv_default_update_event = "var_update";
        // Polls never block: both ends are in this process and a local socket delivers at once.
        saved_interval_ = ns_param_poll_interval;
        ns_param_poll_interval = 0;
        ns_rpc_init();
        ns_rpc_api_subscription("var_update", drv_ex_api_subscribe_update,
                                drv_ex_api_unsubscribe_update, nullptr);
        // The listener is this process's own unix socket: its links are the framework's clients.
        sock_ = dir.file("drv.sock");
        service_param_unix_socket = sock_.c_str();
        ns_rpc_bnry_unix_listen(sock_.c_str(), no_events, nullptr);
        rpc_ = ns_rpc_bnry_unix_connect(sock_.c_str(), 60000, no_events, nullptr);
        ASSERT_TRUE(poll_until([&] { return rpc_ && (rpc_->flags & NS_RPC_F_CONNECTED); }));
        reported.clear();
        drv_on_subscribe = on_sub;
        drv_on_unsubscribe = on_unsub;
    }
    void TearDown() override {
        drv_close_subscriptions(0);
        DrvFixture::TearDown();
        ns_rpc_free();
        drv_default_update_event = saved_event_;
        param_chunk_size = 0;
        ns_param_poll_interval = saved_interval_;
        service_param_unix_socket = nullptr;
        drv_default_param_check_client = 1;
        drv_on_update_admit = nullptr;
    }

    // Subscribes with the options and waits for the server to hold the subscription.
    void subscribe(const char *id, const char *options, std::vector<std::string> *got) {
        const int before = ns_rpc_subscription_count("var_update");
        ns_rpc_subscribe(rpc_, "var_update", id, options, 0, on_remote, got);
        ASSERT_TRUE(poll_until([&] { return ns_rpc_subscription_count("var_update") > before; }));
        settle();
    }
    // Lets every message the server sent on the link arrive, and nothing later.
    void settle() { ASSERT_TRUE(rpctest::round_trip(rpc_)); }
    void pass() {
        drv_ex_routine();
        settle();
    }

    // What each remote subscription received; lives past TearDown, whose end of the link still
    // reports the close to every remote subscription.
    std::vector<std::string> &log() { return logs_.emplace_back(); }
    std::deque<std::vector<std::string>> logs_;
    std::string sock_;
    ns_rpc_connection *rpc_ = nullptr;
    const char *saved_event_ = nullptr;
    uint16_t saved_interval_ = 0;
    // a: rounding 1, b: rounding 2, c: exact, d: never written.
    const std::string four_ = named_vars({{"a", 1}, {"b", 2}, {"c", 24}, {"d", 0}});
    void write_three() {
        drv_change_value(0, T0 + 500, 21.5);
        drv_change_value_error(1, T0, 20.0, 4000);
        drv_change_payload(2, "{\"us\":1}", 0);
        drv_change_value(2, T0 + 250, 21.567);
    }
};

TEST_F(SubTest, SnapshotOptions) {
    struct Case {
        const char *options;
        std::string expect;  // the snapshot's data, or "" for none
    } cases[] = {
        {nullptr, R"({"time":0,"changes":[["d",0,0],["b",1700000000000,20,4000],)"
                  R"(["c",250,21.567,0,{"us":1}],["a",250,21.5]]})"},
        {R"({"defined":1})",
         R"({"time":1700000000000,"changes":[["b",0,20,4000],["c",250,21.567,0,{"us":1}],)"
         R"(["a",250,21.5]]})"},
        {R"({"vars":["a","a",[1,1]],"as_index":true})",
         R"({"time":1700000000000,"changes":[[1,0,20,4000],[0,500,21.5]]})"},
        {R"({"vars":[[2,2000000000],-5],"sn":7,"with_signature":1})",
         R"({"signature":"sig1","sn":7,"time":0,"changes":[["d",0,0],)"
         R"(["c",1700000000250,21.567,0,{"us":1}]]})"},
        {R"({"vars":["a"],"no_initial":1})", ""},
        {R"({"vars":"a"})", ""},
        {R"({"vars":["a"],"signature":"other"})", ""},
        {R"({"vars":["a"],"signature":"sig1"})",
         R"({"time":1700000000500,"changes":[["a",0,21.5]]})"},
    };
    start(four_);
    write_three();
    drv_change_payload(3, "", 0);  // an empty payload is written as none, not as an empty cell
    int n = 0;
    for (const Case &c : cases) {
        std::vector<std::string> &got = log();
        subscribe(std::to_string(n++).c_str(), c.options, &got);
        std::vector<std::string> want;
        if (!c.expect.empty()) want.push_back(c.expect);
        EXPECT_EQ(want, got) << (c.options ? c.options : "(none)");
    }
}

// A "vars" list longer than the table, or with an index past it, closes the subscription with
// 2456 instead of being kept: a client's list of a million indexes must cost nothing. Ranges are
// clamped and unknown names skipped, so they pass. A refused subscribe of a live subscription
// hands back what it held.
TEST_F(SubTest, ListsPastTheTableAreRefused) {
    struct Case {
        const char *vars;
        bool refused;
    } cases[] = {
        {"[0,1,2,3,0]", true},       {"[4]", true},        {"[0,99]", true},
        {"[\"a\",1000000]", true},   {"[0,1,2,3]", false}, {"[\"a\",\"b\",\"x\",\"y\"]", false},
        {"[[0,2000000000]]", false}, {"[-5,3]", false},
    };
    start(four_);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vars);
        std::vector<std::string> &got = log();
        const int before = ns_rpc_subscription_count("var_update");
        const std::string options = std::string(R"({"no_initial":1,"vars":)") + c.vars + "}";
        ns_rpc_subscribe(rpc_, "var_update", std::to_string(n++).c_str(), options.c_str(), 0,
                         on_remote, &got);
        if (c.refused) {
            ASSERT_TRUE(poll_until([&] { return !got.empty(); }));
            EXPECT_EQ(std::vector<std::string>{"close 2456"}, got);
            EXPECT_EQ(before, ns_rpc_subscription_count("var_update"));
        } else {
            ASSERT_TRUE(
                poll_until([&] { return ns_rpc_subscription_count("var_update") > before; }));
            settle();
            EXPECT_TRUE(got.empty());
        }
    }
    drv_close_subscriptions(0);
    settle();
    // Closing leaves the holder counts to the next unload: the held ones are counted from here.
    const int zero = drv_vars[0].subscribers, one = drv_vars[1].subscribers;
    std::vector<std::string> &got = log();
    subscribe("held", R"({"no_initial":1,"vars":[0,1]})", &got);
    EXPECT_EQ(zero + 1, drv_vars[0].subscribers);
    ns_rpc_subscribe(rpc_, "var_update", "held", R"({"vars":[2,7]})", 0, on_remote, &got);
    ASSERT_TRUE(poll_until([&] { return !got.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"close 2456"}, got);
    EXPECT_EQ(zero, drv_vars[0].subscribers);
    EXPECT_EQ(one, drv_vars[1].subscribers);
    EXPECT_EQ(0, ns_rpc_subscription_count("var_update"));
}

// A list costs the table at most, whatever it repeats: as many whole-table ranges as the table
// has variables hold and snapshot every variable once, and the same list gives them all back.
TEST_F(SubTest, RepeatedRangesCostTheTableOnce) {
    constexpr int kVars = 20000;
    std::vector<std::pair<std::string, int>> vars;
    for (int i = 0; i < kVars; i++) vars.emplace_back("v" + std::to_string(i), 0);
    start(named_vars(vars));
    std::string list = "[";
    for (int i = 0; i < kVars; i++) list += (i != 0 ? "," : "") + std::string("[0,2147483647]");
    list += "]";
    std::vector<std::string> &got = log();
    ns_rpc_subscribe(rpc_, "var_update", "all", (R"({"as_index":1,"vars":)" + list + "}").c_str(),
                     0, on_remote, &got);
    ASSERT_TRUE(poll_until([&] { return !got.empty(); }));
    ASSERT_EQ(1u, got.size());
    json_token *root = json_safe(got[0].c_str(), int32_t(got[0].size()));
    const json_token *changes = json_tok(root, "changes");
    std::set<int64_t> seen;
    for (const json_token *c = json_first(changes); c != nullptr; c = json_next(c))
        seen.insert(json_toi(json_first(c)));
    EXPECT_EQ(kVars, changes != nullptr ? changes->size : 0);
    json_free(root);
    EXPECT_EQ(size_t(kVars), seen.size());
    int held_once = 0;
    for (int i = 0; i < kVars; i++) held_once += drv_vars[i].subscribers == 1 ? 1 : 0;
    EXPECT_EQ(kVars, held_once);

    ns_rpc_unsubscribe(rpc_, "var_update", "all", (R"({"vars":)" + list + "}").c_str(), 0,
                       on_remote, &got);
    ASSERT_TRUE(poll_until([&] { return ns_rpc_subscription_count("var_update") == 0; }));
    int released = 0;
    for (int i = 0; i < kVars; i++) released += drv_vars[i].subscribers == 0 ? 1 : 0;
    EXPECT_EQ(kVars, released);
}

TEST_F(SubTest, ChangesAreDeltaCodedPerMessage) {
    start(four_);
    std::vector<std::string> &all = log(), &last = log(), &idx = log();
    subscribe("all", R"({"vars":[[0,3]],"no_initial":1})", &all);
    subscribe("last", R"({"vars":["a","b"],"no_initial":1,"only_last":1})", &last);
    subscribe("idx", R"({"vars":[2],"no_initial":1,"as_index":1})", &idx);
    drv_change_value_and_push(0, T0, 1);
    drv_change_value_error_and_push(1, T0 + 250, 2, 4000);
    drv_change_payload(2, "{\"us\":1}", 0);
    drv_change_value_and_push(2, T0 + 300, 20.0);
    drv_change_value_and_push(0, T0 + 1000, 3);
    drv_change_value_and_push(1, T0 + 1000, 21.567);
    pass();
    EXPECT_EQ(
        (std::vector<std::string>{R"({"time":1700000000000,"changes":[["a",0,1],["b",250,2,4000],)"
                                  R"(["c",50,20,0,{"us":1}],["a",700,3],["b",0,21.57]]})"}),
        all);
    EXPECT_EQ(
        (std::vector<std::string>{R"({"time":1700000001000,"changes":[["a",0,3],["b",0,21.57]]})"}),
        last);
    EXPECT_EQ(
        (std::vector<std::string>{R"({"time":1700000000300,"changes":[[2,0,20,0,{"us":1}]]})"}),
        idx);
    // The queue was emptied by the pass.
    all.clear();
    pass();
    EXPECT_TRUE(all.empty());

    param_chunk_size = 2;
    for (int i = 0; i < 5; i++) drv_change_value_and_push(i % 2, T0 + 2000 + 10 * i, 100 + i);
    pass();
    EXPECT_EQ(
        (std::vector<std::string>{R"({"time":1700000002000,"changes":[["a",0,100],["b",10,101]]})",
                                  R"({"time":1700000002020,"changes":[["a",0,102],["b",10,103]]})",
                                  R"({"time":1700000002040,"changes":[["a",0,104]]})"}),
        all);
}

// A short queue is matched change by change, a long one (more changes than the table has words)
// a word of variables at a time: both give the same messages.
TEST_F(SubTest, ShortAndLongQueuesGiveTheSameMessages) {
    std::vector<std::pair<std::string, int>> vars;
    for (int i = 0; i < 300; i++) vars.emplace_back("v" + std::to_string(i), 24);
    start(named_vars(vars));
    std::vector<std::string> &all = log(), &last = log();
    subscribe("all", R"({"vars":[[0,299]],"no_initial":1})", &all);
    subscribe("last", R"({"vars":[5,7,250],"no_initial":1,"only_last":1})", &last);
    const int32_t order[] = {5, 7, 5, 100, 250};
    for (int round = 0; round < 2; round++) {
        const int n = round == 0 ? 4 : 5;  // 4 x 64 bits cover less than 300 variables, 5 more
        const int64_t t = T0 + 100 * round;
        for (int k = 0; k < n; k++) drv_change_value_and_push(order[k], t + 10 * k, 10 * round + k);
        all.clear();
        last.clear();
        pass();
        const std::string tail = round == 0 ? "" : R"(,["v250",10,14])";
        EXPECT_EQ(
            std::vector<std::string>{"{\"time\":" + std::to_string(t) + R"(,"changes":[["v5",0,)" +
                                     std::to_string(10 * round) + R"(],["v7",10,)" +
                                     std::to_string(10 * round + 1) + R"(],["v5",10,)" +
                                     std::to_string(10 * round + 2) + R"(],["v100",10,)" +
                                     std::to_string(10 * round + 3) + "]" + tail + "]}"},
            all);
        const std::string last_tail = round == 0 ? "" : R"(,["v250",20,14])";
        EXPECT_EQ(std::vector<std::string>{"{\"time\":" + std::to_string(t + 10) +
                                           R"(,"changes":[["v7",0,)" +
                                           std::to_string(10 * round + 1) + R"(],["v5",10,)" +
                                           std::to_string(10 * round + 2) + "]" + last_tail + "]}"},
                  last);
    }
}

TEST_F(SubTest, FirstAndLastHoldersAreReportedOncePerPass) {
    start(four_);
    std::vector<std::string> &one = log(), &two = log();
    subscribe("1", R"({"vars":[0,1],"no_initial":1})", &one);
    subscribe("2", R"({"vars":[1,2],"no_initial":1})", &two);
    pass();
    EXPECT_EQ((std::vector<std::string>{"+0", "+1", "+2"}), reported);
    reported.clear();
    ns_rpc_unsubscribe(rpc_, "var_update", "1", R"({"vars":[1]})", 0, on_remote, &one);
    settle();
    pass();
    EXPECT_TRUE(reported.empty());  // 1 is still held by the second
    ns_rpc_unsubscribe(rpc_, "var_update", "2", nullptr, 0, on_remote, &two);
    settle();
    // Taken and given back between two passes: never reported.
    subscribe("3", R"({"vars":[3],"no_initial":1})", &two);
    ns_rpc_unsubscribe(rpc_, "var_update", "3", nullptr, 0, on_remote, &two);
    settle();
    pass();
    EXPECT_EQ((std::vector<std::string>{"-1", "-2"}), reported);
    EXPECT_EQ(1, ns_rpc_subscription_count("var_update"));
}

TEST_F(SubTest, ReloadClosesSubscriptionsByNameAndRenewsTheOthers) {
    start(four_);
    std::vector<std::string> &by_name = log(), &by_index = log(), &all = log();
    subscribe("n", R"({"vars":["a"],"no_initial":1})", &by_name);
    subscribe("i", R"({"vars":[1],"no_initial":1})", &by_index);
    subscribe("all", R"({"no_initial":1,"as_index":1})", &all);
    reported.clear();
    reload(named_vars({{"x", 0}, {"y", 0}, {"z", 0}, {"w", 0}, {"v", 0}}));
    settle();
    EXPECT_EQ(std::vector<std::string>{"close 4006"}, by_name);
    // Not yet sent to: the renewal brings a snapshot against the new table.
    EXPECT_EQ(std::vector<std::string>{R"({"time":0,"changes":[["y",0,0]]})"}, by_index);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(R"({"time":0,"changes":[[0,0,0],[1,0,0],[2,0,0],[3,0,0],[4,0,0]]})", all[0]);
    EXPECT_EQ(2, ns_rpc_subscription_count("var_update"));

    // The table grew: the subscription made against four variables takes the fifth as well.
    ns_rpc_subscribe(rpc_, "var_update", "i", R"({"vars":[4],"no_initial":1})", 0, on_remote,
                     &by_index);
    settle();
    EXPECT_EQ(2u, drv_vars[4].subscribers);  // this one and the one of all variables
    drv_change_value_and_push(4, T0, 1);
    pass();
    EXPECT_EQ(R"({"time":1700000000000,"changes":[["v",0,1]]})", by_index.back());

    drv_close_subscriptions(DRV_ERROR_UPDATE_SUBSCRIPTION);
    settle();
    EXPECT_EQ("close 4006", by_index.back());
    EXPECT_EQ(0, ns_rpc_subscription_count("var_update"));
}

// The indexes the host's admission lets a subscription hold.
std::set<int32_t> admissible;
int32_t admit(ns_rpc_subscription *, int32_t *indexes, int32_t count) {
    int32_t kept = 0;
    for (int32_t k = 0; k < count; k++)
        if (admissible.count(indexes[k]) != 0) indexes[kept++] = indexes[k];
    return kept;
}

// The host decides which asked-for variables a subscription holds: those held back are neither
// counted nor sent, and stay asked for, so that a later decision gives them back with their
// current state first; the renewal after a load decides anew.
TEST_F(SubTest, HostDecidesWhatASubscriptionHolds) {
    start(four_);
    write_three();
    admissible = {0, 2};
    drv_on_update_admit = admit;
    std::vector<std::string> &all = log(), &hidden = log();
    subscribe("all", nullptr, &all);
    subscribe("hidden", R"({"vars":["b"]})", &hidden);
    EXPECT_EQ(std::vector<std::string>{R"({"time":1700000000250,"changes":)"
                                       R"([["c",0,21.567,0,{"us":1}],["a",250,21.5]]})"},
              all);
    EXPECT_TRUE(hidden.empty());
    EXPECT_EQ(2, ns_rpc_subscription_count("var_update"));
    all.clear();
    for (int32_t i = 0; i < 4; i++) drv_change_value_and_push(i, T0 + 1000, i + 1);
    pass();
    EXPECT_EQ((std::vector<std::string>{"+0", "+2"}), reported);
    EXPECT_EQ(std::vector<std::string>{R"({"time":1700000001000,"changes":)"
                                       R"([["a",0,1],["c",0,3,0,{"us":1}]]})"},
              all);
    EXPECT_TRUE(hidden.empty());

    // Decided again at the next pass, before its queue goes out.
    admissible = {1, 2};
    drv_update_recheck();
    all.clear();
    reported.clear();
    drv_change_value_and_push(0, T0 + 2000, 5);
    drv_change_value_and_push(1, T0 + 2000, 6);
    pass();
    EXPECT_EQ((std::vector<std::string>{"-0", "+1"}), reported);
    const std::string b = R"({"time":1700000002000,"changes":[["b",0,6]]})";
    EXPECT_EQ((std::vector<std::string>{b, b}), all);
    EXPECT_EQ((std::vector<std::string>{b, b}), hidden);
    EXPECT_EQ(0, drv_vars[0].subscribers);
    EXPECT_EQ(2, drv_vars[1].subscribers);

    // A subscription ends when nothing it asked for is left, held or not.
    admissible = {};
    drv_update_recheck();
    pass();
    ns_rpc_unsubscribe(rpc_, "var_update", "all", R"({"vars":[1]})", 0, on_remote, &all);
    settle();
    EXPECT_EQ(2, ns_rpc_subscription_count("var_update"));
    ns_rpc_unsubscribe(rpc_, "var_update", "hidden", R"({"vars":["b"]})", 0, on_remote, &hidden);
    settle();
    EXPECT_EQ(1, ns_rpc_subscription_count("var_update"));

    // The renewal after a load holds only what the host admits against the new table.
    admissible = {2};
    reported.clear();
    reload(four_);
    settle();
    EXPECT_EQ(1, ns_rpc_subscription_count("var_update"));
    EXPECT_EQ(0, drv_vars[0].subscribers);
    EXPECT_EQ(1, drv_vars[2].subscribers);
    EXPECT_EQ(0, drv_vars[3].subscribers);
}

// What the host is given at each decision and what a subscription then holds are what a walk of
// the whole table gives: every asked index inside the table, in index order, and of them the
// admitted ones. Asked sets of lone indexes, ranges across the bitmap's words, the table's end
// and past it; then the table shrinks under them, its decisions are taken again for one
// subscription alone and for all, and it grows back, where what was asked past the smaller table
// is asked again.
TEST_F(SubTest, ADecisionGivesWhatAWalkOfTheTableWould) {
    using ranges = std::vector<std::pair<int32_t, int32_t>>;  // a lone index: from == to
    const std::vector<std::pair<const char *, ranges>> cases = {
        {"lone", {{0, 0}, {63, 63}, {64, 64}, {65, 65}, {199, 199}}},
        {"words", {{60, 130}}},
        {"to the end", {{190, 2000000000}}},
        {"apart", {{0, 63}, {128, 191}}},
        {"overlaps", {{10, 20}, {15, 15}, {18, 70}, {199, 199}}},
        {"past the small table", {{99, 101}, {150, 150}}},
        {"all", {}},
    };
    const auto table = [](int32_t n) {
        std::vector<std::pair<std::string, int>> vars;
        for (int32_t i = 0; i < n; i++) vars.emplace_back("v" + std::to_string(i), 0);
        return named_vars(vars);
    };
    std::map<std::string, std::vector<int32_t>> given;  // by subscription id, at its last decision
    static std::function<bool(int32_t)> admits;
    static std::map<std::string, std::vector<int32_t>> *record;
    record = &given;
    drv_on_update_admit = [](ns_rpc_subscription *sub, int32_t *indexes, int32_t count) {
        (*record)[sub->id].assign(indexes, indexes + count);
        int32_t kept = 0;
        for (int32_t k = 0; k < count; k++)
            if (admits(indexes[k])) indexes[kept++] = indexes[k];
        return kept;
    };
    // The walk of the table: the asked indexes below n.
    const auto walk = [&](const ranges &asked, int32_t n) {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < n; i++) {
            bool in = asked.empty();
            for (const auto &[from, to] : asked) in = in || (i >= from && i <= to);
            if (in) out.push_back(i);
        }
        return out;
    };
    // Every subscription was given the walk's indexes; each variable has one holder per
    // subscription that asked for it and is admitted.
    const auto check = [&](int32_t n) {
        std::vector<int> holders(size_t(n), 0);
        for (const auto &[id, asked] : cases) {
            SCOPED_TRACE(id);
            const std::vector<int32_t> want = walk(asked, n);
            EXPECT_EQ(want, given[id]);
            for (const int32_t i : want) holders[size_t(i)] += admits(i) ? 1 : 0;
        }
        for (int32_t i = 0; i < n; i++) {
            EXPECT_EQ(holders[size_t(i)], drv_vars[i].subscribers) << i;
        }
    };
    admits = [](int32_t i) { return i % 3 != 0; };
    start(table(200));
    for (const auto &[id, asked] : cases) {
        std::string options = R"({"no_initial":1)";
        if (!asked.empty()) {
            options += R"(,"vars":[)";
            for (const auto &[from, to] : asked)
                options +=
                    (options.back() == '[' ? "" : ",") +
                    (from == to ? std::to_string(from)
                                : "[" + std::to_string(from) + "," + std::to_string(to) + "]");
            options += "]";
        }
        subscribe(id, (options + "}").c_str(), &log());
    }
    check(200);

    given.clear();
    reload(table(100));
    settle();
    check(100);

    given.clear();
    admits = [](int32_t i) { return i % 2 == 0; };
    for (ns_rpc_subscription *sub = ns_rpc_subscriptions; sub != nullptr; sub = sub->next)
        if (std::string(sub->id) == "overlaps") drv_update_recheck_one(sub);
    pass();
    EXPECT_EQ(std::set<std::string>{"overlaps"}, [&] {
        std::set<std::string> ids;
        for (const auto &entry : given) ids.insert(entry.first);
        return ids;
    }());
    EXPECT_EQ(walk(cases[4].second, 100), given["overlaps"]);
    drv_update_recheck();
    pass();
    check(100);

    given.clear();
    reload(table(200));
    settle();
    check(200);
}

TEST_F(SubTest, OnlyClientsAreRenewedAndClosed) {
    // A second listener that is not this process's own socket: its links are no clients.
    const std::string other = dir.file("other.sock");
    ns_rpc_bnry_unix_listen(other.c_str(), no_events, nullptr);
    ns_rpc_connection *stranger =
        ns_rpc_bnry_unix_connect(other.c_str(), 60000, no_events, nullptr);
    ASSERT_TRUE(poll_until([&] { return stranger && (stranger->flags & NS_RPC_F_CONNECTED); }));
    start(four_);
    std::vector<std::string> &mine = log(), &theirs = log();
    // What the server sent on either link has arrived.
    const auto both = [&] {
        settle();
        ASSERT_TRUE(rpctest::round_trip(stranger));
    };
    subscribe("m", R"({"vars":["a"],"no_initial":1})", &mine);
    const int before = ns_rpc_subscription_count("var_update");
    ns_rpc_subscribe(stranger, "var_update", "t", R"({"vars":["a"],"no_initial":1})", 0, on_remote,
                     &theirs);
    ASSERT_TRUE(poll_until([&] { return ns_rpc_subscription_count("var_update") > before; }));
    both();
    reload(four_);
    both();
    EXPECT_EQ(std::vector<std::string>{"close 4006"}, mine);
    EXPECT_TRUE(theirs.empty());
    // The pass sends to every update subscription, client or not.
    drv_change_value_and_push(0, T0, 1);
    drv_ex_routine();
    both();
    EXPECT_EQ(std::vector<std::string>{R"({"time":1700000000000,"changes":[["a",0,1]]})"}, theirs);
    drv_close_subscriptions(DRV_ERROR_UPDATE_SUBSCRIPTION);
    both();
    EXPECT_EQ(1u, theirs.size());
    EXPECT_EQ(1, ns_rpc_subscription_count("var_update"));
    // Without the check every subscription counts.
    drv_default_param_check_client = 0;
    drv_close_subscriptions(DRV_ERROR_UPDATE_SUBSCRIPTION);
    both();
    EXPECT_EQ("close 4006", theirs.back());
}

TEST(DrvIsClient, OwnListenerOnly) {
    service_param_tcp_port = 8043;
    service_param_unix_socket = "/run/own.sock";
    const uint16_t in = NS_RPC_F_CONNECTED | NS_RPC_F_INCOMING;
    struct Case {
        uint16_t flags;
        uint16_t port;
        const char *path;
        int want;
    } cases[] = {
        {uint16_t(in | NS_RPC_F_TCP), 8043, nullptr, 1},
        {uint16_t(in | NS_RPC_F_TCP), 8044, nullptr, 0},
        {uint16_t(in | NS_RPC_F_UNIX), 0, "/run/own.sock", 1},
        {uint16_t(in | NS_RPC_F_UNIX), 0, "/run/other.sock", 0},
        {uint16_t(in | NS_RPC_F_UNIX), 0, nullptr, 0},
        {uint16_t(NS_RPC_F_INCOMING | NS_RPC_F_TCP), 8043, nullptr, 0},  // not connected
        {uint16_t(NS_RPC_F_CONNECTED | NS_RPC_F_OUTGOING | NS_RPC_F_TCP), 8043, nullptr, 0},
    };
    for (const Case &c : cases) {
        ns_rpc_connection rpc{};
        rpc.flags = c.flags;
        rpc.port = c.port;
        rpc.unix_path = c.path;
        EXPECT_EQ(c.want, drv_is_client(&rpc)) << c.flags << " " << c.port;
    }
    EXPECT_EQ(0, drv_is_client(nullptr));
    service_param_unix_socket = nullptr;
    ns_rpc_connection tcp{};
    tcp.flags = uint16_t(in | NS_RPC_F_TCP);
    service_param_tcp_port = 0;  // no TCP port of its own
    EXPECT_EQ(0, drv_is_client(&tcp));
}

// ---- Through the stand-in sibling ----

class SiblingSubTest : public rpctest::RpcTest {
   protected:
    void SetUp() override {
        RpcTest::SetUp();
        saved_events_[0] = drv_default_update_event;
        saved_events_[1] = drv_default_upload_event;
        saved_events_[2] = drv_default_unload_event;
        drv_default_update_event = "var_update";
        drv_default_upload_event = "var_upload";
        drv_default_unload_event = "var_unload";
        drv_default_param_check_file = 0;
        vars_ = path("vars.json");
        drv_ex_set_param_vars_file(vars_.c_str());
        ns_rpc_api_subscription("var_update", drv_ex_api_subscribe_update,
                                drv_ex_api_unsubscribe_update, nullptr);
        ns_rpc_api_subscription("var_upload", api_subscribe_upload, nullptr, nullptr);
        ns_rpc_api_subscription("var_unload", nullptr, nullptr, nullptr);
        own_ = path("us.sock");
        service_param_unix_socket = own_.c_str();
        drv_ex_start(nullptr);
    }
    void TearDown() override {
        drv_close_subscriptions(0);
        drv_ex_stop();
        drv_default_update_event = saved_events_[0];
        drv_default_upload_event = saved_events_[1];
        drv_default_unload_event = saved_events_[2];
        service_param_unix_socket = nullptr;
        RpcTest::TearDown();
    }

    void load(const std::string &json) {
        dir_.write_file("vars.json", json);
        drv_load_vars();
    }
    // The sibling asks us to subscribe; waits until the subscription exists here.
    void subscribe(const char *event, const std::string &id, const std::string &options) {
        const int before = ns_rpc_subscription_count(event);
        const std::string p = std::string(R"({"method":"subscribe","params":{"event":")") + event +
                              R"(","id":")" + id + R"(","options":)" + options + "}}";
        call(peer_->rpc, "ask", p.c_str());
        ASSERT_TRUE(wait([&] { return ns_rpc_subscription_count(event) > before; }));
    }
    // The "subscription" notifications the sibling printed since the last look, as they came
    // over the wire. A request of ours that it prints after them marks the end.
    std::vector<std::string> notes() {
        const std::string mark = "mark" + std::to_string(++marks_);
        call(peer_->rpc, "echo", ("\"" + mark + "\"").c_str());
        std::vector<std::string> got;
        const std::string head = R"(recv {"jsonrpc":"2.0","method":"subscription")";
        while (std::optional<std::string> line = peer_->peer->line()) {
            if (line->find(mark) != std::string::npos) break;
            if (line->rfind(head, 0) == 0) got.push_back(line->substr(5));
        }
        return got;
    }

    rpctest::Incoming *peer_ = nullptr;
    std::string vars_, own_;
    const char *saved_events_[3] = {};
    int marks_ = 0;
};

TEST_F(SiblingSubTest, SnapshotAndDeltaCodedChangesAsTheyGoOut) {
    // A name that JSON must escape is escaped in every text.
    load(named_vars({{"a", 1}, {"b", 2}, {R"(say \"hi\")", 24}}));
    drv_change_value(0, T0, 21.5);
    drv_change_value_error(1, T0 + 250, 20.0, 4000);
    peer_ = &peer_link({"--print"});
    ASSERT_NE(nullptr, peer_->rpc);
    subscribe("var_update", "s1", R"({"vars":["a",[1,2]],"sn":9})");
    const std::string open =
        R"({"jsonrpc":"2.0","method":"subscription","params":{"event":"var_update","id":"s1",)";
    EXPECT_EQ(std::vector<std::string>{open + R"("data":{"sn":9,"time":0,"changes":[)" +
                                       R"(["say \"hi\"",0,0],["a",1700000000000,21.5],)" +
                                       R"(["b",250,20,4000]]}}})"},
              notes());
    drv_change_value_and_push(2, T0 + 1000, 21.567);
    drv_change_payload(0, R"({"us":1})", 0);
    drv_change_value_and_push(0, T0 + 1250, 21.54);
    drv_change_value_error_and_push(1, T0 + 1250, 20.004, 4000);  // no change at 2 decimals
    drv_ex_routine();
    EXPECT_EQ(std::vector<std::string>{open + R"("data":{"sn":9,"time":1700000001000,"changes":[)" +
                                       R"(["say \"hi\"",0,21.567],["a",250,21.5,0,{"us":1}]]}}})"},
              notes());
}

TEST_F(SiblingSubTest, ReloadClosesByNameWith4006AndAnnouncesTheTables) {
    load(named_vars({{"a", 0}, {"b", 0}, {"c", 0}}));
    peer_ = &peer_link({"--print"});
    ASSERT_NE(nullptr, peer_->rpc);
    subscribe("var_upload", "up", "{}");
    subscribe("var_unload", "down", "{}");
    subscribe("var_update", "n", R"({"vars":["a"],"no_initial":1})");
    subscribe("var_update", "i", R"({"vars":[1],"no_initial":1})");
    const std::string ev = R"({"jsonrpc":"2.0","method":"subscription","params":{"event":)";
    EXPECT_EQ(std::vector<std::string>{ev + R"("var_upload","id":"up",)" +
                                       R"("data":{"signature":"sig1","nodes":0,"vars":3}}})"},
              notes());
    load(named_vars({{"x", 0}, {"y", 0}, {"z", 0}, {"w", 0}}, "sig2"));
    const std::vector<std::string> got = notes();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(ev + R"("var_unload","id":"down","data":{"signature":"sig1","nodes":0,"vars":3}}})",
              got[0]);
    // Renewed newest first: the one by index gets its snapshot against the new table, the one
    // by name is closed.
    EXPECT_EQ(ev + R"("var_update","id":"i","data":{"time":0,"changes":[["y",0,0]]}}})", got[1]);
    EXPECT_EQ(ev + R"("var_update","id":"n","close":true,"error":{"code":4006,)" +
                  R"("message":"DRV_ERROR_UPDATE_SUBSCRIPTION"}}})",
              got[2]);
    EXPECT_EQ(ev + R"("var_upload","id":"up","data":{"signature":"sig2","nodes":0,"vars":4}}})",
              got[3]);
    EXPECT_EQ(1, ns_rpc_subscription_count("var_update"));
}

}  // namespace
