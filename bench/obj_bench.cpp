// Object records of 10,000 nodes: the lookup of a record that is up to date (one map search),
// its cached parsed "@prop.json", and the re-read of a record after a change marked it invalid.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_fail.h"
#include "file.h"
#include "obj.h"
#include "param.h"

namespace {

constexpr int kNodes = 10000;

// One data directory and one object layer for the whole run, removed at exit.
struct Store {
    std::string root;
    std::vector<std::string> paths;
    Store() {
        char dir[] = "/tmp/obj_bench_XXXXXX";
        if (mkdtemp(dir) == nullptr) bench_fail("mkdtemp");
        root = dir;
        const std::string prop = R"({"id":5,"icon":"pump.svg","sort":"a","inactive":false})";
        mkdir((root + "/projects").c_str(), 0750);
        mkdir((root + "/projects/p").c_str(), 0750);
        for (int n = 0; n < kNodes; n++) {
            const std::string name = "/projects/p/n" + std::to_string(n) + ".node";
            mkdir((root + name).c_str(), 0750);
            file_write((root + name + "/@prop.json").c_str(), prop.data(), int64_t(prop.size()));
            paths.push_back(name);
        }
        schema_json = strdup(R"({"types":{"default":{},"node":{"typedef":{"ext":"node"}}}})");
        param_data_dir = root.c_str();
        if (obj_init() != 0) bench_fail("the object store did not start");
    }
    ~Store() {
        obj_free();
        free_schema_json();
        file_remove(root.c_str());
    }
};

Store &store() {
    static Store s;
    return s;
}

void BM_LookupCurrentRecord(benchmark::State &state) {
    Store &s = store();
    for (const std::string &p : s.paths) obj(p.c_str());
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(obj(s.paths[i].c_str()));
        i = (i + 1) % s.paths.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCurrentRecord);

void BM_CachedParsedProp(benchmark::State &state) {
    Store &s = store();
    std::vector<obj_rec *> recs;
    for (const std::string &p : s.paths) recs.push_back(obj(p.c_str()));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(obj_doc_json(recs[i], "@prop.json"));
        i = (i + 1) % recs.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedParsedProp);

// A record marked invalid re-reads its common keys from the parsed documents it kept.
void BM_RereadInvalidRecord(benchmark::State &state) {
    Store &s = store();
    size_t i = 0;
    for (auto _ : state) {
        fdb_obj *o = fdb_get_obj(&fdb, s.paths[i].c_str());
        obj_mark_inval(o);
        benchmark::DoNotOptimize(obj_read_obj(o));
        i = (i + 1) % s.paths.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RereadInvalidRecord);

}  // namespace
