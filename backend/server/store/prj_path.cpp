// The path function of projects and the flags the object layer raises.
#include "prj_path.h"

#include <cstring>

#include "fdb.h"

// Cuts an object path down to its project prefix and holds the need-build and need-refresh flags;
// need-build goes through the installed hook when there is one, else sets prj_nb alone.
uint8_t prj_nb = 0;
uint8_t prj_nr = 0;
uint8_t prj_building = 0;
int (*prj_on_need_build)(int flag) = nullptr;

const char *prj_path(const char *path) {
    static char buf[FDB_PATH_MAX];
    constexpr size_t kRootLen = sizeof("/projects/") - 1;
    if (path == nullptr || strncmp(path, "/projects/", kRootLen) != 0) return nullptr;
    const char *end = strchr(path + kRootLen, '/');
    // Example: "/projects/a/b" stops at the slash at offset 11, giving "/projects/a".
    const size_t len = end ? size_t(end - path) : strlen(path);
    if (len >= sizeof buf) return nullptr;
    memcpy(buf, path, len);
    buf[len] = '\0';
    return buf;
}

int prj_need_build(int flag) {
    // The hook gets the flag as 0 or 1 and leaves prj_nb untouched here.
    if (prj_on_need_build != nullptr) return prj_on_need_build(flag != 0);
    prj_nb = flag != 0;
    return 0;
}

void prj_need_refresh(int flag) {
    prj_nr = flag != 0;
}
