// The executable killed outright (SIGKILL) in the middle of a stream of writes, then started
// again on the same installation, again and again at different points of the stream: every
// account, remembered session, project, object, document and setting must be as it was before
// or after the write that was cut, never half of it, and each start after a kill is journalled
// as one after a crash. The demo's plant (demo/plant.py) stands in for the core and db siblings
// and keeps the journal in a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "browser.h"
#include "child.h"
#include "deadline.h"
#include "fdb.h"
#include "installation.h"
#include "json.h"
#include "json_doc.h"
#include "jstr.h"
#include "sibling.h"
#include "str.h"

namespace fs = std::filesystem;

namespace {

constexpr char kAdmin[] = "root";
constexpr char kAdminPassword[] = "r00t-Pass";
constexpr char kNode[] = "/projects/demo.project/nodes/w.node";
constexpr char kProject[] = "/projects/demo.project";
// The "async" event's result of a restore of the demo project that went in.
constexpr char kRestored[] =
    R"("result":[{"import":"demo.project","path":"/projects/demo.project"}])";

// What a file holds, in the terms its facts are written in: "-" when it is missing, "!" when it
// does not parse.
using Reader = std::function<std::string(const std::string &text)>;

std::string account_state(const std::string &text) {
    test::JsonDoc j(text);
    if (json_str(j.root(), "passhash") == nullptr) return "!";
    return std::string("info=") + str_val(json_str(j.root(), "info"));
}
std::string member_n(const std::string &text) {
    test::JsonDoc j(text);
    return j.root() == nullptr ? "!" : "n=" + std::to_string(json_int(j.root(), "n"));
}
std::string member_rev(const std::string &text) {
    test::JsonDoc j(text);
    return j.root() == nullptr || json_int(j.root(), "id") != 1
               ? "!"
               : "rev=" + std::to_string(json_int(j.root(), "rev"));
}
std::string as_is(const std::string &text) {
    return text;
}
std::string parses(const std::string &text) {
    return test::JsonDoc(text).root() == nullptr ? "!" : "ok";
}
// The value of "round" in the settings file, with the line beside it that no write touches.
std::string round_line(const std::string &text) {
    if (text.find("keep=1\n") == std::string::npos) return "!";
    const size_t at = text.find("\nround=");
    if (at == std::string::npos) return "!";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

struct Fact {
    Reader reader;
    std::vector<std::string> states;  // what it may be now
};

class Restart : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(inst_.ready());
        inst_.services({"core", "db"});
        inst_.add_user(kAdmin, kAdminPassword, true);
        inst_.write("services/trends/config.cfg", "keep=1\nround=0\n");
        ASSERT_TRUE(inst_.start_plant()) << inst_.plant()->output();
        fact("services/trends/config.cfg", round_line, "round=0");
        fact("data/projects/demo.project/@prop.json", member_rev, "rev=0");
    }
    void TearDown() override { inst_.stop(); }
    void fact(const std::string &file, Reader reader, const std::string &state) {
        facts_[file] = {std::move(reader), {state}};
    }
    std::string state_of(const std::string &file) const {
        const std::string path = inst_.path(file);
        if (!fs::exists(path)) return "-";
        return facts_.at(file).reader(inst_.read(file));
    }

    // A logged-in administrator's connection.
    std::unique_ptr<test::Browser> admin() {
        auto api = std::make_unique<test::Browser>(inst_.port());
        if (api->log_in(kAdmin, kAdminPassword).empty()) return nullptr;
        return api;
    }

    // admin() subscribed to the "async" events of jobs; null when either failed.
    std::unique_ptr<test::Browser> jobs_admin() {
        auto api = admin();
        if (api == nullptr ||
            api->call("subscribe", R"({"event":"async","id":"jobs"})").find("\"result\"") ==
                std::string::npos)
            return nullptr;
        return api;
    }

    // Cuts a job asked for at sent by a kill, then starts the server again: rounds up to spread
    // after a spread fraction of the span a whole job took, later rounds once its "async" event
    // came, which gives the span. *answer is the job's "async" event when the killed server sent
    // one (the job was answered), else empty.
    void cut_job(test::Browser *api, int round, int spread,
                 std::chrono::steady_clock::time_point sent, std::chrono::microseconds *span,
                 std::optional<std::string> *answer) {
        const std::vector<std::string> ended = {"\"event\":\"async\"", "\"id\":\"jobs\""};
        if (round >= spread + 1) {
            *answer = api->await(ended);
            ASSERT_TRUE(answer->has_value());
            *span = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - sent);
        } else {
            usleep(useconds_t(span->count() * round / spread));
        }
        EXPECT_EQ(128, inst_.kill_now());
        // What the killed server sent before it died is still to be read; then its end.
        if (!answer->has_value()) *answer = api->await(ended);
        ASSERT_TRUE(inst_.start()) << inst_.server()->output();
    }

    // The exec service played by a stand-in that outlives every start of the server; false when
    // it did not start.
    bool with_exec() {
        inst_.services({"core", "db", "exec"});
        exec_.emplace(
            std::vector<std::string>{"--listen", inst_.socket("exec"), "--service", "exec"});
        return exec_->ready();
    }
    // The demo project with the nodes k1 to k<nodes> more, the server started on it (with_exec()
    // first) and a backup of the project made through *api (a jobs_admin()): the backup's
    // name, "" after a failure.
    std::string backed_up_demo(int nodes, std::unique_ptr<test::Browser> *api) {
        for (int i = 1; i <= nodes; i++)
            inst_.write(
                "data/projects/demo.project/nodes/k" + std::to_string(i) + ".node/@prop.json",
                "{\"id\":" + std::to_string(100 + i) + "}");
        EXPECT_TRUE(inst_.start()) << inst_.server()->output();
        *api = jobs_admin();
        if (*api == nullptr ||
            (*api)->call("backup_create", R"({"project":"demo"})").find("\"result\":true") ==
                std::string::npos ||
            !(*api)->await({"\"event\":\"async\"", "\"id\":\"jobs\""}).has_value())
            return "";
        const std::string list = (*api)->call("backup_list", R"({"project":"demo"})");
        const std::string backup = str_val(json_str(test::JsonDoc(list).root(), "result/0/name"));
        EXPECT_EQ(0u, backup.find("demo-20")) << list;
        return backup;
    }
    // The demo project as it differs from its backup: "rev" 1, node k1 gone.
    void change_demo(test::Browser *api) {
        ASSERT_NE(std::string::npos,
                  api->call("fdb_save",
                            std::string(R"({"path":")") + kProject +
                                R"(","@prop.json":{"format":"json","data":{"id":1,"rev":1}}})")
                      .find("\"result\""));
        if (fs::exists(inst_.path("data/projects/demo.project/nodes/k1.node"))) {
            ASSERT_NE(std::string::npos,
                      api->call("fdb_delete", R"({"path":"/projects/demo.project/nodes/k1.node"})")
                          .find("\"result\""));
        }
    }
    // The names of the projects folder.
    std::vector<std::string> projects() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(inst_.path("data/projects")))
            out.push_back(e.path().filename());
        return out;
    }

    // Every "id" of the "@prop.json" documents below a folder of the installation comes once.
    void ids_once(const std::string &folder) const {
        std::map<std::string, int> seen;
        for (const auto &e : fs::recursive_directory_iterator(inst_.path(folder))) {
            if (e.path().filename() != "@prop.json") continue;
            test::JsonDoc j(inst_.read(fs::relative(e.path(), inst_.path("")).string()));
            seen[std::to_string(json_int(j.root(), "id"))]++;
        }
        for (const auto &[id, count] : seen) EXPECT_EQ(1, count) << id;
    }

    // The journal's records of starts after a crash: 1001 with the error 5028.
    int crash_starts() const {
        int n = 0;
        std::istringstream lines(inst_.read(test::Installation::kJournal));
        for (std::string line; std::getline(lines, line);) {
            test::JsonDoc j(line);
            if (json_int(j.root(), "event") == 1001 && json_int(j.root(), "error") == 5028) n++;
        }
        return n;
    }

    // Every JSON document and session record of the accounts and projects parses, but for a
    // session record cut in its making: the log-in that made it was never answered, so no one
    // holds its token, and the start's first presence pass removes it as a stale session.
    void every_record_parses() const {
        std::vector<fs::path> unfinished;
        for (const char *dir : {"data/users", "data/projects"})
            for (const auto &e : fs::recursive_directory_iterator(inst_.path(dir))) {
                const std::string name = e.path().filename().string();
                if (!e.is_regular_file() ||
                    !(name.ends_with(".json") || name.ends_with(".session")))
                    continue;
                std::ifstream in(e.path(), std::ios::binary);
                const std::string text((std::istreambuf_iterator<char>(in)), {});
                if (parses(text) == "ok") continue;
                if (name.ends_with(".session"))
                    unfinished.push_back(e.path());
                else
                    ADD_FAILURE() << e.path() << " does not parse: " << text;
            }
        for (const fs::path &path : unfinished) {
            for (const test::Deadline wait; fs::exists(path) && !wait.passed();) usleep(20000);
            EXPECT_FALSE(fs::exists(path)) << path << " stays unfinished";
        }
    }

    test::Installation inst_{SERVER_EXE, DEMO_DIR};
    std::map<std::string, Fact> facts_;
    std::optional<test::Sibling> exec_;
};

// One write of the stream: its call, and the file it changes from one state to another.
struct Write {
    std::string method, params;
    std::string file;  // empty: a log-in that remembers its session, whose file the answer names
    Reader reader;
    std::string after;
};

std::vector<Write> writes_of(int i) {
    const std::string n = std::to_string(i);
    const std::string login = "u" + n;
    const std::string account = "data/users/" + login + ".user/@prop.json";
    const std::string doc = R"({"n":)" + n + "}";
    jstr w{};
    jstr_cat_base64(&w, doc.data(), int64_t(doc.size()));
    const std::string b64(w.buf, w.len);
    jstr_free(&w);
    return {
        {"user_create", R"({"login":")" + login + R"(","password":"pw-)" + n + R"(-secret"})",
         account, account_state, "info="},
        {"user_save",
         R"({"cur_login":")" + login + R"(","new_login":")" + login + R"(","info":"changed )" + n +
             "\"}",
         account, account_state, "info=changed " + n},
        {"user_login",
         R"({"login":")" + login + R"(","password":"pw-)" + n + R"(-secret","remember":1})", "",
         nullptr, ""},
        {"fdb_save",
         std::string(R"({"path":")") + kNode + R"(","@prop.json":{"format":"json","data":)" + doc +
             "}}",
         "data/projects/demo.project/nodes/w.node/@prop.json", member_n, "n=" + n},
        {"fdb_save_doc",
         std::string(R"({"path":")") + kNode + R"(","file":"@n.json","format":"base64","data":")" +
             b64 + "\"}",
         "data/projects/demo.project/nodes/w.node/@n.json", as_is, doc},
        {"fdb_save",
         std::string(R"({"path":")") + kProject +
             R"(","@prop.json":{"format":"json","data":{"id":1,"rev":)" + n + "}}}",
         "data/projects/demo.project/@prop.json", member_rev, "rev=" + n},
        {"system_set_config", R"({"config":{"trends":{"round":")" + n + "\"}}}",
         "services/trends/config.cfg", round_line, "round=" + n},
    };
}

TEST_F(Restart, AKilledServerComesBackWithEveryWriteWholeOrNotDone) {
    ASSERT_TRUE(inst_.start()) << inst_.server()->output();
    {
        auto api = admin();
        ASSERT_NE(nullptr, api);
        ASSERT_NE(std::string::npos,
                  api->call("fdb_create", std::string(R"({"path":")") + kNode + "\"}")
                      .find("\"result\""));
    }
    // The remembered sessions whose log-in was answered: login, token.
    std::vector<std::pair<std::string, std::string>> sessions;
    int step = 0, kills = 0;
    std::string cut;  // the write each kill landed in
    for (int round = 0; kills < 8; round++) {
        auto api = admin();
        ASSERT_NE(nullptr, api) << inst_.server()->output();
        // Rounds cut the stream after different spans, so the kill lands in different writes
        // and at different points of each.
        const test::Deadline kill_at(std::chrono::milliseconds(30 + (round * 97) % 400));
        bool killed = false;
        while (!killed) {
            step++;
            for (const Write &w : writes_of(step)) {
                // A file no fact is known of yet is read before its write: its state then.
                std::string before = "-";
                if (!w.file.empty() && !facts_.count(w.file) && fs::exists(inst_.path(w.file)))
                    before = w.reader(inst_.read(w.file));
                ASSERT_TRUE(api->send(w.method, w.params)) << w.method;
                std::optional<std::string> got;
                if (!kill_at.passed()) got = api->answer(kill_at);
                if (!got.has_value()) {
                    // Cut in flight: the file may be as before or as after.
                    EXPECT_EQ(128, inst_.kill_now());
                    killed = true;
                    kills++;
                    cut += " " + w.method;
                    if (!w.file.empty() && !facts_.count(w.file)) fact(w.file, w.reader, before);
                    if (!w.file.empty()) facts_[w.file].states.push_back(w.after);
                    break;
                }
                ASSERT_EQ(std::string::npos, got->find("\"error\"")) << w.method << ": " << *got;
                if (w.file.empty()) {
                    test::JsonDoc j(*got);
                    const std::string login = "u" + std::to_string(step);
                    const std::string token = str_val(json_str(j.root(), "result"));
                    ASSERT_EQ(64u, token.size()) << *got;
                    sessions.emplace_back(login, token);
                    fact("data/users/" + login + ".user/sessions/" + token + ".session", parses,
                         "ok");
                } else {
                    fact(w.file, w.reader, w.after);
                }
            }
        }

        ASSERT_TRUE(inst_.start()) << inst_.server()->output();
        for (auto &[file, f] : facts_) {
            const std::string now = state_of(file);
            EXPECT_NE(f.states.end(), std::find(f.states.begin(), f.states.end(), now))
                << file << " is " << now << " after kill " << kills << "; cut:" << cut;
            f.states = {now};
        }
        every_record_parses();
        // Every remembered session opens a new connection to its account.
        for (const auto &[login, token] : sessions) {
            test::Browser browser(inst_.port());
            ASSERT_TRUE(browser.ok());
            EXPECT_NE(
                std::string::npos,
                browser
                    .call("user_tokin", R"({"login":")" + login + R"(","token":")" + token + "\"}")
                    .find("\"result\":true"))
                << login;
        }
        // The start after each kill is journalled as one after a crash, once the db link is up.
        for (const test::Deadline wait; crash_starts() < kills && !wait.passed();) usleep(20000);
        EXPECT_EQ(kills, crash_starts()) << inst_.read(test::Installation::kJournal);
        if (HasFailure()) break;
    }
    EXPECT_EQ(0, inst_.stop()) << inst_.server()->output();
}

// Browsers of several accounts logging in and entering at once, the executable killed at
// different points of the storm: every account stays whole and logs in again, no document is left
// torn, and a session whose log-in was answered either enters again or is gone (the presence and
// the sessions of the last moments may be lost; its browser then logs in anew).
TEST_F(Restart, AKillDuringALogInStormLeavesEveryAccountWhole) {
    constexpr int kAccounts = 4, kBrowsers = 24;
    const auto login_of = [](int k) { return "s" + std::to_string(k % kAccounts); };
    const auto password_of = [](const std::string &login) { return login + "-Secret"; };
    for (int a = 0; a < kAccounts; a++) {
        const std::string login = login_of(a);
        inst_.add_user(login, password_of(login), false);
        fact("data/users/" + login + ".user/@prop.json", account_state, "info=");
    }
    std::vector<std::pair<std::string, std::string>> sessions;  // answered: login, token
    int kills = 0;
    for (int round = 0; kills < 5; round++) {
        ASSERT_TRUE(inst_.start()) << inst_.server()->output();
        const test::Deadline kill_at(std::chrono::milliseconds(100 + (round * 211) % 700));
        std::vector<std::unique_ptr<test::Browser>> browsers;
        for (int k = 0; k < kBrowsers; k++)
            browsers.push_back(std::make_unique<test::Browser>(inst_.port()));
        // Waves of log-ins, then of entries with the tokens answered, until the kill cuts one.
        for (bool killed = false; !killed;) {
            for (int k = 0; k < kBrowsers; k++) {
                const std::string login = login_of(k);
                ASSERT_TRUE(browsers[k]->send(
                    "user_login",
                    R"({"login":")" + login + R"(","password":")" + password_of(login) + "\"}"));
            }
            std::vector<std::string> tokens(kBrowsers);
            for (int k = 0; k < kBrowsers && !killed; k++) {
                const std::optional<std::string> got = browsers[k]->answer(kill_at);
                if (!got.has_value()) {
                    killed = true;
                    break;
                }
                test::JsonDoc j(*got);
                tokens[k] = str_val(json_str(j.root(), "result"));
                ASSERT_EQ(64u, tokens[k].size()) << *got;
                sessions.emplace_back(login_of(k), tokens[k]);
                ASSERT_TRUE(browsers[k]->send(
                    "user_tokin",
                    R"({"login":")" + login_of(k) + R"(","token":")" + tokens[k] + "\"}"));
            }
            for (int k = 0; k < kBrowsers && !killed; k++) {
                const std::optional<std::string> got = browsers[k]->answer(kill_at);
                if (!got.has_value())
                    killed = true;
                else
                    ASSERT_NE(std::string::npos, got->find("\"result\":true")) << *got;
            }
        }
        EXPECT_EQ(128, inst_.kill_now());
        kills++;
        browsers.clear();

        ASSERT_TRUE(inst_.start()) << inst_.server()->output();
        for (auto &[file, f] : facts_) {
            const std::string now = state_of(file);
            EXPECT_NE(f.states.end(), std::find(f.states.begin(), f.states.end(), now))
                << file << " is " << now << " after kill " << kills;
        }
        every_record_parses();
        for (int a = 0; a < kAccounts; a++) {
            test::Browser again(inst_.port());
            EXPECT_FALSE(again.log_in(login_of(a), password_of(login_of(a))).empty()) << a;
        }
        int kept = 0;
        for (const auto &[login, token] : sessions) {
            test::Browser browser(inst_.port());
            const std::string got = browser.call(
                "user_tokin", R"({"login":")" + login + R"(","token":")" + token + "\"}");
            if (got.find("\"result\":true") != std::string::npos)
                kept++;
            else
                EXPECT_NE(std::string::npos, got.find("5008")) << login << ": " << got;
        }
        std::printf("kill %d: %d of %zu answered sessions kept\n", kills, kept, sessions.size());
        sessions.clear();
        EXPECT_EQ(0, inst_.stop()) << inst_.server()->output();
        if (HasFailure()) break;
    }
}

// A restore cut by a kill anywhere in its course leaves exactly one project, as it was or as
// the backup holds it, never a second project beside it nor a staged copy after the start.
TEST_F(Restart, AKilledRestoreLeavesOneProjectBeforeOrAfter) {
    ASSERT_TRUE(with_exec());
    // Enough nodes that the restore's file work takes a while.
    constexpr int kNodes = 400;
    std::unique_ptr<test::Browser> api;
    const std::string backup = backed_up_demo(kNodes, &api);
    ASSERT_FALSE(backup.empty());

    const std::string k1 = "data/projects/demo.project/nodes/k1.node";
    // Rounds 0-5 cut the job at spread points of the span a whole one took (round 6 measures
    // it): in the unpack, in the restore or after it; round 7 once it is done.
    constexpr int kRounds = 8, kSpread = 5;
    std::chrono::microseconds span{0};
    int before = 0, after = 0;
    for (int n = 0; n < kRounds; n++) {
        const int round = (n + kRounds - 2) % kRounds;
        SCOPED_TRACE(round);
        change_demo(api.get());
        if (HasFatalFailure()) break;
        const std::string restored = api->call("backup_restore", R"({"backup":")" + backup + "\"}");
        ASSERT_NE(std::string::npos, restored.find("\"result\":true"))
            << restored << inst_.output_tail();
        std::optional<std::string> answer;
        cut_job(api.get(), round, kSpread, std::chrono::steady_clock::now(), &span, &answer);
        if (HasFatalFailure()) break;
        // Every restore answered is the project restored, and the tree says so.
        if (answer.has_value()) {
            EXPECT_NE(std::string::npos, answer->find(kRestored)) << *answer;
            EXPECT_EQ("rev=0", member_rev(inst_.read("data/projects/demo.project/@prop.json")));
        }

        EXPECT_EQ(std::vector<std::string>{"demo.project"}, projects());
        const std::string rev = member_rev(inst_.read("data/projects/demo.project/@prop.json"));
        if (rev == "rev=1") {
            before++;
            EXPECT_FALSE(fs::exists(inst_.path(k1)));
        } else {
            after++;
            EXPECT_EQ("rev=0", rev);
            EXPECT_TRUE(fs::exists(inst_.path(k1)));
        }
        const auto nodes =
            std::distance(fs::directory_iterator(inst_.path("data/projects/demo.project/nodes")),
                          fs::directory_iterator());
        EXPECT_EQ(kNodes + 2 - (rev == "rev=1" ? 1 : 0), nodes);
        every_record_parses();
        api = jobs_admin();
        ASSERT_NE(nullptr, api) << inst_.server()->output();
        if (HasFailure()) break;
    }
    EXPECT_GT(before, 0);
    EXPECT_GE(after, 2);
    EXPECT_EQ(0, inst_.stop()) << inst_.server()->output();
}

// The exec service outlives the server and finishes a killed server's job: the restore asked
// first after the start, whose job number is the killed one's, is not ended by that job's end.
// The old end arrives before the new job's script has run, and changes nothing; the new job's
// own end then restores the project whole, and its answer says so.
TEST_F(Restart, TheEndOfAKilledServersJobIsNoEndOfTheNextOnes) {
    ASSERT_TRUE(with_exec());
    constexpr int kNodes = 400;
    std::unique_ptr<test::Browser> api;
    const std::string backup = backed_up_demo(kNodes, &api);
    ASSERT_FALSE(backup.empty());
    change_demo(api.get());
    ASSERT_FALSE(HasFatalFailure());
    // The restore is the first job of its run, as the one after the kill will be.
    EXPECT_EQ(0, inst_.stop()) << inst_.server()->output();
    ASSERT_TRUE(inst_.start()) << inst_.server()->output();
    api = jobs_admin();
    ASSERT_NE(nullptr, api);
    test::SiblingLink cue(inst_.socket("exec"));
    ASSERT_EQ("0", cue.call("async_hold", R"({"hold":true})"));
    const std::string asked = R"({"backup":")" + backup + "\"}";
    ASSERT_NE(std::string::npos, api->call("backup_restore", asked).find("\"result\":true"));
    // Its script has unpacked; the end waits in the exec service while the server is killed.
    std::string held;
    for (const test::Deadline wait;
         (held = cue.call("async_hold", R"({"hold":true})")) != "1" && !wait.passed();)
        usleep(20000);
    ASSERT_EQ("1", held);
    EXPECT_EQ(128, inst_.kill_now());
    ASSERT_TRUE(inst_.start()) << inst_.server()->output();

    api = jobs_admin();
    ASSERT_NE(nullptr, api) << inst_.server()->output();
    ASSERT_EQ("1", cue.call("async_hold", R"({"hold":true,"jobs":true})"));
    ASSERT_NE(std::string::npos, api->call("backup_restore", asked).find("\"result\":true"));
    EXPECT_EQ("1", cue.call("async_hold", R"({"hold":false,"jobs":true})"));
    EXPECT_EQ("0", cue.call("async_hold", R"({"hold":false})"));
    const std::optional<std::string> answer =
        api->await({"\"event\":\"async\"", "\"id\":\"jobs\""});
    ASSERT_TRUE(answer.has_value()) << inst_.output_tail();
    EXPECT_NE(std::string::npos, answer->find(kRestored)) << *answer;
    EXPECT_EQ(std::string::npos, answer->find("\"error\"")) << *answer;
    // The project is the backup's, whole.
    EXPECT_EQ("rev=0", member_rev(inst_.read("data/projects/demo.project/@prop.json")));
    EXPECT_TRUE(fs::exists(inst_.path("data/projects/demo.project/nodes/k1.node")));
    EXPECT_EQ(kNodes + 2,
              std::distance(fs::directory_iterator(inst_.path("data/projects/demo.project/nodes")),
                            fs::directory_iterator()));
    EXPECT_EQ(std::vector<std::string>{"demo.project"}, projects());
    every_record_parses();
    EXPECT_EQ(0, inst_.stop()) << inst_.server()->output();
}

// An import of one entry of many nodes cut by a kill anywhere in its course leaves the entry
// absent or whole with ids of its own, and nothing staged after the start.
TEST_F(Restart, AKilledImportLeavesItsEntryWholeOrAbsent) {
    ASSERT_TRUE(with_exec());
    constexpr int kNodes = 400;
    const std::string nodes = "data/projects/demo.project/nodes";
    for (int i = 1; i <= kNodes; i++)
        inst_.write(nodes + "/plant.node/k" + std::to_string(i) + ".node/@prop.json",
                    "{\"id\":" + std::to_string(100 + i) + "}");
    ASSERT_TRUE(inst_.start()) << inst_.server()->output();
    auto api = jobs_admin();
    ASSERT_NE(nullptr, api);
    ASSERT_NE(std::string::npos,
              api->call("fdb_export", R"({"paths":["/projects/demo.project/nodes/plant.node"]})")
                  .find("\"result\""));
    const std::optional<std::string> done = api->await({"\"event\":\"async\"", "\"id\":\"jobs\""});
    ASSERT_TRUE(done.has_value());
    const size_t at = done->find("/export/");
    ASSERT_NE(std::string::npos, at) << *done;
    const std::string name = done->substr(at + 8, done->find('"', at) - at - 8);
    const std::string bytes = inst_.read("services/server/temp/export/" + name);
    char *b64 = str_base64_encode(bytes.data(), int32_t(bytes.size()));
    const std::string params =
        R"({"file":"plant.tgz","path":"/projects/demo.project/nodes","data":")" +
        std::string(b64 != nullptr ? b64 : "") + "\"}";
    free(b64);

    const std::string copy = nodes + "/plant1.node";
    // The sorted names in a folder of the installation.
    auto names = [&](const std::string &folder) {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(inst_.path(folder)))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> before = names(nodes);
    // Rounds 0-3 cut the job at spread points of the span a whole one took (round 4 measures
    // it): in the unpack, in the import or after it; round 5 once it is done.
    constexpr int kRounds = 6, kSpread = 3;
    std::chrono::microseconds span{0};
    int absent = 0, whole = 0;
    for (int n = 0; n < kRounds; n++) {
        const int round = (n + kRounds - 2) % kRounds;
        SCOPED_TRACE(round);
        if (fs::exists(inst_.path(copy))) {
            ASSERT_NE(
                std::string::npos,
                api->call("fdb_delete", R"({"path":"/projects/demo.project/nodes/plant1.node"})")
                    .find("\"result\""));
        }
        ASSERT_NE(std::string::npos, api->call("fdb_import", params).find("\"result\":true"));
        std::optional<std::string> answer;
        cut_job(api.get(), round, kSpread, std::chrono::steady_clock::now(), &span, &answer);
        if (HasFatalFailure()) break;

        // Every import answered is the entry in, whole: the answer and the tree agree.
        std::vector<std::string> entries = names(nodes);
        if (answer.has_value()) {
            EXPECT_NE(std::string::npos,
                      answer->find(R"("result":[{"import":"plant.node","path":")"
                                   R"(/projects/demo.project/nodes/plant1.node"}])"))
                << *answer;
            EXPECT_NE(before, entries);
        }
        if (entries == before) {
            absent++;
        } else {
            whole++;
            const auto it = std::find(entries.begin(), entries.end(), "plant1.node");
            if (it != entries.end()) entries.erase(it);
            EXPECT_EQ(before, entries);
            EXPECT_EQ(names(nodes + "/plant.node"), names(copy));
        }
        ids_once(nodes);
        api = jobs_admin();
        ASSERT_NE(nullptr, api) << inst_.server()->output();
        if (HasFailure()) break;
    }
    std::printf("import kills: %d left the entry absent, %d whole\n", absent, whole);
    EXPECT_GT(absent, 0);
    EXPECT_GE(whole, 2);
    EXPECT_EQ(0, inst_.stop()) << inst_.server()->output();
}

// A copy goes in over the periodic passes and a deleted folder leaves the disk over them: a kill at
// any point of either leaves the copy whole or absent, no id twice, and nothing of either under
// a hidden name after the start.
TEST_F(Restart, AKilledCopyOrDeleteLeavesTheTreeWholeOrAbsent) {
    constexpr int kNodes = 400;
    const std::string nodes = "data/projects/demo.project/nodes";
    for (int i = 1; i <= kNodes; i++)
        inst_.write(nodes + "/plant.node/k" + std::to_string(i) + ".node/@prop.json",
                    "{\"id\":" + std::to_string(100 + i) + "}");
    ASSERT_TRUE(inst_.start()) << inst_.server()->output();
    // The paths below a folder of the installation, sorted, hidden ones too.
    auto tree = [&](const std::string &folder) {
        std::vector<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(inst_.path(folder)))
            out.push_back(fs::relative(e.path(), inst_.path(folder)).string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> plant = tree(nodes + "/plant.node");
    const std::string copy = nodes + "/copy.node";
    const std::string copy_params =
        R"({"path":"/projects/demo.project/nodes/plant.node","dest":"/projects/demo.project/nodes/copy.node"})";
    const std::string delete_params = R"({"path":"/projects/demo.project/nodes/copy.node"})";
    // The kill points are what the server has done, never a time: the node files a copy has
    // staged, or those a deleted folder still has on the disk, in the entries of the data
    // directory's staging area that were not there before the call (what earlier kills left
    // there goes at the removal thread's own pace). A tree may go while it is walked: what could
    // not be read is not counted.
    const std::string stage = inst_.path("data/" FDB_STAGE_NAME);
    using Names = std::set<std::string>;
    auto entries = [&] {
        Names out;
        std::error_code ec;
        for (fs::directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec))
            out.insert(it->path().filename().string());
        return out;
    };
    auto staged = [&](const Names &before) {
        int n = 0;
        for (const std::string &name : entries()) {
            if (before.count(name) != 0) continue;
            std::error_code ec;
            for (fs::recursive_directory_iterator it(stage + "/" + name, ec), end; !ec && it != end;
                 it.increment(ec))
                if (it->path().filename() == "@prop.json") n++;
        }
        return n;
    };
    auto api = admin();
    ASSERT_NE(nullptr, api);

    // A copy is killed once a quarter, a half and three quarters of its files are staged, then
    // once it is answered; a delete once it is answered (its folder lies aside whole), then once
    // three quarters, a half and a quarter of its files are left. A copy that goes faster than
    // the count is seen is killed after its answer: whole, as it may be. The removal of a deleted
    // folder runs at the lowest priority and starves on a busy machine: its kill then comes after
    // a few seconds, whatever is left, which is a point as good as any.
    constexpr int kSpread = 4;
    int absent = 0, whole = 0;
    for (int n = 0; n < 2 * kSpread; n++) {
        const bool deleting = n >= kSpread;
        const int step = n % kSpread;
        SCOPED_TRACE(std::string(deleting ? "delete " : "copy ") + std::to_string(step));
        if (deleting && !fs::exists(inst_.path(copy))) {
            ASSERT_NE(std::string::npos, api->call("fdb_copy", copy_params).find("\"result\""));
        }
        const Names before = entries();
        ASSERT_TRUE(api->send(deleting ? "fdb_delete" : "fdb_copy",
                              deleting ? delete_params : copy_params));
        bool answered = false;
        const auto answer_or = [&](const std::function<bool()> &done) {
            for (const test::Deadline wait; !answered && !done() && !wait.passed();)
                answered = api->answer(test::Deadline(std::chrono::milliseconds(5))).has_value();
        };
        if (!deleting) {
            const int want = step + 1 < kSpread ? kNodes * (step + 1) / kSpread
                                                : std::numeric_limits<int>::max();
            answer_or([&] { return staged(before) >= want; });
        } else {
            answer_or([] { return false; });
            ASSERT_TRUE(answered);
            const int left = kNodes * (kSpread - step) / kSpread;
            for (const test::Deadline wait(std::chrono::seconds(3));
                 step > 0 && staged(before) > left && !wait.passed();)
                usleep(1000);
        }
        EXPECT_EQ(128, inst_.kill_now());
        ASSERT_TRUE(inst_.start()) << inst_.server()->output();
        const std::vector<std::string> now = tree(nodes);
        for (const std::string &p : now) EXPECT_EQ(std::string::npos, p.find(".replace~")) << p;
        if (fs::exists(inst_.path(copy))) {
            whole++;
            EXPECT_EQ(plant, tree(copy));
        } else {
            absent++;
        }
        ids_once(nodes);
        api = admin();
        ASSERT_NE(nullptr, api) << inst_.server()->output();
        if (HasFailure()) break;
    }
    std::printf("copy and delete kills: %d left the copy absent, %d whole\n", absent, whole);
    EXPECT_GT(absent, 0);
    EXPECT_GT(whole, 0);
    EXPECT_EQ(0, inst_.stop()) << inst_.server()->output();
}

}  // namespace

// ---- Identities across restarts ----

constexpr char kDemoNodes[] = "/projects/demo.project/nodes";
constexpr char kEditorPassword[] = "Ed-pass-1";
constexpr char kViewerPassword[] = "Vw-pass-1";

// The demo with its viewer (of "viewers.group") and an editor (of "editors.group", who edits the
// project and commands its nodes); the plant and the office each deny the viewers the view and the
// editors exec.
class Identities : public Restart {
   protected:
    void SetUp() override {
        Restart::SetUp();
        inst_.add_user("viewer", kViewerPassword, false);
        inst_.add_user("editor", kEditorPassword, false);
        std::string editor = inst_.read("data/users/editor.user/@prop.json");
        editor.insert(editor.size() - 1, R"(,"editor_access":true)");
        inst_.write("data/users/editor.user/@prop.json", editor);
        const std::string project = "data/projects/demo.project";
        inst_.write(project + "/groups/editors.group/@prop.json", R"({"users":["editor"]})");
        inst_.write(project + "/@access.json",
                    R"({"view":{"groups":["viewers.group","editors.group"]},)"
                    R"("edit":{"groups":["editors.group"]},"exec":{"groups":["editors.group"]}})");
        for (const char *node : {"plant", "office"})
            inst_.write(project + "/nodes/" + node + ".node/@access.json",
                        R"({"view":{"mode":"deny","groups":["viewers.group"]},)"
                        R"("exec":{"mode":"deny","groups":["editors.group"]}})");
        ASSERT_TRUE(inst_.start()) << inst_.server()->output();
    }

    // A browser tab logged in as login; the server's output is drained while it waits.
    std::unique_ptr<test::Browser> tab(const std::string &login, const std::string &password) {
        auto page = std::make_unique<test::Browser>(inst_.port(), [this] {
            if (inst_.server() != nullptr) inst_.server()->finished();
        });
        if (page->log_in(login, password).empty()) return nullptr;
        return page;
    }
    void restart() {
        ASSERT_EQ(0, inst_.stop()) << inst_.output_tail();
        ASSERT_TRUE(inst_.start()) << inst_.output_tail();
    }
    // The "id" of an object's stored "@prop.json"; -1 without one.
    int64_t stored_id(const std::string &object) const {
        test::JsonDoc j(inst_.read("data" + object + "/@prop.json"));
        return json_exist(j.root(), "id") ? json_int(j.root(), "id") : -1;
    }

    // The variables go to nobody but administrators: the viewer's "var_list", "var_info" and
    // "var_update" hold none of them, the editor's "var_set" of the first is refused and nothing
    // is journalled as written; an administrator still gets them all.
    void refused(const std::vector<std::string> &names) {
        SCOPED_TRACE(names.front());
        auto viewer = tab("viewer", kViewerPassword), editor = tab("editor", kEditorPassword);
        auto root = admin();
        ASSERT_TRUE(viewer != nullptr && editor != nullptr && root != nullptr);
        std::string list;
        for (const std::string &n : names) list += (list.empty() ? "\"" : ",\"") + n + "\"";
        const std::string watch =
            R"({"event":"var_update","id":"w","options":{"vars":[)" + list + "]}}";
        ASSERT_PRED1(test::answered, viewer->call("subscribe", watch));
        ASSERT_PRED1(test::answered, root->call("subscribe", watch));
        const std::string listed = viewer->call("var_list", "{\"list\":[" + list + "]}");
        ASSERT_PRED1(test::answered, listed);
        for (const std::string &n : names) {
            EXPECT_EQ(std::string::npos, listed.find(n)) << listed;
            EXPECT_NE(std::string::npos,
                      viewer->call("var_info", "{\"var\":\"" + n + "\"}").find("\"error\""));
            EXPECT_PRED1(test::answered, root->call("var_info", "{\"var\":\"" + n + "\"}"));
        }
        const std::string set =
            editor->call("var_set", "{\"var\":\"" + names.front() + "\",\"value\":61}");
        EXPECT_NE(std::string::npos, set.find("\"error\"")) << set;
        // The administrator's subscription, made after the viewer's, carries the values: every
        // push it got, the viewer's got too, before its next answer.
        ASSERT_TRUE(root->await({"\"var_update\"", names.front()}).has_value());
        ASSERT_PRED1(test::answered, viewer->call("var_list", "{\"list\":[]}"));
        for (const std::string &m : viewer->take())
            for (const std::string &n : names) EXPECT_EQ(std::string::npos, m.find(n)) << m;
        for (const test::Deadline settle(std::chrono::milliseconds(300)); !settle.passed();)
            usleep(20000);
        std::istringstream lines(inst_.read(test::Installation::kJournal));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"event\":5001") == std::string::npos) continue;
            if (line.find(names.front()) == std::string::npos) continue;
            EXPECT_EQ(std::string::npos, line.find("\"error\":0")) << line;
        }
    }
};

// The variables stay with the node the build named, known by its id, through restarts without a
// build: a node made at the path of a renamed one, or at the path of a deleted one (the project's
// largest id) after a restart, is another node, and the start logs each row it leaves unbound.
TEST_F(Identities, VariablesStayWithTheNodeTheBuildNamedAcrossRestarts) {
    const std::string office = std::string(kDemoNodes) + "/office.node";
    const std::string plant = std::string(kDemoNodes) + "/plant.node";
    const auto path_param = [](const std::string &path, const std::string &more = "") {
        return "{\"path\":\"" + path + "\"" + more + "}";
    };
    {
        // The office, id 2, the largest: deleted, and once the server has started again, made
        // anew at its path.
        auto root = admin();
        ASSERT_NE(nullptr, root);
        ASSERT_PRED1(test::answered, root->call("fdb_delete", path_param(office)));
    }
    restart();
    {
        auto editor = tab("editor", kEditorPassword);
        ASSERT_NE(nullptr, editor);
        ASSERT_PRED1(test::answered, editor->call("fdb_create", path_param(office)));
    }
    EXPECT_EQ(3, stored_id(office)) << "an id the loaded table names is not given again";
    restart();
    refused({"P1_N2_heating_setpoint", "P1_N2_room_temp"});
    EXPECT_NE(std::string::npos,
              inst_.server()->output().find("node P1_N2 at " + office + ": no such node there"))
        << inst_.output_tail();

    {
        // The plant renamed by the administrator, a node made at its path by the editor.
        auto root = admin();
        auto editor = tab("editor", kEditorPassword);
        ASSERT_TRUE(root != nullptr && editor != nullptr);
        ASSERT_PRED1(
            test::answered,
            root->call("fdb_move", path_param(plant, ",\"dest\":\"" + std::string(kDemoNodes) +
                                                         "/plant_old.node\"")));
        ASSERT_PRED1(test::answered, editor->call("fdb_create", path_param(plant)));
    }
    restart();
    refused({"P1_N1_setpoint", "P1_N1_temperature"});
    refused({"P1_N2_heating_setpoint", "P1_N2_room_temp"});
    EXPECT_EQ(1, stored_id(std::string(kDemoNodes) + "/plant_old.node"));
}

// A move that changes what an object is makes it that at once: a group, a user-typed object and a
// plain folder of the screens, each holding another node's id written by the editor, moved into
// the nodes folder as nodes, are nodes with the project's next ids at once, as created ones
// would be, and keep them after a restart, as the plant and the office keep theirs.
TEST_F(Identities, AnObjectMovedIntoTheNodesFolderIsANodeWithANewIdAtOnce) {
    struct Move {
        std::string from, to;
        int id;  // another node's, written into it before the move
    };
    const std::string project = "/projects/demo.project";
    const std::vector<Move> moves = {
        {project + "/groups/zz.group", project + "/nodes/aaa.node", 2},
        {project + "/screens/uu.user", project + "/nodes/bbb.node", 1},
        {project + "/screens/plain", project + "/nodes/ccc.node", 2},
    };
    auto editor = tab("editor", kEditorPassword);
    ASSERT_NE(nullptr, editor);
    for (const Move &m : moves) {
        SCOPED_TRACE(m.from);
        ASSERT_PRED1(test::answered, editor->call("fdb_create", "{\"path\":\"" + m.from + "\"}"));
        ASSERT_PRED1(
            test::answered,
            editor->call("fdb_save", "{\"path\":\"" + m.from +
                                         R"(","@prop.json":{"format":"json","data":{"id":)" +
                                         std::to_string(m.id) + R"(,"users":[]}}})"));
        EXPECT_EQ(m.id, stored_id(m.from));
        ASSERT_PRED1(test::answered, editor->call("fdb_move", "{\"path\":\"" + m.from +
                                                                  "\",\"dest\":\"" + m.to + "\"}"));
    }
    const auto check = [&](const char *when) {
        SCOPED_TRACE(when);
        auto root = admin();
        ASSERT_NE(nullptr, root);
        for (size_t i = 0; i < moves.size(); i++) {
            const std::string id = std::to_string(3 + i);
            EXPECT_EQ(int64_t(3 + i), stored_id(moves[i].to)) << moves[i].to;
            const std::string got = root->call("fdb_load", "{\"path\":\"" + moves[i].to + "\"}");
            EXPECT_NE(std::string::npos, got.find(R"("type":"node")")) << got;
            EXPECT_NE(std::string::npos, got.find("\"prefix\":\"P1_N" + id + "\"")) << got;
        }
        EXPECT_EQ(1, stored_id(project + "/nodes/plant.node"));
        EXPECT_EQ(2, stored_id(project + "/nodes/office.node"));
    };
    check("at once");
    restart();
    check("after a restart");
    EXPECT_EQ(std::string::npos, inst_.server()->output().find("'s, given "))
        << inst_.output_tail();
}

// A node's id is given once for the life of the installation: a node the editor may not view,
// backed up by the administrator, then deleted, leaves its id behind for good. After a restart,
// orderly or after a kill, the editor's new node gets an id of its own, and the backup that names
// the hidden node by its id stays refused to him: not listed, not restored, not downloaded.
TEST_F(Identities, ADeletedNodesIdStaysGivenAndItsBackupRefusedAcrossRestarts) {
    ASSERT_TRUE(with_exec());
    restart();
    for (const bool orderly : {true, false}) {
        SCOPED_TRACE(orderly ? "orderly restart" : "kill");
        const std::string tag = orderly ? "1" : "2";
        const std::string secret = std::string(kDemoNodes) + "/secret" + tag + ".node";
        const std::string mine = std::string(kDemoNodes) + "/mine" + tag + ".node";
        auto root = jobs_admin();
        auto editor = tab("editor", kEditorPassword);
        ASSERT_TRUE(root != nullptr && editor != nullptr);
        ASSERT_PRED1(test::answered, root->call("fdb_create", "{\"path\":\"" + secret + "\"}"));
        ASSERT_PRED1(test::answered,
                     root->call("fdb_save", "{\"path\":\"" + secret +
                                                R"(","@access.json":{"format":"json","data":)"
                                                R"({"view":{"mode":"deny","groups":)"
                                                R"(["editors.group"]}}},"@secret.txt":)"
                                                R"({"format":"text","data":"s3cret"}})"));
        const int64_t hidden = stored_id(secret);
        ASSERT_GT(hidden, 0);
        const std::string project = R"({"project":"demo"})";
        EXPECT_NE(std::string::npos, editor->call("backup_create", project).find("\"code\":5003"));
        ASSERT_PRED1(test::answered, root->call("backup_create", project));
        ASSERT_TRUE(root->await({"\"event\":\"async\"", "\"id\":\"jobs\""}).has_value());
        const std::string backup = str_val(
            json_str(test::JsonDoc(root->call("backup_list", project)).root(), "result/0/name"));
        ASSERT_EQ(0u, backup.find("demo-")) << backup;
        ASSERT_PRED1(test::answered, root->call("fdb_delete", "{\"path\":\"" + secret + "\"}"));
        root.reset();
        editor.reset();

        if (orderly) {
            restart();
        } else {
            EXPECT_EQ(128, inst_.kill_now());
            ASSERT_TRUE(inst_.start()) << inst_.output_tail();
        }
        editor = std::make_unique<test::Browser>(inst_.port(), [this] {
            if (inst_.server() != nullptr) inst_.server()->finished();
        });
        const std::string token = editor->log_in("editor", kEditorPassword);
        ASSERT_FALSE(token.empty());
        ASSERT_PRED1(test::answered, editor->call("fdb_create", "{\"path\":\"" + mine + "\"}"));
        EXPECT_GT(stored_id(mine), hidden);
        EXPECT_EQ(std::string::npos, editor->call("backup_list", project).find(backup));
        EXPECT_NE(std::string::npos,
                  editor->call("backup_restore", "{\"backup\":\"" + backup + "\"}")
                      .find("\"code\":5003"));
        const auto [status, code] =
            test::run({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                       "-b", "login=editor; token=" + token,
                       "http://127.0.0.1:" + std::to_string(inst_.port()) + "/backups/" + backup});
        EXPECT_EQ(0, status);
        EXPECT_EQ("403", code);

        // The next round's backup may fall in the same second.
        root = admin();
        ASSERT_NE(nullptr, root);
        ASSERT_PRED1(test::answered,
                     root->call("backup_delete", "{\"backup\":\"" + backup + "\"}"));
    }
}
