// CustomFunctions: the registry of the language's built-in functions. The
// evaluator sends every call of a name that is not a program function to call,
// which resolves the name in a fixed order: the deprecated names (a warning), the
// names refused in FIFO play mode, the table of built-in functions, the math
// functions on constant arguments, and last the waveform functions through the
// built-in generate. Every built-in takes the evaluated arguments and the scope of
// the call and returns a new EvalResults: its values, its asm entries and, for a
// scheduling entry, its Node.
//
// Built here: dispatch and generate; now, at, error, info, lock, unlock and sync
// (custom_functions_messages.cpp); the play and prefetch built-ins
// (custom_functions_play.cpp) with their waveform arguments (play_arguments.h);
// assignWaveIndex, setWaveDIO, waitWave and waitPlayQueueEmpty
// (custom_functions_wave_index.cpp); the node writes setInt and setDouble
// (custom_functions_nodes.cpp) over the device node maps (node_map.h); the
// oscillator, sweep and demodulator-wait built-ins
// (custom_functions_oscillators.cpp); the wait and trigger built-ins
// (custom_functions_triggers.cpp); the register, DIO, counter and random-number
// built-ins (custom_functions_registers.cpp); the readout, feedback and Corlink
// built-ins (custom_functions_readout.cpp).
//
// Failures: CustomFunctionsException (a catalogue message) or
// CustomFunctionsValueException (a message and the 0-based position of the
// argument at fault); WavetableException and ValueException pass where a
// built-in says so, and the message formatting of error and info lets
// boost::io::format_error pass. A failing call adds nothing to the program but
// a claimed trigger mode and waveforms generated before the failure.
//
// One per Compiler, which keeps it for its lifetime; used by the compiling thread
// only, nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/builtins/node_map.h"
#include "compiler/math/math_compiler.h"
#include "compiler/scope/eval_result_value.h"

namespace vorlix::compiler {

class AsmCommands;
class PlayArguments;
class Resources;
class Wavetable;
class WaveformGenerator;
struct AWGCompilerConfig;
struct DeviceConstants;
struct EvalResults;
struct Node;
struct Waveform;

// The external trigger mode of a program: the first built-in that uses the DIO or
// the Corlink interface fixes it.
enum class ExternalTriggerMode : int32_t { none = 0, dio = 1, corlink = 2 };

// The phase word of a node or a sine generator: degrees times the single
// precision nearest to 2^23/360, rounded, as a 23-bit two's-complement word
// (180 degrees is +0x400000). Degrees whose product leaves the 32-bit range are
// first reduced modulo 360.
int32_t phaseToWord(float degrees);
// The oscillator frequency word: trunc(hz * 2^48 / sampleRate).
int64_t frequencyWord(double hz, double sampleRate);

class CustomFunctions {
 public:
  using Results = std::shared_ptr<EvalResults>;
  using Arguments = std::vector<EvalResultValue>;
  using BuiltinFunction = std::function<Results(const Arguments&, std::shared_ptr<Resources>)>;
  using MessageCallback = std::function<void(const std::string&)>;

  // The modes of the shared play procedures.
  enum class PlayMode : int32_t { prefetch = 0, play = 1, playNow = 3, digTrigger = 4 };
  enum class IndexedPlayMode : int32_t { play = 1, aux = 2, playNow = 3 };

  // The configuration and the constants must outlive the object. Makes the
  // private table of the other cores' waveforms from the constants and the
  // configuration's base address and waveform cache.
  CustomFunctions(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
                  std::shared_ptr<Wavetable> wavetable, std::shared_ptr<WaveformGenerator> waveformGenerator,
                  std::shared_ptr<AsmCommands> asmCommands, MessageCallback messageCallback);
  ~CustomFunctions();
  CustomFunctions(const CustomFunctions&) = delete;
  CustomFunctions& operator=(const CustomFunctions&) = delete;

  // --- Dispatch ---
  // A deprecated name warns (52, 53) and goes on; in FIFO play mode a refused name
  // throws 55; then the built-in, a math function (71 for an argument that is
  // not const or cvar; the math errors with their text), or the waveform function
  // through generate.
  Results call(const std::string& name, const Arguments& arguments, std::shared_ptr<Resources> scope);
  // Whether the name is a built-in, a deprecated name, a math function with any
  // number of arguments, or a waveform function (deprecated names included).
  bool exists(const std::string& name) const;
  // Throws 70 "function '<name>' not supported on <device> devices" unless the
  // target's device type is in the mask.
  void checkDevice(const std::string& name, uint32_t mask) const;
  // The built-in generate(name, arguments...): 99 without a string first, 94
  // without arguments for the function, 100 for a var argument; an argument of
  // kind arg gives a wave value of kind arg with an empty name and generates
  // nothing. The generator's exceptions come back as CustomFunctionsException
  // and CustomFunctionsValueException with the same text (and position).
  Results generate(const Arguments& arguments, std::shared_ptr<Resources> scope);
  // generate with the name put in front of the arguments.
  Results callWaveformFunction(const std::string& name, const Arguments& arguments, std::shared_ptr<Resources> scope);

  // --- Shared by several built-ins ---
  // The text of error and info: the first argument is a Boost.Format template,
  // the others fill it (texts as they are, whole numbers as integers, others as
  // doubles). Throws 132 without arguments, 67 for a first argument that is not a
  // string or a later one that is neither string, const nor cvar, and
  // boost::io::format_error when the template does not fit the values.
  std::string formatMessage(const Arguments& arguments, const std::string& name) const;
  // Appends the synchronisation entries of the device type: st R0, 110 on Pralo,
  // a sync_fiorel node on VeskLI, nothing on the others. Returns the result.
  Results appendSync(Results result, const std::shared_ptr<Resources>& scope) const;
  // Fixes the external trigger mode; throws 76 when the other mode is held.
  void claimTriggerMode(ExternalTriggerMode mode);
  // On the Brastow generation with exactly two arguments: the second (a var's
  // register, or a fresh register loaded with its unsigned value) stored to I/O
  // address 111. Returns the result.
  Results storeCorlinkMask(const Arguments& arguments, Results result) const;

  // --- Node writes ---
  // The node map of the target, built on first use (209 for a type without one).
  const NodeMap& getNodeMap();
  // A copy of the node's entry; CustomFunctionsValueException 128 when the map
  // has no such path.
  NodeMapEntry lookupNode(const std::string& path);
  // Appends address and word count to writtenNodes unless the address is listed.
  void recordWrittenNode(uint32_t address, uint32_t words);
  // Whether the device has the option (exact code); a found code is recorded in
  // recordedNames.
  bool hasOption(const std::string& code);
  // DEVICE_SAMPLE_RATE when the constants define it (a read that marks it used),
  // else the device's sample clock; Hz.
  double sampleRate() const;
  // The asm entries writing the value to the node of the path: a request to the
  // firmware ending in trap, or a direct write to the sequencer's local window;
  // records the node. A path that is a function parameter gives an empty result,
  // and so does a "/N/" prefix naming this core. Throws 128 and 129 as
  // CustomFunctionsValueException, 124, 126 and 127 as CustomFunctionsException,
  // std::out_of_range for a prefix number beyond 32 bits; warns 125 when the value
  // loses precision. Nothing is emitted or recorded when it throws.
  Results writeNode(const EvalResultValue& path, const EvalResultValue& value, const EvalResultValue& extra,
                    const std::shared_ptr<Resources>& scope);

  // --- Oscillators ---
  // Appends addi r, R0, cycles; st r, 105 with a fresh register r.
  void appendWait(const Results& result, uint32_t cycles) const;
  // Appends the low and the high word of the value, stored through one fresh
  // register to the two addresses.
  void appendStore64(const Results& result, uint64_t value, int32_t lowAddress, int32_t highAddress) const;
  // Whether resetOscPhase may reset the oscillators of the mask from this AWG:
  // 16 bits with the multi-frequency option, else 4, and within this AWG's field
  // unless four cores run the program.
  bool isOscMaskAllowed(uint32_t mask);

  // Length warnings of a waveform (none for null): 238 below the minimum, else
  // 222 when the length is not a multiple of the granularity.
  void checkWaveformLength(const std::shared_ptr<Waveform>& waveform, uint32_t minimum) const;
  // A play length raised to the minimum (warning 239) and extended to the
  // granularity (warning 223).
  uint32_t raisePlayLength(uint32_t length) const;
  uint32_t alignPlayLength(uint32_t length) const;
  // The cycles a dummy play of the length at the rate waits, computed in 64 bits
  // and limited to 0xFFFFFFFF.
  uint32_t dummyPlayCycles(uint32_t length, int32_t rate) const;
  // A result with the two entries of a wait: addi r, R0, cycles; st r, 30.
  Results waitCycles(uint32_t cycles) const;
  // The one waveform a core plays for the list of waveform arguments (see
  // play_arguments.h): the named waveform, a copy grown to `longest`, or the
  // channels of several combined; another core's waveform is made in
  // otherCoresWavetable. Throws CustomFunctionsValueException: 231 when no
  // argument names a waveform, 154 for more channels than the limit, and the
  // wavetable's and generator's failures with their text.
  std::shared_ptr<Waveform> resolveCoreWaveform(const Arguments& list, uint16_t limit, bool aux,
                                                const std::string& name, uint32_t longest, bool otherCore);

  // --- State ---
  const AWGCompilerConfig& config;
  const DeviceConstants& deviceConstants;
  std::shared_ptr<Resources> constantsScope;  // the predefined constants; set per compilation
  std::shared_ptr<Wavetable> wavetable;
  std::shared_ptr<Wavetable> otherCoresWavetable;  // waveforms generated for the other cores
  std::shared_ptr<WaveformGenerator> waveformGenerator;
  std::shared_ptr<AsmCommands> asmCommands;
  const std::unordered_map<std::string, BuiltinFunction> functions;
  const std::unordered_map<std::string, std::vector<std::string>> deprecatedFunctions;
  const std::set<std::string> fifoIncompatibleFunctions;
  const MathCompiler mathCompiler;
  std::vector<uint32_t> writtenNodes;  // node writes: address, word count, ...
  MessageCallback messageCallback;
  ExternalTriggerMode externalTriggerMode = ExternalTriggerMode::none;
  std::set<std::string> recordedNames;

 private:
  std::unique_ptr<const NodeMap> nodeMap_;

  std::unordered_map<std::string, BuiltinFunction> makeFunctionTable();
  void warn(const std::string& text) const;
  // A new result holding one void value.
  static Results voidResults();

  // Messages, time, locks and sync.
  Results now(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results at(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results error(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results info(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results lock(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results unlock(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results lockEntry(const Arguments& arguments, bool locking);
  Results sync(const Arguments& arguments, std::shared_ptr<Resources> scope);

  // Plays and prefetches.
  Results prefetch(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results prefetchIndexed(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playWave(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playWaveNow(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playWaveDigTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playWaveIndexed(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playWaveIndexedNow(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playAuxWaveIndexed(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playAuxWave(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playDIOWave(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playZero(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playHold(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playWaveDIO(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playWaveCorlink(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results playWaveCommon(const Arguments& arguments, const std::shared_ptr<Resources>& scope, PlayMode mode);
  Results playWaveIndexedCommon(const Arguments& arguments, const std::shared_ptr<Resources>& scope,
                                IndexedPlayMode mode);
  Results playSilence(const Arguments& arguments, bool hold);
  // The auxiliary channels of this core's entries as one argument per channel;
  // channels without an entry name a waveform of zeros.
  Arguments auxiliarySlots(const PlayArguments& playArguments);
  // The dummy play of a core without a waveform: a used waveform of zeros of the
  // length, the dummyplay entry with the cores' waveforms, then the wait.
  void appendDummyPlay(const Results& results, uint32_t length,
                       const std::vector<std::shared_ptr<Waveform>>& coreWaveforms, uint64_t waitCycleCount);

  // Wave index, DIO table and wave queue.
  Results assignWaveIndex(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setWaveDIO(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitWave(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitPlayQueueEmpty(const Arguments& arguments, std::shared_ptr<Resources> scope);

  // Node writes.
  Results setInt(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setDouble(const Arguments& arguments, std::shared_ptr<Resources> scope);

  // Oscillators and sweeps.
  Results setOscFreq(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results configFreqSweep(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setSweepStep(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setSinePhase(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results incrementSinePhase(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results sinePhase(const Arguments& arguments, const std::string& name, int32_t base);
  Results resetOscPhase(const Arguments& arguments, std::shared_ptr<Resources> scope);
  // The oscillator mask bits this AWG owns.
  uint32_t oscillatorField();
  // The oscillator index of argument 0; 107 beyond the device's oscillators.
  int32_t checkOscillator(const Arguments& arguments, const std::string& name) const;
  // Records the node as written when the map has it; never fails.
  void recordNodeQuietly(const std::string& path);
  void recordOscillatorNode(int32_t oscillator);

  // Demodulator and sine generator waits.
  Results waitDemodOscPhase(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitDemodSample(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitSineOscPhase(const Arguments& arguments, std::shared_ptr<Resources> scope);

  // Waits and triggers.
  Results wait(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitAnaTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitDigTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitDIOTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitCorlinkTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitCntTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results waitQAResultTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getAnaTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getDigTrigger(const Arguments& arguments, std::shared_ptr<Resources> scope);
  // A var result that is 1 when a bit of the mask is set in the trigger word.
  Results readTriggerBit(int32_t mask, const std::string& labelPrefix, const std::shared_ptr<Resources>& scope);

  // Registers, DIO, counters and random numbers.
  Results setDIO(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getDIO(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getDIOTriggered(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setUserReg(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getUserReg(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getCnt(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getSweeperLength(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setID(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setRate(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setPrecompClear(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results resetRTLoggerTimestamp(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results randomSeed(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setPRNGSeed(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results setPRNGRange(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getPRNGValue(const Arguments& arguments, std::shared_ptr<Resources> scope);
  // The user register index of argument 0; checked unless the argument is a
  // function parameter.
  int32_t userRegister(const Arguments& arguments, int32_t rangeMessage) const;

  // Readout, feedback and Corlink.
  Results startQA(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results startQAMonitor(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results startQAResult(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getQAResult(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getFeedback(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results getCorlinkData(const Arguments& arguments, std::shared_ptr<Resources> scope);
  Results feedbackRead(const Arguments& arguments, const std::shared_ptr<Resources>& scope, const std::string& name,
                       bool corlinkOnly);
  Results executeTableEntry(const Arguments& arguments, std::shared_ptr<Resources> scope);
};

}  // namespace vorlix::compiler
