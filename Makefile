# Set-up and everyday targets. Run as root on a fresh Debian 12 machine:
#   make run    installs what is missing, builds optimised, starts the server on the demo
#               installation in build/demo (made from demo/ on the first run, kept after)
#   make test   installs what is missing, builds with sanitizers, runs every test
#   make bench  installs what is missing, builds optimised, runs the benchmarks
#   make fuzz   installs what is missing and clang, builds the fuzz targets, runs each one
#               for FUZZ_TIME seconds
#   make format installs clang-format if it is missing and formats every source

JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
# The optimised tree of the benchmarks: make test compiles it (runs nothing) so that make bench is
# never the first to find a broken optimised build, and make bench then finds it built.
BENCH_DIR := build/release
FUZZ_DIR := build/fuzz
FUZZ_TIME ?= 60
RUN_DIR := build/run
DEMO_DIR := build/demo

.PHONY: all deps run test bench fuzz format clean

all: deps
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/debug -j $(JOBS)

deps:
	./scripts/install-deps

# The installation is laid out from demo/ on the first run only, so a later run keeps its data
# and settings; the executable is replaced by the fresh build each time. The settings file, where
# the passwords set from a browser go, is private (git keeps no such bits), also in a layout of an
# earlier run. The stand-ins of the core
# and db siblings (demo/plant.py, run from the source tree) listen first; the server follows.
# Ctrl-C reaches the server (the stand-ins, started in the background, do not take it): the
# shell waits for the server to stop in order, then ends the stand-ins. A SIGTERM or SIGHUP to
# the shell is passed on to the server the same way.
run: deps
	@if [ -d $(DEMO_DIR) ] && ! flock -n $(DEMO_DIR)/.run.lock true; then \
	  echo "make run: the demo in $(DEMO_DIR) is running already; stop it (Ctrl-C where it" \
	       "runs) before starting it again" >&2; exit 1; fi
	cmake -S . -B $(RUN_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF
	cmake --build $(RUN_DIR) -j $(JOBS) --target server_exe
	[ -d $(DEMO_DIR) ] || { rm -rf $(DEMO_DIR).new && mkdir -p build && cp -r demo $(DEMO_DIR).new && mv $(DEMO_DIR).new $(DEMO_DIR); }
	cp -f $(RUN_DIR)/server $(DEMO_DIR)/services/server/server
	chmod 600 $(DEMO_DIR)/services/server/config.cfg
	@port=$$(sed -n 's/^port_http *= *//p' $(DEMO_DIR)/services/server/config.cfg | head -n 1); \
	tls=$$(sed -n 's/^port_https *= *//p' $(DEMO_DIR)/services/server/config.cfg | head -n 1); \
	tls=$${tls:-443}; \
	echo "make run: open http://127.0.0.1:$${port:-80}/ in a browser; data in $(DEMO_DIR)/data,"; \
	if [ "$$tls" != 0 ]; then echo "make run: or https://127.0.0.1:$$tls/ (a self-signed certificate:" \
	  "the browser warns)"; fi; \
	echo "make run: settings in $(DEMO_DIR)/services/server/config.cfg; journal in"; \
	echo "make run: $(DEMO_DIR)/services/db/journal.jsonl; Ctrl-C stops the server and the plant"
	@cd $(DEMO_DIR)/services/server && exec 9>../../.run.lock && if ! flock -n 9; then \
	  echo "make run: the demo in $(DEMO_DIR) is running already" >&2; exit 1; fi && \
	rm -f ../core/core.us ../db/db.us && \
	{ /usr/bin/python3 $(CURDIR)/demo/plant.py --core ../core/core.us --db ../db/db.us \
	    --journal ../db/journal.jsonl & plant=$$!; } && \
	trap : INT && trap 'kill -TERM $$server 2>/dev/null' TERM HUP && \
	for i in $$(seq 100); do [ -S ../core/core.us ] && [ -S ../db/db.us ] && break; \
	  kill -0 $$plant 2>/dev/null || break; sleep 0.1; done; \
	if ! { [ -S ../core/core.us ] && [ -S ../db/db.us ]; }; then \
	  echo "make run: the plant did not start" >&2; kill -TERM $$plant 2>/dev/null; exit 1; fi; \
	./server & server=$$!; \
	wait $$server; status=$$?; \
	while kill -0 $$server 2>/dev/null; do wait $$server; status=$$?; done; \
	kill -TERM $$plant; wait $$plant; exit $$status

# The floor check runs before the build: an include across floors then fails with a line that
# names both floors, not with the compiler's "No such file or directory".
test: deps
	/usr/bin/python3 scripts/check-floors
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)

bench:
	./scripts/install-deps bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	[ -d $(BENCH_DIR)/node_modules/ws ] || npm install --prefix $(BENCH_DIR) --no-save --no-package-lock ws
	@missed=$(CURDIR)/$(BENCH_DIR)/missed_aims.txt; rm -f "$$missed"; \
	export BENCH_MISSED_FILE="$$missed"; \
	failed=; for b in $(BENCH_DIR)/*_bench; do [ -x "$$b" ] || continue; echo "== $$b"; \
	  "$$b" || { echo "== $$b failed (exit $$?)"; failed="$$failed $$(basename $$b)"; }; done; \
	if [ -s "$$missed" ]; then echo "make bench: aims missed: $$(paste -sd ';' "$$missed" | sed 's/;/; /g')"; \
	else echo "make bench: every aim met"; fi; \
	if [ -n "$$failed" ]; then echo "make bench: failed:$$failed"; exit 1; fi

# Each target <name>_fuzz keeps what it learns in build/fuzz/corpus/<name>, starts from the seeds
# in fuzz/corpus/<name> and uses fuzz/<name>.dict when they exist; crash inputs land in build/fuzz.
fuzz:
	./scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_DIR) -DFUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@set -e; for f in $(FUZZ_DIR)/*_fuzz; do \
	  [ -x "$$f" ] || continue; n=$$(basename "$$f" _fuzz); \
	  mkdir -p $(FUZZ_DIR)/corpus/$$n; \
	  dict=; [ -f fuzz/$$n.dict ] && dict=-dict=fuzz/$$n.dict; \
	  seeds=; [ -d fuzz/corpus/$$n ] && seeds=fuzz/corpus/$$n; \
	  echo "== $$f"; \
	  "$$f" -max_total_time=$(FUZZ_TIME) -artifact_prefix=$(FUZZ_DIR)/ $$dict \
	    $(FUZZ_DIR)/corpus/$$n $$seeds; \
	done

format:
	./scripts/install-deps format
	find backend tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs -r clang-format -i

clean:
	rm -rf build
