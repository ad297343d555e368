// The requests that wait for held trees of the database, and their turns.
#include "api_wait.h"

#include <iterator>
#include <list>

#include "api.h"
#include "fdb.h"
#include "jrnl.h"
#include "ns_rpc.h"
#include "param.h"
#include "str.h"
#include "time_.h"

namespace {

// One request left waiting by its handler, found again in its link's queue by its connection
// and uid.
struct waiter {
    uint32_t cid = 0;
    uint64_t uid = 0;
    api_method_handler handler = nullptr;
    uint64_t until = 0;              // monotonic ms: a change still held then is answered 2079
    bool change = false;             // waits for a release; else for the changes before it
    uint64_t seen = 0;               // fdb.released when its handler last ran
    std::vector<std::string> paths;  // the trees it changes, or is about to hold
};

// Oldest first.
std::list<waiter> line;
// The one whose handler runs again now, and whether it asked to wait on.
std::list<waiter>::iterator current;
bool in_turn = false;
bool waits_on = false;

bool touches(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    for (const std::string &x : a)
        for (const std::string &y : b)
            if (str_is_subpath(x.c_str(), y.c_str()) || str_is_subpath(y.c_str(), x.c_str()))
                return true;
    return false;
}

bool is_current(const ns_rpc_req *req) {
    return in_turn && req->rpc != nullptr && current->cid == req->rpc->id &&
           current->uid == req->uid;
}

// A change that waits before `before` and touches paths.
bool change_before(std::list<waiter>::const_iterator before,
                   const std::vector<std::string> &paths) {
    for (auto it = line.cbegin(); it != before; ++it)
        if (it->change && touches(it->paths, paths)) return true;
    return false;
}

std::vector<std::string> paths_of(ns_rpc_req *req) {
    std::vector<std::string> out;
    for (const char *key : {"path", "dest"}) {
        const char *p = api_scalar_param(req, key);
        if (p != nullptr && *p != '\0') out.emplace_back(p);
    }
    return out;
}

// Puts the request in line, or keeps it there when its handler runs again now.
bool park(ns_rpc_req *req, bool change, std::vector<std::string> paths) {
    if (is_current(req)) {
        current->change = change;
        current->paths = std::move(paths);
        waits_on = true;
        return true;
    }
    const api_request_def *def =
        req->method != nullptr ? ns_rpc_get_api_request(req->method) : nullptr;
    if (def == nullptr || def->handler == nullptr || req->rpc == nullptr) return false;
    waiter w;
    w.cid = req->rpc->id;
    w.uid = req->uid;
    w.handler = def->handler;
    w.until = time_clock() + param_hold_wait_timeout;
    w.change = change;
    w.seen = fdb.released;
    w.paths = std::move(paths);
    line.push_back(std::move(w));
    return true;
}

}  // namespace

int api_wait_change(ns_rpc_req *req, int code) {
    if (code != FDB_ERROR_OBJ_HELD || req == nullptr) return 0;
    if (is_current(req) ? time_clock() >= current->until : param_hold_wait_timeout == 0) return 0;
    return park(req, true, paths_of(req)) ? 1 : 0;
}

int api_wait_hold(ns_rpc_req *req, const std::vector<std::string> &paths) {
    if (req == nullptr) return 0;
    const bool again = is_current(req);
    if (!change_before(again ? std::list<waiter>::const_iterator(current) : line.cend(), paths))
        return 0;
    // Each change before it ends by its own bound, which came no later than this one's.
    if (again && time_clock() >= current->until) return 0;
    return park(req, false, paths) ? 1 : 0;
}

int api_wait_routine() {
    const uint64_t now = time_clock();
    for (auto it = line.begin(); it != line.end();) {
        ns_rpc_req *req = api_waiting_request(it->cid, it->uid);
        if (req == nullptr) {
            it = line.erase(it);
            continue;
        }
        // Nobody would read its answer, and while queued it would keep the link's record.
        if ((req->rpc->flags & NS_RPC_F_CONNECTED) == 0) {
            jrnl_free_request(req);
            ns_rpc_drop_request(req);
            it = line.erase(it);
            continue;
        }
        // A change can only go through once a hold was given back; a job once no change before
        // it touches its trees.
        const bool held = it->change ? fdb.released == it->seen : change_before(it, it->paths);
        if (held && now < it->until) {
            ++it;
            continue;
        }
        it->seen = fdb.released;
        current = it;
        in_turn = true;
        waits_on = false;
        it->handler(req);
        in_turn = false;
        it = waits_on ? std::next(it) : line.erase(it);
    }
    return int(line.size());
}

void api_wait_free() {
    line.clear();
    in_turn = false;
}
