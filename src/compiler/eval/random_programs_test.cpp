// Random programs over the run-time integer subset, compiled for a device of
// each generation and for the one whose register built-ins store back and wait,
// must announce on the core model the writes the reference interpreter gives.
// The seeds are fixed; a longer run over fresh seeds is vorlix-random-programs.
#include <gtest/gtest.h>

#include "compiler/testsupport/random_program.h"

namespace vorlix::compiler {
namespace {

constexpr uint64_t kPrograms = 300;
// Smaller than vorlix-random-programs makes them: expressions two operators
// deep, bodies of at most six and blocks of at most two statements.
constexpr testsupport::RandomProgramSizes kSizes{2, 6, 2};

class RandomPrograms : public ::testing::TestWithParam<AwgDeviceType> {};

TEST_P(RandomPrograms, MatchTheReferenceInterpreter) {
  int outOfRegisters = 0;
  int mismatches = 0;
  for (uint64_t seed = 1; seed <= kPrograms; ++seed) {
    const testsupport::RandomProgram program = testsupport::makeRandomProgram(seed, kSizes);
    bool full = false;
    const std::string report = testsupport::checkRandomProgram(program, GetParam(), &full);
    outOfRegisters += full ? 1 : 0;
    if (!report.empty() && ++mismatches <= 3) {
      ADD_FAILURE() << "seed " << seed << ", " << report;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // None of these programs holds more values at once than the register file.
  EXPECT_EQ(outOfRegisters, 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, RandomPrograms,
                         ::testing::ValuesIn(testsupport::kCoreDeviceTypes),
                         [](const auto& info) { return "Device" + std::to_string(static_cast<int>(info.param)); });

}  // namespace
}  // namespace vorlix::compiler
