// libFuzzer target for the settings files: the server rewrites its settings at every start, so a
// text it wrote must read back as the lines it wrote, and the next rewrite must write the same
// text. Checked on the lines (read, write, read, write: the two writes are equal) and through the
// files as two starts make them: the input is the main file; a start opens the pair, declares
// every line the input reads as (keys with a built-in default or none, comments, empty lines) and
// rewrites; a second start declares the same and must leave both files as the first wrote them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cfg.h"
#include "cfg_internal.h"
#include "file.h"

namespace {

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "cfg_fuzz: %s\n", what);
    abort();
}

// Shows both texts when they differ.
void same(const std::string &a, const std::string &b, const char *what) {
    if (a == b) return;
    fprintf(stderr, "---- first:\n%s---- then:\n%s----\n", a.c_str(), b.c_str());
    check(false, what);
}

std::string dir;

// One folder for the whole run, removed at the end. The files are replaced with syncs at each
// start, which a memory file system (TMPDIR=/dev/shm) makes cheap.
void make_dir() {
    if (!dir.empty()) return;
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cfg_fuzz_XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "no temporary folder");
    dir = tmpl;
    atexit([] { file_remove_dir(dir.c_str()); });
}

std::string text_of(std::string_view text) {
    vector *lines = cfg_list_new();
    cfg_read_text(lines, text);
    std::string out = cfg_list_text(lines);
    cfg_list_free(lines);
    return out;
}

std::string file_text(const std::string &path) {
    int64_t len = 0;
    char *text = file_read(path.c_str(), &len);
    std::string out(text != nullptr ? text : "", text != nullptr ? size_t(len) : 0);
    free(text);
    return out;
}

// One start: the layout follows the lines of the input, as a program declares its keys. Left out
// are a value that redirects to another file (it would open whatever file the input names) and a
// key that begins with "#", which only a commented line has ("## k=v") and no program declares.
void start(const vector *layout, const std::string &main, const std::string &defaults) {
    cfg_file *cfg = cfg_open(main.c_str(), defaults.c_str());
    check(cfg != nullptr, "cfg_open");
    for (int32_t i = 0; i < layout->count; i++) {
        const auto *e = static_cast<const cfg_entry *>(layout->items[i]);
        if (e->kind == CFG_KEY) {
            if (strncmp(e->value, "@FILE:", 6) == 0 || e->key[0] == '#') continue;
            cfg_group_str(cfg, e->group, e->key, i % 3 == 0 ? nullptr : e->key);
        } else if (e->kind == CFG_TEXT) {
            cfg_line(cfg, e->key != nullptr ? (std::string("#") + e->key).c_str() : "");
        }
    }
    check(cfg_make(cfg) == 0, "cfg_make");
    cfg_free(cfg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string first = text_of(input);
    same(first, text_of(first), "a written text reads back as other lines");

    make_dir();
    const std::string main = dir + "/config.cfg", defaults = dir + "/config.default";
    file_replace(main.c_str(), input.data(), int64_t(input.size()));
    file_remove_file(defaults.c_str());
    vector *layout = cfg_list_new();
    cfg_read_text(layout, input);
    start(layout, main, defaults);
    const std::string main_a = file_text(main), defaults_a = file_text(defaults);
    start(layout, main, defaults);
    same(main_a, file_text(main), "the second start rewrote the main file");
    same(defaults_a, file_text(defaults), "the second start rewrote the defaults file");
    cfg_list_free(layout);
    return 0;
}
