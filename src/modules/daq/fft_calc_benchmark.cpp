// One frame of the FFT worker: 8 demodulator nodes of 16384 columns, each with
// a windowed complex spectrum (x + iy, Hann) to compute, as a frame of 8
// "xiy.fft.abs" signals gives it. The baseline runs the same 8 complex
// transforms of 16384 points as bare FFTW executes on plans made beforehand.
// Reported: ms per frame and the ratio to the baseline (above 1: slower), warm
// (mean) and cold (the first frame, when the worker makes its plans and
// windows).
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception_carrier.h"
#include "modules/daq/fft_calc.h"
#include "modules/daq/trigger_meta_data.h"

namespace vorlix::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kPoints = 16384;
constexpr int kJobs = 8;

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<TriggerMetaData> makeFrame() {
  auto frame = std::make_shared<TriggerMetaData>(TriggerEntry{1000, 0}, 10, 0.0);
  for (int j = 0; j < kJobs; ++j) {
    const std::string path = "/dev1/demods/" + std::to_string(j) + "/sample";
    auto node = frame->nodeMetaData(path, 2, kPoints);
    for (uint64_t c = 0; c < kPoints; ++c) {
      const double phase = 0.01 * static_cast<double>(c * (j + 1));
      node->columnTimestamps[c] = 1000 + 10 * c;
      node->valueColumns[0][c] = std::cos(phase);
      node->valueColumns[1][c] = std::sin(phase);
    }
    node->addFft("xiy", 1.0 / 210e6, 10, 0, 1, kFftKindComplex, 1, 0.001, 4, 1e5);
  }
  return frame;
}

void BM_WorkerFrame(benchmark::State& state) {
  threading::ExceptionCarrier carrier(4);
  const auto worker = FFTCalc::make(carrier, std::make_shared<MetaDataQueues>());
  const auto frame = makeFrame();

  // The baseline's plans and buffers, made outside the timed part.
  std::vector<fftw_complex*> inputs, outputs;
  std::vector<fftw_plan> plans;
  for (int j = 0; j < kJobs; ++j) {
    inputs.push_back(fftw_alloc_complex(kPoints));
    outputs.push_back(fftw_alloc_complex(kPoints));
    plans.push_back(fftw_plan_dft_1d(static_cast<int>(kPoints), inputs.back(), outputs.back(), FFTW_FORWARD,
                                     FFTW_ESTIMATE));
    const auto& node = *frame->nodes().begin()->second;
    for (uint64_t c = 0; c < kPoints; ++c) {
      inputs.back()[c][0] = node.valueColumns[0][c];
      inputs.back()[c][1] = node.valueColumns[1][c];
    }
  }

  double frameSeconds = 0, bareSeconds = 0, cold = 0, coldFrame = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    const double worked = seconds([&] { worker->processFrame(*frame); });
    const double bare = seconds([&] {
      for (fftw_plan plan : plans) fftw_execute(plan);
      benchmark::DoNotOptimize(outputs.front()[1][0]);
    });
    benchmark::DoNotOptimize(frame->nodes().begin()->second->ffts.begin()->second.spectrum.data());
    if (frames == 0) {
      cold = worked / bare;
      coldFrame = worked;
    }
    frameSeconds += worked;
    bareSeconds += bare;
    ++frames;
  }
  for (int j = 0; j < kJobs; ++j) {
    fftw_destroy_plan(plans[static_cast<size_t>(j)]);
    fftw_free(inputs[static_cast<size_t>(j)]);
    fftw_free(outputs[static_cast<size_t>(j)]);
  }
  state.counters["frame_ms"] = 1e3 * frameSeconds / static_cast<double>(frames);
  state.counters["bare_fftw_ms"] = 1e3 * bareSeconds / static_cast<double>(frames);
  state.counters["frame_over_bare_fftw"] = frameSeconds / bareSeconds;
  state.counters["cold_frame_ms"] = 1e3 * coldFrame;
  state.counters["cold_frame_over_bare_fftw"] = cold;
}

BENCHMARK(BM_WorkerFrame)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace vorlix::detail
