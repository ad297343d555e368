// One working day of an installation, through the real executable and its browsers: an
// administrator makes an editor and a viewer with their groups and access rules; the viewer
// watches live values and alarms while the plant runs, and may not acknowledge; the editor holds
// an object, saves it and a document beside it, and builds the project while the builder stand-in
// reports; a flood from another address is blocked while everyone logged in keeps working. The
// demo's plant (demo/plant.py) stands in for the core and db siblings and keeps the journal in a
// file; sibling.py stands in for the builder.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "browser.h"
#include "child.h"
#include "deadline.h"
#include "installation.h"
#include "json.h"
#include "json_doc.h"
#include "jstr.h"
#include "sibling.h"
#include "ws_raw.h"

namespace {

constexpr char kProject[] = "/projects/demo.project";
constexpr char kPlant[] = "/projects/demo.project/nodes/plant.node";
constexpr char kOffice[] = "/projects/demo.project/nodes/office.node";
constexpr char kAlarm[] = "P1_N1_temp_high";

using test::answered;
using test::Browser;
using test::SiblingLink;

std::string refused_with(int code) {
    return "\"error\":{\"code\":" + std::to_string(code);
}
std::string base64(const std::string &text) {
    jstr w{};
    jstr_cat_base64(&w, text.data(), int64_t(text.size()));
    std::string out(w.buf, w.len);
    jstr_free(&w);
    return out;
}
// fdb_save's params for one JSON member of an object.
std::string save_json(const std::string &path, const std::string &member, const std::string &data) {
    return R"({"path":")" + path + R"(",")" + member + R"(":{"format":"json","data":)" + data +
           "}}";
}

class ScenarioBrowsers : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(inst_.ready());
        inst_.services({"core", "db", "builder"});
        inst_.add_user("root", "r00t-Pass", true);
        ASSERT_TRUE(inst_.start_plant()) << inst_.plant()->output();
        builder_ = std::make_unique<test::Sibling>(std::vector<std::string>{
            "--listen", inst_.socket("builder"), "--print", "--service", "builder"});
        ASSERT_TRUE(builder_->ready());
        ASSERT_TRUE(inst_.start()) << inst_.server()->output();
    }
    void TearDown() override {
        if (inst_.server() != nullptr) {
            EXPECT_EQ(0, inst_.stop()) << inst_.output_tail();
        }
    }

    Browser browser() {
        return Browser(inst_.port(), [this] { inst_.server()->finished(); });
    }

    std::string journaled(int event, const std::vector<std::string> &texts,
                          std::chrono::milliseconds patience = test::kPatience) const {
        return inst_.journaled(event, texts, patience);
    }

    // An HTTP GET of path by curl from source with cookie: "<status> <body>".
    std::string get(const std::string &path, const std::string &cookie,
                    const char *source = "127.0.0.1") {
        const auto [status, out] =
            test::run({"curl", "-s", "--max-time", "20", "--interface", source, "-b", cookie, "-w",
                       " %{http_code}", "http://127.0.0.1:" + std::to_string(inst_.port()) + path});
        const size_t at = out.rfind(' ');
        return out.substr(at + 1) + " " + out.substr(0, at);
    }

    test::Installation inst_{SERVER_EXE, DEMO_DIR};
    std::unique_ptr<test::Sibling> builder_;
};

TEST_F(ScenarioBrowsers, AWorkingDayOfAnAdministratorAnEditorAndAViewer) {
    Browser admin = browser();
    ASSERT_NE("", admin.log_in("root", "r00t-Pass"));

    // ---- The administrator makes the accounts, their groups and the project's rules ----
    ASSERT_PRED1(
        answered,
        admin.call("user_create", R"({"login":"ed","password":"Ed-pass-1","editor_access":true})"));
    ASSERT_PRED1(answered, admin.call("user_create",
                                      R"({"login":"vw","password":"Vw-pass-1","readonly":true})"));
    for (const auto &[group, login] : {std::pair{"editors", "ed"}, std::pair{"watchers", "vw"}}) {
        const std::string path = std::string(kProject) + "/groups/" + group + ".group";
        ASSERT_PRED1(answered, admin.call("fdb_create", R"({"path":")" + path + "\"}"));
        ASSERT_PRED1(answered, admin.call("fdb_save", save_json(path, "@prop.json",
                                                                std::string(R"({"users":[")") +
                                                                    login + "\"]}")));
    }
    // The project is the two groups' own; the office is no watcher's business.
    ASSERT_PRED1(answered,
                 admin.call("fdb_save", save_json(kProject, "@access.json",
                                                  R"({"view":{"groups":["watchers.group",)"
                                                  R"("editors.group"]},)"
                                                  R"("edit":{"groups":["editors.group"]}})")));
    ASSERT_PRED1(answered,
                 admin.call("fdb_save", save_json(kOffice, "@access.json",
                                                  R"({"view":{"mode":"deny","groups":)"
                                                  R"(["viewers.group","watchers.group"]}})")));
    EXPECT_NE("", journaled(2006, {"\"ed\""}));
    EXPECT_NE("", journaled(2006, {"\"vw\""}));

    Browser viewer = browser(), editor = browser();
    const std::string vw_token = viewer.log_in("vw", "Vw-pass-1");
    ASSERT_NE("", vw_token);
    ASSERT_NE("", editor.log_in("ed", "Ed-pass-1"));
    const std::string vw_cookie = "login=vw; token=" + vw_token;

    // ---- The viewer watches the plant ----
    const std::string watch =
        R"({"event":"var_update","id":"live","options":{"vars":["P1_N1_temperature",")" +
        std::string(kAlarm) + "\"]}}";
    ASSERT_PRED1(answered, viewer.call("subscribe", watch));
    ASSERT_PRED1(answered, viewer.call("subscribe", R"({"event":"alarms","id":"al"})"));
    // The values as the plant computes them, once its first pass is in.
    const auto live = viewer.await([](const std::string &m) {
        return m.find("\"var_update\"") != std::string::npos &&
               m.find("[\"P1_N1_temperature\",0,") != std::string::npos &&
               m.find("[\"P1_N1_temperature\",0,0]") == std::string::npos;
    });
    ASSERT_TRUE(live.has_value());
    // The boiler runs hot for a few seconds of each swing: its alarm comes on unacknowledged
    // (active, or already gone on a slow machine) and reaches the viewer through the plant's
    // object, never through the office.
    const std::string plant_alarms = std::string("\"") + kPlant + "\":";
    const auto raised = viewer.await([&](const std::string &m) {
        return m.find("\"alarms\"") != std::string::npos &&
               (m.find(plant_alarms + "{\"au\":[1,3]") != std::string::npos ||
                m.find(plant_alarms + "{\"au\":[0,0],\"aa\":[0,0],\"iu\":[1,3]") !=
                    std::string::npos);
    });
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(std::string::npos, raised->find(kOffice)) << *raised;
    // The first alarm state after a load only sets the alarm up: when the plant's boiler was
    // already hot then (a slow start), the first entry comes with its next swing, one plant
    // period (40 s) later at most.
    ASSERT_NE("", journaled(6001, {kAlarm}, std::chrono::seconds(90)));
    const std::string seen =
        viewer.call("journal", R"({"filter":[["project","LIKE",["demo"]]],"limit":100})");
    EXPECT_NE(std::string::npos, seen.find("\"event\":6001")) << seen;

    // Read-only: the viewer may not acknowledge; the administrator may.
    const std::string ack = std::string(R"({"var":")") + kAlarm + "\"}";
    EXPECT_NE(std::string::npos, viewer.call("alarm_ack", ack).find(refused_with(5047)));
    EXPECT_PRED1(answered, admin.call("alarm_ack", ack));
    EXPECT_NE("", journaled(5003, {kAlarm, "\"root\""}));
    const auto acknowledged = viewer.await([&](const std::string &m) {
        return m.find("\"alarms\"") != std::string::npos &&
               m.find(plant_alarms) != std::string::npos &&
               m.find("\"au\":[1") == std::string::npos && m.find("\"iu\":[1") == std::string::npos;
    });
    EXPECT_TRUE(acknowledged.has_value());

    // ---- The editor holds the plant's object and saves it and a document beside it ----
    const std::string hold = std::string(R"({"path":")") + kPlant + "\"}";
    EXPECT_NE(std::string::npos, editor.call("editor_hold_object", hold).find("\"user\":\"ed\""));
    EXPECT_NE(std::string::npos, admin.call("editor_hold_object", hold).find("\"error\""));
    ASSERT_PRED1(answered, editor.call("fdb_save", save_json(kPlant, "@prop.json",
                                                             R"({"id":1,"title":"Boiler room"})")));
    const std::string notes = R"({"text":"check the pump"})";
    ASSERT_PRED1(answered, editor.call("fdb_save_doc", std::string(R"({"path":")") + kPlant +
                                                           R"(","file":"@notes.json",)"
                                                           R"("format":"base64","data":")" +
                                                           base64(notes) + "\"}"));
    EXPECT_NE(
        std::string::npos,
        inst_.read("data/projects/demo.project/nodes/plant.node/@prop.json").find("Boiler room"));
    // The viewer's page loads the document over HTTP with its session; nobody else's does.
    const std::string doc = std::string(kPlant) + "/@notes.json";
    EXPECT_EQ("200 " + notes, get(doc, vw_cookie));
    EXPECT_EQ("403", get(doc, "").substr(0, 3));
    EXPECT_NE(
        std::string::npos,
        viewer.call("fdb_save", save_json(kPlant, "@prop.json", "{}")).find(refused_with(5047)));

    // ---- A build ----
    SiblingLink builder(inst_.socket("builder"));
    ASSERT_TRUE(builder.ok());
    ASSERT_PRED1(answered, editor.call("subscribe", R"({"event":"builder","id":"b"})"));
    EXPECT_TRUE(editor.await({"\"action\":\"need_build\""}).has_value());
    EXPECT_NE(std::string::npos,
              editor.call("editor_start_build", R"({"project":"demo"})").find("\"result\":true"));
    // The request reached the builder as the page made it.
    for (;;) {
        const std::optional<std::string> line = builder_->line();
        ASSERT_TRUE(line.has_value());
        if (line->find("\"method\":\"build_projects\"") == std::string::npos) continue;
        EXPECT_NE(std::string::npos, line->find("\"project\":\"demo\"")) << *line;
        break;
    }
    EXPECT_NE("", journaled(3003, {"\"ed\""}));
    EXPECT_EQ("1", builder.call("publish", R"({"event":"status","data":{"progress":50}})"));
    EXPECT_EQ("1", builder.call("publish", R"({"event":"signal","data":"building_vars_started"})"));
    EXPECT_TRUE(editor.await({"\"action\":\"status\",\"status\":{\"progress\":50}"}).has_value());
    EXPECT_TRUE(editor.await({"\"signal\":\"building_vars_started\""}).has_value());
    EXPECT_NE(std::string::npos,
              editor.call("fdb_save", save_json(kPlant, "@prop.json", R"({"id":1})"))
                  .find(refused_with(5049)));
    // The build writes a vars file with a new variable.
    {
        std::string vars = inst_.read("data/vars/server.json");
        const size_t at = vars.find('\n', vars.find("\"P1_N2_door_open\""));
        ASSERT_NE(std::string::npos, at);
        vars.insert(at, ",\n   [\"P1_N1_spare\", 0, 20, \"Spare input\", {}, 1, 1, 1, 1, 0, {}]");
        inst_.write("data/vars/server.json", vars);
    }
    viewer.forget();
    EXPECT_EQ("1",
              builder.call("publish", R"({"event":"signal","data":"building_vars_finished"})"));
    EXPECT_TRUE(editor.await({"\"signal\":\"building_vars_finished\""}).has_value());
    // The variables are the new file's: the viewer's watch ends, and the page subscribes again
    // and has the whole picture at once.
    EXPECT_TRUE(
        viewer.await({"\"id\":\"live\",\"close\":true,\"error\":{\"code\":4006"}).has_value());
    const std::string again =
        R"({"event":"var_update","id":"live","options":{"vars":["P1_N1_spare",")" +
        std::string(kAlarm) + "\"]}}";
    ASSERT_PRED1(answered, viewer.call("subscribe", again));
    const auto snapshot = viewer.await({"\"id\":\"live\""});
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_NE(std::string::npos, snapshot->find("[\"P1_N1_spare\",")) << *snapshot;
    EXPECT_NE(std::string::npos, snapshot->find(std::string("[\"") + kAlarm + "\",")) << *snapshot;
    EXPECT_PRED1(answered, editor.call("fdb_save", save_json(kPlant, "@prop.json", R"({"id":1})")));

    // ---- A flood from another address ----
    ASSERT_PRED1(answered, admin.call("subscribe", R"({"event":"ddos","id":"d"})"));
    // Three hundred connections at once from one address are a flood.
    ASSERT_EQ(300, test::connect_burst("127.0.0.2", inst_.port(), 300));
    EXPECT_NE("", journaled(1010, {"127.0.0.2"}));
    // The guard's table, as the administrator's page shows it: the address with its block time.
    EXPECT_TRUE(admin.await({"\"event\":\"ddos\"", "[\"127.0.0.2\",0,1"}).has_value());
    EXPECT_EQ("000", get(doc, vw_cookie, "127.0.0.2").substr(0, 3));
    // Everyone logged in keeps working.
    viewer.forget();
    EXPECT_TRUE(viewer.await({"\"var_update\""}).has_value());
    EXPECT_EQ("200 " + notes, get(doc, vw_cookie));
    EXPECT_PRED1(answered, editor.call("fdb_save", save_json(kPlant, "@prop.json", R"({"id":1})")));
    EXPECT_PRED1(answered, admin.call("user_list", "{}"));
}

}  // namespace
