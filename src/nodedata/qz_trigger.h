// qzTrigger: the base of every software trigger. A module creates one trigger
// per subscribed node path and hands it every polled event of that path; the
// trigger reads its settings live from the module's TriggerParams and appends a
// TriggerEvent to the module's pending queue for every trigger it recognises.
// The base shares hold-off, start delay, automatic level search, the
// interpolated trigger time and the low-pass record; its own process does
// nothing, so a plain qzTrigger never triggers. The kinds are in trigger_types.h.
//
// Also here: the value getters that read a trigger source from a sample, and the
// translations of a trigger node (path and signal) into a source index or into
// hardware trigger bits.
//
// Threads: the owning module's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "nodedata/core_samples.h"
#include "nodedata/trigger_params.h"

namespace vorlix {

struct QZEvent;
class QzNode;

class qzTrigger {
 public:
  // `timeBase`: seconds per tick of the device that produced the data;
  // `params`: the module's settings, which outlive the trigger.
  qzTrigger(double timeBase, TriggerParams& params);
  virtual ~qzTrigger();
  qzTrigger(const qzTrigger&) = delete;
  qzTrigger& operator=(const qzTrigger&) = delete;

  // Feeds one polled event of the trigger's path, of which `dataBytes` bytes of
  // data are valid; fired triggers go to `queue`, which should hold about `limit`
  // entries (count × grid repetitions × grid rows); `dataTimestamp` is the time
  // of samples that carry none. The base does nothing. The kinds throw the value
  // getters' QZAPIException for a source the sample type does not have, and the
  // event reader's for samples beyond `dataBytes`.
  virtual void process(const QZEvent& event, uint64_t dataBytes, std::deque<TriggerEvent>& queue, uint64_t limit,
                       uint64_t dataTimestamp);

  // Whether a trigger condition at t may fire: none fired yet, or at least the
  // hold-off count of conditions were skipped and more than the hold-off time
  // has passed since the last trigger.
  bool holdoffExpired(uint64_t t) const;
  // Whether t still lies in the pre-trigger part of the first frame (negative delay).
  bool inStartDelay(uint64_t t);
  // One sample of the automatic level search (instead of the trigger rule).
  void findLevel(uint64_t t, double v);
  // Records an accepted trigger at t, where the value differed from the level by
  // d; with `interpolate` the time moves to the linear crossing between the
  // previous sample (its time and difference) and this one.
  void fire(uint64_t t, double d, uint64_t previousTimestamp, double previousDifference, bool interpolate);

  // When find level is set and a level was found: clears the found mark and the
  // search, returns true; the module then applies autoLevel and autoHysteresis.
  bool takeFoundLevel();
  double autoLevel() const noexcept { return foundLevel_; }
  double autoHysteresis() const noexcept { return foundHysteresis_; }
  // Appends the low-pass record as samples to the last chunk of `node` when it is
  // a qzData<CoreDouble>, then empties the record.
  void moveLowpassRecord(QzNode& node);

  bool firedOnce() const noexcept { return firedOnce_; }
  uint64_t skippedCount() const noexcept { return skippedCount_; }
  uint64_t lastTriggerTime() const noexcept { return lastTriggerTime_; }
  bool levelFound() const noexcept { return levelFound_; }
  double timeBase() const noexcept { return timeBase_; }
  const std::vector<std::pair<uint64_t, double>>& lowpassRecord() const noexcept { return lowpassRecord_; }

 protected:
  // A trigger kind without level: the level counts as found at once.
  void markLevelFound() noexcept { levelFound_ = true; }
  void skip() noexcept { ++skippedCount_; }
  // Accepts a trigger at t without interpolation.
  void fireAt(uint64_t t) noexcept;
  // Limit-before: append when endless or the queue holds at most `limit` entries.
  void appendBefore(std::deque<TriggerEvent>& queue, uint64_t limit, uint32_t word) const;
  // Limit-after: always append; true when processing of the event should stop.
  bool appendAfter(std::deque<TriggerEvent>& queue, uint64_t limit, uint64_t t, uint32_t word) const;
  void recordLowpass(uint64_t t, double value) { lowpassRecord_.emplace_back(t, value); }

  TriggerParams& params_;

 private:
  bool firedOnce_ = false;
  uint64_t skippedCount_ = 0;
  uint64_t lastTriggerTime_ = 0;
  bool levelFound_ = false;
  bool startDelayActive_ = true;
  bool startDelayFirstSample_ = true;
  uint64_t startDelayEnd_ = 0;
  double searchMinimum_ = 0.0;
  double searchMaximum_ = 0.0;
  double foundLevel_ = 0.0;
  double foundHysteresis_ = 0.0;
  uint64_t searchStart_ = 0;
  uint64_t searchWindow_ = 0;
  uint64_t searchCount_ = 0;
  std::vector<std::pair<uint64_t, double>> lowpassRecord_;
  double timeBase_;
};

// Source values by index (0 x, 1 y, 2 r, 3 theta, 4 frequency, 5 phase, 6 and 7
// auxiliary inputs, 8 DIO bits; for impedance samples real, imaginary, absolute
// value, phase of z, frequency, phase, parameter 0 and 1). Another index throws
// QZAPIException "Illegal source for demodulator trigger.", "Illegal source for
// impedance trigger." or "Illegal source for auxin trigger." (6 and 7 only).
double getDemodSampleValue(const CoreDemodSample& sample, int64_t source);
double getImpedanceSampleValue(const CoreImpedanceSample& sample, int64_t source);
double getAuxInSampleValue(const CoreAuxInSample& sample, int64_t source);

// The source index of a trigger node, its path and signal already split (case
// is ignored). QZAPIException "Illegal source path/signal for trigger: <path>.<signal>."
// for a pair without one.
uint64_t signalIndexFromNode(std::string_view path, std::string_view signal);
// The hardware trigger bits of a trigger node; QZAPIException "Illegal source
// path/signal for HW trigger: <path>.<signal>." for a pair without any.
uint64_t hwTriggerIndexFromNode(std::string_view path, std::string_view signal);

}  // namespace vorlix
