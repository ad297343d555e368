// err: the process-wide registry of error-code names and the texts of every code.
// Codes share one space with errno: 1-1999 are system errors, 2000-9999 the system's own codes
// (each module registers the names of its block when it starts), and the JSON-RPC codes
// -32700..-32600 and -1 have fixed texts. The registry only points at names; the registering
// module owns them. The error index file is written by errlist (errlist.h).
#pragma once

#include <cstddef>
#include <cstdint>

// First code the table holds; the slot of code c is errcodes[c - ERR_OFFSET].
constexpr int ERR_OFFSET = 2000;
// Number of slots: codes 2000 to 9999.
constexpr int ERR_COUNT = 8000;
// End of the listed codes: errexst and the error index file know only codes below it.
constexpr int ERR_LIST_END = 8000;

// Name of each own code, or null when the code has none. Filled at start-up on the main thread
// and only read afterwards.
extern const char *errcodes[ERR_COUNT];
// Lowest and highest code registered so far; errmin > errmax while nothing is registered
// (they start at 10000 and 0). errclear leaves them as they are.
extern uint16_t errmin;
extern uint16_t errmax;
// Shared result text of errstr and errs, valid until the next call of either.
extern char errbuffer[256];

// One name of a module's code block, as the module's registration function lists them.
struct err_name {
    int code;
    const char *name;  // constant text owned by the module
};

// Registers a module's block of names: for each entry, in the given order, the slot must be
// empty or already hold an equal text (so a module that starts twice, or two modules that agree
// on a name, pass); the name is stored and errmin/errmax widened. A slot that holds another
// name, a null name or a code outside 2000..9999, is a bug in the registering module: the process
// prints the code, both names, the module header (such as "backend/_libs/ns_rpc") and the
// registration function (such as "ns_rpc_init_errors") to standard error and aborts, in every
// build.
void err_register(const err_name *names, size_t count, const char *header, const char *func);

// Stores one name without the conflict check, overwriting the slot, and widens errmin/errmax.
// Codes below 2000 and from 10000 on are ignored.
void errset(int code, const char *name);

// Empties every slot; errmin and errmax keep their values.
void errclear();

// The text of any code; the caller never frees it:
//   0                      null
//   10000 and above        "UNREGISTERED ERROR %u" in errbuffer
//   1..1999                strerror, or "ERROR_UNREGISTERED" when the system gives none
//   -32700, -32600..-32603 the JSON-RPC texts ("Parse error", "Invalid Request", ...)
//   -1                     "ERROR"
//   other negatives        "ERROR_UNREGISTERED"
//   2000..9999             the registered name, or "ERROR_UNREGISTERED" for an empty slot
const char *errstr(int code);

// The registered name of an own code from 2000 to 7999; null for every other code (8000 to
// 9999 included) and for an empty slot.
const char *errexst(int code);

// A code's text combined with a caller's detail text. For a code that errexst does not know:
// the detail when there is one, else errstr. For a registered own code: the name when the
// detail is null or equal to the name, else "name (detail)" in errbuffer (cut to 255 bytes).
const char *errs(int code, const char *text);

// "ok" for code 0, otherwise errs(code, text).
const char *errok(int code, const char *text);

// Prints "message: text\n" to standard error (the message formatted from fmt and cut to 999
// characters, text = errstr(code)), or "text\n" with a null fmt, and ends the process with exit
// status 1. A code without text (0) prints "(null)" in its place.
[[noreturn]] void errexit(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
