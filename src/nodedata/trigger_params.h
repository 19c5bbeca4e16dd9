// TriggerParams: the software trigger settings of one data acquisition or
// recorder module, written by the module's parameters and read live by its
// triggers (qzTrigger and the kinds of trigger_types.h). TriggerEvent: one entry
// of the module's queue of pending triggers.
//
// Threads: written and read on the owning module's thread only (parameter
// changes reach it through the module's task queue), so no locking.
#pragma once

#include <cstdint>
#include <string>

namespace vorlix {

// Trigger type numbers of the modules' "type" parameters.
enum class TriggerType : int64_t {
  continuous = 0,
  analogEdge = 1,
  digital = 2,
  analogPulse = 3,
  trackingEdge = 4,
  change = 5,
  hardware = 6,
  trackingPulse = 7,
  eventCount = 8,
};

// The source index that makes a trigger use hardware trigger bits.
inline constexpr uint64_t kHardwareTriggerSource = 254;

struct TriggerParams {
  // "triggernode": node path, a dot and a signal name.
  std::string triggerNode;
  // The deprecated "path" (absolute, or relative to the device).
  std::string path;
  // Resolved absolute path of the trigger signal, lower case; a trigger acts only
  // on events of exactly this path.
  std::string triggerPath;
  int64_t type = 1;
  // Bit 0 rising, bit 1 falling; for the pulse kinds 1 positive, 2 negative pulses.
  int64_t edge = 1;
  // Sample field index (signalIndexFromNode); kHardwareTriggerSource for trigger bits.
  int64_t source = 2;
  int64_t eventCountMode = 1;
  int64_t count = 1;
  double level = 0.0;
  double hysteresis = 0.0;
  // Re-arm thresholds relative to the level, derived by setHysteresis only.
  double lowThreshold = 0.0;
  double highThreshold = 0.0;
  bool findLevel = false;
  int64_t holdoffCount = 0;
  double holdoffTime = 0.2;
  // Seconds from the trigger to the frame start; negative puts the trigger inside.
  double delay = -0.001;
  double duration = 0.01;
  // Cut-off of the trigger input low-pass in Hz; 0 or less switches it off.
  double bandwidth = 0.0;
  int64_t bits = 1;
  uint32_t bitMask = 1;
  // Only the low 32 bits are compared with the samples' trigger fields.
  int64_t hwTriggerBits = 4;
  bool retrigger = false;
  double pulseMin = 0.0;
  double pulseMax = 0.001;
  bool endless = false;
  // 0 off, 1 nearest, 2 linear, 4 exact; exact switches trigger-time interpolation off.
  int32_t gridMode = 0;
  int32_t gridOperation = 1;
  uint32_t gridCols = 512;
  uint32_t gridRows = 1;
  uint32_t gridRepetitions = 1;
  bool rowRepetition = false;
  int32_t gridDirection = 0;
  // Trigger index used in device node templates.
  uint64_t index = 0;

  // Sets the hysteresis and derives the thresholds from the current edge: low
  // -h when rising edges are selected (else 0), high h when falling edges are
  // selected (else 0). A later edge change takes effect at the next call.
  void setHysteresis(double h) noexcept;
};

// Every field to its default; `index` into the index field.
void initTriggerParams(TriggerParams& params, uint64_t index) noexcept;

struct TriggerEvent {
  uint64_t timestamp = 0;
  // The trigger field of the sample that fired, where the kind passes it on.
  uint32_t word = 0;

  friend bool operator==(const TriggerEvent&, const TriggerEvent&) = default;
};

}  // namespace vorlix
