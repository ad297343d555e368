// Removal of folders in slices.
#include "purge.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "errors.h"
#include "file.h"
#include "str.h"
#include "time_.h"

uint32_t purge_slice_entries = 256;
uint32_t purge_slice_ms = 20;
uint32_t purge_retry_ms = 1000;
uint32_t purge_retry_max_ms = 3600000;

namespace {

// One folder to remove.
struct tree {
    std::string root;
    // The folders being emptied, the deepest last: the back one is worked on first.
    std::vector<std::string> stack;
    // Entries that would not go in this round, passed over until the next one; the first
    // failure's entry and errno.
    std::set<std::string> stuck;
    std::string failed;
    int error = 0;
    uint64_t retry_at = 0;  // monotonic ms before which the folder waits; 0: not waiting
    uint32_t wait = 0;      // the last wait, 0 before the first
    bool logged = false;
};

std::deque<tree> trees;

void keep_failure(tree &t, const std::string &entry, int err) {
    t.stuck.insert(entry);
    if (t.error == 0) {
        t.failed = entry;
        t.error = err;
    }
}

// The end of a round over a folder that could not be removed whole: it waits, the longer the
// more often it failed, and starts again from its top when tried again.
void park(tree &t) {
    if (!t.logged) {
        obj_log(0, "error: %s not removed: %s: %s; tried again later", t.root.c_str(),
                t.failed.c_str(), strerror(t.error));
        t.logged = true;
    }
    t.wait =
        t.wait == 0 ? purge_retry_ms : std::min<uint64_t>(uint64_t(t.wait) * 2, purge_retry_max_ms);
    t.retry_at = time_clock() + t.wait;
    t.stuck.clear();
    t.failed.clear();
    t.error = 0;
    t.stack.assign(1, t.root);
}

// Removes entries of one folder until *left is spent or, one entry at least removed, the
// monotonic clock reaches until. True when the folder is done with for now: gone, or parked.
bool work(tree &t, uint32_t *left, uint64_t until) {
    const uint32_t count = purge_slice_entries;
    while (!t.stack.empty()) {
        const std::string dir = t.stack.back();
        DIR *d = opendir(dir.c_str());
        if (d == nullptr && errno != ENOENT && errno != ENOTDIR) keep_failure(t, dir, errno);
        bool deeper = false, spent = false;
        while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            if (*left == 0 || (*left < count && time_clock() >= until)) {
                spent = true;
                break;
            }
            const std::string entry = dir + "/" + e->d_name;
            if (t.stuck.count(entry) != 0) continue;
            struct stat st {};
            if (lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                t.stack.push_back(entry);
                deeper = true;
                break;
            }
            if (unlink(entry.c_str()) != 0 && errno != ENOENT) keep_failure(t, entry, errno);
            (*left)--;
        }
        if (d != nullptr) closedir(d);
        if (spent) return false;
        if (deeper) continue;
        // Empty now, or holding what would not go (its own failure is the reason already
        // kept), or gone already.
        if (rmdir(dir.c_str()) != 0 && errno != ENOENT) keep_failure(t, dir, errno);
        t.stack.pop_back();
        if (*left > 0) (*left)--;
    }
    if (t.error == 0) return true;
    park(t);
    return true;
}

// A slice over the folders in order, those waiting for their retry passed over. The first
// folder worked on takes one entry at least.
void slice(uint64_t until) {
    uint32_t left = purge_slice_entries;
    const uint64_t now = time_clock();
    for (auto it = trees.begin(); it != trees.end();) {
        if (left == 0 || (left < purge_slice_entries && time_clock() >= until)) return;
        if (it->retry_at > now) {
            ++it;
            continue;
        }
        it->retry_at = 0;
        if (!work(*it, &left, until)) return;
        if (it->retry_at == 0)
            it = trees.erase(it);
        else
            ++it;
    }
}

}  // namespace

void purge_path(const char *path, uint64_t until) {
    struct stat st {};
    if (path == nullptr || *path == '\0' || lstat(path, &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        file_remove(path);
        return;
    }
    tree t;
    t.root = path;
    t.stack.push_back(path);
    // Its first slice is its own, so that a small tree is gone with it.
    uint32_t left = purge_slice_entries;
    work(t, &left, until);
    if (t.stack.empty() && t.retry_at == 0) return;
    // The rest under a hidden name, so that the path is free at once.
    char *aside = file_is_temp_name(file_name(path)) ? nullptr : file_stage_dir(path, nullptr);
    const std::string from = path;
    // The staged name exists now as an empty folder: the rest takes its place.
    if (aside != nullptr && rmdir(aside) == 0 && rename(path, aside) == 0) {
        const std::string to = aside;
        auto moved = [&](std::string &p) {
            if (str_is_subpath(from.c_str(), p.c_str())) p = to + p.substr(from.size());
        };
        moved(t.root);
        for (std::string &p : t.stack) moved(p);
        std::set<std::string> stuck;
        for (std::string p : t.stuck) {
            moved(p);
            stuck.insert(p);
        }
        t.stuck.swap(stuck);
    }
    free(aside);
    trees.push_back(std::move(t));
}

int purge_step(uint64_t until) {
    slice(until);
    const uint64_t now = time_clock();
    return int(std::count_if(trees.begin(), trees.end(),
                             [now](const tree &t) { return t.retry_at <= now; }));
}

int purge_routine() {
    return purge_step(time_clock() + purge_slice_ms);
}

int purge_count() {
    return int(trees.size());
}

void purge_free() {
    trees.clear();
}
