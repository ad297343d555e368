// How a growth of a record's memory is judged against the bounds (the record's own and that of
// all records), which records a sibling's link ends when it meets the bound of all, and the lines
// of the records the layer ends for memory or for inactivity and of the work refused for a bound.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "err.h"
#include "ns.h"
#include "ns_internal.h"

void (*ns_on_log_end)(const char *text) = nullptr;

namespace {

using ns_detail::has;
using ns_detail::kOverflowed;

// The lines written to ns_on_log_end in one second, at most; those past them are counted.
constexpr uint32_t kEndLinesPerSecond = 4;
constexpr int64_t kEndSecondMs = 1000;

struct EndLines {
    bool open = false;  // a second of lines began at since (ns_clock ms)
    int64_t since = 0;
    uint32_t shown = 0;
    uint32_t rest[3] = {};  // lines past those of that second, by ns_detail::end_cause
} ends;

void hand(void (*hook)(const char *), ns_connection *c, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void hand(void (*hook)(const char *), ns_connection *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ns_vlog(hook, c, fmt, ap);
    va_end(ap);
}

// The line that counts the lines of the second that is over and were not shown, then a new
// second.
void count_rest() {
    const uint32_t memory = ends.rest[ns_detail::end_memory];
    const uint32_t inactivity = ends.rest[ns_detail::end_inactivity];
    const uint32_t refused = ends.rest[ns_detail::end_refusal];
    if (memory + inactivity + refused != 0 && ns_on_log_end != nullptr)
        hand(ns_on_log_end, nullptr,
             "%u more lines in that second: %u links ended for memory, %u for inactivity, %u "
             "calls refused",
             memory + inactivity + refused, memory, inactivity, refused);
    ends = EndLines{};
}

// The peer's address of a record, as its lines name it.
void address_of(const ns_connection *c, char *out, size_t size) {
    out[0] = 0;
    if (c == nullptr || c->address == nullptr) return;
    switch (ns_kind_of(c)) {
        case NS_KIND_TCP: {
            const auto *a = static_cast<const ns_tcp_address *>(c->address);
            snprintf(out, size, "%s:%u", a->host != nullptr ? a->host : "", a->port);
            break;
        }
        case NS_KIND_UNIX: {
            const char *path = static_cast<const ns_unix_address *>(c->address)->path;
            snprintf(out, size, "%s", path != nullptr ? path : "");
            break;
        }
        default:
            break;
    }
}

// "[<what>: ]memory of <whose> <held> + <more> past <bound>: NS_ERROR_OVERFLOW".
void bound_line(ns_connection *c, ns_detail::end_cause cause, const char *what, const char *whose,
                uint64_t held, uint64_t more, uint64_t bound) {
    ns_detail::end_line(c, cause, "%s%smemory of %s %llu + %llu past %llu: %s",
                        what != nullptr ? what : "", what != nullptr ? ": " : "", whose,
                        static_cast<unsigned long long>(held),
                        static_cast<unsigned long long>(more),
                        static_cast<unsigned long long>(bound), errstr(NS_ERROR_OVERFLOW));
}

bool refuse(ns_connection *c, const char *whose, uint64_t held, uint64_t more, uint64_t bound) {
    bound_line(c, ns_detail::end_memory, nullptr, whose, held, more, bound);
    ns_error(c, NS_ERROR_OVERFLOW);
    c->flags2 |= kOverflowed;
    return true;
}

// The link of a sibling grows by more past the bound of all records: the other links (TCP and
// unix records) holding the most end, the largest first, until what stays fits with the growth.
// The memory of records already ended, and not yet released by the pass that closes them, is
// counted as gone.
void end_for_sibling(ns_connection *sibling, uint64_t more) {
    uint64_t leaving = 0;
    std::vector<ns_connection *> others;
    for (ns_connection *o = ns_connections; o != nullptr; o = o->next) {
        ns_detail::settle(o);
        if ((o->flags2 & kOverflowed) || (has(o, NS_F_CLOSED) && !has(o, NS_F_PINNED)))
            leaving += o->memory;
        else if (!(o->flags2 & NS_F_SIBLING) && o->memory != 0 && !has(o, NS_F_CLOSED) &&
                 (ns_kind_of(o) == NS_KIND_TCP || ns_kind_of(o) == NS_KIND_UNIX))
            others.push_back(o);
    }
    std::sort(others.begin(), others.end(),
              [](const ns_connection *a, const ns_connection *b) { return a->memory > b->memory; });
    const uint64_t held = ns_stat_memory;
    uint64_t staying = held - leaving;
    for (ns_connection *o : others) {
        if (staying + more <= ns_param_max_unsent_total) break;
        ns_detail::end_line(o, ns_detail::end_memory,
                            "memory of all records %llu + %llu past %llu for the sibling's link "
                            "[%09u], this one holding %llu: %s",
                            static_cast<unsigned long long>(held),
                            static_cast<unsigned long long>(more),
                            static_cast<unsigned long long>(ns_param_max_unsent_total), sibling->id,
                            static_cast<unsigned long long>(o->memory), errstr(NS_ERROR_OVERFLOW));
        ns_error(o, NS_ERROR_OVERFLOW);
        o->flags2 |= kOverflowed;
        staying -= o->memory;
    }
    ns_detail::give_back_retired(staying + more < ns_param_max_unsent_total
                                     ? ns_param_max_unsent_total - staying - more
                                     : 0);
}

// Whether a growth of more bytes passes the bound of all records. The pages of blocks the records
// gave up and the turns have not given back yet are still the process's: a growth that fits only
// without them has as many given back first, so that what the process holds keeps to the bound.
// That costs about what the growth itself does, a page for a page.
bool past_all(uint64_t more) {
    const uint64_t bound = ns_param_max_unsent_total;
    if (bound == 0) return false;
    if (ns_stat_memory + more > bound) return true;
    ns_detail::give_back_retired(bound - ns_stat_memory - more);
    return false;
}

// The bound a growth of more bytes of the record would pass, with what is held under it; null
// when it passes none. A sibling's link passes only its own. The record is settled first.
const char *bound_passed(ns_connection *c, uint64_t more, uint64_t *held, uint64_t *bound) {
    ns_detail::settle(c);
    if (more == 0) return nullptr;
    if (ns_param_max_unsent != 0 && c->memory + more > ns_param_max_unsent) {
        *held = c->memory;
        *bound = ns_param_max_unsent;
        return "the record";
    }
    if (!(c->flags2 & NS_F_SIBLING) && past_all(more)) {
        *held = ns_stat_memory;
        *bound = ns_param_max_unsent_total;
        return "all records";
    }
    return nullptr;
}

}  // namespace

namespace ns_detail {

bool refuse_memory(ns_connection *c, uint64_t more) {
    // Once a growth was refused, later ones would leave a gap in the stream: all wait for the
    // pass that closes the record.
    if (c->flags2 & kOverflowed) return true;
    uint64_t held = 0, bound = 0;
    if (const char *whose = bound_passed(c, more, &held, &bound); whose != nullptr)
        return refuse(c, whose, held, more, bound);
    // The process's own links (live values, the journal) are not to end because clients filled
    // the memory: those clients give way instead.
    if (more != 0 && (c->flags2 & NS_F_SIBLING) && past_all(more)) end_for_sibling(c, more);
    return false;
}

bool refuse_work(ns_connection *c, uint64_t more, const char *what) {
    // A record refused before is ending with its own line: what it would keep goes with it.
    if (c->flags2 & kOverflowed) return true;
    uint64_t held = 0, bound = 0;
    const char *whose = bound_passed(c, more, &held, &bound);
    if (whose == nullptr) return false;
    bound_line(c, end_refusal, what != nullptr ? what : "memory not kept", whose, held, more,
               bound);
    return true;
}

void end_line(ns_connection *c, end_cause cause, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vend_line(c, cause, fmt, ap);
    va_end(ap);
}

void vend_line(ns_connection *c, end_cause cause, const char *fmt, va_list ap) {
    if (ns_on_log == nullptr && ns_on_log_end == nullptr) return;
    char text[224];
    address_of(c, text, sizeof text);
    size_t n = strlen(text);
    if (n != 0 && n + 1 < sizeof text) text[n++] = ' ';
    vsnprintf(text + n, sizeof text - n, fmt, ap);
    // The trace has every line; the log of the ends a few a second.
    if (ns_on_log != nullptr) ns_log(c, "%s", text);
    if (ns_on_log_end == nullptr) return;
    const int64_t now = ns_clock();
    if (!ends.open || now - ends.since >= kEndSecondMs) {
        count_rest();
        ends.open = true;
        ends.since = now;
    }
    if (ends.shown < kEndLinesPerSecond) {
        ends.shown++;
        hand(ns_on_log_end, c, "%s", text);
    } else {
        ends.rest[cause]++;
    }
}

void end_lines_pass(int64_t now, bool last) {
    if (ends.open && (last || now - ends.since >= kEndSecondMs)) count_rest();
}

}  // namespace ns_detail

void ns_log_refusal(ns_connection *conn, const char *fmt, ...) {
    if (fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    ns_detail::vend_line(conn, ns_detail::end_refusal, fmt, ap);
    va_end(ap);
}
