// Gzip copies of static files, made beside the loop: a thread of the layer's own takes the files
// to copy from a queue and runs gzip for each, one at a time, while the loop goes on serving the
// file plain. The loop keeps, for every file it handed over, what the thread read (the version of
// the file the copy is of), and serves the copy only while the file is still that version.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "cpu.h"
#include "file.h"
#include "ns_http.h"
#include "ns_http_internal.h"
#include "proc.h"
#include "sha1.h"
#include "str.h"

namespace {

// ---- Shared with the thread ----

// One copy to make: the file, and the path its copy takes once gzip succeeded.
struct job {
    uint64_t id;
    std::string source;
    std::string gz;
};

// What came of a job: ok when the copy is in place; read is the version of the file gzip read
// (valid when read_ok).
struct report {
    uint64_t id;
    std::string source;
    bool ok = false;
    bool read_ok = false;
    ns_http_detail::file_version read{};
};

// The queues, the stop and the child under way, under one mutex: nothing else passes between the
// loop and the thread.
std::mutex mutex;
std::condition_variable wake;
std::deque<job> todo;
std::deque<report> done;
bool stopping = false;
pid_t child = 0;  // the gzip under way and not yet reaped; 0 none
// Jobs handed over and not yet reported; read by ns_http_gzip_making without the mutex.
std::atomic<uint32_t> making{0};

// ---- The thread's own ----

// Runs "gzip -c" on the file open at fd, its output going to tmp. Only raw system calls: the
// library's file functions read hooks the loop may set. The child holds nothing of the server but
// the file and its output, its signals are those of a program started afresh, and it ends with
// this thread (the thread ends before the server does, see gzip_free).
bool run_gzip(int fd, const std::string &tmp) {
    char *argv[] = {const_cast<char *>("gzip"), const_cast<char *>("-c"), nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int kept = proc_child_keep(parent, fd);
        if (dup2(kept, STDIN_FILENO) != STDIN_FILENO) _exit(127);
        close(kept);
        const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) != STDOUT_FILENO) _exit(127);
        close(out);
        execvp("gzip", argv);
        _exit(127);
    }
    if (pid < 0) return false;
    {
        // A stop that came before the child was known here could not end it: it ends now.
        std::lock_guard<std::mutex> lock(mutex);
        child = pid;
        if (stopping) kill(pid, SIGKILL);
    }
    // The child is waited for without being reaped first, so that its pid cannot be given to
    // another process while the stop may still send it a signal.
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        child = 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes the copy of one job: the file is opened here and gzip reads that descriptor, so that the
// version recorded is the one gzip was given. The copy is written beside its place and takes it
// only when gzip succeeded.
report make(const job &j) {
    report r{j.id, j.source};
    const int fd = open(j.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return r;
    struct stat st {};
    r.read_ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (r.read_ok) r.read = ns_http_detail::version_of(st);
    const std::string tmp = j.gz + "." + std::to_string(getpid()) + ".tmp";
    r.ok = r.read_ok && run_gzip(fd, tmp);
    close(fd);
    if (r.ok) r.ok = rename(tmp.c_str(), j.gz.c_str()) == 0;
    if (!r.ok) unlink(tmp.c_str());
    return r;
}

void *run(void *) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [] { return stopping || !todo.empty(); });
        if (stopping) return nullptr;
        job j = std::move(todo.front());
        todo.pop_front();
        lock.unlock();
        report r = make(j);
        lock.lock();
        done.push_back(std::move(r));
        making--;
    }
}

// ---- The loop's own ----

enum class state { under_way, made, failed };

// What the loop knows of a file's copy: the job under way, or what came of the last one with the
// version of the file it was made from; and the copy's path.
struct copy_record {
    state now = state::under_way;
    uint64_t job = 0;
    ns_http_detail::file_version source{};
    std::string gz;
};

ns_http_detail::path_map<copy_record> copies;

char *cache_dir = nullptr;
bool cache_dir_exists = false;
uint64_t last_job = 0;
pthread_t thread;
bool running = false;
pid_t owner = 0;  // a forked child has no thread: it leaves the queue alone

// The path of the gzip copy of path in the cache folder.
std::string gzip_path(const char *path) {
    char digest[41];
    sha1_str(digest, path, -1);
    std::string gz = std::string(cache_dir) + "/" + digest + ".gz";
    if (gz.size() > 4095) gz.resize(4095);
    return gz;
}

// Takes in what the thread reported since the last look; a report of a job that was followed by
// another is dropped.
void take_reports() {
    std::deque<report> got;
    {
        std::lock_guard<std::mutex> lock(mutex);
        got.swap(done);
    }
    for (const report &r : got) {
        auto it = copies.find(std::string_view(r.source));
        if (it == copies.end() || it->second.job != r.id) continue;
        copy_record &c = it->second;
        if (r.ok)
            ns_http_log(nullptr, "%s created for %s", c.gz.c_str(), r.source.c_str());
        else
            ns_http_log(nullptr, "gzip failed for %s", r.source.c_str());
        c.now = r.ok ? state::made : state::failed;
        c.source = r.read;
        // A file that could not even be opened is tried again at its next request.
        if (!r.read_ok) copies.erase(it);
    }
}

// Hands a copy of path to the thread, started at the first one. False when no thread can run.
bool hand(const char *path, copy_record *c) {
    if (!running) {
        if (cpu_thread_start(&thread, run, nullptr) != 0) return false;
        running = true;
        owner = getpid();
    }
    c->now = state::under_way;
    c->job = ++last_job;
    if (c->gz.empty()) c->gz = gzip_path(path);
    making++;
    {
        std::lock_guard<std::mutex> lock(mutex);
        todo.push_back({c->job, path, c->gz});
    }
    wake.notify_one();
    return true;
}

}  // namespace

namespace ns_http_detail {

void gzip_init() {
    if (!ns_http_param_gzip_cache_enabled) return;
    cache_dir = str_dup(ns_http_param_gzip_cache_dir != nullptr ? ns_http_param_gzip_cache_dir
                                                                : file_here("cache"));
    if (cache_dir == nullptr) return;
    // Every run starts with an empty cache: copies are made again on demand.
    if (file_direxists(cache_dir)) file_remove_dir(cache_dir);
    cache_dir_exists = file_direxists(cache_dir) != 0;
}

void gzip_free() {
    if (running && owner == getpid()) {
        {
            // A gzip under way is ended rather than waited for; its output never takes the
            // copy's place.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            if (child > 0) kill(child, SIGKILL);
        }
        wake.notify_one();
        pthread_join(thread, nullptr);
    }
    running = false;
    stopping = false;
    child = 0;
    todo.clear();
    done.clear();
    making = 0;
    copies.clear();
    free(cache_dir);
    cache_dir = nullptr;
    cache_dir_exists = false;
}

bool gzip_copy(const char *path, const struct stat &plain, const char **gz_path, struct stat *gz) {
    if (cache_dir == nullptr) return false;
    take_reports();
    auto it = copies.find(std::string_view(path));
    if (it != copies.end()) {
        const copy_record &c = it->second;
        if (c.now == state::under_way) return false;
        if (c.source == version_of(plain)) {
            if (c.now == state::failed) return false;
            // The copy is looked at as a static file is: its place and what stat said of it are
            // remembered until the cache folder or the copy changes.
            const size_t dir = strlen(cache_dir);
            if (c.gz.size() > dir + 1 && look_up_file(cache_dir, c.gz.c_str() + dir + 1, gz)) {
                *gz_path = c.gz.c_str();
                return true;
            }
        }
    }
    if (!cache_dir_exists) cache_dir_exists = file_mkpath(cache_dir, 0750) == 0;
    if (!cache_dir_exists) return false;
    if (it == copies.end()) it = copies.emplace(path, copy_record{}).first;
    ns_http_log(nullptr, "create gzip temp file for %s ...", path);
    if (!hand(path, &it->second)) copies.erase(it);
    return false;
}

}  // namespace ns_http_detail

uint32_t ns_http_gzip_making() {
    return making.load();
}
