#include "obj_view.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acs.h"
#include "fdb.h"
#include "file.h"
#include "json.h"
#include "obj.h"
#include "schema.h"
#include "user.h"
#include "utf.h"

namespace {

bool is_text_ext(const char *ext) {
    for (const char *e : {"txt", "html", "css", "less", "js", "md"})
        if (std::strcmp(ext, e) == 0) return true;
    return false;
}

bool has_interface(const obj_rec *rec) {
    const obj_type_rec *t = obj_schema_type(rec->type);
    return t != nullptr && t->interface != nullptr;
}

// Whether a child passes the hidden and interface filters.
bool passes_filters(const obj_rec *rec, int hidden, int interface) {
    if (hidden == OBJ_VIEW_SHOWN || hidden == OBJ_VIEW_HIDDEN) {
        const int bit = (rec->flags & OBJ_FLAG_HIDDEN) != 0 ? 1 : 0;
        if (bit != hidden) return false;
    }
    return interface == 0 || has_interface(rec);
}

// The view check of a listed child: any answer but a refusal admits, so a child without a rule
// of its own stands under the decision already made on its folder.
bool may_list(user_record *user, const char *path) {
    return acs(user, path, ACS_VIEW | ACS_ASK_NO_RULE, 0) != 0;
}

// The children of a folder object, copied so that hooks that re-read records cannot disturb the
// walk.
std::vector<fdb_obj *> children_of(const char *path) {
    std::vector<fdb_obj *> out;
    const fdb_obj *folder = static_cast<const fdb_obj *>(text_map_get(&fdb.objs, path));
    if (folder == nullptr || folder->children == nullptr) return out;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(folder->children, &pos))
        out.push_back(static_cast<fdb_obj *>(it->value));
    return out;
}

void base64_members(jstr *w, const char *key, const char *content, int64_t size) {
    jstr_akey_astr(w, "format", 0, "base64", 0);
    jstr_akey_base64(w, key, 0, content, size);
}

void text_member(jstr *w, const char *key, const char *text) {
    if (text != nullptr) jstr_akey_ustr(w, key, 0, text, 0);
}

}  // namespace

int obj_view_is_json(const char *text, int64_t size) {
    return json_strict_text(text, size) ? 1 : 0;
}

void obj_view_doc_members(jstr *w, const char *name, const char *content, int64_t size) {
    const char *ext = file_ext(name);
    if (ext == nullptr) ext = "";
    const bool empty = content == nullptr || size <= 0;
    if (std::strcmp(ext, "json") == 0 && (empty || obj_view_is_json(content, size))) {
        jstr_akey_astr(w, "format", 0, "json", 0);
        jstr_akey(w, "data", 0);
        jstr_raw(w, empty ? nullptr : content, size);
    } else if (is_text_ext(ext) && (empty || utf8_valid(content, size_t(size)))) {
        jstr_akey_astr(w, "format", 0, "text", 0);
        jstr_akey_ustr(w, "data", 0, empty ? nullptr : content, size);
    } else {
        base64_members(w, "data", empty ? nullptr : content, size);
    }
}

void obj_view_text_member(jstr *w, const char *key, const char *content, int64_t size) {
    // A length of 0 would make the writer read up to a NUL the bytes need not have.
    if (content == nullptr || size <= 0)
        jstr_akey_ustr(w, key, 0, content != nullptr ? "" : nullptr, 0);
    else if (utf8_valid(content, size_t(size)))
        jstr_akey_ustr(w, key, 0, content, size);
    else
        base64_members(w, key, content, size);
}

int obj_get_doc_json(jstr *w, obj_rec *rec, const char *name) {
    if (rec == nullptr) return FDB_ERROR_OBJ_NOT_FOUND;
    const char *content = nullptr;
    int64_t size = 0;
    if (const int rc = fdb_read_doc(&fdb, rec->obj, name, &content, &size); rc != 0) return rc;
    jstr_ukey(w, name, 0);
    jstr_opn_obj(w);
    obj_view_doc_members(w, name, content, size);
    jstr_cls_obj(w);
    return 0;
}

int obj_get_children_count(const char *path, int hidden, int interface, user_record *user) {
    int count = 0;
    for (fdb_obj *child : children_of(path)) {
        obj_rec *rec = obj_read_looked_up(child);
        if (rec == nullptr || !passes_filters(rec, hidden, interface)) continue;
        if (user != nullptr && !may_list(user, child->path)) continue;
        count++;
    }
    return count;
}

namespace {

// The documents a view asks for, indexed once per view. Each object then costs the smaller of
// the documents it holds and the names asked, never their product, so names that no object of
// a listing holds cost nothing per object. The answer keeps the list's order, and a name the
// list holds twice is written twice, as a walk of the list would write them.
class asked_docs {
   public:
    explicit asked_docs(const char *const *docs) {
        for (const char *const *d = docs; d != nullptr && *d != nullptr; d++) {
            const auto at = uint32_t(names_.size());
            names_.push_back(*d);
            next_.push_back(kEnd);
            auto [it, fresh] = at_.try_emplace(*d, chain{at, at});
            if (!fresh) next_[std::exchange(it->second.last, at)] = at;
        }
    }

    // Writes the asked documents that obj holds, in the list's order.
    void write(jstr *w, obj_rec *rec) const {
        if (names_.empty()) return;
        std::vector<uint32_t> held;
        const text_map *set = rec->obj->docs;
        if (rec->obj->children == nullptr) {
            // A file object's one document is its own file, "@content".
            add(&held, "@content");
        } else if (set != nullptr && set->count < names_.size()) {
            uint32_t pos = 0;
            while (const text_map_item *it = text_map_next(set, &pos)) add(&held, it->key);
            std::sort(held.begin(), held.end());
        } else if (set != nullptr) {
            for (uint32_t i = 0; i < names_.size(); i++)
                if (text_map_find(set, names_[i]) != nullptr) held.push_back(i);
        }
        for (const uint32_t i : held) obj_get_doc_json(w, rec, names_[i]);
    }

   private:
    static constexpr uint32_t kEnd = UINT32_MAX;
    struct chain {
        uint32_t first, last;
    };

    // Appends every position of name in the list.
    void add(std::vector<uint32_t> *out, const char *name) const {
        const auto it = at_.find(name);
        if (it == at_.end()) return;
        for (uint32_t i = it->second.first; i != kEnd; i = next_[i]) out->push_back(i);
    }

    std::vector<const char *> names_;                 // in the list's order
    std::vector<uint32_t> next_;                      // the next position of the same name
    std::unordered_map<std::string_view, chain> at_;  // a name's first and last position
};

// Writes one object; the list below and the object call each other for the levels of a view.
void object_json(jstr *w, obj_rec *rec, const asked_docs &docs, int hidden, int interface,
                 int with_parent, int depth, user_record *user, uint32_t access,
                 uint32_t parent_bits, int with_path);

int list_json(jstr *w, const char *path, const asked_docs &docs, int hidden, int interface,
              int depth, user_record *user, uint32_t access, uint32_t parent_bits) {
    jstr_opn_arr(w);
    int count = 0;
    for (fdb_obj *child : children_of(path)) {
        obj_rec *rec = obj_read_looked_up(child);
        if (rec == nullptr || !passes_filters(rec, hidden, interface)) continue;
        if (user == nullptr || !may_list(user, child->path)) continue;
        object_json(w, rec, docs, hidden, interface, 0, depth - 1, user, access, parent_bits, 0);
        count++;
    }
    jstr_cls_arr(w);
    return count;
}

void object_json(jstr *w, obj_rec *rec, const asked_docs &docs, int hidden, int interface,
                 int with_parent, int depth, user_record *user, uint32_t access,
                 uint32_t parent_bits, int with_path) {
    // The record's path stays ours while hooks run below: a copy, since a re-read of another
    // record must not move the text under us.
    const std::string path = obj_path(rec);
    jstr_opn_obj(w);
    if (with_path) jstr_akey_ustr(w, "path", 0, path.c_str(), int64_t(path.size()));
    jstr_akey_ustr(w, "name", 0, rec->obj->name, 0);
    jstr_akey_astr(w, "type", 0, rec->type != nullptr ? rec->type : "", 0);
    if (rec->flags & OBJ_FLAG_HIDDEN) jstr_akey_bool(w, "hidden", 0, 1);
    if (rec->id != 0) jstr_akey_uint(w, "id", 0, uint32_t(rec->id));
    if (rec->index != 0) jstr_akey_int(w, "index", 0, rec->index);
    if (rec->created != 0) jstr_akey_int(w, "created", 0, rec->created);
    text_member(w, "sort", rec->sort);
    text_member(w, "prefix", rec->prefix);
    text_member(w, "status_var", rec->status_var);
    text_member(w, "interface", rec->interface);
    text_member(w, "desktop_mimic", rec->desktop_mimic);
    text_member(w, "mobile_mimic", rec->mobile_mimic);
    text_member(w, "status", rec->status);
    if (user != nullptr && user->alarm_objects != nullptr &&
        text_map_find(user->alarm_objects, path.c_str()) != nullptr)
        jstr_akey_int(w, "alarms", 0, 1);
    if (rec->prototype_icon != nullptr)
        jstr_akey_ustr(w, "_icon", 0, rec->prototype_icon, 0);
    else
        text_member(w, "icon", rec->icon);
    if (with_parent && rec->obj->parent != nullptr) {
        if (obj_rec *parent = obj_read_obj(rec->obj->parent); parent != nullptr) {
            jstr_akey(w, "parent", 0);
            object_json(w, parent, docs, OBJ_VIEW_SHOWN, interface, 1, 0, user, 0, 0, 0);
        }
    }
    uint32_t bits = parent_bits;
    if (access != 0) {
        bits = uint32_t(acs_bits(user, path.c_str(), access, parent_bits)) |
               (rec->access != nullptr ? 0x80u : 0u);
        if (bits != 0) jstr_akey_uint(w, "access", 0, bits);
    }
    docs.write(w, rec);
    if (fdb_children_count(rec->obj) > 0) {
        int count = 0;
        // A negative depth, as a list called with depth 0 hands its children, lists nothing.
        if (depth > 0) {
            jstr_akey(w, "children", 0);
            count = list_json(w, path.c_str(), docs, hidden, interface, depth, user, access, bits);
        } else {
            count = obj_get_children_count(path.c_str(), hidden, interface, user);
        }
        if (count != 0) jstr_akey_int(w, "count", 0, count);
    }
    jstr_cls_obj(w);
}

}  // namespace

int obj_get_list_json(jstr *w, const char *path, const char *const *docs, int hidden, int interface,
                      int depth, user_record *user, uint32_t access, uint32_t parent_bits) {
    return list_json(w, path, asked_docs(docs), hidden, interface, depth, user, access,
                     parent_bits);
}

void obj_get_object_json(jstr *w, obj_rec *rec, const char *const *docs, int hidden, int interface,
                         int with_parent, int depth, user_record *user, uint32_t access,
                         uint32_t parent_bits, int with_path) {
    object_json(w, rec, asked_docs(docs), hidden, interface, with_parent, depth, user, access,
                parent_bits, with_path);
}
