/*
 * Turns the raw extra headers and integer payloads of vector values into header fields and scaled
 * samples. Each parser asks headerReadable for the bytes its minor version needs, then copies
 * fields from fixed offsets with load. The scope decoder takes its factor and its real or complex
 * choice from header_, so parseExtraHeader has to run before decode, or the header's defaults
 * apply. A header that is too short leaves header_ unchanged, and an unsupported major version
 * throws.
 */
#include "nodedata/dorvan_vector_data.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

template <class V>
V load(const std::vector<uint8_t>& bytes, size_t offset) noexcept {
  // Copied bytewise because an offset into the buffer need not be aligned for V. Nothing is
  // bounds-checked here: the caller must already know that offset + sizeof(V) bytes are present.
  V value;
  std::memcpy(&value, bytes.data() + offset, sizeof(V));
  return value;
}

// Refuses a major version other than 0, and tells whether the raw header holds
// the `needed` bytes that its minor version makes the parser read (logged when
// not: such a header is left unread).
bool headerReadable(const CoreVectorData& vector, uint64_t needed) {
  const SemVer& version = vector.extraHeaderVersion();
  if (version.major != 0) {
    VORLIX_THROW(QZVersionException("The extra header version sent by the device (" + version.toString() +
                                    ") is not supported. Consider to upgrade the Tellis API."));
  }
  const uint64_t have = vector.extraHeader()->size();
  if (have >= needed) return true;
  VORLIX_LOG(error) << "Vector extra header of " << have << " bytes too short for version " << version.toString()
                    << " (" << needed << " bytes needed), not parsed.";
  return false;
}

// The complex values (v[2k] × scale, v[2k+1] × scale); a trailing odd value is
// dropped.
std::vector<std::complex<double>> scaledPairs(const std::vector<int32_t>& v, double scale) {
  std::vector<std::complex<double>> values(v.size() / 2);
  for (size_t k = 0; k < values.size(); ++k) {
    values[k] = {v[2 * k] * scale, v[2 * k + 1] * scale};
  }
  return values;
}

}  // namespace

void DorvanWaveformVectorData::decode() { setComplexData(scaledPairs(toElementVector(elementType()), kScale)); }

void DorvanResultLoggerVectorData::parseExtraHeader() {
  const uint32_t minor = extraHeaderVersion().minor;
  // 32 is the end of the last field, 8 bytes at offset 24. Minor version 0 needs no bytes, so it
  // counts as parsed with the header's defaults.
  if (!headerReadable(*this, minor >= 1 ? 32 : 0)) return;
  const Bytes& raw = *extraHeader();
  if (minor >= 1) {
    header_.headerWord0 = load<uint64_t>(raw, 0);
    header_.headerWord1 = load<uint32_t>(raw, 8);
    header_.headerWord2 = load<uint32_t>(raw, 12);
    header_.scaling = load<double>(raw, 16);
    header_.centerfreq = load<double>(raw, 24);
  }
  headerParsed_ = true;
}

void DorvanScopeVectorData::parseExtraHeader() {
  const uint32_t minor = extraHeaderVersion().minor;
  // The sizes follow the last field read: 44 + 4 = 48 and 60 + 4 = 64. Minor versions above 2 are
  // read with the same 64-byte layout.
  if (!headerReadable(*this, minor >= 2 ? 64 : minor >= 1 ? 48 : 0)) return;
  const Bytes& raw = *extraHeader();
  if (minor >= 1) {
    header_.sampletimestamp = load<uint64_t>(raw, 0);
    header_.dt = load<uint32_t>(raw, 8);
    header_.formatFlags = load<uint32_t>(raw, 12);
    header_.scaling = load<double>(raw, 16);
    header_.centerfreq = load<double>(raw, 24);
    header_.triggertimestamp = load<uint64_t>(raw, 32);
    header_.inputselect = load<uint32_t>(raw, 40);
    header_.averagecount = load<uint32_t>(raw, 44);
  }
  if (minor >= 2) {
    header_.segments = load<uint32_t>(raw, 48);
    header_.totalsegments = load<uint32_t>(raw, 52);
    header_.firstsegmentindex = load<uint32_t>(raw, 56);
    header_.missedtriggers = load<uint32_t>(raw, 60);
  }
  headerParsed_ = true;
}

void DorvanScopeVectorData::decode() {
  const std::vector<int32_t> v = toElementVector(elementType());
  const double scaling = header_.scaling;
  if ((header_.formatFlags & kFormatComplex) != 0) {
    setComplexData(scaledPairs(v, scaling));
    return;
  }
  std::vector<double> values(v.size());
  for (size_t i = 0; i < v.size(); ++i) values[i] = v[i] * scaling;
  setDoubleData(std::move(values));
}

void DorvanDemodulatorVectorData::parseExtraHeader() {
  const uint32_t minor = extraHeaderVersion().minor;
  if (!headerReadable(*this, minor >= 2 ? 52 : minor >= 1 ? 48 : 0)) return;
  const Bytes& raw = *extraHeader();
  if (minor >= 1) {
    header_.timestamp = load<uint64_t>(raw, 0);
    header_.timestampdiff = load<uint32_t>(raw, 8);
    // Only bit 0 of byte 12 counts. Bytes 14 and 15 are not read; the next field starts at 16.
    header_.abortconfig = (raw[12] & 1) != 0;
    header_.triggersource = raw[13];
    header_.triggerlength = load<uint32_t>(raw, 16);
    header_.triggerindex = load<uint32_t>(raw, 20);
    header_.triggertag = load<uint32_t>(raw, 24);
    header_.awgtag = load<uint32_t>(raw, 28);
    header_.scaling = load<double>(raw, 32);
    header_.centerfreq = load<double>(raw, 40);
  }
  if (minor >= 2) {
    header_.oscillatorsource = load<uint16_t>(raw, 48);
    header_.signalsource = load<uint16_t>(raw, 50);
  }
  headerParsed_ = true;
}

void DorvanDemodulatorVectorData::applyTimeBase(double timeBase, double maxDemodRate) {
  const double ticks = 1.0 / (maxDemodRate * timeBase);
  // The negated form also refuses NaN, and a zero rate or time base gives infinity, which fails
  // too. A value of 2^64 or more must not reach the cast below, whose result would be undefined.
  if (!(ticks >= 0.0 && ticks < 18446744073709551616.0)) {
    VORLIX_THROW(QZAPIException("Cannot convert the sample spacing of a demodulator vector: time base " +
                                std::to_string(timeBase) + " s, maximum demodulator rate " +
                                std::to_string(maxDemodRate) + " Sa/s."));
  }
  // The cast drops the fraction before the product. With a rate of 2^20 Sa/s and a time base of
  // 2^-30 s, ticks is 1024 and a timestampdiff of 4 becomes 4096.
  header_.timestampdiff *= static_cast<uint64_t>(ticks);
  timeBaseApplied_ = true;
}

}  // namespace vorlix
