// Settings and schema files as JSON for the API.
#include <dirent.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "cfg.h"
#include "file.h"
#include "jstr.h"

namespace {

// The writer reads a length of 0 as "up to the NUL", which inside a larger text would run on
// past the piece; an empty piece is therefore handed over as its own empty text.
const char *piece(std::string_view s) {
    return s.empty() ? "" : s.data();
}

// The lengths are passed explicitly, so a key or value taken from the middle of a line is not read
// past its end.
void member(jstr *w, std::string_view key, std::string_view value) {
    jstr_ukey_ustr(w, piece(key), static_cast<int64_t>(key.size()), piece(value),
                   static_cast<int64_t>(value.size()));
}

// Key lines before any header become members of the outer object. Each named header opens an
// object that holds the keys up to the next header. A key line is written whenever it has both key
// and value, commented or not.
void list_json(jstr *w, const vector *list) {
    jstr_opn_obj(w);
    bool in_group = false;
    for (int32_t i = 0; list && i < list->count; i++) {
        const auto *e = static_cast<const cfg_entry *>(list->items[i]);
        if (e->kind == CFG_GROUP) {
            if (in_group) jstr_cls_obj(w);
            // A header line without a group name closes the open group, so the keys after it go
            // back into the outer object.
            in_group = e->group != nullptr;
            if (in_group) {
                jstr_ukey(w, piece(e->group),
                          static_cast<int64_t>(std::string_view(e->group).size()));
                jstr_opn_obj(w);
            }
        } else if (e->kind == CFG_KEY && e->key && e->value) {
            member(w, e->key, e->value);
        }
    }
    // The last group has no following header to close it.
    if (in_group) jstr_cls_obj(w);
    jstr_cls_obj(w);
}

// The raw reading of the API: pieces between "\n" and "\r", nothing trimmed. With groups, each
// header opens an object that begins with its number.
void raw_json(const char *path, jstr *w, bool groups) {
    int64_t len = 0;
    // With no path, or a file that cannot be read, the result is "{}".
    char *text = path ? file_read(path, &len) : nullptr;
    jstr_opn_obj(w);
    std::string_view rest(text ? text : "", static_cast<size_t>(len));
    int64_t index = 0;
    bool in_group = false;
    while (!rest.empty()) {
        // A CRLF break yields an empty piece between "\r" and "\n", which the next check skips.
        const size_t end = rest.find_first_of("\r\n");
        const std::string_view p = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (p.empty() || p.front() == '#') continue;
        const size_t close = p.find(']');
        // A "[" line without "]" is not a header; with an "=" in it, it reads as a key.
        if (p.front() == '[' && close != std::string_view::npos) {
            // Without groups, headers are skipped and the keys of all groups go into the one
            // object.
            if (!groups) continue;
            if (in_group) jstr_cls_obj(w);
            // The name ends at the first "]"; anything after it is ignored.
            const std::string_view name = p.substr(1, close - 1);
            jstr_ukey(w, piece(name), static_cast<int64_t>(name.size()));
            jstr_opn_obj(w);
            jstr_akey_int(w, "index", 5, index++);
            in_group = true;
            continue;
        }
        const size_t eq = p.find('=');
        // The value is everything after the first "=", untrimmed. Lines without "=" are dropped.
        if (eq != std::string_view::npos) member(w, p.substr(0, eq), p.substr(eq + 1));
    }
    if (in_group) jstr_cls_obj(w);
    jstr_cls_obj(w);
    free(text);
}

}  // namespace

// "default" appears only when default lines are loaded.
char *cfg_get_json(cfg_file *cfg) {
    if (!cfg) return nullptr;
    jstr w{};
    jstr_opn_obj(&w);
    jstr_akey(&w, "current", 7);
    list_json(&w, cfg->main_lines);
    if (cfg->default_lines) {
        jstr_akey(&w, "default", 7);
        list_json(&w, cfg->default_lines);
    }
    jstr_cls_obj(&w);
    return w.buf;
}

int cfg_get_config_json(const char *path, jstr *w) {
    raw_json(path, w, false);
    return 0;
}

int cfg_get_schema_json(const char *path, jstr *w) {
    raw_json(path, w, true);
    return 0;
}

// Each subdirectory, or only the one called name, gets an object holding its schema and data
// files, both read with groups. Entries come in readdir order.
int cfg_get_configs_json(const char *dir, const char *name, const char *data_file,
                         const char *schema_file, jstr *w) {
    jstr_opn_obj(w);
    DIR *d = dir ? opendir(dir) : nullptr;
    while (d) {
        const dirent *e = readdir(d);
        if (!e) break;
        const std::string entry = e->d_name;
        // Entries starting with "." are skipped, which covers "." and "..".
        if (entry[0] == '.' || (name && entry != name)) continue;
        jstr_ukey(w, entry.c_str(), static_cast<int64_t>(entry.size()));
        jstr_opn_obj(w);
        const char *kinds[2][2] = {{"schema", schema_file}, {"data", data_file}};
        for (const auto &k : kinds) {
            const std::string path = std::string(dir) + "/" + entry + "/" + (k[1] ? k[1] : "");
            jstr_akey(w, k[0], -1);
            // A missing file name or an over-long path gives an empty object for that kind.
            raw_json(k[1] && path.size() < FILE_PATH_MAX ? path.c_str() : nullptr, w, true);
        }
        jstr_cls_obj(w);
    }
    if (d) closedir(d);
    jstr_cls_obj(w);
    return 0;
}
