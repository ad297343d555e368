#include "cpu.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

int cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int cpu_set(pthread_t thread, int core) {
    if (core < 0) return 0;
    // The raw count on purpose: when the system cannot tell, no core is accepted.
    if (core >= sysconf(_SC_NPROCESSORS_ONLN)) return EINVAL;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return pthread_setaffinity_np(thread ? thread : pthread_self(), sizeof set, &set);
}
