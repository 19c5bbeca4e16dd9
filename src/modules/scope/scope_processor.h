// Scope processors: they turn the assembled records of one scope path into
// entries of that path's history (a qzData<CoreScopeWave>, one chunk per entry,
// the entry's output wave being the last wave of the chunk).
//
// The scope module makes one processor per path with makeScopeProcessor and
// drives it: newRecord at the first block of a shot (returns the chunk whose
// last wave receives the shot's samples), updateRecord after every further block
// that is not the last, processRecord when the shot is complete, and reset when
// the settings of a new shot differ from the previous one's.
//
//   PassThroughScopeProcessor (modes 0 and 2): the record is assembled straight
//     into a new history entry.
//   MovingAverageScopeProcessor (mode 1): segments of a record are resampled onto
//     the trigger (linear or PCHIP) and averaged into float outputs.
//   RealFftScopeProcessor (mode 3): one-sided amplitude, power or density
//     spectra per segment and channel, averaged the same way.
//   DorvanScopeProcessor (value type 71, any mode): complex 32-bit vectors as
//     real and imaginary traces, or as a centred spectrum in mode 3.
//
// Records taken from outside are never trusted: every buffer is checked against
// the counts its header claims before a kernel reads or writes it, and entries
// are refused above kMaxOutputValues values.
//
// Threads: the scope module's thread only; the settings are read without a lock.
// Exceptions: "Unsupported scope module mode." from the factory; the empty-node
// error of qzData where a history chunk is missing; "Unknown FFT window
// function." for a window type makeFftWindow does not know.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "foundation/deadline.h"
#include "modules/scope/scope_settings.h"
#include "nodedata/aligned_allocator.h"
#include "nodedata/fft_window.h"
#include "nodedata/fftw_plan.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"

namespace vorlix {

class ChunkNameGenerator;
class TimeTracker;
struct ChunkHeader;

namespace detail {

using ScopeChunk = qzDataChunk<CoreScopeWave>;
using ScopeHistory = qzData<CoreScopeWave>;

// The most sample values (all channels together) one record or one history
// entry may hold: 2^26, 256 MiB of floats.
inline constexpr uint64_t kMaxScopeValues = uint64_t{1} << 26;

// a × b, or nothing when the product passes `limit`.
bool checkedProduct(uint64_t a, uint64_t b, uint64_t limit, uint64_t& product) noexcept;

// The sample values of format S (int16_t, int32_t or float) a wave holds: its
// vector, or its view into an event, whose length the wave's constructor checked
// (channels × samplecount, cut to the record limit of the format).
template <class S>
struct ScopeValues {
  const S* data = nullptr;
  uint64_t size = 0;
};
template <class S>
ScopeValues<S> scopeValues(const CoreScopeWave& w) noexcept {
  const S* view;
  const CoreScopeWave::Samples<S>* vector;
  uint64_t limit = CoreScopeWave::kMaxSamplesInt32;
  if constexpr (std::is_same_v<S, int16_t>) {
    view = w.viewInt16;
    vector = &w.dataInt16;
    limit = CoreScopeWave::kMaxSamplesInt16;
  } else if constexpr (std::is_same_v<S, int32_t>) {
    view = w.viewInt32;
    vector = &w.dataInt32;
  } else {
    view = w.viewFloat;
    vector = &w.dataFloat;
  }
  if (view == nullptr) return {vector->data(), vector->size()};
  const uint64_t claimed = static_cast<uint64_t>(w.channelCount) * w.sampleCount;
  return {view, claimed < limit ? claimed : limit};
}

// The running average of one scope channel.
class ChannelAverager {
 public:
  using Values = std::vector<float, AlignedAllocator<float, 16>>;

  // Follows a changed "averager/weight": weights below 1 count as 1, and weight 1
  // switches averaging off; a change empties the average.
  void checkWeight(int64_t weight);
  // Restarts the average when its reserved length is not `expected` or when
  // `restart` is set: storage for exactly `expected` values, none stored.
  void checkLength(uint64_t expected, bool restart);
  // The averaged value at output index i after adding v. Positions skipped since
  // the last value are filled with NaN (logged); NaN inputs change nothing.
  float accumulate(uint64_t i, float v);

  bool enabled() const noexcept { return enabled_; }
  float alpha() const noexcept { return alpha_; }
  const Values& values() const noexcept { return values_; }

 private:
  int64_t lastWeight_ = 0;
  bool enabled_ = false;
  float alpha_ = 1.0f;
  Values values_;
};

class ScopeProcessor {
 public:
  // The tracker must be owned by a std::shared_ptr (std::bad_weak_ptr otherwise).
  ScopeProcessor(ScopeSettings& settings, std::shared_ptr<ScopeHistory> history,
                 std::shared_ptr<ChunkNameGenerator> names, std::shared_ptr<TimeTracker> tracker);
  virtual ~ScopeProcessor();
  ScopeProcessor(const ScopeProcessor&) = delete;
  ScopeProcessor& operator=(const ScopeProcessor&) = delete;

  virtual void reset() = 0;
  virtual std::shared_ptr<ScopeChunk> newRecord(const CoreScopeWave& header) = 0;
  virtual void processRecord(ScopeChunk& record) = 0;
  virtual void updateRecord(ScopeChunk& /*record*/) {}

  double progress() const noexcept { return progress_; }
  int64_t recordCount() const noexcept { return recordCount_; }

  // Intermediate history time stamps reach the module at most this often.
  static constexpr int64_t kTimestampIntervalNs = 10'000'000'000;

 protected:
  // Bounds the history to historyLength - 1 entries (a length of 0 or 1 puts
  // no bound), appends a chunk that shares `header` and returns it.
  std::shared_ptr<ScopeChunk> startHistoryEntry(std::shared_ptr<ChunkHeader> header);
  // Sets the finished bit of the last entry and counts the record.
  void recordComplete();
  // Stamps the last entry with `timestamp` when forced or every 10 s.
  void updateTimestamp(uint64_t timestamp, bool force);
  // Channels whose scaling is NaN get externalscaling / full scale.
  void applyDefaultScaling(CoreScopeWave& wave) const;
  // A pass-through entry: a named chunk holding the header wave without samples.
  std::shared_ptr<ScopeChunk> newNamedEntry(const CoreScopeWave& header);
  // The output wave of the current entry.
  CoreScopeWave& outputWave();

  ScopeSettings& settings_;
  std::shared_ptr<ScopeHistory> history_;
  std::shared_ptr<ChunkNameGenerator> names_;
  double progress_ = 0.0;
  std::shared_ptr<TimeTracker> tracker_;
  Deadline timestampDeadline_;
  int64_t recordCount_ = 0;
};

// Modes 0 and 2: shots assembled directly in the history.
class PassThroughScopeProcessor : public ScopeProcessor {
 public:
  using ScopeProcessor::ScopeProcessor;
  void reset() override {}
  std::shared_ptr<ScopeChunk> newRecord(const CoreScopeWave& header) override;
  void updateRecord(ScopeChunk& record) override;
  void processRecord(ScopeChunk& record) override;
};

// Shots assembled in a work chunk of the processor and written segment by
// segment into float outputs of the history entry.
class InPlaceScopeProcessor : public ScopeProcessor {
 public:
  InPlaceScopeProcessor(ScopeSettings& settings, std::shared_ptr<ScopeHistory> history,
                        std::shared_ptr<ChunkNameGenerator> names, std::shared_ptr<TimeTracker> tracker);
  void reset() override;
  std::shared_ptr<ScopeChunk> newRecord(const CoreScopeWave& header) override;

 protected:
  // Sequences the record's segment into the current entry; false when its
  // samples must not be processed (the output's stamps and flags still are).
  bool prepareRecord(ScopeChunk& record, uint64_t samplesPerSegment);
  // Stamps the entry and completes it at its last segment.
  void finishRecord(ScopeChunk& record);

  std::shared_ptr<ScopeChunk> workChunk_;
  bool newEntry_ = true;
  uint32_t expectedSegment_ = 0;
  bool skipping_ = false;
};

// Mode 1.
class MovingAverageScopeProcessor : public InPlaceScopeProcessor {
 public:
  using InPlaceScopeProcessor::InPlaceScopeProcessor;
  void reset() override;
  void processRecord(ScopeChunk& record) override;

  const ChannelAverager& averager(int channel) const { return averagers_.at(channel); }

 private:
  std::array<ChannelAverager, 4> averagers_;
  bool restartPending_ = true;
};

// Mode 3.
class RealFftScopeProcessor : public InPlaceScopeProcessor {
 public:
  using InPlaceScopeProcessor::InPlaceScopeProcessor;
  void reset() override;
  void processRecord(ScopeChunk& record) override;

 private:
  template <class S>
  void spectrum(const CoreScopeWave& r, int channel, CoreScopeWave& out, float defaultScale);

  std::array<ChannelAverager, 4> averagers_;
  bool restartPending_ = true;
  RealToComplexFloatFft plan_;
  FftWindowCache windows_;
};

// Value type 71.
class DorvanScopeProcessor : public ScopeProcessor {
 public:
  using ScopeProcessor::ScopeProcessor;
  void reset() override { recordCount_ = 0; }
  std::shared_ptr<ScopeChunk> newRecord(const CoreScopeWave& header) override { return newNamedEntry(header); }
  void processRecord(ScopeChunk& record) override;

 private:
  ChannelAverager::Values traces(const CoreScopeWave& r, const int32_t* pairs);
  ChannelAverager::Values spectrum(const CoreScopeWave& r, const int32_t* pairs, uint64_t samplesPerSegment);

  ChannelAverager timeAverager_;
  ChannelAverager fftAverager_;
  ComplexToComplexFloatFft plan_;
  FftWindowCache windows_;
};

}  // namespace detail

// The processor of a scope path: value type 71 gets the Dorvan processor,
// otherwise "mode" chooses. QZException "Unsupported scope module mode." for a
// mode outside 0 to 3.
std::unique_ptr<detail::ScopeProcessor> makeScopeProcessor(ScopeSettings& settings,
                                                           std::shared_ptr<detail::ScopeHistory> history,
                                                           std::shared_ptr<ChunkNameGenerator> names,
                                                           std::shared_ptr<TimeTracker> tracker,
                                                           QZValueType_enum valueType);

}  // namespace vorlix
