// Groups over a variable table of 100,000 variables in 100 nodes, each variable with two or three
// comma-separated tags out of 24: a re-read of a group whose tag filter selects over the whole
// table (one filter evaluation per variable, the tags looked up in their text), the variable check
// of a user with three groups that every later request makes, and the decision on a node path, by
// the project's rule without groups or by the node's own rule that names three groups.
// The filter alone, over tags already turned into numbers, is measured by expr_bench. Also the
// move of a folder of 2,000 objects and back, each move telling the access decisions once per
// object, right after the user's decisions were taken.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "acs.h"
#include "bench_fail.h"
#include "drv.h"
#include "file.h"
#include "group_schema.h"
#include "init.h"
#include "obj.h"
#include "param.h"
#include "schema.h"
#include "user.h"
#include "var_data.h"

namespace {

constexpr int kNodes = 100;
constexpr int kPerNode = 1000;
constexpr int kVars = kNodes * kPerNode;
constexpr int kTags = 24;
constexpr const char *kFilter = "(pump || area1) && !(alarm || test)";
constexpr const char *kGroup = "/projects/p/groups/g0.group";
constexpr int kBulk = 2000;
// Each node of the folder "ruled" allows the view to three groups, the user's last: a decision
// there looks up every named group, to refuse when one is damaged.
constexpr int kRuled = 100;
constexpr const char *kRuledRule = R"({"view":{"groups":["x.group","y.group","g2.group"]}})";

void write(const std::string &file, const std::string &text) {
    if (file_save(file.c_str(), text.data(), int64_t(text.size())) != int64_t(text.size()))
        bench_fail("could not write a test file");
}

// A project of 100 node objects, three groups of the user "op" (one with the filter) and the
// variable table laid into the framework's blocks; made once for the run, removed at exit.
struct World {
    std::string root, data, schema;
    std::vector<std::string> paths, ruled, tags;
    std::vector<node_data> nodes;
    std::vector<var_data> vars;
    std::vector<int32_t> indexes;

    World() {
        char dir[] = "/tmp/acs_bench_XXXXXX";
        if (mkdtemp(dir) == nullptr) bench_fail("mkdtemp");
        root = dir;
        data = root + "/data";
        schema = root + "/schema.js";
        write(schema, test::kGroupSchema);
        write(data + "/projects/p/@prop.json", R"({"id":1})");
        write(data + "/projects/p/@access.json", R"({"view":{"mode":"deny"}})");
        write(data + "/users/op.user/@prop.json", "{}");
        for (int g = 0; g < 3; g++) {
            const std::string filter =
                g == 0 ? std::string(",\"tag_filter\":\"") + kFilter + "\"" : std::string();
            write(data + "/projects/p/groups/g" + std::to_string(g) + ".group/@prop.json",
                  "{\"users\":[\"op\"]" + filter + "}");
        }
        srand(26);
        const char *const named[] = {"pump", "alarm", "test", "area1"};
        for (int n = 0; n < kNodes; n++) {
            paths.push_back("/projects/p/nodes/n" + std::to_string(n) + ".node");
            write(data + paths.back() + "/@prop.json", "{\"id\":" + std::to_string(n + 1) + "}");
        }
        for (int n = 0; n < kRuled; n++) {
            ruled.push_back("/projects/p/ruled/r" + std::to_string(n) + ".node");
            write(data + ruled.back() + "/@access.json", kRuledRule);
        }
        for (int n = 0; n < kBulk; n++)
            write(data + "/projects/p/bulk/b" + std::to_string(n) + ".node/@prop.json", "{}");
        for (int i = 0; i < kVars; i++) {
            std::string t;
            for (int k = 0, count = 2 + rand() % 2; k < count; k++) {
                const int tag = rand() % kTags;
                t += (k ? "," : "") +
                     (tag < 4 ? std::string(named[tag]) : "tag" + std::to_string(tag));
            }
            tags.push_back(t);
            indexes.push_back(i);
        }
        for (int n = 0; n < kNodes; n++) {
            node_data nd{};
            nd.path = paths[size_t(n)].c_str();
            nd.vars = indexes.data() + n * kPerNode;
            nd.vars_count = kPerNode;
            nodes.push_back(nd);
        }
        for (int i = 0; i < kVars; i++) {
            var_data v{};
            v.tags = tags[size_t(i)].data();
            v.node_index = i / kPerNode;
            vars.push_back(v);
        }
        drv_param_var_data_size = sizeof(var_data);
        drv_param_node_data_size = sizeof(node_data);
        drv_vars_data = reinterpret_cast<uint8_t *>(vars.data());
        drv_vars_count = kVars;
        drv_nodes_data = reinterpret_cast<uint8_t *>(nodes.data());
        drv_nodes_count = kNodes;
        schema_on_log = [](const char *, const char *) {};
        param_schema_file = schema.c_str();
        schema_out_dir = root.c_str();
        param_data_dir = data.c_str();
        init_schema_js();
        init_schema_json();
        user_init_hooks();
        acs_init_hooks();
        if (obj_init() != 0) bench_fail("the object store did not start");
        for (node_data &n : nodes) var_bind_node(&n);
    }
    ~World() {
        user_reset_group_cache();
        obj_free();
        free_schema_js();
        free_schema_json();
        drv_vars_data = drv_nodes_data = nullptr;
        drv_vars_count = drv_nodes_count = 0;
        file_remove(root.c_str());
    }
};

World &world() {
    static World w;
    return w;
}

// A re-read of the filtered group, as after every load of the table: both sets rebuilt.
void BM_GroupRead(benchmark::State &state) {
    world();
    int32_t seen = 0;
    for (auto _ : state) {
        obj_rec *rec = obj(kGroup);
        obj_mark_inval(rec->obj);
        rec = obj(kGroup);
        seen = bitmask_sum(&static_cast<group_record *>(rec->payload)->alarm_view);
    }
    state.counters["selected"] = seen;
    state.SetItemsProcessed(state.iterations() * kVars);
}
BENCHMARK(BM_GroupRead)->Unit(benchmark::kMillisecond);

// The view check of every variable of the table for a user with three groups.
void BM_VarCheck(benchmark::State &state) {
    world();
    user_record *u = user("op");
    group_record **groups = user_groups(u);
    for (auto _ : state) {
        int32_t seen = 0;
        for (int32_t i = 0; i < kVars; i++) seen += acs_var(u, groups, i, ACS_VAR_VIEW);
        benchmark::DoNotOptimize(seen);
    }
    free(groups);
    state.SetItemsProcessed(state.iterations() * kVars);
}
BENCHMARK(BM_VarCheck)->Unit(benchmark::kMillisecond);

// The view decision on each node path in turn: with argument 0 the rule inherited from the
// project, which names no group; with 1 the node's own rule naming three groups.
void BM_Decision(benchmark::State &state) {
    World &w = world();
    const std::vector<std::string> &paths = state.range(0) != 0 ? w.ruled : w.paths;
    user_record *u = user("op");
    size_t n = 0;
    int granted = 0;
    for (auto _ : state) {
        granted += acs(u, paths[n].c_str(), ACS_VIEW, 1);
        n = (n + 1) % paths.size();
    }
    if (granted != int(state.iterations())) bench_fail("a decision was refused");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decision)->Arg(0)->Arg(1);

// A folder of 2,000 objects moved away or back. With argument 1 each move comes after the user's
// groups and alarm map were taken again, untimed (as the next request and the next alarm push take
// them), so that the move's first drop finds decisions to drop; with 0 nothing is decided between
// moves, which leaves what telling the decisions once per object costs on its own.
void BM_TreeMove(benchmark::State &state) {
    world();
    user_record *u = user("op");
    const char *const ends[] = {"/projects/p/bulk", "/projects/p/bulk2"};
    // Where the last run left it.
    int at = obj_exists(ends[0]) ? 0 : 1;
    for (auto _ : state) {
        if (state.range(0) != 0) {
            state.PauseTiming();
            free(user_groups(u));
            user_init_alarm_objects(u);
            state.ResumeTiming();
        }
        if (fdb_move_obj(&fdb, ends[at], ends[1 - at]) != 0) bench_fail("the move failed");
        at = 1 - at;
    }
    state.SetItemsProcessed(state.iterations() * kBulk);
}
BENCHMARK(BM_TreeMove)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
