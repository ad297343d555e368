#include "api_fdb_read.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "acs.h"
#include "api.h"
#include "api_list.h"
#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "init.h"
#include "json.h"
#include "ns_rpc.h"
#include "obj.h"
#include "obj_view.h"
#include "schema.h"
#include "utf.h"
#include "vec.h"

namespace {

// The answers of one search at most; the next match cuts the list.
constexpr int kSearchLimit = 1000;

bool in_projects(const char *path) {
    return std::strcmp(path, "/projects") == 0 || std::strncmp(path, "/projects/", 10) == 0;
}

// The "path" parameter as an object path, or null having answered: 2456 when it is no whole
// text, 2074 with the path when the database would not take it as an object path.
const char *object_path(ns_rpc_req *req, const char *key = "path") {
    const char *path = api_text_param(req, key);
    if (path == nullptr) {
        ns_rpc_response_err_params(req);
        return nullptr;
    }
    if (fdb_check_obj_path(&fdb, path) != 0) {
        ns_rpc_response_error(req, FDB_ERROR_OBJ_PATH, nullptr, path, 0);
        return nullptr;
    }
    return path;
}

// The refusal of the view right on path, naming the object whose rule denies when there is one.
void deny_view(ns_rpc_req *req, const char *path) {
    const char *denier = in_projects(path) ? obj_path(obj_access(path, ACS_VIEW)) : nullptr;
    ns_rpc_response_error(req, SERVER_ERROR_ACCESS_DENIED, nullptr, denier, 0);
}

bool may_view(user_record *user, const char *path) {
    return in_projects(path) && acs(user, path, ACS_VIEW, 1) != 0;
}

// The predicate, the required parameters, a valid path inside "/projects", the existence check
// and the view check, in that order; null having answered the first that fails. Outside
// "/projects" the refusal comes before the existence check, so that nobody learns which accounts
// exist.
const char *viewable_path(ns_rpc_req *req, const char *required, user_record **user) {
    if (!api_is_user(req) || !api_required(req, required)) return nullptr;
    *user = api_user(req);
    const char *path = object_path(req);
    if (path == nullptr) return nullptr;
    if (!in_projects(path)) {
        deny_view(req, path);
        return nullptr;
    }
    if (!obj_exists(path)) {
        ns_rpc_response_error(req, SERVER_ERROR_OBJECT_NOT_FOUND, nullptr, path, 0);
        return nullptr;
    }
    if (!may_view(*user, path)) {
        deny_view(req, path);
        return nullptr;
    }
    return path;
}

// A filter parameter ("ext", "type"), read once: a string admits a value equal to it, an array
// the text of each of its elements (as json_toktostr gives it, so the number 5 admits "5"); any
// other type admits nothing. The names are held in a set because the filter is asked for every
// object of a subtree.
class name_filter {
   public:
    // False having answered the refusal of a list past its bound (api_list_read).
    bool read(ns_rpc_req *req, const char *key) {
        present_ = json_param_tok(req->params, key) != nullptr;
        std::vector<const json_token *> items;
        if (!api_list_read(req, key, &items)) return false;
        for (const json_token *e : items)
            if (const char *name = json_toktostr(e)) names_.emplace(name);
        return true;
    }
    // Whether the parameter was given at all: a null given admits nothing, as other values.
    bool present() const { return present_; }
    bool admits(const char *value) const { return names_.count(value) != 0; }

   private:
    bool present_ = false;
    std::unordered_set<std::string> names_;
};

// The "docs" parameter as a null-terminated list pointing into the request: each string of an
// array up to its first null element, or the one string. False having answered the refusal of
// a list past its bound (api_list_read).
bool doc_list(ns_rpc_req *req, std::vector<const char *> *out) {
    std::vector<const json_token *> items;
    if (!api_list_read(req, "docs", &items)) return false;
    for (const json_token *e : items) {
        if (json_is_null(e)) break;
        if (json_is_str(e)) out->push_back(json_toktostr(e));
    }
    out->push_back(nullptr);
    return true;
}

// The "inactive" parameter as a hidden filter: its value when present, else every child.
int hidden_filter(const ns_rpc_req *req) {
    const json_token *t = json_param_tok(req->params, "inactive");
    if (t == nullptr || json_is_null(t)) return OBJ_VIEW_ALL;
    return json_tob(t) ? OBJ_VIEW_HIDDEN : OBJ_VIEW_SHOWN;
}

// The rights among the asked bits that the user has on path, rules inherited.
uint32_t granted_bits(user_record *user, const char *path, uint32_t asked) {
    uint32_t bits = 0;
    for (const uint32_t bit : {uint32_t(ACS_VIEW), uint32_t(ACS_EDIT), uint32_t(ACS_EXEC)})
        if (asked & bit) bits |= uint32_t(acs(user, path, bit, 1));
    return bits & 0xFF;
}

uint32_t access_param(const ns_rpc_req *req, int64_t def) {
    return uint32_t(json_int_def(req->params, "access", def)) & (ACS_VIEW | ACS_EXEC | ACS_EDIT);
}

int depth_param(const ns_rpc_req *req) {
    return int(json_int(req->params, "children"));
}

// The words of a search, lower-cased, each once: every object is matched against all of them,
// and a word given again matches nothing more. A word is looked at before it is lower-cased, so
// that its repeats cost a lookup each. An empty word (two blanks in a row) matches everything.
std::vector<std::string> search_words(const char *search) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> given;
    std::unordered_set<std::string> seen;
    const char *p = search;
    for (;;) {
        const char *blank = std::strchr(p, ' ');
        const std::string_view word(p, blank != nullptr ? size_t(blank - p) : std::strlen(p));
        if (given.insert(word).second) {
            char *lower = utf8_to_lower(std::string(word).c_str());
            std::string w = lower != nullptr ? lower : "";
            std::free(lower);
            if (seen.insert(w).second) out.push_back(std::move(w));
        }
        if (blank == nullptr) break;
        p = blank + 1;
    }
    return out;
}

// The name a search looks at: the "alias" of "@prop.json", else the title; lower-cased.
std::string search_name(obj_rec *rec) {
    const char *alias = json_str(obj_doc_json(rec, "@prop.json"), "alias");
    char *lower = utf8_to_lower(alias != nullptr ? alias : obj_title(rec));
    std::string out = lower != nullptr ? lower : "";
    std::free(lower);
    return out;
}

bool matches(const std::string &name, const std::vector<std::string> &words) {
    for (const std::string &w : words)
        if (!w.empty() && name.find(w) == std::string::npos) return false;
    return true;
}

}  // namespace

void api_fdb_bundle(ns_rpc_req *req) {
    user_record *user = nullptr;
    const char *path = viewable_path(req, "path", &user);
    name_filter ext;
    if (path == nullptr || !ext.read(req, "ext")) return;
    jstr_reset(&temp_str);
    jstr_opn_arr(&temp_str);
    obj_rec *rec = obj(path);
    if (rec != nullptr && rec->obj->children != nullptr) {
        for (fdb_obj *d : api_descendants(path)) {
            obj_rec *r = obj_read_looked_up(d);
            const std::string p = r != nullptr ? obj_path(r) : d->path;
            if (ext.present() && !ext.admits(file_ext(file_name(p.c_str())))) continue;
            jstr_opn_obj(&temp_str);
            jstr_akey_ustr(&temp_str, "file", 0, p.c_str(), int64_t(p.size()));
            if (!may_view(user, p.c_str())) {
                jstr_akey_int(&temp_str, "error", 0, SERVER_ERROR_ACCESS_DENIED);
            } else if (fdb_obj *o = fdb_get_obj(&fdb, p.c_str()); o != nullptr) {
                const char *content = nullptr;
                int64_t size = 0;
                if (const int rc = fdb_read_doc(&fdb, o, "@content", &content, &size); rc != 0)
                    jstr_akey_int(&temp_str, "error", 0, rc);
                else
                    obj_view_text_member(&temp_str, "data", content != nullptr ? content : "",
                                         size);
            }
            jstr_cls_obj(&temp_str);
        }
    } else if (fdb_obj *o = fdb_get_obj(&fdb, path); o != nullptr) {
        const char *content = nullptr;
        int64_t size = 0;
        const int rc = fdb_read_doc(&fdb, o, "@content", &content, &size);
        jstr_opn_obj(&temp_str);
        jstr_akey_ustr(&temp_str, "file", 0, path, 0);
        obj_view_text_member(&temp_str, "data",
                             rc != 0              ? nullptr
                             : content != nullptr ? content
                                                  : "",
                             size);
        jstr_cls_obj(&temp_str);
    }
    jstr_cls_arr(&temp_str);
    api_send_temp(req);
}

void api_fdb_paths(ns_rpc_req *req) {
    user_record *user = nullptr;
    const char *path = viewable_path(req, "path", &user);
    name_filter ext, type;
    if (path == nullptr || !ext.read(req, "ext") || !type.read(req, "type")) return;
    const bool dirs = json_bool(req->params, "dirs");
    jstr_reset(&temp_str);
    jstr_opn_arr(&temp_str);
    if (json_bool(req->params, "root")) jstr_ustr(&temp_str, path, 0);
    if (obj(path) != nullptr) {
        for (fdb_obj *d : api_descendants(path)) {
            obj_rec *r = obj_read_looked_up(d);
            const std::string p = r != nullptr ? obj_path(r) : d->path;
            if (ext.present()) {
                const char *e = file_ext(file_name(p.c_str()));
                if (!(dirs && *e == '\0') && !ext.admits(e)) continue;
            }
            if (type.present() && (r == nullptr || r->type == nullptr || !type.admits(r->type)))
                continue;
            if (may_view(user, p.c_str())) jstr_ustr(&temp_str, p.c_str(), int64_t(p.size()));
        }
    }
    jstr_cls_arr(&temp_str);
    api_send_temp(req);
}

void api_fdb_search(ns_rpc_req *req) {
    if (!api_is_user(req) || !api_text_params(req)) return;
    user_record *user = api_user(req);
    const char *path = "/projects";
    if (json_param_tok(req->params, "path") != nullptr) {
        path = object_path(req);
        if (path == nullptr) return;
    }
    const char *search = api_text_param(req, "search");
    jstr_reset(&temp_str);
    jstr_opn_obj(&temp_str);
    jstr_akey(&temp_str, "list", 0);
    jstr_opn_arr(&temp_str);
    int more = 0;
    // Outside "/projects" nothing may be viewed: the walk is skipped rather than refused item by
    // item.
    if (search != nullptr && in_projects(path) && obj(path) != nullptr) {
        const std::vector<std::string> words = search_words(search);
        const char *const docs[] = {"@prop.json", nullptr};
        int written = 0;
        for (fdb_obj *d : api_descendants(path)) {
            obj_rec *r = obj_read_looked_up(d);
            if (r == nullptr || (r->flags & (OBJ_FLAG_INACTIVE | OBJ_FLAG_HIDDEN)) != 0) continue;
            const obj_type_rec *t = obj_schema_type(r->type);
            if (t == nullptr || t->interface == nullptr) continue;
            // The name first: it turns most objects away for less than the access decision.
            if (!matches(search_name(r), words) || !may_view(user, d->path)) continue;
            if (written == kSearchLimit) {
                more = kSearchLimit;
                break;
            }
            obj_get_object_json(&temp_str, r, docs, OBJ_VIEW_SHOWN, 1, 0, 0, user, 0, 0, 1);
            written++;
        }
    }
    jstr_cls_arr(&temp_str);
    jstr_akey_int(&temp_str, "more", 0, more);
    jstr_cls_obj(&temp_str);
    api_send_temp(req);
}

void api_fdb_list(ns_rpc_req *req) {
    user_record *user = nullptr;
    const char *path = viewable_path(req, "path", &user);
    if (path == nullptr) return;
    const int hidden = hidden_filter(req);
    std::vector<const char *> docs;
    if (!doc_list(req, &docs)) return;
    const uint32_t access = access_param(req, 0);
    const uint32_t granted = granted_bits(user, path, access);
    jstr_reset(&temp_str);
    obj_get_list_json(&temp_str, path, docs.data(), hidden, json_bool(req->params, "interface"),
                      depth_param(req), user, access, granted);
    api_send_temp(req);
}

void api_fdb_access(ns_rpc_req *req) {
    if (!api_is_user(req) || !api_required(req, "path")) return;
    user_record *user = api_user(req);
    const char *path = object_path(req);
    if (path == nullptr) return;
    // Outside "/projects" every decision refuses; answering before the lookup keeps the
    // existence of accounts to itself.
    if (!in_projects(path)) {
        ns_rpc_response_false(req);
        return;
    }
    if (obj(path) == nullptr) {
        ns_rpc_response_err(req, SERVER_ERROR_OBJECT_NOT_FOUND);
        return;
    }
    ns_rpc_response_bool(req, acs(user, path, access_param(req, ACS_VIEW), 1) != 0);
}

void api_fdb_load(ns_rpc_req *req) {
    user_record *user = nullptr;
    const char *path = viewable_path(req, "path", &user);
    if (path == nullptr) return;
    const int hidden = hidden_filter(req);
    std::vector<const char *> docs;
    if (!doc_list(req, &docs)) return;
    const uint32_t access = access_param(req, 0);
    // A copy: the decisions walk parents through the same static buffer.
    const std::string parent = fdb_parent_path(path);
    const uint32_t granted = granted_bits(user, parent.c_str(), access);
    obj_rec *rec = obj(path);
    if (rec == nullptr) {
        ns_rpc_response_error(req, SERVER_ERROR_OBJECT_NOT_FOUND, nullptr, path, 0);
        return;
    }
    jstr_reset(&temp_str);
    obj_get_object_json(&temp_str, rec, docs.data(), hidden, json_bool(req->params, "interface"),
                        json_bool(req->params, "parent"), depth_param(req), user, access, granted,
                        0);
    api_send_temp(req);
}

void api_fdb_load_doc(ns_rpc_req *req) {
    user_record *user = nullptr;
    const char *path = viewable_path(req, "path,file", &user);
    if (path == nullptr) return;
    const char *file = api_text_param(req, "file");
    if (file == nullptr) {
        ns_rpc_response_err_params(req);
        return;
    }
    const char *format = json_str_def(req->params, "format", "base64");
    const char *content = nullptr;
    int64_t size = 0;
    if (const int rc = fdb_read_doc(&fdb, fdb_get_obj(&fdb, path), file, &content, &size);
        rc != 0) {
        ns_rpc_response_err(req, rc);
        return;
    }
    jstr_reset(&temp_str);
    jstr_opn_obj(&temp_str);
    if (format != nullptr && std::strcmp(format, "base64") == 0) {
        jstr_akey_astr(&temp_str, "format", 0, "base64", 0);
        jstr_akey_base64(&temp_str, "data", 0, content != nullptr ? content : "", size);
    } else if (format != nullptr && std::strcmp(format, "json") == 0) {
        // Stored text that is no JSON goes out as Base64, so that the answer stays JSON.
        if (size > 0 && !obj_view_is_json(content, size)) {
            jstr_akey_astr(&temp_str, "format", 0, "base64", 0);
            jstr_akey_base64(&temp_str, "data", 0, content, size);
        } else {
            jstr_akey_astr(&temp_str, "format", 0, "json", 0);
            jstr_akey_raw(&temp_str, "data", 0, content != nullptr ? content : "", size);
        }
    }
    jstr_cls_obj(&temp_str);
    api_send_temp(req);
}

void api_fdb_list_doc(ns_rpc_req *req) {
    user_record *user = nullptr;
    const char *path = viewable_path(req, "path", &user);
    if (path == nullptr) return;
    const fdb_obj *o = static_cast<const fdb_obj *>(text_map_get(&fdb.objs, path));
    jstr_reset(&temp_str);
    jstr_opn_arr(&temp_str);
    if (o != nullptr && o->children == nullptr) {
        // A file object's set holds the database's own marker: its one document is its file.
        jstr_astr(&temp_str, "@content", 0);
    } else if (o != nullptr && o->docs != nullptr) {
        uint32_t pos = 0;
        while (text_map_item *it = text_map_next(o->docs, &pos)) jstr_ustr(&temp_str, it->key, 0);
    }
    jstr_cls_arr(&temp_str);
    api_send_temp(req);
}

void api_fdb_nextname(ns_rpc_req *req) {
    if (!api_is_user(req) || !api_required(req, "path")) return;
    user_record *user = api_user(req);
    const char *path = object_path(req);
    if (path == nullptr) return;
    const char *parent_buf = fdb_parent_path(path);
    const std::string parent = parent_buf != nullptr ? parent_buf : "/";
    if (!may_view(user, parent.c_str())) {
        deny_view(req, parent.c_str());
        return;
    }
    const char *next = fdb_next_name(&fdb, path);
    if (next == nullptr) {
        ns_rpc_response_error(req, FDB_ERROR_OBJ_PATH, nullptr, path, 0);
        return;
    }
    ns_rpc_response_str(req, next, 0);
}
