/*
 * Turns scope shots into the history records of one path, with the processor chosen by value type
 * and mode in the factory at the end. newRecord supplies the chunk a shot is filled into,
 * updateRecord reports a partly filled one, and processRecord handles a complete one. Pass-through
 * shots are filled directly into their history entry. Moving average and real FFT use a separate
 * work chunk and write segment after segment into the last history entry, between prepareRecord
 * and finishRecord. Averagers carry values from one record to the next, and the shared settings
 * take back the error code.
 */
#include "modules/scope/scope_processor.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <type_traits>

#include "foundation/chunk_name_generator.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/time_tracker.h"
#include "nodedata/chunk_header.h"

namespace vorlix {
namespace detail {
namespace {

// Marks averager positions that have not received a value yet; accumulate replaces such a position
// instead of averaging with it.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
// Half a sample less one float epsilon: rounds halves up in the alignment.
constexpr float kHalfDown = 0.5f + 1.0f / 8388608.0f;

uint64_t perChannelCount(const CoreScopeWave& w) noexcept {
  return w.usesTotalSamples() ? w.totalsamples : w.sampleCount;
}

// The rank of channel j among the enabled channels below it.
uint32_t rankOf(const CoreScopeWave& w, int j) noexcept { return w.enabledChannelCount(static_cast<uint32_t>(j)); }

// Where channel j of the record sits and whether the buffer holds all its n
// values.
struct ChannelInput {
  bool ok = false;
  uint64_t first = 0;
  uint64_t stride = 1;
};
// With channels 0 and 2 enabled, channel 2 has rank 1. For n = 1000 it starts at index 1 with
// stride 2 in an interleaved buffer, or at index 1000 with stride 1 when the channels follow one
// another.
ChannelInput channelInput(const CoreScopeWave& r, int j, uint64_t n, uint64_t bufferSize) {
  ChannelInput in;
  const uint64_t rank = rankOf(r, j);
  const uint64_t channels = r.channelCount;
  uint64_t needed = 0;
  // The rank check catches headers that enable more channels than channelCount says. Checking the
  // whole product against the buffer covers the last index read in both layouts, so later loops
  // need no check of their own.
  if (rank >= channels || channels > 4 || n == 0 || !checkedProduct(channels, n, bufferSize, needed)) return in;
  if (r.sampleFormatBit2()) {
    in.first = rank;
    in.stride = channels;
  } else {
    in.first = rank * n;
  }
  in.ok = true;
  return in;
}

// Where channel j's output starts in the entry's float buffer; false when the
// buffer is too short for it.
bool channelOutput(const CoreScopeWave& out, int j, uint64_t& first, uint64_t& count) {
  // For rank 1 and 3000 values per channel the output starts at 3000, and the buffer must hold at
  // least 2 × 3000 values.
  count = perChannelCount(out);
  const uint64_t rank = rankOf(out, j);
  uint64_t end = 0;
  if (rank >= out.channelCount || !checkedProduct(rank + 1, count, out.dataFloat.size(), end)) return false;
  first = rank * count;
  return true;
}

float signOf(float v) noexcept { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

// Slope of a monotone cubic at an interior point between differences a and b.
float interiorSlope(float a, float b) noexcept {
  // Differences of opposite sign mean a local extremum, where a slope of 0 keeps the curve from
  // overshooting the samples. Otherwise the result is the harmonic mean: 1 and 3 give 1.5. Two
  // zero differences also end at 0, since the divisions give infinity.
  if (signOf(a) != signOf(b)) return 0.0f;
  return 2.0f / (1.0f / a + 1.0f / b);
}
// Slope at an end point: d the end interval's difference, e its neighbour's.
float endSlope(float d, float e) noexcept {
  const float s = (3.0f * d - e) / 2.0f;
  // With d = 1 and e = 4 the formula gives -0.5, against the rise of the end interval, so the
  // slope becomes 0.
  if (signOf(s) != signOf(d)) return 0.0f;
  if (signOf(e) == signOf(d)) return s;
  return std::fabs(s) > std::fabs(3.0f * e) ? 3.0f * e : s;
}

enum class Resampling { linear, pchip };

// Reads channel values at fractional positions k + x.
template <class S, Resampling R>
class ChannelReader {
 public:
  ChannelReader(const S* base, uint64_t stride, uint64_t n) : base_(base), stride_(stride), n_(n) {}
  float y(uint64_t i) const { return static_cast<float>(base_[i * stride_]); }

  // Interval m, position t inside it.
  float at(uint64_t m, float t) {
    // Sample m + 1 is read as well, so m may be at most n - 2; the caller clamps it. Position t
    // may lie outside 0 to 1, and the same formula then extrapolates.
    const float y0 = y(m);
    const float d = y(m + 1) - y0;
    if constexpr (R == Resampling::linear) {
      return y0 + d * t;
    } else {
      // The slopes depend on the interval alone, so they are computed again just when m changes.
      if (m != interval_) slopesFor(m);
      // Cubic Hermite form: t = 0 gives y0, and at t = 1 the slope terms cancel and leave y0 + d,
      // the next sample.
      return y0 + t * left_ + t * t * (3.0f * d - 2.0f * left_ - right_) + t * t * t * (left_ - 2.0f * d + right_);
    }
  }

 private:
  // The end points reach two samples inwards, so this needs at least three samples. The caller
  // switches to linear below that.
  float slopeAt(uint64_t p) const {
    if (p == 0) return endSlope(y(1) - y(0), y(2) - y(1));
    if (p == n_ - 1) return endSlope(y(n_ - 1) - y(n_ - 2), y(n_ - 2) - y(n_ - 3));
    return interiorSlope(y(p) - y(p - 1), y(p + 1) - y(p));
  }
  void slopesFor(uint64_t m) {
    // Moving on by one interval turns the old right slope into the new left one. The test for
    // kNone is needed because kNone + 1 wraps to 0, so interval 0 would otherwise take over a
    // right slope that was never computed.
    left_ = (m == interval_ + 1 && interval_ != kNone) ? right_ : slopeAt(m);
    right_ = slopeAt(m + 1);
    interval_ = m;
  }

  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  const S* base_;
  uint64_t stride_;
  uint64_t n_;
  uint64_t interval_ = kNone;
  float left_ = 0.0f;
  float right_ = 0.0f;
};

// The resampling kernel of one channel: raw values at k + x, scaled, averaged
// into the entry from position segmentnumber × totalsamples on.
template <class S, Resampling R>
void resampleChannel(const CoreScopeWave& r, int j, float x, CoreScopeWave& out, ChannelAverager& averager,
                     float defaultScale) {
  const ScopeValues<S> in = scopeValues<S>(r);
  const uint64_t n = perChannelCount(r);
  const ChannelInput where = channelInput(r, j, n, in.size);
  uint64_t outFirst = 0;
  uint64_t outCount = 0;
  if (!where.ok || !channelOutput(out, j, outFirst, outCount)) return;
  // prepareRecord has already replaced NaN scales of enabled channels by the external scaling, so
  // the default counts just for a scale that is still NaN.
  const float scale = std::isnan(r.channelscaling[j]) ? defaultScale : r.channelscaling[j];
  const auto offset = static_cast<float>(r.channeloffset[j]);
  uint64_t i = 0;
  // Segment 2 of 1000 samples each starts at index 2000. A start beyond the channel's output
  // leaves the entry as it is.
  if (!checkedProduct(r.segmentnumber, r.totalsamples, outCount, i)) return;
  // A segment that arrived short contributes just the samples it has, not its nominal length.
  const uint64_t count = std::min<uint64_t>(r.sampleCount, n);
  // Three points make the monotone cubic; fewer are interpolated linearly.
  const bool cubic = R == Resampling::pchip && n >= 3;
  // Both readers exist because the fallback from cubic to linear depends on n at run time, while
  // the method is a template argument.
  ChannelReader<S, Resampling::pchip> pchip(in.data + where.first, where.stride, n);
  ChannelReader<S, Resampling::linear> linear(in.data + where.first, where.stride, n);
  float* o = out.dataFloat.data() + outFirst;
  for (uint64_t k = 0; k < count && i < outCount; ++k, ++i) {
    float raw;
    // Without a shift the raw sample is taken as it is. A single sample has no interval to
    // interpolate in.
    if (x == 0.0f || n < 2) {
      raw = linear.y(k);
    } else {
      uint64_t m;
      float t;
      if (x > 0.0f) {
        // The last sample has no interval to its right, so the one before it is extended. With n =
        // 10, k = 9 and x = 0.25 this gives m = 8 and t = 1.25.
        m = std::min<uint64_t>(k, n - 2);
        t = x + static_cast<float>(k - m);
      } else if (k == 0) {
        // Nothing lies before the first sample, so a negative t extends interval 0 to the left.
        m = 0;
        t = x;
      } else {
        // A negative shift falls into the interval before sample k: k = 5 and x = -0.25 give m = 4
        // and t = 0.75.
        m = std::min<uint64_t>(k - 1, n - 2);
        t = x + 1.0f + static_cast<float>(k - 1 - m);
      }
      raw = cubic ? pchip.at(m, t) : linear.at(m, t);
    }
    // The index i grows by one per value, as the averager expects. The entry receives the running
    // average, not the new value.
    o[i] = averager.accumulate(i, scale * raw + offset);
  }
}

constexpr float kScaleInt16 = 1.0f / 32768.0f;
constexpr float kScaleInt32 = 1.0f / 2147483648.0f;

// The three formats differ in element type and default scale. Another format writes nothing and
// logs nothing here.
template <Resampling R>
void resampleByFormat(const CoreScopeWave& r, int j, float x, CoreScopeWave& out, ChannelAverager& averager) {
  switch (r.sampleFormat()) {
    case 0:
      resampleChannel<int16_t, R>(r, j, x, out, averager, kScaleInt16);
      break;
    case 1:
      resampleChannel<int32_t, R>(r, j, x, out, averager, kScaleInt32);
      break;
    case 2:
      resampleChannel<float, R>(r, j, x, out, averager, 1.0f);
      break;
    default:
      break;
  }
}

uint64_t chunkBytes(const ScopeChunk& chunk) {
  uint64_t bytes = 0;
  for (const CoreScopeWave& w : chunk.samples) bytes += w.sizeInBytes();
  return bytes;
}

// Power and spectral density of a one-sided or centred amplitude.
float spectralValue(float amplitude, const ScopeSettings& settings, double bandwidth) {
  float v = amplitude;
  if (settings.fftPower) v = v * v;
  if (settings.fftSpectralDensity) {
    // Power is divided by the bandwidth and amplitude by its square root, so both describe the
    // same density. Amplitude 0.5 and bandwidth 4 give a power density of 0.0625 and an amplitude
    // density of 0.25, whose square is 0.0625 again.
    v = settings.fftPower ? static_cast<float>(v / bandwidth) : static_cast<float>(v / std::sqrt(bandwidth));
  }
  return v;
}

}  // namespace

// The division comes before the multiplication, so a product that would overflow is refused
// without being formed. For a = 3 and limit 10, b = 3 passes with 9 and b = 4 fails. A refusal
// leaves `product` unchanged, so callers initialise it.
bool checkedProduct(uint64_t a, uint64_t b, uint64_t limit, uint64_t& product) noexcept {
  if (a != 0 && b > limit / a) return false;
  product = a * b;
  return product <= limit;
}

// ---------------------------------------------------------------------------
// ChannelAverager

void ChannelAverager::checkWeight(int64_t weight) {
  // An unchanged weight must leave the values alone, because this runs for each processed segment
  // or vector.
  if (weight == lastWeight_) return;
  lastWeight_ = weight;
  // Weights below 1 count as 1, which switches averaging off. Otherwise alpha is 2 / (v + 1):
  // weight 3 gives 0.5 and weight 9 gives 0.2. A new weight also drops the old values, so the
  // average starts again.
  const int64_t v = std::max<int64_t>(weight, 1);
  enabled_ = v != 1;
  values_.clear();
  alpha_ = static_cast<float>(2.0 / (static_cast<double>(v) + 1.0));
}

void ChannelAverager::checkLength(uint64_t expected, bool restart) {
  // The capacity doubles as the remembered length. Swapping with an empty buffer before reserving
  // lets the capacity shrink too; clearing alone would keep the old one and the comparison would
  // fail on the next call. A restart takes the same way and loses the averages.
  if (values_.capacity() == expected && !restart) return;
  Values().swap(values_);
  values_.reserve(expected);
}

float ChannelAverager::accumulate(uint64_t i, float v) {
  if (!enabled_) return v;
  // Values must arrive in index order. When segments were missed, the gap is filled: with 1000
  // values stored and i = 2000, positions 1000 to 1999 become NaN. The following indexes then fit,
  // so the warning comes once per gap.
  if (values_.size() < i) {
    VORLIX_LOG(warning) << "Averager: data continuity violation, filling missing data with NaNs";
    values_.resize(i, kNaNf);
  }
  if (values_.size() == i) {
    values_.push_back(v);
  } else if (!std::isnan(v)) {
    float& stored = values_[i];
    stored = std::isnan(stored) ? v : (1.0f - alpha_) * stored + alpha_ * v;
  }
  return values_[i];
}

// ---------------------------------------------------------------------------
// ScopeProcessor

ScopeProcessor::ScopeProcessor(ScopeSettings& settings, std::shared_ptr<ScopeHistory> history,
                               std::shared_ptr<ChunkNameGenerator> names, std::shared_ptr<TimeTracker> tracker)
    : settings_(settings),
      history_(std::move(history)),
      names_(std::move(names)),
      tracker_(std::move(tracker)),
      timestampDeadline_(tracker_->shared_from_this(), kTimestampIntervalNs) {
  timestampDeadline_.rearm();
}

ScopeProcessor::~ScopeProcessor() = default;

std::shared_ptr<ScopeChunk> ScopeProcessor::startHistoryEntry(std::shared_ptr<ChunkHeader> header) {
  const uint64_t length = settings_.historyLength;
  // Makes room before growing: with a length of 5 and 5 entries the history is cut to 4, so that
  // it holds 5 again after growBy. Lengths 0 and 1 skip this cut.
  if (length > 1 && history_->chunkCount() >= length) history_->setChunkCount(length - 1);
  history_->growBy(1);
  std::shared_ptr<ScopeChunk> chunk = history_->chunks().back();
  // The entry shares the header object with the caller, so changes the caller makes afterwards,
  // such as setting the name, reach the history.
  chunk->header = std::move(header);
  return chunk;
}

// Marks the last history entry, so the history must not be empty here. The count also switches the
// progress of later records to 1.
void ScopeProcessor::recordComplete() {
  history_->getLastChunkHeader()->setFlag(ChunkHeader::kFinished, true);
  ++recordCount_;
}

void ScopeProcessor::updateTimestamp(uint64_t timestamp, bool force) {
  // Blocks can arrive much faster than the timestamp needs to move, so unforced updates are
  // dropped until the interval has passed. Callers force it when a segment or vector is complete.
  if (!force && !timestampDeadline_.isExpired()) return;
  timestampDeadline_.restart();
  history_->setLastChunkTimestamp(timestamp);
}

// NaN stands for a scale that was not supplied. With an external scaling of 1 and format 0 the
// scale becomes 1 / 32768. Scales already set are kept, so calling this again for the same wave,
// as updateRecord does, changes nothing more.
void ScopeProcessor::applyDefaultScaling(CoreScopeWave& wave) const {
  const uint8_t format = wave.sampleFormat();
  const double fullScale = format == 0 ? 32768.0 : (format == 1 ? 2147483648.0 : 1.0);
  const auto scale = static_cast<float>(settings_.externalScaling / fullScale);
  for (int c = 0; c < 4; ++c) {
    if (wave.channelenable[c] != 0 && std::isnan(wave.channelscaling[c])) wave.channelscaling[c] = scale;
  }
}

std::shared_ptr<ScopeChunk> ScopeProcessor::newNamedEntry(const CoreScopeWave& header) {
  std::string name = names_->next(header.startTimestamp);
  std::shared_ptr<ScopeChunk> chunk =
      startHistoryEntry(std::make_shared<ChunkHeader>(header.startTimestamp, std::move(name)));
  chunk->samples.push_back(CoreScopeWave::copyHeader(header));
  progress_ = 0.0;
  return chunk;
}

// The wave that processed segments are written into is the last one of the last history chunk. An
// empty chunk gets a wave first, so the reference is valid as long as the history has a chunk.
CoreScopeWave& ScopeProcessor::outputWave() {
  ScopeChunk& chunk = history_->lastDataChunk();
  if (chunk.samples.empty()) chunk.samples.emplace_back();
  return chunk.samples.back();
}

// ---------------------------------------------------------------------------
// Pass-through

std::shared_ptr<ScopeChunk> PassThroughScopeProcessor::newRecord(const CoreScopeWave& header) {
  // The caller fills the history entry itself, so no samples need copying when the record
  // completes, and a read can show the record while it grows.
  return newNamedEntry(header);
}

void PassThroughScopeProcessor::updateRecord(ScopeChunk& record) {
  if (record.samples.empty()) return;
  CoreScopeWave& wave = record.samples.back();
  applyDefaultScaling(wave);
  // The wave grows between calls, so its size has to be computed again.
  record.header->chunksizebytes = chunkBytes(record);
  updateTimestamp(wave.timestamp, false);
  // Until the first record is complete, progress is the received share: 1000 of 4000 samples give
  // 0.25. After that it stays at 1. The test for totalsamples 0 avoids a division by zero.
  progress_ = recordCount_ > 0 || wave.totalsamples == 0
                  ? 1.0
                  : static_cast<double>(wave.sampleCount) / static_cast<double>(wave.totalsamples);
}

void PassThroughScopeProcessor::processRecord(ScopeChunk& /*record*/) {
  recordComplete();
  progress_ = 1.0;
}

// ---------------------------------------------------------------------------
// In-place base

InPlaceScopeProcessor::InPlaceScopeProcessor(ScopeSettings& settings, std::shared_ptr<ScopeHistory> history,
                                             std::shared_ptr<ChunkNameGenerator> names,
                                             std::shared_ptr<TimeTracker> tracker)
    : ScopeProcessor(settings, std::move(history), std::move(names), std::move(tracker)),
      workChunk_(std::make_shared<ScopeChunk>()) {}

// The next segment opens a new history entry and is expected to be number 0. With the record count
// back at 0, progress again follows the segments of the first record.
void InPlaceScopeProcessor::reset() {
  newEntry_ = true;
  expectedSegment_ = 0;
  skipping_ = false;
  recordCount_ = 0;
}

std::shared_ptr<ScopeChunk> InPlaceScopeProcessor::newRecord(const CoreScopeWave& header) {
  // A fresh header is needed because prepareRecord may have put the previous one into the history,
  // where reuse would alter a stored record. The name stays empty until an entry is really opened,
  // so later segments of a record use up no names.
  workChunk_->header = std::make_shared<ChunkHeader>(header.startTimestamp, std::string());
  if (workChunk_->samples.empty()) {
    workChunk_->samples.push_back(CoreScopeWave::copyHeader(header));
  } else {
    workChunk_->samples.back().clearData(header);
  }
  return workChunk_;
}

// Checks a segment's place in the record, opens or reuses the history entry and copies the
// segment's header data. `valid` decides whether the entry is marked with flag 1, and `result`
// tells the caller whether to write values. A rejected segment can therefore still open an entry
// or update its header data, but the callers then return before finishRecord.
bool InPlaceScopeProcessor::prepareRecord(ScopeChunk& record, uint64_t samplesPerSegment) {
  if (record.samples.empty()) return false;
  CoreScopeWave& r = record.samples.back();
  const uint32_t s = r.segmentnumber;
  bool valid = true;
  bool result = true;
  bool sequenced = true;
  // After a gap the count follows the received number: with 2 expected and 3 received, segment 3
  // is still processed, the entry is marked and 4 comes next. While skipping, segments are dropped
  // until the expected one arrives.
  if (s != expectedSegment_) {
    valid = false;
    if (skipping_) {
      result = false;
      sequenced = false;
    } else {
      VORLIX_LOG(warning) << "Segments lost: received segment " << s << ", expected " << expectedSegment_;
      expectedSegment_ = s;
    }
  }
  // Not reached for a segment dropped while skipping, so the expected number stays at the start of
  // the next record. With 4 segments, 0 follows 3.
  if (sequenced) {
    skipping_ = false;
    expectedSegment_ = s + 1;
    if (expectedSegment_ >= r.segmentCount) expectedSegment_ = 0;
  }
  // This has to come after the step above, which clears skipping_ and advances the expected
  // number. Here both are set so that segments are dropped until a segment 0 arrives.
  if (s >= r.segmentCount) {
    VORLIX_LOG(warning) << "Scope segment number higher than configured segments - skipping until next record. "
                        << "Using API level larger than 4 may resolve this issue.";
    expectedSegment_ = 0;
    skipping_ = true;
    valid = false;
    result = false;
  }
  if (r.flags != 0) {
    VORLIX_LOG_THROTTLED(warning, 5) << "Invalid scope segment - skipping";
    // The flags go out as the module's error value, and errorChanged signals that there is
    // something to publish.
    settings_.error = r.flags;
    settings_.errorChanged = true;
    valid = false;
    result = false;
  }
  // The entry holds totalsegments × samplesPerSegment values per channel.
  uint64_t perChannel = 0;
  uint64_t entryValues = 0;
  // The condition is the one under which an entry is opened further down, so the size is bounded
  // before the buffer is allocated. Later segments reuse that buffer.
  if (newEntry_ || (!settings_.lastReplace && s == 0)) {
    if (!checkedProduct(r.segmentCount, samplesPerSegment, kMaxScopeValues, perChannel) ||
        !checkedProduct(perChannel, std::max<uint32_t>(r.channelCount, 1), kMaxScopeValues, entryValues) ||
        r.channelCount > 4) {
      VORLIX_LOG(error) << "Scope record of " << r.segmentCount << " segments of " << samplesPerSegment
                        << " samples in " << r.channelCount << " channels exceeds " << kMaxScopeValues
                        << " values, ignored.";
      return false;
    }
  }
  applyDefaultScaling(r);
  // Without "lastreplace" a segment 0 opens another entry. With it, segment 0 writes over the
  // existing one.
  if (!settings_.lastReplace && s == 0) newEntry_ = true;
  if (newEntry_) {
    std::shared_ptr<ChunkHeader> header = workChunk_->header;
    std::shared_ptr<ScopeChunk> chunk = startHistoryEntry(header);
    // The entry already shares this header, so the name appears in the history as well.
    header->name = names_->next(header->createdtimestamp);
    chunk->samples.push_back(CoreScopeWave::copyHeader(r));
  } else if (history_->empty()) {
    // The history may have been emptied since the entry was opened, and then this segment has no
    // entry to go into.
    return false;
  }
  CoreScopeWave& out = outputWave();
  if (newEntry_) {
    // The entry holds scaled floats whatever the input format was, one channel after the other.
    // The buffer covers the complete record from its first segment on, with zeros where no segment
    // has been written, so its size in bytes is computed just once.
    out.sampleformat = 2;
    out.flags |= 8;
    out.totalsamples = perChannel;
    out.dataFloat.assign(entryValues, 0.0f);
    out.sampleCount = 0;
    std::shared_ptr<ChunkHeader> header = history_->getLastChunkHeader();
    header->gridrows = r.segmentCount;
    header->gridcols = static_cast<uint32_t>(std::min<uint64_t>(samplesPerSegment, UINT32_MAX));
    header->chunksizebytes = chunkBytes(history_->lastDataChunk());
    newEntry_ = false;
    settings_.error = r.flags;
    settings_.errorChanged = true;
  } else if (s == 0) {
    // The entry is being overwritten, so marks from the previous pass are dropped and it no longer
    // counts as finished until its last segment arrives.
    out.flags = 8;
    settings_.error = r.flags;
    settings_.errorChanged = true;
    history_->getLastChunkHeader()->setFlag(ChunkHeader::kFinished, false);
  }
  out.triggertimestamp = r.triggertimestamp;
  out.startTimestamp = r.startTimestamp;
  out.timestamp = r.timestamp;
  out.segmentnumber = r.segmentnumber;
  out.sequencenumber = r.sequencenumber;
  // Flags gather over the segments of a record, so one bad segment stays visible in the finished
  // entry.
  out.flags |= r.flags;
  if (!valid) out.flags |= 1;
  // During the first record the share of segments counts: segment 1 of 4 gives 2 / 4 = 0.5. The
  // test for segmentCount 0 avoids a division by zero.
  progress_ = recordCount_ == 0 && out.segmentCount != 0
                  ? static_cast<double>(out.segmentnumber + 1) / static_cast<double>(out.segmentCount)
                  : 1.0;
  return result;
}

void InPlaceScopeProcessor::finishRecord(ScopeChunk& record) {
  if (record.samples.empty() || history_->empty()) return;
  updateTimestamp(record.samples.back().timestamp, true);
  const CoreScopeWave& out = outputWave();
  // The record is complete with its last segment. The sum is formed in 64 bits so that the largest
  // segment number does not wrap to 0.
  if (static_cast<uint64_t>(out.segmentnumber) + 1 >= out.segmentCount) recordComplete();
}

// ---------------------------------------------------------------------------
// Moving average

void MovingAverageScopeProcessor::reset() {
  InPlaceScopeProcessor::reset();
  // The averagers are not touched here; the next processed segment drops their values through
  // checkLength.
  restartPending_ = true;
}

void MovingAverageScopeProcessor::processRecord(ScopeChunk& record) {
  if (record.samples.empty()) return;
  const CoreScopeWave& r = record.samples.back();
  const uint64_t samplesPerSegment = r.totalsamples;
  // On false the segment's values are not used, and a pending restart stays pending for the next
  // one.
  if (!prepareRecord(record, samplesPerSegment)) return;
  CoreScopeWave& out = outputWave();
  bool averaging = false;
  float x = 0.0f;
  const int64_t dtTicks = r.dtTicks();
  for (int j = 0; j < 4; ++j) {
    if (r.channelenable[j] == 0) continue;
    ChannelAverager& averager = averagers_[j];
    averager.checkWeight(settings_.averagerWeight);
    // One averager covers the complete record of a channel, so equal positions in successive
    // records are averaged with each other and not one segment with the next.
    averager.checkLength(samplesPerSegment * r.segmentCount, settings_.averagerRestart || restartPending_);
    // Scale and offset are already applied to the stored values, so the entry must not ask the
    // reader to apply them again.
    out.channelscaling[j] = 1.0f;
    out.channeloffset[j] = 0.0;
    out.channelmath[j] = averager.enabled() ? 1 : 0;
    float channelX = 0.0f;
    // Shots are aligned just when they are averaged; otherwise the samples keep their original
    // positions. An interval of 0 ticks would divide by zero.
    if (averager.enabled() && dtTicks != 0) {
      const auto ticks = static_cast<int64_t>(r.triggertimestamp - r.startTimestamp);
      const float J = static_cast<float>(ticks) / static_cast<float>(dtTicks);
      // J is the trigger's position in samples, and x moves the grid so that the trigger falls on
      // a sample. With 26 ticks at 10 per sample, J = 2.6, the ceiling is 3 and x = -0.4, so
      // output sample 3 is read at 2.6. A half such as 2.5 goes down to 2 and gives x = 0.5.
      channelX = J - std::ceil(J - kHalfDown);
      x = channelX;
      averaging = true;
    }
    if (settings_.resamplingMode == 0) {
      resampleByFormat<Resampling::linear>(r, j, channelX, out, averager);
    } else if (settings_.resamplingMode == 1) {
      resampleByFormat<Resampling::pchip>(r, j, channelX, out, averager);
    }
  }
  // The times have to follow the moved grid. With x = -0.4 and 10 ticks per sample the shift is -4
  // ticks.
  if (averaging) {
    const auto shift =
        static_cast<int64_t>(std::ceil(static_cast<float>(dtTicks) * x - kHalfDown));
    // A negative shift becomes a large unsigned number, and the addition wraps around to the
    // intended subtraction.
    out.timestamp += static_cast<uint64_t>(shift);
    out.startTimestamp += static_cast<uint64_t>(shift);
  }
  // Cleared after the first processed segment, so the remaining segments of the record keep what
  // was just stored.
  restartPending_ = false;
  finishRecord(record);
}

// ---------------------------------------------------------------------------
// Real FFT

void RealFftScopeProcessor::reset() {
  InPlaceScopeProcessor::reset();
  restartPending_ = true;
}

void RealFftScopeProcessor::processRecord(ScopeChunk& record) {
  if (record.samples.empty()) return;
  const CoreScopeWave& r = record.samples.back();
  // The grid has one column per bin, not per sample, so the entry is sized with the bin count:
  // 3000 samples give 1024.
  const uint64_t bins = halfFftLengthPow2(r.totalsamples);
  if (!prepareRecord(record, bins)) return;
  CoreScopeWave& out = outputWave();
  for (int j = 0; j < 4; ++j) {
    if (r.channelenable[j] == 0) continue;
    ChannelAverager& averager = averagers_[j];
    averager.checkWeight(settings_.averagerWeight);
    averager.checkLength(bins * r.segmentCount, settings_.averagerRestart || restartPending_);
    out.channelscaling[j] = 1.0f;
    out.channeloffset[j] = 0.0;
    // The value tells spectra with averaging (3) from those without (2), as 1 and 0 do for the
    // moving average.
    out.channelmath[j] = averager.enabled() ? 3 : 2;
  }
  for (int j = 0; j < 4; ++j) {
    if (r.channelenable[j] == 0) continue;
    switch (r.sampleFormat()) {
      case 0:
        spectrum<int16_t>(r, j, out, kScaleInt16);
        break;
      case 1:
        spectrum<int32_t>(r, j, out, kScaleInt32);
        break;
      case 2:
        spectrum<float>(r, j, out, 1.0f);
        break;
      default:
        // The record still runs on to finishRecord, and the channel's part of the entry keeps its
        // previous values.
        VORLIX_LOG(error) << "Unsupported scope sample format for real FFT, scope block ignored.";
        break;
    }
  }
  restartPending_ = false;
  finishRecord(record);
}

template <class S>
void RealFftScopeProcessor::spectrum(const CoreScopeWave& r, int j, CoreScopeWave& out, float defaultScale) {
  const ScopeValues<S> in = scopeValues<S>(r);
  const uint64_t n = perChannelCount(r);
  const ChannelInput where = channelInput(r, j, n, in.size);
  uint64_t outFirst = 0;
  uint64_t outCount = 0;
  if (!where.ok || !channelOutput(out, j, outFirst, outCount)) return;
  // The transform takes the first N samples and ignores the rest: of 3000 it uses 2048, giving C =
  // 1024 bins. A single sample gives no bin.
  const uint64_t N = fftLengthPow2(n);
  const uint64_t C = N / 2;
  if (C == 0) return;
  plan_.prepare(N);
  // A plan that could not be set to the wanted length is not used, and the entry stays as it is.
  if (plan_.length() != N) return;
  const std::shared_ptr<const FftWindow> window =
      windows_.get(static_cast<FftWindowType>(settings_.fftWindow), N);
  const float scale = std::isnan(r.channelscaling[j]) ? defaultScale : r.channelscaling[j];
  const auto offset = static_cast<float>(r.channeloffset[j]);
  const S* y = in.data + where.first;
  for (uint64_t k = 0; k < N; ++k) {
    plan_.setRealInput(k, static_cast<float>(window->coefficient(k)) *
                              (scale * static_cast<float>(y[k * where.stride]) + offset));
  }
  plan_.execute();
  // Since 0.5 / C equals 1 / N, this divides by the transform length and by the window's own gain,
  // so the choice of window does not change the height of a peak.
  const auto F = static_cast<float>(0.5 / (static_cast<double>(C) * window->coherentGain()));
  // The bandwidth of one bin: the bin spacing 1 / (N × dt) times the window's noise bandwidth. N =
  // 2048 and dt = 1e-6 give a spacing of about 488.3.
  const double E = 0.5 / static_cast<double>(C) / r.dt * window->nenbw();
  uint64_t i = 0;
  if (!checkedProduct(r.segmentnumber, C, outCount, i)) return;
  ChannelAverager& averager = averagers_[j];
  float* o = out.dataFloat.data() + outFirst;
  for (uint64_t b = 0; b < C && i < outCount; ++b, ++i) {
    // Power and density are applied before averaging, so with "fft/power" the average is one of
    // powers and not the square of an averaged amplitude.
    o[i] = averager.accumulate(i, spectralValue(plan_.outputMagnitude(b) * F, settings_, E));
  }
}

// ---------------------------------------------------------------------------
// Dorvan vectors

void DorvanScopeProcessor::processRecord(ScopeChunk& record) {
  if (record.samples.empty()) return;
  CoreScopeWave& r = record.samples.back();
  // Each complex sample is a (real, imaginary) pair of int32 values.
  const ScopeValues<int32_t> in = scopeValues<int32_t>(r);
  uint64_t values = 0;
  // The pair count is checked against the buffer before any pair is read, and a zero segment count
  // would divide by zero below. A refused vector returns before recordComplete and is not marked
  // finished.
  if (r.segmentCount == 0 || r.totalsamples == 0 || !checkedProduct(r.totalsamples, 2, in.size, values) ||
      values > kMaxScopeValues) {
    VORLIX_LOG(error) << "Scope vector of " << r.totalsamples << " samples in " << r.segmentCount
                      << " segments does not match its " << in.size / 2 << " samples, ignored.";
    return;
  }
  const uint64_t samplesPerSegment = r.samplesPerSegment();
  ChannelAverager::Values result =
      settings_.mode == 3 ? spectrum(r, in.data, samplesPerSegment) : traces(r, in.data);
  // The integer buffers and views may be dropped now, but not earlier, because in.data was read
  // from them while the result was computed.
  r.dataFloat = std::move(result);
  r.dataInt16.clear();
  r.dataInt32.clear();
  r.viewInt16 = nullptr;
  r.viewInt32 = nullptr;
  r.viewFloat = nullptr;
  // A spectrum is one channel of magnitudes. It is entered at index 2, and the input number moves
  // along with it from index 0.
  if (settings_.mode == 3) {
    const uint8_t input = r.channelinput[0];
    r.channelCount = 1;
    r.channelenable = {0, 0, 1, 0};
    r.channelinput = {0, 0, input, 0};
    r.channelmath = {0, 0, 6, 0};
    r.channelscaling = {0.0f, 0.0f, 1.0f, 0.0f};
  } else {
    r.channelscaling = {1.0f, 1.0f, 0.0f, 0.0f};
  }
  // The length follows from the result, because a spectrum can be shorter than its segments. For
  // traces, 16 values in 2 channels give 8 samples, and with 2 segments the grid has 4 columns.
  r.totalsamples = r.dataFloat.size() / std::max<uint32_t>(r.channelCount, 1);
  r.sampleformat = 2;
  std::shared_ptr<ChunkHeader> header = history_->getLastChunkHeader();
  header->gridrows = r.segmentCount;
  header->gridcols = static_cast<uint32_t>(std::min<uint64_t>(r.totalsamples / r.segmentCount, UINT32_MAX));
  header->chunksizebytes = chunkBytes(history_->lastDataChunk());
  updateTimestamp(r.timestamp, true);
  recordComplete();
  progress_ = 1.0;
}

ChannelAverager::Values DorvanScopeProcessor::traces(const CoreScopeWave& r, const int32_t* pairs) {
  const uint64_t samples = r.totalsamples;
  const uint64_t length = 2 * samples;
  timeAverager_.checkLength(length, settings_.averagerRestart);
  timeAverager_.checkWeight(settings_.averagerWeight);
  const float scale = r.channelscaling[0];
  ChannelAverager::Values result(length);
  // Real and imaginary parts share one averager, the imaginary ones starting at `samples`. Two
  // loops keep the index rising without gaps; handling both parts of a pair together would jump
  // ahead and make the averager fill in NaNs.
  for (uint64_t k = 0; k < samples; ++k) {
    result[k] = timeAverager_.accumulate(k, static_cast<float>(pairs[2 * k]) * scale);
  }
  for (uint64_t k = 0; k < samples; ++k) {
    result[samples + k] = timeAverager_.accumulate(samples + k, static_cast<float>(pairs[2 * k + 1]) * scale);
  }
  return result;
}

ChannelAverager::Values DorvanScopeProcessor::spectrum(const CoreScopeWave& r, const int32_t* pairs,
                                                       uint64_t samplesPerSegment) {
  const uint64_t a = fftLengthPow2(samplesPerSegment);
  fftAverager_.checkWeight(settings_.averagerWeight);
  fftAverager_.checkLength(a * r.segmentCount, settings_.averagerRestart);
  ChannelAverager::Values result;
  // An empty result makes the caller store a record of 0 samples, which still counts as complete.
  if (a == 0) return result;
  const std::shared_ptr<const FftWindow> window = windows_.get(static_cast<FftWindowType>(settings_.fftWindow), a);
  plan_.prepare(a);
  if (plan_.length() != a) return result;
  result.reserve(a * r.segmentCount);
  const float scale = r.channelscaling[0];
  const auto l = static_cast<float>(1.0 / (static_cast<double>(a) * window->coherentGain()));
  const double m = window->nenbw() / (static_cast<double>(a) * r.dt);
  uint64_t index = 0;
  for (uint32_t s = 0; s < r.segmentCount; ++s) {
    // Segments are spaced by their full length, two integers per sample, even where the transform
    // uses fewer samples than that.
    const int32_t* segment = pairs + 2 * s * samplesPerSegment;
    for (uint64_t h = 0; h < a; ++h) {
      const auto w = static_cast<float>(window->coefficient(h)) * scale;
      plan_.setComplexInput(h, w * static_cast<float>(segment[2 * h]), w * static_cast<float>(segment[2 * h + 1]));
    }
    plan_.execute();
    for (uint64_t k = 0; k < a; ++k) {
      // Puts frequency zero in the middle, with the negative frequencies before it: for a = 4 the
      // bins come out as 2, 3, 0, 1.
      const uint64_t bin = (k + a / 2) % a;
      // The index runs on across segments, so each segment has its own range in the averager.
      result.push_back(fftAverager_.accumulate(index++, spectralValue(plan_.outputMagnitude(bin) * l, settings_, m)));
    }
  }
  return result;
}

}  // namespace detail

// The Dorvan value type is tested first and ignores the mode here; its processor looks at the mode
// for each vector. For other types the mode is fixed at creation, so changing between processing
// kinds needs a new processor. Modes 0 and 2 both pass shots through.
std::unique_ptr<detail::ScopeProcessor> makeScopeProcessor(ScopeSettings& settings,
                                                           std::shared_ptr<detail::ScopeHistory> history,
                                                           std::shared_ptr<ChunkNameGenerator> names,
                                                           std::shared_ptr<TimeTracker> tracker,
                                                           QZValueType_enum valueType) {
  if (valueType == QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA) {
    return std::make_unique<detail::DorvanScopeProcessor>(settings, std::move(history), std::move(names),
                                                          std::move(tracker));
  }
  switch (settings.mode) {
    case 0:
    case 2:
      return std::make_unique<detail::PassThroughScopeProcessor>(settings, std::move(history), std::move(names),
                                                                 std::move(tracker));
    case 1:
      return std::make_unique<detail::MovingAverageScopeProcessor>(settings, std::move(history), std::move(names),
                                                                   std::move(tracker));
    case 3:
      return std::make_unique<detail::RealFftScopeProcessor>(settings, std::move(history), std::move(names),
                                                             std::move(tracker));
    default:
      VORLIX_THROW(QZException("Unsupported scope module mode."));
  }
}

}  // namespace vorlix
