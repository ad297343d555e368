// Exports, imports and backups as exec jobs, the backup list and its deletion, and the end of
// every job when the exec service reports it.
#include "api_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acs.h"
#include "api.h"
#include "api_fdb_write.h"
#include "err.h"
#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "init.h"
#include "jrnl.h"
#include "json.h"
#include "jstr.h"
#include "ns_rpc.h"
#include "obj.h"
#include "param.h"
#include "prj.h"
#include "prj_path.h"
#include "purge.h"
#include "schema.h"
#include "service.h"
#include "str.h"
#include "time_.h"
#include "user.h"

namespace {

std::string text(const char *s) {
    return s != nullptr ? s : "";
}

const char *or_null(const std::string &s) {
    return s.empty() ? nullptr : s.c_str();
}

// ---- Names ----

// "-", 19 characters of stamp and ".tgz" follow the project in a backup's name.
constexpr size_t kBackupTail = 24;
constexpr mode_t kFolderMode = 0750;
constexpr int32_t kRandomChars = 8;
// Most paths one export may name.
constexpr int32_t kMaxExportPaths = 1000;

// A backup's project name, "" when the name is too short to hold one.
std::string backup_project(const std::string &backup) {
    return backup.size() > kBackupTail ? backup.substr(0, backup.size() - kBackupTail) : "";
}

std::string project_path(const std::string &name) {
    return "/projects/" + name + ".project";
}

std::string stamp(time_t t) {
    char buf[32];
    const struct tm *tm = time_local(t);
    if (tm == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", tm) != 19) return "";
    return buf;
}

std::string join(const char *dir, const std::string &name) {
    return text(dir) + "/" + name;
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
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

// ---- Jobs ----

enum class kind { exported, imported, backup, restore };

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

// A running job: everything its end needs, so that the end reads nothing but its number from
// the exec service's event.
struct job {
    kind what = kind::exported;
    uint32_t cid = 0;          // the browser's connection
    std::string rid;           // the browser request's id
    std::string project;       // export, import: project path ("" for none); restore: project name
    std::string path;          // import: the folder object to import into
    std::string paths;         // export: the request's "paths" as compact JSON
    std::string folder;        // the folder the script packs or unpacks into
    std::string archive;       // the archive it writes or reads
    std::string login;         // who asked: imported schedules are judged by that user's rights
    std::string result;        // export, backup: the completion's result as JSON; import: the
                               // result array written so far
    bool own_archive = false;  // import: the uploaded archive goes with the job
    // An import or restore whose archive is unpacked: its entries go in over the periodic passes,
    // in the order of the folder's listing, a slice of each at a time; next is the first one not
    // yet in.
    bool entering = false;
    std::vector<std::string> left;
    size_t next = 0;
    // The entry under way: the folders of its unpacked tree still to prune, then its scan into
    // the database (an import's through the object layer; a restore's own, with the staged tree
    // it will exchange with the project).
    std::vector<std::string> pruning;
    obj_import_job *import = nullptr;
    fdb_scan_job *restore = nullptr;
    std::string target;  // the entry's object path
    std::string staged;  // restore: where its tree lies until the exchange, the old one after
    // An export or a backup whose folder is still being linked over the periodic passes: its walk
    // (null once the folder is whole), and the uid of the browser's request, by which the request
    // is found again in its link's queue. The exec service is asked once the folder is whole.
    std::shared_ptr<file_snapshot> walk;
    uint64_t uid = 0;
    // The object paths whose trees the walk links: held in the database (fdb_hold) until the
    // folder is whole, so that the archive holds each tree as it stood when the job began.
    std::vector<std::string> held;
};

std::map<uint64_t, job> jobs;
uint64_t last_job = 0;
// An export archive's project (the project path of its first exported path) and who asked for it:
// the archive is his alone.
struct exported_archive {
    std::string project;
    std::string login;
};
// Export archive name -> its project and owner.
std::map<std::string, exported_archive> export_projects;

// ---- Removal in slices ----

// Removes a file at once and a folder in slices (purge_path): the first one now, until the
// monotonic clock reaches until when a pass's time is to be kept.
void remove_path(const std::string &path, uint64_t until = UINT64_MAX) {
    purge_path(path.c_str(), until);
}

// Forgets the scan of a job's entry under way; what it staged goes in slices, or at a stop is
// left to the start's clean-up.
void drop_entry(job &j, bool remove) {
    char *left = nullptr;
    obj_import_cancel(j.import, &left);
    fdb_scan_cancel(&fdb, j.restore);
    if (remove) {
        remove_path(left != nullptr ? left : j.staged);
    }
    free(left);
    j.import = nullptr;
    j.restore = nullptr;
}

// The end of a job, done or failed: its folder goes; an uploaded archive too.
void end_job(uint64_t id) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return;
    drop_entry(it->second, true);
    const job j = it->second;
    jobs.erase(it);
    remove_path(j.folder);
    if (j.own_archive) remove_path(j.archive);
}

// Sends the "async" request of a new job and leaves the browser's request waiting for the exec
// service's answer, which cb relays.
void send_job(ns_rpc_req *req, job j, const char *script, ns_rpc_response_cb cb) {
    const uint64_t id = ++last_job;
    if (req != nullptr) {
        if (const user_record *u = api_user(req)) j.login = text(u->login);
        j.cid = req->rpc != nullptr ? req->rpc->id : 0;
        j.rid.assign(req->id_len != 0 ? req->id : "", req->id_len);
    }
    std::string command;
    quote(&command, text(file_here(script)));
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
    jstr_akey_astr(&w, "method", 0, method_of(j.what), 0);
    auto key = [&w](const char *k, const std::string &v) {
        jstr_akey_ustr(&w, k, 0, or_null(v), int64_t(v.size()));
    };
    switch (j.what) {
        case kind::exported:
            key("project", j.project);
            jstr_akey_raw(&w, "paths", 0, j.paths.c_str(), int64_t(j.paths.size()));
            key("result", j.result);
            break;
        case kind::imported:
            key("project", j.project);
            key("path", j.path);
            key("dst", j.folder);
            key("src", j.archive);
            break;
        case kind::backup:
            jstr_akey_raw(&w, "result", 0, "true", 4);
            break;
        case kind::restore:
            key("project", j.project);
            key("dst", j.folder);
            key("src", j.archive);
            break;
    }
    // The job's number: the end finds its record by it, never by paths a message could name.
    jstr_akey_uint(&w, "job", 0, id);
    jstr_cls_obj(&w);
    jstr_cls_obj(&w);
    jobs[id] = std::move(j);
    ns_rpc_api_log_next_request("command", "result");
    ns_rpc_request(srv_exec != nullptr ? srv_exec->link : nullptr, "async", w.buf, int64_t(w.len),
                   cb, req);
    jstr_free(&w);
}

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

// The answer to a job's request: its journal entry (from the job's record; an empty one when the
// job is gone), then the relay.
template <class Journal>
void answered(ns_rpc_req *own, ns_rpc_resp *resp, void *user, Journal journal) {
    static const job none;
    auto *browser = static_cast<ns_rpc_req *>(user);
    const int code = answer_code(resp);
    const uint64_t id = job_of(own);
    const auto it = jobs.find(id);
    journal(browser, code, it != jobs.end() ? it->second : none);
    relay(browser, resp, code, id);
}

// A refusal before any job, after its journal entry: the error, with data when given.
void refuse(ns_rpc_req *req, int code, const std::string &data = "") {
    if (data.empty())
        ns_rpc_response_err(req, code);
    else
        ns_rpc_response_error(req, code, nullptr, data.c_str(), 0);
}

// The end of the first slices a request or an event takes in its own turn of the loop: half a
// pass's time, as the periodic pass may follow in that same turn.
uint64_t own_turn_until() {
    return time_clock() + api_backup_import_ms / 2;
}

// ---- Job folders linked over the passes ----

// A snapshot of a project holds one link per document: thousands of them, too many for one turn
// of the loop. So an export's and a backup's folder is linked a slice at a time, the first in the
// request's own turn (a small tree is whole with it) and the rest in the periodic passes, and
// only then packed. The browser's request waits meanwhile.

std::shared_ptr<file_snapshot> new_walk() {
    return std::shared_ptr<file_snapshot>(new file_snapshot{}, [](file_snapshot *s) {
        file_snapshot_free(s);
        delete s;
    });
}

// Gives back the holds of a job whose folder no longer links.
void release(job &j) {
    for (const std::string &p : j.held) fdb_release(&fdb, p.c_str());
    j.held.clear();
}

// 1 when the user may not start one more job: the process runs api_backup_jobs_max jobs, or the
// user api_backup_user_jobs. Each holds an archive and a folder on the disk until it ends, and
// a stop would leave them all to the next start.
bool too_many_jobs(const user_record *u) {
    if (jobs.size() >= api_backup_jobs_max) return true;
    const std::string login = text(u != nullptr ? u->login : nullptr);
    uint32_t own = 0;
    for (const auto &[id, j] : jobs) own += j.login == login ? 1 : 0;
    return own >= api_backup_user_jobs;
}

// The browser's request of a job while it still waits in its link's queue: a link that closes
// keeps its record, and the requests it received, until each is answered. Null once the
// request is answered or dropped with its link.
ns_rpc_req *browser_of(const job &j) {
    return api_waiting_request(j.cid, j.uid);
}

// Links more of a linking job's folder, until the monotonic clock reaches until, and once it is
// whole sends the job to the exec service as a job linked in one go would have been, whether or
// not the browser still waits: the work is done whoever listens. req is the browser's request
// when the caller holds it, else it is found again. A backup whose link failed is refused as in
// one go; an export packs what could be linked. 1 when the job no longer links.
bool link_slice(uint64_t id, uint64_t until, ns_rpc_req *req = nullptr) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return true;
    bool whole = false;
    do whole = file_snapshot_step(it->second.walk.get(), 1) != 0;
    while (!whole && time_clock() < until);
    const bool backup = it->second.what == kind::backup;
    const int code = backup ? it->second.walk->error : 0;
    if (!whole && code == 0) return false;
    if (req == nullptr) req = browser_of(it->second);
    job j = std::move(it->second);
    jobs.erase(it);
    j.walk.reset();
    release(j);
    if (code == 0) {
        send_job(req, std::move(j), "pack_backup.sh",
                 backup ? api_cb_backup_create : api_cb_fdb_export);
        return true;
    }
    // The request may be gone: the executor is named all the same.
    jrnl(req, JRNL_BACKUP_CREATE, "project", or_null(j.project), "error", code, "executor",
         executor_of(req, j));
    if (req != nullptr) refuse(req, code);
    remove_path(j.folder);
    return true;
}

// A job whose folder is to be linked: it runs from now on (its folder and archive are busy for
// the clean-up), its trees are held, and its first slice is linked at once.
void start_linking(ns_rpc_req *req, job j) {
    for (const std::string &p : j.held) fdb_hold(&fdb, p.c_str());
    j.cid = req->rpc != nullptr ? req->rpc->id : 0;
    j.rid.assign(req->id_len != 0 ? req->id : "", req->id_len);
    j.uid = req->uid;
    if (const user_record *u = api_user(req)) j.login = text(u->login);
    const uint64_t id = ++last_job;
    jobs[id] = std::move(j);
    link_slice(id, own_turn_until(), req);
}

// The linking jobs of a pass, within the time left of it: the first one links one entry at least,
// whatever the imports took. The number still linking after.
int link_slices(uint64_t until) {
    std::vector<uint64_t> linking;
    for (const auto &[id, j] : jobs)
        if (j.walk != nullptr) linking.push_back(id);
    int pending = 0;
    for (size_t i = 0; i < linking.size(); i++) {
        if ((i == 0 || time_clock() < until) && link_slice(linking[i], until)) continue;
        pending++;
    }
    return pending;
}

bool may_edit(user_record *u, const std::string &path, int through) {
    return u != nullptr && (acs(u, path.c_str(), ACS_EDIT, through) & ACS_EDIT) != 0;
}

// What a copy of path (the object and everything below it) would carry that the user may not
// view: the path of the object whose rule hides the first such object, "" when there is none.
// An archive leaves the server's hands, so no rule below the copied object may be skipped.
std::string hidden_in(user_record *u, const std::string &path) {
    if (api_is_admin_user(u)) return "";
    std::string hidden;
    if (acs(u, path.c_str(), ACS_VIEW, 1) == 0) {
        hidden = path;
    } else {
        for (const fdb_obj *o : api_descendants(path.c_str())) {
            if (acs(u, o->path, ACS_VIEW, 1) == 0) {
                hidden = o->path;
                break;
            }
        }
    }
    if (hidden.empty()) return "";
    const char *denier = obj_path(obj_access(hidden.c_str(), ACS_VIEW));
    return denier != nullptr ? denier : hidden;
}

// 1 when the user may have the backups of the project named: an administrator always; anyone
// else with the edit right on the project as it now stands and when the walk backup_create makes
// finds nothing in it he may not view. A backup holds the project as it was, but what it was is
// only known by unpacking it; the project's rules now are the ones that decide.
bool may_take_backup(user_record *u, const std::string &name) {
    if (api_is_admin_user(u)) return true;
    const std::string project = project_path(name);
    return obj_exists(project.c_str()) && may_edit(u, project, 1) && hidden_in(u, project).empty();
}

// A new export folder "<dir>/<base>-<stamp>-<random>", made with its missing parents: the stamp
// of this second, the random part so that nobody finds another's archive by its time. "" when
// none could be made.
std::string new_folder(const char *dir, const std::string &base) {
    for (time_t t = time_t(time_s());; t++) {
        char *r = str_random(kRandomChars);
        if (r == nullptr) return "";
        std::string name = base;
        name.append("-").append(stamp(t)).append("-").append(r);
        free(r);
        const std::string folder = join(dir, name);
        if (exists(folder)) continue;
        return file_mkpath(folder.c_str(), kFolderMode) == 0 ? folder : "";
    }
}

// ---- Unpacked trees ----

// Takes out of an unpacked tree, without following any link, everything that is neither a
// folder nor a regular file: the script refuses such archives, and nothing that reaches the
// database may point outside it. The kinds come from the folder listings, so that a tree of
// folders and files costs no look-up of its own. Folders holds those still to prune (the next
// one last): one at least goes, more until the monotonic clock reaches until. True when none is
// left.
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
        while (const dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            unsigned char kind = e->d_type;
            struct stat st {};
            if (kind == DT_UNKNOWN && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            if (kind == DT_DIR)
                folders->push_back(path + "/" + e->d_name);
            else if (kind != DT_REG)
                unlinkat(dirfd(d), e->d_name, 0);
        }
        closedir(d);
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
    jstr w{};
    write_entry(&w, j.left[j.next], path, code);
    if (j.result.size() > 1) j.result.push_back(',');
    j.result.append(w.buf, w.len);
    jstr_free(&w);
    j.next++;
    j.pruning.clear();
    j.target.clear();
    j.staged.clear();
}

// Begins the scan of an entry whose tree is pruned, into the object path it names in j.target.
// An import's goes through the object layer's import (names and types checked there; a tree of
// this user's is moved in whole, copied only from another file system). A restore's tree is moved
// (from another file system copied) beside the project under a name that every scan skips and
// the start removes, and scanned there as the start reads a tree, so that it keeps its ids.
int begin_entry(job &j) {
    const std::string source = j.folder + "/" + j.left[j.next];
    int code = 0;
    if (j.what == kind::imported) {
        const obj_copy_fn copy = ours(source) ? file_move_path : nullptr;
        char *made =
            obj_import_begin(source.c_str(), j.path.c_str(), nullptr, 0, copy, &j.import, &code);
        j.target = text(made);
        free(made);
        return code;
    }
    j.target = project_path(j.project);
    const std::string &target = j.target;
    if (!file_isdir(source.c_str()) || obj_type_ex(target.c_str(), 1) == nullptr)
        return FDB_ERROR_OBJ_TYPE;
    const char *abs = fdb_abs_path(&fdb, target.c_str());
    errno = 0;
    char *made = abs != nullptr ? file_stage_dir(abs, nullptr) : nullptr;
    if (made == nullptr) return abs == nullptr ? int(FDB_ERROR_OBJ_PATH) : errno != 0 ? errno : EIO;
    j.staged = made;
    free(made);
    code = ours(source) ? file_move_path(source.c_str(), j.staged.c_str())
                        : file_copy_dir(source.c_str(), j.staged.c_str(), 0);
    if (code == 0)
        code = fdb_scan_begin(&fdb, target.c_str(), j.staged.c_str(),
                              FDB_SCAN_FIRST | FDB_SCAN_READ | FDB_SCAN_REPLACE, &j.restore);
    if (code != 0) remove_path(j.staged);
    return code;
}

// Brings an entry whose scan is whole into the database, then checks its schedules against the
// rights of whoever asked. An import's failed check leaves what the check left; a restore's puts
// the old project back (the exchange again). The restored project keeps the ids it was saved with,
// so its variables keep their names. The tree that was replaced (or the restored one, put back
// out) lies under the staged name, which a start after a crash removes as well; its first slice
// ends with the pass's time.
int end_entry(job &j, uint64_t until) {
    const std::string &target = j.target;
    if (j.what == kind::imported) {
        char *left = nullptr;
        int code = obj_import_end(j.import, &left);
        j.import = nullptr;
        if (left != nullptr) remove_path(left);
        free(left);
        if (code == 0) code = api_fdb_check_imported(target.c_str(), user(j.login.c_str()));
        return code;
    }
    int code = fdb_scan_commit(&fdb, j.restore);
    j.restore = nullptr;
    if (code == 0) {
        code = prj_restored(target.c_str());
        if (code == 0) code = api_fdb_check_schedules(target.c_str(), user(j.login.c_str()));
        if (code != 0) {
            if (const int back = fdb_exchange_obj(&fdb, target.c_str(), j.staged.c_str()))
                obj_log(0, "error: restore of %s: the old project could not be put back: %d",
                        target.c_str(), back);
        } else {
            obj_check_need_build(fdb_get_obj(&fdb, target.c_str()));
        }
    }
    remove_path(j.staged, until);
    return code;
}

// Works on the entry under way until it is in (true) or the monotonic clock reaches until
// (false, the rest waits for the next pass): its tree pruned, its scan begun, its slices, its
// end. Other entries than the backup's project are not restored: the edit right was asked for
// that project alone.
bool enter_entry(job &j, uint64_t until) {
    const std::string &e = j.left[j.next];
    if (j.what == kind::restore && e != j.project + ".project") {
        entry_done(j, "", SERVER_ERROR_ACCESS_DENIED);
        return true;
    }
    int code = 0;
    if (j.import == nullptr && j.restore == nullptr) {
        if (j.pruning.empty()) j.pruning.push_back(j.folder + "/" + e);
        if (!prune_slice(&j.pruning, until)) return false;
        // Begun in the same pass, one object at least follows: an entry of one object takes
        // one pass.
        code = begin_entry(j);
    }
    if (code == 0) {
        const int more = j.what == kind::imported ? obj_import_step(j.import, until)
                                                  : fdb_scan_step(&fdb, j.restore, until);
        if (more != 0) return false;
        code = end_entry(j, until);
    }
    // A failed import names its object only when the failure left one.
    entry_done(j,
               code == 0 || (j.what == kind::imported && obj_exists(j.target.c_str()) != 0)
                   ? j.target
                   : "",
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
// result. Nothing goes in while a build runs, as no import or restore starts then. 1 when the job
// is over.
bool enter_slice(uint64_t id, uint64_t until) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return true;
    if (prj_building) return false;
    job &j = it->second;
    while (j.next < j.left.size()) {
        if (!enter_entry(j, until) || time_clock() >= until) break;
    }
    if (j.next < j.left.size()) return false;
    j.result.push_back(']');
    const job done = j;
    end_with(id, done, &done.result, 0, "");
    return true;
}

// The paths in their first order without repeats and without those under another of them:
// the object is copied with everything below it once.
std::vector<std::string> outermost(const std::vector<std::string> &paths) {
    std::vector<std::string> out;
    for (const std::string &p : paths) {
        bool covered = false;
        for (const std::string &q : paths)
            covered = covered || (q != p && str_is_subpath(q.c_str(), p.c_str()));
        for (const std::string &q : out) covered = covered || q == p;
        if (!covered) out.push_back(p);
    }
    return out;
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

}  // namespace

uint32_t api_backup_import_ms = 50;
uint32_t api_backup_user_jobs = 4;
uint32_t api_backup_jobs_max = 16;

int api_backup_routine() {
    // One time for the imports and restores of a pass: the first takes one slice at least, the
    // others only what time is left.
    std::vector<uint64_t> entering;
    for (const auto &[id, j] : jobs)
        if (j.entering) entering.push_back(id);
    const uint64_t until = time_clock() + api_backup_import_ms;
    int pending = 0;
    for (size_t i = 0; i < entering.size(); i++) {
        if ((i == 0 || time_clock() < until) && enter_slice(entering[i], until)) continue;
        pending++;
    }
    pending += link_slices(until);
    return pending;
}

// ---- Export ----

void api_fdb_export(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_required(req, "paths")) return;
    user_record *u = api_user(req);
    const json_token *paths = json_param_tok(req->params, "paths");
    int32_t len = 0;
    const char *json = paths ? json_stringify_buf(&temp_json_buffer, paths, &len) : nullptr;
    const std::string paths_json = json != nullptr ? std::string(json, size_t(len)) : "";
    std::vector<std::string> list;
    bool clean = json_is_array(paths) && paths->size > 0;
    // A long list is refused before any of it is read: each entry costs a walk of the tree.
    const bool too_long = clean && paths->size > kMaxExportPaths;
    for (const json_token *el = clean && !too_long ? json_first(paths) : nullptr;
         clean && el != nullptr; el = json_next(el)) {
        const std::string p = text(json_toktostr(el));
        // Only objects of the projects leave through an export.
        clean = prj_path(p.c_str()) != nullptr && fdb_check_obj_path(&fdb, p.c_str()) == 0;
        list.push_back(p);
    }
    list = outermost(list);
    const std::string first = list.empty() ? "" : list[0];
    const std::string project = text(prj_path(first.c_str()));
    std::string base;
    if (clean) {
        const std::string from = list.size() == 1 ? first : first.substr(0, first.rfind('/'));
        base = text(fdb_title(from.c_str()));
    }
    int code = too_long                            ? int(SERVER_ERROR_INVALID_FORMAT)
               : !clean                            ? int(NS_RPC_ERROR_PARAMS)
               : !api_backup_is_name(base.c_str()) ? int(SERVER_ERROR_INVALID_NAME)
               : too_many_jobs(u)                  ? int(SERVER_ERROR_TOO_MANY_JOBS)
                                                   : 0;
    // What the user may not edit is left out; what is copied must be wholly viewable.
    std::vector<std::string> copied;
    std::string hidden;
    for (size_t i = 0; code == 0 && i < list.size(); i++) {
        const std::string &p = list[i];
        if ((!api_is_admin_user(u) && !may_edit(u, p, 1)) || !obj_exists(p.c_str())) continue;
        hidden = hidden_in(u, p);
        if (!hidden.empty()) code = SERVER_ERROR_ACCESS_DENIED;
        copied.push_back(p);
    }
    std::string folder = code == 0 ? new_folder(path_export_dir, base) : "";
    if (code != 0 || folder.empty()) {
        const int c = code != 0 ? code : (errno != 0 ? errno : EIO);
        jrnl(req, JRNL_EXPORT, "project", or_null(project), "error", c, "data",
             or_null(paths_json));
        refuse(req, c, hidden);
        return;
    }
    // Links, not copies: every document of the database is replaced whole, never written in
    // place, so the files linked keep what they held when they were linked.
    job j;
    j.walk = new_walk();
    for (const std::string &p : copied) {
        if (const char *abs = fdb_abs_path(&fdb, p.c_str()))
            file_snapshot_begin(j.walk.get(), abs, folder.c_str());
    }
    j.what = kind::exported;
    j.held = copied;
    j.project = project;
    j.paths = paths_json;
    j.folder = folder;
    j.archive = folder + ".tgz";
    const std::string name = text(file_name(j.archive.c_str()));
    char *literal = str_of_str(("/export/" + name).c_str());
    j.result = text(literal);
    free(literal);
    // The projects of archives that are gone (the clean-up took them) are forgotten here.
    for (auto e = export_projects.begin(); e != export_projects.end();) {
        const std::string where = join(path_export_dir, e->first);
        e = !exists(where) && !api_backup_busy(where.c_str()) ? export_projects.erase(e) : ++e;
    }
    export_projects[name] = {project, text(u->login)};
    start_linking(req, std::move(j));
}

void api_cb_fdb_export(ns_rpc_req *own, ns_rpc_resp *resp, void *user) {
    answered(own, resp, user, [](ns_rpc_req *browser, int code, const job &j) {
        const std::string project = text(prj_name(j.project.c_str()));
        jrnl(browser, JRNL_EXPORT, "project", or_null(project), "error", code, "data",
             or_null(j.paths), "executor", executor_of(browser, j));
    });
}

// ---- Import ----

void api_fdb_import(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_is_write_access(req) ||
        !api_required(req, "file,path,data"))
        return;
    user_record *u = api_user(req);
    const std::string file = text(api_scalar_param(req, "file"));
    const std::string path = text(api_scalar_param(req, "path"));
    const std::string project = text(prj_path(path.c_str()));
    const std::string title = file.size() > 4 ? file.substr(0, file.size() - 4) : "";
    const std::string archive = join(path_import_dir, file);
    const std::string folder = join(path_import_dir, title);
    int code = 0;
    std::string data;
    if (prj_building) {
        code = SERVER_ERROR_BUILDING_IN_PROGRESS;
    } else if (!may_edit(u, path, 1)) {
        code = SERVER_ERROR_ACCESS_DENIED;
        data = text(obj_path(obj_access(path.c_str(), ACS_EDIT)));
    } else if (!obj_check_editor_hold(path.c_str(), u->login)) {
        code = SERVER_ERROR_EDITOR_HOLD_OBJECT;
    } else if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".tgz") != 0) {
        code = SERVER_ERROR_INVALID_FORMAT;
    } else if (!api_backup_is_name(file.c_str())) {
        code = SERVER_ERROR_INVALID_NAME;
    } else if (exists(archive) || exists(folder)) {
        code = SERVER_ERROR_OPERATION_IN_PROGRESS;
    } else if (too_many_jobs(u)) {
        code = SERVER_ERROR_TOO_MANY_JOBS;
    }
    if (code != 0) {
        jrnl(req, JRNL_IMPORT, "project", or_null(project), "error", code);
        refuse(req, code, data);
        return;
    }
    const char *b64 = api_scalar_param(req, "data");
    int32_t size = 0;
    uint8_t *bytes =
        b64 != nullptr ? str_base64_decode(b64, json_size(req->params, "data"), &size) : nullptr;
    // Nothing that decodes writes nothing: the script then fails the job.
    if (bytes != nullptr) file_write(archive.c_str(), bytes, size);
    free(bytes);
    file_mkpath(folder.c_str(), kFolderMode);
    job j;
    j.what = kind::imported;
    j.project = project;
    j.path = path;
    j.folder = folder;
    j.archive = archive;
    j.own_archive = true;
    send_job(req, std::move(j), "unpack_backup.sh", api_cb_fdb_import);
}

void api_cb_fdb_import(ns_rpc_req *own, ns_rpc_resp *resp, void *user) {
    answered(own, resp, user, [](ns_rpc_req *browser, int code, const job &j) {
        const std::string project = text(prj_name(j.project.c_str()));
        jrnl(browser, JRNL_IMPORT, "project", or_null(project), "error", code, "data",
             or_null(j.path), "executor", executor_of(browser, j));
    });
}

// ---- Backups ----

void api_backup_create(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_is_write_access(req) || !api_required(req, "project"))
        return;
    user_record *u = api_user(req);
    const std::string name = text(api_scalar_param(req, "project"));
    const std::string project = project_path(name);
    int code = 0;
    std::string data, folder, archive;
    std::shared_ptr<file_snapshot> walk = new_walk();
    if (!api_backup_is_name(name.c_str())) {
        code = SERVER_ERROR_INVALID_NAME;
    } else if (!obj_exists(project.c_str())) {
        code = SERVER_ERROR_OBJECT_NOT_FOUND;
    } else if (!may_edit(u, project, 0)) {
        code = SERVER_ERROR_EDIT_ACCESS_DENIED;
        data = project;
    } else if (!(data = hidden_in(u, project)).empty()) {
        code = SERVER_ERROR_ACCESS_DENIED;
    } else if (too_many_jobs(u)) {
        code = SERVER_ERROR_TOO_MANY_JOBS;
    } else {
        // The stamp is unique against the export folder; the archive of that second may still
        // be there from a job that ended.
        std::string probe = name + "-" + stamp(time_t(time_s()));
        for (time_t t = time_t(time_s()); exists(join(path_export_dir, probe));)
            probe = name + "-" + stamp(++t);
        archive = join(path_backups_dir, probe + ".tgz");
        if (exists(archive)) {
            code = SERVER_ERROR_OBJECT_EXISTS;
        } else {
            folder = join(path_export_dir, probe);
            errno = 0;
            // Linked as an export's documents are.
            if (file_mkpath(folder.c_str(), kFolderMode) != 0) {
                code = errno != 0 ? errno : EIO;
            } else if (const int rc = file_snapshot_begin(
                           walk.get(), fdb_abs_path(&fdb, project.c_str()), folder.c_str())) {
                code = rc;
                file_remove(folder.c_str());
            }
        }
    }
    if (code != 0) {
        jrnl(req, JRNL_BACKUP_CREATE, "project", name.c_str(), "error", code);
        refuse(req, code, data);
        return;
    }
    job j;
    j.what = kind::backup;
    j.project = name;
    j.folder = folder;
    j.archive = archive;
    j.result = "true";
    j.walk = walk;
    j.held = {project};
    start_linking(req, std::move(j));
}

void api_cb_backup_create(ns_rpc_req *own, ns_rpc_resp *resp, void *user) {
    answered(own, resp, user, [](ns_rpc_req *browser, int code, const job &j) {
        jrnl(browser, JRNL_BACKUP_CREATE, "project", or_null(j.project), "error", code, "executor",
             executor_of(browser, j));
    });
}

void api_backup_restore(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_is_write_access(req) || !api_required(req, "backup"))
        return;
    user_record *u = api_user(req);
    const std::string backup = text(api_scalar_param(req, "backup"));
    const std::string name = backup_project(backup);
    const std::string archive = join(path_backups_dir, backup);
    char *title = file_title_copy(backup.c_str());
    const std::string folder = join(path_import_dir, text(title));
    free(title);
    int code = 0;
    std::string data;
    if (prj_building) {
        code = SERVER_ERROR_BUILDING_IN_PROGRESS;
    } else if (name.empty()) {
        code = NS_RPC_ERROR_PARAMS;
    } else if (!api_backup_is_name(backup.c_str()) || !api_backup_is_name(name.c_str())) {
        code = SERVER_ERROR_INVALID_NAME;
    } else if (!may_edit(u, project_path(name), 1)) {
        code = SERVER_ERROR_ACCESS_DENIED;
    } else if (!file_isfile(archive.c_str())) {
        code = SERVER_ERROR_OBJECT_NOT_FOUND;
        data = archive;
    } else if (exists(folder)) {
        code = SERVER_ERROR_OPERATION_IN_PROGRESS;
    } else if (too_many_jobs(u)) {
        code = SERVER_ERROR_TOO_MANY_JOBS;
    }
    if (code != 0) {
        jrnl(req, JRNL_BACKUP_RESTORE, "project", or_null(name), "error", code);
        refuse(req, code, data);
        return;
    }
    file_mkpath(folder.c_str(), kFolderMode);
    job j;
    j.what = kind::restore;
    j.project = name;
    j.folder = folder;
    j.archive = archive;
    send_job(req, std::move(j), "unpack_backup.sh", api_cb_backup_restore);
}

void api_cb_backup_restore(ns_rpc_req *own, ns_rpc_resp *resp, void *user) {
    answered(own, resp, user, [](ns_rpc_req *browser, int code, const job &j) {
        jrnl(browser, JRNL_BACKUP_RESTORE, "project", or_null(j.project), "error", code, "executor",
             executor_of(browser, j));
    });
}

void api_backup_list(ns_rpc_req *req) {
    if (!api_is_registered_user(req)) return;
    user_record *u = api_user(req);
    const char *only = api_scalar_param(req, "project");
    // Whether each project's backups may be listed to this user, judged once per project.
    std::map<std::string, bool> shown;
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_arr(w);
    DIR *d = path_backups_dir != nullptr ? opendir(path_backups_dir) : nullptr;
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        const std::string project = backup_project(name);
        if (name[0] == '.' || project.empty() || (only != nullptr && project != only)) continue;
        struct stat st {};
        if (lstat(join(path_backups_dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto seen = shown.find(project);
        if (seen == shown.end()) seen = shown.emplace(project, may_take_backup(u, project)).first;
        if (!seen->second) continue;
        jstr_opn_obj(w);
        jstr_akey_ustr(w, "name", 0, name.c_str(), int64_t(name.size()));
        jstr_akey_uint(w, "size", 0, uint64_t(st.st_size));
        jstr_cls_obj(w);
    }
    if (d != nullptr) closedir(d);
    jstr_cls_arr(w);
    ns_rpc_response_raw_result(req, w->buf, int64_t(w->len));
}

void api_backup_delete(ns_rpc_req *req) {
    if (!api_is_admin_writer(req) || !api_required(req, "backup")) return;
    user_record *u = api_user(req);
    const std::string backup = text(api_scalar_param(req, "backup"));
    const std::string name = backup_project(backup);
    const std::string archive = join(path_backups_dir, backup);
    int code = 0;
    if (name.empty()) {
        code = NS_RPC_ERROR_PARAMS;
    } else if (!api_backup_is_name(backup.c_str())) {
        code = SERVER_ERROR_INVALID_NAME;
    } else if (!may_edit(u, project_path(name), 1)) {
        code = SERVER_ERROR_ACCESS_DENIED;
    } else if (!exists(archive)) {
        code = SERVER_ERROR_OBJECT_NOT_FOUND;
    } else if (file_remove(archive.c_str()) != 0) {
        code = errno != 0 ? errno : EIO;
    }
    jrnl(req, JRNL_BACKUP_DELETE, "object", backup.c_str(), "error", code);
    ns_rpc_response(req, code);
}

// ---- The end of a job ----

void api_cb_exec_event(ns_rpc_subscription *sub, void *) {
    if (sub == nullptr || sub->data == nullptr) return;
    const json_token *payload = json_param_tok(sub->data, "payload");
    const uint64_t id = uint64_t(json_param_int_def(payload, "job", 0));
    auto it = jobs.find(id);
    // An import or restore under way has had its event; a job still linking has not been sent
    // (the number is of another run's job).
    if (it == jobs.end() || it->second.entering || it->second.walk != nullptr) return;
    const int64_t code = json_param_int_def(sub->data, "code", -1);
    if (code == 0 && (it->second.what == kind::imported || it->second.what == kind::restore)) {
        // Each entry costs its tree's scan (and an import's new ids): the entries go in over the
        // passes, the first slices now, and the result goes out after the last.
        job &j = it->second;
        j.entering = true;
        j.left = entries(j.folder);
        j.result = "[";
        enter_slice(id, own_turn_until());
        return;
    }
    const job j = it->second;
    if (code != 0) {
        const std::string output = text(json_param_str_def(sub->data, "output", nullptr));
        end_with(id, j, nullptr, unpack_refusal(j.what, code), output);
    } else {
        end_with(id, j, &j.result, 0, "");
    }
}

// ---- Names, folders and downloads ----

int api_backup_is_name(const char *name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.') return 0;
    for (const char *c = name; *c != '\0'; c++) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                        (*c >= '0' && *c <= '9') || *c == '.' || *c == '_' || *c == '-';
        if (!ok) return 0;
    }
    return 1;
}

int api_backup_busy(const char *path) {
    if (path == nullptr) return 0;
    for (const auto &[id, j] : jobs) {
        if (j.folder == path || (j.what != kind::backup && j.archive == path)) return 1;
    }
    return 0;
}

int api_backup_may_download(user_record *u, int exported, const char *name) {
    if (u == nullptr || name == nullptr || (u->flags & USER_F_BLOCKED) != 0) return 0;
    if (!exported) {
        const std::string project = api_backup_is_name(name) ? backup_project(name) : "";
        return !project.empty() && may_take_backup(u, project) ? 1 : 0;
    }
    auto it = export_projects.find(name);
    if (it == export_projects.end()) return 0;
    const bool own = api_is_admin_user(u) || it->second.login == text(u->login);
    return own && may_edit(u, it->second.project, 1) ? 1 : 0;
}

void api_backup_free() {
    // What is left of removals in slices lies under hidden names the start removes, and so do
    // the job folder of an import or restore stopped part-way and the tree its entry under way
    // had staged: each entry that went in did whole. A folder still being linked stays for the
    // clean-up too; its walk goes with its job.
    for (auto &[id, j] : jobs) {
        drop_entry(j, false);
        release(j);
    }
    jobs.clear();
    export_projects.clear();
}
