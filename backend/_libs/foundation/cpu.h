// cpu: the number of online processors, the pinning of a thread to one of them, and the start of
// a helper thread that takes none of its starter's scheduling.
#pragma once

#include <pthread.h>

// The number of online processors, at least 1.
int cpu_count();
// Pins thread (0 for the calling thread) to the one CPU core, counted from 0. A negative core
// leaves the thread as it is and returns 0; a core not below the number of online processors
// returns EINVAL (22); otherwise returns the result of pthread_setaffinity_np (0 or an errno
// value). The affinity set covers 1024 CPUs: from core 1024 on the system refuses the empty set.
int cpu_set(pthread_t thread, int core);
// Starts fn(arg) on a new thread of the ordinary class (SCHED_OTHER) at priority 0, allowed on
// every processor, with every signal blocked, whatever the calling thread's class, pinning and
// signal mask: a helper of a loop given a real-time class or one core ("high_priority",
// "cpu_core") must not take them, since at real-time priority on the loop's own core it would
// starve the loop, and the loop, not the helper, must see the stop signals. The kernel keeps
// the thread within the process's cpuset. 0, or the errno of the failure (no thread then).
int cpu_thread_start(pthread_t *thread, void *(*fn)(void *), void *arg);
