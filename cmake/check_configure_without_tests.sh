#!/bin/sh
# Configures the source tree afresh without tests, with GoogleTest and Google
# Benchmark out of CMake's reach, and checks that the configuration succeeds, has
# what make demo builds and no test or test-support target.
#   check_configure_without_tests.sh <source dir> <python>
set -eu
source=$1
python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source" -B "$work/build" -G Ninja -DPython3_EXECUTABLE="$python" -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
ninja -C "$work/build" -t targets all > "$work/targets"
grep -q '^demo_programs:' "$work/targets" || { echo "no target demo_programs" >&2; exit 1; }
if grep -E '(_tests|_testsupport\.a|_benchmarks|gtest)[:]' "$work/targets" >&2; then
  echo "test targets in a build without tests" >&2
  exit 1
fi
echo "configured without tests: $(grep -c '\.o:' "$work/targets") objects to build"
