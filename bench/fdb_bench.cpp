// The file database at the size of a large installation: the start-up scan of a tree of 100,000
// objects (each a folder with its "@prop.json"), with the heap it takes per object, and reads of
// cached "@prop.json" documents.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_fail.h"
#include "fdb.h"
#include "file.h"

namespace {

constexpr int kProjects = 100;
constexpr int kPerProject = 999;  // with the projects themselves: 100,000 objects below "/projects"

// The tree is made once for the whole run and removed at exit.
struct Tree {
    std::string root;
    Tree() {
        char dir[] = "/tmp/fdb_bench_XXXXXX";
        if (mkdtemp(dir) == nullptr) bench_fail("mkdtemp");
        root = dir;
        const std::string prop = "{\"name\":\"pump\",\"icon\":\"pump.svg\",\"active\":true}";
        mkdir((root + "/projects").c_str(), 0750);
        for (int p = 0; p < kProjects; p++) {
            const std::string project = root + "/projects/p" + std::to_string(p);
            mkdir(project.c_str(), 0750);
            file_write((project + "/@prop.json").c_str(), prop.data(), int64_t(prop.size()));
            for (int n = 0; n < kPerProject; n++) {
                const std::string node = project + "/n" + std::to_string(n) + ".node";
                mkdir(node.c_str(), 0750);
                file_write((node + "/@prop.json").c_str(), prop.data(), int64_t(prop.size()));
            }
        }
    }
    ~Tree() { file_remove(root.c_str()); }
};

const Tree &tree() {
    static Tree t;
    return t;
}

void BM_Scan(benchmark::State &state) {
    const std::string &root = tree().root;
    size_t objects = 0;
    double bytes = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        fdb_store db{};
        fdb_init(&db, root.c_str(), 16000000);
        bytes = double(mallinfo2().uordblks - before);
        objects = db.objs.count;
        state.PauseTiming();
        fdb_free(&db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * objects));
    state.counters["objects"] = double(objects);
    state.counters["bytes/object"] = bytes / double(objects);
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CachedPropRead(benchmark::State &state) {
    fdb_store db{};
    fdb_init(&db, tree().root.c_str(), 16000000);
    std::vector<fdb_obj *> objs;
    for (int p = 0; p < kProjects; p++) {
        for (int n = 0; n < 10; n++) {
            const std::string path =
                "/projects/p" + std::to_string(p) + "/n" + std::to_string(n) + ".node";
            objs.push_back(fdb_get_obj(&db, path.c_str()));
        }
    }
    const char *content;
    int64_t size;
    for (fdb_obj *o : objs) fdb_read_doc(&db, o, "@prop.json", &content, &size);
    size_t i = 0;
    for (auto _ : state) {
        fdb_read_doc(&db, objs[i], "@prop.json", &content, &size);
        benchmark::DoNotOptimize(content);
        if (++i == objs.size()) i = 0;
    }
    state.counters["reads/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    fdb_free(&db);
}
BENCHMARK(BM_CachedPropRead);

}  // namespace
