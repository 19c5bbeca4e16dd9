// ScopeShotAssembly: joins the blocks of one scope shot of one path into a whole
// record and hands it to the path's processor (scope_processor.h).
//
// A block is a CoreScopeWave of value type 35 or 36 (blocknumber 0 starts a
// shot, blockmarker 1 ends it); a whole shot (value type 71) is handed over as
// it comes. Blocks are copied channel-major into the record whatever their
// layout, so a record reads sampleformat 0, 1 or 2.
//
// Headers are checked before they size anything: a shot with a channel count
// outside 1 to 4 or more than kMaxScopeValues values is refused (error line);
// a block with fewer values than its channel count × samplecount, or with
// another channel count than its shot, marks the record invalid (flags bit
// value 4), so the shot is dropped at its last block.
//
// Threads: the scope module's thread only. Exceptions: what the processor throws.
#pragma once

#include <cstdint>
#include <memory>

#include "nodedata/core_scope_wave.h"
#include "nodedata/qz_data_chunk.h"

namespace vorlix {
namespace detail {

class ScopeProcessor;

class ScopeShotAssembly {
 public:
  explicit ScopeShotAssembly(std::unique_ptr<ScopeProcessor> processor);
  ~ScopeShotAssembly();
  ScopeShotAssembly(ScopeShotAssembly&&) noexcept;
  ScopeShotAssembly& operator=(ScopeShotAssembly&&) noexcept;

  // Takes one block (or a whole shot when `whole`); true when a shot ended,
  // processed or dropped at its last block.
  bool addWave(const CoreScopeWave& wave, bool whole);
  // A block that could not be read: the shot being assembled is invalid.
  void invalidateShot();

  ScopeProcessor& processor() const noexcept { return *processor_; }

 private:
  void startShot(const CoreScopeWave& wave);
  bool takeBlock(const CoreScopeWave& wave);

  std::shared_ptr<ScopeProcessor> processor_;
  std::shared_ptr<qzDataChunk<CoreScopeWave>> record_;
  int32_t lastBlock_ = -1;
  uint64_t samplesAssembled_ = 0;
  std::shared_ptr<CoreScopeWave> lastHeader_;
};

}  // namespace detail
}  // namespace vorlix
