/*
 * Checks the instructions that the built-ins for user registers, counters, DIO, random numbers and
 * similar device registers generate, and the texts with which they refuse bad calls. The usual
 * path is use() to choose a device, then call() with listing() for the generated code, or
 * failure() for the thrown text. use() also starts afresh: register numbers begin at R1 again and
 * recorded state is gone. Calls made without a use() between them share that state and go on
 * counting registers, so the order of calls within a test decides the expected numbers.
 */
#include <gtest/gtest.h>

#include "compiler/builtins/custom_functions.h"
#include "compiler/testsupport/custom_functions_fixture.h"

namespace vorlix::compiler {
namespace {

using Strings = std::vector<std::string>;
using Words = std::vector<uint32_t>;

// The helpers use, call, listing and failure and the functions object are inherited from the
// shared fixture; this class only gives the suite its name.
class RegisterBuiltins : public testsupport::CustomFunctionsFixture {};

TEST_F(RegisterBuiltins, SetUserRegAnnouncesTheWriteToTheFirmware) {
  use(AwgDeviceType::Pralo);
  const auto results = call("setUserReg", {constant(3), constant(5)});
  // The write itself is the first pair: 5 goes to address 3. Then 11 goes to address 16 and the
  // register's number, 3, to address 17. Before the trap, Pralo also loads address 0 and stores
  // the loaded value back, which the VeskLI listing below does not have.
  EXPECT_EQ(listing(results), (Strings{"addi R1, R0, 5", "st R1, 3", "addi R1, R0, 11", "st R1, 16", "addi R1, R0, 3",
                                       "st R1, 17", "ld R2, 0", "st R2, 0", "trap"}));
  // at() throws on an empty list, so a missing result fails the test instead of reading out of
  // bounds.
  EXPECT_EQ(results->values.at(0).type, VarType::void_);
  // The callback changes the configuration for this device; the two grouped cores are what the
  // closing <sync_fiorel> entry is expected for.
  use(AwgDeviceType::VeskLI, [](AWGCompilerConfig& c) { c.groupedCores = 2; });
  // A var already lives in a register, so R8 is stored directly with no addi before it. Register
  // 1023 is the highest accepted number: 1024 is among the refusals further down.
  EXPECT_EQ(listing(call("setUserReg", {cvar(1023), var(8)})),
            (Strings{"st R8, 1023", "addi R1, R0, 11", "st R1, 16", "addi R1, R0, 1023", "st R1, 17", "trap",
                     "<sync_fiorel>"}));
}

TEST_F(RegisterBuiltins, GetUserRegWaitsForTheReadOnPralo) {
  use(AwgDeviceType::Pralo);
  const auto results = call("getUserReg", {constant(2)});
  // After the load, Pralo stores 1165 at address 105, the address where the wait built-in puts its
  // cycle count on that generation. The count takes a register of its own, R2, because R1 already
  // holds the value read.
  EXPECT_EQ(listing(results), (Strings{"ld R1, 2", "addi R2, R0, 1165", "st R2, 105"}));
  // The result must name the loaded register, R1, and not R2, which was used last.
  EXPECT_EQ(results->values.at(0).reg, 1);
  use(AwgDeviceType::VeskQA);
  // VeskQA gets the bare load. The next call expects R2 because no use() stands between the two,
  // so numbering goes on from R1.
  EXPECT_EQ(listing(call("getUserReg", {constant(2)})), Strings{"ld R1, 2"});
  // Inside a function body the range is checked at the call.
  EXPECT_EQ(listing(call("getUserReg", {parameter(constant(5000))})), Strings{"ld R2, 5000"});
}

TEST_F(RegisterBuiltins, ReadAndWriteTheirRegisters) {
  // One row is a device, a call and its full listing. Some addresses follow from the argument:
  // getSweeperLength reads 34 + argument, so 1 gives 35 and the parameter 2 gives 36. Others
  // depend on the device, such as getDIOTriggered with 104 on Pralo and 96 on VeskLI. For
  // setPRNGRange(10, 10) the second store is 1 and not 10, so address 118 does not receive the
  // upper bound itself.
  const struct {
    AwgDeviceType type;
    const char* name;
    Arguments arguments;
    Strings expected;
  } cases[] = {
      {AwgDeviceType::Pralo, "getCnt", {constant(1)}, {"ld R1, 101"}},
      {AwgDeviceType::VeskLI, "getSweeperLength", {constant(1)}, {"ld R1, 35"}},
      {AwgDeviceType::VeskLI, "getSweeperLength", {parameter(constant(2))}, {"ld R1, 36"}},
      {AwgDeviceType::VeskQA, "setID", {constant(7)}, {"addi R1, R0, 7", "st R1, 33"}},
      {AwgDeviceType::DorvanSG, "setSeqIndex", {var(3)}, {"st R3, 33"}},
      {AwgDeviceType::Pralo, "setRate", {constant(3)}, {"<rate>"}},
      {AwgDeviceType::Pralo, "setPrecompClear", {constant(5)}, {"<setprecomp>"}},
      {AwgDeviceType::VeskQA, "resetRTLoggerTimestamp", {}, {"st R0, 98"}},
      {AwgDeviceType::Pralo, "resetRTLoggerTimestamp", {}, {"st R0, 109"}},
      {AwgDeviceType::Pralo, "setPRNGSeed", {constant(65535)}, {"addi R1, R0, 65535", "st R1, 116"}},
      {AwgDeviceType::DorvanQC, "setPRNGSeed", {var(4)}, {"st R4, 116"}},
      {AwgDeviceType::Pralo, "setPRNGRange", {constant(10), constant(10)}, {"addi R1, R0, 10", "st R1, 117", "addi R1, R0, 1", "st R1, 118"}},
      {AwgDeviceType::Pralo, "getPRNGValue", {}, {"ld R1, 119"}},
      {AwgDeviceType::VeskLI, "setDIO", {constant(5)}, {"addi R1, R0, 5", "st R1, 32"}},
      {AwgDeviceType::Pralo, "getDIO", {}, {"ld R1, 32"}},
      {AwgDeviceType::Pralo, "getDIOTriggered", {}, {"ld R1, 104"}},
      {AwgDeviceType::VeskLI, "getDIOTriggered", {}, {"ld R1, 96"}},
  };
  for (const auto& [type, name, arguments, expected] : cases) {
    // Choosing the device again for each row restarts the register numbers, so rows can be added
    // or reordered without changing the others.
    use(type);
    EXPECT_EQ(listing(call(name, arguments)), expected) << name;
  }
  use(AwgDeviceType::Pralo);
  // The listing shows only <setprecomp>, so the argument's effect has to be checked on the node.
  const auto precomp = call("setPrecompClear", {constant(5)});
  // Stops the test here if there is no node, since the next line dereferences it.
  ASSERT_TRUE(precomp->node);
  // The argument 5 arrives as 1, so the node does not hold the argument unchanged.
  EXPECT_EQ(precomp->node->precomp, 1);
}

TEST_F(RegisterBuiltins, SetDioClaimsDioModeAndRecordsItsNode) {
  use(AwgDeviceType::Pralo);
  call("setDIO", {var(2)});
  EXPECT_EQ(functions->externalTriggerMode, ExternalTriggerMode::dio);
  // A single setDIO call leaves two words in this flat list, so a count of its elements is not a
  // count of calls.
  EXPECT_EQ(functions->writtenNodes, (Words{0x1a0c, 1}));
  // Devices whose map lacks the node record nothing and compile on.
  use(AwgDeviceType::DorvanSG);
  // failure() returns this text when the call throws nothing.
  EXPECT_EQ(failure("setDIO", {constant(1)}), "<no exception>");
  // Pralo's two words from above are gone as well, because use() started with fresh state.
  EXPECT_TRUE(functions->writtenNodes.empty());
}

TEST_F(RegisterBuiltins, RefuseWhatTheRegistersCannotTake) {
  // Many rows sit right next to an accepted value. Seeds 0 and 65536 fail while 65535 passes in
  // the table above, and the range 5 to 4 fails while 10 to 10 passes. The whole text is compared,
  // including an ending such as @1, so a changed message must be changed here too. The refusal of
  // setSeqIndex names setID.
  const testsupport::DeviceRefusal cases[] = {
      {AwgDeviceType::Pralo, "setUserReg", {constant(-1), constant(5)}, "setUserReg register must be in the range of 0 to 15 @1"},
      {AwgDeviceType::Pralo, "setUserReg", {constant(1024), constant(5)}, "setUserReg register must be in the range of 0 to 15 @1"},
      {AwgDeviceType::Pralo, "setUserReg", {var(1), constant(5)}, "setUserReg expects a const as first argument"},
      {AwgDeviceType::Pralo, "setUserReg", {constant(1), text("x")}, "setUserReg expects a var or const as second argument"},
      {AwgDeviceType::Pralo, "setUserReg", {constant(1)}, "setUserReg expects exactly two arguments"},
      {AwgDeviceType::Pralo, "getUserReg", {constant(1024)}, "getUserReg register arguments must be in the range of 0 to 15 @1"},
      {AwgDeviceType::Pralo, "getUserReg", {}, "getUserReg expects exactly one const argument"},
      {AwgDeviceType::Pralo, "getUserReg", {var(1)}, "function 'getUserReg' expects (const) as argument"},
      {AwgDeviceType::Pralo, "getCnt", {constant(2)}, "getCnt counter argument must be either 0 or 1 @1"},
      {AwgDeviceType::VeskQA, "getCnt", {constant(0)}, "function 'getCnt' not supported on VeskQA devices"},
      {AwgDeviceType::Pralo, "getCnt", {}, "function 'getCnt' expects a single const, cvar or var argument"},
      {AwgDeviceType::VeskLI, "getSweeperLength", {constant(2)}, "getSweeperLength argument must be 1 @1"},
      {AwgDeviceType::VeskLI, "getSweeperLength", {}, "getSweeperLength expects zero arguments or a single const argument"},
      {AwgDeviceType::Pralo, "getSweeperLength", {constant(1)}, "function 'getSweeperLength' not supported on Pralo devices"},
      {AwgDeviceType::DorvanQA, "setSeqIndex", {var(1)}, "function 'setID' not supported on DorvanQA devices"},
      {AwgDeviceType::Pralo, "setID", {text("x")}, "function 'setID' expects a single const, cvar or var argument"},
      {AwgDeviceType::Pralo, "setRate", {var(1)}, "setRate expects a const argument"},
      {AwgDeviceType::Pralo, "setRate", {}, "setRate expects just one const argument"},
      {AwgDeviceType::Pralo, "setPrecompClear", {var(1)}, "setPrecompClear expects a const argument"},
      {AwgDeviceType::DorvanSG, "setPrecompClear", {constant(1)}, "function 'setPrecompClear' not supported on DorvanSG devices"},
      {AwgDeviceType::VeskLI, "resetRTLoggerTimestamp", {}, "function 'resetRTLoggerTimestamp' not supported on VeskLI devices"},
      {AwgDeviceType::Pralo, "randomSeed", {constant(1)}, "function 'randomSeed' expects 0 arguments, 1 given"},
      {AwgDeviceType::Pralo, "setPRNGSeed", {constant(0)}, "PRNG seed equal to zero is not valid @0"},
      {AwgDeviceType::Pralo, "setPRNGSeed", {constant(-3)}, "PRNG seed expected to be positve @0"},
      {AwgDeviceType::Pralo, "setPRNGSeed", {constant(65536)}, "PRNG seed exceeded maximum of 65535 (0xFFFF) @0"},
      {AwgDeviceType::Pralo, "setPRNGSeed", {text("7")}, "function 'setPRNGSeed' expects a single const, cvar or var argument"},
      {AwgDeviceType::Pralo, "setPRNGSeed", {wave("w")}, "function 'setPRNGSeed' expects a single const, cvar or var argument"},
      {AwgDeviceType::Pralo, "setPRNGRange", {constant(0), constant(65535)}, "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper @0"},
      {AwgDeviceType::Pralo, "setPRNGRange", {constant(5), constant(4)}, "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper"},
      {AwgDeviceType::Pralo, "setPRNGRange", {constant(5), var(4)}, "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper"},
      {AwgDeviceType::Pralo, "getPRNGValue", {constant(1)}, "function 'getPRNGValue' expects no arguments"},
      {AwgDeviceType::VeskQA, "getPRNGValue", {}, "function 'getPRNGValue' not supported on VeskQA devices"},
      {AwgDeviceType::Pralo, "getDIO", {constant(1)}, "function 'getDIO' expects no arguments"},
      {AwgDeviceType::Pralo, "setDIO", {}, "function 'setDIO' expects a single const, cvar or var argument"},
  };
  expectRefusals(cases);
}

TEST_F(RegisterBuiltins, RandomSeedMakesRandomWaveformsUnrepeatable) {
  // Returns the first random number drawn after a fresh use(), with or without a randomSeed call
  // in between.
  const auto firstSample = [this](bool reseed) {
    use(AwgDeviceType::Pralo);
    if (reseed) {
      const auto results = call("randomSeed", {});
      // randomSeed returns no value at all, unlike setUserReg, which returns one of type void. It
      // also adds no instruction, as its effect takes place during compilation.
      EXPECT_TRUE(results->values.empty());
      EXPECT_TRUE(results->asmEntries.empty());
    }
    return compilerThreadState().random();
  };
  // use() puts the generator back to the same start, so unseeded compilations repeat their random
  // numbers. C++ leaves the order of the two calls open, but each begins with its own use(), so
  // either order works.
  EXPECT_EQ(firstSample(false), firstSample(false));
  EXPECT_NE(firstSample(true), firstSample(true));
  EXPECT_NE(firstSample(true), firstSample(false));
}

}  // namespace
}  // namespace vorlix::compiler
