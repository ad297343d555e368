// The requests that wait for held trees of the database, and their turns.
//
// A pass costs what it lets go plus a bounded amount, however many wait: a change is found again
// by the held path it met once that path is no longer held, a job by the changes ahead of it as
// each leaves, a request past its bound by the order of the bounds, and a link gone by a look at
// each link that has requests waiting. Nothing compares one waiting request with all the others.
#include "api_wait.h"

#include <map>
#include <set>
#include <utility>

#include "api.h"
#include "err.h"
#include "fdb.h"
#include "jrnl.h"
#include "ns_rpc.h"
#include "param.h"
#include "str.h"
#include "text_map.h"
#include "time_.h"
#include "user.h"

uint32_t api_wait_link_max = 64;
uint32_t api_wait_user_max = 256;

namespace {

// One request left waiting by its handler, found again in its link's queue by its uid.
struct waiter {
    uint32_t cid = 0;
    uint64_t uid = 0;
    api_method_handler handler = nullptr;
    uint64_t until = 0;              // monotonic ms: a change still held then is answered 2079
    bool change = false;             // waits for a release; else for the changes before it
    std::vector<std::string> paths;  // the trees it changes, or is about to hold
    // A change: the held path it met, which lets it run again once no longer held; "" when none
    // of its paths lies at, below or above a held one: any release lets it run again.
    std::string hold;
    std::set<uint64_t> ahead;   // a job: the changes before it that touch its trees
    std::set<uint64_t> behind;  // a change: the jobs waiting for it
};

// The requests of one link that wait, and of them those due to run again; held: the link's
// reads and dispatches are held (ns_rpc_hold_link). user: the login of the link's session when
// its first request waited ("" without one), which its waiting requests count toward.
struct link_waits {
    std::set<uint64_t> parked;
    uint32_t due = 0;
    bool held = false;
    std::string user;
};

// The requests that the links of one user have waiting, and those links.
struct user_waits {
    size_t parked = 0;
    std::set<uint32_t> links;
};

struct wait_state {
    std::map<uint64_t, waiter> line;  // by their order of arrival, the oldest first
    uint64_t last = 0;                // the order of the last one in line
    std::set<uint64_t> due;           // to run again, the oldest first
    // The changes by the held path they met ("": any release), and by each of their paths.
    std::map<std::string, std::set<uint64_t>> by_hold;
    std::multimap<std::string, uint64_t> by_path;
    std::set<std::pair<uint64_t, uint64_t>> by_until;  // (bound, order)
    std::map<uint32_t, link_waits> links;              // by connection id
    std::map<std::string, user_waits> users;           // by login
    std::set<uint32_t> changed_links;  // links whose hold is judged again at the pass's end
    size_t entries = 0;                // the waiters in line that are jobs' entries, no requests
    uint64_t released = 0;             // fdb.released at the last pass
    // The one whose handler runs again now, and whether it asked to wait on.
    uint64_t current = 0;
    bool in_turn = false;
    bool waits_on = false;
};
wait_state w;

// ---- The links' holds ----

ns_rpc_connection *link_of(uint32_t cid) {
    auto it = w.links.find(cid);
    if (it != w.links.end() && !it->second.parked.empty()) {
        const waiter &x = w.line.at(*it->second.parked.begin());
        if (const ns_rpc_req *r = api_waiting_request(x.cid, x.uid)) return r->rpc;
    }
    return ns_rpc_get_connection(cid);
}

bool user_full(const std::string &user) {
    if (user.empty()) return false;
    auto it = w.users.find(user);
    return it != w.users.end() && it->second.parked >= api_wait_user_max;
}

// A link that parks api_wait_link_max requests, or whose user's links park api_wait_user_max,
// is held until fewer wait; one with requests due to run again is held until they ran, so that
// nothing it sent later overtakes them. Holding happens at once; letting go only from the pass's
// end, where what the link holds is read on.
void judge_link(uint32_t cid, bool now) {
    auto it = w.links.find(cid);
    if (it == w.links.end()) return;
    link_waits &l = it->second;
    const bool hold = l.parked.size() >= api_wait_link_max || l.due > 0 ||
                      (!l.parked.empty() && user_full(l.user));
    if (hold == l.held) {
        if (l.parked.empty()) w.links.erase(it);
        return;
    }
    if (!hold && !now) {
        w.changed_links.insert(cid);
        return;
    }
    l.held = hold;
    ns_rpc_connection *rpc = link_of(cid);
    if (l.parked.empty()) w.links.erase(it);
    ns_rpc_hold_link(rpc, hold ? 1 : 0);
}

// A request of the link joins the line (more) or leaves it (!more): its user's count moves, and
// when it meets or leaves the bound every link of the user is judged again.
void count_user(uint32_t cid, const std::string &user, bool more) {
    if (user.empty()) return;
    user_waits &u = w.users[user];
    const bool was_full = u.parked >= api_wait_user_max;
    if (more) {
        u.parked++;
        u.links.insert(cid);
    } else {
        u.parked--;
    }
    if (auto l = w.links.find(cid); l != w.links.end() && l->second.parked.empty())
        u.links.erase(cid);
    const bool full = u.parked >= api_wait_user_max;
    const std::set<uint32_t> links = full != was_full ? u.links : std::set<uint32_t>{};
    if (u.parked == 0) w.users.erase(user);
    for (uint32_t other : links)
        if (other != cid) judge_link(other, full);
}

// ---- The line ----

bool touches(const std::string &a, const std::string &b) {
    return str_is_subpath(a.c_str(), b.c_str()) || str_is_subpath(b.c_str(), a.c_str());
}

// The held path that one of paths lies at, below or above; "" when none.
std::string held_path(const std::vector<std::string> &paths) {
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(&fdb.holds, &pos))
        for (const std::string &p : paths)
            if (touches(it->key, p)) return it->key;
    return "";
}

// The changes in line before the order `before` that touch one of paths: those at the path or
// below it (a range of the sorted paths) and those at a folder above it (one look-up each).
std::set<uint64_t> changes_before(uint64_t before, const std::vector<std::string> &paths) {
    std::set<uint64_t> out;
    auto take = [&](std::multimap<std::string, uint64_t>::const_iterator from,
                    std::multimap<std::string, uint64_t>::const_iterator to) {
        for (auto it = from; it != to; ++it)
            if (it->second < before) out.insert(it->second);
    };
    for (const std::string &p : paths) {
        const auto at = w.by_path.equal_range(p);
        take(at.first, at.second);
        // "/" + the next character after "/" bounds what lies below.
        const std::string below = p == "/" ? "/" : p + "/";
        const std::string past = p == "/" ? "0" : p + "0";
        take(w.by_path.lower_bound(below), w.by_path.lower_bound(past));
        for (size_t cut = p.rfind('/'); cut != std::string::npos && cut > 0;
             cut = p.rfind('/', cut - 1)) {
            const auto above = w.by_path.equal_range(p.substr(0, cut));
            take(above.first, above.second);
        }
        if (p != "/") {
            const auto root = w.by_path.equal_range("/");
            take(root.first, root.second);
        }
    }
    return out;
}

void make_due(uint64_t seq) {
    const waiter &x = w.line.at(seq);
    if (!w.due.insert(seq).second) return;
    w.links[x.cid].due++;
    judge_link(x.cid, true);
}

void not_due(uint64_t seq) {
    if (w.due.erase(seq) == 0) return;
    const uint32_t cid = w.line.at(seq).cid;
    w.links[cid].due--;
    judge_link(cid, false);
}

// Indexes a waiter by its bound, and a change by its paths and the held path it met.
void index(uint64_t seq) {
    waiter &x = w.line.at(seq);
    w.by_until.emplace(x.until, seq);
    if (!x.change) return;
    x.hold = held_path(x.paths);
    w.by_hold[x.hold].insert(seq);
    for (const std::string &p : x.paths) w.by_path.emplace(p, seq);
}

void unindex(uint64_t seq) {
    waiter &x = w.line.at(seq);
    w.by_until.erase({x.until, seq});
    if (!x.change) return;
    if (auto h = w.by_hold.find(x.hold); h != w.by_hold.end()) {
        h->second.erase(seq);
        if (h->second.empty()) w.by_hold.erase(h);
    }
    for (const std::string &p : x.paths) {
        const auto at = w.by_path.equal_range(p);
        for (auto it = at.first; it != at.second; ++it) {
            if (it->second != seq) continue;
            w.by_path.erase(it);
            break;
        }
    }
}

// A job waits for the changes before it that touch its trees: each tells it when it leaves.
void wait_behind(uint64_t seq, std::set<uint64_t> ahead) {
    for (uint64_t c : ahead) w.line.at(c).behind.insert(seq);
    w.line.at(seq).ahead = std::move(ahead);
}

// Takes the waiter out of line; the jobs that waited for it only are due now.
void leave(uint64_t seq) {
    not_due(seq);
    unindex(seq);
    waiter x = std::move(w.line.at(seq));
    w.line.erase(seq);
    for (uint64_t job : x.behind) {
        auto it = w.line.find(job);
        if (it == w.line.end() || it->second.ahead.erase(seq) == 0) continue;
        if (it->second.ahead.empty()) make_due(job);
    }
    if (auto l = w.links.find(x.cid); l != w.links.end() && l->second.parked.erase(seq) != 0) {
        const std::string user = l->second.user;
        count_user(x.cid, user, false);
        judge_link(x.cid, false);
    }
}

// The request of a waiter while it is queued on its link; null when it is gone.
ns_rpc_req *request_of(const waiter &x) {
    return api_waiting_request(x.cid, x.uid);
}

// Takes a waiter whose link went down out of its queue without an answer: nobody would read it,
// and while queued it would keep the link's record.
void drop(uint64_t seq, ns_rpc_req *r) {
    leave(seq);
    if (r == nullptr) return;
    jrnl_free_request(r);
    ns_rpc_drop_request(r);
}

bool is_current(const ns_rpc_req *req) {
    if (!w.in_turn || req->rpc == nullptr) return false;
    const waiter &x = w.line.at(w.current);
    return x.cid == req->rpc->id && x.uid == req->uid;
}

std::vector<std::string> paths_of(ns_rpc_req *req) {
    std::vector<std::string> out;
    for (const char *key : {"path", "dest"}) {
        const char *p = api_scalar_param(req, key);
        if (p != nullptr && *p != '\0') out.emplace_back(p);
    }
    return out;
}

// The login a request of the link would count toward: the one its waiting requests count
// toward, else that of the request's session ("" without one).
std::string login_of(ns_rpc_req *req) {
    if (auto l = w.links.find(req->rpc->id); l != w.links.end() && !l->second.parked.empty())
        return l->second.user;
    const user_record *user = api_user(req);
    return user != nullptr && user->login != nullptr ? user->login : "";
}

// Puts the request in line, or keeps it there when its handler runs again now. Its order; 0 when
// it cannot wait, and kUserFull when its user's links have as many waiting as they may: a link
// with none waiting is not held, so its first is refused here, with the refusal's line, or each
// new link of the user would park one more.
constexpr uint64_t kUserFull = UINT64_MAX;
uint64_t park(ns_rpc_req *req, bool change, std::vector<std::string> paths) {
    if (is_current(req)) {
        unindex(w.current);
        waiter &x = w.line.at(w.current);
        x.change = change;
        x.paths = std::move(paths);
        index(w.current);
        w.waits_on = true;
        return w.current;
    }
    const api_request_def *def =
        req->method != nullptr ? ns_rpc_get_api_request(req->method) : nullptr;
    if (def == nullptr || def->handler == nullptr || req->rpc == nullptr) return 0;
    const std::string login = login_of(req);
    if (user_full(login)) {
        ns_log_refusal(ns_rpc_get_nc(req->rpc),
                       "%s of %s not kept waiting: the user's links have %u calls waiting, "
                       "their bound: %s",
                       req->method, login.c_str(), api_wait_user_max, errstr(FDB_ERROR_OBJ_HELD));
        return kUserFull;
    }
    const uint64_t seq = ++w.last;
    waiter &x = w.line[seq];
    x.cid = req->rpc->id;
    x.uid = req->uid;
    x.handler = def->handler;
    x.until = time_clock() + param_hold_wait_timeout;
    x.change = change;
    x.paths = std::move(paths);
    index(seq);
    link_waits &l = w.links[x.cid];
    if (l.parked.empty()) l.user = login;
    l.parked.insert(seq);
    count_user(x.cid, l.user, true);
    judge_link(x.cid, true);
    return seq;
}

// Runs the handler of a due waiter again; it leaves the line unless it asked to wait on.
void run(uint64_t seq) {
    not_due(seq);
    const waiter &x = w.line.at(seq);
    ns_rpc_req *req = request_of(x);
    if (req == nullptr || (req->rpc->flags & NS_RPC_F_CONNECTED) == 0) {
        drop(seq, req);
        return;
    }
    w.current = seq;
    w.in_turn = true;
    w.waits_on = false;
    x.handler(req);
    w.in_turn = false;
    if (!w.waits_on) leave(seq);
}

// The links that went down since the last pass let their waiters go, unanswered; a waiter whose
// request is gone (answered meanwhile) leaves too. One look at each link that has any.
void drop_gone() {
    std::vector<uint32_t> cids;
    for (const auto &[cid, l] : w.links) cids.push_back(cid);
    for (uint32_t cid : cids) {
        for (;;) {
            auto l = w.links.find(cid);
            if (l == w.links.end() || l->second.parked.empty()) break;
            const uint64_t seq = *l->second.parked.begin();
            ns_rpc_req *r = request_of(w.line.at(seq));
            if (r != nullptr && (r->rpc->flags & NS_RPC_F_CONNECTED) != 0) break;
            drop(seq, r);
        }
    }
}

// What was given back since the last pass lets the changes that met it run again, and a bound
// that passed its waiter: each is due.
void find_due(uint64_t now) {
    if (fdb.released != w.released) {
        w.released = fdb.released;
        std::vector<std::string> free;
        for (const auto &[path, seqs] : w.by_hold)
            if (path.empty() || text_map_get(&fdb.holds, path.c_str()) == nullptr)
                free.push_back(path);
        // Out of the index once due: a later release costs them nothing until they ran.
        for (const std::string &path : free) {
            const std::set<uint64_t> seqs = std::move(w.by_hold[path]);
            w.by_hold.erase(path);
            for (uint64_t seq : seqs) make_due(seq);
        }
    }
    while (!w.by_until.empty() && w.by_until.begin()->first <= now) {
        const uint64_t seq = w.by_until.begin()->second;
        w.by_until.erase(w.by_until.begin());
        make_due(seq);
    }
}

}  // namespace

int api_wait_change(ns_rpc_req *req, int code) {
    if (code != FDB_ERROR_OBJ_HELD || req == nullptr) return 0;
    if (is_current(req) ? time_clock() >= w.line.at(w.current).until : param_hold_wait_timeout == 0)
        return 0;
    const uint64_t seq = park(req, true, paths_of(req));
    return seq != 0 && seq != kUserFull ? 1 : 0;
}

int api_wait_hold(ns_rpc_req *req, const std::vector<std::string> &paths) {
    if (req == nullptr) return 0;
    const bool again = is_current(req);
    std::set<uint64_t> ahead = changes_before(again ? w.current : w.last + 1, paths);
    if (ahead.empty()) return 0;
    // Each change before it ends by its own bound, which came no later than this one's.
    if (again && time_clock() >= w.line.at(w.current).until) return 0;
    const uint64_t seq = park(req, false, paths);
    if (seq == 0) return 0;
    if (seq == kUserFull) return -1;
    wait_behind(seq, std::move(ahead));
    return 1;
}

uint64_t api_wait_entry(const std::string &path) {
    // A change in line that no request stands for: found only by the jobs' look-up, by its path.
    const uint64_t seq = ++w.last;
    waiter &x = w.line[seq];
    x.change = true;
    x.paths = {path};
    w.by_path.emplace(path, seq);
    w.entries++;
    return seq;
}

void api_wait_entry_done(uint64_t order) {
    if (w.line.count(order) == 0) return;
    leave(order);
    w.entries--;
}

int api_wait_routine(uint64_t until) {
    drop_gone();
    find_due(time_clock());
    // The first one runs whatever the turn's allowance and the time, so that each pass gets on.
    for (bool first = true; !w.due.empty(); first = false) {
        if (!first && (time_clock() >= until || ns_rpc_spend_dispatch() == 0)) break;
        if (first) ns_rpc_spend_dispatch();
        run(*w.due.begin());
    }
    const std::set<uint32_t> links = std::move(w.changed_links);
    w.changed_links.clear();
    for (uint32_t cid : links) judge_link(cid, true);
    return int(w.line.size() - w.entries);
}

void api_wait_free() {
    w = wait_state{};
}
