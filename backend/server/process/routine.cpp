#include "routine.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "api_backup.h"
#include "api_fdb_write.h"
#include "api_sys.h"
#include "api_user.h"
#include "api_var.h"
#include "api_wait.h"
#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "gw.h"
#include "init.h"
#include "jrnl.h"
#include "ns_ddos.h"
#include "ns_rpc.h"
#include "param.h"
#include "prj_path.h"
#include "purge.h"
#include "service.h"
#include "time_.h"
#include "user.h"
#include "var.h"
#include "vec.h"

extern char **environ;

namespace {

void broadcast(const char *event) {
    ns_rpc_subscription_data(nullptr, event, nullptr, 0);
}

// A gate passes when at least interval ms lie between its last run and now, taken unsigned so a
// clock set back never holds a routine forever; a passing gate restarts its timer.
bool gate(uint64_t *timer, uint64_t now, uint64_t interval) {
    if (now - *timer < interval) return false;
    *timer = now;
    return true;
}

uint64_t import_timer = 0;
uint64_t export_timer = 0;
uint64_t refresh_timer = 0;
uint64_t journal_timer = 0;

constexpr uint64_t kCleanInterval = 60000;
// What a pass spends releasing deleted and replaced trees from memory (ms).
constexpr uint64_t kForgetMs = 20;
// What a pass spends running again the requests that waited for held trees (ms).
constexpr uint64_t kWaitMs = 20;
constexpr uint64_t kJournalInterval = 1000;

}  // namespace

uint64_t (*routine_clock_wall)() = time_ms;
uint64_t (*routine_clock_mono)() = time_clock;
void (*routine_broadcast)(const char *event) = broadcast;

void cb_service_poll() {
    user_routine();
    hold_routine();
    import_routine();
    export_routine();
    api_backup_routine();
    api_fdb_write_routine();
    // Only when a deletion or replacement left a tree to release: no clock read otherwise.
    if (fdb.forgets != nullptr) fdb_forget_step(&fdb, routine_clock_mono() + kForgetMs);
    // After the jobs' slices, which give back what they held.
    api_wait_routine(routine_clock_mono() + kWaitMs);
    api_user_routine();
    purge_routine();
    refresh_routine();
    reboot_routine();
    var_routine();
    stat_routine();
    alarm_routine();
    ns_ddos_routine(0);
    sync_calendar_routine();
}

void hold_routine() {
    uint64_t now = routine_clock_mono();
    uint64_t limit = uint64_t{param_editor_hold_time} * 1000;
    // Removing while walking the map would move entries under the walk: collect first.
    vec old;
    vec_init(&old, sizeof(char *), 0);
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&holds, &pos)) {
        auto *h = static_cast<editor_hold *>(it->value);
        if (now - h->time > limit) vec_add(&old, &h->path);
    }
    for (int32_t i = 0; i < old.count; i++) {
        void *value = nullptr;
        text_map_remove(&holds, reinterpret_cast<char **>(old.data)[i], &value);
        init_free_hold(static_cast<editor_hold *>(value));
    }
    vec_free(&old);
}

void import_routine() {
    if (gate(&import_timer, routine_clock_wall(), kCleanInterval))
        import_export_cleaner(path_import_dir, &import_cln_files, 0);
}

void export_routine() {
    if (gate(&export_timer, routine_clock_wall(), kCleanInterval))
        import_export_cleaner(path_export_dir, &export_cln_files, 0);
}

void refresh_routine() {
    if (gate(&refresh_timer, routine_clock_wall(), param_refresh_interface_interval) &&
        prj_nr != 0) {
        prj_nr = 0;
        routine_broadcast("refresh_interface");
    }
    if (gate(&journal_timer, routine_clock_wall(), kJournalInterval) && journal_updated != 0) {
        journal_updated = 0;
        routine_broadcast("journal_update");
    }
}

namespace {

// The reboot script while it runs; 0 when none does.
pid_t reboot_child = 0;

// Takes the script's end when it has come, without waiting for it: the script may take as long
// as the installation's reboot does, and the loop serves on meanwhile.
void reap_reboot_child() {
    int status = 0;
    const pid_t got = waitpid(reboot_child, &status, WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) return;
    if (got < 0)
        errors_log(0, "reboot script: its end could not be taken: %s", strerror(errno));
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        app_log(0, "reboot script ended");
    else if (WIFEXITED(status))
        errors_log(0, "reboot script ended with status %d", WEXITSTATUS(status));
    else
        errors_log(0, "reboot script ended by signal %d", WTERMSIG(status));
    reboot_child = 0;
}

}  // namespace

void reboot_routine() {
    if (reboot_child != 0) reap_reboot_child();
    if (reboot == 0 || rebooted != 0) return;
    rebooted = 1;
    const char *script = param_reboot_script;
    if (script == nullptr || file_exists(script) == 0) {
        errors_log(0, "reboot requested, but the reboot script %s does not exist",
                   script != nullptr ? script : "(none)");
        return;
    }
    // Spawned with an argument vector and no shell, so no character of the setting's text can
    // change what runs.
    char *argv[] = {const_cast<char *>(script), nullptr};
    pid_t pid = 0;
    if (const int rc = posix_spawn(&pid, script, nullptr, nullptr, argv, environ); rc != 0) {
        errors_log(0, "reboot script %s could not be started: %s", script, strerror(rc));
        return;
    }
    reboot_child = pid;
    app_log(0, "reboot script %s started (pid %d)", script, int(pid));
}

namespace {

// cb takes the event's notifications.
void subscribe(service_entry *entry, const char *event, ns_rpc_subscription_cb cb) {
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    ns_rpc_subscribe(entry->link, event, nullptr, nullptr, 0, cb, nullptr);
}

// The db link's first connect since the start, which tells the journal how the last run ended.
bool db_connected_once = false;
// Set by the stop, which journals the ends of the links itself.
bool stopping = false;

// A sibling's link event in the journal: its peer address, or the loopback for a unix socket.
void jrnl_link(service_entry *entry, int event) {
    const char *ip = ns_rpc_get_remote_ip(entry->link);
    jrnl(nullptr, event, "ip", ip != nullptr ? ip : "127.0.0.1", "object", entry->name, nullptr);
}

}  // namespace

void cb_service_connect(service_entry *entry) {
    if (entry == nullptr || entry->link == nullptr) return;
    if (entry == srv_builder) {
        subscribe(entry, "status", api_cb_builder_status_event);
        subscribe(entry, "signal", api_cb_builder_signal_event);
    } else if (entry == srv_exec) {
        subscribe(entry, "async", api_cb_exec_event);
    } else if (entry == srv_scheduler) {
        subscribe(entry, "setvar", api_cb_scheduler_setvar_event);
    } else if (entry == srv_drv_gateway) {
        gw_resubscribe();
    } else if (entry == srv_core) {
        var_resubscribe();
    } else if (entry == srv_db && !db_connected_once) {
        db_connected_once = true;
        jrnl(nullptr, JRNL_DB_CONNECTED, "error",
             service_run_after_crash != 0 ? int(SERVER_ERROR_RESTART_AFTER_CRASH) : 0, nullptr);
    }
    jrnl_link(entry, JRNL_SERVICE_CONNECTED);
}

void cb_service_disconnect(service_entry *entry) {
    if (entry == nullptr || entry->link == nullptr) return;
    if (entry == srv_builder) api_builder_link_lost();
    if (!stopping) jrnl_link(entry, JRNL_SERVICE_DISCONNECTED);
}

void cb_service_stop() {
    int32_t count = 0;
    service_entry *entries = service_services(&count);
    for (int32_t i = 0; i < count; i++)
        if (&entries[i] != srv_db && entries[i].link != nullptr && entries[i].connected != 0)
            jrnl_link(&entries[i], JRNL_SERVICE_DISCONNECTED);
    if (srv_db != nullptr && srv_db->link != nullptr && srv_db->connected != 0)
        jrnl_link(srv_db, JRNL_SERVICE_DISCONNECTED);
    stopping = true;
}

// ---- Flood guard ----

void init_ddos() {
    if (param_log_ddos) ns_ddos_on_log = cb_ns_ddos_log;
    ns_ddos_on_change = cb_ddos_change;
    ns_ddos_on_block = cb_ddos_block;
    ns_ddos_param_enabled = param_ddos_enabled;
    ns_ddos_param_block_time = param_ddos_block_time;
    ns_ddos_param_period = param_ddos_period;
    ns_ddos_param_max_ip_active_connection = param_ddos_max_ip_active_connection;
    ns_ddos_param_max_ip_connections_per_period = param_ddos_max_ip_connections_per_period;
    ns_ddos_param_max_new_connections_per_period = param_ddos_max_new_connections_per_period;
    ns_ddos_param_max_ip_recv_per_period = param_ddos_max_ip_recv_per_period;
    ns_ddos_param_max_ip_sent_per_period = param_ddos_max_ip_sent_per_period;
    // A period of 0 is refused by the guard, which says so in its log and stays out of the way.
    ns_ddos_init();
}

void free_ddos() {
    ns_ddos_free();
}

void cb_ddos_block(ns_ddos_ip *rec, int blocked) {
    jrnl(nullptr, blocked ? JRNL_DDOS_BLOCKED : JRNL_DDOS_UNBLOCKED, "ip", rec->ip, nullptr);
}

void cb_ddos_change(ns_ddos_ip **recs, uint32_t count) {
    update_ddos_subs(nullptr, recs, count);
}
