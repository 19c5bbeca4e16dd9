/*
 * Joins the numbered blocks of a shot into one record and passes it to a processor. An accepted
 * block 0 sizes a zeroed buffer for the whole shot; later blocks must carry the same sequence
 * number and follow their predecessor, and their samples are appended per channel. A rejected
 * block adds nothing to the sample count, so a shot with samples missing falls short of its total
 * at the end marker and is discarded. The last header outlives its shot, because a change of
 * settings against it resets the processor.
 */
#include "modules/scope/scope_shot_assembly.h"

#include <cstring>
#include <type_traits>

#include "foundation/logger.h"
#include "modules/scope/scope_processor.h"

namespace vorlix {
namespace detail {
namespace {

// Flags bit value 4: the record was made invalid while it was assembled.
constexpr uint8_t kInvalidRecord = 4;

template <class S>
CoreScopeWave::Samples<S>& recordBuffer(CoreScopeWave& w) {
  if constexpr (std::is_same_v<S, int16_t>) {
    return w.dataInt16;
  } else if constexpr (std::is_same_v<S, int32_t>) {
    return w.dataInt32;
  } else {
    return w.dataFloat;
  }
}

// Copies the block's channels to c × totalsamples + assembled in the record;
// false when the block holds fewer values than it claims.
template <class S>
bool copyBlock(const CoreScopeWave& block, CoreScopeWave& record, uint64_t assembled) {
  const ScopeValues<S> in = scopeValues<S>(block);
  const uint64_t channels = block.channelCount;
  const uint64_t count = block.sampleCount;
  // A block claiming 2 channels × 3 samples needs 6 values; with only 4 held, nothing is copied.
  if (channels * count > in.size) return false;
  CoreScopeWave::Samples<S>& out = recordBuffer<S>(record);
  const bool interleaved = block.sampleFormatBit2();
  for (uint64_t c = 0; c < channels; ++c) {
    // The caller has already matched the channel count and checked that assembled + count fits
    // totalsamples, so writes stay inside channel c's range. With totalsamples 5 and assembled 2,
    // channel 1 starts at index 7.
    S* to = out.data() + c * record.totalsamples + assembled;
    if (interleaved) {
      for (uint64_t j = 0; j < count; ++j) to[j] = in.data[j * channels + c];
    } else if (count != 0) {
      // The guard matters because memcpy needs valid pointers even for zero bytes, which an empty
      // block need not have.
      std::memcpy(to, in.data + c * count, count * sizeof(S));
    }
  }
  return true;
}

// Two NaN dt values count as equal; otherwise a stream with NaN dt would reset the processor at
// every block. sampleformat is compared with its layout bit, so going from 0 to 4 is a change
// although the sample type stays int16.
bool sameShotSettings(const CoreScopeWave& a, const CoreScopeWave& b) {
  return (a.dt == b.dt || (a.dt != a.dt && b.dt != b.dt)) && a.segmentCount == b.segmentCount &&
         a.channelenable == b.channelenable && a.sampleformat == b.sampleformat && a.totalsamples == b.totalsamples;
}

}  // namespace

ScopeShotAssembly::ScopeShotAssembly(std::unique_ptr<ScopeProcessor> processor) : processor_(std::move(processor)) {}
ScopeShotAssembly::~ScopeShotAssembly() = default;
ScopeShotAssembly::ScopeShotAssembly(ScopeShotAssembly&&) noexcept = default;
ScopeShotAssembly& ScopeShotAssembly::operator=(ScopeShotAssembly&&) noexcept = default;

void ScopeShotAssembly::invalidateShot() {
  if (record_ && !record_->samples.empty()) record_->samples.back().flags |= kInvalidRecord;
}

bool ScopeShotAssembly::addWave(const CoreScopeWave& wave, bool whole) {
  if (whole) {
    // Replaces a shot still being assembled, if there is one. Whole shots neither compare nor
    // update lastHeader_.
    record_ = processor_->newRecord(wave);
    record_->samples.back() = wave;
    processor_->processRecord(*record_);
    record_.reset();
    return true;
  }
  // Must run before startShot, which overwrites lastHeader_ and asks the processor for the new
  // record.
  if (lastHeader_ && !sameShotSettings(wave, *lastHeader_)) processor_->reset();
  if (wave.blocknumber == 0) startShot(wave);
  if (!record_) return false;
  return takeBlock(wave);
}

void ScopeShotAssembly::startShot(const CoreScopeWave& wave) {
  record_.reset();
  // Stored before the checks below, so the next wave is compared even with a refused shot's
  // header. A refusal leaves record_ empty, and addWave then returns false until another block 0
  // is accepted.
  lastHeader_ = std::make_shared<CoreScopeWave>(CoreScopeWave::copyHeader(wave));
  const uint8_t format = wave.sampleFormat();
  uint64_t values = 0;
  if (wave.channelCount < 1 || wave.channelCount > 4 ||
      !checkedProduct(wave.channelCount, wave.totalsamples, kMaxScopeValues, values)) {
    VORLIX_LOG(error) << "Scope shot of " << wave.channelCount << " channels of " << wave.totalsamples
                      << " samples refused: a shot holds 1 to 4 channels and at most " << kMaxScopeValues
                      << " values.";
    return;
  }
  if (format == 3) {
    VORLIX_LOG(error) << "Unknown scope sample format " << static_cast<unsigned>(wave.sampleformat);
    return;
  }
  record_ = processor_->newRecord(wave);
  CoreScopeWave& r = record_->samples.back();
  r.sampleCount = 0;
  // Drops the layout bit, since copyBlock writes channel-major whatever the block's layout.
  r.sampleformat = format;
  switch (format) {
    case 0:
      r.dataInt16.assign(values, 0);
      break;
    case 1:
      r.dataInt32.assign(values, 0);
      break;
    default:
      r.dataFloat.assign(values, 0.0f);
      break;
  }
  lastBlock_ = -1;
  samplesAssembled_ = 0;
}

bool ScopeShotAssembly::takeBlock(const CoreScopeWave& wave) {
  CoreScopeWave& r = record_->samples.back();
  if (wave.blocknumber != 0 && wave.sequencenumber != r.sequencenumber) {
    VORLIX_LOG(warning)
        << "Detected non-matching sequence in continuation scope block. Lost data? Skip until next segment.";
    record_.reset();
    return false;
  }
  const int32_t previous = lastBlock_;
  // Advances even when the block is rejected, so one gap is not reported again for each block
  // after it. A repeated block fails the check too: 1 after 1, where 2 was due.
  lastBlock_ = static_cast<int32_t>(wave.blocknumber);
  if (static_cast<int64_t>(previous) + 1 != static_cast<int64_t>(wave.blocknumber)) {
    r.flags |= kInvalidRecord;
  } else if (r.totalsamples < samplesAssembled_ + wave.sampleCount) {
    VORLIX_LOG(error) << "Actual number of samples in scope blocks exceeds 'totalSamples'. Invalidating scope shot.";
    r.flags |= kInvalidRecord;
  } else if (wave.channelCount != r.channelCount) {
    VORLIX_LOG(error) << "Scope block of " << wave.channelCount << " channels in a shot of " << r.channelCount
                      << " channels, scope shot invalidated.";
    r.flags |= kInvalidRecord;
  } else {
    bool copied = false;
    bool known = true;
    switch (wave.sampleformat) {
      case 0:
      case 4:
        copied = r.sampleformat == 0 && copyBlock<int16_t>(wave, r, samplesAssembled_);
        break;
      case 1:
      case 5:
        copied = r.sampleformat == 1 && copyBlock<int32_t>(wave, r, samplesAssembled_);
        break;
      case 2:
      case 6:
        copied = r.sampleformat == 2 && copyBlock<float>(wave, r, samplesAssembled_);
        break;
      default:
        known = false;
        break;
    }
    if (!known) {
      VORLIX_LOG(error) << "Not supported scope sample format, scope block ignored.";
      r.flags |= kInvalidRecord;
    } else if (!copied) {
      VORLIX_LOG(error) << "Scope block of another format than its shot or with fewer than its "
                        << wave.channelCount << " × " << wave.sampleCount << " values, scope shot invalidated.";
      r.flags |= kInvalidRecord;
    } else {
      r.flags |= wave.flags;
      // The record ends with the timestamp of the last block copied.
      r.timestamp = wave.timestamp;
      r.sampleCount += wave.sampleCount;
      samplesAssembled_ += wave.sampleCount;
    }
  }
  if (wave.blockmarker == 0) {
    processor_->updateRecord(*record_);
    return false;
  }
  // With the middle block of 2 + 2 + 1 missing, 3 of 5 samples are counted and the shot is
  // dropped.
  if (r.sampleCount == r.totalsamples) {
    processor_->processRecord(*record_);
  } else {
    VORLIX_LOG(warning) << "Inconsistent segment assembly detected, ignoring segment.";
  }
  record_.reset();
  return true;
}

}  // namespace detail
}  // namespace vorlix
