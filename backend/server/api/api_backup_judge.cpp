// Who may have a backup: what a project's tree says about its backups, judged by one walk of the
// tree over the periodic passes and kept while the access decisions stand, and the calls that wait
// for it (a listing, a restore, a download).
//
// A backup goes to someone who is not an administrator when he may edit its project, may view
// every object of the project's tree, and every node and gateway its list names stands in the
// project now. The last two rest on the tree alone, so a walk gathers for all users at once the
// prefixes of the nodes and gateways standing in the project and the objects whose rules decide
// the view of some object of it: the project itself, and every object below it with a view rule
// of its own (each other object is decided by the nearest of those above it). A user then may
// view the whole tree when he may view each of those, and a list holds what stands when every
// prefix it names is among them. Everything kept goes at each drop of the access decisions (any
// change of the tree's shape, of rules or of groups), and a walk that a drop overtook begins anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "acs.h"
#include "api.h"
#include "api_backup.h"
#include "api_backup_internal.h"
#include "fdb.h"
#include "file.h"
#include "json.h"
#include "ns_rpc.h"
#include "obj.h"
#include "prj.h"
#include "str.h"
#include "text_map.h"
#include "time_.h"
#include "user.h"

namespace api_backup_detail {

namespace {

// What a project's tree says about its backups, for every user: gathered by one walk, a slice at
// a time, its place kept between the slices as the folders being walked, each with its position
// among its children (the tree keeps its shape meanwhile, or a drop begins the walk anew).
struct tree_summary {
    bool begun = false;
    bool whole = false;
    std::string id;  // "P<id>" of the project when the walk began
    std::unordered_set<std::string> standing;
    std::vector<std::string> deciders;  // the project first
    std::vector<std::pair<fdb_obj *, uint32_t>> folders;
};

// Whether one user may view the whole tree: the deciders asked in order, from next on.
struct user_view {
    uint16_t flags = 0;  // the user's flags when the first was asked
    size_t next = 0;
    bool whole = false;
    bool ok = true;
};

// What a backup's list file was when its verdict was taken, and the verdict.
struct list_file {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const list_file &) const = default;
};
// An open list file, closed with its holder.
struct list_fd {
    int fd = -1;
    list_fd() = default;
    list_fd(list_fd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
    list_fd &operator=(list_fd &&o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~list_fd() {
        if (fd >= 0) close(fd);
    }
};

// A list is read a chunk or a line a step while its text is laid out as the server writes it
// (list_head); any other text, a list of an older server among them, is read whole in one step.
struct list_verdict {
    list_file file;
    bool whole = false;
    bool ok = false;
    bool opened = false;
    list_fd in;           // open until its end is read
    size_t size = 0;      // its size when it was opened, which is what is read of it
    std::string text;     // what was read of it, its lines parsed in place
    size_t next = 0;      // the next line's offset
    bool headed = false;  // its first line was read
    bool comma = false;   // the node before ended in a comma: another node is due
    bool closed = false;  // the node before had none: the end is due
};

// What a step reads of a list at most.
constexpr size_t kListChunk = 64 * 1024;

// A call that waits for its judgements: who asked, what, and how it is run again.
struct waiter {
    std::string login;
    asked_backups asked;
    std::function<void()> again;
};

// Walks begun anew because a drop overtook them while calls waited: past this many the next pass
// finishes the walks the waiting calls need in one go, so that changes that keep coming cannot
// keep a call waiting for ever.
constexpr uint32_t kRestarts = 3;

uint64_t epoch = 0;                         // acs_drop_count() when what is kept here was judged
std::map<std::string, tree_summary> trees;  // by project name
std::map<std::pair<std::string, std::string>, user_view> views;  // by login and project name
std::map<std::string, list_verdict> verdicts;                    // by backup name
std::vector<waiter> waiting;
uint32_t restarts = 0;

// Forgets everything judged before the last drop of the access decisions.
void keep_current() {
    const uint64_t now = acs_drop_count();
    if (now == epoch) return;
    if (!waiting.empty()) restarts++;
    epoch = now;
    trees.clear();
    views.clear();
    verdicts.clear();
}

bool is_project(const obj_rec *rec) {
    return rec->type != nullptr && strcmp(rec->type, "project") == 0;
}

// Whether the clock leaves room for one more step: the first step of a call is always taken.
bool room(uint64_t until, bool *least) {
    if (!*least && time_clock() >= until) return false;
    *least = false;
    return true;
}

// Walks more of the project's tree, until the monotonic clock reaches until. True when whole.
bool walk(tree_summary &t, const std::string &name, uint64_t until, bool *least) {
    if (!t.begun) {
        const std::string project = project_path(name);
        t.begun = true;
        t.id = str_val(prj_prefix(project.c_str()));
        t.deciders.push_back(project);
        auto *top = static_cast<fdb_obj *>(text_map_get(&fdb.objs, project.c_str()));
        if (top != nullptr && top->children != nullptr) t.folders.emplace_back(top, 0);
    }
    while (!t.folders.empty()) {
        // A record read may read others; one that dropped the decisions leaves this walk stale.
        if (acs_drop_count() != epoch || !room(until, least)) return false;
        fdb_obj *folder = t.folders.back().first;
        const text_map_item *it = text_map_next(folder->children, &t.folders.back().second);
        if (it == nullptr) {
            t.folders.pop_back();
            continue;
        }
        auto *o = static_cast<fdb_obj *>(it->value);
        const obj_rec *rec = obj_read_looked_up(o);
        // A record that could not be read decides as its path does.
        if (rec == nullptr || is_project(rec) ||
            (rec->access != nullptr && (rec->access->presence & OBJ_ACCESS_VIEW) != 0))
            t.deciders.emplace_back(o->path);
        if (rec != nullptr && rec->prefix != nullptr) t.standing.emplace(rec->prefix);
        if (o->children != nullptr) t.folders.emplace_back(o, 0);
    }
    t.whole = true;
    return true;
}

user_view &view_of(const user_record *u, const std::string &name) {
    user_view &v = views[{str_val(u->login), name}];
    if (v.flags != u->flags) v = user_view{u->flags};
    return v;
}

// Asks more of the deciders whether the user may view them. True when the answer is whole.
bool see(user_record *u, const tree_summary &t, user_view &v, uint64_t until, bool *least) {
    while (!v.whole) {
        if (v.next >= t.deciders.size()) {
            v.whole = true;
        } else if (!room(until, least)) {
            return false;
        } else if ((acs(u, t.deciders[v.next].c_str(), ACS_VIEW, 1) & ACS_VIEW) == 0) {
            v.ok = false;
            v.whole = true;
        } else {
            v.next++;
        }
    }
    return true;
}

// The list file of the backup as it is now; none when there is no such file.
std::optional<list_file> list_of(const std::string &backup) {
    struct stat st {};
    if (lstat(list_path(backup).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return list_file{st.st_dev, st.st_ino, st.st_size,
                     int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A prefix that names one node: both ids given ("P1_N0" names every node without an id).
bool names_one(const std::string &prefix) {
    const size_t cut = prefix.rfind('_');
    return prefix.compare(0, 3, "P0_") != 0 && cut != std::string::npos &&
           prefix.compare(cut + 2, std::string::npos, "0") != 0;
}

// Whether a list's node, ["<prefix>","<path>"], stands in the tree.
bool stands(const tree_summary &t, const json_token *node) {
    if (!json_is_array(node)) return false;
    const std::string prefix = str_val(json_toktostr(json_first(node)));
    return names_one(prefix) && t.standing.count(prefix) != 0;
}

// 1 when the backup's list names the project the tree was walked of (by its id), and every node
// it names stands in that tree (found by its id wherever it was moved). A node gone, moved into
// another project (where it took a new id) or without an id denies; so does a list that is no
// list. The whole list at once.
bool holds_standing(const std::string &backup, const tree_summary &t) {
    int64_t len = 0;
    char *text = file_read(list_path(backup).c_str(), &len);
    json_token *list =
        text != nullptr && len > 0 && len < INT32_MAX ? json_safe(text, int32_t(len)) : nullptr;
    free(text);
    const json_token *nodes = json_param_tok(list, "nodes");
    const std::string id = json_str_def(list, "project", "");
    bool ok = json_is_array(nodes) && id != "P0" && id == t.id;
    for (const json_token *n = ok ? json_first(nodes) : nullptr; ok && n != nullptr;
         n = json_next(n))
        ok = stands(t, n);
    json_free(list);
    return ok;
}

// Takes one more step of the list's verdict: its opening, a chunk of its text, or one of its lines;
// or the whole list at once when its text is not laid out as the server writes it.
void judge_step(list_verdict &v, const std::string &backup, const tree_summary &t) {
    if (!v.opened) {
        v.opened = true;
        v.in.fd = open(list_path(backup).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        v.whole = v.in.fd < 0 || fstat(v.in.fd, &st) != 0;
        // Room for all of it at once: a block grown on the way would be copied whole.
        v.size = v.whole ? 0 : size_t(st.st_size);
        v.text.reserve(v.size + 1);
        return;
    }
    size_t end = v.text.find('\n', v.next);
    // The last line is judged once nothing follows it.
    const bool last = v.text.compare(v.next, 2, "]}") == 0;
    if ((end == std::string::npos || last) && v.in.fd >= 0) {
        const size_t had = v.text.size();
        const size_t want = std::min(kListChunk, v.size - had);
        v.text.resize(had + want);
        const ssize_t n = want > 0 ? read(v.in.fd, v.text.data() + had, want) : 0;
        v.text.resize(had + size_t(n > 0 ? n : 0));
        // At its end, or a failed read: what was read is judged.
        if (n <= 0 || v.text.size() == v.size) v.in = list_fd();
        return;
    }
    if (end == std::string::npos) end = v.text.size();
    const std::string_view line(v.text.data() + v.next, end - v.next);
    bool laid_out = false;
    if (!v.headed) {
        const std::string head = list_head(t.id);
        laid_out = end < v.text.size() && std::string_view(v.text.data(), end + 1) == head;
        v.headed = true;
        v.ok = true;
        v.next = end + 1;
    } else if (line == "]}") {
        laid_out = !v.comma && end + 1 >= v.text.size();
        v.whole = laid_out;
    } else if (!v.closed && end < v.text.size() && !line.empty()) {
        const bool comma = line.back() == ',';
        const int32_t size = int32_t(line.size() - (comma ? 1 : 0));
        json_ctx ctx;
        json_init_ctx(&ctx);
        // Parsed in place: the byte after the node, its comma or line end, is the spare one.
        const json_token *node = json_read_ctx(&ctx, v.text.data() + v.next, size);
        laid_out = node != nullptr && ctx.parse_end == size;
        // A node that does not stand decides: nothing after it could open the backup.
        if (laid_out && !stands(t, node)) v.ok = false;
        json_free_ctx(&ctx);
        v.comma = comma;
        v.closed = !comma;
        v.next = end + 1;
        v.whole = !v.ok;
    }
    if (laid_out) return;
    // Another project's list (the project was made again), a list of an older server, or a line
    // out of the layout: the list is read whole, as any other text is.
    v.ok = holds_standing(backup, t);
    v.whole = true;
}

// Brings what judging the user's backups of the project named needs up to date, until the
// monotonic clock reaches until: the tree's walk, whether he may view all of it, and (when he
// may) each backup's verdict, a list a step. True when all of it is.
bool advance(user_record *u, const std::string &name, const std::vector<std::string> &backups,
             uint64_t until, bool *least) {
    keep_current();
    tree_summary &t = trees[name];
    if (!walk(t, name, until, least)) return false;
    user_view &v = view_of(u, name);
    if (!see(u, t, v, until, least)) return false;
    for (size_t k = 0; v.ok && k < backups.size(); k++) {
        const std::optional<list_file> file = list_of(backups[k]);
        if (!file.has_value()) continue;
        list_verdict &l = verdicts[backups[k]];
        // A list replaced since is judged anew.
        if (l.file != *file) {
            l = list_verdict();
            l.file = *file;
        }
        while (!l.whole) {
            if (!room(until, least)) return false;
            judge_step(l, backups[k], t);
        }
        l.text = std::string();
        l.in = list_fd();
    }
    return acs_drop_count() == epoch;
}

bool advance_all(user_record *u, const asked_backups &asked, uint64_t until, bool *least) {
    bool ready = true;
    for (const auto &[name, backups] : asked)
        ready = advance(u, name, backups, until, least) && ready;
    return ready;
}

}  // namespace

bool may_edit(user_record *u, const std::string &path, int through) {
    return u != nullptr && (acs(u, path.c_str(), ACS_EDIT, through) & ACS_EDIT) != 0;
}

bool may_ask(user_record *u, const std::string &name) {
    const std::string project = project_path(name);
    return obj_exists(project.c_str()) && may_edit(u, project, 1);
}

bool judged_or_wait(user_record *u, const asked_backups &asked, std::function<void()> again) {
    bool least = true;
    if (advance_all(u, asked, own_turn_until(), &least)) return true;
    waiting.push_back({str_val(u->login), asked, std::move(again)});
    return false;
}

bool may_have_backup(user_record *u, const std::string &backup) {
    if (api_is_admin_user(u)) return true;
    const std::string name = backup_project(backup);
    if (name.empty() || !may_ask(u, name) || acs_drop_count() != epoch) return false;
    const auto t = trees.find(name);
    const auto v = views.find({str_val(u->login), name});
    if (t == trees.end() || !t->second.whole || v == views.end() || !v->second.whole ||
        !v->second.ok || v->second.flags != u->flags)
        return false;
    const std::optional<list_file> file = list_of(backup);
    const auto kept = verdicts.find(backup);
    return file.has_value() && kept != verdicts.end() && kept->second.file == *file &&
           kept->second.whole && kept->second.ok;
}

std::function<void()> run_again(ns_rpc_req *req, void (*handler)(ns_rpc_req *)) {
    const uint32_t cid = req->rpc != nullptr ? req->rpc->id : 0;
    const uint64_t uid = req->uid;
    return [cid, uid, handler] {
        if (ns_rpc_req *r = api_waiting_request(cid, uid)) handler(r);
    };
}

int judge_slices(uint64_t until) {
    if (waiting.empty()) return 0;
    const uint64_t end = restarts >= kRestarts ? UINT64_MAX : until;
    bool least = true;
    std::vector<std::function<void()>> due;
    for (auto it = waiting.begin(); it != waiting.end();) {
        // A user gone, or made an administrator, is the call's own to answer.
        user_record *u = user(it->login.c_str());
        if (u == nullptr || api_is_admin_user(u) || advance_all(u, it->asked, end, &least)) {
            due.push_back(std::move(it->again));
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
    if (!due.empty()) restarts = 0;
    // Run once all are taken out: a call run again that must wait once more waits anew.
    for (const std::function<void()> &again : due)
        if (again) again();
    return int(waiting.size());
}

void forget_judgements() {
    trees.clear();
    views.clear();
    verdicts.clear();
    waiting.clear();
    restarts = 0;
}

}  // namespace api_backup_detail
