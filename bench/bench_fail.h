// Shared by the benchmarks: the end of one that cannot go on. make bench runs every benchmark
// and lists the ones that failed, so a failure says why and exits non-zero instead of aborting.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Prints "<program>: <what>" and errno's text when it is set, then ends the process with status
// 1 at once, from any thread, without running the destructors of a half-made run.
[[noreturn]] inline void bench_fail(const char *what) {
    const int err = errno;
    fflush(stdout);
    fprintf(stderr, "%s: %s%s%s\n", program_invocation_short_name, what, err != 0 ? ": " : "",
            err != 0 ? strerror(err) : "");
    _exit(1);
}
