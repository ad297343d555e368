// Aggregate subscriptions over a real vars file and a real link of this process to itself: the
// link subscribes "aggregate" as a sibling service on the unix socket does and records what the
// server sends; values are written into the table as the core link writes them. The layer's
// clock stands still unless a test moves it, and the cron gate's wall clock is moved through the
// time correction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "api_var.h"
#include "drv.h"
#include "expr.h"
#include "ns.h"
#include "ns_rpc.h"
#include "ns_rpc_fixture.h"
#include "param.h"
#include "prj.h"
#include "service.h"
#include "time_.h"
#include "tmpdir.h"
#include "user_fixture.h"
#include "var.h"
#include "vars_fixture.h"

namespace {

using namespace varstest;

constexpr int64_t kHour = 3600 * 1000;

// Four variables tagged "t" with the values 2, 4, 6 and 8 (two of them also "even"), and one
// tagged "u" with 100.
const std::vector<cells> kVars = {
    var("a.v1", -1, 0, {{"tags", q("t,even")}}), var("a.v2", -1, 1, {{"tags", q("t")}}),
    var("a.v3", -1, 2, {{"tags", q("t,even")}}), var("b.v4", -1, 3, {{"tags", q("t")}}),
    var("b.other", -1, 4, {{"tags", q("u")}}),
};
const double kValues[] = {2, 4, 6, 8, 100};

using rpctest::no_events;
// What one subscription received: the data texts, or "close <code>".
constexpr auto on_remote = rpctest::on_subscription;

void on_any_answer(ns_rpc_req *, ns_rpc_resp *, void *user) {
    ++*static_cast<int *>(user);
}

int64_t frozen_ns = 0;

class AggregateTest : public ::testing::Test {
   protected:
    void SetUp() override {
        saved_interval_ = ns_param_poll_interval;
        saved_source_ = ns_clock_source;
        frozen_ns = ns_clock_source();
        ns_clock_source = [] { return frozen_ns; };
        ns_param_poll_interval = 0;
        ns_rpc_init();
        data_ = std::make_unique<usertest::Data>();
        param_default_admin_password = "first-admin-1";
        prj_init_hooks();
        data_->start();
        prj_init();
        calendar_ = data_->file("calendar/none.txt");
        param_calendar_file = calendar_.c_str();
        write_vars(data_->file(""), {}, kVars);
        var_init();
        ns_rpc_api_subscription("aggregate", api_cb_aggregate_subscribed,
                                api_cb_aggregate_unsubscribed, "data");
        sock_ = data_->file("aggr.sock");
        ASSERT_NE(nullptr, ns_rpc_bnry_unix_listen(sock_.c_str(), no_events, nullptr));
        rpc_ = ns_rpc_bnry_unix_connect(sock_.c_str(), 60000, no_events, nullptr);
        ASSERT_TRUE(
            rpctest::poll_until([&] { return rpc_ && (rpc_->flags & NS_RPC_F_CONNECTED); }));
        for (int32_t i = 0; i < 5; i++) set(i, kValues[i]);
        // The gates read the clock of the last pass.
        var_routine();
    }
    void TearDown() override {
        ns_rpc_free();
        var_free();
        reset_framework();
        ns_param_poll_interval = saved_interval_;
        ns_clock_source = saved_source_;
        ns_clock_offset = 0;
        param_calendar_file = "../../data/calendar/calendar.txt";
        prj_free();
        data_.reset();
    }

    // A value (and error) from the core service, as the core link takes it in.
    static void set(int32_t index, double value, int16_t error = 0) {
        drv_change_value_error(index, 0, value, error);
        var_get_data(index)->change_number = ++var_change_id;
    }
    static int32_t index_of(const char *name) { return drv_index_by_name(name); }
    static int holders(const char *name) {
        const drv_var *v = drv_var_by_name(name);
        return v != nullptr ? v->subscribers : -1;
    }

    // Everything the server sent before the answer to a request made now has arrived: the link
    // keeps the order.
    void sync() {
        int answered = 0;
        ns_rpc_request(rpc_, "nothing", nullptr, 0, on_any_answer, &answered);
        ASSERT_TRUE(rpctest::poll_until([&] { return answered > 0; }));
    }
    // Subscribes with the options under a new id; what it receives goes to the list returned.
    std::vector<std::string> &subscribe(const std::string &options) {
        std::vector<std::string> &got = logs_.emplace_back();
        ids_.push_back("a" + std::to_string(logs_.size()));
        ns_rpc_subscribe(rpc_, "aggregate", ids_.back().c_str(), options.c_str(), 0, on_remote,
                         &got);
        sync();
        return got;
    }
    // The periodic pass after the layer's clock moved by ms, and whatever it sent.
    void pass(int64_t ms) {
        ns_clock_offset += ms;
        var_routine();
        sync();
    }

    std::unique_ptr<usertest::Data> data_;
    std::string calendar_, sock_;
    ns_rpc_connection *rpc_ = nullptr;
    std::deque<std::vector<std::string>> logs_;
    std::deque<std::string> ids_;
    uint16_t saved_interval_ = 0;
    int64_t (*saved_source_)() = nullptr;
};

using Got = std::vector<std::string>;

// Each function over the table, with and without a value filter and a value expression, the
// target left out and the tag filter with and without a prefix. A period of 1 ms is due at the
// subscribe, which then sends at once.
TEST_F(AggregateTest, FunctionsOverTheTable) {
    // The largest finite double: 16 digits would read back as infinity, so the writer takes 17.
    const std::string max = "1.7976931348623157e+308";
    const struct Case {
        const char *options;
        std::string want;  // "": nothing sent
    } cases[] = {
        {R"("tag_filter":"t")", R"({"count":4,"value":20})"},
        {R"("tag_filter":"t","function":"summ")", R"({"count":4,"value":20})"},
        {R"("tag_filter":"t","function":"avg")", R"({"count":4,"value":5})"},
        {R"("tag_filter":"t","function":"min")", R"({"count":4,"value":2})"},
        {R"("tag_filter":"t","function":"max")", R"({"count":4,"value":8})"},
        {R"("tag_filter":"t","function":"count")", R"({"count":4,"value":4})"},
        {R"("tag_filter":"t","function":"errors")", R"({"count":4,"value":0})"},
        {R"("tag_filter":"t","function":"median")", R"({"count":4,"value":0})"},
        // The value filter: n still counts the variables it rejects.
        {R"("tag_filter":"t","function":"avg","val_filter":"x > 5")", R"({"count":4,"value":3.5})"},
        {R"("tag_filter":"t","function":"count","val_filter":"x > 5")", R"({"count":4,"value":2})"},
        {R"("tag_filter":"t","function":"min","val_filter":"x > 100")",
         "{\"count\":4,\"value\":" + max + "}"},
        {R"("tag_filter":"t","function":"max","val_filter":"x > 100")",
         "{\"count\":4,\"value\":-" + max + "}"},
        // The value expression replaces the value, after the filter saw the original.
        {R"("tag_filter":"t","val_expr":"x * 10 + y")", R"({"count":4,"value":200})"},
        {R"("tag_filter":"t","val_filter":"x < 5","val_expr":"sqrt(x) / 3")",
         R"({"count":4,"value":1.138071187457698})"},
        {R"("tag_filter":"t","function":"max","val_expr":"-x")", R"({"count":4,"value":-2})"},
        // The target is neither counted nor aggregated.
        {R"("tag_filter":"t","var":"b.v4")", R"({"count":3,"value":12})"},
        {R"("tag_filter":"t","var":"nowhere")", R"({"count":4,"value":20})"},
        // Tag filters and the prefix, which applies only with a filter.
        {R"("tag_filter":"t && !even")", R"({"count":2,"value":12})"},
        {R"("tag_filter":"even || u")", R"({"count":3,"value":108})"},
        {R"("tag_filter":"t","prefix":"a.")", R"({"count":3,"value":12})"},
        {R"("tag_filter":"t","prefix":"b.o")", ""},
        {R"("prefix":"a.")", R"({"count":5,"value":120})"},
        {"", R"({"count":5,"value":120})"},
        {R"("tag_filter":"nothing")", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        const std::string options =
            std::string("{") + c.options + (*c.options ? "," : "") + "\"period\":1}";
        const Got &got = subscribe(options);
        EXPECT_EQ(c.want.empty() ? Got{} : Got{c.want}, got);
    }
}

// An errored variable under each unreliable mode: "count" takes no notice of the error.
TEST_F(AggregateTest, ErroredVariables) {
    set(index_of("b.v4"), 7, 3);
    const struct Case {
        const char *options;
        const char *want;
    } cases[] = {
        {R"("unrel":0)", R"({"count":4,"error":4005})"},
        {R"("unrel":4)", R"({"count":4,"error":4005})"},
        {R"("unrel":1)", R"({"count":4,"value":12})"},
        {R"("unrel":2)", R"({"count":4,"value":19})"},
        {R"("unrel":3)", R"({"count":4,"value":19})"},
        {R"("unrel":1,"function":"count")", R"({"count":4,"value":4})"},
        {R"("unrel":0,"function":"count")", R"({"count":4,"value":4})"},
        {R"("unrel":2,"function":"errors")", R"({"count":4,"value":1})"},
        {R"("unrel":2,"function":"errors","val_filter":"x < 7")", R"({"count":4,"value":0})"},
        {R"("unrel":0,"var":"b.v4")", R"({"count":3,"value":12})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(Got{c.want},
                  subscribe(std::string("{\"tag_filter\":\"t\",\"period\":1,") + c.options + "}"));
    }
}

// Texts that do not compile, the expression language's bounds included, refuse the subscription
// with 4004, and it holds nothing.
TEST_F(AggregateTest, TextsThatDoNotCompileCloseTheSubscription) {
    const std::string deep =
        std::string(EXPR_MAX_DEPTH + 1, '(') + "t" + std::string(EXPR_MAX_DEPTH + 1, ')');
    // Each macro calls the one before it ten times: the copies grow tenfold a level.
    std::string bomb = "$(m0, $1)";
    for (int i = 1; i <= 8; i++) {
        bomb += ", $(m" + std::to_string(i) + ", ";
        for (int k = 0; k < 10; k++) bomb += (k ? "+m" : "m") + std::to_string(i - 1) + "($1)";
        bomb += ")";
    }
    bomb += ", m8(x)";
    const struct Case {
        const char *key;
        std::string text;
    } cases[] = {
        {"tag_filter", "t &&"}, {"tag_filter", deep}, {"tag_filter", "f(t)"},
        {"val_filter", "x >"},  {"val_filter", deep}, {"val_filter", bomb},
        {"val_expr", "(x"},     {"val_expr", bomb},   {"val_expr", "nofunc(x)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text.substr(0, 40));
        const Got &got =
            subscribe(std::string("{\"period\":1,\"") + c.key + "\":" + q(c.text) + "}");
        EXPECT_EQ(Got{"close 4004"}, got);
        EXPECT_EQ(0, holders("a.v1"));
    }
    EXPECT_EQ(0, ns_rpc_subscription_count("aggregate"));
    // The builtins stay available under the bound.
    EXPECT_EQ(Got{R"({"count":4,"value":4})"},
              subscribe(R"({"period":1,"tag_filter":"t","val_expr":"fac(400) > 0"})"));
}

// A period gate on the layer's clock: nothing at the subscribe unless due, the first value at the
// first due pass, then a value only at a due pass after a change.
TEST_F(AggregateTest, PeriodGate) {
    // The random first phase lies inside the first hour; this seed does not make it 0.
    srand(1);
    const Got &got = subscribe(R"({"tag_filter":"t","period":3600000})");
    EXPECT_EQ(Got{}, got);
    EXPECT_EQ(0, holders("a.v1")) << "not selected before the first due pass";
    pass(0);
    EXPECT_EQ(Got{}, got);
    pass(kHour);
    EXPECT_EQ(Got{R"({"count":4,"value":20})"}, got);
    EXPECT_EQ(1, holders("a.v1"));
    // Due again an hour later, but nothing changed.
    pass(kHour);
    EXPECT_EQ(1u, got.size());
    // A change waits for the next due pass.
    set(index_of("a.v1"), 12);
    pass(0);
    EXPECT_EQ(1u, got.size());
    pass(kHour);
    EXPECT_EQ((Got{R"({"count":4,"value":20})", R"({"count":4,"value":30})"}), got);
    // A change of a variable it does not list sends nothing.
    set(index_of("b.other"), 1);
    pass(kHour);
    EXPECT_EQ(2u, got.size());
    // "period" 0 without a schedule is 1000 ms.
    const Got &zero = subscribe(R"({"tag_filter":"t","period":0})");
    pass(1000);
    set(index_of("a.v2"), 5);
    pass(1000);
    EXPECT_EQ(R"({"count":4,"value":31})", zero.empty() ? "" : zero.back());
}

// A cron gate on the corrected wall clock: the first check only finds the next occurrence.
TEST_F(AggregateTest, CronGate) {
    test::TempDir cwd_dir;
    test::WorkingDir cwd(cwd_dir.path());
    const Got &got = subscribe(R"({"tag_filter":"t","cron":"0 0 * * * *","period":1})");
    EXPECT_EQ(Got{}, got) << "a schedule is never due at its first check";
    pass(1000);
    EXPECT_EQ(Got{}, got) << "the period does not count beside a schedule";
    time_correct(kHour + 1000);
    pass(0);
    EXPECT_EQ(Got{R"({"count":4,"value":20})"}, got);
    set(index_of("a.v1"), 3);
    pass(1000);
    EXPECT_EQ(1u, got.size());
    time_correct(kHour);
    pass(0);
    EXPECT_EQ((Got{R"({"count":4,"value":20})", R"({"count":4,"value":21})"}), got);
    // A schedule that does not parse is never due.
    const Got &bad = subscribe(R"({"tag_filter":"t","cron":"0 0 * *"})");
    time_correct(2 * kHour);
    pass(0);
    EXPECT_EQ(Got{}, bad);
    time_reset_correction();
}

// A reload keeps the subscription open; its next due pass lists the new table's variables, with
// the target found again by name, and lets go of nothing it does not hold.
TEST_F(AggregateTest, ReloadDuringASubscription) {
    const Got &got = subscribe(R"({"tag_filter":"t","var":"b.v4","period":1000})");
    pass(1000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(R"({"count":3,"value":12})", got.back());
    EXPECT_EQ(1, holders("a.v1"));
    EXPECT_EQ(0, holders("b.v4"));
    const size_t before = got.size();

    // The new table puts two tagged variables in front: every index moves.
    std::vector<cells> vars = {var("c.new", -1, 5, {{"tags", q("t")}}),
                               var("c.more", -1, 6, {{"tags", q("t")}})};
    vars.insert(vars.end(), kVars.begin(), kVars.end());
    write_vars(data_->file(""), {}, vars, "sig2");
    drv_load_vars();
    ASSERT_EQ(7, drv_vars_count);
    EXPECT_EQ(1, ns_rpc_subscription_count("aggregate"));
    EXPECT_EQ(0, holders("a.v1")) << "selected again only when due";
    set(index_of("c.new"), 1000);
    pass(1000);
    ASSERT_EQ(before + 1, got.size());
    // The carried values 2, 4 and 6, the new 1000 and a new variable without a value; b.v4 is
    // left out.
    EXPECT_EQ(R"({"count":5,"value":1012})", got.back());
    EXPECT_EQ(1, holders("c.new"));
    EXPECT_EQ(1, holders("a.v1"));
    EXPECT_EQ(0, holders("b.v4"));
    EXPECT_EQ(0, holders("b.other"));

    // A load that fails leaves an empty table, and the good one after it is selected again.
    write_vars_text(data_->file(""), "not json");
    drv_load_vars();
    ASSERT_EQ(0, drv_vars_count);
    pass(1000);
    EXPECT_EQ(before + 1, got.size());
    write_vars(data_->file(""), {}, kVars, "sig3");
    drv_load_vars();
    set(index_of("a.v3"), 60);
    pass(1000);
    ASSERT_EQ(before + 2, got.size());
    EXPECT_EQ(R"({"count":3,"value":66})", got.back());
    EXPECT_EQ(1, holders("a.v3"));
}

// The subscription's end lets go of its variables: a new subscribe of the same id replaces the
// record, an unsubscribe and the link's end free it.
TEST_F(AggregateTest, HoldsEndWithTheSubscription) {
    subscribe(R"({"tag_filter":"t","period":1})");
    ASSERT_EQ(1, holders("a.v1"));
    ns_rpc_subscribe(rpc_, "aggregate", ids_.back().c_str(), R"({"tag_filter":"even","period":1})",
                     0, on_remote, &logs_.back());
    sync();
    EXPECT_EQ(1, holders("a.v1"));
    EXPECT_EQ(0, holders("a.v2"));
    ns_rpc_unsubscribe(rpc_, "aggregate", ids_.back().c_str(), nullptr, 0, nullptr, nullptr);
    sync();
    EXPECT_EQ(0, holders("a.v1"));
    subscribe(R"({"tag_filter":"t","period":1})");
    EXPECT_EQ(1, holders("a.v2"));
    ns_rpc_close(rpc_);
    ASSERT_TRUE(rpctest::poll_until([] { return holders("a.v2") == 0; }));
}

// The tag filter's selection on its own: index order, the -1 after the last index, and a prefix
// only beside a filter.
TEST_F(AggregateTest, TagFilterSelection) {
    const struct Case {
        const char *filter;
        const char *prefix;
        std::vector<int32_t> want;
    } cases[] = {
        {nullptr, nullptr, {0, 1, 2, 3, 4}},
        {nullptr, "b.", {0, 1, 2, 3, 4}},
        {"t", nullptr, {0, 1, 2, 3, -1}},
        {"t", "b.", {3, -1}},
        {"even && t", "", {0, 2, -1}},
        {"!t", nullptr, {4, -1}},
        {"nothing", nullptr, {}},
        {"((", nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.filter ? c.filter : "(none)") + " " +
                     (c.prefix ? c.prefix : "(none)"));
        int32_t count = -1;
        int32_t *list = var_tag_filter(c.filter, &count, c.prefix);
        ASSERT_NE(nullptr, list);
        const size_t n = c.want.empty() || c.want.back() != -1 ? c.want.size() : c.want.size() - 1;
        EXPECT_EQ(int32_t(n), count);
        EXPECT_EQ(c.want, std::vector<int32_t>(list, list + c.want.size()));
        free(list);
    }
}

}  // namespace
