// Lines of a settings file: reading them by the line format, the duplicate rule, lookups and the
// text a list writes back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cfg.h"
#include "cfg_internal.h"
#include "mem.h"
#include "str.h"

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// The white space that the key and comment trim takes away (isspace in the C locale).
bool space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trimmed(std::string_view s) {
    std::string out(s);
    str_trim(out.data());
    return out;
}

cfg_entry *at(const vector *list, int32_t i) {
    return static_cast<cfg_entry *>(list->items[i]);
}

}  // namespace

std::string_view cfg_skip_front(std::string_view line) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    for (;;) {
        if (!line.empty() && space(line.front()))
            line.remove_prefix(1);
        else if (line.starts_with(bom))
            line.remove_prefix(bom.size());
        else
            return line;
    }
}

cfg_entry *cfg_entry_new(uint8_t kind, const char *group, const char *key, const char *value,
                         uint8_t commented) {
    auto *e = static_cast<cfg_entry *>(mem_calloc("cfg", 1, sizeof(cfg_entry)));
    e->kind = kind;
    e->commented = commented;
    e->group = str_dup(group);
    e->key = str_dup(key);
    e->value = str_dup(value);
    return e;
}

void cfg_entry_free(cfg_entry *e) {
    if (!e) return;
    free(e->group);
    free(e->key);
    free(e->value);
    free(e);
}

vector *cfg_list_new() {
    vector *list = vector_init(0);
    if (!list) mem_out_of_memory("cfg");
    return list;
}

void cfg_list_free(vector *list) {
    if (!list) return;
    for (int32_t i = 0; i < list->count; i++) cfg_entry_free(at(list, i));
    vector_free(list);
}

void cfg_push(vector *list, void *item) {
    if (vector_add(list, item) != 0) mem_out_of_memory("cfg");
}

const char *cfg_list_group(const vector *list) {
    return list && list->count ? at(list, list->count - 1)->group : nullptr;
}

// Lines are compared on the key and comment text as stored, trimmed: "k=1" and "k =2" are one
// key, written back as "k=" both, so keeping both would lose the second at the next read.
// A comment that merely names a key ("# debug" above "debug=1") must not hide that key, so key
// lines and comments are compared only among their own kind. Likewise a commented example must
// not hide the user's active line for the same key written below it ("# port=<string>" then
// "port=8080"): the active line takes the example's place, or the rewrite would drop the user's
// value.
bool cfg_list_add(vector *list, cfg_entry *e) {
    const bool is_key = e->kind == CFG_KEY;
    if ((is_key || e->kind == CFG_TEXT) && e->key) {
        for (int32_t i = 0; i < list->count; i++) {
            cfg_entry *o = at(list, i);
            if (o->kind != e->kind || !o->key || !str_equal(o->group, e->group)) continue;
            if (strcmp(o->key, e->key) == 0) {
                if (is_key && o->commented && !e->commented) {
                    list->items[i] = e;
                    cfg_entry_free(o);
                    return true;
                }
                cfg_entry_free(e);
                return false;
            }
        }
    }
    cfg_push(list, e);
    return true;
}

void cfg_read_line(vector *list, std::string_view line) {
    // The texts are C strings: what follows a NUL byte could not be kept, and the line reads as
    // the part that can.
    line = line.substr(0, line.find('\0'));
    // Every "\r" at the end goes, not just the one of a CRLF line end: a value that kept one
    // would be written with "\n" after it and lose it at the next read.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = cfg_skip_front(line);
    uint8_t commented = 0;
    if (!line.empty() && line.front() == '#') {
        commented = 1;
        line = cfg_skip_front(line.substr(1));
    }
    // The new line copies the group before cfg_list_add may free the line it was taken from.
    const char *g = cfg_list_group(list);
    if (!line.empty() && line.front() == '[') {
        // Blanks left behind "]" by a hand edit would otherwise drop the header and move its
        // keys into the group above, where they are lost or shadow that group's own keys.
        std::string_view header = line;
        while (blank(header.back())) header.remove_suffix(1);
        if (header.size() < 2 || header.back() != ']') return;
        const std::string name(header.substr(1, header.size() - 2));
        cfg_list_add(list, cfg_entry_new(CFG_GROUP, name.c_str(), nullptr, nullptr, 0));
        return;
    }
    if (line.empty()) {
        cfg_list_add(list, cfg_entry_new(CFG_TEXT, g, nullptr, nullptr, 0));
        return;
    }
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
        const std::string key = trimmed(line.substr(0, eq));
        const std::string value(line.substr(eq + 1));
        cfg_list_add(list, cfg_entry_new(CFG_KEY, g, key.c_str(), value.c_str(), commented));
        return;
    }
    if (commented) {
        const std::string text = trimmed(line);
        cfg_list_add(list, cfg_entry_new(CFG_TEXT, g, text.c_str(), nullptr, 1));
    }
}

void cfg_read_text(vector *list, std::string_view text) {
    // Editors on some systems put a byte order mark in front; the line reader skips it, as it
    // would become part of the first key, which then no longer matches.
    // A line end closes the line before it: nothing after the last one is no line, so a file
    // read and written back keeps its lines and does not grow an empty one at each rewrite.
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        cfg_read_line(list, text.substr(0, nl));
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

std::string cfg_list_text(const vector *list) {
    std::string out;
    bool first = true;
    for (int32_t i = 0; list && i < list->count; i++) {
        const cfg_entry *e = at(list, i);
        std::string line;
        if (e->kind == CFG_GROUP) {
            if (!e->group) continue;
            line = std::string("[") + e->group + "]";
        } else if (e->kind == CFG_KEY) {
            if (e->commented || !e->value) line = "# ";
            line += str_val(e->key);
            line += '=';
            line += e->value ? e->value : "<string>";
        } else if (e->key) {
            line = std::string("# ") + e->key;
        } else if (first) {
            continue;
        }
        out += line;
        // Every line ends with its line end, the last one too: a line appended to the file with
        // a shell's ">>" then starts a line of its own.
        out += '\n';
        first = false;
    }
    return out;
}

int32_t cfg_get_index(const vector *list, const char *group, const char *key) {
    if (!list || !key) return -1;
    for (int32_t i = 0; i < list->count; i++) {
        const cfg_entry *e = at(list, i);
        if (e->kind == CFG_KEY && str_equal(e->key, key) && str_equal(e->group, group)) return i;
    }
    return -1;
}

cfg_entry *cfg_get_line(const vector *list, const char *group, const char *key) {
    const int32_t i = cfg_get_index(list, group, key);
    return i < 0 ? nullptr : at(list, i);
}

const char *cfg_get_value(const vector *list, const char *group, const char *key) {
    const cfg_entry *e = cfg_get_line(list, group, key);
    return e && !e->commented ? e->value : nullptr;
}

void cfg_debug(const vector *list, const char *title) {
    printf("\n\n------------------ cfg vector %s ------------------\n\n", str_val(title));
    auto shown = [](const char *s) { return s ? s : "(null)"; };
    for (int32_t i = 0; list && i < list->count; i++) {
        const cfg_entry *e = at(list, i);
        printf("%s %u %s \t| %s \t| %s \n", e->commented ? "#" : " ", e->kind, shown(e->group),
               shown(e->key), shown(e->value));
    }
}
