// Helpers shared by the node data tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "foundation/testsupport/expect_throw.h"
#include "nodedata/qz_data.h"
#include "nodedata/sample_traits.h"

namespace vorlix::testing {

// The 23 node data sample types.
using AllSampleTypes =
    ::testing::Types<CoreAdvisorWave, CoreAuxInSample, std::string, CoreInteger, CoreDouble, CoreComplex, CoreString,
                     CoreCounterSample, CoreDemodSample, CoreTreeChange, CoreAsyncReply, CoreDioSample,
                     CoreImpedanceSample, CorePwaWave, CoreScopeWave, CoreVectorData, DorvanWaveformVectorData,
                     DorvanResultLoggerVectorData, DorvanScopeVectorData, DorvanDemodulatorVectorData,
                     CoreSpectrumWave, CoreSweeperWave, CoreTriggerSample>;

// The 22 sample types that carry a timestamp.
using TimestampedSampleTypes =
    ::testing::Types<CoreAdvisorWave, CoreAuxInSample, CoreInteger, CoreDouble, CoreComplex, CoreString,
                     CoreCounterSample, CoreDemodSample, CoreTreeChange, CoreAsyncReply, CoreDioSample,
                     CoreImpedanceSample, CorePwaWave, CoreScopeWave, CoreVectorData, DorvanWaveformVectorData,
                     DorvanResultLoggerVectorData, DorvanScopeVectorData, DorvanDemodulatorVectorData,
                     CoreSpectrumWave, CoreSweeperWave, CoreTriggerSample>;

// A sample of T at timestamp `ts` (for text samples a text naming it).
template <class T>
T sampleAt(uint64_t ts) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "s" + std::to_string(ts);
  } else {
    T sample{};
    detail::setSampleTimestamp(sample, ts);
    return sample;
  }
}

template <class T>
uint64_t timestampOf(const T& sample) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::stoull(sample.substr(1));
  } else {
    return detail::sampleTimestamp(sample);
  }
}

// Timestamps of the samples of one chunk.
template <class T>
std::vector<uint64_t> timestampsOf(const qzDataChunk<T>& chunk) {
  std::vector<uint64_t> result;
  for (const T& sample : chunk.samples) result.push_back(timestampOf(sample));
  return result;
}

// A node of T with one chunk per list entry, holding samples at those timestamps.
template <class T>
std::shared_ptr<qzData<T>> nodeWithChunks(const std::vector<std::vector<uint64_t>>& chunks,
                                          bool timestamped = true) {
  auto node = std::make_shared<qzData<T>>(timestamped);
  for (const auto& timestamps : chunks) {
    node->growBy(1);
    for (uint64_t ts : timestamps) node->lastDataChunk().samples.push_back(sampleAt<T>(ts));
  }
  return node;
}

}  // namespace vorlix::testing
