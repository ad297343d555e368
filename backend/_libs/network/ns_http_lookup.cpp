// Where a request's static file is: the path under the root, then under the index folder, with
// what stat says about it. A lookup that found a regular file is remembered, with the absence in
// the root that sent it to the index folder, and serves later requests of the same path without
// a look at the disk for as long as inotify tells of no change to the file, to any folder the
// lookup went through, or to the way from "/" (or the working folder) to the root.
//
// Every event the kernel queued before a request's bytes were read is taken in before that
// request is looked up, so that an answer goes by the disk as it was when its request came, or
// later. A change queues its event before the call that made it returns, so a client that
// changed a file and then asks for it gets the file as it is now. The kernel also sends SIGIO to
// the loop's thread as it queues an event; the signal is taken (and a flag raised) at the latest
// when the system call that read the request returns, so the events are read only when the flag
// is up. Where the signal cannot be had (blocked in the thread, or another party's handler), the
// events are read whenever the layer has read anything since it last read them.
// What inotify does not tell of is not seen: a change through a memory mapping, or one made on a
// network file system by another machine.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ns.h"
#include "ns_http.h"
#include "ns_http_internal.h"
#include "str.h"

using ns_http_detail::path_map;

namespace {

// A folder's watch tells of names that come, go or change their attributes in it, and of the
// folder itself moved or removed; a file's tells of its bytes and attributes, and of the file
// itself moved or removed (a change through another hard link included).
constexpr uint32_t kFolderEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Symbolic links followed in one walk, as the kernel allows.
constexpr int kMaxLinks = 40;
// What the remembered lookups may hold: past either bound they are all dropped and their watches
// with them, and the table fills again with what is asked for.
constexpr size_t kMaxLookups = 4096;
constexpr size_t kMaxBytes = 4u << 20;

// What a lookup asks for: the path under the root, then under the index folder (none when null),
// a folder's index file in its place.
struct where {
    const char *root;
    const char *index_dir;
    const char *index_file;
    const char *path;
};

struct remembered {
    std::string path;  // the file's path as the lookup built it
    struct stat st;
};

int notify_fd = -1;
// Raised by SIGIO when an event was queued; lowered before the events are read.
volatile sig_atomic_t noticed = 0;
// Whether the descriptor of notify_fd sends SIGIO to this thread.
bool signalled = false;
// ns_stat_received when the events were last read: without the signal, reads since then may
// hold requests sent after events the table has not taken in.
uint64_t drained_at = 0;
// The lookups, keyed by root, index folder, index file and request path.
path_map<remembered> table;
// The keys of the lookups that go through each watched folder or file. A key stays listed here
// after its lookup was dropped for another watch's event, until this watch's own event or the
// next reset.
std::unordered_map<int, std::vector<std::string>> dependents;
// The roots whose way is watched, and for each watch on such a way the names looked up in it:
// an event of one of these names, or of the folder itself, may move a root.
path_map<bool> ways;
std::unordered_map<int, std::vector<std::string>> way_names;
// Bytes of keys and paths held by the three maps above, roughly.
size_t held = 0;

// Forgets every lookup, closing the inotify descriptor with all its watches.
void reset() {
    if (notify_fd >= 0) close(notify_fd);
    notify_fd = -1;
    table.clear();
    dependents.clear();
    ways.clear();
    way_names.clear();
    held = 0;
}

void drop(const std::string &key) {
    auto it = table.find(std::string_view(key));
    if (it == table.end()) return;
    held -= it->first.size() + it->second.path.size();
    table.erase(it);
}

// Drops the lookups that went through the watch wd.
void forget(int wd) {
    auto it = dependents.find(wd);
    if (it == dependents.end()) return;
    for (const std::string &key : it->second) {
        held -= key.size();
        drop(key);
    }
    dependents.erase(it);
}

// An event of the watch wd (name empty: of the watched folder or file itself). False when it
// dropped everything.
bool take_event(int wd, uint32_t mask, std::string_view name) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
        reset();
        return false;
    }
    if (auto way = way_names.find(wd); way != way_names.end()) {
        const auto &names = way->second;
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) {
            reset();
            return false;
        }
    }
    forget(wd);
    return true;
}

extern "C" void on_notice(int) {
    noticed = 1;
}

// Asks the kernel to send SIGIO to this thread whenever an event is queued on fd. False when it
// cannot: the thread blocks SIGIO, or another party handles it. The handler stays once set: a
// signal still on its way when the descriptor closes must not end the process.
bool ask_for_notices(int fd) {
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGIO)) return false;
    struct sigaction old {};
    if (sigaction(SIGIO, nullptr, &old) != 0) return false;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != on_notice) {
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return false;
        struct sigaction sa {};
        sa.sa_handler = on_notice;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(SIGIO, &sa, nullptr) != 0) return false;
    }
    const f_owner_ex owner{F_OWNER_TID, gettid()};
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETOWN_EX, &owner) == 0 &&
           fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

// A new inotify descriptor, with no event that could be missed yet. False when there is none.
bool open_notices() {
    notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd < 0) return false;
    signalled = ask_for_notices(notify_fd);
    drained_at = ns_stat_received;
    return true;
}

// Whether events may wait that were queued before the last read of a request.
bool may_have_events() {
    return signalled ? noticed != 0 : drained_at != ns_stat_received;
}

// Takes in every event queued so far.
void drain() {
    // Lowered first: an event queued from here on raises it again.
    noticed = 0;
    drained_at = ns_stat_received;
    alignas(inotify_event) char buf[16384];
    while (notify_fd >= 0) {
        const ssize_t n = read(notify_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // Events that cannot be read cannot be trusted to have been none.
            reset();
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            const std::string_view name = e->len != 0 ? std::string_view(e->name) : "";
            if (!take_event(e->wd, e->mask, name)) return;
        }
    }
}

// The names of a path, "." and empty ones left out, in front of the list's first one; whether
// the path ends with "/" (and so must name a folder).
bool push_names(std::string_view path, std::vector<std::string> *names) {
    std::vector<std::string> front;
    for (size_t at = 0; at < path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view name = path.substr(at, slash - at);
        if (!name.empty() && name != ".") front.emplace_back(name);
        at = slash + 1;
    }
    // The list is kept in reverse, its next name last.
    names->insert(names->end(), front.rbegin(), front.rend());
    return !path.empty() && path.back() == '/';
}

// The end of a walk: what stat says of where it ended, and that place's path without a
// symbolic link.
struct walked {
    struct stat st {};
    std::string at;
};

// Looks up rel under the folder from as the kernel would, one name at a time, each folder watched
// before a name is looked up in it and symbolic links followed; a regular file it ends at is
// watched too, and looked at once more after. Each watch and the name looked up under it go to
// steps (the file's with no name). 0, an errno when rel names nothing, or -1 when a folder or the
// file could not be watched.
int walk(const std::string &from, std::string_view rel,
         std::vector<std::pair<int, std::string>> *steps, walked *w) {
    std::vector<std::string> names;
    const bool folder_only = push_names(rel, &names);
    w->at = from;
    bool described = false;  // w->st is of w->at
    int links = 0;
    while (!names.empty()) {
        std::string name = std::move(names.back());
        names.pop_back();
        const int wd = inotify_add_watch(notify_fd, w->at.c_str(), kFolderEvents);
        if (wd < 0) return -1;
        std::string next = w->at;
        if (next != "/") next.push_back('/');
        next.append(name);
        steps->emplace_back(wd, std::move(name));
        if (lstat(next.c_str(), &w->st) != 0) return errno;
        if (S_ISLNK(w->st.st_mode)) {
            if (++links > kMaxLinks) return ELOOP;
            char target[PATH_MAX];
            const ssize_t n = readlink(next.c_str(), target, sizeof target);
            if (n <= 0 || size_t(n) >= sizeof target) return n < 0 ? errno : ENAMETOOLONG;
            const std::string_view to(target, size_t(n));
            if (to.front() == '/') w->at.assign(1, '/');
            push_names(to, &names);
            described = false;
            continue;
        }
        if (!names.empty() && !S_ISDIR(w->st.st_mode)) return ENOTDIR;
        w->at = std::move(next);
        described = true;
    }
    // A walk that took no name, or whose last was a link, ends at a folder it went to.
    if (!described && stat(w->at.c_str(), &w->st) != 0) return errno;
    if (folder_only && !S_ISDIR(w->st.st_mode)) return ENOTDIR;
    if (!S_ISREG(w->st.st_mode)) return 0;
    const int wd = inotify_add_watch(notify_fd, w->at.c_str(), kFileEvents);
    if (wd < 0) return -1;
    steps->emplace_back(wd, std::string());
    return lstat(w->at.c_str(), &w->st) != 0 ? errno : 0;
}

// A look at rel under root as the lookup takes it: a folder gets its index file appended (and
// *folder set) and that file looked at instead. 0 when it found something, else an errno or -1
// as walk.
int look_at(const std::string &root, const std::string &rel, const char *index_file,
            std::vector<std::pair<int, std::string>> *steps, walked *w, bool *folder) {
    *folder = false;
    const int got = walk(root, rel, steps, w);
    if (got != 0 || !S_ISDIR(w->st.st_mode)) return got;
    *folder = true;
    const std::string at = w->at;
    return walk(at, index_file, steps, w);
}

// Watches the way to root, once for each root until the next reset. False when it cannot.
bool watch_way(const char *root) {
    if (ways.find(std::string_view(root)) != ways.end()) return true;
    std::vector<std::pair<int, std::string>> steps;
    walked w;
    const int got = walk(root[0] == '/' ? "/" : ".", root, &steps, &w);
    if (got != 0 || !S_ISDIR(w.st.st_mode)) return false;
    for (auto &[wd, name] : steps) {
        auto &names = way_names[wd];
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        held += name.size();
        names.push_back(std::move(name));
    }
    held += strlen(root);
    ways.emplace(root, true);
    return true;
}

// The key of a lookup, in a buffer of its own reused by every call.
const std::string &key_of(const where &q) {
    static std::string key;
    key.assign(q.root);
    key.push_back('\0');
    if (q.index_dir != nullptr) key.append("+").append(q.index_dir);
    key.push_back('\0');
    key.append(q.index_file);
    key.push_back('\0');
    key.append(q.path);
    return key;
}

// Remembers the lookup of key, which stat found at the regular file resolved, when a walk that
// watched every place it went through finds the same file there; st then becomes what the walk
// saw last. Nothing is kept when a place could not be watched or the disk changed meanwhile.
void remember(const where &q, const std::string &key, const char *resolved, struct stat *st) {
    if (key.size() + strlen(resolved) >= PATH_MAX * 2) return;
    if (table.size() >= kMaxLookups || held > kMaxBytes) reset();
    if (notify_fd < 0 && !open_notices()) return;
    if (!watch_way(q.root)) return;
    const std::string root = q.root;
    const char *path = q.path, *index_file = q.index_file;
    const bool fallback = q.index_dir != nullptr && path[0] != 0;
    // The first place looked at: the path, or the index folder for the root's own path.
    const std::string rel = path[0] == 0 && q.index_dir != nullptr ? q.index_dir : path;
    std::vector<std::pair<int, std::string>> steps;
    walked w;
    bool folder = false;
    std::string built = rel.empty() ? root : root + "/" + rel;
    int got = look_at(root, rel, index_file, &steps, &w, &folder);
    if (got > 0 && fallback) {
        const std::string second = std::string(q.index_dir) + "/" + path;
        built = root + "/" + second;
        got = look_at(root, second, index_file, &steps, &w, &folder);
    }
    if (got != 0 || !S_ISREG(w.st.st_mode)) return;
    if (folder) built.append("/").append(index_file);
    // The lookup went by stat and the walk by lstat one name at a time: they found the same file
    // unless the disk changed between them, and then the table waits for the next request.
    if (built != resolved || w.st.st_dev != st->st_dev || w.st.st_ino != st->st_ino) return;
    *st = w.st;
    for (const auto &step : steps) {
        auto &keys = dependents[step.first];
        if (!keys.empty() && keys.back() == key) continue;
        keys.push_back(key);
        held += key.size();
    }
    held += key.size() + built.size();
    table.insert_or_assign(key, remembered{built, *st});
}

// What stat says about the path in b; a folder gets its index file appended and that file looked
// at instead (none without an index file). False when nothing is there.
bool stat_at(str_builder *b, const char *index_file, struct stat *st) {
    if (stat(b->buf, st) != 0) return false;
    if (!S_ISDIR(st->st_mode) || index_file[0] == 0) return true;
    str_append(b, "/");
    str_append(b, index_file);
    return stat(b->buf, st) == 0;
}

// The path under the root (then under the index folder), built in b, and what stat says about it.
const char *look_on_disk(const where &q, str_builder *b, struct stat *st, bool *found) {
    str_reset(b);
    str_append(b, q.root);
    if (q.path[0] != 0) {
        str_append(b, "/");
        str_append(b, q.path);
    } else if (q.index_dir != nullptr) {
        str_append(b, "/");
        str_append(b, q.index_dir);
    }
    *found = stat_at(b, q.index_file, st);
    if (q.index_dir == nullptr || q.path[0] == 0 || *found) return b->buf;
    str_reset(b);
    str_append(b, q.root);
    str_append(b, "/");
    str_append(b, q.index_dir);
    str_append(b, "/");
    str_append(b, q.path);
    *found = stat_at(b, q.index_file, st);
    return b->buf;
}

// The lookup of q, its path built in b: from the table when it holds q, else from the disk, and
// then remembered when it found a regular file.
const char *look(const where &q, str_builder *b, struct stat *st, bool *found) {
    if (notify_fd >= 0 && may_have_events()) drain();
    const std::string &key = key_of(q);
    if (notify_fd >= 0) {
        if (auto it = table.find(std::string_view(key)); it != table.end()) {
            str_reset(b);
            str_append(b, it->second.path.c_str());
            *st = it->second.st;
            *found = true;
            return b->buf;
        }
    }
    const char *resolved = look_on_disk(q, b, st, found);
    if (*found && S_ISREG(st->st_mode)) remember(q, key, resolved, st);
    return resolved;
}

// The builder of look_up_file's paths, apart from the request's.
str_builder *file_path = nullptr;

}  // namespace

namespace ns_http_detail {

const char *look_up(const http_request *request, const char *path, const char *index_file,
                    struct stat *st, bool *found) {
    return look({request->root_dir, request->index_dir, index_file, path}, temp_str, st, found);
}

bool look_up_file(const char *dir, const char *name, struct stat *st) {
    if (file_path == nullptr && (file_path = str_init(256)) == nullptr) return false;
    bool found = false;
    // No index file: a folder there is no file.
    look({dir, nullptr, "", name}, file_path, st, &found);
    return found && S_ISREG(st->st_mode);
}

void lookups_free() {
    reset();
    signalled = false;
    drained_at = 0;
    str_free(file_path);
    file_path = nullptr;
}

}  // namespace ns_http_detail
