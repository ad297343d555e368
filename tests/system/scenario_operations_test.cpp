// The operations of an installation, through the real executable and a browser's WebSocket and
// HTTP: an export, a backup and its restore run as jobs of the exec stand-in with the
// installation's own pack and unpack scripts, and their archives are downloaded; the status
// page's figures come from the supervisor stand-in, a service's settings are changed and the
// service restarted, the live log comes from the log viewer stand-in; the field gateways'
// reports, pushes and commands go through the drv_gateway stand-in. The demo's plant
// (demo/plant.py) stands in for the core and db siblings and keeps the journal, which the
// browser reads back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "browser.h"
#include "child.h"
#include "deadline.h"
#include "installation.h"
#include "json.h"
#include "json_doc.h"
#include "sibling.h"
#include "str.h"

namespace {

constexpr char kAdmin[] = "root";
constexpr char kAdminPassword[] = "r00t-Pass";
constexpr char kUser[] = "ann";
constexpr char kUserPassword[] = "ann-Pass-1";
constexpr char kPlant[] = "/projects/demo.project/nodes/plant.node";
constexpr char kOffice[] = "/projects/demo.project/nodes/office.node";
constexpr char kGateway[] = "/projects/demo.project/nodes/boiler.gateway";
constexpr char kMac[] = "AABBCCDDEEFF";

using test::answered;

// The siblings that stand-ins of sibling.py play here; the plant plays core and db.
const std::vector<std::string> kStandIns = {"exec", "supervisor", "log_viewer", "drv_gateway"};

std::string refused_with(int code) {
    return "\"error\":{\"code\":" + std::to_string(code) + ",";
}

// The member at path of a message as JSON text ("" when it has none).
std::string member(const std::string &message, const char *path) {
    test::JsonDoc doc(message);
    return test::json_text(json_tok(doc.root(), path));
}

class ScenarioOperations : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(inst_.ready());
        std::vector<std::string> enabled = {"core", "db"};
        enabled.insert(enabled.end(), kStandIns.begin(), kStandIns.end());
        inst_.services(enabled);
        inst_.add_user(kAdmin, kAdminPassword, true);
        inst_.add_user(kUser, kUserPassword, false);
        inst_.write("services/trends/config.cfg", "keep=1\nround=0\n");
        inst_.write(std::string("data") + kGateway + "/@prop.json",
                    std::string(R"({"id":5,"mac":")") + kMac + "\"}");
        ASSERT_TRUE(inst_.start_plant()) << inst_.plant()->output();
        for (const std::string &name : kStandIns) {
            stand_ins_.push_back(std::make_unique<test::Sibling>(
                std::vector<std::string>{"--listen", inst_.socket(name), "--service", name}));
            ASSERT_TRUE(stand_ins_.back()->ready()) << name;
        }
        ASSERT_TRUE(inst_.start()) << inst_.server()->output();
        // Every link is up once its connect is journalled.
        for (const std::string &name : kStandIns) {
            ASSERT_NE("", journaled(1002, {"\"object\":\"" + name + "\""})) << name;
        }
        // An administrator's tab, and a plain user's, who may do none of it.
        admin_ = browser(kAdmin, kAdminPassword);
        ASSERT_NE(nullptr, admin_);
        ann_ = browser(kUser, kUserPassword);
        ASSERT_NE(nullptr, ann_);
    }
    void TearDown() override {
        if (inst_.server() != nullptr) {
            EXPECT_EQ(0, inst_.stop()) << inst_.output_tail();
        }
    }

    std::string journaled(int event, const std::vector<std::string> &texts) const {
        return inst_.journaled(event, texts);
    }

    // A logged-in browser tab.
    std::unique_ptr<test::Browser> browser(const char *login, const char *password) {
        auto b = std::make_unique<test::Browser>(inst_.port());
        const std::string token = b->log_in(login, password);
        if (token.empty()) return nullptr;
        cookies_[login] = std::string("login=") + login + "; token=" + token;
        return b;
    }

    // The journal as the browser reads it: the records of event, newest first, once there is
    // one (the db stand-in answers what reached it before the read).
    std::string journal(test::Browser &b, int event) {
        const std::string filter = R"({"filter":[["event","=",[)" + std::to_string(event) + "]]]}";
        std::string got;
        for (const test::Deadline deadline; !deadline.passed(); usleep(100000)) {
            got = member(b.call("journal", filter), "result");
            if (!got.empty() && got != "[]") break;
        }
        return got;
    }

    // An HTTP GET of path by curl with login's cookies ("" for none), the body kept in file:
    // the status.
    std::string download(const std::string &path, const std::string &login,
                         const std::string &file) {
        const auto [status, out] =
            test::run({"curl", "-s", "--max-time", "20", "-b", login.empty() ? "" : cookies_[login],
                       "-o", file, "-w", "%{http_code}",
                       "http://127.0.0.1:" + std::to_string(inst_.port()) + path});
        return status == 0 ? out : "curl " + std::to_string(status);
    }

    test::Installation inst_{SERVER_EXE, DEMO_DIR};
    std::vector<std::unique_ptr<test::Sibling>> stand_ins_;
    std::map<std::string, std::string> cookies_;
    std::unique_ptr<test::Browser> admin_, ann_;
};

// An export of a node, a backup of the project and its restore over a changed project: each job
// answered at once, finished by the exec stand-in's "async" event, pushed to the browser, its
// archive downloadable by the administrator only, and journalled.
TEST_F(ScenarioOperations, ExportBackupAndRestoreThroughTheExecService) {
    ASSERT_TRUE(answered(admin_->call("subscribe", R"({"event":"async","id":"jobs"})")));
    const std::string out = inst_.path("downloads");
    std::filesystem::create_directories(out);

    // The export: its archive holds the node, and only an administrator gets it.
    ASSERT_EQ("true",
              member(admin_->call("fdb_export", std::string(R"({"paths":[")") + kPlant + "\"]}"),
                     "result"));
    const auto exported = admin_->await({"\"event\":\"async\"", "\"id\":\"jobs\""});
    ASSERT_TRUE(exported.has_value());
    const std::string archive =
        str_val(json_str(test::JsonDoc(*exported).root(), "params/data/result"));
    ASSERT_EQ(0u, archive.find("/export/plant-")) << *exported;
    EXPECT_EQ("200", download(archive, kAdmin, out + "/export.tgz"));
    const auto [listed, names] = test::run({"tar", "-tzf", out + "/export.tgz"});
    EXPECT_EQ(0, listed);
    EXPECT_NE(std::string::npos, names.find("plant.node/@prop.json")) << names;
    EXPECT_EQ("403", download(archive, kUser, out + "/refused.tgz"));
    EXPECT_EQ("403", download(archive, "", out + "/refused.tgz"));
    const std::string export_entry = journal(*admin_, 3008);
    EXPECT_NE(std::string::npos, export_entry.find("\"executor\":\"root\"")) << export_entry;
    EXPECT_NE(std::string::npos, export_entry.find("\"error\":0")) << export_entry;

    // The backup: listed with its size, which the download has.
    const auto save_title = [&](const char *title) {
        return answered(admin_->call(
            "fdb_save", std::string(R"({"path":")") + kPlant +
                            R"(","@prop.json":{"format":"json","data":{"id":1,"title":")" + title +
                            "\"}}}"));
    };
    ASSERT_TRUE(save_title("Boiler house"));
    ASSERT_EQ("true", member(admin_->call("backup_create", R"({"project":"demo"})"), "result"));
    const auto backed_up = admin_->await({"\"event\":\"async\"", "\"id\":\"jobs\""});
    ASSERT_TRUE(backed_up.has_value());
    EXPECT_EQ("true", member(*backed_up, "params/data/result")) << *backed_up;
    const std::string list = admin_->call("backup_list", R"({"project":"demo"})");
    const std::string backup = member(list, "result/0/name");
    ASSERT_EQ(0u, backup.find("\"demo-20")) << list;
    const std::string name = backup.substr(1, backup.size() - 2);
    EXPECT_EQ("200", download("/backups/" + name, kAdmin, out + "/backup.tgz"));
    EXPECT_EQ(member(list, "result/0/size"),
              std::to_string(std::filesystem::file_size(out + "/backup.tgz")));
    EXPECT_EQ("403", download("/backups/" + name, kUser, out + "/refused.tgz"));

    // The project's variables as the browser lists them: their nodes, and how many there are.
    const auto variables = [&] {
        const std::string got = admin_->call("var_list", R"({"path":"/projects/demo.project"})");
        test::JsonDoc doc(got);
        const json_token *rows = json_tok(doc.root(), "result/vars/rows");
        return member(got, "result/nodes") + " " + std::to_string(rows ? rows->size : -1);
    };
    const std::string project_vars = variables();
    ASSERT_NE(std::string::npos, project_vars.find("P1_N2")) << project_vars;

    // The project changes: a node's settings, and another node goes.
    const std::string prop =
        R"({"path":")" + std::string(kPlant) + R"(","file":"@prop.json","format":"json"})";
    const auto title = [&] {
        return member(admin_->call("fdb_load_doc", prop), "result/data/title");
    };
    ASSERT_TRUE(save_title("changed"));
    ASSERT_EQ("\"changed\"", title());
    ASSERT_TRUE(
        answered(admin_->call("fdb_delete", std::string(R"({"path":")") + kOffice + "\"}")));

    // The restore puts the project back as the backup holds it.
    ASSERT_EQ("true",
              member(admin_->call("backup_restore", R"({"backup":")" + name + "\"}"), "result"));
    const auto restored = admin_->await({"\"event\":\"async\"", "\"id\":\"jobs\""});
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(R"([{"import":"demo.project","path":"/projects/demo.project"}])",
              member(*restored, "params/data/result"))
        << *restored;
    // The project and its nodes keep their ids, and so their variables, listed without a build.
    EXPECT_EQ("\"Boiler house\"", title());
    EXPECT_EQ("1", member(admin_->call("fdb_load_doc", prop), "result/data/id"));
    EXPECT_EQ(project_vars, variables());
    EXPECT_TRUE(answered(admin_->call("fdb_load", std::string(R"({"path":")") + kOffice + "\"}")));
    for (const int event : {3005, 3006}) {
        const std::string entry = journal(*admin_, event);
        EXPECT_NE(std::string::npos, entry.find("\"project\":\"demo\"")) << event << entry;
        EXPECT_NE(std::string::npos, entry.find("\"error\":0")) << event << entry;
    }
}

// The status page's figures as the supervisor reports them, a service's settings changed and
// the service stopped and restarted through the supervisor, and the live log of the log viewer:
// all of it for administrators only.
TEST_F(ScenarioOperations, StatusSettingsServicesAndTheLiveLog) {
    // The periodic pass asks the supervisor; the page shows what it last said.
    const auto info_once = [&](const char *key, int64_t want) {
        std::string info;
        for (const test::Deadline deadline; !deadline.passed(); usleep(50000)) {
            info = admin_->call("system_info", "{}");
            if (json_int(test::JsonDoc(info).root(), (std::string("result/") + key).c_str()) ==
                want)
                break;
        }
        return info;
    };
    const std::string info = info_once("service_count", 10);
    test::JsonDoc figures(info);
    const json_token *r = figures["result"];
    ASSERT_NE(nullptr, r) << info;
    EXPECT_EQ(10, json_int(r, "service_count")) << info;
    EXPECT_EQ(10, json_int(r, "service_runnings")) << info;
    EXPECT_EQ(0, json_int(r, "service_errors")) << info;
    EXPECT_EQ(int64_t{40} << 30, json_int(r, "space_free")) << info;
    EXPECT_EQ(int64_t{100} << 30, json_int(r, "space_total")) << info;
    EXPECT_EQ(int64_t{3} << 30, json_int(r, "mem_usage")) << info;
    EXPECT_EQ(int64_t{16} << 30, json_int(r, "mem_total")) << info;
    EXPECT_DOUBLE_EQ(12.5, json_dbl(r, "cpu_usage")) << info;
    EXPECT_DOUBLE_EQ(10.25, json_dbl(r, "cpu_usage_avg")) << info;
    EXPECT_NE(std::string::npos, ann_->call("system_info", "{}").find(refused_with(5010)));

    // A setting of the trends service: the file and what the page reads back, journalled.
    EXPECT_NE(std::string::npos,
              ann_->call("system_set_config", R"({"config":{"trends":{"round":"9"}}})")
                  .find(refused_with(5010)));
    ASSERT_EQ("true",
              member(admin_->call("system_set_config", R"({"config":{"trends":{"round":"2"}}})"),
                     "result"));
    EXPECT_EQ(R"({"keep":"1","round":"2"})",
              member(admin_->call("system_config_data", R"({"service":"trends"})"), "result"));
    EXPECT_EQ("keep=1\nround=2\n", inst_.read("services/trends/config.cfg"));
    const std::string saved = journal(*admin_, 1006);
    EXPECT_NE(std::string::npos, saved.find("round")) << saved;
    EXPECT_NE(std::string::npos, saved.find("\"executor\":\"root\"")) << saved;

    // The service stopped and restarted: the supervisor's list and figures follow.
    const auto state_of_trends = [&] {
        const std::string list = admin_->call("system_services", "{}");
        test::JsonDoc doc(list);
        for (int i = 0; i < json_count(doc.root(), "result"); i++) {
            const std::string at = "result/" + std::to_string(i);
            if (str_val(json_str(doc.root(), (at + "/name").c_str())) == std::string("trends"))
                return std::string(str_val(json_str(doc.root(), (at + "/state").c_str())));
        }
        return "(not listed) " + list;
    };
    ASSERT_EQ("running", state_of_trends());
    ASSERT_EQ("true",
              member(admin_->call("system_stop_service", R"({"service":"trends"})"), "result"));
    EXPECT_EQ("stopped", state_of_trends());
    const std::string stopped = info_once("service_runnings", 9);
    EXPECT_EQ(9, json_int(test::JsonDoc(stopped).root(), "result/service_runnings")) << stopped;
    ASSERT_EQ("true",
              member(admin_->call("system_restart_service", R"({"service":"trends"})"), "result"));
    EXPECT_EQ("running", state_of_trends());
    EXPECT_NE(std::string::npos, admin_->call("system_restart_service", R"({"service":"nosuch"})")
                                     .find(R"("error":{"code":404,"message":"unknown service"})"));

    // The live log: refused to a plain user, relayed to an administrator once the log viewer
    // has the server's subscription.
    ASSERT_TRUE(answered(ann_->call("subscribe", R"({"event":"log","id":"L"})")));
    EXPECT_TRUE(
        ann_->await({"\"event\":\"log\"", "\"close\":true", refused_with(5003)}).has_value());
    ASSERT_TRUE(answered(admin_->call("subscribe", R"({"event":"log","id":"L"})")));
    test::SiblingLink viewer(inst_.socket("log_viewer"));
    ASSERT_TRUE(viewer.ok());
    const std::string line = R"({"event":"log","data":{"service":"trends","line":"restarted"}})";
    std::string sent;
    for (const test::Deadline deadline; sent != "1" && !deadline.passed(); usleep(20000))
        sent = viewer.call("publish", line);
    ASSERT_EQ("1", sent);
    const auto relayed = admin_->await({"\"event\":\"log\"", "\"id\":\"L\""});
    ASSERT_TRUE(relayed.has_value());
    EXPECT_EQ(R"({"service":"trends","line":"restarted"})", member(*relayed, "params/data"));
}

// The gateway road: the drv_gateway service's report makes the gateway online (journalled), an
// administrator watching "gateway_info" gets its new state pushed, the page reads it by the
// gateway object's path, and a command goes to the service and comes back journalled.
TEST_F(ScenarioOperations, GatewayReportsPushesAndCommands) {
    // A watcher gets every gateway at once: the one of the gateway object, not yet reported.
    ASSERT_TRUE(answered(admin_->call("subscribe", R"({"event":"gateway_info","id":"G"})")));
    const auto first = admin_->await({"\"event\":\"gateway_info\"", kMac});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ("0", member(*first, "params/data/0/duvoze")) << *first;
    ASSERT_TRUE(answered(ann_->call("subscribe", R"({"event":"gateway_info","id":"G"})")));
    EXPECT_TRUE(ann_->await({"\"event\":\"gateway_info\"", "\"close\":true", refused_with(5003)})
                    .has_value());

    // The service reports the gateway offline, then back online.
    test::SiblingLink drv(inst_.socket("drv_gateway"));
    ASSERT_TRUE(drv.ok());
    const std::string offline = "1767225000000", online = "1767225600000";
    ASSERT_EQ("1", drv.call("gateway_report", std::string(R"({"gateways":[{"mac":")") + kMac +
                                                  R"(","duvoze":0,"offline":)" + offline + "}]}"));
    ASSERT_TRUE(
        admin_->await({"\"event\":\"gateway_info\"", "\"offline\":" + offline}).has_value());
    ASSERT_EQ("1", drv.call("gateway_report",
                            std::string(R"({"gateways":[{"mac":")") + kMac + R"(","duvoze":)" +
                                online + R"(,"remote_ip":"10.1.1.1","vars":12,"nodes":2}]})"));
    const auto pushed = admin_->await({"\"event\":\"gateway_info\"", "\"duvoze\":" + online});
    ASSERT_TRUE(pushed.has_value());
    EXPECT_EQ("\"" + std::string(kMac) + "\"", member(*pushed, "params/data/0/mac")) << *pushed;
    EXPECT_EQ("12", member(*pushed, "params/data/0/vars")) << *pushed;
    const std::string state =
        admin_->call("gateway_info", std::string(R"({"path":")") + kGateway + "\"}");
    EXPECT_EQ(online, member(state, "result/duvoze")) << state;
    EXPECT_EQ("\"10.1.1.1\"", member(state, "result/remote_ip")) << state;
    EXPECT_EQ(std::string(R"([")") + kGateway + "\"]", member(state, "result/paths")) << state;
    const std::string went_online = journal(*admin_, 4001);
    EXPECT_NE(std::string::npos, went_online.find(std::string("\"gateway\":\"") + kMac))
        << went_online;

    // A command for the gateway, and one for a gateway the service does not serve.
    const std::string exec = std::string(R"({"mac":")") + kMac + R"(","command":"uptime"})";
    const std::string by_ann = ann_->call("gateway_exec", exec);
    EXPECT_NE(std::string::npos, by_ann.find(refused_with(5010))) << by_ann;
    const std::string done = admin_->call("gateway_exec", exec);
    EXPECT_EQ(exec, member(done, "result")) << done;
    const std::string unknown =
        admin_->call("gateway_exec", R"({"mac":"0A0B0C0D0E0F","command":"uptime"})");
    EXPECT_NE(std::string::npos,
              unknown.find(R"("error":{"code":404,"message":"unknown gateway"})"))
        << unknown;
    const std::string commands = journal(*admin_, 4004);
    EXPECT_NE(std::string::npos, commands.find(std::string("\"gateway\":\"") + kMac + "\""))
        << commands;
    EXPECT_NE(std::string::npos, commands.find("\"error\":404")) << commands;
}

// No credential reaches the journal or a log line, whatever method or transport carries it: an
// administrator's API key and a password sent in the params of a method that journals them
// ("gateway_exec") and of one whose API log line shows them ("backup_list"), over a browser's
// WebSocket and over the api/ bridge, whose query logs the link in with the key.
TEST_F(ScenarioOperations, CredentialsStayOutOfTheJournalAndTheLogs) {
    const std::string key = "root-api-key-Q7w9Z2x4", password = "pass-Word-8k3J";
    ASSERT_TRUE(answered(admin_->call(
        "user_save",
        R"({"cur_login":"root","new_login":"root","admin":true,"apikey":")" + key + "\"}")));
    const std::string secrets = R"("quor_apikey":")" + key + R"(","password":")" + password +
                                R"(","nested":{"pwd":")" + password + R"(","api_key":")" + key +
                                "\"}";
    const std::string exec =
        std::string(R"({"mac":")") + kMac + R"(","command":"ls",)" + secrets + "}";
    // The stand-in serves no gateway yet: the command is refused, and journalled all the same.
    const std::string done = admin_->call("gateway_exec", exec);
    EXPECT_NE(std::string::npos, done.find("unknown gateway")) << done;
    EXPECT_TRUE(answered(admin_->call("backup_list", "{" + secrets + "}")));
    const std::string bridge = "http://127.0.0.1:" + std::to_string(inst_.port()) + "/api/";
    const std::string query = "quor_apikey=" + key + "&password=" + password;
    for (const std::string &url : {bridge + "gateway_exec?mac=" + kMac + "&command=ls&" + query,
                                   bridge + "backup_list?" + query}) {
        const auto [status, out] = test::run({"curl", "-s", "--max-time", "20", url});
        EXPECT_EQ(0, status) << url;
        EXPECT_EQ(std::string::npos, out.find("5003")) << url << " " << out;
    }
    // Both commands journalled, their params with them, the credentials hidden.
    const auto commands = [&] {
        std::vector<std::string> out;
        std::istringstream lines(inst_.read(test::Installation::kJournal));
        for (std::string line; std::getline(lines, line);)
            if (line.find("\"event\":4004") != std::string::npos) out.push_back(line);
        return out;
    };
    for (const test::Deadline deadline; commands().size() < 2 && !deadline.passed();) usleep(20000);
    const std::vector<std::string> entries = commands();
    ASSERT_EQ(2u, entries.size());
    for (const std::string &e : entries) EXPECT_NE(std::string::npos, e.find("***")) << e;

    // Every file the server and the journal wrote, and what the server printed.
    std::string written = inst_.read(test::Installation::kJournal);
    for (const auto &f : std::filesystem::recursive_directory_iterator(inst_.path("services"))) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        written.append(std::istreambuf_iterator<char>(in), {});
    }
    inst_.server()->finished();
    written += inst_.server()->output();
    EXPECT_NE(std::string::npos, written.find("backup_list")) << "the API log was read";
    for (const std::string &secret : {key, password, key.substr(0, 12), password.substr(0, 8)}) {
        EXPECT_EQ(std::string::npos, written.find(secret)) << secret;
    }
}

}  // namespace
