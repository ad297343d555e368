// The project editor's methods at the size of a large project, called as a browser calls them:
// one request at a time over a BNRY link on a unix socket, through the method registry, by an
// editor whose group may view and edit the project. The project holds 100,000 objects: 100 area
// folders, each with 899 node folders (an "@prop.json" with an alias) and 100 screens (file
// objects of about 200 bytes). Time per call, answer received.
//   BM_FdbBundle  "fdb_bundle" of the project with "ext":"screen": the walk over every object
//                 and the 10,000 screens' contents (about 2 MB answered).
//   BM_FdbSearch  "fdb_search" of two words that few names hold: the walk over every object with
//                 its access decision and name match (the worst case; a search that hits 1,000
//                 objects stops there).
//   BM_FdbSave    "fdb_save" of one node with ten JSON documents, each written to disk whole
//                 through the object layer: a temporary file synced, renamed, its folder synced
//                 (20 syncs a call).
//   BM_FdbLongArray/<case>  a read whose array parameter holds as many names as it may (1,000,
//                 api_list.h), none of them a document or an extension the objects have: the
//                 time is the array's reading and, for the filters, its use over the 999 objects
//                 of one area. Longer lists are refused (api_list_bench).
//                 0 "fdb_list" of a node with "docs", 1 "fdb_load" of a node with "docs",
//                 2 "fdb_bundle" of an area with "ext", 3 "fdb_paths" of an area with "ext" and
//                 "type".
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "acs.h"
#include "api.h"
#include "api_list.h"
#include "api_table.h"
#include "bench_fail.h"
#include "bench_session.h"
#include "bnry_raw.h"
#include "errors.h"
#include "file.h"
#include "init.h"
#include "loopback.h"
#include "ns.h"
#include "ns_rpc.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "schema.h"
#include "user.h"

namespace {

constexpr int kAreas = 100;
constexpr int kNodesPerArea = 899;
constexpr int kScreensPerArea = 100;  // with the areas: 100,000 objects in the project

void put(const std::string &path, const std::string &text) {
    if (file_write(path.c_str(), text.data(), int64_t(text.size())) < 0)
        bench_fail("could not write a test file");
}

void made(const std::string &path) {
    if (mkdir(path.c_str(), 0750) != 0) bench_fail("mkdir");
}

// The installation is made, started and logged in once for the whole run, and removed at exit.
struct Installation {
    std::string root, data, script, sock;
    int fd = -1;
    FrameCounter answers;

    Installation() {
        // TMPDIR on a memory file system (/dev/shm) takes the disk's syncs out of the save.
        const char *tmp = getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/fdb_api_bench_XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) bench_fail("mkdtemp");
        root = dir;
        data = root + "/data";
        put(root + "/schema.js",
            "var schema = {types: {default: {icon: 'f'},"
            "projects: {typedef: {name: 'projects', container: 'folder'}},"
            "project: {typedef: {container: 'folder', parents: ['projects']}},"
            "group: {typedef: {ext: 'group', container: 'folder'}},"
            "node: {typedef: {ext: 'node', container: 'folder'}, interface: 'node'},"
            "screen: {typedef: {ext: 'screen', container: 'file'}, interface: 'screen'},"
            "user: {typedef: {ext: 'user', container: 'folder'}, fill: ['sessions']},"
            "session: {typedef: {ext: 'session', container: 'file'}}}};");
        made(data);
        made(data + "/users");
        made(data + "/projects");
        const std::string project = data + "/projects/big";
        made(project);
        put(project + "/@prop.json", R"({"id":1})");
        put(project + "/@access.json",
            R"({"view":{"groups":["ops.group"]},"edit":{"groups":["ops.group"]}})");
        file_mkpath((project + "/groups/ops.group").c_str(), 0750);
        put(project + "/groups/ops.group/@prop.json", R"({"users":["ed"]})");
        const std::string svg =
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">"
            "<rect x=\"10\" y=\"10\" width=\"80\" height=\"80\" fill=\"#4a8\"/>"
            "<text x=\"50\" y=\"55\">pump</text></svg>";
        made(project + "/nodes");
        for (int a = 0; a < kAreas; a++) {
            const std::string area = project + "/nodes/area" + std::to_string(a);
            made(area);
            for (int n = 0; n < kNodesPerArea; n++) {
                const std::string node = area + "/n" + std::to_string(n) + ".node";
                made(node);
                put(node + "/@prop.json",
                    "{\"alias\":\"pump " + std::to_string(a) + "-" + std::to_string(n) +
                        "\",\"id\":" + std::to_string(a * 1000 + n + 1) + "}");
            }
            for (int s = 0; s < kScreensPerArea; s++)
                put(area + "/s" + std::to_string(s) + ".screen", svg);
        }

        schema_on_log = [](const char *, const char *) {};
        script = root + "/schema.js";
        param_schema_file = script.c_str();
        schema_out_dir = root.c_str();
        param_data_dir = data.c_str();
        param_default_admin_password = "first-admin-1";
        jstr_init(&temp_str, 1024);
        errors_init();
        init_schema_js();
        init_schema_json();
        text_map_init(&holds, 0);
        user_init_hooks();
        acs_init_hooks();
        prj_init_hooks();
        if (obj_init() != 0) bench_fail("the object store did not start");
        user_init();
        prj_init();
        ns_rpc_init();
        api_init();
        if (user_create("ed") != 0 || user_change_password("ed", nullptr, "ed-pass-1", 0) != 0)
            bench_fail("the editor could not be made");

        sock = bench_socket_path("fdb_api_bench");
        fd = bench_session_client(sock, "ed", "ed-pass-1");
    }
    ~Installation() {
        close(fd);
        ns_rpc_free();
        prj_free();
        user_free();
        obj_free();
        free_schema_js();
        free_schema_json();
        jstr_free(&temp_str);
        unlink(sock.c_str());
        file_remove(root.c_str());
    }

    // One call: the request written, the loop turned until its answer has arrived whole.
    void call(const std::string &frame) { bench_exchange(fd, frame, &answers, 1); }
};

Installation &installation() {
    static Installation i;
    return i;
}

std::string request(const char *method, const std::string &params) {
    std::string frame;
    bench_bnry_frame(&frame, std::string("{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"") +
                                 method + "\",\"params\":" + params + "}");
    return frame;
}

void run(benchmark::State &state, const std::string &frame) {
    Installation &in = installation();
    in.call(frame);  // the first call reads every record and document into the caches
    if (in.answers.last.find("\"result\":") == std::string::npos) {
        errno = 0;
        bench_fail(("the call was refused: " + in.answers.last.substr(0, 200)).c_str());
    }
    for (auto _ : state) in.call(frame);
    state.counters["answer_bytes"] = double(in.answers.last.size());
}

void BM_FdbBundle(benchmark::State &state) {
    run(state, request("fdb_bundle", R"({"path":"/projects/big","ext":"screen"})"));
}
BENCHMARK(BM_FdbBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FdbSearch(benchmark::State &state) {
    run(state, request("fdb_search", R"({"path":"/projects/big","search":"pump 42-77"})"));
}
BENCHMARK(BM_FdbSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FdbSave(benchmark::State &state) {
    std::string params = R"({"path":"/projects/big/nodes/area7/n7.node")";
    for (int d = 0; d < 10; d++)
        params += ",\"@doc" + std::to_string(d) +
                  ".json\":{\"format\":\"json\",\"data\":{\"rows\":[1,2,3],\"title\":\"doc " +
                  std::to_string(d) + "\"}}";
    params += "}";
    run(state, request("fdb_save", params));
}
BENCHMARK(BM_FdbSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kLongArray = API_LIST_MAX;

// A JSON array of kLongArray names that no object has.
std::string long_array(const char *prefix) {
    std::string out = "[";
    for (int i = 0; i < kLongArray; i++)
        out += std::string(i > 0 ? ",\"" : "\"") + prefix + std::to_string(i) + "\"";
    return out + "]";
}

void BM_FdbLongArray(benchmark::State &state) {
    const std::string node = R"("path":"/projects/big/nodes/area7/n7.node")";
    const std::string area = R"("path":"/projects/big/nodes/area7")";
    std::string frame;
    switch (state.range(0)) {
        case 0:
            frame = request("fdb_list", "{" + node + ",\"docs\":" + long_array("@d") + "}");
            break;
        case 1:
            frame = request("fdb_load", "{" + node + ",\"docs\":" + long_array("@d") + "}");
            break;
        case 2:
            frame = request("fdb_bundle", "{" + area + ",\"ext\":" + long_array("e") + "}");
            break;
        default:
            frame = request("fdb_paths", "{" + area + ",\"ext\":" + long_array("e") +
                                             ",\"type\":" + long_array("t") + "}");
            break;
    }
    run(state, frame);
}
BENCHMARK(BM_FdbLongArray)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
