// The message, time, lock and sync built-ins: now, at, error, info, lock, unlock
// and sync, with the message formatting and the sync entries they share.
#include "compiler/builtins/custom_functions.h"

#include <boost/format.hpp>

#include <cmath>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/builtin_arguments.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

// I/O addresses of the time trigger: the store that arms it and its cycle count.
constexpr int32_t kArmTimeTrigger = 28;
constexpr int32_t kTimeTriggerCycles = 29;

}  // namespace

// Emits one store of R0 to the arming address, so no register has to be loaded first. The call
// takes no arguments, and any argument gives message 63.
CustomFunctions::Results CustomFunctions::now(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  checkDevice("now", devices::kFiorel);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, "now"));
  }
  auto results = makeResults();
  results->addAsm(asmCommands->SUSER(0, kArmTimeTrigger));
  return results;
}

// Emits two steps in a fixed order: the cycle count goes to the time trigger, then the sequencer
// waits on that trigger. The count must be stored first, because the wait would otherwise start
// without the time it is meant for.
CustomFunctions::Results CustomFunctions::at(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  checkDevice("at", devices::kFiorel);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(64, "at"));
  }
  const EvalResultValue& time = arguments[0];
  // A boolean time is only warned about; the call goes on and treats the value like any other
  // below.
  if (time.kind == ValueKind::boolean) {
    warn(ErrorMessages::format(51, "at"));
  }
  auto results = makeResults();
  // A var already lives in a register, so that register is stored directly. A constant first needs
  // a fresh register, loaded by adding its integer value to R0.
  if (time.type == VarType::var) {
    results->addAsm(asmCommands->SUSER(time.reg, kTimeTriggerCycles));
  } else if (isConstLike(time)) {
    const int32_t reg = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(reg, 0, time.value.toInt()));
    results->addAsm(asmCommands->SUSER(reg, kTimeTriggerCycles));
  } else {
    // Reached by a single argument of an unsuitable type, such as a string; it gets the same
    // message as a wrong argument count.
    throw CustomFunctionsException(ErrorMessages::format(64, "at"));
  }
  // The trigger mask comes from the constant AWG_TIME_TRIGGER as seen from the scope of the call.
  // One register holds it and serves as both operands of the wait.
  const int32_t mask = nextUniqueId();
  const EvalResultValue trigger = scope->readConst("AWG_TIME_TRIGGER", true);
  results->appendAsm(asmCommands->ADDI(mask, 0, trigger.value.toInt()));
  results->addAsm(asmCommands->WTRIG(mask, mask));
  return results;
}

// The text is completed while compiling, which is why a var is refused: its value exists only in a
// register at run time.
std::string CustomFunctions::formatMessage(const Arguments& arguments, const std::string& name) const {
  if (arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(132, name));
  }
  if (arguments[0].type != VarType::string) {
    throw CustomFunctionsException(ErrorMessages::format(67, varTypeName(arguments[0].type), name, 1, "string"));
  }
  boost::format formatter(arguments[0].value.toString());
  // With every error bit set, a surplus argument throws in the loop below, while a missing one is
  // noticed only by the final str().
  formatter.exceptions(boost::io::all_error_bits);
  for (size_t i = 1; i < arguments.size(); ++i) {
    const EvalResultValue& argument = arguments[i];
    if (argument.type == VarType::string) {
      formatter % argument.value.toString();
    } else if (isConstLike(argument)) {
      const double number = argument.value.toDouble();
      // Whole numbers are passed as integers, so 3.0 fills the template as 3 while 2.5 stays a
      // double.
      if (number == std::nearbyint(number)) {
        formatter % argument.value.toInt();
      } else {
        formatter % number;
      }
    } else {
      // The loop index is 0-based and the message counts from 1: the first value after the
      // template has i = 1 and is reported as argument 2.
      throw CustomFunctionsException(ErrorMessages::format(67, varTypeName(argument.type), name, i + 1, "string"));
    }
  }
  return formatter.str();
}

// Does not throw for the user's message itself: it becomes an asm entry, and the flag true is all
// that sets it apart from info. Exceptions come only from the formatting.
CustomFunctions::Results CustomFunctions::error(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  auto results = makeResults();
  results->addAsm(asmCommands->message(formatMessage(arguments, "error"), true));
  return results;
}

CustomFunctions::Results CustomFunctions::info(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  auto results = makeResults();
  results->addAsm(asmCommands->message(formatMessage(arguments, "info"), false));
  return results;
}

CustomFunctions::Results CustomFunctions::lock(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  return lockEntry(arguments, true);
}

CustomFunctions::Results CustomFunctions::unlock(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  return lockEntry(arguments, false);
}

// Shared body of lock and unlock; the flag selects the name, the message numbers and the asm
// entry. The checks run from device to count to type to lookup, so the wavetable is consulted only
// for a single wave argument.
CustomFunctions::Results CustomFunctions::lockEntry(const Arguments& arguments, bool locking) {
  checkDevice(locking ? "lock" : "unlock", devices::kFiorel);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(locking ? 118 : 212));
  }
  if (arguments[0].type != VarType::wave) {
    throw CustomFunctionsException(ErrorMessages::format(locking ? 119 : 213));
  }
  // A wave argument carries the waveform's name as its value; the name must resolve in this core's
  // wavetable, otherwise the error points at argument position 0.
  const std::string name = arguments[0].value.toString();
  const std::shared_ptr<Waveform> waveform = wavetable->getWaveform(name);
  if (!waveform) {
    throw CustomFunctionsValueException(ErrorMessages::format(219, name), 0);
  }
  auto results = makeResults();
  const AsmEntry entry = locking ? asmCommands->lock(waveform) : asmCommands->unlock(waveform);
  // The entry's node is also set on the result, so that the caller receives the scheduling node
  // along with the asm entry.
  results->setNode(entry.node);
  results->addAsm(entry);
  return results;
}

CustomFunctions::Results CustomFunctions::sync(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  checkDevice("sync", devices::kWaveformPlayers);
  auto results = makeResults();
  results->setValue(VarType::void_);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, "sync"));
  }
  return appendSync(results, scope);
}

// Changes the result it is given and returns the same pointer, so a built-in can end with this
// call, as sync does. For device types without a case the result comes back unchanged.
CustomFunctions::Results CustomFunctions::appendSync(Results result,
                                                     const std::shared_ptr<Resources>& /*scope*/) const {
  switch (config.deviceType) {
    case AwgDeviceType::Pralo:
      result->addAsm(asmCommands->clearIO110());
      break;
    case AwgDeviceType::VeskLI: {
      const AsmEntry entry = asmCommands->syncFiorel();
      result->setNode(entry.node);
      result->addAsm(entry);
      break;
    }
    default:
      break;
  }
  return result;
}

}  // namespace vorlix::compiler
