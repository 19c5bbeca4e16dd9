// The wait and trigger built-ins: wait, waitTrigger, waitAnaTrigger,
// waitDigTrigger, waitDIOTrigger, waitCorlinkTrigger, waitCntTrigger,
// waitQAResultTrigger, setTrigger, getTrigger, getAnaTrigger and getDigTrigger.
// The Fiorel generation waits with wtrig on a mask of its trigger inputs; the
// Brastow generation waits by a store to 64 + the trigger's index and counts
// cycles at I/O address 105.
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

// On Brastow the store to this address is the whole wait. On Fiorel the store to the timer below
// has to be followed by a WTRIG, which does the waiting.
constexpr int32_t kWaitCounter = 105;   // Brastow
constexpr int32_t kWaitTimer = 26;      // Fiorel
// Device mask for checkDevice, shared by waitAnaTrigger and getAnaTrigger so that both accept the
// same devices.
constexpr uint32_t kAnalogTriggers = devices::kFiorel;

// Trigger masks and indices are constants looked up by name in the scope. Callers build some names
// from an argument, such as AWG_ANA_TRIGGER2 from 2, so they check the argument's range first.
int32_t readConstant(const std::shared_ptr<Resources>& scope, const std::string& name) {
  return scope->readConst(name, true).value.toInt();
}

// The callers treat every device outside this mask as Fiorel, so a device of a further generation
// would need its own branch in each of them.
bool isBrastow(AwgDeviceType type) { return devices::includes(devices::kBrastow, type); }

}  // namespace

// Generates a delay of the given number of cycles in one of three ways. Brastow stores the count
// in its counter. Fiorel uses NOPs for a short constant wait, and otherwise starts a timer and
// waits for its trigger. A var count is known only at run time, so it cannot take the NOP path.
CustomFunctions::Results CustomFunctions::wait(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  const std::string name = "wait";
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(64, name));
  }
  const EvalResultValue& cycles = arguments[0];
  auto results = voidResults();
  // A boolean only draws a warning and is then used as a number. An argument of kind arg has no
  // value yet, so the call returns a void result without instructions.
  if (cycles.kind == ValueKind::boolean) {
    warn(ErrorMessages::format(51, name));
  } else if (cycles.kind == ValueKind::arg) {
    return results;
  }
  const bool brastow = isBrastow(config.deviceType);
  if (cycles.type == VarType::var) {
    if (brastow) {
      results->addAsm(asmCommands->SUSER(cycles.reg, kWaitCounter));
    } else {
      // The mask is loaded before the timer is written, so that no other instruction stands
      // between the store and the WTRIG that waits for it.
      const int32_t r = nextUniqueId();
      results->appendAsm(asmCommands->ADDI(r, 0, readConstant(scope, "AWG_WAIT_TRIGGER")));
      results->addAsm(asmCommands->SUSER(cycles.reg, kWaitTimer));
      results->addAsm(asmCommands->WTRIG(r, r));
    }
    return results;
  }
  // Vars have been dealt with above, so this refuses what has no constant number, such as a
  // waveform, before the value is converted.
  if (!isConstLike(cycles)) {
    throw CustomFunctionsException(ErrorMessages::format(64, name));
  }
  const double n = cycles.value.toDouble();
  // A negative count has to stop here: on Fiorel it would pass the comparison with the overhead
  // below and give no NOP at all, and so no wait and no error.
  if (n < 0) {
    throw CustomFunctionsValueException(ErrorMessages::format(218), 0);
  }
  if (brastow) {
    const int32_t r = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(r, 0, cycles.value.toInt()));
    // The count is stored in full, with no overhead taken off, and 0 is stored like any other
    // count.
    results->addAsm(asmCommands->SUSER(r, kWaitCounter));
  } else if (n <= static_cast<double>(deviceConstants.waitOverheadCycles)) {
    // Counts up to the overhead are too short for the timer, so each cycle becomes one NOP. A
    // count of 3 gives three NOPs, and 0 gives no instruction.
    for (int32_t i = 0; i < cycles.value.toInt(); ++i) {
      results->addAsm(asmCommands->NOP());
    }
  } else {
    const int32_t r = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(r, 0, readConstant(scope, "AWG_WAIT_TRIGGER")));
    const int32_t m = nextUniqueId();
    // Setting up the timer takes cycles itself, so these are deducted. If the overhead were 4,
    // wait(10) would store 6. The branch above guarantees that the count is larger than the
    // overhead, so the difference does not go below zero.
    results->appendAsm(asmCommands->ADDI(m, 0, cycles.value.toInt() - deviceConstants.waitOverheadCycles));
    results->addAsm(asmCommands->SUSER(m, kWaitTimer));
    results->addAsm(asmCommands->WTRIG(r, r));
  }
  return results;
}

// Waits on a mask and a value given directly by the caller, without a device check and without
// looking up constants by name.
CustomFunctions::Results CustomFunctions::waitTrigger(const Arguments& arguments,
                                                      std::shared_ptr<Resources> /*scope*/) {
  if (arguments.size() != 2 || !isConstLike(arguments[0]) || !isConstLike(arguments[1])) {
    throw CustomFunctionsException(ErrorMessages::format(60, "waitTrigger"));
  }
  auto results = voidResults();
  const int32_t mask = arguments[0].value.toInt();
  const int32_t value = arguments[1].value.toInt();
  const int32_t r = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(r, 0, mask));
  // When each bit of the mask must be set, one register serves as both operands: 3 and 3 need a
  // single ADDI. With mask 3 and value 1 the value needs a second register.
  if (value == mask) {
    results->addAsm(asmCommands->WTRIG(r, r));
  } else {
    const int32_t s = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(s, 0, value));
    results->addAsm(asmCommands->WTRIG(r, s));
  }
  return results;
}

CustomFunctions::Results CustomFunctions::waitAnaTrigger(const Arguments& arguments,
                                                         std::shared_ptr<Resources> scope) {
  const std::string name = "waitAnaTrigger";
  // The device is checked before the arguments, so an unsupported device is reported even when the
  // arguments are wrong too.
  checkDevice(name, kAnalogTriggers);
  if (arguments.size() != 2 || !isConstLike(arguments[0]) || !isConstLike(arguments[1])) {
    throw CustomFunctionsException(ErrorMessages::format(60, name));
  }
  auto results = voidResults();
  const int32_t index = arguments[0].value.toInt();
  if (index != 1 && index != 2) {
    // A parameter inside a function body may not hold a usable index yet, so it yields an empty
    // result here instead of an error. One that already holds 1 or 2 goes on like a constant.
    if (arguments[0].kind == ValueKind::arg) {
      return results;
    }
    throw CustomFunctionsException(ErrorMessages::format(207, name, "1 or 2"));
  }
  const int32_t mask = readConstant(scope, "AWG_ANA_TRIGGER" + std::to_string(index));
  const int32_t r = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(r, 0, mask));
  const int32_t s = nextUniqueId();
  // The second argument is read as a truth value. True compares the masked inputs with the mask
  // itself, so the bit must be set; false compares them with 0, so it must be clear.
  results->appendAsm(asmCommands->ADDI(s, 0, arguments[1].value.toBool() ? mask : 0));
  results->addAsm(asmCommands->WTRIG(r, s));
  return results;
}

// Takes one argument on Brastow, which waits by the trigger's index, and two on Fiorel, where the
// second chooses the level to wait for.
CustomFunctions::Results CustomFunctions::waitDigTrigger(const Arguments& arguments,
                                                         std::shared_ptr<Resources> scope) {
  const std::string name = "waitDigTrigger";
  const bool brastow = isBrastow(config.deviceType);
  // The counts are checked before any element is read. Later code relies on this: arguments[1]
  // exists only on Fiorel, and the Brastow branch returns before reaching it.
  if (brastow && arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  if (!brastow && arguments.size() != 2) {
    throw CustomFunctionsException(ErrorMessages::format(60, name));
  }
  if (!isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(60, name));
  }
  auto results = voidResults();
  const int32_t index = arguments[0].value.toInt();
  if (brastow) {
    if (index != 1 && index != 2) {
      throw CustomFunctionsException(ErrorMessages::format(207, name, "either 1 or 2"));
    }
    // Brastow takes the constant ending in _INDEX, a position, whereas the Fiorel path below reads
    // the one without that ending, a mask for WTRIG.
    results->addAsm(asmCommands->mapTrigger(readConstant(scope, "AWG_DIG_TRIGGER" + std::to_string(index) + "_INDEX")));
    return results;
  }
  if (!isConstLike(arguments[1])) {
    throw CustomFunctionsException(ErrorMessages::format(60, name));
  }
  if (index != 1 && index != 2) {
    throw CustomFunctionsException(ErrorMessages::format(207, name, "1 or 2"));
  }
  const int32_t r = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(r, 0, readConstant(scope, "AWG_DIG_TRIGGER" + std::to_string(index))));
  // Waiting for a low level compares with register 0, the same register that ADDI uses as its zero
  // base, so no second register is needed.
  results->addAsm(asmCommands->WTRIG(r, arguments[1].value.toBool() ? r : 0));
  return results;
}

CustomFunctions::Results CustomFunctions::waitDIOTrigger(const Arguments& arguments,
                                                         std::shared_ptr<Resources> scope) {
  // The mode is claimed before anything is generated, and the claim throws if the program already
  // uses Corlink triggering. It also comes before the argument check, so a call with wrong
  // arguments has still claimed DIO.
  claimTriggerMode(ExternalTriggerMode::dio);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, "waitDIOTrigger"));
  }
  auto results = voidResults();
  if (isBrastow(config.deviceType)) {
    results->addAsm(asmCommands->mapTrigger(readConstant(scope, "AWG_MAP_TRIGGER_INDEX")));
  } else {
    const int32_t r = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(r, 0, readConstant(scope, "AWG_MAP_TRIGGER")));
    results->addAsm(asmCommands->WTRIG(r, r));
  }
  return results;
}

// Three device groups wait in different ways. Pralo and VeskQA use the same map trigger constants
// as waitDIOTrigger, which is one reason the two modes must not be mixed; the remaining devices
// have a Corlink trigger index of their own.
CustomFunctions::Results CustomFunctions::waitCorlinkTrigger(const Arguments& arguments,
                                                             std::shared_ptr<Resources> scope) {
  const std::string name = "waitCorlinkTrigger";
  checkDevice(name, devices::kAll & ~devices::kVeskLI);
  // Comes after the device check, so that a call refused for its device does not claim the mode.
  claimTriggerMode(ExternalTriggerMode::corlink);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, name));
  }
  auto results = voidResults();
  if (config.deviceType == AwgDeviceType::Pralo) {
    results->addAsm(asmCommands->mapTrigger(readConstant(scope, "AWG_MAP_TRIGGER_INDEX")));
  } else if (config.deviceType == AwgDeviceType::VeskQA) {
    const int32_t r = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(r, 0, readConstant(scope, "AWG_MAP_TRIGGER")));
    results->addAsm(asmCommands->WTRIG(r, r));
  } else {
    // VeskLI was refused at the top, so this branch serves the devices other than Pralo and VeskQA
    // that passed the check.
    results->addAsm(asmCommands->mapTrigger(readConstant(scope, "AWG_CORLINK_TRIGGER_INDEX")));
  }
  return results;
}

CustomFunctions::Results CustomFunctions::waitCntTrigger(const Arguments& arguments,
                                                         std::shared_ptr<Resources> scope) {
  const std::string name = "waitCntTrigger";
  checkDevice(name, devices::kPralo);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(64, name));
  }
  if (!isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(60, name));
  }
  // The conversion to unsigned lets one comparison cover both ends of the range: -1 becomes
  // 4294967295 and is refused just like 2.
  const auto counter = static_cast<uint32_t>(arguments[0].value.toInt());
  if (counter > 1) {
    throw CustomFunctionsException(ErrorMessages::format(207, name, "either 0 or 1"));
  }
  auto results = voidResults();
  // Unlike mapTrigger and WTRIG in the other functions, the entry is kept in a variable because
  // its node is needed again after the entry has been added.
  const AsmEntry entry =
      asmCommands->wtrig(readConstant(scope, "AWG_CNT_TRIGGER" + std::to_string(counter) + "_INDEX"));
  results->addAsm(entry);
  // The results must carry the node as well as the instruction, so that the caller can reach it
  // through them.
  results->setNode(entry.node);
  return results;
}

CustomFunctions::Results CustomFunctions::waitQAResultTrigger(const Arguments& arguments,
                                                              std::shared_ptr<Resources> scope) {
  const std::string name = "waitQAResultTrigger";
  checkDevice(name, devices::kVeskQA);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, name));
  }
  auto results = voidResults();
  const int32_t r = nextUniqueId();
  // The trigger is fixed, so there is no argument to check and the mask serves as the expected
  // value too.
  results->appendAsm(asmCommands->ADDI(r, 0, readConstant(scope, "AWG_DEMOD_TRIGGER2")));
  results->addAsm(asmCommands->WTRIG(r, r));
  return results;
}

CustomFunctions::Results CustomFunctions::setTrigger(const Arguments& arguments,
                                                     std::shared_ptr<Resources> /*scope*/) {
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(201));
  }
  auto results = voidResults();
  // A var is already in a register and is used as it stands; a constant first has to be loaded
  // into a new one. Anything else is refused with the same message as a wrong number of arguments.
  if (arguments[0].type == VarType::var) {
    results->addAsm(asmCommands->STRIG(arguments[0].reg));
  } else if (isConstLike(arguments[0])) {
    const int32_t r = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(r, 0, arguments[0].value.toInt()));
    results->addAsm(asmCommands->STRIG(r));
  } else {
    throw CustomFunctionsException(ErrorMessages::format(201));
  }
  return results;
}

// Returns the trigger word reduced to the bits of the mask, not a 0 or 1. With mask 6 and a
// trigger word of 5 the result is 4. getAnaTrigger and getDigTrigger go through readTriggerBit
// when a plain 0 or 1 is wanted.
CustomFunctions::Results CustomFunctions::getTrigger(const Arguments& arguments,
                                                     std::shared_ptr<Resources> /*scope*/) {
  if (arguments.size() != 1 || !isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(59, "getTrigger"));
  }
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  const int32_t m = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(m, 0, arguments[0].value.toInt()));
  results->addAsm(asmCommands->LTRIG(r));
  // The AND leaves its result in r, overwriting the full trigger word, and r is what the caller
  // receives.
  results->addAsm(asmCommands->ANDR(r, m));
  results->addValue(VarType::var, r);
  return results;
}

// Shared by getAnaTrigger and getDigTrigger. Reads the trigger word, keeps the bits of the mask
// and turns any non-zero remainder into 1. With mask 8, a word of 12 leaves 8 and becomes 1, while
// a word of 4 leaves 0 and stays 0.
CustomFunctions::Results CustomFunctions::readTriggerBit(int32_t mask, const std::string& labelPrefix,
                                                         const std::shared_ptr<Resources>& scope) {
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  const int32_t m = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(m, 0, mask));
  results->addAsm(asmCommands->LTRIG(r));
  results->addAsm(asmCommands->ANDR(r, m));
  // The label is requested from the scope for each call instead of using the prefix itself, since
  // several reads in one program each need their own jump target.
  const std::string label = scope->newLabel(labelPrefix);
  // Jumps over the next instruction when the masked word is zero, as r then already holds the
  // right result. The label must therefore come directly after setRegisterOne.
  results->addAsm(asmCommands->BRZ(r, label));
  results->addAsm(asmCommands->setRegisterOne(r));
  results->addAsm(asmCommands->label(label));
  results->addValue(VarType::var, r);
  return results;
}

CustomFunctions::Results CustomFunctions::getAnaTrigger(const Arguments& arguments,
                                                        std::shared_ptr<Resources> scope) {
  const std::string name = "getAnaTrigger";
  checkDevice(name, kAnalogTriggers);
  if (arguments.size() != 1 || !isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  const int32_t index = arguments[0].value.toInt();
  // The index becomes part of a constant's name below, so only the two existing names may get
  // through.
  if (index != 1 && index != 2) {
    throw CustomFunctionsException(ErrorMessages::format(207, name, "1 or 2"));
  }
  return readTriggerBit(readConstant(scope, "AWG_ANA_TRIGGER" + std::to_string(index)), "atzero", scope);
}

CustomFunctions::Results CustomFunctions::getDigTrigger(const Arguments& arguments,
                                                        std::shared_ptr<Resources> scope) {
  const std::string name = "getDigTrigger";
  if (arguments.size() != 1 || !isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  const int32_t index = arguments[0].value.toInt();
  if (index != 1 && index != 2) {
    // Pralo's further trigger inputs have no bit in the trigger word, so a
    // read of them could only ever give 0.
    throw CustomFunctionsException(ErrorMessages::format(207, name, "1 or 2"));
  }
  // No device check comes before this, unlike in getAnaTrigger, so the constant has to be present
  // in the scope on each device that calls it. The prefix differs from the analog one, which keeps
  // the two kinds of label apart in a listing.
  return readTriggerBit(readConstant(scope, "AWG_DIG_TRIGGER" + std::to_string(index)), "dtzero", scope);
}

}  // namespace vorlix::compiler
