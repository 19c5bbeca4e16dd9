/*
 * Builds the sample vectors the advisor works on and turns device text and bytes into numbers. The
 * wave builders return a time grid and a sample vector of equal length. Device data takes a longer
 * path: the JSON text is parsed into raw key texts, each entry is then checked and converted, and
 * its channel count and marker flag are what the decoder needs to split the interleaved words. The
 * steps share no state, so the caller carries results from one to the next and looks at the
 * returned problem texts in between.
 */
#include "modules/precompensation_advisor/precomp_input_waves.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/text_nesting.h"

namespace vorlix::precomp {
namespace {

// Word 32767 becomes exactly 1.0, while -32768 lands slightly below -1.
constexpr double kWordScale = 32767;

InputWave gridFromTimeZero(int64_t length, double fs) {
  InputWave wave;
  // A negative length would turn into a huge size_t, so it is raised to 0 and gives an empty wave.
  const auto n = static_cast<size_t>(std::max<int64_t>(0, length));
  wave.grid.resize(n);
  wave.x.assign(n, 0.0);
  // The index becomes a double before the subtraction, which keeps the first 96 times negative: at
  // fs = 2, sample 0 lies at -96 / 2 = -48 s.
  for (size_t i = 0; i < n; ++i) wave.grid[i] = (static_cast<double>(i) - kTimeZeroSample) / fs;
  return wave;
}

// The text of a scalar as a property tree would hold it; nothing for objects,
// arrays, booleans and null.
std::optional<std::string> scalarText(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return std::string(value.get_string());
    case boost::json::kind::int64:
      return std::to_string(value.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(value.get_uint64());
    case boost::json::kind::double_: {
      const double d = value.get_double();
      // Whole doubles are printed without fraction or exponent so that toUnsigned32 accepts them:
      // 7.0 becomes "7". Others, such as 2.5, keep their JSON form and fail its digit check.
      if (d >= 0 && d <= std::numeric_limits<uint32_t>::max() && std::floor(d) == d) {
        return std::to_string(static_cast<uint64_t>(d));
      }
      return boost::json::serialize(value);
    }
    default:
      return std::nullopt;
  }
}

// A decimal number of digits only, at most 32 bits wide.
std::optional<uint32_t> toUnsigned32(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value stays below 2^32 before the next multiplication by ten
    // and the 64-bit sum cannot overflow. 4294967296 is refused at its last digit.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

int64_t clampWaveLength(int64_t length) { return std::clamp(length, kMinWaveLength, kMaxWaveLength); }

InputWave stepWave(int64_t length, double fs) {
  InputWave wave = gridFromTimeZero(length, fs);
  for (size_t i = kTimeZeroSample + 1; i < wave.x.size(); ++i) wave.x[i] = 1;
  return wave;
}

InputWave impulseWave(int64_t length, double fs) {
  InputWave wave = gridFromTimeZero(length, fs);
  // A wave of 96 samples or fewer has no sample at time 0 and stays all zero.
  if (wave.x.size() > static_cast<size_t>(kTimeZeroSample)) wave.x[kTimeZeroSample] = 1;
  return wave;
}

ResampleResult resampleSourceWave(const ResampleRequest& request) {
  ResampleResult result;
  const size_t m = request.values.size();
  // Interpolation needs a pair of samples; this also keeps m - 1 and m - 2 below from wrapping
  // around.
  if (m < 2) {
    result.refusal = "Source wave contains less than 2 samples, resampling impossible - ignoring";
    return result;
  }
  const double d = 1 / request.sourceRate;
  // The source's duration in target sample periods: 100 samples at 1 GSa/s onto 2.4 GSa/s give 2.4
  // x 99 = 237.6, hence 238 samples.
  const double f = request.fs * static_cast<double>(m - 1) * d;
  // Not a number counts as too long: no sample count can be made of it.
  if (!(f <= static_cast<double>(kMaxWaveLength))) {
    result.refusal =
        "Resampling of the source wave to the target sample frequency will result in more than 10M samples - ignoring";
    result.clampLength = true;
    return result;
  }
  const int64_t n = static_cast<int64_t>(std::trunc(f)) + 1;
  if (n < kMinWaveLength) {
    result.refusal = "Resampling of the source wave to the target sample frequency will result in less than " +
                     std::to_string(kMinWaveLength) + " samples - ignoring";
    result.clampLength = true;
    return result;
  }
  const double h = request.delay;
  const double c = request.sourceRate;
  size_t i = 0;
  double from = h;
  double to = h + d;
  result.wave.grid.resize(static_cast<size_t>(n));
  result.wave.x.resize(static_cast<size_t>(n));
  for (size_t j = 0; j < static_cast<size_t>(n); ++j) {
    const double t = static_cast<double>(j) / request.fs + h;
    result.wave.grid[j] = t;
    // Since t only grows, the source interval only moves forward. Stopping at m - 2 keeps values[i
    // + 1] in range even if rounding puts the last t just past the end.
    while (t > to && i < m - 2) {
      ++i;
      from = to;
      // Computed from the index instead of adding d each time, so rounding errors do not pile up
      // over long waves.
      to = static_cast<double>(i + 1) / c + h;
    }
    const double u0 = request.gain * request.values[i] + request.offset;
    const double u1 = request.gain * request.values[i + 1] + request.offset;
    result.wave.x[j] = (t - from) * (u1 - u0) / d + u0;
  }
  return result;
}

DescriptorList parseDescriptorList(std::string_view text) {
  DescriptorList list;
  boost::system::error_code error;
  boost::json::parse_options options;
  options.max_depth = kMaxTextNesting;
  const boost::json::value root = boost::json::parse(text, error, boost::json::storage_ptr(), options);
  if (error) {
    list.parseError = error.message();
    return list;
  }
  const boost::json::object* object = root.if_object();
  const boost::json::value* waveforms = object != nullptr ? object->if_contains("waveforms") : nullptr;
  if (waveforms == nullptr || !waveforms->is_array()) {
    list.problem = "the descriptor list has no array \"waveforms\"";
    return list;
  }
  for (const boost::json::value& element : waveforms->get_array()) {
    RawDescriptor raw;
    // An element that is no object is still pushed, with all three texts absent, so list positions
    // match the device's array.
    if (const boost::json::object* entry = element.if_object()) {
      if (const auto* v = entry->if_contains("channels")) raw.channels = scalarText(*v);
      if (const auto* v = entry->if_contains("length")) raw.length = scalarText(*v);
      if (const auto* v = entry->if_contains("marker_bits")) raw.markerBits = scalarText(*v);
    }
    list.waveforms.push_back(std::move(raw));
  }
  return list;
}

DescriptorEntryResult readDescriptorEntry(const RawDescriptor& raw) {
  DescriptorEntryResult result;
  if (!raw.channels || !raw.length || !raw.markerBits) {
    result.problem = std::string("the entry has no \"") +
                     (!raw.channels ? "channels" : (!raw.length ? "length" : "marker_bits")) + "\"";
    return result;
  }
  const std::optional<uint32_t> channels = toUnsigned32(*raw.channels);
  const std::optional<uint32_t> length = toUnsigned32(*raw.length);
  if (!channels || !length) {
    result.problem = std::string("\"") + (!channels ? "channels" : "length") + "\" is no unsigned 32-bit number: " +
                     boundedText(!channels ? *raw.channels : *raw.length);
    return result;
  }
  result.entry = DescriptorEntry{*channels, *length, *raw.markerBits != "0;0" && *raw.markerBits != "0"};
  return result;
}

uint64_t awgWaveSampleCount(uint64_t byteCount, uint32_t channels, bool markers) {
  const uint64_t stride = uint64_t{channels} + (markers ? 1 : 0);
  // Two integer divisions drop first an odd byte, then an incomplete frame: 14 bytes with stride 3
  // are 7 words, thus 2 samples.
  return stride == 0 ? 0 : (byteCount / 2) / stride;
}

std::vector<double> decodeAwgWave(std::span<const uint8_t> bytes, uint32_t channels, bool markers, int64_t awgIndex) {
  const uint64_t count = awgWaveSampleCount(bytes.size(), channels, markers);
  const uint64_t stride = uint64_t{channels} + (markers ? 1 : 0);
  const auto odd = static_cast<uint64_t>(awgIndex % 2);
  const uint64_t channel = odd < channels ? odd : 0;
  std::vector<double> samples(count);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t at = 2 * (channel + stride * k);
    // The bytes are joined as unsigned and only then read as signed: 0x00, 0x80 gives 0x8000,
    // which is -32768.
    const auto word = static_cast<int16_t>(static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
    samples[k] = word / kWordScale;
  }
  return samples;
}

std::string boundedText(std::string_view text) {
  if (text.size() <= kMaxLoggedText) return std::string(text);
  return std::string(text.substr(0, kMaxLoggedText)) + "...";
}

}  // namespace vorlix::precomp
