#include "sigterm.h"

#include <csignal>

namespace {

volatile sig_atomic_t inited = 0;
volatile sig_atomic_t running = 0;

extern "C" void on_stop_signal(int) {
    running = 0;
}

}  // namespace

int sigterm() {
    if (!inited) {
        // Raised before the handlers go in, so that a signal arriving in between is not lost.
        running = 1;
        struct sigaction sa = {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        const int signals[] = {SIGINT, SIGQUIT, SIGTERM};
        for (int sig : signals) sigaction(sig, &sa, nullptr);
        inited = 1;
        return 0;
    }
    return running ? 0 : 1;
}
