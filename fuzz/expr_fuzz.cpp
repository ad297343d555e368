// libFuzzer target for the expression compiler: the input is the text, handed over in a block of
// exactly its size so that ASan reports any byte read beyond the given length. Every text must
// compile or fail without a crash or a leak, with and without the tables; a tree that compiles
// must evaluate, and its deep copy must give the same value.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "expr.h"

namespace {

void compile_and_run(const char *text, int32_t length, bool tables) {
    expr_var_cell *cells = nullptr;
    expr_node *root = expr_create(text, length, &cells, tables ? expr_func_list : nullptr,
                                  tables ? expr_const_list : nullptr);
    if (root != nullptr) {
        // Assignments may change cells, so both runs start from the same cell values.
        for (expr_var_cell *c = cells; c != nullptr; c = c->next) c->value = 1;
        double a = expr_eval(root);
        expr_node copy{};
        if (expr_copy(&copy, root) == 0) {
            for (expr_var_cell *c = cells; c != nullptr; c = c->next) c->value = 1;
            double b = expr_eval(&copy);
            // Texts with the clock or the random generator may differ between two runs.
            bool steady = memmem(text, static_cast<size_t>(length), "(", 1) == nullptr;
            if (steady && !(a == b || (std::isnan(a) && std::isnan(b)))) {
                fprintf(stderr, "expr_fuzz: the copy evaluates to %g, the tree to %g\n", b, a);
                abort();
            }
        }
        expr_destroy_args(&copy);
    }
    expr_destroy(root, &cells);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    char *text = static_cast<char *>(malloc(size == 0 ? 1 : size));
    if (text == nullptr) return 0;
    if (size != 0) memcpy(text, data, size);
    compile_and_run(text, static_cast<int32_t>(size), true);
    compile_and_run(text, static_cast<int32_t>(size), false);
    free(text);
    return 0;
}
