// The server process: its identity on the service frame, the order in which its modules start
// and stop, and the check that every sibling it talks to is listed before anything is written.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acs.h"
#include "api_table.h"
#include "cfg.h"
#include "conn.h"
#include "errors.h"
#include "file.h"
#include "gw.h"
#include "init.h"
#include "jrnl.h"
#include "ns_http.h"
#include "obj.h"
#include "obj_sync.h"
#include "param.h"
#include "prj.h"
#include "routine.h"
#include "schema.h"
#include "service.h"
#include "user.h"
#include "var.h"

namespace {

// Ends a start whose data directory another process holds, before it has touched anything.
void lock_data_or_exit() {
    if (const int rc = init_lock_data(param_data_dir); rc != 0) {
        fprintf(stderr,
                "data directory %s is in use by another process (%s): the server does not "
                "start\n",
                param_data_dir, rc == EWOULDBLOCK ? "a server or a console reset" : strerror(rc));
        exit(1);
    }
}

// The frame has read its own keys, "services_file" among them, and has written nothing yet:
// the one moment a missing sibling can stop the start without leaving a trace. The data
// directory is known once the settings are read, and its lock comes before anything else: the
// frame goes on to rewrite the settings, open the log, keep the crash marker, empty the gzip
// cache, bind "server.us" and link to the siblings, and a second start beside a live server
// must do none of that to it.
void cb_config(cfg_file *cfg) {
    if (const char *name = init_srv_missing(service_param_services_file)) {
        fprintf(
            stderr, "service \"%s\" is missing from %s: the server does not start\n", name,
            service_param_services_file != nullptr ? service_param_services_file : "services.json");
        exit(1);
    }
    cb_service_config(cfg);
    lock_data_or_exit();
    // A folder of the old layout moved away took the lock with it: the new one is locked before
    // the start goes on.
    if (check_version() != 0) lock_data_or_exit();
}

void cb_service_conflog(cfg_file *cfg) {
    param_read_log_switches(cfg, service_param_logger_enabled != 0);
}

// The schema library knows nothing of the server's logs: its lines go to the category of their
// tag, so that a script that cannot be evaluated is seen in the log.
void schema_line(const char *tag, const char *line) {
    if (strcmp(tag, " OBJ") == 0)
        obj_log(0, "%s", line);
    else
        app_log(0, "%s", line);
}

void cb_service_init() {
    errors_logger = service_logger;
    schema_on_log = schema_line;
    init_env();
    init_paths();
    errors_init();
    errors_scan(path_services_dir);
    init_schema_js();
    init_server_js();
    init_schema_json();
    init_demo();
    // The accounts' and projects' record types reach the object layer through its hooks, set before
    // any record can be made. Every later module reads its records through the object layer: no
    // data, no server.
    user_init_hooks();
    acs_init_hooks();
    prj_init_hooks();
    obj_sync_init_hooks();
    if (int rc = obj_init(); rc != 0) {
        fprintf(stderr, "data directory %s cannot be opened: %s\n", param_data_dir, strerror(rc));
        exit(1);
    }
    conn_init();
    user_init();
    api_init();
    jrnl_init();
    ntf_init();
    init_srv();
    // The projects number their objects knowing the ids the loaded variable table still names.
    var_init();
    prj_init();
    gw_init();
    init_ddos();
}

void cb_service_free() {
    // The guard stops first, before any module whose state its hooks or reports could reach.
    free_ddos();
    var_free();
    gw_free();
    prj_free();
    ntf_free();
    jrnl_free();
    api_free();
    user_free();
    conn_free();
    obj_free();
    init_unlock_data();
    free_env();
    free_paths();
    free(const_cast<char *>(ns_http_param_gzip_cache_dir));
    ns_http_param_gzip_cache_dir = nullptr;
    free_schema_js();
    free_schema_json();
}

}  // namespace

int main(int argc, char **argv) {
    service_open_std();
    if (argc > 1 && (strcmp(argv[1], "--password") == 0 || strcmp(argv[1], "-p") == 0))
        return reset_password(argc > 2 && strcmp(argv[2], "-y") == 0 ? 1 : 0);
    service_default_param_title = "server";
    service_default_param_unix_socket = "server.us";
    service_default_param_tcp_port = 0;
    service_on_config = cb_config;
    service_on_conflog = cb_service_conflog;
    service_on_init = cb_service_init;
    service_on_free = cb_service_free;
    service_on_poll = cb_service_poll;
    service_on_connect = cb_service_connect;
    service_on_disconnect = cb_service_disconnect;
    service_on_stop = cb_service_stop;
    ns_http_param_gzip_cache_dir = file_exedir("cache");
    return service_main();
}
