// Alarm paths and the per-user alarm counters over real links: a data directory with two
// projects (nodes and gateways at several depths, screens with every form of alarm list, mimics,
// groups with access rules and a tag filter), a vars file loaded by the variable model, and
// browsers logged in as users of different rights that subscribe to "alarms".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acs.h"
#include "api.h"
#include "api_table.h"
#include "drv.h"
#include "fdb.h"
#include "jrnl_fixture.h"
#include "log_lines.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "project_schema.h"
#include "service.h"
#include "sibling.h"
#include "user.h"
#include "user_fixture.h"
#include "var.h"
#include "vars_fixture.h"

namespace {

using rpctest::request;
using varstest::node;
using varstest::q;
using varstest::var;

#define P "/projects/p.project"

// Project p is open to its groups: "ops" (ann) sees everything but the folder f, "eng" (bob,
// bea) everything, "pumps" (pat) the variables tagged pump outside f. Project q has no group.
// cat is in no group at all. Every node has its id, which its row of the vars file names.
const std::pair<const char *, const char *> kFiles[] = {
    {"projects/p.project/@prop.json", R"({"id":1})"},
    {"projects/p.project/@access.json", R"({"view":{"mode":"deny"}})"},
    {"projects/p.project/groups/ops.group/@prop.json", R"({"users":["ann"]})"},
    {"projects/p.project/groups/eng.group/@prop.json", R"({"users":["bob","bea"]})"},
    {"projects/p.project/groups/pumps.group/@prop.json",
     R"({"users":["pat"],"tag_filter":"pump"})"},
    {"projects/p.project/nodes/a.node/@prop.json", R"({"id":1})"},
    {"projects/p.project/nodes/f/@access.json", R"({"view":{"groups":["eng.group"]}})"},
    {"projects/p.project/nodes/f/b.node/@prop.json", R"({"id":2})"},
    {"projects/p.project/nodes/f/b.node/c.gateway/@prop.json", R"({"id":3})"},
    {"projects/p.project/nodes/boiler1.node/@prop.json", R"({"id":4})"},
    {"projects/p.project/nodes/e.node/@prop.json", R"({"id":5})"},  // no row in the vars file
    {"projects/q.project/@prop.json", R"({"id":2})"},
    {"projects/q.project/nodes/d.node/@prop.json", R"({"id":1})"},
    {"projects/p.project/mimics/m1.mimic/@prop.json", "{}"},
    {"projects/p.project/mimics/m2.mimic/@prop.json", R"({"alarm_list":"all_nodes"})"},
    {"projects/p.project/mimics/m3.mimic/@prop.json",
     R"({"alarm_list":"project_nodes","alarm_node_filter":"*/f/*"})"},
    {"projects/p.project/screens/s1.screen/@prop.json", R"({"alarm_list":"project_nodes"})"},
    {"projects/p.project/screens/sub/s2.screen/@prop.json",
     R"({"desktop_mimic":"m1.mimic","param_object_x":"a.node","param_object_y":"f/b.node"})"},
    {"projects/p.project/screens/s3.screen/@prop.json",
     R"({"alarm_list":"all_nodes","alarm_tag_filter":"pump"})"},
    {"projects/p.project/screens/s4.screen/@prop.json",
     R"({"alarm_list":"all_nodes","alarm_node_filter":"*boiler*"})"},
    {"projects/p.project/screens/s5.screen/@prop.json",
     R"({"alarm_list":"project_nodes","desktop_mimic":"m2.mimic"})"},
    {"projects/p.project/screens/s6.screen/@prop.json",
     R"({"alarm_list":"project_nodes","alarm_tag_filter":"pump &&"})"},
    {"projects/p.project/screens/s7.screen/@prop.json",
     R"({"alarm_list":"mimic_nodes","param_object_a":"a.node","param_object_b":"a.node"})"},
    {"projects/p.project/screens/s8.screen/@prop.json",
     R"({"content":"own","desktop_mimic":"m1.mimic","param_object_a":"a.node"})"},
    {"projects/p.project/screens/s9.screen/@prop.json", R"({"alarm_list":"bogus"})"},
    {"projects/p.project/screens/s10.screen/@prop.json",
     R"({"mobile_mimic":"m3.mimic","desktop_mimic":null})"},
    {"projects/p.project/screens/s11.screen/@prop.json",
     R"({"alarm_list":"project_nodes","alarm_node_filter":5})"},
    {"projects/p.project/screens/s12.screen/@prop.json",
     R"({"desktop_mimic":"../../q.project/mimics/x","param_object_a":"a.node"})"},
};

// Table indexes of the variables.
enum : int32_t { X1, X2, STATUS, Y, Z, W, V, U, LOOSE };

void write_table(const std::string &data_dir) {
    varstest::write_vars(
        data_dir,
        {node("P1_N1", P "/nodes/a.node", {{"status_var", q("status")}}),
         node("P1_N2", P "/nodes/f/b.node"), node("P1_G3", P "/nodes/f/b.node/c.gateway"),
         node("P1_N4", P "/nodes/boiler1.node", {{"tags", q("heat")}}),
         node("P2_N1", "/projects/q.project/nodes/d.node"), node("P1_N6", P "/nodes/ln.node")},
        {var("P1_N1.x1", 0, 0, {{"alarm", "1"}, {"tags", q("pump")}, {"sound", "1"}}),
         var("P1_N1.x2", 0, 1, {{"alarm", "1"}, {"tags", q("fan")}, {"sound", "0"}}),
         var("P1_N1.status", 0, 2), var("b.y", 1, 3, {{"alarm", "1"}}),
         var("c.z", 2, 4, {{"alarm", "1"}, {"tags", q("pump")}}),
         var("boil.w", 3, 5, {{"alarm", "1"}}), var("d.v", 4, 6, {{"alarm", "1"}}),
         var("ln.u", 5, 7, {{"alarm", "1"}}), var("loose", 9, 8, {{"alarm", "1"}})});
}

const std::pair<const char *, uint16_t> kAccounts[] = {
    {"root", USER_F_ADMIN}, {"ann", 0}, {"bob", 0}, {"bea", 0}, {"pat", 0}, {"cat", 0}};

uint64_t now_ms = 1000000000;
uint64_t driven_clock() {
    return now_ms;
}

// The alarm state of a record: flags of the state bits, the sound mode kept.
void set_state(int32_t index, uint16_t state) {
    alarm_rec *rec = var_get_data(index)->alarm;
    rec->flags = uint16_t((rec->flags & ALARM_F_SOUND_MASK) | ALARM_F_INIT | state);
}
constexpr uint16_t cls(int c) {
    return uint16_t(c << ALARM_F_CLASS_SHIFT);
}
constexpr uint16_t AU = ALARM_F_ACTIVE | ALARM_F_UNACK;
constexpr uint16_t AA = ALARM_F_ACTIVE;
constexpr uint16_t IU = ALARM_F_UNACK;

class AlarmTest : public jrnltest::JournalTest {
   protected:
    void SetUp() override {
        JournalTest::SetUp();
        jstr_free(&temp_str);
        data_ = std::make_unique<usertest::Data>(test::kProjectSchema);
        for (const auto &[rel, content] : kFiles) data_->write(rel, content);
        // A link in the tree is never followed: the node's row finds no object.
        std::filesystem::create_directory_symlink("../../q.project/nodes/d.node",
                                                  data_->file("projects/p.project/nodes/ln.node"));
        write_table(data_->file(""));
        param_default_admin_password = "first-admin-1";
        param_log_alarm = 1;
        errors_logger = log_.handle();
        alarm_clock = driven_clock;
        prj_init_hooks();
        data_->start();
        prj_init();
        var_init();
        api_init();
        for (const auto &[login, flags] : kAccounts)
            usertest::make_user(login, (std::string(login) + "-pass1").c_str(), flags);
        user_invalidate_groups();
        stored();
    }
    void TearDown() override {
        srv_core = nullptr;
        api_free();
        JournalTest::TearDown();
        var_free();
        prj_free();
        data_.reset();
        errors_logger = nullptr;
        param_log_alarm = 0;
        alarm_clock = time_ms;
    }

    // The "alarms" data the peer received since the last look, in order, each re-serialised.
    std::vector<std::string> pushed(ns_rpc_connection *peer, const std::string &got = "") {
        const std::string all = got.empty() ? inbox(peer) : got;
        std::vector<std::string> out;
        json_token *root = json_safe(all.c_str(), int32_t(all.size()));
        for (int32_t i = 0; root != nullptr && i < root->size; i++) {
            const json_token *msg = json_param_tok(root, std::to_string(i).c_str());
            const char *event = json_str(msg, "params/event");
            if (event == nullptr || std::string(event) != "alarms") continue;
            char *data = json_param_stringify(json_tok(msg, "params"), "data");
            out.emplace_back(data != nullptr ? data : "");
            free(data);
        }
        json_free(root);
        return out;
    }
    // A subscriber of "alarms" and the data of its full push ("" for none).
    ns_rpc_connection *subscribed(const char *login, std::string *first) {
        return subscribed(session_of(login), first);
    }
    ns_rpc_connection *subscribed(ns_rpc_connection *peer, std::string *first) {
        const std::string got = exchange(
            peer, {request("s", "subscribe", R"({"event":"alarms","id":"1","options":{}})")});
        EXPECT_NE(std::string::npos, got.find("\"id\":\"s\",\"result\":")) << got;
        const std::vector<std::string> data = pushed(peer, got);
        EXPECT_LE(data.size(), 1u);
        *first = data.empty() ? "" : data[0];
        return peer;
    }

    std::unique_ptr<usertest::Data> data_;
    test::LogLines log_;
};

// The objects of an "alarms" data text: path -> the object's value as sent.
std::map<std::string, std::string> objects_of(const std::string &data) {
    std::map<std::string, std::string> out;
    json_token *root = json_safe(data.c_str(), int32_t(data.size()));
    const json_token *objects = json_tok(root, "objects");
    const json_token *key = objects != nullptr ? objects + 1 : nullptr;
    for (int32_t k = 0; objects != nullptr && k < objects->size; k++) {
        const json_token *value = key + 1;
        char *text = json_stringify(value, nullptr);
        out[json_toktostr(key)] = text;
        free(text);
        key = value + 1 + value->descendants;
    }
    json_free(root);
    return out;
}

std::string counts(int au, int auc, int aa, int aac, int iu, int iuc, bool snd = false) {
    const auto pair = [](int n, int c) {
        return "[" + std::to_string(n) + "," + std::to_string(c) + "]";
    };
    return "{\"au\":" + pair(au, auc) + ",\"aa\":" + pair(aa, aac) + ",\"iu\":" + pair(iu, iuc) +
           (snd ? ",\"snd\":1}" : "}");
}

// The indexes listed under an alarm path, "-" for a path that is none.
std::string listed(const std::string &path) {
    const auto *list = static_cast<const vec *>(text_map_get(&var_alarm_paths, path.c_str()));
    if (list == nullptr) return "-";
    std::string out;
    for (int32_t k = 0; k < list->count; k++)
        out += (k ? "," : "") + std::to_string(reinterpret_cast<const int32_t *>(list->data)[k]);
    return out;
}

// ---- Alarm paths ----

// Nodes give their path and every folder up to "/projects"; screens their path and folders up to,
// not including, the project, for the variables their list selects (the screen's own list over
// its mimic's, the mimic's list, or the bound nodes when neither has one; tag and node filters);
// a variable reached twice is listed twice. Screens without a usable list or with a filter that
// does not compile add nothing, and the link in the tree adds nothing either.
TEST_F(AlarmTest, PathsOfNodesAndScreens) {
    const std::pair<std::string, std::string> cases[] = {
        {P "/nodes/a.node", "0,1"},
        {P "/nodes/f/b.node", "3,4"},
        {P "/nodes/f/b.node/c.gateway", "4"},
        {P "/nodes/f", "3,4"},
        {P "/nodes/boiler1.node", "5"},
        {P "/nodes", "0,1,3,4,5"},
        {P, "0,1,3,4,5"},
        {"/projects/q.project/nodes/d.node", "6"},
        {"/projects/q.project", "6"},
        {"/projects", "0,1,3,4,5,6"},
        {P "/nodes/e.node", "-"},
        {P "/nodes/ln.node", "-"},
        {P "/screens/s1.screen", "0,1,3,4,5"},
        {P "/screens/sub/s2.screen", "0,1,3"},
        {P "/screens/sub", "0,1,3"},
        {P "/screens/s3.screen", "0,4"},
        {P "/screens/s4.screen", "5"},
        {P "/screens/s5.screen", "0,1,3,4,5"},
        {P "/screens/s6.screen", "-"},
        {P "/screens/s7.screen", "0,0,1,1"},
        {P "/screens/s8.screen", "-"},
        {P "/screens/s9.screen", "-"},
        {P "/screens/s10.screen", "3,4"},
        {P "/screens/s11.screen", "-"},
        {P "/screens/s12.screen", "-"},
        {P "/screens", "0,0,0,0,0,0,1,1,1,1,1,3,3,3,3,4,4,4,4,5,5,5"},
        {P "/mimics", "-"},
    };
    for (const auto &[path, want] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(want, listed(path));
    }
    // Every path of a record is one entry of the map's list under it, and the other way round.
    size_t entries = 0, in_records = 0;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&var_alarm_paths, &pos))
        entries += size_t(static_cast<const vec *>(it->value)->count);
    for (int32_t a = 0; a < var_alarm_cnt; a++)
        in_records += size_t(var_get_data(var_alarm_arr[a])->alarm->paths.count);
    EXPECT_EQ(entries, in_records);
    const vec &x1 = var_get_data(X1)->alarm->paths;
    ASSERT_LE(4, x1.count);
    const char *const *p = reinterpret_cast<const char *const *>(x1.data);
    EXPECT_EQ(std::vector<std::string>({P "/nodes/a.node", P "/nodes", P, "/projects"}),
              std::vector<std::string>(p, p + 4));
    EXPECT_EQ(0, var_get_data(LOOSE)->alarm->paths.count);
    EXPECT_EQ(0, var_get_data(U)->alarm->paths.count);
    // One line for each screen whose filter does not compile.
    EXPECT_EQ(1, log_.count("screen " P "/screens/s6.screen: invalid alarm tag filter"));
    EXPECT_EQ(1, log_.count("screen " P "/screens/s11.screen: invalid alarm node filter"));
}

// A screen's members without a value, which the tokenizer accepts, bind nothing and select no
// list; the members after them still count, and nothing is read beyond the document's tokens.
TEST_F(AlarmTest, ScreenMembersWithoutValue) {
    const std::pair<const char *, const char *> cases[] = {
        {R"({"alarm_list":"mimic_nodes","param_object_a","param_object_b":"a.node"})", "0,1"},
        {R"({"alarm_list":"mimic_nodes","param_object_b":"a.node","param_object_c"})", "0,1"},
        {R"({"alarm_list":"mimic_nodes","param_objectc_nodes","param_obroject/nodes/d.node"})",
         "-"},
        {R"({"alarm_list","desktop_mimic":"m1.mimic","param_object_a":"f/b.node"})", "3"},
    };
    for (size_t k = 0; k < std::size(cases); k++) {
        const std::string path = P "/screens/mv" + std::to_string(k) + ".screen";
        ASSERT_EQ(0, fdb_create_dir(&fdb, path.c_str()));
        ASSERT_EQ(0, obj_write(obj(path.c_str()), "@prop.json", cases[k].first, 0));
    }
    var_update_alarm_paths();
    for (size_t k = 0; k < std::size(cases); k++) {
        SCOPED_TRACE(cases[k].first);
        EXPECT_EQ(cases[k].second, listed(P "/screens/mv" + std::to_string(k) + ".screen"));
    }
}

// ---- Counters ----

// The full push on subscribing: each user gets the objects it may view, counted over the alarm
// variables it may view; a user who sees no alarm variable gets nothing.
TEST_F(AlarmTest, FullPushCountsWhatEachUserMayView) {
    set_state(X1, AU | cls(1));
    set_state(X2, AU | cls(3));
    set_state(Y, AA | cls(2));
    set_state(Z, IU | cls(0));
    set_state(W, AU | cls(2) | ALARM_F_SD);
    set_state(V, AU | cls(3));
    const std::string a_node = counts(2, 3, 0, 0, 0, 0, true);
    const std::string all_p = counts(2, 3, 1, 2, 1, 0, true);
    const std::string none = "-";
    struct Case {
        const char *login;
        std::map<std::string, std::string> want;  // "-": not sent
    };
    const Case cases[] = {
        {"root",
         {{P "/nodes/a.node", a_node},
          {P "/nodes/f", counts(0, 0, 1, 2, 1, 0)},
          {P "/nodes/boiler1.node", counts(0, 0, 0, 0, 0, 0)},
          {P, all_p},
          {"/projects/q.project", counts(1, 3, 0, 0, 0, 0, true)},
          {"/projects", counts(3, 3, 1, 2, 1, 0, true)},
          {P "/screens/s7.screen", counts(4, 3, 0, 0, 0, 0, true)}}},
        {"ann",
         {{P "/nodes/a.node", a_node},
          {P "/nodes/f", none},
          {P "/nodes/f/b.node", none},
          {P, a_node},
          {"/projects/q.project", none},
          {"/projects", a_node},
          {P "/screens/s1.screen", a_node}}},
        {"bob",
         {{P "/nodes/f/b.node", counts(0, 0, 1, 2, 1, 0)},
          {P, all_p},
          {"/projects/q.project", none},
          {"/projects", all_p}}},
        {"pat",
         {{P "/nodes/a.node", counts(1, 1, 0, 0, 0, 0, true)},
          {P "/nodes/boiler1.node", none},
          {P "/screens/s3.screen", counts(1, 1, 0, 0, 0, 0, true)},
          {"/projects", counts(1, 1, 0, 0, 0, 0, true)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.login);
        std::string first;
        subscribed(c.login, &first);
        const auto objects = objects_of(first);
        for (const auto &[path, want] : c.want) {
            SCOPED_TRACE(path);
            const auto it = objects.find(path);
            EXPECT_EQ(want, it == objects.end() ? none : it->second);
        }
    }
    std::string first;
    subscribed("cat", &first);
    EXPECT_EQ("", first);
}

// Each state of an alarm counts in one place of its object, or nowhere ("sd", service mode,
// inactive and acknowledged), with the highest class; the sound bit needs an active
// unacknowledged alarm with a sound mode. New activations count once per visible variable.
TEST_F(AlarmTest, EveryAlarmStateCountsOnce) {
    struct Case {
        const char *name;
        uint16_t x1, x2;  // x1 sounds, x2 is silent
        double status;    // of node a: 5 is service mode
        std::string a_node;
        const char *activity;  // "activations,unacks"
    };
    const Case cases[] = {
        {"two active unacknowledged", AU | cls(1), AU | cls(3), 0, counts(2, 3, 0, 0, 0, 0, true),
         "0,0"},
        {"silent one only", 0, AU | cls(2), 0, counts(1, 2, 0, 0, 0, 0), "0,0"},
        {"acknowledged and inactive", AA | cls(2), IU | cls(1), 0, counts(0, 0, 1, 2, 1, 1), "0,0"},
        {"classes rise, never fall", AA | cls(3), AA | cls(1), 0, counts(0, 0, 2, 3, 0, 0), "0,0"},
        {"inactive acknowledged", cls(3), cls(2), 0, counts(0, 0, 0, 0, 0, 0), "0,0"},
        {"sd", AU | cls(3) | ALARM_F_SD, IU | cls(1), 0, counts(0, 0, 0, 0, 1, 1), "0,0"},
        {"service mode", AU | cls(3), IU | cls(1), 5, counts(0, 0, 0, 0, 0, 0), "0,0"},
        {"new activations", AU | ALARM_F_NEW, AA | ALARM_F_NEW, 0, counts(1, 0, 1, 0, 0, 0, true),
         "2,1"},
        {"new activation in service", AU | ALARM_F_NEW, 0, 5, counts(0, 0, 0, 0, 0, 0), "1,1"},
    };
    ns_rpc_connection *root = session_of("root");
    EXPECT_NE(
        std::string::npos,
        exchange(root, {request("s", "subscribe", R"({"event":"alarms","id":"1","options":{}})")})
            .find("\"result\""));
    ns_rpc_subscription *sub = ns_rpc_subscriptions;
    ASSERT_NE(nullptr, sub);
    ASSERT_EQ(std::string("alarms"), sub->event);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_state(X1, c.x1);
        set_state(X2, c.x2);
        drv_vars[STATUS].value = c.status;
        alarm_process_subscription(sub, 1);
        const std::vector<std::string> got = pushed(root);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.a_node, objects_of(got[0])[P "/nodes/a.node"]);
        json_token *data = json_safe(got[0].c_str(), int32_t(got[0].size()));
        EXPECT_EQ(c.activity, std::to_string(json_int(data, "activations")) + "," +
                                  std::to_string(json_int(data, "unacks")));
        json_free(data);
    }
}

// A count wraps at 2^20, its class stays exact: a screen that binds a node of 1,024 alarms 1,024
// times and one more alarm reaches 2^20 + 1 entries; the node itself counts exactly.
TEST_F(AlarmTest, CountsWrapAtTwoToTheTwenty) {
    constexpr int kWide = 1024;
    ASSERT_EQ(0, fdb_create_dir(&fdb, P "/nodes/w.node"));
    ASSERT_EQ(0, fdb_create_dir(&fdb, P "/screens/big.screen"));
    std::string prop = R"({"alarm_list":"mimic_nodes","param_object_a":"a.node")";
    for (int k = 0; k < kWide; k++)
        prop += ",\"param_object_" + std::to_string(k) + "\":\"w.node\"";
    ASSERT_EQ(0, obj_write(obj(P "/screens/big.screen"), "@prop.json", (prop + "}").c_str(), 0));
    std::vector<varstest::cells> vars = {var("a.x1", 0, 0, {{"alarm", "1"}, {"sound", "0"}}),
                                         var("a.x2", 0, 1, {{"alarm", "1"}})};
    for (int k = 0; k < kWide; k++)
        vars.push_back(var("w.v" + std::to_string(k), 1, 2 + k, {{"alarm", "1"}, {"sound", "0"}}));
    varstest::write_vars(data_->file(""),
                         {node("a", P "/nodes/a.node"), node("w", P "/nodes/w.node")}, vars);
    drv_load_vars();
    ASSERT_EQ(kWide + 2, var_alarm_cnt);
    set_state(0, AU | cls(3));
    for (int k = 0; k < kWide; k++) set_state(2 + k, AU | cls(2));
    std::string first;
    subscribed("root", &first);
    const auto objects = objects_of(first);
    EXPECT_EQ(counts(1, 3, 0, 0, 0, 0), objects.at(P "/screens/big.screen"));
    EXPECT_EQ(counts(kWide, 2, 0, 0, 0, 0), objects.at(P "/nodes/w.node"));
}

// The routine recounts only while alarm changes are pending, at most once a second on its
// clock (a clock set back passes), sends only the objects that changed alarm variables reach,
// each with its whole count, and only to the users who may view such a variable; then the marks
// are cleared.
TEST_F(AlarmTest, RoutineSendsChangedObjectsAtMostOnceASecond) {
    now_ms += 10000000;
    alarm_changes = 0;
    alarm_routine();  // the gate starts here
    set_state(X1, AU | cls(1));
    set_state(X2, AA | cls(2));
    set_state(Y, AU | cls(3));
    std::string first;
    ns_rpc_connection *ann = subscribed("ann", &first);
    ns_rpc_connection *bob = subscribed("bob", &first);
    ns_rpc_connection *bea = subscribed("bea", &first);
    ASSERT_NE("", first);

    now_ms += 1000;
    alarm_routine();  // nothing changed
    EXPECT_TRUE(pushed(ann).empty());
    EXPECT_TRUE(pushed(bob).empty());

    // Y lies in f, which only eng sees.
    set_state(Y, IU | cls(3) | ALARM_F_CHANGED);
    alarm_changes = 1;
    now_ms += 999;
    alarm_routine();
    EXPECT_TRUE(pushed(bob).empty());
    EXPECT_EQ(1, alarm_changes);
    now_ms += 1;
    alarm_routine();
    EXPECT_EQ(0, alarm_changes);
    EXPECT_FALSE(var_get_data(Y)->alarm->flags & ALARM_F_CHANGED);
    EXPECT_TRUE(pushed(ann).empty());
    const std::vector<std::string> got = pushed(bob);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(got, pushed(bea));
    const auto objects = objects_of(got[0]);
    const std::map<std::string, std::string> want = {
        {P "/nodes/f/b.node", counts(0, 0, 0, 0, 1, 3)},
        {P "/nodes/f", counts(0, 0, 0, 0, 1, 3)},
        {P "/nodes", counts(1, 1, 1, 2, 1, 3, true)},
        {P, counts(1, 1, 1, 2, 1, 3, true)},
        {"/projects", counts(1, 1, 1, 2, 1, 3, true)},
        {P "/screens/s1.screen", counts(1, 1, 1, 2, 1, 3, true)},
        {P "/screens/sub/s2.screen", counts(1, 1, 1, 2, 1, 3, true)},
        {P "/screens/sub", counts(1, 1, 1, 2, 1, 3, true)},
        {P "/screens/s5.screen", counts(1, 1, 1, 2, 1, 3, true)},
        {P "/screens/s10.screen", counts(0, 0, 0, 0, 1, 3)},
        {P "/screens", counts(6, 1, 5, 2, 4, 3, true)},
    };
    EXPECT_EQ(want, objects);

    // A new activation of X1, seen by both groups; a clock set back lets the gate pass.
    set_state(X1, AU | cls(1) | ALARM_F_CHANGED | ALARM_F_NEW);
    alarm_changes = 1;
    now_ms -= 5000;
    alarm_routine();
    for (ns_rpc_connection *peer : {ann, bob}) {
        const std::vector<std::string> again = pushed(peer);
        ASSERT_EQ(1u, again.size());
        EXPECT_NE(std::string::npos, again[0].find("{\"activations\":1,\"unacks\":1,")) << again[0];
        EXPECT_EQ(1u, objects_of(again[0]).count(P "/nodes/a.node"));
    }
    EXPECT_FALSE(var_get_data(X1)->alarm->flags & (ALARM_F_CHANGED | ALARM_F_NEW));
    EXPECT_EQ(2, log_.count("alarm routine start"));
}

// Two users of one group whose maps of alarm objects differ, as when one was built before a
// rule opened the folder f to the group and one after: the routine sends each the objects and
// counts that user's own full push gave, whichever of the two it counts first. Maps built anew
// are told apart from the equal maps they replace. Nor does an administrator share his counts
// with a user of his groups whose map shows the same objects: he counts the alarms of project q
// there, which the user may not see.
TEST_F(AlarmTest, RoutineCountsEachUserOnHisOwnMap) {
    set_state(X1, AU | cls(1));
    set_state(X2, AA | cls(2));
    set_state(Y, AU | cls(3));
    set_state(Z, IU | cls(2));
    set_state(V, AU | cls(3));
    now_ms += 10000000;
    alarm_changes = 0;
    alarm_routine();  // the gate starts here
    const std::string f = P "/nodes/f";
    const auto head = [](const std::string &data) { return data.substr(0, data.find("objects")); };
    struct Case {
        const char *first, *second;  // in the order they subscribe
        const char *closed;          // whose map was built while f was closed, or null
        const char *admin;  // who is an administrator, his map showing only the other's objects
    };
    const Case cases[] = {{"bob", "bea", nullptr, nullptr},
                          {"bob", "bea", "bea", nullptr},
                          {"bea", "bob", "bea", nullptr},
                          {"bea", "bob", nullptr, "bea"},
                          {"bob", "bea", nullptr, "bea"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " first, closed for " + (c.closed ? c.closed : "none") +
                     ", administrator " + (c.admin ? c.admin : "none"));
        std::map<std::string, ns_rpc_connection *> peers = {{c.first, session_of(c.first)},
                                                            {c.second, session_of(c.second)}};
        if (c.admin != nullptr) user(c.admin)->flags |= USER_F_ADMIN;
        for (const auto &[login, peer] : peers) {
            user_record *u = user(login.c_str());
            user_free_alarm_objects(u);
            user_init_alarm_objects(u);
            ASSERT_NE(nullptr, u->alarm_objects);
            if (c.closed == nullptr || login != c.closed) continue;
            uint32_t pos = 0;
            while (text_map_item *it = text_map_next(u->alarm_objects, &pos)) {
                auto *ao = static_cast<alarm_object *>(it->value);
                const std::string path = ao->path;
                if (path == f || path.compare(0, f.size() + 1, f + "/") == 0) ao->view = 0;
            }
        }
        if (c.admin != nullptr) {
            const text_map *other =
                user(std::string(c.admin) == c.first ? c.second : c.first)->alarm_objects;
            uint32_t pos = 0;
            while (text_map_item *it = text_map_next(user(c.admin)->alarm_objects, &pos)) {
                auto *ao = static_cast<alarm_object *>(it->value);
                const auto *seen = static_cast<const alarm_object *>(text_map_get(other, ao->path));
                ao->view = seen != nullptr && seen->view;
            }
        }
        std::map<std::string, std::string> first;
        for (const char *login : {c.first, c.second}) subscribed(peers[login], &first[login]);
        for (const auto &[login, data] : first)
            EXPECT_EQ(c.closed != nullptr && login == c.closed ? 0u : 1u,
                      objects_of(data).count(f));
        // The administrator counts alarms of project q, hidden from the other one.
        if (c.admin != nullptr) {
            EXPECT_NE(objects_of(first[c.first])["/projects"],
                      objects_of(first[c.second])["/projects"]);
        }

        // Every alarm variable changes mark, no state: each recount is the full push again.
        for (int32_t a = 0; a < var_alarm_cnt; a++)
            var_get_data(var_alarm_arr[a])->alarm->flags |= ALARM_F_CHANGED;
        alarm_changes = 1;
        now_ms += 1000;
        alarm_routine();
        for (const auto &[login, peer] : peers) {
            SCOPED_TRACE(login);
            const std::vector<std::string> got = pushed(peer);
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(head(first[login]), head(got[0]));
            EXPECT_EQ(objects_of(first[login]), objects_of(got[0]));
        }
        for (const auto &[login, peer] : peers)
            exchange(peer, {request("u", "unsubscribe", R"({"event":"alarms","id":"1"})")});
        if (c.admin != nullptr) user(c.admin)->flags &= uint16_t(~USER_F_ADMIN);
    }
}

// Alarm events from the core service reach a subscriber in one recount: the first change after
// the load only initialises the records, the two events after it come as one message with the
// counts of both and the new activation.
TEST_F(AlarmTest, CoreEventsReachTheSubscriberInOneRecount) {
    test::Sibling core({"--listen", path("core.sock")});
    service_entry entry{};
    entry.name = const_cast<char *>("core");
    entry.link = connect_to(core, "core.sock", &link());
    entry.connected = 1;
    srv_core = &entry;
    var_resubscribe();
    answered(entry.link, "subscription_log");
    const auto publish = [&](int64_t time, const std::string &changes) {
        const std::string data = "{\"sn\":" + std::to_string(drv_sn) +
                                 ",\"time\":" + std::to_string(time) + ",\"changes\":[" + changes +
                                 "]}";
        EXPECT_EQ("1", answered(entry.link, "publish",
                                ("{\"event\":\"update\",\"raw\":" + q(data) + "}").c_str())
                           ->result);
    };
    publish(1000, R"([0,0,0,0,{"ac":3,"tm":1,"cl":1}],[1,0,0,0,{"ac":3,"tm":1,"cl":2}])");
    EXPECT_EQ(0, var_get_data(X1)->alarm->flags & ALARM_F_CHANGED);
    now_ms += 10000000;
    alarm_changes = 0;
    alarm_routine();
    std::string first;
    ns_rpc_connection *root = subscribed("root", &first);
    EXPECT_EQ(counts(0, 0, 0, 0, 0, 0), objects_of(first)[P "/nodes/a.node"]);

    publish(2000, R"([0,0,12,0,{"ac":1,"tm":2,"cl":3}],[1,0,4,0,{"ac":2,"tm":2,"cl":1}])");
    EXPECT_EQ(2, alarm_changes);
    EXPECT_TRUE(pushed(root).empty());
    now_ms += 1000;
    alarm_routine();
    const std::vector<std::string> got = pushed(root);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, got[0].find(R"({"activations":1,"unacks":1,"objects":{)")) << got[0];
    EXPECT_EQ(counts(1, 3, 1, 1, 0, 0, true), objects_of(got[0])[P "/nodes/a.node"]);
}

}  // namespace
