// The core link: the "update" subscription at the core service, its data written into the
// table, the alarm records and their journal, service mode, and the writes sent as "set".
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acs.h"
#include "drv.h"
#include "fdb.h"
#include "init.h"
#include "jrnl.h"
#include "json.h"
#include "jstr.h"
#include "ns_rpc.h"
#include "obj.h"
#include "prj.h"
#include "prj_path.h"
#include "service.h"
#include "user.h"
#include "var.h"

namespace {

constexpr const char *kEvent = "update";

// Journal members gathered one by one, so that a member that does not apply is left out rather
// than written as null.
class entry {
   public:
    void text(const char *key, const char *s) { add({key, JRNL_TEXT, 0, 0, s}); }
    void integer(const char *key, int64_t v) { add({key, JRNL_INT, v, 0, nullptr}); }
    void real(const char *key, double v) { add({key, JRNL_DBL, 0, v, nullptr}); }
    void send(ns_rpc_req *req, int event) const { jrnl_write(req, event, args_, count_); }

   private:
    void add(const jrnl_arg &a) {
        if (count_ < kMax) args_[count_++] = a;
    }
    static constexpr size_t kMax = 16;
    jrnl_arg args_[kMax] = {};
    size_t count_ = 0;
};

// Payloads written out again; reused from message to message, never handed out past a call.
json_buffer payload_buffer = {};

// A JSON value written out again as compact JSON; null for a missing value or a JSON null, which
// carry no payload.
const char *rewrite(const json_token *value, int32_t *len) {
    *len = 0;
    if (value == nullptr || json_is_null(value)) return nullptr;
    return json_stringify_buf(&payload_buffer, value, len);
}

// The core link while it is up, else null.
ns_rpc_connection *core_link() {
    if (srv_core == nullptr || srv_core->link == nullptr || srv_core->connected == 0)
        return nullptr;
    return srv_core->link;
}

bool holds_update_subscription(const ns_rpc_connection *rpc) {
    for (const ns_rpc_subscription *s = rpc->remote; s != nullptr; s = s->next)
        if (!(s->flags & NS_RPC_SUB_F_ENDED) && s->event != nullptr &&
            strcmp(s->event, kEvent) == 0)
            return true;
    return false;
}

// The subscription options for the variables that pick() selects among the indexes 0..n-1 of
// list (a null list: the table's indexes themselves). The signature goes out escaped, which
// leaves every signature the builder writes byte for byte as it is.
template <class Pick>
uint32_t write_options(jstr *w, const int32_t *list, int32_t n, Pick pick) {
    jstr_opn_obj(w);
    jstr_akey(w, "signature", 9);
    jstr_ustr(w, drv_signature, 0);
    jstr_akey_uint(w, "sn", 2, drv_sn);
    jstr_akey_int(w, "as_index", 8, 1);
    jstr_akey_int(w, "defined", 7, 1);
    jstr_akey(w, "vars", 4);
    jstr_opn_arr(w);
    uint32_t count = 0;
    for (int32_t k = 0; k < n; k++) {
        const int32_t index = list != nullptr ? list[k] : k;
        const var_data *vd = var_get_data(index);
        // A variable without a core index gets nothing from the core: there is nothing to ask.
        if (vd == nullptr || vd->core_index < 0 || !pick(index)) continue;
        jstr_int(w, vd->core_index);
        count++;
    }
    jstr_cls_arr(w);
    jstr_cls_obj(w);
    return count;
}

void select_log_keys() {
    ns_rpc_api_log_next_subscription("event,id,options", "$events", "changes");
}

// ---- The core's data ----

// The mismatch of the core's "sn" with the loaded table, remembered so that it is logged when it
// starts (again, or anew for another loaded table) rather than for every message.
bool sn_mismatch = false;
uint32_t sn_mismatch_of = 0;

bool sn_accepted(uint64_t sn) {
    if (drv_signature == nullptr || sn == drv_sn) {
        sn_mismatch = false;
        return true;
    }
    if (!sn_mismatch || sn_mismatch_of != drv_sn) var_log(0, "core signature mismatch");
    sn_mismatch = true;
    sn_mismatch_of = drv_sn;
    return false;
}

// The status variable of a node took a new value: each alarm variable of the node enters or
// leaves service mode with it.
void update_service_mode(int32_t status_index, const var_data *status) {
    const node_data *node = var_get_node(status->node_index);
    if (node == nullptr) return;
    const bool service = drv_vars[status_index].value == VAR_SERVICE_MODE_VALUE;
    for (int32_t k = 0; k < node->alarms_count; k++) {
        const int32_t a = node->alarms[k];
        const var_data *vd = var_get_data(a);
        if (vd == nullptr || vd->alarm == nullptr) continue;
        alarm_rec *rec = vd->alarm;
        rec->flags |= ALARM_F_CHANGED;
        alarm_changes++;
        const drv_var &v = drv_vars[a];
        if (service && !(rec->flags & ALARM_F_SERVICE)) {
            rec->flags |= ALARM_F_SERVICE;
            if (v.error != SERVER_ERROR_SERVICE_MODE) rec->saved_error = v.error;
            drv_change_error_and_push(a, 0, SERVER_ERROR_SERVICE_MODE);
        } else if (!service && (rec->flags & ALARM_F_SERVICE)) {
            rec->flags &= uint16_t(~ALARM_F_SERVICE);
            if (rec->saved_error != 0)
                drv_change_error_and_push(a, 0, rec->saved_error);
            else
                drv_change_value_and_push(a, 0, v.value);
        }
    }
}

// One change of the core for the variable at index, at time t.
void apply_change(int32_t index, var_data *vd, int64_t t, double value, int16_t error,
                  json_token *payload) {
    int32_t len = 0;
    const char *text = rewrite(payload, &len);
    drv_change_payload(index, text, len);
    if (vd->alarm != nullptr) {
        if (alarm_in_service(vd) != 0 && error != SERVER_ERROR_SERVICE_MODE) {
            vd->alarm->saved_error = error;
            error = SERVER_ERROR_SERVICE_MODE;
        }
        drv_change_value_error(index, t, value, error);
        drv_push_change(index);
        var_process_alarm(index, payload);
    } else {
        drv_change_value_error(index, t, value, error);
        drv_push_change(index);
        if (vd->notify != nullptr) ntf_send_var_notifications();
    }
    vd->change_number = ++var_change_id;
    if (vd->flags & VAR_F_STATUS) update_service_mode(index, vd);
}

// ---- Writes ----

// Who asked for a write, by link id and request uid rather than by pointer: the request may be
// gone (its link closed) when the core answers. The user and address stay for the journal.
struct caller {
    uint32_t link;
    uint64_t uid;
    std::string login;
    std::string ip;
    bool has_ip;
};

caller *remember(ns_rpc_req *req, const user_record *user) {
    auto *c = new caller{0, 0, {}, {}, false};
    if (req != nullptr && req->rpc != nullptr) {
        c->link = req->rpc->id;
        c->uid = req->uid;
        if (const char *ip = ns_rpc_get_remote_ip(req->rpc)) {
            c->ip = ip;
            c->has_ip = true;
        }
    }
    if (user != nullptr && user->login != nullptr) c->login = user->login;
    return c;
}

// The caller's request while it still waits in its link's queue, else null.
ns_rpc_req *find_caller(const caller *c) {
    if (c->link == 0) return nullptr;
    ns_rpc_connection *rpc = ns_rpc_get_connection(c->link);
    if (rpc == nullptr) return nullptr;
    for (ns_rpc_req *r = rpc->queue; r != nullptr; r = r->next)
        if ((r->flags & NS_RPC_REQ_F_RECEIVED) && r->uid == c->uid) return r;
    return nullptr;
}

std::string copy_of(const char *s) {
    return s != nullptr ? s : "";
}

// A refused write: journalled with the refusal code (node facts only where the node was found),
// then answered with it.
void refuse(ns_rpc_req *req, int code, int action, int32_t index, const var_data *vd, double value,
            const char *payload, const char *const *facts, const char *data) {
    const char *full = drv_vars[index].name;
    entry e;
    if (facts != nullptr) {
        e.text("gateway", facts[0]);
        e.text("project", facts[1]);
        e.text("object", facts[2]);
        e.text("var", facts[3]);
    } else {
        e.text("var", full);
    }
    e.text("gvar", full);
    e.text("tags", vd->tags);
    e.text("description", vd->description);
    e.real("value", value);
    e.integer("error", code);
    if (vd->alarm != nullptr) e.text("data", payload);
    e.send(req, action);
    ns_rpc_response_error(req, code, nullptr, data, 0);
}

}  // namespace

// ---- The subscription ----

void var_resubscribe() {
    ns_rpc_connection *rpc = core_link();
    if (rpc == nullptr) return;
    jstr w = {};
    const uint32_t n = write_options(&w, nullptr, drv_vars_count,
                                     [](int32_t i) { return drv_vars[i].subscribers != 0; });
    ns_rpc_unsubscribe(rpc, kEvent, nullptr, nullptr, 0, nullptr, nullptr);
    select_log_keys();
    ns_rpc_subscribe(rpc, kEvent, nullptr, w.buf, int32_t(w.len), var_cb_driver_event_update,
                     nullptr);
    jstr_free(&w);
    var_log(0, "resubscribe for %u vars", n);
}

void var_cb_drv_subscribe(const int32_t *indexes, int32_t count) {
    var_log(0, "subscribe for %u vars", unsigned(count));
    var_update_subscription("subscribe", indexes, count);
}

void var_cb_drv_unsubscribe(const int32_t *indexes, int32_t count) {
    var_log(0, "unsubscribe from %u vars", unsigned(count));
    var_update_subscription("unsubscribe", indexes, count);
}

int var_update_subscription(const char *operation, const int32_t *indexes, int32_t count) {
    const bool subscribe = operation != nullptr && strcmp(operation, "subscribe") == 0;
    var_log(0, "update subscription: %s for %u vars", operation != nullptr ? operation : "",
            unsigned(count));
    ns_rpc_connection *rpc = core_link();
    if (rpc == nullptr || indexes == nullptr) return 0;
    jstr w = {};
    write_options(&w, indexes, count, [](int32_t) { return true; });
    if (subscribe) {
        select_log_keys();
        ns_rpc_subscribe(rpc, kEvent, nullptr, w.buf, int32_t(w.len), var_cb_driver_event_update,
                         nullptr);
    } else if (holds_update_subscription(rpc)) {
        // Only for a request that goes out: a selection left unused would stick to the next
        // request of any module.
        ns_rpc_api_log_next_request("event,id,options", "$events");
        ns_rpc_unsubscribe(rpc, kEvent, nullptr, w.buf, int32_t(w.len), var_cb_driver_event_update,
                           nullptr);
    }
    jstr_free(&w);
    return 0;
}

void var_cb_driver_event_update(ns_rpc_subscription *sub, void *) {
    if (sub == nullptr || (sub->flags & NS_RPC_SUB_F_CLOSE_RECEIVED)) return;
    const json_token *data = sub->data;
    if (!sn_accepted(json_uint(data, "sn"))) return;
    const int64_t base = json_int(data, "time");
    const json_token *changes = json_tok(data, "changes");
    if (base == 0 || !json_is_array(changes)) return;
    // Unsigned arithmetic: deltas of a hostile peer wrap instead of overflowing.
    uint64_t t = uint64_t(base);
    for (const json_token *c = json_first(changes); c != nullptr; c = json_next(c)) {
        if (!json_is_array(c) || c->size < 3) continue;
        json_token *item[5] = {};
        json_token *el = json_first(c);
        for (int32_t k = 0; k < 5 && el != nullptr; k++, el = json_next(el)) item[k] = el;
        t += uint64_t(json_toi(item[1]));
        const int64_t core = json_toi(item[0]);
        if (core < 0 || core >= var_core_count || var_core_index == nullptr) continue;
        const int32_t index = var_core_index[core] - 1;
        var_data *vd = var_get_data(index);
        if (vd == nullptr) continue;
        const double value = json_tod(item[2]);
        // The code travels as a signed 16-bit number: 65535 is -1.
        const auto error = int16_t(uint16_t(json_toi(item[3])));
        apply_change(index, vd, int64_t(t), value, error, item[4]);
    }
}

// ---- Alarms ----

uint32_t alarm_state(double value) {
    if (!(value >= 0.0 && value < 4294967296.0)) return 0;
    return uint32_t(value);
}

int alarm_in_service(const var_data *block) {
    if (block == nullptr) return 0;
    const node_data *node = var_get_node(block->node_index);
    if (node == nullptr || node->status_var_index < 0 || node->status_var_index >= drv_vars_count)
        return 0;
    return drv_vars[node->status_var_index].value == VAR_SERVICE_MODE_VALUE ? 1 : 0;
}

void var_process_alarm(int32_t index, json_token *payload) {
    var_data *vd = var_get_data(index);
    if (vd == nullptr || vd->alarm == nullptr) return;
    alarm_rec *rec = vd->alarm;
    const auto ac = uint32_t(json_int(payload, "ac"));
    const int64_t tm = json_int(payload, "tm");
    const uint64_t key = uint64_t(ac) * uint64_t(tm);
    const uint32_t state = alarm_state(drv_vars[index].value);
    const int cls = int(json_int(payload, "cl") & 7);

    uint16_t flags = rec->flags & uint16_t(~(ALARM_F_ACTION_MASK | ALARM_F_UNACK | ALARM_F_ACTIVE |
                                             ALARM_F_CLASS_MASK | ALARM_F_SD));
    flags |= uint16_t(ac & ALARM_F_ACTION_MASK);
    if (state & ALARM_STATE_UNACK) flags |= ALARM_F_UNACK;
    if (state & ALARM_STATE_ACTIVE) flags |= ALARM_F_ACTIVE;
    flags |= uint16_t(cls << ALARM_F_CLASS_SHIFT);
    if (json_int(payload, "sd") & 1) flags |= ALARM_F_SD;
    rec->flags = flags;

    if (!(flags & ALARM_F_INIT)) {
        rec->flags |= ALARM_F_INIT;
        // Sound "by class" takes the project's choice for the class at the first event. A
        // variable without a node has no project to ask and keeps it.
        const node_data *node = var_get_node(vd->node_index);
        if (((flags & ALARM_F_SOUND_MASK) >> ALARM_F_SOUND_SHIFT) == 2 && cls <= 3 &&
            node != nullptr) {
            const uint16_t mode = (node->class_sound >> (3 - cls)) & 1;
            rec->flags =
                uint16_t((rec->flags & ~ALARM_F_SOUND_MASK) | (mode << ALARM_F_SOUND_SHIFT));
        }
        rec->event_key = key;
        return;
    }
    if (key != rec->event_key && alarm_in_service(vd) == 0)
        alarm_process_change(index, int(ac), tm, payload);
    rec->event_key = key;
}

void alarm_process_change(int32_t index, int action, int64_t time, json_token *payload) {
    var_data *vd = var_get_data(index);
    if (vd == nullptr || vd->alarm == nullptr) return;
    vd->alarm->flags |= ALARM_F_CHANGED;
    if (action == 1) vd->alarm->flags |= ALARM_F_NEW;
    alarm_changes++;
    alarm_write_journal(index, time, payload);
    if (vd->notify != nullptr) ntf_send_var_notifications();
}

void alarm_write_journal(int32_t index, int64_t time, json_token *payload) {
    const var_data *vd = var_get_data(index);
    if (vd == nullptr || vd->alarm == nullptr) return;
    const int action = vd->alarm->flags & ALARM_F_ACTION_MASK;
    const int event = action >= 1 && action <= 6 ? JRNL_ALARM_EVENT + action : 0;
    // Written out before the members below are read: reading a text ends it in place.
    int32_t len = 0;
    const char *data = rewrite(payload, &len);
    const drv_var &v = drv_vars[index];
    entry e;
    e.text("ip", json_str(payload, "ip"));
    e.text("executor", json_str(payload, "us"));
    e.integer("evttime", time);
    // Both path functions answer in buffers of their own, which the next call overwrites.
    std::string project, object;
    const node_data *node = var_get_node(vd->node_index);
    if (node != nullptr) {
        const char *p = prj_name(node->path);
        project = copy_of(p);
        const char *o = prj_pseudo_path(node->path, 1);
        object = copy_of(o);
        e.text("project", p != nullptr ? project.c_str() : nullptr);
        e.text("object", o != nullptr ? object.c_str() : nullptr);
        e.text("gateway", node->gateway);
    }
    e.text("var", var_short_name(index));
    e.text("tags", vd->tags);
    e.text("gvar", v.name);
    e.text("description", vd->description);
    e.real("value", v.value);
    e.integer("error", v.error);
    e.text("data", data);
    e.send(nullptr, event);
}

// ---- Writes ----

void var_set(ns_rpc_req *req, const char *name, double value, const char *payload, int action,
             int alarm) {
    user_record *user = acs_user_of_request(req);
    const int32_t index = name != nullptr ? drv_index_by_name(name) : -1;
    const var_data *vd = var_get_data(index);
    if (vd == nullptr) {
        ns_rpc_response_err(req, SERVER_ERROR_VAR_NOT_FOUND);
        return;
    }
    if ((vd->alarm != nullptr) != (alarm != 0)) {
        refuse(req, SERVER_ERROR_USE_ALARM_INTERFACE, action, index, vd, value, payload, nullptr,
               nullptr);
        return;
    }
    const node_data *node = var_get_node(vd->node_index);
    if (node == nullptr) {
        refuse(req, SERVER_ERROR_OBJECT_NOT_FOUND, action, index, vd, value, payload, nullptr,
               nullptr);
        return;
    }
    const char *pp = prj_path(node->path);
    const char *title = pp != nullptr ? fdb_title(pp) : nullptr;
    const std::string project = copy_of(title);
    const char *pseudo = prj_pseudo_path(node->path, 1);
    const std::string object = copy_of(pseudo);
    const char *short_name = var_short_name(index);

    group_record **groups = user_groups(user);
    const int allowed = acs_var(user, groups, index, ACS_VAR_EXEC);
    free(groups);
    if (allowed == 0) {
        const obj_rec *decides = obj_access(node->path, ACS_EXEC);
        const std::string where = decides != nullptr ? copy_of(obj_path(decides)) : "";
        const char *facts[] = {node->gateway, title != nullptr ? project.c_str() : nullptr,
                               pseudo != nullptr ? object.c_str() : nullptr, short_name};
        refuse(req, SERVER_ERROR_EXEC_ACCESS_DENIED, action, index, vd, value, payload, facts,
               decides != nullptr ? where.c_str() : nullptr);
        return;
    }

    jstr w = {};
    jstr_opn_obj(&w);
    jstr_akey_ustr(&w, "var", 3, drv_vars[index].name, 0);
    jstr_akey_dbl(&w, "value", 5, value);
    jstr_akey_ustr(&w, "varname", 7, short_name, 0);
    jstr_akey_int(&w, "action", 6, action);
    jstr_akey_int(&w, "alarm", 5, alarm != 0 ? 1 : 0);
    if (vd->description != nullptr) jstr_akey_ustr(&w, "description", 11, vd->description, 0);
    if (vd->tags != nullptr) jstr_akey_ustr(&w, "tags", 4, vd->tags, 0);
    if (payload != nullptr && payload[0] != '\0') jstr_akey_raw(&w, "payload", 7, payload, 0);
    if (title != nullptr) jstr_akey_ustr(&w, "project", 7, project.c_str(), 0);
    if (!object.empty()) jstr_akey_ustr(&w, "object", 6, object.c_str(), 0);
    if (node->gateway != nullptr) jstr_akey_ustr(&w, "gateway", 7, node->gateway, 0);
    jstr_cls_obj(&w);
    // The answer comes in var_cb_set_var: the caller's request stays unanswered until then. The
    // link's state is not tested: a link that is down answers 2450 through the callback.
    ns_rpc_request(srv_core != nullptr ? srv_core->link : nullptr, "set", w.buf, int64_t(w.len),
                   var_cb_set_var, remember(req, user));
    jstr_free(&w);
}

void var_cb_set_var(ns_rpc_req *req, ns_rpc_resp *resp, void *user) {
    auto *c = static_cast<caller *>(user);
    if (c == nullptr) return;
    ns_rpc_req *in = find_caller(c);
    const int code =
        resp != nullptr && resp->error != nullptr ? int(json_int(resp->error, "code")) : 0;
    ns_rpc_parse_outgoing_request(req);
    json_token *p = req != nullptr ? req->params : nullptr;
    const int64_t alarm = json_int(p, "alarm");
    int32_t len = 0;
    const char *data = alarm != 0 ? rewrite(json_tok(p, "payload"), &len) : nullptr;
    entry e;
    e.text("project", json_str(p, "project"));
    e.text("object", json_str(p, "object"));
    e.text("gateway", json_str(p, "gateway"));
    e.text("var", json_str(p, "varname"));
    e.text("gvar", json_str(p, "var"));
    e.text("tags", json_str(p, "tags"));
    e.text("description", json_str(p, "description"));
    e.real("value", json_dbl(p, "value"));
    e.integer("error", code);
    e.text("data", data);
    // Who wrote, and from where, as it was when the write was made: by now the caller's link
    // may be down and its session unbound, or the request gone.
    e.text("ip", c->has_ip ? c->ip.c_str() : nullptr);
    e.text("executor", c->login.empty() ? nullptr : c->login.c_str());
    e.send(in, int(json_int(p, "action")));
    delete c;
    if (in != nullptr && resp != nullptr) ns_rpc_response_back(in, resp);
}
