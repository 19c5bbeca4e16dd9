// Compiler: one compilation of one sequencer program for one AWG core. The compile
// driver constructs it, optionally hands it a cancel callback, calls compile()
// once and then reads the results through the accessors. compile() normalises the
// line ends, parses, builds the scopes, evaluates the syntax tree, frames the asm
// list and drives scheduling, the wavetable, optimisation and the optional timing
// analysis. Everything the user should read goes into the message list.
//
// One thread at a time; the Compiler takes no lock. The configuration and the
// device constants are held by reference and must outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/frame/compiler_message.h"
#include "compiler/frame/parse_context.h"
#include "compiler/schedule/timing_graph.h"

namespace vorlix::compiler {

class AsmCommands;
class CancelCallback;
class CustomFunctions;
class ProgressCallback;
class Resources;
class WaveformGenerator;
class Wavetable;
struct AWGCompilerConfig;
struct DeviceConstants;
struct EvalResults;
struct Expression;

class Compiler {
 public:
  // Builds the collaborators; fails only where one of their constructors fails.
  Compiler(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
           std::shared_ptr<Wavetable> wavetable);
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Replaces the cancel callback of the compilation and of the waveform functions.
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback);

  // The whole compilation; the instructions of the final list (no command -1), in
  // order. Empty when the program has no statement or the cancel callback says so.
  // Throws CompilerException after the explaining messages have been added;
  // exceptions of other types from the stages after evaluation pass through.
  std::vector<Assembler> compile(const std::string& source);

  // Scanner and parser: the syntax tree, empty for a program without declarations
  // and statements. Appends the source lines. Throws CompilerException ("Lexer
  // error while parsing sequence", "Syntax error while parsing sequence").
  std::shared_ptr<Expression> parse(const std::string& source);
  // Evaluates one node in a scope; an empty pointer stands for no result.
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Expression>& node,
                                        const std::shared_ptr<Resources>& scope);
  // The syntax-tree dump on standard output.
  static void printTree(const std::shared_ptr<Expression>& node, const std::string& prefix);

  // Every "\r\n" becomes "\n" when the text has one; otherwise every "\r" does.
  static std::string normalizeLineEndings(const std::string& text);

  // Adds a message unless one with the same line and text is stored (a trailing
  // line feed is dropped first); an error meeting a stored warning or info of the
  // same line and text turns that entry into an error.
  void addMessage(MessageType type, int32_t line, const std::string& text);
  // A negative line means the current line. error() also marks the compilation failed.
  void error(const std::string& text, int32_t line = -1);
  void warning(const std::string& text, int32_t line = -1);
  void info(const std::string& text, int32_t line = -1);

  std::vector<CompilerMessage> getMessages() const { return messages_; }
  // The channel mask and 1 or 0 for flagged play.
  std::vector<int32_t> getChannels() const;
  // Instruction address to source line table from `base` (see lineNumberTable).
  std::vector<int32_t> getLineNumbers(int32_t base) const;
  std::vector<uint32_t> getNodes() const;
  // The timing graph's JSON section when the timing analysis is on, else empty.
  std::string getTimingJson() const;
  bool usesDeviceSampleRate() const noexcept { return deviceSampleRateUsed_; }

  // The line of the construct being evaluated; messages at line -1 take it.
  int32_t currentLine() const noexcept { return currentLine_; }
  void setCurrentLine(int32_t line) noexcept { currentLine_ = line; }
  bool hasErrors() const noexcept { return hasErrors_; }

 private:
  bool cancelRequested() const;
  void warnAtCurrentLine(const std::string& text) { warning(text, -1); }

  const AWGCompilerConfig& config_;
  const DeviceConstants& deviceConstants_;
  int32_t currentLine_ = 0;
  bool hasErrors_ = false;
  [[maybe_unused]] bool inFunctionCall_ = false;
  [[maybe_unused]] bool inFunctionDefinition_ = false;
  uint64_t recursionDepth_ = 0;
  uint32_t channelMask_ = 0;
  bool flaggedPlay_ = false;
  bool deviceSampleRateUsed_ = false;
  std::shared_ptr<Node> mainNode_;
  std::vector<CompilerMessage> messages_;
  std::vector<std::string> returnLabels_;
  std::vector<std::string> sourceLines_;
  AsmList asmList_;
  std::shared_ptr<Wavetable> wavetable_;
  std::shared_ptr<AsmCommands> asmCommands_;
  std::shared_ptr<WaveformGenerator> waveformGenerator_;
  std::shared_ptr<CustomFunctions> customFunctions_;
  TimingGraph timingGraph_;
  std::weak_ptr<CancelCallback> cancelCallback_;
  std::weak_ptr<ProgressCallback> progressCallback_;
  ParseContext parseContext_;
};

}  // namespace vorlix::compiler
