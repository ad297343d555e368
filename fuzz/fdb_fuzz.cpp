// libFuzzer target for the file database's path functions: the input is split at its first NUL
// into an object path and a name, each handed over as a text of its own. Paths and names come
// from outside (an import names its copy after its source), so every function must answer a text
// or null, or a code, for any of them without a crash, and the answers must hold together: a
// parent is a prefix of its path, a title a prefix of the last component, a path the database
// takes has a parent and a file path, and the next free name lies beside its path, is no object
// yet and is a path the database takes unless it is too long.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fdb.h"
#include "file.h"

namespace {

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "fdb_fuzz: %s\n", what);
    abort();
}

fdb_store db;
std::string root;

// One store for the whole run, on a fresh folder whose "/projects" holds numbered siblings;
// removed at the end of the run.
void open_store() {
    if (!root.empty()) return;
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fdb_fuzz_XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "no temporary folder");
    root = tmpl;
    check(fdb_init(&db, root.c_str(), 1 << 20) == 0, "fdb_init");
    for (const char *p : {"/projects", "/projects/pump.node", "/projects/pump3.node",
                          "/projects/pump12x.node", "/projects/7.node", "/projects/valve"}) {
        check(fdb_create_dir(&db, p) == 0, p);
    }
    atexit([] {
        fdb_free(&db);
        file_remove(root.c_str());
    });
}

bool inside(const char *p, const std::string &text) {
    return p >= text.c_str() && p <= text.c_str() + text.size();
}

void paths(const std::string &path, const std::string &name) {
    const char *p = path.c_str();
    const bool taken = fdb_check_obj_path(&db, p) == 0;

    const char *parent = fdb_parent_path(p);
    if (p[0] != '/') check(parent == nullptr, "a parent of a path without a leading /");
    if (taken) check(parent != nullptr, "a path the database takes has no parent");
    std::string above;
    if (parent != nullptr) {
        above = parent;
        const bool prefix = path.compare(0, above.size(), above) == 0 &&
                            (above == "/" || path[above.size()] == '/');
        check(prefix, "the parent is no prefix of its path");
    }
    char *copy = fdb_parent_path_copy(p);
    check((copy == nullptr) == (parent == nullptr), "the copy of the parent differs");
    if (copy != nullptr) check(above == copy, "the copy of the parent differs");
    free(copy);

    const char *last = fdb_name(p);
    check(last != nullptr && inside(last, path) && strchr(last, '/') == nullptr, "fdb_name");
    const char *ext = fdb_ext(p);
    check(ext != nullptr && (*ext == '\0' || inside(ext, path)), "fdb_ext");
    if (const char *title = fdb_title(p)) {
        const size_t n = strlen(title);
        check(n < 256 && strncmp(title, last, n) == 0, "the title is no prefix of the name");
    }

    const std::string joined = path + "/" + name;
    const char *child = fdb_children_path(p, name.c_str());
    if (child != nullptr) {
        check(joined == child, "fdb_children_path");
    } else {
        check(joined.size() >= FDB_PATH_MAX, "fdb_children_path refused a path that fits");
    }

    const char *abs = fdb_abs_path(&db, p);
    if (taken) {
        const std::string want = path == "/" ? root : root + path;
        check(abs != nullptr && want == abs, "fdb_abs_path");
    }

    const char *next = fdb_next_name(&db, p);
    if (!taken || path == "/") check(next == nullptr, "a next name of a path the database refuses");
    if (next != nullptr) {
        const std::string got = next;
        const char *beside = fdb_parent_path(got.c_str());
        check(beside != nullptr && above == beside, "the next name is no sibling");
        check(!fdb_obj_exists(&db, got.c_str()), "the next name is taken");
        check(fdb_check_obj_path(&db, got.c_str()) == 0 || root.size() + got.size() >= FDB_PATH_MAX,
              "the database refuses the next name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4 * FDB_PATH_MAX) return 0;
    open_store();
    const std::string all(reinterpret_cast<const char *>(data), size);
    const size_t cut = all.find('\0');
    const std::string path = all.substr(0, cut);
    const std::string name = cut == std::string::npos ? std::string() : all.substr(cut + 1);
    // The name is a text: whatever follows a second NUL is not part of it.
    paths(path, name.substr(0, name.find('\0')));
    return 0;
}
