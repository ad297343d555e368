// The main of every benchmark program that has none of its own.
#include "bench_run.h"

int main(int argc, char **argv) {
    return bench_run(argc, argv);
}
