// The plain sample records held by node data. Their field names are the names
// under which callers see the fields (dictionary keys, file columns, signals).
//
// Where an event element has the same byte layout as the record (checked below),
// appending copies whole blocks of elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace vorlix {

namespace detail {
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

struct CoreDouble {
  uint64_t timestamp = 0;
  double value = detail::kNaN;
};

struct CoreInteger {
  uint64_t timestamp = 0;
  int64_t value = 0;
};

struct CoreComplex {
  uint64_t timestamp = 0;
  double real = detail::kNaN;
  double imag = 0.0;
};

struct CoreDemodSample {
  uint64_t timestamp = 0;
  double x = detail::kNaN;
  double y = detail::kNaN;
  double frequency = detail::kNaN;
  double phase = detail::kNaN;
  uint32_t dio = 0;
  uint32_t trigger = 0;
  double auxin0 = detail::kNaN;
  double auxin1 = detail::kNaN;
};

struct CoreAuxInSample {
  uint64_t timestamp = 0;
  double auxin0 = detail::kNaN;
  double auxin1 = detail::kNaN;
};

struct CoreDioSample {
  uint64_t timestamp = 0;
  uint32_t dio = 0;
};

struct CoreCounterSample {
  uint64_t timestamp = 0;
  int32_t counter = 0;
  int32_t trigger = 0;
};

struct CoreTriggerSample {
  uint64_t timestamp = 0;
  uint64_t sampletick = 0;
  uint32_t trigger = 0;
  uint32_t missedtriggers = 0;
  uint32_t awgtrigger = 0;
  uint32_t dio = 0;
  uint32_t sequenceindex = 0;
};

struct CoreImpedanceSample {
  uint64_t timestamp = 0;
  double realz = detail::kNaN;
  double imagz = detail::kNaN;
  double frequency = detail::kNaN;
  double phase = detail::kNaN;
  uint32_t flags = 0;
  uint32_t trigger = 0;
  double param0 = detail::kNaN;
  double param1 = detail::kNaN;
  double drive = detail::kNaN;
  double bias = detail::kNaN;

  // Magnitude sqrt(realz² + imagz²) and angle atan2(imagz, realz) of the impedance.
  double absZ() const noexcept;
  double phaseZ() const noexcept;
};

struct CoreAsyncReply {
  uint64_t timestamp = 0;
  uint64_t sampletimestamp = 0;
  uint16_t command = 0;
  int32_t resultcode = 0;
  uint32_t tag = 0;
};

struct CoreTreeChange {
  uint64_t timestamp = 0;
  uint32_t action = 0;
  std::string name;
};

// Byte array with timestamp (from API level 6).
struct CoreString {
  uint64_t timestamp = 0;
  std::string value;
};

// Layouts shared with the elements of received events.
static_assert(sizeof(CoreDouble) == 16 && offsetof(CoreDouble, value) == 8);
static_assert(sizeof(CoreInteger) == 16 && offsetof(CoreInteger, value) == 8);
static_assert(sizeof(CoreComplex) == 24 && offsetof(CoreComplex, imag) == 16);
static_assert(sizeof(CoreDemodSample) == 64);
static_assert(offsetof(CoreDemodSample, dio) == 40 && offsetof(CoreDemodSample, trigger) == 44);
static_assert(offsetof(CoreDemodSample, auxin0) == 48 && offsetof(CoreDemodSample, auxin1) == 56);
static_assert(sizeof(CoreAuxInSample) == 24);
static_assert(sizeof(CoreCounterSample) == 16 && offsetof(CoreCounterSample, trigger) == 12);
static_assert(sizeof(CoreImpedanceSample) == 80);
static_assert(offsetof(CoreImpedanceSample, flags) == 40 && offsetof(CoreImpedanceSample, bias) == 72);
static_assert(offsetof(CoreTriggerSample, sequenceindex) == 32);

}  // namespace vorlix
