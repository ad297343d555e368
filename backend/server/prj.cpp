// Projects: the path functions and the flags the object layer raises.
#include "prj.h"

#include <cstring>
#include <string>

#include "obj.h"
#include "routine.h"

uint8_t prj_nb = 0;

const char *prj_path(const char *path) {
    static char buf[FDB_PATH_MAX];
    constexpr size_t kRootLen = sizeof("/projects/") - 1;
    if (path == nullptr || strncmp(path, "/projects/", kRootLen) != 0) return nullptr;
    const char *end = strchr(path + kRootLen, '/');
    const size_t len = end ? size_t(end - path) : strlen(path);
    if (len >= sizeof buf) return nullptr;
    memcpy(buf, path, len);
    buf[len] = '\0';
    return buf;
}

uint32_t prj_id(const char *project_path) {
    if (project_path == nullptr) return 0;
    // The lookup may read records, which may call prj_path and overwrite its buffer.
    const obj_rec *rec = obj(std::string(project_path).c_str());
    return rec ? uint32_t(rec->id) : 0;
}

void prj_need_build(int flag) {
    prj_nb = flag != 0;
}

void prj_need_refresh(int flag) {
    prj_nr = flag != 0;
}
