// errors_: the server's error codes, the error index of the sibling services and the category
// logs. The SERVER_ERROR names go into the shared registry (err.h) at start; the index merges
// every sibling's "errors.json" for the front end, which finds it in "server.js"; each category
// log writes a tagged line to the process logger while its switch (param.h) is on. The index
// owns its entries; the registry only points at the constant names here.
#pragma once

#include <cstdint>

#include "schema.h"  // SERVER_ERROR_OBJECT_NOT_FOUND, _UNKNOWN_TYPE, _VALIDATION_PATH
#include "text_map.h"

struct logger_handle;

// ---- Codes: the server's block, 5000-5053 (5050 has no name) ----

enum : int {
    SERVER_ERROR_NOT_READY = 5000,
    SERVER_ERROR_CORE_OFFLINE = 5001,
    SERVER_ERROR_TRENDS_NOT_READY = 5002,
    SERVER_ERROR_ACCESS_DENIED = 5003,
    SERVER_ERROR_LOGIN_OR_PASSWORD = 5004,
    SERVER_ERROR_USER_BLOCKED = 5005,
    SERVER_ERROR_INVALID_TOKEN = 5006,
    SERVER_ERROR_SAVE_SESSION = 5007,
    SERVER_ERROR_SESSION_NOT_FOUND = 5008,
    SERVER_ERROR_APIKEY_NOT_FOUND = 5009,
    SERVER_ERROR_ADMIN_ACCESS_REQUIRED = 5010,
    SERVER_ERROR_USER_EXISTS = 5011,
    SERVER_ERROR_CONFIRM_PASSWORD = 5012,
    SERVER_ERROR_DELETE_SELF = 5013,
    SERVER_ERROR_BLOCK_SELF = 5014,
    SERVER_ERROR_USER_ALREADY_BLOCKED = 5015,
    SERVER_ERROR_USER_ALREADY_UNBLOCKED = 5016,
    SERVER_ERROR_UNADMIN_SELF = 5017,
    SERVER_ERROR_GROUP_EXISTS = 5018,
    SERVER_ERROR_SAME_PASSWORD = 5019,
    SERVER_ERROR_USER_NOT_FOUND = 5020,
    SERVER_ERROR_ACCESS_RULE_EXISTS = 5021,
    SERVER_ERROR_ACCESS_RULE_NOT_FOUND = 5022,
    SERVER_ERROR_VAR_NOT_FOUND = 5023,
    SERVER_ERROR_OBJECT_EXISTS = 5024,
    // 5025 SERVER_ERROR_OBJECT_NOT_FOUND: schema.h, since the file database returns it too.
    SERVER_ERROR_OPERATION_FAILED = 5026,
    SERVER_ERROR_INVALID_NAME = 5027,
    SERVER_ERROR_RESTART_AFTER_CRASH = 5028,
    SERVER_ERROR_SERVICE_OFFLINE = 5029,
    SERVER_ERROR_DRV_GATEWAY_OFFLINE = 5030,
    SERVER_ERROR_USE_ALARM_INTERFACE = 5031,
    SERVER_ERROR_SUPERVISOR_OFFLINE = 5032,
    // 5037 SERVER_ERROR_UNKNOWN_TYPE and 5038 SERVER_ERROR_VALIDATION_PATH: schema.h.
    SERVER_ERROR_TOO_MANY_SESSIONS = 5039,
    SERVER_ERROR_PASSWORD_TOO_SHORT = 5040,
    SERVER_ERROR_INVALID_APIKEY = 5041,
    SERVER_ERROR_OBJECT_ALREADY_EXISTS = 5042,
    SERVER_ERROR_EDIT_ACCESS_DENIED = 5043,
    SERVER_ERROR_EXEC_ACCESS_DENIED = 5044,
    SERVER_ERROR_INVALID_FORMAT = 5045,
    SERVER_ERROR_EDITOR_HOLD_OBJECT = 5046,
    SERVER_ERROR_READONLY_ACCESS = 5047,
    SERVER_ERROR_OPERATION_IN_PROGRESS = 5048,
    SERVER_ERROR_BUILDING_IN_PROGRESS = 5049,
    SERVER_ERROR_SERVICE_MODE = 5051,
    SERVER_ERROR_OBJECT_INACTIVE = 5052,
    SERVER_ERROR_TOO_MANY_JOBS = 5053,  // the user or the process runs as many jobs as it may
};

// ---- The error index ----

// One code of a sibling's list. Every text is owned by the entry.
struct error_entry {
    char *code;  // the "code" value's text as the file has it; also the entry's key
    char *name;  // the "name" text; null when the first file naming the code gave none
    char *desc;  // compact JSON text of "desc" (a string keeps its quotes); null when none had it
};

// Code text to error_entry. The map keeps the entries' own code texts as keys.
extern text_map errors;

// ---- The process logger ----

// The logger every category writes to: the service frame's logger, set before the first line.
// Null writes nothing.
extern logger_handle *errors_logger;

// ---- Functions ----

// Logs "init" and registers the SERVER_ERROR names in ascending order. A code that the registry
// already holds under another name stops the process with a message naming it.
void errors_init();
// Logs "prepare erro index" and merges into `errors` the "errors.json" of every folder of
// services_dir (the start passes path_services_dir), in the order the folder lists them, names
// beginning with "." skipped. Files that are missing, unreadable, not JSON or not an array are
// skipped silently, as are elements that are not objects or have no "code". The first file naming a
// code decides its name; a description may come from a later file. Does nothing when the folder
// cannot be opened or is null.
void errors_scan(const char *services_dir);
// Releases every entry, empties `errors` and sets errors_logger to null: the service frame frees
// its logger after the server's modules, and a category line written after that (an exit
// handler's, a static destructor's) must find no logger rather than a freed one.
void errors_free();

// Category logs: one line "<tag> [<id as 9 digits>] <message>", or "<tag> [---------] <message>"
// for id 0 (a line that concerns no connection), while the category's switch is on. The message
// is cut to 255 bytes; a null or empty format writes a bare line end, without time stamp.
void errors_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void conn_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void app_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void user_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void api_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void jrnl_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void gw_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void alarm_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ntf_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void obj_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
void var_log(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The flood guard's log sink: "DDOS <text>", with no switch of its own.
void cb_ns_ddos_log(const char *text);
