// Shared by the benchmarks that run a server beside its anchor on cores of their own: pinning,
// the clock, a process's CPU time and memory read from /proc, and node's "ws" server started as
// a child that tells its port on its first line.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// The comparison server in node and the folder of its "ws" package; the build sets both.
#ifndef NODE_SCRIPT
#define NODE_SCRIPT "bench/ws_rpc_node.js"
#endif
#ifndef NODE_MODULES
#define NODE_MODULES "node_modules"
#endif

inline void bench_pin(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);
}

inline double bench_now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The "<key>: <n> kB" line of a process's /proc/<pid>/status (pid 0: this one) in bytes; 0 when
// it is missing.
inline int64_t bench_status_bytes(pid_t pid, const char *key) {
    const std::string path =
        "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status";
    const std::string format = std::string(key) + ": %ld kB";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    int64_t kb = 0;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, format.c_str(), &kb) == 1) break;
    fclose(f);
    return kb * 1024;
}

// Resident bytes of a process (0: this one).
inline int64_t bench_rss_bytes(pid_t pid) {
    return bench_status_bytes(pid, "VmRSS");
}

// The peak resident bytes of this process since its start or the last bench_reset_peak_rss.
inline int64_t bench_peak_rss_bytes() {
    return bench_status_bytes(0, "VmHWM");
}

// Starts the peak of bench_peak_rss_bytes again from the resident bytes now.
inline void bench_reset_peak_rss() {
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
}

// CPU time in ns of every thread of a process (the scheduler's figures, finer than ticks).
inline int64_t bench_process_cpu_ns(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    int64_t sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (f == nullptr) continue;
        long long ns = 0;
        if (fscanf(f, "%lld", &ns) == 1) sum += ns;
        fclose(f);
    }
    closedir(d);
    return sum;
}

// CPU time in ns of the children a process has reaped (the kernel adds a child's time to its
// parent's when the parent waits for it), from its "stat": cutime and cstime, in clock ticks.
inline int64_t bench_children_cpu_ns(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char line[1024];
    const size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    // The name in parentheses may hold spaces: the fields are counted from its end.
    const char *after = strrchr(line, ')');
    long long user = 0, sys = 0;
    if (after == nullptr ||
        sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %lld %lld", &user,
               &sys) != 2)
        return 0;
    return (user + sys) * (1000000000 / sysconf(_SC_CLK_TCK));
}

// The machine's load average over the last minute, for the report of a run.
inline double bench_load1() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// A server in a child process.
struct BenchChild {
    pid_t pid = -1;
    uint16_t port = 0;
};

inline void bench_stop_child(BenchChild *n) {
    if (n->pid <= 0) return;
    kill(n->pid, SIGTERM);
    waitpid(n->pid, nullptr, 0);
    n->pid = -1;
}

// Reads the port line a child writes on fd once it listens; a child that gives none is stopped.
inline bool bench_take_port(BenchChild *n, int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    close(fd);
    n->port = uint16_t(atoi(line.c_str()));
    if (n->port != 0) return true;
    bench_stop_child(n);
    return false;
}

// In a child just forked: it ends with the benchmark, even one that fails half-way.
inline void bench_end_with_parent() {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// node running script with NODE_PATH modules, pinned to core, with arg as its one argument when
// it is not NULL; false when it gave no port.
inline bool bench_start_node(BenchChild *n, int core, const char *script, const char *modules,
                             const char *arg = nullptr) {
    int out[2];
    if (pipe(out) != 0) return false;
    n->pid = fork();
    if (n->pid < 0) return false;
    if (n->pid == 0) {
        bench_end_with_parent();
        bench_pin(core);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("NODE_PATH", modules, 1);
        execlp("node", "node", script, arg, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    return bench_take_port(n, out[0]);
}
