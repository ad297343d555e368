// The life of a backup module's job: its phases, its folder linked over the passes, its request to
// the exec service and the answer, its unpacked entries going into the database, and its end.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api.h"
#include "api_backup.h"
#include "api_backup_internal.h"
#include "api_fdb_write.h"
#include "api_wait.h"
#include "err.h"
#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "jrnl.h"
#include "json.h"
#include "jstr.h"
#include "ns_rpc.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "prj_path.h"
#include "purge.h"
#include "service.h"
#include "str.h"
#include "time_.h"
#include "user.h"

namespace api_backup_detail {

namespace {

// The steps a job may take, and the kinds that may take each.
struct step {
    phase from;
    phase to;
    bool links;   // for an export or a backup
    bool enters;  // for an import or a restore
};
constexpr step kSteps[] = {
    {phase::made, phase::linking, true, false},     // its folder is linked first
    {phase::made, phase::waiting, false, true},     // sent at once
    {phase::linking, phase::waiting, true, false},  // the folder is whole: sent
    {phase::waiting, phase::pruning, false, true},  // unpacked: the first entry
    {phase::pruning, phase::scanning, false, true},
    {phase::pruning, phase::pruning, false, true},   // an entry over without a scan: the next
    {phase::scanning, phase::pruning, false, true},  // an entry in (or failed): the next
};

}  // namespace

const char *phase_name(phase p) {
    switch (p) {
        case phase::made:
            return "made";
        case phase::linking:
            return "linking";
        case phase::waiting:
            return "waiting";
        case phase::pruning:
            return "pruning";
        case phase::scanning:
            return "scanning";
    }
    return "?";
}

kind kind_of(const job &j) {
    static_assert(std::is_same_v<std::variant_alternative_t<size_t(kind::restore), decltype(j.of)>,
                                 restore_part>);
    return kind(j.of.index());
}

linking_part *linking_of(job &j) {
    if (auto *e = std::get_if<export_part>(&j.of)) return &e->link;
    if (auto *b = std::get_if<backup_part>(&j.of)) return &b->link;
    return nullptr;
}

entering_part *entering_of(job &j) {
    if (auto *i = std::get_if<import_part>(&j.of)) return &i->in;
    if (auto *r = std::get_if<restore_part>(&j.of)) return &r->in;
    return nullptr;
}

// A step outside the table is a fault of this file, not of any input: logged and refused in every
// build rather than asserted, so that one job stuck where it was does not take down the process
// and every other link with it; the log line names the step for the fix.
bool set_phase(job &j, phase to) {
    const bool links = kind_of(j) == kind::exported || kind_of(j) == kind::backup;
    for (const step &s : kSteps) {
        if (s.from == j.at && s.to == to && (links ? s.links : s.enters)) {
            j.at = to;
            return true;
        }
    }
    obj_log(0, "error: backup job %s: refused step from %s to %s", j.rid.c_str(), phase_name(j.at),
            phase_name(to));
    return false;
}

const char *or_null(const std::string &s) {
    return s.empty() ? nullptr : s.c_str();
}

std::string project_path(const std::string &name) {
    return "/projects/" + name + ".project";
}

void refuse(ns_rpc_req *req, int code, const std::string &data) {
    if (data.empty())
        ns_rpc_response_err(req, code);
    else
        ns_rpc_response_error(req, code, nullptr, data.c_str(), 0);
}

std::shared_ptr<file_snapshot> new_walk() {
    return std::shared_ptr<file_snapshot>(new file_snapshot{}, [](file_snapshot *s) {
        file_snapshot_free(s);
        delete s;
    });
}

namespace {

std::map<uint64_t, job> jobs;
uint64_t last_job = 0;
uint64_t last_folder = 0;

// This run's id, drawn once per process: the exec service outlives the server, so the end of a
// job of an earlier run may come to this one, whose numbers count from 1 again. Only an end that
// carries this id is one of this run's jobs, and only a folder named with it is one of this
// run's folders.
const std::string &run_id() {
    static const std::string id = [] {
        char *r = str_random(16);
        // The kernel always has random bytes once the process runs; the time in microseconds
        // and the pid still tell two runs apart without them.
        std::string out =
            r != nullptr ? r : std::to_string(time_us()) + "p" + std::to_string(getpid());
        free(r);
        return out;
    }();
    return id;
}

const char *method_of(kind k) {
    switch (k) {
        case kind::exported:
            return "fdb_export";
        case kind::imported:
            return "fdb_import";
        case kind::backup:
            return "backup_create";
        case kind::restore:
            return "backup_restore";
    }
    return "";
}

// The result an export or a backup ends with.
std::string result_of(const job &j) {
    if (const auto *e = std::get_if<export_part>(&j.of)) return e->result;
    return "true";
}

// ---- Removal ----

// A file or folder leaves its path at once and the disk off the loop (purge_path).
void remove_path(const std::string &path) {
    purge_path(path.c_str());
}

// An entry that waited for a held tree no longer does: the jobs behind it may go.
void stop_waiting(entering_part &in) {
    if (in.waiting != 0) api_wait_entry_done(in.waiting);
    in.waiting = 0;
}

// Forgets the scan of an import's or restore's entry under way; what it staged goes off the
// loop, or at a stop is left in the staging area for the start's clean-up.
void drop_entry(job &j, bool remove) {
    if (entering_part *in = entering_of(j)) stop_waiting(*in);
    if (auto *i = std::get_if<import_part>(&j.of)) {
        char *left = nullptr;
        obj_import_cancel(i->scan, &left);
        i->scan = nullptr;
        if (remove && left != nullptr) remove_path(left);
        free(left);
    } else if (auto *r = std::get_if<restore_part>(&j.of)) {
        fdb_scan_cancel(&fdb, r->scan);
        r->scan = nullptr;
        if (remove) remove_path(r->staged);
    }
}

// The end of a job, done or failed: its folder goes; an uploaded archive too.
void end_job(uint64_t id) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    drop_entry(it->second, true);
    const job j = it->second;
    jobs.erase(it);
    remove_path(j.folder);
    if (kind_of(j) == kind::imported) remove_path(j.archive);
    if (kind_of(j) == kind::backup) drop_holdings_without(j.archive);
}

// A word for a POSIX shell's command line: in single quotes, a quote inside closed, escaped and
// opened again. Names are checked before they get here; the folders of the installation are not
// ours to choose.
void quote(std::string *line, const std::string &word) {
    if (!line->empty()) line->push_back(' ');
    line->push_back('\'');
    for (char c : word) {
        if (c == '\'')
            line->append("'\\''");
        else
            line->push_back(c);
    }
    line->push_back('\'');
}

}  // namespace

void send_job(ns_rpc_req *req, job j, const char *script, ns_rpc_response_cb cb) {
    if (!set_phase(j, phase::waiting)) return;
    const uint64_t id = ++last_job;
    if (req != nullptr) {
        if (const user_record *u = api_user(req)) j.login = str_val(u->login);
        j.cid = req->rpc != nullptr ? req->rpc->id : 0;
        j.rid.assign(req->id_len != 0 ? req->id : "", req->id_len);
    }
    std::string command;
    quote(&command, str_val(file_here(script)));
    // Three words for every job, the script, the archive and the folder: whether an archive is
    // the server's own (a backup, in the folder only it writes) the unpacking tells by where it
    // lies.
    quote(&command, j.archive);
    // The unpacking reads its bounds from the settings beside it, the server's own.
    quote(&command, j.folder);
    jstr w;
    jstr_init(&w, 512);
    jstr_opn_obj(&w);
    jstr_akey_ustr(&w, "command", 0, command.c_str(), int64_t(command.size()));
    jstr_akey(&w, "payload", 0);
    jstr_opn_obj(&w);
    jstr_akey_uint(&w, "cid", 0, j.cid);
    jstr_akey_ustr(&w, "rid", 0, j.rid.c_str(), int64_t(j.rid.size()));
    jstr_akey_astr(&w, "method", 0, method_of(kind_of(j)), 0);
    auto key = [&w](const char *k, const std::string &v) {
        jstr_akey_ustr(&w, k, 0, or_null(v), int64_t(v.size()));
    };
    if (const auto *e = std::get_if<export_part>(&j.of)) {
        key("project", j.project);
        jstr_akey_raw(&w, "paths", 0, e->paths.c_str(), int64_t(e->paths.size()));
        key("result", e->result);
    } else if (const auto *i = std::get_if<import_part>(&j.of)) {
        key("project", j.project);
        key("path", i->path);
        key("dst", j.folder);
        key("src", j.archive);
    } else if (kind_of(j) == kind::backup) {
        jstr_akey_raw(&w, "result", 0, "true", 4);
    } else {
        key("project", j.project);
        key("dst", j.folder);
        key("src", j.archive);
    }
    // The job's number and the run's id: the end finds its record by them, never by paths a
    // message could name, and never takes another run's job for one of this run.
    jstr_akey_uint(&w, "job", 0, id);
    jstr_akey_astr(&w, "run", 0, run_id().c_str(), int64_t(run_id().size()));
    jstr_cls_obj(&w);
    jstr_cls_obj(&w);
    jobs[id] = std::move(j);
    ns_rpc_api_log_next_request("command", "result");
    ns_rpc_request(srv_exec != nullptr ? srv_exec->link : nullptr, "async", w.buf, int64_t(w.len),
                   cb, req);
    jstr_free(&w);
}

namespace {

// The job number of an own "async" request, read back from its text; 0 for none.
uint64_t job_of(ns_rpc_req *own) {
    if (own == nullptr) return 0;
    ns_rpc_parse_outgoing_request(own);
    const json_token *payload = json_param_tok(own->params, "payload");
    return uint64_t(json_param_int_def(payload, "job", 0));
}

// The code of the exec service's answer: 0 for a result. An error without a code is still a
// failure, or the job would stay running with its folders for ever.
int answer_code(const ns_rpc_resp *resp) {
    if (resp == nullptr) return NS_RPC_ERROR_DISCONNECTED;
    if (resp->error == nullptr) return 0;
    const int code = int(json_param_int_def(resp->error, "code", 0));
    return code != 0 ? code : int(SERVER_ERROR_OPERATION_FAILED);
}

// The common end of the four answer callbacks: a refused job ends here, and the browser gets
// the exec service's answer as it is.
void relay(ns_rpc_req *browser, const ns_rpc_resp *resp, int code, uint64_t id) {
    if (code != 0) end_job(id);
    if (browser == nullptr) return;
    if (resp != nullptr)
        ns_rpc_response_back(browser, resp);
    else
        ns_rpc_response_err(browser, code);
}

// Who asked for a job, for its journal entries: the request's user, else (its browser left before
// the job was sent) the login the job keeps.
const char *executor_of(ns_rpc_req *browser, const job &j) {
    if (const user_record *u = browser != nullptr ? api_user(browser) : nullptr) return u->login;
    return or_null(j.login);
}

// The journal entry of a job of kind k that got code: the exec service's answer, or the loss of
// its end. browser is the request when it is still there.
void journal(kind k, ns_rpc_req *browser, int code, const job &j) {
    const char *executor = executor_of(browser, j);
    switch (k) {
        case kind::exported:
        case kind::imported: {
            // Both name the project by its name, and their data is what they asked for.
            const std::string project = str_val(prj_name(j.project.c_str()));
            const std::string *data = nullptr;
            if (const auto *e = std::get_if<export_part>(&j.of)) data = &e->paths;
            if (const auto *i = std::get_if<import_part>(&j.of)) data = &i->path;
            jrnl(browser, k == kind::exported ? JRNL_EXPORT : JRNL_IMPORT, "project",
                 or_null(project), "error", code, "data",
                 data != nullptr ? or_null(*data) : nullptr, "executor", executor);
            return;
        }
        case kind::backup:
        case kind::restore:
            jrnl(browser, k == kind::backup ? JRNL_BACKUP_CREATE : JRNL_BACKUP_RESTORE, "project",
                 or_null(j.project), "error", code, "executor", executor);
            return;
    }
}

// The answer to a job's request of kind k: its journal entry (from the job's record; an empty
// one when the job is gone), then the relay. A job the exec service took on is due to end from
// now on.
void answered(ns_rpc_req *own, ns_rpc_resp *resp, void *user, kind k) {
    static const job none;
    auto *browser = static_cast<ns_rpc_req *>(user);
    const int code = answer_code(resp);
    const uint64_t id = job_of(own);
    const auto it = jobs.find(id);
    journal(k, browser, code, it != jobs.end() ? it->second : none);
    if (code == 0 && it != jobs.end()) it->second.started = std::max<uint64_t>(time_clock(), 1);
    relay(browser, resp, code, id);
}

// ---- Job folders linked over the passes ----

// A snapshot of a project holds one link per document: thousands of them, too many for one turn
// of the loop. So an export's and a backup's folder is linked a slice at a time, the first in the
// request's own turn (a small tree is whole with it) and the rest in the periodic passes, and
// only then packed. The browser's request waits meanwhile.

// Gives back the holds of a job whose folder no longer links.
void release(job &j) {
    linking_part *l = linking_of(j);
    if (l == nullptr) return;
    for (const std::string &p : l->held) fdb_release(&fdb, p.c_str());
    l->held.clear();
}

// Why an export's archive as linked so far could not be imported with the settings as they are,
// as the unpacking judges an uploaded archive (its listing counts the archive's root too): the
// error the import would end with, and its reason in *why; 0 while it could.
int past_import_bounds(const file_snapshot &walk, std::string *why) {
    if (walk.entries + 1 > param_import_max_entries) {
        *why = "the archive would hold more than " + std::to_string(param_import_max_entries) +
               " entries (import_max_entries)";
        return SERVER_ERROR_INVALID_FORMAT;
    }
    if (walk.bytes > param_upload_max_size) {
        *why = "the archive would unpack to more than " + std::to_string(param_upload_max_size) +
               " bytes (upload_max_size)";
        return EFBIG;
    }
    return 0;
}

// Links more of a linking job's folder, until the monotonic clock reaches until, and once it is
// whole sends the job to the exec service as a job linked in one go would have been, whether or
// not the browser still waits: the work is done whoever listens. req is the browser's request
// when the caller holds it, else it is found again (a link that closes keeps its record, and the
// requests it received, until each is answered). A backup whose link failed is refused as in
// one go; an export packs what could be linked, unless its archive could not be imported with
// the same settings: it is refused then, with the reason, as soon as the linking shows it. 1 when
// the job no longer links.
bool link_slice(uint64_t id, uint64_t until, ns_rpc_req *req = nullptr) {
    auto it = jobs.find(id);
    if (it == jobs.end() || it->second.at != phase::linking) return true;
    linking_part &l = *linking_of(it->second);
    const bool backup = kind_of(it->second) == kind::backup;
    bool whole = false;
    int code = 0;
    std::string why;
    do {
        whole = file_snapshot_step(l.walk.get(), 1) != 0;
        code = backup ? l.walk->error : past_import_bounds(*l.walk, &why);
    } while (!whole && code == 0 && time_clock() < until);
    if (!whole && code == 0) return false;
    if (req == nullptr) req = api_waiting_request(it->second.cid, l.uid);
    job j = std::move(it->second);
    jobs.erase(it);
    linking_of(j)->walk.reset();
    release(j);
    if (code == 0) {
        send_job(req, std::move(j), "pack_backup.sh",
                 backup ? api_cb_backup_create : api_cb_fdb_export);
        return true;
    }
    // The request may be gone: the executor is named all the same.
    if (const auto *e = std::get_if<export_part>(&j.of))
        jrnl(req, JRNL_EXPORT, "project", or_null(j.project), "error", code, "data",
             or_null(e->paths), "executor", executor_of(req, j));
    else
        jrnl(req, JRNL_BACKUP_CREATE, "project", or_null(j.project), "error", code, "executor",
             executor_of(req, j));
    if (req != nullptr) refuse(req, code, why);
    remove_path(j.folder);
    if (backup) drop_holdings_without(j.archive);
    return true;
}

// The linking jobs of a pass, within the time left of it: the first one links one entry at least,
// whatever the imports took. The number still linking after.
int link_slices(uint64_t until) {
    std::vector<uint64_t> linking;
    for (const auto &[id, j] : jobs)
        if (j.at == phase::linking) linking.push_back(id);
    int pending = 0;
    for (size_t i = 0; i < linking.size(); i++) {
        if ((i == 0 || time_clock() < until) && link_slice(linking[i], until)) continue;
        pending++;
    }
    return pending;
}

}  // namespace

bool too_many_jobs(const user_record *u) {
    // Each holds an archive and a folder on the disk until it ends, and a stop would leave them
    // all to the next start.
    if (jobs.size() >= api_backup_jobs_max) return true;
    const std::string login = str_val(u != nullptr ? u->login : nullptr);
    uint32_t own = 0;
    for (const auto &[id, j] : jobs) own += j.login == login ? 1 : 0;
    return own >= api_backup_user_jobs;
}

void start_linking(ns_rpc_req *req, job j) {
    if (linking_of(j) == nullptr || !set_phase(j, phase::linking)) return;
    linking_part &l = *linking_of(j);
    for (const std::string &p : l.held) fdb_hold(&fdb, p.c_str());
    j.cid = req->rpc != nullptr ? req->rpc->id : 0;
    j.rid.assign(req->id_len != 0 ? req->id : "", req->id_len);
    l.uid = req->uid;
    if (const user_record *u = api_user(req)) j.login = str_val(u->login);
    const uint64_t id = ++last_job;
    jobs[id] = std::move(j);
    link_slice(id, own_turn_until(), req);
}

namespace {

// ---- Unpacked trees ----

// Takes out of an unpacked tree, without following any link, everything that is neither a
// folder nor a regular file: the script refuses such archives, and nothing that reaches the
// database may point outside it. Hidden entries go too, into the staging area: no object or
// document has such a name, and an archive made by an older run may hold the staged or deleted
// trees that then lay in the projects, which would otherwise ride along in every later archive.
// The kinds come from the folder listings, so that a tree of folders and files costs no look-up
// of its own. Folders holds those still to prune (the next one last): one at least goes, more
// until the monotonic clock reaches until. True when none is left.
bool prune_slice(std::vector<std::string> *folders, uint64_t until) {
    bool pruned = false;
    while (!folders->empty()) {
        if (pruned && time_clock() >= until) return false;
        const std::string path = folders->back();
        folders->pop_back();
        pruned = true;
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (d == nullptr) {
            if (fd >= 0) close(fd);
            continue;
        }
        std::vector<std::string> hidden;
        while (const dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            if (e->d_name[0] == '.') {
                hidden.push_back(path + "/" + e->d_name);
                continue;
            }
            unsigned char type = e->d_type;
            struct stat st {};
            if (type == DT_UNKNOWN && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            if (type == DT_DIR)
                folders->push_back(path + "/" + e->d_name);
            else if (type != DT_REG)
                unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
        for (const std::string &h : hidden) remove_path(h);
    }
    return true;
}

// 1 when an unpacked tree may be moved into the database whole: the script that made all of it
// ran as this process's user. A tree of another user's is copied, and so becomes this user's.
bool ours(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && st.st_uid == geteuid();
}

// The visible entries of a folder, in directory order.
std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> out;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

void write_entry(jstr *w, const std::string &entry, const std::string &path, int code) {
    jstr_opn_obj(w);
    jstr_akey_ustr(w, "import", 0, entry.c_str(), int64_t(entry.size()));
    jstr_akey_ustr(w, "path", 0, or_null(path), int64_t(path.size()));
    if (code != 0) jstr_akey_int(w, "error", 0, code);
    jstr_cls_obj(w);
}

// The entry under way is over: its part of the result, and the next one is up.
void entry_done(job &j, const std::string &path, int code) {
    entering_part &in = *entering_of(j);
    stop_waiting(in);
    jstr w{};
    write_entry(&w, in.left[in.next], path, code);
    if (in.result.size() > 1) in.result.push_back(',');
    in.result.append(w.buf, w.len);
    jstr_free(&w);
    in.next++;
    in.pruning.clear();
    in.pruned = false;
    in.held_since = 0;
    in.target.clear();
    if (auto *r = std::get_if<restore_part>(&j.of)) r->staged.clear();
    set_phase(j, phase::pruning);
}

// Begins the scan of an entry whose tree is pruned, into the object path it names in the target.
// An import's goes through the object layer's import (names and types checked there; a tree of
// this user's is moved in whole, copied only from another file system). A restore's tree is moved
// (from another file system copied) into the staging area, outside every tree a walk reads, and
// scanned there as the start reads a tree, so that it keeps its ids.
int begin_entry(job &j) {
    entering_part &in = *entering_of(j);
    const std::string source = j.folder + "/" + in.left[in.next];
    int code = 0;
    if (auto *i = std::get_if<import_part>(&j.of)) {
        const obj_copy_fn copy = ours(source) ? file_move_path : nullptr;
        char *made =
            obj_import_begin(source.c_str(), i->path.c_str(), nullptr, 0, copy, &i->scan, &code);
        in.target = str_val(made);
        free(made);
        return code;
    }
    restore_part &r = std::get<restore_part>(j.of);
    in.target = project_path(j.project);
    const std::string &target = in.target;
    if (!file_isdir(source.c_str()) || obj_type_ex(target.c_str(), 1) == nullptr)
        return FDB_ERROR_OBJ_TYPE;
    // Before the unpacked tree is moved: the scan's begin would refuse it only after that.
    if (fdb_held(&fdb, target.c_str())) return FDB_ERROR_OBJ_HELD;
    errno = 0;
    char *made = fdb_stage_new(&fdb, nullptr);
    if (made == nullptr) return errno != 0 ? errno : EIO;
    r.staged = made;
    free(made);
    code = ours(source) ? file_move_path(source.c_str(), r.staged.c_str())
                        : file_copy_dir(source.c_str(), r.staged.c_str(), 0);
    if (code == 0)
        code = fdb_scan_begin(&fdb, target.c_str(), r.staged.c_str(),
                              FDB_SCAN_FIRST | FDB_SCAN_READ | FDB_SCAN_REPLACE, &r.scan);
    if (code != 0) remove_path(r.staged);
    return code;
}

// Brings an entry whose scan is whole into the database, then checks its schedules against the
// rights of whoever asked. An import's failed check leaves what the check left; a restore's puts
// the old project back (the exchange again). The restored project keeps the ids it was saved with,
// so its variables keep their names. The tree that was replaced (or the restored one, put back
// out) lies in the staging area, from where it leaves the disk off the loop (or a start after a
// crash removes it).
int end_entry(job &j) {
    const std::string &target = entering_of(j)->target;
    if (auto *i = std::get_if<import_part>(&j.of)) {
        char *left = nullptr;
        int code = obj_import_end(i->scan, &left);
        i->scan = nullptr;
        if (left != nullptr) remove_path(left);
        free(left);
        if (code == 0) code = api_fdb_check_imported(target.c_str(), user(j.login.c_str()));
        return code;
    }
    restore_part &r = std::get<restore_part>(j.of);
    int code = fdb_scan_commit(&fdb, r.scan);
    r.scan = nullptr;
    if (code == 0) {
        code = prj_restored(target.c_str());
        if (code == 0) code = api_fdb_check_schedules(target.c_str(), user(j.login.c_str()));
        if (code != 0) {
            // Read anew, the project put back counts its node ids from none: it is brought back
            // whole as a restored one is, or a new node would take the id of one of its own.
            int back = fdb_exchange_obj(&fdb, target.c_str(), r.staged.c_str());
            if (back == 0) back = prj_restored(target.c_str());
            if (back != 0)
                obj_log(0, "error: restore of %s: the old project could not be put back whole: %d",
                        target.c_str(), back);
        } else {
            obj_check_need_build(fdb_get_obj(&fdb, target.c_str()));
        }
    }
    remove_path(r.staged);
    return code;
}

// Whether the entry under way, whose begin or commit met a held tree (code 2079), waits for the
// release as a change of the tree does (api_wait.h): up to param_hold_wait_timeout from the first
// time it met one. Else it ends with code.
bool waits_for_release(entering_part &in, int code) {
    bool waits = false;
    if (code == FDB_ERROR_OBJ_HELD) {
        const uint64_t now = time_clock();
        if (in.held_since == 0) in.held_since = now;
        waits = now - in.held_since < param_hold_wait_timeout;
    }
    // Meanwhile a job asked after it holds those trees only after it, as after a waiting change,
    // so that a loop of backups cannot keep it out.
    if (waits && in.waiting == 0) in.waiting = api_wait_entry(in.target);
    if (!waits) stop_waiting(in);
    return waits;
}

// Works on the entry under way until it is in (true) or the monotonic clock reaches until
// (false, the rest waits for the next pass): its tree pruned, its scan begun, its slices, its
// end (pass: the periodic pass's slice, else a request's or event's own turn). Other entries than
// the backup's project are not restored: the edit right was asked for that project alone.
bool enter_entry(job &j, uint64_t until, bool pass) {
    entering_part &in = *entering_of(j);
    const std::string &e = in.left[in.next];
    const bool restore = kind_of(j) == kind::restore;
    if (restore && e != j.project + ".project") {
        entry_done(j, "", SERVER_ERROR_ACCESS_DENIED);
        return true;
    }
    int code = 0;
    if (j.at == phase::pruning) {
        if (!in.pruned) {
            if (in.pruning.empty()) in.pruning.push_back(j.folder + "/" + e);
            if (!prune_slice(&in.pruning, until)) return false;
            in.pruned = true;
        }
        // Begun in the same pass, one object at least follows: an entry of one object takes
        // one pass.
        code = begin_entry(j);
        if (waits_for_release(in, code)) return false;
        if (code == 0 && !set_phase(j, phase::scanning)) return false;
    }
    if (code == 0) {
        const int more = restore ? fdb_scan_step(&fdb, std::get<restore_part>(j.of).scan, until)
                                 : obj_import_step(std::get<import_part>(j.of).scan, until);
        // The end enters every object of the entry in one go: after a slice that left less
        // than half of a pass, it waits for the next pass, whose step finds the tree whole (a
        // pass without time takes one slice and its end).
        if (more != 0) return false;
        if (pass && api_backup_import_ms > 0 && time_clock() + api_backup_import_ms / 2 > until)
            return false;
        // A commit into a held tree would fail and lose the scan: it waits for the release.
        if (waits_for_release(in, fdb_held(&fdb, in.target.c_str()) ? FDB_ERROR_OBJ_HELD : 0))
            return false;
        code = end_entry(j);
    }
    // A failed import names its object only when the failure left one.
    entry_done(j, code == 0 || (!restore && obj_exists(in.target.c_str()) != 0) ? in.target : "",
               code);
    return true;
}

// The end of a job: its folders go, and {"id", then "result" (a ready JSON text) or, when
// result is null, "error" with failure and the script's output} goes to the "async"
// subscriptions of the browser's connection. The work is done whoever listens; only the message
// needs a listener.
void end_with(uint64_t id, const job &j, const std::string *result, int failure,
              const std::string &output) {
    jstr w;
    jstr_init(&w, 256);
    jstr_opn_obj(&w);
    jstr_akey_ustr(&w, "id", 0, j.rid.c_str(), int64_t(j.rid.size()));
    if (result == nullptr) {
        jstr_akey(&w, "error", 0);
        jstr_opn_obj(&w);
        jstr_akey_int(&w, "code", 0, failure);
        jstr_akey_astr(&w, "message", 0, errstr(failure), 0);
        jstr_akey_ustr(&w, "data", 0, output.c_str(), int64_t(output.size()));
        jstr_cls_obj(&w);
    } else {
        jstr_akey(&w, "result", 0);
        jstr_raw(&w, result->c_str(), int64_t(result->size()));
    }
    jstr_cls_obj(&w);
    end_job(id);
    int count = 0;
    ns_rpc_subscription **subs = ns_rpc_get_subscriptions(j.cid, "async", nullptr, &count);
    for (int i = 0; i < count; i++)
        ns_rpc_subscription_data(subs[i], "async", w.buf, int32_t(w.len));
    free(subs);
    jstr_free(&w);
}

// Brings the next entries of an unpacked import or restore job into the database until the
// monotonic clock reaches until, one slice at least; after the last one the job ends with its
// result; pass as for enter_entry. Nothing goes in while a build runs, as no import or restore
// starts then. 1 when the job is over.
bool enter_slice(uint64_t id, uint64_t until, bool pass) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return true;
    if (prj_building) return false;
    job &j = it->second;
    entering_part &in = *entering_of(j);
    while (in.next < in.left.size()) {
        if (!enter_entry(j, until, pass) || time_clock() >= until) break;
    }
    if (in.next < in.left.size()) return false;
    in.result.push_back(']');
    const job done = j;
    const std::string result = in.result;
    end_with(id, done, &result, 0, "");
    return true;
}

// The error a job's exit status stands for: the unpack script tells an archive past its bounds
// apart (3: too many entries, 4: too large) from other failures.
int unpack_refusal(kind what, int64_t status) {
    if (what == kind::imported || what == kind::restore) {
        if (status == 3) return SERVER_ERROR_INVALID_FORMAT;
        if (status == 4) return EFBIG;
    }
    return SERVER_ERROR_OPERATION_FAILED;
}

// Ends the jobs whose end can no longer come from the exec service: those marked lost with their
// code, and those it took on and has been silent about for param_exec_job_timeout (2451). Each
// ends as a failed job does: its journal entry (its request is long answered), the error pushed
// to the browser's "async" subscriptions, its folders removed and its place free. The exec service
// may still finish one of them later; its event then names no job and changes nothing.
void end_lost_jobs() {
    const uint64_t now = time_clock();
    const uint64_t limit = uint64_t{param_exec_job_timeout} * 1000;
    std::vector<std::pair<uint64_t, int>> ended;
    for (const auto &[id, j] : jobs) {
        if (j.at != phase::waiting || j.started == 0) continue;
        if (j.lost != 0)
            ended.emplace_back(id, j.lost);
        else if (now - j.started >= limit)
            ended.emplace_back(id, int(NS_RPC_ERROR_TIMEOUT));
    }
    for (const auto &[id, code] : ended) {
        const job j = jobs.at(id);
        journal(kind_of(j), nullptr, code, j);
        end_with(id, j, nullptr, code, "");
    }
}

}  // namespace

uint64_t own_turn_until() {
    return time_clock() + api_backup_import_ms / 2;
}

std::string job_folder(const char *dir, const std::string &base) {
    return std::string(str_val(dir)) + "/" + base + "-" + run_id() + "-" +
           std::to_string(++last_folder);
}

std::vector<std::string> backups_under_way(const std::string &name) {
    std::vector<std::string> out;
    for (const auto &[id, j] : jobs)
        if (kind_of(j) == kind::backup && j.project == name) out.push_back(j.archive);
    return out;
}

void forget_jobs() {
    // What is left of removals lies in the staging area, which the start empties, and so does
    // the tree the entry under way of an import or restore had staged: each entry that went in
    // did whole. The job folders (a folder still being linked too) stay for the start, which
    // moves them into the staging area; a walk goes with its job.
    for (auto &[id, j] : jobs) {
        drop_entry(j, false);
        release(j);
    }
    jobs.clear();
}

}  // namespace api_backup_detail

using namespace api_backup_detail;

uint32_t api_backup_import_ms = 50;
uint32_t api_backup_user_jobs = 4;
uint32_t api_backup_jobs_max = 16;

int api_backup_routine() {
    end_lost_jobs();
    const uint64_t until = time_clock() + api_backup_import_ms;
    // First the judging a user's call waits for, in half the pass's time, then, in what is left,
    // the jobs that run without him.
    int pending = judge_slices(time_clock() + api_backup_import_ms / 2);
    // One time for the imports and restores of a pass: the first takes one slice at least, the
    // others only what time is left.
    std::vector<uint64_t> entering;
    for (const auto &[id, j] : jobs)
        if (j.at == phase::pruning || j.at == phase::scanning) entering.push_back(id);
    for (size_t i = 0; i < entering.size(); i++) {
        if ((i == 0 || time_clock() < until) && enter_slice(entering[i], until, true)) continue;
        pending++;
    }
    pending += link_slices(until);
    return pending;
}

void api_cb_exec_event(ns_rpc_subscription *sub, void *) {
    if (sub == nullptr) return;
    if (sub->data == nullptr) {
        // The subscription closed: the link went down (2450) or the exec service ended it. The
        // events of the jobs it took on can no longer come, whatever it does with them now: they
        // end at the next pass, and not in this turn, which may be the stop's (the stop leaves
        // their folders to the start). Jobs not yet answered get their answer's error instead.
        if ((sub->flags & NS_RPC_SUB_F_CLOSE_RECEIVED) == 0) return;
        const int code = int(json_param_int_def(sub->error, "code", 0));
        for (auto &[id, j] : jobs)
            if (j.at == phase::waiting && j.started != 0 && j.lost == 0)
                j.lost = code != 0 ? code : int(NS_RPC_ERROR_DISCONNECTED);
        return;
    }
    const json_token *payload = json_param_tok(sub->data, "payload");
    const uint64_t id = uint64_t(json_param_int_def(payload, "job", 0));
    const char *run = json_param_str_def(payload, "run", nullptr);
    const auto it = run != nullptr && run_id() == run ? jobs.find(id) : jobs.end();
    // A job of an earlier run (the exec service outlives the server) or of nobody: its folder is
    // none of this run's, and what it unpacked is no answer to any job here. Of this run's jobs
    // only one that waits has its end due: an import or restore under way has had it, and a job
    // still linking has not been sent. A job found lost ends as lost. A job this run never
    // started, or one that ended, has none.
    const char *why = run == nullptr || run_id() != run ? "not this run's"
                      : it == jobs.end()                ? "no running job"
                      : it->second.lost != 0            ? "found lost"
                      : it->second.at != phase::waiting ? phase_name(it->second.at)
                                                        : nullptr;
    if (why != nullptr) {
        obj_log(0, "backup job end ignored (%s): %s job %llu of run %s", why,
                str_val(json_param_str_def(payload, "method", nullptr)),
                static_cast<unsigned long long>(id), str_val(run));
        return;
    }
    const int64_t code = json_param_int_def(sub->data, "code", -1);
    job &j = it->second;
    if (code == 0 && entering_of(j) != nullptr) {
        // Each entry costs its tree's scan (and an import's new ids): the entries go in over the
        // passes, the first slices now, and the result goes out after the last.
        if (!set_phase(j, phase::pruning)) return;
        entering_part &in = *entering_of(j);
        in.left = entries(j.folder);
        in.result.assign(1, '[');  // not = "[": g++ 12 warns wrongly (bug 105329)
        enter_slice(id, own_turn_until(), false);
        return;
    }
    const job done = j;
    if (code != 0) {
        const std::string output = str_val(json_param_str_def(sub->data, "output", nullptr));
        end_with(id, done, nullptr, unpack_refusal(kind_of(done), code), output);
    } else {
        const std::string result = result_of(done);
        end_with(id, done, &result, 0, "");
    }
}

int api_backup_busy(const char *path) {
    if (path == nullptr) return 0;
    for (const auto &[id, j] : jobs) {
        if (j.folder == path || (kind_of(j) != kind::backup && j.archive == path)) return 1;
    }
    return 0;
}

// ---- The exec service's answers ----

void api_cb_fdb_export(ns_rpc_req *own, ns_rpc_resp *resp, void *user) {
    answered(own, resp, user, kind::exported);
}

void api_cb_fdb_import(ns_rpc_req *own, ns_rpc_resp *resp, void *user) {
    answered(own, resp, user, kind::imported);
}

void api_cb_backup_create(ns_rpc_req *own, ns_rpc_resp *resp, void *user) {
    answered(own, resp, user, kind::backup);
}

void api_cb_backup_restore(ns_rpc_req *own, ns_rpc_resp *resp, void *user) {
    answered(own, resp, user, kind::restore);
}
