// cpu: the number of online processors and the pinning of a thread to one of them.
#pragma once

#include <pthread.h>

// The number of online processors, at least 1.
int cpu_count();
// Pins thread (0 for the calling thread) to the one CPU core, counted from 0. A negative core
// leaves the thread as it is and returns 0; a core not below the number of online processors
// returns EINVAL (22); otherwise returns the result of pthread_setaffinity_np (0 or an errno
// value). The affinity set covers 1024 CPUs: from core 1024 on the system refuses the empty set.
int cpu_set(pthread_t thread, int core);
