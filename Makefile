# Quintarvello: build, run the host simulation, test.
JOBS ?= $(shell nproc)
BUILD ?= build
GEN := -G Ninja
# CI (CI=true) builds with warnings as errors.
WERROR := $(if $(filter true,$(CI)),-DQV_WERROR=ON,)
# Lets the compiler cache (when installed) share objects between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build run test test-unit test-asan test-tsan bench fuzz soak slot-search storage-search clean check-layers format check-format

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Starts the application in host simulation; the unit's files live under ./run (QUINTARVELLO_DATA). Builds only
# the program (which is also the launcher's image) and what it needs, not the tests.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quintarvello
	@bash scripts/run-host.sh $(BUILD)

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-asan: deps
	cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address -DQV_BUILD_BENCH=OFF $(WERROR)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 900

# Concurrency tests (suites named *Concurrent* or *Threads*) under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF $(WERROR)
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

# The TCP slot rules' long search (tests/remote/slot_policy_test.cpp): SLOT_SETS adversary sets of hostile hosts and
# SLOT_STEPS passes of generated mixes, from SLOT_SEED (a new one each run unless given); a failing set prints itself
# as a row to paste into the test's regression mixes.
SLOT_SETS ?= 20000
SLOT_STEPS ?= 5000000
SLOT_SEED ?= $(shell date +%s)
slot-search: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target test_remote
	@echo "== seed $(SLOT_SEED)"
	QV_SLOT_ADVERSARY_SETS=$(SLOT_SETS) QV_SLOT_STEPS=$(SLOT_STEPS) QV_SLOT_SEED=$(SLOT_SEED) \
	  $(BUILD)/tests/remote/test_remote --gtest_filter='SlotPolicyTest.*'

# The storage fault search's long run (tests/zuro/storage_search_test.cpp): STORAGE_SETS sets of failing files and
# client changes from STORAGE_SEED (a new one each run unless given); a failing set prints itself as a row to paste
# into the test's regression sets.
STORAGE_SETS ?= 5000
STORAGE_SEED ?= $(shell date +%s)
storage-search: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target test_zuro
	@echo "== seed $(STORAGE_SEED)"
	QV_STORAGE_SETS=$(STORAGE_SETS) QV_STORAGE_SEED=$(STORAGE_SEED) \
	  $(BUILD)/tests/zuro/test_zuro --gtest_filter='StorageSearchTest.*'

# The folders' allowed directions (docs/architecture.md), from their includes and CMake links.
check-layers:
	@python3 scripts/check-layers.py

# The root .clang-format: `format` rewrites our sources in place, `check-format` only reports.
format:
	@bash scripts/check-format.sh --fix

check-format:
	@bash scripts/check-format.sh

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2; done

# The unit as `make run` starts it, for SOAK_SECONDS on the silent codec with the costliest PRO chain and protocol
# traffic on a loopback address of its own; reports cycle times, overruns and CPU per thread (scripts/soak.sh).
SOAK_SECONDS ?= 600
soak: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quintarvello qv-stall-probe
	SOAK_SECONDS=$(SOAK_SECONDS) bash scripts/soak.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-fuzz $(TARGET_BUILD) $(TARGET_TEST_BUILD)

# ---- The unit (aarch64, Cortex-A72): cross build, emulated tests, signed image ----
TARGET_BUILD ?= build-target
TARGET_TEST_BUILD ?= build-target-test
TOOLCHAIN := $(CURDIR)/cmake/toolchains/aarch64-linux-gnu.cmake
# ON turns every warning of the cross builds into an error (CI).
TARGET_WERROR ?= OFF
# Test programs run under qemu-aarch64 by test-target-ci (CI) and test-target: the numerical code (neural
# runtime, DSP kits, engine, effects) and the porting layer, built for the unit's CPU on the host platform (the
# tests need the host's stand-ins for the unit's devices).
TARGET_TESTS_CI := platform_nam dsplib espdsp audio porting
TARGET_TESTS := $(TARGET_TESTS_CI) effects
# Left out of CI's emulated run: the odd-block splits of every model (blocks of one frame take minutes each under
# emulation; the same references are checked in 16-frame blocks, and the splits on the host).
TARGET_CI_EXCLUDE := AnyBlockSplitGivesTheSameOutput
TARGET_CMAKE := -DCMAKE_TOOLCHAIN_FILE=$(TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=OFF \
  -DQV_HOST_TOOLS_DIR=$(CURDIR)/$(BUILD) -DCMAKE_COMPILE_WARNING_AS_ERROR=$(TARGET_WERROR)

.PHONY: deps-target host-tools target test-target test-target-ci image image-test

deps-target: deps
	@bash scripts/install-target-deps.sh

# The build-time generators, built for this machine.
host-tools: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target qv_fontgen qv-imagesign

# The whole program for the unit, with its real devices: $(TARGET_BUILD)/app/quintarvello.
target: deps-target host-tools
	cmake -S . -B $(TARGET_BUILD) $(GEN) $(TARGET_CMAKE) -DQV_PLATFORM=target -DQV_BUILD_TESTS=OFF
	cmake --build $(TARGET_BUILD) -j $(JOBS)

$(TARGET_TEST_BUILD)/build.ninja: | deps-target host-tools
	cmake -S . -B $(TARGET_TEST_BUILD) $(GEN) $(TARGET_CMAKE) -DQV_PLATFORM=host -DQV_TEST_FOLDERS="$(TARGET_TESTS)"

# The unit tests of the numerical code and the porting layer on the unit's CPU, under qemu-aarch64.
test-target-ci: deps-target host-tools $(TARGET_TEST_BUILD)/build.ninja
	cmake --build $(TARGET_TEST_BUILD) -j $(JOBS) --target $(addprefix test_,$(TARGET_TESTS_CI))
	ctest --test-dir $(TARGET_TEST_BUILD) --output-on-failure -j $(JOBS) --timeout 900 \
	  -L '^($(subst $(eval ) ,|,$(TARGET_TESTS_CI)))$$' -E '$(TARGET_CI_EXCLUDE)'

# The same with what CI leaves out: the effects suite and the odd-block splits, too slow under emulation for
# every CI run.
test-target: deps-target host-tools $(TARGET_TEST_BUILD)/build.ninja
	cmake --build $(TARGET_TEST_BUILD) -j $(JOBS) --target $(addprefix test_,$(TARGET_TESTS))
	ctest --test-dir $(TARGET_TEST_BUILD) --output-on-failure -j $(JOBS) --timeout 1800

# The application image for the unit: the program without its debugging sections, signed with the maker's
# update key (qv-imagesign keygen makes one): make image KEY=maker.key -> $(TARGET_BUILD)/quintarvello.img
KEY ?=
PUB ?=
# Checked before anything is built.
ifneq ($(filter image image-test,$(MAKECMDGOALS)),)
ifeq ($(KEY),)
$(error make image needs KEY=<secret key file>; make a pair with: $(BUILD)/tools/imagesign/qv-imagesign keygen maker.key update_key.pub)
endif
endif
ifneq ($(filter image-test,$(MAKECMDGOALS)),)
ifeq ($(PUB),)
$(error make image-test needs KEY=<secret key file> PUB=<its public key file>)
endif
endif
image: target
	aarch64-linux-gnu-strip -o $(TARGET_BUILD)/quintarvello.stripped $(TARGET_BUILD)/app/quintarvello
	$(BUILD)/tools/imagesign/qv-imagesign sign $(KEY) $(TARGET_BUILD)/quintarvello.stripped $(TARGET_BUILD)/quintarvello.img
	@echo "Signed image: $(TARGET_BUILD)/quintarvello.img"

# Uploads the signed image over the remote protocol to a host unit in recovery mode and checks what it installs:
# make image-test KEY=maker.key PUB=update_key.pub
image-test: image
	cmake --build $(BUILD) -j $(JOBS) --target test_update
	QV_UPLOAD_IMAGE=$(CURDIR)/$(TARGET_BUILD)/quintarvello.img QV_UPLOAD_PUBLIC_KEY=$(abspath $(PUB)) \
	  $(BUILD)/tests/app/Update/test_update --gtest_filter='ImageUpload*'
