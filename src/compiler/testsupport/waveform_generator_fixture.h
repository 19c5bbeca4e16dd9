// A waveform generator over a fresh wavetable for the tests of the waveform
// functions: the warnings it issues are recorded, the thread's random engine is
// seeded as a new compilation seeds it, and helpers add input waveforms and read
// what a call made or why it failed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/waveform.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler::testsupport {

class WaveformGeneratorFixture : public ::testing::Test {
 protected:
  using Arguments = WaveformGenerator::Arguments;

  WaveformGeneratorFixture() { compilerThreadState().random.seed(5489); }

  std::shared_ptr<Waveform> call(const std::string& name, const Arguments& arguments) {
    return generator.callByName(name, arguments);
  }

  // A data waveform of the table with the samples of `channels` interleaved
  // channels and the given markers (0 when none are given); returns its name.
  std::string data(const std::string& name, std::vector<double> samples, uint16_t channels = 1,
                   std::vector<uint8_t> markers = {}) {
    std::vector<uint8_t> bits(channels, 0);
    markers.resize(samples.size(), 0);
    for (size_t i = 0; i < markers.size(); ++i) {
      bits[i % channels] |= markers[i];
    }
    table->addWaveformData(name, Signal(std::move(samples), std::move(markers), std::move(bits)), name + ".bin", 1);
    return name;
  }

  // A placeholder of the table; returns its name.
  std::string placeholder(const std::string& name, uint64_t length, std::vector<uint8_t> bits = {0}) {
    table->addWaveformData(name, Signal::placeholder(length, std::move(bits)), name + ".bin", 1);
    return name;
  }

  // What the call threw: its text, and for a value exception " @" and the
  // position of the argument at fault; "<no exception>" when it returned.
  std::string failure(const std::string& name, const Arguments& arguments) {
    try {
      call(name, arguments);
    } catch (const WaveformGeneratorValueException& e) {
      return std::string(e.what()) + " @" + std::to_string(e.value());
    } catch (const WaveformGeneratorException& e) {
      return e.what();
    }
    return "<no exception>";
  }

  DeviceConstants constants = getDeviceConstants(AwgDeviceType::DorvanSG);
  std::shared_ptr<Wavetable> table = std::make_shared<Wavetable>(constants, 0, 0, "");
  std::vector<std::string> warnings;
  WaveformGenerator generator{table, [this](const std::string& text) { warnings.push_back(text); }};
};

// Expects the samples to match, each within the tolerance.
inline void expectSamples(const std::vector<double>& actual, const std::vector<double>& expected,
                          double tolerance = 1e-12) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
  }
}

}  // namespace vorlix::compiler::testsupport
