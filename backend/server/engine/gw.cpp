#include "gw.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "fdb.h"
#include "init.h"
#include "jrnl.h"
#include "json.h"
#include "jstr.h"
#include "mem.h"
#include "ns_ddos.h"
#include "ns_rpc.h"
#include "obj.h"
#include "obj_view.h"
#include "param.h"
#include "service.h"

text_map gw_list = {};
text_map gw_paths = {};
const char *gateway_log_config_services[256] = {};
void (*gw_on_schedule)(const json_token *data) = nullptr;

namespace {

// The setting's text, split in place; the patterns point into it.
char *patterns_text = nullptr;

constexpr size_t kMacLength = 12;

char *const *paths_of(const gw_rec *gw) {
    return reinterpret_cast<char *const *>(gw->paths.data);
}

// Whether another record than gw is online at the address, so that the address keeps its trust.
bool online_elsewhere(const gw_rec *gw, const char *ip) {
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(&gw_list, &pos)) {
        const auto *other = static_cast<const gw_rec *>(it->value);
        if (other != gw && other->online != 0 && other->remote_ip != nullptr &&
            strcmp(other->remote_ip, ip) == 0)
            return true;
    }
    return false;
}

// The guard vouches for an address only while a report says a gateway is online there: an
// address that a gateway leaves may be handed to anyone next.
void withdraw_trust(const gw_rec *gw, const char *ip) {
    if (ip == nullptr || online_elsewhere(gw, ip)) return;
    ns_ddos_set_authorized(ip, 0);
}

// The bytes of a token as they stand in its text: a string's unescaped content, a primitive's
// word.
std::string_view token_text(const json_token *t) {
    return {t->ctx->text + t->start, size_t(t->end - t->start)};
}

// Nesting the re-writing below follows; deeper values are cut to null rather than walked on the
// stack.
constexpr int kLocalIpDepth = 32;

// The value re-written as strict JSON: strings and keys escaped, and every bare word the tokenizer
// took that is no JSON literal or number (an address 10.1.0.8 sent without quotes) written as a
// string of its text.
void write_strict(jstr *w, const json_token *t, int depth) {
    if (t == nullptr || depth > kLocalIpDepth) {
        jstr_raw(w, "null", 4);
    } else if (json_is_object(t) || json_is_array(t)) {
        const bool object = json_is_object(t);
        object ? jstr_opn_obj(w) : jstr_opn_arr(w);
        for (const json_token *c = json_first(t); c != nullptr; c = json_next(c)) {
            if (object) {
                const std::string_view key = token_text(c);
                jstr_ukey(w, key.data(), int64_t(key.size()));
            }
            write_strict(w, object ? json_value(c) : c, depth + 1);
        }
        object ? jstr_cls_obj(w) : jstr_cls_arr(w);
    } else {
        const std::string_view text = token_text(t);
        if (t->type == JSON_PRIMITIVE && obj_view_is_json(text.data(), int64_t(text.size())))
            jstr_raw(w, text.data(), int64_t(text.size()));
        else
            jstr_ustr(w, text.data(), int64_t(text.size()));
    }
}

// The kept JSON text of a reported "local_ip", or null for none or null. A text the service
// wrote as JSON is kept as it came; any other is re-written, as it goes into every push.
char *local_ip_text(const json_token *local) {
    if (local == nullptr || json_is_null(local)) return nullptr;
    int32_t len = 0;
    char *text = json_stringify(local, &len);
    if (text == nullptr || obj_view_is_json(text, len)) return text;
    free(text);
    jstr w{};
    jstr_init(&w, 64);
    write_strict(&w, local, 0);
    return w.buf;
}

// One element of an "info" report.
void update(const json_token *el) {
    gw_rec *gw = gw_get_gw(json_whole_str(json_param_tok(el, "mac")));
    if (gw == nullptr) return;
    const uint64_t online = uint64_t(json_int(el, "duvoze"));
    const uint64_t offline = uint64_t(json_int(el, "offline"));
    char *ip = json_strd(el, "remote_ip");
    if (gw->paths.count > 0 && (online != gw->online || offline != gw->offline)) {
        if (online != 0 && gw->offline != 0) {
            gw_log(0, "online: %s %s", gw->mac, ip != nullptr ? ip : "-");
            jrnl(nullptr, JRNL_GATEWAY_ONLINE, "evttime", online, "ip", ip, "gateway", gw->mac);
        } else if (offline != 0 && gw->online != 0) {
            gw_log(0, "offline: %s %s", gw->mac, ip != nullptr ? ip : "-");
            jrnl(nullptr, JRNL_GATEWAY_OFFLINE, "evttime", offline, "ip", ip, "gateway", gw->mac);
        }
    }
    char *old_ip = gw->online != 0 ? gw->remote_ip : nullptr;
    if (old_ip == nullptr) free(gw->remote_ip);
    gw->online = online;
    gw->offline = offline;
    gw->error = int32_t(json_int(el, "error"));
    gw->vars = int32_t(json_int(el, "vars"));
    gw->nodes = int32_t(json_int(el, "nodes"));
    gw->version_number = int32_t(json_int(el, "version_number"));
    free(gw->version_date);
    gw->version_date = json_strd(el, "version_date");
    gw->remote_ip = ip;
    free(gw->signature);
    gw->signature = json_strd(el, "signature");
    free(gw->local_ip);
    gw->local_ip = local_ip_text(json_param_tok(el, "local_ip"));
    gw->changed = 1;
    const bool trusted = online != 0 && ip != nullptr;
    if (trusted) ns_ddos_set_authorized(ip, 1);
    if (old_ip != nullptr) {
        if (!trusted || strcmp(old_ip, ip) != 0) withdraw_trust(gw, old_ip);
        free(old_ip);
    }
}

void subscribe(ns_rpc_connection *link, const char *event) {
    ns_rpc_unsubscribe(link, event, nullptr, nullptr, 0, nullptr, nullptr);
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    ns_rpc_subscribe(link, event, nullptr, nullptr, 0, gw_cb_drv_gateway_event, nullptr);
}

}  // namespace

// ---- Life cycle ----

void gw_init() {
    size_t n = 0;
    if (param_gateway_log_config_services != nullptr && *param_gateway_log_config_services != 0) {
        patterns_text = mem_strdup("gw", param_gateway_log_config_services);
        for (char *piece = patterns_text; piece != nullptr && n < 255; n++) {
            gateway_log_config_services[n] = piece;
            piece = strchr(piece, ',');
            if (piece != nullptr) *piece++ = '\0';
        }
    }
    gateway_log_config_services[n] = nullptr;
    text_map_init(&gw_list, 0);
    text_map_init(&gw_paths, 0);
    gw_load_list();
}

void gw_free() {
    gw_free_list();
    gateway_log_config_services[0] = nullptr;
    free(patterns_text);
    patterns_text = nullptr;
}

void gw_load_list() {
    obj_rec *root = obj("/projects");
    if (root == nullptr || root->obj->children == nullptr) return;
    std::vector<std::string> projects;
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(root->obj->children, &pos))
        projects.emplace_back(static_cast<const fdb_obj *>(it->value)->path);
    for (const std::string &project : projects) {
        if (obj(project.c_str()) == nullptr) continue;
        const char *section_path = fdb_children_path(project.c_str(), "nodes");
        obj_rec *section = section_path != nullptr ? obj(section_path) : nullptr;
        if (section == nullptr) continue;
        // Collected first: a lookup may rewrite documents and so change the tree under the walk.
        vec all;
        vec_init(&all, sizeof(fdb_obj *), 16);
        fdb_scan_children(&all, section->obj);
        std::vector<std::string> paths;
        for (int32_t i = 0; i < all.count; i++)
            paths.emplace_back(reinterpret_cast<fdb_obj **>(all.data)[i]->path);
        vec_free(&all);
        for (const std::string &path : paths) {
            obj_rec *rec = obj(path.c_str());
            if (rec == nullptr || rec->type == nullptr || strcmp(rec->type, "gateway") != 0)
                continue;
            gw_rec *gw =
                gw_get_gw(json_whole_str(json_param_tok(obj_doc_json(rec, "@prop.json"), "mac")));
            if (gw == nullptr) continue;
            char *copy = mem_strdup("gw", path.c_str());
            vec_add(&gw->paths, &copy);
            text_map_set(&gw_paths, copy, gw);
        }
    }
}

void gw_free_list() {
    // The path map borrows its keys from the records: emptied before they go.
    text_map_free(&gw_paths);
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(&gw_list, &pos))
        gw_free_gw(static_cast<gw_rec *>(it->value));
    text_map_free(&gw_list);
}

void gw_reload_list() {
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(&gw_list, &pos)) {
        auto *gw = static_cast<gw_rec *>(it->value);
        if (gw->online == 0) continue;
        // Marked offline first, so that a second gateway at the same address keeps no trust.
        gw->online = 0;
        withdraw_trust(gw, gw->remote_ip);
    }
    gw_free_list();
    gw_load_list();
    gw_resubscribe();
}

void gw_resubscribe() {
    if (srv_drv_gateway == nullptr || srv_drv_gateway->link == nullptr ||
        srv_drv_gateway->connected == 0)
        return;
    subscribe(srv_drv_gateway->link, "info");
    subscribe(srv_drv_gateway->link, "gateway_scheduler");
}

// ---- Lookups ----

bool gw_valid_mac(const char *mac) {
    if (mac == nullptr || strlen(mac) != kMacLength) return false;
    for (size_t i = 0; i < kMacLength; i++)
        if (!((mac[i] >= '0' && mac[i] <= '9') || (mac[i] >= 'A' && mac[i] <= 'F'))) return false;
    return true;
}

gw_rec *gw_get_gw(const char *mac) {
    if (!gw_valid_mac(mac)) return nullptr;
    if (auto *gw = static_cast<gw_rec *>(text_map_get(&gw_list, mac))) return gw;
    auto *gw = static_cast<gw_rec *>(calloc(1, sizeof(gw_rec)));
    if (gw == nullptr) return nullptr;
    memcpy(gw->mac, mac, kMacLength + 1);
    vec_init(&gw->paths, sizeof(char *), 0);
    if (text_map_set(&gw_list, gw->mac, gw) != 0) {
        gw_free_gw(gw);
        return nullptr;
    }
    return gw;
}

gw_rec *gw_find_gw(const char *mac) {
    return mac != nullptr ? static_cast<gw_rec *>(text_map_get(&gw_list, mac)) : nullptr;
}

gw_rec *gw_get_gw_by_path(const char *path) {
    return path != nullptr ? static_cast<gw_rec *>(text_map_get(&gw_paths, path)) : nullptr;
}

const char *gw_first_path(const gw_rec *gw) {
    return gw != nullptr && gw->paths.count > 0 ? paths_of(gw)[0] : nullptr;
}

// ---- State and pushes ----

void gw_get_info_json(const gw_rec *gw, jstr *w) {
    jstr_opn_obj(w);
    jstr_akey_astr(w, "mac", 0, gw->mac, 0);
    jstr_akey_uint(w, "duvoze", 0, gw->online);
    jstr_akey_uint(w, "offline", 0, gw->offline);
    jstr_akey_int(w, "error", 0, gw->error);
    jstr_akey_int(w, "vars", 0, gw->vars);
    jstr_akey_int(w, "nodes", 0, gw->nodes);
    jstr_akey_int(w, "version_number", 0, gw->version_number);
    // The service's texts are escaped: a quote in one must not end the string early.
    jstr_akey_ustr(w, "version_date", 0, gw->version_date, 0);
    jstr_akey_ustr(w, "remote_ip", 0, gw->remote_ip, 0);
    jstr_akey_ustr(w, "signature", 0, gw->signature, 0);
    jstr_akey(w, "local_ip", 0);
    jstr_raw(w, gw->local_ip != nullptr ? gw->local_ip : "null", 0);
    jstr_akey(w, "paths", 0);
    jstr_opn_arr(w);
    for (int32_t i = 0; i < gw->paths.count; i++) jstr_ustr(w, paths_of(gw)[i], 0);
    jstr_cls_arr(w);
    jstr_cls_obj(w);
}

void gw_fire_info(ns_rpc_subscription *sub) {
    jstr_reset(&temp_str);
    jstr_opn_arr(&temp_str);
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(&gw_list, &pos)) {
        auto *gw = static_cast<gw_rec *>(it->value);
        if (sub == nullptr && gw->changed == 0) continue;
        gw_get_info_json(gw, &temp_str);
        gw->changed = 0;
    }
    jstr_cls_arr(&temp_str);
    ns_rpc_subscription_data(sub, "gateway_info", temp_str.buf, int32_t(temp_str.len));
}

void gw_free_gw(gw_rec *gw) {
    if (gw == nullptr) return;
    for (int32_t i = 0; i < gw->paths.count; i++) free(paths_of(gw)[i]);
    vec_free(&gw->paths);
    free(gw->version_date);
    free(gw->remote_ip);
    free(gw->local_ip);
    free(gw->signature);
    free(gw);
}

void gw_count(uint32_t *count, uint32_t *online) {
    uint32_t n = 0;
    uint32_t up = 0;
    uint32_t pos = 0;
    while (const text_map_item *it = text_map_next(&gw_list, &pos)) {
        n++;
        if (static_cast<const gw_rec *>(it->value)->online != 0) up++;
    }
    *count = n;
    *online = up;
}

void gw_cb_drv_gateway_event(ns_rpc_subscription *sub, void *) {
    if (sub == nullptr || sub->data == nullptr || sub->event == nullptr) return;
    if (strcmp(sub->event, "info") == 0) {
        const json_token *data = sub->data;
        if (json_is_array(data))
            for (const json_token *el = json_first(data); el != nullptr; el = json_next(el))
                update(el);
        gw_fire_info(nullptr);
    } else if (strcmp(sub->event, "gateway_scheduler") == 0) {
        if (gw_on_schedule != nullptr) gw_on_schedule(sub->data);
    }
}
