// Static files over HTTP against nginx: wrk drives 50 kept-alive connections at one file (1 KiB,
// or a 38 KB page), against nginx with one worker serving the same file with the same wrk
// settings, in alternating rounds. Reports both rates, the CPU time a request costs each server,
// and the ratios; the aim is a CPU time a request no larger than nginx's.
//   BM_StaticFileAgainstNginx  this layer alone (memory cache on, loop in this thread), each
//            connection sending one request at a time or 16 pipelined.
//   BM_ServerStaticFileAgainstNginx  the built executable on a copy of the demo installation
//            with its shipped settings (the flood guard off, which would block wrk's rate), one
//            request at a time: a 1 KiB file and the demo's page (38 KB), both in the index
//            folder and asked for by name, so that each is found there after the root, as the
//            front end's files are; nginx serves that folder.
// Needs wrk and nginx (scripts/install-deps); a missing one skips the case.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_aim.h"
#include "bench_fail.h"
#include "bench_listen.h"
#include "bench_proc.h"
#include "installation.h"
#include "loopback.h"
#include "ns_http.h"

extern char **environ;

namespace {

constexpr int kConnections = 50;
constexpr const char *kThreads = "2";
constexpr const char *kDuration = "4s";
constexpr int kRounds = 2;
double wrk_seconds() {
    return strtod(kDuration, nullptr);
}

struct Site {
    std::string dir;
    Site() {
        char tmpl[] = "/tmp/ns-http-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) bench_fail("mkdtemp");
        dir = tmpl;
        mkdir((dir + "/html").c_str(), 0755);
        mkdir((dir + "/logs").c_str(), 0755);
        for (const auto &[name, size] :
             {std::pair<const char *, size_t>{"file.txt", 1024}, {"page.html", 38000}}) {
            std::string bytes(size, 'x');
            for (size_t i = 0; i < bytes.size(); i += 64) bytes[i] = '\n';
            write_file(dir + "/html/" + name, bytes);
        }
        // wrk sends what request() returns as one write: 16 requests, pipelined.
        write_file(dir + "/pipeline.lua",
                   "init = function(args)\n"
                   "  local r = {}\n"
                   "  for i = 1, 16 do r[i] = wrk.format(nil) end\n"
                   "  req = table.concat(r)\n"
                   "end\n"
                   "request = function() return req end\n");
    }
    ~Site() {
        const std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    static void write_file(const std::string &path, const std::string &bytes) {
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr) bench_fail(path.c_str());
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
};

pid_t spawn(std::vector<std::string> args, int out_fd) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

bool have(const char *program) {
    const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Set when a child ends, so that the serving loop does not ask waitpid on every turn.
volatile sig_atomic_t child_ended = 0;
void on_child(int) {
    child_ended = 1;
}

// What wrk asks for: the file's path, and whether each connection pipelines 16 requests.
struct Load {
    const char *path;
    bool pipelined;
};

// Starts wrk against port; step() runs until wrk ends. Requests per second.
template <typename Step>
double run_wrk(const Site &site, const Load &load, uint16_t port, Step step) {
    child_ended = 0;
    signal(SIGCHLD, on_child);
    char out_name[] = "/tmp/ns-http-bench-wrk-XXXXXX";
    const int out = mkstemp(out_name);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + load.path;
    std::vector<std::string> args = {"wrk", "-t",     kThreads, "-c", std::to_string(kConnections),
                                     "-d",  kDuration};
    if (load.pipelined) args.insert(args.end(), {"-s", site.dir + "/pipeline.lua"});
    args.push_back(url);
    const pid_t pid = spawn(args, out);
    int status = 0;
    while (pid > 0) {
        step();
        if (child_ended && waitpid(pid, &status, WNOHANG) != 0) break;
    }
    signal(SIGCHLD, SIG_DFL);
    std::string text;
    char buf[4096];
    ssize_t n;
    lseek(out, 0, SEEK_SET);
    while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(out);
    unlink(out_name);
    const size_t p = text.find("Requests/sec:");
    if (p == std::string::npos || text.find("Non-2xx") != std::string::npos) {
        fprintf(stderr, "wrk failed:\n%s\n", text.c_str());
        return 0;
    }
    return strtod(text.c_str() + p + 13, nullptr);
}

// CPU seconds (user and system) of this process or of its waited-for children.
double cpu_seconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double rps = 0;
    double cpu_us = 0;  // server CPU per request
};

bool port_open(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

Result ours(const Site &site, const Load &load) {
    const std::string root = site.dir + "/html", cache = site.dir + "/cache";
    ns_http_param_root_dir = root.c_str();
    ns_http_param_gzip_cache_dir = cache.c_str();
    ns_http_param_memcache = 1 << 20;
    ns_http_init();
    ns_http_listen(
        0, 0,
        [](ns_http_conn *, int ev, void *data, void *) {
            if (ev == NS_HTTP_EV_REQUEST)
                ns_http_respond(static_cast<http_request *>(data), nullptr);
            return 0;
        },
        nullptr);
    const uint16_t port = bench_listen_port();
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    Result res;
    res.rps = run_wrk(site, load, port, [] { ns_poll(); });
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    if (res.rps > 0) res.cpu_us = cpu * 1e6 / (res.rps * wrk_seconds());
    ns_http_free();
    ns_http_param_root_dir = "html";
    ns_http_param_gzip_cache_dir = nullptr;
    ns_http_param_memcache = 0;
    return res;
}

// nginx with one worker serving the folder root, its own prefix (the site's folder) and no
// access log; the file is kept open and stat-ed by its file cache, as this layer's memory cache
// keeps it. nginx must be told its port before it binds: it gets one that was free a moment ago
// and starts again on another when that one was taken meanwhile. It writes its pid file only once
// it holds its port, so an answer on the port before that may come from another program.
Result theirs(const Site &site, const std::string &root, const Load &load) {
    const std::string d = site.dir;
    const std::string conf = d + "/nginx.conf", pid_file = d + "/nginx.pid";
    for (int attempt = 0; attempt < 5; attempt++) {
        const uint16_t port = test::free_port();
        Site::write_file(conf, std::string(getuid() == 0 ? "user root;\n" : "") +
                                   "worker_processes 1;\ndaemon off;\npid " + pid_file + ";\n" +
                                   "error_log " + d + "/logs/error.log;\n" +
                                   "events { worker_connections 1024; }\n"
                                   "http {\n access_log off;\n sendfile on;\n tcp_nopush on;\n"
                                   " keepalive_requests 1000000;\n"
                                   " open_file_cache max=100;\n"
                                   " client_body_temp_path " +
                                   d + "/cb;\n proxy_temp_path " + d + "/pt;\n fastcgi_temp_path " +
                                   d + "/ft;\n uwsgi_temp_path " + d + "/ut;\n scgi_temp_path " +
                                   d +
                                   "/st;\n"
                                   " server { listen 127.0.0.1:" +
                                   std::to_string(port) + ";\n  root " + root + ";\n }\n}\n");
        unlink(pid_file.c_str());
        const pid_t pid = spawn({"nginx", "-p", d, "-c", conf}, -1);
        if (pid <= 0) bench_fail("nginx did not start");
        int status;
        bool up = false, ended = false;
        for (int i = 0; i < 500 && !up && !ended; i++) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            up = !ended && access(pid_file.c_str(), F_OK) == 0 && port_open(port);
            if (!up) usleep(10000);
        }
        if (!up) {
            if (!ended) {
                kill(pid, SIGQUIT);
                waitpid(pid, &status, 0);
            }
            continue;
        }
        Result res;
        res.rps = run_wrk(site, load, port, [] { usleep(20000); });
        // The children's CPU grows by wrk's when wrk is waited for, and by nginx's (its worker
        // included) when nginx is.
        const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
        kill(pid, SIGQUIT);
        waitpid(pid, &status, 0);
        const double cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
        if (res.rps > 0) res.cpu_us = cpu * 1e6 / (res.rps * wrk_seconds());
        return res;
    }
    errno = 0;
    bench_fail("nginx did not come up on any of five ports");
}

// Prints a row's figures, ours beside nginx's, and the CPU a request over nginx's beside its aim.
void report(benchmark::State &state, const std::string &row, const Result &a, const Result &b) {
    state.counters["ours_rps"] = a.rps;
    state.counters["nginx_rps"] = b.rps;
    state.counters["ratio"] = b.rps > 0 ? a.rps / b.rps : 0;
    state.counters["ours_cpu_us"] = a.cpu_us;
    state.counters["nginx_cpu_us"] = b.cpu_us;
    printf(
        "%s: ours %.0f req/s (%.1f us CPU a request), nginx with 1 worker %.0f req/s "
        "(%.1f us): ratio %.2f (CPU %.2f), load %.1f\n",
        row.c_str(), a.rps, a.cpu_us, b.rps, b.cpu_us, b.rps > 0 ? a.rps / b.rps : 0.0,
        a.cpu_us > 0 ? b.cpu_us / a.cpu_us : 0.0, bench_load1());
    bench_aim((row + ", CPU a request over nginx's").c_str(),
              b.cpu_us > 0 ? a.cpu_us / b.cpu_us : 0.0, "x", 1.0);
}

// Arguments: 0 the 1 KiB file, 1 the 38 KB page; then 0 one request at a time, 1 16 pipelined.
void BM_StaticFileAgainstNginx(benchmark::State &state) {
    if (!have("wrk") || !have("nginx")) {
        state.SkipWithError("wrk or nginx is not installed (scripts/install-deps)");
        return;
    }
    const bool page = state.range(0) != 0, pipelined = state.range(1) != 0;
    const Load load{page ? "/page.html" : "/file.txt", pipelined};
    const std::string row = std::string("static ") + (page ? "38 KB page" : "1 KiB file") +
                            (pipelined ? ", 16 pipelined" : ", keep-alive");
    Site site;
    Result a, b;
    for (auto _ : state) {
        // Alternating rounds, the best of each side: a shared machine slows either side at
        // times, and the best round is the one least disturbed.
        for (int round = 0; round < kRounds; round++) {
            const Result x = ours(site, load), y = theirs(site, site.dir + "/html", load);
            if (x.rps > a.rps) a = x;
            if (y.rps > b.rps) b = y;
        }
    }
    report(state, row, a, b);
}
BENCHMARK(BM_StaticFileAgainstNginx)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The executable's server process, started as a supervisor starts it, under wrk for one round.
Result ours_executable(const Site &site, const test::Installation &inst, const Load &load) {
    const pid_t pid = inst.server()->pid();
    const int64_t cpu0 = bench_process_cpu_ns(pid);
    Result res;
    res.rps = run_wrk(site, load, inst.port(), [] { usleep(20000); });
    const double cpu = double(bench_process_cpu_ns(pid) - cpu0) / 1e9;
    if (res.rps > 0) res.cpu_us = cpu * 1e6 / (res.rps * wrk_seconds());
    return res;
}

// Argument: 0 the 1 KiB file, 1 the demo's page.
void BM_ServerStaticFileAgainstNginx(benchmark::State &state) {
    if (!have("wrk") || !have("nginx")) {
        state.SkipWithError("wrk or nginx is not installed (scripts/install-deps)");
        return;
    }
    const bool page = state.range(0) != 0;
    const Load load{page ? "/index.html" : "/file.txt", false};
    const std::string row = std::string("the server executable, static ") +
                            (page ? "demo's 38 KB page" : "1 KiB file") + ", keep-alive";
    Site site;
    Result a, b;
    for (auto _ : state) {
        test::Installation inst(SERVER_EXE, DEMO_DIR, BENCH_WORK_DIR);
        inst.services({});
        inst.settings(test::demo_settings(DEMO_DIR, {"port_"}) + "ddos_enabled=0\n");
        std::string small(1024, 'x');
        for (size_t i = 0; i < small.size(); i += 64) small[i] = '\n';
        inst.write("html/index/file.txt", small);
        if (!inst.start()) {
            state.SkipWithError("the installation did not start");
            return;
        }
        for (int round = 0; round < kRounds; round++) {
            const Result x = ours_executable(site, inst, load),
                         y = theirs(site, inst.path("html/index"), load);
            if (x.rps > a.rps) a = x;
            if (y.rps > b.rps) b = y;
        }
        if (inst.stop() != 0) {
            state.SkipWithError("the server did not stop cleanly");
            return;
        }
    }
    report(state, row, a, b);
}
BENCHMARK(BM_ServerStaticFileAgainstNginx)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
