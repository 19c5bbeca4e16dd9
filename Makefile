# Two entry points on a fresh Debian 12 machine:
#   make demo   - build and run the demonstration against the simulated data server
#   make test   - install missing packages, build, run every test
JOBS  ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
PYTHON ?= /usr/bin/python3

.PHONY: all deps configure build test pytest demo test-asan test-tsan fuzz bench clean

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
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

pytest: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 -L python

demo: build
	$(BUILD)/examples/vorlix-demo
	VORLIX_SIMSERVER=$(BUILD)/tools/simserver/vorlix-simserver PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DVORLIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVORLIX_BENCHMARKS=OFF"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DVORLIX_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DVORLIX_BENCHMARKS=OFF"

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVORLIX_FUZZ=ON -DBUILD_TESTING=OFF -DVORLIX_BENCHMARKS=OFF
	cmake --build build-fuzz -j $(JOBS)

bench: build
	@for b in $(BUILD)/src/*/*_benchmarks $(BUILD)/src/*/*/*_benchmarks; do [ -x $$b ] && $$b; done; true
	@[ -x $(BUILD)/tools/soak/vorlix-poll-soak ] && $(BUILD)/tools/soak/vorlix-poll-soak --seconds 30 --warm-up 10; true

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
