// What the files of the built-in functions share: the tests on their arguments
// and the sets of device types they are available on. Pure; any thread.
#pragma once

#include <cstdint>

#include "compiler/frame/device_constants.h"
#include "compiler/scope/eval_result_value.h"

namespace vorlix::compiler {

// A compile-time number: a const or a cvar.
inline bool isConstLike(const EvalResultValue& value) {
  return value.type == VarType::const_ || value.type == VarType::cvar;
}

// A number known at compile time or held in a register.
inline bool isNumeric(const EvalResultValue& value) { return value.type == VarType::var || isConstLike(value); }

// Sets of AwgDeviceType bits, as CustomFunctions::checkDevice takes them.
namespace devices {
constexpr uint32_t kVeskLI = 1;
constexpr uint32_t kPralo = 2;
constexpr uint32_t kVeskQA = 4;
constexpr uint32_t kDorvanQA = 8;
constexpr uint32_t kDorvanSG = 16;
constexpr uint32_t kDorvanQC = 32;
constexpr uint32_t kNone = 0;
constexpr uint32_t kAll = kVeskLI | kPralo | kVeskQA | kDorvanQA | kDorvanSG | kDorvanQC;
// The older generation and the newer one.
constexpr uint32_t kFiorel = kVeskLI | kVeskQA;
constexpr uint32_t kBrastow = kPralo | kDorvanQA | kDorvanSG | kDorvanQC;
// Every type but the Dorvan quantum analyser, which plays no waveforms.
constexpr uint32_t kWaveformPlayers = kAll & ~kDorvanQA;
// The types whose encoder has the wave command wvfet.
constexpr uint32_t kWaveCommand = kPralo | kDorvanSG | kDorvanQC;

inline bool includes(uint32_t set, AwgDeviceType type) { return (set & static_cast<uint32_t>(type)) != 0; }
}  // namespace devices

}  // namespace vorlix::compiler
