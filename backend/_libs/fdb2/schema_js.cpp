// The embedded interpreter, reached through five operations only (create, run a text, read a
// global, print a value as JSON, destroy), and the evaluation of the schema script with them in a
// child process. duktape has no execution time-out of its own, and a script may loop forever or
// crash the interpreter: in a child the loop stays free, the time-out is a kill, and nothing the
// script does can reach the server's memory.
#include <duktape.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proc.h"
#include "schema_internal.h"

namespace {

// The heap limit: every block carries its size in front, so that the total can be kept.
struct Heap {
    uint64_t used;
    uint64_t limit;
};
constexpr size_t kHead = 16;

void *heap_alloc(void *udata, duk_size_t size) {
    auto *h = static_cast<Heap *>(udata);
    if (h->used + size > h->limit) return nullptr;
    auto *p = static_cast<unsigned char *>(malloc(size + kHead));
    if (p == nullptr) return nullptr;
    memcpy(p, &size, sizeof size);
    h->used += size;
    return p + kHead;
}

void heap_free(void *udata, void *ptr) {
    if (ptr == nullptr) return;
    auto *h = static_cast<Heap *>(udata);
    unsigned char *p = static_cast<unsigned char *>(ptr) - kHead;
    duk_size_t size;
    memcpy(&size, p, sizeof size);
    h->used -= size;
    free(p);
}

void *heap_realloc(void *udata, void *ptr, duk_size_t size) {
    if (ptr == nullptr) return heap_alloc(udata, size);
    if (size == 0) {
        heap_free(udata, ptr);
        return nullptr;
    }
    auto *h = static_cast<Heap *>(udata);
    unsigned char *p = static_cast<unsigned char *>(ptr) - kHead;
    duk_size_t old;
    memcpy(&old, p, sizeof old);
    if (size > old && h->used + (size - old) > h->limit) return nullptr;
    auto *q = static_cast<unsigned char *>(realloc(p, size + kHead));
    if (q == nullptr) return nullptr;
    memcpy(q, &size, sizeof size);
    h->used = h->used - old + size;
    return q + kHead;
}

int g_out = -1;  // the child's end of the pipe, for the fatal handler

void write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        p += k;
        n -= size_t(k);
    }
}

// An error inside the interpreter that it cannot throw ends the child with its message.
void on_fatal(void *, const char *msg) {
    write_all(g_out, "E", 1);
    if (msg) write_all(g_out, msg, strlen(msg));
    _exit(1);
}

struct JsonArgs {
    char *buf;
    size_t size;
    size_t len;
};

// Encodes the value on top of the stack inside a protected call, since encoding throws for
// cyclic values.
duk_ret_t encode(duk_context *ctx, void *udata) {
    auto *a = static_cast<JsonArgs *>(udata);
    if (duk_is_undefined(ctx, -1) || duk_is_function(ctx, -1)) return DUK_RET_TYPE_ERROR;
    duk_json_encode(ctx, -1);
    duk_size_t len = 0;
    const char *text = duk_get_lstring(ctx, -1, &len);
    if (text == nullptr) return DUK_RET_TYPE_ERROR;
    a->len = len;
    if (len < a->size) memcpy(a->buf, text, len + 1);
    return 0;
}

std::string error_text(js_vm *vm) {
    const char *s = duk_safe_to_string(static_cast<duk_context *>(vm->ctx), -1);
    return s ? s : "unknown error";
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The child's work: evaluate, then send "J" and the JSON text or "E" and the error text.
[[noreturn]] void child(const char *script, uint64_t heap_limit, int out) {
    g_out = out;
    js_vm vm{};
    std::string error;
    if (!js_create(&vm, heap_limit)) {
        error = "the interpreter cannot start";
    } else if (js_run(&vm, script, &error) == 0 && js_get_global(&vm, "schema", &error) == 0) {
        const size_t need = js_json(&vm, nullptr, 0);
        if (need == 0) {
            error = "schema has no JSON form";
        } else {
            // Sized to the text, so that no schema is ever cut.
            std::string json(need, '\0');
            js_json(&vm, json.data(), need + 1);
            write_all(out, "J", 1);
            write_all(out, json.data(), json.size());
            _exit(0);
        }
    }
    write_all(out, "E", 1);
    write_all(out, error.data(), error.size());
    _exit(1);
}

}  // namespace

bool js_create(js_vm *vm, uint64_t heap_limit) {
    auto *heap = new Heap{0, heap_limit};
    vm->heap = heap;
    vm->ctx = duk_create_heap(heap_alloc, heap_realloc, heap_free, heap, on_fatal);
    if (vm->ctx == nullptr) delete heap;
    return vm->ctx != nullptr;
}

int js_run(js_vm *vm, const char *text, std::string *error) {
    auto *ctx = static_cast<duk_context *>(vm->ctx);
    if (duk_peval_string(ctx, text) != 0) {
        *error = error_text(vm);
        duk_pop(ctx);
        return -1;
    }
    duk_pop(ctx);
    return 0;
}

int js_get_global(js_vm *vm, const char *name, std::string *error) {
    auto *ctx = static_cast<duk_context *>(vm->ctx);
    if (duk_get_global_string(ctx, name)) return 0;
    duk_pop(ctx);
    *error = std::string(name) + " is not defined";
    return -1;
}

size_t js_json(js_vm *vm, char *buf, size_t size) {
    auto *ctx = static_cast<duk_context *>(vm->ctx);
    duk_dup_top(ctx);
    JsonArgs a{buf, size, 0};
    const bool ok = duk_safe_call(ctx, encode, &a, 1, 1) == DUK_EXEC_SUCCESS;
    duk_pop(ctx);
    return ok ? a.len : 0;
}

int js_evaluate(const char *script, int64_t timeout_ms, uint64_t heap_limit, std::string *json,
                std::string *error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    // The child is a copy of the server without an exec, with every descriptor the server had:
    // it keeps only its end of the pipe (a lock or a socket it held would outlive a killed
    // server), and a server killed meanwhile takes it along instead of leaving it to loop.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) child(script, heap_limit, proc_child_keep(parent, fds[1]));
    close(fds[1]);
    std::string got;
    bool timed_out = false;
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int n = poll(&p, 1, int(std::min<int64_t>(left, 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[65536];
        const ssize_t k = read(fds[0], buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got.append(buf, size_t(k));
    }
    close(fds[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        *error = "stopped after " + std::to_string(timeout_ms) + " ms";
        return -1;
    }
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (clean && !got.empty() && got[0] == 'J') {
        *json = got.substr(1);
        return 0;
    }
    if (!got.empty() && got[0] == 'E') {
        *error = got.substr(1);
    } else {
        *error = "the interpreter ended with status " + std::to_string(status);
    }
    return -1;
}
