// Shared by the benchmarks of the variable model: a scratch directory with the group schema and a
// data directory, the server's modules from the schema up to the variable model started on it in
// one process, and the helpers their set-ups and raw peers use.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "acs.h"
#include "bench_fail.h"
#include "file.h"
#include "group_schema.h"
#include "init.h"
#include "jrnl.h"
#include "ns_rpc.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "schema.h"
#include "user.h"
#include "var.h"

inline void bench_save(const std::string &file, const std::string &text) {
    if (file_save(file.c_str(), text.data(), int64_t(text.size())) != int64_t(text.size()))
        bench_fail(("cannot write " + file).c_str());
}

// Writes "<data>/vars/server.json" as the builder does from its rows, each a JSON array, joined
// by commas: nodes [name, path], vars [name, node index, core index].
inline void bench_save_vars(const std::string &data, const std::string &nodes,
                            const std::string &vars) {
    bench_save(data + "/vars/server.json",
               R"({"signature":"bench","keys":{"vars":["name","nodeid","varid"],)"
               R"("nodes":["name","path"]},"rows":{"vars":[)" +
                   vars + "],\"nodes\":[" + nodes + "]}}");
}

// A new scratch directory "<name>_XXXXXX", in memory (/dev/shm) where the machine has it.
inline std::string bench_scratch_dir(const std::string &name) {
    std::string dir = "/dev/shm/" + name + "_XXXXXX";
    if (mkdtemp(dir.data()) != nullptr) return dir;
    dir = "/tmp/" + name + "_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) bench_fail("mkdtemp");
    return dir;
}

// Reads whatever is waiting on the non-blocking fd and forgets it; the bytes read.
inline size_t bench_drain(int fd) {
    static char buf[1 << 16];
    size_t total = 0;
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) total += size_t(n);
    return total;
}

// The scratch directory root, made by the caller, with "schema.js" and "data": the caller lays
// out the data, then start() runs the modules, whose model loads "data/vars/server.json". The
// modules are stopped and the directory removed at the end.
struct BenchVarWorld {
    std::string root, data, schema;

    explicit BenchVarWorld(const std::string &dir)
        : root(dir), data(dir + "/data"), schema(dir + "/schema.js") {
        bench_save(schema, test::kGroupSchema);
    }
    BenchVarWorld(const BenchVarWorld &) = delete;
    BenchVarWorld &operator=(const BenchVarWorld &) = delete;

    void start() {
        schema_on_log = [](const char *, const char *) {};
        param_schema_file = schema.c_str();
        schema_out_dir = root.c_str();
        param_data_dir = data.c_str();
        param_log_var = 0;
        jstr_init(&temp_str, 1024);
        init_schema_js();
        init_schema_json();
        user_init_hooks();
        acs_init_hooks();
        prj_init_hooks();
        if (obj_init() != 0) bench_fail("obj_init");
        prj_init();
        user_init();
        ns_rpc_init();
        jrnl_init();
        var_init();
    }
    ~BenchVarWorld() {
        var_free();
        jrnl_free();
        ns_rpc_free();
        user_free();
        prj_free();
        obj_free();
        free_schema_js();
        free_schema_json();
        jstr_free(&temp_str);
        file_remove(root.c_str());
    }
};
