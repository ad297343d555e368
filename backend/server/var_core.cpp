// The core link: the server's side of the core service's protocol.
#include "var.h"

void var_cb_drv_subscribe(const int32_t *, int32_t) {}

void var_cb_drv_unsubscribe(const int32_t *, int32_t) {}
