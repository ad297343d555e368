#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "drv.h"
#include "file.h"

namespace {

constexpr int kVars = 100000;

// The framework started on a vars file of kVars variables with the given rounding, in a private
// directory removed again at the end.
class Table {
   public:
    explicit Table(int round) {
        char tmpl[] = "/tmp/drv-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        dir_ = tmpl;
        path_ = dir_ + "/vars.json";
        std::string text =
            "{\"signature\":\"bench\",\"keys\":{\"vars\":[\"name\",\"round\"]},"
            "\"rows\":{\"vars\":[";
        for (int i = 0; i < kVars; i++) {
            text += i ? "," : "";
            text += "[\"plant.area" + std::to_string(i % 100) + ".var" + std::to_string(i) + "\"," +
                    std::to_string(round) + "]";
        }
        text += "]}}";
        if (file_write(path_.c_str(), text.data(), static_cast<int64_t>(text.size())) < 0) abort();
        drv_default_param_check_file = 0;
        drv_ex_set_param_vars_file(path_.c_str());
        drv_ex_start(nullptr);
        drv_load_vars();
        if (drv_vars_count != kVars) abort();
    }
    ~Table() {
        drv_ex_stop();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

   private:
    std::string dir_, path_;
};

// One pass of the change path: kVars writes through the change rule, each a real change, pushed
// to the queue, then the periodic pass that empties it. range(0): the rounding.
void BM_ChangePass(benchmark::State &state) {
    Table table(static_cast<int>(state.range(0)));
    int64_t t = 1700000000000;
    double v = 0;
    for (auto _ : state) {
        v += 0.5;
        t++;
        for (int32_t i = 0; i < kVars; i++) drv_change_value_and_push(i, t, v + i);
        drv_ex_routine();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kVars);
}
BENCHMARK(BM_ChangePass)->ArgName("round")->Arg(2)->Arg(24)->Unit(benchmark::kMillisecond);

// The same pass where the rounding drops every write: the cost of the rule alone.
void BM_DroppedPass(benchmark::State &state) {
    Table table(2);
    for (int32_t i = 0; i < kVars; i++) drv_change_value_and_push(i, 1, 1.0);
    drv_ex_routine();
    double wobble = 0;
    for (auto _ : state) {
        wobble = wobble > 0 ? -0.001 : 0.001;
        for (int32_t i = 0; i < kVars; i++) drv_change_value_and_push(i, 2, 1.0 + wobble);
        drv_ex_routine();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kVars);
}
BENCHMARK(BM_DroppedPass)->Unit(benchmark::kMillisecond);

// A reload of the whole file with every value carried over by name.
void BM_Reload(benchmark::State &state) {
    Table table(24);
    for (int32_t i = 0; i < kVars; i++) drv_change_value(i, 1, i);
    for (auto _ : state) drv_load_vars();
    state.SetItemsProcessed(int64_t(state.iterations()) * kVars);
}
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond);

}  // namespace
