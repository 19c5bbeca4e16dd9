/*
 * Maps the names of the sequencer language's built-in functions to member functions and carries
 * out calls to them. The constructor builds the name table once; each call then passes the
 * deprecation warning and the FIFO check before the name is looked up in that table, among the
 * math functions and finally in the waveform generator. Calls that reach the generator go through
 * the same steps as an explicit generate. The helpers at the end are shared by built-ins: they
 * make empty results, keep the external trigger mode consistent across calls and emit the code for
 * a mask argument.
 */
#include "compiler/builtins/custom_functions.h"

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/builtin_arguments.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {

// The second wavetable is built from the constructor's parameters, not from the members of the
// same names, so it does not depend on the order in which members are initialised. The function
// table captures this object's address, so a copied table would still call into the object that
// made it.
CustomFunctions::CustomFunctions(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants,
                                 std::shared_ptr<Wavetable> wavetable,
                                 std::shared_ptr<WaveformGenerator> waveformGenerator,
                                 std::shared_ptr<AsmCommands> asmCommands, MessageCallback messageCallback)
    : config(config),
      deviceConstants(deviceConstants),
      wavetable(std::move(wavetable)),
      otherCoresWavetable(std::make_shared<Wavetable>(deviceConstants, config.baseAddress, config.waveCacheSize,
                                                      config.waveCacheDirectory)),
      waveformGenerator(std::move(waveformGenerator)),
      asmCommands(std::move(asmCommands)),
      functions(makeFunctionTable()),
      deprecatedFunctions{
          {"setUser", {"setUserReg"}},
          {"getUser", {"getUserReg"}},
          {"getTrigger", {"getDigTrigger", "getAnaTrigger"}},
          {"waitOscPhaseOfDemod", {"waitDemodOscPhase"}},
          {"startQAResult", {"startQA"}},
          {"startQAMonitor", {"startQA"}},
          {"setReadoutRegisterAddress", {"startQA"}},
      },
      fifoIncompatibleFunctions{"prefetchIndexed", "playWaveNow", "playWaveIndexed", "playWaveIndexedNow",
                                "playDIOWave"},
      messageCallback(std::move(messageCallback)) {}

CustomFunctions::~CustomFunctions() = default;

// Every name is entered whatever the configured device, so finding a name here does not mean that
// the device supports it. Several names may share one member: setID also serves
// setReadoutRegisterAddress and setSeqIndex. A deprecated name needs its own entry to keep
// working, because the deprecation list only produces the warning.
std::unordered_map<std::string, CustomFunctions::BuiltinFunction> CustomFunctions::makeFunctionTable() {
  using Member = Results (CustomFunctions::*)(const Arguments&, std::shared_ptr<Resources>);
  // A built-in without a row here is not reached by its name: call would pass it on to the math
  // functions and the waveform generator.
  const std::pair<const char*, Member> members[] = {
      {"generate", &CustomFunctions::generate},
      {"now", &CustomFunctions::now},
      {"at", &CustomFunctions::at},
      {"error", &CustomFunctions::error},
      {"info", &CustomFunctions::info},
      {"lock", &CustomFunctions::lock},
      {"unlock", &CustomFunctions::unlock},
      {"sync", &CustomFunctions::sync},
      {"prefetch", &CustomFunctions::prefetch},
      {"prefetchIndexed", &CustomFunctions::prefetchIndexed},
      {"playWave", &CustomFunctions::playWave},
      {"playWaveNow", &CustomFunctions::playWaveNow},
      {"playWaveIndexed", &CustomFunctions::playWaveIndexed},
      {"playWaveIndexedNow", &CustomFunctions::playWaveIndexedNow},
      {"playAuxWave", &CustomFunctions::playAuxWave},
      {"playAuxWaveIndexed", &CustomFunctions::playAuxWaveIndexed},
      {"playDIOWave", &CustomFunctions::playDIOWave},
      {"playWaveDIO", &CustomFunctions::playWaveDIO},
      {"playWaveCorlink", &CustomFunctions::playWaveCorlink},
      {"playWaveDigTrigger", &CustomFunctions::playWaveDigTrigger},
      {"playZero", &CustomFunctions::playZero},
      {"playHold", &CustomFunctions::playHold},
      {"assignWaveIndex", &CustomFunctions::assignWaveIndex},
      {"setWaveDIO", &CustomFunctions::setWaveDIO},
      {"waitWave", &CustomFunctions::waitWave},
      {"waitPlayQueueEmpty", &CustomFunctions::waitPlayQueueEmpty},
      {"setInt", &CustomFunctions::setInt},
      {"setDouble", &CustomFunctions::setDouble},
      {"setOscFreq", &CustomFunctions::setOscFreq},
      {"configFreqSweep", &CustomFunctions::configFreqSweep},
      {"setSweepStep", &CustomFunctions::setSweepStep},
      {"setSinePhase", &CustomFunctions::setSinePhase},
      {"incrementSinePhase", &CustomFunctions::incrementSinePhase},
      {"resetOscPhase", &CustomFunctions::resetOscPhase},
      {"waitDemodOscPhase", &CustomFunctions::waitDemodOscPhase},
      {"waitOscPhaseOfDemod", &CustomFunctions::waitDemodOscPhase},
      {"waitDemodSample", &CustomFunctions::waitDemodSample},
      {"waitSineOscPhase", &CustomFunctions::waitSineOscPhase},
      {"wait", &CustomFunctions::wait},
      {"waitTrigger", &CustomFunctions::waitTrigger},
      {"waitAnaTrigger", &CustomFunctions::waitAnaTrigger},
      {"waitDigTrigger", &CustomFunctions::waitDigTrigger},
      {"waitDIOTrigger", &CustomFunctions::waitDIOTrigger},
      {"waitCorlinkTrigger", &CustomFunctions::waitCorlinkTrigger},
      {"waitCntTrigger", &CustomFunctions::waitCntTrigger},
      {"waitQAResultTrigger", &CustomFunctions::waitQAResultTrigger},
      {"setTrigger", &CustomFunctions::setTrigger},
      {"getTrigger", &CustomFunctions::getTrigger},
      {"getAnaTrigger", &CustomFunctions::getAnaTrigger},
      {"getDigTrigger", &CustomFunctions::getDigTrigger},
      {"setDIO", &CustomFunctions::setDIO},
      {"getDIO", &CustomFunctions::getDIO},
      {"getDIOTriggered", &CustomFunctions::getDIOTriggered},
      {"setUserReg", &CustomFunctions::setUserReg},
      {"setUser", &CustomFunctions::setUserReg},
      {"getUserReg", &CustomFunctions::getUserReg},
      {"getUser", &CustomFunctions::getUserReg},
      {"getCnt", &CustomFunctions::getCnt},
      {"getSweeperLength", &CustomFunctions::getSweeperLength},
      {"setID", &CustomFunctions::setID},
      {"setReadoutRegisterAddress", &CustomFunctions::setID},
      {"setSeqIndex", &CustomFunctions::setID},
      {"setRate", &CustomFunctions::setRate},
      {"setPrecompClear", &CustomFunctions::setPrecompClear},
      {"resetRTLoggerTimestamp", &CustomFunctions::resetRTLoggerTimestamp},
      {"randomSeed", &CustomFunctions::randomSeed},
      {"setPRNGSeed", &CustomFunctions::setPRNGSeed},
      {"setPRNGRange", &CustomFunctions::setPRNGRange},
      {"getPRNGValue", &CustomFunctions::getPRNGValue},
      {"startQA", &CustomFunctions::startQA},
      {"startQAMonitor", &CustomFunctions::startQAMonitor},
      {"startQAResult", &CustomFunctions::startQAResult},
      {"getQAResult", &CustomFunctions::getQAResult},
      {"getFeedback", &CustomFunctions::getFeedback},
      {"getCorlinkData", &CustomFunctions::getCorlinkData},
      {"executeTableEntry", &CustomFunctions::executeTableEntry},
  };
  std::unordered_map<std::string, BuiltinFunction> table;
  for (const auto& entry : members) {
    const auto member = entry.second;
    // The member pointer is captured by value because the array is gone once the table is
    // returned. emplace keeps the first entry of a name, so a second row with the same name would
    // have no effect.
    table.emplace(entry.first, [this, member](const Arguments& arguments, std::shared_ptr<Resources> scope) {
      return (this->*member)(arguments, std::move(scope));
    });
  }
  return table;
}

// Without a callback the text is dropped and compilation goes on; a warning never stops a call.
void CustomFunctions::warn(const std::string& text) const {
  if (messageCallback) {
    messageCallback(text);
  }
}

// --- Dispatch ---

CustomFunctions::Results CustomFunctions::call(const std::string& name, const Arguments& arguments,
                                               std::shared_ptr<Resources> scope) {
  // The warning is given on each call, not once per name, and the name is not replaced:
  // setReadoutRegisterAddress warns in favour of startQA but still runs setID.
  if (const auto deprecated = deprecatedFunctions.find(name); deprecated != deprecatedFunctions.end()) {
    const std::vector<std::string>& replacements = deprecated->second;
    if (replacements.size() == 1) {
      warn(ErrorMessages::format(52, name, replacements[0]));
    } else if (replacements.size() == 2) {
      warn(ErrorMessages::format(53, name, replacements[0], replacements[1]));
    } else {
      // A listed name must have one or two replacements to stay callable; any other number refuses
      // the call.
      throw CustomFunctionsException(ErrorMessages::format(54, name));
    }
  }
  // Tested before the lookup, so a refused built-in neither checks its arguments nor emits code.
  if (config.fifoPlay && fifoIncompatibleFunctions.count(name) != 0) {
    throw CustomFunctionsException(ErrorMessages::format(55, name));
  }
  // The table comes first, so a built-in hides a math or waveform function of the same name.
  if (const auto function = functions.find(name); function != functions.end()) {
    return function->second(arguments, std::move(scope));
  }
  // The argument count is part of the question. When the math compiler does not accept the name
  // with this count, the call falls through to the waveform functions, and the error the user sees
  // comes from there.
  if (mathCompiler.exists(name, arguments.size(), false)) {
    std::vector<double> numbers;
    numbers.reserve(arguments.size());
    for (const EvalResultValue& argument : arguments) {
      if (!isConstLike(argument)) {
        throw CustomFunctionsException(ErrorMessages::format(71, name));
      }
    }
    for (const EvalResultValue& argument : arguments) {
      numbers.push_back(argument.value.toDouble());
    }
    auto results = makeResults();
    try {
      results->setValue(Value(mathCompiler.call(name, numbers)));
    } catch (const MathCompilerException& e) {
      // Rethrown with the same text, so callers see one exception type whether a built-in or a
      // math function failed.
      throw CustomFunctionsException(e.what());
    }
    return results;
  }
  // The last resort, also for names nobody knows. Such a name without arguments fails in generate
  // with message 94, before the generator is asked.
  return callWaveformFunction(name, arguments, std::move(scope));
}

// Answers for the name alone: call may still refuse it for FIFO playback, for the device or for
// its arguments. The math compiler is asked with 0 and true here, as there are no arguments to
// count. The generator must be set, since it is consulted for every name the other three do not
// know.
bool CustomFunctions::exists(const std::string& name) const {
  return functions.count(name) != 0 || deprecatedFunctions.count(name) != 0 || mathCompiler.exists(name, 0, true) ||
         waveformGenerator->exists(name);
}

void CustomFunctions::checkDevice(const std::string& name, uint32_t mask) const {
  const auto type = static_cast<uint32_t>(config.deviceType);
  // All bits of the device type must be in the mask. Type 4 passes mask 6, as 6 & 4 is 4, and
  // fails mask 3, as 3 & 4 is 0.
  if ((mask & type) != type) {
    throw CustomFunctionsException(ErrorMessages::format(70, name, awgDeviceTypeName(config.deviceType)));
  }
}

// Puts the function's name in front of the arguments, so that a call f(8, 1) becomes generate("f",
// 8, 1) and both spellings share their checks and messages.
CustomFunctions::Results CustomFunctions::callWaveformFunction(const std::string& name, const Arguments& arguments,
                                                               std::shared_ptr<Resources> scope) {
  Arguments named;
  named.reserve(arguments.size() + 1);
  named.push_back(EvalResultValue{VarType::string, ValueKind::none, Value(name), -1});
  named.insert(named.end(), arguments.begin(), arguments.end());
  return generate(named, std::move(scope));
}

// The first argument names the waveform function and at least one more must follow. The name is
// read before the count is checked because message 94 contains it.
CustomFunctions::Results CustomFunctions::generate(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  if (arguments.empty() || arguments[0].type != VarType::string) {
    throw CustomFunctionsException(ErrorMessages::format(99));
  }
  const std::string name = arguments[0].value.toString();
  if (arguments.size() < 2) {
    throw CustomFunctionsException(ErrorMessages::format(94, name));
  }
  // Used only for the placeholder of an unbound parameter; a generated waveform comes back in the
  // results of evalToResults.
  auto results = makeResults();
  std::vector<Value> values;
  values.reserve(arguments.size() - 1);
  // The first argument that is a var or an unbound parameter decides. With the parameter first,
  // the placeholder is returned and a later var goes unnoticed; with the var first, the call is
  // refused with message 100.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const EvalResultValue& argument = arguments[i];
    if (argument.type == VarType::var) {
      throw CustomFunctionsException(ErrorMessages::format(100, name));
    }
    // Values gathered so far are discarded. The placeholder has type wave, so the surrounding
    // expression still sees a waveform, and an empty string in place of its name.
    if (argument.kind == ValueKind::arg) {
      // A parameter inside a function's body: nothing to generate yet.
      results->setValue(VarType::wave, ValueKind::arg, Value(std::string()));
      return results;
    }
    values.push_back(argument.value);
  }
  try {
    return waveformGenerator->evalToResults(name, values);
  } catch (const WaveformGeneratorException& e) {
    throw CustomFunctionsException(e.what());
  } catch (const WaveformGeneratorValueException& e) {
    // This kind also carries the offending value, which is passed on beside the text.
    throw CustomFunctionsValueException(e.what(), e.value());
  }
}

// --- Shared by several built-ins ---

CustomFunctions::Results CustomFunctions::voidResults() {
  auto results = makeResults();
  results->setValue(VarType::void_);
  return results;
}

// The first claim fixes the mode. Claiming the same mode again changes nothing, while a different
// one is refused, so claims of A, A and B fail at the third. The state outlives the single call,
// which is how conflicts between separate built-ins are found.
void CustomFunctions::claimTriggerMode(ExternalTriggerMode mode) {
  if (externalTriggerMode == ExternalTriggerMode::none) {
    externalTriggerMode = mode;
  } else if (externalTriggerMode != mode) {
    throw CustomFunctionsException(ErrorMessages::format(76));
  }
}

// Hands the result back unchanged unless the device is one of kBrastow and there are exactly two
// arguments, so a caller can pass its result through without testing for either.
CustomFunctions::Results CustomFunctions::storeCorlinkMask(const Arguments& arguments, Results result) const {
  if (!devices::includes(devices::kBrastow, config.deviceType) || arguments.size() != 2) {
    return result;
  }
  const EvalResultValue& mask = arguments[1];
  // A var already lives in a register, which is used directly without a copy.
  int32_t reg = mask.reg;
  if (mask.type != VarType::var) {
    // A constant needs a register of its own first. The cast keeps the 32 bits of the mask, so
    // 0xFFFFFFFF becomes the immediate -1.
    reg = nextUniqueId();
    result->appendAsm(asmCommands->ADDI(reg, 0, static_cast<int32_t>(mask.value.toUint())));
  }
  // Has to follow the ADDI, which puts a constant mask into the register that is stored here.
  result->addAsm(asmCommands->SUSER(reg, 111));
  return result;
}

}  // namespace vorlix::compiler
