// The presence pass at the size of a large installation: 10,000 users with 50,000 sessions,
// walked once per second on the loop thread. The sessions are remembered and idle, so each pass
// is the walk itself: nothing expires, goes offline or is written.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "acs.h"
#include "bench_fail.h"
#include "file.h"
#include "init.h"
#include "obj.h"
#include "param.h"
#include "schema.h"
#include "sha256.h"
#include "user.h"

namespace {

// Plain writes: the files need not reach the disk, and the set-up makes 60,000 of them.
void put(const std::string &path, const std::string &text) {
    if (file_write(path.c_str(), text.data(), int64_t(text.size())) < 0)
        bench_fail("could not write a test file");
}

constexpr int kUsers = 10000;
constexpr int kSessionsPerUser = 5;

uint64_t second = 1700000000;
uint64_t driven_clock() {
    return second;
}

// The installation is made and opened once for the whole run, and removed at exit.
struct Installation {
    std::string root, data, script;
    Installation() {
        char dir[] = "/tmp/user_bench_XXXXXX";
        if (mkdtemp(dir) == nullptr) bench_fail("mkdtemp");
        root = dir;
        data = root + "/data";
        const std::string schema =
            "var schema = {types: {default: {icon: 'f'},"
            "user: {typedef: {ext: 'user', container: 'folder'}, fill: ['sessions']},"
            "session: {typedef: {ext: 'session', container: 'file'}}}};";
        put(root + "/schema.js", schema);
        mkdir(data.c_str(), 0750);
        mkdir((data + "/users").c_str(), 0750);
        const std::string prop = "{\"name\":\"Operator\",\"passhash\":\"" + std::string(64, 'a') +
                                 "\",\"passsalt\":\"" + std::string(64, 'b') + "\"}";
        const std::string session =
            "{\"remember\":true,\"active\":1700000000,\"ip\":\"10.0.0.1\",\"browser\":\"Firefox\"}";
        for (int u = 0; u < kUsers; u++) {
            const std::string user = data + "/users/u" + std::to_string(u) + ".user";
            file_mkpath((user + "/sessions").c_str(), 0750);
            put(user + "/@prop.json", prop);
            for (int s = 0; s < kSessionsPerUser; s++) {
                char token[65];
                sha256_random(token);
                put(user + "/sessions/" + token + ".session", session);
            }
        }
        schema_on_log = [](const char *, const char *) {};
        script = root + "/schema.js";
        param_schema_file = script.c_str();
        schema_out_dir = root.c_str();
        param_data_dir = data.c_str();
        user_clock = driven_clock;
        jstr_init(&temp_str, 1024);
        init_schema_js();
        init_schema_json();
        user_init_hooks();
        acs_init_hooks();
        if (obj_init() != 0) bench_fail("the object store did not start");
        user_init();
    }
    ~Installation() {
        user_free();
        obj_free();
        free_schema_js();
        free_schema_json();
        jstr_free(&temp_str);
        file_remove(root.c_str());
    }
};

const Installation &installation() {
    static Installation i;
    return i;
}

void BM_PresencePass(benchmark::State &state) {
    installation();
    user_routine();  // the first pass reads every record
    for (auto _ : state) {
        second++;
        user_routine();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kUsers * kSessionsPerUser);
    state.counters["sessions"] = kUsers * kSessionsPerUser;
}
BENCHMARK(BM_PresencePass)->Unit(benchmark::kMillisecond);

}  // namespace
