// Writes behind: the documents whose disk part a thread of the store does, and the folder syncs
// handed with them. The thread meets the caller only through the queue below; it never touches
// the objects or the cache, and every other change of its paths waits for it (fdb_settle).
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cpu.h"
#include "fdb.h"
#include "fdb_internal.h"
#include "file.h"

using namespace fdb_detail;

namespace {

// One write of a document (name set) or sync of a folder (name empty).
struct job {
    std::string file;  // absolute path of the document's file, or of the folder
    std::string path;  // the object path, for the caller's failure report
    std::string name;  // the document's name; empty for a folder sync
    std::string content;
    bool synced = true;
};

struct failure {
    job what;
    int err = 0;
};

}  // namespace

struct fdb_behind {
    std::mutex mutex;
    std::condition_variable wake;  // the thread: work or the stop
    std::condition_variable done;  // fdb_settle: a job is through
    // Waiting jobs in order; a document's waiting write is found by its file to take a later one.
    std::list<job> todo;
    std::unordered_map<std::string, std::list<job>::iterator> waiting_writes;
    bool busy = false;
    std::string busy_file;  // the file or folder of the job the thread does now
    std::deque<failure> failures;
    bool stopping = false;
    // Jobs waiting or under way; read without the mutex by the caller's quick test.
    std::atomic<uint64_t> pending{0};
    pthread_t thread{};
    pid_t owner = 0;  // a forked child has no thread: it leaves the queue alone
};

namespace {

// The disk part of one job; 0 or an errno. A link where the document goes takes no write out
// of the data directory: the document takes the link's place, as the caller's own write does.
int run(const job &j) {
    if (j.name.empty()) return file_sync_dir(j.file.c_str());
    struct stat st;
    if (lstat(j.file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(j.file.c_str()) != 0)
        return errno;
    const auto len = int64_t(j.content.size());
    return j.synced ? file_replace(j.file.c_str(), j.content.data(), len)
                    : file_replace_unsynced(j.file.c_str(), j.content.data(), len);
}

void *thread_main(void *arg) {
    auto *b = static_cast<fdb_behind *>(arg);
    std::unique_lock<std::mutex> lock(b->mutex);
    for (;;) {
        b->wake.wait(lock, [b] { return b->stopping || !b->todo.empty(); });
        if (b->todo.empty()) return nullptr;
        job j = std::move(b->todo.front());
        b->todo.pop_front();
        if (!j.name.empty()) b->waiting_writes.erase(j.file);
        b->busy = true;
        b->busy_file = j.file;
        lock.unlock();
        const int err = run(j);
        lock.lock();
        b->busy = false;
        if (err != 0) b->failures.push_back({std::move(j), err});
        b->pending--;
        b->done.notify_all();
    }
}

// The store's queue with its thread running, started at the first hand-over; null when no thread
// can start (errno in *err).
fdb_behind *queue_of(fdb_store *db, int *err) {
    if (db->behind != nullptr) return db->behind;
    auto *b = new fdb_behind;
    b->owner = getpid();
    if (const int rc = cpu_thread_start(&b->thread, thread_main, b); rc != 0) {
        delete b;
        *err = rc;
        return nullptr;
    }
    db->behind = b;
    return b;
}

bool touches(const fdb_behind *b, const std::string &top) {
    if (b->busy && is_at_or_below(top, b->busy_file.c_str())) return true;
    for (const job &j : b->todo)
        if (is_at_or_below(top, j.file.c_str())) return true;
    return false;
}

// True when this process owns the thread and something is handed to it.
bool active(const fdb_store *db) {
    const fdb_behind *b = db->behind;
    return b != nullptr && b->pending.load() != 0 && b->owner == getpid();
}

}  // namespace

namespace fdb_detail {

int behind_write(fdb_store *db, const fdb_obj *obj, const char *name, const std::string &file,
                 const char *content, int64_t len, bool synced) {
    int err = 0;
    fdb_behind *b = queue_of(db, &err);
    if (b == nullptr) return err;
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        if (auto it = b->waiting_writes.find(file); it != b->waiting_writes.end()) {
            // Each write is of the whole document: the later one is all that needs to reach the
            // disk, in the earlier one's place. Synced when either asked for it.
            it->second->content.assign(content, size_t(len));
            it->second->synced = it->second->synced || synced;
            return 0;
        }
        b->todo.push_back({file, obj->path, name, std::string(content, size_t(len)), synced});
        b->waiting_writes.emplace(file, std::prev(b->todo.end()));
        b->pending++;
    }
    b->wake.notify_one();
    return 0;
}

void settle_file(fdb_store *db, const std::string &file) {
    if (!active(db)) return;
    fdb_behind *b = db->behind;
    std::unique_lock<std::mutex> lock(b->mutex);
    b->done.wait(lock, [&] { return !touches(b, file); });
}

bool behind_take(fdb_store *db, const std::string &top, std::string *content, bool *synced) {
    if (!active(db)) return false;
    fdb_behind *b = db->behind;
    bool took = false;
    std::unique_lock<std::mutex> lock(b->mutex);
    for (auto it = b->todo.begin(); it != b->todo.end();) {
        if (!is_at_or_below(top, it->file.c_str())) {
            ++it;
            continue;
        }
        if (!it->name.empty()) {
            b->waiting_writes.erase(it->file);
            if (it->file == top && content != nullptr) {
                *content = std::move(it->content);
                *synced = it->synced;
                took = true;
            }
        }
        it = b->todo.erase(it);
        b->pending--;
    }
    // The one under way cannot be taken back: it lands first.
    b->done.wait(lock, [&] { return !touches(b, top); });
    return took;
}

void behind_stop(fdb_store *db) {
    fdb_behind *b = db->behind;
    if (b == nullptr) return;
    db->behind = nullptr;
    // A forked child holds a copy of the queue but no thread: nothing to wait for or join.
    if (b->owner != getpid()) return;
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        b->stopping = true;
    }
    b->wake.notify_one();
    // The thread drains the queue before it ends: nothing handed over is lost with the stop.
    pthread_join(b->thread, nullptr);
    delete b;
}

}  // namespace fdb_detail

int fdb_behind_sync_folder(fdb_store *db, const char *path) {
    if (db == nullptr || path == nullptr) return FDB_ERROR_OBJ_PATH;
    if (strcmp(path, "/") != 0 && fdb_check_obj_path(db, path) != 0) return FDB_ERROR_OBJ_PATH;
    const std::string dir = abs_path(db, path);
    int err = 0;
    fdb_behind *b = queue_of(db, &err);
    if (b == nullptr) {
        const int rc = file_sync_dir(dir.c_str());
        return rc != 0 ? rc : err;
    }
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        // A sync of the same folder waiting at the end already covers every write before it.
        if (!b->todo.empty() && b->todo.back().name.empty() && b->todo.back().file == dir) return 0;
        b->todo.push_back({dir, path, std::string(), std::string(), true});
        b->pending++;
    }
    b->wake.notify_one();
    return 0;
}

void fdb_settle(fdb_store *db, const char *path) {
    if (db == nullptr || path == nullptr || !active(db)) return;
    settle_file(db, abs_path(db, path));
}

int fdb_behind_failed(fdb_store *db, fdb_behind_failure_fn fn, void *arg) {
    fdb_behind *b = db != nullptr ? db->behind : nullptr;
    if (b == nullptr || b->owner != getpid()) return 0;
    std::deque<failure> taken;
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        taken.swap(b->failures);
    }
    for (const failure &f : taken)
        if (fn != nullptr)
            fn(arg, f.what.path.c_str(), f.what.name.empty() ? nullptr : f.what.name.c_str(),
               f.err);
    return int(taken.size());
}
