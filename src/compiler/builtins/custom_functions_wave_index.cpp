// The built-ins that belong with playing but do not play: assignWaveIndex (a
// fixed wave index and a load), setWaveDIO (the DIO wave table), waitWave and
// waitPlayQueueEmpty.
#include "compiler/builtins/custom_functions.h"

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/builtin_arguments.h"
#include "compiler/builtins/play_arguments.h"
#include "compiler/builtins/waveform.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {

// Splits off the waveform arguments, takes the one argument after them as the index, ties that
// index to this core's waveform and emits a load of it. cvar indices pass as well as const ones.
CustomFunctions::Results CustomFunctions::assignWaveIndex(const Arguments& arguments,
                                                          std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "assignWaveIndex";
  checkDevice(name, devices::kWaveformPlayers);
  if (arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(58, name, 2, 0));
  }
  PlayArguments playArguments(wavetable, messageCallback, config, name, false);
  const size_t end = playArguments.split(arguments);
  // The size test must come first: with waveforms alone, end equals the size and arguments[end]
  // would be read past the end.
  if (end >= arguments.size() || !isConstLike(arguments[end])) {
    throw CustomFunctionsException(ErrorMessages::format(145, name));
  }
  if (end + 1 < arguments.size()) {
    throw CustomFunctionsException(ErrorMessages::format(146, name));
  }
  auto results = makeResults();
  // Placeholder arguments have no value to convert yet, so the call returns results without node
  // or code. The checks on the argument list above have run by then.
  if (playArguments.hasArgKind()) {
    return results;
  }
  const int32_t index = arguments[end].value.toInt();
  const uint32_t longest = playArguments.maxWaveformLength();
  const Arguments list = playArguments.waveformList(config.coreIndex);
  const uint32_t minimum = deviceConstants.minIndexedWaveformLength;

  // Stays null when this core has no waveform in the list; the length check and the load node
  // below are then given the null pointer.
  std::shared_ptr<Waveform> waveform;
  if (!list.empty()) {
    waveform = resolveCoreWaveform(list, playArguments.channelsPerCore(), false, name, longest, false);
    waveform->used = true;
    const auto routing = static_cast<int32_t>(playArguments.routingMask(config.coreIndex, false));
    const PlayConfig playConfig =
        asmCommands->fillPlayConfig(waveform, firstChannelEmpty(list), false, false, false, -1, routing, false, 0);
    // The play word is kept with the waveform, so it has to be computed before the load and
    // describes the channels routed on this core.
    waveform->play_config = static_cast<int32_t>(playConfig.word(-1));
    wavetable->assignWaveIndex(*waveform, index);
    // Indexed waveforms have their own minimum length, which is also the one handed to the check
    // below.
    waveform->minLength = minimum;
  }
  checkWaveformLength(waveform, minimum);
  const AsmEntry entry = asmCommands->load();
  entry.node->waveform = waveform;
  results->setNode(entry.node);
  results->addAsm(entry);
  return results;
}

// The first argument is the DIO index and the rest are read like those of a play, with an optional
// rate at the end. The waveform's size is entered in the wave table before the table instruction
// is made, so a waveform that doesn't fit yields an error and no code.
CustomFunctions::Results CustomFunctions::setWaveDIO(const Arguments& given, std::shared_ptr<Resources> /*scope*/) {
  const std::string name = "setWaveDIO";
  claimTriggerMode(ExternalTriggerMode::dio);
  checkDevice(name, devices::kPralo);
  if (given.size() < 2) {
    throw CustomFunctionsException(ErrorMessages::format(58, name, 2, given.size()));
  }
  // Stricter than assignWaveIndex: a cvar is refused here.
  if (given[0].type != VarType::const_) {
    throw CustomFunctionsException(ErrorMessages::format(235));
  }
  // Dropping the DIO index shifts the positions, so errors about the remaining arguments count
  // from the first waveform.
  const Arguments arguments(given.begin() + 1, given.end());
  PlayArguments playArguments(wavetable, messageCallback, config, name, false);
  const size_t end = playArguments.split(arguments);
  const int32_t rate = parsePlayRate(arguments, end, name, false);
  auto results = makeResults();
  if (playArguments.hasArgKind() || given[0].kind == ValueKind::arg) {
    return results;
  }
  const int32_t dioIndex = given[0].value.toInt();
  const uint32_t longest = playArguments.maxWaveformLength();
  // A core without waveforms emits nothing, though its arguments have been checked.
  if (playArguments.entries(config.coreIndex).empty()) {
    return results;
  }
  const Arguments list = playArguments.waveformList(config.coreIndex);
  const auto routing = static_cast<int32_t>(playArguments.routingMask(config.coreIndex, true));
  const std::shared_ptr<Waveform> waveform =
      resolveCoreWaveform(list, playArguments.channelsPerCore(), false, name, longest, false);
  // The casts sign-extend, so an index of -1 would arrive as 2^64 - 1. The size is in bytes, not
  // samples.
  if (!wavetable->setDioWaveformSize(static_cast<uint64_t>(static_cast<int64_t>(dioIndex)),
                                     waveform->getSizeBytes())) {
    throw CustomFunctionsException(ErrorMessages::format(236));
  }
  const AsmEntry entry = asmCommands->table(dioIndex, waveform, firstChannelEmpty(list), false, rate, routing, false,
                                            0, static_cast<int32_t>(longest));
  results->setNode(entry.node);
  results->addAsm(entry);
  return results;
}

// Emits a single instruction and sets no node, since there is no waveform to attach.
CustomFunctions::Results CustomFunctions::waitWave(const Arguments& arguments, std::shared_ptr<Resources> /*scope*/) {
  checkDevice("waitWave", devices::kWaveformPlayers);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, "waitWave"));
  }
  auto results = makeResults();
  results->addAsm(asmCommands->WWVF());
  return results;
}

// Built like waitWave but limited to Pralo, and the device is checked before the arguments.
CustomFunctions::Results CustomFunctions::waitPlayQueueEmpty(const Arguments& arguments,
                                                             std::shared_ptr<Resources> /*scope*/) {
  checkDevice("waitPlayQueueEmpty", devices::kPralo);
  if (!arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(63, "waitPlayQueueEmpty"));
  }
  auto results = makeResults();
  results->addAsm(asmCommands->WPRF());
  return results;
}

}  // namespace vorlix::compiler
