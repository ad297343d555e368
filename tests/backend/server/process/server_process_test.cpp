// The server executable as a process, in a temporary installation laid out as a real one:
// ROOT/services/server/server beside its settings, ROOT/data and ROOT/html. It stops on SIGTERM
// like under a supervisor; its log goes to standard output, which tells when it has started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser.h"
#include "child.h"
#include "fsize_limit.h"
#include "hton.h"
#include "installation.h"
#include "json.h"
#include "json_doc.h"
#include "kvdb.h"
#include "loopback.h"
#include "sibling.h"
#include "str.h"
#include "testutil.h"
#include "tmpdir.h"
#include "user.h"
#include "user_fixture.h"
#include "ws_client.h"
#include "ws_raw.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kSiblings = {"db",         "exec",        "builder", "supervisor",
                                            "log_viewer", "drv_gateway", "core",    "trends",
                                            "script",     "scheduler"};

// Every sibling at "ROOT/services/<name>/<name>.us", enabled only when named in enabled.
std::string services_json(const std::vector<std::string> &names,
                          const std::vector<std::string> &enabled = {}) {
    std::string text = "[";
    for (const auto &n : names) {
        if (text.size() > 1) text += ",";
        const bool on = std::find(enabled.begin(), enabled.end(), n) != enabled.end();
        text += "{\"name\":\"" + n + "\",\"unix_socket\":\"../" + n + "/" + n +
                ".us\",\"enabled\":" + (on ? "1" : "0") + "}";
    }
    return text + "]";
}

// How many times part stands in text.
int occurrences(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

std::string golden(const std::string &name) {
    std::ifstream in(std::string(getenv("TEST_DATA_DIR")) + "/server/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServerProcess : public ::testing::Test {
   protected:
    void SetUp() override {
        fs::create_directories(exe_dir());
        fs::copy_file(SERVER_EXE, exe_dir() + "/server");
        // No listeners on fixed ports: the test must not depend on which ports are free.
        root_.write_file("services/server/config.cfg",
                         "port_http=0\nport_https=0\nlogger_enabled=1\nlogger_write=0\n");
    }
    std::string exe_dir() const { return root_.file("services/server"); }
    std::string here(const std::string &name) const { return exe_dir() + "/" + name; }
    std::string read(const std::string &name) const {
        return root_.read_file("services/server/" + name);
    }
    // Started with the executable's folder as its working directory, as a supervisor does.
    test::Child *start() {
        test::WorkingDir wd(exe_dir());
        child_ = std::make_unique<test::Child>(std::vector<std::string>{"./server"});
        return child_.get();
    }
    // Stops the started server as a supervisor does; it ends cleanly.
    void stop() {
        ASSERT_EQ(0, kill(child_->pid(), SIGTERM));
        EXPECT_EQ(0, child_->wait()) << child_->output();
    }

    test::TempDir root_;
    std::unique_ptr<test::Child> child_;
};

TEST_F(ServerProcess, StartsWritesItsFilesAndStopsInOrderOnSigterm) {
    root_.write_file("services/server/services.json", services_json(kSiblings));
    fs::create_directories(here("cache"));
    root_.write_file("services/server/cache/stale.gz", "old");
    fs::create_directories(root_.file("html/index"));
    root_.write_file("html/index/schema.js", "var schema = {");
    // A settings file laid out readable by all, as a copied installation has it.
    fs::permissions(here("config.cfg"), fs::perms(0644));

    test::Child *c = start();
    ASSERT_TRUE(c->running());
    ASSERT_TRUE(c->wait_for("] start\r\n")) << c->output();
    // A script that cannot be evaluated is told in the log.
    EXPECT_NE(std::string::npos, c->output().find("APP [---------] parser error: SyntaxError"))
        << c->output();

    // Default settings except the ports, which server.js does not carry; without "lang.json"
    // the two derived texts are their keys. The index is empty at a first start, as no service
    // has written its "errors.json" yet.
    std::string expected = golden("server.js");
    const std::string html = fs::weakly_canonical(root_.file("html")).string();
    expected = *test::take(
        str_replace(expected.c_str(), "\"/opt/scada/html\"", ("\"" + html + "\"").c_str()));
    expected = *test::take(
        str_replace(expected.c_str(), "\"Telvana Quor.Duvoze\"", "\"login_bottom_link_text\""));
    expected = *test::take(str_replace(expected.c_str(), "\"template_projects_text\":null",
                                       "\"template_projects_text\":\"template_projects_text\""));
    EXPECT_EQ(expected, read("server.js"));
    EXPECT_FALSE(fs::exists(here("cache/stale.gz")));
    for (const char *dir :
         {"data/gateways", "data/users", "data/projects", "data/backups", "data/calendar",
          "services/server/temp/export", "services/server/temp/import"}) {
        SCOPED_TRACE(dir);
        EXPECT_TRUE(fs::is_directory(root_.file(dir)));
        EXPECT_EQ(fs::perms(0750), fs::status(root_.file(dir)).permissions() & fs::perms::mask);
    }
    EXPECT_EQ("{\"version\":3100}", root_.read_file("data/info.json"));
    // The frame's keys first, then every server key in order.
    const std::string defaults = read("config.default");
    EXPECT_EQ(0u, defaults.find("enabled=1\n"));
    EXPECT_NE(std::string::npos, defaults.find(golden("config.default"))) << defaults;
    EXPECT_NE(std::string::npos, read("config.cfg").find("port_http=0\n"));
    // Its rewrite is private: it is where passwords set from a browser go.
    EXPECT_EQ(fs::perms(0600), fs::status(here("config.cfg")).permissions() & fs::perms::mask);

    stop();
    EXPECT_FALSE(fs::exists(here("temp")));
    EXPECT_FALSE(fs::exists(here("running.tmp")));
}

// The folders of the archives are the server's alone, also when they were made wider before.
TEST_F(ServerProcess, ArchiveFoldersAreMadePrivate) {
    root_.write_file("services/server/services.json", services_json(kSiblings));
    const std::vector<std::string> dirs = {"data/backups", "services/server/temp/export",
                                           "services/server/temp/import"};
    for (const std::string &dir : dirs) {
        fs::create_directories(root_.file(dir));
        fs::permissions(root_.file(dir), fs::perms::all);
    }
    test::Child *c = start();
    ASSERT_TRUE(c->wait_for("] start\r\n")) << c->output();
    for (const std::string &dir : dirs)
        EXPECT_EQ(fs::perms(0750), fs::status(root_.file(dir)).permissions() & fs::perms::mask)
            << dir;
    stop();
}

// A stop removes nothing that can be large: what the job folders hold (here as a stop in the
// middle of jobs leaves it) stays for the next start's clean-up, which removes it; empty job
// folders go with the stop.
TEST_F(ServerProcess, AStopLeavesTheJobFoldersToTheNextStart) {
    root_.write_file("services/server/services.json", services_json(kSiblings));
    test::Child *c = start();
    ASSERT_TRUE(c->wait_for("] start\r\n")) << c->output();
    const std::vector<std::string> left = {"services/server/temp/import/x/a.project/@prop.json",
                                           "services/server/temp/import/x.tgz",
                                           "services/server/temp/export/a-2026/n.node/@prop.json"};
    for (const std::string &file : left) {
        fs::create_directories(fs::path(root_.file(file)).parent_path());
        root_.write_file(file, "{}");
    }
    stop();
    for (const std::string &file : left) EXPECT_TRUE(fs::exists(root_.file(file))) << file;

    c = start();
    ASSERT_TRUE(c->wait_for("] start\r\n")) << c->output();
    stop();
    for (const std::string &file : left) EXPECT_FALSE(fs::exists(root_.file(file))) << file;
    EXPECT_FALSE(fs::exists(here("temp")));
}

// The names in a folder of /proc whose processes may end while it is read, and a file of it
// whole ("" once its process is gone): the stream and iterator forms throw when a process
// vanishes under them.
std::vector<std::string> proc_entries(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}
std::string proc_read(const std::string &path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fd);
    return out;
}

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const std::string &name : proc_entries("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = proc_read("/proc/" + name + "/stat");
        const size_t after_name = stat.rfind(") ");
        if (after_name == std::string::npos) continue;
        std::istringstream rest(stat.substr(after_name + 2));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == pid) out.push_back(std::stoi(name));
    }
    return out;
}

// Whether the process pid has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
    const std::string stat = proc_read("/proc/" + std::to_string(pid) + "/stat");
    const size_t after_name = stat.rfind(") ");
    return after_name == std::string::npos || stat[after_name + 2] == 'Z';
}

// The schema is evaluated in a child of the server. A server killed while a script loops takes
// the child along and leaves nothing that holds its data directory: the next start goes ahead
// at once.
TEST_F(ServerProcess, AServerKilledWhileItsSchemaLoopsStartsAgainAtOnce) {
    root_.write_file("services/server/services.json", services_json(kSiblings));
    root_.write_file("services/server/config.cfg",
                     "port_http=0\nport_https=0\nlogger_enabled=1\nlogger_write=0\n"
                     "schema_timeout=600000\n");
    fs::create_directories(root_.file("html/index"));
    root_.write_file("html/index/schema.js", "for (;;) {}");
    test::Child *c = start();
    std::vector<pid_t> evaluating;
    for (const test::Deadline d; evaluating.empty() && !d.passed() && !c->finished(); usleep(10000))
        evaluating = children_of(c->pid());
    ASSERT_EQ(1u, evaluating.size()) << c->output();
    // The kill comes once the child has dropped what it had of the server, as it does first
    // thing: a kill in the instant between the fork and that would leave it the lock a moment
    // longer. A child that keeps the data directory open is killed with its server all the same.
    const std::string data = fs::canonical(root_.file("data")).string();
    const auto holds_data = [&] {
        std::error_code ec;
        const std::string fds = "/proc/" + std::to_string(evaluating[0]) + "/fd/";
        for (const std::string &fd : proc_entries(fds))
            if (fs::read_symlink(fds + fd, ec).string() == data) return true;
        return false;
    };
    for (const test::Deadline d(std::chrono::seconds(5)); holds_data() && !d.passed();)
        usleep(10000);
    ASSERT_EQ(0, kill(c->pid(), SIGKILL));
    c->wait();
    root_.write_file("html/index/schema.js", "var schema = {};");
    c = start();
    EXPECT_TRUE(c->wait_for("] start\r\n")) << c->output();
    bool gone = false;
    for (const test::Deadline d; !(gone = ended(evaluating[0])) && !d.passed();) usleep(10000);
    EXPECT_TRUE(gone) << "the evaluation outlived its server";
    // Left alone, a stray evaluation would loop until the machine stops.
    if (!gone) kill(evaluating[0], SIGKILL);
    if (c->running()) stop();
}

// A start whose standard descriptors are closed opens them on the null device before anything
// else: the log file never takes descriptor 1, where every console line would go into it again.
TEST_F(ServerProcess, AStartWithClosedStandardDescriptorsLogsEachLineOnce) {
    root_.write_file("services/server/services.json", services_json(kSiblings));
    root_.write_file("services/server/config.cfg", "port_http=0\nport_https=0\nlogger_enabled=1\n");
    const auto log = [&] {
        std::string all;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(here("logs"), ec))
            all += read("logs/" + e.path().filename().string());
        return all;
    };
    const struct {
        const char *name;
        std::vector<int> closed;
    } cases[] = {{"1 closed", {1}}, {"0, 1 and 2 closed", {0, 1, 2}}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(here("logs"));
        pid_t pid = -1;
        {
            test::WorkingDir wd(exe_dir());
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            for (int fd : k.closed) posix_spawn_file_actions_addclose(&fa, fd);
            char *argv[] = {const_cast<char *>("./server"), nullptr};
            ASSERT_EQ(0, posix_spawn(&pid, "./server", &fa, nullptr, argv, environ));
            posix_spawn_file_actions_destroy(&fa);
        }
        for (const test::Deadline d; log().find("] start\r\n") == std::string::npos && !d.passed();)
            usleep(20000);
        for (int fd : k.closed) {
            std::error_code ec;
            EXPECT_EQ(
                "/dev/null",
                fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
                    .string())
                << fd;
        }
        ASSERT_EQ(0, kill(pid, SIGTERM));
        int status = -1;
        for (const test::Deadline d; waitpid(pid, &status, WNOHANG) == 0; usleep(20000))
            if (d.passed()) kill(pid, SIGKILL);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = log();
        size_t at = 0;
        for (const char *line : {"SRV [---------] init\r\n", "SRV [---------] start\r\n",
                                 "SRV [---------] stop\r\n", "SRV [---------] exit\r\n"}) {
            SCOPED_TRACE(line);
            EXPECT_EQ(1, occurrences(text, line)) << text;
            const size_t next = text.find(line, at);
            EXPECT_NE(std::string::npos, next) << "out of order: " << text;
            if (next != std::string::npos) at = next;
        }
    }
}

// A port held by another socket ends the start with "ERROR bind port" and the status 1 at once,
// though the removal thread runs by then: a supervisor sees the end, and a start made again on
// another port can follow.
TEST_F(ServerProcess, ATakenPortEndsTheStartWithStatusOne) {
    root_.write_file("services/server/services.json", services_json(kSiblings));
    const test::RefusedPort taken;
    ASSERT_NE(0, taken.port());
    const std::string port = std::to_string(taken.port());
    root_.write_file("services/server/config.cfg",
                     "port_http=" + port + "\nport_https=0\nlogger_enabled=1\nlogger_write=0\n");
    test::Child *c = start();
    EXPECT_EQ(1, c->wait()) << c->output();
    EXPECT_NE(std::string::npos,
              c->output().find("ERROR bind port " + port + ": Address already in use"))
        << c->output();
}

TEST_F(ServerProcess, AMissingSiblingStopsTheStartBeforeAnythingIsWritten) {
    std::vector<std::string> without_core;
    for (const auto &n : kSiblings)
        if (n != "core") without_core.push_back(n);
    const struct {
        const char *name;
        std::string file;  // empty: no "services.json"
        const char *missing;
    } cases[] = {
        {"no file", "", "db"},
        {"not a list", "{\"name\":\"db\"}", "db"},
        {"last one missing", services_json({kSiblings.begin(), kSiblings.end() - 1}), "scheduler"},
        {"one in the middle missing", services_json(without_core), "core"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove(here("services.json"));
        if (!k.file.empty()) root_.write_file("services/server/services.json", k.file);
        test::Child *c = start();
        EXPECT_EQ(1, c->wait());
        EXPECT_NE(std::string::npos,
                  c->output().find(std::string("service \"") + k.missing + "\" is missing"))
            << c->output();
        for (const char *name : {"services/server/config.default", "services/server/server.js",
                                 "services/server/running.tmp", "services/server/temp", "data"}) {
            EXPECT_FALSE(fs::exists(root_.file(name))) << name;
        }
    }
}

// Each link that comes up gets the subscriptions of its sibling, seen on the wire by stand-in
// siblings.
TEST_F(ServerProcess, SubscribesAtItsSiblingsOnConnect) {
    const struct {
        const char *name;
        std::vector<std::string> events;
    } cases[] = {{"builder", {"status", "signal"}}, {"exec", {"async"}}, {"scheduler", {"setvar"}}};
    std::vector<std::unique_ptr<test::Sibling>> siblings;
    std::vector<std::string> enabled;
    for (const auto &k : cases) {
        fs::create_directories(root_.file(std::string("services/") + k.name));
        const std::string sock =
            root_.file(std::string("services/") + k.name + "/" + k.name + ".us");
        siblings.push_back(
            std::make_unique<test::Sibling>(std::vector<std::string>{"--listen", sock, "--print"}));
        ASSERT_TRUE(siblings.back()->ready()) << k.name;
        enabled.push_back(k.name);
    }
    root_.write_file("services/server/services.json", services_json(kSiblings, enabled));
    test::Child *c = start();
    ASSERT_TRUE(c->wait_for("] start\r\n")) << c->output();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        std::vector<std::string> seen;
        while (seen.size() < cases[i].events.size()) {
            auto line = siblings[i]->line();
            ASSERT_TRUE(line.has_value());
            if (line->find("\"method\":\"subscribe\"") == std::string::npos) continue;
            for (const auto &e : cases[i].events)
                if (line->find("\"event\":\"" + e + "\"") != std::string::npos) seen.push_back(e);
        }
        EXPECT_EQ(cases[i].events, seen);
    }
    stop();
}

// The stop journals the end of every sibling's link while the db link still carries the entries:
// the db receives each of them, its own last.
TEST_F(ServerProcess, TheStopJournalsTheLinksItEndsBeforeTheDbLinkGoes) {
    std::map<std::string, std::unique_ptr<test::Sibling>> siblings;
    for (const std::string name : {"db", "core"}) {
        fs::create_directories(root_.file("services/" + name));
        std::vector<std::string> args{
            "--listen", root_.file("services/" + name + "/" + name + ".us"), "--print"};
        if (name == "db") args.insert(args.end(), {"--service", "db"});
        siblings[name] = std::make_unique<test::Sibling>(args);
        ASSERT_TRUE(siblings[name]->ready()) << name;
    }
    root_.write_file("services/server/services.json", services_json(kSiblings, {"db", "core"}));
    // The objects of the link entries (event) the db has received, in order, until want's
    // number of them came.
    std::vector<std::string> got;
    const auto received = [&](int event, size_t want) {
        std::vector<std::string> objects;
        while (objects.size() < want) {
            const auto line = siblings["db"]->line();
            if (!line.has_value()) break;
            got.push_back(*line);
            if (line->find('{') == std::string::npos) continue;
            test::JsonDoc j(line->substr(line->find('{')));
            if (json_int(j.root(), "params/event") != event) continue;
            objects.push_back(str_val(json_str(j.root(), "params/object")));
        }
        std::sort(objects.begin(), objects.end() - (objects.empty() ? 0 : 1));
        return objects;
    };
    test::Child *c = start();
    ASSERT_TRUE(c->wait_for("] start\r\n")) << c->output();
    const std::vector<std::string> linked = received(1002, 2);
    ASSERT_EQ(2u, linked.size()) << c->output();
    stop();
    EXPECT_EQ((std::vector<std::string>{"core", "db"}), received(1003, 2))
        << testing::PrintToString(got) << c->output();
}

// ---- The demo installation ----

// A copy of demo/ as "make run" lays it out, its plain port moved to a free one and its TLS port
// off: the demo's fixed ports need not be free where the tests run.
class DemoInstallation : public ServerProcess {
   protected:
    void SetUp() override { lay_out(); }
    // The installation afresh, as at a first start, with the test's own settings (extra_config_).
    virtual void lay_out() {
        for (const auto &entry : fs::directory_iterator(root_.path())) fs::remove_all(entry);
        ServerProcess::SetUp();
        fs::copy(DEMO_DIR, root_.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        config_.clear();
        std::istringstream demo(read("config.cfg"));
        for (std::string line; std::getline(demo, line);)
            if (line.rfind("port_http", 0) != 0) config_ += line + "\n";
        move_port();
    }
    // The installation's plain port moved to one that was free a moment ago.
    void move_port() {
        port_ = test::free_port();
        root_.write_file(
            "services/server/config.cfg",
            config_ + extra_config_ + "port_http=" + std::to_string(port_) + "\nport_https=0\n");
    }
    // Starts the server until it has started listening. The server is told its port by number
    // (0 means no listener), so another program may take the port first: the server then ends
    // with "ERROR bind port", and the start is made again on a new port, over a fresh
    // installation when it is a first start that the test looks at, else over the installation
    // as it stands.
    test::Child *start_listening(bool fresh = true) {
        for (int attempt = 0;; attempt++) {
            test::Child *c = start();
            if (c->wait_for("] start\r\n") || attempt == 10 ||
                c->output().find("ERROR bind port") == std::string::npos)
                return c;
            c->wait();
            if (fresh)
                lay_out();
            else
                move_port();
        }
    }
    std::string url(const std::string &scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
    }
    // The messages a WebSocket client received on one connection to "/", in order; the list ends
    // early when the client failed.
    std::vector<std::string> session(const std::vector<std::string> &calls) const {
        const std::string out = test::run(test::ws_client_args(url("ws"), calls)).second;
        std::vector<std::string> got;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("got ", 0) == 0) got.push_back(line.substr(4));
        EXPECT_EQ(calls.size(), got.size()) << out;
        got.resize(calls.size());
        return got;
    }
    static std::string call(int id, const std::string &method, const std::string &params) {
        return R"({"jsonrpc":"2.0","id":")" + std::to_string(id) + R"(","method":")" + method +
               R"(","params":)" + params + "}";
    }
    static std::string log_in(int id, const std::string &password) {
        return call(id, "user_login", R"({"login":"admin","password":")" + password + R"("})");
    }
    // The administrator's password that the first start printed; empty when it printed none.
    static std::string first_password(const std::string &out) {
        const size_t at = out.find("\npassword: ");
        if (at == std::string::npos) return "";
        return out.substr(at + 11, out.find('\n', at + 1) - at - 11);
    }
    static std::string answer_true(int id) {
        return R"({"jsonrpc":"2.0","id":")" + std::to_string(id) + R"(","result":true})";
    }

    uint16_t port_ = 0;
    std::string config_;        // the demo's settings but its plain port
    std::string extra_config_;  // settings of the test's own, set before the first start
};

// The way of the log-in page: the front end's page over HTTP, then the first log-in of the
// printed password over the API's WebSocket, the forced change, and a log-in with the new one.
TEST_F(DemoInstallation, TheFirstAdministratorLogsInAndChangesThePassword) {
    test::Child *c = start_listening();
    ASSERT_TRUE(c->wait_for("] start\r\n")) << c->output();
    const std::string printed = first_password(c->output());
    ASSERT_EQ(12u, printed.size()) << c->output();

    const auto [curl_status, page] =
        test::run({"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}", url("http")});
    EXPECT_EQ(0, curl_status);
    std::ifstream demo_page(std::string(DEMO_DIR) + "/html/index/index.html", std::ios::binary);
    const std::string want(std::istreambuf_iterator<char>(demo_page), {});
    EXPECT_NE(std::string::npos, page.find("\"user_login\""));
    EXPECT_EQ(want + "\n200", page);
    // The api/ bridge reaches the same methods: without a session the answer is an error.
    const auto [bridge_status, bridged] = test::run(
        {"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}", url("http") + "api/user_get"});
    EXPECT_EQ(0, bridge_status);
    EXPECT_NE(std::string::npos, bridged.find("5003")) << bridged;
    EXPECT_EQ("\n400", bridged.substr(bridged.size() - 4)) << bridged;

    // The forced change sends no current password, as the page does.
    const std::string fresh = "n3w-Secret";
    const auto first = session(
        {log_in(1, printed), call(2, "user_tokin", R"({"login":"admin","token":$result})"),
         call(3, "user_get", "{}"),
         call(4, "user_changepass", R"({"cur_password":null,"new_password":")" + fresh + R"("})"),
         call(5, "user_get", "{}")});
    test::JsonDoc token(first[0]);
    EXPECT_EQ(64, json_tol(token["result"])) << first[0];
    EXPECT_EQ(answer_true(2), first[1]);
    test::JsonDoc before(first[2]);
    EXPECT_STREQ("admin", json_str(before.root(), "result/login")) << first[2];
    EXPECT_TRUE(json_bool(before.root(), "result/admin")) << first[2];
    EXPECT_TRUE(json_bool(before.root(), "result/changepass")) << first[2];
    EXPECT_EQ(answer_true(4), first[3]);
    test::JsonDoc after(first[4]);
    EXPECT_FALSE(json_bool(after.root(), "result/changepass")) << first[4];

    // The old password is gone; the new one opens a session that needs no change, until log-out.
    const auto second = session({log_in(1, printed), log_in(2, fresh),
                                 call(3, "user_tokin", R"({"login":"admin","token":$result})"),
                                 call(4, "user_get", "{}"), call(5, "user_logout", "{}"),
                                 call(6, "user_get", "{}")});
    test::JsonDoc refused(second[0]);
    EXPECT_EQ(5004, json_int(refused.root(), "error/code")) << second[0];
    EXPECT_EQ(answer_true(3), second[2]);
    test::JsonDoc again(second[3]);
    EXPECT_STREQ("admin", json_str(again.root(), "result/login")) << second[3];
    EXPECT_FALSE(json_bool(again.root(), "result/changepass")) << second[3];
    EXPECT_EQ(answer_true(5), second[4]);
    test::JsonDoc gone(second[5]);
    EXPECT_EQ(5003, json_int(gone.root(), "error/code")) << second[5];

    stop();
}

// Standard output on a pipe that nobody reads, as a terminal paused with Ctrl-S or a stalled log
// collector leaves it: every call is still answered (each logs a console line), the lines that
// do not fit are dropped, and their count is told once the pipe is read again.
TEST_F(DemoInstallation, AConsoleNobodyReadsHoldsNoCallBack) {
    extra_config_ = "ddos_enabled=0\n";
    move_port();
    fs::create_directories(root_.file("data/users/root.user"));
    root_.write_file("data/users/root.user/@prop.json", test::account_doc("r00t-Pass", true));
    constexpr int kCalls = 5000;  // several times what the pipe and the console's buffer hold
    int out[2] = {-1, -1};
    pid_t pid = -1;
    std::string printed;
    // Reads what the pipe holds until text is among it, the pipe ends or the patience runs out.
    const auto read_until = [&](const std::string &text) {
        char buf[65536];
        for (const test::Deadline d; printed.find(text) == std::string::npos && !d.passed();) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, d.left_ms()) <= 0) continue;
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            printed.append(buf, size_t(n));
        }
        return printed.find(text) != std::string::npos;
    };
    // The exit status, or -1 when the server had to be killed: it ends within the patience.
    const auto reap = [&] {
        int status = 0;
        for (const test::Deadline d; waitpid(pid, &status, WNOHANG) == 0;) {
            if (d.passed()) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            read_until("\x01");  // what it prints meanwhile, to the end of its output
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    for (int attempt = 0; attempt < 10; attempt++) {
        if (pid > 0) {
            reap();
            close(out[0]);
            move_port();
        }
        printed.clear();
        ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
        test::WorkingDir wd(exe_dir());
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        char *argv[] = {const_cast<char *>("./server"), nullptr};
        ASSERT_EQ(0, posix_spawn(&pid, "./server", &fa, nullptr, argv, environ));
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        // The port may have been taken meanwhile: the server then ends, and starts again on
        // another.
        if (read_until("] start\r\n") || printed.find("ERROR bind port") == std::string::npos)
            break;
    }
    ASSERT_NE(std::string::npos, printed.find("] start\r\n")) << printed;

    int answered = 0;
    {
        test::Browser api(port_);
        const bool admin = !api.log_in("root", "r00t-Pass").empty();
        EXPECT_TRUE(admin);
        for (; answered < kCalls; answered++)
            if (api.call("system_time", "{}").find("\"result\"") == std::string::npos) break;
        // "test" prints its lines on standard output too.
        EXPECT_TRUE(admin && api.call("test", "{}") != "(none)");
        EXPECT_NE(std::string::npos, api.call("system_time", "{}").find("\"result\""));
    }
    EXPECT_EQ(kCalls, answered) << "the server waited for its standard output";
    // The reader comes back: the count of the lines dropped comes with what follows.
    EXPECT_TRUE(read_until(" lines dropped: "))
        << printed.substr(printed.size() > 3000 ? printed.size() - 3000 : 0);
    kill(pid, SIGTERM);
    EXPECT_EQ(0, reap()) << printed.substr(printed.size() > 3000 ? printed.size() - 3000 : 0);
    close(out[0]);
}

// A second start in the folder of a live server is refused before it touches anything of the
// live one: its socket, its gzip copies, its crash marker, the copy of an earlier crash's log
// and its log stay as they were.
TEST_F(DemoInstallation, ASecondStartIsRefusedBeforeItTouchesTheLiveServer) {
    test::Child *live = start_listening();
    ASSERT_TRUE(live->wait_for("] start\r\n")) << live->output();
    const auto gzipped = [&] {
        const auto [status, head] =
            test::run({"curl", "-s", "--max-time", "20", "-H", "Accept-Encoding: gzip", "-D", "-",
                       "-o", "/dev/null", url("http") + "index.html"});
        return status == 0 && head.find("Content-Encoding: gzip") != std::string::npos;
    };
    // The first request has the copy made beside the loop; it serves once it is there.
    bool copied = false;
    for (const test::Deadline deadline; !(copied = gzipped()) && !deadline.passed();) usleep(50000);
    ASSERT_TRUE(copied);
    root_.write_file("services/server/logs/last_crash_log.txt", "an earlier crash\n");
    const std::string marker = read("running.tmp");
    ASSERT_EQ(8u, marker.size());
    {
        test::WorkingDir wd(exe_dir());
        test::Child second({"./server"});
        EXPECT_EQ(1, second.wait()) << second.output();
        EXPECT_NE(std::string::npos, second.output().find("is in use by another process"))
            << second.output();
    }
    EXPECT_EQ(marker, read("running.tmp"));
    EXPECT_EQ("an earlier crash\n", read("logs/last_crash_log.txt"));
    const int sibling = test::unix_client(here("server.us"));
    EXPECT_GE(sibling, 0) << "server.us: " << strerror(errno);
    if (sibling >= 0) close(sibling);
    EXPECT_TRUE(gzipped());
    EXPECT_TRUE(live->running());
    stop();
    // One start and one stop in the log: the refused start wrote none of its lines there.
    std::string log;
    for (const auto &e : fs::directory_iterator(here("logs")))
        if (e.path().filename() != "last_crash_log.txt")
            log += read("logs/" + e.path().filename().string());
    for (const char *line :
         {"SRV [---------] init\r\n", "SRV [---------] start\r\n", "SRV [---------] exit\r\n"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(1, occurrences(log, line)) << log;
    }
}

// Rights come from the demo project's group: its member sees the project and the objects the
// project's rules leave open, and is refused the one whose rule denies the group. The member's
// account is made by the administrator, as a newcomer would make it.
TEST_F(DemoInstallation, AGroupMemberSeesWhatTheGroupIsAllowed) {
    test::Child *c = start_listening();
    ASSERT_TRUE(c->wait_for("] start\r\n")) << c->output();
    const std::string printed = first_password(c->output());
    ASSERT_EQ(12u, printed.size()) << c->output();

    const auto admin =
        session({log_in(1, printed), call(2, "user_tokin", R"({"login":"admin","token":$result})"),
                 call(3, "user_changepass", R"({"cur_password":null,"new_password":"n3w-Secret"})"),
                 call(4, "user_create",
                      R"({"login":"viewer","password":"v1ewer-Secret","readonly":true})")});
    EXPECT_EQ(answer_true(4), admin[3]);
    const auto viewer =
        session({call(1, "user_login", R"({"login":"viewer","password":"v1ewer-Secret"})"),
                 call(2, "user_tokin", R"({"login":"viewer","token":$result})"),
                 call(3, "user_get", "{}")});
    EXPECT_EQ(answer_true(2), viewer[1]);
    test::JsonDoc seen(viewer[2]);
    EXPECT_STREQ("demo", json_str(seen.root(), "result/projects/0")) << viewer[2];
    EXPECT_STREQ("/projects/demo.project/groups/viewers.group",
                 json_str(seen.root(), "result/groups/0"))
        << viewer[2];
    EXPECT_EQ(1, json_count(seen.root(), "result/projects")) << viewer[2];
    EXPECT_EQ(1, json_count(seen.root(), "result/groups")) << viewer[2];

    // The project's files answer to the same decisions, through the session's cookies.
    const std::string admin_token = str_val(json_str(test::JsonDoc(admin[0]).root(), "result"));
    const std::string viewer_token = str_val(json_str(test::JsonDoc(viewer[0]).root(), "result"));
    const struct {
        const char *name;
        std::string cookie;
        const char *path;
        const char *status;
    } cases[] = {
        {"member, open node", "login=viewer; token=" + viewer_token, "nodes/plant.node", "200"},
        {"member, node denied to the group", "login=viewer; token=" + viewer_token,
         "nodes/office.node", "403"},
        {"administrator, node denied to the group", "login=admin; token=" + admin_token,
         "nodes/office.node", "200"},
        {"no session", "", "nodes/plant.node", "403"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const auto [status, got] = test::run(
            {"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-b",
             k.cookie, url("http") + "projects/demo.project/" + k.path + "/@prop.json"});
        EXPECT_EQ(0, status);
        EXPECT_EQ(k.status, got);
    }
    stop();
}

// ---- The flood guard ----

// The demo installation with the db stand-in, which receives the journal, and clients from
// addresses of the loopback range other than 127.0.0.1.
class FloodGuard : public DemoInstallation {
   protected:
    void lay_out() override {
        db_.reset();
        DemoInstallation::lay_out();
        fs::create_directories(root_.file("services/db"));
        db_ = std::make_unique<test::Sibling>(
            std::vector<std::string>{"--listen", root_.file("services/db/db.us"), "--print"});
        ASSERT_TRUE(db_->ready());
        root_.write_file("services/server/services.json", services_json(kSiblings, {"db"}));
    }
    // The first start over a fresh installation, or a restart over the installation as it
    // stands.
    void start_serving(bool fresh) {
        test::Child *c = start_listening(fresh);
        ASSERT_TRUE(c->wait_for("] start\r\n")) << c->output();
    }

    // Reads the journal entries that reach the db stand-in until one of event for ip; every
    // "ip" of event 1010 read on the way goes to *blocked. False when none comes.
    bool journaled(int event, const std::string &ip, std::vector<std::string> *blocked = nullptr) {
        for (;;) {
            child_->finished();  // the server's log must not fill its pipe meanwhile
            const auto line = db_->line();
            if (!line.has_value()) return false;
            if (line->find("\"method\":\"journal_write\"") == std::string::npos) continue;
            test::JsonDoc entry(std::string_view(*line).substr(strlen("recv ")));
            const char *at = json_str(entry.root(), "params/ip");
            const std::string from = at != nullptr ? at : "";
            const int64_t code = json_int(entry.root(), "params/event");
            if (code == 1010 && blocked != nullptr) blocked->push_back(from);
            if (code == event && from == ip) return true;
        }
    }

    // count new connections from source, each closed at once.
    void flood(const char *source, int count) const {
        EXPECT_EQ(count, test::connect_burst(source, port_, count));
    }

    // Runs the commands at the same time and waits for them all: their outputs, in order.
    std::vector<std::string> run_together(const std::vector<std::vector<std::string>> &commands) {
        std::vector<std::unique_ptr<test::Child>> running;
        for (const auto &args : commands) running.push_back(std::make_unique<test::Child>(args));
        std::vector<std::string> outputs;
        for (auto &c : running) {
            c->wait();
            outputs.push_back(c->output());
            child_->finished();  // the server's log must not fill its pipe meanwhile
        }
        return outputs;
    }
    // curl's GETs of the paths on one connection from source; it prints the statuses,
    // space-separated ("000" for each the server would not answer).
    std::vector<std::string> curl_from(const char *source,
                                       const std::vector<std::string> &paths) const {
        std::vector<std::string> args{"curl", "-s", "--max-time", "20", "--interface", source};
        for (const auto &p : paths)
            args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code} ", url("http") + p});
        return args;
    }
    std::string get_from(const char *source, const std::vector<std::string> &paths) {
        const std::string out = run_together({curl_from(source, paths)})[0];
        return out.substr(0, out.size() - (out.empty() ? 0 : 1));
    }

    // The stored state of an address in "ddos.kvdb": blocked since, authorized since (seconds);
    // nothing without a stored value. Read while the server is stopped.
    std::optional<std::pair<uint32_t, uint32_t>> stored(const std::string &ip) const {
        kvdb db{};
        std::optional<std::pair<uint32_t, uint32_t>> out;
        if (kvdb_open(&db, here("ddos.kvdb").c_str(), 1) == 0) {
            uint32_t len = 0;
            if (const uint8_t *v = kvdb_get(&db, ip.c_str(), &len); v != nullptr && len >= 8)
                out = {ntohlb(v), ntohlb(v + 4)};
        }
        kvdb_close(&db);
        return out;
    }

    // Moves the corrected clock of every process started in the server's folder, the running
    // server included, seconds ahead: its stored correction file.
    void clock_ahead(int64_t seconds) const {
        const int64_t rec[2] = {seconds * 1000, 0};
        root_.write_file("services/server/time_correction.dat",
                         std::string(reinterpret_cast<const char *>(rec), sizeof rec));
    }

    std::unique_ptr<test::Sibling> db_;
};

// 300 new connections in two seconds from one address are a flood: the address is blocked, the
// block is journalled and stored, and it holds across a restart until its time is over.
TEST_F(FloodGuard, AFloodIsBlockedAcrossARestartUntilItsTimeIsOver) {
    // A block time of the installation's own, which the guard must take over from its default.
    extra_config_ = "ddos_block_time=900\n";
    move_port();
    start_serving(true);
    ASSERT_TRUE(journaled(1002, "127.0.0.1"));  // the db link is up: the journal arrives
    flood("127.0.0.2", 300);
    ASSERT_TRUE(journaled(1010, "127.0.0.2"));
    EXPECT_EQ("000", get_from("127.0.0.2", {""}));
    stop();
    const auto block = stored("127.0.0.2");
    ASSERT_TRUE(block.has_value());
    EXPECT_NE(0u, block->first);
    EXPECT_EQ(0u, block->second);

    start_serving(false);
    EXPECT_EQ("000", get_from("127.0.0.2", {""}));
    // Once the block time has passed on the clock the server reads, a pass lifts the block.
    clock_ahead(900 + 5);
    ASSERT_TRUE(journaled(1011, "127.0.0.2"));
    EXPECT_EQ("200", get_from("127.0.0.2", {""}));
    stop();
    const auto lifted = stored("127.0.0.2");
    ASSERT_TRUE(lifted.has_value());
    EXPECT_EQ(0u, lifted->first);
}

// Within ten seconds from one address: 40 page loads, each with two or three "api/" requests
// of its script on the same connection, and 20 log-ins over the API's WebSocket, with the
// default limits. None of it is a flood, and the bridge's own links to the server are not
// counted as the page's; a flood from elsewhere afterwards marks a pass that saw all of it.
TEST_F(FloodGuard, OrdinaryUseIsNeverBlocked) {
    start_serving(true);
    const std::string out = child_->output();
    const size_t at = out.find("\npassword: ");
    ASSERT_NE(std::string::npos, at) << out;
    const std::string password = out.substr(at + 11, out.find('\n', at + 1) - at - 11);

    // Eight browsers at a time, as fast as they go.
    for (int batch = 0; batch < 5; batch++) {
        std::vector<std::vector<std::string>> pages;
        std::vector<std::string> want;
        for (int page = batch * 8; page < batch * 8 + 8; page++) {
            std::vector<std::string> paths{"", "index/server.js", "api/user_get", "api/user_get"};
            want.push_back("200 200 400 400 ");
            if (page % 2 == 0) {
                paths.push_back("api/user_get");
                want.back() += "400 ";
            }
            pages.push_back(curl_from("127.0.0.1", paths));
        }
        ASSERT_EQ(want, run_together(pages)) << "batch " << batch;
    }
    std::vector<std::vector<std::string>> logins;
    for (int i = 0; i < 20; i++)
        logins.push_back(test::ws_client_args(
            url("ws"),
            {log_in(1, password), call(2, "user_tokin", R"({"login":"admin","token":$result})")}));
    for (const std::string &out : run_together(logins))
        EXPECT_NE(std::string::npos, out.find("got " + answer_true(2))) << out;
    flood("127.0.0.3", 300);
    std::vector<std::string> blocked;
    ASSERT_TRUE(journaled(1010, "127.0.0.3", &blocked));
    EXPECT_EQ(std::find(blocked.begin(), blocked.end(), "127.0.0.1"), blocked.end());
    EXPECT_EQ("200 400", get_from("127.0.0.1", {"", "api/user_get"}));
    stop();
}

// ---- Links that flood and close ----

// Links that send calls as fast as the socket takes them and then close, or are closed by the
// server at their read bound, give back what they held: the server's resident memory comes back
// to within 10 MB of where it started. Under the sanitizer, freed blocks are handed back at once
// rather than kept in its quarantine, so that what the server frees shows in its RSS.
class FloodedLinks : public DemoInstallation {
   protected:
    void SetUp() override {
        const char *asan = getenv("ASAN_OPTIONS");
        saved_asan_ = asan != nullptr ? std::optional<std::string>(asan) : std::nullopt;
        setenv("ASAN_OPTIONS",
               (saved_asan_.value_or("") +
                ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=0")
                   .c_str(),
               1);
        DemoInstallation::SetUp();
    }
    void TearDown() override {
        if (saved_asan_.has_value())
            setenv("ASAN_OPTIONS", saved_asan_->c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    // The server's resident memory in kB.
    long rss_kb() const {
        std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }
    // A WebSocket link to the server from the loopback address source; logged in as the
    // administrator first with a password.
    int link(const std::string &source, const std::string &password) const {
        const int fd = test::tcp_client_from(source.c_str(), port_);
        if (fd < 0 || !test::ws_upgrade(fd)) return -1;
        if (password.empty()) return fd;
        const std::string call = test::ws_masked_frame(log_in(1, password));
        std::string got;
        char c;
        if (write(fd, call.data(), call.size()) == ssize_t(call.size()))
            while (got.find("\"result\"") == std::string::npos &&
                   got.find("\"error\"") == std::string::npos && ::read(fd, &c, 1) == 1)
                got += c;
        if (got.find("\"result\"") == std::string::npos) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Calls of a method nobody has, sent on fd as fast as the socket takes them until 4 MB are
    // out or the server closed the link; the server's log is read meanwhile, so that it never
    // fills the pipe. Then the link is closed, with calls still unanswered.
    void flood(int fd) const {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::string chunk;
        for (int i = 0; chunk.size() < (1u << 20); i++)
            chunk += test::ws_masked_frame(R"({"jsonrpc":"2.0","id":"a)" + std::to_string(i) +
                                           R"(","method":"nosuch"})");
        size_t sent = 0, at = 0;
        for (const test::Deadline deadline; sent < (4u << 20) && !deadline.passed();) {
            const ssize_t n = send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                at = (at + size_t(n)) % chunk.size();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // closed by the server
            child_->finished();
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 10);
        }
        close(fd);
    }

    std::optional<std::string> saved_asan_;
};

TEST_F(FloodedLinks, TwentyLinksThatFloodAndCloseGiveTheirMemoryBack) {
    struct Case {
        const char *name;
        const char *settings;
        bool log_in;
    };
    const Case cases[] = {
        {"without a log-in, the flood guard off", "ddos_enabled=0\n", false},
        {"logged in, the flood guard at its defaults", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        extra_config_ = c.settings;
        lay_out();
        test::Child *server = start_listening();
        ASSERT_TRUE(server->wait_for("] start\r\n")) << server->output();
        const std::string password = c.log_in ? first_password(server->output()) : "";
        const long start_kb = rss_kb();
        ASSERT_GT(start_kb, 0);
        for (int i = 0; i < 20; i++) {
            // An address of its own, which the guard's limits of the ones before leave alone.
            const int fd = link("127.0.0." + std::to_string(10 + i), password);
            ASSERT_GE(fd, 0) << "link " << i << "\n" << server->output();
            flood(fd);
        }
        // What the closed links held goes at the server's next passes.
        long now_kb = rss_kb();
        for (const test::Deadline deadline; now_kb - start_kb > 10 * 1024 && !deadline.passed();
             now_kb = rss_kb()) {
            server->finished();
            usleep(20000);
        }
        EXPECT_LE(now_kb - start_kb, 10 * 1024) << "from " << start_kb << " kB";
        stop();
    }
}

// ---- The console reset of the administrator ----

class ConsoleReset : public ServerProcess {
   protected:
    void SetUp() override {
        ServerProcess::SetUp();
        root_.write_file("services/server/config.cfg", "data_dir=../../data\n");
        fs::create_directories(root_.file("html/index"));
        root_.write_file("html/index/schema.js", usertest::kSchema);
        root_.write_file("services/server/lang.json",
                         "{\"en\":{\"resetpassword\":\"Reset?\",\"savepass_cancel\":\"Cancelled\","
                         "\"savepass\":\"Saved\",\"login\":\"Login: \",\"password\":\"Password: \","
                         "\"continue\":\"Press Enter\"}}");
        fs::create_directories(root_.file("data/users/admin.user"));
    }
    // Runs "server" with the arguments, feeding it input; its exit status and output.
    std::pair<int, std::string> reset(const std::vector<std::string> &args,
                                      const std::string &input = "") {
        test::WorkingDir wd(exe_dir());
        std::vector<std::string> argv{"./server"};
        argv.insert(argv.end(), args.begin(), args.end());
        test::Child c(argv);
        c.write_input(input);
        const int status = c.wait();
        return {status, c.output()};
    }
    std::string admin_doc() const { return root_.read_file("data/users/admin.user/@prop.json"); }
    // The printed password, checked against the stored hash.
    static std::string printed_password(const std::string &out) {
        const size_t at = out.find("Password: ");
        if (at == std::string::npos) return "";
        return out.substr(at + 10, out.find('\n', at) - at - 10);
    }
    bool works(const std::string &password) const {
        const std::string doc = admin_doc();
        json_token *t = json_safe(doc.c_str(), int32_t(doc.size()));
        char hash[USER_TOKEN_SIZE] = "";
        user_passhash(hash, json_str(t, "passsalt"), password.c_str());
        const bool ok = str_equal(hash, json_str(t, "passhash")) != 0 && json_bool(t, "admin") &&
                        !json_bool(t, "changepass");
        json_free(t);
        return ok;
    }
};

TEST_F(ConsoleReset, CreatesTheMissingAdministratorWithoutAQuestion) {
    fs::remove(root_.file("data/users/admin.user"));
    const auto [status, out] = reset({"-p", "-y"}, "\n");
    EXPECT_EQ(0, status) << out;
    const std::string password = printed_password(out);
    ASSERT_EQ(12u, password.size()) << out;
    EXPECT_TRUE(works(password)) << admin_doc();
    EXPECT_NE(std::string::npos, out.find("Saved\n\n- - -")) << out;
    EXPECT_NE(std::string::npos, out.find("Login: admin\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("Reset?")) << out;
}

// "-y" is for a script or a shell without a terminal: it neither asks nor waits for Enter, while
// the asking reset still waits after printing the password.
TEST_F(ConsoleReset, UnattendedResetWaitsForNoEnter) {
    test::WorkingDir wd(exe_dir());
    test::Child unattended({"./server", "-p", "-y"});
    for (const test::Deadline deadline; !unattended.finished() && !deadline.passed();) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 50);
    }
    ASSERT_TRUE(unattended.finished()) << "waits for input: " << unattended.output();
    EXPECT_EQ(0, unattended.status());
    EXPECT_EQ(12u, printed_password(unattended.output()).size()) << unattended.output();
    EXPECT_EQ(std::string::npos, unattended.output().find("Press Enter")) << unattended.output();

    test::Child asked({"./server", "-p"});
    asked.write_input("y\n");
    ASSERT_TRUE(asked.wait_for("Press Enter ")) << asked.output();
    EXPECT_FALSE(asked.finished()) << asked.output();
    EXPECT_EQ(0, asked.wait());
}

TEST_F(ConsoleReset, RewritesTheExistingAdministratorAndClosesItsSessions) {
    root_.write_file("data/users/admin.user/@prop.json",
                     "{\"passhash\":\"00\",\"passsalt\":\"" + std::string(64, '5') +
                         "\",\"name\":\"Root\",\"blocked\":true,\"changepass\":true}");
    fs::create_directories(root_.file("data/users/admin.user/sessions"));
    root_.write_file("data/users/admin.user/sessions/" + std::string(64, 'a') + ".session", "{}");
    // "--password" asks as "-p" does; "y" answers.
    const auto [status, out] = reset({"--password"}, "y\n\n");
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("Reset? [y/N]: ")) << out;
    const std::string password = printed_password(out);
    ASSERT_EQ(12u, password.size()) << out;
    EXPECT_TRUE(works(password)) << admin_doc();
    const std::string doc = admin_doc();
    EXPECT_NE(std::string::npos, doc.find("\"passsalt\":\"" + std::string(64, '5')));
    EXPECT_NE(std::string::npos, doc.find("\"name\":\"Root\""));
    EXPECT_EQ(std::string::npos, doc.find("blocked"));
    EXPECT_TRUE(fs::is_empty(root_.file("data/users/admin.user/sessions")));
}

// The demo's translations make the console speak in sentences, each text before its value.
TEST_F(ConsoleReset, SpeaksTheDemoTexts) {
    fs::copy_file(std::string(DEMO_DIR) + "/services/server/lang.json", here("lang.json"),
                  fs::copy_options::overwrite_existing);
    root_.write_file("services/server/config.cfg", "data_dir=../../data\nlanguage=en\n");
    test::JsonDoc texts(read("lang.json"));
    const auto text = [&](const std::string &key) {
        return std::string(str_val(json_str(texts.root(), ("en/" + key).c_str())));
    };
    const struct {
        std::vector<std::string> args;
        const char *input;
        std::vector<std::string> shown;  // text + what follows it
    } cases[] = {
        {{"-p", "-y"}, "", {text("savepass") + "\n", text("login") + "admin\n", text("password")}},
        {{"-p"}, "y\n\n", {text("password"), "\n" + text("continue") + " "}},
        {{"-p"}, "n\n", {text("resetpassword") + " [y/N]: ", text("savepass_cancel") + "\n"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.args.size());
        const auto [status, out] = reset(k.args, k.input);
        EXPECT_EQ(0, status) << out;
        for (const auto &shown : k.shown) {
            EXPECT_NE(std::string::npos, out.find(shown)) << shown << "\n" << out;
        }
    }
    // Every text is a translation, not its key.
    for (const char *key :
         {"savepass", "login", "password", "continue", "resetpassword", "savepass_cancel"}) {
        const std::string t = text(key);
        EXPECT_TRUE(!t.empty() && t != key) << key;
    }
}

TEST_F(ConsoleReset, AnAnswerOtherThanYesChangesNothing) {
    const std::string doc = "{\"passhash\":\"00\",\"admin\":true}";
    root_.write_file("data/users/admin.user/@prop.json", doc);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-p"}, std::vector<std::string>{"-p", "-x"}}) {
        const auto [status, out] = reset(args, "n\n");
        EXPECT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find("Cancelled\n")) << out;
        EXPECT_EQ(doc, admin_doc());
    }
}

TEST_F(ConsoleReset, AFailedWriteKeepsTheOldAdministrator) {
    const std::string doc =
        "{\"passhash\":\"00\",\"admin\":true,\"name\":\"" + std::string(100, 'n') + "\"}";
    root_.write_file("data/users/admin.user/@prop.json", doc);
    // A first run leaves the evaluated schema behind, so the failing one writes nothing else.
    EXPECT_EQ(0, reset({"-p"}, "n\n").first);
    test::FileSizeLimit limit(16);
    const auto [status, out] = reset({"-p", "-y"}, "\n");
    EXPECT_EQ(1, status) << out;
    EXPECT_NE(std::string::npos, out.find("\nERROR: ")) << out;
    EXPECT_EQ(std::string::npos, out.find("Password: ")) << out;
    EXPECT_EQ(doc, admin_doc());
}

// A reset beside a running server would take that server's staged trees for leftovers: it refuses
// while a server holds the data directory and changes nothing; a second server from another
// installation does not start on the same data either. Once the server stops the reset works.
TEST_F(ConsoleReset, RefusesWhileAServerRunsOnTheData) {
    root_.write_file("services/server/services.json", services_json(kSiblings));
    root_.write_file(
        "services/server/config.cfg",
        "data_dir=../../data\nport_http=0\nport_https=0\nlogger_enabled=1\nlogger_write=0\n");
    test::Child *c = start();
    ASSERT_TRUE(c->wait_for("] start\r\n")) << c->output();
    const std::string doc = admin_doc();
    const std::string staged = "data/.staging/copy-in-flight/a.node/@prop.json";
    fs::create_directories(fs::path(root_.file(staged)).parent_path());
    root_.write_file(staged, "{}");

    const auto [status, out] = reset({"-p", "-y"});
    EXPECT_EQ(1, status) << out;
    EXPECT_NE(std::string::npos, out.find("ERROR: a server is running on the data directory "))
        << out;
    EXPECT_EQ(std::string::npos, out.find("Password: ")) << out;
    EXPECT_EQ(doc, admin_doc());
    EXPECT_TRUE(fs::exists(root_.file(staged)));

    fs::create_directories(root_.file("services/other"));
    fs::copy_file(SERVER_EXE, root_.file("services/other/server"));
    root_.write_file("services/other/services.json", services_json(kSiblings));
    root_.write_file("services/other/config.cfg",
                     "data_dir=" + root_.file("data") + "\nport_http=0\nport_https=0\n");
    {
        test::WorkingDir wd(root_.file("services/other"));
        test::Child second({"./server"});
        EXPECT_EQ(1, second.wait()) << second.output();
        EXPECT_NE(std::string::npos, second.output().find("is in use by another process"))
            << second.output();
    }
    EXPECT_TRUE(c->running());
    EXPECT_TRUE(fs::exists(root_.file(staged)));

    stop();
    const auto [after, out_after] = reset({"-p", "-y"});
    EXPECT_EQ(0, after) << out_after;
    EXPECT_TRUE(works(printed_password(out_after))) << admin_doc();
}

TEST_F(ConsoleReset, StopsWithAMessageWithoutADataDirectory) {
    root_.write_file("services/server/config.cfg", "language=en\n");
    const auto [status, out] = reset({"-p", "-y"});
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, out.find("data_dir")) << out;
    EXPECT_FALSE(fs::exists(root_.file("data/users/admin.user/@prop.json")));
}

}  // namespace
