// The play and prefetch built-ins. A play never encodes a wave command itself: it
// resolves its waveform arguments into one waveform per AWG core, checks lengths
// and emits a placeholder entry carrying a play, dummyplay or plainload node that
// the prefetch scheduler turns into loads and wave commands. Only playWaveDIO and
// playWaveCorlink emit their wave command (wvfet) directly.
#include "compiler/builtins/custom_functions.h"

#include <algorithm>
#include <limits>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/builtin_arguments.h"
#include "compiler/builtins/play_arguments.h"
#include "compiler/builtins/waveform.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

// Turns the arguments of the play, prefetch, silence and hold built-ins into scheduler nodes and
// assembler entries. A waveform play checks the device, splits the arguments into channel entries,
// reads the rate, stops with an empty result if a function parameter is still unbound, and then
// resolves waveforms and warns about lengths. It ends in a play node, or in a dummy play with a
// wait when this core has no waveform and directWavePlay is off. The built-ins share the
// wavetable, the waveform generator, the register ids and the claimed trigger mode, so one call
// can affect the next.
constexpr int32_t kNothingRouted = 0x3fff;
// In these 14-bit masks a cleared bit is a route and a set bit is none, so 0x3fff routes nothing.
// Here bits 2 to 5 are cleared: 0x3fff without 0x3c is 0x3fc3.
constexpr int32_t kAuxiliaryRouting = 0x3fc3;
// A play without a rate argument carries a negative rate, so this lower bound refuses a missing
// rate as well as rates 0 and 1.
constexpr int32_t kMinDioRate = 2;
constexpr int32_t kWaitCyclesAddress = 30;
// Held in 64 bits so that std::min can compare it with cycle counts that have not been narrowed
// yet.
constexpr uint64_t kMaxCycles = std::numeric_limits<uint32_t>::max();

// value · 2^shift, limited to the largest 64-bit value.
uint64_t shiftedSaturated(uint64_t value, int32_t shift) {
  // Zero leaves first because the range test below would otherwise turn 0 with a shift of 64 or
  // more into the largest value.
  if (value == 0) {
    return 0;
  }
  // The shift is tested before it is used, since shifting a 64-bit value by 64 or more is
  // undefined. A negative shift is not handled here; dummyPlayCycles raises it to 0 beforehand.
  if (shift >= 64 || value > (std::numeric_limits<uint64_t>::max() >> shift)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return value << shift;
}

// The minimum is taken in 64 bits before the cast, so a count of 2^32 becomes 0xFFFFFFFF and not
// 0.
uint32_t limitedCycles(uint64_t cycles) { return static_cast<uint32_t>(std::min(cycles, kMaxCycles)); }

}  // namespace

// --- Length rules and the dummy play ---

void CustomFunctions::checkWaveformLength(const std::shared_ptr<Waveform>& waveform, uint32_t minimum) const {
  // Only warns and leaves the waveform as it is. A null waveform stands for a core that plays
  // nothing and passes silently.
  if (!waveform) {
    return;
  }
  const uint64_t length = waveform->length;
  const uint64_t granularity = deviceConstants.waveformGranularity;
  // The two warnings exclude each other: length 20 with a minimum of 32 and a granularity of 16
  // breaks both rules but reports just the minimum.
  if (length < minimum) {
    warn(ErrorMessages::format(238, waveform->name, length, minimum));
  } else if (granularity != 0 && length % granularity != 0) {
    // Reached only with a remainder, so adding one to the quotient rounds up: 40 with granularity
    // 16 gives 16 · (2 + 1) = 48. The waveform's own minLength wins if it is larger.
    const uint64_t extended = std::max<uint64_t>(waveform->minLength, granularity * (length / granularity + 1));
    warn(ErrorMessages::format(222, waveform->name, length, granularity, extended));
  }
}

// Returns the length to use, unlike checkWaveformLength, which only reports. playSilence calls it
// before alignPlayLength, so the raised length is still rounded afterwards.
uint32_t CustomFunctions::raisePlayLength(uint32_t length) const {
  if (length < deviceConstants.minPlayLength) {
    warn(ErrorMessages::format(239, length, deviceConstants.minPlayLength));
    return deviceConstants.minPlayLength;
  }
  return length;
}

uint32_t CustomFunctions::alignPlayLength(uint32_t length) const {
  const uint32_t granularity = deviceConstants.waveformGranularity;
  // A granularity of 0 means no alignment rule; testing it first also avoids a division by zero.
  const uint32_t remainder = granularity == 0 ? 0 : length % granularity;
  if (remainder == 0) {
    return length;
  }
  // Computed in 64 bits because rounding up near 2^32 would wrap. Length 100 with granularity 8
  // has remainder 4 and becomes 100 + 8 - 4 = 104.
  const uint64_t aligned = uint64_t{length} + granularity - remainder;
  warn(ErrorMessages::format(223, length, granularity, aligned));
  // The largest aligned 32-bit length stands in for one beyond the range.
  return static_cast<uint32_t>(std::min<uint64_t>(aligned, kMaxCycles - kMaxCycles % granularity));
}

// Gives the wait that accompanies a dummy play. The length is padded first, then scaled by 2^rate
// and divided, so the padding is scaled too.
uint32_t CustomFunctions::dummyPlayCycles(uint32_t length, int32_t rate) const {
  // A rate of -1 means that none was given and counts as 0, which also keeps the shift from being
  // negative.
  const int32_t shift = std::max(rate, 0);
  if (config.deviceType == AwgDeviceType::Pralo) {
    // For length 100 at rate 0 this is 107 / 8 = 13, less 3 gives 10. Results of 3 or less become
    // 0, because the unsigned subtraction would wrap.
    const uint64_t cycles = shiftedSaturated(uint64_t{length} + 7, shift) / 8;
    return limitedCycles(cycles > 3 ? cycles - 3 : 0);
  }
  // Length 100 at rate 2 gives (103 · 4) >> 2 = 103. A saturated product is still far above 32
  // bits after the division, so limitedCycles ends it at the limit.
  return limitedCycles(shiftedSaturated(uint64_t{length} + 3, shift) >> 2);
}

// Loads the count into a fresh register and stores it to the wait address. The signed cast keeps
// the 32 bits, so 0xFFFFFFFF is written as the immediate -1.
CustomFunctions::Results CustomFunctions::waitCycles(uint32_t cycles) const {
  auto results = makeResults();
  const int32_t reg = nextUniqueId();
  results->appendAsm(asmCommands->ADDI(reg, 0, static_cast<int32_t>(cycles)));
  results->addAsm(asmCommands->SUSER(reg, kWaitCyclesAddress));
  return results;
}

void CustomFunctions::appendDummyPlay(const Results& results, uint32_t length,
                                      const std::vector<std::shared_ptr<Waveform>>& coreWaveforms,
                                      uint64_t waitCycleCount) {
  // Called for its effect on the generator, not for its result: it requests the zero waveform of
  // this length and counts as one use of it.
  waveformGenerator->zeroWaveform(length);
  const AsmEntry entry = asmCommands->dummyPlay();
  // Plays from playWaveCommon pass what the other cores play, so the node still knows their
  // waveforms although this core has none. The other callers pass an empty list.
  entry.node->coreWaveforms = coreWaveforms;
  results->setNode(entry.node);
  results->addAsm(entry);
  // The wait follows the dummy play entry. The count arrives in 64 bits because callers multiply
  // or add to it, and it is limited only here.
  results->appendAsm(waitCycles(limitedCycles(waitCycleCount))->asmEntries);
}

// Builds one argument per auxiliary channel, with a waveform of zeros where no entry names the
// channel. Needs at least one entry for this core, since the zeros take their length from the
// first; both callers test that beforehand.
CustomFunctions::Arguments CustomFunctions::auxiliarySlots(const PlayArguments& playArguments) {
  const std::vector<ChannelEntry>& entries = playArguments.entries(config.coreIndex);
  for (const ChannelEntry& entry : entries) {
    // Checked before the slots are filled, so a waveform with more than one channel is refused
    // under its own name and argument position.
    wavetable->checkWaveform(entry.text());
  }
  Arguments slots(playArguments.channelsPerCore(), EvalResultValue{VarType::string, ValueKind::none, Value(""), -1});
  std::vector<bool> filled(slots.size(), false);
  for (const ChannelEntry& entry : entries) {
    for (const uint16_t channel : entry.channels) {
      // Channel numbers start at 1 and slots at 0. An entry that names several channels is copied
      // into each of their slots.
      slots[channel - 1U] = entry.argument;
      filled[channel - 1U] = true;
    }
  }
  if (entries.size() != slots.size()) {
    const uint32_t length = wavetable->getLength(entries.front().text());
    std::shared_ptr<Waveform> zeros;
    // Generator errors are rethrown as the exception types of the built-ins; the second kind keeps
    // its value alongside the message.
    try {
      zeros = waveformGenerator->callByName("zeros", {Value(length)});
    } catch (const WaveformGeneratorException& e) {
      throw CustomFunctionsException(e.what());
    } catch (const WaveformGeneratorValueException& e) {
      throw CustomFunctionsValueException(e.what(), e.value());
    }
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!filled[i]) {
        slots[i] = EvalResultValue{VarType::wave, ValueKind::none, Value(zeros->name), -1};
      }
    }
  }
  return slots;
}

// --- playWave, playWaveNow, playWaveDigTrigger and prefetch ---

CustomFunctions::Results CustomFunctions::playWaveCommon(const Arguments& given,
                                                         const std::shared_ptr<Resources>& /*scope*/, PlayMode mode) {
  const char* name = "playWave";
  uint32_t allowed = devices::kWaveformPlayers;
  switch (mode) {
    case PlayMode::prefetch:
      name = "prefetch";
      allowed = devices::kPralo;
      break;
    case PlayMode::play:
      break;
    case PlayMode::playNow:
      name = "playWaveNow";
      allowed = devices::kFiorel;
      break;
    case PlayMode::digTrigger:
      name = "playWaveDigTrigger";
      allowed = devices::kPralo;
      break;
  }
  checkDevice(name, allowed);
  // Tested before the argument count, so even an empty call on grouped cores reports the
  // multi-core refusal.
  if (mode == PlayMode::digTrigger && config.groupedCores > 1) {
    throw CustomFunctionsException(ErrorMessages::format(56, name));
  }
  if (given.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(58, name, 1, 0));
  }

  // A copy, because the trigger index is removed from it. Argument positions in later errors
  // therefore count without the index.
  Arguments arguments = given;
  int32_t triggerIndex = 0;
  if (mode == PlayMode::digTrigger) {
    const EvalResultValue& index = arguments.front();
    if (!isConstLike(index)) {
      throw CustomFunctionsException(ErrorMessages::format(59, name));
    }
    // An index that is itself an unbound parameter has no value to check yet. It skips the range
    // test, and the call ends with an empty result further down.
    if (index.kind != ValueKind::arg) {
      triggerIndex = index.value.toInt();
      if (triggerIndex != 1 && triggerIndex != 2) {
        throw CustomFunctionsException(ErrorMessages::format(207, name, "1 or 2"));
      }
    }
    arguments.erase(arguments.begin());
  }

  PlayArguments playArguments(wavetable, messageCallback, config, name, false);
  const size_t end = playArguments.split(arguments);
  const int32_t rate = parsePlayRate(arguments, end, name, false);
  auto results = makeResults();
  // The first given argument is tested separately because a trigger index has been erased and
  // PlayArguments has not seen it. The split and the rate come earlier, so errors in the other
  // arguments are still reported inside a function body.
  if (playArguments.hasArgKind() || given.front().kind == ValueKind::arg) {
    return results;
  }

  const uint32_t longest = playArguments.maxWaveformLength();
  // At least one element, so an ungrouped configuration with groupedCores 0 still has a place for
  // its only core.
  std::vector<std::shared_ptr<Waveform>> coreWaveforms(std::max<uint64_t>(config.groupedCores, 1));
  int32_t routing = kNothingRouted;
  bool firstEmpty = false;
  for (uint64_t core = 0; core < coreWaveforms.size(); ++core) {
    // The core keeps its null waveform; that null later selects the dummy play, or a play without
    // a waveform.
    if (playArguments.entries(core).empty()) {
      continue;
    }
    const Arguments list = playArguments.waveformList(core);
    // The waveforms of all grouped cores are resolved, but routing and firstEmpty describe only
    // the play of the core being compiled.
    const bool ownCore = core == config.coreIndex;
    if (ownCore) {
      routing = static_cast<int32_t>(playArguments.routingMask(core, false));
      firstEmpty = firstChannelEmpty(list);
    }
    coreWaveforms[core] =
        resolveCoreWaveform(list, playArguments.channelsPerCore(), false, name, longest, !ownCore);
  }
  // The bounds-checked access throws if coreIndex lies outside the group.
  const std::shared_ptr<Waveform> waveform = coreWaveforms.at(config.coreIndex);

  if (mode == PlayMode::digTrigger && waveform &&
      waveform->length < deviceConstants.minDigTriggerWaveformLength) {
    throw CustomFunctionsException(ErrorMessages::format(237, deviceConstants.minDigTriggerWaveformLength));
  }
  checkWaveformLength(waveform, deviceConstants.minPlayLength);

  // Prefetching nothing is no error: without a waveform for this core the result stays empty, even
  // where directWavePlay is off.
  if (mode == PlayMode::prefetch) {
    if (waveform) {
      if (!config.directWavePlay) {
        throw CustomFunctionsException(ErrorMessages::format(161));
      }
      const AsmEntry entry = asmCommands->plainLoad(waveform, 0, static_cast<int32_t>(longest));
      entry.node->coreWaveforms = coreWaveforms;
      results->setNode(entry.node);
      results->addAsm(entry);
    }
    return results;
  }
  // With directWavePlay the play node is emitted even for a null waveform and carries the longest
  // length, so no dummy play or wait is needed.
  if (config.directWavePlay || waveform) {
    const AsmEntry entry = asmCommands->play(waveform, firstEmpty, mode == PlayMode::playNow, false, rate, routing,
                                             false, 0, static_cast<int32_t>(longest), -1, triggerIndex);
    entry.node->coreWaveforms = coreWaveforms;
    results->setNode(entry.node);
    results->addAsm(entry);
  } else {
    // The wait follows the longest waveform of the whole group, since this core has none of its
    // own to measure.
    appendDummyPlay(results, longest, coreWaveforms, dummyPlayCycles(longest, rate));
  }
  return results;
}

CustomFunctions::Results CustomFunctions::prefetch(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  return playWaveCommon(arguments, scope, PlayMode::prefetch);
}

CustomFunctions::Results CustomFunctions::playWave(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  return playWaveCommon(arguments, scope, PlayMode::play);
}

CustomFunctions::Results CustomFunctions::playWaveNow(const Arguments& arguments, std::shared_ptr<Resources> scope) {
  return playWaveCommon(arguments, scope, PlayMode::playNow);
}

CustomFunctions::Results CustomFunctions::playWaveDigTrigger(const Arguments& arguments,
                                                             std::shared_ptr<Resources> scope) {
  return playWaveCommon(arguments, scope, PlayMode::digTrigger);
}

CustomFunctions::Results CustomFunctions::prefetchIndexed(const Arguments& /*arguments*/,
                                                          std::shared_ptr<Resources> /*scope*/) {
  checkDevice("prefetchIndexed", devices::kNone);
  return makeResults();
}

// --- The auxiliary outputs and the DIO-routed play ---

CustomFunctions::Results CustomFunctions::playAuxWave(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "playAuxWave";
  checkDevice(name, devices::kFiorel);
  if (arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(58, name, 1, 0));
  }
  PlayArguments playArguments(wavetable, messageCallback, config, name, true);
  const size_t end = playArguments.split(arguments);
  const int32_t rate = parsePlayRate(arguments, end, name, true);
  // The rate is the converted one: parsePlayRate with its auxiliary flag turns an argument of 7
  // into 5 and 6 into 4, so 7 is the smallest accepted argument. Leaving the rate out gives 5.
  if (rate < 5) {
    throw CustomFunctionsException(ErrorMessages::format(156, name));
  }
  auto results = makeResults();
  if (playArguments.hasArgKind()) {
    return results;
  }
  const uint32_t longest = playArguments.maxWaveformLength();

  std::shared_ptr<Waveform> waveform;
  int32_t routing = kNothingRouted;
  if (!playArguments.entries(config.coreIndex).empty()) {
    waveform =
        resolveCoreWaveform(auxiliarySlots(playArguments), playArguments.channelsPerCore(), true, name, 0, false);
    routing = kAuxiliaryRouting;
  }
  checkWaveformLength(waveform, deviceConstants.minPlayLength);
  if (config.directWavePlay || waveform) {
    const AsmEntry entry = asmCommands->play(waveform, false, false, false, rate, routing, true, 0, 0, -1, 0);
    results->setNode(entry.node);
    results->addAsm(entry);
  } else {
    // An auxiliary wait is four times that of a normal play. Length 100 at rate 5 gives 4 · 824 =
    // 3296; the product is formed in 64 bits so it cannot wrap before it is limited.
    appendDummyPlay(results, longest, {}, 4 * uint64_t{dummyPlayCycles(longest, rate)});
  }
  return results;
}

CustomFunctions::Results CustomFunctions::playDIOWave(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "playDIOWave";
  // Claimed before the other checks, so the DIO mode stays claimed even when the call then fails,
  // and a later Corlink built-in is refused.
  claimTriggerMode(ExternalTriggerMode::dio);
  checkDevice(name, devices::kFiorel);
  if (arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(58, name, 1, 0));
  }
  PlayArguments playArguments(wavetable, messageCallback, config, name, false);
  const size_t end = playArguments.split(arguments);
  const int32_t rate = parsePlayRate(arguments, end, name, false);
  if (rate < kMinDioRate) {
    throw CustomFunctionsException(ErrorMessages::format(157));
  }
  auto results = makeResults();
  if (playArguments.hasArgKind()) {
    return results;
  }
  const uint32_t longest = playArguments.maxWaveformLength();

  // Each channel routes through the DIO bit 6 + 7 c; only channel 1's lies
  // within the 14-bit mask.
  int32_t routing = kNothingRouted;
  std::shared_ptr<Waveform> waveform;
  bool firstEmpty = false;
  const std::vector<ChannelEntry>& entries = playArguments.entries(config.coreIndex);
  for (const ChannelEntry& entry : entries) {
    for (const uint16_t channel : entry.channels) {
      // Channel 1 gives bit 13, and clearing it turns 0x3fff into 0x1fff. Channel 2 gives bit 20
      // and leaves the mask unchanged.
      const uint32_t bit = 6U + 7U * channel;
      if (bit < 14) {
        routing &= ~(1 << bit);
      }
    }
  }
  if (!entries.empty()) {
    const Arguments list = playArguments.waveformList(config.coreIndex);
    waveform = resolveCoreWaveform(list, playArguments.channelsPerCore(), false, name, longest, false);
    firstEmpty = firstChannelEmpty(list);
  }
  checkWaveformLength(waveform, deviceConstants.minPlayLength);
  if (config.directWavePlay || waveform) {
    const AsmEntry entry = asmCommands->play(waveform, firstEmpty, false, false, rate, routing, false, 0,
                                             static_cast<int32_t>(longest), -1, 0);
    results->setNode(entry.node);
    results->addAsm(entry);
  } else {
    appendDummyPlay(results, longest, {}, dummyPlayCycles(longest, rate));
  }
  return results;
}

// --- The indexed plays ---

CustomFunctions::Results CustomFunctions::playWaveIndexedCommon(const Arguments& arguments,
                                                                const std::shared_ptr<Resources>& /*scope*/,
                                                                IndexedPlayMode mode) {
  const bool aux = mode == IndexedPlayMode::aux;
  const std::string name = aux                                ? "playAuxWaveIndexed"
                           : mode == IndexedPlayMode::playNow ? "playWaveIndexedNow"
                                                              : "playWaveIndexed";
  checkDevice(name, devices::kFiorel);
  if (arguments.size() < 3) {
    throw CustomFunctionsException(ErrorMessages::format(58, name, 3, arguments.size()));
  }
  PlayArguments playArguments(wavetable, messageCallback, config, name, aux);
  const size_t end = playArguments.split(arguments);
  const IndexedPlayTail tail(arguments, end, name, aux);

  auto results = makeResults();
  int32_t length = 0;
  if (tail.length.kind != ValueKind::arg) {
    length = tail.length.value.toInt();
    // A known length of 0 ends the call with a warning, ahead of the test for parameters among the
    // waveforms. An unbound length skips this and stays 0.
    if (length == 0) {
      warn(ErrorMessages::format(152, name));
      return results;
    }
  }
  if (playArguments.hasArgKind()) {
    return results;
  }

  const size_t count = arguments.size();
  std::shared_ptr<Waveform> waveform;
  int32_t routing = kNothingRouted;
  bool firstEmpty = false;
  // Stays register 0 if this core plays nothing, as no offset is loaded then.
  int32_t offsetRegister = 0;
  if (!playArguments.entries(config.coreIndex).empty()) {
    Arguments list;
    if (aux) {
      list = auxiliarySlots(playArguments);
      routing = kAuxiliaryRouting;
    } else {
      list = playArguments.waveformList(config.coreIndex);
      routing = static_cast<int32_t>(playArguments.routingMask(config.coreIndex, false));
    }
    waveform = resolveCoreWaveform(list, playArguments.channelsPerCore(), aux, name, 0, false);
    firstEmpty = firstChannelEmpty(list);
    const auto available = static_cast<int64_t>(waveform->length);
    // Tested before the kind of offset is known, so it also covers an offset in a variable, whose
    // value does not exist at compile time.
    if (available < length) {
      throw CustomFunctionsValueException(ErrorMessages::format(149, name), count - 1);
    }
    wavetable->loadWaveform(*waveform);
    if (tail.offset.type == VarType::var) {
      offsetRegister = tail.offset.reg;
    } else {
      const int32_t offset = tail.offset.value.toInt();
      // Tested before the sum so that an offset beyond the end gets its own message: with 120
      // samples, offset 130 is reported as the offset, while 100 with length 50 is reported as the
      // length.
      if (available < offset) {
        throw CustomFunctionsValueException(ErrorMessages::format(147, name), count - 2);
      }
      if (available < int64_t{length} + offset) {
        throw CustomFunctionsValueException(ErrorMessages::format(149, name), count - 1);
      }
      // The play takes its offset from a register, so a constant is loaded into a fresh one. The
      // load and the setvar node must precede the play that reads it.
      offsetRegister = nextUniqueId();
      results->appendAsm(asmCommands->ADDI(offsetRegister, 0, offset));
      const AsmEntry setVar = asmCommands->setVar(offsetRegister);
      results->setNode(setVar.node);
      results->addAsm(setVar);
    }
  }
  checkWaveformLength(waveform, deviceConstants.minPlayLength);
  if (config.directWavePlay || waveform) {
    const AsmEntry entry = asmCommands->play(waveform, firstEmpty, mode == IndexedPlayMode::playNow, false, tail.rate,
                                             routing, aux, offsetRegister, length, -1, 0);
    results->setNode(entry.node);
    results->addAsm(entry);
  } else {
    const uint64_t cycles = dummyPlayCycles(static_cast<uint32_t>(length), tail.rate);
    // An indexed dummy play waits 3 cycles longer, and the auxiliary one four times the sum: 4 ·
    // (cycles + 3). Length 40 at rate 0 gives 10 + 3 = 13.
    appendDummyPlay(results, static_cast<uint32_t>(length), {}, aux ? 4 * cycles + 12 : cycles + 3);
  }
  return results;
}

CustomFunctions::Results CustomFunctions::playWaveIndexed(const Arguments& arguments,
                                                          std::shared_ptr<Resources> scope) {
  return playWaveIndexedCommon(arguments, scope, IndexedPlayMode::play);
}

CustomFunctions::Results CustomFunctions::playWaveIndexedNow(const Arguments& arguments,
                                                             std::shared_ptr<Resources> scope) {
  return playWaveIndexedCommon(arguments, scope, IndexedPlayMode::playNow);
}

CustomFunctions::Results CustomFunctions::playAuxWaveIndexed(const Arguments& arguments,
                                                             std::shared_ptr<Resources> scope) {
  return playWaveIndexedCommon(arguments, scope, IndexedPlayMode::aux);
}

// --- Silence and hold ---

CustomFunctions::Results CustomFunctions::playSilence(const Arguments& arguments, bool hold) {
  const std::string name = hold ? "playHold" : "playZero";
  checkDevice(name, hold ? devices::kDorvanSG | devices::kDorvanQC : devices::kAll);
  if (arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(58, name, 1, 0));
  }
  if (arguments.size() >= 3) {
    throw CustomFunctionsException(ErrorMessages::format(66, name, 2, arguments.size()));
  }
  auto results = makeResults();
  if (arguments[0].kind == ValueKind::arg) {
    return results;
  }
  uint32_t length = 0;
  int32_t lengthRegister = 0;
  // A length in a variable is known only at run time, so it is neither raised, aligned nor
  // compared with the wave memory; the constant length stays 0.
  if (arguments[0].type == VarType::var) {
    if (!hold && config.deviceType == AwgDeviceType::VeskLI) {
      throw CustomFunctionsException(ErrorMessages::format(100, name));
    }
    lengthRegister = arguments[0].reg;
  } else {
    length = alignPlayLength(raisePlayLength(arguments[0].value.toUint()));
  }
  const bool fiorel = devices::includes(devices::kFiorel, config.deviceType);
  // Compares the length after rounding: 131071 is extended to 131072 and then refused where the
  // memory holds 131072. The limit does not apply to playHold.
  if (!hold && fiorel && length >= deviceConstants.waveMemorySize) {
    throw CustomFunctionsException(ErrorMessages::format(75, name, 1, deviceConstants.waveMemorySize));
  }
  const int32_t rate = arguments.size() == 2 ? readRate(arguments[1], name, false) : -1;
  const AsmEntry entry = asmCommands->play(nullptr, false, false, hold, rate, kNothingRouted, false, 0,
                                           static_cast<int32_t>(length), lengthRegister, 0);
  results->setNode(entry.node);
  results->addAsm(entry);
  return results;
}

CustomFunctions::Results CustomFunctions::playZero(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  return playSilence(arguments, false);
}

CustomFunctions::Results CustomFunctions::playHold(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  return playSilence(arguments, true);
}

// --- Waveforms selected by DIO or Corlink ---

CustomFunctions::Results CustomFunctions::playWaveDIO(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  claimTriggerMode(ExternalTriggerMode::dio);
  checkDevice("playWaveDIO", devices::kWaveCommand);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, "playWaveDIO"));
  }
  auto results = makeResults();
  // The table entry sits above the index bits, so entry 1 with 10 index bits gives 1024.
  results->addAsm(asmCommands->WVFT(0, 1 << deviceConstants.tableIndexBits));
  return results;
}

CustomFunctions::Results CustomFunctions::playWaveCorlink(const Arguments& arguments,
                                                          std::shared_ptr<Resources> scope) {
  const std::string name = "playWaveCorlink";
  checkDevice(name, devices::kWaveCommand);
  claimTriggerMode(ExternalTriggerMode::corlink);
  if (arguments.empty() || arguments.size() > 2) {
    throw CustomFunctionsException(ErrorMessages::format(89, name, 1, 2, arguments.size()));
  }
  const EvalResultValue& dataType = arguments[0];
  // Accepts a true constant only; a compile-time variable is refused even if it holds a valid data
  // type.
  if (dataType.type != VarType::const_) {
    throw CustomFunctionsException(ErrorMessages::format(59, name));
  }
  auto results = makeResults();
  if (dataType.kind == ValueKind::arg) {
    return results;  // a parameter of a function: checked where it is called
  }
  // The data types and the first word of their table entries.
  static constexpr std::pair<const char*, int32_t> kDataTypes[] = {
      {"CORLINK_DATA_RAW", 1},
      {"CORLINK_DATA_OSTREL_REGISTER", 9},
      {"CORLINK_DATA_OSTREL_DECODER", 13},
  };
  const int32_t value = dataType.value.toInt();
  // Zero stands for no match, which works because no word in the table is 0.
  int32_t entry = 0;
  for (const auto& [constant, word] : kDataTypes) {
    // Compares with the predefined constants as the scope holds them, so their numeric values are
    // not repeated here.
    if (scope->readConst(constant, true).value.toInt() == value) {
      entry = word;
      break;
    }
  }
  if (entry == 0) {
    throw CustomFunctionsException(ErrorMessages::format(114));
  }
  // The mask store has to come ahead of the wave command. Without a second argument it adds no
  // instruction.
  storeCorlinkMask(arguments, results);
  results->addAsm(asmCommands->WVFT(0, entry << deviceConstants.tableIndexBits));
  return results;
}

}  // namespace vorlix::compiler
