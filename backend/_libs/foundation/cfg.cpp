// The configuration object: opening the pair of files, the getters that declare the layout, the
// setters of the editor, and the rewrite of both files from the layout.
#include "cfg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cfg_internal.h"
#include "file.h"
#include "mem.h"
#include "sha256.h"
#include "str.h"

namespace {

constexpr std::string_view kRedirect = "@FILE:";

// Names beginning with "." or "/" are the caller's own paths; others live beside the executable.
char *full_path(const char *name) {
    return name[0] == '.' || name[0] == '/' ? str_dup(name) : file_exedir(name);
}

// Reads one file into a new list and remembers its digest; NULL, digest untouched, when the file
// is missing or empty.
vector *read_file(const char *path, uint8_t *digest) {
    int64_t len = 0;
    char *text = file_read(path, &len);
    if (!text) return nullptr;
    sha256(digest, text, static_cast<size_t>(len));
    vector *list = cfg_list_new();
    cfg_read_text(list, std::string_view(text, static_cast<size_t>(len)));
    free(text);
    return list;
}

const char *keep(cfg_file *cfg, char *text) {
    if (text) cfg_push(cfg->owned, text);
    return text;
}

bool borrowed(const cfg_file *cfg, const char *text) {
    for (int32_t i = 0; i < cfg->declared->count; i++) {
        const auto *d = static_cast<const cfg_entry *>(cfg->declared->items[i]);
        if (d->effective == text || d->default_value == text || d->main_example == text ||
            d->default_example == text)
            return true;
    }
    return false;
}

const char *group_str(cfg_file *cfg, const char *group, const char *key, const char *def,
                      int depth);

// Follows "@FILE:<file>[:<key>[:<default>]]" into that file; any other value is the result.
const char *resolve(cfg_file *cfg, const char *value, const char *key, int depth) {
    if (!value || strncmp(value, kRedirect.data(), kRedirect.size()) != 0) return value;
    if (depth >= CFG_REDIRECT_DEPTH) return nullptr;
    std::string_view rest(value + kRedirect.size());
    const size_t c1 = rest.find(':');
    const std::string file(rest.substr(0, c1));
    std::string sub_key = key, sub_def;
    bool has_def = false;
    if (c1 != std::string_view::npos) {
        rest.remove_prefix(c1 + 1);
        const size_t c2 = rest.find(':');
        if (!rest.substr(0, c2).empty()) sub_key = rest.substr(0, c2);
        if (c2 != std::string_view::npos) {
            sub_def = rest.substr(c2 + 1);
            has_def = true;
        }
    }
    cfg_file *sub = cfg_open(file.c_str(), nullptr);
    if (!sub) return nullptr;
    char *found = str_dup(
        group_str(sub, nullptr, sub_key.c_str(), has_def ? sub_def.c_str() : nullptr, depth + 1));
    cfg_free(sub);
    return keep(cfg, found);
}

const char *group_str(cfg_file *cfg, const char *group, const char *key, const char *def,
                      int depth) {
    if (!cfg || !key) return nullptr;
    vector *decl = cfg->declared;
    if (!str_equal(group, cfg_list_group(decl)))
        cfg_push(decl, cfg_entry_new(CFG_GROUP, group, nullptr, nullptr, 0));
    const cfg_entry *d = cfg_get_line(cfg->default_lines, group, key);
    const cfg_entry *m = cfg_get_line(cfg->main_lines, group, key);
    const char *user = m && !m->commented ? m->value : nullptr;
    const char *from_defaults = d && !d->commented ? d->value : nullptr;
    cfg_entry *line = cfg_get_line(decl, group, key);
    if (!line) {
        line = cfg_entry_new(CFG_KEY, group, key, def, !user && !from_defaults && !def);
        cfg_push(decl, line);
    }
    line->default_value = from_defaults ? from_defaults : line->value;
    line->effective = user ? user : line->default_value;
    if (line->commented) {
        line->default_example = d ? d->value : nullptr;
        line->main_example = m ? m->value : line->default_example;
    }
    return resolve(cfg, line->effective, key, depth);
}

// Texts that would put other lines, groups or redirections into the file when written.
bool breaks_lines(const char *text) {
    return text && strpbrk(text, "\r\n");
}

bool settable(const char *group, const char *key, const char *text) {
    if (breaks_lines(group) || breaks_lines(key) || breaks_lines(text) || strchr(key, '='))
        return false;
    const std::string_view k = cfg_skip_front(key);
    return k.empty() || (k.front() != '#' && k.front() != '[');
}

// Where a new key line of the editor goes: after the last line of its group; a group that has no
// line yet gets its header at the end, while a key without group belongs before the first header.
void insert_key(vector *list, cfg_entry *e) {
    if (list->count && str_equal(cfg_list_group(list), e->group)) {
        cfg_push(list, e);
        return;
    }
    int32_t last = -1;
    for (int32_t i = 0; i < list->count; i++)
        if (str_equal(static_cast<cfg_entry *>(list->items[i])->group, e->group)) last = i;
    if (last < 0 && e->group) {
        cfg_push(list, cfg_entry_new(CFG_GROUP, e->group, nullptr, nullptr, 0));
        cfg_push(list, e);
    } else if (vector_insert(list, last + 1, e) != 0) {
        mem_out_of_memory("cfg");
    }
}

void move_lines(vector *from, vector *to) {
    if (!from) return;
    for (int32_t i = 0; i < from->count; i++) cfg_push(to, from->items[i]);
    vector_clear(from);
}

// A line without group reads back as such only above the first header: written below a group
// it would belong to that group at the next start, and the user's value would be lost. So such a
// line joins the ungrouped lines at the top, and the header that stood for "no group" is left out.
void add_copy(vector *list, const cfg_entry *d, const char *value) {
    if (d->kind == CFG_GROUP && !d->group) return;
    auto *e = cfg_entry_new(d->kind, d->group, d->key, value, d->commented);
    if (!cfg_list_add(list, e) || e->group) return;
    void **items = list->items;
    const int32_t last = list->count - 1;
    if (items[last] != e) return;
    int32_t first_grouped = 0;
    while (first_grouped < last && !static_cast<cfg_entry *>(items[first_grouped])->group)
        first_grouped++;
    std::rotate(items + first_grouped, items + last, items + last + 1);
}

}  // namespace

cfg_file *cfg_open(const char *main_name, const char *default_name) {
    if (!main_name) return nullptr;
    char *main_path = full_path(main_name);
    if (!main_path) return nullptr;
    auto *cfg = static_cast<cfg_file *>(calloc(1, sizeof(cfg_file)));
    if (!cfg) {
        free(main_path);
        return nullptr;
    }
    cfg->check_interval = CFG_CHECK_INTERVAL;
    cfg->main_path = main_path;
    cfg->default_path = default_name ? full_path(default_name) : nullptr;
    cfg->lock_path = str_f("%s.lock", main_path);
    cfg_lock(cfg);
    cfg->main_lines = read_file(cfg->main_path, cfg->main_digest);
    if (!cfg->main_lines) cfg->main_lines = cfg_list_new();
    if (cfg->default_path) cfg->default_lines = read_file(cfg->default_path, cfg->default_digest);
    cfg->declared = cfg_list_new();
    cfg->old_lines = cfg_list_new();
    cfg->owned = cfg_list_new();
    cfg_unlock(cfg);
    return cfg;
}

void cfg_free(cfg_file *cfg) {
    if (!cfg) return;
    cfg_list_free(cfg->main_lines);
    cfg_list_free(cfg->default_lines);
    cfg_list_free(cfg->declared);
    cfg_list_free(cfg->old_lines);
    if (cfg->owned) {
        for (int32_t i = 0; i < cfg->owned->count; i++) free(cfg->owned->items[i]);
        vector_free(cfg->owned);
    }
    free(cfg->main_path);
    free(cfg->default_path);
    free(cfg->lock_path);
    free(cfg);
}

const char *cfg_group_str(cfg_file *cfg, const char *group, const char *key, const char *def) {
    return group_str(cfg, group, key, def, 0);
}

const char *cfg_str(cfg_file *cfg, const char *key, const char *def) {
    return group_str(cfg, nullptr, key, def, 0);
}

const char *cfg_str_freedef(cfg_file *cfg, const char *key, char *def) {
    const char *v = cfg_str(cfg, key, def);
    free(def);
    return v;
}

int64_t cfg_int(cfg_file *cfg, const char *key, int64_t def) {
    char text[32];
    str_of_int_ex(text, def);
    return str_to_int(cfg_str(cfg, key, text));
}

uint64_t cfg_uint(cfg_file *cfg, const char *key, uint64_t def) {
    char text[32];
    str_of_uint_ex(text, def);
    return str_to_uint(cfg_str(cfg, key, text));
}

double cfg_dbl(cfg_file *cfg, const char *key, double def) {
    char text[32];
    str_of_dbl_ex(text, def);
    return str_to_dbl(cfg_str(cfg, key, text));
}

const char *cfg_path(cfg_file *cfg, const char *key, const char *def) {
    const char *v = cfg_str(cfg, key, def);
    if (!v || v[0] == '/' || strstr(v, "://")) return v;
    const char *joined = file_here(v);
    if (!joined || !joined[0]) return nullptr;
    return keep(cfg, str_dup(joined));
}

void cfg_line(cfg_file *cfg, const char *text) {
    if (!cfg || !text) return;
    vector *decl = cfg->declared;
    const int32_t before = decl->count;
    cfg_read_line(decl, text);
    // A literal key line stands for itself: the rewrite writes it as given.
    if (decl->count > before) {
        auto *e = static_cast<cfg_entry *>(decl->items[decl->count - 1]);
        if (e->kind == CFG_KEY) {
            e->effective = e->default_value = e->value;
            if (e->commented) e->main_example = e->default_example = e->value;
        }
    }
}

int cfg_exist(cfg_file *cfg, const char *key) {
    return cfg && cfg_get_index(cfg->main_lines, nullptr, key) >= 0;
}

int32_t cfg_count(cfg_file *cfg) {
    return cfg && cfg->main_lines ? cfg->main_lines->count : 0;
}

const char *cfg_set_group_str(cfg_file *cfg, const char *group, const char *key, const char *text) {
    if (!cfg || !key || !settable(group, key, text)) return nullptr;
    if (!cfg->main_lines) cfg->main_lines = cfg_list_new();
    cfg_entry *e = cfg_get_line(cfg->main_lines, group, key);
    if (!e) {
        e = cfg_entry_new(CFG_KEY, group, key, text, !text);
        insert_key(cfg->main_lines, e);
        return e->value;
    }
    // A getter may have handed the old value out, and cfg_make still reads it through the
    // layout: such a text lives on with the object.
    if (e->value && borrowed(cfg, e->value))
        keep(cfg, e->value);
    else
        free(e->value);
    e->value = str_dup(text);
    e->commented = !text;
    return e->value;
}

const char *cfg_set_str(cfg_file *cfg, const char *key, const char *text) {
    return cfg_set_group_str(cfg, nullptr, key, text);
}

int64_t cfg_set_group_int(cfg_file *cfg, const char *group, const char *key, int64_t v) {
    char text[32];
    str_of_int_ex(text, v);
    return cfg_set_group_str(cfg, group, key, text) ? v : 0;
}

int64_t cfg_set_int(cfg_file *cfg, const char *key, int64_t v) {
    return cfg_set_group_int(cfg, nullptr, key, v);
}

uint64_t cfg_set_group_uint(cfg_file *cfg, const char *group, const char *key, uint64_t v) {
    char text[32];
    str_of_uint_ex(text, v);
    return cfg_set_group_str(cfg, group, key, text) ? v : 0;
}

uint64_t cfg_set_uint(cfg_file *cfg, const char *key, uint64_t v) {
    return cfg_set_group_uint(cfg, nullptr, key, v);
}

int cfg_make(cfg_file *cfg) {
    if (!cfg || !cfg->main_path) return -1;
    cfg_lock(cfg);
    if (!cfg->main_lines) cfg->main_lines = cfg_list_new();
    if (cfg->default_path && !cfg->default_lines) cfg->default_lines = cfg_list_new();
    // The layout borrows texts of the lines read, so they move aside instead of being freed.
    move_lines(cfg->main_lines, cfg->old_lines);
    move_lines(cfg->default_lines, cfg->old_lines);
    for (int32_t i = 0; i < cfg->declared->count; i++) {
        const auto *d = static_cast<const cfg_entry *>(cfg->declared->items[i]);
        if (cfg->default_lines)
            add_copy(cfg->default_lines, d, d->commented ? d->default_example : d->default_value);
        add_copy(cfg->main_lines, d, d->commented ? d->main_example : d->effective);
    }
    // The main file follows only a defaults file that was written, so that the pair never lists
    // keys in the main file that the defaults file lacks.
    int rc = 0;
    if (cfg->default_lines)
        rc = cfg_save_list(cfg->default_path, cfg->default_lines, cfg->default_digest);
    if (rc == 0) cfg_save_list(cfg->main_path, cfg->main_lines, cfg->main_digest);
    cfg_unlock(cfg);
    return 0;
}
