// The executable under load as an installation runs it: browsers on the WebSocket API, each
// logged in and subscribed to its variables and to "alarms", while the core stand-in
// (tests/support/sibling.py) pushes changes. A short run: what is checked is that every change
// reaches every subscriber in order; the figures belong to bench/load_bench.cpp.
#include <gtest/gtest.h>

#include <string>

#include "installation.h"
#include "load_run.h"
#include "sibling.h"

namespace {

TEST(Load, EveryChangeReachesEverySubscriberInOrder) {
    test::Installation inst(SERVER_EXE, DEMO_DIR);
    ASSERT_TRUE(inst.ready());
    const test::LoadPlan plan{
        .browsers = 50, .table = 500, .stride = 10, .rate = 2000, .seconds = 3};
    test::lay_out_load(inst, plan.table);
    test::Sibling core({"--listen", inst.socket("core")});
    ASSERT_TRUE(core.ready());
    ASSERT_TRUE(inst.start()) << inst.server()->output();

    const test::LoadResult r = test::load_run(inst, inst.socket("core"), plan);
    EXPECT_TRUE(r.faults.empty()) << r.faults.front();
    EXPECT_EQ(int64_t(plan.rate) * plan.seconds, r.published);
    // Browser k watches from 10 k on, 100 variables: every variable has ten subscribers.
    EXPECT_EQ(r.published * (test::kWatched / plan.stride), r.expected);
    EXPECT_EQ(r.expected, r.delivered);
    EXPECT_EQ(0, r.lost);
    EXPECT_EQ(0, inst.stop()) << inst.output_tail();
}

}  // namespace
