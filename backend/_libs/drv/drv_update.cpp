// Holders of variables and the batched report of first and lost holders; the seams to the update
// subscriptions; the upload and unload texts.
#include <cstring>
#include <vector>

#include "drv_internal.h"
#include "jstr.h"

void (*drv_on_subscribe)(const int32_t *, int32_t) = nullptr;
void (*drv_on_unsubscribe)(const int32_t *, int32_t) = nullptr;

namespace {

// Pending reports: variables marked DRV_VAR_SUBSCRIBED and DRV_VAR_UNSUBSCRIBED.
uint32_t subscribed = 0;
uint32_t unsubscribed = 0;

}  // namespace

void drv_subscribe_var(int32_t index) {
    if (index < 0 || index >= drv_vars_count) return;
    drv_var *v = &drv_vars[index];
    // The count has 16 bits: a holder beyond the last it can hold is not counted, rather than
    // wrapping to 0 and losing every holder at once.
    if (v->subscribers == UINT16_MAX) return;
    if (++v->subscribers != 1) return;
    if (v->flags & DRV_VAR_UNSUBSCRIBED) {
        v->flags &= static_cast<uint16_t>(~DRV_VAR_UNSUBSCRIBED);
        unsubscribed--;
    } else {
        v->flags |= DRV_VAR_SUBSCRIBED;
        subscribed++;
    }
}

void drv_unsubscribe_var(int32_t index) {
    if (index < 0 || index >= drv_vars_count) return;
    drv_var *v = &drv_vars[index];
    // A variable nobody holds has nothing to give back; the count must not wrap.
    if (v->subscribers == 0 || --v->subscribers != 0) return;
    if (v->flags & DRV_VAR_SUBSCRIBED) {
        v->flags &= static_cast<uint16_t>(~DRV_VAR_SUBSCRIBED);
        subscribed--;
    } else {
        v->flags |= DRV_VAR_UNSUBSCRIBED;
        unsubscribed++;
    }
}

namespace drv_internal {

void check_subscribes() {
    if (subscribed == 0 && unsubscribed == 0) return;
    std::vector<int32_t> gone, gained;
    for (int32_t i = 0; i < drv_vars_count; i++) {
        drv_var *v = &drv_vars[i];
        if (v->flags & DRV_VAR_UNSUBSCRIBED) gone.push_back(i);
        if (v->flags & DRV_VAR_SUBSCRIBED) gained.push_back(i);
        v->flags &= static_cast<uint16_t>(~(DRV_VAR_SUBSCRIBED | DRV_VAR_UNSUBSCRIBED));
    }
    if (!gone.empty()) {
        log("on unsubscribed (%u vars)", static_cast<unsigned>(gone.size()));
        if (drv_on_unsubscribe) drv_on_unsubscribe(gone.data(), static_cast<int32_t>(gone.size()));
    }
    if (!gained.empty()) {
        log("on subscribed (%u vars)", static_cast<unsigned>(gained.size()));
        if (drv_on_subscribe) drv_on_subscribe(gained.data(), static_cast<int32_t>(gained.size()));
    }
    subscribed = 0;
    unsubscribed = 0;
}

bool event_data(char out[kEventDataSize], const char *signature, uint32_t nodes, uint32_t vars) {
    jstr w{};
    jstr_opn_obj(&w);
    jstr_akey(&w, "signature", 0);
    jstr_ustr(&w, signature ? signature : "", 0);
    jstr_akey_uint(&w, "nodes", 0, nodes);
    jstr_akey_uint(&w, "vars", 0, vars);
    jstr_cls_obj(&w);
    const bool fits = w.len < kEventDataSize;
    memcpy(out, fits ? w.buf : "", fits ? w.len + 1 : 1);
    jstr_free(&w);
    return fits;
}

}  // namespace drv_internal
