// Serial ports and ICMP echo endpoints. Not part of this build yet: no function makes such
// records, so the loop's calls below find nothing to do.
#include <cstdlib>

#include "ns.h"
#include "ns_internal.h"

namespace ns_detail {

void icmp_read(ns_connection *) {}

void icmp_create_socket(ns_connection *) {}

void icmp_free_address(ns_connection *c) {
    free(c->address);
}

void serial_open(ns_connection *) {}

void serial_delete_socket(ns_connection *, uint16_t) {}

void serial_free_address(ns_connection *c) {
    free(c->address);
}

}  // namespace ns_detail
