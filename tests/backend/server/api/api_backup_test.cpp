// Exports, imports, backups and restores end to end: browsers are stand-in peers logged in as
// browsers are, the exec service is the stand-in sibling running the real pack and unpack scripts
// of the demo installation, and the data directory and the job folders are temporary.
#include "api_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acs.h"
#include "api.h"
#include "api_backup_internal.h"
#include "api_fixture.h"
#include "api_wait.h"
#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "init.h"
#include "json.h"
#include "json_doc.h"
#include "log_lines.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "prj_path.h"
#include "project_schema.h"
#include "purge.h"
#include "routine.h"
#include "schema.h"
#include "service.h"
#include "str.h"
#include "testutil.h"
#include "user.h"
#include "user_fixture.h"
#include "var.h"
#include "vars_fixture.h"
#include "vec.h"

namespace {

namespace fs = std::filesystem;
using rpctest::request;

using apitest::scripts_dir;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// The archives of a folder: its names that do not begin with ".", which the server keeps for
// itself (beside each backup, the list of what it holds).
std::vector<std::string> archives_in(const std::string &dir) {
    std::vector<std::string> out;
    for (const std::string &name : names_in(dir))
        if (name[0] != '.') out.push_back(name);
    return out;
}

// names_in, each job folder's name without what makes it the job's own: the run's id and the
// folder's number ("-<16 hex digits>-<n>").
std::vector<std::string> job_names_in(const std::string &dir) {
    static const std::regex own("-[0-9a-f]{16}-[0-9]+$");
    std::vector<std::string> out;
    for (const std::string &name : names_in(dir)) out.push_back(std::regex_replace(name, own, ""));
    return out;
}

// Every object path of the database.
std::set<std::string> object_paths() {
    std::set<std::string> out;
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(&fdb.objs, &pos)) out.insert(it->key);
    return out;
}

// The entries of an archive, sorted, one a line.
std::string listing(const std::string &archive) {
    const std::string cmd = "tar -tzf '" + archive + "' | sort";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Packs folder into archive with the real script, as the exec service would.
bool pack(const std::string &archive, const std::string &folder) {
    const std::string cmd =
        "'" + scripts_dir() + "/pack_backup.sh' '" + archive + "' '" + folder + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// The lookups of objects through the object layer's hook, by path, counted while it lives.
class Lookups {
   public:
    Lookups() : saved_(fdb_on_get) {
        counts().clear();
        previous() = saved_;
        fdb_on_get = [](fdb_store *db, fdb_obj *o) {
            counts()[o->path]++;
            if (previous() != nullptr) previous()(db, o);
        };
    }
    ~Lookups() { fdb_on_get = saved_; }
    Lookups(const Lookups &) = delete;
    Lookups &operator=(const Lookups &) = delete;
    int of(const std::string &path) const {
        const auto it = counts().find(path);
        return it != counts().end() ? it->second : 0;
    }

   private:
    using hook = void (*)(fdb_store *, fdb_obj *);
    static std::map<std::string, int> &counts() {
        static std::map<std::string, int> c;
        return c;
    }
    static hook &previous() {
        static hook h = nullptr;
        return h;
    }
    hook saved_;
};

class ApiBackup : public apitest::ApiTest {
   protected:
    const char *schema() const override { return test::kEditSchema; }
    bool with_projects() const override { return true; }
    void lay_out(usertest::Data &data) override {
        data.write("projects/a.project/@prop.json", R"({"id":1})");
        data.write("projects/a.project/@access.json",
                   R"({"view":{"groups":["eds.group"]},"edit":{"groups":["eds.group"]}})");
        data.write("projects/a.project/groups/eds.group/@prop.json", R"({"users":["ed"]})");
        data.write("projects/a.project/nodes/n1.node/@prop.json", R"({"id":1,"title":"one"})");
        data.write("projects/a.project/nodes/n2.node/@prop.json", R"({"id":2,"title":"two"})");
        data.write("projects/a.project/nodes/odd name.node/@prop.json", R"({"id":3})");
        data.write("projects/a.project/sched/s.schedule/@content.json", R"({"rows":[]})");
        data.write("projects/b.project/@prop.json", R"({"id":2})");
        data.write("projects/b.project/nodes/m.node/@prop.json", R"({"id":1})");
        data.write("projects/ab.project/@prop.json", R"({"id":3})");
    }
    void SetUp() override {
        ApiTest::SetUp();
        // Beside the fixture's "root", "bob" and "reader".
        usertest::make_user("ed", "ed-pass1", 0);

        // The scripts read their settings beside them: copies of them in a folder of the test's.
        // The installation's folders are not ours to choose: one with a quote and a blank reaches
        // the jobs' command lines as one word all the same. No periodic pass runs here.
        jobs_.emplace(path("server"), path("temp/export"), path("temp/it's import"),
                      data_->file("backups"));
        server_ = jobs_->server_dir;
        export_ = jobs_->export_dir;
        import_ = jobs_->import_dir;
        backups_ = jobs_->backups_dir;

        exec_.emplace(std::vector<std::string>{"--listen", path("exec.sock")});
        exec_entry_.name = const_cast<char *>("exec");
        exec_entry_.link = connect_to(*exec_, "exec.sock", &link());
        srv_exec = &exec_entry_;
        cb_service_connect(&exec_entry_);
        ASSERT_TRUE(wait([&] {
            return answered(exec_entry_.link, "subscriptions")->result == "[[\"async\",null]]";
        }));
        stored();
    }
    void TearDown() override {
        jobs_.reset();
        srv_exec = nullptr;
        ApiTest::TearDown();
    }

    // A peer of login's session that listens to "async".
    ns_rpc_connection *listener(const char *login) {
        ns_rpc_connection *peer = session_of(login);
        EXPECT_NE(std::string::npos,
                  exchange(peer, {request("s", "subscribe", R"({"event":"async","id":"1"})")})
                      .find("\"result\""));
        return peer;
    }

    // Sorts what the peer received: "async" pushes are kept for next_async, the answers with other
    // ids for answer_of, and the member after the id of the answer with id "q" is returned (""
    // when there is none among them).
    std::string take(ns_rpc_connection *peer, const std::string &got) {
        std::string answer;
        json_token *root = json_safe(got.c_str(), int32_t(got.size()));
        for (int i = 0; root != nullptr; i++) {
            const json_token *m = json_path_tok(root, std::to_string(i).c_str());
            if (m == nullptr) break;
            const json_token *params = json_param_tok(m, "params");
            const char *event = json_param_str_def(params, "event", nullptr);
            const char *id = json_param_str_def(m, "id", nullptr);
            if (event != nullptr && strcmp(event, "async") == 0) {
                pushes_[peer].push_back(rpctest::text_of(json_param_tok(params, "data")));
            } else if (id != nullptr) {
                const char *key = json_param_tok(m, "error") != nullptr ? "error" : "result";
                const std::string member =
                    ",\"" + std::string(key) + "\":" + rpctest::text_of(json_param_tok(m, key));
                if (strcmp(id, "q") == 0)
                    answer = member;
                else
                    answers_[peer][id] = member;
            }
        }
        json_free(root);
        return answer;
    }

    // The answer of a method as the fixture's answer() gives it; pushes that come with it are kept.
    std::string call(ns_rpc_connection *peer, const char *method, const std::string &params) {
        std::string got = take(peer, exchange(peer, {request("q", method, params)}));
        // An answer relayed from the exec service comes in a later turn.
        wait([&] { return !got.empty() || !(got = take(peer, inbox(peer))).empty(); });
        return got;
    }

    // The answer the peer got to its request of that id, as take() gives it; "" when none came
    // in time. A copy's answer may come from the periodic pass that ends it: the copies' passes
    // run meanwhile. answered_yet only looks.
    std::string answer_of(ns_rpc_connection *peer, const std::string &id) {
        std::map<std::string, std::string> &got = answers_[peer];
        wait([&] {
            api_fdb_write_routine();
            if (got.count(id) == 0) take(peer, inbox(peer));
            return got.count(id) != 0;
        });
        const std::string out = got.count(id) != 0 ? got[id] : "";
        got.erase(id);
        return out;
    }
    bool answered_yet(ns_rpc_connection *peer, const std::string &id) {
        take(peer, inbox(peer));
        return answers_[peer].count(id) != 0;
    }

    // The name of the backup that peer's request "q" began, once its folder is linked over the
    // passes, packed and announced; "" when it is not the only one.
    std::string linked_backup(ns_rpc_connection *peer) {
        while (api_backup_routine() > 0) {
        }
        std::string answer;
        EXPECT_TRUE(
            wait([&] { return !answer.empty() || !(answer = take(peer, inbox(peer))).empty(); }));
        EXPECT_EQ(apitest::OK, answer);
        EXPECT_EQ(R"({"id":"q","result":true})", next_async(peer));
        const std::vector<std::string> backups = archives_in(backups_);
        EXPECT_EQ(1u, backups.size());
        return backups.size() == 1 ? backups[0] : "";
    }

    // Waits until the exec service holds the ends of count jobs.
    bool jobs_ended(int count) {
        return wait([&] {
            return answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result ==
                   std::to_string(count);
        });
    }

    // The data of the next "async" push the peer receives, compact; "" when none came in time.
    std::string next_async(ns_rpc_connection *peer) {
        std::deque<std::string> &seen = pushes_[peer];
        wait([&] {
            if (seen.empty()) take(peer, inbox(peer));
            return !seen.empty();
        });
        if (seen.empty()) return "";
        std::string out = seen.front();
        seen.pop_front();
        return out;
    }

    // The journal entries of the codes, without the notifications of the log-ins.
    std::vector<std::string> entries(const std::set<int> &codes) {
        std::vector<std::string> out;
        for (const std::string &e : journal(codes))
            if (e.rfind("ntf ", 0) != 0) out.push_back(e);
        return out;
    }

    std::string b64(const std::string &bytes) {
        char *t = str_base64_encode(bytes.data(), int32_t(bytes.size()));
        std::string out = t != nullptr ? t : "";
        free(t);
        return out;
    }

    // Project "a" as it differs from its backup: node n1 changed, node n2 gone.
    void change_a() {
        if (obj_exists("/projects/a.project/nodes/n2.node")) {
            ASSERT_EQ(0, obj_delete("/projects/a.project/nodes/n2.node"));
        }
        ASSERT_EQ(0, obj_write(obj("/projects/a.project/nodes/n1.node"), "@prop.json",
                               R"({"id":1,"title":"changed"})", 0));
    }

    std::string prop(const std::string &object) {
        return data_->read(object.substr(1) + "/@prop.json");
    }

    // The name of a new backup of project "a" made by peer's user; "" when none was made.
    std::string backed_up(ns_rpc_connection *peer) {
        EXPECT_EQ(apitest::OK, call(peer, "backup_create", R"({"project":"a"})"));
        EXPECT_EQ(R"({"id":"q","result":true})", next_async(peer));
        const std::vector<std::string> backups = archives_in(backups_);
        return backups.size() == 1 ? backups[0] : "";
    }

    // What the router learns from api_backup_may_download of whether the user of login may
    // download the archive, its project's tree judged over the passes the test runs meanwhile.
    int may_download(const char *login, int exported, const std::string &name) {
        static int again;
        again = 0;
        const auto ask = [&] {
            return api_backup_may_download(
                user(login), exported, name.c_str(), [](uint64_t) { again++; }, 0);
        };
        int got = ask();
        if (got >= 0) return got;
        EXPECT_TRUE(wait([&] {
            api_backup_routine();
            return again > 0;
        }));
        EXPECT_EQ(1, again);
        got = ask();
        EXPECT_GE(got, 0);
        return got;
    }

    // Whether the user of login is given the backup: "<listed><downloads>".
    std::string given(const char *login, const std::string &backup) {
        const bool listed =
            call(session_of(login), "backup_list", "{}").find(backup) != std::string::npos;
        return std::to_string(int(listed)) + std::to_string(may_download(login, 0, backup));
    }

    // The export archive's file name of an export push.
    static std::string exported_name(const std::string &data) {
        const std::string head = "{\"id\":\"q\",\"result\":\"/export/";
        if (data.compare(0, head.size(), head) != 0) return "";
        return data.substr(head.size(), data.size() - head.size() - 2);
    }

    std::optional<apitest::JobFolders> jobs_;
    std::string server_, export_, import_, backups_;
    std::optional<test::Sibling> exec_;
    service_entry exec_entry_{};
    std::map<ns_rpc_connection *, std::deque<std::string>> pushes_;
    std::map<ns_rpc_connection *, std::map<std::string, std::string>> answers_;
};

// ---- Jobs end to end ----

// An export packs the permitted objects; the archive comes back into another project through an
// import, and both leave only the archive to download behind.
TEST_F(ApiBackup, ExportThenImportRoundTrip) {
    ns_rpc_connection *root = listener("root");
    EXPECT_EQ(apitest::OK,
              call(root, "fdb_export", R"({"paths":["/projects/a.project/nodes/n1.node"]})"));
    const std::string done = next_async(root);
    const std::string name = exported_name(done);
    ASSERT_FALSE(name.empty()) << done;
    EXPECT_EQ(0u, name.find("n1-"));
    // The job folder went with the job; the archive stays for its download.
    EXPECT_EQ(std::vector<std::string>{name}, names_in(export_));
    EXPECT_EQ(std::vector<std::string>({"3008 {\"project\":\"a\",\"error\":0,\"data\":"
                                        "\"[\\\"/projects/a.project/nodes/n1.node\\\"]\","
                                        "\"executor\":\"root\"}"}),
              entries({3008}));

    const std::string archive = slurp(export_ + "/" + name);
    ASSERT_FALSE(archive.empty());
    // The second import finds the name taken and takes the next free one; each node takes the
    // next id of the project it lands in.
    for (const auto &[made, id] : {std::pair{"n1.node", "2"}, std::pair{"n2.node", "3"}}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(apitest::OK,
                  call(root, "fdb_import",
                       R"({"file":"n1copy.tgz","path":"/projects/b.project/nodes","data":")" +
                           b64(archive) + "\"}"));
        EXPECT_EQ(std::string(R"({"id":"q","result":[{"import":"n1.node","path":")") +
                      "/projects/b.project/nodes/" + made + "\"}]}",
                  next_async(root));
        EXPECT_EQ(std::string(R"({"id":)") + id + R"(,"title":"one"})",
                  prop(std::string("/projects/b.project/nodes/") + made));
        EXPECT_TRUE(names_in(import_).empty());
    }
}

// A path named twice, and one under another named path, are copied once: the archive holds the
// outer object alone, named after it.
TEST_F(ApiBackup, ExportCopiesRepeatedAndNestedPathsOnce) {
    ns_rpc_connection *root = listener("root");
    std::string paths = R"({"paths":["/projects/a.project/nodes/n1.node")";
    for (int i = 0; i < 1000 - 2; i++) paths += R"(,"/projects/a.project/nodes")";
    paths += R"(,"/projects/a.project/nodes/n2.node"]})";
    EXPECT_EQ(apitest::OK, call(root, "fdb_export", paths));
    const std::string name = exported_name(next_async(root));
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(0u, name.find("nodes-"));
    const std::string out = path("out");
    fs::create_directories(out);
    const std::string cmd = "tar -xzf '" + export_ + "/" + name + "' -C '" + out + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    EXPECT_EQ(std::vector<std::string>{"nodes"}, names_in(out));
    EXPECT_EQ(std::vector<std::string>({"n1.node", "n2.node", "odd name.node"}),
              names_in(out + "/nodes"));
}

// A user without the edit right on every path still gets an export, of the permitted ones only.
TEST_F(ApiBackup, ExportLeavesOutWhatTheUserMayNotEdit) {
    ns_rpc_connection *ed = listener("ed");
    const std::string paths =
        R"({"paths":["/projects/a.project/nodes/n1.node","/projects/b.project/nodes/m.node"]})";
    EXPECT_EQ(apitest::OK, call(ed, "fdb_export", paths));
    const std::string name = exported_name(next_async(ed));
    ASSERT_FALSE(name.empty());
    // Several paths take the name of the first one's folder.
    EXPECT_EQ(0u, name.find("nodes-"));
    const std::string out = path("ed");
    fs::create_directories(out);
    const std::string cmd = "tar -xzf '" + export_ + "/" + name + "' -C '" + out + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    EXPECT_EQ(std::vector<std::string>{"n1.node"}, names_in(out));
}

// An export that would copy nothing for its caller (paths he may not edit, or that do not exist)
// is refused 5003 with its first path, as a hidden object is, before it takes a job's place: a
// loop of them leaves the one place to another user's export, and with that place taken they are
// still refused 5003, journalled, with nothing written.
TEST_F(ApiBackup, AnExportOfNothingIsRefusedBeforeItTakesAPlace) {
    const uint32_t saved_max = api_backup_jobs_max;
    api_backup_jobs_max = 1;
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    ns_rpc_connection *bob = listener("bob");
    ns_rpc_connection *ed = listener("ed");
    ns_rpc_connection *root = listener("root");
    struct Case {
        ns_rpc_connection *peer;
        const char *paths;
    };
    const Case cases[] = {
        {bob, R"(["/projects/a.project/nodes/n1.node","/projects/b.project/nodes/m.node"])"},
        {ed, R"(["/projects/b.project/nodes/m.node"])"},
        {ed, R"(["/projects/a.project/nodes/none.node","/projects/b.project/nodes/m.node"])"},
        {root, R"(["/projects/b.project/none.node"])"},
    };
    for (const bool taken : {false, true}) {
        for (const Case &c : cases) {
            const std::string paths = c.paths;
            SCOPED_TRACE(paths + (taken ? " with the place taken" : ""));
            const std::string first = paths.substr(2, paths.find('"', 2) - 2);
            EXPECT_EQ(
                ",\"error\":{\"code\":5003,\"message\":\"SERVER_ERROR_ACCESS_DENIED\","
                "\"data\":\"" +
                    first + "\"}",
                call(c.peer, "fdb_export", "{\"paths\":" + paths + "}"));
        }
        if (!taken) {
            EXPECT_EQ(apitest::OK,
                      call(ed, "fdb_export", R"({"paths":["/projects/a.project/nodes/n1.node"]})"));
        }
    }
    size_t refused = 0;
    for (const std::string &e : entries({3008}))
        refused += e.find("\"error\":5003") != std::string::npos ? 1 : 0;
    EXPECT_EQ(2 * std::size(cases), refused);
    // The one job's folder and archive, and nothing of the refused ones.
    ASSERT_TRUE(jobs_ended(1));
    const std::vector<std::string> made = names_in(export_);
    ASSERT_EQ(2u, made.size());
    EXPECT_EQ(made[0] + ".tgz", made[1]);
    answered(exec_entry_.link, "async_hold", R"({"hold":false})");
    EXPECT_FALSE(exported_name(next_async(ed)).empty());
    api_backup_jobs_max = saved_max;
}

// An archive of someone who may not view every object it would hold is refused before any job:
// the answer names the object whose rule hides, the exec service hears nothing and nothing is
// written. Without the hidden object, and for an administrator, the archives are made as before.
TEST_F(ApiBackup, ArchivesHoldOnlyWhatTheUserMayView) {
    ASSERT_EQ(0, obj_write(obj("/projects/a.project/nodes/n2.node"), "@access.json",
                           R"({"view":{"mode":"deny","groups":["eds.group"]}})", 0));
    // Jobs that reached the exec service wait there, to be counted.
    ASSERT_EQ("true",
              answered(exec_entry_.link, "script", R"({"method":"async","hold":true})")->result);
    ns_rpc_connection *ed = listener("ed");
    const std::string hidden =
        ",\"error\":{\"code\":5003,\"message\":\"SERVER_ERROR_ACCESS_DENIED\","
        "\"data\":\"/projects/a.project/nodes/n2.node\"}";
    struct Case {
        const char *method;
        std::string params;
    };
    const Case refused[] = {
        {"backup_create", R"({"project":"a"})"},
        {"fdb_export", R"({"paths":["/projects/a.project/nodes"]})"},
        {"fdb_export", R"({"paths":["/projects/a.project/nodes/n1.node","/projects/a.project"]})"},
        {"fdb_export", R"({"paths":["/projects/a.project/nodes/n2.node"]})"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        EXPECT_EQ(hidden, call(ed, c.method, c.params));
    }
    EXPECT_EQ("0", answered(exec_entry_.link, "release")->result);
    ASSERT_EQ("true", answered(exec_entry_.link, "script", R"({"method":"async"})")->result);
    EXPECT_TRUE(names_in(export_).empty());
    EXPECT_TRUE(names_in(backups_).empty());
    const std::vector<std::string> journalled = entries({3005, 3008});
    EXPECT_EQ(std::size(refused), journalled.size());
    for (const std::string &e : journalled)
        EXPECT_NE(std::string::npos, e.find("\"error\":5003")) << e;

    // What ed may view still leaves; an administrator takes the whole project.
    EXPECT_EQ(apitest::OK,
              call(ed, "fdb_export", R"({"paths":["/projects/a.project/nodes/n1.node"]})"));
    EXPECT_FALSE(exported_name(next_async(ed)).empty());
    const std::string backup = backed_up(listener("root"));
    ASSERT_FALSE(backup.empty());
    const std::string out = path("unpacked");
    fs::create_directories(out);
    const std::string cmd = "tar -xzf '" + backups_ + "/" + backup + "' -C '" + out + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    EXPECT_TRUE(fs::exists(out + "/a.project/nodes/n2.node/@access.json"));
}

// A backup is listed, and its restore puts the project back as it was.
TEST_F(ApiBackup, BackupThenRestoreReplacesTheProject) {
    ns_rpc_connection *ed = listener("ed");
    const std::string backup = backed_up(ed);
    ASSERT_EQ(25u, backup.size());
    EXPECT_EQ(0u, backup.find("a-20"));
    EXPECT_TRUE(names_in(export_).empty());
    EXPECT_EQ(",\"result\":[{\"name\":\"" + backup +
                  "\",\"size\":" + std::to_string(fs::file_size(backups_ + "/" + backup)) + "}]",
              call(ed, "backup_list", R"({"project":"a"})"));

    ASSERT_EQ(0, obj_delete("/projects/a.project/nodes/n2.node"));
    data_->write("projects/a.project/nodes/n1.node/@prop.json", R"({"id":1,"title":"changed"})");
    // A node the backup holds is gone: the backup is an administrator's alone now.
    EXPECT_EQ(apitest::err(SERVER_ERROR_ACCESS_DENIED),
              call(ed, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
    ns_rpc_connection *root = listener("root");
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
    EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
              next_async(root));
    EXPECT_TRUE(obj_exists("/projects/a.project/nodes/n2.node"));
    EXPECT_EQ(R"({"id":1,"title":"one"})", prop("/projects/a.project/nodes/n1.node"));
    // The project and its nodes keep their ids, and so their variables' names.
    EXPECT_EQ(R"({"id":1})", prop("/projects/a.project"));
    EXPECT_EQ(1u, prj_id("/projects/a.project"));
    for (const auto &[node, prefix] : {std::pair{"n1", "P1_N1"}, std::pair{"n2", "P1_N2"}}) {
        const obj_rec *rec =
            obj((std::string("/projects/a.project/nodes/") + node + ".node").c_str());
        ASSERT_NE(nullptr, rec) << node;
        EXPECT_STREQ(prefix, rec->prefix) << node;
    }
    // Nothing beside the project: no second project, no staged copy.
    EXPECT_EQ(std::vector<std::string>({"a.project", "ab.project", "b.project"}),
              names_in(data_->file("projects")));
    EXPECT_EQ(std::vector<std::string>{backup}, archives_in(backups_));
    EXPECT_TRUE(names_in(import_).empty());
    EXPECT_EQ(
        std::vector<std::string>({"3005 {\"project\":\"a\",\"error\":0,\"executor\":\"ed\"}",
                                  "3006 {\"project\":\"a\",\"error\":5003,\"executor\":\"ed\"}",
                                  "3006 {\"project\":\"a\",\"error\":0,\"executor\":\"root\"}"}),
        entries({3005, 3006}));
}

// Every job's command is three words, the script, the archive and the folder, as the exec service
// splits it (the import folder's name holds a quote and a blank); each job packs from or unpacks
// into a folder of its own, named with the run's id, which its payload names beside its number:
// also a restore and an import of archives of one title.
TEST_F(ApiBackup, EveryJobsCommandIsTheScriptTheArchiveAndItsOwnFolder) {
    ns_rpc_connection *root = listener("root");
    const std::string backup = backed_up(root);
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
    EXPECT_EQ(0u, next_async(root).find(R"({"id":"q","result":[{"import":"a.project")"));
    EXPECT_EQ(apitest::OK, call(root, "fdb_export", R"({"paths":["/projects/b.project"]})"));
    const std::string exported = exported_name(next_async(root));
    ASSERT_FALSE(exported.empty());
    EXPECT_EQ(apitest::OK,
              call(root, "fdb_import",
                   R"({"file":")" + backup + R"(","path":"/projects/ab.project","data":")" +
                       b64(slurp(export_ + "/" + exported)) + "\"}"));
    EXPECT_EQ(0u, next_async(root).find(R"({"id":"q","result":[{"import":"b.project")"));

    test::JsonDoc ran(answered(exec_entry_.link, "async_jobs")->result);
    const std::string title = backup.substr(0, backup.size() - 4);
    const std::string run = "-[0-9a-f]{16}-[0-9]+";
    struct Row {
        const char *script;
        std::string archive, folder;  // the folder as a pattern
    };
    const Row rows[] = {
        {"pack_backup.sh", backups_ + "/" + backup, export_ + "/" + title + run},
        {"unpack_backup.sh", backups_ + "/" + backup, import_ + "/" + title + run},
        {"pack_backup.sh", export_ + "/" + exported,
         export_ + "/" + exported.substr(0, exported.size() - 4)},
        {"unpack_backup.sh", import_ + "/" + backup, import_ + "/" + title + run},
    };
    const auto quoted = [](const std::string &text) {
        return std::regex_replace(text, std::regex(R"([.'\]\[\\^$|?*+(){}])"), R"(\$&)");
    };
    std::set<std::string> runs, numbers, folders;
    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(i);
        const std::string at = std::to_string(i);
        const json_token *argv = json_path_tok(ran.root(), (at + "/argv").c_str());
        ASSERT_NE(nullptr, argv);
        EXPECT_EQ(3, argv->size);
        EXPECT_STREQ((server_ + "/" + r.script).c_str(), json_str(argv, "0"));
        EXPECT_STREQ(r.archive.c_str(), json_str(argv, "1"));
        const std::string folder = str_val(json_str(argv, "2"));
        const std::string pattern =
            quoted(r.folder.substr(0, r.folder.size() - (i == 2 ? 0 : run.size()))) +
            (i == 2 ? "" : run);
        EXPECT_TRUE(std::regex_match(folder, std::regex(pattern))) << folder;
        folders.insert(folder);
        const json_token *payload = json_path_tok(ran.root(), (at + "/payload").c_str());
        runs.insert(str_val(json_str(payload, "run")));
        numbers.insert(std::to_string(json_int(payload, "job")));
        // An unpacking's payload names the same archive and folder.
        if (json_str(payload, "dst") != nullptr) {
            EXPECT_STREQ(folder.c_str(), json_str(payload, "dst"));
            EXPECT_STREQ(r.archive.c_str(), json_str(payload, "src"));
        }
    }
    EXPECT_EQ(nullptr, json_path_tok(ran.root(), "4"));
    ASSERT_EQ(1u, runs.size());
    EXPECT_TRUE(std::regex_match(*runs.begin(), std::regex("[0-9a-f]{16}"))) << *runs.begin();
    EXPECT_EQ(std::size(rows), numbers.size());
    EXPECT_EQ(std::size(rows), folders.size());
}

// The exec service outlives the server: the end of a job of another run, though it carries the
// number of a job that waits here, is no end of it and changes nothing; the job's own end then
// ends it. An end without a run is no one's. So is an end of this run naming a job that ended, or
// one it never started, or one whose entry is under way. Each end ignored leaves its line in the
// log.
TEST_F(ApiBackup, AnEndOfAnotherRunsJobChangesNothing) {
    ns_rpc_connection *root = listener("root");
    const std::string backup = backed_up(root);
    ASSERT_FALSE(backup.empty());
    answered(exec_entry_.link, "async_jobs");
    change_a();
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
    ASSERT_TRUE(jobs_ended(1));
    test::JsonDoc ran(answered(exec_entry_.link, "async_jobs")->result);
    const std::string folder = str_val(json_str(ran.root(), "0/argv/2"));
    const std::string job = std::to_string(json_int(ran.root(), "0/payload/job"));
    const std::string run = str_val(json_str(ran.root(), "0/payload/run"));
    const std::string this_run = R"(,"run":")" + run + "\"";
    ASSERT_NE("0", job);
    test::LogLines log;
    errors_logger = log.handle();
    // The end of the job with that number and run, as the exec service sends it.
    const auto end = [&](const std::string &number, const std::string &run_member) {
        const std::string event = R"({"event":"async","data":{"code":0,"output":"","payload":{)"
                                  R"("cid":)" +
                                  std::to_string(root->id) +
                                  R"(,"rid":"q","method":"backup_restore","job":)" + number +
                                  run_member + "}}}";
        // The stand-in answers after it sent the event on the same link: the event has had its
        // turn, and so has any push it made.
        EXPECT_EQ("1", answered(exec_entry_.link, "publish", event.c_str())->result);
        take(root, inbox(root));
        EXPECT_TRUE(pushes_[root].empty());
    };
    struct Ignored {
        std::string number, run_member, line;
    };
    const std::string head = "backup job end ignored (";
    const Ignored others[] = {
        {job, R"(,"run":"0123456789abcdef")",
         head + "not this run's): backup_restore job " + job + " of run 0123456789abcdef"},
        {job, "", head + "not this run's): backup_restore job " + job + " of run "},
    };
    for (const Ignored &i : others) {
        SCOPED_TRACE(i.run_member);
        end(i.number, i.run_member);
        EXPECT_EQ(R"({"id":1,"title":"changed"})", prop("/projects/a.project/nodes/n1.node"));
        EXPECT_TRUE(fs::exists(folder));
        EXPECT_EQ(1, log.count(i.line + "\r\n")) << testing::PrintToString(log.lines());
    }
    EXPECT_EQ("1", answered(exec_entry_.link, "async_hold", R"({"hold":false})")->result);
    EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
              next_async(root));
    EXPECT_EQ(R"({"id":1,"title":"one"})", prop("/projects/a.project/nodes/n1.node"));

    const Ignored ours[] = {
        {job, this_run, head + "no running job): backup_restore job " + job + " of run " + run},
        {"999", this_run, head + "no running job): backup_restore job 999 of run " + run},
    };
    for (const Ignored &i : ours) {
        SCOPED_TRACE(i.number);
        change_a();
        end(i.number, i.run_member);
        EXPECT_EQ(R"({"id":1,"title":"changed"})", prop("/projects/a.project/nodes/n1.node"));
        EXPECT_EQ(1, log.count(i.line + "\r\n")) << testing::PrintToString(log.lines());
    }

    // A second end of a restore that had its own, while its entry waits under way for a tree
    // held in its project: ignored, its line naming the phase the job is in.
    const uint32_t saved_wait = param_hold_wait_timeout;
    param_hold_wait_timeout = 600000;
    const char *held = "/projects/a.project/nodes/n1.node";
    change_a();
    answered(exec_entry_.link, "async_jobs");
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
    ASSERT_TRUE(jobs_ended(1));
    ASSERT_EQ(0, fdb_hold(&fdb, held));
    test::JsonDoc again(answered(exec_entry_.link, "async_jobs")->result);
    const std::string under_way = std::to_string(json_int(again.root(), "0/payload/job"));
    EXPECT_EQ("1", answered(exec_entry_.link, "async_hold", R"({"hold":false})")->result);
    end(under_way, this_run);
    EXPECT_EQ(1, log.count(head + "pruning): backup_restore job " + under_way + " of run " + run +
                           "\r\n"))
        << testing::PrintToString(log.lines());
    fdb_release(&fdb, held);
    for (const test::Deadline patience; api_backup_routine() > 0 && !patience.passed();) {
    }
    EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
              next_async(root));
    param_hold_wait_timeout = saved_wait;
    errors_logger = nullptr;
}

// A restore that fails at any step of its file work leaves the project as it was, one that
// passes them all as the backup holds it, and neither leaves a second project or a staged copy.
TEST_F(ApiBackup, RestoreFailingAtAnyStepLeavesTheProjectBeforeOrAfter) {
    ns_rpc_connection *root = listener("root");
    const std::string backup = backed_up(root);
    ASSERT_FALSE(backup.empty());
    static int steps, fail_at;
    int failures = 0;
    for (fail_at = 1;; fail_at++) {
        SCOPED_TRACE(fail_at);
        ASSERT_LT(fail_at, 40);
        change_a();
        // The seam counts the steps of the job's end only.
        ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
        EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
        ASSERT_TRUE(jobs_ended(1));
        steps = 0;
        file_on_step = [](const char *) { return ++steps == fail_at ? ENOSPC : 0; };
        answered(exec_entry_.link, "async_hold", R"({"hold":false})");
        const std::string got = next_async(root);
        file_on_step = nullptr;
        const bool restored = obj_exists("/projects/a.project/nodes/n2.node") != 0;
        if (got.find("\"error\"") != std::string::npos) {
            failures++;
            EXPECT_FALSE(restored) << got;
            EXPECT_EQ(R"({"id":1,"title":"changed"})", prop("/projects/a.project/nodes/n1.node"));
        } else {
            EXPECT_EQ(
                R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
                got);
            EXPECT_TRUE(restored);
            EXPECT_EQ(R"({"id":1,"title":"one"})", prop("/projects/a.project/nodes/n1.node"));
        }
        EXPECT_EQ(restored, fs::exists(data_->file("projects/a.project/nodes/n2.node")));
        EXPECT_EQ(1u, prj_id("/projects/a.project"));
        EXPECT_EQ(std::vector<std::string>({"a.project", "ab.project", "b.project"}),
                  names_in(data_->file("projects")));
        EXPECT_TRUE(wait([&] { return names_in(import_).empty(); }));
        if (steps < fail_at) break;
    }
    EXPECT_GE(failures, 3);
}

// An archive of another installation whose project id another project holds here: the project
// takes a new id, with a log line, its nodes keep theirs.
TEST_F(ApiBackup, RestoredProjectTakesANewIdOnlyWhenAnotherHoldsIt) {
    const std::string tree = path("foreign");
    fs::create_directories(tree + "/a.project/nodes/n7.node");
    std::ofstream(tree + "/a.project/@prop.json") << R"({"id":2})";
    std::ofstream(tree + "/a.project/nodes/n7.node/@prop.json") << R"({"id":7})";
    const std::string backup = "a-2026-01-02-03-04-05.tgz";
    ASSERT_TRUE(pack(backups_ + "/" + backup, tree));
    test::LogLines log;
    errors_logger = log.handle();
    ns_rpc_connection *root = listener("root");
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
    EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
              next_async(root));
    errors_logger = nullptr;
    EXPECT_EQ(4u, prj_id("/projects/a.project"));
    EXPECT_EQ(2u, prj_id("/projects/b.project"));
    EXPECT_EQ(R"({"id":7})", prop("/projects/a.project/nodes/n7.node"));
    const obj_rec *rec = obj("/projects/a.project/nodes/n7.node");
    ASSERT_NE(nullptr, rec);
    EXPECT_STREQ("P4_N7", rec->prefix);
    // Without access rules of its own it gets those of a new project.
    EXPECT_EQ(R"({"view":{"mode":"deny"}})", data_->read("projects/a.project/@access.json"));
    EXPECT_EQ(1, log.count("project /projects/a.project: id 2 is /projects/b.project's, given 4"))
        << testing::PrintToString(log.lines());
}

// A restore whose import fails (a schedule that is no schedule) keeps the project untouched, and
// so does one whose archive does not unpack. An import of that schedule into the project is taken
// back whole.
TEST_F(ApiBackup, RestoreWhoseImportFailsKeepsTheProject) {
    const std::string bad = path("bad");
    fs::create_directories(bad + "/a.project/sched/s.schedule");
    fs::create_directories(bad + "/a.project/nodes/n9.node");
    std::ofstream(bad + "/a.project/sched/s.schedule/@content.json") << "[1]";
    std::ofstream(bad + "/a.project/nodes/n9.node/@prop.json") << "{}";
    const std::string schedule_backup = "a-2026-01-02-03-04-05.tgz";
    ASSERT_TRUE(pack(backups_ + "/" + schedule_backup, bad));
    const std::string junk_backup = "a-2026-01-02-03-04-06.tgz";
    std::ofstream(backups_ + "/" + junk_backup) << "no archive";

    ns_rpc_connection *root = listener("root");
    EXPECT_EQ(apitest::OK,
              call(root, "backup_restore", "{\"backup\":\"" + schedule_backup + "\"}"));
    EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":null,"error":5044}]})",
              next_async(root));
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + junk_backup + "\"}"));
    const std::string failed = next_async(root);
    EXPECT_EQ(
        0u,
        failed.find(
            R"({"id":"q","error":{"code":5026,"message":"SERVER_ERROR_OPERATION_FAILED","data":")"))
        << failed;
    EXPECT_NE(std::string::npos, failed.find("gzip")) << failed;
    ASSERT_TRUE(pack(path("sched.tgz"), bad + "/a.project/sched"));
    EXPECT_EQ(apitest::OK, call(root, "fdb_import",
                                R"({"file":"s.tgz","path":"/projects/a.project/sched","data":")" +
                                    b64(slurp(path("sched.tgz"))) + "\"}"));
    EXPECT_EQ(R"({"id":"q","result":[{"import":"s.schedule","path":null,"error":5044}]})",
              next_async(root));
    EXPECT_EQ(std::vector<std::string>{"s.schedule"},
              names_in(data_->file("projects/a.project/sched")));
    for (const char *kept :
         {"/projects/a.project/nodes/n1.node", "/projects/a.project/nodes/n2.node",
          "/projects/a.project/sched/s.schedule"})
        EXPECT_TRUE(obj_exists(kept)) << kept;
    EXPECT_EQ(R"({"rows":[]})", data_->read("projects/a.project/sched/s.schedule/@content.json"));
    EXPECT_FALSE(obj_exists("/projects/a.project/nodes/n9.node"));
    EXPECT_FALSE(obj_exists("/projects/a1.project"));
    EXPECT_TRUE(names_in(import_).empty());
    // The project put back counts its nodes again: a new one takes no id that one of them holds.
    ASSERT_EQ(0, obj_create("/projects/a.project/nodes/n4.node"));
    EXPECT_EQ(R"({"id":4})", prop("/projects/a.project/nodes/n4.node"));
}

// A backup's and an export's folders hold second names of the documents, not copies: what the
// archive packs is what they held when the call returned, whatever is written after it, as every
// write replaces a document whole.
TEST_F(ApiBackup, BackupAndExportKeepTheDocumentsOfTheirMoment) {
    ns_rpc_connection *root = listener("root");
    const std::string doc = data_->file("projects/a.project/nodes/n1.node/@prop.json");
    const std::string before = data_->read("projects/a.project/nodes/n1.node/@prop.json");
    ASSERT_EQ("true",
              answered(exec_entry_.link, "script", R"({"method":"async","hold":true})")->result);
    struct job {
        const char *method, *params, *inside;
    } const jobs[] = {
        {"backup_create", R"({"project":"a"})", "/a.project/nodes/n1.node/@prop.json"},
        {"fdb_export", R"({"paths":["/projects/a.project/nodes/n1.node"]})", "/n1.node/@prop.json"},
    };
    for (const job &j : jobs) {
        SCOPED_TRACE(j.method);
        obj_write(obj("/projects/a.project/nodes/n1.node"), "@prop.json", before.c_str(), 0);
        exchange(root, {request(j.method, j.method, j.params)});
        std::vector<std::string> folders;
        wait([&] { return !(folders = names_in(export_)).empty(); });
        ASSERT_EQ(1u, folders.size()) << inbox(root);
        const std::string copied = export_ + "/" + folders[0] + j.inside;
        EXPECT_EQ(2u, fs::hard_link_count(doc));
        ASSERT_EQ(0, obj_write(obj("/projects/a.project/nodes/n1.node"), "@prop.json",
                               R"({"id":1,"title":"after"})", 0));
        EXPECT_EQ(before, slurp(copied));
        EXPECT_EQ(1u, fs::hard_link_count(doc));
        fs::remove_all(export_ + "/" + folders[0]);
    }
    answered(exec_entry_.link, "release");
}

// The entries of an archive's listing that are hidden or lie below a hidden folder.
std::vector<std::string> hidden_entries(const std::string &listing) {
    std::vector<std::string> out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '/');) {
            if (part.empty() || part == "." || part[0] != '.') continue;
            out.push_back(line);
            break;
        }
    }
    return out;
}

// Nothing that is staged or on its way out lies in a project: a backup and an export taken while
// a deleted tree cannot leave the disk yet (a file in it that nobody may remove) and while a copy
// is staged hold nothing of either, nor any hidden entry. A restore of an archive that holds
// hidden entries, as archives of a layout that staged beside the target may, leaves none of them
// in the project.
TEST_F(ApiBackup, ArchivesHoldNothingStagedOrOnItsWayOut) {
    ns_rpc_connection *root = listener("root");
    const std::string tree = path("vault");
    fs::create_directories(tree + "/s1.node");
    std::ofstream(tree + "/@prop.json") << R"({"id":9})";
    std::ofstream(tree + "/s1.node/@prop.json") << R"({"id":10})";
    std::ofstream(tree + "/s1.node/@secret.json") << R"({"secret":1})";
    int error = -1;
    free(obj_import(tree.c_str(), "/projects/a.project/nodes", "vault.node", 0, &error));
    ASSERT_EQ(0, error);
    const std::string pinned =
        data_->file("projects/a.project/nodes/vault.node/s1.node/@secret.json");
    if (!test::set_immutable(pinned, true)) GTEST_SKIP() << "no immutable files here";
    ASSERT_EQ(0, obj_delete("/projects/a.project/nodes/vault.node"));
    const std::string stage = data_->file(FDB_STAGE_NAME);
    std::string aside;
    for (const auto &e : fs::recursive_directory_iterator(stage))
        if (e.path().filename() == "@secret.json") aside = e.path();
    ASSERT_FALSE(aside.empty());
    // Tried and failed at least once: it is waiting now.
    ASSERT_TRUE(wait([] { return purge_routine() == 0; }));
    fdb_copy_job *copy = nullptr;
    ASSERT_EQ(0, fdb_copy_begin(&fdb, "/projects/a.project/nodes/n1.node",
                                "/projects/a.project/nodes/copy.node", &copy));
    fdb_copy_step(&fdb, copy, 0);
    EXPECT_FALSE(fs::is_empty(stage));

    const std::string backup = backed_up(root);
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(apitest::OK, call(root, "fdb_export", R"({"paths":["/projects/a.project/nodes"]})"));
    const std::string exported = exported_name(next_async(root));
    ASSERT_FALSE(exported.empty());
    for (const std::string &archive : {backups_ + "/" + backup, export_ + "/" + exported}) {
        SCOPED_TRACE(archive);
        const std::string entries = listing(archive);
        EXPECT_NE(std::string::npos, entries.find("nodes/n1.node/@prop.json")) << entries;
        EXPECT_EQ(std::string::npos, entries.find("vault")) << entries;
        EXPECT_EQ(std::string::npos, entries.find("copy")) << entries;
        EXPECT_EQ(std::vector<std::string>{}, hidden_entries(entries)) << entries;
    }
    fdb_copy_cancel(&fdb, copy, 1);
    test::set_immutable(aside, false);

    // An archive of the old layout: a deleted tree and a staged copy lay in the project.
    const std::string old = path("old");
    for (const char *doc : {"a.project/@prop.json", "a.project/nodes/n1.node/@prop.json",
                            "a.project/nodes/" FILE_TEMP_PREFIX "abc123/x.node/@prop.json",
                            "a.project/" FILE_TEMP_PREFIX "Zz0000", "a.project/nodes/.keep"}) {
        fs::create_directories(fs::path(old + "/" + doc).parent_path());
        std::ofstream(old + "/" + doc) << R"({"id":1})";
    }
    const std::string name = "a-2020-01-01-00-00-00.tgz";
    ASSERT_TRUE(pack(backups_ + "/" + name, old));
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + name + "\"}"));
    EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
              next_async(root));
    EXPECT_TRUE(obj_exists("/projects/a.project/nodes/n1.node"));
    for (const auto &e : fs::recursive_directory_iterator(data_->file("projects")))
        EXPECT_NE('.', e.path().filename().string()[0]) << e.path();
    EXPECT_TRUE(wait([] { return purge_routine() == 0 && purge_count() == 0; }));
    EXPECT_TRUE(fs::is_empty(stage));
}

// A job folder's second names of the database's files change their link counts while other jobs'
// folders go, which tar reports as a change of the file: the packing takes them all the same,
// whole, for their bytes never change.
TEST_F(ApiBackup, PackingTakesFilesWhoseLinkCountChangesMeanwhile) {
    const std::string folder = path("linked");
    fs::create_directories(folder);
    std::string bytes(8 << 20, '\0');
    std::mt19937 random(7);
    for (char &c : bytes) c = char(random());
    std::ofstream(folder + "/big", std::ios::binary) << bytes;
    std::atomic<bool> packing{true};
    std::thread churn([&] {
        const std::string other = path("second-name");
        while (packing) {
            if (::link((folder + "/big").c_str(), other.c_str()) == 0) ::unlink(other.c_str());
        }
    });
    const bool packed = pack(path("linked.tgz"), folder);
    packing = false;
    churn.join();
    ASSERT_TRUE(packed);
    const std::string listing = path("listing");
    ASSERT_EQ(0, std::system(
                     ("tar -xzOf '" + path("linked.tgz") + "' ./big > '" + listing + "'").c_str()));
    EXPECT_TRUE(slurp(listing) == bytes);
}

// A backup's and an export's folder is linked over the periodic passes, here one entry a pass: the
// browser's call waits meanwhile, another link's call is answered between the passes, and the
// answer, the journal entry and the archive are those of a folder linked in one go, also when the
// browser left meanwhile. A backup whose links fail is refused as before.
TEST_F(ApiBackup, JobFoldersAreLinkedOverThePasses) {
    ns_rpc_connection *root = listener("root");
    ns_rpc_connection *other = session_of("ed");
    struct Job {
        const char *method, *params;
        int journal;
    } const jobs[] = {
        {"backup_create", R"({"project":"a"})", 3005},
        {"fdb_export", R"({"paths":["/projects/a.project/nodes","/projects/a.project/sched"]})",
         3008},
    };
    for (const Job &j : jobs) {
        SCOPED_TRACE(j.method);
        // The archive of its result, and its entries.
        auto packed = [&](const std::string &done) {
            const std::string name = j.journal == 3005 ? archives_in(backups_).at(0) : "";
            const std::string archive =
                j.journal == 3005 ? backups_ + "/" + name : export_ + "/" + exported_name(done);
            const std::string entries = listing(archive);
            fs::remove(archive);
            return entries;
        };
        api_backup_import_ms = UINT32_MAX;
        EXPECT_EQ(apitest::OK, call(root, j.method, j.params));
        const std::string in_one_go = next_async(root);
        const std::string whole = packed(in_one_go);
        ASSERT_NE(std::string::npos, whole.find("n1.node/@prop.json")) << whole;

        api_backup_import_ms = 0;
        EXPECT_EQ("", take(root, exchange(root, {request("q", j.method, j.params)})));
        int passes = 1;
        for (; passes < 1000; passes++) {
            EXPECT_EQ("", take(root, inbox(root)));
            EXPECT_NE(std::string::npos, exchange(other, {request("t", "system_time", "{}")})
                                             .find("\"id\":\"t\",\"result\""));
            if (api_backup_routine() == 0) break;
        }
        EXPECT_GT(passes, 5);
        std::string answer;
        ASSERT_TRUE(
            wait([&] { return !answer.empty() || !(answer = take(root, inbox(root))).empty(); }));
        EXPECT_EQ(apitest::OK, answer);
        const std::string done = next_async(root);
        // An export's answer names its own archive.
        EXPECT_EQ(j.journal == 3005 ? in_one_go : "", j.journal == 3005 ? done : "");
        EXPECT_EQ(exported_name(in_one_go).empty(), exported_name(done).empty());
        EXPECT_EQ(whole, packed(done));
        std::vector<std::string> journalled = entries({j.journal});
        ASSERT_EQ(2u, journalled.size());
        EXPECT_EQ(journalled[0], journalled[1]);
        EXPECT_TRUE(names_in(export_).empty()) << testing::PrintToString(names_in(export_));

        // The browser's link closes meanwhile: the job is done all the same, journalled with its
        // user, and the link's record goes once the exec service's answer let its request go.
        ns_rpc_connection *leaving = listener("root");
        EXPECT_EQ("", take(leaving, exchange(leaving, {request("q", j.method, j.params)})));
        ASSERT_EQ(1u, names_in(export_).size());
        const uint32_t cid = leaving->id;
        answered(leaving, "close");
        ASSERT_TRUE(wait([&] {
            const ns_rpc_connection *c = ns_rpc_get_connection(cid);
            return c != nullptr && (c->flags & NS_RPC_F_CONNECTED) == 0;
        }));
        while (api_backup_routine() > 0) {
        }
        EXPECT_TRUE(wait([&] { return ns_rpc_get_connection(cid) == nullptr; }));
        EXPECT_TRUE(wait([&] { return names_in(export_).size() == (j.journal == 3005 ? 0u : 1u); }))
            << testing::PrintToString(names_in(export_));
        EXPECT_EQ(j.journal == 3005 ? 1u : 0u, archives_in(backups_).size());
        for (const std::string &name : names_in(backups_)) fs::remove(backups_ + "/" + name);
        for (const std::string &name : names_in(export_)) fs::remove(export_ + "/" + name);
        const std::string first = journalled[0];
        journalled = entries({j.journal});
        ASSERT_EQ(1u, journalled.size());
        EXPECT_EQ(first, journalled[0]);
    }

    // A link that fails in a pass refuses the backup, as one in the request's turn does.
    static int links;
    links = 0;
    file_on_step = [](const char *step) {
        return strcmp(step, "link") == 0 && ++links > 3 ? ENOSPC : 0;
    };
    EXPECT_EQ("",
              take(root, exchange(root, {request("q", "backup_create", R"({"project":"a"})")})));
    while (api_backup_routine() > 0) {
    }
    file_on_step = nullptr;
    std::string refused;
    ASSERT_TRUE(
        wait([&] { return !refused.empty() || !(refused = take(root, inbox(root))).empty(); }));
    EXPECT_EQ(0u, refused.find(R"(,"error":{"code":28,)")) << refused;
    EXPECT_NE(std::string::npos, entries({3005}).back().find("\"error\":28"));
    EXPECT_TRUE(names_in(export_).empty()) << testing::PrintToString(names_in(export_));
    EXPECT_TRUE(names_in(backups_).empty());
}

// A backup or export whose folder is linked over the passes holds its trees as they stood when it
// began: meanwhile every change of their shape (a creation, a move out of them or into them, a
// rename, a deletion, a copy into them) waits, unanswered and with nothing changed, while other
// trees stay free. Once linked the trees are given back and the changes go through, in the order
// they came; the backup's restore gives the tree of its moment, every object once with unique
// ids.
TEST_F(ApiBackup, AnArchiveHoldsItsTreesAsTheyStoodAtOneMoment) {
    ns_rpc_connection *root = listener("root");
    ns_rpc_connection *other = session_of("root");
    struct Change {
        const char *name, *method, *params;
        bool in_nodes;  // changes the shape of the project's "nodes" folder too
    };
    const Change changes[] = {
        {"create", "fdb_create", R"({"path":"/projects/a.project/nodes/n9.node"})", true},
        {"move to the top", "fdb_move",
         R"({"path":"/projects/a.project/nodes/n1.node","dest":"/projects/a.project/n1.node"})",
         true},
        {"move down", "fdb_move",
         R"({"path":"/projects/a.project/sched/s.schedule",)"
         R"("dest":"/projects/a.project/nodes/s.schedule"})",
         true},
        {"rename", "fdb_move",
         R"({"path":"/projects/a.project/nodes/n2.node","dest":"/projects/a.project/nodes/n7.node"})",
         true},
        {"delete", "fdb_delete", R"({"path":"/projects/a.project/nodes/odd name.node"})", true},
        {"copy in", "fdb_copy",
         R"({"path":"/projects/b.project/nodes","dest":"/projects/a.project/sched/copied"})",
         false},
        {"move in", "fdb_move",
         R"({"path":"/projects/b.project/nodes/m.node","dest":"/projects/a.project/nodes/m.node"})",
         true},
    };
    auto id_of = [&changes](const Change &c) { return "c" + std::to_string(&c - changes); };
    // Sends the change between two linked entries: held, it waits, also through a turn of the
    // waiting requests; else it goes through (a copy over the passes once it outlasts its turn).
    auto during = [&](const Change &c, bool held) {
        EXPECT_EQ("", take(other, exchange(other, {request(id_of(c), c.method, c.params)})));
        apitest::wait_pass();
        if (held)
            EXPECT_FALSE(answered_yet(other, id_of(c)));
        else
            EXPECT_EQ(std::string::npos, answer_of(other, id_of(c)).find("\"error\""));
    };
    // Once the trees are given back, each change that waited goes through.
    auto after = [&](bool in_nodes_only) {
        EXPECT_EQ(0, fdb_held(&fdb, "/projects/a.project"));
        EXPECT_EQ(0, apitest::wait_passes());
        for (const Change &c : changes) {
            SCOPED_TRACE(std::string("after: ") + c.name);
            if (in_nodes_only && !c.in_nodes) continue;
            EXPECT_EQ(std::string::npos, answer_of(other, id_of(c)).find("\"error\""));
        }
    };

    // The archive of the project as it stands, made in one go.
    const std::string whole = listing(backups_ + "/" + backed_up(root));
    for (const std::string &name : names_in(backups_)) fs::remove(backups_ + "/" + name);
    ASSERT_NE(std::string::npos, whole.find("a.project/nodes/n1.node/@prop.json")) << whole;

    // One entry linked a pass: each change comes between two of them.
    api_backup_import_ms = 0;
    EXPECT_EQ("",
              take(root, exchange(root, {request("q", "backup_create", R"({"project":"a"})")})));
    const std::set<std::string> shape = object_paths();
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(api_backup_routine(), 0);
        during(c, true);
    }
    EXPECT_EQ(shape, object_paths());
    // Documents are no part of the shape: the archive keeps the one linked before.
    EXPECT_EQ(apitest::OK, call(other, "fdb_save",
                                R"({"path":"/projects/a.project/nodes/n2.node","docs":)"
                                R"({"@prop.json":{"id":2,"title":"later"}}})"));
    const std::string backup = linked_backup(root);
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(whole, listing(backups_ + "/" + backup));
    after(false);
    for (const char *now : {"n1.node", "nodes/s.schedule", "nodes/n9.node", "nodes/n7.node",
                            "nodes/m.node", "sched/copied"})
        EXPECT_TRUE(obj_exists((std::string("/projects/a.project/") + now).c_str())) << now;
    EXPECT_TRUE(obj_exists("/projects/a.project/sched/copied/m.node"));
    // Each change and the save journalled once, however often a change ran again.
    EXPECT_EQ(8u, entries({3001, 3002}).size());

    // The restore gives the tree of the backup's moment back, each object once.
    api_backup_import_ms = UINT32_MAX;
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
    EXPECT_EQ(0u, next_async(root).find(R"({"id":"q","result":[{"import":"a.project",)"));
    for (const char *gone : {"n1.node", "nodes/s.schedule", "nodes/n9.node", "nodes/n7.node",
                             "nodes/m.node", "sched/copied"})
        EXPECT_FALSE(obj_exists((std::string("/projects/a.project/") + gone).c_str())) << gone;
    std::set<std::string> ids;
    for (const char *node : {"n1.node", "n2.node", "odd name.node"}) {
        const std::string p = prop(std::string("/projects/a.project/nodes/") + node);
        EXPECT_TRUE(ids.insert(p.substr(0, p.find(','))).second) << p;
    }
    EXPECT_TRUE(obj_exists("/projects/a.project/sched/s.schedule"));

    // An export holds only its own trees: the copy into the project's other folder goes through
    // at once. The node moved in above is put back where the change takes it from.
    ASSERT_EQ(0, obj_create("/projects/b.project/nodes/m.node"));
    api_backup_import_ms = 0;
    EXPECT_EQ("",
              take(root, exchange(root, {request("q", "fdb_export",
                                                 R"({"paths":["/projects/a.project/nodes"]})")})));
    for (const Change &c : changes) {
        SCOPED_TRACE(std::string("export: ") + c.name);
        ASSERT_GT(api_backup_routine(), 0);
        during(c, c.in_nodes);
    }
    while (api_backup_routine() > 0) {
    }
    EXPECT_FALSE(exported_name(next_async(root)).empty());
    EXPECT_TRUE(obj_exists("/projects/a.project/sched/copied"));
    after(true);
    EXPECT_TRUE(obj_exists("/projects/a.project/n1.node"));
    EXPECT_TRUE(obj_exists("/projects/a.project/nodes/s.schedule"));

    // The exec service's events carry job numbers, and another run's may name a job still
    // linking here: it is no end of that job, which goes on and gives its trees back.
    for (const std::string &name : names_in(backups_)) fs::remove(backups_ + "/" + name);
    api_backup_import_ms = 0;
    EXPECT_EQ("",
              take(root, exchange(root, {request("q", "backup_create", R"({"project":"a"})")})));
    ASSERT_GT(api_backup_routine(), 0);
    for (int job = 1; job <= 64; job++) {
        const std::string event =
            R"({"event":"async","data":{"code":0,"output":"","payload":{"job":)" +
            std::to_string(job) + "}}}";
        answered(exec_entry_.link, "publish", event.c_str());
    }
    const Change create{"create", "fdb_create", R"({"path":"/projects/a.project/nodes/n10.node"})",
                        true};
    EXPECT_EQ("", take(other, exchange(other, {request("late", create.method, create.params)})));
    while (api_backup_routine() > 0) {
    }
    EXPECT_EQ(R"({"id":"q","result":true})", next_async(root));
    EXPECT_EQ(1u, archives_in(backups_).size());
    EXPECT_FALSE(obj_exists("/projects/a.project/nodes/n10.node"));
    apitest::wait_passes();
    EXPECT_EQ(",\"result\":\"/projects/a.project/nodes/n10.node\"", answer_of(other, "late"));
}

// A loop of jobs cannot keep a change out: a change that meets a backup's hold waits for its
// release, and a backup or an export asked meanwhile takes its hold only after that change, so
// that the first archive lacks what the change made and the later ones hold it.
TEST_F(ApiBackup, AJobAskedWhileAChangeWaitsHoldsAfterIt) {
    ns_rpc_connection *root = listener("root");
    ns_rpc_connection *next = listener("root");
    ns_rpc_connection *other = session_of("root");
    const std::string made = "a.project/nodes/n9.node/";
    api_backup_import_ms = 0;
    EXPECT_EQ("",
              take(root, exchange(root, {request("q", "backup_create", R"({"project":"a"})")})));
    ASSERT_GT(api_backup_routine(), 0);
    EXPECT_EQ("", take(other, exchange(other, {request("c", "fdb_create",
                                                       R"({"path":"/projects/a.project/nodes/)"
                                                       R"(n9.node"})")})));
    EXPECT_EQ("",
              take(next, exchange(next, {request("b", "backup_create", R"({"project":"a"})"),
                                         request("e", "fdb_export",
                                                 R"({"paths":["/projects/a.project/nodes"]})")})));
    // Neither job began: only the first one's folder is there.
    EXPECT_EQ(1u, names_in(export_).size());
    EXPECT_EQ(3, apitest::wait_pass());
    const std::string first = linked_backup(root);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(std::string::npos, listing(backups_ + "/" + first).find(made));
    fs::remove(backups_ + "/" + first);
    EXPECT_FALSE(answered_yet(other, "c"));
    EXPECT_FALSE(obj_exists("/projects/a.project/nodes/n9.node"));

    // Given back: the change first, then the jobs.
    apitest::wait_passes();
    EXPECT_EQ(",\"result\":\"/projects/a.project/nodes/n9.node\"", answer_of(other, "c"));
    while (api_backup_routine() > 0) {
    }
    EXPECT_EQ(apitest::OK, answer_of(next, "b"));
    EXPECT_EQ(apitest::OK, answer_of(next, "e"));
    std::string exported;
    for (int i = 0; i < 2; i++) {
        const std::string push = next_async(next);
        if (push.find(R"("id":"e")") != std::string::npos)
            exported =
                export_ + "/" +
                push.substr(push.find("/export/") + 8, push.rfind('"') - push.find("/export/") - 8);
        else
            EXPECT_EQ(R"({"id":"b","result":true})", push);
    }
    const std::vector<std::string> backups = archives_in(backups_);
    ASSERT_EQ(1u, backups.size());
    EXPECT_NE(std::string::npos, listing(backups_ + "/" + backups[0]).find(made));
    EXPECT_NE(std::string::npos, listing(exported).find("nodes/n9.node/")) << exported;
}

// An import into a held folder and a restore of a project in which a tree is held (a copy's
// source, a backup's folder) keep their unpacked entry waiting for the release, as a change of the
// tree waits, over as many passes as it takes, and then bring it in; held past the bound, the
// entry ends with 2079 and nothing of it goes in. Nothing is left in the import folder either way.
TEST_F(ApiBackup, ImportsAndRestoresWaitForAHeldTree) {
    ns_rpc_connection *root = listener("root");
    const std::string backup = backed_up(root);
    ASSERT_FALSE(backup.empty());
    const std::string tree = path("tree");
    fs::create_directories(tree + "/x.node");
    std::ofstream(tree + "/x.node/@prop.json") << R"({"id":1})";
    ASSERT_TRUE(pack(path("tree.tgz"), tree));
    struct Row {
        const char *name, *held, *method;
        std::string params;
        const char *made;   // the object the entry brings in
        const char *nodes;  // the folder it lands in
    };
    const Row rows[] = {
        {"import", "/projects/b.project/nodes", "fdb_import",
         R"({"file":"x.tgz","path":"/projects/b.project/nodes","data":")" +
             b64(slurp(path("tree.tgz"))) + "\"}",
         "/projects/b.project/nodes/x.node", "/projects/b.project/nodes"},
        {"restore", "/projects/a.project/nodes/n1.node", "backup_restore",
         "{\"backup\":\"" + backup + "\"}", "/projects/a.project/nodes/n2.node",
         "/projects/a.project/nodes"},
    };
    ns_rpc_connection *next = listener("root");
    for (const bool released : {true, false}) {
        param_hold_wait_timeout = released ? 600000 : 1;
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (released ? "" : ", past the bound"));
            change_a();
            ASSERT_EQ(0, fdb_hold(&fdb, r.held));
            EXPECT_EQ(apitest::OK, call(root, r.method, r.params));
            std::string done;
            if (released) {
                // Unpacked, its entry waits: the job is under way and nothing is answered.
                ASSERT_TRUE(wait([&] {
                    take(root, inbox(root));
                    return !pushes_[root].empty() || api_backup_routine() == 1;
                }));
                for (int pass = 0; pass < 20; pass++) EXPECT_EQ(1, api_backup_routine());
                take(root, inbox(root));
                EXPECT_TRUE(pushes_[root].empty()) << pushes_[root].front();
                EXPECT_FALSE(obj_exists(r.made));
                // An export of the folder asked meanwhile holds it only after the entry went in,
                // as it would after a waiting change.
                const std::string exp = std::string(R"({"paths":[")") + r.nodes + "\"]}";
                EXPECT_EQ("", take(next, exchange(next, {request("e", "fdb_export", exp)})));
                EXPECT_EQ(1, apitest::wait_pass());
                EXPECT_FALSE(answered_yet(next, "e"));
                fdb_release(&fdb, r.held);
                for (const test::Deadline patience;
                     api_backup_routine() > 0 && !patience.passed();) {
                }
                done = next_async(root);
                EXPECT_EQ(std::string::npos, done.find("\"error\"")) << done;
                EXPECT_TRUE(obj_exists(r.made));
                EXPECT_EQ(0, apitest::wait_passes());
                EXPECT_EQ(apitest::OK, answer_of(next, "e"));
                const std::string pushed = next_async(next);
                const size_t at = pushed.find("/export/");
                ASSERT_NE(std::string::npos, at) << pushed;
                const std::string archive =
                    export_ + "/" + pushed.substr(at + 8, pushed.rfind('"') - at - 8);
                const std::string made = r.made;
                EXPECT_NE(std::string::npos,
                          listing(archive).find(made.substr(made.rfind('/') + 1) + "/@prop.json"))
                    << listing(archive);
                if (obj_exists("/projects/b.project/nodes/x.node")) {
                    ASSERT_EQ(0, obj_delete("/projects/b.project/nodes/x.node"));
                }
            } else {
                for (const test::Deadline patience; !patience.passed();) {
                    const int left = api_backup_routine();
                    take(root, inbox(root));
                    if (left == 0 && !pushes_[root].empty()) break;
                }
                done = next_async(root);
                EXPECT_NE(std::string::npos, done.find("\"error\":2079")) << done;
                EXPECT_FALSE(obj_exists(r.made));
                EXPECT_NE(std::string::npos,
                          prop("/projects/a.project/nodes/n1.node").find("changed"));
                fdb_release(&fdb, r.held);
            }
            EXPECT_TRUE(names_in(import_).empty());
        }
    }
}

// An unpacked tree goes into the database with one rename; from another file system (EXDEV) it is
// copied, with the same result.
TEST_F(ApiBackup, RestoreMovesTheUnpackedTreeOrCopiesItAcrossFileSystems) {
    ns_rpc_connection *root = listener("root");
    const std::string backup = backed_up(root);
    ASSERT_FALSE(backup.empty());
    static int moves, refusal;
    for (const int err : {0, EXDEV}) {
        SCOPED_TRACE(err);
        ASSERT_EQ(0, obj_write(obj("/projects/a.project/nodes/n1.node"), "@prop.json",
                               R"({"id":1,"title":"changed"})", 0));
        moves = 0;
        refusal = err;
        file_on_step = [](const char *step) {
            if (strcmp(step, "move") != 0) return 0;
            moves++;
            return refusal;
        };
        EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
        EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
                  next_async(root));
        file_on_step = nullptr;
        EXPECT_EQ(1, moves);
        EXPECT_EQ(R"({"id":1,"title":"one"})", prop("/projects/a.project/nodes/n1.node"));
        EXPECT_EQ(std::vector<std::string>({"a.project", "ab.project", "b.project"}),
                  names_in(data_->file("projects")));
        while (api_backup_routine() > 0) {
        }
        EXPECT_TRUE(names_in(import_).empty());
    }
}

// The tree a restore replaced leaves the disk off the loop (the unpacked one was moved in whole,
// so its job folder goes at once): the answer comes first, with the old tree moved into the
// staging area, outside the projects, a call of another link is answered before it is gone, and
// the removal's thread takes it until nothing but the projects is left.
TEST_F(ApiBackup, RestoreRemovesWhatItReplacedOffTheLoop) {
    ns_rpc_connection *root = listener("root");
    ns_rpc_connection *other = session_of("ed");
    const std::string backup = backed_up(root);
    ASSERT_FALSE(backup.empty());
    ASSERT_EQ(0, obj_delete("/projects/a.project/nodes/n2.node"));
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
    EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
              next_async(root));
    EXPECT_TRUE(obj_exists("/projects/a.project/nodes/n2.node"));
    EXPECT_EQ(std::vector<std::string>({"a.project", "ab.project", "b.project"}),
              names_in(data_->file("projects")));
    // The unpacked tree was moved in whole: its job folder held nothing more to remove.
    EXPECT_TRUE(names_in(import_).empty());
    EXPECT_NE(std::string::npos,
              exchange(other, {request("t", "system_time", "{}")}).find("\"id\":\"t\",\"result\""));
    EXPECT_TRUE(wait([] { return purge_routine() == 0 && purge_count() == 0; }));
    EXPECT_TRUE(names_in(data_->file(FDB_STAGE_NAME)).empty());
    EXPECT_TRUE(names_in(import_).empty());
}

// An import's entries go into the database over the periodic passes, each one whole, here one a
// pass: the answer comes only after the last, another link's call is answered between them, and
// the answer (a failing entry's too) is the one an import in one go gives. No entry goes in while
// a build runs; a stop with an import under way drops the rest of it.
TEST_F(ApiBackup, ImportGoesInOverThePasses) {
    ns_rpc_connection *root = listener("root");
    ns_rpc_connection *other = session_of("ed");
    const std::string tree = path("tree");
    const std::vector<std::string> nodes = {"x0.node", "x1.node", "x2.node", "x3.node"};
    for (const std::string &n : nodes) {
        fs::create_directories(tree + "/" + n);
        std::ofstream(tree + "/" + n + "/@prop.json") << R"({"id":1})";
    }
    // An entry the object layer refuses answers its error in its place.
    std::ofstream(tree + "/loose") << "x";
    ASSERT_TRUE(pack(path("tree.tgz"), tree));
    const std::string params = R"({"file":"x.tgz","path":"/projects/b.project/nodes","data":")" +
                               b64(slurp(path("tree.tgz"))) + "\"}";
    const std::string folder = data_->file("projects/b.project/nodes");
    auto in = [&] {
        size_t count = 0;
        for (const std::string &n : nodes) count += fs::exists(folder + "/" + n) ? 1 : 0;
        return count;
    };

    EXPECT_EQ(apitest::OK, call(root, "fdb_import", params));
    const std::string whole = next_async(root);
    EXPECT_NE(std::string::npos, whole.find(R"({"import":"loose","path":null,"error":)")) << whole;
    ASSERT_EQ(nodes.size(), in());
    for (const std::string &n : nodes)
        ASSERT_EQ(0, obj_delete(("/projects/b.project/nodes/" + n).c_str()));

    api_backup_import_ms = 0;
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    EXPECT_EQ(apitest::OK, call(root, "fdb_import", params));
    ASSERT_TRUE(jobs_ended(1));
    // The event came before that answer, and its turn took the first entry.
    EXPECT_EQ("1", answered(exec_entry_.link, "async_hold", R"({"hold":false})")->result);
    // The entries in the order of the result, the loose file among them.
    std::vector<std::string> order = nodes;
    order.push_back("loose");
    std::sort(order.begin(), order.end(), [&](const std::string &a, const std::string &b) {
        return whole.find("\"" + a + "\"") < whole.find("\"" + b + "\"");
    });
    for (size_t done = 1; done < order.size(); done++) {
        SCOPED_TRACE(done);
        const size_t want =
            size_t(std::count_if(order.begin(), order.begin() + long(done),
                                 [](const std::string &e) { return e != "loose"; }));
        EXPECT_EQ(want, in());
        take(root, inbox(root));
        EXPECT_TRUE(pushes_[root].empty());
        EXPECT_NE(
            std::string::npos,
            exchange(other, {request("t", "system_time", "{}")}).find("\"id\":\"t\",\"result\""));
        EXPECT_EQ(done + 1 < order.size() ? 1 : 0, api_backup_routine());
    }
    EXPECT_EQ(nodes.size(), in());
    EXPECT_EQ(whole, next_async(root));
    EXPECT_TRUE(names_in(import_).empty());

    // Stopped after its first entry: that one is in, the rest is left to the start's clean-up.
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    EXPECT_EQ(apitest::OK, call(root, "fdb_import",
                                R"({"file":"y.tgz","path":"/projects/ab.project","data":")" +
                                    b64(slurp(path("tree.tgz"))) + "\"}"));
    ASSERT_TRUE(jobs_ended(1));
    EXPECT_EQ("1", answered(exec_entry_.link, "async_hold", R"({"hold":false})")->result);
    const size_t first = order[0] == "loose" ? 1u : 2u;
    EXPECT_EQ(first, names_in(data_->file("projects/ab.project")).size());
    // Nothing goes in while a build runs, as no import starts then.
    prj_building = 1;
    EXPECT_EQ(1, api_backup_routine());
    prj_building = 0;
    EXPECT_EQ(first, names_in(data_->file("projects/ab.project")).size());
    api_backup_free();
    EXPECT_EQ(0, api_backup_routine());
}

// One entry of many objects goes in a slice a pass (here an object or a folder each), seen by
// nobody until it is whole: its path is taken meanwhile, another link is answered between the
// slices, and the answer and the new ids are those of an import in one go. A restore the same: the
// project stays as it was until the restored one takes its place whole.
TEST_F(ApiBackup, AnEntryComesInSliceBySliceSeenOnlyWhole) {
    ns_rpc_connection *root = listener("root");
    ns_rpc_connection *other = session_of("ed");
    const std::string tree = path("big");
    constexpr int kNodes = 20;
    for (int i = 0; i < kNodes; i++) {
        const std::string node = tree + "/plant.node/x" + std::to_string(i) + ".node";
        fs::create_directories(node);
        std::ofstream(node + "/@prop.json") << R"({"id":1})";
    }
    ASSERT_TRUE(pack(path("big.tgz"), tree));
    const std::string params = R"({"file":"big.tgz","path":"/projects/b.project/nodes","data":")" +
                               b64(slurp(path("big.tgz"))) + "\"}";
    const std::string plant = "/projects/b.project/nodes/plant.node";
    EXPECT_EQ(apitest::OK, call(root, "fdb_import", params));
    const std::string whole = next_async(root);
    ASSERT_EQ(R"({"id":"q","result":[{"import":"plant.node","path":")" + plant + "\"}]}", whole);
    ASSERT_EQ(0, obj_delete(plant.c_str()));

    // Drives the passes until nothing is pending, checking between them; the count of passes.
    auto passes = [&](const std::function<void()> &between) {
        int count = 0;
        for (; api_backup_routine() > 0 && count < 1000; count++) {
            between();
            EXPECT_NE(std::string::npos, exchange(other, {request("t", "system_time", "{}")})
                                             .find("\"id\":\"t\",\"result\""));
        }
        return count;
    };
    api_backup_import_ms = 0;
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    EXPECT_EQ(apitest::OK, call(root, "fdb_import", params));
    ASSERT_TRUE(jobs_ended(1));
    answered(exec_entry_.link, "async_hold", R"({"hold":false})");
    // The name is taken from the scan's start on; the unpacked tree is pruned before.
    int taken = 0;
    EXPECT_GT(passes([&] {
                  EXPECT_FALSE(obj_exists(plant.c_str()));
                  EXPECT_FALSE(obj_exists((plant + "/x0.node").c_str()));
                  if (fdb_path_taken(&fdb, plant.c_str()) != 0) {
                      taken++;
                      EXPECT_EQ(FDB_ERROR_OBJ_EXISTS, fdb_create_dir(&fdb, plant.c_str()));
                  }
                  take(root, inbox(root));
                  EXPECT_TRUE(pushes_[root].empty());
              }),
              kNodes);
    EXPECT_GE(taken, kNodes);
    EXPECT_EQ(whole, next_async(root));
    std::set<std::string> ids;
    for (int i = 0; i < kNodes; i++) ids.insert(prop(plant + "/x" + std::to_string(i) + ".node"));
    EXPECT_EQ(size_t(kNodes), ids.size());
    EXPECT_EQ(plant, obj_path(obj_parent(obj((plant + "/x3.node").c_str()))));
    EXPECT_TRUE(names_in(import_).empty());

    // The backup in one go, the restore a slice a pass.
    api_backup_import_ms = UINT32_MAX;
    const std::string backup = backed_up(root);
    ASSERT_FALSE(backup.empty());
    api_backup_import_ms = 0;
    change_a();
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
    ASSERT_TRUE(jobs_ended(1));
    answered(exec_entry_.link, "async_hold", R"({"hold":false})");
    // Until its answer; the tree it replaced goes in the passes after.
    EXPECT_GT(passes([&] {
                  take(root, inbox(root));
                  if (!pushes_[root].empty()) return;
                  EXPECT_FALSE(obj_exists("/projects/a.project/nodes/n2.node"));
                  EXPECT_EQ(R"({"id":1,"title":"changed"})",
                            prop("/projects/a.project/nodes/n1.node"));
              }),
              2);
    EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
              next_async(root));
    EXPECT_TRUE(obj_exists("/projects/a.project/nodes/n2.node"));
    EXPECT_EQ(R"({"id":1,"title":"one"})", prop("/projects/a.project/nodes/n1.node"));
    EXPECT_EQ(std::vector<std::string>({"a.project", "ab.project", "b.project"}),
              names_in(data_->file("projects")));
}

// An import's file work grows with what it brings, its waits for the disk do not: the new ids of
// ten nodes cost no more syncs than one (whose import also writes the id counters ahead of it).
TEST_F(ApiBackup, ImportSyncsDoNotGrowWithItsNodes) {
    ns_rpc_connection *root = listener("root");
    static int syncs;
    std::vector<int> counted;
    for (const int nodes : {1, 10}) {
        SCOPED_TRACE(nodes);
        const std::string tree = path(("tree" + std::to_string(nodes)).c_str());
        for (int i = 0; i < nodes; i++) {
            fs::create_directories(tree + "/x" + std::to_string(i) + ".node");
            std::ofstream(tree + "/x" + std::to_string(i) + ".node/@prop.json") << R"({"id":1})";
        }
        const std::string archive = tree + ".tgz";
        ASSERT_TRUE(pack(archive, tree));
        ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
        EXPECT_EQ(apitest::OK,
                  call(root, "fdb_import",
                       R"({"file":"x.tgz","path":"/projects/b.project/nodes","data":")" +
                           b64(slurp(archive)) + "\"}"));
        ASSERT_TRUE(jobs_ended(1));
        syncs = 0;
        file_on_step = [](const char *step) {
            if (strcmp(step, "sync") == 0 || strcmp(step, "sync folder") == 0) syncs++;
            return 0;
        };
        answered(exec_entry_.link, "async_hold", R"({"hold":false})");
        const std::string got = next_async(root);
        file_on_step = nullptr;
        EXPECT_EQ(std::string::npos, got.find("\"error\"")) << got;
        counted.push_back(syncs);
    }
    EXPECT_LE(counted[1], counted[0]);
    EXPECT_EQ(12u, names_in(data_->file("projects/b.project/nodes")).size());
    // Each node took the next id of the project all the same.
    EXPECT_EQ(R"({"id":2})", prop("/projects/b.project/nodes/x0.node"));
}

// A job that fails in its script, and one the exec service refuses: the browser hears of both,
// and neither leaves anything in the temporary folders.
TEST_F(ApiBackup, FailedJobsLeaveNothingBehind) {
    ns_rpc_connection *root = listener("root");
    EXPECT_EQ(apitest::OK, call(root, "fdb_import",
                                R"({"file":"junk.tgz","path":"/projects/b.project","data":")" +
                                    b64("not an archive") + "\"}"));
    const std::string failed = next_async(root);
    EXPECT_EQ(0u, failed.find(R"({"id":"q","error":{"code":5026,)")) << failed;
    EXPECT_TRUE(names_in(import_).empty());

    // An archive that holds a link is refused whole: nothing of it reaches the database.
    const std::string tree = path("linked");
    fs::create_directories(tree + "/l.node");
    std::ofstream(tree + "/l.node/@prop.json") << "{}";
    fs::create_symlink("/etc/passwd", tree + "/l.node/@secret.json");
    ASSERT_TRUE(pack(path("linked.tgz"), tree));
    EXPECT_EQ(apitest::OK, call(root, "fdb_import",
                                R"({"file":"linked.tgz","path":"/projects/b.project","data":")" +
                                    b64(slurp(path("linked.tgz"))) + "\"}"));
    const std::string linked = next_async(root);
    EXPECT_EQ(0u, linked.find(R"({"id":"q","error":{"code":5026,)")) << linked;
    EXPECT_FALSE(obj_exists("/projects/b.project/l.node"));
    EXPECT_TRUE(names_in(import_).empty());

    // Should a link reach the unpacked tree all the same (planted while the job's end waits at
    // the exec service), it is taken out before the import: the rest comes in, the link does not.
    fs::remove(tree + "/l.node/@secret.json");
    ASSERT_TRUE(pack(path("clean.tgz"), tree));
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    EXPECT_EQ(apitest::OK, call(root, "fdb_import",
                                R"({"file":"clean.tgz","path":"/projects/b.project","data":")" +
                                    b64(slurp(path("clean.tgz"))) + "\"}"));
    ASSERT_TRUE(jobs_ended(1));
    std::string unpacked;
    for (const std::string &name : names_in(import_))
        if (fs::is_directory(import_ + "/" + name)) unpacked = import_ + "/" + name;
    ASSERT_FALSE(unpacked.empty());
    fs::create_symlink("/etc/passwd", unpacked + "/l.node/@secret.json");
    fs::create_symlink("/etc", unpacked + "/l.node/etc.node");
    EXPECT_EQ("1", answered(exec_entry_.link, "async_hold", R"({"hold":false})")->result);
    const std::string pruned = next_async(root);
    EXPECT_EQ(0u, pruned.find(R"({"id":"q","result":[{"import":"l.node")")) << pruned;
    EXPECT_TRUE(obj_exists("/projects/b.project/l.node"));
    std::error_code ec;
    for (const char *planted : {"@secret.json", "etc.node"})
        EXPECT_FALSE(
            fs::exists(fs::symlink_status(data_->file("projects/b.project/l.node/") + planted, ec)))
            << planted;
    EXPECT_TRUE(names_in(import_).empty());

    ASSERT_EQ("true", answered(exec_entry_.link, "script",
                               R"({"method":"async","error":{"code":-32000,"message":"busy"}})")
                          ->result);
    stored();
    EXPECT_EQ(R"(,"error":{"code":-32000,"message":"busy"})",
              call(root, "backup_create", R"({"project":"a"})"));
    EXPECT_EQ(std::vector<std::string>(
                  {"3005 {\"project\":\"a\",\"error\":-32000,\"executor\":\"root\"}"}),
              entries({3005}));
    EXPECT_EQ(R"(,"error":{"code":-32000,"message":"busy"})",
              call(root, "fdb_export", R"({"paths":["/projects/b.project"]})"));
    EXPECT_TRUE(names_in(export_).empty()) << testing::PrintToString(names_in(export_));
    EXPECT_TRUE(names_in(backups_).empty());
}

// Uploaded archives past the bounds of what may enter the database are refused by the import
// before anything is unpacked: a small archive of a huge file (a gzip bomb), files each within
// the bound but too large together, and too many entries (also just one too many), also when the
// entries' owner and group names hold blanks, tabs or newlines. The bounds are the server's
// settings beside the script. An archive of exactly as many entries as the bound goes in. The
// same archives as backups are the server's own and are restored whole.
TEST_F(ApiBackup, ArchivesPastTheirBoundsAreRefusedWhole) {
    const uint64_t saved_size = param_upload_max_size;
    const uint32_t saved_entries = param_import_max_entries;
    param_upload_max_size = 64 * 1024;
    param_import_max_entries = 8;
    std::ofstream(server_ + "/config.cfg")
        << " upload_max_size = 65536\n# import_max_entries=100\n";
    std::ofstream(server_ + "/config.default")
        << "import_max_entries=8\nupload_max_size=1\ndata_dir=" << data_->file("") << "\n";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, size_t>> files;  // zero-filled files and their sizes
        int entries;        // else the archive lists this many: its root, n.node and loose files
        int code;           // 0: it goes in
        std::string owner;  // the entries' owner and group names; "" as tar writes them
    };
    const Case cases[] = {
        {"bomb", {{"n.node/@prop.json", 8 << 20}}, 0, EFBIG, ""},
        {"together", {{"n.node/@a.json", 40000}, {"n.node/@b.json", 40000}}, 0, EFBIG, ""},
        {"many", {}, 10, SERVER_ERROR_INVALID_FORMAT, ""},
        {"one too many", {}, 9, SERVER_ERROR_INVALID_FORMAT, ""},
        {"blanks", {{"n.node/@a.json", 40000}, {"n.node/@b.json", 40000}}, 0, EFBIG, "an owner x"},
        {"tabs", {{"n.node/@a.json", 40000}, {"n.node/@b.json", 40000}}, 0, EFBIG, "o\t1\t2 3"},
        {"newlines", {{"n.node/@prop.json", 8 << 20}}, 0, EFBIG, "o\n-rw 0/0 0 x\nw"},
        {"many blanks", {}, 10, SERVER_ERROR_INVALID_FORMAT, "a b c d e f"},
        // Last, as its restore replaces the project.
        {"as many as the bound", {}, 8, 0, ""},
    };
    // The archive again, its entries owned by that name, as Python's tarfile writes any name.
    const auto own = [&](const std::string &archive, const std::string &owner) {
        if (owner.empty()) return true;
        std::ofstream(path("owner")) << owner;
        std::ofstream(path("own.py")) << "import sys, tarfile\n"
                                         "src, dst, who = sys.argv[1:4]\n"
                                         "who = open(who).read()\n"
                                         "with tarfile.open(src) as i, tarfile.open(dst + '.new', "
                                         "'w:gz', format=tarfile.PAX_FORMAT) as o:\n"
                                         "    for m in i.getmembers():\n"
                                         "        m.uname = m.gname = who\n"
                                         "        o.addfile(m, i.extractfile(m) if m.isfile() "
                                         "else None)\n";
        const std::string cmd = "/usr/bin/python3 '" + path("own.py") + "' '" + archive + "' '" +
                                archive + "' '" + path("owner") + "' && mv '" + archive +
                                ".new' '" + archive + "'";
        return std::system(cmd.c_str()) == 0;
    };
    ns_rpc_connection *root = listener("root");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string want =
            c.code != 0 ? "{\"id\":\"q\",\"error\":{\"code\":" + std::to_string(c.code) + ","
                        : std::string("{\"id\":\"q\",\"result\":[");
        const std::string tree = path((std::string(c.name) + "-tree").c_str());
        fs::create_directories(tree + "/a.project/n.node");
        std::vector<std::pair<std::string, size_t>> files = c.files;
        for (int i = 0; i + 2 < c.entries; i++) files.emplace_back("n" + std::to_string(i), 1);
        for (const auto &[file, size] : files)
            std::ofstream(tree + "/a.project/" + file) << std::string(size, '\0');
        const std::string archive = path((std::string(c.name) + ".tgz").c_str());
        ASSERT_TRUE(pack(archive, tree + "/a.project"));
        ASSERT_TRUE(own(archive, c.owner));
        ASSERT_LT(fs::file_size(archive), 64u * 1024);
        EXPECT_EQ(apitest::OK,
                  call(root, "fdb_import",
                       std::string(R"({"file":"x.tgz","path":"/projects/b.project","data":")") +
                           b64(slurp(archive)) + "\"}"));
        const std::string imported = next_async(root);
        EXPECT_EQ(0u, imported.find(want)) << imported;
        EXPECT_EQ(c.code == 0, obj_exists("/projects/b.project/n.node") != 0);
        EXPECT_FALSE(obj_exists("/projects/b.project/n0"));
        EXPECT_TRUE(names_in(import_).empty());

        // The same archive as a backup of the project, in the backups folder that only the
        // server writes: the bounds are those of uploaded archives, not of the server's own, so it
        // is restored whole.
        const std::string backup = "a-2026-01-02-03-04-05.tgz";
        ASSERT_TRUE(pack(backups_ + "/" + backup, tree));
        ASSERT_TRUE(own(backups_ + "/" + backup, c.owner));
        EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
        const std::string restored = next_async(root);
        EXPECT_EQ(0u, restored.find(R"({"id":"q","result":[{"import":"a.project")")) << restored;
        EXPECT_EQ(std::string::npos, restored.find("\"error\"")) << restored;
        EXPECT_TRUE(obj_exists("/projects/a.project/n.node"));
        EXPECT_TRUE(names_in(import_).empty());
        fs::remove(backups_ + "/" + backup);
    }
    param_upload_max_size = saved_size;
    param_import_max_entries = saved_entries;
}

// Every archive the server writes can be taken back with the same settings: a backup of a
// project past the import bounds is restored whole (it is the server's own), and an export whose
// archive an import would refuse is refused itself, with the reason, before anything is packed;
// one within the bounds comes back through an import.
TEST_F(ApiBackup, EveryArchiveTheServerWritesComesBackWithTheSameSettings) {
    const uint64_t saved_size = param_upload_max_size;
    const uint32_t saved_entries = param_import_max_entries;
    // What the script reads beside it, as the server's own settings say.
    auto settle = [&](uint32_t entries, uint64_t size) {
        param_import_max_entries = entries;
        param_upload_max_size = size;
        std::ofstream(server_ + "/config.cfg")
            << "import_max_entries=" << entries << "\nupload_max_size=" << size << "\n";
    };
    ns_rpc_connection *root = listener("root");
    // The project's archive holds 17 entries.
    settle(6, 16);
    const std::string backup = backed_up(root);
    ASSERT_FALSE(backup.empty());
    change_a();
    EXPECT_EQ(apitest::OK, call(root, "backup_restore", "{\"backup\":\"" + backup + "\"}"));
    EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
              next_async(root));
    EXPECT_TRUE(obj_exists("/projects/a.project/nodes/n2.node"));

    // The export of two nodes holds 5 entries (its root among them) and their two documents.
    const uint64_t bytes =
        fs::file_size(data_->file("projects/a.project/nodes/n1.node/@prop.json")) +
        fs::file_size(data_->file("projects/a.project/nodes/n2.node/@prop.json"));
    struct Row {
        uint32_t entries;
        uint64_t size;
        int code;  // 0: exported, and imported back
        std::string why;
    };
    const Row rows[] = {
        {4, 65536, SERVER_ERROR_INVALID_FORMAT, "more than 4 entries (import_max_entries)"},
        {5, bytes - 1, EFBIG,
         "more than " + std::to_string(bytes - 1) + " bytes (upload_max_size)"},
        {5, bytes, 0, ""},
    };
    const std::string paths =
        R"(["/projects/a.project/nodes/n1.node","/projects/a.project/nodes/n2.node"])";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        settle(r.entries, r.size);
        stored();
        const std::string got = call(root, "fdb_export", "{\"paths\":" + paths + "}");
        if (r.code != 0) {
            EXPECT_EQ(0u, got.find(",\"error\":{\"code\":" + std::to_string(r.code) + ",")) << got;
            EXPECT_NE(std::string::npos, got.find(r.why)) << got;
            const std::vector<std::string> journalled = entries({3008});
            ASSERT_EQ(1u, journalled.size());
            EXPECT_EQ(0u,
                      journalled[0].find("3008 {\"project\":\"/projects/a.project\",\"error\":" +
                                         std::to_string(r.code) + ","))
                << journalled[0];
            EXPECT_TRUE(names_in(export_).empty());
            continue;
        }
        EXPECT_EQ(apitest::OK, got);
        const std::string name = exported_name(next_async(root));
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(apitest::OK,
                  call(root, "fdb_import",
                       R"({"file":"back.tgz","path":"/projects/b.project/nodes","data":")" +
                           b64(slurp(export_ + "/" + name)) + "\"}"));
        const std::string imported = next_async(root);
        EXPECT_EQ(0u, imported.find(R"({"id":"q","result":[)")) << imported;
        EXPECT_EQ(std::string::npos, imported.find("\"error\"")) << imported;
        EXPECT_TRUE(obj_exists("/projects/b.project/nodes/n1.node"));
        EXPECT_TRUE(obj_exists("/projects/b.project/nodes/n2.node"));
    }
    fs::remove(server_ + "/config.cfg");
    param_upload_max_size = saved_size;
    param_import_max_entries = saved_entries;
}

// Jobs are bounded for each user and for the process, from the request to the end: past either a
// job is refused 5053, journalled, before anything is written; a job that ends makes room again.
TEST_F(ApiBackup, JobsPastTheirBoundsAreRefused) {
    const uint32_t saved_user = api_backup_user_jobs, saved_max = api_backup_jobs_max;
    api_backup_user_jobs = 2;
    api_backup_jobs_max = 3;
    std::ofstream(backups_ + "/a-2026-01-02-03-04-05.tgz") << "a";
    // The jobs run, but the exec service keeps their ends back.
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    ns_rpc_connection *root = listener("root");
    ns_rpc_connection *ed = listener("ed");
    const auto import = [](const char *path, const char *file) {
        return std::string("{\"path\":\"") + path + "\",\"data\":\"AAAA\",\"file\":\"" + file +
               "\"}";
    };
    struct Case {
        ns_rpc_connection *peer;
        const char *method;
        std::string params;
        bool taken;
    };
    const Case cases[] = {
        {root, "fdb_import", import("/projects/b.project", "x1.tgz"), true},
        {root, "backup_create", R"({"project":"a"})", true},
        {root, "fdb_export", R"({"paths":["/projects/b.project"]})", false},
        {root, "backup_restore", R"({"backup":"a-2026-01-02-03-04-05.tgz"})", false},
        {ed, "fdb_import", import("/projects/a.project/nodes", "x2.tgz"), true},
        {ed, "fdb_export", R"({"paths":["/projects/a.project/nodes/n1.node"]})", false},
        {ed, "fdb_import", import("/projects/a.project/nodes", "x3.tgz"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        EXPECT_EQ(c.taken ? apitest::OK : apitest::err(SERVER_ERROR_TOO_MANY_JOBS),
                  call(c.peer, c.method, c.params));
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(V({"x1", "x1.tgz", "x2", "x2.tgz"}), job_names_in(import_));
    int journalled = 0;
    for (const std::string &e : entries({3005, 3006, 3008, 3009}))
        journalled += e.find("\"error\":5053") != std::string::npos ? 1 : 0;
    EXPECT_EQ(4, journalled);

    ASSERT_TRUE(jobs_ended(3));
    answered(exec_entry_.link, "async_hold", R"({"hold":false})");
    for (ns_rpc_connection *peer : {root, root, ed}) EXPECT_FALSE(next_async(peer).empty());
    EXPECT_EQ(apitest::OK, call(root, "fdb_export", R"({"paths":["/projects/b.project"]})"));
    EXPECT_FALSE(exported_name(next_async(root)).empty());
    api_backup_user_jobs = saved_user;
    api_backup_jobs_max = saved_max;
}

// Jobs the exec service took on end when their end can no longer come: when its link goes down
// (2450), and when it stays silent past exec_job_timeout (2451). Each ends at the next pass as a
// failed job does: its journal entry with that code, the error pushed to its browser, its folders
// gone and its place free. The exec service's late ends change nothing, and a new job goes
// through.
TEST_F(ApiBackup, JobsWhoseEndCannotComeEndAtTheNextPass) {
    const uint32_t saved_user = api_backup_user_jobs, saved_timeout = param_exec_job_timeout;
    api_backup_user_jobs = 4;
    // An import of a node, and a backup of project "a" that would bring one more.
    const std::string node = path("node"), project = path("project");
    fs::create_directories(node + "/late.node");
    std::ofstream(node + "/late.node/@prop.json") << R"({"id":1})";
    ASSERT_TRUE(pack(path("late.tgz"), node));
    fs::create_directories(project + "/a.project/late.node");
    std::ofstream(project + "/a.project/@prop.json") << R"({"id":1})";
    std::ofstream(project + "/a.project/late.node/@prop.json") << R"({"id":9})";
    const std::string backup = "a-2026-01-02-03-04-05.tgz";
    ASSERT_TRUE(pack(backups_ + "/" + backup, project));
    const std::string export_b = R"({"paths":["/projects/b.project"]})";
    const std::pair<const char *, std::string> jobs[] = {
        {"backup_create", R"({"project":"a"})"},
        {"fdb_export", export_b},
        {"fdb_import", R"({"file":"late.tgz","path":"/projects/b.project/nodes","data":")" +
                           b64(slurp(path("late.tgz"))) + "\"}"},
        {"backup_restore", "{\"backup\":\"" + backup + "\"}"},
    };
    struct Case {
        const char *how;
        int code;
        const char *name;
    };
    const Case cases[] = {
        {"the link goes down", NS_RPC_ERROR_DISCONNECTED, "NS_RPC_ERROR_DISCONNECTED"},
        {"silence", NS_RPC_ERROR_TIMEOUT, "NS_RPC_ERROR_TIMEOUT"},
    };
    ns_rpc_connection *root = listener("root");
    const auto no_folders = [](const std::string &dir) {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec))
            if (e.is_directory()) return false;
        return true;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
        for (const auto &[method, params] : jobs)
            EXPECT_EQ(apitest::OK, call(root, method, params)) << method;
        ASSERT_TRUE(jobs_ended(4));
        // Within the time-out a pass ends none of them: every place of his stays taken.
        api_backup_routine();
        EXPECT_EQ(apitest::err(SERVER_ERROR_TOO_MANY_JOBS), call(root, "fdb_export", export_b));
        entries({});
        if (c.code == NS_RPC_ERROR_DISCONNECTED) {
            answered(exec_entry_.link, "close");
            ASSERT_TRUE(wait([&] { return (exec_entry_.link->flags & NS_RPC_F_CONNECTED) == 0; }));
        } else {
            param_exec_job_timeout = 0;
        }
        api_backup_routine();
        const std::string lost = "{\"id\":\"q\",\"error\":{\"code\":" + std::to_string(c.code) +
                                 ",\"message\":\"" + c.name + "\",\"data\":\"\"}}";
        for (const auto &job : jobs) EXPECT_EQ(lost, next_async(root)) << job.first;
        std::set<std::string> journalled;
        for (const std::string &e : entries({3005, 3006, 3008, 3009})) {
            EXPECT_NE(std::string::npos, e.find("\"error\":" + std::to_string(c.code) + ",")) << e;
            journalled.insert(e.substr(0, 4));
        }
        EXPECT_EQ(std::set<std::string>({"3005", "3006", "3008", "3009"}), journalled);
        // The export's archive stays for the clean-up, as any export's does.
        EXPECT_TRUE(wait([&] {
            purge_routine();
            return names_in(import_).empty() && no_folders(export_);
        })) << testing::PrintToString(names_in(import_));

        // The exec service is back, and sends the ends it kept.
        if (c.code == NS_RPC_ERROR_DISCONNECTED) {
            exec_entry_.link = connect_to(*exec_, "exec.sock", &link());
            cb_service_connect(&exec_entry_);
            ASSERT_TRUE(wait([&] {
                return answered(exec_entry_.link, "subscriptions")->result == "[[\"async\",null]]";
            }));
        }
        param_exec_job_timeout = saved_timeout;
        EXPECT_EQ("4", answered(exec_entry_.link, "async_hold", R"({"hold":false})")->result);
        // The new job's end comes after theirs.
        EXPECT_EQ(apitest::OK, call(root, "fdb_export", export_b));
        EXPECT_FALSE(exported_name(next_async(root)).empty());
        EXPECT_FALSE(obj_exists("/projects/b.project/nodes/late.node"));
        EXPECT_FALSE(obj_exists("/projects/a.project/late.node"));
        EXPECT_TRUE(names_in(import_).empty());
        for (const std::string &name : names_in(backups_))
            if (name != backup) fs::remove(backups_ + "/" + name);
    }
    api_backup_user_jobs = saved_user;
}

// A user who is not an administrator makes backups of a project while it has fewer than
// backups_per_project (those in the backups folder, of that project alone, and those under way);
// past them he is refused 5053, journalled, with nothing made, until an administrator deletes
// some. Administrators are not bounded.
TEST_F(ApiBackup, BackupsOfAProjectAreBoundedForAllButAdministrators) {
    const uint32_t saved = param_backups_per_project;
    param_backups_per_project = 2;
    for (const char *name : {"a-2026-01-02-03-04-05.tgz", "a-2026-01-02-03-04-06.tgz",
                             "ab-2026-01-02-03-04-05.tgz", ".a-2026-01-02-03-04-07.tgz"})
        std::ofstream(backups_ + "/" + name) << name;
    fs::create_directories(backups_ + "/a-2026-01-02-03-04-08.tgz");
    ns_rpc_connection *ed = listener("ed");
    ns_rpc_connection *root = listener("root");
    const std::string project = R"({"project":"a"})";
    const std::string bounded = apitest::err(SERVER_ERROR_TOO_MANY_JOBS);

    EXPECT_EQ(bounded, call(ed, "backup_create", project));
    EXPECT_TRUE(names_in(export_).empty());
    EXPECT_EQ(apitest::OK,
              call(root, "backup_delete", R"({"backup":"a-2026-01-02-03-04-05.tgz"})"));
    // Under way, its end held, a backup counts already.
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    EXPECT_EQ(apitest::OK, call(ed, "backup_create", project));
    EXPECT_EQ(bounded, call(ed, "backup_create", project));
    // The folder of ed's job makes the administrator's take the next second.
    EXPECT_EQ(apitest::OK, call(root, "backup_create", project));
    ASSERT_TRUE(jobs_ended(2));
    answered(exec_entry_.link, "async_hold", R"({"hold":false})");
    EXPECT_EQ(R"({"id":"q","result":true})", next_async(ed));
    EXPECT_EQ(R"({"id":"q","result":true})", next_async(root));
    int made = 0;
    for (const std::string &name : names_in(backups_))
        made += name.rfind("a-", 0) == 0 && name.compare(2, 18, "2026-01-02-03-04-0") != 0 ? 1 : 0;
    EXPECT_EQ(2, made);
    EXPECT_EQ(bounded, call(ed, "backup_create", project));

    std::vector<std::string> refused;
    for (const std::string &e : entries({3005}))
        if (e.find("\"error\":5053") != std::string::npos) refused.push_back(e);
    EXPECT_EQ(
        std::vector<std::string>(3, "3005 {\"project\":\"a\",\"error\":5053,\"executor\":\"ed\"}"),
        refused);
    param_backups_per_project = saved;
}

// What an import brings is decided on at the next request, without a build between: a group
// that an import brought opens a node to its member, whose variables are listed to him at once,
// whether it came in one go or over the passes with his requests decided between them.
TEST_F(ApiBackup, AnImportHoldsForTheNextDecisionWithoutABuild) {
    const std::string nodes = "/projects/a.project/nodes";
    // Named as a build names them: by the prefixes of their ids.
    std::string a1, a2;
    for (auto [at, prefix] : {std::pair{"/n1.node", &a1}, std::pair{"/n2.node", &a2}}) {
        const obj_rec *n = obj((nodes + at).c_str());
        ASSERT_TRUE(n != nullptr && n->prefix != nullptr) << at;
        *prefix = n->prefix;
    }
    varstest::write_vars(
        data_->file(""),
        {varstest::node(a1, nodes + "/n1.node"), varstest::node(a2, nodes + "/n2.node")},
        {varstest::var(a1 + "_seen", 0, 0), varstest::var(a2 + "_late", 1, 1)});
    var_init();
    struct Unload {
        ~Unload() { var_free(); }
    } unload;
    ns_rpc_connection *root = listener("root");
    ns_rpc_connection *ed = session_of("ed");
    const auto listed = [&](const char *name) {
        const std::string got = call(ed, "var_list", "{}");
        EXPECT_EQ(0u, got.find(",\"result\":{\"vars\":")) << got;
        return got.find(name) != std::string::npos;
    };
    const std::string tree = path("late");
    for (const char *group : {"/late.group", "/late.group/x.group", "/late.group/y.group"}) {
        fs::create_directories(tree + group);
        std::ofstream(tree + group + "/@prop.json") << R"({"users":["ed"]})";
    }
    ASSERT_TRUE(pack(path("late.tgz"), tree));
    const std::string groups = "/projects/a.project/groups";
    const std::string params = R"({"file":"late.tgz","path":")" + groups + R"(","data":")" +
                               b64(slurp(path("late.tgz"))) + "\"}";
    for (const uint32_t slice_ms : {UINT32_MAX, 0u}) {
        SCOPED_TRACE(slice_ms);
        // Again each time: the group's deletion at the end takes it out of the rules.
        ASSERT_EQ(0, obj_write(obj((nodes + "/n2.node").c_str()), "@access.json",
                               R"({"view":{"groups":["late.group"]}})", 0));
        EXPECT_TRUE(listed("seen"));
        EXPECT_FALSE(listed("late"));
        api_backup_import_ms = slice_ms;
        ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
        EXPECT_EQ(apitest::OK, call(root, "fdb_import", params));
        ASSERT_TRUE(jobs_ended(1));
        answered(exec_entry_.link, "async_hold", R"({"hold":false})");
        int passes = 0;
        for (; api_backup_routine() > 0 && passes < 100; passes++) EXPECT_FALSE(listed("late"));
        EXPECT_EQ(slice_ms == 0, passes > 1) << passes;
        EXPECT_EQ(
            R"({"id":"q","result":[{"import":"late.group","path":")" + groups + "/late.group\"}]}",
            next_async(root));
        EXPECT_TRUE(listed("late"));
        EXPECT_TRUE(listed("seen"));
        ASSERT_EQ(0, obj_delete((groups + "/late.group").c_str()));
    }
}

// The browser's tab closes while its import runs: the import is applied all the same.
TEST_F(ApiBackup, CompletionAfterTheBrowserLeftIsApplied) {
    const std::string tree = path("tree");
    fs::create_directories(tree + "/late.node");
    std::ofstream(tree + "/late.node/@prop.json") << R"({"title":"late"})";
    const std::string archive = path("late.tgz");
    ASSERT_TRUE(pack(archive, tree));

    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    ns_rpc_connection *root = listener("root");
    EXPECT_EQ(apitest::OK,
              call(root, "fdb_import",
                   R"({"file":"late.tgz","path":"/projects/b.project/nodes","data":")" +
                       b64(slurp(archive)) + "\"}"));
    const uint32_t cid = root->id;
    answered(root, "close");
    ASSERT_TRUE(wait([&] { return ns_rpc_get_connection(cid) == nullptr; }));
    ASSERT_TRUE(jobs_ended(1));
    EXPECT_EQ("1", answered(exec_entry_.link, "async_hold", R"({"hold":false})")->result);
    EXPECT_TRUE(wait([] { return obj_exists("/projects/b.project/nodes/late.node") != 0; }));
    EXPECT_EQ(R"({"id":2,"title":"late"})", prop("/projects/b.project/nodes/late.node"));
    EXPECT_TRUE(wait([&] { return names_in(import_).empty(); }));
}

// The clean-up passes over the temporary folders while a job runs leave its folder alone, and the
// job's end removes it.
TEST_F(ApiBackup, CleanerSkipsTheFoldersOfRunningJobs) {
    ASSERT_EQ("0", answered(exec_entry_.link, "async_hold", R"({"hold":true})")->result);
    ns_rpc_connection *root = listener("root");
    std::ofstream(export_ + "/stale.txt") << "stale";
    EXPECT_EQ(apitest::OK, call(root, "backup_create", R"({"project":"a"})"));
    // The script is done, but the job runs until the exec service says so.
    ASSERT_TRUE(jobs_ended(1));
    ASSERT_EQ(2u, names_in(export_).size());
    for (int pass = 0; pass < 3; pass++)
        import_export_cleaner(path_export_dir, &export_cln_files, 0);
    const std::vector<std::string> after = names_in(export_);
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(0u, after[0].find("a-"));
    EXPECT_EQ(std::vector<std::string>{"a.project"}, names_in(export_ + "/" + after[0]));

    EXPECT_EQ("1", answered(exec_entry_.link, "async_hold", R"({"hold":false})")->result);
    EXPECT_EQ(R"({"id":"q","result":true})", next_async(root));
    EXPECT_TRUE(names_in(export_).empty());
    EXPECT_EQ(1u, archives_in(backups_).size());
}

// The exec service may run the scripts under any umask: the archives they write hold every
// document, so they are made for their owner alone.
class ApiBackupWideUmask : public ApiBackup {
   protected:
    void SetUp() override {
        const mode_t was = umask(0);
        ApiBackup::SetUp();
        umask(was);
    }
};

TEST_F(ApiBackupWideUmask, ArchivesAreTheirOwnersAlone) {
    ns_rpc_connection *root = listener("root");
    const auto mode = [](const std::string &file) {
        struct stat st {};
        return stat(file.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const std::string backup = backed_up(root);
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(0600, mode(backups_ + "/" + backup));
    EXPECT_EQ(apitest::OK, call(root, "fdb_export", R"({"paths":["/projects/b.project"]})"));
    const std::string exported = exported_name(next_async(root));
    ASSERT_FALSE(exported.empty());
    EXPECT_EQ(0600, mode(export_ + "/" + exported));
}

// ---- Refusals ----

// Names that would reach a job's command line are words of [A-Za-z0-9._-] not beginning with
// ".", or the method answers 5027 and starts nothing.
TEST_F(ApiBackup, NamesOutsideTheAlphabetAreRefused) {
    struct Case {
        const char *method;
        std::string params;
    };
    const std::string data = ",\"path\":\"/projects/b.project\",\"data\":\"" + b64("x") + "\"}";
    const Case cases[] = {
        {"backup_create", R"({"project":"a b"})"},
        {"backup_create", R"({"project":"a'b"})"},
        {"backup_create", R"j({"project":"$(id)"})j"},
        {"backup_create", R"({"project":".a"})"},
        {"backup_create", R"({"project":"x/../a"})"},
        {"backup_create", R"({"project":""})"},
        {"fdb_import", "{\"file\":\"a b.tgz\"" + data},
        {"fdb_import", "{\"file\":\"a';reboot;'.tgz\"" + data},
        {"fdb_import", "{\"file\":\".a.tgz\"" + data},
        {"fdb_import", "{\"file\":\"../a.tgz\"" + data},
        {"backup_restore", R"({"backup":"a`id`-2026-01-02-03-04-05.tgz"})"},
        {"backup_restore", R"({"backup":"a-2026-01-02-03-04-05.tgz;id"})"},
        {"backup_delete", R"({"backup":"a b-2026-01-02-03-04-05.tgz"})"},
        {"fdb_export", R"({"paths":["/projects/a.project/nodes/odd name.node"]})"},
    };
    ns_rpc_connection *root = listener("root");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        EXPECT_EQ(apitest::err(SERVER_ERROR_INVALID_NAME), call(root, c.method, c.params));
    }
    // Nothing was made for a job.
    EXPECT_TRUE(names_in(export_).empty());
    EXPECT_TRUE(names_in(import_).empty());
    const std::vector<std::string> journalled = entries({3005, 3006, 3007, 3008, 3009});
    EXPECT_EQ(std::size(cases), journalled.size());
    for (const std::string &e : journalled)
        EXPECT_NE(std::string::npos, e.find("\"error\":5027")) << e;
}

// The other refusals of the jobs, each journalled with its code.
TEST_F(ApiBackup, JobRefusals) {
    std::ofstream(backups_ + "/a-2026-01-02-03-04-05.tgz") << "x";
    std::ofstream(import_ + "/busy.tgz") << "x";
    // A restore of the backup that runs: the exec service has not yet answered it. A folder left
    // by an earlier run under the restore's old folder name refuses nothing.
    fs::create_directories(import_ + "/a-2026-01-02-03-04-05");
    answered(exec_entry_.link, "script", R"({"method":"async","hold":true})");
    ns_rpc_connection *running = session_of("root");
    exchange(running,
             {request("held", "backup_restore", R"({"backup":"a-2026-01-02-03-04-05.tgz"})")});
    struct Case {
        const char *login, *method;
        std::string params, answer;
    };
    const std::string data = ",\"data\":\"" + b64("x") + "\"}";
    std::string many = R"({"paths":[)";
    for (int i = 0; i <= 1000; i++)
        many += std::string(i != 0 ? "," : "") + "\"/projects/b.project\"";
    many += "]}";
    const Case cases[] = {
        {"root", "fdb_export", many, apitest::err(SERVER_ERROR_INVALID_FORMAT)},
        {"root", "fdb_export", R"({"paths":[]})", apitest::err(NS_RPC_ERROR_PARAMS)},
        {"root", "fdb_export", R"({"paths":"x"})", apitest::err(NS_RPC_ERROR_PARAMS)},
        {"root", "fdb_export", R"({"path":["/projects/b.project"]})",
         apitest::err(NS_RPC_ERROR_PARAMS)},
        {"root", "fdb_export", R"({"paths":["/users/root.user"]})",
         apitest::err(NS_RPC_ERROR_PARAMS)},
        {"root", "fdb_export", R"({"paths":["/projects/a.project/../b.project"]})",
         apitest::err(NS_RPC_ERROR_PARAMS)},
        {"bob", "fdb_import", R"({"file":"n.tgz","path":"/projects/a.project")" + data,
         ",\"error\":{\"code\":5003,\"message\":\"SERVER_ERROR_ACCESS_DENIED\",\"data\":"
         "\"/projects/a.project\"}"},
        {"root", "fdb_import", R"({"file":"n.zip","path":"/projects/a.project")" + data,
         apitest::err(SERVER_ERROR_INVALID_FORMAT)},
        {"root", "fdb_import", R"({"file":"busy.tgz","path":"/projects/a.project")" + data,
         apitest::err(SERVER_ERROR_OPERATION_IN_PROGRESS)},
        {"reader", "fdb_import", R"({"file":"n.tgz","path":"/projects/a.project")" + data,
         apitest::err(SERVER_ERROR_READONLY_ACCESS)},
        {"root", "backup_create", R"({"project":"none"})",
         apitest::err(SERVER_ERROR_OBJECT_NOT_FOUND)},
        {"bob", "backup_create", R"({"project":"a"})",
         ",\"error\":{\"code\":5043,\"message\":\"SERVER_ERROR_EDIT_ACCESS_DENIED\",\"data\":"
         "\"/projects/a.project\"}"},
        {"root", "backup_restore", R"({"backup":"a-2026.tgz"})", apitest::err(NS_RPC_ERROR_PARAMS)},
        {"bob", "backup_restore", R"({"backup":"a-2026-01-02-03-04-05.tgz"})",
         apitest::err(SERVER_ERROR_ACCESS_DENIED)},
        // The backup's name, not the server's path of it.
        {"root", "backup_restore", R"({"backup":"b-2026-01-02-03-04-05.tgz"})",
         ",\"error\":{\"code\":5025,\"message\":\"SERVER_ERROR_OBJECT_NOT_FOUND\",\"data\":"
         "\"b-2026-01-02-03-04-05.tgz\"}"},
        {"root", "backup_restore", R"({"backup":"a-2026-01-02-03-04-05.tgz"})",
         apitest::err(SERVER_ERROR_OPERATION_IN_PROGRESS)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.login) + " " + c.method + " " + c.params);
        EXPECT_EQ(c.answer, call(session_of(c.login), c.method, c.params));
    }
    // The refusals made nothing and removed nothing: beside what was there, the folder of the
    // restore that runs, its own.
    EXPECT_EQ(
        std::vector<std::string>({"a-2026-01-02-03-04-05", "a-2026-01-02-03-04-05", "busy.tgz"}),
        job_names_in(import_));
    EXPECT_TRUE(names_in(export_).empty());
    // A missing "paths" and the read-only user are refused before the method's own checks.
    EXPECT_EQ(std::size(cases) - 2, entries({3005, 3006, 3008, 3009}).size());
}

// ---- List and delete ----

TEST_F(ApiBackup, ListAndDeleteFollowTheProjectAndTheRights) {
    for (const char *name :
         {"a-2026-01-02-03-04-05.tgz", "ab-2026-01-02-03-04-05.tgz", "b-2026-01-02-03-04-05.tgz",
          "a-short.tgz", ".a-2026-01-02-03-04-05.tgz"})
        std::ofstream(backups_ + "/" + name) << name;
    // Each with the list of what it holds, as the server writes it beside its backups.
    for (const char *name :
         {"a-2026-01-02-03-04-05.tgz", "ab-2026-01-02-03-04-05.tgz", "b-2026-01-02-03-04-05.tgz"})
        ASSERT_EQ(0, api_backup_detail::write_holdings(name));
    fs::create_directories(backups_ + "/a-2026-01-02-03-04-07.tgz");
    const auto list = [&](const char *login, const std::string &params) {
        std::string got = call(session_of(login), "backup_list", params);
        std::vector<std::string> names;
        for (size_t at = 0; (at = got.find("\"name\":\"", at)) != std::string::npos;) {
            at += 8;
            names.push_back(got.substr(at, got.find('"', at) - at));
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(
        V({"a-2026-01-02-03-04-05.tgz", "ab-2026-01-02-03-04-05.tgz", "b-2026-01-02-03-04-05.tgz"}),
        list("root", "{}"));
    EXPECT_EQ(V({"a-2026-01-02-03-04-05.tgz"}), list("root", R"({"project":"a"})"));
    EXPECT_EQ(V({"a-2026-01-02-03-04-05.tgz"}), list("ed", "{}"));
    EXPECT_EQ(V(), list("bob", "{}"));
    EXPECT_EQ(",\"result\":[{\"name\":\"b-2026-01-02-03-04-05.tgz\",\"size\":25}]",
              call(session_of("root"), "backup_list", R"({"project":"b"})"));

    ns_rpc_connection *root = session_of("root");
    EXPECT_EQ(apitest::err(SERVER_ERROR_ADMIN_ACCESS_REQUIRED),
              call(session_of("ed"), "backup_delete", R"({"backup":"a-2026-01-02-03-04-05.tgz"})"));
    EXPECT_EQ(apitest::err(NS_RPC_ERROR_PARAMS),
              call(root, "backup_delete", R"({"backup":"a-short.tgz"})"));
    EXPECT_EQ(apitest::err(SERVER_ERROR_OBJECT_NOT_FOUND),
              call(root, "backup_delete", R"({"backup":"c-2026-01-02-03-04-05.tgz"})"));
    EXPECT_EQ(apitest::OK,
              call(root, "backup_delete", R"({"backup":"a-2026-01-02-03-04-05.tgz"})"));
    // Its list goes with it.
    EXPECT_EQ(V({".a-2026-01-02-03-04-05.tgz", ".ab-2026-01-02-03-04-05.tgz.list",
                 ".b-2026-01-02-03-04-05.tgz.list", "a-2026-01-02-03-04-07.tgz", "a-short.tgz",
                 "ab-2026-01-02-03-04-05.tgz", "b-2026-01-02-03-04-05.tgz"}),
              names_in(backups_));
    const auto entry = [](const char *name, int code) {
        return "3007 {\"object\":\"" + std::string(name) + "\",\"error\":" + std::to_string(code) +
               ",\"executor\":\"root\"}";
    };
    EXPECT_EQ(V({entry("a-short.tgz", 2456), entry("c-2026-01-02-03-04-05.tgz", 5025),
                 entry("a-2026-01-02-03-04-05.tgz", 0)}),
              entries({3007}));
}

// ---- Downloads ----

// Who may download an archive: an administrator is let in by the router; anyone else needs the
// edit right on the archive's project.
TEST_F(ApiBackup, DownloadsFollowTheProjectsEditRight) {
    ASSERT_EQ(0, api_backup_detail::write_holdings("a-2026-01-02-03-04-05.tgz"));
    ns_rpc_connection *ed = listener("ed");
    EXPECT_EQ(apitest::OK,
              call(ed, "fdb_export", R"({"paths":["/projects/a.project/nodes/n1.node"]})"));
    const std::string a_export = exported_name(next_async(ed));
    ASSERT_FALSE(a_export.empty());
    ns_rpc_connection *root = listener("root");
    EXPECT_EQ(apitest::OK, call(root, "fdb_export", R"({"paths":["/projects/b.project"]})"));
    const std::string b_export = exported_name(next_async(root));
    ASSERT_FALSE(b_export.empty());

    struct Case {
        const char *login;
        int exported;
        std::string name;
        int allowed;
    };
    const Case cases[] = {
        {"ed", 1, a_export, 1},
        {"ed", 1, b_export, 0},
        {"bob", 1, a_export, 0},
        {"ed", 1, "unknown.tgz", 0},
        {"ed", 0, "a-2026-01-02-03-04-05.tgz", 1},
        {"ed", 0, "b-2026-01-02-03-04-05.tgz", 0},
        {"ed", 0, "ab-2026-01-02-03-04-05.tgz", 0},
        {"ed", 0, "a-short.tgz", 0},
        {"ed", 0, "x/a-2026-01-02-03-04-05.tgz", 0},
        {"bob", 0, "a-2026-01-02-03-04-05.tgz", 0},
        {"root", 0, "b-2026-01-02-03-04-05.tgz", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.login) + " " + c.name);
        EXPECT_EQ(c.allowed, may_download(c.login, c.exported, c.name));
    }
    user("ed")->flags |= USER_F_BLOCKED;
    EXPECT_EQ(0, may_download("ed", 1, a_export));
    user("ed")->flags &= ~USER_F_BLOCKED;
    EXPECT_EQ(0, api_backup_may_download(nullptr, 0, "a-2026-01-02-03-04-05.tgz", nullptr, 0));

    // An export is its asker's alone, even for another editor of its project; a backup is
    // anyone's who may edit its project only while nothing in the project is hidden from him, as
    // "backup_create" judges, and never of a project that is gone.
    EXPECT_EQ(apitest::OK,
              call(root, "fdb_export", R"({"paths":["/projects/a.project/nodes/n2.node"]})"));
    const std::string root_a_export = exported_name(next_async(root));
    ASSERT_FALSE(root_a_export.empty());
    const std::string a_backup = "a-2026-01-02-03-04-05.tgz";
    std::ofstream(backups_ + "/" + a_backup) << "a";
    std::ofstream(backups_ + "/c-2026-01-02-03-04-05.tgz") << "c";
    const auto listed = [&](const char *login) {
        return call(session_of(login), "backup_list", "{}").find(a_backup) != std::string::npos;
    };
    EXPECT_TRUE(listed("ed"));
    ASSERT_EQ(0, obj_write(obj("/projects/a.project/nodes/n2.node"), "@access.json",
                           R"({"view":{"mode":"deny","groups":["eds.group"]}})", 0));
    const Case hidden[] = {
        {"ed", 1, root_a_export, 0}, {"root", 1, root_a_export, 1},
        {"ed", 1, a_export, 1},      {"ed", 0, a_backup, 0},
        {"root", 0, a_backup, 1},    {"ed", 0, "c-2026-01-02-03-04-05.tgz", 0},
    };
    for (const Case &c : hidden) {
        SCOPED_TRACE(std::string("hidden: ") + c.login + " " + c.name);
        EXPECT_EQ(c.allowed, may_download(c.login, c.exported, c.name));
    }
    EXPECT_FALSE(listed("ed"));
    EXPECT_TRUE(listed("root"));

    // Who may view the whole project but not edit it neither lists nor downloads its backups.
    ASSERT_EQ(0, obj_write(obj("/projects/a.project/nodes/n2.node"), "@access.json", "{}", 0));
    EXPECT_TRUE(listed("ed"));
    ASSERT_EQ(
        0, obj_write(
               obj("/projects/a.project"), "@access.json",
               R"({"view":{"groups":["eds.group"]},"edit":{"mode":"deny","groups":["eds.group"]}})",
               0));
    EXPECT_TRUE(acs(user("ed"), "/projects/a.project", ACS_VIEW, 1) & ACS_VIEW);
    EXPECT_FALSE(listed("ed"));
    EXPECT_EQ(0, may_download("ed", 0, a_backup));
    EXPECT_EQ(1, may_download("root", 0, a_backup));
}

// A backup goes to anyone but an administrator (listed, downloaded, restored) only while he may
// view every node it holds, each judged where it stands now, found by its id: one moved inside
// the project is judged at its new place; one moved into another project (where it took a new
// id) or deleted since denies, whatever the project holds now; an archive without the list the
// server writes beside it (a backup made before lists were written) is an administrator's alone.
TEST_F(ApiBackup, BackupsGoOnlyToWhoMayViewWhatTheyHoldNow) {
    ns_rpc_connection *root = listener("root");
    ns_rpc_connection *ed = session_of("ed");
    const auto deny = [](const std::string &node, bool on) {
        return obj_write(obj(node.c_str()), "@access.json",
                         on ? R"({"view":{"mode":"deny","groups":["eds.group"]}})" : "{}", 0);
    };
    const auto move = [&](const std::string &from, const std::string &to) {
        return call(root, "fdb_move", "{\"path\":\"" + from + "\",\"dest\":\"" + to + "\"}");
    };
    // Whether the user is given the backup: "<listed><downloads>".
    const auto restore = [&](ns_rpc_connection *peer, const std::string &backup) {
        return call(peer, "backup_restore", "{\"backup\":\"" + backup + "\"}");
    };
    const std::string a = "/projects/a.project/nodes/";

    // Made while n2 denies the editor.
    ASSERT_EQ(0, deny(a + "n2.node", true));
    const std::string first = backed_up(root);
    ASSERT_FALSE(first.empty());
    struct Step {
        const char *what;
        std::function<void()> change;
        const char *ed;
    };
    const Step steps[] = {
        {"n2 hidden", [] {}, "00"},
        {"n2 shown", [&] { ASSERT_EQ(0, deny(a + "n2.node", false)); }, "11"},
        {"n2 renamed",
         [&] { ASSERT_EQ(",\"result\":\"" + a + "n7.node\"", move(a + "n2.node", a + "n7.node")); },
         "11"},
        {"n2 hidden where it is now", [&] { ASSERT_EQ(0, deny(a + "n7.node", true)); }, "00"},
        {"n2 shown again", [&] { ASSERT_EQ(0, deny(a + "n7.node", false)); }, "11"},
        {"n2 moved into another project",
         [&] {
             const std::string to = "/projects/b.project/nodes/n7.node";
             ASSERT_EQ(",\"result\":\"" + to + "\"", move(a + "n7.node", to));
         },
         "00"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(s.ed, given("ed", first));
        EXPECT_EQ("11", given("root", first));
    }
    // Project "a" holds nothing hidden from the editor now, but the backup does.
    EXPECT_EQ(apitest::err(SERVER_ERROR_ACCESS_DENIED), restore(ed, first));
    EXPECT_EQ(apitest::OK, call(root, "backup_delete", "{\"backup\":\"" + first + "\"}"));
    EXPECT_TRUE(names_in(backups_).empty());

    // Made while n1 denies the editor, then deleted once he may see it.
    ASSERT_EQ(0, deny(a + "n1.node", true));
    const std::string second = backed_up(root);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ("00", given("ed", second));
    ASSERT_EQ(0, deny(a + "n1.node", false));
    EXPECT_EQ("11", given("ed", second));
    EXPECT_EQ(apitest::OK, call(root, "fdb_delete", "{\"path\":\"" + a + "n1.node\"}"));
    EXPECT_EQ("00", given("ed", second));
    EXPECT_EQ("11", given("root", second));
    EXPECT_EQ(apitest::err(SERVER_ERROR_ACCESS_DENIED), restore(ed, second));
    // The administrator's restore brings n1 back with its id, and with the rule it had then;
    // once that rule is lifted the backup is the editor's again.
    EXPECT_EQ(apitest::OK, restore(root, second));
    EXPECT_EQ(R"({"id":"q","result":[{"import":"a.project","path":"/projects/a.project"}]})",
              next_async(root));
    EXPECT_EQ("00", given("ed", second));
    ASSERT_EQ(0, deny(a + "n1.node", false));
    EXPECT_EQ("11", given("ed", second));

    // The same archive without its list, and the list itself, are an administrator's alone.
    const std::string unlisted = "a-2026-01-02-03-04-05.tgz";
    fs::copy_file(backups_ + "/" + second, backups_ + "/" + unlisted);
    EXPECT_EQ("00", given("ed", unlisted));
    EXPECT_EQ("11", given("root", unlisted));
    EXPECT_EQ(apitest::err(SERVER_ERROR_ACCESS_DENIED), restore(ed, unlisted));
    EXPECT_EQ(0, may_download("ed", 0, "." + second + ".list"));
    std::vector<std::string> all = {"." + second + ".list", second, unlisted};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, names_in(backups_));
}

// A backup names its project by the id the project had: a project made again at its path is
// another one, though it holds just what the old one held and nothing in it is hidden from the
// editor, and though the backup lists no node at all.
TEST_F(ApiBackup, ABackupIsNotTheProjectMadeAgainAtItsPath) {
    ns_rpc_connection *root = listener("root");
    const std::string c = "/projects/c.project";
    // Project c, without nodes: the editor's group of its own may view and edit it.
    const auto make_c = [&] {
        for (const std::string &p : {c, c + "/groups", c + "/groups/eds.group", c + "/sched"})
            ASSERT_EQ(",\"result\":\"" + p + "\"",
                      call(root, "fdb_create", "{\"path\":\"" + p + "\"}"));
        ASSERT_EQ(0, obj_write(obj((c + "/groups/eds.group").c_str()), "@prop.json",
                               R"({"users":["ed"]})", 0));
        ASSERT_EQ(
            0,
            obj_write(obj(c.c_str()), "@access.json",
                      R"({"view":{"groups":["eds.group"]},"edit":{"groups":["eds.group"]}})", 0));
    };
    make_c();
    EXPECT_EQ(apitest::OK, call(root, "backup_create", R"({"project":"c"})"));
    EXPECT_EQ(R"({"id":"q","result":true})", next_async(root));
    const std::vector<std::string> made = archives_in(backups_);
    ASSERT_EQ(1u, made.size());
    const std::string backup = made[0];
    EXPECT_EQ("11", given("ed", backup));

    EXPECT_EQ(apitest::OK, call(root, "fdb_delete", "{\"path\":\"" + c + "\"}"));
    make_c();
    EXPECT_EQ("00", given("ed", backup));
    EXPECT_EQ("11", given("root", backup));
    EXPECT_EQ(apitest::err(SERVER_ERROR_ACCESS_DENIED),
              call(session_of("ed"), "backup_restore", "{\"backup\":\"" + backup + "\"}"));
}

// A list is read a line at a time while it is laid out as the server writes it; a list of an
// older server, and any text out of that layout, are read whole: either way the editor is given the
// backup exactly when the whole text, as the JSON reader takes it, lists project a and nodes that
// all stand in it.
TEST_F(ApiBackup, ListsAreJudgedAsTheirWholeText) {
    const std::string head = "{\"project\":\"P1\",\"nodes\":[\n";
    // Longer than a step reads of a list: node n1 on 20,000 lines.
    std::string many = "[\"P1_N1\",\"a\"]";
    for (int k = 1; k < 20000; k++) many += ",\n[\"P1_N1\",\"a\"]";
    struct Case {
        const char *what;
        std::string list;  // "": as the server writes it
        const char *ed;
    };
    const Case cases[] = {
        {"as written", "", "11"},
        {"one line", R"({"project":"P1","nodes":[["P1_N1","a"],["P1_N3","b"]]})", "11"},
        {"one line, a node gone", R"({"project":"P1","nodes":[["P1_N1","a"],["P1_N9","b"]]})",
         "00"},
        {"no node", head + "]}", "11"},
        {"long", head + many + "\n]}", "11"},
        {"long, the last gone", head + many + ",\n[\"P1_N9\",\"b\"]\n]}", "00"},
        {"another project", "{\"project\":\"P2\",\"nodes\":[\n]}", "00"},
        {"a node gone", head + "[\"P1_N1\",\"a\"],\n[\"P1_N9\",\"b\"],\n[\"P1_N2\",\"c\"]\n]}",
         "00"},
        {"two nodes a line", head + "[\"P1_N1\",\"a\"],[\"P1_N2\",\"b\"],\n[\"P1_N3\",\"c\"]\n]}",
         "11"},
        {"two nodes a line, the second gone",
         head + "[\"P1_N1\",\"a\"],[\"P1_N9\",\"b\"],\n[\"P1_N3\",\"c\"]\n]}", "00"},
        {"an escaped prefix", head + "[\"P1\\u005fN1\",\"a\"]\n]}", "11"},
        // The reader takes these as it takes any text.
        {"a comma before the end", head + "[\"P1_N1\",\"a\"],\n]}", "11"},
        {"no comma between", head + "[\"P1_N1\",\"a\"]\n[\"P1_N2\",\"b\"]\n]}", "11"},
        {"no comma between, the second gone", head + "[\"P1_N1\",\"a\"]\n[\"P1_N9\",\"b\"]\n]}",
         "00"},
        {"cut short", head + "[\"P1_N1\",\"a\"],\n[\"P1_N2\"", "00"},
        {"no end", head + "[\"P1_N1\",\"a\"]\n", "00"},
        {"a node that is no list", head + "\"P1_N1\"\n]}", "00"},
    };
    for (size_t k = 0; k < std::size(cases); k++) {
        const Case &c = cases[k];
        SCOPED_TRACE(c.what);
        char name[64];
        snprintf(name, sizeof name, "a-2026-01-02-03-04-%02zu.tgz", k);
        std::ofstream(backups_ + "/" + name) << name;
        if (c.list.empty())
            ASSERT_EQ(0, api_backup_detail::write_holdings(name));
        else
            std::ofstream(backups_ + "/." + name + ".list") << c.list;
        EXPECT_EQ(c.ed, given("ed", name));
        EXPECT_EQ("11", given("root", name));
    }
}

// An editor's listing judges the project's tree with one walk, whatever the number of backups it
// lists: each object of the tree (here a node without rules of its own) is looked up once for the
// call. While the access decisions stand, a download and a restore of one of them walk it no
// more; a change of the tree's rules (written again as they were) has the next call walk it once
// again.
TEST_F(ApiBackup, AnEditorsListingWalksTheProjectOnce) {
    const std::string node = "/projects/a.project/nodes/n1.node";
    const std::string rules = data_->read("projects/a.project/@access.json");
    ns_rpc_connection *ed = listener("ed");
    std::vector<std::string> made;
    for (const size_t n : {1u, 4u, 12u}) {
        SCOPED_TRACE(n);
        while (made.size() < n) {
            char name[64];
            snprintf(name, sizeof name, "a-2026-01-02-03-04-%02zu.tgz", made.size());
            std::ofstream(backups_ + "/" + name) << name;
            ASSERT_EQ(0, api_backup_detail::write_holdings(name));
            made.emplace_back(name);
        }
        ASSERT_EQ(0, obj_write(obj("/projects/a.project"), "@access.json", rules.c_str(), 0));
        const Lookups looked;
        const std::string listed = call(ed, "backup_list", R"({"project":"a"})");
        for (const std::string &name : made)
            EXPECT_NE(std::string::npos, listed.find(name)) << name;
        EXPECT_EQ(1, looked.of(node));
        EXPECT_EQ(1, may_download("ed", 0, made.back()));
        EXPECT_EQ(1, looked.of(node));
    }
    const Lookups looked;
    // Judged as the listing was; the archive is no archive, so the job fails in its script.
    EXPECT_EQ(apitest::OK, call(ed, "backup_restore", "{\"backup\":\"" + made[0] + "\"}"));
    EXPECT_EQ(0, looked.of(node));
    EXPECT_EQ(0u, next_async(ed).find(R"({"id":"q","error":)"));
}

// A project's tree that an editor's call waits for is walked over the periodic passes, here one
// object a pass: the call's answer waits meanwhile, another link's call is answered between the
// passes, and the answer is the one judged in one go. A change of the rules at any pass of the
// judging is seen: a node hidden from the editor then withholds the backup, whatever the walk had
// reached; changes that keep coming, one a pass, do not keep the call waiting for ever. A download
// and a restore wait for their judgement the same way.
TEST_F(ApiBackup, AnEditorsJudgementGoesOverThePassesAndSeesEveryChange) {
    const std::string backup = "a-2026-01-02-03-04-05.tgz";
    std::ofstream(backups_ + "/" + backup) << backup;
    ASSERT_EQ(0, api_backup_detail::write_holdings(backup));
    ns_rpc_connection *ed = listener("ed");
    ns_rpc_connection *other = session_of("bob");
    const auto hide = [](bool on) {
        ASSERT_EQ(0,
                  obj_write(obj("/projects/a.project/nodes/n2.node"), "@access.json",
                            on ? R"({"view":{"mode":"deny","groups":["eds.group"]}})" : "{}", 0));
    };
    api_backup_import_ms = 0;
    // The answer of the method's call, with n2 hidden just before pass change_at (none when it
    // is negative), and the passes it took.
    const auto judged = [&](const char *method, const std::string &params, int change_at) {
        std::string answer = take(ed, exchange(ed, {request("q", method, params)}));
        EXPECT_EQ("", answer);
        int passes = 0;
        for (; passes < 1000 && answer.empty(); passes++) {
            if (passes == change_at) hide(true);
            EXPECT_NE(std::string::npos, exchange(other, {request("t", "system_time", "{}")})
                                             .find("\"id\":\"t\",\"result\""));
            api_backup_routine();
            answer = take(ed, inbox(ed));
        }
        return std::make_pair(answer, passes);
    };
    const std::string listed = ",\"result\":[{\"name\":\"" + backup + "\",\"size\":25}]";
    const auto [whole, passes] = judged("backup_list", "{}", -1);
    EXPECT_EQ(listed, whole);
    EXPECT_GT(passes, 5);
    for (int at = 0; at < passes; at++) {
        SCOPED_TRACE(at);
        hide(false);
        EXPECT_EQ(",\"result\":[]", judged("backup_list", "{}", at).first);
    }
    hide(false);
    std::string answer = take(ed, exchange(ed, {request("q", "backup_list", "{}")}));
    for (int k = 0; k < 100 && answer.empty(); k++) {
        hide(false);
        api_backup_routine();
        answer = take(ed, inbox(ed));
    }
    EXPECT_EQ(listed, answer);
    hide(false);

    static uint64_t told;
    told = 0;
    EXPECT_EQ(-1, api_backup_may_download(
                      user("ed"), 0, backup.c_str(), [](uint64_t ticket) { told = ticket; }, 7));
    for (int k = 0; k < 1000 && told == 0; k++) api_backup_routine();
    EXPECT_EQ(7u, told);
    EXPECT_EQ(1, api_backup_may_download(user("ed"), 0, backup.c_str(), nullptr, 0));

    hide(false);
    const auto [restored, took] = judged("backup_restore", "{\"backup\":\"" + backup + "\"}", -1);
    EXPECT_EQ(apitest::OK, restored);
    EXPECT_GT(took, 5);
    EXPECT_EQ(0u, next_async(ed).find(R"({"id":"q","error":)"));
}

// A job's step that does not belong to its kind or its phase is refused and leaves the job where
// it was: an export never enters entries it has not got, an import never links a folder, nothing
// is sent twice or scanned before it is pruned.
// Every step of every kind, against the diagram of api_backup_internal.h: an export or a backup
// goes made, linking, waiting; an import or a restore made, waiting, then pruning and scanning in
// turn, an entry's pruning followed by the next's. Any other step is refused and moves nothing.
TEST(ApiBackupJob, EveryStepOfEveryKindIsTheDiagrams) {
    using namespace api_backup_detail;
    using P = phase;
    const auto of = [](kind k) {
        job j;
        if (k == kind::imported) j.of = import_part{};
        if (k == kind::backup) j.of = backup_part{};
        if (k == kind::restore) j.of = restore_part{};
        return j;
    };
    const std::set<std::pair<P, P>> links = {{P::made, P::linking}, {P::linking, P::waiting}};
    const std::set<std::pair<P, P>> enters = {{P::made, P::waiting},
                                              {P::waiting, P::pruning},
                                              {P::pruning, P::scanning},
                                              {P::scanning, P::pruning},
                                              {P::pruning, P::pruning}};
    const P phases[] = {P::made, P::linking, P::waiting, P::pruning, P::scanning};
    for (const kind k : {kind::exported, kind::backup, kind::imported, kind::restore}) {
        const auto &life = k == kind::exported || k == kind::backup ? links : enters;
        for (const P from : phases) {
            for (const P to : phases) {
                SCOPED_TRACE(std::to_string(int(k)) + ": " + phase_name(from) + " to " +
                             phase_name(to));
                job j = of(k);
                ASSERT_EQ(kind_of(j), k);
                j.at = from;
                const bool allowed = life.count({from, to}) != 0;
                EXPECT_EQ(allowed, set_phase(j, to));
                EXPECT_EQ(allowed ? to : from, j.at);
            }
        }
    }
}

}  // namespace
