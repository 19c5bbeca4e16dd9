// Event handlers of the scope module: value types whose events are not scope
// blocks but are turned into whole scope shots. The module keeps one handler per
// value type; the Dorvan quantum analyzers' scope vectors (value type 71) have
// ScopeModuleDorvanqaEventHandler.
//
// Threads: the scope module's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "nodedata/core_scope_wave.h"
#include "nodedata/dorvan_vector_data.h"

namespace vorlix {

struct QZEvent;

class ScopeModuleEventHandler {
 public:
  virtual ~ScopeModuleEventHandler() = default;
  // A whole shot when the event completes one; `dataBytes` valid bytes in the
  // event's data area. QZAPIException for an event shorter than its blocks claim.
  virtual std::optional<CoreScopeWave> convert(const QZEvent& event, uint64_t dataBytes, double timeBase) = 0;
  // Drops what the handler keeps for the path.
  virtual void release(const std::string& path) = 0;
};

// Reassembles the vector blocks of each path; a complete vector becomes a
// two-channel int32 wave of interleaved (real, imaginary) pairs: totalsamples
// complex samples over the header's segments. Vectors without segments are
// refused (error line).
class ScopeModuleDorvanqaEventHandler : public ScopeModuleEventHandler {
 public:
  std::optional<CoreScopeWave> convert(const QZEvent& event, uint64_t dataBytes, double timeBase) override;
  void release(const std::string& path) override { buffers_.erase(path); }

  // The wave of a complete vector (exposed for the fuzz entry point and tests).
  static std::optional<CoreScopeWave> toWave(const DorvanScopeVectorData& vector, double timeBase);

 private:
  std::map<std::string, DorvanScopeVectorData> buffers_;
};

}  // namespace vorlix
