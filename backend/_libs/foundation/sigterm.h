// sigterm: the stop-signal flag that every service loop tests after each turn.
// Owns the handler of SIGINT, SIGQUIT and SIGTERM; SIGPIPE is left to the network layer.
#pragma once

// The first call installs one handler for the three signals (it stays installed, and system
// calls that a signal interrupts restart) and returns 0. From then on every call returns 1 once
// one of the signals has arrived, else 0. The handler does nothing but clear a flag.
int sigterm();
