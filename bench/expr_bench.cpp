#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_fail.h"
#include "expr.h"

namespace {

constexpr int kVars = 100000;
constexpr int kTags = 24;

// Candidate variables: a value and a few tags each out of a pool of kTags names.
struct Candidates {
    std::vector<double> values;
    std::vector<std::vector<int>> tags;
    std::vector<std::string> names;
    Candidates() {
        srand(26);
        for (int t = 0; t < kTags; t++) names.push_back("tag" + std::to_string(t));
        names[0] = "pump";
        names[1] = "alarm";
        names[2] = "test";
        names[3] = "area1";
        for (int i = 0; i < kVars; i++) {
            values.push_back(rand() % 1000 / 10.0);
            std::vector<int> t;
            for (int k = 0; k < 3; k++) t.push_back(rand() % kTags);
            tags.push_back(t);
        }
    }
};

const Candidates &candidates() {
    static const Candidates c;
    return c;
}

struct Tree {
    expr_var_cell *cells = nullptr;
    expr_node *root;
    Tree(const char *text, bool tables) {
        root = expr_create(text, static_cast<int32_t>(strlen(text)), &cells,
                           tables ? expr_func_list : nullptr, tables ? expr_const_list : nullptr);
        if (root == nullptr) bench_fail("the expression did not parse");
    }
    ~Tree() { expr_destroy(root, &cells); }
};

// A tag filter over every candidate, as a selection does it: the cells of the filter are mapped to
// tag numbers once, then per variable set to 1 or 0 and the tree evaluated.
void BM_TagFilterSelect(benchmark::State &state) {
    const Candidates &c = candidates();
    Tree t("(pump || area1) && !(alarm || test)", false);
    std::vector<std::pair<expr_var_cell *, int>> map;
    for (expr_var_cell *cell = t.cells; cell != nullptr; cell = cell->next)
        for (int k = 0; k < kTags; k++)
            if (c.names[k] == cell->name) map.emplace_back(cell, k);
    for (auto _ : state) {
        int selected = 0;
        for (int i = 0; i < kVars; i++) {
            for (auto &[cell, tag] : map) {
                cell->value = 0;
                for (int v : c.tags[i])
                    if (v == tag) cell->value = 1;
            }
            if (expr_eval(t.root) != 0) selected++;
        }
        benchmark::DoNotOptimize(selected);
    }
    state.SetItemsProcessed(state.iterations() * kVars);
}
BENCHMARK(BM_TagFilterSelect)->Unit(benchmark::kMillisecond);

// A value filter and a value expression of an aggregate over every candidate's value in "x".
void BM_ValueExpression(benchmark::State &state) {
    const Candidates &c = candidates();
    Tree filter("x > 5 && x < 95", true);
    Tree value("iif(x > 50, round2(x * 1.8 + 32, 1), abs(x - PI))", true);
    double *x = &value.cells->value;
    double *fx = &filter.cells->value;
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < kVars; i++) {
            *fx = *x = c.values[i];
            if (expr_eval(filter.root) != 0) sum += expr_eval(value.root);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kVars);
}
BENCHMARK(BM_ValueExpression)->Unit(benchmark::kMillisecond);

// Compiling a typical filter, for scale against the evaluations.
void BM_Compile(benchmark::State &state) {
    const char *text = "iif(x > 50, round2(x * 1.8 + 32, 1), abs(x - PI))";
    for (auto _ : state) {
        Tree t(text, true);
        benchmark::DoNotOptimize(t.root);
    }
}
BENCHMARK(BM_Compile);

}  // namespace
