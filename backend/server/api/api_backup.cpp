// The methods of exports, imports and backups: their checks and the jobs they start (whose life
// is api_backup_job.cpp's), the backup list and its deletion, and the downloads' rights.
#include "api_backup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acs.h"
#include "api.h"
#include "api_backup_internal.h"
#include "api_list.h"
#include "api_wait.h"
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
#include "str.h"
#include "time_.h"
#include "user.h"

using namespace api_backup_detail;

namespace {

// ---- Names ----

// "-", 19 characters of stamp and ".tgz" follow the project in a backup's name.
constexpr size_t kBackupTail = 24;
constexpr mode_t kFolderMode = 0750;
constexpr int32_t kRandomChars = 8;

std::string stamp(time_t t) {
    char buf[32];
    const struct tm *tm = time_local(t);
    if (tm == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", tm) != 19) return "";
    return buf;
}

std::string join(const char *dir, const std::string &name) {
    return std::string(str_val(dir)) + "/" + name;
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// An export archive's project (the project path of its first exported path) and who asked for it:
// the archive is his alone.
struct exported_archive {
    std::string project;
    std::string login;
};
// Export archive name -> its project and owner.
std::map<std::string, exported_archive> export_projects;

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

// A backup of the backups folder.
struct backup_file {
    std::string name;
    std::string project;
    uint64_t size = 0;
};

// The backups of the backups folder in directory order (of the project named only, when given):
// its regular files whose name holds a project and does not begin with ".".
std::vector<backup_file> backup_files(const char *only) {
    std::vector<backup_file> out;
    DIR *d = path_backups_dir != nullptr ? opendir(path_backups_dir) : nullptr;
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        const std::string project = backup_project(name);
        if (name[0] == '.' || project.empty() || (only != nullptr && project != only)) continue;
        struct stat st {};
        if (lstat(join(path_backups_dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({name, project, uint64_t(st.st_size)});
    }
    if (d != nullptr) closedir(d);
    return out;
}

// 1 when the user may not make one more backup of the project named: he is no administrator, and
// the project has param_backups_per_project backups, those in the backups folder (regular files
// named after it, as "backup_list" shows them) and those under way. Only an administrator may
// delete a backup, so without the bound anyone with the edit right could fill the disk for good.
bool too_many_backups(user_record *u, const std::string &name) {
    if (api_is_admin_user(u)) return false;
    std::set<std::string> backups;
    for (const std::string &archive : backups_under_way(name))
        backups.insert(str_val(file_name(archive.c_str())));
    for (const backup_file &b : backup_files(name.c_str())) backups.insert(b.name);
    return backups.size() >= param_backups_per_project;
}

// ---- What a backup holds ----
// A backup holds the project as it was, which only unpacking it would show. So when the server
// begins one it writes beside it the list of the nodes and gateways it holds, each by the prefix
// that names its project's id and its own ("P1_N2", the same wherever the node is moved inside
// its project; a node moved into another project takes a new id) and by its path then:
// ".<backup>.list" in the backups folder, {"project":"P<id>","nodes":[["P1_N2","<path>"],...]},
// each node on a line of its own (list_head), so that a large list is read a line at a time.
// A name beginning with "." is never listed, downloaded by anyone but an administrator or written
// through the database (documents begin with "@"), so the list is the server's alone.

// The nodes and gateways that stand in the project now: prefix -> path.
std::map<std::string, std::string> standing_nodes(const std::string &project) {
    std::map<std::string, std::string> out;
    for (fdb_obj *o : api_descendants(project.c_str())) {
        const obj_rec *rec = obj_read_looked_up(o);
        if (rec != nullptr && rec->prefix != nullptr) out.emplace(rec->prefix, o->path);
    }
    return out;
}

}  // namespace

namespace api_backup_detail {

std::string backup_project(const std::string &backup) {
    return backup.size() > kBackupTail ? backup.substr(0, backup.size() - kBackupTail) : "";
}

std::string list_path(const std::string &backup) {
    return join(path_backups_dir, "." + backup + ".list");
}

std::string list_head(const std::string &id) {
    jstr w{};
    jstr_opn_obj(&w);
    jstr_akey_ustr(&w, "project", 0, id.c_str(), int64_t(id.size()));
    jstr_akey(&w, "nodes", 0);
    jstr_opn_arr(&w);
    std::string head(w.buf, w.len);
    jstr_free(&w);
    return head + "\n";
}

int write_holdings(const std::string &backup) {
    const std::string name = backup_project(backup);
    const std::string project = project_path(name);
    std::set<std::string> kept;
    for (const std::string &archive : backups_under_way(name))
        kept.insert(str_val(file_name(archive.c_str())));
    for (const backup_file &b : backup_files(name.c_str())) kept.insert(b.name);
    DIR *d = path_backups_dir != nullptr ? opendir(path_backups_dir) : nullptr;
    std::vector<std::string> stale;
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
        const std::string entry = e->d_name;
        const std::string of =
            entry.size() > 6 && entry[0] == '.' && entry.compare(entry.size() - 5, 5, ".list") == 0
                ? entry.substr(1, entry.size() - 6)
                : "";
        if (!of.empty() && backup_project(of) == name && kept.count(of) == 0) stale.push_back(of);
    }
    if (d != nullptr) closedir(d);
    for (const std::string &of : stale) file_remove(list_path(of).c_str());

    std::string list = list_head(str_val(prj_prefix(project.c_str())));
    jstr w{};
    const char *between = "";
    for (const auto &[prefix, path] : standing_nodes(project)) {
        jstr_reset(&w);
        jstr_opn_arr(&w);
        jstr_ustr(&w, prefix.c_str(), int64_t(prefix.size()));
        jstr_ustr(&w, path.c_str(), int64_t(path.size()));
        jstr_cls_arr(&w);
        list.append(between).append(w.buf, w.len);
        between = ",\n";
    }
    jstr_free(&w);
    list.append(between[0] != '\0' ? "\n]}" : "]}");
    return file_replace_private(list_path(backup).c_str(), list.data(), int64_t(list.size()));
}

void drop_holdings_without(const std::string &archive) {
    if (!file_isfile(archive.c_str()))
        file_remove(list_path(str_val(file_name(archive.c_str()))).c_str());
}

}  // namespace api_backup_detail

namespace {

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

}  // namespace

// ---- Export ----

namespace {

// What an export asks for, read from its "paths": the list as JSON for the journal (empty when
// refused for its length), the outermost of the paths, the first path as asked, the project and
// the archive's base name, and the refusal code of the list itself (0 when it may go on).
struct export_ask {
    std::string paths_json;
    std::vector<std::string> list;
    std::string asked;
    std::string project;
    std::string base;
    int code = 0;
};

export_ask read_export_paths(const ns_rpc_req *req) {
    export_ask a;
    const json_token *paths = json_param_tok(req->params, "paths");
    // A long list is refused before any of it is read, and the journal does not copy it: each
    // entry costs a walk of the tree.
    std::vector<const json_token *> items;
    const int too_long = api_list_param(req, "paths", &items);
    int32_t len = 0;
    const char *json = paths != nullptr && too_long == 0
                           ? json_stringify_buf(&temp_json_buffer, paths, &len)
                           : nullptr;
    a.paths_json = json != nullptr ? std::string(json, size_t(len)) : "";
    bool clean = json_is_array(paths) && paths->size > 0;
    for (size_t k = 0; clean && too_long == 0 && k < items.size(); k++) {
        const std::string p = str_val(json_toktostr(items[k]));
        // Only objects of the projects leave through an export.
        clean = prj_path(p.c_str()) != nullptr && fdb_check_obj_path(&fdb, p.c_str()) == 0;
        a.list.push_back(p);
    }
    a.asked = a.list.empty() ? "" : a.list[0];
    a.list = outermost(a.list);
    const std::string first = a.list.empty() ? "" : a.list[0];
    a.project = str_val(prj_path(first.c_str()));
    if (clean) {
        const std::string from = a.list.size() == 1 ? first : first.substr(0, first.rfind('/'));
        a.base = str_val(fdb_title(from.c_str()));
    }
    a.code = too_long != 0                         ? too_long
             : !clean                              ? int(NS_RPC_ERROR_PARAMS)
             : !api_backup_is_name(a.base.c_str()) ? int(SERVER_ERROR_INVALID_NAME)
                                                   : 0;
    return a;
}

// The trees of the list that the export copies: what the user may not edit is left out, what is
// copied must be wholly viewable. 0, or the refusal with the path it names in *hidden.
int export_copied(user_record *u, const export_ask &a, std::vector<std::string> *copied,
                  std::string *hidden) {
    for (const std::string &p : a.list) {
        if ((!api_is_admin_user(u) && !may_edit(u, p, 1)) || !obj_exists(p.c_str())) continue;
        *hidden = hidden_in(u, p);
        if (!hidden->empty()) return SERVER_ERROR_ACCESS_DENIED;
        copied->push_back(p);
    }
    // An empty archive is refused as a hidden object is, before it takes a job's place: anyone
    // could otherwise fill the places with jobs that carry nothing.
    if (copied->empty()) {
        *hidden = a.asked;
        return SERVER_ERROR_ACCESS_DENIED;
    }
    return too_many_jobs(u) ? SERVER_ERROR_TOO_MANY_JOBS : 0;
}

// The export's job, its trees linked into folder from here on, and the archive's project kept
// for the download's rights.
void start_export(ns_rpc_req *req, user_record *u, const export_ask &a,
                  const std::vector<std::string> &copied, const std::string &folder) {
    // Links, not copies: every document of the database is replaced whole, never written in
    // place, so the files linked keep what they held when they were linked.
    export_part e;
    e.link.walk = new_walk();
    for (const std::string &p : copied) {
        if (const char *abs = fdb_abs_path(&fdb, p.c_str()))
            file_snapshot_begin(e.link.walk.get(), abs, folder.c_str());
    }
    e.link.held = copied;
    e.paths = a.paths_json;
    job j;
    j.project = a.project;
    j.folder = folder;
    j.archive = folder + ".tgz";
    const std::string name = str_val(file_name(j.archive.c_str()));
    char *literal = str_of_str(("/export/" + name).c_str());
    e.result = str_val(literal);
    free(literal);
    j.of = std::move(e);
    // The projects of archives that are gone (the clean-up took them) are forgotten here.
    for (auto it = export_projects.begin(); it != export_projects.end();) {
        const std::string where = join(path_export_dir, it->first);
        it = !exists(where) && !api_backup_busy(where.c_str()) ? export_projects.erase(it) : ++it;
    }
    export_projects[name] = {a.project, str_val(u->login)};
    start_linking(req, std::move(j));
}

}  // namespace

void api_fdb_export(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_required(req, "paths")) return;
    user_record *u = api_user(req);
    const export_ask a = read_export_paths(req);
    std::vector<std::string> copied;
    std::string hidden;
    int code = a.code != 0 ? a.code : export_copied(u, a, &copied, &hidden);
    // The trees are held while they are linked: the changes waiting there go first.
    const int waits = code == 0 ? api_wait_hold(req, copied) : 0;
    if (waits > 0) return;
    if (waits < 0) code = FDB_ERROR_OBJ_HELD;
    const std::string folder = code == 0 ? new_folder(path_export_dir, a.base) : "";
    if (code == 0 && folder.empty()) code = errno != 0 ? errno : EIO;
    if (code != 0) {
        jrnl(req, JRNL_EXPORT, "project", or_null(a.project), "error", code, "data",
             or_null(a.paths_json));
        refuse(req, code, hidden);
        return;
    }
    start_export(req, u, a, copied, folder);
}

// ---- Import ----

void api_fdb_import(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_is_write_access(req) ||
        !api_required(req, "file,path,data"))
        return;
    user_record *u = api_user(req);
    const std::string file = str_val(api_scalar_param(req, "file"));
    const std::string path = str_val(api_scalar_param(req, "path"));
    const std::string project = str_val(prj_path(path.c_str()));
    const std::string title = file.size() > 4 ? file.substr(0, file.size() - 4) : "";
    const std::string archive = join(path_import_dir, file);
    int code = 0;
    std::string data;
    if (prj_building) {
        code = SERVER_ERROR_BUILDING_IN_PROGRESS;
    } else if (!may_edit(u, path, 1)) {
        code = SERVER_ERROR_ACCESS_DENIED;
        data = str_val(obj_path(obj_access(path.c_str(), ACS_EDIT)));
    } else if (!obj_check_editor_hold(path.c_str(), u->login)) {
        code = SERVER_ERROR_EDITOR_HOLD_OBJECT;
    } else if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".tgz") != 0) {
        code = SERVER_ERROR_INVALID_FORMAT;
    } else if (!api_backup_is_name(file.c_str())) {
        code = SERVER_ERROR_INVALID_NAME;
    } else if (exists(archive)) {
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
    const std::string folder = job_folder(path_import_dir, title);
    file_mkpath(folder.c_str(), kFolderMode);
    job j;
    j.project = project;
    j.folder = folder;
    j.archive = archive;
    import_part i;
    i.path = path;
    j.of = std::move(i);
    send_job(req, std::move(j), "unpack_backup.sh", api_cb_fdb_import);
}

// ---- Backups ----

void api_backup_create(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_is_write_access(req) || !api_required(req, "project"))
        return;
    user_record *u = api_user(req);
    const std::string name = str_val(api_scalar_param(req, "project"));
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
    } else if (too_many_jobs(u) || too_many_backups(u, name)) {
        code = SERVER_ERROR_TOO_MANY_JOBS;
    } else if (const int waits = api_wait_hold(req, {project}); waits > 0) {
        // Held while it is linked: the changes waiting in the project go first.
        return;
    } else if (waits < 0) {
        code = FDB_ERROR_OBJ_HELD;
    } else {
        // The stamp is unique against the backups under way; the archive of that second may
        // still be there from a job that ended.
        const std::vector<std::string> under_way = backups_under_way(name);
        const auto archive_of = [&name](time_t t) {
            return join(path_backups_dir, name + "-" + stamp(t) + ".tgz");
        };
        time_t t = time_t(time_s());
        while (std::find(under_way.begin(), under_way.end(), archive_of(t)) != under_way.end()) t++;
        const std::string probe = name + "-" + stamp(t);
        archive = archive_of(t);
        if (exists(archive)) {
            code = SERVER_ERROR_OBJECT_EXISTS;
        } else if ((code = write_holdings(probe + ".tgz")) == 0) {
            // The list is of this moment: the project is held from here until it is linked.
            folder = job_folder(path_export_dir, probe);
            errno = 0;
            // Linked as an export's documents are.
            if (file_mkpath(folder.c_str(), kFolderMode) != 0) {
                code = errno != 0 ? errno : EIO;
            } else if (const int rc = file_snapshot_begin(
                           walk.get(), fdb_abs_path(&fdb, project.c_str()), folder.c_str())) {
                code = rc;
                file_remove(folder.c_str());
            }
            if (code != 0) file_remove(list_path(probe + ".tgz").c_str());
        }
    }
    if (code != 0) {
        jrnl(req, JRNL_BACKUP_CREATE, "project", name.c_str(), "error", code);
        refuse(req, code, data);
        return;
    }
    job j;
    j.project = name;
    j.folder = folder;
    j.archive = archive;
    backup_part b;
    b.link.walk = walk;
    b.link.held = {project};
    j.of = std::move(b);
    start_linking(req, std::move(j));
}

void api_backup_restore(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_is_write_access(req) || !api_required(req, "backup"))
        return;
    user_record *u = api_user(req);
    const std::string backup = str_val(api_scalar_param(req, "backup"));
    const std::string name = backup_project(backup);
    const std::string archive = join(path_backups_dir, backup);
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
    } else if (!api_is_admin_user(u) && may_ask(u, name) &&
               !judged_or_wait(u, {{name, {backup}}}, run_again(req, api_backup_restore))) {
        // Asked again once the project's tree is judged.
        return;
    } else if (!may_have_backup(u, backup)) {
        code = SERVER_ERROR_ACCESS_DENIED;
    } else if (!file_isfile(archive.c_str())) {
        // The backup's name, not where the server keeps it.
        code = SERVER_ERROR_OBJECT_NOT_FOUND;
        data = backup;
    } else if (api_backup_busy(archive.c_str())) {
        code = SERVER_ERROR_OPERATION_IN_PROGRESS;
    } else if (too_many_jobs(u)) {
        code = SERVER_ERROR_TOO_MANY_JOBS;
    }
    if (code != 0) {
        jrnl(req, JRNL_BACKUP_RESTORE, "project", or_null(name), "error", code);
        refuse(req, code, data);
        return;
    }
    char *title = file_title_copy(backup.c_str());
    const std::string folder = job_folder(path_import_dir, str_val(title));
    free(title);
    file_mkpath(folder.c_str(), kFolderMode);
    job j;
    j.of = restore_part{};
    j.project = name;
    j.folder = folder;
    j.archive = archive;
    send_job(req, std::move(j), "unpack_backup.sh", api_cb_backup_restore);
}

void api_backup_list(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_text_params(req)) return;
    user_record *u = api_user(req);
    const char *only = api_scalar_param(req, "project");
    const std::vector<backup_file> files = backup_files(only);
    if (!api_is_admin_user(u)) {
        // The projects he may edit, each with its backups: their trees are judged once for all
        // of them, over the passes when they are large.
        std::map<std::string, bool> asks;
        asked_backups asked;
        for (const backup_file &b : files) {
            auto it = asks.find(b.project);
            if (it == asks.end()) it = asks.emplace(b.project, may_ask(u, b.project)).first;
            if (it->second) asked[b.project].push_back(b.name);
        }
        if (!judged_or_wait(u, asked, run_again(req, api_backup_list))) return;
    }
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_arr(w);
    for (const backup_file &b : files) {
        if (!may_have_backup(u, b.name)) continue;
        jstr_opn_obj(w);
        jstr_akey_ustr(w, "name", 0, b.name.c_str(), int64_t(b.name.size()));
        jstr_akey_uint(w, "size", 0, b.size);
        jstr_cls_obj(w);
    }
    jstr_cls_arr(w);
    ns_rpc_response_raw_result(req, w->buf, int64_t(w->len));
}

void api_backup_delete(ns_rpc_req *req) {
    if (!api_is_admin_writer(req) || !api_required(req, "backup")) return;
    user_record *u = api_user(req);
    const std::string backup = str_val(api_scalar_param(req, "backup"));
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
    } else {
        file_remove(list_path(backup).c_str());
    }
    jrnl(req, JRNL_BACKUP_DELETE, "object", backup.c_str(), "error", code);
    ns_rpc_response(req, code);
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

int api_backup_may_download(user_record *u, int exported, const char *name,
                            void (*again)(uint64_t ticket), uint64_t ticket) {
    if (u == nullptr || name == nullptr || (u->flags & USER_F_BLOCKED) != 0) return 0;
    if (!exported) {
        if (!api_backup_is_name(name)) return 0;
        const std::string backup = name, project = backup_project(backup);
        if (!api_is_admin_user(u) && !project.empty() && may_ask(u, project) &&
            !judged_or_wait(u, {{project, {backup}}}, [again, ticket] {
                if (again != nullptr) again(ticket);
            }))
            return -1;
        return may_have_backup(u, backup) ? 1 : 0;
    }
    auto it = export_projects.find(name);
    if (it == export_projects.end()) return 0;
    const bool own = api_is_admin_user(u) || it->second.login == str_val(u->login);
    return own && may_edit(u, it->second.project, 1) ? 1 : 0;
}

void api_backup_free() {
    forget_jobs();
    forget_judgements();
    export_projects.clear();
}
