// The id counters kept on the disk: never below an id given, across restarts and crashes.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "err.h"
#include "errors.h"
#include "file.h"
#include "json.h"
#include "param.h"
#include "prj_internal.h"

namespace {

constexpr const char *kFile = "ids.json";
// How far ahead of the id given a counter is written: the first write of a run some ids, each
// later one twice as many, up to kMostAhead. A crash skips at most that many ids of a counter.
constexpr uint64_t kFirstAhead = 16;
constexpr uint64_t kMostAhead = 1024;

struct counters {
    uint64_t projects = 0;
    std::map<uint64_t, uint64_t> nodes;  // project id -> its largest node id

    bool operator==(const counters &) const = default;
};

bool opened = false;
counters given;  // the largest ids known given
counters kept;   // what the file holds
uint64_t ahead = kFirstAhead;

std::string file_path() {
    return param_data_dir != nullptr ? std::string(param_data_dir) + "/" + kFile : std::string();
}

// {"projects":<id>,"nodes":{"<project id>":<node id>,...}}, replacing the file whole and synced:
// a start after a kill or a crash reads the old counters or the new ones.
int write(const counters &c) {
    std::string text = "{\"projects\":" + std::to_string(c.projects) + ",\"nodes\":{";
    bool first = true;
    for (const auto &[project, node] : c.nodes) {
        if (node == 0) continue;
        text += (first ? "\"" : ",\"") + std::to_string(project) + "\":" + std::to_string(node);
        first = false;
    }
    text += "}}";
    const std::string path = file_path();
    const int rc =
        path.empty() ? EINVAL : file_replace(path.c_str(), text.data(), int64_t(text.size()));
    if (rc != 0)
        obj_log(0, "error: id counters not written to %s: %d %s", path.c_str(), rc, errstr(rc));
    return rc;
}

// A counter of the file: a decimal integer; 0 for anything else.
uint64_t counter(const json_token *tok) {
    return json_is_int(tok) && json_tol(tok) > 0 && json_toktostr(tok)[0] != '-' ? json_toui(tok)
                                                                                 : 0;
}

void read(counters *c) {
    const std::string path = file_path();
    if (path.empty()) return;
    json_token *doc = json_open(path.c_str());
    if (doc == nullptr) {
        if (file_exists(path.c_str()))
            obj_log(0, "error: id counters %s cannot be read: ids count from the tree alone",
                    path.c_str());
        return;
    }
    c->projects = counter(json_param_tok(doc, "projects"));
    const json_token *nodes = json_param_tok(doc, "nodes");
    for (const json_token *k = json_first(nodes); k != nullptr; k = json_next(k)) {
        const char *name = json_toktostr(k);
        char *end = nullptr;
        const uint64_t project = name != nullptr ? strtoull(name, &end, 10) : 0;
        if (end == name || *end != '\0') continue;
        c->nodes[project] = counter(json_value(k));
    }
    json_free(doc);
}

// The counter slot picks (given's or kept's) is at least id: known given, and on the disk, ahead
// of it, when the file held less. 0, or the write's errno, with the file and kept as they were.
template <class Slot>
int cover(uint64_t id, Slot slot) {
    uint64_t &known = slot(given);
    known = std::max(known, id);
    if (id <= slot(kept)) return 0;
    counters next = kept;
    slot(next) = id > UINT64_MAX - ahead ? UINT64_MAX : id + ahead;
    if (const int rc = write(next); rc != 0) return rc;
    kept = std::move(next);
    ahead = std::min(ahead * 2, kMostAhead);
    return 0;
}

uint64_t &projects_of(counters &c) {
    return c.projects;
}

}  // namespace

void prj_ids_open() {
    given = kept = counters{};
    ahead = kFirstAhead;
    read(&kept);
    given = kept;
    opened = true;
}

void prj_ids_close() {
    if (!opened) return;
    if (!(given == kept)) write(given);
    given = kept = counters{};
    ahead = kFirstAhead;
    opened = false;
}

uint64_t prj_ids_projects() {
    return given.projects;
}

uint64_t prj_ids_nodes(uint64_t project) {
    const auto at = given.nodes.find(project);
    return at != given.nodes.end() ? at->second : 0;
}

void prj_ids_seen_project(uint64_t id) {
    given.projects = std::max(given.projects, id);
}

void prj_ids_seen_node(uint64_t project, uint64_t id) {
    if (id == 0) return;
    uint64_t &known = given.nodes[project];
    known = std::max(known, id);
}

int prj_ids_give_project(uint64_t id) {
    return cover(id, projects_of);
}

int prj_ids_give_node(uint64_t project, uint64_t id) {
    return cover(id, [project](counters &c) -> uint64_t & { return c.nodes[project]; });
}

int prj_ids_keep() {
    counters next = kept;
    next.projects = std::max(next.projects, given.projects);
    for (const auto &[project, node] : given.nodes) {
        uint64_t &slot = next.nodes[project];
        slot = std::max(slot, node);
    }
    if (next == kept) return 0;
    const int rc = write(next);
    if (rc == 0) kept = std::move(next);
    return rc;
}
