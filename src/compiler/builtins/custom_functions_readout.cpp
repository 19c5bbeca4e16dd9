// The readout, feedback and Corlink built-ins: startQA, startQAMonitor,
// startQAResult, getQAResult, getFeedback, getCorlinkData and
// executeTableEntry.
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

namespace vorlix::compiler {
namespace {

// I/O addresses.
constexpr int32_t kReadoutResult = 97;
// DorvanQA reads its feedback from this one address, whatever data type the call names.
constexpr int32_t kFeedbackData = 106;
constexpr int32_t kOstrelDecoder = 107;
constexpr int32_t kOstrelRegister = 108;
constexpr int32_t kReadoutStartGenerators = 120;
constexpr int32_t kReadoutStartIntegration = 121;
constexpr int32_t kQaRawData = 192;
constexpr int32_t kQaProcessedData = 193;

constexpr uint32_t kReadoutDevices = devices::kVeskQA | devices::kDorvanQA;
constexpr uint32_t kTableDevices = devices::kPralo | devices::kDorvanSG | devices::kDorvanQC;
// Addresses run from 0 to 31, so in the DorvanQA word they take bits 22 to 26 and stay below the
// flags in bits 30 and 31.
constexpr int32_t kReadoutRegisters = 32;
// Trigger values run from 0 to 255 and so fit the top eight bits of the DorvanQA generator word.
constexpr int32_t kTriggerValues = 256;

// The value of a predefined constant that the device may not define.
std::optional<int32_t> optionalConstant(const std::shared_ptr<Resources>& scope, const std::string& name) {
  // An undefined name yields an empty optional instead of being read. Comparing an empty optional
  // with an integer gives false, so callers can test a data type against names the device lacks.
  if (!scope->isVisible(name)) {
    return std::nullopt;
  }
  return scope->readConst(name, true).value.toInt();
}

// The cast lets the constant serve as a bit mask, whose complement picks out the bits an argument
// must not set.
uint32_t readConstant(const std::shared_ptr<Resources>& scope, const std::string& name) {
  return static_cast<uint32_t>(scope->readConst(name, true).value.toInt());
}

// The data types of feedback reads that the device defines.
struct DataTypes {
  explicit DataTypes(const std::shared_ptr<Resources>& scope)
      : raw(optionalConstant(scope, "CORLINK_DATA_RAW")),
        ostrelRegister(optionalConstant(scope, "CORLINK_DATA_OSTREL_REGISTER")),
        ostrelDecoder(optionalConstant(scope, "CORLINK_DATA_OSTREL_DECODER")),
        qaRaw(optionalConstant(scope, "QA_DATA_RAW")),
        qaProcessed(optionalConstant(scope, "QA_DATA_PROCESSED")) {}
  std::optional<int32_t> raw, ostrelRegister, ostrelDecoder, qaRaw, qaProcessed;
};

}  // namespace

// Emits code only once the device, the argument count, the argument types and each value have
// passed. DorvanQA takes a generator mask in front of the four optional arguments, so a running
// position replaces fixed indices. DorvanQA then gets two packed words, VeskQA an address followed
// by a two-step trigger.
CustomFunctions::Results CustomFunctions::startQA(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  const std::string name = "startQA";
  checkDevice(name, kReadoutDevices);
  const bool dorvan = config.deviceType == AwgDeviceType::DorvanQA;
  const size_t first = dorvan ? 1 : 0;
  // DorvanQA takes 1 to 5 arguments, as its generator mask is required; VeskQA takes 0 to 4.
  if (arguments.size() < first || arguments.size() > first + 4) {
    throw CustomFunctionsException(ErrorMessages::format(90, name, first, first + 4, arguments.size()));
  }
  for (const EvalResultValue& argument : arguments) {
    if (!isConstLike(argument)) {
      throw CustomFunctionsException(ErrorMessages::format(59, name));
    }
  }
  auto results = voidResults();
  // Positions count from 1, as in the error messages. valueAt does not check its position, so
  // given must hold first for an optional argument.
  const auto given = [&](size_t position) { return position <= arguments.size(); };
  const auto valueAt = [&](size_t position) { return arguments[position - 1].value.toInt(); };
  const auto refuse = [&](size_t position) {
    throw CustomFunctionsException(ErrorMessages::format(107, position, name));
  };
  size_t position = 1;
  uint32_t generators = 0;
  if (dorvan) {
    // The count check guarantees this argument, so it is read without asking given.
    generators = static_cast<uint32_t>(valueAt(position));
    // One bit outside the mask is enough to refuse the value: where QA_GEN_ALL is 0xFFFF, 0x10000
    // fails.
    if ((generators & ~readConstant(scope, "QA_GEN_ALL")) != 0) {
      refuse(position);
    }
    ++position;
  }
  const uint32_t all = readConstant(scope, "QA_INT_ALL");
  // A mask that is left out selects every integration bit, while an explicit 0 is accepted and
  // selects none.
  const uint32_t integration = given(position) ? static_cast<uint32_t>(valueAt(position)) : all;
  if ((integration & ~all) != 0) {
    refuse(position);
  }
  ++position;
  // Any non-zero value becomes 1, because the flag is later shifted or multiplied into a single
  // bit.
  const uint32_t monitor = given(position) && valueAt(position) != 0 ? 1 : 0;
  ++position;
  // A negative address or trigger value would set the flag bits of the words.
  const int32_t address = given(position) ? valueAt(position) : 0;
  if (address < 0 || address >= kReadoutRegisters) {
    refuse(position);
  }
  ++position;
  const int32_t trigger = given(position) ? valueAt(position) : 0;
  if (trigger < 0 || trigger >= kTriggerValues) {
    refuse(position);
  }
  const auto addressBits = static_cast<uint32_t>(address);
  const auto triggerBits = static_cast<uint32_t>(trigger);
  // The flag follows from the mask, so a mask of 0 leaves both out of the words below.
  const uint32_t integrating = integration != 0 ? 1 : 0;
  const int32_t r = nextUniqueId();
  if (dorvan) {
    // Trigger 4 with generators 1 gives 4 · 16777216 + 1 = 67108865.
    results->appendAsm(asmCommands->ADDI(r, 0, static_cast<int32_t>((triggerBits << 24) | generators)));
    results->addAsm(asmCommands->SUSER(r, kReadoutStartGenerators));
    const int32_t s = nextUniqueId();
    // Integration 2, monitor 1 and address 3 give 0xC0C00002: both flags in the top bits, 3 ·
    // 0x400000 for the address and the mask at the bottom.
    const uint32_t word = (monitor << 31) | (integrating << 30) | (addressBits << 22) | integration;
    results->appendAsm(asmCommands->ADDI(s, 0, static_cast<int32_t>(word)));
    results->addAsm(asmCommands->SUSER(s, kReadoutStartIntegration));
  } else {
    // One register serves all three values, since each is stored before the next is loaded.
    results->appendAsm(asmCommands->ADDI(r, 0, address));
    results->addAsm(asmCommands->SDI(r));
    // Mask 1 with trigger 255 and no monitor gives 65536 + 16 + 255 = 65807.
    const uint32_t pulse = integration * 65536U + integrating * 16U + 32U * monitor + triggerBits;
    results->appendAsm(asmCommands->ADDI(r, 0, static_cast<int32_t>(pulse)));
    results->addAsm(asmCommands->STRIG(r));
    // The second store keeps the trigger value but drops the mask and both flags, which ends the
    // pulse.
    results->appendAsm(asmCommands->ADDI(r, 0, trigger));
    results->addAsm(asmCommands->STRIG(r));
  }
  return results;
}

// Pulses the monitor flag, the same weight of 32 that startQA uses, on top of an optional constant
// that stays on the trigger outputs afterwards.
CustomFunctions::Results CustomFunctions::startQAMonitor(const Arguments& arguments,
                                                         std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "startQAMonitor";
  checkDevice(name, devices::kVeskQA);
  if (arguments.size() > 1) {
    throw CustomFunctionsException(ErrorMessages::format(66, name, 1, arguments.size()));
  }
  if (!arguments.empty() && !isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  const uint32_t value = arguments.empty() ? 0 : static_cast<uint32_t>(arguments[0].value.toInt());
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  // An argument of 3 stores 35 and then 3; without an argument the stores are 32 and 0.
  results->appendAsm(asmCommands->ADDI(r, 0, static_cast<int32_t>(value + 32)));
  results->addAsm(asmCommands->STRIG(r));
  results->appendAsm(asmCommands->ADDI(r, 0, static_cast<int32_t>(value)));
  results->addAsm(asmCommands->STRIG(r));
  return results;
}

// Builds the same kind of pulse as the VeskQA branch of startQA, but without an address or a
// monitor flag. The mask defaults to QA_INT_ALL and the trigger to 0.
CustomFunctions::Results CustomFunctions::startQAResult(const Arguments& arguments,
                                                        std::shared_ptr<Resources> scope) {
  const std::string name = "startQAResult";
  checkDevice(name, devices::kVeskQA);
  if (arguments.size() > 2) {
    throw CustomFunctionsException(ErrorMessages::format(66, name, 2, arguments.size()));
  }
  uint32_t mask = readConstant(scope, "QA_INT_ALL");
  uint32_t trigger = 0;
  // The types are checked before any value is used, since a var holds its value in a register and
  // not at compile time.
  for (const EvalResultValue& argument : arguments) {
    if (!isConstLike(argument)) {
      throw CustomFunctionsException(ErrorMessages::format(59, name));
    }
  }
  if (!arguments.empty()) {
    mask = static_cast<uint32_t>(arguments[0].value.toInt());
  }
  if (arguments.size() == 2) {
    trigger = static_cast<uint32_t>(arguments[1].value.toInt());
  }
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  // The weight of 16 is set even for a mask of 0, unlike in startQA. Mask 1 with trigger 2 gives
  // 65536 + 16 + 2 = 65554, and the second store leaves 2.
  results->appendAsm(asmCommands->ADDI(r, 0, static_cast<int32_t>(mask * 65536U + 16U + trigger)));
  results->addAsm(asmCommands->STRIG(r));
  results->appendAsm(asmCommands->ADDI(r, 0, static_cast<int32_t>(trigger)));
  results->addAsm(asmCommands->STRIG(r));
  return results;
}

// The result is known only at run time, so the caller gets a var that names the freshly loaded
// register.
CustomFunctions::Results CustomFunctions::getQAResult(const Arguments& arguments,
                                                      std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "getQAResult";
  checkDevice(name, devices::kVeskQA);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, name));
  }
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  results->addAsm(asmCommands->LD(r, kReadoutResult));
  results->addValue(VarType::var, r);
  return results;
}

// Also accepts the two QA data types, which getCorlinkData refuses.
CustomFunctions::Results CustomFunctions::getFeedback(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  return feedbackRead(arguments, scope, "getFeedback", false);
}

CustomFunctions::Results CustomFunctions::getCorlinkData(const Arguments& arguments,
                                                         std::shared_ptr<Resources> scope) {
  return feedbackRead(arguments, scope, "getCorlinkData", true);
}

// Validates the data type, stores the optional mask and then loads from the source that belongs to
// the type. corlinkOnly narrows the accepted types and picks the matching error message; the
// generated code is the same for both callers.
CustomFunctions::Results CustomFunctions::feedbackRead(const Arguments& arguments,
                                                       const std::shared_ptr<Resources>& scope,
                                                       const std::string& name, bool corlinkOnly) {
  checkDevice(name, devices::kAll & ~devices::kVeskLI);
  // The raw read below uses LDIOTRIG, as getDIOTriggered does, but that built-in claims the dio
  // mode instead.
  claimTriggerMode(ExternalTriggerMode::corlink);
  // VeskQA takes the data type alone; the other devices accept a mask as a second argument.
  if (config.deviceType == AwgDeviceType::VeskQA) {
    if (arguments.size() != 1) {
      throw CustomFunctionsException(ErrorMessages::format(88, name, 1, arguments.size()));
    }
  } else if (arguments.empty() || arguments.size() > 2) {
    throw CustomFunctionsException(ErrorMessages::format(89, name, 1, 2, arguments.size()));
  }
  // This is stricter than isConstLike: a cvar is refused even when its value equals a valid data
  // type.
  if (arguments[0].type != VarType::const_) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  const int32_t dataType = arguments[0].value.toInt();
  const DataTypes types(scope);
  // Types the device does not define are empty and match nothing, so no device check is needed
  // here.
  const bool ostrel = dataType == types.ostrelRegister || dataType == types.ostrelDecoder;
  const bool qa = dataType == types.qaRaw || dataType == types.qaProcessed;
  if (!(dataType == types.raw || ostrel || (!corlinkOnly && qa))) {
    throw CustomFunctionsException(ErrorMessages::format(corlinkOnly ? 114 : 115));
  }
  // The mask is stored before the load, and its register is taken first, so the load gets the
  // later number.
  auto results = storeCorlinkMask(arguments, makeResults());
  const int32_t r = nextUniqueId();
  // The data type has been validated by now but does not affect the address on this device.
  if (config.deviceType == AwgDeviceType::DorvanQA) {
    results->addAsm(asmCommands->LD(r, kFeedbackData));
  } else if (dataType == types.raw) {
    results->addAsm(asmCommands->LDIOTRIG(r));
  } else if (dataType == types.ostrelRegister) {
    results->addAsm(asmCommands->LD(r, kOstrelRegister));
  } else if (dataType == types.ostrelDecoder) {
    results->addAsm(asmCommands->LD(r, kOstrelDecoder));
  } else if (dataType == types.qaRaw) {
    results->addAsm(asmCommands->LD(r, kQaRawData));
  } else {
    // The check above leaves qaProcessed as the one type that can get here.
    results->addAsm(asmCommands->LD(r, kQaProcessedData));
  }
  results->addValue(VarType::var, r);
  return results;
}

// Turns its first argument into a WVFT offset. Direct indices lie below the table size; feedback
// sources are marked by multiples of it: 1 for raw, 2 for a var, 9 for the two Ostrel types and 16
// for processed QA data.
CustomFunctions::Results CustomFunctions::executeTableEntry(const Arguments& arguments,
                                                            std::shared_ptr<Resources> scope) {
  const std::string name = "executeTableEntry";
  checkDevice(name, kTableDevices);
  if (arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(58, name, 1, arguments.size()));
  }
  auto results = storeCorlinkMask(arguments, voidResults());
  // With 10 index bits the size is 1024, so the indices run from 0 to 1023 and an Ostrel type
  // gives 9 · 1024 = 9216.
  const int32_t tableSize = 1 << deviceConstants.tableIndexBits;
  const EvalResultValue& entry = arguments[0];
  // Data types are tried before the index range, because their values may lie just past the last
  // index. A cvar skips this block and counts as a plain index.
  if (entry.type == VarType::const_) {
    const int32_t dataType = entry.value.toInt();
    const DataTypes types(scope);
    if (dataType == types.raw) {
      results->addAsm(asmCommands->WVFT(0, tableSize));
      return results;
    }
    if (dataType == types.ostrelRegister || dataType == types.ostrelDecoder) {
      results->addAsm(asmCommands->WVFT(0, 9 * tableSize));
      return results;
    }
    // getFeedback can read raw QA data, but it cannot select a table entry.
    if (dataType == types.qaRaw) {
      throw CustomFunctionsException(ErrorMessages::format(45));
    }
    if (dataType == types.qaProcessed) {
      results->addAsm(asmCommands->WVFT(0, 16 * tableSize));
      return results;
    }
  }
  if (entry.type == VarType::var) {
    // The register holds the table index at run time.
    results->addAsm(asmCommands->WVFT(entry.reg, 2 * tableSize));
  } else if (isConstLike(entry)) {
    const int32_t index = entry.value.toInt();
    // A constant that matched no data type must be a valid index; both ends of the range are
    // checked.
    if (index < 0 || index > tableSize - 1) {
      throw CustomFunctionsException(ErrorMessages::format(46));
    }
    results->addAsm(asmCommands->WVFT(0, index));
  } else {
    throw CustomFunctionsException(ErrorMessages::format(44));
  }
  return results;
}

}  // namespace vorlix::compiler
