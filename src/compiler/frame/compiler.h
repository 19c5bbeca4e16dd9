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
#include <set>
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
class Value;
class WaveformGenerator;
class Wavetable;
struct AWGCompilerConfig;
struct DeviceConstants;
enum class ExternalTriggerMode : int32_t;
struct EvalResults;
struct Expression;
enum class OperatorType : int32_t;

class Compiler {
 public:
  // Builds the collaborators and gives the wavetable the target's bound of one
  // waveform (maxWaveformBytes of the configuration); fails only where one of
  // their constructors fails.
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
  // running out of memory is one too (message 49); exceptions of other types from
  // the stages after evaluation pass through.
  std::vector<Assembler> compile(const std::string& source);

  // Scanner and parser: the syntax tree, empty for a program without declarations
  // and statements. Appends the source lines. Throws CompilerException ("Lexer
  // error while parsing sequence", "Syntax error while parsing sequence").
  std::shared_ptr<Expression> parse(const std::string& source);
  // Evaluates one node in a scope; an empty pointer stands for no result (a
  // missing node, a cancelled compilation, a node that yields nothing). Problems
  // of the program are reported as messages. Throws CompilerException for an
  // internal error and when 500 evaluations would be in progress at once; the
  // Value conversions and the scopes may throw their own exceptions, which end
  // the compilation.
  std::shared_ptr<EvalResults> evaluate(const std::shared_ptr<Expression>& node,
                                        const std::shared_ptr<Resources>& scope);
  // As evaluate(tree, scope) for a whole program, whose tree it takes apart: each
  // statement of the top-level lists (the root list and the lists in it) is
  // freed once evaluated, so that the evaluation reuses its memory. A function's
  // body stays with its scope. Throws as evaluate.
  std::shared_ptr<EvalResults> evaluateProgram(std::shared_ptr<Expression> tree,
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

  std::vector<CompilerMessage> getMessages() const { return messages_.messages(); }
  // The channel mask and 1 or 0 for flagged play.
  std::vector<int32_t> getChannels() const;
  // Instruction address to source line table from `base` (see lineNumberTable).
  std::vector<int32_t> getLineNumbers(int32_t base) const;
  std::vector<uint32_t> getNodes() const;
  // The timing graph's JSON section when the timing analysis is on, else empty.
  std::string getTimingJson() const;
  bool usesDeviceSampleRate() const noexcept { return deviceSampleRateUsed_; }
  // How the program triggers externally (none, DIO or Corlink).
  ExternalTriggerMode externalTriggerMode() const;
  // Device option codes the program needs, sorted; nothing fills it yet.
  const std::set<std::string>& requiredOptions() const noexcept { return requiredOptions_; }

  // The line of the construct being evaluated; messages at line -1 take it.
  int32_t currentLine() const noexcept { return currentLine_; }
  void setCurrentLine(int32_t line) noexcept { currentLine_ = line; }
  bool hasErrors() const noexcept { return hasErrors_; }

  // The collaborators the evaluator works with, for tests and the compile driver.
  const std::shared_ptr<Wavetable>& wavetable() const noexcept { return wavetable_; }
  const std::shared_ptr<WaveformGenerator>& waveformGenerator() const noexcept { return waveformGenerator_; }
  const TimingGraph& timingGraph() const noexcept { return timingGraph_; }

 private:
  // compile without the out-of-memory barrier.
  std::vector<Assembler> compileProgram(const std::string& source);
  // Records message 49 and throws CompilerException with the failure text.
  [[noreturn]] void outOfMemory(const char* failure);
  using Node_ = std::shared_ptr<Expression>;
  using Scope = std::shared_ptr<Resources>;
  using Results = std::shared_ptr<EvalResults>;
  struct CaseList;

  bool cancelRequested() const;
  void warnAtCurrentLine(const std::string& text) { warning(text, -1); }
  // The line of the node being entered becomes the line of the messages, of the
  // entries built and of the waveforms made.
  void enterLine(int32_t line);
  // The line when it is not negative, else the current line.
  int32_t lineOr(int32_t line) const { return line < 0 ? currentLine_ : line; }

  // --- Evaluator frame: lists, literals, array reads ---
  Results dispatch(const Node_& node, const Scope& scope);
  Results evalArgList(const Node_& node, const Scope& scope);
  Results evalArgument(const Node_& node, const Scope& scope);
  // With `release`, each statement is freed once evaluated and a list among them
  // is evaluated the same way (the top-level lists of evaluateProgram).
  Results evalStatementList(const Node_& node, const Scope& scope, bool release = false);
  Results evalStatement(const Node_& node, const Scope& scope);
  Results evalDeclList(const Node_& node, const Scope& scope);
  Results evalValue(const Node_& node);
  Results evalArray(const Node_& node, const Scope& scope);
  Results evalVariable(const Node_& node, const Scope& scope);

  // --- Statements and unary operations ---
  Results evalCommand(const Node_& node, const Scope& scope);
  Results evalNegate(const Node_& node, const Scope& scope);
  Results evalInvert(const Node_& node, const Scope& scope);
  Results evalNot(const Node_& node, const Scope& scope);
  Results negateWave(double factor, const Results& wave);

  // --- Binary operators and assignment ---
  Results evalOperator(const Node_& node, const Scope& scope);
  Results evalAssign(const Results& left, const Results& right, const Node_& node, const Scope& scope);
  Results evalAdd(const Results& left, const Results& right, const Scope& scope);
  Results evalSubtract(const Results& left, const Results& right, const Scope& scope);
  Results evalMultiply(const Results& left, const Results& right, const Scope& scope);
  Results evalDivide(const Results& left, const Results& right);
  Results evalModulo(const Results& left, const Results& right);
  Results evalIncrement(const Results& left, const Results& right, const Scope& scope);
  Results evalDecrement(const Results& left, const Results& right, const Scope& scope);
  Results evalStep(const Results& left, const Results& right, const Scope& scope, int32_t step);
  Results multiplyVarByConst(const Results& var, const Results& constant, const Scope& scope);
  Results callWaveFunction(const std::string& name, const Results& a, const Results& b);
  Results scaleWave(const Results& factor, const Results& wave);
  Results makeConstWave(uint64_t length, double value);
  // A waveform function; its failures are reported and give an empty results.
  Results generateWave(const std::string& name, const std::vector<Value>& arguments);
  // Whether the divisor is a zero that must be reported (a parameter of a
  // function checked at its definition holds 0 only for the check).
  bool zeroDivisor(const Results& divisor) const;
  Results evalEqual(const Results& left, const Results& right, const Scope& scope);
  Results evalLess(const Results& left, const Results& right, const Scope& scope);
  Results evalGreater(const Results& left, const Results& right, const Scope& scope);
  Results compare(const Results& left, const Results& right, const Scope& scope, OperatorType type);
  Results toBoolean(const Results& operand, const Scope& scope);
  Results negateBoolean(const Results& operand, const Scope& scope);
  Results evalLogicalAnd(const Results& left, const Results& right, const Scope& scope);
  Results evalLogicalOr(const Results& left, const Results& right, const Scope& scope);
  Results evalBitwiseAnd(const Results& left, const Results& right, const Scope& scope);
  Results evalBitwiseOr(const Results& left, const Results& right, const Scope& scope);
  Results evalBitwise(const Results& left, const Results& right, const Scope& scope, bool isAnd);
  Results evalShift(const Results& left, const Results& right, const Scope& scope, int32_t direction);

  // --- Functions and calls ---
  Results evalFunction(const Node_& node, const Scope& scope);
  Results evalFunctionCall(const Node_& node, const Scope& scope);
  Results evalBuiltinCall(const Node_& node, const Scope& scope, const std::string& name);
  Results evalUserCall(const Node_& node, const Scope& scope, const std::string& name);
  Results evalReturn(const Node_& node, const Scope& scope);

  // --- Conditions, switch and loops ---
  Results evalIf(const Node_& node, const Scope& scope);
  Results evalIfElse(const Node_& node, const Scope& scope);
  Results evalConditional(const Node_& node, const Scope& scope);
  // Evaluates the node with the scope's trial flag set, then restores the flag.
  Results evaluateOnTrial(const Node_& node, const Scope& trialScope, const Scope& evaluationScope);
  Results evalSwitch(const Node_& node, const Scope& scope);
  std::vector<Results> collectCases(const Node_& body, const Scope& switchScope, const Element& switchElement,
                                    const Element& joinElement, const Results& expression);
  void evalCase(const Node_& caseNode, CaseList& cases, const Scope& switchScope, const Element& switchElement,
                const Results& expression);
  Results makeCaseRecord(const Node_& caseNode, const Scope& switchScope, const Element& switchElement);
  Results evalWhile(const Node_& node, const Scope& scope);
  Results evalDoWhile(const Node_& node, const Scope& scope);
  Results evalFor(const Node_& node, const Scope& scope);
  Results evalRepeat(const Node_& node, const Scope& scope);
  AsmList branchIfFalse(const Results& condition, const std::string& label);
  AsmList branchIfTrue(const Results& condition, const std::string& label);

  const AWGCompilerConfig& config_;
  const DeviceConstants& deviceConstants_;
  int32_t currentLine_ = 0;
  bool hasErrors_ = false;
  bool inFunctionCall_ = false;        // a user function's body is evaluated for a call
  bool inFunctionDefinition_ = false;  // a function's body is checked at its definition
  uint64_t recursionDepth_ = 0;
  uint32_t channelMask_ = 0;
  bool flaggedPlay_ = false;
  bool deviceSampleRateUsed_ = false;
  std::shared_ptr<Node> mainNode_;
  CompilerMessageList messages_;
  std::set<std::string> requiredOptions_;
  std::vector<std::string> returnLabels_;
  std::vector<std::string> sourceLines_;
  AsmList asmList_;  // after compile: the commands and lines of its entries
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
