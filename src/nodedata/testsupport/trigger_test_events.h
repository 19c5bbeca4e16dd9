// Events of trigger sources for trigger tests: demodulator, counter, DIO and
// trigger stream samples, with one field varied per sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodedata/core_samples.h"
#include "nodedata/qz_event.h"
#include "nodedata/testsupport/test_event.h"

namespace vorlix::testing {

// Demodulator samples at `times` with x from `xs` (y 0), dio and trigger from
// the optional lists.
inline TestEvent demodSamples(const std::vector<uint64_t>& times, const std::vector<double>& xs,
                              const std::vector<uint32_t>& dio = {}, const std::vector<uint32_t>& trigger = {},
                              const std::string& path = "/dev1/demods/0/sample") {
  TestEvent event(QZ_VALUE_TYPE_DEMOD_SAMPLE, path);
  for (size_t i = 0; i < times.size(); ++i) {
    CoreDemodSample s;
    s.timestamp = times[i];
    s.x = i < xs.size() ? xs[i] : 0.0;
    s.y = 0.0;
    s.frequency = 0.0;
    s.phase = 0.0;
    s.auxin0 = 0.0;
    s.auxin1 = 0.0;
    s.dio = i < dio.size() ? dio[i] : 0;
    s.trigger = i < trigger.size() ? trigger[i] : 0;
    event.add(s);
  }
  return event;
}

inline TestEvent counterSamples(const std::vector<uint64_t>& times, const std::vector<int32_t>& counters,
                                const std::vector<int32_t>& trigger = {}) {
  TestEvent event(QZ_VALUE_TYPE_CNT_SAMPLE, "/dev1/cnts/0/sample");
  for (size_t i = 0; i < times.size(); ++i) {
    event.add(CoreCounterSample{times[i], i < counters.size() ? counters[i] : 0, i < trigger.size() ? trigger[i] : 0});
  }
  return event;
}

// Numbers without timestamp (value type 1 for doubles, 2 for integers).
inline TestEvent plainIntegers(const std::vector<int64_t>& values) {
  TestEvent event(QZ_VALUE_TYPE_INTEGER_DATA, "/dev1/value");
  for (int64_t v : values) event.add(v);
  return event;
}

}  // namespace vorlix::testing
