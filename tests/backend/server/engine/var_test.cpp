// The variable model on a real data directory and a real vars file: what each load makes of the
// rows (records, lists, maps, counters, the rows browsers get), and what a reload does to the
// live "var_update" subscriptions of a real link, to the users' alarm objects and to the groups.
#include "var.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acs.h"
#include "drv.h"
#include "group_schema.h"
#include "log_lines.h"
#include "ns.h"
#include "ns_rpc.h"
#include "ns_rpc_fixture.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "service.h"
#include "user.h"
#include "user_fixture.h"
#include "vars_fixture.h"

namespace {

using namespace varstest;

constexpr const char *kPlant = "/projects/demo/nodes/plant.node";

// Four nodes: "plant" with an object whose prototype gives its icon and opens a mimic, tags, a
// status variable and params; "P5_N8" whose path has no object; a node without name or tags
// outside any project; "pipe" with an icon of its own and no variables.
const std::vector<cells> kNodes = {
    node("P5_N7", kPlant,
         {{"tags", q("a,b")},
          {"gateway", q("")},
          {"status_var", q("status")},
          {"params", R"({"k":[1,"x"]})"}}),
    node("P5_N8", "/projects/demo/nodes/gone.node", {{"gateway", q("gw \"1\"")}}),
    node("", "/elsewhere", {{"tags", q("")}}),
    node("P5_N9", "/projects/demo/nodes/pipe.node"),
};

const std::vector<cells> kVars = {
    // 0: every column; an alarm variable that sounds.
    var("P5_N7.t1", 0, 3,
        {{"description", q("Temp \"in\"")},
         {"trend", "1"},
         {"physical", "1"},
         {"round", "2"},
         {"alarm", "1"},
         {"unit", q("\xC2\xB0"
                    "C")},
         {"comment", q("c1")},
         {"notify", q("#to:ops\nhot")},
         {"tags", q("c")},
         {"sound", "1"}}),
    // 1: no "nodeid": node 0.
    {{"name", q("P5_N7.loose")}, {"varid", "0"}},
    // 2: the plant's status variable.
    var("P5_N7.status", 0, 1),
    // 3: rounding 30.
    var("P5_N8.x", 1, 2, {{"round", "30"}}),
    // 4: "alarm" 1 on a driver of type 1: no alarm variable.
    var("P5_N8.drv", 1, 4, {{"alarm", "1"}, {"driver", R"({"type":1})"}}),
    // 5: a node index that names no node.
    var("orphan", 9, 5, {{"tags", q("c")}}),
    // 6: the core index of variable 0 again, and its notification text.
    var("P5_N7.t2", 0, 3, {{"notify", q("#to:ops\nhot")}}),
    // 7: an alarm variable of the nameless node, with the default sound mode.
    var("free.v", 2, 6, {{"tags", q("c")}, {"alarm", "1"}, {"driver", R"({"type":2})"}}),
};

using rpctest::no_events;

// What one remote subscription received: "data" (the snapshot, a change) or "close <code>".
void on_remote(ns_rpc_subscription *s, void *user) {
    auto *got = static_cast<std::vector<std::string> *>(user);
    if (s->flags & NS_RPC_SUB_F_CLOSE_RECEIVED)
        got->push_back("close " + std::to_string(json_int(s->error, "code")));
    else
        got->push_back("data");
}

class VarTest : public ::testing::Test {
   protected:
    void SetUp() override {
        saved_interval_ = ns_param_poll_interval;
        ns_param_poll_interval = 0;
        ns_rpc_init();
        data_ = std::make_unique<usertest::Data>(test::kGroupSchema);
        data_->write("projects/demo/@prop.json", R"({"id":5,"alarm_sound_fault":0})");
        data_->write("projects/demo/nodes/plant.node/@prop.json", R"({"id":7,"prototype":"pump"})");
        data_->write("projects/demo/prototypes/pump/@prop.json",
                     R"({"icon":"pump.svg","interface":"mimic"})");
        data_->write("projects/demo/nodes/pipe.node/@prop.json", R"({"id":9,"icon":"pipe.svg"})");
        data_->write("projects/demo/groups/ops.group/@prop.json", R"({"users":["bob"]})");
        param_default_admin_password = "first-admin-1";
        prj_init_hooks();
        data_->start();
        prj_init();
        usertest::make_user("bob", "bob-pass1");
        calendar_ = data_->file("calendar/none.txt");
        param_calendar_file = calendar_.c_str();
        errors_logger = log_.handle();
    }
    void TearDown() override {
        if (rpc_ != nullptr) drv_close_subscriptions(0);
        if (started_) var_free();
        reset_framework();
        ns_rpc_free();
        ns_param_poll_interval = saved_interval_;
        service_param_unix_socket = nullptr;
        errors_logger = nullptr;
        param_calendar_file = "../../data/calendar/calendar.txt";
        prj_free();
        data_.reset();
    }

    void write(const std::vector<cells> &nodes, const std::vector<cells> &vars) {
        write_vars(data_->file(""), nodes, vars);
    }
    void start(const std::vector<cells> &nodes, const std::vector<cells> &vars) {
        write(nodes, vars);
        var_init();
        started_ = true;
    }

    // A link of this process to itself on which "var_update" is served by the framework.
    void open_link() {
        ns_rpc_api_subscription("var_update", drv_ex_api_subscribe_update,
                                drv_ex_api_unsubscribe_update, nullptr);
        sock_ = data_->file("var.sock");
        service_param_unix_socket = sock_.c_str();
        ns_rpc_bnry_unix_listen(sock_.c_str(), no_events, nullptr);
        rpc_ = ns_rpc_bnry_unix_connect(sock_.c_str(), 60000, no_events, nullptr);
        ASSERT_TRUE(
            rpctest::poll_until([&] { return rpc_ && (rpc_->flags & NS_RPC_F_CONNECTED); }));
    }
    // Subscribes "var_update" with the options and waits until the server holds it.
    std::vector<std::string> &subscribe(const char *options) {
        std::vector<std::string> &got = logs_.emplace_back();
        const int before = ns_rpc_subscription_count("var_update");
        const std::string id = "s" + std::to_string(logs_.size());
        ns_rpc_subscribe(rpc_, "var_update", id.c_str(), options, 0, on_remote, &got);
        EXPECT_TRUE(
            rpctest::poll_until([&] { return ns_rpc_subscription_count("var_update") > before; }));
        settle();
        return got;
    }
    // Lets every message the server sent on the link arrive, and nothing later.
    void settle() {
        if (rpc_ != nullptr) {
            ASSERT_TRUE(rpctest::round_trip(rpc_));
        }
    }

    static std::string row(const char *text, int32_t len) {
        return text != nullptr ? std::string(text, size_t(len)) : "<none>";
    }
    static std::vector<int32_t> list(const int32_t *a, int32_t n) {
        return a != nullptr ? std::vector<int32_t>(a, a + n) : std::vector<int32_t>{};
    }
    // Whether the lists of the loaded table name only variables of it.
    static void expect_lists_in_table() {
        for (int32_t c = 0; c < var_core_count; c++)
            EXPECT_LE(var_core_index[c], drv_vars_count) << "core index " << c;
        for (int32_t a = 0; a < var_alarm_cnt; a++) EXPECT_LT(var_alarm_arr[a], drv_vars_count);
        for (int32_t n = 0; n < drv_nodes_count; n++) {
            const node_data *nd = var_get_node(n);
            for (int32_t k = 0; k < nd->vars_count; k++) EXPECT_LT(nd->vars[k], drv_vars_count);
        }
    }

    std::unique_ptr<usertest::Data> data_;
    test::LogLines log_;
    std::string calendar_, sock_;
    bool started_ = false;
    ns_rpc_connection *rpc_ = nullptr;
    std::deque<std::vector<std::string>> logs_;
    uint16_t saved_interval_ = 0;
};

// The columns each variable row gives its record, with the edge cases of the rows: no "nodeid",
// a node index that names no node, rounding 30, "alarm" on a driver of type 1, joined tags.
TEST_F(VarTest, RowsFillTheRecords) {
    start(kNodes, kVars);
    ASSERT_EQ(8, drv_vars_count);
    struct Case {
        const char *short_name;
        int32_t node, core;
        const char *tags;
        uint16_t flags;  // VAR_F_* with the rounding
        bool alarm;
        uint16_t sound;  // alarm_rec's sound mode
    } cases[] = {
        {"t1", 0, 3, "a,b,c", VAR_F_TREND | VAR_F_PHYSICAL | (2 << VAR_F_ROUND_SHIFT), true, 1},
        {"loose", 0, 0, "a,b", 24 << VAR_F_ROUND_SHIFT, false, 0},
        {"status", 0, 1, "a,b", VAR_F_STATUS | (24 << VAR_F_ROUND_SHIFT), false, 0},
        {"x", 1, 2, nullptr, 30 << VAR_F_ROUND_SHIFT, false, 0},
        {"drv", 1, 4, nullptr, 24 << VAR_F_ROUND_SHIFT, false, 0},
        {"orphan", 9, 5, "c", 24 << VAR_F_ROUND_SHIFT, false, 0},
        {"t2", 0, 3, "a,b", 24 << VAR_F_ROUND_SHIFT, false, 0},
        {"free.v", 2, 6, "c", 24 << VAR_F_ROUND_SHIFT, true, 2},
    };
    for (int32_t i = 0; i < 8; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(drv_vars[i].name);
        const var_data *v = var_get_data(i);
        ASSERT_NE(nullptr, v);
        EXPECT_STREQ(c.short_name, var_short_name(i));
        EXPECT_EQ(c.node, v->node_index);
        EXPECT_EQ(c.core, v->core_index);
        EXPECT_STREQ(c.tags, v->tags);
        EXPECT_EQ(c.flags, v->flags);
        ASSERT_EQ(c.alarm, v->alarm != nullptr);
        if (c.alarm) {
            EXPECT_EQ(c.sound, v->alarm->flags >> ALARM_F_SOUND_SHIFT);
            EXPECT_EQ(0, v->alarm->flags & ~ALARM_F_SOUND_MASK);
            EXPECT_EQ(1, drv_vars[i].subscribers) << "held for the core service";
        } else {
            EXPECT_EQ(0, drv_vars[i].subscribers);
        }
    }
    const var_data *t1 = var_get_data(0);
    EXPECT_STREQ("Temp \"in\"", t1->description);
    EXPECT_STREQ("c1", t1->comment);
    EXPECT_STREQ(
        "\xC2\xB0"
        "C",
        t1->unit);
    ASSERT_NE(nullptr, t1->ntf);
    EXPECT_EQ(t1->ntf, var_get_data(6)->ntf) << "one template per distinct text";
    EXPECT_EQ(1u, var_ntf_templates.count);
    EXPECT_EQ(nullptr, var_get_data(1)->ntf);
    EXPECT_EQ(var_short_name(3), drv_vars[3].name + 6);
    EXPECT_EQ(nullptr, var_short_name(8));
    EXPECT_EQ(nullptr, var_short_name(-1));
}

// The index lists, node lists, maps and counters of a load.
TEST_F(VarTest, ListsMapsAndCounts) {
    start(kNodes, kVars);
    EXPECT_EQ(8, var_count);
    EXPECT_EQ(list(var_index_arr, var_count), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Core index 3 is held by the later of the two variables that name it.
    EXPECT_EQ(list(var_core_index, var_core_count), (std::vector<int32_t>{2, 3, 4, 7, 5, 6, 8}));
    EXPECT_EQ(list(var_alarm_arr, var_alarm_cnt), (std::vector<int32_t>{0, 7}));
    EXPECT_GE(var_temp_alarm_cap, 2);
    EXPECT_EQ(1u, stat_physical_vars_cnt);
    EXPECT_EQ(1u, stat_trend_vars_cnt);
    EXPECT_EQ(2u, stat_alarm_vars_cnt);
    struct NodeCase {
        std::vector<int32_t> vars, alarms;
        int32_t virt, phys, status;
    } nodes[] = {
        {{0, 1, 2, 6}, {0}, 3, 1, 2},
        {{3, 4}, {}, 2, 0, -1},
        {{7}, {7}, 1, 0, -1},
        {{}, {}, 0, 0, -1},
    };
    ASSERT_EQ(4, drv_nodes_count);
    for (int32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const node_data *n = var_get_node(i);
        EXPECT_EQ(nodes[i].vars, list(n->vars, n->vars_count));
        EXPECT_EQ(nodes[i].alarms, list(n->alarms, n->alarms_count));
        EXPECT_EQ(nodes[i].virt, n->virt_count);
        EXPECT_EQ(nodes[i].phys, n->phys_count);
        EXPECT_EQ(nodes[i].status, n->status_var_index);
        // The project's sound flags without "fault", for the nodes of the project.
        EXPECT_EQ(i == 2 ? 0 : 5, n->project_id);
        EXPECT_EQ(i == 2 ? 0 : PRJ_SOUND_ALARM | PRJ_SOUND_WARNING | PRJ_SOUND_NOTICE,
                  n->class_sound);
    }
    // The projects' counts are taken from the node lists of this load.
    const auto *demo = static_cast<const prj_info *>(obj_payload("/projects/demo"));
    ASSERT_NE(nullptr, demo);
    EXPECT_EQ(3u, demo->stat_nodes);
    EXPECT_EQ(6u, demo->stat_vars);
    EXPECT_EQ(5u, demo->stat_virt_vars);
    EXPECT_EQ(1u, demo->stat_phis_vars);
    EXPECT_EQ(nullptr, var_get_node(1)->alarms) << "no list for no alarm";
    EXPECT_EQ(4u, var_node_paths.count);
    EXPECT_EQ(var_get_node(0), text_map_get(&var_node_paths, kPlant));
    EXPECT_EQ(var_get_node(2), text_map_get(&var_node_paths, "/elsewhere"));
    EXPECT_EQ(3u, var_node_prefixes.count) << "a node without a name has no prefix";
    EXPECT_EQ(var_get_node(1), text_map_get(&var_node_prefixes, "P5_N8"));
    // The alarm variable of the plant node is shown on the node and the folders above it.
    EXPECT_EQ(4u, var_alarm_paths.count);
    for (const char *path : {kPlant, "/projects/demo/nodes", "/projects/demo", "/projects"}) {
        const auto *shown = static_cast<const vec *>(text_map_get(&var_alarm_paths, path));
        ASSERT_NE(nullptr, shown) << path;
        EXPECT_EQ(list(reinterpret_cast<const int32_t *>(shown->data), shown->count),
                  std::vector<int32_t>{0});
    }
    EXPECT_EQ(data_->file("vars/server.json"), std::string(var_file));
}

// The rows browsers get, byte for byte, with their column names.
TEST_F(VarTest, NodeAndVariableRows) {
    start(kNodes, kVars);
    EXPECT_STREQ(R"(["title","id","prefix","index","path","gateway","params","tags","icon"])",
                 node_keys);
    EXPECT_STREQ(R"(["name","index","nodeindex","trend","physical","round","description","tags",)"
                 R"("unit","comment","alarm_mimics"])",
                 var_keys);
    const std::string nodes[] = {
        R"(["plant",7,"P5_N7",0,"/projects/demo/nodes/plant.node",{},{"k":[1,"x"]},"a,b",)"
        R"("pump.svg"])",
        // No object at the path: title null, id 0, no icon.
        R"([null,0,"P5_N8",1,"/projects/demo/nodes/gone.node","gw \"1\"",{},{}])",
        R"([null,0,null,2,"/elsewhere",{},{},{}])",
        R"(["pipe",9,"P5_N9",3,"/projects/demo/nodes/pipe.node",{},{},{},"pipe.svg"])",
    };
    for (int32_t i = 0; i < 4; i++) {
        const node_data *n = var_get_node(i);
        EXPECT_EQ(nodes[i], row(n->json_row, n->json_row_len));
    }
    const std::string vars[] = {
        // The plant's object opens a mimic: its alarm variables show it.
        R"(["t1",0,0,1,1,2,"Temp \"in\"","a,b,c","°C","c1",["/projects/demo/nodes/plant.node"]])",
        R"(["loose",1,0,0,0,{},{},"a,b",{},{},{}])",
        R"(["status",2,0,0,0,{},{},"a,b",{},{},{}])",
        R"(["x",3,1,0,0,{},{},{},{},{},{}])",
        R"(["drv",4,1,0,0,{},{},{},{},{},{}])",
        R"(["orphan",5,9,0,0,{},{},"c",{},{},{}])",
        R"(["t2",6,0,0,0,{},{},"a,b",{},{},{}])",
        R"(["free.v",7,2,0,0,{},{},"c",{},{},[]])",
    };
    for (int32_t i = 0; i < 8; i++) {
        const var_data *v = var_get_data(i);
        EXPECT_EQ(vars[i], row(v->json_row, v->json_row_len));
    }
}

// The short name drops the node's name and one separator; a name too short for that stays whole,
// as does the name of a variable whose node has no name or that has no node. A negative core
// index, or one past the list's range, gives the variable none: no slot of the core list names it.
TEST_F(VarTest, ShortNamesAndCoreIndexesOutOfShape) {
    start({node("P5_N7", kPlant), node("", "/elsewhere")},
          {var("P5_N7.a.b", 0, 0),
           var("P5_N7", 0, 1),
           var("P5_N7x", 0, 2),
           var("n.a", 1, 3),
           var("P5_N7.c", 5, 4),
           var("P5_N7.neg", 0, -1),
           {{"name", q("P5_N7.big")}, {"nodeid", "0"}, {"varid", "4294967297"}}});
    const char *expect[] = {"a.b", "P5_N7", "", "n.a", "P5_N7.c", "neg", "big"};
    for (int32_t i = 0; i < 7; i++) EXPECT_STREQ(expect[i], var_short_name(i)) << i;
    EXPECT_EQ(-1, var_get_data(5)->core_index);
    EXPECT_EQ(-1, var_get_data(6)->core_index);
    EXPECT_EQ(list(var_core_index, var_core_count), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// A reload closes every live "var_update" subscription with 4006, also the one that the framework
// renewed against the new table, and leaves no list naming a variable of the old table; the users'
// alarm objects and the groups' caches are dropped, to be built again against the new table.
TEST_F(VarTest, ReloadClosesUpdatesAndDropsOldIndexes) {
    start(kNodes, kVars);
    open_link();
    std::vector<std::string> &by_index = subscribe(R"({"vars":[0,7]})");
    std::vector<std::string> &all = subscribe(nullptr);
    EXPECT_EQ(2, ns_rpc_subscription_count("var_update"));

    user_record *bob = user("bob");
    ASSERT_NE(nullptr, bob);
    user_init_alarm_objects(bob);
    ASSERT_NE(nullptr, bob->alarm_objects);
    free(user_groups(bob));
    EXPECT_EQ(1u, user_group_cache.count);
    fdb_obj *group = fdb_get_obj(&fdb, "/projects/demo/groups/ops.group");
    ASSERT_NE(nullptr, group);
    ASSERT_NE(nullptr, obj_read_obj(group));

    log_.clear();
    // A smaller table whose core indexes leave holes where the old table had variables.
    write({node("P5_N7", kPlant)}, {var("P5_N7.a", 0, 3, {{"alarm", "1"}}), var("P5_N7.b", 0, 0)});
    drv_load_vars();
    settle();

    EXPECT_EQ((std::vector<std::string>{"data", "close 4006"}), by_index);
    EXPECT_EQ((std::vector<std::string>{"data", "close 4006"}), all);
    EXPECT_EQ(0, ns_rpc_subscription_count("var_update"));
    EXPECT_EQ(nullptr, bob->alarm_objects);
    EXPECT_EQ(0u, user_group_cache.count);
    EXPECT_NE(0, static_cast<obj_rec *>(group->user)->flags & OBJ_FLAG_INVALID);

    EXPECT_EQ(2, var_count);
    EXPECT_EQ(list(var_core_index, var_core_count), (std::vector<int32_t>{2, 0, 0, 1}));
    EXPECT_EQ(list(var_alarm_arr, var_alarm_cnt), (std::vector<int32_t>{0}));
    EXPECT_EQ(1u, stat_alarm_vars_cnt);
    EXPECT_EQ(0u, stat_trend_vars_cnt);
    EXPECT_EQ(1u, var_node_paths.count);
    expect_lists_in_table();
    const std::string text = log_.text();
    EXPECT_NE(text.find(" VAR [---------] unload 8 vars"), std::string::npos) << text;
    EXPECT_NE(text.find(" VAR [---------] upload 2 vars"), std::string::npos) << text;

    // The new table serves: a new subscription, a change, the periodic pass, the alarm objects.
    std::vector<std::string> &again = subscribe(R"({"vars":[1]})");
    drv_change_value_and_push(1, 0, 5);
    var_routine();
    settle();
    EXPECT_EQ((std::vector<std::string>{"data", "data"}), again);
    user_init_alarm_objects(bob);
    EXPECT_NE(nullptr, bob->alarm_objects);
}

// A load that fails leaves an empty table with empty lists and maps until the next good one, and
// keeps the "var_update" subscriptions open; the good one closes them.
TEST_F(VarTest, FailedLoadLeavesEmptyTable) {
    start(kNodes, kVars);
    open_link();
    std::vector<std::string> &got = subscribe(R"({"vars":[0]})");
    write_vars_text(data_->file(""), "{\"rows\":");
    drv_load_vars();
    settle();
    EXPECT_EQ(0, drv_vars_count);
    EXPECT_EQ(0, drv_nodes_count);
    EXPECT_EQ(0, var_count);
    EXPECT_EQ(0, var_core_count);
    EXPECT_EQ(0, var_alarm_cnt);
    EXPECT_EQ(0u, stat_alarm_vars_cnt + stat_trend_vars_cnt + stat_physical_vars_cnt);
    EXPECT_EQ(0u, var_node_paths.count + var_node_prefixes.count + var_ntf_templates.count +
                      var_alarm_paths.count);
    EXPECT_EQ(nullptr, var_get_data(0));
    EXPECT_EQ(nullptr, var_short_name(0));
    EXPECT_EQ(1, ns_rpc_subscription_count("var_update"));
    EXPECT_EQ(std::vector<std::string>{"data"}, got);
    var_routine();

    write(kNodes, kVars);
    drv_load_vars();
    settle();
    EXPECT_EQ(8, var_count);
    EXPECT_EQ((std::vector<std::string>{"data", "close 4006"}), got);
}

// Every load that leaves the table empty says so in the log, with the file and the reason; a good
// load says nothing of the kind.
TEST_F(VarTest, FailedLoadsAreLoggedWithThePathAndTheReason) {
    start(kNodes, kVars);
    const std::string good = vars_json(kNodes, kVars, "sig1");
    const std::string path = data_->file("vars/server.json");
    struct Case {
        const char *label;
        const char *reason;
        std::function<void()> lay_out;
    };
    const Case cases[] = {
        {"cut", "does not parse as JSON",
         [&] { write_vars_text(data_->file(""), good.substr(0, good.size() / 2)); }},
        {"empty", "empty file", [&] { write_vars_text(data_->file(""), ""); }},
        {"no object", "not a JSON object", [&] { write_vars_text(data_->file(""), "[1,2]"); }},
        {"missing", "No such file or directory", [&] { std::filesystem::remove(path); }},
        {"a folder", "Is a directory", [&] { std::filesystem::create_directory(path); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        log_.clear();
        c.lay_out();
        drv_load_vars();
        EXPECT_EQ(0, var_count);
        EXPECT_EQ(1, log_.count("error: vars file " + path + " not loaded: " + c.reason))
            << log_.text();
        std::filesystem::remove(path);
    }
    log_.clear();
    write(kNodes, kVars);
    drv_load_vars();
    EXPECT_EQ(8, var_count);
    EXPECT_EQ(0, log_.count("not loaded")) << log_.text();
}

// Without a vars file the model starts empty and stops cleanly.
TEST_F(VarTest, StartsWithoutVarsFile) {
    var_init();
    started_ = true;
    EXPECT_EQ(0, var_count);
    EXPECT_EQ(0, var_alarm_cnt);
    EXPECT_STREQ("var_update", drv_default_update_event);
    var_routine();
}

}  // namespace
