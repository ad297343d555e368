// Backup, restore, export, import, copy, clone and delete of a project of 1,500 nodes on the disk,
// and the same of ten times as many, through the built executable on
// a copy of the demo installation made in the build tree (never /tmp, which may be tmpfs), with
// the stand-in sibling (tests/support/sibling.py) as the exec service running the real pack and
// unpack scripts. Meanwhile another logged-in link asks "system_time" over and over, one call in
// flight, each call timed from its send to its answer.
//   BM_ProjectJobs/<nodes>  counters per job (backup, restore, export and import of 16 entries,
//                   export1 and import1 of one entry of all the nodes (with the shipped
//                   import_max_entries an export of 15,000 nodes is refused before it is packed,
//                   its row marked so, and its import is not run), copy and clone of the
//                   node above all the others, delete of the copy, then delete of the whole
//                   project): <job>_s, from the request to the "async" event that ends it (copy,
//                   clone, deletes: to the answer); <job>_p99_ms and <job>_max_ms, the other
//                   link's calls sent meanwhile (one still unanswered counts with its wait so
//                   far), for a delete until its folder has left the disk (delete_disk_s, its
//                   waits those after the delete's answer). Each job's longest wait is printed
//                   beside its aim of 100 ms (bench_aim): no step of a job holds the loop in
//                   proportion to the tree.
//   BM_EditorsBackupList  an editor who may view and edit the whole project of 15,000 nodes calls
//                   "backup_list" of its 20 backups (one made by the administrator, the others
//                   copies of it, each with its list): first as it stands, then after a change of
//                   the tree (an administrator's "fdb_create" in it), then again without one.
//                   <call>_s from its request to its answer, <call>_cpu_ms the server's CPU time
//                   meanwhile, <call>_max_ms the other link's longest wait; the longest of the
//                   three beside its aim of 100 ms: the tree is walked once a call, over the
//                   passes, and its lists read a chunk or a line a step.
//   BM_StartAfterLeftovers/<case>  the start after a run that left the leftovers of big jobs
//                   behind (0: stopped while a backup of 15,000 nodes was packed, its job folder
//                   left; 1: killed right after two deletes of 15,000 nodes each, their trees
//                   left; 2: stopped right after a delete of 3,000 nodes): start_s, from the exec
//                   to the first answer of GET /, beside its aim; bare_s, the same start once the
//                   leftovers are gone.
//   BM_ParkedChanges  20,000 "fdb_create" of one link sent while a backup holds the project of
//                   15,000 nodes, each its own message, all answered after the release: total_s
//                   from the backup's request to the last answer, and the other link's p99_ms and
//                   max_ms meanwhile, its longest wait beside the aim of 100 ms.
// It prints the file system it runs on and the figures.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_aim.h"
#include "bench_latency.h"
#include "bench_proc.h"
#include "browser.h"
#include "installation.h"
#include "json_doc.h"
#include "loopback.h"
#include "sibling.h"
#include "str.h"

namespace {

using Clock = BenchClock;

constexpr char kAdmin[] = "root";
constexpr char kPassword[] = "r00t-Pass";
constexpr char kPlant[] = "data/projects/big.project/nodes/plant.node";
// The staging area, where deleted folders wait for their removal.
constexpr char kStage[] = "data/.staging";
// The longest wait of the other link during any job, whatever the tree's size (ms).
constexpr double kWaitAimMs = 100;

// The other link: "system_time" one call after another, each latency kept with its send time.
class Caller {
   public:
    explicit Caller(uint16_t port) : page_(port) {
        if (!page_.log_in(kAdmin, kPassword).empty()) thread_ = std::thread([this] { run(); });
    }
    ~Caller() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return thread_.joinable(); }
    // The p99 and the largest latency (ms) of the calls sent from start on, before end.
    std::pair<double, double> figures(Clock::time_point start, Clock::time_point end) {
        std::vector<double> v;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const auto &[at, ms] : samples_)
                if (at >= start && at < end) v.push_back(ms);
            if (pending_ && sent_at_ >= start && sent_at_ < end)
                v.push_back(bench_ms_since(sent_at_));
        }
        return bench_p99_max(std::move(v));
    }
    int failures() const { return failures_; }

   private:
    void run() {
        while (!stop_) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                sent_at_ = Clock::now();
                pending_ = true;
            }
            // Patience beyond the tests': a stall of a minute is a figure here, not a fault.
            const std::string got =
                page_.send("system_time", "{}")
                    ? page_.answer(test::Deadline(std::chrono::minutes(3))).value_or("(none)")
                    : "(not sent)";
            std::lock_guard<std::mutex> hold(mutex_);
            pending_ = false;
            if (test::answered(got)) {
                samples_.emplace_back(sent_at_, bench_ms_since(sent_at_));
            } else {
                // A link that failed once (also the one the server's stop cuts) is not called
                // again: its failures would spin.
                failures_++;
                break;
            }
        }
    }

    test::Browser page_;
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::mutex mutex_;
    Clock::time_point sent_at_;
    bool pending_ = false;
    std::vector<std::pair<Clock::time_point, double>> samples_;
    std::thread thread_;
};

// The end of what the server printed, taken in from its reader once the run is over (never in a
// timed wait: taking it in copies megabytes), for a failure's message.
std::string last_output(test::Installation &inst) {
    if (inst.server() != nullptr) inst.server()->finished();
    return inst.output_tail();
}

// The server started beside the stand-in of the exec sibling, which runs the jobs; null, with
// the run skipped, when either did not start.
std::unique_ptr<test::Sibling> start_with_exec(test::Installation &inst, benchmark::State &state) {
    auto exec = std::make_unique<test::Sibling>(
        std::vector<std::string>{"--listen", inst.socket("exec"), "--service", "exec"});
    if (!exec->ready() || !inst.start()) {
        state.SkipWithError("the installation did not start");
        return nullptr;
    }
    return exec;
}

// The other link, logged in and given a moment before the first job; null, with the run
// skipped, when it could not log in.
std::unique_ptr<Caller> other_link(benchmark::State &state, uint16_t port) {
    auto other = std::make_unique<Caller>(port);
    if (!other->ok()) {
        state.SkipWithError("the other link could not log in");
        return nullptr;
    }
    usleep(200000);
    return other;
}

// A project of nodes nodes in areas of 100 under one plant node, each with its properties and a
// document of variables, as an editor leaves them; the plant is kPlant unless another is given.
void lay_out(const test::Installation &inst, int nodes, const std::string &plant = kPlant) {
    inst.write("data/projects/big.project/@prop.json", R"({"id":7})");
    inst.write("data/projects/dst.project/@prop.json", R"({"id":8})");
    inst.write("data/projects/dst.project/nodes/@prop.json", "{}");
    inst.write(plant + "/@prop.json", R"({"id":9999})");
    for (int a = 0; a <= nodes / 100; a++)
        inst.write(plant + "/area" + std::to_string(a) + ".node/@prop.json",
                   "{\"id\":" + std::to_string(100000 + a) + "}");
    for (int i = 1; i <= nodes; i++) {
        const std::string dir =
            plant + "/area" + std::to_string(i / 100) + ".node/n" + std::to_string(i) + ".node/";
        inst.write(dir + "@prop.json", "{\"id\":" + std::to_string(i) + ",\"title\":\"node " +
                                           std::to_string(i) + "\"}");
        std::string vars = "[";
        for (int v = 0; v < 10; v++)
            vars += std::string(v ? "," : "") + R"({"name":"v)" + std::to_string(v) +
                    R"(","type":"float","value":0})";
        inst.write(dir + "@vars.json", vars + "]");
    }
}

struct Job {
    const char *name;
    double s = 0;
    std::pair<double, double> other{};
    // An export whose archive no import could take with the settings is refused before it is
    // packed; its import is not run.
    bool refused = false;
};

// Sends the call, then waits for the "async" event that ends its job; false when the call was
// refused (its answer in *refusal when given) or no event came.
bool run_job(test::Browser &api, const std::string &method, const std::string &params,
             std::string *event, std::string *refusal = nullptr) {
    const std::string got = api.call(method, params);
    if (!test::answered(got)) {
        std::printf("project jobs: %s refused: %s\n", method.c_str(), got.c_str());
        if (refusal != nullptr) *refusal = got;
        return false;
    }
    std::optional<std::string> e;
    // Each wait has the tests' patience; a job may take minutes here.
    for (int i = 0; i < 10 && !e.has_value(); i++)
        e = api.await({"\"event\":\"async\"", "\"id\":\"jobs\""});
    if (!e.has_value() || e->find("\"error\"") != std::string::npos) {
        std::printf("project jobs: %s failed: %s\n", method.c_str(), e.value_or("(none)").c_str());
        return false;
    }
    if (event != nullptr) *event = *e;
    return true;
}

// The entries of a folder of the installation (none when it is missing).
int entries(const test::Installation &inst, const std::string &folder) {
    DIR *d = opendir(inst.path(folder).c_str());
    if (d == nullptr) return 0;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
    closedir(d);
    return n;
}

// Whether a deletion is still being removed: its folder lies in the staging area until then.
bool removing(const test::Installation &inst) {
    return entries(inst, kStage) > 0;
}

// A job bench's installation: the administrator, the exec stand-in's place, the flood guard off
// and the shipped bounds otherwise, with a project of nodes laid out. The working folder is the
// build tree: the stand-in's script is found by the path its header was compiled from, which the
// compiler cache may give relative to it. False, having told state, when there is none.
bool set_up(test::Installation &inst, benchmark::State &state, int nodes) {
    if (!inst.ready() || chdir(BENCH_WORK_DIR) != 0) {
        state.SkipWithError("no installation folder in " BENCH_WORK_DIR);
        return false;
    }
    inst.add_user(kAdmin, kPassword, true);
    inst.services({"exec"});
    inst.settings("ddos_enabled=0\n");
    lay_out(inst, nodes);
    return true;
}

void BM_ProjectJobs(benchmark::State &state) {
    const int nodes = int(state.range(0));
    Job jobs[] = {{"backup"},  {"restore"},     {"export"},        {"import"},
                  {"export1"}, {"import1"},     {"copy"},          {"clone"},
                  {"delete"},  {"delete_disk"}, {"project_delete"}};
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        // The shipped bounds: the large project's archive holds some 50,000 entries, which its
        // backup and restore take, and its exports are refused.
        if (!set_up(inst, state, nodes)) return;
        std::printf("project jobs: installation in %s on %s\n", BENCH_WORK_DIR,
                    bench_fs_name(BENCH_WORK_DIR));
        const std::unique_ptr<test::Sibling> exec = start_with_exec(inst, state);
        if (exec == nullptr) return;
        // The server's output is drained by its reader's thread; the waits here take in none of
        // it, which would copy the pile the jobs' log lines make whenever it doubles.
        test::Browser api(inst.port());
        if (api.log_in(kAdmin, kPassword).empty() ||
            !test::answered(api.call("subscribe", R"({"event":"async","id":"jobs"})"))) {
            state.SkipWithError("the administrator could not log in");
            return;
        }
        const std::unique_ptr<Caller> other = other_link(state, inst.port());
        if (other == nullptr) return;
        std::string backup, archive;
        bool ok = true;
        auto timed = [&](Job &job, const std::string &method, const std::string &params,
                         std::string *event, std::string *refusal = nullptr) {
            if (!ok) return;
            const auto t0 = Clock::now();
            ok = run_job(api, method, params, event, refusal);
            job.s = std::chrono::duration<double>(Clock::now() - t0).count();
            job.other = other->figures(t0, Clock::now());
        };
        // A write answered when it is done, with no event after it.
        auto timed_write = [&](Job &job, const std::string &method, const std::string &params) {
            if (!ok) return Clock::now();
            const auto t0 = Clock::now();
            const std::string got =
                api.send(method, params)
                    ? api.answer(test::Deadline(std::chrono::minutes(10))).value_or("(none)")
                    : "(not sent)";
            job.s = std::chrono::duration<double>(Clock::now() - t0).count();
            job.other = other->figures(t0, Clock::now());
            if (!test::answered(got)) {
                std::printf("project jobs: %s failed: %s\n", method.c_str(), got.c_str());
                ok = false;
            }
            return t0;
        };
        timed(jobs[0], "backup_create", R"({"project":"big"})", nullptr);
        if (ok) {
            test::JsonDoc list(api.call("backup_list", R"({"project":"big"})"));
            backup = str_val(json_str(list.root(), "result/0/name"));
        }
        timed(jobs[1], "backup_restore", R"({"backup":")" + backup + "\"}", nullptr);
        // An export and its import: the area nodes as 16 archive entries, then the plant node
        // above them as one entry of all the nodes, into another project's node folder.
        auto export_import = [&](Job &exp, Job &imp, const std::string &paths) {
            std::string exported, refusal;
            timed(exp, "fdb_export", R"({"paths":[)" + paths + "]}", &exported, &refusal);
            // Past the shipped import_max_entries: refused with the reason, nothing packed.
            if (!ok && refusal.find("import_max_entries") != std::string::npos) {
                exp.refused = imp.refused = true;
                ok = true;
                return;
            }
            std::string archive;
            if (ok) {
                // The archive's download path is the event's result: "/export/<name>".
                const size_t at = exported.find("/export/");
                const std::string name =
                    at != std::string::npos
                        ? exported.substr(at + 8, exported.find('"', at) - at - 8)
                        : "";
                std::ifstream in(inst.path("services/server/temp/export/" + name),
                                 std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)), {});
                char *b64 = str_base64_encode(bytes.data(), int32_t(bytes.size()));
                archive = b64 != nullptr ? b64 : "";
                free(b64);
                if (archive.empty()) {
                    std::printf("project jobs: no export archive at %s\n",
                                inst.path("services/server/temp/export/" + name).c_str());
                    ok = false;
                }
            }
            timed(imp, "fdb_import",
                  R"({"file":")" + std::string(imp.name) +
                      R"(.tgz","path":"/projects/dst.project/nodes","data":")" + archive + "\"}",
                  nullptr);
        };
        std::string areas;
        for (int a = 0; a <= nodes / 100; a++)
            areas += std::string(a ? "," : "") + "\"/projects/big.project/nodes/plant.node/area" +
                     std::to_string(a) + ".node\"";
        export_import(jobs[2], jobs[3], areas);
        export_import(jobs[4], jobs[5], "\"/projects/big.project/nodes/plant.node\"");
        const std::string plant = "/projects/big.project/nodes/plant.node";
        timed_write(
            jobs[6], "fdb_copy",
            R"({"path":")" + plant + R"(","dest":"/projects/big.project/nodes/copy.node"})");
        timed_write(jobs[7], "fdb_clone", R"({"path":")" + plant + "\"}");
        const auto t0 = timed_write(jobs[8], "fdb_delete",
                                    R"({"path":"/projects/big.project/nodes/copy.node"})");
        // The waits while the folder leaves the disk are those after the delete's answer: its own
        // turn is the delete's row.
        const auto answered_at = Clock::now();
        // Until the deleted folder has left the disk, a pass's slice at a time; a server that
        // ended meanwhile fails the run at its stop.
        const test::Deadline gone(std::chrono::minutes(5));
        while (ok && removing(inst) && !gone.passed() && !inst.server()->ended()) usleep(10000);
        jobs[9].s = std::chrono::duration<double>(Clock::now() - t0).count();
        jobs[9].other = other->figures(answered_at, Clock::now());
        // The whole project, all its nodes at once, as its editor deletes it.
        timed_write(jobs[10], "fdb_delete", R"({"path":"/projects/big.project"})");
        if (other->failures() != 0)
            std::printf("project jobs: %d calls of the other link failed\n", other->failures());
        const int status = inst.stop();
        if (!ok || status != 0) {
            std::printf("project jobs: the server ended with %d; its last output:\n%s\n", status,
                        last_output(inst).c_str());
            state.SkipWithError("a job failed");
            return;
        }
    }
    for (const Job &j : jobs) {
        const bool exported = std::string(j.name).rfind("export", 0) == 0;
        if (j.refused && !exported) {
            std::printf("project jobs: %s of %d nodes not run: its export was refused\n", j.name,
                        nodes);
            continue;
        }
        std::printf("project jobs: %s of %d nodes %.2f s%s, the other link's p99 %.1f ms\n", j.name,
                    nodes, j.s, j.refused ? " (refused past import_max_entries)" : "",
                    j.other.first);
        const std::string row = std::string(j.name) + (j.refused ? " (refused)" : "") + " of " +
                                std::to_string(nodes) + " nodes, the other link's longest wait";
        bench_aim(row.c_str(), j.other.second, "ms", kWaitAimMs);
        state.counters[std::string(j.name) + "_s"] = j.s;
        state.counters[std::string(j.name) + "_p99_ms"] = j.other.first;
        state.counters[std::string(j.name) + "_max_ms"] = j.other.second;
    }
}
BENCHMARK(BM_ProjectJobs)
    ->Arg(1500)
    ->Arg(15000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- Changes behind a hold ----

// Changes one link sends behind a hold, each its own message.
constexpr int kParked = 20000;

// An editor's link sends kParked "fdb_create" into a project of 15,000 nodes while a backup of it
// holds the project, without waiting for the answers (as a script or a paste of many objects
// does); the backup gives the project back and the changes go through. The other link's longest
// wait from the backup's request to the last change's answer, beside its aim.
void BM_ParkedChanges(benchmark::State &state) {
    double total_s = 0;
    std::pair<double, double> waits{};
    int failed = 0;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        if (!set_up(inst, state, 15000)) return;
        const std::unique_ptr<test::Sibling> exec = start_with_exec(inst, state);
        if (exec == nullptr) return;
        test::Browser api(inst.port());
        const std::string token = api.log_in(kAdmin, kPassword);
        // The editor's link is a socket of its own: its writes block while the server holds it
        // back, which must not hold the pages' shared lock.
        const int editor = test::ws_connect(inst.port());
        const auto put = [editor](const std::string &text) {
            const std::string frame = test::ws_masked_frame(text);
            return ::send(editor, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                   ssize_t(frame.size());
        };
        std::string in;
        // The next whole message of the editor's link, "" when none came in time.
        const auto next = [&](const test::Deadline &d) -> std::string {
            for (;;) {
                if (size_t head = 0, len = 0; test::ws_frame_at(in, 0, head, len)) {
                    std::string m = in.substr(head, len);
                    in.erase(0, head + len);
                    if (m != "PONG") return m;
                    continue;
                }
                if (d.passed()) return "";
                pollfd p{editor, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                char buf[65536];
                const ssize_t n = read(editor, buf, sizeof buf);
                if (n <= 0) return "";
                in.append(buf, size_t(n));
            }
        };
        const std::string tokin = R"({"jsonrpc":"2.0","id":"t","method":"user_tokin","params":)"
                                  R"({"login":")" +
                                  std::string(kAdmin) + R"(","token":")" + token + "\"}}";
        if (token.empty() || editor < 0 || !put(tokin) || !test::answered(next(test::Deadline()))) {
            state.SkipWithError("the administrator could not log in");
            return;
        }
        const std::unique_ptr<Caller> other = other_link(state, inst.port());
        if (other == nullptr) return;
        const auto t0 = Clock::now();
        if (!api.send("backup_create", R"({"project":"big"})")) {
            state.SkipWithError("the backup was not sent");
            return;
        }
        std::thread sender([&put] {
            for (int k = 0; k < kParked; k++) {
                const std::string n = std::to_string(k);
                if (!put(
                        R"({"jsonrpc":"2.0","id":")" + n +
                        R"(","method":"fdb_create","params":{"path":"/projects/big.project/nodes/w)" +
                        n + ".node\"}}"))
                    break;
            }
        });
        int answers = 0;
        failed = 0;
        for (const test::Deadline d(std::chrono::minutes(10)); answers < kParked;) {
            const std::string m = next(d);
            if (m.empty()) break;
            answers++;
            if (m.find("\"error\"") != std::string::npos && failed++ == 0)
                std::printf("parked changes: %s\n", m.c_str());
        }
        total_s = std::chrono::duration<double>(Clock::now() - t0).count();
        waits = other->figures(t0, Clock::now());
        shutdown(editor, SHUT_RDWR);
        sender.join();
        close(editor);
        const bool backed_up = test::answered(api.answer(test::Deadline()).value_or("(none)"));
        const int status = inst.stop();
        if (answers < kParked || !backed_up || status != 0) {
            std::printf(
                "parked changes: %d of %d answered, backup %s, the server ended with %d; "
                "its last output:\n%s\n",
                answers, kParked, backed_up ? "made" : "failed", status, last_output(inst).c_str());
            state.SkipWithError("the changes were not all answered");
            return;
        }
    }
    std::printf(
        "parked changes: %d changes answered %.2f s after the backup's request, %d of "
        "them errors; the other link's p99 %.1f ms\n",
        kParked, total_s, failed, waits.first);
    bench_aim(
        "20000 changes of one link sent behind a backup's hold, the other link's longest wait",
        waits.second, "ms", kWaitAimMs);
    state.counters["total_s"] = total_s;
    state.counters["p99_ms"] = waits.first;
    state.counters["max_ms"] = waits.second;
}
BENCHMARK(BM_ParkedChanges)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- An editor's listing of backups ----

constexpr char kEditor[] = "ed";
constexpr char kEditorPassword[] = "Ed1tor-Pass";
constexpr int kBackups = 20;

void BM_EditorsBackupList(benchmark::State &state) {
    struct Call {
        const char *name;
        double s = 0, cpu_ms = 0, max_ms = 0;
    } calls[] = {{"first"}, {"changed"}, {"kept"}};
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        if (!set_up(inst, state, 15000)) return;
        inst.add_user(kEditor, kEditorPassword, false);
        inst.write("data/projects/big.project/@access.json",
                   R"({"view":{"groups":["eds.group"]},"edit":{"groups":["eds.group"]}})");
        inst.write("data/projects/big.project/groups/eds.group/@prop.json", R"({"users":["ed"]})");
        const std::unique_ptr<test::Sibling> exec = start_with_exec(inst, state);
        if (exec == nullptr) return;
        test::Browser api(inst.port());
        std::string event;
        if (api.log_in(kAdmin, kPassword).empty() ||
            !test::answered(api.call("subscribe", R"({"event":"async","id":"jobs"})")) ||
            !run_job(api, "backup_create", R"({"project":"big"})", &event)) {
            state.SkipWithError("the administrator's backup failed");
            return;
        }
        // The others are copies of the first, archive and list, as an administrator's backups of
        // an unchanged project would be. Each list is written as the server writes its own, so
        // that it stands in the page cache as theirs do (a copy made inside the kernel may not).
        test::JsonDoc made(api.call("backup_list", R"({"project":"big"})"));
        const std::string first = str_val(json_str(made.root(), "result/0/name"));
        const std::string dir = inst.path("data/backups/");
        const std::string list = inst.read("data/backups/." + first + ".list");
        std::error_code ec;
        for (int k = 1; k < kBackups && !ec && !list.empty(); k++) {
            char name[64];
            std::snprintf(name, sizeof name, "big-2020-01-01-00-00-%02d.tgz", k);
            std::filesystem::copy_file(dir + first, dir + name, ec);
            inst.write("data/backups/." + std::string(name) + ".list", list);
        }
        test::Browser editor(inst.port());
        if (list.empty() || ec || editor.log_in(kEditor, kEditorPassword).empty()) {
            state.SkipWithError("no backups to list, or the editor could not log in");
            return;
        }
        const std::unique_ptr<Caller> other = other_link(state, inst.port());
        if (other == nullptr) return;
        bool ok = true;
        const pid_t server = inst.server()->pid();
        for (Call &c : calls) {
            if (c.name == std::string("changed"))
                ok = ok && test::answered(api.call(
                               "fdb_create", R"({"path":"/projects/big.project/nodes/new.node"})"));
            const int64_t cpu0 = bench_process_cpu_ns(server);
            const auto t0 = Clock::now();
            const std::string got = editor.call("backup_list", R"({"project":"big"})");
            c.s = std::chrono::duration<double>(Clock::now() - t0).count();
            c.cpu_ms = double(bench_process_cpu_ns(server) - cpu0) / 1e6;
            c.max_ms = other->figures(t0, Clock::now()).second;
            size_t names = 0;
            for (size_t at = 0; (at = got.find("\"name\"", at)) != std::string::npos; at++) names++;
            if (names != size_t(kBackups)) {
                std::printf("editor's backup list: %zu backups listed: %.200s\n", names,
                            got.c_str());
                ok = false;
            }
        }
        const int status = inst.stop();
        if (!ok || status != 0) {
            std::printf("editor's backup list: the server ended with %d; its last output:\n%s\n",
                        status, last_output(inst).c_str());
            state.SkipWithError("the listing failed");
            return;
        }
    }
    double longest = 0;
    for (const Call &c : calls) {
        std::printf(
            "editor's backup list of %d backups of 15,000 nodes, %s: %.3f s, server CPU %.1f ms, "
            "the other link's longest wait %.1f ms\n",
            kBackups, c.name, c.s, c.cpu_ms, c.max_ms);
        longest = std::max(longest, c.max_ms);
        state.counters[std::string(c.name) + "_s"] = c.s;
        state.counters[std::string(c.name) + "_cpu_ms"] = c.cpu_ms;
        state.counters[std::string(c.name) + "_max_ms"] = c.max_ms;
    }
    bench_aim(
        "an editor's backup_list of 20 backups of 15,000 nodes, the other link's longest wait",
        longest, "ms", kWaitAimMs);
}
BENCHMARK(BM_EditorsBackupList)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Starts after leftovers ----

// The first answer of GET / must come within this of the exec, leftovers or not (s).
constexpr double kStartAimS = 1.0;

// GET / on a new connection, again until one is answered with 200, on a generous deadline; false
// when none was or the server ended. Its output is left to its reader's thread: this wait is timed.
bool first_answer(test::Installation &inst) {
    const std::string req = "GET / HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    for (const test::Deadline d(std::chrono::minutes(5)); !d.passed(); usleep(1000)) {
        if (inst.server()->ended()) return false;
        const int fd = test::tcp_client(inst.port());
        if (fd < 0) continue;
        std::string in;
        if (write(fd, req.data(), req.size()) == ssize_t(req.size())) {
            pollfd p{fd, POLLIN, 0};
            char buf[512];
            while (in.size() < 12 && poll(&p, 1, d.left_ms()) > 0) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, size_t(n));
            }
        }
        close(fd);
        if (in.rfind("HTTP/1.1 200", 0) == 0) return true;
    }
    return false;
}

// Starts the installation and waits for its first answer: the seconds from the exec, or -1.
double timed_start(test::Installation &inst) {
    const auto t0 = Clock::now();
    if (!inst.start() || !first_answer(inst)) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A run cut short during big jobs leaves their folders and trees; the next start moves them into
// the staging area and listens, their removal running off the loop meanwhile.
void BM_StartAfterLeftovers(benchmark::State &state) {
    static const char *const kCases[] = {
        "a stop during a backup of 15,000 nodes",
        "a crash during two removals of 15,000 nodes",
        "a stop after a delete of 3,000 nodes",
    };
    const int which = int(state.range(0));
    const std::string other = "data/projects/dst.project/nodes/plant.node";
    double start_s = 0, bare_s = 0;
    int left = 0;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        if (!set_up(inst, state, which == 2 ? 3000 : 15000)) return;
        if (which == 1) lay_out(inst, 15000, other);
        const std::unique_ptr<test::Sibling> exec = start_with_exec(inst, state);
        if (exec == nullptr) return;
        bool ok = true;
        {
            test::Browser api(inst.port());
            ok = !api.log_in(kAdmin, kPassword).empty();
            // The backup's answer comes once its folder is linked whole and the exec service runs
            // the packing; the deletes answer with their trees moved aside.
            if (ok && which == 0)
                ok = test::answered(api.call("backup_create", R"({"project":"big"})"));
            for (const std::string &plant : {std::string(kPlant), other}) {
                if (!ok || which == 0 || (which == 2 && plant == other)) continue;
                const std::string path = plant.substr(std::string("data").size());
                ok = test::answered(api.call("fdb_delete", R"({"path":")" + path + "\"}"));
            }
        }
        const int status = which == 1 ? inst.kill_now() : inst.stop();
        left = 0;
        for (const char *folder : {kStage, "services/server/temp"}) {
            std::error_code ec;
            for (auto e = std::filesystem::recursive_directory_iterator(inst.path(folder), ec);
                 !ec && e != std::filesystem::recursive_directory_iterator(); e.increment(ec))
                left++;
        }
        if (!ok || status != (which == 1 ? 128 : 0) || left == 0) {
            std::printf("start after %s: the jobs failed (%d, %d left); the last output:\n%s\n",
                        kCases[which], status, left, last_output(inst).c_str());
            state.SkipWithError("the jobs failed");
            return;
        }
        start_s = timed_start(inst);
        // Until the leftovers are gone, then the same start without them; a server that ended
        // meanwhile fails the run at its stop.
        for (const test::Deadline gone(std::chrono::minutes(10));
             start_s >= 0 && removing(inst) && !gone.passed() && !inst.server()->ended();)
            usleep(20000);
        const bool cleared = !removing(inst);
        if (start_s >= 0 && inst.stop() == 0 && cleared) bare_s = timed_start(inst);
        if (start_s < 0 || bare_s < 0 || !cleared || inst.stop() != 0) {
            std::printf(
                "start after %s: %.2f s, %.2f s without leftovers%s; the last output:\n%s\n",
                kCases[which], start_s, bare_s, cleared ? "" : ", still removing",
                last_output(inst).c_str());
            state.SkipWithError("a start failed");
            return;
        }
    }
    const std::string row =
        std::string("start after ") + kCases[which] + ", the first answer after the exec";
    bench_aim(row.c_str(), start_s, "s", kStartAimS);
    std::printf("start after %s: %d entries left, %.2f s without them\n", kCases[which], left,
                bare_s);
    state.counters["start_s"] = start_s;
    state.counters["bare_s"] = bare_s;
    state.counters["left"] = left;
}
BENCHMARK(BM_StartAfterLeftovers)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
