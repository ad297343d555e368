// The driver framework's expression slots over a small table of fake variables.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "drv.h"
#include "expr.h"

namespace {

// One fake variable row; the readers below look up its time, value and error by variable index.
struct FakeVar {
    double time, value;
    int error;
};
// Evaluating tests only touch indexes 1 and 2. Parse-only cases may name larger indexes because
// those are never read through this table.
FakeVar vars[8];

// Stands in for the owner's reader. It always writes the row's error through error, and returns 0
// instead of the value when that error is nonzero.
double read_with_error(int32_t i, int *error) {
    *error = vars[i].error;
    return vars[i].error ? 0 : vars[i].value;
}
// The three readers for $T, $V and $E references take no error pointer, so these references can
// never report an error.
double read_time(int32_t i) {
    return vars[i].time;
}
double read_value(int32_t i) {
    return vars[i].value;
}
double read_error(int32_t i) {
    return vars[i].error;
}

// Hands the four readers to drv_get_expr_value in the order it takes them: error-reporting reader
// first, then time, value and error.
double value_of(const drv_expr &slot, int *error) {
    return drv_get_expr_value(&slot, read_with_error, read_time, read_value, read_error, error);
}

// The kind sits in the descriptor's low bits, below the mode bits that the parse test checks
// separately.
uint32_t kind(const drv_expr &slot) {
    return slot.descriptor & DRV_EXPR_KIND_MASK;
}
// The variable number is everything above DRV_EXPR_INDEX_SHIFT. The parse cases show 26 bits of
// it: 67108863 still fits, and 67108864 falls back to a compiled expression.
uint32_t index_of(const drv_expr &slot) {
    return slot.descriptor >> DRV_EXPR_INDEX_SHIFT;
}

// Null text gives NONE. A comment or a syntax error gives INVALID. A single reference keeps its
// number in the descriptor, and constant arithmetic, including PI and sqrt, is folded to CONST.
// Anything calling hour() or random() stays COMPILED even when its result could not change, as
// with random() * 0.
TEST(DrvExpr, ParseSortsTextsIntoKinds) {
    struct Case {
        const char *text;
        uint32_t kind;
        uint32_t index;
        double constant;
    };
    const Case cases[] = {
        {nullptr, DRV_EXPR_NONE, 0, 0},
        {"# off", DRV_EXPR_INVALID, 0, 0},
        {"1 +", DRV_EXPR_INVALID, 0, 0},
        {"$12", DRV_EXPR_VAR, 12, 0},
        {"$T3", DRV_EXPR_TIME, 3, 0},
        {"$V7", DRV_EXPR_VALUE, 7, 0},
        {"$E9", DRV_EXPR_ERROR, 9, 0},
        {"$67108863", DRV_EXPR_VAR, 67108863, 0},
        {"2.5", DRV_EXPR_CONST, 0, 2.5},
        {"-1e3", DRV_EXPR_CONST, 0, -1000},
        {"2 * PI + sqrt(4)", DRV_EXPR_CONST, 0, 2 * M_PI + 2},
        {"hour()", DRV_EXPR_COMPILED, 0, 0},
        {"random() * 0", DRV_EXPR_COMPILED, 0, 0},
        {"$1 + $T2", DRV_EXPR_COMPILED, 0, 0},
        {"$67108864", DRV_EXPR_COMPILED, 0, 0},  // beyond 26 bits: no variable number
        {"$X1", DRV_EXPR_COMPILED, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        drv_expr slot{};
        // The mode is preset so the loop can prove that parsing rewrites only the kind and index
        // bits.
        slot.descriptor = DRV_EXPR_MODE_ANY;
        drv_parse_expr(c.text, &slot);
        EXPECT_EQ(c.kind, kind(slot));
        EXPECT_EQ(DRV_EXPR_MODE_ANY, slot.descriptor & DRV_EXPR_MODE_MASK);
        EXPECT_EQ(c.index, index_of(slot));
        // Only CONST slots carry a constant. For the other kinds, compiled must be non-null
        // exactly when the kind is COMPILED.
        if (c.kind == DRV_EXPR_CONST) {
            EXPECT_EQ(c.constant, slot.constant);
        } else {
            EXPECT_EQ(c.kind == DRV_EXPR_COMPILED, slot.compiled != nullptr);
        }
        drv_free_expr(&slot);
        // After freeing, compiled is null whatever kind the slot had.
        EXPECT_EQ(nullptr, slot.compiled);
    }
}

// A reference must be the whole text: a $ with an optional letter, then digits only. A sign, an
// unknown letter, trailing characters or no digits all give -1. The limit is on the value, not the
// digit count: 28 digits of leading zeros still give 7, while 999999999 is past 67108863 and gives
// -1.
TEST(DrvExpr, VariableNumbersAndTimeFunctions) {
    const std::pair<const char *, int32_t> ids[] = {{"$0", 0},
                                                    {"$15", 15},
                                                    {"$T15", 15},
                                                    {"$E2", 2},
                                                    {"$", -1},
                                                    {"$T", -1},
                                                    {"$1x", -1},
                                                    {"1", -1},
                                                    {"$-1", -1},
                                                    {"$X1", -1},
                                                    {"$999999999", -1},
                                                    {"$0000000000000000000000000007", 7},
                                                    {"$99999999999999999999999", -1}};
    for (const auto &[text, want] : ids) EXPECT_EQ(want, drv_get_expr_varid(text)) << text;
    EXPECT_EQ(-1, drv_get_expr_varid(nullptr));

    // Only calls count: hour without parentheses is 0, and sin(1) is not a time function.
    const std::pair<const char *, int> times[] = {{"timestamp()", 1}, {"1 + uptime()", 1},
                                                  {"zone()", 1},      {"random()", 1},
                                                  {"hour", 0},        {"sin(1)", 0}};
    for (const auto &[text, want] : times) EXPECT_EQ(want, drv_expr_has_time_func(text)) << text;
    EXPECT_EQ(0, drv_expr_has_time_func(nullptr));
}

// Each $-run becomes one cell named by its exact text, including the lone trailing $. The bare x
// is not a reference. A set is used because the list's order is not checked.
TEST(DrvExpr, ReferenceRunsBecomeCells) {
    expr_var_cell *cells = nullptr;
    drv_get_expr_vars("$1+$T22*x-$V3/$", &cells);
    std::set<std::string> names;
    for (expr_var_cell *c = cells; c != nullptr; c = c->next) names.insert(c->name);
    EXPECT_EQ((std::set<std::string>{"$1", "$T22", "$V3", "$"}), names);
    expr_destroy(nullptr, &cells);
}

// Variable 1 has no error; variable 2 carries error 3. In GOOD mode the errored variable reads as
// 0 with no error. In ANY mode its value 7 is used. With mode 0 or both bits set, the error
// surfaces and the result is 0. The mixed case works out as 5*10 + 1000 + 7 + 3 = 1060.
TEST(DrvExpr, ValuesByKindAndMode) {
    vars[1] = {1000, 5, 0};
    vars[2] = {2000, 7, 3};
    struct Case {
        const char *text;
        uint32_t mode;
        double want;
        int error;
    };
    const Case cases[] = {
        {nullptr, 0, 0, 0},
        {"# off", 0, 0, DRV_ERROR_EXPRESSION},
        {"2.5", 0, 2.5, 0},
        {"$1", DRV_EXPR_MODE_GOOD, 5, 0},
        {"$2", DRV_EXPR_MODE_GOOD, 0, 0},  // a variable with an error reads 0
        {"$2", DRV_EXPR_MODE_ANY, 7, 0},
        {"$2", 0, 0, 3},  // the owner's reader reports the error
        {"$2", DRV_EXPR_MODE_MASK, 0, 3},
        {"$T2", 0, 2000, 0},
        {"$V2", 0, 7, 0},
        {"$E2", 0, 3, 0},
        {"$1 * 10 + $T1 + $V2 + $E2", 0, 1060, 0},
        {"$1 + $2", DRV_EXPR_MODE_GOOD, 5, 0},
        {"$1 + $2", DRV_EXPR_MODE_ANY, 12, 0},
        {"$1 + $2", 0, 0, 3},
        {"$V2 + $E2", 0, 10, 0},  // explicit readers never report
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " mode " + std::to_string(c.mode));
        drv_expr slot{};
        slot.descriptor = c.mode;
        drv_parse_expr(c.text, &slot);
        // Starts at -1 so every case, null and constant ones included, proves that value_of writes
        // the error.
        int error = -1;
        EXPECT_EQ(c.want, value_of(slot, &error));
        EXPECT_EQ(c.error, error);
        drv_free_expr(&slot);
    }
}

// The slot is parsed three times without freeing in between: a compiled text, another compiled
// text, then a constant.
TEST(DrvExpr, ReparsingASlotReleasesWhatItHeld) {
    vars[1] = {0, 4, 0};
    drv_expr slot{};
    drv_parse_expr("$1 * 2", &slot);
    int error = 0;
    EXPECT_EQ(8, value_of(slot, &error));
    vars[1].value = 5;
    EXPECT_EQ(10, value_of(slot, &error));  // the cells are filled again at every read
    // The new text replaces the compiled expression that was held: 5 + 1 = 6.
    drv_parse_expr("$1 + 1", &slot);
    EXPECT_EQ(6, value_of(slot, &error));
    drv_parse_expr("3", &slot);
    // A constant text leaves no compiled expression in the slot.
    EXPECT_EQ(nullptr, slot.compiled);
    EXPECT_EQ(3, value_of(slot, &error));
    drv_free_expr(&slot);
}

}  // namespace
