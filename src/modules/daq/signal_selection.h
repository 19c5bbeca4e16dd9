// Signal selection of the data acquisition module: what one subscribed signal
// text ("r", "xiy.fft.abs", "trigin1.avg", ...) on a node path selects, as the
// selection object kept in the node's subscription record.
//
// Threads: the module thread (subscriptions are applied there); the functions
// keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/framework/module_subscription.h"

namespace vorlix {

class DataAcquisitionModuleSigInfo : public ModuleSigInfo {
 public:
  // Kinds handed to the signal's spectrum job.
  static constexpr int kPlain = 0;
  static constexpr int kComplexPair = 1;
  static constexpr int kPhase = 2;
  static constexpr int kPhaseDerivative = 3;
  // Complex selectors.
  static constexpr int kSelectorNone = 0;
  static constexpr int kSelectorReal = 1;
  static constexpr int kSelectorImag = 2;
  static constexpr int kSelectorAbs = 3;
  static constexpr int kSelectorPhase = 4;
  static constexpr int kSelectorFilter = 5;

  std::string name;  // base signal name; also the key of its spectrum job
  bool fft = false;
  bool avg = false;
  bool pwr = false;
  bool std = false;
  uint64_t fieldIndex = 0;   // sample field or trigger bit (selectSignal index)
  uint64_t secondIndex = 0;  // second field of a complex pair
  int kind = kPlain;
  int complexSelector = kSelectorNone;

  // Appends the field index (and for a complex pair the second index) to a
  // node's index list unless the list already holds it.
  void addSignalIndices(std::vector<uint64_t>& indices) const;

  // The selection behind a record's signal entry. Throws QZException
  // "Signal info missing - check subscription." for a null or foreign detail.
  static const DataAcquisitionModuleSigInfo& get(const std::shared_ptr<ModuleSigInfo>& detail);
};

// The field indices of a node's subscribed signals, each once, in the order of
// the signal texts: the order of a frame's value columns for the node. Throws
// QZException "Signal info missing - check subscription." for a subscribed
// signal without selection.
std::vector<uint64_t> signalIndicesOf(const SubscriptionRecord& record);

// The selection for the signal text `signal` (base name and "."-separated
// extensions) on the lower-case node `path`; null, with the reason logged, when
// the text selects nothing this module supports.
std::shared_ptr<DataAcquisitionModuleSigInfo> parseSignal(const std::string& path, const std::string& signal);

// "real" 1, "imag" 2, "abs" 3, "phase" 4, anything else 0.
int complexSelectorFromName(const std::string& name);

// The demodulator index of a "/devN/demods/M/sample" path; none for other paths.
// Throws QZException for an index beyond 64 bits.
std::optional<uint64_t> demodIndexFromPath(const std::string& path);

}  // namespace vorlix
