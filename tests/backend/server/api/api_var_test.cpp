// The live-data methods over real links: peers started from the stand-in sibling call them as
// browsers do, on a temporary data directory with a project, its groups and nodes, accounts of
// every right and a vars file loaded by the variable model; further stand-ins act as the core,
// trends, scheduler and db services, and a WebSocket client of its own takes the place of a
// browser where the kind of link decides.
#include "api_var.h"

#include "acs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "api_backup.h"
#include "api_fixture.h"
#include "api_prj.h"
#include "api_table.h"
#include "browser.h"
#include "child.h"
#include "drv.h"
#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "init.h"
#include "jrnl_fixture.h"
#include "json_doc.h"
#include "ns_fixture.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "project_schema.h"
#include "routine.h"
#include "str.h"
#include "time_.h"
#include "user.h"
#include "user_fixture.h"
#include "var.h"
#include "vars_fixture.h"
#include "ws_client.h"

namespace {

using jrnltest::err;
using rpctest::request;
using varstest::node;
using varstest::q;
using varstest::var;

constexpr const char *kA = "/projects/demo.project/nodes/a.node";
constexpr const char *kB = "/projects/demo.project/nodes/b.node";

// "demo" (id 7) is open to its group "ops", whose members see node a but not node b; "hid" is
// hidden from everyone but administrators; "d%" is open to "vic" alone. Each has a journal
// object.
const std::pair<const char *, const char *> kFiles[] = {
    {"projects/demo.project/@prop.json", R"({"id":7})"},
    {"projects/demo.project/@access.json", R"({"view":{"mode":"deny"}})"},
    {"projects/demo.project/journal/@prop.json", "{}"},
    {"projects/demo.project/groups/ops.group/@prop.json", R"({"users":["ed","vic","ro","blk"]})"},
    {"projects/demo.project/nodes/a.node/@prop.json", R"({"id":1})"},
    {"projects/demo.project/nodes/b.node/@prop.json", R"({"id":2})"},
    {"projects/demo.project/nodes/b.node/@access.json", R"({"view":{"groups":["eng.group"]}})"},
    {"projects/hid.project/@prop.json", R"({"id":8})"},
    {"projects/hid.project/@access.json", R"({"view":{"groups":[]}})"},
    {"projects/hid.project/journal/@prop.json", "{}"},
    // A name that a pattern would read as "d" and anything after it.
    {"projects/d%.project/@prop.json", R"({"id":9})"},
    {"projects/d%.project/@access.json", R"({"view":{"groups":["own.group"]}})"},
    {"projects/d%.project/groups/own.group/@prop.json", R"({"users":["vic"]})"},
    {"projects/d%.project/journal/@prop.json", "{}"},
};

// Node a: t1, t2 and the alarm variable al; node b: p1; "loose" names a node that is not there.
// More rows go after those, their node and core indexes counted on from 2 and 5.
void write_table(const std::string &data_dir, const std::vector<varstest::cells> &more_nodes = {},
                 const std::vector<varstest::cells> &more_vars = {}) {
    std::vector<varstest::cells> nodes = {
        node("P7_N1", kA, {{"gateway", q("0a0b0c0d0e0f")}, {"tags", q("area")}}),
        node("P7_N2", kB)};
    std::vector<varstest::cells> vars = {
        var("P7_N1_t1", 0, 0, {{"description", q("Inlet \"hot\"")}, {"unit", q("C")}}),
        var("P7_N1_t2", 0, 1), var("P7_N2_p1", 1, 2, {{"unit", q("bar")}}),
        var("P7_N1_al", 0, 3, {{"alarm", "1"}}), var("loose", 9, 4)};
    nodes.insert(nodes.end(), more_nodes.begin(), more_nodes.end());
    vars.insert(vars.end(), more_vars.begin(), more_vars.end());
    varstest::write_vars(data_dir, nodes, vars);
}

// The logins of every right; each one's password is "<login>-pass1".
struct Account {
    const char *login;
    uint16_t flags;
};
const Account kAccounts[] = {
    {"root", USER_F_ADMIN},
    {"ed", USER_F_EDITOR_ACCESS},
    {"vic", 0},
    {"ro", USER_F_READONLY},
    {"blk", 0},  // blocked once logged in
    {"nog", 0},  // in no group
};

// The names of the rows of a "rows" array in order: each row's first text cell, "null" for a
// null row.
std::vector<std::string> row_names(const std::string &result, const char *rows_path) {
    std::vector<std::string> out;
    json_token *root = json_safe(result.c_str(), int32_t(result.size()));
    const json_token *rows = json_tok(root, rows_path);
    for (int32_t i = 0; rows != nullptr && i < rows->size; i++) {
        const json_token *row = json_param_tok(rows, std::to_string(i).c_str());
        if (json_is_null(row)) {
            out.emplace_back("null");
            continue;
        }
        std::string name = "?";
        for (int32_t k = 0; json_is_array(row) && k < row->size; k++) {
            const json_token *cell = json_param_tok(row, std::to_string(k).c_str());
            if (json_is_str(cell)) {
                name = json_tos(cell);
                break;
            }
        }
        out.push_back(name);
    }
    json_free(root);
    return out;
}

std::map<std::string, std::set<std::string>> received_updates(test::Browser *page);

class ApiVarTest : public jrnltest::JournalTest {
   protected:
    void SetUp() override {
        JournalTest::SetUp();
        jstr_free(&temp_str);
        data_ = std::make_unique<usertest::Data>(test::kProjectSchema);
        for (const auto &[rel, content] : kFiles) data_->write(rel, content);
        write_table(data_->file(""));
        param_default_admin_password = "first-admin-1";
        prj_init_hooks();
        data_->start();
        prj_init();
        var_init();
        api_init();
        for (const Account &a : kAccounts)
            usertest::make_user(a.login, (std::string(a.login) + "-pass1").c_str(), a.flags);
        user_invalidate_groups();
        stored();
    }
    void TearDown() override {
        jobs_.reset();
        api_prj_templates_dir = nullptr;
        srv_core = srv_trends = srv_scheduler = srv_exec = nullptr;
        param_demo_mode = 0;
        alarm_clock = time_ms;
        api_free();
        JournalTest::TearDown();
        var_free();
        prj_free();
        data_.reset();
    }

    // The answer's member after the id, ",\"result\":..." or ",\"error\":...", re-serialised,
    // or everything the peer received when that is not one answer.
    std::string answer(ns_rpc_connection *peer, const char *method,
                       const std::string &params = "") {
        const std::string got = awaited(peer, exchange(peer, {request("q", method, params)}));
        json_token *root = json_safe(got.c_str(), int32_t(got.size()));
        std::string out = got;
        if (json_is_array(root) && root->size == 1 && json_str(root, "0/id") != nullptr &&
            std::string(json_str(root, "0/id")) == "q") {
            for (const char *key : {"result", "error"})
                if (const json_token *t = json_tok(root, (std::string("0/") + key).c_str()))
                    out = ",\"" + std::string(key) + "\":" + rpctest::text_of(t);
        }
        json_free(root);
        return out;
    }

    // A peer logged in to a fresh session of login; "blk" is blocked after its log-in, so its
    // link stays bound to a blocked user.
    ns_rpc_connection *session_of(const char *login) {
        ns_rpc_connection *peer = JournalTest::session_of(login);
        if (std::string(login) == "blk") {
            user_record *u = user(login);
            u->flags = uint16_t(u->flags | USER_F_BLOCKED);
        }
        return peer;
    }

    // A stand-in sibling listening as the service of that entry, linked; extra: more arguments of
    // the stand-in.
    void service(service_entry *entry, service_entry **slot, const char *name,
                 const std::vector<std::string> &extra = {}) {
        const std::string sock = std::string(name) + ".sock";
        std::vector<std::string> args{"--listen", path(sock.c_str())};
        args.insert(args.end(), extra.begin(), extra.end());
        siblings_.emplace_back(args);
        entry->name = const_cast<char *>(name);
        entry->link = connect_to(siblings_.back(), sock.c_str(), &link());
        *slot = entry;
    }

    void script(ns_rpc_connection *link, const char *method, const char *result) {
        EXPECT_EQ(
            "true",
            answered(
                link, "script",
                (std::string("{\"method\":\"") + method + "\",\"result\":" + result + "}").c_str())
                ->result);
    }

    // root's link, with the core stand-in linked as the core service answering writes with true;
    // nothing sent to the core or journalled so far.
    ns_rpc_connection *root_writing() {
        service(&core_, &srv_core, "core");
        script(core_.link, "set", "true");
        ns_rpc_connection *root = session_of("root");
        requests_of(core_.link);
        stored();
        return root;
    }
    // The core stand-in linked as the core service, answering writes with true, and holding the
    // server's update subscription.
    void core_up() {
        service(&core_, &srv_core, "core", {"--service", "core"});
        core_.connected = 1;
        cb_service_connect(&core_);
        ASSERT_TRUE(wait([&] {
            return answered(core_.link, "subscriptions")->result.find("update") !=
                   std::string::npos;
        }));
        requests_of(core_.link);
    }
    // The core sends a new value of every variable (its core index is its table index), and a
    // pass of the server sends the changes on.
    void core_changes() {
        const std::string value = std::to_string(++value_);
        std::string changes;
        for (int32_t i = 0; i < drv_vars_count; i++)
            changes += (i > 0 ? ",[" : "[") + std::to_string(i) + ",0," + value + "]";
        const std::string raw = "{\"sn\":" + std::to_string(drv_sn) +
                                ",\"time\":" + std::to_string(jrnltest::now_ms) + ",\"changes\":[" +
                                changes + "]}";
        EXPECT_EQ("1", answered(core_.link, "publish",
                                ("{\"event\":\"update\",\"raw\":" + varstest::q(raw) + "}").c_str())
                           ->result);
        var_routine();
    }

    // A browser's page logged in as login over WebSocket. Its opening handshake waits for this
    // very process, so it runs on a thread of its own while the loop turns here; afterwards the
    // page's calls turn the loop themselves while they wait for their answers.
    std::unique_ptr<test::Browser> page_of(const char *login) {
        if (ws_port_ == 0) {
            ns_param_poll_interval = 10;
            ws_port_ = nstest::listen_named([](uint16_t p) {
                ns_rpc_ws_listen(p, 0, jrnltest::on_incoming, nullptr);
                return nstest::listener_on(p);
            });
        }
        std::unique_ptr<test::Browser> page;
        std::atomic<bool> open{false};
        std::thread opening([&] {
            page = std::make_unique<test::Browser>(ws_port_, [] { ns_poll(); });
            open = true;
        });
        EXPECT_TRUE(nstest::NsTest::pump([&] { return open.load(); }));
        opening.join();
        EXPECT_TRUE(page->ok());
        EXPECT_NE("", page->log_in(login, std::string(login) + "-pass1")) << login;
        return page;
    }

    // The stand-in linked as the exec service, running the demo installation's pack and unpack
    // scripts, with the job folders below the test's own; a job goes in whole in its event's turn.
    void exec_up() {
        jobs_.emplace(path("jobs-server"), path("jobs-export"), path("jobs-import"),
                      path("jobs-backups"));
        service(&exec_, &srv_exec, "exec");
        cb_service_connect(&exec_);
        ASSERT_TRUE(wait([&] {
            return answered(exec_.link, "subscriptions")->result.find("async") != std::string::npos;
        }));
    }
    // Runs a job of the exec service for the peer, which listens to "async": its push, or ""
    // when none came in time.
    std::string job(ns_rpc_connection *peer, const char *method, const std::string &params) {
        std::string got = exchange(peer, {request("q", method, params)});
        wait([&] {
            if (got.find("\"event\":\"async\"") == std::string::npos) got += inbox(peer);
            return got.find("\"event\":\"async\"") != std::string::npos;
        });
        return got.find("\"event\":\"async\"") != std::string::npos ? got : "";
    }

    // What a user follows: a link of its own subscribed to "alarms" on the driven alarm clock, and
    // a page subscribed to "var_update" of every variable, with what came so far taken.
    struct Follower {
        ns_rpc_connection *alarms;
        std::unique_ptr<test::Browser> page;
    };
    Follower follower(const char *login) {
        Follower f{session_of(login), nullptr};
        alarm_clock = jrnltest::driven_clock;
        exchange(f.alarms, {request("a", "subscribe", R"({"event":"alarms","id":"1"})")});
        f.page = page_of(login);
        EXPECT_TRUE(test::answered(
            f.page->call("subscribe", R"({"event":"var_update","id":"v","options":{}})")));
        received_updates(f.page.get());
        return f;
    }

    std::unique_ptr<usertest::Data> data_;
    std::deque<test::Sibling> siblings_;
    service_entry core_{}, trends_{}, scheduler_{}, exec_{};
    std::optional<apitest::JobFolders> jobs_;
    uint16_t ws_port_ = 0;
    int value_ = 0;
};

// The variables that "var_update" notifications carried, by subscription id; a closed
// subscription also shows "close".
std::map<std::string, std::set<std::string>> updates(const std::vector<std::string> &notes) {
    std::map<std::string, std::set<std::string>> out;
    for (const std::string &note : notes) {
        const test::JsonDoc doc(note);
        const char *event = json_str(doc.root(), "params/event");
        const char *id = json_str(doc.root(), "params/id");
        if (event == nullptr || std::string(event) != "var_update" || id == nullptr) continue;
        std::set<std::string> &names = out[id];
        if (json_tok(doc.root(), "params/close") != nullptr) names.insert("close");
        const json_token *changes = doc["params/data/changes"];
        for (int32_t k = 0; changes != nullptr && k < changes->size; k++) {
            const json_token *change = json_param_tok(changes, std::to_string(k).c_str());
            if (const char *name = json_str(change, "0")) names.insert(name);
        }
    }
    return out;
}

// The messages a stand-in peer received, each as its own text, from the array its inbox gives.
std::vector<std::string> notes_of(const std::string &inbox) {
    std::vector<std::string> out;
    json_token *root = json_safe(inbox.c_str(), int32_t(inbox.size()));
    for (int32_t i = 0; root != nullptr && i < root->size; i++)
        out.push_back(rpctest::text_of(json_param_tok(root, std::to_string(i).c_str())));
    json_free(root);
    return out;
}

// The "alarms" notifications among the messages.
std::vector<std::string> alarm_pushes(const std::string &inbox) {
    std::vector<std::string> out;
    for (const std::string &note : notes_of(inbox))
        if (note.find(R"("method":"subscription","params":{"event":"alarms")") != std::string::npos)
            out.push_back(note);
    return out;
}

// What a page received since the last look: everything before the answer to a call made now.
std::map<std::string, std::set<std::string>> received_updates(test::Browser *page) {
    EXPECT_NE(std::string::npos, page->call("node_list", "{}").find("\"result\""));
    return updates(page->take());
}

// ---- Checks of every method ----

// Who passes the checks each row of the method table names: a user for everything; write access
// for writes and alarm commands, not asked in demo mode; the declared required members.
TEST_F(ApiVarTest, ChecksOfEveryMethod) {
    const std::string denied = err(SERVER_ERROR_ACCESS_DENIED);
    const std::string readonly = err(SERVER_ERROR_READONLY_ACCESS);
    const std::string params = err(NS_RPC_ERROR_PARAMS);
    struct Case {
        const char *method;
        const char *params;
        bool write;
        const char *missing;  // params lacking a required member, or null
    };
    const Case cases[] = {
        {"node_list", "{}", false, nullptr},
        {"node_prefixes", "{}", false, nullptr},
        {"var_list", "{}", false, nullptr},
        {"var_info", R"({"var":"P7_N1_t1"})", false, nullptr},
        {"var_set", R"({"var":"P7_N1_t1","value":1})", true, R"({"var":"P7_N1_t1"})"},
        {"trends_read", R"({"vars":[]})", false, "{}"},
        {"trends_log", R"({"vars":[]})", false, "{}"},
        {"trends_slice", R"({"vars":[]})", false, "{}"},
        {"journal", "{}", false, nullptr},
        {"alarm_ack", R"({"var":"P7_N1_al"})", true, "{}"},
        {"alarm_unack", R"({"var":"P7_N1_al"})", true, "{}"},
        {"alarm_shelve", R"({"var":"P7_N1_al"})", true, "{}"},
        {"alarm_unshelve", R"({"var":"P7_N1_al"})", true, "{}"},
        {"project_info", R"({"path":"/projects/demo.project"})", false, "{}"},
    };
    // Whatever passes the checks is answered at once by the stand-ins.
    service(&core_, &srv_core, "core");
    service(&trends_, &srv_trends, "trends");
    script(core_.link, "set", "true");
    for (const char *m : {"read", "log", "slice"}) script(trends_.link, m, "true");
    script(db_link_, "journal_read", "[]");
    ns_rpc_connection *nobody = client();
    ns_rpc_connection *blk = session_of("blk");
    ns_rpc_connection *ro = session_of("ro");
    ns_rpc_connection *vic = session_of("vic");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(denied, answer(nobody, c.method, c.params));
        EXPECT_EQ(denied, answer(blk, c.method, c.params));
        const std::string got = answer(ro, c.method, c.params);
        EXPECT_EQ(c.write, got == readonly) << got;
        if (c.missing != nullptr) {
            EXPECT_EQ(params, answer(vic, c.method, c.missing));
        }
    }
    // Demo mode lets the read-only user's writes reach the write path.
    param_demo_mode = 1;
    for (const char *method : {"var_set", "alarm_ack"}) {
        SCOPED_TRACE(method);
        EXPECT_NE(readonly, answer(ro, method, R"({"var":"P7_N1_al","value":1})"));
    }
}

// ---- Nodes and variables ----

TEST_F(ApiVarTest, VarListForms) {
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *vic = session_of("vic");
    struct Case {
        ns_rpc_connection *peer;
        std::string params;
        std::vector<std::string> vars, nodes;
    };
    const std::vector<std::string> all{"t1", "t2", "p1", "al", "loose"};
    const Case cases[] = {
        // Names beginning with N are taken in the project of "path"; strict keeps a row
        // position for the unknown one.
        {root,
         R"({"path":"/projects/demo.project/nodes/a.node","list":["N1_t2","nope"],"strict":true})",
         {"t2", "null"},
         {"a"}},
        {root, R"({"list":["N1_t2","nope","P7_N1_t1"]})", {"t1"}, {"a"}},
        // A node's path alone: its variables and one node row.
        {root, std::string(R"({"path":")") + kA + "\"}", {"t1", "t2", "al"}, {"a"}},
        {root, std::string(R"({"path":")") + kB + "\"}", {"p1"}, {"b"}},
        {root, R"({"path":"/projects/demo.project/nodes/x.node"})", {}, {}},
        // Alternating nodes repeat their rows.
        {root,
         R"({"list":["P7_N1_t1","P7_N2_p1","P7_N1_t2","P7_N1_al"]})",
         {"t1", "p1", "t2", "al"},
         {"a", "b", "a"}},
        // A project: the variables of its nodes, node after node.
        {root, R"({"path":"/projects/demo.project"})", {"t1", "t2", "al", "p1"}, {"a", "b"}},
        {root, R"({"path":"/projects/demo.project/nodes"})", {}, {}},
        {root, "{}", all, {"a", "b", "a"}},
        // What the viewer may not see is left out, and so is its node.
        {vic, R"({"list":["P7_N1_t1","P7_N2_p1","P7_N1_t2"]})", {"t1", "t2"}, {"a"}},
        {vic, R"({"list":["P7_N2_p1","nope"],"strict":true})", {"null"}, {}},
        {vic, "{}", {"t1", "t2", "al"}, {"a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        const std::string got = answer(c.peer, "var_list", c.params);
        ASSERT_EQ(0u, got.find(",\"result\":{\"vars\":{\"keys\":[")) << got;
        const std::string result = got.substr(10);
        EXPECT_EQ(c.vars, row_names(result, "vars/rows"));
        EXPECT_EQ(c.nodes, row_names(result, "nodes/rows"));
    }
}

TEST_F(ApiVarTest, NodeListAndPrefixes) {
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *vic = session_of("vic");
    const std::string prefixes = R"({"prefixes":["P7_N2","nope",5,"P7_N1"]})";
    EXPECT_EQ((std::vector<std::string>{"b", "a"}),
              row_names(answer(root, "node_list", prefixes).substr(10), "rows"));
    EXPECT_EQ((std::vector<std::string>{"a"}),
              row_names(answer(vic, "node_list", prefixes).substr(10), "rows"));
    EXPECT_EQ(0u, answer(vic, "node_list", "{}").find(",\"result\":{\"keys\":[")) << "keys";
    EXPECT_EQ((std::vector<std::string>{}),
              row_names(answer(vic, "node_list", R"({"prefixes":"P7_N1"})").substr(10), "rows"));

    const std::string paths = std::string(R"({"paths":[")") + kA + "\",\"" + kB +
                              "\",\"/projects/demo.project/nodes/x.node\",7]}";
    EXPECT_EQ(",\"result\":[\"P7_N1\",\"P7_N2\",\"null\",\"null\"]",
              answer(root, "node_prefixes", paths));
    EXPECT_EQ(",\"result\":[\"P7_N1\",\"null\",\"null\",\"null\"]",
              answer(vic, "node_prefixes", paths));
    EXPECT_EQ(",\"result\":[]", answer(vic, "node_prefixes", "{}"));
}

// One variable's vars-file row: the node's gateway first, then the columns in the file's order,
// each cell as it stands; empty cells left out. The view right applies.
TEST_F(ApiVarTest, VarInfo) {
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *vic = session_of("vic");
    EXPECT_EQ(
        ",\"result\":{\"gateway\":\"0a0b0c0d0e0f\",\"name\":\"P7_N1_t1\",\"nodeid\":0,"
        "\"varid\":0,\"description\":\"Inlet \\\"hot\\\"\",\"unit\":\"C\"}",
        answer(vic, "var_info", R"({"var":"P7_N1_t1"})"));
    EXPECT_EQ(",\"result\":{\"name\":\"P7_N2_p1\",\"nodeid\":1,\"varid\":2,\"unit\":\"bar\"}",
              answer(root, "var_info", R"({"var":"P7_N2_p1"})"));
    EXPECT_EQ(err(SERVER_ERROR_ACCESS_DENIED), answer(vic, "var_info", R"({"var":"P7_N2_p1"})"));
    for (const char *params :
         {R"({"var":"nope"})", R"({"var":"loose"})", "{}", R"({"var":"P7_N1_t1\u0000x"})"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(err(SERVER_ERROR_OBJECT_NOT_FOUND), answer(root, "var_info", params));
    }
}

// ---- Writes and alarm commands ----

// What reaches the core service: the write with the client's payload written anew from its
// parsed form, and the alarm commands with who and where.
TEST_F(ApiVarTest, WritesAndAlarmCommands) {
    ns_rpc_connection *root = root_writing();
    ns_rpc_connection *core = core_.link;
    struct Case {
        const char *method;
        std::string params;
        std::string answer;   // "" for true
        std::string payload;  // the "payload" the core receives; "" for none, "-" for no request
        int event = 0;        // the journal entry's event; 0 for none
    };
    const std::string bad = err(SERVER_ERROR_INVALID_FORMAT);
    const Case cases[] = {
        {"var_set", R"({"var":"P7_N1_t1","value":2.5})", "", "", 5001},
        {"var_set", R"({"var":"P7_N1_t1","value":2.5,"payload":null})", "", "", 5001},
        {"var_set", R"({"var":"P7_N1_t1","value":2.5,"payload":{ "a" : [1, "x"] }})", "",
         R"({"a":[1,"x"]})", 5001},
        {"var_set", R"({"var":"P7_N1_t1","value":2.5,"payload":"{ \"a\" : 1 } "})", "",
         R"({"a":1})", 5001},
        {"var_set", R"({"var":"P7_N1_t1","value":2.5,"payload":"nope"})", bad, "-"},
        {"var_set", R"({"var":"P7_N1_t1","value":2.5,"payload":"{}x"})", bad, "-"},
        {"var_set", R"({"var":"P7_N1_t1","value":2.5,"payload":"{\"a\":"})", bad, "-"},
        // Bare words and bare keys the tokenizer takes are no JSON for the core (as a member of
        // the message itself they end its link: see below).
        {"var_set", R"({"var":"P7_N1_t1","value":2.5,"payload":"{a:1}"})", bad, "-"},
        {"var_set", R"({"var":"P7_N1_t1","value":2.5,"payload":"[01]"})", bad, "-"},
        {"var_set", R"({"var":"P7_N1_t1","value":2.5,"payload":"[-1.5e+3,true,null]"})", "",
         "[-1.5e+3,true,null]", 5001},
        {"alarm_ack", R"({"var":"P7_N1_al"})", "", R"({"us":"root","ip":""})", 5003},
        {"alarm_unack", R"({"var":"P7_N1_al"})", "", R"({"us":"root","ip":""})", 5004},
        {"alarm_shelve", R"({"var":"P7_N1_al"})", "", R"({"us":"root","ip":"","sh":0})", 5005},
        {"alarm_shelve", R"({"var":"P7_N1_al","period":3600})", "",
         R"({"us":"root","ip":"","sh":3600})", 5005},
        {"alarm_unshelve", R"({"var":"P7_N1_al"})", "", R"({"us":"root","ip":""})", 5005},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(c.answer.empty() ? ",\"result\":true" : c.answer,
                  answer(root, c.method, c.params));
        const std::vector<std::string> sent = requests_of(core);
        // Each command is journalled under its own event, a refused write not at all.
        std::vector<int> events;
        for (const std::string &e : stored()) {
            if (e.rfind("journal_write ", 0) == 0)
                events.push_back(std::stoi(e.substr(e.find("\"event\":") + 8)));
        }
        EXPECT_EQ(c.event != 0 ? std::vector<int>{c.event} : std::vector<int>{}, events);
        if (c.payload == "-") {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(1u, sent.size());
        const size_t at = sent[0].find("\"payload\":");
        if (c.payload.empty()) {
            EXPECT_EQ(std::string::npos, at) << sent[0];
        } else {
            EXPECT_EQ(0u, sent[0].compare(at + 10, c.payload.size(), c.payload)) << sent[0];
        }
    }
}

// Only numbers move the plant: a write's "value" and a shelving's "period" are a JSON number or a
// text holding exactly one, finite; anything else is refused 2456 with nothing sent to the core
// and nothing journalled, where it would otherwise have gone on as 0.
TEST_F(ApiVarTest, WritesTakeOnlyNumbers) {
    ns_rpc_connection *root = root_writing();
    ns_rpc_connection *core = core_.link;
    struct Case {
        const char *method;
        const char *given;  // the member's value as JSON
        const char *sent;   // what the core receives: "value" or "sh"; null when refused
    };
    const Case cases[] = {
        {"var_set", "21", "21"},           {"var_set", R"("21.5")", "21.5"},
        {"var_set", "-3", "-3"},           {"var_set", "2.5e2", "250"},
        {"var_set", R"("-1.5E1")", "-15"}, {"var_set", R"({"x":1})", nullptr},
        {"var_set", R"("abc")", nullptr},  {"var_set", "null", nullptr},
        {"var_set", "[5]", nullptr},       {"var_set", R"("1e400")", nullptr},
        {"var_set", "1e400", nullptr},     {"var_set", "true", nullptr},
        {"var_set", R"("NaN")", nullptr},  {"var_set", R"("")", nullptr},
        {"var_set", R"(" 21")", nullptr},  {"var_set", R"("21,5")", nullptr},
        {"var_set", R"("0x10")", nullptr}, {"var_set", R"("[5]")", nullptr},
        {"alarm_shelve", "3600", "3600"},  {"alarm_shelve", R"("600")", "600"},
        {"alarm_shelve", "90.9", "90"},    {"alarm_shelve", R"("abc")", nullptr},
        {"alarm_shelve", "null", nullptr}, {"alarm_shelve", "{}", nullptr},
        {"alarm_shelve", "-1", nullptr},   {"alarm_shelve", "4294967296", nullptr},
    };
    for (const Case &c : cases) {
        const bool shelve = std::string(c.method) == "alarm_shelve";
        const std::string params =
            shelve ? std::string(R"({"var":"P7_N1_al","period":)") + c.given + "}"
                   : std::string(R"({"var":"P7_N1_t1","value":)") + c.given + "}";
        SCOPED_TRACE(params);
        const std::string got = answer(root, c.method, params);
        const std::vector<std::string> sent = requests_of(core);
        if (c.sent == nullptr) {
            EXPECT_EQ(err(NS_RPC_ERROR_PARAMS), got);
            EXPECT_EQ(std::vector<std::string>{}, sent);
            EXPECT_EQ(std::vector<std::string>{}, stored());
            continue;
        }
        EXPECT_EQ(",\"result\":true", got);
        ASSERT_EQ(1u, sent.size());
        const std::string key = shelve ? "\"sh\":" : "\"value\":";
        const size_t at = sent[0].find(key);
        ASSERT_NE(std::string::npos, at) << sent[0];
        const size_t from = at + key.size();
        EXPECT_EQ(c.sent, sent[0].substr(from, sent[0].find_first_of(",}", from) - from));
        EXPECT_EQ(1u, stored().size());
    }
}

// A write is read only from a message that is exactly one JSON text: with "1 1" or a bare word as
// its value or in its payload, or bytes after the closing brace, the message ends its link and
// nothing of it runs: no write reaches the core, nothing is journalled.
TEST_F(ApiVarTest, WriteInATextThatIsNotOneJsonValueRunsNothing) {
    root_writing();
    const std::string texts[] = {
        rpctest::request("q", "var_set", R"({"var":"P7_N1_t1","value":1 1})"),
        rpctest::request("q", "var_set", R"({"var":"P7_N1_t1","value":NaN})"),
        rpctest::request("q", "var_set", R"({"var":"P7_N1_t1","value":2.5,"payload":{"a":nope}})"),
        rpctest::request("q", "var_set", R"({"var":"P7_N1_t1","value":1})") + " x",
        rpctest::request("q", "var_set", R"({"var":"P7_N1_t1","value":1})") + "}",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        ns_rpc_connection *root = session_of("root");
        stored();
        EXPECT_TRUE(ends_link(root, text));
        EXPECT_EQ(std::vector<std::string>{}, requests_of(core_.link));
        EXPECT_EQ(std::vector<std::string>{}, stored());
    }
}

// ---- Trends and journal ----

// The trends methods send "vars" itself to the trends service and relay its answer; a
// non-administrator names only variables it may see, each as the first element of an array.
TEST_F(ApiVarTest, TrendsForwardingAndFilter) {
    service(&trends_, &srv_trends, "trends");
    ns_rpc_connection *trends = trends_.link;
    for (const char *m : {"read", "log", "slice"}) script(trends, m, R"({"from":"trends"})");
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *vic = session_of("vic");
    const std::string denied = err(SERVER_ERROR_ACCESS_DENIED);
    struct Case {
        ns_rpc_connection *peer;
        const char *vars;
        bool forwarded;
    };
    const Case cases[] = {
        {vic, R"([["P7_N1_t1", 0, 10], ["P7_N1_t2"]])", true},
        {vic, "[]", true},
        {vic, R"([["P7_N1_t1"], ["P7_N2_p1"]])", false},
        {vic, R"([["nope"]])", false},
        {vic, R"(["P7_N1_t1"])", false},
        {vic, R"([[5]])", false},
        {vic, R"([[]])", false},
        {vic, R"({"P7_N1_t1":1})", false},
        {root, R"([["P7_N2_p1"], ["nope"], 5])", true},
        {root, R"({"any":1})", true},
    };
    for (const char *method : {"trends_read", "trends_log", "trends_slice"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(method) + " " + c.vars);
            const std::string got =
                answer(c.peer, method, std::string("{\"vars\":") + c.vars + ",\"x\":1}");
            const std::vector<std::string> sent = requests_of(trends);
            if (!c.forwarded) {
                EXPECT_EQ(denied, got);
                EXPECT_TRUE(sent.empty());
                continue;
            }
            EXPECT_EQ(",\"result\":{\"from\":\"trends\"}", got);
            json_token *vars = json_safe(c.vars, -1);
            int32_t len = 0;
            char *text = json_stringify(vars, &len);
            EXPECT_EQ(std::vector<std::string>{std::string(method + 7) + " " + text}, sent);
            free(text);
            json_free(vars);
        }
    }
    // Without the trends service the request is answered at the next pass, not left waiting.
    srv_trends = nullptr;
    std::string got = exchange(vic, {request("q", "trends_read", R"({"vars":[]})")});
    EXPECT_TRUE(wait([&] {
        pass();
        got += inbox(vic);
        return got.find("\"code\":2450") != std::string::npos;
    })) << got;
}

// A non-administrator's journal request reaches the db service only with a filter element that
// names, in the one form the db service reads as a project, a project whose journal the caller
// may see; that element goes on as an exact comparison, the rest of the request unchanged.
TEST_F(ApiVarTest, JournalForwardingAndFilter) {
    script(db_link_, "journal_read", R"([{"event":5001}])");
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *vic = session_of("vic");
    stored();
    struct Case {
        ns_rpc_connection *peer;
        std::string params;
        bool forwarded;
        const char *sent = nullptr;  // the params the db service receives; null: params
    };
    const Case cases[] = {
        {vic, R"({"filter":[["project","LIKE",["demo"]]],"limit":10})", true,
         R"({"filter":[["project","=",["demo"]]],"limit":10})"},
        {vic, R"({"filter":[["event","=",[5001]],["project","LIKE",["demo"]]]})", true,
         R"({"filter":[["event","=",[5001]],["project","=",["demo"]]]})"},
        {vic, R"({"filter":[["project","LIKE",["demo"],"more"]]})", true,
         R"({"filter":[["project","=",["demo"],"more"]]})"},
        // Only the element that opened the journal changes.
        {vic, R"({"filter":[["project","LIKE",["demo"]],["project","LIKE",["hid"]]]})", true,
         R"({"filter":[["project","=",["demo"]],["project","LIKE",["hid"]]]})"},
        // "%" and "_" name a project; they never widen the match to "demo".
        {vic, R"({"filter":[["project","LIKE",["d%"]]]})", true,
         R"({"filter":[["project","=",["d%"]]]})"},
        {vic, R"({"filter":[["project","LIKE",["d_mo"]]]})", false},
        {vic, R"({"filter":[["project","LIKE",["%"]]]})", false},
        {vic, R"({"filter":[["project","LIKE","demo"]]})", false},
        {vic, R"({"filter":[["project","LIKE",["demo","hid"]]]})", false},
        {vic, R"({"filter":[["project","LIKE",[""]]]})", false},
        {vic, R"({"filter":[["project","NOT LIKE",["demo"]]]})", false},
        {vic, R"({"filter":[["project","LIKE",["hid"]]]})", false},
        // The first element that counts decides.
        {vic, R"({"filter":[["project","LIKE",["hid"]],["project","LIKE",["demo"]]]})", false},
        {vic, R"({"filter":[["project","LIKE",["demo\u0000x"]]]})", false},
        {vic, R"({"filter":[["gateway","LIKE",["0a0b0c0d0e0f"]]]})", false},
        {vic, R"({"filter":[]})", false},
        {vic, R"({"filter":{"project":"demo"}})", false},
        {vic, "{}", false},
        {root, "{}", true},
        {root, R"({"filter":[["project","LIKE",["hid"]]]})", true},
        {root, R"({"filter":[["project","LIKE",["d%"]]]})", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        const std::string got = answer(c.peer, "journal", c.params);
        const std::vector<std::string> sent = stored();
        if (!c.forwarded) {
            EXPECT_EQ(err(SERVER_ERROR_ACCESS_DENIED), got);
            EXPECT_TRUE(sent.empty());
            continue;
        }
        EXPECT_EQ(",\"result\":[{\"event\":5001}]", got);
        json_token *params = json_safe(c.sent != nullptr ? c.sent : c.params.c_str(), -1);
        int32_t len = 0;
        char *text = json_stringify(params, &len);
        EXPECT_EQ(std::vector<std::string>{"journal_read " + std::string(text)}, sent);
        free(text);
        json_free(params);
    }
}

// ---- Projects ----

TEST_F(ApiVarTest, ProjectInfo) {
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *vic = session_of("vic");
    const std::string got =
        answer(vic, "project_info", R"({"path":"/projects/demo.project/nodes"})");
    EXPECT_EQ(0u, got.find(",\"result\":{\"stat_nodes\":2,\"stat_vars\":4,")) << got;
    EXPECT_EQ(",\"error\":{\"code\":5003,\"message\":\"" + std::string(errstr(5003)) +
                  "\",\"data\":\"/projects/hid.project\"}",
              answer(vic, "project_info", R"({"path":"/projects/hid.project/journal"})"));
    EXPECT_EQ(err(SERVER_ERROR_OBJECT_NOT_FOUND),
              answer(root, "project_info", R"({"path":"/projects/none.project/x"})"));
}

// ---- Schedules ----

// A value set by a schedule is journalled with the variable's facts and the event as it came.
TEST_F(ApiVarTest, ScheduleSetvarIsJournalled) {
    service(&scheduler_, &srv_scheduler, "scheduler");
    cb_service_connect(&scheduler_);
    ns_rpc_connection *scheduler = scheduler_.link;
    ASSERT_TRUE(wait([&] {
        return answered(scheduler, "subscriptions")->result.find("setvar") != std::string::npos;
    }));
    stored();
    for (const char *data : {R"({"var":"P7_N1_t1","value":21.5,"error":0,"end":1700000001234})",
                             R"({"var":"nope","value":1})", R"({"var":"loose","value":1})"}) {
        EXPECT_EQ("1", answered(scheduler, "publish",
                                (std::string(R"({"event":"setvar","data":)") + data + "}").c_str())
                           ->result);
    }
    std::vector<std::string> got;
    EXPECT_TRUE(wait([&] {
        for (const std::string &s : stored()) got.push_back(s);
        return !got.empty();
    }));
    ASSERT_EQ(1u, got.size());
    const std::string &entry = got[0];
    for (const char *member :
         {"\"gateway\":\"0a0b0c0d0e0f\"", "\"project\":\"demo\"", "\"var\":\"t1\"",
          "\"gvar\":\"P7_N1_t1\"", "\"description\":\"Inlet \\\"hot\\\"\"", "\"value\":21.5",
          "\"error\":0", "\"evttime\":1700000001234", "\"event\":5007",
          "\"data\":\"{\\\"var\\\":\\\"P7_N1_t1\\\",\\\"value\\\":21.5,\\\"error\\\":0,"
          "\\\"end\\\":1700000001234}\""}) {
        EXPECT_NE(std::string::npos, entry.find(member)) << member << " in " << entry;
    }
}

// ---- Subscribe rules ----

bool closed_with(const std::string &got, int code) {
    return got.find("\"close\":true,\"error\":{\"code\":" + std::to_string(code)) !=
           std::string::npos;
}

TEST_F(ApiVarTest, SubscribeRules) {
    const auto subscribe = [&](ns_rpc_connection *peer, const char *event, const char *options) {
        return exchange(peer, {request("s", "subscribe",
                                       std::string("{\"event\":\"") + event +
                                           "\",\"id\":\"1\",\"options\":" + options + "}")});
    };
    ns_rpc_connection *nobody = client();
    ns_rpc_connection *blk = session_of("blk");
    ns_rpc_connection *vic = session_of("vic");
    for (const char *event : {"alarms", "var_update"}) {
        SCOPED_TRACE(event);
        EXPECT_TRUE(closed_with(subscribe(nobody, event, "{}"), 5003));
        EXPECT_TRUE(closed_with(subscribe(blk, event, "{}"), 5003));
        const std::string got = subscribe(vic, event, R"({"vars":["P7_N1_t1"]})");
        EXPECT_NE(std::string::npos, got.find("\"result\":")) << got;
        EXPECT_EQ(std::string::npos, got.find("\"close\":true")) << got;
    }
    // The update subscription is the framework's: it holds the variable it was given.
    const drv_var *t1 = drv_var_by_name("P7_N1_t1");
    ASSERT_NE(nullptr, t1);
    EXPECT_EQ(1, t1->subscribers);
    EXPECT_NE(std::string::npos,
              exchange(vic, {request("u", "unsubscribe", R"({"event":"var_update","id":"1"})")})
                  .find("\"result\":"));
    EXPECT_EQ(0, t1->subscribers);

    // A sibling on the unix socket needs no user for the aggregates: the three variables of the
    // node tagged "area", due at once.
    const std::string got = subscribe(nobody, "aggregate", R"({"tag_filter":"area","period":1})");
    EXPECT_NE(std::string::npos, got.find("\"result\":")) << got;
    EXPECT_EQ(std::string::npos, got.find("\"close\":true")) << got;
    EXPECT_NE(std::string::npos, got.find(R"("data":{"count":3,"value":0})")) << got;
}

// The rules hold for as long as a subscription stands: a log-out closes the live-data watches
// that needed the user, and lets go of the variables the update watch held; the aggregate of a
// unix-socket sibling needs no user and stays.
TEST_F(ApiVarTest, WatchesEndWithTheLinksUser) {
    ns_rpc_connection *root = session_of("root");
    for (const auto &[event, options] : {std::pair<const char *, const char *>{"alarms", "{}"},
                                         {"var_update", R"({"vars":["P7_N1_t1"]})"},
                                         {"aggregate", R"({"tag_filter":"area"})"}}) {
        const std::string got =
            exchange(root, {request("s", "subscribe",
                                    std::string("{\"event\":\"") + event +
                                        "\",\"id\":\"1\",\"options\":" + options + "}")});
        EXPECT_EQ(std::string::npos, got.find("\"close\":true")) << event << got;
    }
    const drv_var *t1 = drv_var_by_name("P7_N1_t1");
    ASSERT_NE(nullptr, t1);
    EXPECT_EQ(1, t1->subscribers);
    const std::string got = exchange(root, {request("o", "user_logout")});
    EXPECT_NE(std::string::npos, got.find("\"id\":\"o\",\"result\":")) << got;
    const auto closed = [&](const char *event) {
        const size_t at = got.find(std::string("\"event\":\"") + event + "\"");
        return at != std::string::npos &&
               got.find("\"close\":true,\"error\":{\"code\":5003", at) != std::string::npos;
    };
    EXPECT_TRUE(closed("alarms")) << got;
    EXPECT_TRUE(closed("var_update")) << got;
    EXPECT_EQ(std::string::npos, got.find("\"event\":\"aggregate\"")) << got;
    EXPECT_EQ(0, t1->subscribers);
    EXPECT_EQ(1, ns_rpc_subscription_count("aggregate"));
    EXPECT_EQ(0, ns_rpc_subscription_count("var_update"));
}

// Over a browser's WebSocket link the aggregates are the administrator's alone; a period of 1 ms
// is due at once, so the administrator's first value comes with the subscribe.
TEST_F(ApiVarTest, AggregateOverWebSocketNeedsAnAdministrator) {
    ns_param_poll_interval = 10;
    const uint16_t port = nstest::listen_named([](uint16_t p) {
        ns_rpc_ws_listen(p, 0, jrnltest::on_incoming, nullptr);
        return nstest::listener_on(p);
    });
    ASSERT_NE(0, port);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    for (const char *login : {"vic", "root"}) {
        SCOPED_TRACE(login);
        const std::string pass = std::string(login) + "-pass1";
        test::Child py(test::ws_client_args(
            url,
            {request("1", "user_login",
                     std::string(R"({"login":")") + login + R"(","password":")" + pass + "\"}"),
             request("2", "user_tokin",
                     std::string(R"({"login":")") + login + R"(","token":$result})"),
             request("3", "subscribe", R"({"event":"aggregate","id":"a","options":{"period":1}})"),
             request("4", "system_nothing")}));
        ASSERT_TRUE(nstest::NsTest::pump([&] { return py.finished(); })) << py.output();
        const std::string out = py.output();
        EXPECT_NE(std::string::npos, out.find("\"id\":\"2\",\"result\":true")) << out;
        EXPECT_EQ(std::string(login) == "vic", closed_with(out, 5010)) << out;
        EXPECT_EQ(std::string(login) == "root",
                  out.find(R"("data":{"count":5,"value":0})") != std::string::npos)
            << out;
    }
}

// ---- What an update subscription holds ----

const char *const kT1 = "P7_N1_t1", *const kT2 = "P7_N1_t2", *const kP1 = "P7_N2_p1",
                  *const kAl = "P7_N1_al", *const kLoose = "loose";

// A browser's update subscription holds, whatever form its "vars" take, only what its user may
// view, as "var_list" lists it: everything for an administrator, node a's variables for a member
// of "ops", nothing for a user in no group; a subscription of hidden variables alone is not
// refused, it is sent nothing. The snapshot and every later change keep to it.
TEST_F(ApiVarTest, VarUpdateHoldsWhatTheSubscriberMayView) {
    core_up();
    core_changes();
    struct Form {
        const char *options;
        std::set<std::string> admin, viewer;  // the user in no group holds nothing
    };
    const Form forms[] = {
        {"{}", {kT1, kT2, kP1, kAl, kLoose}, {kT1, kT2, kAl}},
        {R"({"vars":["P7_N1_t1","P7_N2_p1","loose","nope"]})", {kT1, kP1, kLoose}, {kT1}},
        {R"({"vars":[0,2,4]})", {kT1, kP1, kLoose}, {kT1}},
        {R"({"vars":[[1,3]]})", {kT2, kP1, kAl}, {kT2, kAl}},
        {R"({"vars":[[2,2],"P7_N1_t2",3,[9,1]]})", {kP1, kT2, kAl}, {kT2, kAl}},
        {R"({"vars":["P7_N2_p1",[4,4]]})", {kP1, kLoose}, {}},
        {R"({"vars":[0],"as_index":1,"defined":1,"only_last":1})", {"0"}, {"0"}},
        {R"({"vars":"P7_N1_t1"})", {}, {}},
        {R"({"vars":{"0":0}})", {}, {}},
    };
    std::vector<std::unique_ptr<test::Browser>> pages;
    for (const char *login : {"root", "vic", "nog"}) {
        SCOPED_TRACE(login);
        test::Browser *page = pages.emplace_back(page_of(login)).get();
        std::map<std::string, std::set<std::string>> want;
        for (size_t k = 0; k < std::size(forms); k++) {
            const std::string id = "f" + std::to_string(k);
            const std::string got =
                page->call("subscribe", R"({"event":"var_update","id":")" + id + R"(","options":)" +
                                            forms[k].options + "}");
            EXPECT_TRUE(test::answered(got)) << forms[k].options << got;
            const std::set<std::string> held = std::string(login) == "root" ? forms[k].admin
                                               : std::string(login) == "vic"
                                                   ? forms[k].viewer
                                                   : std::set<std::string>{};
            if (!held.empty()) want[id] = held;
        }
        EXPECT_EQ(want, received_updates(page)) << "snapshot";
        core_changes();
        EXPECT_EQ(want, received_updates(page)) << "changes";
        // Nothing leaves a subscription on the way: every one still stands.
        EXPECT_EQ(int(pages.size() * std::size(forms)), ns_rpc_subscription_count("var_update"));
    }

    // A sibling on the unix socket holds whatever it asks for, whichever user it bound.
    ns_rpc_connection *sibling = session_of("vic");
    const std::string got = exchange(
        sibling, {request("s", "subscribe", R"({"event":"var_update","id":"u","options":{}})")});
    EXPECT_EQ((std::set<std::string>{kT1, kT2, kP1, kAl, kLoose}), updates(notes_of(got))["u"])
        << got;
}

// The link's user is judged again whenever it changes: a page that logs in as another user holds
// at the next pass what that one may view, the variables it gains sent at once with their state.
TEST_F(ApiVarTest, VarUpdateFollowsTheLinksUser) {
    core_up();
    core_changes();
    std::unique_ptr<test::Browser> page = page_of("vic");
    EXPECT_TRUE(
        test::answered(page->call("subscribe", R"({"event":"var_update","id":"v","options":{}})")));
    const std::set<std::string> a{kT1, kT2, kAl};
    const std::set<std::string> all{kT1, kT2, kP1, kAl, kLoose};
    using got = std::map<std::string, std::set<std::string>>;
    EXPECT_EQ((got{{"v", a}}), received_updates(page.get()));

    EXPECT_NE("", page->log_in("root", "root-pass1"));
    var_routine();
    EXPECT_EQ((got{{"v", {kP1, kLoose}}}), received_updates(page.get()));
    core_changes();
    EXPECT_EQ((got{{"v", all}}), received_updates(page.get()));

    EXPECT_NE("", page->log_in("nog", "nog-pass1"));
    core_changes();
    EXPECT_EQ(got{}, received_updates(page.get()));
    EXPECT_EQ(1, ns_rpc_subscription_count("var_update"));
    EXPECT_NE("", page->log_in("vic", "vic-pass1"));
    var_routine();
    EXPECT_EQ((got{{"v", a}}), received_updates(page.get()));
}

// The decisions on update subscriptions taken since the last look, by subscription id: the
// server's own admission, counted.
std::map<std::string, int> admissions;
int32_t (*server_admit)(ns_rpc_subscription *, int32_t *, int32_t) = nullptr;
int32_t counted_admit(ns_rpc_subscription *sub, int32_t *indexes, int32_t count) {
    admissions[sub->id]++;
    return server_admit(sub, indexes, count);
}
std::map<std::string, int> take_admissions() {
    std::map<std::string, int> out;
    out.swap(admissions);
    return out;
}

// A session that starts or ends judges again the subscriptions of its own links alone: a user
// without rights logging in, entering and leaving over and over decides nothing for the others,
// and they keep exactly what they hold; a link that enters another session, leaves its own or
// loses it to a close is decided alone. A change of the groups still decides every
// subscription, and the user it names loses its variables at the next pass.
TEST_F(ApiVarTest, ASessionDecidesForItsOwnLinksAlone) {
    core_up();
    core_changes();
    server_admit = drv_on_update_admit;
    drv_on_update_admit = counted_admit;
    using got = std::map<std::string, std::set<std::string>>;
    using counts = std::map<std::string, int>;
    const std::set<std::string> a{kT1, kT2, kAl}, all{kT1, kT2, kP1, kAl, kLoose};
    // Each subscribed to everything under its own id.
    std::map<std::string, std::unique_ptr<test::Browser>> pages;
    for (const auto &[id, login] : {std::pair<const char *, const char *>{"root", "root"},
                                    {"ed", "ed"},
                                    {"vic", "vic"},
                                    {"vic2", "vic"}}) {
        pages[id] = page_of(login);
        EXPECT_TRUE(test::answered(
            pages[id]->call("subscribe", std::string(R"({"event":"var_update","id":")") + id +
                                             R"(","options":{"no_initial":1}})")));
    }
    const std::map<std::string, std::set<std::string>> held = {
        {"root", all}, {"ed", a}, {"vic", a}, {"vic2", a}};
    // What each live page received on a change of every variable.
    const auto changes = [&] {
        core_changes();
        got out;
        for (const auto &[id, page] : pages)
            for (const auto &[sub, names] : received_updates(page.get())) out[sub] = names;
        return out;
    };
    const auto holders = [] {
        std::vector<int> out;
        for (int32_t i = 0; i < drv_vars_count; i++) out.push_back(drv_vars[i].subscribers);
        return out;
    };
    EXPECT_EQ(got(held.begin(), held.end()), changes());
    take_admissions();
    const std::vector<int> before = holders();

    // Log-in, entry and log-out of a user in no group, five times, a pass after each step.
    std::unique_ptr<test::Browser> churn = page_of("root");
    for (int round = 0; round < 5; round++) {
        EXPECT_NE("", churn->log_in("nog", "nog-pass1"));
        var_routine();
        EXPECT_TRUE(test::answered(churn->call("user_logout", "{}")));
        var_routine();
    }
    EXPECT_EQ(counts{}, take_admissions());
    EXPECT_EQ(before, holders());
    EXPECT_EQ(got(held.begin(), held.end()), changes());

    // A link of vic enters a session of root: it alone is decided, and gains node b at once.
    EXPECT_NE("", pages["vic2"]->log_in("root", "root-pass1"));
    var_routine();
    EXPECT_EQ((counts{{"vic2", 1}}), take_admissions());
    EXPECT_EQ((got{{"vic2", {kP1, kLoose}}}), received_updates(pages["vic2"].get()));

    // The editor's log-out closes its own subscription and decides nothing else.
    EXPECT_TRUE(test::answered(pages["ed"]->call("user_logout", "{}")));
    EXPECT_EQ((got{{"ed", {"close"}}}), updates(pages["ed"]->take()));
    pages.erase("ed");
    var_routine();
    EXPECT_EQ(counts{}, take_admissions());
    EXPECT_EQ((got{{"root", all}, {"vic", a}, {"vic2", all}}), changes());

    // vic leaves the group: every subscription is decided, and vic's holds nothing from the next
    // pass on.
    ns_rpc_connection *admin = session_of("root");
    EXPECT_EQ(",\"result\":true",
              answer(admin, "fdb_save",
                     R"({"path":"/projects/demo.project/groups/ops.group",)"
                     R"("@prop.json":{"format":"json","data":{"users":["ed","ro","blk"]}}})"));
    var_routine();
    EXPECT_EQ((counts{{"root", 1}, {"vic", 1}, {"vic2", 1}}), take_admissions());
    EXPECT_EQ((got{{"root", all}, {"vic2", all}}), changes());

    // vic's sessions end as they do when they expire: its subscription closes, and no other one
    // is decided or loses a variable.
    const std::vector<int> with_vic = holders();
    user_close_sessions("vic", nullptr);
    var_routine();
    EXPECT_EQ(counts{}, take_admissions());
    EXPECT_EQ(with_vic, holders());
    pages.erase("vic");
    EXPECT_EQ((got{{"root", all}, {"vic2", all}}), changes());
    drv_on_update_admit = server_admit;
}

// A subscription whose first data is still to come when the vars file is loaded again: the load
// closes it with nothing sent, though the new table puts node b's variable where node a's stood,
// and a subscription made after the load holds node a's variables at their new places.
TEST_F(ApiVarTest, VarUpdatePendingAtALoadShowsNothingHidden) {
    core_up();
    core_changes();
    std::unique_ptr<test::Browser> page = page_of("vic");
    EXPECT_TRUE(test::answered(
        page->call("subscribe", R"({"event":"var_update","id":"v","options":{"no_initial":1}})")));
    using got = std::map<std::string, std::set<std::string>>;
    EXPECT_EQ(got{}, received_updates(page.get()));

    varstest::write_vars(data_->file(""), {node("P7_N1", kA), node("P7_N2", kB)},
                         {var(kP1, 1, 0), var(kLoose, 9, 1), var(kT1, 0, 2), var(kT2, 0, 3),
                          var(kAl, 0, 4, {{"alarm", "1"}})});
    drv_load_vars();
    EXPECT_EQ((got{{"v", {"close"}}}), received_updates(page.get()));

    EXPECT_TRUE(
        test::answered(page->call("subscribe", R"({"event":"var_update","id":"w","options":{}})")));
    core_changes();
    EXPECT_EQ((got{{"w", {kT1, kT2, kAl}}}), received_updates(page.get()));
}

// ---- Rules changed while the server runs ----

// An administrator's change of the rules holds from the next request on, without a build: a
// revoked exec right refuses the next write and alarm command before anything reaches the core,
// a revoked view right takes the node out of the next alarm push and its variables out of the
// update subscription, and a right given again works again.
TEST_F(ApiVarTest, RuleChangesHoldAtOnce) {
    core_up();
    core_changes();
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *ed = session_of("ed");
    const auto save = [&](const char *path, const std::string &rules) {
        SCOPED_TRACE(rules);
        EXPECT_EQ(",\"result\":true",
                  answer(root, "fdb_save",
                         std::string(R"({"path":")") + path +
                             R"(","@access.json":{"format":"json","data":)" + rules + "}}"));
    };
    const std::string refused =
        ",\"error\":{\"code\":" + std::to_string(SERVER_ERROR_EXEC_ACCESS_DENIED) + ",";
    // Whether ed's write and alarm command are taken, and whether they reached the core.
    const auto commands = [&](bool taken) {
        for (const auto &[method, params] :
             {std::pair<const char *, const char *>{"var_set", R"({"var":"P7_N1_t1","value":3})"},
              {"alarm_ack", R"({"var":"P7_N1_al"})"}}) {
            SCOPED_TRACE(method);
            const std::string got = answer(ed, method, params);
            EXPECT_EQ(taken, got == ",\"result\":true") << got;
            EXPECT_EQ(!taken, got.find(refused) != std::string::npos) << got;
            EXPECT_EQ(taken ? 1u : 0u, requests_of(core_.link).size());
        }
    };
    const char *project = "/projects/demo.project";
    commands(false);  // no exec rule anywhere yet
    save(project, R"({"view":{"mode":"deny"},"exec":{"groups":["ops.group"]}})");
    commands(true);
    save(project, R"({"view":{"mode":"deny"},"exec":{"mode":"deny","groups":["*"]}})");
    commands(false);
    save(project, R"({"view":{"mode":"deny"},"exec":{"groups":["ops.group"]}})");
    commands(true);

    // The viewer follows node a's alarms and values; the administrator's push shows that a push
    // was made.
    alarm_clock = jrnltest::driven_clock;
    ns_rpc_connection *vic = session_of("vic");
    for (ns_rpc_connection *peer : {root, vic})
        EXPECT_EQ(1u, alarm_pushes(exchange(peer, {request("a", "subscribe",
                                                           R"({"event":"alarms","id":"1"})")}))
                          .size());
    std::unique_ptr<test::Browser> page = page_of("vic");
    EXPECT_TRUE(
        test::answered(page->call("subscribe", R"({"event":"var_update","id":"v","options":{}})")));
    using got = std::map<std::string, std::set<std::string>>;
    EXPECT_EQ((got{{"v", {kT1, kT2, kAl}}}), received_updates(page.get()));
    alarm_rec *al = var_get_data(drv_index_by_name(kAl))->alarm;
    // Whether the next push of the alarm routine shows node a to the viewer and to the
    // administrator; what else each got is left out.
    const auto alarm_push = [&] {
        al->flags =
            uint16_t(al->flags | ALARM_F_INIT | ALARM_F_ACTIVE | ALARM_F_UNACK | ALARM_F_CHANGED);
        alarm_changes = 1;
        jrnltest::now_ms += 1000;
        alarm_routine();
        std::vector<bool> shown;
        for (ns_rpc_connection *peer : {vic, root}) {
            std::string all;
            for (const std::string &p : alarm_pushes(inbox(peer))) all += p;
            shown.push_back(all.find(kA) != std::string::npos);
        }
        return shown;
    };
    EXPECT_EQ((std::vector<bool>{true, true}), alarm_push());

    save(kA, R"({"view":{"groups":["eng.group"]}})");
    EXPECT_EQ((std::vector<bool>{false, true}), alarm_push());
    core_changes();
    EXPECT_EQ(got{}, received_updates(page.get()));

    save(kA, "{}");
    EXPECT_EQ((std::vector<bool>{true, true}), alarm_push());
    var_routine();
    EXPECT_EQ((got{{"v", {kT1, kT2, kAl}}}), received_updates(page.get()));
    core_changes();
    EXPECT_EQ((got{{"v", {kT1, kT2, kAl}}}), received_updates(page.get()));
}

// ---- A user in several groups ----

// A deny naming one of the user's groups wins for the node's variables as it does for the node.
// The editor belongs to "ops" and to "staff", which no rule names; whatever the office node's
// rules say, for the view its object check, the variable check, the update push, "var_list",
// "var_info" and the alarm push agree, and for exec its object check, the variable check and
// "var_set".
TEST_F(ApiVarTest, AUserInTwoGroupsGetsTheNodesDecisionForItsVariables) {
    constexpr const char *kOffice = "/projects/demo.project/nodes/office.node";
    constexpr const char *kCo2 = "P7_N3_co2", *kDoor = "P7_N3_door";
    const std::string staff = "/projects/demo.project/groups/staff.group";
    for (const auto &[at, prop] :
         {std::pair<std::string, const char *>{staff, R"({"users":["ed"]})"},
          {kOffice, R"({"id":3})"}}) {
        ASSERT_EQ(0, fdb_create_dir(&fdb, at.c_str()));
        ASSERT_EQ(0, obj_write(obj(at.c_str()), "@prop.json", prop, 0));
    }
    write_table(data_->file(""), {node("P7_N3", kOffice)},
                {var(kCo2, 2, 5), var(kDoor, 2, 6, {{"alarm", "1"}})});
    drv_load_vars();
    core_up();
    ns_rpc_connection *ed = session_of("ed");
    const Follower follows = follower("ed");

    struct Row {
        const char *rules;  // of the office node; the project's view rule refuses nobody
        bool view, exec;
    };
    const Row rows[] = {
        // Exec without the view: nothing to command that the user may not see.
        {R"({"view":{"mode":"deny","groups":["ops.group"]},"exec":{"groups":["*"]}})", false,
         false},
        {R"({"exec":{"groups":["*"]}})", true, true},
        {R"({"exec":{"mode":"deny","groups":["ops.group"]}})", true, false},
        {R"({"view":{"mode":"deny","groups":["ops.group"]},)"
         R"("exec":{"mode":"deny","groups":["ops.group"]}})",
         false, false},
        {R"({"view":{"mode":"deny","groups":["staff.group"]},)"
         R"("exec":{"mode":"deny","groups":["staff.group"]}})",
         false, false},
        {R"({"view":{"mode":"deny","groups":["eng.group"]},)"
         R"("exec":{"mode":"deny","groups":["eng.group"]}})",
         true, true},
        {R"({"view":{"groups":["staff.group"]},"exec":{"groups":["staff.group"]}})", true, true},
    };
    const auto object_check = [&](int mode) {
        return answer(ed, "fdb_access",
                      std::string("{\"path\":\"") + kOffice +
                          "\",\"access\":" + std::to_string(mode) + "}") == ",\"result\":true";
    };
    const auto variable_check = [&](int kind) {
        group_record **groups = user_groups(user("ed"));
        const int got = acs_var(user("ed"), groups, drv_index_by_name(kCo2), kind);
        free(groups);
        return got != 0;
    };
    const auto pushed = [&] {
        core_changes();
        return received_updates(follows.page.get())["v"].count(kCo2) != 0;
    };
    const auto listed = [&] {
        const std::string got =
            answer(ed, "var_list", std::string("{\"list\":[\"") + kCo2 + "\"]}");
        return row_names(got.substr(10), "vars/rows").size() == 1u;
    };
    const auto info = [&] {
        return answer(ed, "var_info", std::string("{\"var\":\"") + kCo2 + "\"}")
                   .find(",\"result\"") == 0;
    };
    const auto alarm_shown = [&] {
        alarm_rec *al = var_get_data(drv_index_by_name(kDoor))->alarm;
        al->flags =
            uint16_t(al->flags | ALARM_F_INIT | ALARM_F_ACTIVE | ALARM_F_UNACK | ALARM_F_CHANGED);
        alarm_changes = 1;
        jrnltest::now_ms += 1000;
        alarm_routine();
        std::string all;
        for (const std::string &p : alarm_pushes(inbox(follows.alarms))) all += p;
        return all.find(std::string("\"") + kOffice + "\"") != std::string::npos;
    };
    const auto written = [&] {
        const std::string got =
            answer(ed, "var_set", std::string("{\"var\":\"") + kCo2 + "\",\"value\":21}");
        return got == ",\"result\":true" && requests_of(core_.link).size() == 1u;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.rules);
        ASSERT_EQ(0, obj_write(obj(kOffice), "@access.json", r.rules, 0));
        EXPECT_EQ(std::vector<bool>(6, r.view),
                  (std::vector<bool>{object_check(ACS_VIEW), variable_check(ACS_VAR_VIEW), pushed(),
                                     listed(), info(), alarm_shown()}))
            << "view: object, variable, var_update, var_list, var_info, alarms";
        // A variable's write is the node's view and exec together.
        EXPECT_EQ(std::vector<bool>(3, r.exec),
                  (std::vector<bool>{object_check(ACS_VIEW) && object_check(ACS_EXEC),
                                     variable_check(ACS_VAR_EXEC), written()}))
            << "exec: object, variable, var_set";
    }
}

// ---- The tree changed while the server runs ----

// The rows' folder admits "ops", the viewer's and the editor's group; its folder "deny" denies
// everyone, its folder "gate" admits "gate", which has no members yet; nodes with rules of their
// own admit "own", of which both are members.
constexpr const char *kAcs = "/projects/demo.project/nodes/acs";
constexpr const char *kOpsRules =
    R"({"view":{"groups":["ops.group"]},"exec":{"groups":["ops.group"]}})";
constexpr const char *kDenyRules =
    R"({"view":{"mode":"deny","groups":["*"]},"exec":{"mode":"deny","groups":["*"]}})";
constexpr const char *kGateRules =
    R"({"view":{"groups":["gate.group"]},"exec":{"groups":["gate.group"]}})";
constexpr const char *kOwnRules =
    R"({"view":{"groups":["own.group"]},"exec":{"groups":["own.group"]}})";
constexpr const char *kNobodyRules = R"({"view":{"groups":[]},"exec":{"groups":[]}})";

std::string in_acs(const std::string &rel) {
    return std::string(kAcs) + "/" + rel;
}

// Makes the folder object at path and its missing folders above it, with those rules.
void lay(const std::string &path, const char *rules) {
    size_t cut = 0;
    do {
        cut = path.find('/', cut + 1);
        const std::string part = path.substr(0, cut);
        if (!obj_exists(part.c_str())) {
            ASSERT_EQ(0, fdb_create_dir(&fdb, part.c_str())) << part;
        }
    } while (cut != std::string::npos);
    if (rules != nullptr) {
        ASSERT_EQ(0, obj_write(obj(path.c_str()), "@access.json", rules, 0));
    }
}

std::string base64(const std::string &bytes) {
    char *t = str_base64_encode(bytes.data(), int32_t(bytes.size()));
    std::string out = t != nullptr ? t : "";
    free(t);
    return out;
}

// Every change of the tree holds from the next decision on, without a build, whichever way it
// came: for a node with rules of its own and for one without (judged by the folders above it,
// among them the one that denies), the editor's next write, the viewer's next update push, its
// next "var_list" and its next alarm push decide on the tree as it now stands. Each node is where
// the vars file names it when the file is loaded, and its variables are its own from then on, not
// the path's: a node made at that path later, whichever way, is another node and decides nothing
// for them, and the node itself, once away from that path, is refused to all but administrators
// until a build. A row's setup takes the nodes from there, and a rules write of the rows' folder
// as it stands has what the setup changed decided on before the change.
TEST_F(ApiVarTest, EveryChangeOfTheTreeHoldsAtOnce) {
    struct Node {
        std::string at;      // where the vars file names it
        const char *own;     // its rules when the file is loaded, or none
        bool before, after;  // whether the viewer sees it and the editor may write it
    };
    struct Row {
        const char *change;
        Node a, b;  // with rules of its own, without
        std::function<void()> setup, act;
    };
    ns_rpc_connection *root = session_of("root");
    const auto ok = [&](const char *method, const std::string &params) {
        const std::string got = answer(root, method, params);
        EXPECT_EQ(0u, got.find(",\"result\":")) << method << params << got;
    };
    const auto path_param = [](const std::string &path, const std::string &more = "") {
        return "{\"path\":\"" + path + "\"" + more + "}";
    };
    // Both nodes of the row taken away from where the vars file names them.
    const auto gone = [](const Row &r) {
        for (const Node *n : {&r.a, &r.b}) ASSERT_EQ(0, obj_delete(n->at.c_str())) << n->at;
    };
    const auto moved = [&](const Node &n, const std::string &dest) {
        ok("fdb_move", path_param(n.at, ",\"dest\":\"" + dest + "\""));
    };
    // A tree of one node with the rules given, packed as an archive: its Base64 text.
    const auto archive = [&](const std::string &name, const char *rules) {
        const std::string tree = path(("tree-" + name).c_str()), out = tree + ".tgz";
        std::filesystem::create_directories(tree + "/" + name);
        std::ofstream(tree + "/" + name + "/@prop.json") << "{}";
        if (rules != nullptr) std::ofstream(tree + "/" + name + "/@access.json") << rules;
        const std::string cmd =
            "'" + apitest::scripts_dir() + "/pack_backup.sh' '" + out + "' '" + tree + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
        std::ifstream in(out, std::ios::binary);
        return base64(std::string(std::istreambuf_iterator<char>(in), {}));
    };
    const std::string templates = path("templates");
    const auto template_of = [&](const std::string &name, const char *rules) {
        const std::string at = templates + "/" + name + "/en/" + name + ".node";
        std::filesystem::create_directories(at);
        std::ofstream(at + "/@prop.json") << "{}";
        if (rules != nullptr) std::ofstream(at + "/@access.json") << rules;
    };
    const auto imported = [&](const std::string &data, const Node &n) {
        const std::string folder = fdb_parent_path(n.at.c_str());
        const std::string got =
            job(root, "fdb_import",
                "{\"file\":\"x.tgz\",\"path\":\"" + folder + "\",\"data\":\"" + data + "\"}");
        EXPECT_NE(std::string::npos, got.find("\"path\":\"" + n.at + "\"")) << got;
    };
    std::string backup, data_a, data_b;
    std::vector<Row> rows = {
        // A node made where a node the vars file names stood would take over its variables if
        // they went by the path: the copies, clones and imports carry rules that would show them.
        {"delete, then create at the path",
         {in_acs("deny/c1a.node"), kOwnRules, true, false},
         {in_acs("c1b.node"), nullptr, true, false},
         nullptr,
         nullptr},
        {"delete, then copy to the path",
         {in_acs("deny/p2a.node"), kOwnRules, true, false},
         {in_acs("p2b.node"), nullptr, true, false},
         nullptr,
         nullptr},
        {"delete, then clone to the path",
         {in_acs("deny/k3a1.node"), kOwnRules, true, false},
         {in_acs("k3b1.node"), nullptr, true, false},
         nullptr,
         nullptr},
        {"move under the denying folder",
         {in_acs("m4a.node"), kOwnRules, true, false},
         {in_acs("m4b.node"), nullptr, true, false},
         nullptr,
         nullptr},
        {"move back from under the denying folder",
         {in_acs("m5a.node"), kOwnRules, false, true},
         {in_acs("m5b.node"), nullptr, false, true},
         nullptr,
         nullptr},
        {"delete",
         {in_acs("deny/d6a.node"), kOwnRules, true, false},
         {in_acs("d6b.node"), nullptr, true, false},
         nullptr,
         nullptr},
        {"delete, then import to the path",
         {in_acs("deny/i7a.node"), kOwnRules, true, false},
         {in_acs("i7b.node"), nullptr, true, false},
         nullptr,
         nullptr},
        {"delete, then import a template to the path",
         {in_acs("deny/t8a1.node"), kOwnRules, true, false},
         {in_acs("t8b1.node"), nullptr, true, false},
         nullptr,
         nullptr},
        // The node whose rules refuse the viewer and the editor is renamed, and a node without
        // rules, which the folder's rule opens to both, is made at its old path.
        {"rename, then create at the old path",
         {in_acs("r12a.node"), kNobodyRules, false, false},
         {in_acs("r12b.node"), nullptr, true, false},
         nullptr,
         nullptr},
        {"restore",
         {in_acs("s9a.node"), nullptr, true, false},
         {in_acs("s9/s9b.node"), nullptr, true, false},
         nullptr,
         nullptr},
        {"rules write",
         {in_acs("w10a.node"), kOwnRules, true, false},
         {in_acs("w10/w10b.node"), nullptr, false, true},
         nullptr,
         nullptr},
        {"group write",
         {in_acs("g11a.node"), kOwnRules, true, false},
         {in_acs("gate/g11b.node"), nullptr, false, true},
         nullptr,
         nullptr},
    };
    const auto row = [&](const char *change) -> Row & {
        for (Row &r : rows)
            if (std::string(r.change) == change) return r;
        return rows.front();
    };
    row("delete, then create at the path").act = [&] {
        const Row &r = row("delete, then create at the path");
        gone(r);
        for (const Node *n : {&r.a, &r.b}) ok("fdb_create", path_param(n->at));
    };
    row("delete, then copy to the path").setup = [&] {
        lay(in_acs("src/own.node"), kOwnRules);
        lay(in_acs("src/none.node"), nullptr);
    };
    row("delete, then copy to the path").act = [&] {
        const Row &r = row("delete, then copy to the path");
        gone(r);
        ok("fdb_copy", path_param(in_acs("src/own.node"), ",\"dest\":\"" + r.a.at + "\""));
        ok("fdb_copy", path_param(in_acs("src/none.node"), ",\"dest\":\"" + r.b.at + "\""));
    };
    row("delete, then clone to the path").setup = [&] {
        lay(in_acs("deny/k3a.node"), kOwnRules);
        lay(in_acs("k3b.node"), nullptr);
    };
    row("delete, then clone to the path").act = [&] {
        gone(row("delete, then clone to the path"));
        ok("fdb_clone", path_param(in_acs("deny/k3a.node")));
        ok("fdb_clone", path_param(in_acs("k3b.node")));
    };
    row("rename, then create at the old path").act = [&] {
        const Row &r = row("rename, then create at the old path");
        for (const Node *n : {&r.a, &r.b}) {
            const std::string old = n->at.substr(0, n->at.size() - 5) + "_old.node";
            moved(*n, old);
            ok("fdb_create", path_param(n->at));
        }
    };
    row("move under the denying folder").act = [&] {
        const Row &r = row("move under the denying folder");
        moved(r.a, in_acs("deny/m4a.node"));
        moved(r.b, in_acs("deny/m4b.node"));
    };
    row("move back from under the denying folder").setup = [&] {
        const Row &r = row("move back from under the denying folder");
        ASSERT_EQ(0, fdb_move_obj(&fdb, r.a.at.c_str(), in_acs("deny/m5a.node").c_str()));
        ASSERT_EQ(0, fdb_move_obj(&fdb, r.b.at.c_str(), in_acs("deny/m5b.node").c_str()));
    };
    row("move back from under the denying folder").act = [&] {
        const Row &r = row("move back from under the denying folder");
        ok("fdb_move", path_param(in_acs("deny/m5a.node"), ",\"dest\":\"" + r.a.at + "\""));
        ok("fdb_move", path_param(in_acs("deny/m5b.node"), ",\"dest\":\"" + r.b.at + "\""));
    };
    row("delete").act = [&] {
        for (const Node *n : {&row("delete").a, &row("delete").b})
            ok("fdb_delete", path_param(n->at));
    };
    row("delete, then import to the path").setup = [&] {
        data_a = archive("i7a.node", kOwnRules);
        data_b = archive("i7b.node", nullptr);
    };
    row("delete, then import to the path").act = [&] {
        const Row &r = row("delete, then import to the path");
        gone(r);
        imported(data_a, r.a);
        imported(data_b, r.b);
    };
    row("delete, then import a template to the path").setup = [&] {
        template_of("t8a", kOwnRules);
        template_of("t8b", nullptr);
        api_prj_templates_dir = templates.c_str();
    };
    row("delete, then import a template to the path").act = [&] {
        const Row &r = row("delete, then import a template to the path");
        gone(r);
        for (const Node *n : {&r.a, &r.b}) {
            const std::string name = fdb_title(n->at.c_str());
            EXPECT_EQ(",\"result\":\"" + n->at + "\"",
                      answer(root, "fdb_import_template",
                             "{\"template\":\"" + name.substr(0, name.size() - 1) +
                                 "\",\"path\":\"" + fdb_parent_path(n->at.c_str()) +
                                 "\",\"name\":\"" + name.substr(0, name.size() - 1) + ".node\"}"));
        }
    };
    // The backup holds a rule of its own on one node and a denying folder above the other; the
    // project goes on without either until the restore.
    row("restore").setup = [&] {
        const Row &r = row("restore");
        const std::string folder = fdb_parent_path(r.b.at.c_str());
        ASSERT_EQ(0, obj_write(obj(r.a.at.c_str()), "@access.json", kNobodyRules, 0));
        ASSERT_EQ(0, obj_write(obj(folder.c_str()), "@access.json", kDenyRules, 0));
        EXPECT_NE("", job(root, "backup_create", R"({"project":"demo"})"));
        // The archive, not the list of what it holds that the server keeps beside it.
        for (const auto &e : std::filesystem::directory_iterator(jobs_->backups_dir))
            if (e.path().filename().string()[0] != '.') backup = e.path().filename();
        ASSERT_EQ(0, obj_write(obj(r.a.at.c_str()), "@access.json", nullptr, 0));
        ASSERT_EQ(0, obj_write(obj(folder.c_str()), "@access.json", nullptr, 0));
    };
    row("restore").act = [&] {
        const std::string got = job(root, "backup_restore", "{\"backup\":\"" + backup + "\"}");
        EXPECT_NE(std::string::npos, got.find(R"("path":"/projects/demo.project")")) << got;
    };
    row("rules write").act = [&] {
        const auto save = [&](const std::string &path, const char *rules) {
            ok("fdb_save",
               path_param(
                   path, std::string(R"(,"@access.json":{"format":"json","data":)") + rules + "}"));
        };
        save(row("rules write").a.at, kNobodyRules);
        save(fdb_parent_path(row("rules write").b.at.c_str()), "{}");
    };
    row("group write").act = [&] {
        for (const auto &[group, users] :
             {std::pair<const char *, const char *>{"own", "[]"}, {"gate", R"(["vic","ed"])"}})
            ok("fdb_save",
               path_param(std::string("/projects/demo.project/groups/") + group + ".group",
                          std::string(R"(,"@prop.json":{"format":"json","data":{"users":)") +
                              users + "}}"));
    };

    // The tree and the vars file: each node with a variable and an alarm variable of its own.
    for (const auto &[group, users] :
         {std::pair<const char *, const char *>{"own", R"(["vic","ed"])"}, {"gate", "[]"}}) {
        const std::string at = std::string("/projects/demo.project/groups/") + group + ".group";
        lay(at, nullptr);
        const std::string prop = std::string("{\"users\":") + users + "}";
        ASSERT_EQ(0, obj_write(obj(at.c_str()), "@prop.json", prop.c_str(), 0));
    }
    lay(kAcs, kOpsRules);
    lay(in_acs("deny"), kDenyRules);
    lay(in_acs("gate"), kGateRules);
    lay(in_acs("w10"), kDenyRules);
    std::vector<varstest::cells> nodes, vars;
    std::map<std::string, std::string> var_of, alarm_of;  // by path
    for (const Row &r : rows) {
        for (const Node *n : {&r.a, &r.b}) {
            lay(n->at, n->own);
            const int id = 10 + int(nodes.size());
            // Named as a build names it: by the id the node was given.
            ASSERT_NE(nullptr, obj(n->at.c_str())->prefix);
            const std::string prefix = obj(n->at.c_str())->prefix;
            var_of[n->at] = prefix + "_v" + std::to_string(id);
            alarm_of[n->at] = prefix + "_a" + std::to_string(id);
            const int index = 2 + int(nodes.size()), core = 5 + int(vars.size());
            nodes.push_back(node(prefix, n->at));
            vars.push_back(var(var_of[n->at], index, core));
            vars.push_back(var(alarm_of[n->at], index, core + 1, {{"alarm", "1"}}));
        }
    }
    write_table(data_->file(""), nodes, vars);
    drv_load_vars();
    ASSERT_EQ(int32_t(5 + vars.size()), drv_vars_count);
    core_up();
    exec_up();
    EXPECT_NE(std::string::npos,
              exchange(root, {request("s", "subscribe", R"({"event":"async","id":"1"})")})
                  .find("\"result\""));
    ns_rpc_connection *ed = session_of("ed");
    ns_rpc_connection *vic = session_of("vic");
    const Follower follows = follower("vic");
    ns_rpc_connection *vic_alarms = follows.alarms;
    test::Browser *page = follows.page.get();

    // Per node: the editor's write taken, its variable in the viewer's update push, in its
    // "var_list", its path in its alarm push.
    const auto decided = [&](const Row &r) {
        std::map<std::string, std::vector<bool>> out;
        for (const Node *n : {&r.a, &r.b}) {
            const std::string got =
                answer(ed, "var_set", "{\"var\":\"" + var_of[n->at] + "\",\"value\":3}");
            out[n->at].push_back(got == ",\"result\":true" && requests_of(core_.link).size() == 1u);
        }
        core_changes();
        std::set<std::string> pushed = received_updates(page)["v"];
        for (const Node *n : {&r.a, &r.b}) {
            out[n->at].push_back(pushed.count(var_of[n->at]) != 0);
            const std::string got =
                answer(vic, "var_list", "{\"list\":[\"" + var_of[n->at] + "\"]}");
            out[n->at].push_back(row_names(got.substr(10), "vars/rows").size() == 1u);
            alarm_rec *al = var_get_data(drv_index_by_name(alarm_of[n->at].c_str()))->alarm;
            al->flags = uint16_t(al->flags | ALARM_F_INIT | ALARM_F_ACTIVE | ALARM_F_UNACK |
                                 ALARM_F_CHANGED);
        }
        alarm_changes = 1;
        jrnltest::now_ms += 1000;
        alarm_routine();
        std::string alarms;
        for (const std::string &p : alarm_pushes(inbox(vic_alarms))) alarms += p;
        for (const Node *n : {&r.a, &r.b})
            out[n->at].push_back(alarms.find("\"" + n->at + "\"") != std::string::npos);
        return out;
    };
    const auto want = [](const Row &r, bool after) {
        std::map<std::string, std::vector<bool>> out;
        for (const Node *n : {&r.a, &r.b})
            out[n->at] = std::vector<bool>(4, after ? n->after : n->before);
        return out;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.change);
        if (r.setup) r.setup();
        ASSERT_EQ(0, obj_write(obj(kAcs), "@access.json", kOpsRules, 0));
        EXPECT_EQ(want(r, false), decided(r)) << "before";
        r.act();
        EXPECT_EQ(want(r, true), decided(r)) << "after";
    }
}

// ---- Ids are the server's ----

// The editor's attempt on the office, whose rules refuse a viewer the view and the editor exec:
// the administrator renames it, the editor makes a node at its old path and writes the office's id
// into that node's "@prop.json", each way a client can write that document, then writes rules on
// his own node (which drops every kept decision). His node keeps the id it was given when made, so
// the office's variables stay the office's: the viewer's "var_update" carries none of them and
// "var_info" refuses them, the editor's "var_set" of the heating set-point is refused, nothing
// reaches the core and no write is journalled as done.
TEST_F(ApiVarTest, ANodeMadeAtARenamedNodesPathCannotTakeItsId) {
    constexpr const char *kOffice = "/projects/demo.project/nodes/office.node";
    constexpr const char *kOld = "/projects/demo.project/nodes/office_old.node";
    constexpr const char *kHeat = "P7_N3_heat_sp", *kTemp = "P7_N3_temp";
    for (const auto &[group, users] :
         {std::pair<const char *, const char *>{"viewers", "vic"}, {"editors", "ed"}}) {
        const std::string at = std::string("/projects/demo.project/groups/") + group + ".group";
        const std::string prop = std::string("{\"users\":[\"") + users + "\"]}";
        ASSERT_EQ(0, fdb_create_dir(&fdb, at.c_str()));
        ASSERT_EQ(0, obj_write(obj(at.c_str()), "@prop.json", prop.c_str(), 0));
    }
    // The editor edits and commands the nodes.
    ASSERT_EQ(0, obj_write(obj("/projects/demo.project/nodes"), "@access.json",
                           R"({"edit":{"groups":["editors.group"]},)"
                           R"("exec":{"groups":["editors.group"]}})",
                           0));
    ASSERT_EQ(0, fdb_create_dir(&fdb, kOffice));
    ASSERT_EQ(3, obj(kOffice)->id);
    ASSERT_EQ(0, obj_write(obj(kOffice), "@access.json",
                           R"({"view":{"mode":"deny","groups":["viewers.group"]},)"
                           R"("exec":{"mode":"deny","groups":["editors.group"]}})",
                           0));
    write_table(data_->file(""), {node("P7_N3", kOffice)}, {var(kHeat, 2, 5), var(kTemp, 2, 6)});
    drv_load_vars();
    core_up();
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *ed = session_of("ed");
    ns_rpc_connection *vic = session_of("vic");
    const Follower follows = follower("vic");
    stored();

    const auto office_kept = [&] {
        core_changes();
        const std::set<std::string> pushed = received_updates(follows.page.get())["v"];
        EXPECT_EQ(0u, pushed.count(kHeat) + pushed.count(kTemp)) << "var_update";
        EXPECT_EQ(1u, pushed.count("P7_N1_t1")) << "the viewer's updates go on";
        for (const char *name : {kHeat, kTemp})
            EXPECT_EQ(err(SERVER_ERROR_ACCESS_DENIED),
                      answer(vic, "var_info", std::string("{\"var\":\"") + name + "\"}"));
        const std::string refused = err(SERVER_ERROR_EXEC_ACCESS_DENIED);
        const std::string got =
            answer(ed, "var_set", std::string("{\"var\":\"") + kHeat + "\",\"value\":30}");
        EXPECT_EQ(0u, got.rfind(refused.substr(0, refused.size() - 1), 0)) << got;
        EXPECT_EQ(std::vector<std::string>{}, requests_of(core_.link));
        for (const std::string &e : stored()) {
            if (e.find("\"event\":5001") != std::string::npos) {
                EXPECT_NE(std::string::npos, e.find("\"error\":5044")) << e;
            }
        }
    };
    office_kept();

    const std::string moved = answer(
        root, "fdb_move", std::string("{\"path\":\"") + kOffice + "\",\"dest\":\"" + kOld + "\"}");
    ASSERT_EQ(std::string(",\"result\":\"") + kOld + "\"", moved);
    ASSERT_EQ(",\"result\":\"" + std::string(kOffice) + "\"",
              answer(ed, "fdb_create", std::string("{\"path\":\"") + kOffice + "\"}"));
    const int32_t own = obj(kOffice)->id;
    const auto stored_prop = [&] {
        return data_->read("projects/demo.project/nodes/office.node/@prop.json");
    };
    EXPECT_EQ(4, own);
    EXPECT_EQ(3, obj(kOld)->id);

    const std::string at = std::string("\"path\":\"") + kOffice + "\"";
    const auto save_doc = [&](const std::string &doc) {
        return "{" + at + R"(,"file":"@prop.json","format":"base64","data":")" + base64(doc) +
               "\"}";
    };
    struct Row {
        const char *method;
        std::string params;
        std::string answer;
    };
    const std::string yes = ",\"result\":true";
    const Row rows[] = {
        {"fdb_save_doc", save_doc(R"({"id":3})"), yes},
        {"fdb_save", "{" + at + R"(,"@prop.json":{"format":"json","data":{"id":3}}})", yes},
        {"fdb_save", "{" + at + R"(,"@prop.json":{"format":"text","data":"{\"id\":3}"}})", yes},
        {"fdb_save",
         "{" + at + R"(,"@prop.json":{"format":"base64","data":")" + base64(R"({"id":3})") + "\"}}",
         yes},
        {"fdb_save_doc", save_doc(R"({"\u0069d":3})"), yes},
        {"fdb_save_doc", save_doc(R"({"id":3,"id":3})"), yes},
        {"fdb_save_doc", save_doc(R"({"id":3} {"id":3})"), yes},
        {"fdb_save_doc", save_doc(R"({"id":4294967299})"), yes},  // 2^32 + 3
        {"fdb_save_doc", "{" + at + R"(,"file":"@prop.json","format":"base64"})", yes},
        {"fdb_save_doc", save_doc("3"), err(SERVER_ERROR_INVALID_FORMAT)},
        {"fdb_upload",
         std::string("{\"path\":\"") + kOffice + "/@prop.json\",\"data\":\"" +
             base64(R"({"id":3})") + "\"}",
         err(FDB_ERROR_OBJ_PATH)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.params);
        EXPECT_EQ(r.answer, answer(ed, r.method, r.params));
        EXPECT_EQ(
            ",\"result\":true",
            answer(ed, "fdb_save", "{" + at + R"(,"@access.json":{"format":"json","data":{}}})"));
        EXPECT_EQ(own, obj(kOffice)->id);
        EXPECT_EQ("P7_N" + std::to_string(own), str_val(obj(kOffice)->prefix));
        EXPECT_EQ(3, obj(kOld)->id);
        office_kept();
    }

    // An archive whose one entry is the document itself, imported into the node: a name that
    // begins with "@" makes no object, and nothing is written.
    exec_up();
    exchange(ed, {request("s", "subscribe", R"({"event":"async","id":"1"})")});
    const std::string tree = path("tree-prop"), packed = tree + ".tgz";
    std::filesystem::create_directories(tree);
    std::ofstream(tree + "/@prop.json") << R"({"id":3})";
    const std::string cmd =
        "'" + apitest::scripts_dir() + "/pack_backup.sh' '" + packed + "' '" + tree + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    std::ifstream in(packed, std::ios::binary);
    const std::string data = base64(std::string(std::istreambuf_iterator<char>(in), {}));
    const std::string before = stored_prop();
    const std::string got =
        job(ed, "fdb_import",
            std::string(R"({"file":"x.tgz","path":")") + kOffice + R"(","data":")" + data + "\"}");
    EXPECT_NE(std::string::npos, got.find("\"error\":" + std::to_string(FDB_ERROR_OBJ_PATH)))
        << got;
    EXPECT_EQ(before, stored_prop());
    EXPECT_EQ(",\"result\":true",
              answer(ed, "fdb_save", "{" + at + R"(,"@access.json":{"format":"json","data":{}}})"));
    EXPECT_EQ(own, obj(kOffice)->id);
    office_kept();
}

}  // namespace
