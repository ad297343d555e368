#include "errlist.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "err.h"
#include "file.h"
#include "json.h"
#include "jstr.h"
#include "sha256.h"

namespace {

// Descriptions by code text, as the old file held them (compact JSON of each "desc" value).
using desc_map = std::unordered_map<std::string, std::string>;

// The bytes of a token: a string's unescaped content, a primitive's word, a container's span.
std::string_view tok_text(const json_token *t) {
    return {t->ctx->text + t->start, static_cast<size_t>(t->end - t->start)};
}

// The value of an object's member by key, or null. Children are found by their parent index,
// which also holds for the lenient shapes the tokenizer accepts (a key without value, a member
// whose key is a bare word).
const json_token *member(const json_token *obj, std::string_view key) {
    if (obj->type != JSON_OBJECT) return nullptr;
    const json_token *tokens = obj->ctx->tokens;
    const int32_t self = static_cast<int32_t>(obj - tokens);
    for (int32_t i = self + 1; i <= self + obj->descendants; i++) {
        const json_token *k = &tokens[i];
        if (k->parent != self || k->size == 0) continue;
        if (tok_text(k) == key) return k + 1;
    }
    return nullptr;
}

// Writes a value and its subtree as compact JSON: no blanks, strings escaped again, every key
// quoted, a key without value given null. json_stringify would keep a hand edit's bare-word keys
// bare ({en:"x"}), and readers of the index expect strict JSON.
void write_compact(jstr *out, const json_token *value) {
    const json_token *tokens = value->ctx->tokens;
    const int32_t first = static_cast<int32_t>(value - tokens);
    const int32_t last = first + value->descendants;
    std::vector<int32_t> open;  // containers whose closer is still due
    for (int32_t i = first; i <= last; i++) {
        const json_token *t = &tokens[i];
        while (!open.empty() && i > open.back() + tokens[open.back()].descendants) {
            tokens[open.back()].type == JSON_OBJECT ? jstr_cls_obj(out) : jstr_cls_arr(out);
            open.pop_back();
        }
        std::string_view text = tok_text(t);
        bool key = t->type == JSON_STRING || t->type == JSON_PRIMITIVE;
        if (key && i != first && tokens[t->parent].type == JSON_OBJECT) {
            jstr_ukey(out, text.empty() ? "" : text.data(), static_cast<int64_t>(text.size()));
            // A hand edit may leave a key without value ({"a"}); "a": alone would make the whole
            // index unreadable for every other process.
            if (t->size == 0) jstr_raw(out, "null", 4);
        } else if (t->type == JSON_OBJECT) {
            jstr_opn_obj(out);
            open.push_back(i);
        } else if (t->type == JSON_ARRAY) {
            jstr_opn_arr(out);
            open.push_back(i);
        } else if (t->type == JSON_STRING) {
            jstr_ustr(out, text.empty() ? "" : text.data(), static_cast<int64_t>(text.size()));
        } else {
            jstr_raw(out, text.data(), static_cast<int64_t>(text.size()));
        }
    }
    while (!open.empty()) {
        tokens[open.back()].type == JSON_OBJECT ? jstr_cls_obj(out) : jstr_cls_arr(out);
        open.pop_back();
    }
}

// Walks the elements of the old index. A later element for the same code text replaces what an
// earlier one said, also when it has no description.
desc_map read_descs(char *text, int64_t len) {
    desc_map descs;
    if (len > INT32_MAX) return descs;
    json_token *root = json_read(text, static_cast<int32_t>(len));
    if (!root) return descs;
    if (root->type == JSON_ARRAY) {
        for (int32_t i = 1; i <= root->descendants; i++) {
            const json_token *el = &root[i];
            if (el->parent != 0) continue;
            const json_token *code = member(el, "code");
            if (!code) continue;
            std::string key(tok_text(code));
            const json_token *desc = member(el, "desc");
            if (!desc) {
                descs.erase(key);
                continue;
            }
            jstr json{};
            write_compact(&json, desc);
            descs[key] = std::string(json.buf, json.len);
            jstr_free(&json);
        }
    }
    json_free(root);
    return descs;
}

void build_index(jstr *out, const desc_map &descs) {
    jstr_opn_arr(out);
    for (int code = errmin; code <= errmax; code++) {
        const char *name = errexst(code);
        if (!name) continue;
        jstr_opn_obj(out);
        jstr_akey_ustr(out, "name", 4, name, 0);
        jstr_akey_int(out, "code", 4, code);
        auto it = descs.find(std::to_string(code));
        if (it != descs.end())
            jstr_akey_raw(out, "desc", 4, it->second.data(),
                          static_cast<int64_t>(it->second.size()));
        jstr_cls_obj(out);
    }
    jstr_cls_arr(out);
}

}  // namespace

int errlist_file(const char *path) {
    if (!path || !*path) return EINVAL;
    int64_t old_len = 0;
    char *old = file_read(path, &old_len);
    char old_hash[65] = "";
    if (old) sha256_str(old_hash, old, old_len);
    // The tokenizer unescapes in place, so the digest is taken first.
    desc_map descs = old ? read_descs(old, old_len) : desc_map{};
    free(old);

    jstr out{};
    build_index(&out, descs);
    char new_hash[65];
    sha256_str(new_hash, out.buf, static_cast<int64_t>(out.len));
    int err = 0;
    if (!old_hash[0] || strcmp(old_hash, new_hash) != 0) err = file_replace(path, out.buf, out.len);
    jstr_free(&out);
    return err;
}

void errlist() {
    const char *path = file_here("errors.json");
    if (path && *path) errlist_file(path);
}
