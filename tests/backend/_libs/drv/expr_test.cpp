/*
 * Checks the expression compiler and evaluator from the outside. Each text goes through
 * expr_create against a cell list the caller owns, expr_eval reads the tree, and expr_destroy
 * frees the tree and, when handed the list, the cells. Compiled wraps that cycle for one text, and
 * value_of and expect_values turn a text into a number, recording a failure when it does not
 * compile. The tests compare those numbers with fixed values, with libm results, or with a python3
 * child process. Cells are the only way values pass in and out: tests find a cell by name, set its
 * value before eval, and read assignments back after.
 */
#include "expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "drv.h"
#include "time_.h"
#include "tmpdir.h"

namespace {

// A text compiled against its own cell list, freed at the end of the scope.
struct Compiled {
    // Head of the singly linked list that expr_create fills; it starts null so each Compiled
    // builds a list of its own.
    expr_var_cell *cells = nullptr;
    // Null when the text did not compile; callers check it before eval.
    expr_node *root = nullptr;

    // With tables false, no function or constant is known, so a name like PI becomes a plain cell
    // and any call fails to compile.
    explicit Compiled(const std::string &text, bool tables = true) {
        root = expr_create(text.data(), static_cast<int32_t>(text.size()), &cells,
                           tables ? expr_func_list : nullptr, tables ? expr_const_list : nullptr);
    }
    // Runs even when root is null, so the cells a failed compile left in the list are still freed.
    ~Compiled() { expr_destroy(root, &cells); }
    // Copying is deleted because two owners would free the same tree and cell list twice.
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;

    // Linear search by exact, case-sensitive name; null means the text never made a cell of that
    // name, which tests use to show a name became a constant instead.
    expr_var_cell *cell(const std::string &name) const {
        for (expr_var_cell *c = cells; c != nullptr; c = c->next)
            if (name == c->name) return c;
        return nullptr;
    }
    // Each distinct name has one cell however often it appears, so this counts names, not uses.
    int cell_count() const {
        int n = 0;
        for (expr_var_cell *c = cells; c != nullptr; c = c->next) n++;
        return n;
    }
    double eval() const { return expr_eval(root); }
};

// The value of a text compiled with both tables; NaN and a failure when it does not compile.
double value_of(const std::string &text) {
    // A text that fails to compile gives NaN, yet ADD_FAILURE still records it, so a row expecting
    // NaN cannot pass by accident.
    Compiled c(text);
    if (c.root == nullptr) {
        ADD_FAILURE() << "does not compile: " << text;
        return NAN;
    }
    return c.eval();
}

// Builds the long and deeply nested texts for the scanner and limit cases.
std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// want may be NaN, which expect_values checks with isnan because NaN never equals itself.
struct ValueCase {
    const char *text;
    double want;
};

void expect_values(const std::vector<ValueCase> &cases) {
    for (const auto &c : cases) {
        // Names the text in any failure inside the loop, so a bad row in a long table can be
        // found.
        SCOPED_TRACE(c.text);
        double got = value_of(c.text);
        // Every other value is compared exactly, so an expected value such as 0.1 is written as
        // 1.0 / 10 to be the same double the scanner must produce.
        if (std::isnan(c.want))
            EXPECT_TRUE(std::isnan(got)) << got;
        else
            EXPECT_EQ(c.want, got);
    }
}

const double kInf = INFINITY;

// Each row pins one rule by choosing numbers where the readings differ: "-2**2" is 4 only if
// negation applies before the power, "2**3**2" is 512 rather than 64 only if the right pair goes
// first, and "1 ^ 2 | 3" is 2 only if "|" is taken before "^".
TEST(ExprOperators, PrecedenceAndAssociativity) {
    expect_values({
        {"1 + 2 * 3", 7},    {"(1 + 2) * 3", 9},
        {"-2**2", 4},                           // unary operators bind tighter than "**"
        {"2 - -2**2", -2},   {"2**3**2", 512},  // "**" groups to the right
        {"2*3**2", 18},      {"2**3*2", 16},
        {"2 ** -1", 0.5},    {"10 - 4 - 3", 3},
        {"64 / 4 / 2", 8},   {"17 % 5 * 2", 4},
        {"2 * 7 % 4", 2},    {"1 + 2 << 3", 24},
        {"1 << 2 < 5", 1},   {"3 == 3 < 2", 1},  // the comparisons share one level, left to right
        {"6 & 3 == 3", 0},   {"5 & 3 | 8", 9},
        {"1 ^ 2 | 3", 2},  // "|" binds tighter than "^"
        {"1 ^ 3 && 0", 0},   {"1 || 0 && 0", 1},
        {"0 && 1 || 4", 4},  {"!0 + 1", 2},
        {"!(0 + 1)", 0},     {"- -3", 3},
        {"2--3", 5},         {"1+-2", -1},
        {"^1", -2},          {"x = y = 3, x + y", 6},  // "=" groups to the right
        {"1, 2, 3", 3},      {"x = 1 + 2, x", 3},
        {"0 && (x = 1)", 0},
    });
}

// One row per operator with its edge cases. Division by zero gives signed infinity or NaN. The
// remainder keeps the left operand's sign, as -7 % 3 gives -1. Shift counts wrap modulo 32: "1 <<
// 33" is 2, and a count of -1 acts as 31. The && and || operators return an operand's value rather
// than 1, with NaN counting as true. Every comparison with NaN is false except "!=".
TEST(ExprOperators, EveryOperator) {
    expect_values({
        {"-(3)", -3},
        {"!5", 0},
        {"!0", 1},
        {"!(0/0)", 0},
        {"^0", -1},
        {"3 ** 2", 9},
        {"7 / 2", 3.5},
        {"1 / 0", kInf},
        {"-1 / 0", -kInf},
        {"0 / 0", NAN},
        {"6 * 7", 42},
        {"7 % 3", 1},
        {"-7 % 3", -1},
        {"7.5 % 2", 1.5},
        {"5 % 0", NAN},
        {"2 + 3", 5},
        {"2 - 3", -1},
        {"1 << 33", 2},
        {"1 << 31", -2147483648.0},
        {"1 << -1", -2147483648.0},
        {"-8 >> 1", -4},
        {"-1 >> 31", -1},
        {"5 >> 33", 2},
        {"1 < 2", 1},
        {"1 < 1", 0},
        {"1 <= 1", 1},
        {"2 <= 1", 0},
        {"2 > 1", 1},
        {"1 > 1", 0},
        {"1 >= 1", 1},
        {"0 >= 1", 0},
        {"1 == 1", 1},
        {"1 == 2", 0},
        {"1 != 2", 1},
        {"1 != 1", 0},
        {"(0/0) == (0/0)", 0},
        {"(0/0) < 1", 0},
        {"(0/0) >= 1", 0},
        {"(0/0) != (0/0)", 1},
        {"6 & 3", 2},
        {"6 | 3", 7},
        {"6 ^ 3", 5},
        {"2 && 3", 3},
        {"0 && 3", 0},
        {"2 && 0", 0},
        {"(0/0) && 7", 7},
        {"2 && (0/0)", NAN},
        {"0 || 5", 5},
        {"3 || 5", 3},
        {"0 || 0", 0},
        {"(0/0) || 7", 7},
        {"x = 4", 4},
        {"1, 2", 2},
    });
}

// Bitwise operators first pass each side through to_int. It truncates toward zero, maps NaN to 0
// and the infinities to plus or minus 2147483647, and keeps the low 32 bits of large finite values
// as a signed number: 2147483648 becomes -2147483648, and 4294967297 becomes 1.
TEST(ExprOperators, IntegerOperatorsConvertThroughToInt) {
    expect_values({
        {"2.9 | 0", 2},
        {"-2.9 | 0", -2},
        {"(1/0) | 0", 2147483647},
        {"(-1/0) | 0", -2147483647},
        {"(0/0) | 0", 0},
        {"2147483648 | 0", -2147483648.0},
        {"4294967297 | 0", 1},
        {"^(0/0)", -1},
    });
    // The same conversion is called directly, so its rules are checked without an operator around
    // it.
    EXPECT_EQ(0, to_int(NAN));
    EXPECT_EQ(-2147483647, to_int(-INFINITY));
    EXPECT_EQ(-5, to_int(-5.99));
    EXPECT_EQ(0x63100000, to_int(1e20));  // 1e20 is 0x56BC75E2D63100000
}

// Negation must flip the sign bit rather than compute 0 - x, because 0 - 0 gives +0 while "-0"
// must keep its sign; "- -0" and abs clear it again.
TEST(ExprOperators, NegationFlipsTheSignBit) {
    EXPECT_TRUE(std::signbit(value_of("-0")));
    EXPECT_FALSE(std::signbit(value_of("- -0")));
    EXPECT_FALSE(std::signbit(value_of("abs(-0)")));
}

// An empty text, or one holding only a comment, evaluates to 0. A newline ends a statement as a
// comma does, but the text goes on after a trailing operator or before a closing parenthesis. Tabs
// and other control blanks separate tokens, and so does the two-byte sequence in the "\xC2\xA0"
// row.
TEST(ExprScanner, NumbersBlanksCommentsAndLines) {
    expect_values({
        {"", 0},
        {"  # note", 0},
        {"()", 0},
        {"1.", 1},
        {"0.1", 1.0 / 10},
        {"12.50", 12.5},
        {"007", 7},
        {"1\n2", 2},
        {"1 +\n2", 3},
        {"(1\n)", 1},
        {"1\n\n  \n2\n", 2},
        {"x = 2 # first\ny = x * 3 # second\ny + 1", 7},
        {"1 +\t\v\f\r2", 3},
        {"1 \xC2\xA0+ 2", 3},
        {"1 <= 1", 1},
        {"sin (0)", 0},
        {"123456789012", 123456789012.0},
        {"0.3", 3.0 / 10},
    });
    // 400 nines overflow to infinity, and a fraction with a thousand leading zeros underflows to
    // 0; neither is a compile failure.
    EXPECT_TRUE(std::isinf(value_of(repeat("9", 400))));
    EXPECT_EQ(0, value_of("0." + repeat("0", 1000) + "1"));
}

TEST(ExprScanner, OnlyTheGivenLengthIsRead) {
    const char text[] = "1 + 2 garbage (";
    expr_var_cell *cells = nullptr;
    // Only the first 5 bytes are read, so the trailing junk and unbalanced parenthesis never reach
    // the scanner.
    expr_node *root = expr_create(text, 5, &cells, nullptr, nullptr);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(3, expr_eval(root));
    expr_destroy(root, &cells);
}

// PI and E resolve only when the constant table is passed. Without it, PI is an ordinary cell the
// caller fills, so setting it to 5 makes "PI * 2" evaluate to 10.
TEST(ExprConstants, ConstantsOnlyWithTheTable) {
    expect_values({{"PI * 2", 2 * M_PI}, {"2 * PI", 2 * M_PI}, {"E", M_E}});
    Compiled bare("PI * 2", false);
    ASSERT_NE(nullptr, bare.root);
    ASSERT_NE(nullptr, bare.cell("PI"));
    bare.cell("PI")->value = 5;
    EXPECT_EQ(10, bare.eval());
    EXPECT_EQ(nullptr, Compiled("pi").cell("PI"));
}

// Pairs a builtin's name with the libm function it must match exactly at one argument.
struct MathCase {
    const char *name;
    double (*fn)(double);
    double arg;
};

TEST(ExprBuiltins, PosixMathFunctions) {
    const MathCase cases[] = {
        {"acos", acos, 0.3},   {"acosh", acosh, 2.5}, {"asin", asin, 0.3},  {"asinh", asinh, 1.7},
        {"atan", atan, 0.7},   {"atanh", atanh, 0.4}, {"cbrt", cbrt, 27.5}, {"ceil", ceil, -1.5},
        {"cos", cos, 1.2},     {"cosh", cosh, 1.2},   {"exp", exp, 2.2},    {"floor", floor, -1.5},
        {"log10", log10, 3e5}, {"round", round, 2.5}, {"sin", sin, 1.2},    {"sinh", sinh, 1.2},
        {"sqrt", sqrt, 2},     {"tan", tan, 1.2},     {"tanh", tanh, 0.6},  {"trunc", trunc, -2.7},
    };
    for (const auto &c : cases) {
        char arg[64];
        // %.17g prints enough digits for the text to parse back to the same double, so the builtin
        // receives exactly c.arg.
        snprintf(arg, sizeof arg, "%.17g", c.arg);
        std::string text = std::string(c.name) + "(" + arg + ")";
        SCOPED_TRACE(text);
        EXPECT_EQ(c.fn(c.arg), value_of(text));
    }
    // round breaks ties away from zero, so -2.5 gives -3, not -2.
    EXPECT_EQ(-3, value_of("round(-2.5)"));
    EXPECT_TRUE(std::isnan(value_of("sqrt(-1)")));
}

// Fixed results for builtins with no single libm twin. A missing argument reads as 0, and extra
// arguments are ignored unevaluated. fac truncates its argument and returns 1 for zero, negatives
// and NaN. min and max skip a NaN after the first argument, but a NaN first is returned. list
// compares its first argument with each key and returns the value after the matching key, else a
// trailing odd value, else 0.
TEST(ExprBuiltins, TableOfResults) {
    expect_values({
        {"abs(-3)", 3},
        {"atan2(1, 1)", std::atan2(1.0, 1.0)},
        {"hypot(3, 4)", 5},
        {"pow(2, 10)", 1024},
        {"pow(2)", 1},  // a missing argument reads as 0
        {"atan2()", 0},
        {"round2(3.14159, 2)", 3.14},
        {"round2(1234, -2)", 1200},
        {"sign(-2)", -1},
        {"sign(0)", 0},
        {"sign(0/0)", 0},
        {"sign(5)", 1},
        {"bool(0)", 0},
        {"bool(-3)", 1},
        {"bool(0/0)", 1},
        {"fac(0)", 1},
        {"fac(5)", 120},
        {"fac(4.5)", 24},
        {"fac(-1)", 1},
        {"fac(0/0)", 1},
        {"fac(171)", kInf},
        {"fac(200)", kInf},
        {"fac(10**300)", kInf},
        {"fac(2147483648)", kInf},
        {"clz32(0)", 32},
        {"clz32(1)", 31},
        {"clz32(65536)", 15},
        {"clz32(4294967295)", 0},
        {"clz32(-1)", 0},
        {"bit(5, 0)", 1},
        {"bit(5, 1)", 0},
        {"bit(5, 2)", 1},
        {"bit(2, 33)", 1},  // the bit number counts modulo 32
        {"bit(4294967296, 32)", 0},
        {"bit(2147483648, 31)", 1},
        {"bit(4294967296, 31)", 1},  // the sign-widened mask of bit 31 covers the high word
        {"bit(0/0, 0)", 0},
        {"lo16(4660)", 0x34},
        {"hi16(4660)", 0x12},
        {"lo32(305419896)", 0x5678},
        {"hi32(305419896)", 0x1234},
        {"lo16(-1)", 255},
        {"hi32(-1)", 65535},
        {"float(0, 0, 128, 63)", 1},
        {"float(0, 0, 32, 193)", -10},
        {"float(256, 0, 128, 63)", 1},  // only the low byte of each argument counts
        {"float(0, 0, 192, 127)", NAN},
        {"double(0, 0, 0, 0, 0, 0, 240, 63)", 1},
        {"double(0, 0, 0, 0, 0, 0, 0, 64)", 2},
        {"double(0)", 0},
        {"iif(1, 2, 3)", 2},
        {"if(0, 2, 3)", 3},
        {"iif(0/0, 2, 3)", 2},
        {"iif(1, x = 1, y = 2), x + y", 3},  // all three arguments are evaluated
        {"iif(1)", 0},
        {"list(2, 1, 10, 2, 20, 99)", 20},
        {"list(5, 1, 10, 99)", 99},
        {"list(1, 1, 10, 2, 20)", 10},
        {"list(3, 1, 10, 2, 20)", 20},  // with an odd count the last value is the default
        {"list(1, 2)", 0},
        {"list(1, 1, 10, x = 5), x", 0},  // a default not chosen is not evaluated
        {"list(2, x = 7, 10, 2, 20), x", 7},
        {"min(3, 1, 2)", 1},
        {"max(3, 1, 2)", 3},
        {"min()", 0},
        {"max()", 0},
        {"max(0/0, 1)", NAN},
        {"max(1, 0/0, 2)", 2},
        {"min(1, 0/0, -2)", -2},
        {"alarm_max_unack(1, 5, 2)", 5},
        {"status(0, 3, 0)", 2},
        {"status(0, 0)", 0},
        {"status()", 0},
        {"status(1, 0/0)", 2},
        {"alarm_class(7)", 3},
        {"alarm_active(4)", 1},
        {"alarm_active(8)", 0},
        {"alarm_unack(8)", 1},
        {"alarm_unack(4)", 0},
        {"alarm_actual(8)", 1},
        {"alarm_actual(4)", 1},
        {"alarm_actual(3)", 0},
        {"alarm_urgent(12)", 1},
        {"alarm_urgent(4)", 0},
        {"alarm_max_act(9, 0, 6, 0)", 6},  // 8 + 2 outranks 4 + 1
        {"alarm_max_act(9, 6)", 9},        // the second argument is not examined
        {"alarm_max_act(5, 0, 4, 0)", 5},
        {"alarm_max_act(4, 0, 5, 0)", 5},
        {"alarm_max_act(260, 0)", 4},
        {"alarm_max_act(0, 0)", 0},
        {"alarm_max_act()", 0},
        {"abs(1, x = 5), x", 0},  // arguments beyond the ones used are not evaluated
    });
    // log works in single precision: its result equals logf of 10 widened to double, which differs
    // from the double-precision log.
    EXPECT_EQ(static_cast<double>(logf(10.0f)), value_of("log(10)"));
    EXPECT_NE(std::log(10.0), value_of("log(10)"));
    // 170! is the largest factorial a double holds, next to the infinite fac(171) row.
    EXPECT_TRUE(std::isfinite(value_of("fac(170)")));
}

TEST(ExprBuiltins, ClocksAndRandom) {
    // 100 draws must all fall within 0 to 1 inclusive.
    for (int i = 0; i < 100; i++) {
        double r = value_of("random()");
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 1);
    }
    // One second of slack, since the two clock reads may fall on either side of a tick.
    EXPECT_NEAR(static_cast<double>(static_cast<uint32_t>(time_stamp())), value_of("timestamp()"),
                1);
    EXPECT_EQ(time_zone_offset(), value_of("zone()"));
    // uptime() is read first, so the later millisecond reading divided by 1000 can only be equal
    // or larger.
    double up = value_of("uptime()");
    EXPECT_LE(up, static_cast<double>(time_uptime() / 1000));
    EXPECT_GE(value_of("hour()"), 0);
    EXPECT_LE(value_of("hour()"), 23);

    // 2023-11-12 12:34:56 UTC, a Sunday; local time is UTC plus the system's offset at that time
    // plus the stored zone delta.
    const time_t t = 1699792496;
    struct tm system_local;
    localtime_r(&t, &system_local);
    // Adds the system's UTC offset at t, plus the gap between the stored zone and the system zone.
    // gmtime_r then breaks the sum down without applying a second conversion.
    time_t local = t + system_local.tm_gmtoff + (time_zone_offset() - time_get_system_zone());
    struct tm want;
    gmtime_r(&local, &want);
    const std::string arg = "(" + std::to_string(t) + ")";
    EXPECT_EQ(want.tm_year + 1900, value_of("year" + arg));
    EXPECT_EQ(want.tm_mon + 1, value_of("month" + arg));
    EXPECT_EQ(want.tm_mday, value_of("mday" + arg));
    // wday counts Sunday as 7 where struct tm uses 0; year and month shift by 1900 and 1 as struct
    // tm requires.
    EXPECT_EQ(want.tm_wday == 0 ? 7 : want.tm_wday, value_of("wday" + arg));
    EXPECT_EQ(want.tm_yday, value_of("yday" + arg));
    EXPECT_EQ(want.tm_hour, value_of("hour" + arg));
    EXPECT_EQ(want.tm_min, value_of("minute" + arg));
    EXPECT_EQ(want.tm_sec, value_of("second" + arg));
}

TEST(ExprBuiltins, TableHoldsEveryName) {
    int n = 0;
    // The table ends at a null name. Every builtin has a function and needs neither a per-call
    // context nor a cleanup.
    for (const expr_func_entry *e = expr_func_list; e->name != nullptr; e++, n++) {
        EXPECT_NE(nullptr, e->func);
        EXPECT_EQ(nullptr, e->cleanup);
        EXPECT_EQ(0u, e->context_size);
    }
    EXPECT_EQ(62, n);
}

// A macro is defined with $(name, body) and called like a function. Its $1, $2 are cells shared by
// all calls, so after "sq(3) + sq(4)" the cell $1 holds 4, the last argument bound. A redefinition
// applies only to the calls after it: a keeps 1 from the first m, and the sum is 1 * 10 + 2 = 12.
TEST(ExprMacros, DefinitionsAndCalls) {
    expect_values({
        {"$(sq, $1 * $1), sq(3) + sq(4)", 25},
        {"$(add, $1 + $2), add(1, 2) * add(3, 4)", 21},
        {"$(f), f()", 0},
        {"$(m, y = $1, y * 2), m(5)", 10},
        {"$(sin, 42), sin(0)", 42},  // a macro hides the builtin
        {"$(m, 1), a = m(), $(m, 2), a * 10 + m()", 12},
        {"$(sq, $1 * $1)\nsq(sq(2))", 16},
    });
    Compiled c("$(sq, $1 * $1), sq(3) + sq(4)");
    ASSERT_NE(nullptr, c.root);
    EXPECT_EQ(25, c.eval());
    ASSERT_NE(nullptr, c.cell("$1"));
    EXPECT_EQ(4, c.cell("$1")->value);
}

TEST(ExprCells, NamesAreCellsThatTheCallerFillsAndReads) {
    // Brackets, # and @ are part of a name, and case tells names apart, so five cells result. With
    // a[1] = 1, Temp = 3, temp = 4 and the rest 0, the sum is 1 + 12 = 13; setting b#2 to 10 gives
    // 23 without recompiling.
    Compiled c("a[1] + b#2 + @c + Temp * temp");
    ASSERT_NE(nullptr, c.root);
    EXPECT_EQ(5, c.cell_count());
    const char *names[] = {"a[1]", "b#2", "@c", "Temp", "temp"};
    for (const char *n : names) ASSERT_NE(nullptr, c.cell(n)) << n;
    c.cell("a[1]")->value = 1;
    c.cell("Temp")->value = 3;
    c.cell("temp")->value = 4;
    EXPECT_EQ(13, c.eval());
    c.cell("b#2")->value = 10;  // changes between evaluations are seen
    EXPECT_EQ(23, c.eval());

    Compiled a("x = 5, x * 2");
    EXPECT_EQ(10, a.eval());
    // An assignment writes into the cell, so the caller reads 5 back after eval.
    EXPECT_EQ(5, a.cell("x")->value);
}

// Two trees compiled against one list share the cell x: a runs twice to make x 2, so b gives 20.
// Only the last destroy passes the list, so the cells are freed once, after both trees are gone.
TEST(ExprCells, TreesShareTheCallersList) {
    expr_var_cell *cells = nullptr;
    const std::string t1 = "x = x + 1", t2 = "x * 10";
    expr_node *a =
        expr_create(t1.data(), static_cast<int32_t>(t1.size()), &cells, nullptr, nullptr);
    expr_node *b =
        expr_create(t2.data(), static_cast<int32_t>(t2.size()), &cells, nullptr, nullptr);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    ASSERT_NE(nullptr, cells);
    EXPECT_EQ(nullptr, cells->next);  // one cell "x" for both
    expr_eval(a);
    expr_eval(a);
    EXPECT_EQ(20, expr_eval(b));
    expr_destroy(a, nullptr);
    expr_destroy(b, &cells);
}

// A compile that fails partway leaves the cells it made in the caller's list, and expr_destroy
// with a null tree still frees them.
TEST(ExprCells, CellsOfAFailedCompileStayInTheList) {
    expr_var_cell *cells = nullptr;
    const std::string text = "alpha + (";
    EXPECT_EQ(nullptr, expr_create(text.data(), static_cast<int32_t>(text.size()), &cells, nullptr,
                                   nullptr));
    ASSERT_NE(nullptr, cells);
    EXPECT_STREQ("alpha", cells->name);
    expr_destroy(nullptr, &cells);
}

TEST(ExprCells, NullTreeIsZero) {
    EXPECT_EQ(0, expr_eval(nullptr));
}

// Compiled without tables, each tag becomes a cell and PI is just another tag. Each row sets the
// cells of its tags to 1 and every other cell to 0, so the text acts as a tag filter.
TEST(ExprTagFilter, SelectsByTags) {
    Compiled f("pump && !(alarm || test) || PI", false);
    ASSERT_NE(nullptr, f.root);
    struct Row {
        std::vector<std::string> tags;
        bool selected;
    };
    const Row rows[] = {
        {{"pump"}, true},
        {{"pump", "alarm"}, false},
        {{"pump", "test"}, false},
        {{"valve"}, false},
        {{"PI"}, true},
        {{"alarm", "PI"}, true},
        {{}, false},
    };
    for (const auto &r : rows) {
        for (expr_var_cell *c = f.cells; c != nullptr; c = c->next) {
            c->value = 0;
            for (const auto &t : r.tags)
                if (t == c->name) c->value = 1;
        }
        EXPECT_EQ(r.selected, f.eval() != 0) << testing::PrintToString(r.tags);
    }
    // Without the function table, no call compiles.
    EXPECT_EQ(nullptr, Compiled("f(1)", false).root);
}

// Each text must fail to compile even with both tables: malformed numbers, operands side by side,
// assignment to a non-name or a constant, calls of things that are not functions, unbalanced
// brackets, broken or recursive macro definitions, a macro used before its definition, and stray
// control or high bytes.
TEST(ExprCompile, BadTextsFail) {
    const char *bad[] = {
        "1.2.3",      "4ever",    ".5",     "2(3)",        "~1",         "f(1\n, 2)",
        "0 && x = 1", "2 = x",    "PI = 1", "(",           ")",          "1)",
        "(1",         "sin(1",    "sin(",   "x(1)",        "PI(1)",      "nosuch(1)",
        "2x",         "2 3",      "a b",    "(1)(2)",      "1 +",        "-",
        "1 !! 2",     "1 ! 2",    "*1",     "1 + * 2",     "sin(,1)",    "sin(1,)",
        "sin(1)(2)",  "$()",      "$(1)",   "$(x = 1, 2)", "$(m, m(1))", "sq(3), $(sq, $1)",
        "a.b",        "1 ; 2",    "{1}",    "1 + ()",      "(1 +)",      "1 $ 2",
        "\x01",       "1 \x80 2", "x = ",   "(1, 2",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        Compiled c(text);
        EXPECT_EQ(nullptr, c.root);
    }
}

TEST(ExprCompile, HostileInputIsBoundedAndFailsCleanly) {
    struct Case {
        std::string text;
        bool compiles;
        double want;
    };
    // Nesting forms just below the depth limit must compile, one level past it must fail, and a
    // million nested tokens must fail without exhausting the stack.
    const int over = EXPR_MAX_DEPTH + 1, under = EXPR_MAX_DEPTH - 56;
    std::string many_names = "max(";
    for (int i = 0; i < 50000; i++) many_names += "n" + std::to_string(i) + ",";
    many_names += "1)";
    // A single name a million bytes long still compiles to a cell, and a hundred thousand ones
    // read as one number that overflows to infinity.
    const Case cases[] = {
        {repeat("(", under) + "1" + repeat(")", under), true, 1},
        {repeat("(", over) + "1" + repeat(")", over), false, 0},
        {repeat("(", 1000000), false, 0},
        {repeat("-", under) + "1", true, 1},
        {repeat("-", 1000000) + "1", false, 0},
        {"1" + repeat("+1", under - 1), true, under},
        {"1" + repeat("+1", 1000000), false, 0},
        {"1" + repeat("\n1", 1000000), false, 0},
        {repeat("abs(", under) + "1" + repeat(")", under), true, 1},
        {repeat("abs(", 100000) + "1", false, 0},
        {"max(" + repeat("1,", 100000) + "2)", true, 2},
        {many_names, true, 1},
        {repeat("x", 1000000), true, 0},
        {"#" + repeat("#", 1000000), true, 0},
        {"1 " + repeat("=", 1000000) + " 2", false, 0},
        {repeat("1", 100000), true, kInf},
        // Each macro calls the previous one four times: the copies would grow fourfold a level.
        {"$(a, x+x+x+x+x+x+x+x)\n$(b, a()+a()+a()+a())\n$(c, b()+b()+b()+b())\n"
         "$(d, c()+c()+c()+c())\n$(e, d()+d()+d()+d())\n$(f, e()+e()+e()+e())\n"
         "$(g, f()+f()+f()+f())\n$(h, g()+g()+g()+g())\n$(i, h()+h()+h()+h())\n"
         "$(j, i()+i()+i()+i())\n$(k, j()+j()+j()+j())\n$(l, k()+k()+k()+k())\nl()",
         false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Compiled e(c.text);
        EXPECT_EQ(c.compiles, e.root != nullptr);
        if (e.root != nullptr) {
            EXPECT_EQ(c.want, e.eval());
        }
    }
}

// expr_copy fills a node the caller provides, and expr_destroy_args frees only what that copy
// holds. The original then still evaluates to max(3, 2) * -3 + 1 = -8, so the copy's release left
// its nodes intact.
TEST(ExprCopy, CopyEvaluatesAlikeAndOwnsItsNodes) {
    Compiled c("x = 3, max(x, 2) * -x + (x > 1)");
    ASSERT_NE(nullptr, c.root);
    expr_node copy{};
    ASSERT_EQ(0, expr_copy(&copy, c.root));
    EXPECT_EQ(c.eval(), expr_eval(&copy));
    expr_destroy_args(&copy);
    EXPECT_EQ(-8, c.eval());
}

// A call with a per-call context: every call node gets its own zeroed block, and the cleanup runs
// once per node when the tree is freed.
int cleanups = 0;
// context is this node's zeroed block of context_size bytes, here one int, so each call node
// counts its own evaluations.
double count_calls(const expr_func_entry *, const expr_array *, void *context) {
    return ++*static_cast<int *>(context);
}
// Counts each per-node cleanup across the whole tree's release.
void count_cleanup(const expr_func_entry *, void *) {
    cleanups++;
}

// n() appears once directly, and once in the macro body, which each of the two m() calls copies:
// three call nodes, each with its own counter. The first eval gives 100 + 10 + 1 = 111, the second
// 222, and freeing runs the cleanup three times.
TEST(ExprCopy, CallContextsArePerNode) {
    const expr_func_entry table[] = {{"n", count_calls, count_cleanup, sizeof(int)},
                                     {nullptr, nullptr, nullptr, 0}};
    expr_var_cell *cells = nullptr;
    const std::string text = "$(m, n()), n() * 100 + m() * 10 + m()";
    expr_node *root =
        expr_create(text.data(), static_cast<int32_t>(text.size()), &cells, table, nullptr);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(111, expr_eval(root));
    EXPECT_EQ(222, expr_eval(root));
    cleanups = 0;
    expr_destroy(root, &cells);
    EXPECT_EQ(3, cleanups);
}

// Random arithmetic in the operators that mean the same in Python, compared with its results.
std::string random_expr(std::mt19937 &rng, int depth) {
    std::uniform_int_distribution<int> pick(0, 9);
    int k = pick(rng);
    // A leaf is made when depth runs out or k is 0 to 2; k equal to 0 adds a decimal part from 0
    // to 45 in steps of 5.
    if (depth == 0 || k < 3) {
        int n = std::uniform_int_distribution<int>(0, 40)(rng);
        return k == 0 ? std::to_string(n) + "." + std::to_string(pick(rng) * 5) : std::to_string(n);
    }
    switch (k) {
        case 3:
            return "-(" + random_expr(rng, depth - 1) + ")";
        case 4:
            return "(" + random_expr(rng, depth - 1) + ")**" + std::to_string(pick(rng) % 4);
        default: {
            // The bare "-" joins operands without blanks, so a negated right side yields texts
            // like "3--(2)" that test the scanner against Python's reading.
            static const char *ops[] = {" + ", " - ", " * ", " / ", "-"};
            return random_expr(rng, depth - 1) + ops[k - 5] + random_expr(rng, depth - 1);
        }
    }
}

TEST(ExprPython, RandomArithmeticAgreesWithPython) {
    test::TempDir dir;
    // A fixed seed keeps the texts the same from run to run.
    std::mt19937 rng(26);
    std::vector<std::string> texts;
    std::ofstream out(dir.file("exprs.txt"));
    for (int i = 0; i < 400; i++) {
        texts.push_back(random_expr(rng, 5));
        out << texts.back() << "\n";
    }
    out.close();
    // Python prints the repr of each float, which parses back exactly, or "skip" when evaluation
    // raises, as for division by zero.
    const std::string cmd =
        "/usr/bin/python3 -c '\n"
        "import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    try: print(repr(float(eval(line))))\n"
        "    except Exception: print(\"skip\")\n' " +
        dir.file("exprs.txt");
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char line[256];
    int compared = 0;
    for (const auto &text : texts) {
        // Python prints one line per text in order, so each line read answers the text at the same
        // position.
        ASSERT_NE(nullptr, fgets(line, sizeof line, p));
        if (strncmp(line, "skip", 4) == 0) continue;
        SCOPED_TRACE(text);
        double want = strtod(line, nullptr);
        double got = value_of(text);
        // Infinities and NaN are compared only by whether each side is NaN.
        if (std::isinf(want) || std::isnan(want))
            EXPECT_EQ(std::isnan(want), std::isnan(got));
        else
            EXPECT_DOUBLE_EQ(want, got);
        compared++;
    }
    EXPECT_EQ(0, pclose(p));
    // More than 300 of the 400 texts must have been compared, so a run where Python skips most
    // lines still fails.
    EXPECT_GT(compared, 300);
}

}  // namespace
