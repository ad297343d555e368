#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_fail.h"
#include "kvdb.h"

namespace {

constexpr int kKeys = 10000;

// A store of kKeys records in a private directory, removed again at the end.
class Store {
   public:
    explicit Store(int wal) {
        char tmpl[] = "/tmp/kvdb-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) bench_fail("mkdtemp");
        dir_ = tmpl;
        if (kvdb_open(&db_, (dir_ + "/b.kvdb").c_str(), wal) != 0)
            bench_fail("the store did not open");
        for (int i = 0; i < kKeys; i++) kvdb_set(&db_, key(i).c_str(), "0123456789abcdef", 16);
        if (kvdb_sync(&db_) != 0) bench_fail("the store did not sync");
    }
    ~Store() {
        kvdb_close(&db_);
        for (const char *f : {"/b.kvdb", "/b.wal"}) unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }
    static std::string key(int i) { return "variable.name." + std::to_string(i); }
    kvdb *db() { return &db_; }

   private:
    std::string dir_;
    kvdb db_{};
};

// range(0): log off or on; range(1): sets per sync. Values are rewritten in place, spread over
// the file, as a periodic save of changed variables does.
void BM_SetsThenSync(benchmark::State &state) {
    Store store(int(state.range(0)));
    const int sets = int(state.range(1));
    std::string keys[kKeys];
    for (int i = 0; i < kKeys; i++) keys[i] = Store::key(i);
    unsigned next = 1;
    for (auto _ : state) {
        for (int i = 0; i < sets; i++) {
            next = next * 1103515245u + 12345u;
            kvdb_set(store.db(), keys[(next >> 8) % kKeys].c_str(), "fedcba9876543210", 16);
        }
        if (kvdb_sync(store.db()) != 0) state.SkipWithError("sync failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * sets);
}
BENCHMARK(BM_SetsThenSync)
    ->ArgNames({"wal", "sets"})
    ->ArgsProduct({{0, 1}, {1, 100}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
