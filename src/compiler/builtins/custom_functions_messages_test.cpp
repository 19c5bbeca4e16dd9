/*
 * Exercises the built-ins for cycle-time waits, compile messages, waveform locking and
 * synchronisation. Each test calls a built-in by name through the fixture and compares the
 * listing, the entries or the refusal text with literals. The device type chosen with use holds
 * for the calls that follow it, so a refusal for another device comes last in its test. Scratch
 * registers are numbered in call order, so inserting a call before an expected listing can change
 * the register numbers in it.
 */
#include <gtest/gtest.h>

#include <boost/format/exceptions.hpp>

#include "compiler/builtins/custom_functions.h"
#include "compiler/testsupport/custom_functions_fixture.h"

namespace vorlix::compiler {
namespace {

using Strings = std::vector<std::string>;

class MessageBuiltins : public testsupport::CustomFunctionsFixture {};

TEST_F(MessageBuiltins, NowArmsTheTimeTrigger) {
  // Register 0 supplies the stored word, so no scratch register is loaded first.
  EXPECT_EQ(listing(call("now", {})), Strings{"st R0, 28"});
  EXPECT_EQ(failure("now", {constant(1)}), "function 'now' expects no arguments");
  use(AwgDeviceType::Pralo);
  EXPECT_EQ(failure("now", {}), "function 'now' not supported on Pralo devices");
}

// at loads the cycle count into 29 and waits for the time trigger bit, read from
// the predefined constants (the sign bit, loaded in two steps).
TEST_F(MessageBuiltins, AtStoresTheTimeAndWaitsForTheTimeTrigger) {
  // The cycle count takes R1 and the trigger mask R2. The second step adds the upper 20 bits:
  // 524288 is 0x80000, which shifted left by 12 gives 0x80000000.
  const auto constantTime = call("at", {constant(1000)});
  EXPECT_EQ(listing(constantTime), (Strings{"addi R1, R0, 1000", "st R1, 29", "addi R2, R0, 0", "addiu R2, R2, 524288",
                                            "wtrig R2, R2"}));
  EXPECT_TRUE(constantTime->values.empty());
  // A var already sits in a register, so R7 is stored without a load. The mask gets R3 because the
  // call above used R1 and R2.
  EXPECT_EQ(listing(call("at", {var(7)})),
            (Strings{"st R7, 29", "addi R3, R0, 0", "addiu R3, R3, 524288", "wtrig R3, R3"}));
  EXPECT_TRUE(warnings.empty());

  // A logical value is accepted with a warning. The four entries are the store, the two loading
  // steps and the wait.
  EvalResultValue logical = var(8);
  logical.kind = ValueKind::boolean;
  EXPECT_EQ(listing(call("at", {logical})).size(), 4U);
  EXPECT_EQ(warnings, Strings{"function 'at' called with logical value instead of cycle count"});

  // A missing argument, a surplus one and a string all give the same message.
  for (const Arguments& arguments : {Arguments{}, Arguments{constant(1), constant(2)}, Arguments{text("t")}}) {
    EXPECT_EQ(failure("at", arguments), "function 'at' expects a single const, cvar or var argument");
  }
  use(AwgDeviceType::DorvanSG);
  EXPECT_EQ(failure("at", {constant(1)}), "function 'at' not supported on DorvanSG devices");
}

TEST_F(MessageBuiltins, MessagesAreFormattedFromTheirArguments) {
  // Placeholders count from the first value after the template, so %2% is the third argument.
  // Numbers print with up to six significant digits and no trailing zeros: 3.0 becomes 3 and one
  // third becomes 0.333333. A doubled percent sign yields a single one, even when there are no
  // values.
  const struct {
    Arguments arguments;
    const char* expected;
  } cases[] = {
      {{text("value %1% too large"), constant(3.0)}, "value 3 too large"},
      {{text("value %1% too large"), constant(2.5)}, "value 2.5 too large"},
      {{text("%2% of %1%"), cvar(-7), text("w")}, "w of -7"},
      {{text("%1%"), constant(1.0 / 3.0)}, "0.333333"},
      {{text("done")}, "done"},
      {{text("100%%")}, "100%"},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(functions->formatMessage(arguments, "info"), expected) << expected;
  }

  // The position in a refusal counts the template as argument 1, so in the third case the var
  // after the constant is argument 3.
  const struct {
    Arguments arguments;
    const char* expected;
  } refusals[] = {
      {{}, "function 'error' accepts a single argument"},
      {{constant(5)}, "invalid argument type const in function 'error'; expects argument '1' to be string"},
      {{text("%1% %2%"), constant(1), var(3)},
       "invalid argument type var in function 'error'; expects argument '3' to be string"},
      {{text("%1%"), wave("w")}, "invalid argument type wave in function 'error'; expects argument '2' to be string"},
  };
  for (const auto& [arguments, expected] : refusals) {
    EXPECT_EQ(failure("error", arguments), expected);
  }
  // A template that does not fit its values fails with the formatting library's
  // own error, which ends the compilation.
  EXPECT_THROW(call("error", {text("%1% %2%"), constant(1)}), boost::io::format_error);
  // Surplus values are an error just as missing ones are, and so is a placeholder without its
  // closing percent sign.
  EXPECT_THROW(call("info", {text("%1%"), constant(1), constant(2)}), boost::io::format_error);
  EXPECT_THROW(call("info", {text("%1")}), boost::io::format_error);
}

// error and info leave a message entry (command 3) that the optimiser reports.
TEST_F(MessageBuiltins, ErrorAndInfoLeaveMessageEntries) {
  for (const AwgDeviceType type : {AwgDeviceType::VeskLI, AwgDeviceType::DorvanQA}) {
    use(type);
    const auto error = call("error", {text("level %1%"), constant(2.5)});
    ASSERT_EQ(error->asmEntries.size(), 1U);
    EXPECT_EQ(error->asmEntries[0].instr.command, kCommandMessage);
    // The first letter of the label tells the two kinds apart, e for error and i for info, and the
    // formatted text follows it directly.
    EXPECT_EQ(error->asmEntries[0].instr.label, "elevel 2.5");
    const auto info = call("info", {text("done")});
    ASSERT_EQ(info->asmEntries.size(), 1U);
    EXPECT_EQ(info->asmEntries[0].instr.label, "idone");
    EXPECT_TRUE(info->values.empty());
  }
}

TEST_F(MessageBuiltins, LockAndUnlockScheduleTheirWaveform) {
  // The waveform has to be in the table before the calls, because both built-ins look it up by
  // name.
  waveform("w", 32);
  for (const char* name : {"lock", "unlock"}) {
    const auto results = call(name, {wave("w")});
    ASSERT_EQ(results->asmEntries.size(), 1U);
    ASSERT_TRUE(results->node);
    // The result and its single entry share one node, and the node refers to the table's own
    // waveform.
    EXPECT_EQ(results->node, results->asmEntries[0].node);
    EXPECT_EQ(nodeTypeName(results->node->type), name);
    EXPECT_EQ(results->node->waveform, table->getWaveform("w"));
  }
  // The argument count, the argument type and the existence of the waveform each have their own
  // message. The string "w" is refused although a waveform of that name exists, since only the
  // wave type is accepted.
  const std::pair<std::pair<const char*, Arguments>, const char*> refusals[] = {
      {{"lock", {}}, "lock expects exactly one argument"},
      {{"lock", {wave("w"), wave("w")}}, "lock expects exactly one argument"},
      {{"lock", {text("w")}}, "it's just possible to lock variables of type wave"},
      {{"lock", {wave("missing")}}, "waveform 'missing' does not exist @0"},
      {{"unlock", {}}, "unlock expects exactly one argument"},
      {{"unlock", {constant(1)}}, "it's just possible to unlock variables of type wave"},
      {{"unlock", {wave("missing")}}, "waveform 'missing' does not exist @0"},
  };
  // Within this loop call is the pair of name and arguments and hides the fixture's helper of the
  // same name.
  for (const auto& [call, expected] : refusals) {
    EXPECT_EQ(failure(call.first, call.second), expected);
  }
  use(AwgDeviceType::Pralo);
  EXPECT_EQ(failure("lock", {wave("w")}), "function 'lock' not supported on Pralo devices");
}

TEST_F(MessageBuiltins, SyncDependsOnTheDeviceType) {
  // An empty listing means the call is accepted but emits no instruction, which differs from the
  // refusal on DorvanQA below.
  const std::pair<AwgDeviceType, Strings> cases[] = {
      {AwgDeviceType::VeskLI, {"<sync_fiorel>"}}, {AwgDeviceType::Pralo, {"st R0, 110"}},
      {AwgDeviceType::VeskQA, {}},                {AwgDeviceType::DorvanSG, {}},
      {AwgDeviceType::DorvanQC, {}},
  };
  for (const auto& [type, expected] : cases) {
    use(type);
    const auto results = call("sync", {});
    EXPECT_EQ(listing(results), expected) << awgDeviceTypeName(type);
    // The single void value is present even where nothing is emitted. Only VeskLI produces a node;
    // Pralo synchronises with a plain store.
    ASSERT_EQ(results->values.size(), 1U);
    EXPECT_EQ(results->values[0].type, VarType::void_);
    EXPECT_EQ(results->node != nullptr, type == AwgDeviceType::VeskLI);
    EXPECT_EQ(failure("sync", {constant(1)}), "function 'sync' expects no arguments");
  }
  use(AwgDeviceType::DorvanQA);
  EXPECT_EQ(failure("sync", {}), "function 'sync' not supported on DorvanQA devices");
}

}  // namespace
}  // namespace vorlix::compiler
