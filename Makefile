# The two entry points of a fresh machine: `make demo` and `make test`.
JOBS ?= $(shell nproc)
# Lets the compiler cache serve a fresh clone in another folder from earlier builds.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# The tests of each layer share a precompiled header, which the cache serves only with these.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
GEN := -G Ninja
RELEASE_DIR := build/release
TEST_DIR := build/asan
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 25

# After a test run, the line of each test suite that was missing, once, from the tests that skipped.
MISSING_TESTDATA = grep -h '^testdata missing: ' Testing/Temporary/LastTest.log 2>/dev/null | sort -u

.PHONY: setup demo test tsan bench fuzz release format clean

setup:
	@bash scripts/setup.sh

$(RELEASE_DIR)/build.ninja: | setup
	cmake -S . -B $(RELEASE_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DTESSALOOM_TESTS=OFF

release: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

demo: release
	bash examples/demo.sh $(RELEASE_DIR)/app/tessaloom $(RELEASE_DIR)/driver/bridlewick

test: release
	bash scripts/check_includes.sh
	bash scripts/check_hardening.sh $(RELEASE_DIR)
	cmake -S . -B $(TEST_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTESSALOOM_SANITIZE=ON -DTESSALOOM_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && { ctest -j $(JOBS) --output-on-failure --timeout 300; status=$$?; $(MISSING_TESTDATA); exit $$status; }

# The whole suite again under ThreadSanitizer, in a folder of its own (it cannot share a program
# with AddressSanitizer); a race report fails its test. The suppressions file says what it passes
# over and why; the programs the tests start inherit it.
tsan: setup
	cmake -S . -B $(TSAN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTESSALOOM_TSAN=ON -DTESSALOOM_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && { TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan_suppressions.txt $$TSAN_OPTIONS" ctest -j $(JOBS) --output-on-failure --timeout 300; status=$$?; $(MISSING_TESTDATA); exit $$status; }

bench: setup
	cmake -S . -B $(BENCH_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DTESSALOOM_TESTS=OFF -DTESSALOOM_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	for b in $(BENCH_DIR)/bench/*_bench; do $$b; done

# Builds every fuzz target below fuzz/ and runs each for FUZZ_SECONDS; corpora grow in $(FUZZ_DIR)/corpus.
fuzz: setup
	cmake -S . -B $(FUZZ_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DTESSALOOM_SANITIZE=ON -DTESSALOOM_TESTS=OFF -DTESSALOOM_FUZZ=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

format:
	find base bus driver judge app bench -name '*.cpp' -o -name '*.hpp' 2>/dev/null | xargs clang-format -i

clean:
	rm -rf build
