// The core link over real links: the stand-in sibling plays the core service (its "update"
// subscription, the data it publishes, its answers to "set") and the db service (the journal it
// stores), the variable model loads a vars file of two nodes, and browsers' writes arrive on
// incoming links with the users of a small data directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "acs.h"
#include "api.h"
#include "api_table.h"
#include "deadline.h"
#include "drv.h"
#include "errors.h"
#include "group_schema.h"
#include "init.h"
#include "jrnl_fixture.h"
#include "log_lines.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "routine.h"
#include "service.h"
#include "user.h"
#include "user_fixture.h"
#include "var.h"
#include "vars_fixture.h"

namespace {

using jrnltest::err;
using jrnltest::JournalTest;
using varstest::node;
using varstest::q;
using varstest::var;

const std::string T = std::to_string(jrnltest::now_ms);

// The data directory: project p1 (warning alarms silent) with the nodes plant (an exec rule of
// its own) and other, each with the id its row of the vars file names, and a group that may
// command plant.
const std::pair<const char *, const char *> kFiles[] = {
    {"projects/p1/@prop.json", R"({"id":1,"alarm_sound_warning":0})"},
    {"projects/p1/@access.json", R"({"view":{"mode":"deny"}})"},
    {"projects/p1/nodes/plant.node/@prop.json", R"({"id":1})"},
    {"projects/p1/nodes/plant.node/@access.json", R"({"exec":{"groups":["ops.group"]}})"},
    {"projects/p1/nodes/other.node/@prop.json", R"({"id":2})"},
    {"projects/p1/groups/ops.group/@prop.json", R"({"users":["ann"]})"},
};

constexpr const char *kPlant = "/projects/p1/nodes/plant.node";
constexpr const char *kOther = "/projects/p1/nodes/other.node";

// Table indexes of the variables below (their core indexes in the comments).
enum : int32_t { T1, STATUS, A1, A2, LOOSE, X, A3 };

std::vector<varstest::cells> nodes() {
    return {node("P1_N1", kPlant,
                 {{"gateway", q("gw \"1\"")}, {"tags", q("area")}, {"status_var", q("status")}}),
            node("P1_N2", kOther)};
}

std::vector<varstest::cells> vars() {
    return {
        var("plant.t1", 0, 0, {{"description", q("Temp \"one\"")}, {"tags", q("t")}}),  // 0
        var("plant.status", 0, 1),                                                      // 1
        var("plant.a1", 0, 2, {{"alarm", "1"}, {"sound", "1"}}),                        // 2
        var("plant.a2", 0, 3, {{"alarm", "1"}, {"description", q("Pump")}}),            // 3
        var("loose", 9, 4),                                                             // 4
        var("other.x", 1, 6),                                                           // 6
        var("other.a3", 1, 7, {{"alarm", "1"}}),                                        // 7
        var("other.bad", 1, -3, {{"alarm", "1"}}),  // no core index: never asked for
        // Nor is one whose index would wrap onto slot 1 in 32 bits.
        {{"name", q("other.wrap")}, {"nodeid", "1"}, {"varid", "-4294967295"}, {"alarm", "1"}},
    };
}

// The link handler of the core's service entry, as the service skeleton runs it: the connected
// flag, then the connect event of the periodic pass.
service_entry core_entry{};
int on_core(ns_rpc_connection *rpc, int ev, void *data, void *user) {
    if (ev == NS_RPC_EV_CONNECTED) {
        core_entry.connected = 1;
        cb_service_connect(&core_entry);
    }
    if (ev == NS_RPC_EV_DISCONNECTED) core_entry.connected = 0;
    return rpctest::on_event(rpc, ev, data, user);
}

// "write": the live-data API's part, reduced to its call of var_set with the request's params.
void write_method(ns_rpc_req *r) {
    json_token *p = r->params;
    const json_token *payload = json_tok(p, "payload");
    char *text = payload != nullptr ? json_stringify(payload, nullptr) : nullptr;
    var_set(r, json_str(p, "name"), json_dbl(p, "value"), text, int(json_int(p, "action")),
            int(json_int(p, "alarm")));
    free(text);
}

class CoreLink : public JournalTest {
   protected:
    void SetUp() override {
        JournalTest::SetUp();
        errors_init();
        api_init();
        // The data directory's own scratch writer takes the place of the journal fixture's.
        jstr_free(&temp_str);
        data_.emplace(test::kGroupSchema);
        for (const auto &[rel, content] : kFiles) data_->write(rel, content);
        prj_init_hooks();
        data_->start();
        prj_init();
        account("adm", USER_F_ADMIN, "key-of-adm-000001");
        account("ann", 0, "key-of-ann-000002");
        account("bob", 0, "key-of-bob-000003");
        ns_rpc_api_request("write", write_method, nullptr, nullptr, nullptr);
        ns_rpc_api_request("hello", ns_rpc_response_true, nullptr, nullptr, nullptr);
        errors_logger = log_.handle();

        varstest::write_vars(data_->file(""), nodes(), vars());
        var_init();
        ASSERT_EQ(9, drv_vars_count);

        core_peer_.emplace(std::vector<std::string>{"--listen", path("core.sock")});
        ASSERT_TRUE(core_peer_->ready());
        core_entry = {};
        core_entry.name = const_cast<char *>("core");
        srv_core = &core_entry;
        core_entry.link = ns_rpc_bnry_unix_connect(path("core.sock").c_str(), rpctest::kTimeout,
                                                   on_core, &link());
        ASSERT_TRUE(wait([] { return core_entry.connected == 1; }));
        core_ = core_entry.link;
        stored();  // the link's own journal entry
    }
    void TearDown() override {
        var_free();
        api_free();
        srv_core = nullptr;
        errors_logger = nullptr;
        JournalTest::TearDown();
        prj_free();
        data_.reset();
    }

    static void account(const char *login, uint16_t flags, const char *key) {
        ASSERT_EQ(0, user_create(login));
        user_record *u = user(login);
        ASSERT_NE(nullptr, u);
        u->flags = flags;
        free(u->apikey);
        u->apikey = strdup(key);
        ASSERT_EQ(0, obj_save(u->obj));
    }

    // A browser of that user (logged in by its key), or of nobody for null.
    ns_rpc_connection *browser(const char *key) {
        ns_rpc_connection *peer = client();
        if (key != nullptr) {
            EXPECT_EQ(",\"result\":true",
                      answer(peer, "hello", "{\"quor_apikey\":\"" + std::string(key) + "\"}"));
        }
        return peer;
    }

    // A write's answer (the member after the id), which comes once the core has answered.
    std::string write(ns_rpc_connection *peer, const std::string &params) {
        const std::string got =
            awaited(peer, exchange(peer, {rpctest::request("q", "write", params)}));
        const std::string head = "[{\"jsonrpc\":\"2.0\",\"id\":\"q\"";
        if (got.compare(0, head.size(), head) != 0 || got.find("},{") != std::string::npos)
            return got;
        return got.substr(head.size(), got.size() - head.size() - 2);
    }

    // The elements of the array the core answers to method, each made a text by take(root,
    // its index as a path).
    template <class Take>
    std::vector<std::string> core_list(const char *method, Take take) {
        const std::string list = answered(core_, method)->result;
        std::vector<std::string> out;
        json_token *root = json_safe(list.c_str(), int32_t(list.size()));
        for (int32_t i = 0; root != nullptr && i < root->size; i++)
            out.push_back(take(root, std::to_string(i)));
        json_free(root);
        return out;
    }
    // The "subscribe" and "unsubscribe" the core received since the last look, each as
    // "<method> <params as sent>".
    std::vector<std::string> core_subscriptions() {
        return core_list("subscription_log", [](json_token *root, const std::string &at) {
            return std::string(json_path_str(root, (at + "/0").c_str())) + " " +
                   json_path_str(root, (at + "/1").c_str());
        });
    }
    // The params of every "set" the core received since the last look, as sent.
    std::vector<std::string> core_sets() {
        return core_list("requests", [](json_token *root, const std::string &at) {
            const std::string t = json_path_str(root, at.c_str());
            const size_t p = t.find("\"params\":");
            return t.substr(p + 9, t.size() - p - 10);
        });
    }

    // The core publishes one "update" data message, written as it stands.
    void core_data(const std::string &raw) {
        EXPECT_EQ("1", answered(core_, "publish",
                                ("{\"event\":\"update\",\"raw\":" + q(raw) + "}").c_str())
                           ->result)
            << raw;
    }
    // A change of one variable at its core index, with the loaded table's sn.
    void change(int32_t core, int64_t time, const std::string &rest) {
        core_data("{\"sn\":" + std::to_string(drv_sn) + ",\"time\":" + std::to_string(time) +
                  ",\"changes\":[[" + std::to_string(core) + ",0," + rest + "]]}");
    }

    int log_count(const std::string &text) const {
        int n = 0;
        for (const std::string &l : log_.lines()) n += l.find(text) != std::string::npos;
        return n;
    }

    static std::string payload_of(int32_t index) {
        const drv_var &v = drv_vars[index];
        return v.payload != nullptr ? std::string(v.payload, size_t(v.payload_len)) : "<none>";
    }

    std::optional<usertest::Data> data_;
    std::optional<test::Sibling> core_peer_;
    ns_rpc_connection *core_ = nullptr;  // our side of the core link
    test::LogLines log_;
};

// ---- The subscription ----

// Every connect renews the subscription from the holder counts (the alarm variables hold
// themselves); the framework's report amends it in batches while the link is up; batches of a
// link that is down are neither sent nor kept, and the next connect catches up.
TEST_F(CoreLink, SubscriptionRenewedAtEveryConnectAndAmendedInBatches) {
    const std::string sn = std::to_string(drv_sn);
    const auto options = [&](const std::string &list) {
        return "{\"event\":\"update\",\"options\":{\"signature\":\"sig1\",\"sn\":" + sn +
               ",\"as_index\":1,\"defined\":1,\"vars\":[" + list + "]}}";
    };
    EXPECT_EQ(core_subscriptions(), std::vector<std::string>{"subscribe " + options("2,3,7")});

    drv_subscribe_var(T1);
    drv_subscribe_var(X);
    drv_subscribe_var(A1);  // a second holder: no report
    var_routine();
    drv_unsubscribe_var(T1);
    drv_unsubscribe_var(A1);
    var_routine();
    EXPECT_EQ(core_subscriptions(), (std::vector<std::string>{"subscribe " + options("0,6"),
                                                              "unsubscribe " + options("0")}));

    // A renewal on a link that holds the subscription drops it first.
    var_resubscribe();
    EXPECT_EQ(core_subscriptions(), (std::vector<std::string>{"unsubscribe {\"event\":\"update\"}",
                                                              "subscribe " + options("2,3,6,7")}));
    EXPECT_TRUE(log_count("resubscribe for 4 vars") >= 1);

    call(core_, "close");
    ASSERT_TRUE(wait([] { return core_entry.connected == 0; }));
    drv_subscribe_var(STATUS);
    var_routine();
    EXPECT_EQ(1, log_count("update subscription: subscribe for 1 vars"));
    pass(rpctest::kTimeout);  // the reconnect interval
    ASSERT_TRUE(wait([] { return core_entry.connected == 1; }));
    // A new link at the core: nothing to drop, everything held subscribed again.
    EXPECT_EQ(core_subscriptions(), std::vector<std::string>{"subscribe " + options("1,2,3,6,7")});
    drv_unsubscribe_var(STATUS);
    drv_unsubscribe_var(X);
    var_routine();
    EXPECT_EQ(core_subscriptions(), std::vector<std::string>{"unsubscribe " + options("1,6")});
}

// ---- The core's data ----

// Changes are applied by core index: times are deltas from "time", values read forgivingly,
// errors as signed 16-bit codes, payloads written out again as JSON; a change of fewer than three
// elements neither writes nor advances the time, an unknown core index advances it; data without
// a time or a changes array is ignored.
TEST_F(CoreLink, DeltaBatchesAppliedByCoreIndex) {
    struct Want {
        int32_t index;
        int64_t time;
        double value;
        int16_t error;
        std::string payload;
    };
    struct Case {
        const char *data;  // "SN" stands for the loaded table's sn
        std::vector<Want> want;
    };
    const Case cases[] = {
        {R"({"sn":SN,"time":1000,"changes":[[0,5,1.5],[6,7,2]]})",
         {{T1, 1005, 1.5, 0, "<none>"}, {X, 1012, 2, 0, "<none>"}}},
        {R"({"sn":SN,"time":2000,"changes":[[0,10],[5,3,1],[99,4,1],[-1,1,1],[6,2,"21,5"]]})",
         {{T1, 1005, 1.5, 0, "<none>"}, {X, 2010, 21.5, 0, "<none>"}}},
        {R"({"sn":SN,"time":3000,"changes":[[0,1,true],[6,1,false]]})",
         {{T1, 3001, 1, 0, "<none>"}, {X, 3002, 0, 0, "<none>"}}},
        {R"({"sn":SN,"time":4000,"changes":[[0,0,null,65535],[6,0,4,70000],[6,1,4,-2]]})",
         {{T1, 4000, 0, -1, "<none>"}, {X, 4001, 4, -2, "<none>"}}},
        {R"({"sn":SN,"time":5000,"changes":[[0,0,3,0,{"us":"a\"b","n":[1,2.50]}],[6,0,5,4464,"t"]]})",
         {{T1, 5000, 3, 0, R"({"us":"a\"b","n":[1,2.50]})"}, {X, 5000, 5, 4464, "\"t\""}}},
        {R"({"sn":SN,"time":6000,"changes":[[0,0,3,0,null]]})", {{T1, 6000, 3, 0, "<none>"}}},
        {R"({"sn":SN,"time":0,"changes":[[0,0,9]]})", {{T1, 6000, 3, 0, "<none>"}}},
        {R"({"sn":SN,"changes":[[0,0,9]]})", {{T1, 6000, 3, 0, "<none>"}}},
        {R"({"sn":SN,"time":7000,"changes":{"a":[0,0,9]}})", {{T1, 6000, 3, 0, "<none>"}}},
    };
    for (const Case &c : cases) {
        std::string data = c.data;
        data.replace(data.find("SN"), 2, std::to_string(drv_sn));
        SCOPED_TRACE(data);
        core_data(data);
        for (const Want &w : c.want) {
            SCOPED_TRACE(w.index);
            const drv_var &v = drv_vars[w.index];
            EXPECT_EQ(w.time, drv_var_time(&v));
            EXPECT_EQ(w.value, v.value);
            EXPECT_EQ(w.error, v.error);
            EXPECT_EQ(w.payload, payload_of(w.index));
        }
    }
    // Every change applied took the next change number.
    const uint64_t before = var_change_id;
    core_data("{\"sn\":" + std::to_string(drv_sn) + R"(,"time":9,"changes":[[6,0,1],[0,0,2]]})");
    EXPECT_EQ(before + 2, var_change_id);
    EXPECT_EQ(before + 1, var_get_data(X)->change_number);
    EXPECT_EQ(before + 2, var_get_data(T1)->change_number);
}

// Data of another load is dropped whole and logged when the mismatch begins, not for every
// message; without a loaded signature any "sn" is taken.
TEST_F(CoreLink, SnMismatchDropsTheDataAndIsLoggedOncePerChange) {
    const std::string good = std::to_string(drv_sn), bad = std::to_string(drv_sn + 1);
    const auto data = [](const std::string &sn, int value) {
        return "{\"sn\":" + sn + ",\"time\":1000,\"changes\":[[0,0," + std::to_string(value) +
               "]]}";
    };
    core_data(data(good, 1));
    core_data(data(bad, 2));
    core_data(data(bad, 3));
    EXPECT_EQ(1, drv_vars[T1].value);
    EXPECT_EQ(1, log_count("core signature mismatch"));
    core_data(data(good, 4));
    EXPECT_EQ(4, drv_vars[T1].value);
    core_data(data(bad, 5));
    EXPECT_EQ(4, drv_vars[T1].value);
    EXPECT_EQ(2, log_count("core signature mismatch"));

    std::string unsigned_file = varstest::vars_json(nodes(), vars());
    unsigned_file.erase(unsigned_file.find("\"signature\":\"sig1\","), 19);
    varstest::write_vars_text(data_->file(""), unsigned_file);
    drv_load_vars();
    ASSERT_EQ(nullptr, drv_signature);
    core_data(data("77", 6));
    EXPECT_EQ(6, drv_vars[T1].value);
    EXPECT_EQ(2, log_count("core signature mismatch"));
}

// The core list is sized by the largest core index: a "varid" above the bound is refused as a
// negative one is, the variable left without a core index and the load saying so, instead of a
// list of gigabytes; the bound itself is taken and its changes arrive.
TEST_F(CoreLink, CoreIndexesAboveTheBoundAreRefused) {
    std::vector<varstest::cells> table = vars();
    const std::string over = std::to_string(int64_t(VAR_CORE_INDEX_MAX) + 1);
    table.push_back(var("other.max", 1, VAR_CORE_INDEX_MAX));
    table.push_back({{"name", q("other.over")}, {"nodeid", "1"}, {"varid", over}});
    table.push_back({{"name", q("other.huge")}, {"nodeid", "1"}, {"varid", "1700000000"}});
    table.push_back({{"name", q("other.wide")}, {"nodeid", "1"}, {"varid", "99999999999"}});
    varstest::write_vars(data_->file(""), nodes(), table);
    drv_load_vars();
    // The four rows above follow the fixture's own variables.
    const int32_t max = int32_t(vars().size());
    ASSERT_EQ(max + 4, drv_vars_count);
    EXPECT_EQ(VAR_CORE_INDEX_MAX, var_get_data(max)->core_index);
    for (int32_t i = max + 1; i < max + 4; i++) EXPECT_EQ(-1, var_get_data(i)->core_index) << i;
    EXPECT_EQ(VAR_CORE_INDEX_MAX + 1, var_core_count);
    EXPECT_EQ(1, log_count("var other.over: varid " + over + " above 16777215, no core index"));
    EXPECT_EQ(1, log_count("var other.huge: varid 1700000000 above"));
    EXPECT_EQ(1, log_count("var other.wide: varid 99999999999 above"));
    change(VAR_CORE_INDEX_MAX, 1000, "7");
    EXPECT_EQ(7, drv_vars[max].value);
}

// ---- Service mode ----

// The status variable at 5 puts every alarm variable of its node into service mode at once: the
// error becomes 5051 and the core's error is saved, also for changes that arrive meanwhile, and
// nothing is journalled; leaving restores each saved error, or writes the value again with
// error 0. Every change of the status variable marks the node's alarms changed.
TEST_F(CoreLink, ServiceModeSavesAndRestoresTheErrors) {
    change(2, 1000, R"(4,7,{"ac":1,"tm":1})");
    change(3, 1000, R"(12,0,{"ac":1,"tm":1})");
    change(7, 1000, R"(4,0,{"ac":1,"tm":1})");
    const int32_t changes = alarm_changes;
    alarm_rec *a1 = var_get_data(A1)->alarm, *a2 = var_get_data(A2)->alarm;
    a1->flags &= uint16_t(~ALARM_F_CHANGED);

    change(1, 2000, "5");
    EXPECT_EQ(changes + 2, alarm_changes);
    EXPECT_EQ(SERVER_ERROR_SERVICE_MODE, drv_vars[A1].error);
    EXPECT_EQ(SERVER_ERROR_SERVICE_MODE, drv_vars[A2].error);
    EXPECT_EQ(0, drv_vars[A3].error);
    EXPECT_EQ(7, a1->saved_error);
    EXPECT_EQ(0, a2->saved_error);
    EXPECT_TRUE(a1->flags & ALARM_F_SERVICE);
    EXPECT_TRUE(a1->flags & ALARM_F_CHANGED);
    EXPECT_EQ(1, alarm_in_service(var_get_data(A1)));
    EXPECT_EQ(0, alarm_in_service(var_get_data(A3)));

    // A new alarm event in service mode: stored with 5051, its error saved, not journalled.
    change(2, 3000, R"(12,9,{"ac":2,"tm":3})");
    EXPECT_EQ(SERVER_ERROR_SERVICE_MODE, drv_vars[A1].error);
    EXPECT_EQ(12, drv_vars[A1].value);
    EXPECT_EQ(9, a1->saved_error);
    change(1, 3500, "5");  // the same value again: marks only
    EXPECT_EQ(changes + 4, alarm_changes);

    change(1, 4000, "1");
    EXPECT_EQ(changes + 6, alarm_changes);
    EXPECT_EQ(9, drv_vars[A1].error);
    EXPECT_EQ(12, drv_vars[A1].value);
    EXPECT_EQ(0, drv_vars[A2].error);
    EXPECT_EQ(12, drv_vars[A2].value);
    EXPECT_FALSE(a1->flags & ALARM_F_SERVICE);
    EXPECT_FALSE(a2->flags & ALARM_F_SERVICE);
    EXPECT_TRUE(stored().empty());

    // The key of the event taken in during service mode is kept: only a new one is journalled.
    change(2, 5000, R"(12,0,{"ac":2,"tm":3})");
    EXPECT_TRUE(stored().empty());
    change(2, 5000, R"(12,0,{"ac":3,"tm":3})");
    const std::vector<std::string> after = stored();
    ASSERT_EQ(1u, after.size());
    EXPECT_NE(std::string::npos, after[0].find("\"event\":6003")) << after[0];
}

// ---- Alarms ----

// The first change after a load only takes the state in (and resolves "by class" sound from the
// project); every later change with a new key "ac" x "tm" is journalled as 6000 + ac (0 for an
// action outside 1..6) with its members in order; a repeated key is not.
TEST_F(CoreLink, AlarmStateMachineJournalsEveryNewEvent) {
    alarm_rec *rec = var_get_data(A2)->alarm;
    struct Step {
        const char *change;   // value, error, payload of a change of plant.a2 (core index 3)
        int event;            // the journal entry's code, -1 for none
        uint16_t set, clear;  // record flags expected set and clear afterwards
    };
    constexpr uint16_t kClass1 = 1 << ALARM_F_CLASS_SHIFT;
    const Step steps[] = {
        {R"(12,0,{"ac":1,"tm":100,"cl":1})", -1,
         ALARM_F_INIT | ALARM_F_ACTIVE | ALARM_F_UNACK | kClass1 | 1,
         ALARM_F_NEW | ALARM_F_CHANGED | ALARM_F_SOUND_MASK},
        {R"(4,0,{"ac":1,"tm":100,"cl":1})", -1, ALARM_F_ACTIVE, ALARM_F_UNACK | ALARM_F_CHANGED},
        {R"(12,0,{"ac":1,"tm":200,"cl":1,"sd":1,"us":"op","ip":"10.1.1.1"})", 6001,
         ALARM_F_NEW | ALARM_F_CHANGED | ALARM_F_SD | ALARM_F_UNACK, 0},
        {R"(8,0,{"ac":2,"tm":150})", 6002, ALARM_F_CHANGED | ALARM_F_UNACK | 2,
         ALARM_F_NEW | ALARM_F_SD | ALARM_F_ACTIVE | ALARM_F_CLASS_MASK},
        {R"(8,0,{"ac":3,"tm":100})", -1, 3, ALARM_F_CHANGED},  // 3 x 100 is the key 2 x 150
        {R"(0,0,{"tm":5})", 0, ALARM_F_CHANGED, ALARM_F_ACTION_MASK},
        {R"(0,0,{"ac":7,"tm":5})", 0, ALARM_F_CHANGED | 7, 0},
        {R"(0,0,{"ac":6,"tm":5})", 6006, ALARM_F_CHANGED | 6, ALARM_F_NEW},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.change);
        rec->flags &= uint16_t(~(ALARM_F_NEW | ALARM_F_CHANGED));
        const int32_t changes = alarm_changes;
        change(3, 1000, s.change);
        const std::vector<std::string> journal = stored();
        if (s.event < 0) {
            EXPECT_TRUE(journal.empty());
            EXPECT_EQ(changes, alarm_changes);
        } else {
            ASSERT_EQ(1u, journal.size());
            EXPECT_NE(std::string::npos,
                      journal[0].find(",\"event\":" + std::to_string(s.event) + ","))
                << journal[0];
            EXPECT_EQ(changes + 1, alarm_changes);
        }
        EXPECT_EQ(s.set, rec->flags & s.set);
        EXPECT_EQ(0, rec->flags & s.clear);
        if (s.event == 6001) {
            const std::string object = prj_pseudo_path(kPlant, 1);
            EXPECT_EQ(journal[0],
                      "journal_write {\"project\":\"p1\",\"object\":" + q(object) +
                          ",\"gateway\":\"gw \\\"1\\\"\",\"var\":\"a2\",\"tags\":\"area\","
                          "\"gvar\":\"plant.a2\",\"description\":\"Pump\",\"value\":12,"
                          "\"error\":0,\"data\":" +
                          q(R"({"ac":1,"tm":200,"cl":1,"sd":1,"us":"op","ip":"10.1.1.1"})") +
                          ",\"ip\":\"10.1.1.1\",\"executor\":\"op\",\"context\":6,"
                          "\"event\":6001,\"regtime\":" +
                          T + ",\"evttime\":200,\"dt\":" + std::to_string(jrnltest::now_ms - 200) +
                          "}");
        }
    }
    // Sound "by class" became the project's choice at the first event: warnings are silent in
    // p1; a fixed mode stays; a class beyond the four keeps "by class".
    EXPECT_EQ(0, (rec->flags & ALARM_F_SOUND_MASK) >> ALARM_F_SOUND_SHIFT);
    change(2, 1000, R"(12,0,{"ac":1,"tm":1,"cl":1})");
    EXPECT_EQ(1, (var_get_data(A1)->alarm->flags & ALARM_F_SOUND_MASK) >> ALARM_F_SOUND_SHIFT);
    change(7, 1000, R"(12,0,{"ac":1,"tm":1,"cl":5})");
    EXPECT_EQ(2, (var_get_data(A3)->alarm->flags & ALARM_F_SOUND_MASK) >> ALARM_F_SOUND_SHIFT);
    change(7, 1000, R"(12,0,{"ac":1,"tm":2,"cl":3})");
    EXPECT_EQ(2, (var_get_data(A3)->alarm->flags & ALARM_F_SOUND_MASK) >> ALARM_F_SOUND_SHIFT);
}

// ---- Writes ----

// The journal entry of a write as the db service stores it: the members in order, then the
// user's and the request's own.
std::string write_entry(const std::string &members, int action, const char *executor) {
    return "journal_write {" + members +
           (executor ? ",\"executor\":\"" + std::string(executor) + "\"" : "") +
           ",\"context\":" + std::to_string(action / 1000) +
           ",\"event\":" + std::to_string(action) + ",\"regtime\":" + T + ",\"evttime\":" + T +
           ",\"dt\":0}";
}

std::string write_params(const char *name, const char *value, const char *payload, int action,
                         int alarm) {
    return "{\"name\":\"" + std::string(name) + "\",\"value\":" + value +
           (payload ? ",\"payload\":" + std::string(payload) : "") +
           ",\"action\":" + std::to_string(action) + ",\"alarm\":" + std::to_string(alarm) + "}";
}

// Each write goes to the core with exactly the members it has, in order, texts escaped and the
// payload as the caller wrote it; the core's answer, a result or an error, reaches the caller and
// the journal.
TEST_F(CoreLink, SetParamsByteForByte) {
    const std::string plant = q(prj_pseudo_path(kPlant, 1));
    const std::string other = q(prj_pseudo_path(kOther, 1));
    struct Case {
        const char *name, *value, *payload;
        int action, alarm;
        std::string sent;     // the params of "set"
        std::string journal;  // the entry's members before "executor"
    };
    const Case cases[] = {
        {"plant.t1", "3", nullptr, JRNL_VAR_SET, 0,
         "{\"var\":\"plant.t1\",\"value\":3,\"varname\":\"t1\",\"action\":5001,\"alarm\":0,"
         "\"description\":\"Temp \\\"one\\\"\",\"tags\":\"area,t\",\"project\":\"p1\","
         "\"object\":" +
             plant + ",\"gateway\":\"gw \\\"1\\\"\"}",
         "\"project\":\"p1\",\"object\":" + plant +
             ",\"gateway\":\"gw \\\"1\\\"\",\"var\":\"t1\","
             "\"gvar\":\"plant.t1\",\"tags\":\"area,t\",\"description\":\"Temp \\\"one\\\"\","
             "\"value\":3,\"error\":0,\"data\":null"},
        {"plant.a2", "257", R"({"us":"adm","ip":"x"})", JRNL_ALARM_ACK, 1,
         "{\"var\":\"plant.a2\",\"value\":257,\"varname\":\"a2\",\"action\":5003,\"alarm\":1,"
         "\"description\":\"Pump\",\"tags\":\"area\",\"payload\":{\"us\":\"adm\",\"ip\":\"x\"},"
         "\"project\":\"p1\",\"object\":" +
             plant + ",\"gateway\":\"gw \\\"1\\\"\"}",
         "\"project\":\"p1\",\"object\":" + plant +
             ",\"gateway\":\"gw \\\"1\\\"\",\"var\":\"a2\","
             "\"gvar\":\"plant.a2\",\"tags\":\"area\",\"description\":\"Pump\",\"value\":257,"
             "\"error\":0,\"data\":" +
             q(R"({"us":"adm","ip":"x"})")},
        {"other.x", "2.5", R"({"ignored":1})", JRNL_VAR_SET, 0,
         "{\"var\":\"other.x\",\"value\":2.5,\"varname\":\"x\",\"action\":5001,\"alarm\":0,"
         "\"payload\":{\"ignored\":1},\"project\":\"p1\",\"object\":" +
             other + "}",
         "\"project\":\"p1\",\"object\":" + other +
             ",\"gateway\":null,\"var\":\"x\","
             "\"gvar\":\"other.x\",\"tags\":null,\"description\":null,\"value\":2.5,\"error\":0,"
             "\"data\":null"},
    };
    ASSERT_EQ("true", answered(core_, "script", R"({"method":"set","result":{"done":1}})")->result);
    ns_rpc_connection *adm = browser("key-of-adm-000001");
    stored();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(",\"result\":{\"done\":1}",
                  write(adm, write_params(c.name, c.value, c.payload, c.action, c.alarm)));
        EXPECT_EQ(core_sets(), std::vector<std::string>{c.sent});
        EXPECT_EQ(stored(), std::vector<std::string>{write_entry(c.journal, c.action, "adm")});
    }
    // An error of the core is relayed as it came and journalled with its code.
    ASSERT_EQ("true", answered(core_, "script",
                               R"({"method":"set","error":{"code":4002,"message":"read-only"}})")
                          ->result);
    EXPECT_EQ(",\"error\":{\"code\":4002,\"message\":\"read-only\"}",
              write(adm, write_params("other.x", "1", nullptr, JRNL_VAR_SET, 0)));
    const std::vector<std::string> journal = stored();
    ASSERT_EQ(1u, journal.size());
    EXPECT_NE(std::string::npos, journal[0].find("\"error\":4002,")) << journal[0];
}

// Refused writes never reach the core: an unknown name is answered without a journal entry, the
// other refusals are journalled with their code, node facts where the node was found, and the
// payload of an alarm variable; the exec refusal names the object whose rule decides.
TEST_F(CoreLink, RefusalsOfAWrite) {
    const std::string plant = q(prj_pseudo_path(kPlant, 1));
    const std::string other = q(prj_pseudo_path(kOther, 1));
    const std::string gw = "\"gateway\":\"gw \\\"1\\\"\",";
    struct Case {
        const char *key;  // the user's API key, null for a browser without a user
        const char *name, *payload;
        int alarm;
        std::string answer;
        std::string journal;  // the entry's members before "executor"; "" for none
        const char *executor;
    };
    const auto denied = [](const char *path) {
        return ",\"error\":{\"code\":5044,\"message\":\"SERVER_ERROR_EXEC_ACCESS_DENIED\","
               "\"data\":\"" +
               std::string(path) + "\"}";
    };
    const Case cases[] = {
        {"key-of-adm-000001", "nope", nullptr, 0, err(SERVER_ERROR_VAR_NOT_FOUND), "", nullptr},
        {"key-of-adm-000001", "plant.a1", R"({"p":1})", 0, err(SERVER_ERROR_USE_ALARM_INTERFACE),
         "\"var\":\"plant.a1\",\"gvar\":\"plant.a1\",\"tags\":\"area\",\"description\":null,"
         "\"value\":7,\"error\":5031,\"data\":" +
             q(R"({"p":1})"),
         "adm"},
        {"key-of-adm-000001", "plant.t1", R"({"p":1})", 1, err(SERVER_ERROR_USE_ALARM_INTERFACE),
         "\"var\":\"plant.t1\",\"gvar\":\"plant.t1\",\"tags\":\"area,t\","
         "\"description\":\"Temp \\\"one\\\"\",\"value\":7,\"error\":5031",
         "adm"},
        {"key-of-adm-000001", "loose", nullptr, 0, err(SERVER_ERROR_OBJECT_NOT_FOUND),
         "\"var\":\"loose\",\"gvar\":\"loose\",\"tags\":null,\"description\":null,\"value\":7,"
         "\"error\":5025",
         "adm"},
        {"key-of-bob-000003", "plant.t1", nullptr, 0, denied(kPlant),
         gw + "\"project\":\"p1\",\"object\":" + plant +
             ",\"var\":\"t1\",\"gvar\":\"plant.t1\","
             "\"tags\":\"area,t\",\"description\":\"Temp \\\"one\\\"\",\"value\":7,\"error\":5044",
         "bob"},
        {"key-of-bob-000003", "other.x", nullptr, 0, denied("/projects/p1"),
         "\"gateway\":null,\"project\":\"p1\",\"object\":" + other +
             ",\"var\":\"x\","
             "\"gvar\":\"other.x\",\"tags\":null,\"description\":null,\"value\":7,\"error\":5044",
         "bob"},
        {nullptr, "other.a3", R"({"us":"?"})", 1, denied("/projects/p1"),
         "\"gateway\":null,\"project\":\"p1\",\"object\":" + other +
             ",\"var\":\"a3\","
             "\"gvar\":\"other.a3\",\"tags\":null,\"description\":null,\"value\":7,\"error\":5044,"
             "\"data\":" +
             q(R"({"us":"?"})"),
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key ? c.key : "-") + " " + c.name);
        ns_rpc_connection *peer = browser(c.key);
        stored();
        EXPECT_EQ(c.answer, write(peer, write_params(c.name, "7", c.payload, 5001, c.alarm)));
        EXPECT_EQ(stored(), c.journal.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{
                                                    write_entry(c.journal, 5001, c.executor)});
    }
    EXPECT_TRUE(core_sets().empty());
    // A member of a group with the exec right on the node may write.
    ASSERT_EQ("true", answered(core_, "script", R"({"method":"set","result":true})")->result);
    EXPECT_EQ(",\"result\":true",
              write(browser("key-of-ann-000002"), write_params("plant.t1", "1", nullptr, 5001, 0)));
    EXPECT_EQ(1u, core_sets().size());
}

// A write whose link goes down before the answer, and one made while the link is down, are each
// answered 2450 exactly once and journalled with it.
TEST_F(CoreLink, LostLinkAnswers2450ExactlyOnce) {
    ASSERT_EQ("true", answered(core_, "script", R"({"method":"set","hold":true})")->result);
    ns_rpc_connection *adm = browser("key-of-adm-000001");
    const std::string params = write_params("plant.t1", "1", nullptr, JRNL_VAR_SET, 0);
    const auto answers = [&](ns_rpc_connection *peer) {
        std::string got = "[]";
        for (const test::Deadline deadline; got == "[]" && !deadline.passed();) {
            pass();
            got = inbox(peer);
        }
        // Later passes bring nothing more.
        for (int i = 0; i < 3; i++) {
            pass();
            got += inbox(peer);
        }
        return got;
    };
    const std::string lost =
        "[{\"jsonrpc\":\"2.0\",\"id\":\"w\"" + err(NS_RPC_ERROR_DISCONNECTED) + "}][][][]";
    stored();

    // Held by the core, then the link goes.
    EXPECT_EQ("[]", exchange(adm, {rpctest::request("w", "write", params)}));
    ASSERT_EQ(1u, core_sets().size());
    call(core_, "close");
    // Gone in real time before the passes move the clock: a stand-in slow to close under load
    // would otherwise see the write's own time-out come first.
    ASSERT_TRUE(wait([] { return core_entry.connected == 0; }));
    EXPECT_EQ(lost, answers(adm));
    std::vector<std::string> journal = stored();
    ASSERT_EQ(1u, journal.size());
    EXPECT_NE(std::string::npos, journal[0].find("\"error\":2450,")) << journal[0];

    // Made while the link is down.
    core_peer_.reset();
    ASSERT_EQ(0, core_entry.connected);
    EXPECT_EQ("[]", exchange(adm, {rpctest::request("w", "write", params)}));
    EXPECT_EQ(lost, answers(adm));
    journal = stored();
    ASSERT_EQ(1u, journal.size());
    EXPECT_NE(std::string::npos, journal[0].find("\"error\":2450,")) << journal[0];
}

// The caller's link closes while the core holds its write: the answer finds nobody to answer,
// and the journal still names who wrote.
TEST_F(CoreLink, CallerGoneBeforeTheAnswer) {
    ASSERT_EQ("true", answered(core_, "script", R"({"method":"set","hold":true})")->result);
    ns_rpc_connection *adm = browser("key-of-adm-000001");
    const uint32_t id = adm->id;
    stored();
    EXPECT_EQ(
        "[]",
        exchange(adm, {rpctest::request("w", "write",
                                        write_params("plant.t1", "1", nullptr, JRNL_VAR_SET, 0))}));
    ASSERT_EQ(1u, core_sets().size());
    clients_.pop_back();  // the browser goes away
    ASSERT_TRUE(wait([&] {
        const ns_rpc_connection *rpc = ns_rpc_get_connection(id);
        return rpc == nullptr || !(rpc->flags & NS_RPC_F_CONNECTED);
    }));
    EXPECT_EQ("1", answered(core_, "release")->result);
    const std::vector<std::string> journal = stored();
    ASSERT_EQ(1u, journal.size());
    EXPECT_NE(std::string::npos, journal[0].find("\"error\":0,\"data\":null,\"executor\":\"adm\""))
        << journal[0];
}

}  // namespace
