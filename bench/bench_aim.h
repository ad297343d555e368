// Shared by the benchmarks: a figure printed beside its aim. make bench names a file in the
// environment (BENCH_MISSED_FILE) for the whole run; a row that misses its aim adds a line there,
// and make bench ends with one line that names every such row, so that a missed aim is not lost
// among the figures.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>

// Prints "<row>: <value> <unit> (aim: at most <aim> <unit>)" (at_most false: "at least"), with
// " MISSED" after it when the value is on the wrong side of the aim, and then adds
// "<program>: <row>" to the run's file of missed aims. Whether the aim was met.
inline bool bench_aim(const char *row, double value, const char *unit, double aim,
                      bool at_most = true) {
    const bool met = at_most ? value <= aim : value >= aim;
    std::printf("%s: %.2f %s (aim: %s %.2f %s)%s\n", row, value, unit,
                at_most ? "at most" : "at least", aim, unit, met ? "" : " MISSED");
    std::fflush(stdout);
    const char *path = std::getenv("BENCH_MISSED_FILE");
    if (!met && path != nullptr && path[0] != '\0') {
        if (FILE *f = std::fopen(path, "a")) {
            std::fprintf(f, "%s: %s\n", program_invocation_short_name, row);
            std::fclose(f);
        }
    }
    return met;
}
