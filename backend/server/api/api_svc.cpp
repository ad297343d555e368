#include "api_svc.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "cfg.h"
#include "errors.h"
#include "file.h"
#include "init.h"
#include "jrnl.h"
#include "json.h"
#include "jstr.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "service.h"
#include "str.h"
#include "utf.h"

namespace {

// ---- Paths ----

// "<services folder>/<service>/<rest>"; the service is a checked name.
std::string service_path(const char *service, const char *rest) {
    std::string path = path_services_dir != nullptr ? path_services_dir : ".";
    return path.append("/").append(service).append("/").append(rest);
}

// The "service" member when it is a string that is a name (a "\u0000" inside would make the C
// text another name than the one asked for); else null.
const char *service_name(const json_token *params) {
    const char *name = json_whole_str(json_param_tok(params, "service"));
    return name != nullptr && api_svc_is_name(name) ? name : nullptr;
}

// The service's name, or null after answering 5027.
const char *service_or_refuse(ns_rpc_req *req) {
    const char *name = service_name(req->params);
    if (name == nullptr) ns_rpc_response_err(req, SERVER_ERROR_INVALID_NAME);
    return name;
}

// A new text of a value token written out as JSON; free() it.
struct json_text {
    char *text = nullptr;
    int32_t len = 0;
    explicit json_text(const json_token *tok) { text = json_stringify(tok, &len); }
    ~json_text() { free(text); }
    json_text(const json_text &) = delete;
    json_text &operator=(const json_text &) = delete;
};

// Calls fn(key, value) for each member of an object token; value is null for a key without one,
// which a file read with json_safe may hold (a message never does: its reader refuses one).
template <class Fn>
void each_member(const json_token *obj, Fn fn) {
    if (!json_is_object(obj)) return;
    for (const json_token *key = json_first(obj); key; key = json_next(key))
        fn(key, json_value(key));
}

// ---- Settings changes ----

// Keys whose values name what a service opens, serves, runs or connects to: where its data,
// front-end files, schema, calendar, logs and list of siblings live, its socket, its TLS key and
// certificates, the reboot script. A browser must not move them: html_dir=/ would serve the whole
// disk after the next start. Matched by the last word of the key, so that the siblings' own keys
// of that kind (a driver's "vars_file") are covered too.
constexpr const char *kPlaceWords[] = {"dir", "file", "path", "socket", "script"};
// Addresses the server relays browsers to, or downloads from with its API key.
constexpr const char *kAddressKeys[] = {"gateway_tunnel", "sync_calendar_url"};
// Keys whose value is one name inside a folder the service serves or writes ("themes/<theme>/",
// "<logger_dir>/<logger_title>_<stamp>.txt"): another name may be chosen, a way out may not.
constexpr const char *kNameKeys[] = {"theme", "logger_title"};
// A value beginning so makes the file's reader take the key from another file.
constexpr char kRedirect[] = "@FILE:";

// The key as the file's reader takes it: trimmed of blanks and tabs (" data_dir" names data_dir
// there too), and lower-cased, since a sibling may spell its keys in capitals.
std::string file_key(const char *key) {
    std::string k = key != nullptr ? key : "";
    const size_t first = k.find_first_not_of(" \t");
    const size_t last = k.find_last_not_of(" \t");
    k = first == std::string::npos ? std::string() : k.substr(first, last - first + 1);
    str_to_lower(k.data());
    return k;
}

bool names_a_place(const std::string &key) {
    for (const char *word : kPlaceWords) {
        const size_t n = strlen(word);
        if (key == word ||
            (key.size() > n && key.ends_with(word) && key[key.size() - n - 1] == '_'))
            return true;
    }
    for (const char *k : kAddressKeys)
        if (key == k) return true;
    return false;
}

// What a sibling's reader may trim from the front of a value before it looks for the
// redirection, by its own idea of blanks: Unicode's white space, byte order marks (JavaScript's
// trim, our own line reader), every control character (Java's trim; Python's strip takes the
// separators U+001C to U+001F).
const char *past_blanks(const char *v) {
    for (const char *from = nullptr; from != v;) {
        from = v;
        v = utf8_skip_space(v);
        while (*v != '\0' && static_cast<unsigned char>(*v) < 0x20) v++;
    }
    return v;
}

// 0 when the pair may be written, else 5003: a key naming a place, a name key given a way out of
// its folder, or a redirection to another file.
int protection(const json_token *key, const json_token *value) {
    const std::string k = file_key(json_toktostr(key));
    const char *v = json_toktostr(value);  // null for null: the line is commented out
    if (names_a_place(k)) return SERVER_ERROR_ACCESS_DENIED;
    if (v != nullptr && strncasecmp(past_blanks(v), kRedirect, strlen(kRedirect)) == 0)
        return SERVER_ERROR_ACCESS_DENIED;
    for (const char *n : kNameKeys)
        if (k == n && v != nullptr && !api_svc_is_name(v)) return SERVER_ERROR_ACCESS_DENIED;
    return 0;
}

// A string or primitive whose text would end a line of the file, or be cut at a NUL.
bool breaks_line(const json_token *tok) {
    const char *text = json_toktostr(tok);
    if (text == nullptr) return false;  // null
    const size_t len = size_t(json_tol(tok));
    return strlen(text) != len || memchr(text, '\r', len) != nullptr ||
           memchr(text, '\n', len) != nullptr;
}

// 0 when "config" is {service: {key: value}} and every service and pair may be applied, else the
// code to answer.
int check_config(const json_token *config) {
    if (!json_is_object(config)) return SERVER_ERROR_INVALID_FORMAT;
    int code = 0;
    each_member(config, [&](const json_token *svc, const json_token *pairs) {
        if (code != 0) return;
        const char *name = json_toktostr(svc);
        if (name == nullptr || strlen(name) != size_t(json_tol(svc)) || !api_svc_is_name(name)) {
            code = SERVER_ERROR_INVALID_NAME;
            return;
        }
        if (!json_is_object(pairs)) {
            code = SERVER_ERROR_INVALID_FORMAT;
            return;
        }
        each_member(pairs, [&](const json_token *key, const json_token *value) {
            if (code != 0) return;
            if (breaks_line(key) || json_is_object(value) || json_is_array(value) ||
                breaks_line(value))
                code = SERVER_ERROR_INVALID_FORMAT;
            else
                code = protection(key, value);
        });
    });
    return code;
}

// Applies one service's pairs to its file; the file is rewritten (replaced whole by cfg_save)
// only when a key changed.
void apply_service(ns_rpc_req *req, const char *service, const json_token *pairs) {
    const std::string path = service_path(service, "config.cfg");
    cfg_file *cfg = cfg_open(path.c_str(), nullptr);
    if (cfg == nullptr) return;
    bool changed = false;
    each_member(pairs, [&](const json_token *k, const json_token *v) {
        const char *key = json_toktostr(k);
        if (key == nullptr || !cfg_exist(cfg, key)) return;
        const char *value = json_toktostr(v);  // null for null: the line is commented out
        const char *current = cfg_get_value(cfg->main_lines, nullptr, key);
        if (value == nullptr ? current == nullptr
                             : current != nullptr && strcmp(current, value) == 0)
            return;
        ntf_log(req->rpc != nullptr ? req->rpc->id : 0, "- %s=%s", key,
                ns_http_secret_key(key, strlen(key)) ? "***"
                : value != nullptr                   ? value
                                                     : "null");
        if (cfg_set_str(cfg, key, value) != nullptr || value == nullptr) changed = true;
    });
    if (changed) cfg_save(cfg);
    cfg_free(cfg);
}

// ---- Folders ----

// The entries of a folder, names beginning with "." left out, with their kind as lstat sees
// it (a link is a link), in directory order. Empty when the folder cannot be opened.
struct dir_entry {
    std::string name;
    mode_t mode;
    off_t size;
};

std::vector<dir_entry> list_dir(int dirfd) {
    std::vector<dir_entry> out;
    const int fd = dup(dirfd);
    if (fd < 0) return out;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return out;
    }
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back({e->d_name, st.st_mode, st.st_size});
    }
    closedir(d);
    return out;
}

// The service's "logs" folder opened without following a link at its place; -1 when it is not
// a folder.
int open_logs(const char *service) {
    const std::string path = service_path(service, "logs");
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Every service folder in directory order, with what fn writes for it as its member.
template <class Fn>
void each_service(jstr *w, Fn fn) {
    jstr_opn_obj(w);
    const char *dir = path_services_dir;
    const int fd = dir != nullptr ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        for (const dir_entry &e : list_dir(fd)) {
            // A link to a folder counts as a service folder, as the start's scan of the error
            // lists takes it.
            const std::string path = std::string(dir) + "/" + e.name;
            if (!S_ISDIR(e.mode) && !(S_ISLNK(e.mode) && file_isdir(path.c_str()))) continue;
            jstr_ukey(w, e.name.c_str(), int64_t(e.name.size()));
            fn(e.name.c_str());
        }
        close(fd);
    }
    jstr_cls_obj(w);
}

bool is_log_key(const char *key) {
    for (const char *k : {"enabled", "ENABLED", "logger_enabled", "logger_write", "LOG_ENABLED"})
        if (strcmp(key, k) == 0) return true;
    return strncmp(key, "log_", 4) == 0;
}

// Writes the members of a settings or schema file's JSON form whose keys pass the filter.
void write_members(jstr *w, int (*read)(const char *, jstr *), const std::string &path,
                   bool (*wanted)(const char *)) {
    jstr file{};
    read(path.c_str(), &file);
    json_token *root = json_safe(file.buf, int32_t(file.len));
    jstr_opn_obj(w);
    each_member(root, [&](const json_token *k, const json_token *v) {
        const char *key = json_toktostr(k);
        if (key == nullptr || v == nullptr || !wanted(key)) return;
        const json_text value(v);
        jstr_ukey_raw(w, key, 0, value.text, value.len);
    });
    jstr_cls_obj(w);
    json_free(root);
    jstr_free(&file);
}

void answer_json(ns_rpc_req *req, const jstr &w) {
    ns_rpc_response_raw_result(req, w.buf, int64_t(w.len));
}

// "system_config_data", "system_config_schema": a settings file of the service in JSON form.
void answer_service_file(ns_rpc_req *req, int (*read)(const char *, jstr *), const char *name) {
    if (api_is_admin(req) == 0 || api_required(req, "service") == 0) return;
    const char *service = service_or_refuse(req);
    if (service == nullptr) return;
    jstr w{};
    read(service_path(service, name).c_str(), &w);
    answer_json(req, w);
    jstr_free(&w);
}

// ---- Siblings ----

ns_rpc_connection *link_of(const service_entry *e) {
    return e != nullptr ? e->link : nullptr;
}

bool supervisor_up() {
    return srv_supervisor != nullptr && srv_supervisor->connected != 0;
}

// "start", "stop", "restart": the answer comes from the supervisor through the relay.
void control_service(ns_rpc_req *req, const char *method) {
    if (api_is_admin_writer(req) == 0 || api_text_params(req) == 0) return;
    if (!supervisor_up()) {
        ns_rpc_response_err(req, SERVER_ERROR_SUPERVISOR_OFFLINE);
        return;
    }
    const json_token *service = json_param_tok(req->params, "service");
    if (service == nullptr) {
        ns_rpc_request_back(link_of(srv_supervisor), method, nullptr, 0, req);
        return;
    }
    if (service_or_refuse(req) == nullptr) return;
    const json_text params(service);
    ns_rpc_request_back(link_of(srv_supervisor), method, params.text, params.len, req);
}

}  // namespace

int api_svc_is_name(const char *name) {
    return name != nullptr && name[0] != '\0' && name[0] != '.' && strchr(name, '/') == nullptr;
}

// ---- Settings ----

void api_system_set_config(ns_rpc_req *req) {
    if (api_is_admin(req) == 0 || api_required(req, "config") == 0 || api_is_write_access(req) == 0)
        return;
    const json_token *config = json_param_tok(req->params, "config");
    // Every attempt past the method's checks is journalled, a refused one too; the journal hides
    // the values of credentials.
    const json_text journal(config);
    jrnl(req, JRNL_SAVE_CONFIG, "data", journal.text != nullptr ? journal.text : "null");
    if (const int code = check_config(config)) {
        ns_rpc_response_err(req, code);
        return;
    }
    each_member(config, [&](const json_token *svc, const json_token *pairs) {
        if (json_is_object(pairs)) apply_service(req, json_toktostr(svc), pairs);
    });
    ns_rpc_response_true(req);
}

void api_system_reset_config(ns_rpc_req *req) {
    if (api_is_admin(req) == 0 || api_required(req, "service") == 0 ||
        api_is_write_access(req) == 0)
        return;
    const char *service = service_or_refuse(req);
    if (service == nullptr) return;
    const std::string path = service_path(service, "config.cfg");
    errno = 0;
    const int rc = file_remove(path.c_str());
    const int err = errno;
    if (rc != 0 && file_exists(path.c_str())) {
        ns_rpc_response_err(req, err != 0 ? err : EIO);
        return;
    }
    ns_rpc_response_true(req);
}

void api_system_check_config(ns_rpc_req *req) {
    if (api_required(req, "service") == 0 || api_is_admin(req) == 0) return;
    const char *service = service_or_refuse(req);
    if (service == nullptr) return;
    ns_rpc_response_bool(req, file_exists(service_path(service, "config.cfg").c_str()));
}

void api_system_config_data(ns_rpc_req *req) {
    answer_service_file(req, cfg_get_config_json, "config.cfg");
}

void api_system_config_schema(ns_rpc_req *req) {
    answer_service_file(req, cfg_get_schema_json, "config.shema");
}

// ---- Logs ----

void api_system_log_files(ns_rpc_req *req) {
    if (api_is_admin(req) == 0 || api_required(req, "service") == 0) return;
    const char *service = service_or_refuse(req);
    if (service == nullptr) return;
    std::vector<dir_entry> files;
    if (const int fd = open_logs(service); fd >= 0) {
        files = list_dir(fd);
        close(fd);
    }
    std::erase_if(files, [](const dir_entry &e) { return !S_ISREG(e.mode); });
    // The names share the folder's path, so their byte order is the full paths' order.
    std::sort(files.begin(), files.end(),
              [](const dir_entry &a, const dir_entry &b) { return a.name < b.name; });
    jstr w{};
    jstr_opn_arr(&w);
    for (const dir_entry &e : files) {
        jstr_opn_obj(&w);
        jstr_akey_ustr(&w, "name", 0, e.name.c_str(), int64_t(e.name.size()));
        jstr_akey_int(&w, "size", 0, int64_t(e.size));
        jstr_cls_obj(&w);
    }
    jstr_cls_arr(&w);
    answer_json(req, w);
    jstr_free(&w);
}

void api_system_delete_logs(ns_rpc_req *req) {
    if (api_is_admin_writer(req) == 0 || api_required(req, "service") == 0) return;
    const char *service = service_or_refuse(req);
    if (service == nullptr) return;
    jrnl(req, JRNL_DELETE_LOGS, "object", service);
    // Removed relative to the folder opened once, so that a "logs" swapped for a link meanwhile
    // cannot send the removals elsewhere.
    if (const int fd = open_logs(service); fd >= 0) {
        for (const dir_entry &e : list_dir(fd))
            if (S_ISREG(e.mode) && unlinkat(fd, e.name.c_str(), 0) != 0) break;
        close(fd);
    }
    ns_rpc_response_true(req);
}

void api_log_get_server_config(ns_rpc_req *req) {
    if (api_is_admin(req) == 0) return;
    jstr w{};
    each_service(&w, [&](const char *service) {
        write_members(&w, cfg_get_config_json, service_path(service, "config.cfg"), is_log_key);
    });
    answer_json(req, w);
    jstr_free(&w);
}

void api_log_get_server_schema(ns_rpc_req *req) {
    if (api_is_admin(req) == 0) return;
    jstr w{};
    each_service(&w, [&](const char *service) {
        write_members(&w, cfg_get_schema_json, service_path(service, "config.shema"),
                      [](const char *key) { return strncmp(key, "log_", 4) == 0; });
    });
    answer_json(req, w);
    jstr_free(&w);
}

// ---- Forwards to siblings: each answer comes from the sibling through the relay ----

void api_system_services(ns_rpc_req *req) {
    if (api_is_admin(req) == 0) return;
    if (!supervisor_up()) {
        ns_rpc_response_err(req, SERVER_ERROR_SUPERVISOR_OFFLINE);
        return;
    }
    ns_rpc_request_proxy(link_of(srv_supervisor), "list", req);
}

void api_system_start_service(ns_rpc_req *req) {
    control_service(req, "start");
}

void api_system_stop_service(ns_rpc_req *req) {
    control_service(req, "stop");
}

void api_system_restart_service(ns_rpc_req *req) {
    control_service(req, "restart");
}

void api_script_debug(ns_rpc_req *req) {
    if (api_is_user(req) == 0 || api_is_write_access(req) == 0) return;
    ns_rpc_request_proxy(link_of(srv_script), "debug", req);
}

// ---- The "log" event ----

int api_svc_log_rule(ns_rpc_subscription *sub) {
    return api_is_admin_con(sub->rpc) == 0 ? SERVER_ERROR_ACCESS_DENIED : 0;
}

void api_cb_log_subscribed(ns_rpc_subscription *sub) {
    if (const int code = api_svc_log_rule(sub)) {
        ns_rpc_subscription_close(sub, nullptr, code, nullptr);
        return;
    }
    if (ns_rpc_subscription_count("log") == 1)
        ns_rpc_subscribe(link_of(srv_log_viewer), "log", nullptr, nullptr, 0, api_cb_log_event,
                         nullptr);
}

void api_cb_log_unsubscribed(ns_rpc_subscription *sub) {
    // A peer's leaving subscription still counts while its unsubscribe runs; one the server
    // closed (its user lost the right) has ended before.
    const int leaving = (sub->flags & NS_RPC_SUB_F_ENDED) != 0 ? 0 : 1;
    if (ns_rpc_subscription_count("log") == leaving)
        ns_rpc_unsubscribe(link_of(srv_log_viewer), "log", nullptr, nullptr, 0, nullptr, nullptr);
}

void api_cb_log_event(ns_rpc_subscription *sub, void *) {
    if ((sub->flags & NS_RPC_SUB_F_CLOSE_RECEIVED) != 0) {
        if (sub->error != nullptr)
            ns_rpc_subscription_close(nullptr, "log", int(json_int(sub->error, "code")),
                                      json_str(sub->error, "message"));
        return;
    }
    if (sub->data == nullptr) return;
    const json_text data(sub->data);
    ns_rpc_subscription_data(nullptr, "log", data.text, data.len);
}
