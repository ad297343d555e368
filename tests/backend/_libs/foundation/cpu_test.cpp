#include "cpu.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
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

// A helper thread takes nothing of its starter's scheduling and catches none of its signals:
// started from a thread pinned to one core (a real-time class too where the process may take
// one), it runs in the ordinary class on every processor of the process, with every signal
// blocked, and the starter's own mask is as it was.
TEST(Cpu, HelperThreadTakesNeitherTheStartersSchedulingNorItsSignals) {
    const cpu_set_t given = affinity(pthread_self());
    if (CPU_COUNT(&given) < 2) GTEST_SKIP() << "one processor only";
    struct Seen {
        int policy = -1;
        cpu_set_t cpus;
        bool term_blocked = false;
        bool usr1_blocked = false;
    } seen;
    sigset_t before;
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &before));
    std::thread starter([&] {
        sched_param rt{};
        rt.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);  // where allowed
        const cpu_set_t one = only(allowed_core());
        ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof one, &one));
        pthread_t t;
        ASSERT_EQ(0, cpu_thread_start(
                         &t,
                         [](void *arg) -> void * {
                             auto *s = static_cast<Seen *>(arg);
                             sched_param p{};
                             pthread_getschedparam(pthread_self(), &s->policy, &p);
                             s->cpus = affinity(pthread_self());
                             sigset_t mask;
                             pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                             s->term_blocked = sigismember(&mask, SIGTERM) == 1;
                             s->usr1_blocked = sigismember(&mask, SIGUSR1) == 1;
                             return nullptr;
                         },
                         &seen));
        pthread_join(t, nullptr);
    });
    starter.join();
    EXPECT_EQ(SCHED_OTHER, seen.policy);
    EXPECT_TRUE(CPU_EQUAL(&given, &seen.cpus)) << CPU_COUNT(&seen.cpus);
    EXPECT_TRUE(seen.term_blocked);
    EXPECT_TRUE(seen.usr1_blocked);
    sigset_t after;
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &after));
    EXPECT_EQ(sigismember(&before, SIGTERM), sigismember(&after, SIGTERM));
}
