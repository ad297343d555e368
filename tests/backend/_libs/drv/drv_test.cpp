/*
 * Exercises the driver's variable table through its public write, push, lookup, gate, row-reading
 * and logging entry points, checking the table, change queue and hooks after each call. Each test
 * first builds a variable set with `named_vars` or `vars_file` and passes it to the fixture's
 * `start`; writes before that have no table to land in. Hooks are global function pointers set
 * from captureless lambdas, so the lambdas reach their results through static locals. Loops that
 * restart the table call `drv_ex_stop` before the next `start`.
 */
#include "drv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drv_fixture.h"
#include "log_lines.h"
#include "logger.h"
#include "ns_rpc.h"
#include "service.h"
#include "testutil.h"
#include "time_.h"

namespace {

using drvtest::DrvFixture;
using drvtest::named_vars;
using drvtest::vars_file;

// NaN never compares equal to itself, so the cases below expect every NaN write to count as a
// change.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty subclass gives `TEST_F` its own suite name while reusing the fixture's `start` and
// teardown.
class DrvTable : public DrvFixture {};

// ---- The change rule ----

TEST_F(DrvTable, ChangeRuleFollowsTheRounding) {
    // One write: its value, its error code, and 1 if the write should be accepted or 0 if it
    // should be dropped.
    struct Write {
        double value;
        int16_t error;
        int want;
    };
    // `round` is the digit count placed in the variable's round column.
    struct Case {
        const char *name;
        int round;
        std::vector<Write> writes;
    };
    // With round 2, 1.004 rounds to 1.00 like the stored 1.001 and is dropped, while 1.006 gives
    // 1.01 and is kept. With round 0, 0.5 goes to 1 while 0.4 and 0.0 both give 0. An extra 4e-16
    // vanishes at 15 digits but not at 16. Rounds 24 and 31 compare the exact values. An error
    // change alone is accepted.
    const Case cases[] = {
        {"first write of zero", 2, {{0, 0, 1}, {0, 0, 0}}},
        {"round 2 thousandths", 2, {{1.001, 0, 1}, {1.004, 0, 0}, {1.006, 0, 1}}},
        {"round 2 about 20", 2, {{20.0, 0, 1}, {20.004, 0, 0}, {20.006, 0, 1}}},
        {"round 2 about 21.567", 2, {{21.567, 0, 1}, {21.574, 0, 0}, {21.576, 0, 1}}},
        {"round 2 negative", 2, {{-2.221, 0, 1}, {-2.224, 0, 0}, {-2.236, 0, 1}}},
        {"round 0 half away from zero", 0, {{0.4, 0, 1}, {0.0, 0, 0}, {0.5, 0, 1}}},
        {"round 15 at 10^15", 15, {{0.1, 0, 1}, {0.1 + 4e-16, 0, 0}}},
        {"round 16 at 10^16", 16, {{0.1, 0, 1}, {0.1 + 4e-16, 0, 1}}},
        {"exact", 24, {{1.0, 0, 1}, {1.0, 0, 0}, {1.0000000001, 0, 1}}},
        {"exact by 31", 31, {{21.567, 0, 1}, {21.5671, 0, 1}}},
        {"error is a change", 24, {{5, 0, 1}, {5, 7, 1}, {5, 7, 0}, {5, 0, 1}}},
        {"NaN always", 2, {{kNaN, 0, 1}, {kNaN, 0, 1}, {1, 0, 1}, {1, 0, 0}}},
    };
    // A fresh start per case means each case's first write meets a variable with no value yet and
    // is always accepted.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(named_vars({{"v", c.round}}));
        // Confirms the round column reached the variable before any comparison depends on it.
        ASSERT_EQ(c.round, drv_var_round(&drv_vars[0]));
        // Time grows on every write, yet the expectations turn only on value and error.
        int64_t t = 1000;
        for (const auto &w : c.writes) {
            SCOPED_TRACE(w.value);
            EXPECT_EQ(w.want, drv_change_value_error(0, t++, w.value, w.error));
        }
        drv_ex_stop();
    }
}

// A write with time 0 is stamped from the clock, so the stored time must lie between readings
// taken just before and just after it.
TEST_F(DrvTable, AcceptedWritesStoreValueTimeAndError) {
    start(named_vars({{"a", 24}, {"b", 24}}));
    const int64_t before = static_cast<int64_t>(time_ms());
    ASSERT_EQ(1, drv_change_value(0, 0, 1.5));
    const int64_t after = static_cast<int64_t>(time_ms());
    EXPECT_GE(drv_var_time(&drv_vars[0]), before);
    EXPECT_LE(drv_var_time(&drv_vars[0]), after);
    EXPECT_EQ(1.5, drv_vars[0].value);

    struct TimeCase {
        int64_t in, stored;
    };
    // Stored times keep 48 signed bits: -5000 and 2^47-1 come back unchanged, while 2^48+77 loses
    // its high bit and reads back as 77.
    const TimeCase times[] = {
        {1700000000123, 1700000000123},
        {-5000, -5000},
        {(int64_t{1} << 47) - 1, (int64_t{1} << 47) - 1},
        {(int64_t{1} << 48) + 77, 77},  // cut to 48 bits
    };
    // Each write uses a new value, so every one is accepted and its time is stored.
    double value = 10;
    for (const auto &c : times) {
        SCOPED_TRACE(c.in);
        ASSERT_EQ(1, drv_change_value(1, c.in, value++));
        EXPECT_EQ(c.stored, drv_var_time(&drv_vars[1]));
    }
    // A dropped write keeps the old time stamp.
    const int64_t kept = drv_var_time(&drv_vars[1]);
    // `value - 1` is the value last written, so the write is dropped.
    EXPECT_EQ(0, drv_change_value(1, 999, value - 1));
    EXPECT_EQ(kept, drv_var_time(&drv_vars[1]));
}

// Writing error 0 to a variable that has never had a value stores `DRV_ERROR_WAIT_DATA` and leaves
// the has-value flag clear. A nonzero error is stored as given, an error write keeps an existing
// value, and error 0 after a value clears the error.
TEST_F(DrvTable, ErrorWithoutValueWaitsForData) {
    start(named_vars({{"a", 24}}));
    EXPECT_EQ(1, drv_change_error(0, 100, 0));
    EXPECT_EQ(DRV_ERROR_WAIT_DATA, drv_vars[0].error);
    EXPECT_EQ(0, drv_vars[0].flags & DRV_VAR_HAS_VALUE);
    EXPECT_EQ(1, drv_change_error(0, 101, 17));
    EXPECT_EQ(17, drv_vars[0].error);
    EXPECT_EQ(1, drv_change_value(0, 102, 3));
    EXPECT_EQ(1, drv_change_error(0, 103, 17));
    EXPECT_EQ(3, drv_vars[0].value);  // the value stays
    EXPECT_EQ(1, drv_change_error(0, 104, 0));
    EXPECT_EQ(0, drv_vars[0].error);
}

// With one variable, index 1 is already past the end. Each write entry returns 0 for these
// indices, queues nothing and leaves variable 0's time at 0.
TEST_F(DrvTable, WritesOutsideTheTableChangeNothing) {
    start(named_vars({{"a", 24}}));
    for (int32_t i : {-1, 1, 1000}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0, drv_change_value(i, 0, 1));
        EXPECT_EQ(0, drv_change_error(i, 0, 1));
        EXPECT_EQ(0, drv_change_value_error(i, 0, 1, 1));
        EXPECT_EQ(0, drv_change_payload(i, "{}", 0));
        EXPECT_EQ(0, drv_change_value_and_push(i, 0, 1));
    }
    EXPECT_EQ(0, drv_internal::changes.count);
    EXPECT_EQ(0, drv_var_time(&drv_vars[0]));
}

// ---- Payloads ----

TEST_F(DrvTable, PayloadChangeResetsTheTimeStamp) {
    // Setting or changing the payload zeroes the time stamp, so the next write of an unchanged
    // value is still accepted.
    start(named_vars({{"a", 2}}));
    ASSERT_EQ(1, drv_change_value(0, 100, 5));
    // The same text keeps the time; a different one clears it, so an equal value is a change.
    EXPECT_EQ(1, drv_change_payload(0, "{\"us\":1}", 0));
    EXPECT_EQ(0, drv_var_time(&drv_vars[0]));
    ASSERT_EQ(1, drv_change_value(0, 200, 5));
    // A length of 8 keeps only the `{"us":1}` prefix. That matches the stored text, so the time is
    // kept, yet the call still returns 1. A length of 0 takes the whole string.
    EXPECT_EQ(1, drv_change_payload(0, "{\"us\":1}xyz", 8));  // length cuts the text
    EXPECT_EQ(200, drv_var_time(&drv_vars[0]));
    EXPECT_STREQ("{\"us\":1}", drv_vars[0].payload);
    EXPECT_EQ(8, drv_vars[0].payload_len);
    // Same value and same payload: dropped.
    EXPECT_EQ(0, drv_change_value(0, 300, 5));

    struct Case {
        const char *text;
        int32_t len;
        bool resets;
        const char *stored;
    };
    // `resets` is true only when the new text differs from the one stored by the previous case. A
    // second null, or a repeat of the same text, keeps the time.
    const Case cases[] = {
        {"{\"us\":2}", 0, true, "{\"us\":2}"},    // same length, other bytes
        {"{\"us\":22}", 0, true, "{\"us\":22}"},  // other length
        {"{\"us\":22}", 0, false, "{\"us\":22}"},
        {nullptr, 0, true, nullptr},  // removed
        {nullptr, 0, false, nullptr},
        {"[]", 0, true, "[]"},
    };
    int64_t t = 400;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        // Value `t` is new on each pass, so the write is accepted and stamps time `t` before the
        // payload call.
        ASSERT_EQ(1, drv_change_value(0, t, static_cast<double>(t)));
        EXPECT_EQ(1, drv_change_payload(0, c.text, c.len));
        EXPECT_EQ(c.resets ? 0 : t, drv_var_time(&drv_vars[0]));
        EXPECT_EQ(test::text_or_null(c.stored), test::text_or_null(drv_vars[0].payload));
        t++;
    }
}

// ---- The change queue ----

TEST_F(DrvTable, PushQueuesEachAcceptedChangeOnce) {
    // `stat_changes` is global, so the count is taken relative to its value at the start.
    start(named_vars({{"a", 24}, {"b", 24}}));
    const uint64_t pushed_before = stat_changes;
    std::vector<int32_t> pushed;
    // The hook is a captureless lambda, so it reaches the local vector through this static
    // pointer.
    static std::vector<int32_t> *seen;
    seen = &pushed;
    drv_on_var_pushed = [](int32_t i) { seen->push_back(i); };

    ASSERT_EQ(1, drv_change_payload(1, "{\"us\":1}", 0));
    ASSERT_EQ(1, drv_change_value_error(1, 500, 2.5, 9));
    // This queues variable 1 once with its current value, error and payload. The second push has
    // no new change and adds nothing.
    drv_push_change(1);
    drv_push_change(1);  // nothing new
    ASSERT_EQ(1, drv_change_value_and_push(0, 600, 1));
    // A dropped write returns 0 and queues nothing, and the push hook is not called.
    EXPECT_EQ(0, drv_change_value_and_push(0, 700, 1));  // dropped: nothing to push
    EXPECT_EQ(1, drv_change_error_and_push(0, 800, 3));

    // Three entries in push order: variable 1 at 500, variable 0 at 600, and variable 0 at 800
    // with error 3 and the value still 1.
    ASSERT_EQ(3, drv_internal::changes.count);
    const drv_change *q = queued();
    EXPECT_EQ(1, q[0].index);
    EXPECT_EQ(500, q[0].time);
    EXPECT_EQ(9, q[0].error);
    EXPECT_EQ(2.5, q[0].value);
    EXPECT_STREQ("{\"us\":1}", q[0].payload);
    EXPECT_NE(drv_vars[1].payload, q[0].payload);  // a copy of its own
    EXPECT_EQ(0, q[1].index);
    EXPECT_EQ(nullptr, q[1].payload);
    EXPECT_EQ(3, q[2].error);
    EXPECT_EQ(1, q[2].value);
    EXPECT_EQ((std::vector<int32_t>{1, 0, 0}), pushed);
    EXPECT_EQ(3u, stat_changes - pushed_before);

    // The periodic pass sends and empties the queue and keeps its memory.
    const int32_t capacity = drv_internal::changes.capacity;
    // The routine sends and empties the queue but keeps its capacity. A second pass on an empty
    // queue keeps the count at 0.
    drv_ex_routine();
    EXPECT_EQ(0, drv_internal::changes.count);
    EXPECT_EQ(capacity, drv_internal::changes.capacity);
    drv_ex_routine();
    EXPECT_EQ(0, drv_internal::changes.count);
}

// Error 0 on a variable without a value becomes `DRV_ERROR_WAIT_DATA`, so variables 0 and 2 each
// queue one entry.
TEST_F(DrvTable, ErrorToAllVarsPushesEveryVariable) {
    start(named_vars({{"a", 24}, {"b", 24}, {"c", 24}}));
    ASSERT_EQ(1, drv_change_value(1, 100, 1));
    drv_push_error_to_all_vars(0);
    // b has a value and error 0 already, so for b the write is no change and nothing is queued.
    ASSERT_EQ(2, drv_internal::changes.count);
    const drv_change *q = queued();
    EXPECT_EQ(0, q[0].index);
    EXPECT_EQ(DRV_ERROR_WAIT_DATA, q[0].error);
    EXPECT_EQ(2, q[1].index);
    EXPECT_EQ(DRV_ERROR_WAIT_DATA, q[1].error);
}

// The before hook receives the incoming time, value and error while the old value is still stored.
// The after hook runs once the new value is in place.
TEST_F(DrvTable, HooksSurroundTheStore) {
    start(named_vars({{"a", 24}}));
    static std::vector<std::string> log;
    log.clear();
    drv_on_before_var_changed = [](int32_t i, int64_t t, double v, int16_t e) {
        log.push_back("before " + std::to_string(i) + " " + std::to_string(t) + " " +
                      std::to_string(static_cast<int>(v)) + " " + std::to_string(e) + " stored " +
                      std::to_string(static_cast<int>(drv_vars[i].value)));
    };
    drv_on_after_var_changed = [](int32_t i, int64_t, double, int16_t) {
        log.push_back("after stored " + std::to_string(static_cast<int>(drv_vars[i].value)));
    };
    // A compare hook that refuses everything but a change of error.
    drv_on_compare = [](int32_t i, double, int16_t e) { return e != drv_vars[i].error ? 1 : 0; };
    // The compare hook is bypassed on the first write because there is nothing stored to compare
    // against.
    ASSERT_EQ(1, drv_change_value(0, 10, 4));  // first write: no comparison
    // The error stays 0, so the hook returns 0. The write is dropped, and neither the before hook
    // nor the after hook runs.
    EXPECT_EQ(0, drv_change_value(0, 11, 5));
    EXPECT_EQ(1, drv_change_value_error(0, 12, 6, 2));
    EXPECT_EQ((std::vector<std::string>{"before 0 10 4 0 stored 0", "after stored 4",
                                        "before 0 12 6 2 stored 4", "after stored 6"}),
              log);
}

// ---- Lookups ----

TEST_F(DrvTable, LookupsByName) {
    // "a" appears at rows 0 and 2, and lookup returns 2, the later one. An empty or null name
    // finds nothing and gives -1 and a null pointer.
    start(vars_file("[\"name\"]", {"[\"a\"]", "[\"b\"]", "[\"a\"]", "[\"_c\"]"}));
    struct Case {
        const char *name;
        int32_t want;
    };
    const Case cases[] = {{"a", 2}, {"b", 1}, {"_c", 3}, {"c", -1}, {"", -1}, {nullptr, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(test::text_or_null(c.name));
        EXPECT_EQ(c.want, drv_index_by_name(c.name));
        EXPECT_EQ(c.want < 0 ? nullptr : &drv_vars[c.want], drv_var_by_name(c.name));
    }
}

// ---- The time gate ----

TEST_F(DrvTable, TimeGateRunsOnThePassClock) {
    // `ns_clock_offset` shifts `ns_clock`, and the routine copies one reading into
    // `drv_internal::clk`.
    start(named_vars({{"a", 24}}));
    // The pass reads the clock once; every gate of the pass sees that reading.
    ns_clock_offset = 5000;
    const int64_t before = ns_clock();
    drv_ex_routine();
    EXPECT_GE(drv_internal::clk, before);
    EXPECT_LE(drv_internal::clk, ns_clock());

    uint64_t never = 0, aligned = 0, plain = 0;
    struct Step {
        int64_t clk;
        int aligned_due, plain_due;
    };
    // The period is 1000. Both gates are due at 1000000, 1001000 and 1002000, not at 1000300 or
    // 1001999, and again after the jump to 1004500.
    const Step steps[] = {{1000000, 1, 1}, {1000300, 0, 0}, {1001000, 1, 1},
                          {1001999, 0, 0}, {1002000, 1, 1}, {1004500, 1, 1}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.clk);
        drv_internal::clk = s.clk;
        // A zero period is never due and never touches its counter.
        EXPECT_EQ(0, drv_is_time(0, nullptr, &never));
        EXPECT_EQ(s.aligned_due, drv_is_time(1000, nullptr, &aligned));
        EXPECT_EQ(s.plain_due, drv_is_time_ex(1000, nullptr, &plain, 0));
    }
    EXPECT_EQ(0u, never);
    // The plain gate catches up after the stall; the aligned one went on to the next multiple.
    EXPECT_EQ(1, drv_is_time_ex(1000, nullptr, &plain, 0));
    EXPECT_EQ(0, drv_is_time(1000, nullptr, &aligned));
}

// ---- Row getters ----

TEST_F(DrvTable, RowGettersReadCellsByColumn) {
    static std::vector<std::string> got;
    got.clear();
    // Called once per row of the vars file.
    drv_on_upload_var = [](int32_t, json_token *row) {
        // One statement per read: the reader maps columns by the order of the calls.
        const int64_t i = drv_get_param_int(row, "i", -1);
        const uint64_t u = drv_get_param_uint(row, "u", 7);
        const double d = drv_get_param_dbl(row, "d", 0.25);
        const char *str = drv_get_param_str(row, "s", "def");
        std::string s = std::to_string(i) + " " + std::to_string(u) + " " + std::to_string(d) +
                        " " + test::text_or_null(str) + " ";
        json_token *j = drv_get_param_json(row, "j");
        int32_t len = 0;
        char *text = json_stringify(j, &len);
        s += test::text_or_null(text);
        free(text);
        got.push_back(s);
    };
    start(vars_file("[\"name\",\"i\",\"u\",\"d\",\"s\",\"j\"]",
                    {
                        "[\"a\",5,6,1.5,\"x\",{\"k\":1}]",
                        "[\"b\",true,null,\"2,5\",7,[1]]",
                        "[\"c\",{},{},{},{},{}]",
                        "[\"d\",\"-12abc\",\"x\",false,null,null]",
                        "[\"e\"]",
                    }));
    // Cells are converted where possible: `true` reads as 1, null as unsigned 0, "2,5" as 2.5, the
    // number 7 as the text "7", "-12abc" as -12 and `false` as 0.0. Objects, unconvertible text
    // and missing cells give the defaults. A null json cell stringifies as `null`, while a missing
    // one gives a null pointer.
    EXPECT_EQ((std::vector<std::string>{
                  "5 6 1.500000 x {\"k\":1}",
                  "1 0 2.500000 7 [1]",
                  "-1 7 0.250000 def <null>",
                  "-12 7 0.000000 <null> null",
                  "-1 7 0.250000 def <null>",
              }),
              got);
    // A row that is not one of the file's rows gives the defaults.
    json_token *other = json_safe("[1,2]", -1);
    EXPECT_EQ(-3, drv_get_param_int(other + 1, "i", -3));
    EXPECT_STREQ("z", drv_get_param_str(other + 1, "s", "z"));
    json_free(other);

    // The columns of the first row, framework's first, with their defaults.
    ASSERT_EQ(8, var_params.count);
    const auto *p = reinterpret_cast<const drv_var_param *>(var_params.data);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"name", "<null>"}, {"readonly", "0"}, {"round", "24"}, {"i", "-1"},
        {"u", "7"},         {"d", "0.25"},     {"s", "def"},    {"j", "<null>"}};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(want[i].first, p[i].name);
        EXPECT_EQ(want[i].second, test::text_or_null(p[i].def));
    }
}

// ---- Log ----

// The process logger installed as service_logger, its lines kept in memory.
class ServiceLog {
   public:
    // Routes `service_logger` into the in-memory lines held by `lines_`.
    ServiceLog() { service_logger = lines_.handle(); }
    // Clears both logger pointers so later tests do not write into these lines after they are
    // destroyed.
    ~ServiceLog() { drv_logger = service_logger = nullptr; }
    // Copying is deleted because each copy's destructor would clear the global logger pointers.
    ServiceLog(const ServiceLog &) = delete;
    ServiceLog &operator=(const ServiceLog &) = delete;
    logger_handle *handle() const { return lines_.handle(); }
    std::string text() const { return lines_.text(); }
    const std::vector<std::string> &raw_lines() const { return lines_.raw_lines(); }

   private:
    test::LogLines lines_;
};

TEST_F(DrvTable, VariableLogLinesOnlyWhenSwitchedOn) {
    ServiceLog log;
    start(named_vars({{"a", 24}}));
    // `start` copies `service_logger` into `drv_logger`.
    EXPECT_EQ(log.handle(), drv_logger);
    drv_change_value(0, 1, 1.25);  // not switched on
    drv_param_log_var = 1;
    drv_change_value(0, 2, 2.5);
    drv_change_value(0, 3, 2.5);  // dropped: no line
    drv_change_error(0, 4, DRV_ERROR_READONLY);
    drv_change_value_error(0, 5, 3, 0);
    drv_change_payload(0, "{}", 0);
    // Each kind of write has its own line form: a value, an error with its code and name, a value
    // with ", ok", and a payload as PLD plus its byte count (`{}` is 2B).
    const std::string text = log.text();
    EXPECT_EQ(std::string::npos, text.find("a = 1.25"));
    EXPECT_NE(std::string::npos, text.find(" VAR [---------] a = 2.5\r\n"));
    // Only one line contains "a = 2.5", because the repeat write was dropped.
    EXPECT_EQ(text.find("a = 2.5"), text.rfind("a = 2.5"));
    EXPECT_NE(std::string::npos, text.find(" VAR [---------] a = [4002] DRV_ERROR_READONLY\r\n"));
    EXPECT_NE(std::string::npos, text.find(" VAR [---------] a = 3, ok\r\n"));
    EXPECT_NE(std::string::npos, text.find(" VAR [---------] a = PLD 2B\r\n"));

    // An empty or missing format is a bare line end, without the stamp of a line.
    const char *empty = "";
    const char *none = nullptr;
    const size_t before = log.raw_lines().size();
    // An empty or null format writes a bare "\r\n" as a line of its own.
    drv_log_var(empty);
    drv_log_var(none);
    ASSERT_EQ(before + 2, log.raw_lines().size());
    EXPECT_EQ("\r\n", log.raw_lines()[before]);
    EXPECT_EQ("\r\n", log.raw_lines()[before + 1]);
}

// The framework's own lines go through the application log hook, which start points at the
// framework's sink only when they are switched on, and clears otherwise.
TEST_F(DrvTable, FrameworkLinesGoThroughTheApplicationLog) {
    ServiceLog log;
    // A non-null dummy shows that `start` clears the hook when framework logging is off.
    ns_rpc_on_log_app = [](ns_rpc_connection *, const char *) {};
    start(named_vars({{"a", 24}}));
    EXPECT_EQ(nullptr, ns_rpc_on_log_app);
    // The table is stopped before the second `start`.
    drv_ex_stop();
    drv_param_log_drv = 1;
    start(named_vars({{"a", 24}, {"b", 24}}));
    EXPECT_EQ(cb_ns_rpc_log_app, ns_rpc_on_log_app);
    const std::string text = log.text();
    // Only the second start, made with framework logging on, writes an upload line.
    EXPECT_NE(std::string::npos, text.find(" DRV [---------] upload 2 vars\r\n"));
    EXPECT_EQ(std::string::npos, text.find("upload 1 vars"));
}

}  // namespace
