// What the schema module's own files share; no other module includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The embedded interpreter as the schema needs it: four operations and nothing else. It runs in
// a child process that ends after one evaluation, so its heap goes with the process.
struct js_vm {
    void *ctx;   // the interpreter
    void *heap;  // the allocator's account of the heap limit
};
// A new interpreter whose heap may hold heap_limit bytes; false when it cannot start.
bool js_create(js_vm *vm, uint64_t heap_limit);
// Runs a text; 0, or -1 with the interpreter's error text.
int js_run(js_vm *vm, const char *text, std::string *error);
// Puts a global on the interpreter's stack; 0, or -1 when it is not defined.
int js_get_global(js_vm *vm, const char *name, std::string *error);
// Prints the value on top of the stack as JSON into buf of size bytes when it fits, NUL
// included; gives the text's length either way, 0 when the value has no JSON form.
size_t js_json(js_vm *vm, char *buf, size_t size);

// Runs a script in a child process and reads its global `schema` as JSON: 0 with the text, or
// -1 with the error text (also after timeout_ms, when the child is killed).
int js_evaluate(const char *script, int64_t timeout_ms, uint64_t heap_limit, std::string *json,
                std::string *error);

// One log line through schema_on_log.
void schema_log(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
