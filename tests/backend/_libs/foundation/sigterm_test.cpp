#include "sigterm.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

// The flag lives once per process, so each signal is tried in a child of its own; this process
// never calls sigterm itself, so every child starts with the handler not yet installed.
void stop_signal_child(int sig) {
    if (sigterm() != 0) std::exit(1);
    if (sigterm() != 0) std::exit(2);
    raise(sig);
    if (sigterm() != 1) std::exit(3);
    // The handler stays installed: the same signal again must not end the process.
    raise(sig);
    if (sigterm() != 1) std::exit(4);
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    if (!(sa.sa_flags & SA_RESTART)) std::exit(5);
    std::exit(0);
}

TEST(SigtermDeathTest, EachStopSignalSetsTheFlagForGood) {
    const int signals[] = {SIGINT, SIGQUIT, SIGTERM};
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        EXPECT_EXIT(stop_signal_child(sig), testing::ExitedWithCode(0), "");
    }
}

}  // namespace
