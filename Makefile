# Quintarvello: build, run the host simulation, test.
JOBS ?= $(shell nproc)
BUILD ?= build
GEN := -G Ninja
# Lets the compiler cache (when installed) share objects between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build run test test-unit test-asan test-tsan bench fuzz soak clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Starts the application in host simulation; the unit's files live under ./run (QUINTARVELLO_DATA).
run: build
	@bash scripts/run-host.sh $(BUILD)

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-asan: deps
	cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address -DQV_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 900

# Concurrency tests (suites named *Concurrent* or *Threads*) under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) --target $$(bash scripts/tsan-targets.sh)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 900 -R 'Concurrent|Threads'

test: test-unit test-asan test-tsan

# libFuzzer targets (tests/fuzz/fuzz_*.cpp) built with clang, AddressSanitizer and UBSan, each run for
# FUZZ_SECONDS from its seed corpus (tests/fuzz/corpus/<name>); new inputs go to build-fuzz/corpus/<name>.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQV_SANITIZE=address -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target qv_fuzzers
	@set -e; for f in build-fuzz/tests/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; name=$$(basename $$f); name=$${name#fuzz_}; \
	  mkdir -p build-fuzz/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    $$f -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 -print_final_stats=1 \
	    build-fuzz/corpus/$$name tests/fuzz/corpus/$$name; \
	done

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2; done

# The unit as `make run` starts it, for SOAK_SECONDS on the silent codec with the costliest PRO chain and protocol
# traffic on a loopback address of its own; reports cycle times, overruns and CPU per thread (scripts/soak.sh).
SOAK_SECONDS ?= 600
soak: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quintarvello
	SOAK_SECONDS=$(SOAK_SECONDS) bash scripts/soak.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-fuzz
