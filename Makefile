# Set-up and everyday targets. Run as root on a fresh Debian 12 machine:
#   make test   installs what is missing, builds with sanitizers, runs every test
#   make bench  installs what is missing, builds optimised, runs the benchmarks

JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
BENCH_DIR := build/release

.PHONY: all deps test bench format clean

all: deps
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/debug -j $(JOBS)

deps:
	./scripts/install-deps

test: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@set -e; for b in $(BENCH_DIR)/*_bench; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

format:
	find backend tests bench -name '*.cpp' -o -name '*.h' | xargs -r clang-format -i

clean:
	rm -rf build
