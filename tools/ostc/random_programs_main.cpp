// vorlix-random-programs: compiles random programs over the run-time integer
// subset of the sequencer language for device types 1, 2 and 16, runs each on
// the model of the sequencer core and compares what it stores with what the
// reference interpreter says the program means.
//
//   vorlix-random-programs [--programs N] [--seconds S] [--first SEED] [--device N]...
//   vorlix-random-programs --reduce SEED [--device N]...
//
// Runs N programs (10,000 unless told otherwise) or until S seconds have passed,
// from seed SEED (1) upward. Prints each mismatch in full (the program, the
// expected and the stored writes, the listing), then a summary with the count of
// programs that failed with "run out of free registers", each of which is
// named with its program. With --reduce, shrinks the program of SEED on each
// device it mismatches on and prints the smallest mismatching program found
// with its report. Exit status: 0 when
// every program matched, 1 when one did not, 2 for a usage error.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "compiler/testsupport/random_program.h"

using namespace vorlix::compiler;

int main(int argc, char** argv) {
  uint64_t programs = 10000;
  double seconds = 0;
  uint64_t first = 1;
  uint64_t reduce = 0;
  std::vector<AwgDeviceType> devices;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "usage: vorlix-random-programs [--programs N] [--seconds S] [--first SEED] [--device N]...\n"
                   "       vorlix-random-programs --reduce SEED [--device N]...\n";
      return 2;
    }
    try {
      if (argument == "--programs") {
        programs = std::stoull(argv[++i]);
      } else if (argument == "--seconds") {
        seconds = std::stod(argv[++i]);
        programs = UINT64_MAX;
      } else if (argument == "--first") {
        first = std::stoull(argv[++i]);
      } else if (argument == "--reduce") {
        reduce = std::stoull(argv[++i]);
      } else if (argument == "--device") {
        devices.push_back(static_cast<AwgDeviceType>(std::stoul(argv[++i])));
      } else {
        throw std::invalid_argument(argument);
      }
    } catch (const std::exception&) {
      std::cerr << "vorlix-random-programs: bad argument " << argument << "\n";
      return 2;
    }
  }
  if (devices.empty()) {
    devices = {AwgDeviceType::VeskLI, AwgDeviceType::Pralo, AwgDeviceType::DorvanSG};
  }
  if (reduce != 0) {
    bool matched = true;
    for (AwgDeviceType device : devices) {
      const testsupport::RandomProgram program = testsupport::reduceRandomProgram(reduce, {}, device);
      const std::string report = testsupport::checkRandomProgram(program, device, nullptr);
      matched = matched && report.empty();
      std::cout << "=== seed " << reduce << ", " << (report.empty() ? "matches\n" : "reduced: " + report) << "\n";
    }
    return matched ? 0 : 1;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t run = 0;
  uint64_t mismatches = 0;
  uint64_t outOfRegisters = 0;
  for (uint64_t seed = first; run < programs; ++seed, ++run) {
    if (seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) {
      break;
    }
    const testsupport::RandomProgram program = testsupport::makeRandomProgram(seed);
    bool full = false;
    for (AwgDeviceType device : devices) {
      bool deviceFull = false;
      const std::string report = testsupport::checkRandomProgram(program, device, &deviceFull);
      full = full || deviceFull;
      if (!report.empty()) {
        ++mismatches;
        std::cout << "=== seed " << seed << ", " << report << "\n";
      }
    }
    if (full) {
      ++outOfRegisters;
      std::cout << "=== seed " << seed << " runs out of free registers\n" << program.source << "\n";
    }
  }
  std::cout << run << " programs on " << devices.size() << " device types: " << mismatches << " mismatches, "
            << outOfRegisters << " out of registers ("
            << (run > 0 ? 100.0 * static_cast<double>(outOfRegisters) / static_cast<double>(run) : 0.0) << "%)\n";
  return mismatches == 0 ? 0 : 1;
}
