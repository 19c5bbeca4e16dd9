// The oscillator and sweep built-ins (setOscFreq, configFreqSweep,
// setSweepStep, setSinePhase, incrementSinePhase, resetOscPhase) and the waits
// for demodulator and sine generator events (waitDemodOscPhase, waitDemodSample,
// waitSineOscPhase).
#include <cmath>
#include <optional>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/builtin_arguments.h"
#include "compiler/builtins/custom_functions.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/scope/resources.h"
#include "foundation/device_type.h"

namespace vorlix::compiler {
namespace {

// I/O addresses of the oscillator registers.
constexpr int32_t kOscillatorIndex = 140;
// setOscFreq stores 0 here and setSweepStep stores the given step; configFreqSweep does not touch
// it.
constexpr int32_t kSweepStep = 141;
// A frequency word is wider than one register, so its low half goes here and its high half to the
// next address; see appendStore64.
constexpr int32_t kStartFrequency = 142;  // and 143
constexpr int32_t kStepFrequency = 144;   // and 145
// On Pralo the sine generator index 0 or 1 is added to this base, giving 112 or 113 for a phase
// and 114 or 115 for an increment. The other sine devices use the base as it stands.
constexpr int32_t kSinePhase = 112;
constexpr int32_t kSinePhaseIncrement = 114;
// Cycles passed to appendWait after the oscillator index has been written.
constexpr uint32_t kOscillatorWait = 10;
constexpr uint32_t kOscillatorDevices = devices::kDorvanQA | devices::kDorvanSG | devices::kDorvanQC;
constexpr uint32_t kSineDevices = devices::kPralo | devices::kDorvanSG | devices::kDorvanQC;
// Bound on the magnitude of both the start frequency and the step of a sweep, in Hz. 1e9 itself is
// still accepted.
constexpr double kSweepFrequencyLimit = 1e9;

bool isSignalGenerator(AwgDeviceType type) { return devices::includes(devices::kDorvanSG | devices::kDorvanQC, type); }

// Trigger masks and indices are read by name from the scope, so the waits below hold no bit values
// of their own.
int32_t readConstant(const std::shared_ptr<Resources>& scope, const std::string& name) {
  return scope->readConst(name, true).value.toInt();
}

// How the eight channels are grouped into AWG cores.
std::string channelGroupingName(uint64_t groupedCores) {
  // A core drives two channels, so two grouped cores make two groups of four, "2x4". An unexpected
  // count is printed as its bare number, which keeps the error message usable.
  switch (groupedCores) {
    case 1:
      return "4x2";
    case 2:
      return "2x4";
    case 4:
      return "1x8";
    default:
      return std::to_string(groupedCores);
  }
}

// The demodulator of the argument, 1 to 8; none for another number in a
// function parameter, which compiles to nothing. Throws 207 for another number.
std::optional<int32_t> demodulatorNumber(const EvalResultValue& argument, const std::string& name) {
  // The fraction is dropped before the range test, so 2.7 selects demodulator 2.
  const int32_t demodulator = argument.value.toInt();
  if (demodulator >= 1 && demodulator <= 8) {
    return demodulator;
  }
  // Callers must test the optional before using it: an empty one means they return their results
  // with no instruction in them.
  if (argument.kind == ValueKind::arg) {
    return std::nullopt;
  }
  throw CustomFunctionsValueException(ErrorMessages::format(207, name, "between 1 and 8"), 0);
}

}  // namespace

// Loads the cycle count into a fresh register and stores that to address 105. The instructions are
// added at the end of the results, so call it after the stores that the wait is meant to follow.
void CustomFunctions::appendWait(const Results& result, uint32_t cycles) const {
  const int32_t reg = nextUniqueId();
  result->appendAsm(asmCommands->ADDI(reg, 0, static_cast<int32_t>(cycles)));
  result->addAsm(asmCommands->SUSER(reg, 105));
}

// Splits the value into two 32-bit halves and stores the low one first. One register serves both
// halves, so each store has to come before the next load. For 0xCCCCCCCCCCC the low half is
// 0xCCCCCCCC and the high half 0xCCC, which is 3276.
void CustomFunctions::appendStore64(const Results& result, uint64_t value, int32_t lowAddress,
                                    int32_t highAddress) const {
  const int32_t reg = nextUniqueId();
  // ADDI can yield more than one instruction for a large constant, so its result is appended as a
  // sequence, while SUSER adds a single entry.
  result->appendAsm(asmCommands->ADDI(reg, 0, static_cast<int32_t>(static_cast<uint32_t>(value))));
  result->addAsm(asmCommands->SUSER(reg, lowAddress));
  result->appendAsm(asmCommands->ADDI(reg, 0, static_cast<int32_t>(static_cast<uint32_t>(value >> 32))));
  result->addAsm(asmCommands->SUSER(reg, highAddress));
}

// Computes the bits of the oscillators that belong to this AWG. Each core has one bit, or four
// with the MF option, and the AWGs follow one another from bit 0. With MF, one core per AWG and
// AWG 2, the width is 4 and the shift 8, giving 0xF00; without MF the same AWG gets 0x4.
uint32_t CustomFunctions::oscillatorField() {
  const bool multiFrequency = hasOption(toString(DeviceOption::MF));
  const uint64_t width = (multiFrequency ? 4 : 1) * config.groupedCores;
  // The full-width case is handled apart so that the shift count stays below the size of the
  // 64-bit operand.
  const uint64_t field = width >= 32 ? 0xFFFFFFFFU : (uint64_t{1} << width) - 1;
  const uint64_t shift = config.awgIndex * width;
  // A field that starts past bit 31 cannot be held in the result, so the mask is empty.
  return shift >= 32 ? 0 : static_cast<uint32_t>(field << shift);
}

// Decides whether a user's reset mask stays within the oscillators this AWG may reset. A mask of 0
// passes wherever the grouping and AWG index are valid.
bool CustomFunctions::isOscMaskAllowed(uint32_t mask) {
  const bool multiFrequency = hasOption(toString(DeviceOption::MF));
  // The device-wide limit comes first: 16 oscillator bits with MF, 4 without. It is the only limit
  // on the mask when four cores are grouped.
  if (mask > (multiFrequency ? 0xFFFFU : 15U)) {
    return false;
  }
  switch (config.groupedCores) {
    case 1:
    case 2:
      // Only the fields of the table: four AWGs alone or two pairs.
      if (config.awgIndex >= 4 / config.groupedCores) {
        return false;
      }
      // A single bit outside the own field refuses the whole mask. For AWG 1 of two pairs without
      // MF the field is 0xC, so 0x3 is refused.
      return (mask & ~oscillatorField()) == 0;
    case 4:
      return true;
    default:
      return false;
  }
}

// Returns the oscillator index from the first argument, or throws 107. It reads arguments[0]
// without looking at the count, so callers check the number of arguments first.
int32_t CustomFunctions::checkOscillator(const Arguments& arguments, const std::string& name) const {
  const double index = arguments[0].value.toDouble();
  const auto last = static_cast<uint32_t>(deviceConstants.oscillatorCount - 1U);
  // The range is tested on the untruncated number, so -0.5 is refused instead of becoming 0. With
  // eight oscillators 7 passes and 7.5 does not, while 0.9 passes and becomes 0.
  if (index < 0 || index > static_cast<double>(last)) {
    throw CustomFunctionsValueException(ErrorMessages::format(107, 0, name), 0);
  }
  return arguments[0].value.toInt();
}

// Looks the node up and records its address and word count. A failed lookup is swallowed, so the
// built-in still returns its instructions.
void CustomFunctions::recordNodeQuietly(const std::string& path) {
  try {
    const NodeMapEntry entry = lookupNode(path);
    recordWrittenNode(entry.address, nodeWordCount(entry));
  } catch (const std::exception&) {
    // The record only lists the node in the image; a map without it changes
    // nothing the program does.
  }
}

void CustomFunctions::recordOscillatorNode(int32_t oscillator) {
  // DorvanQA has its oscillators under qachannels; DorvanSG and DorvanQC both use sgchannels. AWG
  // 1 with oscillator 0 gives sgchannels/1/oscs/0/freq.
  const std::string channels = config.deviceType == AwgDeviceType::DorvanQA ? "qachannels/" : "sgchannels/";
  recordNodeQuietly(channels + std::to_string(config.awgIndex) + "/oscs/" + std::to_string(oscillator) + "/freq");
}

// Sets a fixed frequency: zero sweep step, then the frequency word, then the oscillator index,
// then the wait. The index follows the values here as it does in the two sweep built-ins.
CustomFunctions::Results CustomFunctions::setOscFreq(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "setOscFreq";
  checkDevice(name, kOscillatorDevices);
  if (arguments.size() != 2) {
    throw CustomFunctionsException(ErrorMessages::format(65, name, 2, arguments.size()));
  }
  if (arguments[0].type == VarType::var || arguments[1].type == VarType::var) {
    throw CustomFunctionsException(ErrorMessages::format(60, name));
  }
  const int32_t oscillator = checkOscillator(arguments, name);
  auto results = voidResults();
  const int32_t step = nextUniqueId();
  // The step register is shared with setSweepStep, so it is cleared here; otherwise a step stored
  // earlier would still be in it when the index is written.
  results->appendAsm(asmCommands->ADDI(step, 0, 0));
  results->addAsm(asmCommands->SUSER(step, kSweepStep));
  // The word is signed, because a negative frequency gives a negative word. The cast keeps its
  // two's complement bits, so both halves carry the sign through appendStore64.
  appendStore64(results, static_cast<uint64_t>(frequencyWord(arguments[1].value.toDouble(), sampleRate())),
                kStartFrequency, kStartFrequency + 1);
  const int32_t index = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(index, 0, oscillator));
  results->addAsm(asmCommands->SUSER(index, kOscillatorIndex));
  appendWait(results, kOscillatorWait);
  recordOscillatorNode(oscillator);
  return results;
}

// Stores the start frequency and the frequency step of a sweep, then selects the oscillator. The
// step number itself is written separately by setSweepStep.
CustomFunctions::Results CustomFunctions::configFreqSweep(const Arguments& arguments,
                                                          std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "configFreqSweep";
  checkDevice(name, kOscillatorDevices);
  if (arguments.size() != 3) {
    throw CustomFunctionsException(ErrorMessages::format(65, name, 3, arguments.size()));
  }
  for (const EvalResultValue& argument : arguments) {
    if (argument.type == VarType::var) {
      throw CustomFunctionsException(ErrorMessages::format(62, name));
    }
  }
  const int32_t oscillator = checkOscillator(arguments, name);
  const double start = arguments[1].value.toDouble();
  const double step = arguments[2].value.toDouble();
  // Start and step may both be negative, so the magnitude is compared. The number in the message
  // is the argument position, 1 for the start and 2 for the step.
  if (std::fabs(start) > kSweepFrequencyLimit) {
    throw CustomFunctionsValueException(ErrorMessages::format(107, 1, name), 0);
  }
  if (std::fabs(step) > kSweepFrequencyLimit) {
    throw CustomFunctionsValueException(ErrorMessages::format(107, 2, name), 0);
  }
  auto results = voidResults();
  const double rate = sampleRate();
  appendStore64(results, static_cast<uint64_t>(frequencyWord(start, rate)), kStartFrequency, kStartFrequency + 1);
  appendStore64(results, static_cast<uint64_t>(frequencyWord(step, rate)), kStepFrequency, kStepFrequency + 1);
  const int32_t index = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(index, 0, oscillator));
  results->addAsm(asmCommands->SUSER(index, kOscillatorIndex));
  appendWait(results, kOscillatorWait);
  // The frequency node is recorded on DorvanSG and DorvanQC but not on DorvanQA, unlike in
  // setOscFreq.
  if (isSignalGenerator(config.deviceType)) {
    recordOscillatorNode(oscillator);
  }
  return results;
}

// Selects a step of the sweep set up by configFreqSweep. The oscillator must be known at compile
// time, but the step may be a run-time variable.
CustomFunctions::Results CustomFunctions::setSweepStep(const Arguments& arguments,
                                                       std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "setSweepStep";
  checkDevice(name, kOscillatorDevices);
  if (arguments.size() != 2) {
    throw CustomFunctionsException(ErrorMessages::format(65, name, 2, arguments.size()));
  }
  if (arguments[0].type == VarType::var) {
    throw CustomFunctionsException(ErrorMessages::format(61, name));
  }
  const int32_t oscillator = checkOscillator(arguments, name);
  const EvalResultValue& step = arguments[1];
  auto results = voidResults();
  if (step.type == VarType::var) {
    // A variable already lives in a register, so it is stored directly. Its value is unknown here
    // and gets no range check.
    results->addAsm(asmCommands->SUSER(step.reg, kSweepStep));
  } else if (isConstLike(step)) {
    // The sign is tested before truncation, so a constant of -0.5 is refused as well.
    if (step.value.toDouble() < 0) {
      throw CustomFunctionsValueException(ErrorMessages::format(107, 1, name), 0);
    }
    const int32_t reg = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(reg, 0, step.value.toInt()));
    results->addAsm(asmCommands->SUSER(reg, kSweepStep));
  } else {
    // A step that is no number would leave the sweep where it is without a word.
    throw CustomFunctionsException(ErrorMessages::format(61, name));
  }
  const int32_t index = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(index, 0, oscillator));
  // Adds the index register as a second value, after the void one that voidResults supplies. Code
  // that reads values[0] still sees void.
  results->addValue(VarType::var, index);
  results->addAsm(asmCommands->SUSER(index, kOscillatorIndex));
  appendWait(results, kOscillatorWait);
  recordOscillatorNode(oscillator);
  return results;
}

CustomFunctions::Results CustomFunctions::setSinePhase(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  return sinePhase(arguments, "setSinePhase", kSinePhase);
}

CustomFunctions::Results CustomFunctions::incrementSinePhase(const Arguments& arguments,
                                                             std::shared_ptr<Resources> /*scope*/) {
  return sinePhase(arguments, "incrementSinePhase", kSinePhaseIncrement);
}

// Shared body of setSinePhase and incrementSinePhase, which differ in the message name and the
// base register. Pralo takes a generator index and a phase; DorvanSG and DorvanQC take just the
// phase.
CustomFunctions::Results CustomFunctions::sinePhase(const Arguments& arguments, const std::string& name,
                                                    int32_t base) {
  checkDevice(name, kSineDevices);
  auto results = voidResults();
  const int32_t reg = nextUniqueId();
  std::string node;
  if (config.deviceType == AwgDeviceType::Pralo) {
    if (arguments.size() != 2) {
      throw CustomFunctionsException(ErrorMessages::format(202, name));
    }
    if (!isConstLike(arguments[0]) || !isConstLike(arguments[1])) {
      throw CustomFunctionsException(ErrorMessages::format(59, name));
    }
    // The index counts from 0 here, whereas waitSineOscPhase counts its generators from 1.
    const int32_t sine = arguments[0].value.toInt();
    if (sine != 0 && sine != 1) {
      throw CustomFunctionsException(ErrorMessages::format(203, name));
    }
    results->appendAsm(asmCommands->ADDI(reg, 0, phaseToWord(static_cast<float>(arguments[1].value.toDouble()))));
    results->addAsm(asmCommands->SUSER(reg, base + sine));
    // Numbers the generators across the whole device, two per core. AWG 1 with one core and sine 1
    // gives (1 * 1 + 0) * 2 + 1 = 3; in a grouping of two, AWG 1, core 1 and sine 0 give 6.
    const uint64_t generator = (config.awgIndex * config.groupedCores + config.coreIndex) * 2 + sine;
    node = "sines/" + std::to_string(generator) + "/phaseshift";
  } else {
    if (arguments.size() != 1) {
      throw CustomFunctionsException(ErrorMessages::format(202, name));
    }
    if (!isConstLike(arguments[0])) {
      throw CustomFunctionsException(ErrorMessages::format(59, name));
    }
    results->appendAsm(asmCommands->ADDI(reg, 0, phaseToWord(static_cast<float>(arguments[0].value.toDouble()))));
    results->addAsm(asmCommands->SUSER(reg, base));
    node = "sgchannels/" + std::to_string(config.awgIndex) + "/sines/0/phaseshift";
  }
  // An increment records the same phaseshift node as an absolute phase.
  recordNodeQuietly(node);
  return results;
}

// Resets oscillator phases in one of three ways: a node write on Pralo, a plain trigger store on
// the QA devices, and a mask store on DorvanSG and DorvanQC. The Pralo and mask variants end with
// a device-dependent wait, left out when it is 0.
CustomFunctions::Results CustomFunctions::resetOscPhase(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  const std::string name = "resetOscPhase";
  checkDevice(name, devices::kAll & ~devices::kVeskLI);
  const uint32_t wait = static_cast<uint32_t>(deviceConstants.oscPhaseResetValue);
  switch (config.deviceType) {
    case AwgDeviceType::Pralo: {
      if (arguments.size() >= 2) {
        throw CustomFunctionsException(ErrorMessages::format(196));
      }
      // Without an argument the reset covers exactly the oscillators of this AWG.
      EvalResultValue mask{VarType::const_, ValueKind::none, Value(oscillatorField()), -1};
      if (arguments.size() == 1) {
        if (!isConstLike(arguments[0])) {
          throw CustomFunctionsException(ErrorMessages::format(59, name));
        }
        if (!isOscMaskAllowed(arguments[0].value.toUint())) {
          throw CustomFunctionsException(ErrorMessages::format(195));
        }
        mask = arguments[0];
      }
      const EvalResultValue path{VarType::string, ValueKind::none, Value(std::string("oscs/phasereset")), -1};
      const EvalResultValue extra{VarType::const_, ValueKind::none, Value(1.0), -1};
      auto results = writeNode(path, mask, extra, scope);
      if (wait > 0) {
        appendWait(results, wait);
      }
      return results;
    }
    case AwgDeviceType::VeskQA:
    case AwgDeviceType::DorvanQA: {
      if (!arguments.empty()) {
        throw CustomFunctionsException(ErrorMessages::format(63, name));
      }
      // makeResults, unlike voidResults, starts without a value, so the result list stays empty
      // here and in the mask variant below.
      auto results = makeResults();
      const int32_t reg = nextUniqueId();
      results->appendAsm(asmCommands->ADDI(reg, 0, 1));
      if (config.deviceType == AwgDeviceType::VeskQA) {
        results->addAsm(asmCommands->SUSER(reg, 95));
        // Register 0 reads as zero, so this store takes the bit back after the 1 just written.
        // DorvanQA needs one store of 1.
        results->addAsm(asmCommands->SUSER(0, 95));
      } else {
        results->addAsm(asmCommands->SUSER(reg, 122));
      }
      return results;
    }
    case AwgDeviceType::DorvanSG:
    case AwgDeviceType::DorvanQC: {
      if (arguments.size() >= 2) {
        throw CustomFunctionsException(ErrorMessages::format(196));
      }
      // One bit per oscillator; the default selects the lowest eight.
      uint32_t mask = 255;
      if (arguments.size() == 1) {
        if (!isConstLike(arguments[0])) {
          throw CustomFunctionsException(ErrorMessages::format(59, name));
        }
        mask = arguments[0].value.toUint();
        // The shift is done in 64 bits, so a count of 32 would still give a full mask. With eight
        // oscillators the limit is 255 and 256 is refused.
        const uint64_t all = (uint64_t{1} << deviceConstants.oscillatorCount) - 1;
        if (mask > all) {
          throw CustomFunctionsException(ErrorMessages::format(195));
        }
      }
      auto results = makeResults();
      const int32_t reg = nextUniqueId();
      results->appendAsm(asmCommands->ADDI(reg, 0, static_cast<int32_t>(mask)));
      results->addAsm(asmCommands->SUSER(reg, 120));
      if (wait > 0) {
        appendWait(results, wait);
      }
      return results;
    }
    default:
      // Catches a device type that passes the check at the top but has no case of its own.
      throw CustomFunctionsException(ErrorMessages::format(70, name, awgDeviceTypeName(config.deviceType)));
  }
}

// --- Demodulator and sine generator waits ---

CustomFunctions::Results CustomFunctions::waitDemodOscPhase(const Arguments& arguments,
                                                            std::shared_ptr<Resources> scope) {
  const std::string name = "waitDemodOscPhase";
  checkDevice(name, devices::kVeskLI);
  if (arguments.empty() || arguments.size() > 2) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  // The second argument is accepted whatever its type, since just the first one is examined below.
  if (arguments.size() == 2) {
    warn("second argument to waitDemodOscPhase is deprecated and will be ignored");
  }
  if (!isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  auto results = voidResults();
  const std::optional<int32_t> demodulator = demodulatorNumber(arguments[0], name);
  if (!demodulator) {
    return results;
  }
  const int32_t mask = readConstant(scope, "AWG_DEMOD_TRIGGER" + std::to_string(*demodulator));
  const int32_t reg = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(reg, 0, mask));
  // The same register serves as mask and as expected value, so the wait ends once the selected
  // trigger bit is set.
  results->addAsm(asmCommands->WTRIG(reg, reg));
  return results;
}

CustomFunctions::Results CustomFunctions::waitDemodSample(const Arguments& arguments,
                                                          std::shared_ptr<Resources> scope) {
  const std::string name = "waitDemodSample";
  checkDevice(name, devices::kVeskLI);
  if (arguments.size() != 1 || !isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  auto results = voidResults();
  const std::optional<int32_t> demodulator = demodulatorNumber(arguments[0], name);
  if (!demodulator) {
    return results;
  }
  const int32_t mask = readConstant(scope, "AWG_DEMODRATE_TRIGGER" + std::to_string(*demodulator));
  const int32_t m = nextUniqueId();
  const int32_t v = nextUniqueId();
  const int32_t z = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(m, 0, mask));
  results->appendAsm(asmCommands->ADDI(v, 0, mask));
  results->appendAsm(asmCommands->ADDI(z, 0, 0));
  // Until the rate trigger is set, then until it is clear again.
  results->addAsm(asmCommands->WTRIG(m, v));
  // Comparing with zero waits for the bit to drop. Without it, another waitDemodSample straight
  // after could pass on the same trigger.
  results->addAsm(asmCommands->WTRIG(m, z));
  return results;
}

CustomFunctions::Results CustomFunctions::waitSineOscPhase(const Arguments& arguments,
                                                           std::shared_ptr<Resources> scope) {
  const std::string name = "waitSineOscPhase";
  checkDevice(name, kSineDevices);
  // Grouping is refused before the arguments are looked at, so this message wins over one about a
  // wrong argument.
  if (config.groupedCores > 1) {
    throw CustomFunctionsException(ErrorMessages::format(214, name, channelGroupingName(config.groupedCores)));
  }
  auto results = voidResults();
  // DorvanSG and DorvanQC take no argument and use the first trigger index; Pralo replaces the
  // name below.
  std::string index = "AWG_DEMOD_TRIGGER1_INDEX";
  if (config.deviceType == AwgDeviceType::Pralo) {
    if (arguments.size() != 1 || !isConstLike(arguments[0])) {
      throw CustomFunctionsException(ErrorMessages::format(59, name));
    }
    const int32_t sine = arguments[0].value.toInt();
    if (sine != 1 && sine != 2) {
      // An out-of-range function parameter compiles to nothing, the same rule demodulatorNumber
      // applies.
      if (arguments[0].kind == ValueKind::arg) {
        return results;
      }
      throw CustomFunctionsValueException(ErrorMessages::format(207, name, "1 or 2"), 0);
    }
    index = "AWG_DEMOD_TRIGGER" + std::to_string(sine) + "_INDEX";
  } else if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, name));
  }
  results->addAsm(asmCommands->mapTrigger(readConstant(scope, index)));
  return results;
}

}  // namespace vorlix::compiler
