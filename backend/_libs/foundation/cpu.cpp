#include "cpu.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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

int cpu_thread_start(pthread_t *thread, void *(*fn)(void *), void *arg) {
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
    sched_param sp{};
    sp.sched_priority = 0;
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) CPU_SET(cpu, &all);
    int rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (rc == 0) rc = pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    if (rc == 0) rc = pthread_attr_setschedparam(&attr, &sp);
    if (rc == 0) rc = pthread_attr_setaffinity_np(&attr, sizeof all, &all);
    // A new thread takes its starter's signal mask: blocked around the start, every signal is
    // blocked in the new thread from its first instruction on.
    sigset_t every, old;
    sigfillset(&every);
    if (rc == 0) rc = pthread_sigmask(SIG_SETMASK, &every, &old);
    if (rc == 0) {
        rc = pthread_create(thread, &attr, fn, arg);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    pthread_attr_destroy(&attr);
    return rc;
}
