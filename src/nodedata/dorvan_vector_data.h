// Vector values of the Dorvan instrument family, which carry a device-specific
// extra header in front of their payload. The header's major version must be 0;
// its minor version says which parts of the header are present.
#pragma once

#include <cstdint>
#include <string>

#include "nodedata/core_vector_data.h"

namespace vorlix {

// Waveforms (value type 69): int32 pairs scaled to complex samples.
class DorvanWaveformVectorData : public CoreVectorData {
 public:
  // Scale of the waveform's integer samples: 1 / (2^17 - 1).
  static constexpr double kScale = 1.0 / 131071.0;

  // Converts the integer payload into complex samples (pairs scaled by kScale)
  // in a new buffer; a trailing odd value is dropped.
  void decode();
};

struct DorvanResultLoggerHeader {
  uint64_t headerWord0 = 0;
  uint32_t headerWord1 = 0;
  uint32_t headerWord2 = 0;
  double scaling = 1.0;
  double centerfreq = 0.0;
};

// Result logger records (value type 70).
class DorvanResultLoggerVectorData : public CoreVectorData {
 public:
  void parseExtraHeader() override;

  const DorvanResultLoggerHeader& parsedHeader() const noexcept { return header_; }
  DorvanResultLoggerHeader& parsedHeader() noexcept { return header_; }
  bool headerParsed() const noexcept { return headerParsed_; }

 private:
  DorvanResultLoggerHeader header_;
  bool headerParsed_ = false;
};

struct DorvanScopeHeader {
  uint64_t sampletimestamp = 0;
  uint32_t dt = 0;
  // Bit 16: the payload holds (real, imaginary) pairs.
  uint32_t formatFlags = 0;
  double scaling = 1.0;
  double centerfreq = 0.0;
  uint64_t triggertimestamp = 0;
  uint32_t inputselect = 0;
  uint32_t averagecount = 0;
  // Header version 0.2 and later.
  uint32_t segments = 1;
  uint32_t totalsegments = 1;
  uint32_t firstsegmentindex = 0;
  uint32_t missedtriggers = 0;
};

// Scope records (value type 71).
class DorvanScopeVectorData : public CoreVectorData {
 public:
  static constexpr uint32_t kFormatComplex = 0x10000;

  void parseExtraHeader() override;
  // Converts the integer payload into samples scaled by `scaling` in a new
  // buffer: complex pairs when the header says so (a trailing odd value is
  // dropped), doubles otherwise.
  void decode();

  const DorvanScopeHeader& parsedHeader() const noexcept { return header_; }
  DorvanScopeHeader& parsedHeader() noexcept { return header_; }
  bool headerParsed() const noexcept { return headerParsed_; }

 private:
  DorvanScopeHeader header_;
  bool headerParsed_ = false;
};

struct DorvanDemodulatorHeader {
  // Timestamp of the first sample and the step between samples.
  uint64_t timestamp = 0;
  uint64_t timestampdiff = 0;
  bool abortconfig = false;
  uint8_t triggersource = 0;
  uint32_t triggerlength = 0;
  uint32_t triggerindex = 0;
  uint32_t triggertag = 0;
  uint32_t awgtag = 0;
  // Factor of the complex samples.
  double scaling = 0.0;
  double centerfreq = 0.0;
  // Header version 0.2 and later.
  uint16_t oscillatorsource = 0;
  uint16_t signalsource = 0;
};

// Streamed demodulator samples (value type 72): complex samples read with
// asComplexSpan and multiplied by `scaling`.
class DorvanDemodulatorVectorData : public CoreVectorData {
 public:
  void parseExtraHeader() override;

  // Turns timestampdiff, counted in demodulator samples at the highest rate,
  // into timestamp ticks: timestampdiff × ⌊1 / (maxDemodRate × timeBase)⌋.
  // Applying it twice multiplies twice.
  void applyTimeBase(double timeBase, double maxDemodRate);
  // The same with the time base and rate of the device of `path`, read through
  // the session (getTimeBase, getMaxDemodRate).
  template <class Session>
  void applyTimeBase(const std::string& path, Session& session) {
    applyTimeBase(session.getTimeBase(path), session.getMaxDemodRate(path));
  }

  const DorvanDemodulatorHeader& parsedHeader() const noexcept { return header_; }
  DorvanDemodulatorHeader& parsedHeader() noexcept { return header_; }
  bool headerParsed() const noexcept { return headerParsed_; }
  bool timeBaseApplied() const noexcept { return timeBaseApplied_; }

 private:
  DorvanDemodulatorHeader header_;
  bool headerParsed_ = false;
  bool timeBaseApplied_ = false;
};

}  // namespace vorlix
