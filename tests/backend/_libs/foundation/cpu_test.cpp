#include "cpu.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

namespace {

cpu_set_t affinity(pthread_t thread) {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(0, pthread_getaffinity_np(thread, sizeof set, &set));
    return set;
}

cpu_set_t only(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return set;
}

// A core this process may run on, or -1.
int allowed_core() {
    const cpu_set_t mine = affinity(pthread_self());
    for (int core = 0; core < cpu_count(); ++core)
        if (CPU_ISSET(core, &mine)) return core;
    return -1;
}

TEST(Cpu, CountIsTheOnlineProcessors) {
    EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), cpu_count());
}

TEST(Cpu, RefusedOrIgnoredCoresLeaveTheThreadAsItWas) {
    struct Case {
        int core;
        int want;
    };
    const Case cases[] = {{-1, 0}, {-1000, 0}, {cpu_count(), EINVAL}, {1024, EINVAL}};
    const cpu_set_t before = affinity(pthread_self());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.core);
        EXPECT_EQ(c.want, cpu_set(0, c.core));
        const cpu_set_t after = affinity(pthread_self());
        EXPECT_TRUE(CPU_EQUAL(&before, &after));
    }
}

TEST(Cpu, PinsTheGivenThreadOrTheCallingOne) {
    const int core = allowed_core();
    ASSERT_GE(core, 0);
    const cpu_set_t want = only(core);
    const cpu_set_t main_before = affinity(pthread_self());

    // Another thread, named by its handle.
    std::promise<void> release;
    std::thread waiting([f = release.get_future()]() mutable { f.wait(); });
    EXPECT_EQ(0, cpu_set(waiting.native_handle(), core));
    cpu_set_t got = affinity(waiting.native_handle());
    EXPECT_TRUE(CPU_EQUAL(&want, &got));
    release.set_value();
    waiting.join();

    // Thread 0: the caller itself, and only it.
    std::thread self([&] {
        EXPECT_EQ(0, cpu_set(0, core));
        const cpu_set_t mine = affinity(pthread_self());
        EXPECT_TRUE(CPU_EQUAL(&want, &mine));
    });
    self.join();
    const cpu_set_t main_after = affinity(pthread_self());
    EXPECT_TRUE(CPU_EQUAL(&main_before, &main_after));
}

}  // namespace
