// Removal of trees by a thread of their own, in the staging areas.
#include "purge.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cpu.h"
#include "errors.h"
#include "file.h"
#include "init.h"
#include "str.h"
#include "time_.h"

uint32_t purge_retry_ms = 1000;
uint32_t purge_retry_max_ms = 3600000;

namespace {

// ---- Shared with the thread ----

// What the thread made of one tree: gone (error 0), or the first entry that would not go.
struct report {
    std::string root;
    int error = 0;
    std::string failed;
};

// The two queues and the stop, under one mutex: nothing else passes between the threads.
std::mutex mutex;
std::condition_variable wake;
std::deque<std::string> todo;
std::deque<report> done;
// Read by the thread between two calls of a removal, so that a stop waits for one call at most.
std::atomic<bool> stopping{false};

// ---- The thread's own ----

// ioprio_set's arguments (linux/ioprio.h): one thread, best-effort class (2) at its lowest
// level (7).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioLowestBestEffort = (2 << 13) | 7;

void keep(report *r, const std::string &entry, int err) {
    if (r->error != 0) return;
    r->error = err;
    r->failed = entry;
}

// Removes the tree depth first, without following links: what would not go is passed over (its
// folders then stay too) and the first failure kept. False when a stop cut it short. Raw system
// calls only: the library's file functions read hooks the loop may set.
bool remove_tree(const std::string &path, report *r) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) keep(r, path, errno);
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) keep(r, path, errno);
        return true;
    }
    // Read whole before any of them goes: a folder read while it shrinks may hide entries.
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    } else if (errno != ENOENT) {
        keep(r, path, errno);
    }
    for (const std::string &name : names) {
        if (stopping) return false;
        if (!remove_tree(path + "/" + name, r)) return false;
    }
    // Not empty: what would not go is kept already, or something came in meanwhile (a job of a
    // run cut short may still write in its folder), which the next round takes.
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) keep(r, path, errno);
    return true;
}

void *run(void *) {
    // The loop's turns come first, for the processor and for the disk: the thread takes the
    // lowest share of both that still gets it through (nice 19, the lowest best-effort class of
    // input and output; the idle class could starve it on a busy disk for ever). Linux gives a
    // thread its own values of both. What fails here leaves the thread as it was.
    const pid_t self = pid_t(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, id_t(self), 19);
    syscall(SYS_ioprio_set, kIoprioWhoProcess, self, kIoprioLowestBestEffort);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [] { return stopping || !todo.empty(); });
        if (stopping) return nullptr;
        report r;
        r.root = std::move(todo.front());
        todo.pop_front();
        lock.unlock();
        const bool whole = remove_tree(r.root, &r);
        lock.lock();
        if (!whole) return nullptr;
        done.push_back(std::move(r));
    }
}

// ---- The loop's own ----

// One tree to remove.
struct tree {
    std::string root;
    bool handed = false;    // in the thread's hands now
    uint64_t retry_at = 0;  // monotonic ms before which it waits
    uint32_t wait = 0;      // the last wait, 0 before the first failure
    uint32_t failures = 0;
};

std::vector<std::string> areas;
std::list<tree> trees;
pthread_t thread;
bool running = false;

bool inside_area(const std::string &path) {
    for (const std::string &a : areas)
        if (path.size() > a.size() && str_is_subpath(a.c_str(), path.c_str())) return true;
    return false;
}

// An area itself, or a folder that holds one, is never removed: that would take the area's
// content with it, whoever stages there.
bool holds_area(const std::string &path) {
    for (const std::string &a : areas)
        if (str_is_subpath(path.c_str(), a.c_str())) return true;
    return false;
}

void hand(tree &t) {
    t.handed = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        todo.push_back(t.root);
    }
    wake.notify_one();
}

void add(const std::string &root) {
    for (const tree &t : trees)
        if (t.root == root) return;
    trees.push_back({root});
    hand(trees.back());
}

// A round over the tree that left something: it waits, the longer the more often it failed.
void failed(tree &t, const report &r) {
    if (t.failures++ == 0) {
        obj_log(0, "error: %s not removed: %s: %s; tried again later", t.root.c_str(),
                r.failed.c_str(), strerror(r.error));
    }
    t.wait =
        t.wait == 0 ? purge_retry_ms : std::min<uint64_t>(uint64_t(t.wait) * 2, purge_retry_max_ms);
    t.retry_at = time_clock() + t.wait;
    t.handed = false;
}

// The thread does not take the loop's scheduling (cpu_thread_start); its nice is set by the
// thread itself.
int start_thread() {
    return cpu_thread_start(&thread, run, nullptr);
}

}  // namespace

int purge_init(const char *const *given) {
    purge_free();
    for (const char *const *a = given; a != nullptr && *a != nullptr; a++) {
        file_mkpath(*a, 0750);
        areas.emplace_back(*a);
    }
    if (const int rc = start_thread(); rc != 0) {
        obj_log(0, "error: no thread for removals: %s; they are done at once", strerror(rc));
        return rc;
    }
    running = true;
    // An exit with the thread waiting (the start's "ERROR bind port" exits at once) would wait
    // for ever in the destruction of the condition it waits on: the thread ends first.
    static const bool ended_at_exit = atexit(purge_free) == 0;
    (void)ended_at_exit;
    init_on_clean_remove = purge_path;
    // Nothing of this run is in the areas yet.
    for (const std::string &a : areas) {
        std::vector<std::string> left;
        if (DIR *d = opendir(a.c_str())) {
            while (const dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    left.push_back(a + "/" + e->d_name);
            }
            closedir(d);
        }
        for (const std::string &p : left) add(p);
    }
    return 0;
}

void purge_path(const char *path) {
    struct stat st {};
    if (path == nullptr || *path == '\0' || lstat(path, &st) != 0 || holds_area(path)) return;
    std::string at;
    if (inside_area(path)) {
        at = path;
    } else if (!areas.empty()) {
        std::vector<const char *> list;
        for (const std::string &a : areas) list.push_back(a.c_str());
        list.push_back(nullptr);
        if (char *moved = file_stage_into(path, list.data())) {
            at = moved;
            free(moved);
        }
    }
    if (at.empty() || !running) {
        file_remove(at.empty() ? path : at.c_str());
        return;
    }
    add(at);
}

int purge_routine() {
    std::deque<report> got;
    {
        std::lock_guard<std::mutex> lock(mutex);
        got.swap(done);
    }
    for (const report &r : got) {
        auto it = std::find_if(trees.begin(), trees.end(),
                               [&r](const tree &t) { return t.root == r.root; });
        if (it == trees.end()) continue;
        if (r.error == 0)
            trees.erase(it);
        else
            failed(*it, r);
    }
    const uint64_t now = time_clock();
    int busy = 0;
    for (tree &t : trees) {
        if (!t.handed && t.retry_at <= now) hand(t);
        if (t.handed) busy++;
    }
    return busy;
}

int purge_count() {
    return int(trees.size());
}

uint32_t purge_failures(const char *path, uint32_t *wait_ms) {
    if (wait_ms != nullptr) *wait_ms = 0;
    for (const tree &t : trees) {
        if (path == nullptr || t.root != path) continue;
        if (wait_ms != nullptr) *wait_ms = t.wait;
        return t.failures;
    }
    return 0;
}

void purge_free() {
    if (running) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            todo.clear();
        }
        wake.notify_all();
        pthread_join(thread, nullptr);
        running = false;
        init_on_clean_remove = nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
    todo.clear();
    done.clear();
    trees.clear();
    areas.clear();
}
