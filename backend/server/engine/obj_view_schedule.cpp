// The check of schedule writes: every variable a schedule would set must be one the writer may
// command.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acs.h"
#include "drv.h"
#include "errors.h"
#include "json.h"
#include "obj.h"
#include "obj_view.h"
#include "prj.h"
#include "prj_path.h"
#include "var_data.h"

namespace {

// The elements of an array token, each as its first token.
template <class Fn>
void each_element(const json_token *array, Fn fn) {
    if (!json_is_array(array)) return;
    for (const json_token *e = json_first(array); e != nullptr; e = json_next(e)) fn(e);
}

// Frees the parse and the group list on every way out.
struct Scratch {
    json_token *root = nullptr;
    group_record **groups = nullptr;
    ~Scratch() {
        json_free(root);
        free(groups);
    }
};

}  // namespace

int obj_check_schedule_vars(const char *schedule_path, const json_token *vars, user_record *user,
                            group_record **groups, const char **node_path) {
    *node_path = nullptr;
    int denied = 0;
    const char *project = nullptr;
    uint32_t id = 0;
    each_element(vars, [&](const json_token *e) {
        if (denied != 0) return;
        const char *given = json_str_def(e, "name", nullptr);
        char name[256 + 16];
        int32_t index = -1;
        if (given != nullptr && strlen(given) < 256) {
            if (given[0] != 'P' && project == nullptr) {
                project = prj_path(schedule_path);
                id = project != nullptr ? prj_id(project) : 0;
            }
            if (given[0] == 'P')
                snprintf(name, sizeof name, "%s", given);
            else
                snprintf(name, sizeof name, "P%u_%s", id, given);
            index = drv_index_by_name(name);
        }
        // An administrator passes whatever the entry names; anyone else is refused an entry that
        // names no variable, since what it would set cannot be judged.
        if (acs_var(user, groups, index, ACS_VAR_EXEC) != 0) return;
        denied = SERVER_ERROR_EXEC_ACCESS_DENIED;
        const var_data *v = index >= 0 ? var_get_data(index) : nullptr;
        const node_data *n = v != nullptr ? var_get_node(v->node_index) : nullptr;
        *node_path = n != nullptr ? n->path : nullptr;
    });
    return denied;
}

int obj_check_content_write_access(obj_rec *rec, const char *name, const char *content,
                                   int64_t size, user_record *user, const char **node_path) {
    *node_path = nullptr;
    if (rec == nullptr || name == nullptr || content == nullptr || rec->type == nullptr ||
        strcmp(rec->type, "schedule") != 0 || strcmp(name, "@content.json") != 0)
        return 0;
    if (size <= 0) size = int64_t(strlen(content));
    Scratch s;
    if (size <= INT32_MAX) s.root = json_safe(content, int32_t(size));
    // A schedule that is no JSON object could not be read by the builder or the scheduler.
    if (!json_is_object(s.root)) return SERVER_ERROR_EXEC_ACCESS_DENIED;
    s.groups = user_groups(user);
    const char *path = obj_path(rec);
    int rc =
        obj_check_schedule_vars(path, json_param_tok(s.root, "vars"), user, s.groups, node_path);
    each_element(json_param_tok(s.root, "plans"), [&](const json_token *plan) {
        if (rc != 0 || !json_is_true(json_param_tok(plan, "active"))) return;
        each_element(json_param_tok(plan, "tasks"), [&](const json_token *task) {
            if (rc == 0)
                rc = obj_check_schedule_vars(path, json_param_tok(task, "vars"), user, s.groups,
                                             node_path);
        });
    });
    return rc;
}

int obj_write_with_check_access(obj_rec *rec, const char *name, const char *content, int64_t size,
                                user_record *user, const char **node_path) {
    if (const int rc = obj_check_content_write_access(rec, name, content, size, user, node_path))
        return rc;
    return obj_write(rec, name, content, size);
}
