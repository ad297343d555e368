// Header-only, shared by the fuzz targets that drive the network loop: its clock stands still, so
// that a periodic pass runs only where the target's script asks for one.
#pragma once

#include <cstdint>

#include "ns.h"

namespace fuzz {

// Stops the loop's clock where it stands; a turn with nothing to do then waits one millisecond.
inline void freeze_clock() {
    static int64_t frozen = 0;
    frozen = ns_clock_source();
    ns_clock_source = [] { return frozen; };
    ns_param_poll_interval = 1;
}

// Moves the stopped clock on by one poll interval, so that the next turn runs the periodic pass.
inline void next_pass_time() {
    ns_clock_offset += ns_param_poll_interval;
}

}  // namespace fuzz
