/*
 * Runs a service process from start to exit: read_config fills the service_param_* globals and
 * several ns_* parameters from the config file, start_logger and crash_marker follow, and then the
 * network parameters, listeners and links to sibling services are set up before the poll loop. The
 * application takes part through the service_on_* hooks, each called only when set and at a fixed
 * point of service_main, with on_poll called only while is_running is set. A sibling link's RPC
 * callback gets its entry in the static services array as its user pointer, so that address stays
 * put until service_free_entries clears the slots. A stop asked by a signal, by service_exit or by
 * a nonzero ns_poll result keeps the loop polling for service_default_param_delay_exit before
 * cleanup.
 */
#include "service.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cfg.h"
#include "cpu.h"
#include "err.h"
#include "errlist.h"
#include "file.h"
#include "hton.h"
#include "json.h"
#include "jstr.h"
#include "logger.h"
#include "ns_bnry.h"
#include "sigterm.h"
#include "str.h"
#include "time_.h"

// read_config uses these as defaults and as switches: a nonzero tcp_port or a non-null unix_socket
// decides whether the listening keys are read at all, and ssl_server or ssl_client whether the TLS
// keys are. They must be set before service_main.
const char *service_default_param_title = "service";
uint8_t service_default_param_enabled = 1;
uint32_t service_default_param_inactivity_timeout = 10000;
const char *service_default_param_allowed_ip = "127.0.0.1";
uint8_t service_default_param_exit_on_listen_port_error = 1;
uint32_t service_default_param_tcp_port = 0;
uint8_t service_default_param_listen_tcp_port = 0;
const char *service_default_param_unix_socket = nullptr;
uint8_t service_default_param_ssl_server = 0;
uint8_t service_default_param_ssl_client = 0;
uint8_t service_default_param_logger_multithread = 0;
// Counted from the moment a stop is first seen, in time_clock's units, while the loop goes on
// polling; 0 ends the loop on that same turn.
uint32_t service_default_param_delay_exit = 0;

// read_config overwrites these from the file, so the initial values matter only to code that runs
// before it.
uint8_t service_param_enabled = 1;
uint32_t service_param_cpu_core = 0;
uint8_t service_param_high_priority = 0;
uint32_t service_param_poll_interval = 100;
const char *service_param_services_file = nullptr;
uint8_t service_param_listen_tcp_port = 0;
uint32_t service_param_tcp_port = 0;
uint8_t service_param_listen_unix_socket = 0;
const char *service_param_unix_socket = nullptr;
uint32_t service_param_inactivity_timeout = 10000;
uint8_t service_param_ssl_enabled = 0;
// start_logger uses only bit 0 of logger_enabled and logger_write, and masks logger_print with
// LOGGER_CONSOLE_MASK.
uint32_t service_param_logger_enabled = 0;
uint32_t service_param_logger_print = 1;
uint32_t service_param_logger_write = 1;
const char *service_param_logger_dir = nullptr;
const char *service_param_logger_title = nullptr;
uint32_t service_param_logger_maxline = 256;
uint64_t service_param_logger_maxsize = 100000;
uint16_t service_param_logger_maxfiles = 5;
// Each log_* switch ends up as 0 unless logger_enabled is nonzero, because read_config ANDs it
// with that.
uint8_t service_param_log_app = 0;
uint8_t service_param_log_service = 0;
uint8_t service_param_log_api = 0;
uint8_t service_param_log_rpc = 0;
uint8_t service_param_log_ws = 0;
uint8_t service_param_log_http = 0;
uint8_t service_param_log_bnry = 0;
uint8_t service_param_log_ns = 0;
uint8_t service_param_log_data = 0;

// All of these start as null and are called only when set; on_config and on_conflog run while
// read_config reads, and the rest run in service_main and cleanup.
void (*service_on_config)(cfg_file *cfg) = nullptr;
void (*service_on_conflog)(cfg_file *cfg) = nullptr;
void (*service_on_init)() = nullptr;
void (*service_on_start)() = nullptr;
void (*service_on_poll)() = nullptr;
void (*service_on_connect)(service_entry *entry) = nullptr;
void (*service_on_disconnect)(service_entry *entry) = nullptr;
void (*service_on_exit)() = nullptr;
void (*service_on_stop)() = nullptr;
void (*service_on_free)() = nullptr;
ns_http_handler service_on_http = nullptr;

logger_handle *service_logger = nullptr;
// Set by crash_marker when the marker left by an earlier run was still there at start.
uint8_t service_run_after_crash = 0;

namespace {

// Only the first count slots are in use; their addresses are given to the RPC links as user data.
service_entry services[SERVICE_MAX_ENTRIES];
int32_t count = 0;
cfg_file *cfg = nullptr;
char *running_tmp = nullptr;
char *http_root_dir = nullptr;
// Set by service_exit and read by the poll loop.
uint8_t stop = 0;
// Set just before on_start and cleared after on_stop, so cb_poll calls on_poll only in between.
uint8_t is_running = 0;
// 0 until a stop is first seen, then the time_clock value at that moment; the exit delay is
// measured from it.
uint64_t term = 0;
// Holds "<title>_log" as the default logger title; e.g. the title "service" gives "service_log".
char logger_title_default[256];

// Switches above 1 still mean "on".
uint8_t flag(int64_t v) {
    // e.g. 2 gives 1, -1 gives 1 and 0 gives 0.
    return v != 0 ? 1 : 0;
}

// The log holds the lines of a loop turn and writes them together at its end. A turn that runs
// long still writes them once the oldest has waited this long.
constexpr uint32_t kLogHoldMs = 100;
// The log's lines wait for its writer thread in this much memory; while the disk is slower than
// the lines come, those past it are dropped and counted rather than making the loop wait.
constexpr uint32_t kLogQueueBytes = 4u << 20;

// An exit from anywhere (a listener that cannot bind ends the process) writes what the log holds.
void flush_log_at_exit() {
    logger_sync(service_logger);
}

// Each tag is four characters, padded with spaces, so that lines from every layer line up in the
// log.
void log_tagged(const char *tag, const char *text) {
    logger(service_logger, "%s %s", tag, text);
}
void cb_ns_log(const char *text) {
    log_tagged("  NS", text);
}
void cb_ns_log_data(const char *text) {
    log_tagged("DATA", text);
}
void cb_ns_bnry_log(const char *text) {
    log_tagged("BNRY", text);
}
void cb_ns_http_log(const char *text) {
    log_tagged("HTTP", text);
}

void cb_ns_ws_log(const char *text) {
    log_tagged("  WS", text);
}
void cb_rpc_log(const char *text) {
    log_tagged(" RPC", text);
}
void cb_ns_rpc_log_api(ns_rpc_connection *, const char *text) {
    log_tagged(" API", text);
}
void cb_ns_rpc_log_app(ns_rpc_connection *, const char *text) {
    log_tagged(" APP", text);
}

// user is the service_entry that service_connect gave the link. The connected flag is set before
// the application hook runs, so the hook already sees the new state. On disconnect, data points to
// a 16-bit error code, and 0 or a null pointer logs a plain disconnect. Every event returns 0.
int cb_rpc(ns_rpc_connection *rpc, int event, void *data, void *user) {
    auto *e = static_cast<service_entry *>(user);
    if (e == nullptr) return 0;
    if (event == NS_RPC_EV_CONNECTED) {
        e->connected = 1;
        log_service(rpc != nullptr ? rpc->id : 0, "service connected: %s", e->name);
        if (service_on_connect != nullptr) service_on_connect(e);
    } else if (event == NS_RPC_EV_DISCONNECTED) {
        e->connected = 0;
        const uint16_t error = data != nullptr ? *static_cast<uint16_t *>(data) : 0;
        if (error != 0)
            log_service(rpc != nullptr ? rpc->id : 0, "service disconnected: %s, error: %s",
                        e->name, errstr(error));
        else
            log_service(rpc != nullptr ? rpc->id : 0, "service disconnected: %s", e->name);
        if (service_on_disconnect != nullptr) service_on_disconnect(e);
    }
    return 0;
}

// Registered with ns_listen_poll, so it runs from inside the network poll.
void cb_poll() {
    if (service_on_poll != nullptr && is_running) service_on_poll();
}

// Time-outs travel in the network layer's 16-bit fields: a larger one would wrap to another
// value, so it is refused instead.
bool timeout_fits(const char *key, uint64_t ms) {
    // e.g. 65535 is accepted and 70000 is refused with a message on stderr.
    if (ms <= 0xFFFF) return true;
    fprintf(stderr, "ERROR %s %ju ms: the largest time-out is 65535 ms\n", key, uintmax_t(ms));
    return false;
}

// Reads the skeleton's keys in the order of the rewritten files. False when a value is refused.
bool read_config() {
    // Keys for listening are read only when the application gave a TCP port or a unix socket
    // default, so a service without them writes no such keys.
    const bool has_tcp = service_default_param_tcp_port != 0;
    const bool has_unix = service_default_param_unix_socket != nullptr;
    service_param_enabled = flag(cfg_int(cfg, "enabled", service_default_param_enabled));
    service_param_cpu_core = uint32_t(cfg_int(cfg, "cpu_core", 0));
    service_param_high_priority = flag(cfg_int(cfg, "high_priority", 0));
    // Kept as a signed value and checked at the end, so a refused value still lets every other key
    // be read first.
    const int64_t poll = cfg_int(cfg, "poll_interval", 100);
    service_param_poll_interval = uint32_t(poll);
    service_param_services_file = cfg_path(cfg, "services_file", "services.json");
    if (has_tcp) {
        service_param_listen_tcp_port =
            flag(cfg_int(cfg, "listen_tcp_port", service_default_param_listen_tcp_port));
        service_param_tcp_port = uint32_t(cfg_int(cfg, "tcp_port", service_default_param_tcp_port));
        ns_param_allowed_ip = cfg_str(cfg, "allowed_ip", service_default_param_allowed_ip);
    }
    if (has_unix) {
        service_param_listen_unix_socket = flag(cfg_int(cfg, "listen_unix_socket", 1));
        service_param_unix_socket = cfg_str(cfg, "unix_socket", service_default_param_unix_socket);
    }
    // With no listener, the time-out stays at the application's default and no key is read for it.
    int64_t inactivity = service_default_param_inactivity_timeout;
    if (has_tcp || has_unix)
        inactivity = cfg_int(cfg, "inactivity_timeout", service_default_param_inactivity_timeout);
    service_param_inactivity_timeout = uint32_t(inactivity);
    if (has_tcp || has_unix) {
        // The kernel caps the queue at its own somaxconn; a larger value only asks for that cap.
        const int64_t queue = cfg_int(cfg, "listen_queue_size", ns_param_listen_queue_size);
        // Clamped into 1..65535; e.g. 0 becomes 1 and 100000 becomes 65535.
        ns_param_listen_queue_size = uint16_t(queue < 1 ? 1 : queue > 0xFFFF ? 0xFFFF : queue);
    }
    const bool ssl_server = service_default_param_ssl_server != 0;
    const bool ssl_client = service_default_param_ssl_client != 0;
    // Each cfg_line(cfg, "") marks where one group of keys ends and the next begins.
    if (ssl_server || ssl_client) cfg_line(cfg, "");
    if (ssl_server) {
        service_param_ssl_enabled = flag(cfg_int(cfg, "ssl_enabled", 0));
        ns_param_ssl_key_file = cfg_path(cfg, "ssl_key_file", "../../ssl/key.pem");
        ns_param_ssl_cert_file = cfg_path(cfg, "ssl_cert_file", "../../ssl/cert.pem");
        ns_param_ssl_chain_file = cfg_path(cfg, "ssl_chain_file", "../../ssl/chain.pem");
    }
    if (ssl_server || ssl_client) {
        ns_param_ssl_ciphers = cfg_str(cfg, "ssl_ciphers", ns_param_ssl_ciphers);
        ns_param_ssl_protocols = cfg_str(cfg, "ssl_protocols", ns_param_ssl_protocols);
    }
    if (ssl_client) ns_param_ssl_root_file = cfg_path(cfg, "ssl_root_file", "../../ssl/root.pem");
    // The application's own keys come after the network and TLS groups and before the logger
    // group.
    if (service_on_config != nullptr) {
        cfg_line(cfg, "");
        service_on_config(cfg);
    }
    cfg_line(cfg, "");
    service_param_logger_enabled = uint32_t(cfg_int(cfg, "logger_enabled", 0));
    service_param_logger_print = uint32_t(cfg_int(cfg, "logger_print", 1));
    service_param_logger_write = uint32_t(cfg_int(cfg, "logger_write", 1));
    service_param_logger_dir = cfg_path(cfg, "logger_dir", "logs");
    snprintf(logger_title_default, sizeof logger_title_default, "%s_log",
             service_default_param_title != nullptr ? service_default_param_title : "service");
    service_param_logger_title = cfg_str(cfg, "logger_title", logger_title_default);
    service_param_logger_maxline = uint32_t(cfg_int(cfg, "logger_maxline", 256));
    service_param_logger_maxsize = uint64_t(cfg_int(cfg, "logger_maxsize", 100000));
    service_param_logger_maxfiles = uint16_t(cfg_int(cfg, "logger_maxfiles", 5));
    cfg_line(cfg, "");
    if (service_on_conflog != nullptr) service_on_conflog(cfg);
    const bool logging = service_param_logger_enabled != 0;
    const struct {
        const char *key;
        int64_t def;
        uint8_t *out;
    } switches[] = {
        {"log_app", 1, &service_param_log_app},   {"log_srv", 1, &service_param_log_service},
        {"log_api", 1, &service_param_log_api},   {"log_rpc", 0, &service_param_log_rpc},
        {"log_ws", 0, &service_param_log_ws},     {"log_http", 0, &service_param_log_http},
        {"log_bnry", 0, &service_param_log_bnry}, {"log_ns", 0, &service_param_log_ns},
        {"log_data", 0, &service_param_log_data},
    };
    // flag gives 1 or 0 and logging converts to 1 or 0, so e.g. log_app 1 with logger_enabled 0
    // stores 0.
    for (const auto &s : switches) *s.out = uint8_t(flag(cfg_int(cfg, s.key, s.def)) & logging);
    // Both checks come after every key is read; when poll_interval is refused, inactivity_timeout
    // is not checked or reported, by short-circuit.
    return timeout_fits("poll_interval", uint64_t(poll)) &&
           timeout_fits("inactivity_timeout", uint64_t(inactivity));
}

// Does nothing when logger_init fails, which leaves service_logger null.
void start_logger() {
    logger_handle *h = logger_init();
    if (h == nullptr) return;
    h->title = service_param_logger_title;
    h->dir = service_param_logger_dir;
    h->maxsize = int64_t(service_param_logger_maxsize);
    h->maxline = int32_t(service_param_logger_maxline);
    h->maxfiles = service_param_logger_maxfiles;
    h->hold_ms = kLogHoldMs;
    h->queue_bytes = kLogQueueBytes;
    // Only the LOGGER_STDOUT bit set by logger_init is kept; every other flag is rebuilt from the
    // config.
    uint8_t flags = uint8_t(h->flags & LOGGER_STDOUT);
    flags |= uint8_t(service_param_logger_print & LOGGER_CONSOLE_MASK);
    if (service_param_logger_enabled & 1) flags |= LOGGER_ENABLED;
    if (service_param_logger_write & 1) flags |= LOGGER_FILE;
    if (service_default_param_logger_multithread) flags |= LOGGER_LOCK;
    h->flags = flags;
    service_logger = h;
    logger_start(h);
    static bool at_exit = false;
    // at_exit becomes true only when atexit succeeds, so a failed registration is tried again on
    // the next call and a success is never repeated.
    if (!at_exit) at_exit = atexit(flush_log_at_exit) == 0;
}

// running.tmp beside the executable exists while the process runs and cleanup removes it, so
// finding it at start means the last run ended without cleanup. Before the marker is written
// again, the current log file is copied to last_crash_log.txt in the log directory. The marker
// holds time_ms() as 8 bytes written through htonllb at offset 0.
void crash_marker() {
    running_tmp = file_exedir("running.tmp");
    if (running_tmp == nullptr) return;
    if (file_exists(running_tmp)) {
        service_run_after_crash = 1;
        remove(running_tmp);
        if (service_logger != nullptr && service_logger->path != nullptr &&
            service_param_logger_dir != nullptr) {
            char *dst = str_f("%s/last_crash_log.txt", service_param_logger_dir);
            if (dst != nullptr) file_copy_file(service_logger->path, dst, 1);
            free(dst);
        }
    }
    uint8_t stamp[8];
    htonllb(stamp, time_ms());
    file_write_block(running_tmp, 0, stamp, sizeof stamp);
}

void install_log_hooks() {
    // A hook is set only when its switch is on; otherwise whatever the layer already holds is left
    // unchanged.
    if (service_param_log_app) ns_rpc_on_log_app = cb_ns_rpc_log_app;
    if (service_param_log_api) ns_rpc_on_log_api = cb_ns_rpc_log_api;
    if (service_param_log_rpc) ns_rpc_on_log = cb_rpc_log;
    if (service_param_log_http) ns_http_on_log = cb_ns_http_log;
    if (service_param_log_ws) ns_http_ws_on_log = cb_ns_ws_log;
    if (service_param_log_bnry) ns_bnry_on_log = cb_ns_bnry_log;
    if (service_param_log_ns) ns_on_log = cb_ns_log;
    // Links ended for memory or inactivity, and calls refused for a bound, are seen in the log
    // whatever its switches; the trace of the layer has them already.
    if (!service_param_log_ns) ns_on_log_end = cb_ns_log;
    if (service_param_log_data) {
        ns_on_log_data = cb_ns_log_data;
        // Written through log_service, so it shows only when log_srv is on as well.
        log_service(0, "warning: log_data is on: the log holds the traffic in clear");
    }
}

// Order matters: the RPC layer goes before the application's free hook, and the entries go after
// the links are gone. The logger is freed after the last "exit" line, and cfg goes last. Once it
// returns, service_logger is null.
void cleanup() {
    log_service(0, "free");
    free(http_root_dir);
    http_root_dir = nullptr;
    ns_rpc_free();
    if (service_on_free != nullptr) service_on_free();
    if (running_tmp != nullptr && remove(running_tmp) != 0)
        log_service(0, "error while removing %s: %s", running_tmp, strerror(errno));
    free(running_tmp);
    running_tmp = nullptr;
    service_free_entries();
    log_service(0, "exit");
    logger_free(service_logger);
    service_logger = nullptr;
    cfg_free(cfg);
    cfg = nullptr;
}

}  // namespace

// An empty fmt writes a blank line. Other text is cut at 255 characters. A nonzero id is printed
// zero-padded to nine digits, e.g. 42 as [000000042], and 0 prints dashes in its place.
void log_service(uint32_t id, const char *fmt, ...) {
    if (!service_param_log_service || fmt == nullptr) return;
    if (fmt[0] == 0) {
        logger(service_logger, "%s", "");
        return;
    }
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (id != 0)
        logger(service_logger, "%s [%09u] %s", " SRV", id, text);
    else
        logger(service_logger, "%s [---------] %s", " SRV", text);
}

// The prefix and the message share one 256-byte buffer, with the message written after the
// prefix's length n. Unlike log_service, an empty fmt writes nothing.
void service_log_app(uint32_t id, const char *fmt, ...) {
    if (!service_param_log_app || fmt == nullptr || fmt[0] == 0) return;
    char text[256];
    const int n = id != 0 ? snprintf(text, sizeof text, " APP [%09u] ", id)
                          : snprintf(text, sizeof text, " APP [---------] ");
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text + n, sizeof text - size_t(n), fmt, ap);
    va_end(ap);
    logger(service_logger, "%s", text);
}

// Only sets the flag; the loop acts on it after the current ns_poll returns, and then waits out
// the exit delay.
void service_exit() {
    stop = 1;
}

// Linear search on the exact name; of duplicate names, the first entry wins.
service_entry *service_get(const char *name) {
    if (name == nullptr) return nullptr;
    for (int32_t i = 0; i < count; i++)
        if (strcmp(services[i].name, name) == 0) return &services[i];
    return nullptr;
}

// Returns the whole array; only the first *n entries are valid.
service_entry *service_services(int32_t *n) {
    if (n != nullptr) *n = count;
    return services;
}

void service_api(const char *name, api_method_handler handler,
                 void (*on_response)(ns_rpc_resp *resp), const char *params, const char *results) {
    ns_rpc_api_request(name, handler, on_response, params, results);
}

void service_subscription(const char *event, api_subscription_cb on_subscribe,
                          api_subscription_cb on_unsubscribe, const char *data) {
    ns_rpc_api_subscription(event, on_subscribe, on_unsubscribe, data);
}

// Maps each entry's name to "connected", "disconnected" (enabled but not linked) or "disabled",
// e.g. {"a":"connected","b":"disabled"}.
char *service_list() {
    jstr w{};
    jstr_init(&w, 256);
    jstr_opn_obj(&w);
    for (int32_t i = 0; i < count; i++) {
        const service_entry &e = services[i];
        jstr_ukey_ustr(&w, e.name, 0,
                       e.connected ? "connected"
                       : e.enabled ? "disconnected"
                                   : "disabled",
                       0);
    }
    jstr_cls_obj(&w);
    // The block becomes the caller's.
    return w.buf;
}

// Expects a JSON array of objects. Every object with a name takes a slot, even a disabled one or
// one without an address, so that service_list still shows it. Objects after SERVICE_MAX_ENTRIES
// is reached are ignored, and count is not reset here, so the entries are added after those
// already there.
void service_connect(const char *path) {
    if (path == nullptr || !file_exists(path)) return;
    log_service(0, "connecting services");
    json_token *root = json_open(path);
    if (root == nullptr || !json_is_array(root)) {
        json_free(root);
        return;
    }
    for (const json_token *el = json_first(root); el != nullptr && count < SERVICE_MAX_ENTRIES;
         el = json_next(el)) {
        const char *name = json_str(el, "name");
        if (name == nullptr) continue;
        service_entry &e = services[count++];
        // Clears whatever an earlier use of the slot left in it.
        e = {};
        e.name = str_dup(name);
        e.unix_socket = json_strd(el, "unix_socket");
        e.host = json_strd_def(el, "host", "localhost");
        e.proxy_url = json_strd(el, "proxy_url");
        e.ws_proxy_url = json_strd(el, "ws_proxy_url");
        e.http_proxy_url = json_strd(el, "http_proxy_url");
        int64_t port = json_int(el, "port");
        // A missing or 0 "port" falls back to "tcp_port".
        if (port == 0) port = json_int(el, "tcp_port");
        e.port = int32_t(port);
        e.timeout = int32_t(json_int_def(el, "timeout", 10000));
        e.enabled = int32_t(json_int_def(el, "enabled", 1));
        e.handler = cb_rpc;
        if (e.enabled == 0) continue;
        // An entry without a unix socket or a port is listed but never linked.
        if (e.unix_socket == nullptr && e.port == 0) continue;
        // The link keeps its time-out in 16 bits: a larger one would wrap to a shorter one.
        if (e.timeout < 0 || e.timeout > 0xFFFF) {
            log_service(0, "service %s: timeout %d ms is not within 0 to 65535 ms, not connected",
                        e.name, e.timeout);
            continue;
        }
        // A unix socket takes precedence over host and port when both are given.
        if (e.unix_socket != nullptr) {
            log_service(ns_next_id, "connecting %s on %s ...", e.name, e.unix_socket);
            e.link = ns_rpc_bnry_unix_connect(e.unix_socket, uint16_t(e.timeout), cb_rpc, &e);
        } else {
            char *url = str_f("ws://%s:%u", e.host, unsigned(e.port));
            log_service(ns_next_id, "connecting %s on %s:%u ...", e.name, e.host, unsigned(e.port));
            e.link = ns_rpc_ws_connect(url, 0, uint16_t(e.timeout), cb_rpc, &e);
            free(url);
        }
        if (ns_connection *nc = ns_rpc_get_nc(e.link); nc != nullptr) nc->flags2 |= NS_F_SIBLING;
    }
    json_free(root);
}

void service_free_entries() {
    for (int32_t i = 0; i < count; i++) {
        service_entry &e = services[i];
        for (char **t :
             {&e.name, &e.host, &e.unix_socket, &e.proxy_url, &e.ws_proxy_url, &e.http_proxy_url}) {
            free(*t);
            *t = nullptr;
        }
        // The link pointer is only dropped here; cleanup has already freed the RPC layer by the
        // time it calls this.
        e.link = nullptr;
    }
    count = 0;
}

void service_open_std() {
    // A descriptor is replaced only when fcntl fails with EBADF, meaning it is closed; any other
    // failure leaves it alone.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is fd itself, since those below it are open by now.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) close(null);
    }
}

// Returns 1 when the config is refused, and 0 after a normal stop. A disabled service never
// returns: it exits with 0.
int service_main() {
    service_open_std();
    // The handler goes in before anything else but the standard descriptors, so that a signal
    // sent while the process starts is seen by the loop rather than ending the process without
    // its teardown.
    sigterm();
    stop = 0;
    term = 0;
    cfg = cfg_open("config.cfg", "config.default");
    if (!read_config()) {
        cfg_free(cfg);
        cfg = nullptr;
        // cfg_make is skipped on this path, so it runs only once every key has been accepted.
        return 1;
    }
    cfg_make(cfg);
    start_logger();
    crash_marker();
    log_service(0, "%s", "");
    log_service(0, "init%s",
                service_run_after_crash ? " | error: previous instance was crashed" : "");
    if (!service_param_enabled) {
        log_service(0, "disabled");
        logger_flush(service_logger);
        while (!sigterm()) sleep(1);
        cleanup();
        exit(0);
    }
    if (service_param_cpu_core != 0) {
        // cpu_core is counted from 1 in the config, with 0 meaning no pinning; e.g. 3 pins the
        // thread to core index 2.
        const int rc = cpu_set(pthread_self(), int(service_param_cpu_core) - 1);
        log_service(0, "attach process to cpu core #%u - %s", service_param_cpu_core,
                    rc == 0 ? "ok" : "error");
    }
    if (service_param_high_priority) {
        sched_param sp{};
        sp.sched_priority = 99;
        // SCHED_FIFO at priority 99; a failure is logged with errno and the service goes on at
        // normal priority.
        if (sched_setscheduler(0, SCHED_FIFO, &sp) == 0)
            log_service(0, "set high priority - ok");
        else
            log_service(0, "set high priority - error: %s", strerror(errno));
    }
    ns_param_exit_on_listen_port_error = service_default_param_exit_on_listen_port_error;
    // Both narrow to 16 bits safely, because read_config refused anything above 65535.
    ns_param_poll_interval = uint16_t(service_param_poll_interval);
    ns_param_timeout = uint16_t(service_param_inactivity_timeout);
    ns_http_param_keepalive_time = service_param_inactivity_timeout;
    // Owned here and freed in cleanup; the HTTP layer only keeps the pointer.
    http_root_dir = file_exedir("html");
    ns_http_param_root_dir = http_root_dir;
    ns_http_param_index_dir = "index";
    ns_listen_poll(cb_poll);
    // Hooks are installed before ns_rpc_init, so the RPC layer's logging is in place while it
    // starts.
    install_log_hooks();
    ns_rpc_init();
    // "tcp_port" 0 with "listen_tcp_port" on takes a port the kernel chooses, read back into
    // service_param_tcp_port and the log line, so that a test never races for a free port.
    if (service_param_listen_tcp_port) {
        ns_connection *l = ns_http_listen(uint16_t(service_param_tcp_port),
                                          service_param_ssl_enabled, service_on_http, nullptr);
        service_param_tcp_port = ns_port(l);
        log_service(0, "listen tcp port: %u", service_param_tcp_port);
        // The RPC websocket listener shares the HTTP port, read back from the listener.
        ns_rpc_ws_listen(uint16_t(service_param_tcp_port), service_param_ssl_enabled, nullptr,
                         nullptr);
    }
    if (service_param_unix_socket != nullptr && service_param_listen_unix_socket) {
        log_service(0, "listen unix socket: %s", service_param_unix_socket);
        // The process's own socket is where its siblings connect.
        ns_connection *l = ns_rpc_bnry_unix_listen(service_param_unix_socket, nullptr, nullptr);
        if (l != nullptr) l->flags2 |= NS_F_SIBLING;
    }
    service_connect(service_param_services_file);
    if (service_on_init != nullptr) service_on_init();
    errlist();
    log_service(0, "start");
    is_running = 1;
    if (service_on_start != nullptr) service_on_start();
    // Each turn polls, flushes the log and checks for a signal. The first stop seen records term
    // and calls on_exit once, and polling then goes on until delay_exit has passed.
    for (;;) {
        const int polled = ns_poll();
        logger_flush(service_logger);
        const int signalled = sigterm();
        if (term == 0 && (signalled || stop || polled != 0)) {
            term = time_clock();
            if (service_on_exit != nullptr) service_on_exit();
        }
        // e.g. with delay_exit 500, a stop seen at clock 1000 ends the loop on the first turn at
        // or after 1500.
        if (term != 0 && time_clock() - term >= service_default_param_delay_exit) break;
    }
    log_service(0, "stop");
    if (service_on_stop != nullptr) service_on_stop();
    is_running = 0;
    cleanup();
    return 0;
}
