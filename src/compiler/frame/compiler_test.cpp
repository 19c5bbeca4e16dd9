/*
 * Runs small programs through Compiler and checks what comes out: instructions, line map,
 * messages, failure texts and printed dumps. A test changes the fixture's config, constants or
 * wavetable, calls make() for a fresh compiler, compiles, and then reads messages() from that same
 * compiler. Failures inside a stage are provoked through compileStageHook, which is called with
 * the name of each stage and may throw. The hook outlives a single test, so the fixture clears it.
 * The AsmListing tests need no compiler and work on lists built by hand.
 */
#include "compiler/frame/compiler.h"

#include <boost/format/exceptions.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/asm_listing.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compile_stage_hook.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frame/value.h"
#include "compiler/schedule/prefetch.h"
#include "compiler/schedule/timing_graph.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

constexpr int32_t kAddi = 0x40000000;
// The value does not fit a positive int32_t, so it is written unsigned and then cast.
constexpr int32_t kCwvf = static_cast<int32_t>(0xf2000000U);

AsmEntry instruction(int32_t line, int32_t command = kAddi) {
  Assembler instr;
  instr.command = command;
  return AsmEntry(instr, line, false);
}

// Turns a message into text such as "error 2: b", so that a whole message list can be compared
// with plain strings and a mismatch is readable.
std::string describe(const CompilerMessage& message) {
  const char* type = message.type == MessageType::error ? "error" : message.type == MessageType::warning ? "warning" : "info";
  return std::string(type) + " " + std::to_string(message.line) + ": " + message.text;
}

// Answers yes from its `after`-th question on.
class Cancel : public CancelCallback {
 public:
  // The count rises before it is compared: with after = 4 the first three questions get no and the
  // fourth gets yes. Once requested is set, the count stands still.
  bool cancel() const override { return requested || ++asked >= after; }
  bool requested = false;
  // Large enough that a test which leaves it alone does not reach it.
  int after = 1 << 30;
  mutable int asked = 0;
};

class RecordedProgress : public ProgressCallback {
 public:
  void progress(double fraction) override { reports.push_back(fraction); }
  std::vector<double> reports;
};

// A compiler under test; the stage hook is cleared at the end.
class CompilerTest : public ::testing::Test {
 protected:
  ~CompilerTest() override {
    // Some hooks capture the fixture or locals of a test, so one left in place would reach
    // destroyed objects when the next test compiles.
    compileStageHook = nullptr;
  }

  // Replaces the previous compiler, so references obtained from an earlier call, or from that
  // compiler, no longer hold. Tests change the settings first and call this afterwards.
  Compiler& make() {
    compiler = std::make_unique<Compiler>(config, constants, wavetable);
    return *compiler;
  }

  // Needs an earlier make(). It reads the member compiler, so the messages can still be examined
  // after compile() has thrown.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const CompilerMessage& message : compiler->getMessages()) {
      texts.push_back(describe(message));
    }
    return texts;
  }

  static AWGCompilerConfig signalGenerator() {
    AWGCompilerConfig config;
    config.deviceType = AwgDeviceType::DorvanSG;
    return config;
  }

  AWGCompilerConfig config = signalGenerator();
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::DorvanSG);
  // Built from constants, which must therefore be declared before it. The compiler shares
  // ownership, so a test can reach the same table through this pointer.
  std::shared_ptr<Wavetable> wavetable = std::make_shared<Wavetable>(constants, 0, 0, "");
  std::unique_ptr<Compiler> compiler;
};

TEST_F(CompilerTest, CoreIndexMustLieBelowTheCoreCount) {
  config.coreIndex = 1;
  config.groupedCores = 1;
  config.awgIndex = 0;  // the device's own index takes no part in the check
  // The unknown variable would be reported if the program were evaluated.
  VORLIX_EXPECT_THROW_TEXT(make().compile("x;"), CompilerException, "invalid device nr 1, just 1 devices activated");
  EXPECT_TRUE(messages().empty());
  // Indices count from 0, so 3 is the last one that four cores allow, just as 1 was the first one
  // too many for a single core.
  config.coreIndex = 3;
  config.groupedCores = 4;
  EXPECT_FALSE(make().compile("var x;").empty());
}

TEST_F(CompilerTest, EmptyProgramGivesNothingButReportsProgress) {
  auto progress = std::make_shared<RecordedProgress>();
  for (const char* source : {"", " \n\t\r\n"}) {
    Compiler& c = make();
    c.setProgressCallback(progress);
    EXPECT_TRUE(c.compile(source).empty());
    EXPECT_TRUE(messages().empty());
  }
  // One report of 0.0 for each of the two sources: nothing further is reported when there is
  // nothing to compile.
  EXPECT_EQ(progress->reports, (std::vector<double>{0.0, 0.0}));
}

TEST_F(CompilerTest, FramesTheProgramAndMapsInstructionsToLines) {
  config.optimizerFlags = 0;  // keeps the unused label and the unread writes
  const std::vector<Assembler> result = make().compile("var a = 1;\nvar b = 2;\n");
  std::vector<int32_t> commands;
  for (const Assembler& instr : result) {
    commands.push_back(instr.command);
  }
  // Without plays the settings are not uniform, so the play configuration is
  // reset first; then label "start", the evaluated entries, wwvf, nop, end; the
  // load placeholder is dropped.
  EXPECT_EQ(commands, (std::vector<int32_t>{kCwvf, kCommandLabel, kAddi, kAddi, static_cast<int32_t>(0xf1000000U),
                                            kCommandNop, kCommandEnd}));
  EXPECT_EQ(result.front().immediates, std::vector<int32_t>{0x4fffc0});
  EXPECT_EQ(result.at(1).label, "start0");
  const int32_t b = 100;
  EXPECT_EQ(compiler->getLineNumbers(b), (std::vector<int32_t>{b, 0, 1, 0, b + 1, 1, 3, 1, b + 2, 2, 4, 2,
                                                               b + 3, 3, 5, 0, b + 4, 4, 6, 0, b + 5, 5, 7, 0}));
  EXPECT_EQ(compiler->getChannels(), (std::vector<int32_t>{0, 0}));
}

TEST_F(CompilerTest, LockInAndQuantumAnalyzerGetTheTwoStorePrologue) {
  config.optimizerFlags = 0;  // keeps the unused label and the unread writes
  for (AwgDeviceType type : {AwgDeviceType::VeskLI, AwgDeviceType::VeskQA}) {
    config.deviceType = type;
    const std::vector<Assembler> result = make().compile("var x;");
    // Stops the test here if the list is too short, because the checks below index up to element
    // 3.
    ASSERT_GE(result.size(), 4U);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(static_cast<uint32_t>(result[i].command), 0xf6000000U);
      EXPECT_EQ(result[i].srcReg, 0);
      // The two stores carry 68 and 69, in that order, and stand before the reset of the play
      // configuration and the label.
      EXPECT_EQ(result[i].immediates, std::vector<int32_t>{68 + i});
    }
    EXPECT_EQ(result[2].command, kCwvf);
    EXPECT_EQ(result[3].command, kCommandLabel);
  }
}

// Each stage failure becomes its messages and its failure text.
TEST_F(CompilerTest, FailuresOfEachStage) {
  struct Case {
    const char* name;
    const char* program;
    // Runs after config and hook are reset and before the compiler is made; it may change the
    // config, install a hook, or both.
    std::function<void(AWGCompilerConfig&)> arrange;
    std::vector<std::string> messages;
    const char* failure;  // nullptr: the program compiles
  };
  const auto nothing = [](AWGCompilerConfig&) {};
  // Returns a function that installs the hook later, because the whole table is built before the
  // first row runs and each row must install only its own. The name and the thrower are captured
  // by value, as the hook is called after this lambda has returned.
  const auto stageThrows = [](CompileStageHook* hook, std::string operation, std::function<void()> thrower) {
    return [hook, operation, thrower](AWGCompilerConfig&) {
      *hook = [operation, thrower](std::string_view called) {
        // The hook is called for every stage that runs, so the other stages must pass untouched.
        if (called == operation) {
          thrower();
        }
      };
    };
  };
  // The stages after evaluation report at the line evaluated last.
  const char* const fiveLines = "\n\n\n\nvar x;";
  // Sixteen values read in and all written out at the end: the sixteenth,
  // read on line 18, finds no register.
  std::string readsAndWrites = "\n\n";
  for (int i = 1; i <= 16; ++i) {
    readsAndWrites += "var a" + std::to_string(i) + " = getUserReg(" + std::to_string(i) + ");\n";
  }
  // The writes follow all the reads, which keeps the sixteen values live at the same time. Writing
  // each one right after its read would free its register for the next.
  for (int i = 1; i <= 16; ++i) {
    readsAndWrites += "setUserReg(" + std::to_string(i) + ", a" + std::to_string(i) + ");\n";
  }
  // Points into readsAndWrites, which must stay alive and unchanged until the cases have run.
  const char* const outOfRegisters = readsAndWrites.c_str();
  const Case cases[] = {
      {"scope refusal", "var x;\nreturn;", nothing, {"error 2: return statement not in a function"},
       "Internal compiler error"},
      {"NaN to int", "var x;\nx = 1e999 - 1e999;", nothing, {"error 2: bad numeric conversion: overflow"},
       "Numeric error in sequence"},
      {"overflow", "var x = ~(-1);", nothing, {"error 1: bad numeric conversion: negative overflow"},
       "Numeric error in sequence"},
      {"compiler", "var x;\ncase 1: x = 1;", nothing, {"error 1: case should only be called out of a switch statment"},
       "Error in sequence"},
      {"error reported", "x;", nothing, {"error 1: tried to access unknown variable 'x'"},
       "Compiler error while evaluating sequence"},
      {"build and memory", fiveLines,
       [](AWGCompilerConfig&) {
         // Both stages throw and both messages are expected, so a failure in build must not keep
         // checkMemory from running. The compilation fails only after the second one is recorded.
         compileStageHook = [](std::string_view called) {
           if (called == "build") throw QZAWGCompilerException("b");
           if (called == "checkMemory") throw QZAWGCompilerException(ErrorMessages::format(49));
         };
       },
       {"error 5: b", "error 5: waveforms are not fitting into wave memory"},
       "Compiler error while assembling output file"},
      {"wavetable", fiveLines, stageThrows(&compileStageHook, "allocate", [] { throw WavetableException("w"); }),
       {"error 5: w"}, "Error updating waveforms"},
      {"generate", fiveLines,
       stageThrows(&compileStageHook, "generateAsm", [] { throw QZAWGCompilerException("g"); }), {}, "g"},
      {"optimize", fiveLines,
       stageThrows(&compileStageHook, "optimizeAsmList", [] { throw OptimizeException("o", 7); }),
       {"error 7: o"}, "Compiler error while assembling output file"},
      {"out of registers", outOfRegisters, nothing,
       {"error 18: run out of free registers, please reduce complexity"},
       "Compiler error while assembling output file"},
      {"optimize without line", fiveLines,
       stageThrows(&compileStageHook, "optimizeAsmList", [] { throw OptimizeException("", -1); }),
       {"error 5: Optimize Exception"}, "Compiler error while assembling output file"},
      // Running out of memory is a compile error with the catalogue's text in
      // every stage, never the allocator's own.
      {"out of memory evaluating", fiveLines, stageThrows(&compileStageHook, "evaluate", [] { throw std::bad_alloc(); }),
       {"error 0: waveforms are not fitting into wave memory"}, "Error in sequence"},
      {"out of memory placing waves", fiveLines,
       stageThrows(&compileStageHook, "allocate", [] { throw std::bad_alloc(); }),
       {"error 5: waveforms are not fitting into wave memory"}, "Error updating waveforms"},
      {"out of memory optimizing", fiveLines,
       stageThrows(&compileStageHook, "optimizeAsmList", [] { throw std::bad_alloc(); }),
       {"error 5: waveforms are not fitting into wave memory"}, "Error in sequence"},
      {"timing", fiveLines,
       [&stageThrows](AWGCompilerConfig& c) {
         // Without this switch the timingAnalysis stage does not run and the hook would have
         // nothing to hit. Its failure costs only a warning, so the row expects a compiled
         // program.
         c.timingAnalysis = true;
         stageThrows(&compileStageHook, "timingAnalysis", [] { throw TimingAnalysisException("t"); })(c);
       },
       {"warning 5: t"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from fresh settings and no hook, so that neither the timing switch nor a
    // thrower leaks into the next row.
    config = signalGenerator();
    compileStageHook = nullptr;
    c.arrange(config);
    // The local name hides the member, but make() has stored the same compiler there, and that is
    // where messages() looks.
    Compiler& compiler = make();
    if (c.failure) {
      VORLIX_EXPECT_THROW_TEXT(compiler.compile(c.program), CompilerException, c.failure);
    } else {
      EXPECT_FALSE(compiler.compile(c.program).empty());
    }
    EXPECT_EQ(messages(), c.messages);
  }
}

// A wave longer than the target can hold is refused before its samples are made
// (zeros(1e9) would take gigabytes); one that fills it compiles. DorvanSG and
// DorvanQC hold a waveform in their wave memory; the others are bounded here by
// a largest image of 1 MiB, less the headers of the image (524150 samples).
// DorvanQA plays no waves of its own.
TEST_F(CompilerTest, WavesBeyondTheTargetAreRefusedBeforeTheyAreMade) {
  struct Case {
    AwgDeviceType type;
    uint64_t limit;  // samples of one channel
  };
  // Halved because a sample takes 16 bits, or two bytes.
  constexpr uint64_t image = ((1 << 20) - kLeastImageOverheadBytes) / 2;
  // The limit of 196608 samples is the wave memory of DorvanSG and DorvanQC, 393216 bytes, divided
  // by two bytes a sample.
  const Case cases[] = {{AwgDeviceType::VeskLI, image},     {AwgDeviceType::Pralo, image},
                        {AwgDeviceType::VeskQA, image},     {AwgDeviceType::DorvanQA, image},
                        {AwgDeviceType::DorvanSG, 196608}, {AwgDeviceType::DorvanQC, 196608}};
  const auto program = [this](uint64_t length) {
    return "var i;\nwave w = zeros(" + std::to_string(length) + ");\n" +
           (config.deviceType == AwgDeviceType::DorvanQA ? "" : "playWave(w);\n");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.type));
    config = signalGenerator();
    config.deviceType = c.type;
    config.directWavePlay = c.type == AwgDeviceType::Pralo || c.type == AwgDeviceType::DorvanSG ||
                            c.type == AwgDeviceType::DorvanQC;
    // Pralo is the one type whose constants set fifoPlayModeRequired.
    config.fifoPlay = c.type == AwgDeviceType::Pralo;
    config.maxElfSize = 1 << 20;
    // The fixture starts with the constants of DorvanSG. They are replaced before the wavetable,
    // which is built from them.
    constants = getDeviceConstants(c.type);
    wavetable = std::make_shared<Wavetable>(constants, 0, 0, "");
    EXPECT_FALSE(make().compile(program(c.limit)).empty());
    // Warnings are allowed at the limit, but no message may begin with "error".
    for (const std::string& message : messages()) {
      EXPECT_EQ(message.rfind("error", 0), std::string::npos) << message;
    }
    // One sample over pins the exact boundary; the huge length shows that the refusal comes before
    // the samples are made.
    for (const uint64_t length : {c.limit + 1, uint64_t{1000000000}}) {
      VORLIX_EXPECT_THROW_TEXT(make().compile(program(length)), CompilerException,
                               "Compiler error while evaluating sequence");
      // Ends the test before front() would be called on an empty list.
      ASSERT_FALSE(messages().empty());
      EXPECT_EQ(messages().front(), "error 2: waveforms are not fitting into wave memory");
    }
  }
}

TEST_F(CompilerTest, StageFailuresOfOtherTypesPassThrough) {
  // A QZAWGCompilerException from this stage would become a message; a std::runtime_error must
  // leave compile() with its own type and text.
  compileStageHook = [](std::string_view called) {
    if (called == "checkMemory") throw std::runtime_error("elsewhere");
  };
  VORLIX_EXPECT_THROW_TEXT(make().compile("var x;"), std::runtime_error, "elsewhere");
}

TEST_F(CompilerTest, StagesRunInPipelineOrder) {
  std::vector<std::string> calls;
  // Refers to the local list above. No program is compiled between the end of the test body and
  // the fixture's destructor, which drops the hook.
  compileStageHook = [&calls](std::string_view stage) { calls.emplace_back(stage); };
  config.fifoPlay = true;
  config.timingAnalysis = true;
  make().compile("var x;");
  EXPECT_EQ(calls, (std::vector<std::string>{"parse", "evaluate", "optimizeAsmListPre", "build", "usedWaveforms",
                                             "setUsedWaveforms", "assignWaveIndexImplicit", "alignWaveformSizes",
                                             "assignWaveformAllocationSizes", "assignAllocation", "allocate",
                                             "checkMemory", "generateAsm", "optimizeAsmList", "timingAnalysis"}));
  // The hook goes on appending, so the first run must be removed before the second is compared.
  calls.clear();
  // Without fifo play, assignWaveformAllocationSizes and assignAllocation drop out, and without
  // the analysis the last stage does too. The order of the rest stays the same.
  config.fifoPlay = false;
  config.timingAnalysis = false;
  make().compile("var x;");
  EXPECT_EQ(calls, (std::vector<std::string>{"parse", "evaluate", "optimizeAsmListPre", "build", "usedWaveforms",
                                             "setUsedWaveforms", "assignWaveIndexImplicit", "alignWaveformSizes",
                                             "allocate", "checkMemory", "generateAsm", "optimizeAsmList"}));
}

// With the analysis on, the graph gets the delays of the compiled program, which
// the ".timing" text and the printout carry; with it off the text is empty.
TEST_F(CompilerTest, TimingAnalysisGivesTheTimingTextWhenSwitchedOn) {
  const char* program = "var a = 1;\nvar b = 2;\nwhile (b) {\n  b = b - 1;\n}\n";
  config.timingAnalysis = true;
  // Asks for the printout of the timing graph, captured here and compared below.
  config.dumpFlags = 0x10;
  ::testing::internal::CaptureStdout();
  make().compile(program);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Belongs to the current compiler and is not valid after the next make(), so the second half
  // asks for the graph again.
  const TimingGraph& graph = compiler->timingGraph();
  EXPECT_EQ(compiler->getTimingJson(), graph.toJsonSection());
  EXPECT_NE(printed.find(graph.toJson()), std::string::npos) << printed;
  // With no links the loop below would pass without checking anything.
  ASSERT_FALSE(graph.links().empty());
  for (const Link& link : graph.links()) {
    EXPECT_GE(link.delay.min, 0) << link.source << ">" << link.target;
    EXPECT_EQ(link.delay.kind, Delay::Exact) << link.source << ">" << link.target;
  }
  EXPECT_TRUE(messages().empty());

  config.timingAnalysis = false;
  make().compile(program);
  EXPECT_EQ(compiler->getTimingJson(), "");
  // The graph may still hold links, but with the analysis off each keeps the default delay.
  for (const Link& link : compiler->timingGraph().links()) {
    EXPECT_EQ(link.delay, Delay());
  }
}

// The scope dump lists the scopes of every block, though the compiler lets
// them go as it goes when nothing dumps them.
TEST_F(CompilerTest, ScopeDumpListsTheScopesOfEveryBlock) {
  const char* program = "var b = 2;\nwhile (b) {\n  if (b) {\n    var c = b;\n  }\n  b = b - 1;\n}\n";
  // Compiled without a dump, as the reference for the instructions of the second run.
  const std::vector<Assembler> plain = make().compile(program);
  config.dumpFlags = 0x8;
  ::testing::internal::CaptureStdout();
  const std::vector<Assembler> dumped = make().compile(program);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // A scope's name carries the path to it, joined by colons: the if block lies in the body of the
  // while, which lies in the global scope.
  for (const char* scope : {"scope global (", "scope global:while (", "scope global:while:while-body:if ("}) {
    EXPECT_NE(printed.find(scope), std::string::npos) << scope << "\n" << printed;
  }
  EXPECT_NE(printed.find("v: c(Reg: "), std::string::npos) << printed;
  // Dumping must not change the generated code. The sizes are checked first because the loop
  // indexes both lists.
  ASSERT_EQ(dumped.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(dumped[i].str(), plain[i].str());
  }
}

TEST_F(CompilerTest, CancelBeforeEvaluationGivesNothing) {
  auto cancel = std::make_shared<Cancel>();
  // The very first question is answered yes, and a cancelled compile() returns an empty list
  // instead of throwing.
  cancel->requested = true;
  Compiler& c = make();
  c.setCancelCallback(cancel);
  // The unknown variable would be reported if the program were evaluated.
  EXPECT_TRUE(c.compile("x;").empty());
  EXPECT_TRUE(messages().empty());
}

// A cancel during evaluation leaves truncated results, which must not be compiled.
TEST_F(CompilerTest, CancelDuringEvaluationGivesNothing) {
  auto cancel = std::make_shared<Cancel>();
  cancel->after = 4;  // after the parse, the statement list and the first statement
  Compiler& c = make();
  c.setCancelCallback(cancel);
  EXPECT_TRUE(c.compile("var a = 1;\nvar b = 2;\nx = 3;").empty());
  // The operands of the last statement are never evaluated: its unknown variable is not reported.
  EXPECT_EQ(messages(), std::vector<std::string>{});
  // Shows that the fourth question, the first one answered yes, was really asked, so the empty
  // result comes from the cancel.
  EXPECT_GE(cancel->asked, 4);
}

TEST_F(CompilerTest, MessagesAreStoredOncePerLineAndText) {
  Compiler& c = make();
  c.setCurrentLine(12);
  // With no line given, the message takes the current line, 12.
  c.warning("at the current line");
  // The trailing line feed is dropped before storing, so the next call counts as a repeat. That
  // repeat is a warning, yet the entry stays an info: only an error changes a stored type.
  c.addMessage(MessageType::info, 3, "waveform index already used\n");
  c.addMessage(MessageType::warning, 3, "waveform index already used");
  c.addMessage(MessageType::info, 4, "waveform index already used");
  EXPECT_EQ(messages(), (std::vector<std::string>{"warning 12: at the current line",
                                                  "info 3: waveform index already used",
                                                  "info 4: waveform index already used"}));
  EXPECT_FALSE(c.hasErrors());
  // An error meeting a stored warning or info of the same line and text makes it an error.
  c.error("waveform index already used", 3);
  c.error("at the current line", 12);
  // A weaker repeat leaves the error as it is.
  c.warning("at the current line", 12);
  EXPECT_EQ(messages(), (std::vector<std::string>{"error 12: at the current line",
                                                  "error 3: waveform index already used",
                                                  "info 4: waveform index already used"}));
  EXPECT_TRUE(c.hasErrors());
}

// Many messages, each stored once; a compilation starts without the messages
// recorded before it.
TEST_F(CompilerTest, ManyMessagesAreEachStoredOnce) {
  Compiler& c = make();
  for (int round = 0; round < 2; ++round) {
    for (int line = 1; line <= 300; ++line) {
      c.warning("unused", line);
      // The remainder takes only the values 0 to 49, so the infos repeat within a round as well as
      // between the rounds.
      c.info("note", line % 50);
    }
  }
  c.error("unused", 150);
  const std::vector<std::string> stored = messages();
  ASSERT_EQ(stored.size(), 350U);
  EXPECT_EQ(stored[0], "warning 1: unused");
  EXPECT_EQ(stored[1], "info 1: note");
  EXPECT_EQ(stored[99], "info 0: note");
  // The error took over the place of the warning and was not added at the end.
  EXPECT_EQ(stored[100 + 99], "error 150: unused");
  EXPECT_EQ(stored.back(), "warning 300: unused");

  EXPECT_THROW(c.compile("\nx = 1;\nx = 2;"), CompilerException);
  EXPECT_EQ(messages(), (std::vector<std::string>{"error 2: tried to access unknown variable 'x'",
                                                  "error 3: tried to access unknown variable 'x'"}));
  // The repeat must be found among the messages of the new compilation, so the lookup has to be
  // emptied and refilled along with the list.
  c.error("tried to access unknown variable 'x'", 2);
  EXPECT_EQ(messages().size(), 2U);
}

// A warning once stored must not hide the error that fails the compilation.
TEST_F(CompilerTest, FailedCompilationListsItsError) {
  compileStageHook = [this](std::string_view called) {
    if (called == "allocate") {
      wavetable->messageCallback()("suspicious", 2);
      throw WavetableException("suspicious");
    }
  };
  VORLIX_EXPECT_THROW_TEXT(make().compile("var x;\nvar y;"), CompilerException, "Error updating waveforms");
  EXPECT_EQ(messages(), std::vector<std::string>{"error 2: suspicious"});
}

TEST_F(CompilerTest, LineEndsAreNormalised) {
  // A lone carriage return becomes a line feed only if the text has no "\r\n" at all. In the third
  // row the pair is replaced and the single one stays.
  const std::pair<const char*, const char*> cases[] = {
      {"a\r\nb\r\n", "a\nb\n"}, {"a\rb\r", "a\nb\n"}, {"a\r\nb\rc", "a\nb\rc"}, {"a\nb", "a\nb"}, {"", ""},
  };
  for (const auto& [text, normalised] : cases) {
    EXPECT_EQ(Compiler::normalizeLineEndings(text), normalised);
  }
}

TEST_F(CompilerTest, LineNumbersSurviveCarriageReturns) {
  // Each source has two identifiers in a row on what counts as its second line, and the syntax
  // error must name that line.
  const std::pair<const char*, const char*> cases[] = {
      {"a;\r\nb c;\r\n", "error 2: syntax error, unexpected IDENTIFIER, expecting ';'"},
      {"a;\rb c;\r", "error 2: syntax error, unexpected IDENTIFIER, expecting ';'"},
      // A lone carriage return in a text that also has "\r\n" stays and counts no line.
      {"a;\r\nb;\rc d;", "error 2: syntax error, unexpected IDENTIFIER, expecting ';'"},
  };
  for (const auto& [source, message] : cases) {
    VORLIX_EXPECT_THROW_TEXT(make().compile(source), CompilerException, "Syntax error while parsing sequence");
    EXPECT_EQ(messages(), std::vector<std::string>{message}) << source;
  }
}

TEST_F(CompilerTest, SourceCommentsNameTheNormalisedLine) {
  config.optimizerFlags = 0;  // keeps the unused label and the unread writes
  config.sourceComments = true;
  const std::vector<Assembler> result = make().compile("var a;\r\nvar b = 1;\r\na = b + 2;\r\n");
  std::vector<std::string> comments;
  for (const Assembler& instr : result) {
    comments.push_back(instr.comment);
  }
  // Only the first instruction of a line's run carries the line.
  EXPECT_EQ(comments, (std::vector<std::string>{"", "", "2: var b = 1;", "3: a = b + 2;", "", "", "", ""}));

  // A second program on the same compiler is annotated with its own lines.
  comments.clear();
  for (const Assembler& instr : compiler->compile("var c;\nvar d = 7;\nc = d + 3;\n")) {
    comments.push_back(instr.comment);
  }
  EXPECT_EQ(comments, (std::vector<std::string>{"", "", "2: var d = 7;", "3: c = d + 3;", "", "", "", ""}));
}

TEST(AsmListing, AnnotatesTheFirstInstructionOfEachLineRun) {
  const std::vector<std::string> source = {"one", "", "three"};
  AsmList list = {instruction(1, kCommandLabel), instruction(1), instruction(1), instruction(0),
                  instruction(1),                instruction(2), instruction(3, kCommandNop), instruction(3),
                  instruction(4),                AsmEntry(3)};
  annotateSource(list, source);
  std::vector<std::string> comments;
  for (const AsmEntry& entry : list) {
    comments.push_back(entry.instr.comment);
  }
  EXPECT_EQ(comments, (std::vector<std::string>{"", "1: one", "", "", "1: one", "", "", "3: three", "", ""}));
}

TEST(AsmListing, PrintsLineIdAndInstruction) {
  // Must be set before the entries are made, as each takes the next id of this thread when it is
  // built: 7 for the label and 8 for the other.
  compilerThreadState().asmIdCounter = 7;
  AsmEntry label = instruction(0, kCommandLabel);
  label.instr.label = "start0";
  const AsmList list = {label, AsmEntry(12)};
  std::ostringstream text;
  printAsmList(text, list);
  EXPECT_EQ(text.str(), "  0 (  7): start0:\n 12 (  8): \n");
}

TEST_F(CompilerTest, DumpsOnlyWhatTheFlagsAsk) {
  ::testing::internal::CaptureStdout();
  make().compile("var x;");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The flags combine as bits: 0x1 asks for the syntax tree and 0x2 for the output file.
  config.dumpFlags = 0x1 | 0x2;
  ::testing::internal::CaptureStdout();
  make().compile("var x;");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string separator(47, '-');
  // Position 0 means that nothing is printed ahead of the tree.
  EXPECT_EQ(out.find("Generated Abstract Syntax Tree:\n" + separator + "\neVARIABLE = x (var) [INOUT]  (line: 1)\n"), 0U)
      << out;
  EXPECT_NE(out.find("\nOutput file:\n" + separator + "\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vorlix::compiler
