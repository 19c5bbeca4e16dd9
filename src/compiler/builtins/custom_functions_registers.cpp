// The register, DIO, counter and random-number built-ins: setDIO, getDIO,
// getDIOTriggered, setUserReg, getUserReg, getCnt, getSweeperLength, setID,
// setRate, setPrecompClear, resetRTLoggerTimestamp, randomSeed, setPRNGSeed,
// setPRNGRange and getPRNGValue.
#include <random>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/builtin_arguments.h"
#include "compiler/builtins/custom_functions.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

// I/O addresses.
constexpr int32_t kUserRegisterZero = 0;
// setUserReg stores the command here and the index of the written register at the next address.
constexpr int32_t kRequestCommand = 16;
constexpr int32_t kRequestAddress = 17;
constexpr int32_t kWaitCounter = 105;
constexpr int32_t kPrngSeed = 116;
constexpr int32_t kPrngLower = 117;
// Holds the number of values in the range, not its upper bound.
constexpr int32_t kPrngSize = 118;
constexpr int32_t kPrngValue = 119;
// The request command that announces a user-register write to the firmware.
constexpr int32_t kUserRegisterWritten = 11;
// The largest seed that setPRNGSeed accepts; the smallest is 1.
constexpr int32_t kPrngMaximum = 65535;
// One less than the largest seed, so that the widest range, 0 to 65534, has a size of 65535 and
// still fits 16 bits.
constexpr int32_t kPrngRangeMaximum = 65534;

constexpr uint32_t kAllButDorvanQA = devices::kAll & ~devices::kDorvanQA;
constexpr uint32_t kRealTimeLoggers = devices::kPralo | devices::kVeskQA | devices::kDorvanSG | devices::kDorvanQC;
constexpr uint32_t kPrngDevices = devices::kPralo | devices::kDorvanSG | devices::kDorvanQC;

}  // namespace

// Reads the register index for setUserReg and getUserReg, which must first make sure that the
// argument exists and is const-like. rangeMessage selects the caller's own error text.
int32_t CustomFunctions::userRegister(const Arguments& arguments, int32_t rangeMessage) const {
  const int32_t index = arguments[0].value.toInt();
  // A value of kind arg skips the range check. The test for a negative index must come first,
  // because the cast would turn it into a huge unsigned number.
  if (arguments[0].kind != ValueKind::arg &&
      (index < 0 || static_cast<uint64_t>(index) >= deviceConstants.userRegisterCount)) {
    throw CustomFunctionsValueException(ErrorMessages::format(rangeMessage), 1);
  }
  return index;
}

// Writes a var straight from its register and loads a constant into a fresh one first. Any other
// type gets the same message as a wrong argument count.
CustomFunctions::Results CustomFunctions::setDIO(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  claimTriggerMode(ExternalTriggerMode::dio);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(64, "setDIO"));
  }
  auto results = voidResults();
  if (arguments[0].type == VarType::var) {
    results->addAsm(asmCommands->SDIO(arguments[0].reg));
  } else if (isConstLike(arguments[0])) {
    const int32_t r = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(r, 0, arguments[0].value));
    results->addAsm(asmCommands->SDIO(r));
  } else {
    throw CustomFunctionsException(ErrorMessages::format(64, "setDIO"));
  }
  // Reached only after a valid argument, so a refused call records no node.
  recordNodeQuietly("__setDIO/dios/0/output");
  return results;
}

// Reads with LDIO and returns the register as a var; getDIOTriggered differs only in using
// LDIOTRIG.
CustomFunctions::Results CustomFunctions::getDIO(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  claimTriggerMode(ExternalTriggerMode::dio);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, "getDIO"));
  }
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  results->addAsm(asmCommands->LDIO(r));
  results->addValue(VarType::var, r);
  return results;
}

// Claims the same dio mode as setDIO and getDIO, so the three ask for one trigger mode between
// them.
CustomFunctions::Results CustomFunctions::getDIOTriggered(const Arguments& arguments,
                                                          std::shared_ptr<Resources> /*scope*/) {
  claimTriggerMode(ExternalTriggerMode::dio);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, "getDIOTriggered"));
  }
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  results->addAsm(asmCommands->LDIOTRIG(r));
  results->addValue(VarType::var, r);
  return results;
}

// Writes the value, then announces the write with a command and the register index, and ends with
// a trap. Writing the constant 7 to register 5 stores 7 at address 5, 11 at address 16 and 5 at
// address 17. The index must be known at compile time, but the value may be a var.
CustomFunctions::Results CustomFunctions::setUserReg(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  checkDevice("setUserReg", devices::kAll);
  if (arguments.size() != 2) {
    throw CustomFunctionsException(ErrorMessages::format(193));
  }
  if (!isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(191));
  }
  const int32_t index = userRegister(arguments, 192);
  auto results = voidResults();
  // Taken before the value is examined, because the announcement needs a scratch register even
  // when the value is already in one.
  const int32_t r = nextUniqueId();
  const EvalResultValue& value = arguments[1];
  if (value.type == VarType::var) {
    // The var's own register is only read here, and the announcement uses r, so the program's
    // variable keeps its value.
    results->addAsm(asmCommands->SUSER(value.reg, index));
  } else if (isConstLike(value)) {
    results->appendAsm(asmCommands->ADDI(r, 0, value.value));
    results->addAsm(asmCommands->SUSER(r, index));
  } else {
    throw CustomFunctionsException(ErrorMessages::format(194));
  }
  // The firmware learns which register the program wrote.
  results->appendAsm(asmCommands->ADDI(r, 0, kUserRegisterWritten));
  // The command is stored before r is loaded again with the index.
  results->addAsm(asmCommands->SUSER(r, kRequestCommand));
  results->appendAsm(asmCommands->ADDI(r, 0, index));
  results->addAsm(asmCommands->SUSER(r, kRequestAddress));
  // On Pralo, register zero is read and written back with the same value before the trap, through
  // a register of its own.
  if (config.deviceType == AwgDeviceType::Pralo) {
    const int32_t s = nextUniqueId();
    results->addAsm(asmCommands->LUSER(s, kUserRegisterZero));
    results->addAsm(asmCommands->SUSER(s, kUserRegisterZero));
  }
  // Comes after the value and both request words, so all of them have been stored when it
  // executes.
  results->addAsm(asmCommands->TRAP());
  // The sync is added only when several cores are grouped, and it follows the complete write
  // sequence.
  if (config.groupedCores > 1) {
    appendSync(results, scope);
  }
  return results;
}

// Loads the register at run time and returns it as a var, with the index checked at compile time
// by the same helper that setUserReg uses.
CustomFunctions::Results CustomFunctions::getUserReg(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  checkDevice("getUserReg", devices::kAll);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(101));
  }
  if (!isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(59, "getUserReg"));
  }
  const int32_t index = userRegister(arguments, 102);
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  results->addAsm(asmCommands->LUSER(r, index));
  results->addValue(VarType::var, r);
  // The extra store follows the load and uses a second register, because r already holds the value
  // being returned.
  if (config.deviceType == AwgDeviceType::Pralo) {
    const int32_t s = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(s, 0, static_cast<int32_t>(deviceConstants.userRegReadSelect)));
    results->addAsm(asmCommands->SUSER(s, kWaitCounter));
  }
  if (config.groupedCores > 1) {
    appendSync(results, scope);
  }
  return results;
}

// The counter number is built into the instruction, so it must be const-like, while the count
// itself is read at run time.
CustomFunctions::Results CustomFunctions::getCnt(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "getCnt";
  checkDevice(name, devices::kPralo);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(64, name));
  }
  if (!isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  const int32_t counter = arguments[0].value.toInt();
  // Valid counters run from 0 to counterCount - 1; a value of kind arg is not checked here.
  if (arguments[0].kind != ValueKind::arg &&
      (counter < 0 || static_cast<uint32_t>(counter) >= deviceConstants.counterCount)) {
    throw CustomFunctionsValueException(ErrorMessages::format(104), 1);
  }
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  results->addAsm(asmCommands->LCNT(r, counter));
  results->addValue(VarType::var, r);
  return results;
}

// Translates the sweeper number into the user register that holds its sweep count, then reads that
// register at run time.
CustomFunctions::Results CustomFunctions::getSweeperLength(const Arguments& arguments,
                                                           std::shared_ptr<Resources> scope) {
  const std::string name = "getSweeperLength";
  checkDevice(name, devices::kFiorel);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(105));
  }
  if (!isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  const int32_t sweeper = arguments[0].value.toInt();
  // Any value other than 1 is refused unless it is of kind arg.
  if (arguments[0].kind != ValueKind::arg && sweeper != 1) {
    throw CustomFunctionsValueException(ErrorMessages::format(106), 1);
  }
  // Since the check above lets 2 through only for kind arg, the second count can be chosen only
  // that way.
  const std::string count = sweeper == 2 ? "AWG_USERREG_SWEEP_COUNT1" : "AWG_USERREG_SWEEP_COUNT0";
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  // The constant gives the number of the register to read, not the sweep count itself.
  results->addAsm(asmCommands->LUSER(r, scope->readConst(count, true).value.toInt()));
  results->addValue(VarType::var, r);
  return results;
}

// Uses SDI, the same command through which startQA sends its address on VeskQA, with a var taken
// directly from its register.
CustomFunctions::Results CustomFunctions::setID(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "setID";
  checkDevice(name, kAllButDorvanQA);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(64, name));
  }
  auto results = makeResults();
  if (arguments[0].type == VarType::var) {
    results->addAsm(asmCommands->SDI(arguments[0].reg));
  } else if (isConstLike(arguments[0])) {
    const int32_t r = nextUniqueId();
    results->appendAsm(asmCommands->ADDI(r, 0, arguments[0].value));
    results->addAsm(asmCommands->SDI(r));
  } else {
    throw CustomFunctionsException(ErrorMessages::format(64, name));
  }
  return results;
}

// The rate must be const-like, because it goes into the command when the program is compiled.
CustomFunctions::Results CustomFunctions::setRate(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  checkDevice("setRate", kAllButDorvanQA);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(188));
  }
  if (!isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(187));
  }
  auto results = makeResults();
  // The entry is kept in a variable because its node must also be handed to the results; adding
  // the instruction is a separate step.
  const AsmEntry entry = asmCommands->rate(arguments[0].value.toInt());
  results->addAsm(entry);
  results->setNode(entry.node);
  return results;
}

// Attaches both an instruction and its node to the results, as setRate does.
CustomFunctions::Results CustomFunctions::setPrecompClear(const Arguments& arguments,
                                                          std::shared_ptr<Resources> /*scope*/) {
  checkDevice("setPrecompClear", devices::kPralo);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(190));
  }
  if (!isConstLike(arguments[0])) {
    throw CustomFunctionsException(ErrorMessages::format(189));
  }
  auto results = makeResults();
  // Any non-zero integer becomes 1, so 5 and 1 give the same command.
  const AsmEntry entry = asmCommands->setPrecomp(arguments[0].value.toInt() != 0 ? 1 : 0);
  results->addAsm(entry);
  results->setNode(entry.node);
  return results;
}

CustomFunctions::Results CustomFunctions::resetRTLoggerTimestamp(const Arguments& arguments,
                                                                 std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "resetRTLoggerTimestamp";
  checkDevice(name, kRealTimeLoggers);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, name));
  }
  auto results = voidResults();
  // Register 0 is the zero source from which the constants in this code are loaded, so no register
  // has to be prepared. VeskQA uses a different address from the other devices.
  results->addAsm(asmCommands->ST(0, config.deviceType == AwgDeviceType::VeskQA ? 98 : 109));
  return results;
}

// Acts during compilation and emits no instructions: it reseeds the random generator in the
// compiler's thread state. setPRNGSeed, by contrast, generates code that seeds a device at run
// time.
CustomFunctions::Results CustomFunctions::randomSeed(const Arguments& arguments,
                                                     std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "randomSeed";
  checkDevice(name, kAllButDorvanQA);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(165, name, 0, arguments.size()));
  }
  std::random_device source;
  // Both draws are widened to 64 bits before they are combined, as shifting a 32-bit value by 32
  // would be undefined. The first draw fills the upper half of the seed and the second the lower.
  const uint64_t high = source();
  const uint64_t low = source();
  compilerThreadState().random.seed(((high & 0xFFFFFFFFU) << 32) | (low & 0xFFFFFFFFU));
  return makeResults();
}

// A constant must lie between 1 and 65535, and each way of missing that range has its own message.
// A var is stored as it is, since its value is not known during compilation.
CustomFunctions::Results CustomFunctions::setPRNGSeed(const Arguments& arguments,
                                                      std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "setPRNGSeed";
  checkDevice(name, kPrngDevices);
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(64, name));
  }
  auto results = voidResults();
  const EvalResultValue& seed = arguments[0];
  if (seed.type == VarType::var) {
    results->addAsm(asmCommands->SUSER(seed.reg, kPrngSeed));
    return results;
  }
  if (!isConstLike(seed)) {
    // A text or a waveform would leave the generator unseeded without a word.
    throw CustomFunctionsException(ErrorMessages::format(64, name));
  }
  // The limits are compared as a double before the conversion to an integer, so 1e10 is refused
  // here and never reaches toInt.
  const double n = seed.value.toDouble();
  if (n < 0) {
    throw CustomFunctionsValueException(ErrorMessages::format(197), 0);
  }
  if (n == 0) {
    throw CustomFunctionsValueException(ErrorMessages::format(198), 0);
  }
  if (n > kPrngMaximum) {
    throw CustomFunctionsValueException(ErrorMessages::format(199), 0);
  }
  // The register is taken only after the checks, so neither a var nor a refused constant uses one.
  const int32_t r = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(r, 0, seed.value.toInt()));
  results->addAsm(asmCommands->SUSER(r, kPrngSeed));
  return results;
}

// Takes two inclusive bounds and stores the lower one and the number of values. Both must be
// const-like, since the size is computed at compile time. Nearly every refusal uses the same
// message.
CustomFunctions::Results CustomFunctions::setPRNGRange(const Arguments& arguments,
                                                       std::shared_ptr<Resources> /*scope*/) {
  checkDevice("setPRNGRange", kPrngDevices);
  if (arguments.size() != 2) {
    throw CustomFunctionsException(ErrorMessages::format(200));
  }
  auto results = voidResults();
  if (!isConstLike(arguments[0]) || !isConstLike(arguments[1])) {
    throw CustomFunctionsException(ErrorMessages::format(200));
  }
  const int32_t lower = arguments[0].value.toInt();
  const int32_t upper = arguments[1].value.toInt();
  // With both bounds held between 0 and 65534, the size computed below cannot overflow.
  if (lower < 0 || lower > kPrngRangeMaximum || upper < 0 || upper > kPrngRangeMaximum) {
    throw CustomFunctionsValueException(ErrorMessages::format(200), 0);
  }
  // Equal bounds are allowed and give a range with a single value.
  if (upper < lower) {
    throw CustomFunctionsException(ErrorMessages::format(200));
  }
  const int32_t r = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(r, 0, lower));
  results->addAsm(asmCommands->SUSER(r, kPrngLower));
  // The + 1 counts both ends: bounds 10 and 19 store a size of 10. The register can be reused
  // because the lower bound has already been stored.
  results->appendAsm(asmCommands->ADDI(r, 0, upper - lower + 1));
  results->addAsm(asmCommands->SUSER(r, kPrngSize));
  return results;
}

// Each call emits its own load into a fresh register, so the value is read when the program runs
// and not when it is compiled.
CustomFunctions::Results CustomFunctions::getPRNGValue(const Arguments& arguments,
                                                       std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "getPRNGValue";
  checkDevice(name, kPrngDevices);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, name));
  }
  auto results = makeResults();
  const int32_t r = nextUniqueId();
  results->addAsm(asmCommands->LUSER(r, kPrngValue));
  results->addValue(VarType::var, r);
  return results;
}

}  // namespace vorlix::compiler
