#include "routine.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "file.h"
#include "init.h"
#include "jrnl.h"
#include "ns_ddos.h"
#include "ns_rpc.h"
#include "param.h"
#include "prj.h"
#include "service.h"
#include "time_.h"
#include "user.h"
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

constexpr uint64_t CLEAN_INTERVAL = 60000;
constexpr uint64_t JOURNAL_INTERVAL = 1000;

}  // namespace

uint64_t (*routine_clock_wall)() = time_ms;
uint64_t (*routine_clock_mono)() = time_clock;
void (*routine_broadcast)(const char *event) = broadcast;

uint8_t reboot = 0;
uint8_t rebooted = 0;

void cb_service_poll() {
    user_routine();
    hold_routine();
    import_routine();
    export_routine();
    refresh_routine();
    if (reboot != 0 && rebooted == 0) reboot_routine();
    ns_ddos_routine(0);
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
    if (gate(&import_timer, routine_clock_wall(), CLEAN_INTERVAL))
        import_export_cleaner(path_import_dir, &import_cln_files, 0);
}

void export_routine() {
    if (gate(&export_timer, routine_clock_wall(), CLEAN_INTERVAL))
        import_export_cleaner(path_export_dir, &export_cln_files, 0);
}

void refresh_routine() {
    if (gate(&refresh_timer, routine_clock_wall(), param_refresh_interface_interval) &&
        prj_nr != 0) {
        prj_nr = 0;
        routine_broadcast("refresh_interface");
    }
    if (gate(&journal_timer, routine_clock_wall(), JOURNAL_INTERVAL) && journal_updated != 0) {
        journal_updated = 0;
        routine_broadcast("journal_update");
    }
}

void reboot_routine() {
    if (reboot == 0 || rebooted != 0) return;
    rebooted = 1;
    const char *script = param_reboot_script;
    if (script == nullptr || file_exists(script) == 0) return;
    // Spawned with an argument vector and no shell, so no character of the setting's text can
    // change what runs; the loop waits for it as it would for the shell.
    char *argv[] = {const_cast<char *>(script), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, script, nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

namespace {

void subscribe(service_entry *entry, const char *event) {
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    // The notifications have no taker in this process yet; the handlers of the API that uses
    // them take their place here when they are built.
    ns_rpc_subscribe(entry->link, event, nullptr, nullptr, 0, nullptr, nullptr);
}

// The db link's first connect since the start, which tells the journal how the last run ended.
bool db_connected_once = false;

// A sibling's link event in the journal: its peer address, or the loopback for a unix socket.
void jrnl_link(service_entry *entry, int event) {
    const char *ip = ns_rpc_get_remote_ip(entry->link);
    jrnl(nullptr, event, "ip", ip != nullptr ? ip : "127.0.0.1", "object", entry->name, nullptr);
}

}  // namespace

void cb_service_connect(service_entry *entry) {
    if (entry == nullptr || entry->link == nullptr) return;
    if (entry == srv_builder) {
        subscribe(entry, "status");
        subscribe(entry, "signal");
    } else if (entry == srv_exec) {
        subscribe(entry, "async");
    } else if (entry == srv_scheduler) {
        subscribe(entry, "setvar");
    } else if (entry == srv_db && !db_connected_once) {
        db_connected_once = true;
        jrnl(nullptr, JRNL_DB_CONNECTED, "error",
             service_run_after_crash != 0 ? int(SERVER_ERROR_RESTART_AFTER_CRASH) : 0, nullptr);
    }
    jrnl_link(entry, JRNL_SERVICE_CONNECTED);
}

void cb_service_disconnect(service_entry *entry) {
    if (entry == nullptr || entry->link == nullptr) return;
    jrnl_link(entry, JRNL_SERVICE_DISCONNECTED);
}
