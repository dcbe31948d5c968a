# Commands a newcomer types. The real build is CMake; see README.md.
BUILD      ?= build
# One clang build serves the sanitizer tests and the fuzz harnesses.
ASAN_BUILD ?= build-asan
PYTHON     := /usr/bin/python3
JOBS       ?= $(shell nproc)
# The compiler of the test build is CMake's default (g++) unless CXX is
# given, e.g. `make test CXX=clang++-19 BUILD=build-clang`. The sanitizer and
# fuzz build always uses clang.
CXX_FLAG   := $(if $(filter default,$(origin CXX)),,-DCMAKE_CXX_COMPILER=$(CXX))
CLANGXX    ?= clang++-19
# FROM_SCRATCH=ON (CI) builds for one from-scratch build: each target's
# sources compiled a few at a time as one translation unit, and one
# precompiled header shared by the test executables (cmake/quorrel.cmake).
# Off, a change recompiles only the files it touches.
FROM_SCRATCH ?= OFF
SCRATCH_FLAGS := -DQUORREL_UNITY_BUILD=$(FROM_SCRATCH) -DQUORREL_TEST_PCH=$(FROM_SCRATCH)
# `make fuzz`: seconds per harness, and how many harnesses run at once.
FUZZ_TIME  ?= 60
FUZZ_JOBS  ?= 3

.PHONY: all deps configure build test test-cpp test-python test-oracle configure-sanitize test-sanitize bench fuzz fuzz-build demo clean

all: build

deps:
	@tools/install-deps.sh

# Optimised without debug info: the test build is compiled from scratch on
# every CI run, and debug info costs a third of its compile time. The test
# executables' own files are compiled at -O1 (a third less compile time than
# -O2; the code under test stays at -O2).
configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQUORREL_TEST_OPTIMIZE=-O1 \
	  $(CXX_FLAG) -DPython3_EXECUTABLE=$(PYTHON) -DQUORREL_WERROR=ON $(SCRATCH_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	$(MAKE) --no-print-directory test-cpp test-python test-oracle

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python:
	@if [ -d tests/python ]; then \
	  PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/python; \
	else echo "no python tests yet"; fi

test-oracle:
	@if [ -f tests/oracle/Makefile.inc ]; then \
	  $(MAKE) --no-print-directory -f tests/oracle/Makefile.inc BUILD=$(BUILD) oracle; \
	else echo "no oracle tests yet"; fi

# The sanitizer build (clang, AddressSanitizer and UndefinedBehaviorSanitizer):
# every library is also instrumented for libFuzzer, so the same objects serve
# the C++ tests (`make test-sanitize`) and the fuzz harnesses (`make fuzz`).
# -O1 keeps the instrumented frames and the run time of the deep-input tests
# small; line tables keep line numbers in the reports. The test executables'
# own files stay at -O1 too: at -O0 (half their compile time) the library
# templates they instantiate, which the linker may pick for the libraries as
# well, double the time the instrumented tests take.
configure-sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DQUORREL_TEST_OPTIMIZE= \
	  -DCMAKE_CXX_COMPILER=$(CLANGXX) -DPython3_EXECUTABLE=$(PYTHON) \
	  -DQUORREL_SANITIZE=ON -DQUORREL_FUZZ=ON -DQUORREL_PYTHON=OFF -DQUORREL_WERROR=ON $(SCRATCH_FLAGS)

# The C++ tests once more, under the sanitizers.
test-sanitize: configure-sanitize
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	# Instrumented frames are several times larger than release ones, so the
	# tests that parse input right at the nesting limit get a larger stack here;
	# the release build runs them within the usual 8 MiB.
	ulimit -s 65536 && cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Benchmarks are not part of the test build; this builds and runs them all
# (bench/run.sh). The official engine, measured beside ours where it has a
# counterpart, is installed here as make test installs it: npm ci from the
# committed lock file in tests/oracle.
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target quorrel_bench
	@if command -v npm >/dev/null 2>&1 && (cd tests/oracle && npm ci --no-audit --no-fund >/dev/null 2>&1); then \
	  echo "official engine installed in tests/oracle/node_modules"; \
	else \
	  echo "npm ci failed in tests/oracle: the official engine is not measured"; \
	fi
	@bench/run.sh $(BUILD)

# The libFuzzer harnesses of fuzz/, in the sanitizer build, each run for
# FUZZ_TIME seconds, FUZZ_JOBS at once; see fuzz/README.md.
fuzz-build: configure-sanitize
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	fuzz/run.sh $(ASAN_BUILD) $(FUZZ_TIME) $(FUZZ_JOBS)

# Builds the module and runs the example in examples/.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target _quorrel_native
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
