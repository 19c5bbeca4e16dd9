// The node writes setInt and setDouble and what they share with the oscillator
// and register built-ins: the node lookup, the written-node record, the device
// options, the sample rate and the value words.
#include <bit>
#include <cmath>
#include <limits>
#include <regex>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/builtin_arguments.h"
#include "compiler/builtins/custom_functions.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frontend/var_type.h"
#include "compiler/scope/resources.h"
#include "foundation/checked_conversion.h"
#include "foundation/device_type.h"

namespace vorlix::compiler {
namespace {

// I/O addresses of a node write.
constexpr int32_t kRequestCommand = 16;
// A request fills the addresses 16 to 20 and then traps. A direct write puts its value in 23, and
// in 25 for a second word, and then names the node in 22 or 24.
constexpr int32_t kRequestAddress = 17;
constexpr int32_t kRequestLow = 18;
constexpr int32_t kRequestHigh = 19;
constexpr int32_t kRequestExtra = 20;
constexpr int32_t kDirectTarget = 22;
constexpr int32_t kDirectLow = 23;
constexpr int32_t kDirectTargetWide = 24;
constexpr int32_t kDirectHigh = 25;

uint32_t lowWord(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t highWord(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

uint32_t floatBits(double value) { return std::bit_cast<uint32_t>(static_cast<float>(value)); }

// The value as a 64-bit integer, truncated toward zero; the nearest bound for
// values beyond it and 0 for NaN.
int64_t truncateToInt64(double value) {
  // NaN fails both comparisons below and would reach the cast, whose result is undefined for it.
  if (std::isnan(value)) {
    return 0;
  }
  // The bound is 2^63, which a double holds exactly, while the largest 64-bit integer is one less
  // and has no exact double. Hence the test includes equality.
  if (value >= 9223372036854775808.0) {
    return std::numeric_limits<int64_t>::max();
  }
  // Here the comparison is strict, because -2^63 itself fits and may go through the cast.
  if (value < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(value);
}

// A whole number that a 64-bit integer holds.
bool isWholeInt64(double value) {
  // NaN fails the first comparison since it never equals itself; infinities pass it and fail the
  // range. So 4294967296.0 is accepted and 1.5 is not.
  return std::trunc(value) == value && value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

// Collects the instructions of one node write in order. Each constant is loaded into the same
// scratch register and stored at once, so the register is free again for the next word. The
// commands are held by reference and must outlive the block.
class Block {
 public:
  Block(const AsmCommands& commands, int32_t reg) : commands_(commands), reg_(reg) {}

  // addi r, R0, word; st r, address.
  void store(uint32_t word, int32_t address) {
    // Words from 0x80000000 up turn into negative immediates with the same bits, so 0xFFFFFFFE is
    // loaded as -2. ADDI returns a list because a large word takes a second instruction for its
    // upper bits.
    append(commands_.ADDI(reg_, 0, static_cast<int32_t>(word)));
    entries.push_back(commands_.SUSER(reg_, address));
  }
  void store(const Value& value, int32_t address) {
    append(commands_.ADDI(reg_, 0, value));
    entries.push_back(commands_.SUSER(reg_, address));
  }
  // The low word goes out first: 4294967296 stores 0 at the low address and 1 at the high one.
  void store64(uint64_t value, int32_t lowAddress, int32_t highAddress) {
    store(lowWord(value), lowAddress);
    store(highWord(value), highAddress);
  }
  // Needs no load, so the scratch register stays untouched. Passing register 0 stores a zero word.
  void storeRegister(int32_t reg, int32_t address) { entries.push_back(commands_.SUSER(reg, address)); }

  AsmList entries;

 private:
  void append(AsmList more) { entries.insert(entries.end(), more.begin(), more.end()); }
  const AsmCommands& commands_;
  int32_t reg_;
};

// Splits "/1/oscs/0/freq" into the core number 1 and the path "oscs/0/freq". A path such as
// "/oscs/0/freq" has no number after the slash, does not match and is looked up with its slash.
const std::regex& corePrefix() {
  static const std::regex expression(R"(/([0-9]+)/([\w/]+[\w]))");
  return expression;
}

const std::regex& oscillatorSelect() {
  static const std::regex expression("sines/[0-9]+/oscselect", std::regex::ECMAScript | std::regex::icase);
  return expression;
}

// Stands in for the extra value when the caller gives none; it is sent as the single 1.0,
// 0x3F800000.
EvalResultValue defaultExtra() { return EvalResultValue{VarType::const_, ValueKind::none, Value(1.0), -1}; }

}  // namespace

// Converts degrees to a phase word in which 2^23 is a full turn, and folds whole turns away by
// extending bit 22 as the sign. For 270 degrees the product is 0x600000; bit 22 is set, so the
// result is -0x200000, the word for -90.
int32_t phaseToWord(float degrees) {
  constexpr float kScale = 23301.689453125F;  // the single nearest to 2^23 / 360
  constexpr float kLimit = 2147483648.0F;
  float product = degrees * kScale;
  // The negated comparison also sends NaN through this branch, where it stays NaN; an infinite
  // phase becomes NaN in fmod.
  if (!(std::fabs(product) < kLimit)) {
    // A phase repeats every 360 degrees; without the reduction the product
    // would not fit the word at all.
    product = std::fmod(degrees, 360.0F) * kScale;
  }
  const float rounded = std::round(product);
  // NaN must not reach the integer cast. Its substitute 0x80000000 has bit 22 clear, so the mask
  // at the end turns it into 0.
  const uint32_t word = std::isnan(rounded) ? 0x80000000U : static_cast<uint32_t>(static_cast<int32_t>(rounded));
  // Exactly 180 degrees keeps its positive word. Other products with bit 22 set become negative:
  // 540 degrees gives 0xC00000 and ends as -0x400000, the same as -180.
  if (word == 0x400000U) {
    return static_cast<int32_t>(word);
  }
  if ((word & 0x400000U) != 0) {
    return static_cast<int32_t>(word | 0xFFC00000U);
  }
  // Drops the whole turns: 360 degrees is 0x800000 and becomes 0, and -270 becomes 0x200000, the
  // word for 90.
  return static_cast<int32_t>(word & 0x3FFFFFU);
}

// Scales the frequency so that 2^48 stands for the sample rate, and cuts toward zero: 100 MHz at 2
// GHz is 2^48 / 20 = 14073748835532.8, giving 14073748835532. Results beyond 64 bits are clamped
// by the conversion.
int64_t frequencyWord(double hz, double sampleRate) {
  return truncateToInt64(std::trunc(hz * 281474976710656.0 / sampleRate));
}

// The map is built on the first call from the device type of that moment and kept, so a later
// change of the type in config has no effect on it.
const NodeMap& CustomFunctions::getNodeMap() {
  if (!nodeMap_) {
    nodeMap_ = std::make_unique<const NodeMap>(makeNodeMap(config.deviceType));
  }
  return *nodeMap_;
}

NodeMapEntry CustomFunctions::lookupNode(const std::string& path) {
  const NodeMap& map = getNodeMap();
  const auto found = map.find(path);
  if (found == map.end()) {
    throw CustomFunctionsValueException(ErrorMessages::format(128, path), 0);
  }
  return found->second;
}

// The list is flat, with an address followed by its word count. Stepping by two compares addresses
// only, so a count that happens to equal an address is not taken for one. The first record of an
// address stays.
void CustomFunctions::recordWrittenNode(uint32_t address, uint32_t words) {
  for (size_t i = 0; i + 1 < writtenNodes.size(); i += 2) {
    if (writtenNodes[i] == address) {
      return;
    }
  }
  writtenNodes.push_back(address);
  writtenNodes.push_back(words);
}

// A hit is also noted in recordedNames, so ask only when the answer matters; a miss leaves no
// trace.
bool CustomFunctions::hasOption(const std::string& code) {
  for (const std::string& option : config.deviceOptions) {
    if (option == code) {
      recordedNames.insert(code);
      return true;
    }
  }
  return false;
}

// A constant visible in the constants scope takes precedence over the device's own clock, so it
// changes the word of every frequency written afterwards.
double CustomFunctions::sampleRate() const {
  static const std::string kName = "DEVICE_SAMPLE_RATE";
  if (constantsScope && constantsScope->isVisible(kName)) {
    return constantsScope->readConst(kName, true).value.toDouble();
  }
  return deviceConstants.sampleClock;
}

// The path is settled first, then the node's kind, not the calling built-in, decides how the value
// is encoded. The refusals here throw before the node is recorded, and the half-built block is
// dropped with them.
CustomFunctions::Results CustomFunctions::writeNode(const EvalResultValue& path, const EvalResultValue& value,
                                                    const EvalResultValue& extra,
                                                    const std::shared_ptr<Resources>& scope) {
  // A path that is still a function parameter has no text to look up, so the result is empty.
  if (path.kind == ValueKind::arg) {
    return makeResults();
  }
  const std::string text = path.value.toString();
  std::string nodePath = text;
  std::smatch match;
  // The match points into text, so text must stay unchanged while the groups are read; the
  // stripped path goes into a separate string.
  if (std::regex_match(text, match, corePrefix())) {
    // A prefix with this core's own index ends the write before the lookup, so an unknown node
    // behind it is not reported. Any other index is stripped and the write goes on.
    if (textToUint32(match[1].str()) == config.coreIndex) {
      return makeResults();
    }
    nodePath = match[2].str();
  }
  const NodeMapEntry entry = lookupNode(nodePath);
  // The lookup comes first, so an unknown path is reported as missing and not as lacking an
  // option. The option is queried, and thereby recorded, only for paths of this form.
  if (std::regex_match(nodePath, oscillatorSelect()) && !hasOption(toString(DeviceOption::MF))) {
    throw CustomFunctionsValueException(ErrorMessages::format(129, nodePath), 0);
  }

  const bool isVar = value.type == VarType::var;
  // A warning does not stop the write. It quotes the path as the caller wrote it, including a core
  // prefix.
  const auto warnIf = [&](bool lost, const char* word) {
    if (lost) {
      warn(ErrorMessages::format(125, text, word));
    }
  };
  // Guards kinds whose word is computed here during compilation, which a value known only at run
  // time does not allow.
  const auto refuseVar = [&](int32_t message) {
    if (isVar) {
      throw CustomFunctionsException(ErrorMessages::format(message, text));
    }
  };
  const auto intLost = [](const EvalResultValue& v) {
    return static_cast<double>(v.value.toInt()) != v.value.toDouble();
  };

  // Takes one register id per write, even if the value itself comes from a var.
  Block block(*asmCommands, nextUniqueId());
  if (entry.direct == 0) {
    const auto header = [&](uint32_t command) {
      block.store(command, kRequestCommand);
      block.store(entry.address, kRequestAddress);
    };
    bool withExtra = true;
    switch (entry.kind) {
      case NodeValueKind::Int32:
        header(1);
        if (isVar) {
          block.storeRegister(value.reg, kRequestLow);
        } else {
          warnIf(intLost(value), "integer");
          block.store(value.value, kRequestLow);
        }
        break;
      case NodeValueKind::Int64:
        header(2);
        if (isVar) {
          block.storeRegister(value.reg, kRequestLow);
          // A var fills only the low word, so the high word is cleared from register 0.
          block.storeRegister(0, kRequestHigh);
        } else {
          const double d = value.value.toDouble();
          warnIf(!isWholeInt64(d), "long");
          // The sign carries into the high word: -2 is stored as -2 and -1.
          block.store64(static_cast<uint64_t>(truncateToInt64(d)), kRequestLow, kRequestHigh);
        }
        break;
      case NodeValueKind::Float32:
        // A var's register is sent unconverted, so it needs a different command from a constant,
        // which is sent as its single-precision bits. The same holds for 13 and 4 below.
        header(isVar ? 12 : 3);
        if (isVar) {
          block.storeRegister(value.reg, kRequestLow);
        } else {
          block.store(floatBits(value.value.toDouble()), kRequestLow);
        }
        break;
      case NodeValueKind::Float64:
        header(isVar ? 13 : 4);
        if (isVar) {
          block.storeRegister(value.reg, kRequestLow);
        } else {
          // -2.0 is 0xC000000000000000, so the low word is 0 and the high word 0xC0000000.
          block.store64(std::bit_cast<uint64_t>(value.value.toDouble()), kRequestLow, kRequestHigh);
        }
        break;
      case NodeValueKind::Frequency:
        refuseVar(126);
        header(2);
        block.store64(static_cast<uint64_t>(frequencyWord(value.value.toDouble(), sampleRate())), kRequestLow,
                      kRequestHigh);
        withExtra = false;
        break;
      case NodeValueKind::Phase:
        refuseVar(127);
        header(3);
        block.store(static_cast<uint32_t>(phaseToWord(static_cast<float>(value.value.toDouble()))), kRequestLow);
        withExtra = false;
        break;
    }
    if (withExtra) {
      warnIf(intLost(extra), "integer");
      block.store(floatBits(extra.value.toDouble()), kRequestExtra);
    }
    if (config.deviceType == AwgDeviceType::Pralo) {
      // A fresh id keeps this register apart from the block's scratch register.
      const int32_t p = nextUniqueId();
      block.entries.push_back(asmCommands->LUSER(p, 0));
      block.entries.push_back(asmCommands->SUSER(p, 0));
    }
    // The trap has to follow all the stores, since they supply the request it hands over.
    block.entries.push_back(asmCommands->TRAP());
  } else {
    // A direct write has no command word and sends no extra value.
    switch (entry.kind) {
      case NodeValueKind::Int32:
        if (isVar) {
          block.storeRegister(value.reg, kDirectLow);
        } else {
          warnIf(intLost(value), "integer");
          block.store(value.value, kDirectLow);
        }
        break;
      case NodeValueKind::Int64:
        if (isVar) {
          block.storeRegister(value.reg, kDirectLow);
          block.storeRegister(0, kDirectHigh);
        } else {
          const double d = value.value.toDouble();
          warnIf(!isWholeInt64(d), "long");
          block.store64(static_cast<uint64_t>(truncateToInt64(d)), kDirectLow, kDirectHigh);
        }
        break;
      case NodeValueKind::Float32:
        // Without a command word nothing could mark an unconverted register, so a var is refused
        // here although a request accepts it.
        refuseVar(124);
        block.store(floatBits(value.value.toDouble()), kDirectLow);
        break;
      case NodeValueKind::Float64:
        refuseVar(124);
        block.store64(std::bit_cast<uint64_t>(value.value.toDouble()), kDirectLow, kDirectHigh);
        break;
      case NodeValueKind::Frequency:
        refuseVar(126);
        block.store64(static_cast<uint64_t>(frequencyWord(value.value.toDouble(), sampleRate())), kDirectLow,
                      kDirectHigh);
        break;
      case NodeValueKind::Phase:
        refuseVar(127);
        block.store(static_cast<uint32_t>(phaseToWord(static_cast<float>(value.value.toDouble()))), kDirectLow);
        break;
    }
    // The target is stored after the value words and uses the node's local address: oscs/1/freq
    // writes 8 to address 24 but is recorded as 5144.
    block.store(entry.localAddress, nodeWordCount(entry) == 2 ? kDirectTargetWide : kDirectTarget);
  }

  recordWrittenNode(entry.address, nodeWordCount(entry));
  auto results = makeResults();
  results->appendAsm(std::move(block.entries));
  // Only requests in a group of several cores are followed by a sync; direct writes never are.
  if (entry.direct == 0 && config.groupedCores > 1) {
    appendSync(results, scope);
  }
  return results;
}

CustomFunctions::Results CustomFunctions::setInt(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  checkDevice("setInt", devices::kFiorel | devices::kPralo);
  if (arguments.size() != 2) {
    throw CustomFunctionsException(ErrorMessages::format(184));
  }
  if (arguments[0].type != VarType::string) {
    throw CustomFunctionsException(ErrorMessages::format(185, varTypeName(arguments[0].type)));
  }
  if (!isNumeric(arguments[1])) {
    throw CustomFunctionsException(ErrorMessages::format(186, varTypeName(arguments[1].type)));
  }
  // Shares the encoding with setDouble, so setInt on a phase node still writes a phase word.
  return writeNode(arguments[0], arguments[1], defaultExtra(), scope);
}

CustomFunctions::Results CustomFunctions::setDouble(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  checkDevice("setDouble", devices::kFiorel | devices::kPralo);
  if (arguments.size() != 2 && arguments.size() != 3) {
    throw CustomFunctionsException(ErrorMessages::format(180));
  }
  if (arguments[0].type != VarType::string) {
    throw CustomFunctionsException(ErrorMessages::format(181, varTypeName(arguments[0].type)));
  }
  if (!isNumeric(arguments[1])) {
    throw CustomFunctionsException(ErrorMessages::format(182, varTypeName(arguments[1].type)));
  }
  // The extra value must be known now, because its single-precision bits are emitted as a
  // constant.
  if (arguments.size() == 3 && !isConstLike(arguments[2])) {
    throw CustomFunctionsException(ErrorMessages::format(183, varTypeName(arguments[2].type)));
  }
  return writeNode(arguments[0], arguments[1], arguments.size() == 3 ? arguments[2] : defaultExtra(), scope);
}

}  // namespace vorlix::compiler
