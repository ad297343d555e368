/*
 * Keeps the table of names for own codes and turns any code into text. Modules fill the table
 * through err_register, which aborts on a conflicting name, or errset, which overwrites without
 * checking. errstr, errexst, errs and errok only read the table. errstr and errs write composed
 * texts into the shared errbuffer, so a result from either stays valid only until the next call of
 * either. Every store also moves errmin and errmax, so a reader can walk just the span that holds
 * names.
 */
#include "err.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *errcodes[ERR_COUNT];
uint16_t errmin = 10000;
uint16_t errmax = 0;
char errbuffer[256];

static_assert(ERR_OFFSET + ERR_COUNT == 10000, "errmin starts one past the last code");

namespace {

constexpr char kUnregistered[] = "ERROR_UNREGISTERED";

// The only gate on indexing: every write to errcodes passes it first, so code - ERR_OFFSET stays
// within 0..7999.
bool own_code(int code) {
    return code >= ERR_OFFSET && code < ERR_OFFSET + ERR_COUNT;
}

// Performs no range or conflict check; callers must have passed own_code. Storing 2500 and then
// 2100 leaves errmin 2100 and errmax 2500.
void store(int code, const char *name) {
    errcodes[code - ERR_OFFSET] = name;
    if (code < errmin) errmin = static_cast<uint16_t>(code);
    if (code > errmax) errmax = static_cast<uint16_t>(code);
}

// Not an assert: a conflict must stop a release build too, or two modules would silently
// report each other's failures under the wrong name.
[[noreturn]] void refuse(const err_name &e, const char *header, const char *func) {
    const char *name = e.name ? e.name : "(null)";
    header = header ? header : "?";
    func = func ? func : "?";
    if (!own_code(e.code)) {
        fprintf(stderr, "%s: %s: error code %d (\"%s\") lies outside %d..%d\n", header, func,
                e.code, name, ERR_OFFSET, ERR_OFFSET + ERR_COUNT - 1);
    } else {
        const char *held = errcodes[e.code - ERR_OFFSET];
        fprintf(stderr,
                "%s: %s: error code %d is registered as \"%s\", expected \"%s\" "
                "(failed: errcodes[%d] == NULL || strcmp(errcodes[%d], \"%s\") == 0)\n",
                header, func, e.code, held ? held : "(null)", name, e.code - ERR_OFFSET,
                e.code - ERR_OFFSET, name);
    }
    fflush(stderr);
    abort();
}

}  // namespace

void err_register(const err_name *names, size_t count, const char *header, const char *func) {
    for (size_t i = 0; i < count; i++) {
        const err_name &e = names[i];
        // Tested before the slot is read, so an out-of-range code never indexes errcodes.
        if (!own_code(e.code) || !e.name) refuse(e, header, func);
        const char *held = errcodes[e.code - ERR_OFFSET];
        // Compares text, not pointers, so an equal name held in a different string still passes.
        if (held && strcmp(held, e.name) != 0) refuse(e, header, func);
        store(e.code, e.name);
    }
}

void errset(int code, const char *name) {
    if (own_code(code)) store(code, name);
}

void errclear() {
    memset(errcodes, 0, sizeof errcodes);
}

const char *errstr(int code) {
    if (code == 0) return nullptr;
    // The order of the tests matters: the range tests and the switch come first, so the final
    // lookup only ever indexes 2000..9999.
    if (code >= ERR_OFFSET + ERR_COUNT) {
        snprintf(errbuffer, sizeof errbuffer, "UNREGISTERED ERROR %u", static_cast<unsigned>(code));
        return errbuffer;
    }
    if (code > 0 && code < ERR_OFFSET) {
        const char *s = strerror(code);
        return s && *s ? s : kUnregistered;
    }
    switch (code) {
        case -32700:
            return "Parse error";
        case -32600:
            return "Invalid Request";
        case -32601:
            return "Method not found";
        case -32602:
            return "Invalid params";
        case -32603:
            return "Internal error";
        case -1:
            return "ERROR";
    }
    if (code < 0) return kUnregistered;
    const char *name = errcodes[code - ERR_OFFSET];
    return name ? name : kUnregistered;
}

const char *errexst(int code) {
    if (code < ERR_OFFSET || code >= ERR_LIST_END) return nullptr;
    return errcodes[code - ERR_OFFSET];
}

const char *errs(int code, const char *text) {
    const char *name = errstr(code);
    // Codes 8000..9999 take this branch even when they have a name, so they never get the "name
    // (detail)" form.
    if (!errexst(code)) return text ? text : name;
    if (!text || strcmp(text, name) == 0) return name;
    // The detail may itself be errbuffer (an earlier errstr or errs result), so compose aside.
    char composed[sizeof errbuffer];
    snprintf(composed, sizeof composed, "%s (%s)", name, text);
    memcpy(errbuffer, composed, sizeof errbuffer);
    return errbuffer;
}

const char *errok(int code, const char *text) {
    return code == 0 ? "ok" : errs(code, text);
}

void errexit(int code, const char *fmt, ...) {
    const char *text = errstr(code);
    if (!text) text = "(null)";
    // The message is cut to 999 characters by vsnprintf before the code's text is appended.
    if (fmt) {
        char msg[1000];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
        fprintf(stderr, "%s: %s\n", msg, text);
    } else {
        fprintf(stderr, "%s\n", text);
    }
    exit(1);
}
