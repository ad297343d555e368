// TLS on top of the TCP records. Not part of this build yet: a record with NS_F_SSL fails its
// completion step with NS_ERROR_SSL_INIT, which the next periodic pass reports and acts on.
#include "ns.h"
#include "ns_internal.h"

namespace ns_detail {

void tls_init() {}

void tls_free() {}

void tls_connect(ns_connection *c) {
    ns_log(c, "SSL error: %s", "TLS support is not built in");
    ns_error(c, NS_ERROR_SSL_INIT);
}

int tls_read(ns_connection *c, uint8_t *, uint32_t) {
    ns_error(c, NS_ERROR_SSL_READ);
    return -1;
}

int tls_write(ns_connection *, const void *, uint32_t, uint16_t *) {
    return 0;
}

void tls_drop(ns_connection *c) {
    c->tls = nullptr;
}

void tls_watch(int64_t) {}

}  // namespace ns_detail
