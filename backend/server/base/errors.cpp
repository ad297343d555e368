/*
 * Registers the server's own error names, builds an index of the error codes that sibling services
 * list in their "errors.json" files, and provides the per-category log functions. errors_init
 * hands the constant name table to the shared registry. errors_scan walks each folder under the
 * services directory and merges each file's array into the global map `errors`, whose entries own
 * their texts until errors_free releases them. Every category function forwards its arguments to
 * one formatter, which writes a tagged line to errors_logger while that category's switch is on.
 */
#include "errors.h"

#include <dirent.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "file.h"
#include "json.h"
#include "logger.h"
#include "mem.h"
#include "param.h"
#include "str.h"

text_map errors;
logger_handle *errors_logger = nullptr;

namespace {

// Stringizes the enumerator: NAME(SERVER_ERROR_NOT_READY) becomes {SERVER_ERROR_NOT_READY,
// "SERVER_ERROR_NOT_READY"}, that is, code 5000 with its own name as text.
#define NAME(code) \
    { code, #code }

// Listed in ascending code order, including the three codes that schema.h declares; 5033 to 5036
// and 5050 have no entry.
const err_name kServerErrors[] = {
    NAME(SERVER_ERROR_NOT_READY),
    NAME(SERVER_ERROR_CORE_OFFLINE),
    NAME(SERVER_ERROR_TRENDS_NOT_READY),
    NAME(SERVER_ERROR_ACCESS_DENIED),
    NAME(SERVER_ERROR_LOGIN_OR_PASSWORD),
    NAME(SERVER_ERROR_USER_BLOCKED),
    NAME(SERVER_ERROR_INVALID_TOKEN),
    NAME(SERVER_ERROR_SAVE_SESSION),
    NAME(SERVER_ERROR_SESSION_NOT_FOUND),
    NAME(SERVER_ERROR_APIKEY_NOT_FOUND),
    NAME(SERVER_ERROR_ADMIN_ACCESS_REQUIRED),
    NAME(SERVER_ERROR_USER_EXISTS),
    NAME(SERVER_ERROR_CONFIRM_PASSWORD),
    NAME(SERVER_ERROR_DELETE_SELF),
    NAME(SERVER_ERROR_BLOCK_SELF),
    NAME(SERVER_ERROR_USER_ALREADY_BLOCKED),
    NAME(SERVER_ERROR_USER_ALREADY_UNBLOCKED),
    NAME(SERVER_ERROR_UNADMIN_SELF),
    NAME(SERVER_ERROR_GROUP_EXISTS),
    NAME(SERVER_ERROR_SAME_PASSWORD),
    NAME(SERVER_ERROR_USER_NOT_FOUND),
    NAME(SERVER_ERROR_ACCESS_RULE_EXISTS),
    NAME(SERVER_ERROR_ACCESS_RULE_NOT_FOUND),
    NAME(SERVER_ERROR_VAR_NOT_FOUND),
    NAME(SERVER_ERROR_OBJECT_EXISTS),
    NAME(SERVER_ERROR_OBJECT_NOT_FOUND),
    NAME(SERVER_ERROR_OPERATION_FAILED),
    NAME(SERVER_ERROR_INVALID_NAME),
    NAME(SERVER_ERROR_RESTART_AFTER_CRASH),
    NAME(SERVER_ERROR_SERVICE_OFFLINE),
    NAME(SERVER_ERROR_DRV_GATEWAY_OFFLINE),
    NAME(SERVER_ERROR_USE_ALARM_INTERFACE),
    NAME(SERVER_ERROR_SUPERVISOR_OFFLINE),
    NAME(SERVER_ERROR_UNKNOWN_TYPE),
    NAME(SERVER_ERROR_VALIDATION_PATH),
    NAME(SERVER_ERROR_TOO_MANY_SESSIONS),
    NAME(SERVER_ERROR_PASSWORD_TOO_SHORT),
    NAME(SERVER_ERROR_INVALID_APIKEY),
    NAME(SERVER_ERROR_OBJECT_ALREADY_EXISTS),
    NAME(SERVER_ERROR_EDIT_ACCESS_DENIED),
    NAME(SERVER_ERROR_EXEC_ACCESS_DENIED),
    NAME(SERVER_ERROR_INVALID_FORMAT),
    NAME(SERVER_ERROR_EDITOR_HOLD_OBJECT),
    NAME(SERVER_ERROR_READONLY_ACCESS),
    NAME(SERVER_ERROR_OPERATION_IN_PROGRESS),
    NAME(SERVER_ERROR_BUILDING_IN_PROGRESS),
    NAME(SERVER_ERROR_SERVICE_MODE),
    NAME(SERVER_ERROR_OBJECT_INACTIVE),
    NAME(SERVER_ERROR_TOO_MANY_JOBS),
};

// Adds one element of a sibling's list: a new code takes its name and description; a known one
// keeps its name and only gains a description it lacks.
void merge_element(json_token *el) {
    if (el->type != JSON_OBJECT) return;
    json_token *code = json_param_tok(el, "code");
    // A code given as JSON null is skipped just like a missing one.
    if (code == nullptr || json_is_null(code)) return;
    char *code_text = json_toktostr(code);
    error_entry *e = static_cast<error_entry *>(text_map_get(&errors, code_text));
    if (e == nullptr) {
        // The block is zeroed, so any text that the element lacks stays null.
        e = static_cast<error_entry *>(mem_calloc("errors", 1, sizeof(error_entry)));
        e->code = str_dup(code_text);
        e->name = json_param_strd(el, "name");
        e->desc = json_param_stringify(el, "desc");
        // The key is the entry's own code text, so the key lives exactly as long as the entry.
        text_map_set(&errors, e->code, e);
    } else if (e->desc == nullptr) {
        // Only the description is filled in here; the name that the earlier file gave is kept.
        e->desc = json_param_stringify(el, "desc");
    }
}

void merge_file(const char *path) {
    json_token *root = json_open(path);
    if (root == nullptr) return;
    // A root that is not an array is parsed and then dropped without any merge.
    if (json_is_array(root)) {
        for (json_token *el = json_first(root); el != nullptr; el = json_next(el))
            merge_element(el);
    }
    json_free(root);
}

// `on` is the category's switch from param.h, which is read again at every call, so turning a
// switch on or off takes effect on the very next line.
void category_log(uint8_t on, const char *tag, uint32_t id, const char *format, va_list ap) {
    if (!on || errors_logger == nullptr) return;
    if (format == nullptr || format[0] == '\0') {
        // The logger writes a bare line end, without time stamp, for an empty format, which
        // printf checking takes for a mistake.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
        logger(errors_logger, "");
#pragma GCC diagnostic pop
        return;
    }
    // vsnprintf cuts a longer message to 255 bytes and always ends it with a terminator.
    char message[256];
    vsnprintf(message, sizeof message, format, ap);
    // For example, id 42 gives "CONN [000000042] text", since %09u pads to nine digits.
    if (id != 0) {
        logger(errors_logger, "%s [%09u] %s", tag, id, message);
    } else {
        logger(errors_logger, "%s [---------] %s", tag, message);
    }
}

}  // namespace

// The tag must be exactly four characters wide, so that the bracketed ids line up in one column.
// The va_list is started and ended here because category_log expects it ready to use.
#define CATEGORY_LOG(function, tag, on)                            \
    void function(uint32_t id, const char *format, ...) {          \
        static_assert(sizeof(tag) - 1 == 4, "tags are four wide"); \
        va_list ap;                                                \
        va_start(ap, format);                                      \
        category_log(on, tag, id, format, ap);                     \
        va_end(ap);                                                \
    }

// Note that obj_log is switched by param_log_fdb, not by a switch of its own name.
CATEGORY_LOG(errors_log, "ERRO", param_log_erro)
CATEGORY_LOG(conn_log, "CONN", param_log_conn)
CATEGORY_LOG(app_log, " APP", param_log_app)
CATEGORY_LOG(user_log, "USER", param_log_user)
CATEGORY_LOG(api_log, " API", param_log_api)
CATEGORY_LOG(jrnl_log, "JRNL", param_log_jrnl)
CATEGORY_LOG(gw_log, "  GW", param_log_gw)
CATEGORY_LOG(alarm_log, "ALRM", param_log_alarm)
CATEGORY_LOG(ntf_log, " NTF", param_log_ntf)
CATEGORY_LOG(obj_log, " OBJ", param_log_fdb)
CATEGORY_LOG(var_log, " VAR", param_log_var)

void cb_ns_ddos_log(const char *text) {
    if (errors_logger != nullptr) logger(errors_logger, "DDOS %s", text);
}

void errors_init() {
    errors_log(0, "init");
    // The count is computed from the array itself, so adding a NAME line needs no other change.
    err_register(kServerErrors, sizeof kServerErrors / sizeof kServerErrors[0],
                 "backend/server/errors", "errors_init");
}

void errors_scan(const char *services_dir) {
    errors_log(0, "prepare erro index");
    // The "prepare erro index" line is written even when no folder is given.
    if (services_dir == nullptr) return;
    DIR *dir = opendir(services_dir);
    if (dir == nullptr) return;
    while (dirent *d = readdir(dir)) {
        // This also skips "." and "..".
        if (d->d_name[0] == '.') continue;
        char *sub = file_subpath(services_dir, d->d_name);
        // Entries that are plain files, or whose path cannot be built, are passed over.
        if (sub != nullptr && file_direxists(sub)) {
            char *path = file_subpath(sub, "errors.json");
            if (path != nullptr) merge_file(path);
            free(path);
        }
        free(sub);
    }
    closedir(dir);
}

void errors_free() {
    uint32_t pos = 0;
    // Every text and the entry itself are freed before text_map_free, because the map's keys point
    // into these entries.
    while (text_map_item *it = text_map_next(&errors, &pos)) {
        error_entry *e = static_cast<error_entry *>(it->value);
        free(e->code);
        free(e->name);
        free(e->desc);
        free(e);
    }
    text_map_free(&errors);
    errors_logger = nullptr;
}
