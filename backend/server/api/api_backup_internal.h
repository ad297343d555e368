// The jobs of the backup module, shared by its methods (api_backup.cpp) and the job's life
// (api_backup_job.cpp); no other module includes this header.
//
// A job goes through named phases, each change checked against the one table of allowed steps:
//
//   made --> linking --> waiting --> pruning <--> scanning
//     \_________________^              ^  |
//                                      +--+  (an entry over without a scan: the next one)
//
// An export or a backup links its folder first; an import or a restore is sent at once. Waiting
// is for the exec service: its answer, then its event. An import or restore whose archive is
// unpacked then takes its entries one after another, each pruned, then scanned into the
// database. A job that ends leaves the table of running jobs from whatever phase it is in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ns_rpc.h"

struct file_snapshot;
struct fdb_scan_job;
struct obj_import_job;
struct user_record;

namespace api_backup_detail {

enum class phase {
    made,      // filled in, not yet running
    linking,   // export, backup: its folder linked over the passes
    waiting,   // sent: the exec service's answer, then its event, are due
    pruning,   // import, restore: the entry under way has its unpacked tree pruned
    scanning,  // import, restore: the entry under way goes into the database
};
const char *phase_name(phase p);

// An export's or a backup's folder while it is linked over the periodic passes: its walk, the uid
// of the browser's request (by which it is found again in its link's queue) and the object paths
// whose trees are held in the database (fdb_hold) until the folder is whole, so that the archive
// holds each tree as it stood when the job began.
struct linking_part {
    std::shared_ptr<file_snapshot> walk;
    uint64_t uid = 0;
    std::vector<std::string> held;
};

// An import's or a restore's unpacked archive: its entries go in over the periodic passes, in the
// order of the folder's listing, a slice of each at a time; next is the first one not yet in.
struct entering_part {
    std::vector<std::string> left;
    size_t next = 0;
    std::vector<std::string> pruning;  // the folders of the entry's tree still to prune
    bool pruned = false;               // the entry's tree is pruned whole
    // Monotonic ms when the entry first met a held tree at its begin or its commit, 0 while it
    // has not: it waits for the release as a change does, up to param_hold_wait_timeout.
    uint64_t held_since = 0;
    uint64_t waiting = 0;  // its order among the waiting changes while it waits (api_wait_entry)
    std::string target;    // the entry's object path
    std::string result;    // the result array written so far
};

struct export_part {
    std::string paths;   // the request's "paths" as compact JSON
    std::string result;  // the download path as a JSON string
    linking_part link;
};
struct import_part {
    std::string path;  // the folder object to import into
    entering_part in;
    obj_import_job *scan = nullptr;  // the entry's scan through the object layer
};
struct backup_part {
    linking_part link;
};
struct restore_part {
    entering_part in;
    fdb_scan_job *scan = nullptr;  // the entry's own scan of the staged tree
    std::string staged;            // where its tree lies until the exchange, the old one after
};

// In the order of the variant's alternatives.
enum class kind { exported, imported, backup, restore };

// A running job: everything its end needs, so that the end reads nothing but its number from the
// exec service's event.
struct job {
    phase at = phase::made;
    uint32_t cid = 0;     // the browser's connection
    std::string rid;      // the browser request's id
    std::string project;  // export, import: project path ("" for none); backup, restore: name
    std::string folder;   // the folder the script packs or unpacks into
    std::string archive;  // the archive it writes or reads (an import's is uploaded, its own)
    std::string login;    // who asked: imported schedules are judged by that user's rights
    // Waiting: when the exec service answered that it runs the job (monotonic ms; 0 before),
    // from which its end is due within param_exec_job_timeout.
    uint64_t started = 0;
    // Waiting: the code the job ends with at the next pass, as its end can no longer come (the
    // exec service's link or its "async" subscription was lost); 0 while it may come.
    int lost = 0;
    std::variant<export_part, import_part, backup_part, restore_part> of;
};

kind kind_of(const job &j);
// The part of a job of a kind that links, or that enters; null for the other kinds.
linking_part *linking_of(job &j);
entering_part *entering_of(job &j);

// Moves j to phase to when the table allows that step for j's kind; else logs the step refused
// and leaves j where it was. True when j is now at to.
bool set_phase(job &j, phase to);

// ---- Shared by the methods and the job's life ----

const char *or_null(const std::string &s);
std::string project_path(const std::string &name);
// A refusal before any job, after its journal entry: the error, with data when given.
void refuse(ns_rpc_req *req, int code, const std::string &data = "");
// An empty snapshot walk, freed with its last owner.
std::shared_ptr<file_snapshot> new_walk();
// 1 when the user may not start one more job: the process runs api_backup_jobs_max jobs, or the
// user api_backup_user_jobs.
bool too_many_jobs(const user_record *u);
// An export or backup (linking part filled in): it runs from now on, its trees are held, and its
// first slice is linked at once; once whole it is sent.
void start_linking(ns_rpc_req *req, job j);
// Sends the "async" request of an import or restore, or of a linked export or backup, and leaves
// the browser's request (null when it is gone) waiting for the exec service's answer, which cb
// relays.
void send_job(ns_rpc_req *req, job j, const char *script, ns_rpc_response_cb cb);
// Writes beside the backup (a name of the backups folder) the list of the nodes and gateways its
// project holds now: what the backup will hold, as its project is held from here until its folder
// is linked. The lists of the project's backups that are neither in the folder nor under way go
// first (a stop cut their jobs short). 0, or the errno of the write.
int write_holdings(const std::string &backup);
// Removes the list of what the backup archive (a path) holds unless the archive is there: for a
// backup's job that ended without it.
void drop_holdings_without(const std::string &archive);
// A new job folder's path "<dir>/<base>-<run>-<n>" (not made here): this run's id and a count of
// its folders, so that no other job, of this run or of an earlier one whose script the exec
// service may still run, packs from it or unpacks into it.
std::string job_folder(const char *dir, const std::string &base);
// The archives of the backups of the project named that are under way.
std::vector<std::string> backups_under_way(const std::string &name);
// Forgets the running jobs, leaving their folders for the start's clean-up.
void forget_jobs();
// The end of the first slices a request or an event takes in its own turn of the loop: half a
// pass's time (api_backup_import_ms), as the periodic pass may follow in that same turn.
uint64_t own_turn_until();

// ---- Backups' lists, and who may have a backup (judged in api_backup_judge.cpp) ----

// A backup's project name, "" when the name is too short to hold one.
std::string backup_project(const std::string &backup);
// The list of what the backup (a name of the backups folder) holds, beside it.
std::string list_path(const std::string &backup);
// The first line of a list of a project of that id, as the server writes it: a list's text is
// {"project":"<id>","nodes":[ and a line end, then one line per node, each ["<prefix>","<path>"]
// and a comma but the last, then a line end and ]}.
std::string list_head(const std::string &id);
// 1 when the user has the edit right on path (with through as acs takes it).
bool may_edit(user_record *u, const std::string &path, int through);
// What the user may have of the backups of the project named, as far as that needs no walk of
// its tree: the project stands and he may edit it.
bool may_ask(user_record *u, const std::string &name);
// The backups a call asks about, by their project's name; each project one the user may_ask.
using asked_backups = std::map<std::string, std::vector<std::string>>;
// For a call of a user who is no administrator, before it decides with may_have_backup: true
// when what that needs of the projects' trees and the backups' lists is judged, now that the
// call's own turn has gone on with it for own_turn_until. Otherwise false: the call returns at
// once without an answer, the judging goes on over the periodic passes (judge_slices), and once
// it is done again runs (from a pass), and the call asks anew. Each tree is walked once for all
// the calls and all the backups that need it, and what was judged holds until the next drop of
// the access decisions (acs_drop_count).
bool judged_or_wait(user_record *u, const asked_backups &asked, std::function<void()> again);
// 1 when the user may have the backup (list, download, restore): an administrator always;
// anyone else when he may_ask its project, may view every object of the project's tree, and
// every node and gateway the backup's list names stands in that project now (found by its id
// wherever it was moved inside the project), the list naming the project by the id it has now.
// A node deleted or moved into another project since, a project made again at the path, and a
// backup without its list deny. Decides only from what judged_or_wait found judged in this turn;
// anything else denies.
bool may_have_backup(user_record *u, const std::string &backup);
// A function that runs handler again on the request, while its link's queue still holds it.
std::function<void()> run_again(ns_rpc_req *req, void (*handler)(ns_rpc_req *));
// The judging slices of a pass, until the monotonic clock reaches until (one step at least),
// then the waiting calls whose judgements are done run again, oldest first. The number still
// waiting.
int judge_slices(uint64_t until);
// Forgets what was judged and the waiting calls (their requests stay the RPC layer's).
void forget_judgements();

}  // namespace api_backup_detail
