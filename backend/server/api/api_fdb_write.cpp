// The write methods of the project database, the editor holds and the builder's side of builds.
#include "api_fdb_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acs.h"
#include "api.h"
#include "api_wait.h"
#include "drv.h"
#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "gw.h"
#include "init.h"
#include "jrnl.h"
#include "json.h"
#include "mem.h"
#include "ns_rpc.h"
#include "obj.h"
#include "obj_sync.h"
#include "obj_view.h"
#include "param.h"
#include "prj.h"
#include "prj_path.h"
#include "schema.h"
#include "service.h"
#include "str.h"
#include "time_.h"
#include "user.h"

namespace {

// The outcome of a write: its code and the text sent as the error's "data" (none when empty).
struct outcome {
    int code = 0;
    std::string data;
};

// The journal entry of a write, also of a refusal.
void journal(ns_rpc_req *req, int event, const std::string &path, int code) {
    const std::string project = str_val(prj_name(path.c_str()));
    const std::string object = str_val(prj_pseudo_path(path.c_str(), 0));
    // References a move or delete could not rewrite stay as they were; the entry names them.
    const std::string unsynced = obj_sync_failures();
    obj_sync_reset();
    if (unsynced.empty()) {
        jrnl(req, event, "project", project.c_str(), "object", object.c_str(), "error", code,
             nullptr);
    } else {
        jrnl(req, event, "project", project.c_str(), "object", object.c_str(), "error", code,
             "data", unsynced.c_str(), nullptr);
    }
}

// The journal entry, then the answer: the error, or ok().
template <class Ok>
void finish(ns_rpc_req *req, int event, const std::string &path, const outcome &r, Ok ok) {
    journal(req, event, path, r.code);
    if (r.code == 0) {
        ok();
    } else if (r.data.empty()) {
        ns_rpc_response_err(req, r.code);
    } else {
        ns_rpc_response_error(req, r.code, nullptr, r.data.c_str(), 0);
    }
}

void finish_true(ns_rpc_req *req, int event, const std::string &path, const outcome &r) {
    finish(req, event, path, r, [req] { ns_rpc_response_true(req); });
}

void finish_path(ns_rpc_req *req, const std::string &path, const outcome &r) {
    finish(req, JRNL_OBJECT_WRITE, path, r,
           [req, &path] { ns_rpc_response_str(req, path.c_str(), int64_t(path.size())); });
}

// A path the database takes as an object path: no empty, "." or "@" component, no "..". Every
// path parameter of a write passes here, so no object can stand in a document's place.
int path_check(const std::string &path) {
    if (path.empty() || fdb_check_obj_path(&fdb, path.c_str()) != 0) return FDB_ERROR_OBJ_PATH;
    return 0;
}

outcome exists_check(const std::string &path) {
    if (obj_exists(path.c_str())) return {};
    return {SERVER_ERROR_OBJECT_NOT_FOUND, path};
}

// The right of a mode on a path, inherited from the nearest ancestor with a rule; refused with
// the object whose rule decided as data.
outcome right_check(user_record *u, const std::string &path, uint32_t mode, int code) {
    if (u != nullptr && (acs(u, path.c_str(), mode, 1) & int(mode)) != 0) return {};
    const obj_rec *rule = obj_access(path.c_str(), mode);
    return {code, rule ? str_val(obj_path(rule)) : path};
}

outcome edit_check(user_record *u, const std::string &path) {
    return right_check(u, path, ACS_EDIT, SERVER_ERROR_EDIT_ACCESS_DENIED);
}

std::string parent_of(const std::string &path) {
    return str_val(fdb_parent_path(path.c_str()));
}

// The checks a write makes before its own, always in this order: the building flag, the path's
// form, then those of the set asked for: another login's hold, the object's existence, the edit
// right on the object, the edit right on its parent folder.
enum : unsigned { CHECK_HOLD = 1, CHECK_EXISTS = 2, CHECK_EDIT = 4, CHECK_EDIT_PARENT = 8 };

outcome write_checks(user_record *u, const std::string &path, unsigned checks) {
    if (prj_building) return {SERVER_ERROR_BUILDING_IN_PROGRESS, {}};
    if (path_check(path) != 0) return {FDB_ERROR_OBJ_PATH, {}};
    if ((checks & CHECK_HOLD) && !obj_check_editor_hold(path.c_str(), u ? u->login : nullptr))
        return {SERVER_ERROR_EDITOR_HOLD_OBJECT, {}};
    outcome r;
    if (checks & CHECK_EXISTS) r = exists_check(path);
    if (r.code == 0 && (checks & CHECK_EDIT)) r = edit_check(u, path);
    if (r.code == 0 && (checks & CHECK_EDIT_PARENT)) r = edit_check(u, parent_of(path));
    return r;
}

// The predicates and the required parameters of a write, each answering its own refusal. Such a
// refusal writes no journal entry: it may come from a link without a session, and the project and
// object of an entry would be nothing but the request's own text.
bool gate(ns_rpc_req *req, const char *required) {
    return api_is_user(req) && api_is_write_access(req) && api_required(req, required);
}

std::string next_name(const std::string &path) {
    return str_val(fdb_next_name(&fdb, path.c_str()));
}

int validate(int op, const std::string &path, const ns_rpc_req *req) {
    return obj_validate(op, path.c_str(), req->params);
}

// Runs the checks in order; the first failure is the outcome.
template <class... Steps>
outcome first_failure(Steps... steps) {
    outcome r;
    ((r.code == 0 ? (void)(r = steps()) : (void)0), ...);
    return r;
}

outcome code(int c) {
    return {c, {}};
}

// Writes one document of the object through the schedule check; a refused schedule answers with
// the node of the variable it was refused for.
outcome write_doc(user_record *u, const std::string &path, const std::string &doc, const char *data,
                  int64_t size) {
    obj_rec *rec = obj(path.c_str());
    if (rec == nullptr) return code(SERVER_ERROR_OBJECT_NOT_FOUND);
    const char *node = nullptr;
    // A write without data removes the document; an empty text is data.
    const int rc = obj_write_with_check_access(rec, doc.c_str(), data,
                                               data != nullptr && size == 0 ? -1 : size, u, &node);
    return {rc, str_val(node)};
}

// The bytes of a Base64 text, owned; none (and size 0) for an absent or empty text, which asks
// for a removal. A text that does not decode whole is not valid: its writer is refused, since
// taking it as no data would remove the document it meant to write.
struct decoded {
    uint8_t *bytes = nullptr;
    int32_t size = 0;
    bool valid = true;
    decoded(const char *data, int64_t len) {
        if (data == nullptr || len <= 0) return;
        valid = len <= INT32_MAX && str_base64_valid(data, int32_t(len));
        if (valid) bytes = str_base64_decode(data, int32_t(len), &size);
        if (bytes == nullptr) size = 0;
    }
    ~decoded() { free(bytes); }
    decoded(const decoded &) = delete;
    decoded &operator=(const decoded &) = delete;
    const char *data() const { return reinterpret_cast<const char *>(bytes); }
};

// Every schedule document of a tree just copied must pass the check a save of it would.
outcome schedules_check(user_record *u, const std::string &root) {
    fdb_obj *top = fdb_get_obj(&fdb, root.c_str());
    if (top == nullptr) return {};
    vec all;
    vec_init(&all, sizeof(fdb_obj *), 16);
    fdb_scan_children(&all, top);
    outcome r;
    auto check = [&r, u](fdb_obj *o) {
        const char *type = obj_type(o->path);
        if (r.code != 0 || type == nullptr || strcmp(type, "schedule") != 0) return;
        const char *content = nullptr;
        int64_t size = 0;
        fdb_read_doc(&fdb, o, "@content.json", &content, &size);
        const char *node = nullptr;
        if (content != nullptr && size > 0)
            r.code = obj_check_content_write_access(obj(o->path), "@content.json", content, size, u,
                                                    &node);
        r.data = str_val(node);
    };
    check(top);
    for (int32_t i = 0; i < all.count; i++) check(reinterpret_cast<fdb_obj **>(all.data)[i]);
    vec_free(&all);
    return r;
}

// A copy that brings a schedule that does not pass is taken back whole.
outcome copied_schedules_check(user_record *u, const std::string &root) {
    outcome r = schedules_check(u, root);
    if (r.code != 0) obj_delete(root.c_str());
    return r;
}

// ---- Copies over the periodic passes ----

// A copy whose files go in over the passes; the browser's request waits in its link's queue,
// found again by its connection and uid.
struct copy_job {
    uint32_t cid = 0;
    uint64_t uid = 0;
    std::string login;  // whose rights judge the schedules it brings
    std::string dest;
    fdb_copy_job *copy = nullptr;
    // Monotonic ms: once whole, it waits until then for another's hold on its target to go.
    uint64_t until = 0;
};

// Oldest first.
std::vector<copy_job> copies;

// The end of a copy whose files are all in: its commit, taken back whole when a schedule it
// brings does not pass the user's check; the journal entry, and the answer when the request still
// waits.
void end_copy(ns_rpc_req *req, user_record *u, const std::string &dest, fdb_copy_job *copy) {
    outcome r = code(fdb_copy_commit(&fdb, copy));
    if (r.code == 0) r = copied_schedules_check(u, dest);
    if (req != nullptr)
        finish_path(req, dest, r);
    else
        journal(nullptr, JRNL_OBJECT_WRITE, dest, r.code);
}

// 1 while a whole copy waits for a hold that another put on its target's tree since it began
// (a backup of the target's project): its commit would fail, so it waits for the release as a
// change does, up to param_hold_wait_timeout, and then ends with 2079.
bool held_back(copy_job *j) {
    if (!fdb_copy_held(&fdb, j->copy)) return false;
    const uint64_t now = time_clock();
    if (j->until == 0) j->until = now + param_hold_wait_timeout;
    return now < j->until;
}

// Copies more of the oldest copies until the monotonic clock reaches until, the first one a
// slice at least, and ends those whose files are all in. A commit enters every object of the copy
// in one go, so one that would follow a slice with less than half of the pass left waits for the
// next pass, whose first step finds the copy whole at once (a pass without time takes one slice and
// the commit). Nothing goes in while a build runs.
int copy_slices(uint64_t until) {
    if (prj_building) return int(copies.size());
    for (size_t i = 0; i < copies.size();) {
        if (i > 0 && time_clock() >= until) break;
        if (fdb_copy_step(&fdb, copies[i].copy, until) != 0 ||
            (api_fdb_copy_ms > 0 && time_clock() + api_fdb_copy_ms / 2 > until) ||
            held_back(&copies[i])) {
            i++;
            continue;
        }
        const copy_job j = copies[i];
        copies.erase(copies.begin() + long(i));
        end_copy(api_waiting_request(j.cid, j.uid), user(j.login.c_str()), j.dest, j.copy);
    }
    return int(copies.size());
}

// The copy of an object tree to dest, checked as a creation there: refused, or made in the
// request's turn for half of api_fdb_copy_ms, or else left to the passes with the request
// waiting. The copy holds its source and its target until it ends, so it first waits for the
// changes that wait there already, and a target in a held tree waits for the release. The
// schedules it brings must pass u's check, or the copy is taken back.
void copy_to(ns_rpc_req *req, user_record *u, const std::string &path, const std::string &dest) {
    fdb_copy_job *copy = nullptr;
    outcome r = first_failure([&] { return code(path_check(dest)); },
                              [&] { return code(validate(1, dest, req)); });
    const int waits = r.code == 0 ? api_wait_hold(req, {path, dest}) : 0;
    if (waits > 0) return;
    if (waits < 0) r = code(FDB_ERROR_OBJ_HELD);
    if (r.code == 0) r = code(fdb_copy_begin(&fdb, path.c_str(), dest.c_str(), &copy));
    // A copy its user's bound kept from waiting (waits < 0) was refused already, with its line.
    if (waits == 0 && api_wait_change(req, r.code)) return;
    if (r.code != 0) {
        finish_path(req, dest, r);
        return;
    }
    copy_job j;
    j.copy = copy;
    if (fdb_copy_step(&fdb, copy, time_clock() + api_fdb_copy_ms / 2) == 0 && !prj_building &&
        !held_back(&j)) {
        end_copy(req, u, dest, copy);
        return;
    }
    j.cid = req->rpc != nullptr ? req->rpc->id : 0;
    j.uid = req->uid;
    j.login = u != nullptr && u->login != nullptr ? u->login : "";
    j.dest = dest;
    copies.push_back(std::move(j));
}

}  // namespace

// ---- Methods ----

void api_fdb_save(ns_rpc_req *req) {
    if (!gate(req, "path")) return;
    user_record *u = api_user(req);
    const std::string path = str_val(api_scalar_param(req, "path"));
    outcome r =
        first_failure([&] { return write_checks(u, path, CHECK_HOLD | CHECK_EXISTS | CHECK_EDIT); },
                      [&] { return code(validate(3, path, req)); });
    const json_token *params = req->params;
    // Base64 that does not decode refuses the whole save before any document is written.
    if (r.code == 0 && json_is_object(params)) {
        for (const json_token *key = json_first(params); key && r.code == 0; key = json_next(key)) {
            const json_token *value = json_value(key);
            const std::string name = str_val(json_toktostr(key));
            if (name.empty() || name[0] != '@' ||
                strcmp(str_val(json_param_str_def(value, "format", nullptr)), "base64") != 0)
                continue;
            const char *s = json_toktostr(json_param_tok(value, "data"));
            if (!decoded(s, s ? int64_t(strlen(s)) : 0).valid) r.code = SERVER_ERROR_INVALID_FORMAT;
        }
    }
    if (r.code == 0 && json_is_object(params)) {
        for (const json_token *key = json_first(params); key && r.code == 0; key = json_next(key)) {
            const json_token *value = json_value(key);
            const std::string name = str_val(json_toktostr(key));
            if (name.empty() || name[0] != '@') continue;
            const std::string format = str_val(json_param_str_def(value, "format", nullptr));
            const json_token *data = json_param_tok(value, "data");
            if (format == "json") {
                int32_t len = 0;
                const char *json =
                    data ? json_stringify_buf(&temp_json_buffer, data, &len) : nullptr;
                r = write_doc(u, path, name, json, len);
            } else if (format == "text") {
                const char *s = data ? json_toktostr(data) : nullptr;
                r = write_doc(u, path, name, s, s ? int64_t(strlen(s)) : 0);
            } else if (format == "base64") {
                const char *s = json_toktostr(data);
                const decoded bytes(s, s ? int64_t(strlen(s)) : 0);
                r = write_doc(u, path, name, bytes.data(), bytes.size);
            }
        }
    }
    finish_true(req, JRNL_OBJECT_WRITE, path, r);
}

void api_fdb_save_doc(ns_rpc_req *req) {
    if (!gate(req, "path,file,format")) return;
    user_record *u = api_user(req);
    const std::string path = str_val(api_scalar_param(req, "path"));
    const std::string file = str_val(api_scalar_param(req, "file"));
    const std::string format = str_val(api_scalar_param(req, "format"));
    outcome r = first_failure(
        [&] { return write_checks(u, path, CHECK_HOLD | CHECK_EXISTS | CHECK_EDIT); },
        [&] { return code(format != "base64" ? int(SERVER_ERROR_INVALID_FORMAT) : 0); });
    if (r.code == 0) {
        const decoded bytes(api_scalar_param(req, "data"), json_size(req->params, "data"));
        r = bytes.valid ? write_doc(u, path, file, bytes.data(), bytes.size)
                        : code(SERVER_ERROR_INVALID_FORMAT);
    }
    finish_true(req, JRNL_OBJECT_WRITE, path, r);
}

void api_fdb_delete(ns_rpc_req *req) {
    if (!gate(req, "path")) return;
    user_record *u = api_user(req);
    const std::string path = str_val(api_scalar_param(req, "path"));
    outcome r =
        first_failure([&] { return write_checks(u, path, CHECK_HOLD | CHECK_EXISTS | CHECK_EDIT); },
                      [&] { return code(validate(2, path, req)); },
                      [&] { return code(fdb_delete_obj(&fdb, path.c_str())); });
    if (api_wait_change(req, r.code)) return;
    finish_true(req, JRNL_OBJECT_DELETE, path, r);
}

void api_fdb_move(ns_rpc_req *req) {
    if (!gate(req, "path,dest")) return;
    user_record *u = api_user(req);
    const std::string path = str_val(api_scalar_param(req, "path"));
    std::string dest = str_val(api_scalar_param(req, "dest"));
    const bool strict = json_param_bool_def(req->params, "strict", false);
    outcome r = first_failure(
        [&] {
            return write_checks(u, path,
                                CHECK_HOLD | CHECK_EXISTS | CHECK_EDIT | CHECK_EDIT_PARENT);
        },
        [&] { return code(path_check(dest)); }, [&] { return edit_check(u, parent_of(dest)); });
    if (r.code == 0 && obj_exists(dest.c_str())) {
        if (strict)
            r.code = SERVER_ERROR_OBJECT_EXISTS;
        else
            dest = next_name(dest);
    }
    if (r.code == 0) {
        r = first_failure([&] { return code(path_check(dest)); },
                          [&] { return code(validate(2, path, req)); },
                          [&] { return code(validate(1, dest, req)); },
                          [&] { return code(fdb_move_obj(&fdb, path.c_str(), dest.c_str())); });
    }
    if (api_wait_change(req, r.code)) return;
    finish_path(req, dest, r);
}

void api_fdb_copy(ns_rpc_req *req) {
    if (!gate(req, "path,dest")) return;
    user_record *u = api_user(req);
    const std::string path = str_val(api_scalar_param(req, "path"));
    std::string dest = str_val(api_scalar_param(req, "dest"));
    const bool strict = json_param_bool_def(req->params, "strict", false);
    // The source must be visible to the user: a copy is read through the read methods afterwards.
    outcome r = first_failure(
        [&] { return write_checks(u, path, CHECK_EXISTS); }, [&] { return code(path_check(dest)); },
        [&] { return right_check(u, path, ACS_VIEW, SERVER_ERROR_ACCESS_DENIED); },
        [&] { return edit_check(u, parent_of(dest)); });
    if (r.code == 0 && obj_exists(dest.c_str())) {
        if (strict)
            r.code = SERVER_ERROR_OBJECT_EXISTS;
        else
            dest = next_name(dest);
    }
    if (r.code != 0)
        finish_path(req, dest, r);
    else
        copy_to(req, u, path, dest);
}

void api_fdb_clone(ns_rpc_req *req) {
    if (!gate(req, "path")) return;
    user_record *u = api_user(req);
    const std::string path = str_val(api_scalar_param(req, "path"));
    const outcome r = write_checks(u, path, CHECK_EDIT_PARENT);
    if (r.code != 0)
        finish_path(req, path, r);
    else
        copy_to(req, u, path, next_name(path));
}

void api_fdb_create(ns_rpc_req *req) {
    if (!gate(req, "path")) return;
    user_record *u = api_user(req);
    const std::string path = str_val(api_scalar_param(req, "path"));
    outcome r = first_failure(
        [&] { return write_checks(u, path, 0); },
        [&] {
            return code(obj_exists(path.c_str()) ? int(SERVER_ERROR_OBJECT_ALREADY_EXISTS) : 0);
        },
        [&] { return edit_check(u, parent_of(path)); },
        [&] { return code(validate(1, path, req)); },
        [&] { return code(obj_create(path.c_str())); });
    if (api_wait_change(req, r.code)) return;
    finish_path(req, path, r);
}

void api_fdb_create_next(ns_rpc_req *req) {
    if (!gate(req, "path")) return;
    user_record *u = api_user(req);
    const std::string path = str_val(api_scalar_param(req, "path"));
    std::string made = path;
    outcome r = write_checks(u, path, CHECK_HOLD | CHECK_EDIT_PARENT);
    if (r.code == 0) {
        made = next_name(path);
        r = first_failure([&] { return code(path_check(made)); },
                          [&] { return code(validate(1, made, req)); },
                          [&] { return code(obj_create(made.c_str())); });
    }
    if (api_wait_change(req, r.code)) return;
    finish_path(req, made, r);
}

void api_fdb_upload(ns_rpc_req *req) {
    if (!gate(req, "path")) return;
    user_record *u = api_user(req);
    const std::string path = str_val(api_scalar_param(req, "path"));
    const bool folder = json_param_bool_def(req->params, "folder", false);
    bool created = false;
    outcome r = write_checks(u, path, CHECK_HOLD | CHECK_EDIT_PARENT);
    // Decoded before anything is made, so that a file over the bound leaves nothing behind; the
    // bound is on the bytes written, not on their Base64 text.
    const decoded bytes(r.code == 0 && !folder ? api_scalar_param(req, "data") : nullptr,
                        json_size(req->params, "data"));
    if (r.code == 0 && !bytes.valid) r.code = SERVER_ERROR_INVALID_FORMAT;
    if (r.code == 0 && uint64_t(bytes.size) > param_upload_max_size) r.code = EFBIG;
    const char *abs = r.code == 0 ? fdb_abs_path(&fdb, path.c_str()) : nullptr;
    const std::string where = str_val(abs);
    struct stat st = {};
    // A link planted in the tree is neither followed nor replaced.
    if (r.code == 0 && (where.empty() || (lstat(where.c_str(), &st) == 0 && S_ISLNK(st.st_mode))))
        r.code = FDB_ERROR_OBJ_PATH;
    if (r.code == 0 && !obj_exists(path.c_str())) {
        r.code = folder ? fdb_create_dir(&fdb, path.c_str()) : fdb_create_file(&fdb, path.c_str());
        created = r.code == 0;
    }
    if (r.code == 0 && !folder) {
        if (bytes.size > 0) {
            r = write_doc(u, path, "@content", bytes.data(), bytes.size);
        } else if (file_create(where.c_str()) != 0) {
            r.code = errno != 0 ? errno : EIO;
        }
    }
    // A write that failed (a full disk) takes back the object it made: no empty file stays.
    if (r.code != 0 && created) obj_delete(path.c_str());
    if (api_wait_change(req, r.code)) return;
    finish(req, JRNL_OBJECT_WRITE, path, r, [req, created] { ns_rpc_response_bool(req, created); });
}

// ---- Editor holds ----

namespace {

bool same(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

editor_hold *new_hold(const std::string &path, const char *login) {
    auto *h = static_cast<editor_hold *>(mem_calloc("api", 1, sizeof(editor_hold)));
    h->path = mem_strdup("api", path.c_str());
    h->login = mem_strdup("api", login);
    h->time = time_clock();
    text_map_set(&holds, h->path, h);
    return h;
}

void drop_hold(const std::string &path) {
    auto *h = static_cast<editor_hold *>(text_map_get(&holds, path.c_str()));
    if (h == nullptr) return;
    text_map_remove(&holds, path.c_str(), nullptr);
    init_free_hold(h);
}

}  // namespace

void api_editor_hold_object(ns_rpc_req *req) {
    if (!api_is_registered_user(req) || !api_is_write_access(req) || !api_required(req, "path"))
        return;
    user_record *u = api_user(req);
    const std::string path = str_val(api_scalar_param(req, "path"));
    const bool force = json_param_bool_def(req->params, "force", false);
    if (path.compare(0, 10, "/projects/") != 0 || path_check(path) != 0 || u == nullptr) {
        ns_rpc_response_null(req);
        return;
    }
    if (!obj_exists(path.c_str())) {
        ns_rpc_response_err(req, SERVER_ERROR_OBJECT_NOT_FOUND);
        return;
    }
    if (edit_check(u, path).code != 0) {
        ns_rpc_response_null(req);
        return;
    }
    editor_hold *h = obj_get_editor_hold(path.c_str(), u->login);
    if (h == nullptr) {
        h = new_hold(path, u->login);
    } else if (same(h->login, u->login)) {
        h->time = time_clock();
    } else if (!force) {
        // Another login's live hold is never replaced, nor answered as if it were the caller's.
        ns_rpc_response_err(req, SERVER_ERROR_EDITOR_HOLD_OBJECT);
        return;
    } else {
        // The other login's holds on the path and its ancestors go; those below it stay.
        for (std::string p = path; p.size() > 9 && p != "/projects"; p = parent_of(p)) drop_hold(p);
        h = new_hold(path, u->login);
    }
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    jstr_akey_ustr(w, "path", 0, h->path, 0);
    jstr_akey_ustr(w, "user", 0, h->login, 0);
    jstr_cls_obj(w);
    ns_rpc_response_raw_result(req, w->buf, int64_t(w->len));
}

// ---- Builds ----

namespace {

void forward_build(ns_rpc_req *req, const char *method, ns_rpc_response_cb cb) {
    int32_t len = 0;
    const char *params =
        req->params ? json_stringify_buf(&temp_json_buffer, req->params, &len) : nullptr;
    ns_rpc_request(srv_builder ? srv_builder->link : nullptr, method, params, len, cb, req);
}

void build_answered(int event, ns_rpc_resp *resp, void *user) {
    auto *browser = static_cast<ns_rpc_req *>(user);
    const int err = resp && resp->error ? int(json_param_int_def(resp->error, "code", 0)) : 0;
    // Null, not an empty text, when the request names no project; the request's text stays
    // until the answer below.
    const char *project = browser != nullptr ? api_scalar_param(browser, "project") : nullptr;
    jrnl(browser, event, "project", project, "error", err, nullptr);
    if (resp != nullptr) ns_rpc_response_back(browser, resp);
}

}  // namespace

void api_editor_start_build(ns_rpc_req *req) {
    if (!api_is_write_access(req) || !api_is_editor_access(req)) return;
    forward_build(req, "build_projects", api_cb_editor_start_build);
}

void api_editor_cancel_build(ns_rpc_req *req) {
    if (!api_is_write_access(req) || !api_is_editor_access(req)) return;
    forward_build(req, "cancel", api_cb_editor_cancel_build);
}

void api_cb_editor_start_build(ns_rpc_req *, ns_rpc_resp *resp, void *user) {
    build_answered(JRNL_BUILD_START, resp, user);
}

void api_cb_editor_cancel_build(ns_rpc_req *, ns_rpc_resp *resp, void *user) {
    build_answered(JRNL_BUILD_CANCEL, resp, user);
}

// ---- Builder events ----

void api_cb_builder_subscribed(ns_rpc_subscription *sub) {
    const user_record *u = api_user_con(sub->rpc);
    if (u != nullptr && (u->flags & USER_F_EDITOR_ACCESS) != 0) {
        prj_need_build_update(u);
        return;
    }
    ns_rpc_subscription_close(sub, nullptr, SERVER_ERROR_ACCESS_DENIED, nullptr);
}

namespace {

void relay(const char *key, const char *json, int32_t len) {
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    jstr_akey_astr(w, "action", 0, key, 0);
    jstr_akey_raw(w, key, 0, json, len);
    jstr_cls_obj(w);
    ns_rpc_subscription_data(nullptr, "builder", w->buf, int32_t(w->len));
}

}  // namespace

void api_cb_builder_status_event(ns_rpc_subscription *sub, void *) {
    if (sub == nullptr || sub->data == nullptr) return;
    int32_t len = 0;
    const char *json = json_stringify_buf(&temp_json_buffer, sub->data, &len);
    relay("status", json, len);
}

void api_cb_builder_signal_event(ns_rpc_subscription *sub, void *) {
    if (sub == nullptr || sub->data == nullptr) return;
    const std::string signal = str_val(json_toktostr(sub->data));
    jstr *w = &temp_str;
    jstr_reset(w);
    jstr_opn_obj(w);
    jstr_akey_astr(w, "action", 0, "signal", 0);
    jstr_akey_ustr(w, "signal", 0, signal.c_str(), int64_t(signal.size()));
    jstr_cls_obj(w);
    ns_rpc_subscription_data(nullptr, "builder", w->buf, int32_t(w->len));
    if (signal == "building_vars_started") {
        prj_building = 1;
    } else if (signal == "building_vars_finished") {
        prj_building = 0;
        drv_load_vars();
        gw_reload_list();
        prj_need_build(0);
        prj_need_refresh(1);
        prj_update_objects_data();
        user_invalidate_groups();
    }
}

void api_builder_link_lost() {
    if (!prj_building) return;
    prj_building = 0;
    app_log(0,
            "the builder's link dropped during a build of the variables: writes are allowed again");
}

// ---- Imports ----

int api_fdb_check_imported(const char *path, user_record *u) {
    if (path == nullptr) return 0;
    // Whoever asked for the job is gone: nobody's rights vouch for the schedules it brought.
    if (u == nullptr) {
        obj_delete(path);
        return SERVER_ERROR_ACCESS_DENIED;
    }
    return copied_schedules_check(u, path).code;
}

int api_fdb_check_schedules(const char *path, user_record *u) {
    if (path == nullptr) return 0;
    return u == nullptr ? int(SERVER_ERROR_ACCESS_DENIED) : schedules_check(u, path).code;
}

// ---- Work over the periodic passes ----

uint32_t api_fdb_copy_ms = 50;

int api_fdb_write_routine() {
    return copy_slices(time_clock() + api_fdb_copy_ms);
}

void api_fdb_write_free() {
    // The staged trees stay for the next start to remove: each copy goes in whole or not at all.
    for (copy_job &j : copies) fdb_copy_cancel(&fdb, j.copy, 0);
    copies.clear();
}
