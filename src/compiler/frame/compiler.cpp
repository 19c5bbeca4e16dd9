/*
 * Drives one compilation from source text to the final instruction vector. The parsed tree is
 * evaluated into an entry list and a node tree; the list is framed, optimised, expanded by the
 * prefetch stage and optimised again, while the wavetable places the waves in between. Problems
 * become messages, and errors also set hasErrors_, which is tested after evaluation and again
 * before the result is built, so several stages can report before the run fails. The asm list,
 * timing graph and channel data stay in the object for the getters to read after compile().
 */
#include "compiler/frame/compiler.h"

#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/throw_exception.hpp>

#include <array>
#include <iostream>
#include <new>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/custom_functions.h"
#include "compiler/builtins/waveform_generator.h"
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
#include "compiler/frontend/expression.h"
#include "compiler/schedule/asm_optimizer.h"
#include "compiler/schedule/prefetch.h"
#include "compiler/schedule/timing_analysis.h"
#include "compiler/scope/resources.h"
#include "foundation/large_storage.h"
#include "foundation/qz_exception.h"

namespace vorlix::compiler {
namespace {

constexpr const char* kSeparator = "-----------------------------------------------\n";

// Bits of dumpFlags, which can be combined: 0x5 prints the scheduling tree and the asm list.
enum DumpFlag : uint32_t {
  dumpAsmList = 0x1,
  dumpSyntaxTree = 0x2,
  dumpSchedulingTree = 0x4,
  dumpScopes = 0x8,
  dumpTimingJson = 0x10,
};

}  // namespace

Compiler::Compiler(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
                   std::shared_ptr<Wavetable> wavetable)
    : config_(config),
      deviceConstants_(deviceConstants),
      wavetable_(std::move(wavetable)),
      timingGraph_(deviceConstants) {
  // The callbacks set up here hold a bare this, so they may run only while this Compiler exists at
  // the same address.
  auto warn = [this](const std::string& text) { warnAtCurrentLine(text); };
  asmCommands_ = std::make_shared<AsmCommands>(config_.deviceType, warn);
  waveformGenerator_ = std::make_shared<WaveformGenerator>(wavetable_, warn);
  // Made last, because it shares the wavetable, the waveform generator and the asm commands with
  // this object.
  customFunctions_ = std::make_shared<CustomFunctions>(config_, deviceConstants_, wavetable_, waveformGenerator_,
                                                       asmCommands_, warn);
  wavetable_->setMessageCallback([this](const std::string& text, int line) { warning(text, line); });
  // Waves beyond what the target can hold are refused before their samples are made.
  wavetable_->setMaxWaveformBytes(maxWaveformBytes(deviceConstants_, config_.baseAddress, config_.maxElfSize));
  // Parser reports bypass error(): they keep the line the parser gives, even a negative one, and
  // mark the parse context instead of hasErrors_.
  parseContext_.setReportCallback([this](int line, const std::string& text) {
    addMessage(MessageType::error, line, text);
    parseContext_.setError();
  });
}

Compiler::~Compiler() = default;

void Compiler::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  // Copied first, because the next line moves the parameter away. The prefetch stage and the
  // optimiser take their copies from this member during compileProgram, so a callback has to be
  // set before compile().
  cancelCallback_ = callback;
  waveformGenerator_->setCancelCallback(std::move(callback));
}

void Compiler::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  progressCallback_ = std::move(callback);
}

// An unset or expired callback counts as no request. The locked pointer keeps the callback alive
// during the call.
bool Compiler::cancelRequested() const {
  const auto callback = cancelCallback_.lock();
  return callback && callback->cancel();
}

// Catches memory exhaustion in the stages that have no handler of their own, such as parsing or
// optimising. The inner handlers already turn it into a CompilerException, which passes through
// here, so the message is not stored twice.
std::vector<Assembler> Compiler::compile(const std::string& source) {
  try {
    return compileProgram(source);
  } catch (const std::bad_alloc&) {
    outOfMemory("Error in sequence");
  }
}

// Does not return: it stores the message at the current line and then throws with the given text,
// which is why the callers have no return after it.
void Compiler::outOfMemory(const char* failure) {
  // Memory runs out where waveforms are made, loaded and padded: the program asks
  // for more than the machine holds, let alone the device.
  error(ErrorMessages::format(49));
  throw CompilerException(failure);
}

std::vector<Assembler> Compiler::compileProgram(const std::string& source) {
  hasErrors_ = false;
  messages_.clear();

  // Valid indices run from 0 to groupedCores - 1: with one core only index 0 passes, and with
  // groupedCores 0 none does.
  if (config_.coreIndex >= config_.groupedCores) {
    throw CompilerException(ErrorMessages::format(39, config_.coreIndex, config_.groupedCores));
  }
  // The counter lives outside this object, so without the reset the asm ids would depend on what
  // was compiled before.
  compilerThreadState().asmIdCounter = 0;

  // The base class, whose progress() does nothing, stands in for a missing callback, so no later
  // call needs a null test.
  std::shared_ptr<ProgressCallback> progress = progressCallback_.lock();
  if (!progress) {
    progress = std::make_shared<ProgressCallback>();
  }
  progress->progress(0.0);

  callCompileStageHook(compileStageHook, "parse");
  // Line endings are unified before parsing so that the parser sees one form. A null tree or a
  // cancel request gives an empty result without an exception, so a caller must not take an empty
  // vector for a compiled program.
  std::shared_ptr<Expression> tree = parse(normalizeLineEndings(source));
  if (!tree || cancelRequested()) {
    return {};
  }
  // A program records about one timing element and one or two links per line.
  const size_t lines = sourceLines_.size();
  // A source of 1,000 lines reserves room for 1,000 and 1,500.
  timingGraph_.reserve(lines, lines + lines / 2);
  if (config_.dumpFlags & dumpSyntaxTree) {
    std::cout << "Generated Abstract Syntax Tree:\n" << kSeparator;
    printTree(tree, "");
  }

  auto staticScope = std::make_shared<StaticResources>([this](const std::string& text) { warnAtCurrentLine(text); });
  staticScope->addPredefinedConstants(config_, deviceConstants_);
  auto globalScope = std::make_shared<GlobalResources>(staticScope);
  // Only the scope dump reads a scope after its statements are evaluated: without
  // it, a 100,000-line program does not hold on to the hundreds of thousands of
  // scopes its blocks, conditions and calls made.
  globalScope->setKeepsChildren((config_.dumpFlags & dumpScopes) != 0);
  customFunctions_->constantsScope = staticScope;

  // The start element is opened before evaluation so that the program's timing elements follow it.
  // Its id goes to the load entry below, as the end element's id goes to the END entry, which ties
  // the graph to the asm list.
  const Element start(element_type::start);
  timingGraph_.addAndOpen(start);
  // Evaluation begins outside any function, whatever state an earlier run ended in.
  recursionDepth_ = 0;
  inFunctionCall_ = false;
  inFunctionDefinition_ = false;
  returnLabels_.clear();
  mainNode_.reset();

  std::shared_ptr<EvalResults> program;
  // The order of the handlers matters: bad_numeric_cast and bad_alloc derive from std::exception
  // and would lose their own texts behind the general handler. The detail goes into a message, the
  // exception carries only the summary.
  try {
    callCompileStageHook(compileStageHook, "evaluate");
    program = evaluateProgram(std::move(tree), globalScope);
  } catch (const ResourcesException& e) {
    error(e.what());
    throw CompilerException("Internal compiler error");
  } catch (const boost::numeric::bad_numeric_cast& e) {
    error(e.what());
    throw CompilerException("Numeric error in sequence");
  } catch (const std::bad_alloc&) {
    outOfMemory("Error in sequence");
  } catch (const std::exception& e) {
    error(e.what());
    throw CompilerException("Error in sequence");
  } catch (...) {
    error(ErrorMessages::format(245));
    throw CompilerException("Error in sequence");
  }
  // A cancelled evaluation leaves truncated results: nothing of them is compiled.
  if (cancelRequested()) {
    return {};
  }
  // Evaluation can record errors without throwing, so they are collected and stop the run only
  // here. The cancel test comes first: a cancelled run returns empty even if it has errors.
  if (hasErrors_) {
    BOOST_THROW_EXCEPTION(CompilerException("Compiler error while evaluating sequence"));
  }
  // An evaluation without a result is replaced by an empty one, since the framing below reads its
  // node and its entries.
  if (!program) {
    program = makeResults();
  }

  const Element end(element_type::end);
  timingGraph_.closeLink(end, false);
  timingGraph_.addUnique(end);

  asmCommands_->line = 0;
  AsmEntry startLabel = asmCommands_->label(globalScope->newLabel("start"));

  Prefetch prefetch(config_, deviceConstants_, asmCommands_, globalScope,
                    [this](const std::string& text) { warnAtCurrentLine(text); });
  prefetch.setCancelCallback(cancelCallback_);

  AsmEntry load = asmCommands_->load();
  load.elementId = start.id;
  // With a main function the schedule starts at its node and the load takes over that node's asm
  // id; otherwise it starts at the program's own node. This must be settled before load is copied
  // into the list below.
  if (globalScope->hasMain() && mainNode_) {
    load.asmId = mainNode_->asmId;
    prefetch.addRoot(mainNode_, load);
  } else {
    prefetch.addRoot(program->node, load);
  }
  // The program's list becomes the working list, framed where it lies: a long
  // program's list was given room to spare, and copying it would take as much
  // fresh memory again. Room for the framing and a device prologue.
  asmList_ = std::move(program->asmEntries);
  // The frame takes five of the 16 places (start label, load, WWVF, NOP, END), which leaves eleven
  // for the prologue.
  asmList_.reserve(asmList_.size() + 16);
  std::array<AsmEntry, 2> head{std::move(startLabel), load};
  asmList_.insert(asmList_.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
  // The entries were taken over; the program's values and text are not needed.
  program.reset();
  AsmEntry endEntry = asmCommands_->END();
  endEntry.elementId = end.id;
  // The list now reads start label, load, program, WWVF, NOP, END.
  asmList_.push_back(asmCommands_->WWVF());
  asmList_.push_back(asmCommands_->NOP());
  asmList_.push_back(endEntry);

  // One optimiser serves both passes, before and after the prefetch stage, and must outlive the
  // second: its list is read back when that pass fails.
  AsmOptimizer optimizer(&deviceConstants_, config_.optimizerFlags);
  optimizer.onError = [this](const std::string& text, int line) { error(text, line); };
  optimizer.onInfo = [this](const std::string& text, int line) { info(text, line); };
  optimizer.cancel = cancelCallback_;
  callCompileStageHook(compileStageHook, "optimizeAsmListPre");
  asmList_ = optimizer.optimizeAsmListPre(std::move(asmList_));

  // A failure here is only recorded. The later stages still run and can add their messages; the
  // hasErrors_ test before the result ends the compilation.
  try {
    callCompileStageHook(compileStageHook, "build");
    prefetch.build();
  } catch (const QZAWGCompilerException& e) {
    error(e.what(), currentLine_);
  }

  // The prefetch stage names the waves this core uses, and the wavetable then indexes, aligns and
  // finally allocates them. The two allocation steps in the middle run only for FIFO play, and
  // they must precede allocate(). Unlike the build step, a failure here throws at once.
  try {
    callCompileStageHook(compileStageHook, "usedWaveforms");
    const std::vector<std::shared_ptr<Waveform>> used = prefetch.usedWaveforms(config_.coreIndex);
    callCompileStageHook(compileStageHook, "setUsedWaveforms");
    wavetable_->setUsedWaveforms(used);
    callCompileStageHook(compileStageHook, "assignWaveIndexImplicit");
    wavetable_->assignWaveIndexImplicit();
    callCompileStageHook(compileStageHook, "alignWaveformSizes");
    wavetable_->alignWaveformSizes();
    if (config_.fifoPlay) {
      callCompileStageHook(compileStageHook, "assignWaveformAllocationSizes");
      wavetable_->assignWaveformAllocationSizes();
      callCompileStageHook(compileStageHook, "assignAllocation");
      prefetch.assignAllocation();
    }
    callCompileStageHook(compileStageHook, "allocate");
    // The first argument needs both flags: directWavePlay without fifoPlay passes false.
    wavetable_->allocate(config_.directWavePlay && config_.fifoPlay, deviceConstants_.directWaveIndexing);
  } catch (const WavetableException& e) {
    error(e.what());
    throw CompilerException("Error updating waveforms");
  } catch (const std::bad_alloc&) {
    outOfMemory("Error updating waveforms");
  }

  try {
    // Runs after allocate(), once the waves have been placed. A failure is recorded like one of
    // build().
    callCompileStageHook(compileStageHook, "checkMemory");
    prefetch.checkMemory();
  } catch (const QZAWGCompilerException& e) {
    error(e.what(), currentLine_);
  }

  if (config_.dumpFlags & dumpSchedulingTree) {
    std::cout << "Generated Tree:\n" << kSeparator;
    prefetch.print(nullptr, 0);
  }

  try {
    callCompileStageHook(compileStageHook, "generateAsm");
    // A failure here ends the compilation, so the list is handed over.
    asmList_ = prefetch.generateAsm(std::move(asmList_));
  } catch (const QZAWGCompilerException& e) {
    throw CompilerException(e.what());
  }

  try {
    callCompileStageHook(compileStageHook, "optimizeAsmList");
    asmList_ = optimizer.optimizeAsmList(std::move(asmList_));
  } catch (const OptimizeException& e) {
    // The compilation fails; the list goes on as the optimiser left it.
    asmList_ = std::move(optimizer.list);
    error(e.what(), e.line() >= 0 ? e.line() : currentLine_);
  }

  // Added after the last optimiser pass, which therefore does not see it, and placed ahead of the
  // start label.
  if (config_.deviceType == AwgDeviceType::VeskLI || config_.deviceType == AwgDeviceType::VeskQA) {
    AsmList prologue = asmCommands_->prologue();
    // Grown to the exact size first: an insert that has to grow the list
    // would double its room.
    asmList_.reserve(asmList_.size() + prologue.size());
    asmList_.insert(asmList_.begin(), std::make_move_iterator(prologue.begin()),
                    std::make_move_iterator(prologue.end()));
  }
  if (config_.sourceComments) {
    annotateSource(asmList_, sourceLines_);
  }
  if (config_.dumpFlags & dumpAsmList) {
    std::cout << "\nOutput file:\n" << kSeparator;
    printAsmList(asmList_);
  }

  // Tested after the dump, so the listing of a failing program is still printed.
  if (hasErrors_) {
    BOOST_THROW_EXCEPTION(CompilerException("Compiler error while assembling output file"));
  }

  // Must run before the loop below moves the instructions out of asmList_. The program is complete
  // by now, so a failed analysis gives a warning and the result is still returned.
  if (config_.timingAnalysis) {
    timingGraph_.removeByScope("-args");
    try {
      TimingAnalysis analysis(deviceConstants_, asmList_);
      callCompileStageHook(compileStageHook, "timingAnalysis");
      analysis.run(timingGraph_, 0, Delay(0), -1);
      if (config_.dumpFlags & dumpTimingJson) {
        std::cout << timingGraph_.toJson();
      }
    } catch (const TimingAnalysisException& e) {
      warning(e.what());
    }
  }
  if (config_.dumpFlags & dumpScopes) {
    globalScope->printTree();
  }

  std::vector<Assembler> result;
  result.reserve(asmList_.size());
  // A long result is backed by huge pages before it is filled.
  adviseLargeStorage(result.data(), result.capacity() * sizeof(Assembler));
  // The instructions move into the result; the list keeps each entry's command
  // and line, all that the line number table reads.
  for (AsmEntry& entry : asmList_) {
    // Labels stay in the result. The same entries are skipped as in lineNumberTable, so a position
    // p in that table refers to result[p - 1].
    if (entry.instr.command != kCommandNone) {
      result.push_back(std::move(entry.instr));
      // Written back because a moved-from instruction need not keep its command, and
      // getLineNumbers() tells instructions, labels and empty entries apart by it.
      entry.instr.command = result.back().command;
    }
  }
  // Reached only on success: after an exception or an early empty return the getters still give
  // the earlier values.
  channelMask_ = prefetch.getChannelMask();
  flaggedPlay_ = prefetch.hasFlaggedPlay();
  deviceSampleRateUsed_ = staticScope->deviceSampleRateUsed();
  return result;
}

void Compiler::printTree(const std::shared_ptr<Expression>& node, const std::string& prefix) {
  // The qualifier is needed because the member of the same name hides the free function.
  compiler::printTree(std::cout, node, prefix);
}

// Text with at least one CRLF loses only the CR of each pair, so "a\r\nb\rc" becomes "a\nb\rc" and
// keeps its lone CR. Without a CRLF every CR becomes a line feed: "a\rb" gives "a\nb".
std::string Compiler::normalizeLineEndings(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  if (text.find("\r\n") != std::string::npos) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        continue;
      }
      result.push_back(text[i]);
    }
    return result;
  }
  result = text;
  for (char& c : result) {
    if (c == '\r') {
      c = '\n';
    }
  }
  return result;
}

void Compiler::addMessage(MessageType type, int32_t line, const std::string& text) {
  std::string stored = text;
  // Removes one trailing line feed at most; the text "x\n\n" keeps its first.
  if (!stored.empty() && stored.back() == '\n') {
    stored.pop_back();
  }
  messages_.add(type, line, std::move(stored));
}

// A negative line means the current one, while 0 is stored as given. Only this function sets
// hasErrors_; warnings and infos never make a compilation fail.
void Compiler::error(const std::string& text, int32_t line) {
  addMessage(MessageType::error, line < 0 ? currentLine_ : line, text);
  hasErrors_ = true;
}

void Compiler::warning(const std::string& text, int32_t line) {
  addMessage(MessageType::warning, line < 0 ? currentLine_ : line, text);
}

void Compiler::info(const std::string& text, int32_t line) {
  addMessage(MessageType::info, line < 0 ? currentLine_ : line, text);
}

std::vector<int32_t> Compiler::getChannels() const {
  // Two values: the channel mask, then 1 or 0 for a flagged play.
  return {static_cast<int32_t>(channelMask_), flaggedPlay_ ? 1 : 0};
}

// Works after compile() because the list keeps each entry's line and command.
std::vector<int32_t> Compiler::getLineNumbers(int32_t base) const { return lineNumberTable(asmList_, base); }

std::vector<uint32_t> Compiler::getNodes() const { return customFunctions_->writtenNodes; }

ExternalTriggerMode Compiler::externalTriggerMode() const { return customFunctions_->externalTriggerMode; }

std::string Compiler::getTimingJson() const {
  // Empty when timing analysis is off, even though the graph is recorded in either case.
  return config_.timingAnalysis ? timingGraph_.toJsonSection() : std::string();
}

}  // namespace vorlix::compiler
