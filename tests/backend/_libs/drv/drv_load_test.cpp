/*
 * Drives the framework's vars-file loading through the fixture, which writes the file, starts the
 * framework and loads it, or rewrites and reloads it. Each load rebuilds the variable table from
 * the rows. Values, times, errors and payloads are carried over by name, while flags, queued
 * changes and host data blocks start afresh. The hook tests record the order in which callbacks
 * fire across start, reload and stop. The values-store tests restart the framework against a kvdb
 * file. The holder and file-watch tests depend on drv_ex_routine passes, with the clock moved
 * forward through ns_clock_offset.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drv.h"
#include "drv_fixture.h"
#include "hton.h"
#include "kvdb.h"
#include "testutil.h"

namespace {

using drvtest::DrvFixture;
using drvtest::named_vars;
using drvtest::vars_file;

// The hooks are lambdas without captures, so they record into a static list.
class DrvLoad : public DrvFixture {
   protected:
    // Everything the hooks saw, in order.
    static std::vector<std::string> events;

    // The list is static and outlives a test, so it is cleared before the hooks are installed.
    static void record_all_hooks() {
        events.clear();
        drv_on_init = [] { events.push_back("init"); };
        drv_on_ready = [] { events.push_back("ready"); };
        drv_on_start = [] { events.push_back("start"); };
        drv_on_exit = [] { events.push_back("exit"); };
        drv_on_free = [] { events.push_back("free"); };
        drv_on_before_unload = [] { events.push_back("before_unload"); };
        drv_on_after_upload = [] { events.push_back("after_upload"); };
        drv_on_unload_var = [](int32_t i) { events.push_back("unload_var " + std::to_string(i)); };
        drv_on_unload_node = [](int32_t i) {
            events.push_back("unload_node " + std::to_string(i));
        };
        // Reads the node row's name column; the hook sees the raw JSON row.
        drv_on_upload_node = [](int32_t i, json_token *row) {
            events.push_back("upload_node " + std::to_string(i) + " " +
                             test::text_or_null(drv_get_param_str(row, "name", nullptr)));
        };
        // Reads the name from drv_vars, which shows the name is already set when the hook runs.
        drv_on_upload_var = [](int32_t i, json_token *) {
            events.push_back("upload_var " + std::to_string(i) + " " + drv_vars[i].name);
        };
    }
};
std::vector<std::string> DrvLoad::events;

// Two node rows, each with the single name column that vars_file declares for nodes.
const std::string kNodes = "[[\"n0\"],[\"n1\"]]";

// Row rules as the want table shows them. A true or any nonzero readonly sets the flag, so 3 gives
// 1. A rounding of 40 comes back as 8 while 31 is kept. A missing or non-number rounding gives 24,
// and null gives 0. A missing or non-string name becomes _noname_ plus the row number, while a
// given name such as _x is kept.
TEST_F(DrvLoad, RowsGiveNamesReadonlyAndRounding) {
    start(vars_file("[\"name\",\"readonly\",\"round\"]", {
                                                             "[\"a\",0,2]",
                                                             "[\"b\",true,40]",
                                                             "[\"c\",1,{}]",
                                                             "[\"d\",0,null]",
                                                             "[\"e\"]",
                                                             "[null,3,5]",
                                                             "[\"_x\",0,24]",
                                                             "[{},0,31]",
                                                         }));
    struct Want {
        const char *name;
        int readonly, round;
    };
    const Want want[] = {{"a", 0, 2},  {"b", 1, 8},         {"c", 1, 24},  {"d", 0, 0},
                         {"e", 0, 24}, {"_noname_5", 1, 5}, {"_x", 0, 24}, {"_noname_7", 0, 31}};
    ASSERT_EQ(8, drv_vars_count);
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(want[i].name, drv_vars[i].name);
        EXPECT_EQ(want[i].readonly, drv_vars[i].flags & DRV_VAR_READONLY);
        EXPECT_EQ(want[i].round, drv_var_round(&drv_vars[i]));
        EXPECT_EQ(i, drv_index_by_name(want[i].name));
    }
    EXPECT_STREQ("sig1", drv_signature);
    ASSERT_NE(nullptr, drv_rows_vars);
    EXPECT_EQ(8, drv_rows_vars->size);
    EXPECT_EQ(3, drv_keys_vars->size);
    // Reloading frees the owned names and the old file.
    reload(named_vars({{"_x", 2}}));
    // _x was at row 6 and is now found at 0, so the lookup was rebuilt from the new rows.
    EXPECT_EQ(0, drv_index_by_name("_x"));
}

// After the reload, a moves from index 0 to 2 with its value, time and payload. c moves to 0 with
// value 3 and error 7. The new x starts empty, b is gone, and drv_sn advances by one.
TEST_F(DrvLoad, ReloadCarriesStateByName) {
    start(named_vars({{"a", 2}, {"b", 24}, {"c", 24}}));
    drv_change_payload(0, "{\"p\":1}", 0);
    ASSERT_EQ(1, drv_change_value(0, 100, 1.5));
    ASSERT_EQ(1, drv_change_error(1, 200, 5));
    ASSERT_EQ(1, drv_change_value_error(2, 300, 3, 7));
    const uint32_t sn = drv_sn;

    reload(named_vars({{"c", 24}, {"x", 24}, {"a", 2}}, "sig2"));
    EXPECT_EQ(sn + 1, drv_sn);
    EXPECT_STREQ("sig2", drv_signature);
    ASSERT_EQ(3, drv_vars_count);
    EXPECT_EQ(-1, drv_index_by_name("b"));
    const drv_var *a = drv_var_by_name("a");
    ASSERT_EQ(&drv_vars[2], a);
    EXPECT_EQ(1.5, a->value);
    EXPECT_EQ(100, drv_var_time(a));
    EXPECT_STREQ("{\"p\":1}", a->payload);
    EXPECT_EQ(7, a->payload_len);
    EXPECT_EQ(0, a->flags & DRV_VAR_HAS_VALUE);  // flags are the new table's own
    EXPECT_EQ(3, drv_vars[0].value);
    EXPECT_EQ(7, drv_vars[0].error);
    EXPECT_EQ(300, drv_var_time(&drv_vars[0]));
    EXPECT_EQ(0, drv_var_time(&drv_vars[1]));
    EXPECT_EQ(nullptr, drv_vars[1].payload);

    // The same file again keeps everything.
    reload(named_vars({{"c", 24}, {"x", 24}, {"a", 2}}, "sig2"));
    EXPECT_EQ(100, drv_var_time(&drv_vars[2]));
    EXPECT_STREQ("{\"p\":1}", drv_vars[2].payload);
}

// Three unusable texts: truncated JSON, an empty file and text that is not JSON. Each one leaves
// no table, so lookups fail and a change to index 0 is refused with 0.
TEST_F(DrvLoad, BrokenOrMissingFileEmptiesTheTableUntilAGoodOne) {
    start(named_vars({{"a", 24}, {"b", 24}}));
    ASSERT_EQ(1, drv_change_value(1, 100, 7));
    const std::string broken[] = {"{\"rows\":{\"vars\":[[\"a\"]", "", "not json"};
    for (const auto &text : broken) {
        SCOPED_TRACE(text);
        reload(text);
        EXPECT_EQ(0, drv_vars_count);
        EXPECT_EQ(nullptr, drv_vars);
        EXPECT_EQ(-1, drv_index_by_name("b"));
        EXPECT_EQ(nullptr, drv_var_by_name("a"));
        EXPECT_EQ(0, drv_change_value(0, 0, 1));
        EXPECT_EQ(nullptr, drv_rows_vars);
    }
    std::remove(vars_path.c_str());
    drv_load_vars();
    EXPECT_EQ(0, drv_vars_count);
    // The next good file still carries the values of the last good table.
    reload(named_vars({{"b", 24}}));
    ASSERT_EQ(1, drv_vars_count);
    // b held 7 at time 100 at index 1 and is now at index 0. The broken and missing loads in
    // between did not lose it.
    EXPECT_EQ(7, drv_vars[0].value);
    EXPECT_EQ(100, drv_var_time(&drv_vars[0]));
}

// With nonzero block sizes, node rows are handed over before variable rows. Start fires only after
// the first load. A reload unloads variables, then nodes, before loading again, and stopping
// unloads before exit and free.
TEST_F(DrvLoad, HooksRunInOrder) {
    record_all_hooks();
    drv_param_node_data_size = 4;
    drv_param_var_data_size = 8;
    const std::string file = vars_file("[\"name\"]", {"[\"a\"]", "[\"b\"]"}, "s", kNodes);
    start(file);
    EXPECT_EQ(2, drv_nodes_count);
    reload(file);
    drv_ex_stop();
    const std::vector<std::string> load = {"upload_node 0 n0", "upload_node 1 n1", "upload_var 0 a",
                                           "upload_var 1 b", "after_upload"};
    const std::vector<std::string> unload = {"before_unload", "unload_var 0", "unload_var 1",
                                             "unload_node 0", "unload_node 1"};
    std::vector<std::string> want = {"init", "ready"};
    want.insert(want.end(), load.begin(), load.end());
    want.push_back("start");
    want.insert(want.end(), unload.begin(), unload.end());
    want.insert(want.end(), load.begin(), load.end());
    want.insert(want.end(), unload.begin(), unload.end());
    want.push_back("exit");
    want.push_back("free");
    EXPECT_EQ(want, events);
}

// The load that finds no file still counts as the first attempt. The later good load uploads
// without a second start.
TEST_F(DrvLoad, StartRunsOnceAfterTheFirstAttemptEvenAFailedOne) {
    record_all_hooks();
    drv_ex_start(nullptr);
    drv_load_vars();  // no file yet
    write_vars(named_vars({{"a", 24}}));
    drv_load_vars();
    EXPECT_EQ(
        (std::vector<std::string>{"init", "ready", "start", "upload_var 0 a", "after_upload"}),
        events);
}

// Each variable gets 8 bytes at drv_vars_data + 8 * i. The hook checks that they are zero and then
// fills them, so the reload's checks prove the blocks were zeroed again. Byte 23 is the last of
// c's block (2 * 8 + 7), filled during the reload.
TEST_F(DrvLoad, HostBlocksAreZeroedPerLoad) {
    drv_param_var_data_size = 8;
    drv_param_node_data_size = 0;
    static int node_calls;
    node_calls = 0;
    drv_on_upload_node = [](int32_t, json_token *) { node_calls++; };
    drv_on_upload_var = [](int32_t i, json_token *) {
        uint8_t *block = drv_vars_data + 8 * i;
        for (int k = 0; k < 8; k++) EXPECT_EQ(0, block[k]);
        memset(block, 0xAB, 8);
    };
    const std::string file =
        vars_file("[\"name\"]", {"[\"a\"]", "[\"b\"]", "[\"c\"]"}, "s", kNodes);
    start(file);
    reload(file);
    // With a node block size of 0 node rows are neither counted nor handed over.
    EXPECT_EQ(0, drv_nodes_count);
    EXPECT_EQ(nullptr, drv_nodes_data);
    EXPECT_EQ(0, node_calls);
    EXPECT_EQ(0xAB, drv_vars_data[23]);
}

TEST_F(DrvLoad, ReloadDropsQueuedChanges) {
    start(named_vars({{"a", 24}, {"b", 24}}));
    drv_change_payload(0, "{}", 0);
    ASSERT_EQ(1, drv_change_value_and_push(0, 100, 1));
    ASSERT_EQ(1, drv_change_value_and_push(1, 100, 1));
    reload(named_vars({{"b", 24}, {"a", 24}}));
    // Both pushed changes from the old table are gone.
    EXPECT_EQ(0, drv_internal::changes.count);
    ASSERT_EQ(1, drv_change_value_and_push(1, 200, 2));
    ASSERT_EQ(1, drv_internal::changes.count);
    // Index 1 now means a, since the new file lists b first; the queue holds indexes of the
    // current table.
    EXPECT_EQ(1, queued()[0].index);
}

// A 300-character signature is dropped, but the variables still load. event_data returns false
// with an empty string when the text would not fit. A null signature prints as empty, and a quote
// is escaped.
TEST_F(DrvLoad, SignatureMustFitTheUploadText) {
    start(named_vars({{"a", 24}}, std::string(300, 's')));
    EXPECT_EQ(nullptr, drv_signature);
    EXPECT_EQ(1, drv_vars_count);  // the file itself still loads

    struct Case {
        const char *signature;
        uint32_t nodes, vars;
        const char *want;
    };
    // The template is 35 characters with an empty signature and one-digit counts, so 220 x's make
    // exactly 255 characters, and one more no longer fits.
    const std::string longest(255 - strlen("{\"signature\":\"\",\"nodes\":1,\"vars\":2}"), 'x');
    const std::string too_long = longest + "x";
    const Case cases[] = {
        {"sig", 2, 3, "{\"signature\":\"sig\",\"nodes\":2,\"vars\":3}"},
        {nullptr, 0, 0, "{\"signature\":\"\",\"nodes\":0,\"vars\":0}"},
        {"a\"b", 0, 1, "{\"signature\":\"a\\\"b\",\"nodes\":0,\"vars\":1}"},
        {longest.c_str(), 1, 2, nullptr},
        {too_long.c_str(), 1, 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(test::text_or_null(c.signature).substr(0, 10));
        char out[drv_internal::kEventDataSize];
        const bool fits = drv_internal::event_data(out, c.signature, c.nodes, c.vars);
        if (c.want) {
            EXPECT_EQ(c.want, std::string(out));
            // The result is true exactly when text was written.
            EXPECT_EQ(*c.want != '\0', fits);
        } else {
            EXPECT_TRUE(fits);
            EXPECT_EQ(255u, strlen(out));
        }
    }
}

// ---- The values store ----

class DrvValues : public DrvFixture {
   protected:
    // SetUp points the values store here and turns saving on before any start.
    std::string store = dir.file("values.kvdb");

    void SetUp() override {
        DrvFixture::SetUp();
        param_values_file = store.c_str();
        param_save_values = 1;
    }

    // A record of the store written by hand: time 5000, value, error 3, a payload length and
    // the bytes that follow.
    static std::string record(double value, uint32_t plen, const std::string &tail) {
        // Head layout in network byte order: 8 bytes of time, 8 of the double value, 2 of error,
        // and 4 of payload length, giving 22 bytes before the payload.
        uint8_t head[22];
        htonllb(head, 5000);
        htondb(head + 8, value);
        htonsb(head + 16, 3);
        htonlb(head + 18, plen);
        return std::string(reinterpret_cast<char *>(head), sizeof head) + tail;
    }
};

// Stopping and starting again restores a's value, time, payload and has-value flag. b, which had
// an error but no value, comes back waiting for data at time 2000. c, never changed, keeps time 0.
TEST_F(DrvValues, ValuesSurviveARestart) {
    const std::string file = named_vars({{"a", 24}, {"b", 24}, {"c", 24}});
    start(file);
    drv_change_payload(0, "{\"q\":1}", 0);
    ASSERT_EQ(1, drv_change_value(0, 1000, 2.5));
    ASSERT_EQ(1, drv_change_error(1, 2000, 0));  // no value yet: waits for data
    drv_ex_stop();

    start(file);
    const drv_var *a = drv_var_by_name("a");
    const drv_var *b = drv_var_by_name("b");
    const drv_var *c = drv_var_by_name("c");
    EXPECT_EQ(2.5, a->value);
    EXPECT_EQ(1000, drv_var_time(a));
    EXPECT_STREQ("{\"q\":1}", a->payload);
    EXPECT_NE(0, a->flags & DRV_VAR_HAS_VALUE);
    EXPECT_EQ(DRV_ERROR_WAIT_DATA, b->error);
    EXPECT_EQ(2000, drv_var_time(b));
    EXPECT_EQ(0, b->flags & DRV_VAR_HAS_VALUE);
    EXPECT_EQ(0, b->value);
    EXPECT_EQ(0, drv_var_time(c));
}

// A 21-byte record is shorter than the 22-byte head and is ignored. A head claiming 10 payload
// bytes with none following still gives the value, error and time, with no payload. By the time
// the framework stops, the store has dropped the record of the missing variable and kept the
// others.
TEST_F(DrvValues, ShortRecordsAndStaleNames) {
    {
        kvdb db{};
        ASSERT_EQ(0, kvdb_open(&db, store.c_str(), 0));
        const std::string records[][2] = {
            {"r21", record(1, 0, "").substr(0, 21)},  // too short: ignored
            {"r22", record(4.5, 10, "")},             // payload missing: value only
            {"full", record(6, 2, "{}")},
            {"gone", record(1, 0, "")},  // no such variable: dropped
        };
        for (const auto &r : records)
            ASSERT_NE(nullptr,
                      kvdb_set(&db, r[0].c_str(), r[1].data(), static_cast<int64_t>(r[1].size())));
        kvdb_close(&db);
    }
    start(named_vars({{"r21", 24}, {"r22", 24}, {"full", 24}}));
    EXPECT_EQ(0, drv_var_time(&drv_vars[0]));
    EXPECT_EQ(4.5, drv_vars[1].value);
    EXPECT_EQ(3, drv_vars[1].error);
    EXPECT_EQ(5000, drv_var_time(&drv_vars[1]));
    EXPECT_EQ(nullptr, drv_vars[1].payload);
    EXPECT_EQ(6, drv_vars[2].value);
    EXPECT_STREQ("{}", drv_vars[2].payload);
    drv_ex_stop();

    kvdb db{};
    ASSERT_EQ(0, kvdb_open(&db, store.c_str(), 0));
    EXPECT_EQ(0, kvdb_exists(&db, "gone"));
    EXPECT_EQ(1, kvdb_exists(&db, "full"));
    kvdb_close(&db);
}

// The clock is moved far ahead so the first pass counts as due and saves at once. A second change
// inside the 5000 interval waits, and it is saved only once the clock moves 5000 further.
TEST_F(DrvValues, PassSavesAtItsInterval) {
    param_values_save_interval = 5000;
    start(named_vars({{"a", 24}}));
    ns_clock_offset = 1000000;
    ASSERT_EQ(1, drv_change_value(0, 100, 1));
    EXPECT_EQ(1u, drv_internal::need_save);
    drv_ex_routine();
    EXPECT_EQ(0u, drv_internal::need_save);
    ASSERT_EQ(1, drv_change_value(0, 200, 2));
    drv_ex_routine();
    EXPECT_EQ(1u, drv_internal::need_save);
    ns_clock_offset += 5000;
    drv_ex_routine();
    EXPECT_EQ(0u, drv_internal::need_save);
}

// ---- Holders and the batched report ----

TEST_F(DrvLoad, HoldersAreReportedInBatches) {
    start(named_vars({{"a", 24}, {"b", 24}, {"c", 24}}));
    static std::vector<std::string> reports;
    static auto report = [](const char *what, const int32_t *ix, int32_t n) {
        std::string s = what;
        for (int32_t i = 0; i < n; i++) s += " " + std::to_string(ix[i]);
        reports.push_back(s);
    };
    drv_on_subscribe = [](const int32_t *ix, int32_t n) { report("sub", ix, n); };
    drv_on_unsubscribe = [](const int32_t *ix, int32_t n) { report("unsub", ix, n); };

    struct Step {
        std::vector<std::pair<int32_t, int>> holds;  // (index, +1 or -1)
        std::vector<std::string> want;
    };
    const Step steps[] = {
        {{{2, 1}, {0, 1}, {0, 1}, {1, 1}, {1, -1}, {5, 1}}, {"sub 0 2"}},
        {{{0, -1}}, {}},                               // a second holder remains
        {{{0, -1}, {2, -1}, {1, -1}}, {"unsub 0 2"}},  // b was never held: nothing to give back
        {{{1, 1}}, {"sub 1"}},
        {{{1, -1}, {1, 1}}, {}},  // lost and regained between two reports
        {{{0, 1}, {1, -1}}, {"unsub 1", "sub 0"}},
    };
    for (const auto &s : steps) {
        reports.clear();
        for (const auto &[i, d] : s.holds) d > 0 ? drv_subscribe_var(i) : drv_unsubscribe_var(i);
        drv_ex_routine();
        EXPECT_EQ(s.want, reports);
    }
    EXPECT_EQ(1, drv_vars[0].subscribers);
    EXPECT_EQ(0, drv_vars[1].subscribers);
    // The holder count stops at UINT16_MAX instead of wrapping.
    for (int i = 0; i < 70000; i++) drv_subscribe_var(2);
    EXPECT_EQ(UINT16_MAX, drv_vars[2].subscribers);
}

// ---- The vars-file watch ----

TEST_F(DrvLoad, PassReloadsTheVarsFileWhenItChanges) {
    drv_default_param_check_file = 1;
    write_vars(named_vars({{"a", 24}}));
    drv_ex_start(nullptr);
    EXPECT_EQ(0, drv_vars_count);
    ns_clock_offset = 1000000;
    drv_ex_routine();  // the first pass in which the file exists loads it
    EXPECT_EQ(1, drv_vars_count);
    const uint32_t sn = drv_sn;

    ns_clock_offset += 1000;
    drv_ex_routine();
    EXPECT_EQ(sn, drv_sn);  // unchanged file: no reload

    write_vars(named_vars({{"a", 24}, {"bb", 24}}));
    ns_clock_offset += 1000;
    drv_ex_routine();
    EXPECT_EQ(sn + 1, drv_sn);
    EXPECT_EQ(2, drv_vars_count);

    std::remove(vars_path.c_str());
    ns_clock_offset += 1000;
    drv_ex_routine();
    EXPECT_EQ(0, drv_vars_count);
}

}  // namespace
