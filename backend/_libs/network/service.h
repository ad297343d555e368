// service_: the life of a service process. service_main reads the configuration pair once, starts
// the logger, keeps the crash marker "running.tmp", starts the network, HTTP, BNRY and JSON-RPC
// layers, listens on the process's own unix socket (and TCP port, for services that have one),
// links to the sibling services of "services.json", calls the program's hooks in a fixed order,
// runs the loop until a stop signal and tears everything down in a fixed order. The log holds the
// lines of each turn and hands them at its end (at the latest 100 ms after the first of them
// while lines keep coming) to its writer thread, which writes and rotates the files off the loop;
// while the disk does not keep up, the lines past 4 MiB are dropped and counted in the log. An
// exit and the teardown wait until the writer has written every line: a crash loses the lines
// not yet written.
// A program sets its defaults and hooks in the globals below, then calls service_main.
// One thread: signals only set the flag that sigterm reads after each turn.
#pragma once

#include <cstdint>

#include "ns_http.h"
#include "ns_rpc.h"

struct cfg_file;
struct logger_handle;

// One sibling service of "services.json".
struct service_entry {
    char *name;
    ns_rpc_connection *link;  // null when disabled, or with neither unix socket nor port
    int32_t enabled;          // 1 unless the file says otherwise
    int32_t connected;        // 1 while the link is up
    int32_t timeout;          // ms, 10000 by default; the link is made only up to 65535
    int32_t port;             // 0 when none
    char *host;               // "localhost" by default
    char *unix_socket;        // or null
    char *proxy_url;          // these three are kept for the program
    char *ws_proxy_url;
    char *http_proxy_url;
    ns_rpc_handler handler;  // always the skeleton's link handler
};

enum { SERVICE_MAX_ENTRIES = 256 };

// ---- Program defaults: set before service_main ----
extern const char *service_default_param_title;                  // "service"
extern uint8_t service_default_param_enabled;                    // 1
extern uint32_t service_default_param_inactivity_timeout;        // 10000 ms
extern const char *service_default_param_allowed_ip;             // "127.0.0.1"
extern uint8_t service_default_param_exit_on_listen_port_error;  // 1
extern uint32_t service_default_param_tcp_port;                  // 0 = no TCP port of its own
extern uint8_t service_default_param_listen_tcp_port;            // 0
extern const char *service_default_param_unix_socket;            // null = no unix socket
extern uint8_t service_default_param_ssl_server;                 // 0; 1 reads the TLS server keys
extern uint8_t service_default_param_ssl_client;                 // 0; 1 reads "ssl_root_file"
extern uint8_t service_default_param_logger_multithread;         // 0
extern uint32_t service_default_param_delay_exit;                // 0 ms

// ---- Values read from the configuration ----
extern uint8_t service_param_enabled;
extern uint32_t service_param_cpu_core;
extern uint8_t service_param_high_priority;
extern uint32_t service_param_poll_interval;
extern const char *service_param_services_file;
extern uint8_t service_param_listen_tcp_port;
extern uint32_t service_param_tcp_port;
extern uint8_t service_param_listen_unix_socket;
extern const char *service_param_unix_socket;
extern uint32_t service_param_inactivity_timeout;
extern uint8_t service_param_ssl_enabled;
extern uint32_t service_param_logger_enabled;
extern uint32_t service_param_logger_print;
extern uint32_t service_param_logger_write;
extern const char *service_param_logger_dir;
extern const char *service_param_logger_title;
extern uint32_t service_param_logger_maxline;
extern uint64_t service_param_logger_maxsize;
extern uint16_t service_param_logger_maxfiles;
// Log switches: each 1 only when its key is not 0 and "logger_enabled" is not 0.
extern uint8_t service_param_log_app;
extern uint8_t service_param_log_service;
extern uint8_t service_param_log_api;
extern uint8_t service_param_log_rpc;
extern uint8_t service_param_log_ws;
extern uint8_t service_param_log_http;
extern uint8_t service_param_log_bnry;
extern uint8_t service_param_log_ns;
extern uint8_t service_param_log_data;

// ---- Hooks: each optional ----
extern void (*service_on_config)(cfg_file *cfg);   // the program's keys
extern void (*service_on_conflog)(cfg_file *cfg);  // the program's log switches
extern void (*service_on_init)();                  // links started, before "start"
extern void (*service_on_start)();                 // after "start", before the loop
extern void (*service_on_poll)();                  // every periodic pass while running
extern void (*service_on_connect)(service_entry *entry);
extern void (*service_on_disconnect)(service_entry *entry);
extern void (*service_on_exit)();        // first turn that sees the stop request
extern void (*service_on_stop)();        // the exit delay has passed, before the teardown
extern void (*service_on_free)();        // in the teardown, after the network layers were freed
extern ns_http_handler service_on_http;  // handler of the skeleton's own TCP listener

// ---- Process state ----
extern logger_handle *service_logger;
extern uint8_t service_run_after_crash;  // 1 when "running.tmp" was found at start

// ---- Interfaces ----
// Opens the null device on each of the descriptors 0, 1 and 2 that is closed, so that no file
// the process opens later takes one of them: a log file that took descriptor 1 would get every
// console line as well. A program calls it before it opens anything; service_main calls it first.
void service_open_std();
// The whole life of the process: 0 after an orderly stop; 1 when a setting is refused at
// start. In the disabled mode it does not return (the process exits with status 0).
int service_main();
// Asks the loop to stop.
void service_exit();
// The first entry whose name equals name exactly; null for null or an unknown name.
service_entry *service_get(const char *name);
service_entry *service_services(int32_t *count);
// New text (caller frees): {"<name>":"connected"|"disconnected"|"disabled",...} in table order.
char *service_list();
// The process's API, declared before service_main: a method with its handler, response hook and
// the comma-separated names of its parameters and results for the API log; an event with its
// subscribe and unsubscribe callbacks and data key names. Passed on unchanged to the JSON-RPC
// registry.
void service_api(const char *name, api_method_handler handler,
                 void (*on_response)(ns_rpc_resp *resp), const char *params, const char *results);
void service_subscription(const char *event, api_subscription_cb on_subscribe,
                          api_subscription_cb on_unsubscribe, const char *data);
// Reads the sibling list at path and starts the links; service_main calls it once.
void service_connect(const char *path);
// Frees the entries' texts and empties the table (the teardown calls it).
void service_free_entries();

// ---- Log channels ----
void log_service(uint32_t id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void service_log_app(uint32_t id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
