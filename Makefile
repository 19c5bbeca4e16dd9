# Two entry points on a fresh Debian 12 machine:
#   make demo   - build and run the demonstration against the simulated data server
#   make test   - install missing packages, build, run every test
JOBS  ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_FLAGS ?=
PYTHON ?= /usr/bin/python3
# How long make fuzz runs each entry point, in seconds.
FUZZ_SECONDS ?= 60
# How many random programs make fuzz-programs checks; PROGRAM_SECONDS, when
# set, runs for that long instead.
PROGRAMS ?= 10000
PROGRAM_SECONDS ?=

.PHONY: all deps configure build test pytest demo test-asan test-tsan fuzz fuzz-programs bench clean

all: build

deps:
	@./scripts/install-deps

# Configure every time: cheap when nothing changed, and it picks up new folders.
configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The pytest files beside the Python face's code are CTest tests too (label python).
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_FLAGS)

pytest: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 -L python

# The demonstration needs the libraries, the Python package, the simulated server and
# the examples only; make test builds the rest.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target demo_programs
	$(BUILD)/examples/vorlix-demo
	VORLIX_SIMSERVER=$(BUILD)/tools/simserver/vorlix-simserver PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

test-asan:
	UBSAN_OPTIONS=print_stacktrace=1 $(MAKE) test BUILD=build-asan \
	  CMAKE_FLAGS="-DVORLIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVORLIX_BENCHMARKS=OFF"

# ThreadSanitizer sees the synchronisation of instrumented code only. Two kinds of
# tests run code that is not, and it reports races there that do not exist: the
# pytest files (label python; the interpreter is not instrumented) and the tests
# that run Cap'n Proto's event loop or RPC (label capnp; Debian's Cap'n Proto
# runtime is not instrumented and its mutex waits on futexes directly). They run in
# make test and make test-asan.
test-tsan:
	$(MAKE) test BUILD=build-tsan CTEST_FLAGS="-LE 'python|capnp'" \
	  CMAKE_FLAGS="-DVORLIX_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DVORLIX_BENCHMARKS=OFF"

# Builds everything with clang, libFuzzer instrumentation, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs every fuzz entry point for FUZZ_SECONDS
# seconds from its seed corpus (testdata/<name>_corpus beside it); a finding fails
# and leaves a reproducer in build-fuzz/fuzz/<name>/findings. The coverage and
# speed of each after 60 s and at the end are printed last.
fuzz:
	@./scripts/install-deps fuzz
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DPython3_EXECUTABLE=$(PYTHON) -DVORLIX_FUZZ=ON -DBUILD_TESTING=OFF -DVORLIX_BENCHMARKS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	rm -f build-fuzz/fuzz/*/figures
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir build-fuzz --output-on-failure -j $(JOBS) -L fuzz \
	  --timeout $$(( $(FUZZ_SECONDS) + 600 )); status=$$?; cat build-fuzz/fuzz/*/figures 2>/dev/null; exit $$status

# Compiles random programs over the sequencer language's run-time integer subset
# for device types 1, 2 and 16, runs each on the model of the sequencer core and
# compares what it stores with the reference interpreter; every mismatch is
# printed in full (program, writes, listing) and fails the run.
fuzz-programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target vorlix-random-programs
	$(BUILD)/tools/ostc/vorlix-random-programs $(if $(PROGRAM_SECONDS),--seconds $(PROGRAM_SECONDS),--programs $(PROGRAMS))

# Runs every benchmark program, then a 30 s soak; fails naming each that crashed
# or failed (the soak fails when resident memory grew).
bench: build
	@./scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
