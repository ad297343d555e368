// The builtin functions and the constant table.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "expr_internal.h"
#include "time_.h"

namespace {

using fn = const expr_func_entry *;
using arr = const expr_array *;

// Every builtin below reads its first argument through this helper, so a call with no arguments
// sees 0.
double a0(arr a) {
    return expr_arg(a, 0);
}

// Each generated builtin applies the std function of the same name to the first argument only:
// extra arguments are never evaluated, and a missing one counts as 0, so sqrt() is 0.
#define EXPR_MATH1(name)                         \
    double expr_func_##name(fn, arr a, void *) { \
        return std::name(a0(a));                 \
    }
EXPR_MATH1(acos)
EXPR_MATH1(acosh)
EXPR_MATH1(asin)
EXPR_MATH1(asinh)
EXPR_MATH1(atan)
EXPR_MATH1(atanh)
EXPR_MATH1(cbrt)
EXPR_MATH1(ceil)
EXPR_MATH1(cos)
EXPR_MATH1(cosh)
EXPR_MATH1(exp)
EXPR_MATH1(floor)
EXPR_MATH1(log10)
EXPR_MATH1(round)
EXPR_MATH1(sin)
EXPR_MATH1(sinh)
EXPR_MATH1(sqrt)
EXPR_MATH1(tan)
EXPR_MATH1(tanh)
EXPR_MATH1(trunc)
#undef EXPR_MATH1

double expr_func_abs(fn, arr a, void *) {
    return std::fabs(a0(a));
}

double expr_func_atan2(fn, arr a, void *) {
    // The first argument is read into a local before the second is evaluated, which fixes the
    // order in which they run; that order matters when arguments assign cells, and it would be
    // unspecified inside a single call expression.
    double y = a0(a);
    return std::atan2(y, expr_arg(a, 1));
}

double expr_func_hypot(fn, arr a, void *) {
    double x = a0(a);
    return std::hypot(x, expr_arg(a, 1));
}

double expr_func_pow(fn, arr a, void *) {
    double x = a0(a);
    return std::pow(x, expr_arg(a, 1));
}

double expr_func_log(fn, arr a, void *) {
    return logf(static_cast<float>(a0(a)));
}

// round2(3.14159, 2): p is 100, round(314.159) is 314, and the result is 3.14. A negative count
// rounds left of the point: round2(1234, -2) gives p 0.01 and 12 * 100, so 1200.
double expr_func_round2(fn, arr a, void *) {
    double x = a0(a);
    double p = std::pow(10, expr_arg(a, 1));
    return std::round(x * p) / p;
}

double expr_func_sign(fn, arr a, void *) {
    double x = a0(a);
    // NaN fails both tests and yields 0.
    return x > 0 ? 1 : x < 0 ? -1 : 0;
}

double expr_func_bool(fn, arr a, void *) {
    // NaN compares unequal to 0 and so yields 1.
    return a0(a) == 0 ? 0 : 1;
}

double expr_func_fac(fn, arr a, void *) {
    // A negative or NaN x fails k <= x at once and gives 1; a fraction stops at its floor, so
    // fac(3.5) is 6.
    double x = a0(a), r = 1;
    // From 171 on the product is +infinity, so the loop need not go further.
    for (int k = 1; k <= 171 && k <= x; k++) r *= k;
    return r;
}

double expr_func_clz32(fn, arr a, void *) {
    double x = a0(a);
    // Negative inputs give 0 before conversion. The zero case is handled apart because
    // __builtin_clz has no defined result for 0; for example, 1 gives 31.
    if (x < 0) return 0;
    uint32_t v = expr_u32(x);
    return v == 0 ? 32 : __builtin_clz(v);
}

double expr_func_bit(fn, arr a, void *) {
    double x = a0(a);
    double n = expr_arg(a, 1);
    // Negative values test their two's complement; NaN has no bits; beyond 2^64 every bit is set.
    uint64_t v = 0;
    // NaN fails every comparison and leaves v at 0. Values below -2^63, -infinity among them, take
    // the last branch. For example, -1 becomes all ones, so bit(-1, 5) is 1.
    if (x >= 18446744073709551616.0)
        v = UINT64_MAX;
    else if (x >= 0)
        v = static_cast<uint64_t>(x);
    else if (x >= -9223372036854775808.0)
        v = static_cast<uint64_t>(static_cast<int64_t>(x));
    else if (x < 0)
        v = static_cast<uint64_t>(INT64_MIN);
    // The bit number is taken modulo 32 after expr_u32, so bit(x, 33) tests bit 1.
    auto mask = static_cast<int32_t>(1u << (expr_u32(n) & 31));
    return (v & static_cast<uint64_t>(static_cast<int64_t>(mask))) != 0 ? 1 : 0;
}

double expr_func_lo16(fn, arr a, void *) {
    return expr_u32(a0(a)) & 0xFF;
}
double expr_func_hi16(fn, arr a, void *) {
    return (expr_u32(a0(a)) >> 8) & 0xFF;
}
double expr_func_lo32(fn, arr a, void *) {
    return expr_u32(a0(a)) & 0xFFFF;
}
double expr_func_hi32(fn, arr a, void *) {
    return expr_u32(a0(a)) >> 16;
}

// The low bytes of the first n arguments, first argument lowest.
uint64_t bytes_of(arr a, int n) {
    // For example, float(0, 0, 128, 63) builds the bits 0x3F800000, which is 1.0 as an IEEE
    // single. An argument past the call's count adds a zero byte.
    uint64_t bits = 0;
    for (int i = 0; i < n; i++)
        bits |= static_cast<uint64_t>(expr_u32(expr_arg(a, i)) & 0xFF) << (8 * i);
    return bits;
}

double expr_func_float(fn, arr a, void *) {
    auto bits = static_cast<uint32_t>(bytes_of(a, 4));
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

double expr_func_double(fn, arr a, void *) {
    uint64_t bits = bytes_of(a, 8);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

double expr_func_iif(fn, arr a, void *) {
    // All three arguments are evaluated before the choice, so assignments in the branch that is
    // not taken still happen. A NaN condition is not 0 and selects x.
    double c = a0(a);
    double x = expr_arg(a, 1);
    double y = expr_arg(a, 2);
    return c == 0 ? y : x;
}

double expr_func_listf(fn, arr a, void *) {
    int32_t n = a->count;
    if (n < 3) return 0;
    double x = a0(a);
    // Arguments after the first form key and value pairs, and the last one is the default. Keys
    // are evaluated only until the first match. For example, list(2, 1, 10, 2, 20, 99) is 20, and
    // list(5, 1, 10, 99) is 99.
    for (int32_t i = 1; i + 1 < n; i += 2)
        if (expr_eval(&a->data[i]) == x) return expr_eval(&a->data[i + 1]);
    return expr_eval(&a->data[n - 1]);
}

double expr_func_min(fn, arr a, void *) {
    if (a->count == 0) return 0;
    double r = a0(a);
    for (int32_t i = 1; i < a->count; i++) {
        double v = expr_eval(&a->data[i]);
        // A NaN never compares less than anything, so a NaN later in the list is skipped, while a
        // NaN first argument stays the result. max below behaves the same way.
        if (v < r) r = v;
    }
    return r;
}

double expr_func_max(fn, arr a, void *) {
    if (a->count == 0) return 0;
    double r = a0(a);
    for (int32_t i = 1; i < a->count; i++) {
        double v = expr_eval(&a->data[i]);
        if (v > r) r = v;
    }
    return r;
}

double expr_func_status(fn, arr a, void *) {
    int32_t last = -1;
    // Every argument is evaluated. The result is the 1-based position of the last nonzero one, or
    // 0 when none is nonzero; status(1, 0, 5, 0) is 3.
    for (int32_t i = 0; i < a->count; i++)
        if (expr_eval(&a->data[i]) != 0) last = i;
    return last + 1;
}

double expr_func_random(fn, arr, void *) {
    return rand() / 2147483647.0;
}
double expr_func_timestamp(fn, arr, void *) {
    return static_cast<uint32_t>(time_stamp());
}
double expr_func_uptime(fn, arr, void *) {
    return static_cast<double>(time_uptime() / 1000);
}
double expr_func_zone(fn, arr, void *) {
    return time_zone_offset();
}

const struct tm *local(arr a) {
    // The first argument becomes a time_t through expr_u32, so negative and NaN values map as that
    // conversion does.
    return time_local(static_cast<time_t>(expr_u32(a0(a))));
}

double expr_func_year(fn, arr a, void *) {
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets here and in month.
    return local(a)->tm_year + 1900;
}
double expr_func_month(fn, arr a, void *) {
    return local(a)->tm_mon + 1;
}
double expr_func_mday(fn, arr a, void *) {
    return local(a)->tm_mday;
}
double expr_func_wday(fn, arr a, void *) {
    int d = local(a)->tm_wday;
    // struct tm numbers Sunday 0. Mapping it to 7 gives Monday 1 through Sunday 7.
    return d == 0 ? 7 : d;
}
double expr_func_yday(fn, arr a, void *) {
    return local(a)->tm_yday;
}
double expr_func_hour(fn, arr a, void *) {
    return local(a)->tm_hour;
}
double expr_func_minute(fn, arr a, void *) {
    return local(a)->tm_min;
}
double expr_func_second(fn, arr a, void *) {
    return local(a)->tm_sec;
}

// Alarm states: bits 0-1 class, bit 2 active, bit 3 unacknowledged.
double expr_func_alarm_class(fn, arr a, void *) {
    return expr_u32(a0(a)) & 3;
}
double expr_func_alarm_active(fn, arr a, void *) {
    return (expr_u32(a0(a)) >> 2) & 1;
}
double expr_func_alarm_unack(fn, arr a, void *) {
    return (expr_u32(a0(a)) >> 3) & 1;
}
double expr_func_alarm_actual(fn, arr a, void *) {
    // This is 1 when the active or the unacknowledged bit is set; alarm_urgent below needs both
    // bits.
    return (expr_u32(a0(a)) & 0xC) != 0 ? 1 : 0;
}
double expr_func_alarm_urgent(fn, arr a, void *) {
    return (expr_u32(a0(a)) & 0xC) == 0xC ? 1 : 0;
}

double expr_func_alarm_max_act(fn, arr a, void *) {
    uint32_t best = 0, best_rank = 0;
    // Only even-indexed arguments are examined, and odd ones are never evaluated. The rank weights
    // active above unacknowledged above class. For example, state 5 (active, class 1) ranks 9 and
    // beats state 10 (unacknowledged, class 2), which ranks 6. On a tie the first state is kept,
    // and if every rank is 0 the result is 0.
    for (int32_t i = 0; i < a->count; i += 2) {
        uint32_t s = expr_u32(expr_eval(&a->data[i]));
        uint32_t rank = 8 * ((s >> 2) & 1) + 4 * ((s >> 3) & 1) + (s & 3);
        if (rank > best_rank) best = s, best_rank = rank;
    }
    return best & 0xFF;
}

}  // namespace

// "if" and "iif" share one function, and "alarm_max_unack" reuses max. None of the entries needs a
// context or a cleanup.
const expr_func_entry expr_func_list[] = {
    {"abs", expr_func_abs, nullptr, 0},
    {"acos", expr_func_acos, nullptr, 0},
    {"acosh", expr_func_acosh, nullptr, 0},
    {"asin", expr_func_asin, nullptr, 0},
    {"asinh", expr_func_asinh, nullptr, 0},
    {"atan", expr_func_atan, nullptr, 0},
    {"atanh", expr_func_atanh, nullptr, 0},
    {"atan2", expr_func_atan2, nullptr, 0},
    {"bit", expr_func_bit, nullptr, 0},
    {"bool", expr_func_bool, nullptr, 0},
    {"cbrt", expr_func_cbrt, nullptr, 0},
    {"ceil", expr_func_ceil, nullptr, 0},
    {"clz32", expr_func_clz32, nullptr, 0},
    {"cos", expr_func_cos, nullptr, 0},
    {"cosh", expr_func_cosh, nullptr, 0},
    {"double", expr_func_double, nullptr, 0},
    {"exp", expr_func_exp, nullptr, 0},
    {"fac", expr_func_fac, nullptr, 0},
    {"float", expr_func_float, nullptr, 0},
    {"floor", expr_func_floor, nullptr, 0},
    {"hi16", expr_func_hi16, nullptr, 0},
    {"hi32", expr_func_hi32, nullptr, 0},
    {"hypot", expr_func_hypot, nullptr, 0},
    {"iif", expr_func_iif, nullptr, 0},
    {"if", expr_func_iif, nullptr, 0},
    {"list", expr_func_listf, nullptr, 0},
    {"lo16", expr_func_lo16, nullptr, 0},
    {"lo32", expr_func_lo32, nullptr, 0},
    {"log", expr_func_log, nullptr, 0},
    {"log10", expr_func_log10, nullptr, 0},
    {"max", expr_func_max, nullptr, 0},
    {"min", expr_func_min, nullptr, 0},
    {"pow", expr_func_pow, nullptr, 0},
    {"random", expr_func_random, nullptr, 0},
    {"round", expr_func_round, nullptr, 0},
    {"round2", expr_func_round2, nullptr, 0},
    {"sign", expr_func_sign, nullptr, 0},
    {"sin", expr_func_sin, nullptr, 0},
    {"sinh", expr_func_sinh, nullptr, 0},
    {"status", expr_func_status, nullptr, 0},
    {"sqrt", expr_func_sqrt, nullptr, 0},
    {"tan", expr_func_tan, nullptr, 0},
    {"tanh", expr_func_tanh, nullptr, 0},
    {"trunc", expr_func_trunc, nullptr, 0},
    {"timestamp", expr_func_timestamp, nullptr, 0},
    {"hour", expr_func_hour, nullptr, 0},
    {"minute", expr_func_minute, nullptr, 0},
    {"second", expr_func_second, nullptr, 0},
    {"year", expr_func_year, nullptr, 0},
    {"month", expr_func_month, nullptr, 0},
    {"mday", expr_func_mday, nullptr, 0},
    {"wday", expr_func_wday, nullptr, 0},
    {"yday", expr_func_yday, nullptr, 0},
    {"zone", expr_func_zone, nullptr, 0},
    {"uptime", expr_func_uptime, nullptr, 0},
    {"alarm_unack", expr_func_alarm_unack, nullptr, 0},
    {"alarm_active", expr_func_alarm_active, nullptr, 0},
    {"alarm_urgent", expr_func_alarm_urgent, nullptr, 0},
    {"alarm_actual", expr_func_alarm_actual, nullptr, 0},
    {"alarm_class", expr_func_alarm_class, nullptr, 0},
    {"alarm_max_act", expr_func_alarm_max_act, nullptr, 0},
    {"alarm_max_unack", expr_func_max, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};
// This keeps the table in step with the count stated in expr.h; adding a builtin means changing
// both.
static_assert(sizeof expr_func_list / sizeof expr_func_list[0] == 63, "62 builtins and the end");

// Lookups stop at the entry with a null name, so that entry must stay last.
const expr_const_entry expr_const_list[] = {
    {"PI", 3.141592653589793},
    {"E", 2.718281828459045},
    {nullptr, 0},
};
