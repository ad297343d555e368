// Shared by the tests that watch the flood guard: the record it keeps for an address.
#pragma once

#include <string>

#include "ns_ddos.h"

namespace nstest {

// The guard's record of ip, or null while it has none (or is off); valid until its next pass.
inline ns_ddos_ip *ddos_record(const std::string &ip) {
    uint32_t n = 0;
    ns_ddos_ip **list = ns_ddos_get_list(&n);
    for (uint32_t i = 0; i < n; i++)
        if (ip == list[i]->ip) return list[i];
    return nullptr;
}

}  // namespace nstest
