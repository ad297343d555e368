#include "routine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api_sys.h"
#include "deadline.h"
#include "errors.h"
#include "init.h"
#include "jrnl.h"
#include "jrnl_fixture.h"
#include "log_lines.h"
#include "ns_ddos_record.h"
#include "param.h"
#include "prj_path.h"
#include "text_map.h"
#include "tmpdir.h"

namespace {

// Both clocks the routines read, driven by the tests. The routines' timers are never reset, so
// every test starts far beyond whatever an earlier test of the same run left behind.
uint64_t now_ms = 0;
uint64_t driven_clock() {
    return now_ms;
}

std::vector<std::string> sent;
void record(const char *event) {
    sent.emplace_back(event);
}

class Routine : public ::testing::Test {
   protected:
    void SetUp() override {
        routine_clock_wall = driven_clock;
        routine_clock_mono = driven_clock;
        routine_broadcast = record;
        now_ms += 1000000000;
        sent.clear();
    }
};

void add_hold(const char *path, uint64_t start) {
    auto *h = static_cast<editor_hold *>(calloc(1, sizeof(editor_hold)));
    h->path = strdup(path);
    h->login = strdup("admin");
    h->time = start;
    text_map_set(&holds, h->path, h);
}

// A hold lives exactly "editor_hold_time" seconds; one millisecond more and it is gone with its
// texts (the sanitizer sees any that leaks).
TEST_F(Routine, HoldExpiresOneMillisecondPastItsLimit) {
    param_editor_hold_time = 10;
    text_map_init(&holds, 0);
    add_hold("/a", now_ms - 10000);
    add_hold("/b", now_ms - 10001);
    add_hold("/c", now_ms);
    hold_routine();
    EXPECT_NE(text_map_get(&holds, "/a"), nullptr);
    EXPECT_EQ(text_map_get(&holds, "/b"), nullptr);
    EXPECT_NE(text_map_get(&holds, "/c"), nullptr);
    now_ms += 10001;
    hold_routine();
    EXPECT_EQ(holds.count, 0u);
    text_map_free(&holds);
}

// An entry lives until the second clean-up pass after it appeared; hidden entries are left;
// a folder goes with its content; the final pass removes what was listed and lists nothing.
TEST_F(Routine, ImportAndExportCleanersRemoveOnTheSecondPass) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.file("import"));
    std::filesystem::create_directories(dir.file("export"));
    std::string import_dir = dir.file("import"), export_dir = dir.file("export");
    path_import_dir = import_dir.data();
    path_export_dir = export_dir.data();
    vec_init(&import_cln_files, sizeof(char *), 0);
    vec_init(&export_cln_files, sizeof(char *), 0);
    auto exists = [&](const char *name) { return std::filesystem::exists(dir.file(name)); };

    import_routine();  // the first pass runs at once and finds nothing
    export_routine();
    dir.write_file("import/early", "x");
    dir.write_file("import/.hidden", "x");
    std::filesystem::create_directories(dir.file("export/sub/deep"));
    dir.write_file("export/sub/deep/f", "x");

    now_ms += 59999;  // within the minute: no pass
    import_routine();
    export_routine();
    EXPECT_EQ(import_cln_files.count, 0);
    now_ms += 1;
    import_routine();
    export_routine();
    EXPECT_TRUE(exists("import/early"));
    EXPECT_TRUE(exists("export/sub"));
    dir.write_file("import/late", "x");  // just after a pass

    now_ms += 60000;
    import_routine();
    export_routine();
    EXPECT_FALSE(exists("import/early"));
    EXPECT_FALSE(exists("export/sub"));
    EXPECT_TRUE(exists("import/late"));
    EXPECT_TRUE(exists("import/.hidden"));

    dir.write_file("import/unlisted", "x");
    import_export_cleaner(path_import_dir, &import_cln_files, 1);
    EXPECT_FALSE(exists("import/late"));
    EXPECT_TRUE(exists("import/unlisted"));
    EXPECT_EQ(import_cln_files.count, 0);
    import_export_cleaner(path_export_dir, &export_cln_files, 1);
    vec_free(&import_cln_files);
    vec_free(&export_cln_files);
    path_import_dir = path_export_dir = nullptr;
}

// Raised flags are broadcast once at the next interval boundary, however often they were raised.
TEST_F(Routine, RefreshEventsOncePerIntervalBoundary) {
    param_refresh_interface_interval = 1000;
    refresh_routine();  // both timers restart with nothing raised
    EXPECT_TRUE(sent.empty());
    prj_nr = 1;
    journal_updated = 1;
    now_ms += 400;
    refresh_routine();
    prj_nr = 1;
    journal_updated = 1;
    now_ms += 599;
    refresh_routine();
    EXPECT_TRUE(sent.empty());
    now_ms += 1;
    refresh_routine();
    EXPECT_EQ(sent, (std::vector<std::string>{"refresh_interface", "journal_update"}));
    now_ms += 1000;
    refresh_routine();
    EXPECT_EQ(sent.size(), 2u);
}

// The script's name holds a space and a quote: run without a shell, it runs as it is named, and
// only once however many passes follow the request. The pass that starts it does not wait for it
// (the first script waits on a pipe until the test has seen the pass return); a later pass takes
// its end, and its end or a missing script leaves its line. A missing script uses the request up.
TEST_F(Routine, RebootScriptRunsOnceWithoutAShellNorHoldingThePass) {
    test::TempDir dir;
    test::LogLines log;
    errors_logger = log.handle();
    const std::string script = dir.file("re boot'\"x");
    const std::string gate = dir.file("gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    struct Case {
        const char *body;  // the script's, or null: none when the request comes
        bool gated;
        const char *expected;
        const char *line;
    };
    const Case cases[] = {
        {nullptr, false, "<none>", "does not exist"},
        {"read x < \"$(dirname \"$0\")/gate\"\necho ran >> \"$(dirname \"$0\")/out\"\n", true,
         "ran\n", "reboot script ended"},
        {"echo ran >> \"$(dirname \"$0\")/out\"\nexit 3\n", false, "ran\n",
         "reboot script ended with status 3"},
    };
    const auto write_script = [&](const char *body) {
        dir.write_file("re boot'\"x", std::string("#!/bin/sh\n") + body);
        chmod(script.c_str(), 0700);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::filesystem::remove(dir.file("out"));
        log.clear();
        reboot = 0;
        rebooted = 0;
        param_reboot_script = script.c_str();
        cb_service_poll();  // no request: nothing
        EXPECT_EQ(rebooted, 0);
        reboot = 1;
        if (c.body != nullptr) write_script(c.body);

        // The pass runs on a thread of its own so that one that waited for the script could
        // still be let go.
        std::atomic<bool> returned{false};
        std::thread pass([&] {
            cb_service_poll();
            returned = true;
        });
        for (test::Deadline d; !returned && !d.passed();) usleep(2000);
        const bool held = !returned;
        if (c.gated) {
            int fd = -1;
            for (test::Deadline d; fd < 0 && !d.passed(); usleep(2000))
                fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
            EXPECT_GE(fd, 0) << "the script never opened its pipe";
            if (fd >= 0) {
                EXPECT_EQ(write(fd, "go\n", 3), 3);
                close(fd);
            }
        }
        pass.join();
        EXPECT_FALSE(held) << "the pass waited for the script";
        EXPECT_EQ(rebooted, 1);
        if (c.body == nullptr) write_script("echo ran >> \"$(dirname \"$0\")/out\"\n");

        for (test::Deadline d; log.count(c.line) == 0 && !d.passed(); usleep(2000))
            cb_service_poll();
        EXPECT_EQ(log.count(c.line), 1) << log.text();
        cb_service_poll();
        EXPECT_EQ(std::filesystem::exists(dir.file("out")) ? dir.read_file("out") : "<none>",
                  c.expected);
        std::filesystem::remove(script);
    }
    reboot = rebooted = 0;
    param_reboot_script = "../../reboot";
    errors_logger = nullptr;
}

// ---- Flood guard ----

// The guard as the server starts it, on a store of the test's own, with the db stand-in taking
// the journal and a peer that may subscribe to the "ddos" table.
class FloodGuardWiring : public jrnltest::JournalTest {
   protected:
    void SetUp() override {
        JournalTest::SetUp();
        db_file_ = path("ddos.kvdb");
        ns_ddos_param_db_file = db_file_.c_str();
        init_ddos();
    }
    void TearDown() override {
        free_ddos();
        param_ddos_enabled = 1;
        ns_ddos_param_enabled = 1;
        ns_ddos_param_db_file = nullptr;
        ns_ddos_on_log = nullptr;
        ns_ddos_on_block = nullptr;
        ns_ddos_on_change = nullptr;
        JournalTest::TearDown();
    }
    std::string db_file_;
};

// Blocks and unblocks are journalled with the address and no request; the table goes only to
// "ddos" subscribers, each row in the columns' order with the end of a block, and a lifted
// block shows as 0.
TEST_F(FloodGuardWiring, BlocksAreJournalledAndTheTableGoesToSubscribers) {
    ns_ddos_set_blocked("10.0.0.1", 1);
    ns_ddos_set_blocked("10.0.0.1", 0);
    const std::string T = std::to_string(jrnltest::now_ms);
    const auto entry = [&](int event) {
        return "journal_write {\"ip\":\"10.0.0.1\",\"context\":1,\"event\":" +
               std::to_string(event) + ",\"regtime\":" + T + ",\"evttime\":" + T + ",\"dt\":0}";
    };
    EXPECT_EQ(stored(), (std::vector<std::string>{entry(1010), entry(1011)}));

    // Nobody listens: the shared writer is left alone.
    jstr_reset(&temp_str);
    jstr_cat(&temp_str, "untouched", 0);
    update_ddos_subs(nullptr, nullptr, 0);
    EXPECT_STREQ("untouched", temp_str.buf);

    ns_rpc_api_subscription("ddos", nullptr, nullptr, "data");
    ns_rpc_connection *admin = client();
    exchange(admin,
             {rpctest::request("s", "subscribe", R"({"event":"ddos","id":"1","options":{}})")});
    ns_ddos_set_blocked("10.0.0.2", 1);
    ns_ddos_cb_accept("10.0.0.3");
    ns_ddos_cb_accepted("10.0.0.3");
    const ns_ddos_ip *blocked = nstest::ddos_record("10.0.0.2");
    ASSERT_NE(nullptr, blocked);
    const uint32_t since = blocked->blocked_since;
    ASSERT_NE(0u, since);
    update_ddos_subs(nullptr, nullptr, 0);
    const std::string got = inbox(admin);
    EXPECT_NE(std::string::npos,
              got.find(R"("data":{"keys":["ip","authorized","blocked","deleted","accepted",)"
                       R"("accepts","recv","sent","http_req","http_res","ws_inc","ws_out"],)"
                       R"("rows":[)"))
        << got;
    EXPECT_NE(std::string::npos,
              got.find("[\"10.0.0.2\",0," + std::to_string(since + param_ddos_block_time) +
                       ",0,0,0,0,0,0,0,0,0]"))
        << got;
    EXPECT_NE(std::string::npos, got.find(R"(["10.0.0.1",0,0,0,0,0,0,0,0,0,0,0])")) << got;
    EXPECT_NE(std::string::npos, got.find(R"(["10.0.0.3",0,0,0,1,0,0,0,0,0,0,0])")) << got;
}

// "ddos_enabled=0" switches the guard off as the server starts it: a blocked address comes in and
// nothing is counted.
TEST_F(FloodGuardWiring, SwitchedOffInTheSettingsTheGuardStandsAside) {
    free_ddos();
    param_ddos_enabled = 0;
    init_ddos();
    ns_ddos_set_blocked("10.0.0.4", 1);
    EXPECT_EQ(0, ns_ddos_cb_accept("10.0.0.4"));
    ns_ddos_cb_accepted("10.0.0.5");
    uint32_t count = 0;
    ns_ddos_get_list(&count);
    EXPECT_EQ(0u, count);
}

}  // namespace
