// The HTTP router against real peers: curl for the routes, the bridge and the reverse proxy,
// the stand-in sibling's HTTP side behind the proxy, and Python's websockets library through the
// tunnels, all on a temporary installation.
#include "conn.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "api_backup.h"
#include "child.h"
#include "file.h"
#include "init.h"
#include "json.h"
#include "ns_ddos_record.h"
#include "ns_http_fixture.h"
#include "obj.h"
#include "param.h"
#include "project_schema.h"
#include "service.h"
#include "sibling.h"
#include "str.h"
#include "user.h"
#include "user_fixture.h"
#include "ws_client.h"

namespace {

using httptest::curl_served;

// A tiny API of the bridge's far end: "echo" answers its params (null without), "link" the id of
// the link the request came on, "refuse" an error, "hold" nothing until the test says.
ns_rpc_req *held = nullptr;
int echo_runs = 0;
void api_echo(ns_rpc_req *req) {
    echo_runs++;
    if (req->params == nullptr)
        ns_rpc_response_null(req);
    else
        ns_rpc_response_back_result(req, req->params);
}
void api_link(ns_rpc_req *req) {
    ns_rpc_response_int(req, req->rpc->id);
}
void api_refuse(ns_rpc_req *req) {
    ns_rpc_response_err(req, NS_RPC_ERROR_PARAMS);
}
void api_hold(ns_rpc_req *req) {
    held = req;
}
void api_whoami(ns_rpc_req *req) {
    const user_record *u = user_of_connection(req->rpc);
    ns_rpc_response_str(req, u != nullptr ? u->login : nullptr, 0);
}

// The HTTP connection of the last bridged request, kept by the layer's hook.
ns_http_conn *bridged_conn = nullptr;
void keep_bridged(ns_http_conn *hc, http_request *r) {
    if (r->uri != nullptr && r->uri->path != nullptr && strncmp(r->uri->path, "api/", 4) == 0)
        bridged_conn = hc;
}

// Answers to bridged requests written, counted by the layer's hook.
int answers_begun = 0;
void count_answer(ns_http_conn *, http_request *r) {
    if (r->uri != nullptr && r->uri->path != nullptr && strncmp(r->uri->path, "api/", 4) == 0)
        answers_begun++;
}

const std::string kArchiveDir = "data/gateways/0123456789ab/";
const std::string kArchive64 = "abcd_" + std::string(64, 'f') + ".tar.gz";
const std::string kArchive63 = "abcd_" + std::string(63, 'f') + ".tar.gz";

struct RouteCase {
    std::string path;
    int status;
    std::string body;        // "": the bare reason phrase of a refusal
    std::string login = "";  // the session the request comes with; "": no cookie
};

class ConnTest : public nstest::NsTest {
   protected:
    void SetUp() override {
        NsTest::SetUp();
        // Every test talks to curl or Python, which do not wait for a clock of the test's own.
        use_real_clock();
        ns_param_poll_interval = 10;
        memcpy(saved_exe_, file_here_exe_path, sizeof saved_exe_);
        saved_ = {param_port_http, param_port_https, param_redirect_to_https};
        saved_html_ = param_html_dir;
        saved_data_ = param_data_dir;
        saved_tunnel_ = param_gateway_tunnel;
        strcpy(saved_theme_, theme_path);

        layout();
        strcpy(file_here_exe_path, exe_dir_.c_str());
        param_html_dir = html_.c_str();
        param_data_dir = data_.c_str();
        strcpy(theme_path, "themes/dark/");
        path_gateways_dir = gateways_.data();
        path_export_dir = export_.data();
        path_backups_dir = backups_.data();
        path_services_dir = services_.data();
        ns_http_param_gzip_cache_dir = cache_.c_str();
        param_port_https = 0;
        param_redirect_to_https = 0;

        // The stand-in sibling's HTTP side is every service's upstream, WebSocket tunnels too.
        mirror_ = std::make_unique<test::Sibling>(std::vector<std::string>{"--http", "0"});
        ASSERT_TRUE(mirror_->ready());
        mirror_port_ = mirror_->port();
        ASSERT_NE(0, mirror_port_);
        tunnel_ = "ws://127.0.0.1:" + std::to_string(mirror_port_) + "/";
        param_gateway_tunnel = tunnel_.c_str();
        write_services();

        ns_rpc_init();
        ns_rpc_api_request("echo", api_echo, nullptr, nullptr, nullptr);
        ns_rpc_api_request("link", api_link, nullptr, nullptr, nullptr);
        ns_rpc_api_request("refuse", api_refuse, nullptr, nullptr, nullptr);
        ns_rpc_api_request("hold", api_hold, nullptr, nullptr, nullptr);
        ns_rpc_api_request("whoami", api_whoami, nullptr, nullptr, nullptr);
        service_connect(dir_.file("services.json").c_str());
        // The router is told its port by number (0 means none), and tells it to the bridge.
        port_ = nstest::listen_named([](uint16_t port) {
            param_port_http = port;
            conn_init();
            return nstest::listener_on(port);
        });
        ASSERT_NE(0, port_);
        held = nullptr;
        bridged_conn = nullptr;
        answers_begun = 0;
    }
    void TearDown() override {
        ns_rpc_free();
        conn_free();
        service_free_entries();
        ns_http_on_request = nullptr;
        ns_http_on_response = nullptr;
        ns_rpc_on_api_request = nullptr;
        ns_http_param_redirect_to_ssl_port = 0;
        ns_http_param_gzip_cache_dir = nullptr;
        ns_http_param_root_dir = "html";
        param_port_http = saved_[0];
        param_port_https = saved_[1];
        param_redirect_to_https = uint8_t(saved_[2]);
        param_html_dir = saved_html_;
        param_data_dir = saved_data_;
        param_gateway_tunnel = saved_tunnel_;
        strcpy(theme_path, saved_theme_);
        path_gateways_dir = path_export_dir = path_backups_dir = path_services_dir = nullptr;
        memcpy(file_here_exe_path, saved_exe_, sizeof saved_exe_);
        NsTest::TearDown();
    }

    void put(const std::string &name, const std::string &bytes) {
        const std::string path = dir_.file(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        dir_.write_file(name, bytes);
    }

    // The installation: the server's folder beside a sibling's, the front end, the data
    // directory and the export and backup folders, each file holding its own name.
    void layout() {
        for (const char *name :
             {"secret.txt", "services/server/server.js", "services/trends/logs/today.log",
              "html/index.html", "html/plain.txt", "html/themes/dark/css/a.css",
              "html/themes/dark/x.png", "data/projects/a.project/resources/x.png",
              "data/projects/a.project/@prop.json", "export/e.txt", "backups/b.zip"})
            put(name, name);
        put(kArchiveDir + kArchive64, "archive");
        // The 63-character name is no archive: it is looked up in the front end's folder.
        put("html/" + kArchiveDir + kArchive63, "front end");
        put("data/gateways/0123456789ab/" + kArchive63, "archive");
        exe_dir_ = dir_.file("services/server");
        services_ = dir_.file("services");
        html_ = dir_.file("html");
        data_ = dir_.file("data");
        gateways_ = dir_.file("data/gateways");
        export_ = dir_.file("export");
        backups_ = dir_.file("backups");
        cache_ = dir_.file("cache");
    }

    void write_services() {
        const std::string mirror = "http://127.0.0.1:" + std::to_string(mirror_port_);
        dir_.write_file("services.json", "[{\"name\":\"trends\",\"http_proxy_url\":\"" + mirror +
                                             "/base\",\"timeout\":5000},"
                                             "{\"name\":\"script\",\"proxy_url\":\"" +
                                             mirror +
                                             "\"},{\"name\":\"bare\"},"
                                             "{\"name\":\"echo\",\"ws_proxy_url\":\"" +
                                             tunnel_ + "\"}]");
    }

    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // One request by curl, the path sent as it stands: the status and the body.
    std::pair<int, std::string> get(const std::string &path,
                                    const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{"--path-as-is", "-w", "\n%{http_code}"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(path));
        const auto run = curl_served(args);
        const size_t nl = run.out.rfind('\n');
        if (nl == std::string::npos) return {-1, run.out};
        return {std::stoi(run.out.substr(nl + 1)), run.out.substr(0, nl)};
    }

    // Users with sessions on a data directory of their own: "adm" an administrator, "ann" a plain
    // user, "blk" a blocked administrator. cookie(login) gives the curl option for the session.
    struct Sessions {
        usertest::Data data;
        std::map<std::string, std::string> tokens;
        // docs: documents written with the given content, such as access rules, on the object
        // types of schema.
        explicit Sessions(const std::vector<std::string> &files,
                          const std::map<std::string, std::string> &docs = {},
                          const char *schema = usertest::kSchema)
            : data(schema) {
            for (const auto &f : files) data.write(f, f);
            for (const auto &[name, bytes] : docs) data.write(name, bytes);
            data.start();
            for (const auto &[login, flags] :
                 {std::pair<const char *, uint16_t>{"adm", USER_F_ADMIN},
                  {"ann", 0},
                  {"blk", USER_F_ADMIN | USER_F_BLOCKED}}) {
                usertest::make_user(login, "secret12", flags & ~USER_F_BLOCKED);
                tokens[login] = usertest::login(login, "secret12");
                user(login)->flags = flags;
            }
        }
        std::string cookie(const std::string &login) {
            return "login=" + login + "; token=" + tokens[login];
        }
    };

    // Each path answers its status and body; a refusal carries its reason phrase and nothing else.
    // A case with a login sends the cookie of that user's session among who.
    void expect_answers(const std::vector<RouteCase> &cases, Sessions *who = nullptr) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.login + " " + c.path);
            const auto [status, body] =
                c.login.empty() ? get(c.path) : get(c.path, {"-b", who->cookie(c.login)});
            EXPECT_EQ(c.status, status);
            EXPECT_EQ(c.body.empty() ? http_status_str(http_status(c.status)) : c.body, body);
        }
    }

    // The user "ann" with an API key, which the API requests log in with from now on; on a data
    // directory already started. Returns the key.
    static std::string ann_with_apikey() {
        usertest::make_user("ann", "secret12");
        const std::string key = "0123456789abcdef-ann";
        user("ann")->apikey = strdup(key.c_str());
        EXPECT_EQ(0, obj_save(user("ann")->obj));
        ns_rpc_on_api_request = api_check_apikey;
        return key;
    }

    test::TempDir dir_;
    std::string exe_dir_, services_, html_, data_, gateways_, export_, backups_, cache_, tunnel_;
    uint16_t port_ = 0, mirror_port_ = 0;
    std::unique_ptr<test::Sibling> mirror_;

   private:
    char saved_exe_[FILE_PATH_MAX];
    std::vector<uint32_t> saved_;
    const char *saved_html_ = nullptr, *saved_data_ = nullptr, *saved_tunnel_ = nullptr;
    char saved_theme_[256];
};

// ---- Routes ----

TEST_F(ConnTest, RoutesServeTheirFolders) {
    const std::string archive = "/" + kArchiveDir;
    expect_answers({
        {"/", 200, "html/index.html"},
        {"/plain.txt", 200, "html/plain.txt"},
        {"/html/plain.txt", 200, "html/plain.txt"},
        {"/index/server.js", 200, "services/server/server.js"},
        {"/html/index/server.js", 200, "services/server/server.js"},
        {"/theme/css/a.css", 200, "html/themes/dark/css/a.css"},
        {"/%theme%/x.png", 200, "html/themes/dark/x.png"},
        {"/%25theme%25/x.png", 200, "html/themes/dark/x.png"},
        {archive + kArchive64, 200, "archive"},
        {"/html" + archive + kArchive64, 200, "archive"},
        {archive + kArchive63, 200, "front end"},
        {"/missing.txt", 404, ""},
        {"/server.js", 404, ""},
    });
}

// Archive answers carry the file's true modification time, which the gateways compare; other
// files carry the per-run offset.
TEST_F(ConnTest, ArchiveKeepsItsModificationTime) {
    const std::string file = dir_.file(kArchiveDir + kArchive64);
    ASSERT_EQ(0, file_set_modified(file.c_str(), 1700000000));
    const auto run = curl_served({"-I", url("/" + kArchiveDir + kArchive64)});
    EXPECT_NE(std::string::npos, run.out.find("Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT"))
        << run.out;
}

// Without a session the routes that hand out files of the installation refuse.
TEST_F(ConnTest, GuardedRoutesRefuseWithoutSession) {
    expect_answers({
        {"/download/log/trends/today.log", 403, ""},
        {"/export/e.txt", 403, ""},
        {"/backups/b.zip", 403, ""},
        {"/projects/a.project/%resources%/x.png", 403, ""},
        {"/projects/a.project/@prop.json", 403, ""},
    });
}

// Every route refuses a path with a "." or ".." segment or an empty one, whatever rewriting the
// route does; nothing outside the folders is ever served.
TEST_F(ConnTest, HostilePathsAreRefused) {
    expect_answers({
        {"/./index.html", 404, ""},
        {"//secret.txt", 404, ""},
        {"/html/./plain.txt", 404, ""},
        {"/html//plain.txt", 404, ""},
        {"/theme/./css/a.css", 404, ""},
        {"/theme//css/a.css", 404, ""},
        {"/%theme%/./x.png", 404, ""},
        {"/index/./server.js", 404, ""},
        {"/download/log/./today.log", 404, ""},
        {"/download/log/trends/./today.log", 404, ""},
        {"/download/log//today.log", 404, ""},
        {"/export/./e.txt", 404, ""},
        {"/backups//b.zip", 404, ""},
        {"/projects/a.project/%resources%/%.%./%.%./%.%./secret.txt", 404, ""},
        {"/projects/a.project/%resources%/%./x.png", 404, ""},
        {"/projects/./a.project/@prop.json", 404, ""},
        {"/api/./echo", 404, ""},
        {"/service/./trends", 404, ""},
        {"/service/trends//x", 404, ""},
        // The HTTP layer refuses these before any route sees them.
        {"/theme/../../secret.txt", 400, ""},
        {"/%2e%2e/secret.txt", 400, ""},
        {"/plain.txt%00.png", 400, ""},
    });
}

// The routes that hand out the installation's files want an administrator's session; project
// files want the view right of an unblocked user.
TEST_F(ConnTest, GuardedRoutesFollowTheSession) {
    Sessions who({"projects/a.project/resources/x.png",
                  "projects/a.project/a.screen/@data/index.html",
                  "projects/a.project/n.node/@data/index.html"});
    // A link in a logs folder could name any file the server may read; a hidden name is no log.
    ASSERT_EQ(0, symlink(dir_.file("secret.txt").c_str(),
                         dir_.file("services/trends/logs/link.log").c_str()));
    put("services/trends/logs/.hidden", "hidden");
    expect_answers(
        {
            {"/download/log/trends/today.log", 200, "services/trends/logs/today.log", "adm"},
            {"/export/e.txt", 200, "export/e.txt", "adm"},
            {"/backups/b.zip", 200, "backups/b.zip", "adm"},
            {"/projects/a.project/%resources%/x.png", 200, "projects/a.project/resources/x.png",
             "adm"},
            {"/download/log/trends", 404, "", "adm"},
            {"/download/log/trends/logs/today.log", 404, "", "adm"},
            {"/download/log/nosuch/today.log", 404, "", "adm"},
            {"/download/log/trends/link.log", 404, "", "adm"},
            {"/download/log/trends/.hidden", 404, "", "adm"},
            {"/projects/a.project/a.screen/@data/index.html", 404, "", "adm"},
            {"/projects/a.project/n.node/@data/index.html", 404, "", "adm"},
            {"/download/log/trends/today.log", 403, "", "ann"},
            {"/export/e.txt", 403, "", "ann"},
            {"/backups/b.zip", 403, "", "ann"},
            {"/download/log/trends/today.log", 403, "", "blk"},
            {"/projects/a.project/%resources%/x.png", 403, "", "ann"},
            {"/projects/a.project/%resources%/x.png", 403, "", "blk"},
            {"/projects/a.project/%resources%/x.png", 403, "", "nobody"},
        },
        &who);
}

// A backup archive is also served to a user with the edit right on its project, named by the
// archive's name, while the project exists and holds nothing hidden from him, nor did when the
// backup was made (by the list the server wrote beside it); nobody else but an administrator gets
// it, nor the list. A download whose project is judged over the periodic passes, one object a
// pass, is answered the same once it is.
TEST_F(ConnTest, BackupsServeTheEditorsOfTheirProject) {
    Sessions who({},
                 {{"projects/a.project/@prop.json", R"({"id":1})"},
                  {"projects/a.project/@access.json",
                   R"({"view":{"groups":["eds.group"]},"edit":{"groups":["eds.group"]}})"},
                  {"projects/a.project/groups/eds.group/@prop.json", R"({"users":["ann"]})"},
                  {"projects/b.project/@prop.json", "{}"},
                  {"projects/c.project/@access.json",
                   R"({"view":{"groups":["eds.group"]},"edit":{"groups":["eds.group"]}})"},
                  {"projects/c.project/groups/eds.group/@prop.json", R"({"users":["ann"]})"},
                  {"projects/c.project/n.node/@access.json",
                   R"({"view":{"mode":"deny","groups":["eds.group"]}})"}},
                 test::kEditSchema);
    const std::string a = "a-2026-01-02-03-04-05.tgz", b = "b-2026-01-02-03-04-05.tgz",
                      c = "c-2026-01-02-03-04-05.tgz", gone = "d-2026-01-02-03-04-05.tgz";
    for (const std::string &name : {a, b, c, gone}) put("backups/" + name, name);
    // The list the server writes beside a backup it makes: project a (id 1), no nodes.
    put("backups/." + a + ".list", R"({"project":"P1","nodes":[]})");
    const std::string unlisted = "a-2026-01-02-03-04-06.tgz";
    put("backups/" + unlisted, unlisted);
    expect_answers(
        {
            {"/backups/" + a, 200, a, "ann"},
            {"/backups/" + unlisted, 403, "", "ann"},
            {"/backups/." + a + ".list", 403, "", "ann"},
            {"/backups/" + b, 403, "", "ann"},
            {"/backups/" + b, 200, b, "adm"},
            {"/backups/" + a, 403, "", "blk"},
            {"/backups/" + a, 403, ""},
            {"/backups/" + c, 403, "", "ann"},
            {"/backups/" + c, 200, c, "adm"},
            {"/backups/" + gone, 403, "", "ann"},
            {"/backups/" + gone, 200, gone, "adm"},
        },
        &who);

    static int waited;
    waited = 0;
    ASSERT_EQ(0, ns_listen_poll([] { waited += api_backup_routine() > 0 ? 1 : 0; }));
    api_backup_import_ms = 0;
    // The rules written again as they were: what was judged before goes.
    const std::string rules = who.data.read("projects/a.project/@access.json");
    ASSERT_EQ(0, obj_write(obj("/projects/a.project"), "@access.json", rules.c_str(), 0));
    expect_answers({{"/backups/" + a, 200, a, "ann"}, {"/backups/" + c, 403, "", "ann"}}, &who);
    api_backup_import_ms = 50;
    EXPECT_GT(waited, 0);
}

// A download that waits for its project's judgement goes with its connection: the judgement's
// end, which comes after the client went, answers nothing and reads nothing of the request that
// went with it (the sanitizer build reports a request read after it was freed).
TEST_F(ConnTest, ADownloadWaitingForItsJudgementGoesWithItsConnection) {
    Sessions who({},
                 {{"projects/a.project/@prop.json", R"({"id":1})"},
                  {"projects/a.project/@access.json",
                   R"({"view":{"groups":["eds.group"]},"edit":{"groups":["eds.group"]}})"},
                  {"projects/a.project/groups/eds.group/@prop.json", R"({"users":["ann"]})"}},
                 test::kEditSchema);
    const std::string a = "a-2026-01-02-03-04-05.tgz";
    put("backups/" + a, a);
    put("backups/." + a + ".list", R"({"project":"P1","nodes":[]})");
    static int answered;
    static ns_http_conn *asked;
    answered = 0;
    asked = nullptr;
    ns_http_on_request = [](ns_http_conn *hc, http_request *) { asked = hc; };
    ns_http_on_response = [](ns_http_conn *, http_request *) { answered++; };
    // One step of the judging a turn or a pass: its own turn leaves the download waiting, and
    // no pass runs until the test calls one.
    api_backup_import_ms = 0;
    const int fd = nstest::tcp_client(port_);
    ASSERT_GE(fd, 0);
    const std::string ask =
        "GET /backups/" + a + " HTTP/1.1\r\nHost: x\r\nCookie: " + who.cookie("ann") + "\r\n\r\n";
    ASSERT_EQ(ssize_t(ask.size()), write(fd, ask.data(), ask.size()));
    ASSERT_TRUE(pump([] { return asked != nullptr; }));
    // Its reads held behind the waiting request, the connection would learn of the client's end
    // only at its inactivity time: the server ends it.
    const uint32_t id = asked->id;
    close(fd);
    ns_http_close(asked);
    ASSERT_TRUE(pump([&] { return ns_get_connection(id) == nullptr; }));
    EXPECT_GT(api_backup_routine(), 0);
    int waiting = 1;
    for (const test::Deadline patience; waiting > 0 && !patience.passed();)
        waiting = api_backup_routine();
    EXPECT_EQ(0, waiting);
    EXPECT_EQ(0, answered);
    api_backup_import_ms = 50;
}

// ---- The bridge ----

TEST_F(ConnTest, BridgeRunsMethodsWithQueryParamsAsStrings) {
    expect_answers({
        {"/api/echo?folder=sound&n=1&flag=true", 200,
         R"({"folder":"sound","n":"1","flag":"true"})"},
        {"/api/echo", 200, "null"},
        {"/api/echo?a%22b=x%22y&empty", 200, R"({"a\"b":"x\"y","empty":""})"},
        {"/api/refuse", 400, R"({"code":2456,"message":"NS_RPC_ERROR_PARAMS"})"},
    });
    // A POST runs the method the same way; its body is not read.
    const auto [status, body] = get("/api/echo?x=1", {"-d", "{\"y\":2}"});
    EXPECT_EQ(200, status);
    EXPECT_EQ(R"({"x":"1"})", body);
}

// A name or value that decodes to a NUL would reach the method cut short (a set-point of
// "59%00abc" written as 59), and one that decodes to bytes that are not UTF-8 is no text a method
// takes: the bridge refuses both before the method runs, and the connection and its link serve on.
TEST_F(ConnTest, BridgeRefusesAQueryThatIsNotWholeText) {
    const std::string refused = R"({"code":2456,"message":"NS_RPC_ERROR_PARAMS"})";
    const std::string paths[] = {
        "/api/echo?value=59%00abc",  "/api/echo?path=/projects/demo.project/nodes/plant.node%00/x",
        "/api/echo?a=1&value%00x=2", "/api/echo?value=%00",
        "/api/echo?x=%FF",           "/api/echo?path=%C0%80",
        "/api/echo?value=%ED%A0%80", "/api/echo?a=1&%FE=2",
    };
    echo_runs = 0;
    for (const std::string &path : paths) expect_answers({{path, 400, refused}});
    EXPECT_EQ(0, echo_runs);
    // An encoded "%" followed by "00" is no NUL, and an encoded character is text.
    expect_answers({{"/api/echo?value=59%2500&t=%C3%A9", 200, R"({"value":"59%00","t":"é"})"}});
    EXPECT_EQ(1, echo_runs);
    // On one kept-alive connection, the link that served before the refusals serves after them.
    std::vector<std::string> args{"--path-as-is", "-w", " %{http_code}\n", url("/api/link")};
    for (const std::string &path : paths) args.push_back(url(path));
    args.push_back(url("/api/link"));
    const auto run = curl_served(args);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = run.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(run.out.substr(at, nl - at));
    ASSERT_EQ(std::size(paths) + 2, lines.size()) << run.out;
    EXPECT_TRUE(lines.front().ends_with(" 200")) << run.out;
    EXPECT_EQ(lines.front(), lines.back());
    for (size_t i = 1; i + 1 < lines.size(); i++) EXPECT_EQ(refused + " 400", lines[i]);
}

TEST_F(ConnTest, BridgeAnswersUnknownMethodWith400) {
    const auto run = curl_served({"-i", url("/api/no_such_method")});
    EXPECT_EQ(0u, run.out.find("HTTP/1.1 400")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Content-Type: application/json")) << run.out;
    const size_t body = run.out.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body);
    json_token *t = json_safe(run.out.c_str() + body + 4, -1);
    EXPECT_EQ(NS_RPC_ERROR_METHOD, json_int(t, "code"));
    json_free(t);
}

// One link per HTTP connection: the requests of a kept-alive connection share it, another
// connection gets its own.
TEST_F(ConnTest, BridgeLinkIsKeptPerConnection) {
    const auto both = curl_served({url("/api/link"), "-w", " ", url("/api/link")});
    const auto other = curl_served({url("/api/link")});
    const size_t sp = both.out.find(' ');
    ASSERT_NE(std::string::npos, sp) << both.out;
    const std::string first = both.out.substr(0, sp);
    EXPECT_EQ(first + " ", both.out.substr(sp + 1));
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, other.out);
}

// A connection that closes while its method runs gets nothing written after it: neither the
// failure that the closing bridge link brings nor the method's own late answer, and the server
// goes on serving.
TEST_F(ConnTest, LateBridgeAnswerIsDropped) {
    ns_http_on_request = keep_bridged;
    ns_http_on_response = count_answer;
    const int fd = nstest::tcp_client(port_);
    ASSERT_GE(fd, 0);
    const std::string ask = "GET /api/hold HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(ssize_t(ask.size()), write(fd, ask.data(), ask.size()));
    ASSERT_TRUE(pump([&] { return held != nullptr && bridged_conn != nullptr; }));
    const uint32_t id = bridged_conn->id;
    ns_http_close(bridged_conn);
    ASSERT_TRUE(pump([&] { return ns_get_connection(id) == nullptr; }));
    // The held request keeps the far end's record, whether or not the bridge link is gone yet.
    ns_rpc_response_null(held);
    turns(20);
    close(fd);
    EXPECT_EQ(0, answers_begun);
    EXPECT_EQ(std::make_pair(200, std::string("null")), get("/api/echo"));
}

// A browser may ask "api/" on a connection and then upgrade that same connection to the API's
// WebSocket: whatever the connection became, its bridge link (two descriptors of this process)
// goes when it does.
TEST_F(ConnTest, BridgeLinkGoesWithAConnectionThatUpgraded) {
    const auto descriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            n++;
        return n;
    };
    const size_t before = descriptors();
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const int fd = nstest::tcp_client(port_);
        ASSERT_GE(fd, 0);
        nstest::set_nonblocking(fd);
        std::string got;
        const auto until = [&](const std::string &text) {
            return pump([&] {
                got += nstest::drain(fd);
                return got.find(text) != std::string::npos;
            });
        };
        const std::string ask =
            "GET /api/echo?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(ssize_t(ask.size()), write(fd, ask.data(), ask.size()));
        ASSERT_TRUE(until("{\"i\":\"" + std::to_string(i) + "\"}")) << got;
        const std::string up =
            "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        ASSERT_EQ(ssize_t(up.size()), write(fd, up.data(), up.size()));
        ASSERT_TRUE(until("HTTP/1.1 101")) << got;
        // It leaves as a browser does: a close frame (masked, no body), and the server closes.
        const std::string bye("\x88\x80\0\0\0\0", 6);
        ASSERT_EQ(ssize_t(bye.size()), write(fd, bye.data(), bye.size()));
        bool eof = false;
        EXPECT_TRUE(pump([&] {
            nstest::drain(fd, &eof);
            return eof;
        }));
        close(fd);
    }
    EXPECT_TRUE(pump([&] { return descriptors() <= before; }))
        << descriptors() - before << " descriptors left open";
}

// The bridge's link to the server's own port is the server talking to itself, not a client of
// 127.0.0.1: the flood guard neither counts it nor refuses it, so that a blocked loopback
// address (by a total block, or by hand) does not take "api/" away from every browser.
TEST_F(ConnTest, FloodGuardLeavesTheBridgeLinkAlone) {
    struct Guard {
        std::string db;
        explicit Guard(const std::string &path) : db(path) {
            ns_ddos_param_db_file = db.c_str();
            ns_ddos_param_max_new_connections_per_period = 1000;
            EXPECT_EQ(0, ns_ddos_init());
        }
        ~Guard() {
            ns_ddos_free();
            ns_ddos_param_db_file = nullptr;
            ns_ddos_param_max_new_connections_per_period = 0;
        }
    } guard(dir_.file("ddos.kvdb"));
    ns_ddos_set_blocked("127.0.0.1", 1);
    const auto run = curl_served(
        {"--interface", "127.0.0.2", url("/api/echo?a=1"), "-w", " ", url("/api/echo?b=2")});
    EXPECT_EQ(R"({"a":"1"} {"b":"2"} )", run.out);
    const ns_ddos_ip *client = nstest::ddos_record("127.0.0.2");
    ASSERT_NE(nullptr, client);
    EXPECT_EQ(1u, client->accepts.count);
    EXPECT_GE(client->http_requests.count, 2u);
    const ns_ddos_ip *self = nstest::ddos_record("127.0.0.1");
    ASSERT_NE(nullptr, self);
    for (const ns_ddos_stat *st :
         {&self->accepts, &self->received, &self->sent, &self->http_requests, &self->http_responses,
          &self->ws_frames_in, &self->ws_frames_out})
        EXPECT_EQ(0u, st->count);
    EXPECT_EQ(0u, self->active);
}

// With only the TLS port the bridge links over TLS, and "redirect_to_https" sends plain requests
// there.
TEST_F(ConnTest, TlsPortCarriesBridgeAndRedirect) {
    const std::string key = dir_.file("key.pem"), cert = dir_.file("cert.pem");
    ns_param_ssl_key_file = key.c_str();
    ns_param_ssl_cert_file = cert.c_str();
    param_port_http = 0;
    param_redirect_to_https = 1;
    const uint16_t tls = nstest::listen_named([](uint16_t port) {
        param_port_https = port;
        conn_init();
        return nstest::listener_on(port);
    });
    ASSERT_NE(0, tls);
    // The missing key and certificate are made by the layer's pass: a client that came first
    // (curl starts slowly on a busy machine, but not always) would meet a listener without them.
    pass();
    ASSERT_TRUE(std::filesystem::exists(cert));
    const std::string base = "https://127.0.0.1:" + std::to_string(tls);
    EXPECT_EQ(R"({"a":"1"})", curl_served({"-k", base + "/api/echo?a=1"}).out);
    const auto plain = curl_served({"-I", url("/plain.txt")});
    EXPECT_EQ(0u, plain.out.find("HTTP/1.1 301")) << plain.out;
    EXPECT_NE(std::string::npos, plain.out.find("Location: " + base + "/plain.txt")) << plain.out;
    ns_param_ssl_key_file = ns_param_ssl_cert_file = nullptr;
}

// The bridge link carries no session of the browser's: only an API key in the query logs it in,
// and for that request only: a proxy in front may send the connection's next request for another
// client.
TEST_F(ConnTest, BridgeLinkLogsInByApiKey) {
    usertest::Data data;
    data.start();
    const std::string key = ann_with_apikey();
    const auto run =
        curl_served({"-b", "login=ann; token=whatever", url("/api/whoami"), "-w", " ",
                     url("/api/whoami?quor_apikey=" + key), "-w", " ", url("/api/whoami")});
    EXPECT_EQ("null \"ann\" null ", run.out);
    EXPECT_EQ("null", curl_served({url("/api/whoami")}).out);
}

// ---- Message bound of the browser links ----

// A link without a session may send messages up to "rpc_max_unbound_message" only: one past it
// is closed with 1009 as soon as its header is read, with most of it never sent; a link that an
// API key bound to a session sends more, until the session ends. The Python client speaks for the
// browser.
TEST_F(ConnTest, LinksWithoutSessionSendSmallMessagesOnly) {
    usertest::Data data;
    data.start();
    const std::string key = ann_with_apikey();
    const uint32_t saved = param_rpc_max_unbound_message;
    // An "echo" call of exactly n bytes, and the answer it gets.
    const std::string open = R"({"jsonrpc":"2.0","id":"1","method":"echo","params":[")";
    const auto echo = [&](size_t n) {
        return open + std::string(n - open.size() - 3, 'x') + "\"]}";
    };
    const auto echoed = [&](size_t n) {
        return "got {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":[\"" +
               std::string(n - open.size() - 3, 'x') + "\"]}\n";
    };
    const std::string login =
        R"({"jsonrpc":"2.0","id":"k","method":"whoami","params":{"quor_apikey":")" + key + "\"}}";
    const std::string logged_in = "got {\"jsonrpc\":\"2.0\",\"id\":\"k\",\"result\":\"ann\"}\n";
    // A key of nobody's ends the link's session.
    const std::string logout =
        R"({"jsonrpc":"2.0","id":"o","method":"whoami","params":{"quor_apikey":")"
        "0123456789abcdef-nobody\"}}";
    const std::string logged_out = "got {\"jsonrpc\":\"2.0\",\"id\":\"o\",\"result\":null}\n";
    struct Case {
        const char *name;
        uint32_t bound;
        std::vector<std::string> messages;
        std::string want;
    };
    const Case cases[] = {
        {"at the bound", 65536, {echo(65536)}, echoed(65536)},
        {"one past it", 65536, {"head:65537:1000"}, "closed 1009\n"},
        {"far past it", 65536, {"head:16000000:1000"}, "closed 1009\n"},
        {"with a session", 65536, {login, echo(100000)}, logged_in + echoed(100000)},
        {"after its log-out",
         65536,
         {login, logout, "head:65537:1000"},
         logged_in + logged_out + "closed 1009\n"},
        {"a smaller setting", 1024, {echo(1024), "head:1025:10"}, echoed(1024) + "closed 1009\n"},
    };
    const std::string ws = "ws://127.0.0.1:" + std::to_string(port_) + "/";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        param_rpc_max_unbound_message = c.bound;
        test::Child py(test::ws_client_args(ws, c.messages));
        EXPECT_TRUE(pump([&] { return py.finished(); })) << py.output();
        EXPECT_EQ(c.want, py.output());
    }
    param_rpc_max_unbound_message = saved;
}

// ---- The reverse proxy ----

TEST_F(ConnTest, ProxyRefusesUnknownAndUnreachableServices) {
    expect_answers({
        {"/service/nosuch/x", 501, ""},
        {"/service/nosuch", 501, ""},
        {"/service/bare/x", 503, ""},
    });
}

TEST_F(ConnTest, ProxyNeedsSession) {
    EXPECT_EQ(403, get("/service/trends/api/x?y=1").first);
}

// What reached the sibling behind the proxy, as it tells it.
struct Mirrored {
    std::string method, target, body, user;
    int users = 0;  // "x-quor-user" headers that arrived
};
Mirrored mirrored(const std::string &answer) {
    Mirrored m;
    json_token *t = json_safe(answer.c_str(), -1);
    m.method = str_val(json_str(t, "method"));
    m.target = str_val(json_str(t, "target"));
    m.body = str_val(json_str(t, "body"));
    const json_token *users = json_tok(t, "headers/x-quor-user");
    m.users = users != nullptr ? users->size : 0;
    m.user = str_val(json_str(t, "headers/x-quor-user/0"));
    json_free(t);
    return m;
}

// The target is the base with the rest of the path and the query, both still encoded as data;
// the method and body go as they came; the sibling learns the user from the server alone.
TEST_F(ConnTest, ProxyForwardsToTheServiceWithItsUser) {
    Sessions who({});
    const std::string cookie = who.cookie("ann");
    struct Case {
        std::string path, target;
    };
    const Case cases[] = {
        {"/service/trends/api/x?y=1", "/base/api/x?y=1"},
        {"/service/trends", "/base"},
        {"/service/trends/", "/base"},
        {"/service/script/p/q.json", "/p/q.json"},
        {"/service/trends/a%3Fb%23c?q=a%26b+c&flag", "/base/a%3fb%23c?q=a%26b+c&flag"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const auto [status, body] = get(c.path, {"-b", cookie});
        EXPECT_EQ(200, status);
        EXPECT_EQ(c.target, mirrored(body).target);
    }
    jstr w{};
    user_get_json(user("ann"), &w);
    char *expect = ns_http_urlencode(w.buf, int32_t(w.len), nullptr);
    jstr_free(&w);
    const auto [status, body] =
        get("/service/trends/w",
            {"-b", cookie, "-H", "x-quor-user: forged", "-H", "X-Quor-User: forged", "-d", "abc"});
    const Mirrored m = mirrored(body);
    EXPECT_EQ(200, status);
    EXPECT_EQ("POST", m.method);
    EXPECT_EQ("abc", m.body);
    EXPECT_EQ(1, m.users);
    EXPECT_EQ(expect, m.user);
    free(expect);
    // A blocked user is refused; a forged header alone names nobody.
    EXPECT_EQ(403, get("/service/trends/w", {"-b", who.cookie("blk")}).first);
    EXPECT_EQ(403, get("/service/trends/w", {"-H", "x-quor-user: forged"}).first);
}

// A client's user header never reaches the sibling, whatever its spelling: a name the parser
// would take apart from "x-quor-user" is refused, every other spelling is dropped.
TEST_F(ConnTest, ProxyPassesNoSpellingOfTheClientsUserHeader) {
    Sessions who({});
    struct Case {
        const char *header;
        int status;
    };
    const Case cases[] = {
        {"x-quor-user: FORGED", 200},
        {"X-QUOR-USER: FORGED", 200},
        {"X-Quor-User: FORGED\r\nx-quor-user: FORGED", 200},
        {"x-quor-user : FORGED", 400},
        {"x-quor-user\t: FORGED", 400},
        {" x-quor-user: FORGED", 400},
        {"x-quor-user\x0b: FORGED", 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        const int fd = nstest::tcp_client(port_);
        ASSERT_GE(fd, 0);
        nstest::set_nonblocking(fd);
        const std::string request =
            "GET /service/trends/w HTTP/1.1\r\nHost: h\r\nCookie: " + who.cookie("ann") + "\r\n" +
            c.header + "\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(ssize_t(request.size()), write(fd, request.data(), request.size()));
        // Served until the server closes, within a bounded real time.
        std::string got;
        bool eof = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!eof && std::chrono::steady_clock::now() < until) {
            ns_poll();
            got += nstest::drain(fd, &eof);
        }
        close(fd);
        EXPECT_TRUE(eof);
        EXPECT_EQ("HTTP/1.1 " + std::to_string(c.status),
                  got.substr(0, got.find(' ', strlen("HTTP/1.1 "))));
        EXPECT_EQ(std::string::npos, got.find("FORGED"));
        if (c.status == 200) {
            EXPECT_EQ(1, mirrored(got.substr(got.find("\r\n\r\n") + 4)).users);
        }
    }
}

// ---- Tunnels ----

// Runs the Python client to its end while the loop serves: one message, the answer.
std::string python_ws(const std::string &url, const std::string &text,
                      const std::string &cookie = "") {
    test::Child py(test::ws_client_args(url, {text}, cookie));
    EXPECT_TRUE(nstest::NsTest::pump([&] { return py.finished(); })) << py.output();
    return py.output();
}

// The tunnel address header of every upgrade that reached the stand-in sibling, as it tells
// them; asked directly, not through the server.
std::vector<std::string> upgrades(uint16_t port) {
    const std::string answer =
        test::run({"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port)})
            .second;
    std::vector<std::string> seen;
    json_token *t = json_safe(answer.c_str(), -1);
    const json_token *list = json_tok(t, "upgrades");
    for (int i = 0; list != nullptr && i < list->size; i++) {
        const char *ip = json_str(list, std::to_string(i).c_str());
        seen.push_back(ip != nullptr ? ip : "<none>");
    }
    json_free(t);
    return seen;
}

TEST_F(ConnTest, GatewayUpgradeIsTunnelled) {
    EXPECT_EQ("got hello\n", python_ws(url("/gateway").replace(0, 4, "ws"), "hello"));
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, upgrades(mirror_port_));
}

// A logged-in user reaches the service's WebSocket; the rest of the path is not the tunnel's.
TEST_F(ConnTest, ServiceUpgradeIsTunnelledForSession) {
    Sessions who({});
    const std::string ws = "ws://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ("got hi\n", python_ws(ws + "/service/echo/any/rest", "hi", who.cookie("ann")));
    EXPECT_EQ(1u, upgrades(mirror_port_).size());
    EXPECT_EQ(0u, python_ws(ws + "/service/echo", "hi", who.cookie("blk")).find("failed"));
    EXPECT_EQ(1u, upgrades(mirror_port_).size());
}

// An upgrade whose path names no tunnel carries the API; one to a service that the browser may
// not reach is closed and never reaches the service.
TEST_F(ConnTest, UpgradesThatAreNoTunnel) {
    const std::string ws = "ws://127.0.0.1:" + std::to_string(port_);
    const std::string call = R"({"jsonrpc":"2.0","id":"1","method":"echo","params":[7]})";
    const std::string answer = R"({"jsonrpc":"2.0","id":"1","result":[7]})";
    for (const char *path : {"/", "/service/nosuch", "/service/bare"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ("got " + answer + "\n", python_ws(ws + path, call));
    }
    EXPECT_EQ(0u, python_ws(ws + "/service/echo", "hello").find("failed"));
    EXPECT_TRUE(upgrades(mirror_port_).empty());
}

}  // namespace
