// The files themselves: replacing a settings file whole, the lock file between processes, and
// the watch for changes made by others.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cfg.h"
#include "cfg_internal.h"
#include "file.h"
#include "sha256.h"
#include "time_.h"

uint64_t cfg_changed_time = 0;

namespace {

constexpr int64_t kLockStaleS = 60;
constexpr uint64_t kLockWaitMs = 10000;

void pause_10ms() {
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

}  // namespace

uint64_t (*cfg_lock_clock)() = time_clock;
void (*cfg_lock_pause)() = pause_10ms;
int (*cfg_lock_remove)(const char *path) = unlink;

int cfg_save_list(const char *path, const vector *list, uint8_t *digest) {
    if (!path || !list) return -1;
    if (list->count == 0) return 0;
    const std::string text = cfg_list_text(list);
    uint8_t now[CFG_DIGEST_SIZE];
    sha256(now, text.data(), text.size());
    if (memcmp(now, digest, CFG_DIGEST_SIZE) == 0) return 0;
    // A main file holds the passwords written into it: private, whatever its bits were.
    const int rc = file_replace_private(path, text.data(), static_cast<int64_t>(text.size()));
    if (rc == 0) memcpy(digest, now, CFG_DIGEST_SIZE);
    return rc;
}

int cfg_save(cfg_file *cfg) {
    if (!cfg) return -1;
    return cfg_save_list(cfg->main_path, cfg->main_lines, cfg->main_digest);
}

int cfg_changed(cfg_file *cfg) {
    if (!cfg) return 0;
    const uint64_t now = time_clock();
    if (now - cfg_changed_time < static_cast<uint64_t>(cfg->check_interval)) return 0;
    cfg_changed_time = now;
    int64_t len = 0;
    char *text = file_read(cfg->main_path, &len);
    uint8_t digest[CFG_DIGEST_SIZE];
    sha256(digest, text ? text : "", static_cast<size_t>(len));
    free(text);
    static const uint8_t never_read[CFG_DIGEST_SIZE] = {};
    if (memcmp(digest, cfg->main_digest, CFG_DIGEST_SIZE) == 0 ||
        (len == 0 && memcmp(cfg->main_digest, never_read, CFG_DIGEST_SIZE) == 0))
        return 0;
    memcpy(cfg->main_digest, digest, CFG_DIGEST_SIZE);
    return 1;
}

void cfg_lock(cfg_file *cfg) {
    if (!cfg || !cfg->lock_path) return;
    const char *lock = cfg->lock_path;
    uint64_t start = cfg_lock_clock();
    // The age is judged once, by the system clock against the file's time, both uncorrected.
    struct stat st;
    const int64_t now_s = static_cast<int64_t>(time_ms_real() / 1000);
    bool stale = lstat(lock, &st) == 0 && now_s - st.st_mtime > kLockStaleS;
    for (;;) {
        int fd = open(lock, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return;
        }
        // Where no lock can be made (a read-only folder), the files are used without one.
        if (errno != EEXIST) return;
        if (stale || cfg_lock_clock() - start > kLockWaitMs) {
            cfg_lock_remove(lock);
            fd = open(lock, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                close(fd);
                return;
            }
            if (errno != EEXIST) return;
            // Another process took the lock over between the removal and the open: it is a
            // fresh lock now, waited for like any other, or our unlock would remove it.
            stale = false;
            start = cfg_lock_clock();
        }
        cfg_lock_pause();
    }
}

void cfg_unlock(cfg_file *cfg) {
    if (cfg && cfg->lock_path) unlink(cfg->lock_path);
}
