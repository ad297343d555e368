// proc_: what a child forked by the process keeps of it. A child must hold none of its
// parent's descriptors beyond those it was made for (a lock on the data directory, a listening
// socket or a log file held by a stray child outlives the parent and refuses its next start), and
// must end when the parent does rather than run on unseen.
// Owns nothing; the forking and waiting stay with the caller.
#pragma once

// Called in a child right after fork, before anything else, with parent the forking process's
// getpid() taken before the fork: only async-signal-safe calls, so it is sound after a fork of a
// process with threads. Asks for SIGKILL once the thread that forked the child ends (the main
// thread, for a loop's fork), and ends the child at once when the parent is gone already. Puts
// the null device on descriptors 0, 1 and 2, moves keep (a descriptor of the child's, or -1 for
// none) to descriptor 3, open across an exec, and closes every other descriptor from there on.
// Returns the descriptor keep now has (3), or -1 without one; the child ends with status 127
// when the null device cannot be opened or keep cannot be moved.
int proc_child_keep(int parent, int keep);
