// How the wavetable's work grows with the program. Each iteration measures, on
// fresh tables, the steps after evaluation (index assignment, padding, sizes and
// the allocation) for 1,600 and for 16,000 small waveforms, plainly and in FIFO
// play mode, and 1,000 and 10,000 generated registrations with their
// findGenerated lookups. The figure is the ratio of the large to the small run
// measured in the same iteration, both with cold caches: 10 means linear.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/wave_allocation.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/device_constants.h"
#include "compiler/testsupport/cold_timing.h"

namespace {

using namespace vorlix::compiler;
using testsupport::Fastest;

// A program's small waveforms: 32 to 480 samples of one or two channels; every
// tenth has an explicit index, every fiftieth must stay resident in FIFO mode.
std::vector<Wavetable::WaveformPtr> smallWaveforms(Wavetable& table, int count) {
  std::vector<Wavetable::WaveformPtr> used;
  used.reserve(count);
  for (int i = 0; i < count; ++i) {
    const uint16_t channels = i % 3 == 0 ? 2 : 1;
    const size_t length = 32 + 16 * static_cast<size_t>(i % 29);
    auto waveform = table.addGenerated(Signal(std::vector<double>(length * channels, 0.5), channels), "rect",
                                       {Value(i)});
    waveform->used = true;
    waveform->fixedAllocation = i % 50 == 0;
    if (i % 10 == 0) {
      table.assignWaveIndex(*waveform, i);
    }
    used.push_back(std::move(waveform));
  }
  return used;
}

// The steps Compiler::compile runs after scheduling.
double allocation(AwgDeviceType type, uint32_t base, bool fifo, int count) {
  const DeviceConstants constants = getDeviceConstants(type);
  Wavetable table(constants, base, 0, "");
  const std::vector<Wavetable::WaveformPtr> used = smallWaveforms(table, count);
  return testsupport::coldSeconds([&] {
    table.setUsedWaveforms(used);
    table.assignWaveIndexImplicit();
    table.alignWaveformSizes();
    if (fifo) {
      table.assignWaveformAllocationSizes();
    }
    table.allocate(fifo, constants.directWaveIndexing);
    benchmark::DoNotOptimize(table.nextAddress());
  });
}

// The FIFO placements alone, for the sizes of smallWaveforms, as the FIFO
// allocation asks for them.
double placements(int count) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::DorvanSG);
  return testsupport::coldSeconds([&] {
    FifoAllocator allocator(constants, 0);
    for (int i = 0; i < count; ++i) {
      const uint32_t channels = i % 3 == 0 ? 2 : 1;
      const uint32_t size = (64 + 32 * static_cast<uint32_t>(i % 29)) * channels;
      MemoryBlock block = allocator.placeInResidentLine(size);
      if (!block.found) {
        block = allocator.placeReservingLines(size);
      }
      benchmark::DoNotOptimize(block);
    }
  });
}

// Registrations of generated waveforms, each preceded by the lookup that a
// waveform function makes before it computes anything, then one more lookup of
// every call as a repeated call of the program would make.
double generated(int count) {
  const DeviceConstants constants = getDeviceConstants(AwgDeviceType::DorvanSG);
  Wavetable table(constants, 0, 0, "");
  const Signal signal(std::vector<double>(32, 0.5), 1);
  return testsupport::coldSeconds([&] {
    for (int i = 0; i < count; ++i) {
      const std::vector<Value> arguments{Value(64), Value(1.0), Value(i * 1e-4)};
      if (!table.findGenerated("gauss", arguments)) {
        table.addGenerated(signal, "gauss", arguments);
      }
    }
    for (int i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(table.findGenerated("gauss", {Value(64), Value(1.0), Value(i * 1e-4)}));
    }
  });
}

void BM_WavetableScaling(benchmark::State& state) {
  Fastest plainSmall, plainLarge, plainInUseSmall, plainInUseLarge, fifoSmall, fifoLarge, placementsSmall,
      placementsLarge, generatedSmall, generatedLarge;
  for (auto _ : state) {
    plainSmall.add(allocation(AwgDeviceType::VeskLI, 0xD0000000, false, 1600));
    plainLarge.add(allocation(AwgDeviceType::VeskLI, 0xD0000000, false, 16000));
    plainInUseSmall.add(allocation(AwgDeviceType::Pralo, 0x80000000, false, 1600));
    plainInUseLarge.add(allocation(AwgDeviceType::Pralo, 0x80000000, false, 16000));
    // 96 cache lines: most of the large run is placed after the cache is full.
    fifoSmall.add(allocation(AwgDeviceType::DorvanSG, 0, true, 1600));
    fifoLarge.add(allocation(AwgDeviceType::DorvanSG, 0, true, 16000));
    placementsSmall.add(placements(1600));
    placementsLarge.add(placements(16000));
    generatedSmall.add(generated(1000));
    generatedLarge.add(generated(10000));
  }
  state.counters["plain_1600_ms"] = 1e3 * plainSmall.seconds;
  state.counters["plain_16000_over_1600"] = plainLarge.seconds / plainSmall.seconds;
  state.counters["plain_in_use_1600_ms"] = 1e3 * plainInUseSmall.seconds;
  state.counters["plain_in_use_16000_over_1600"] = plainInUseLarge.seconds / plainInUseSmall.seconds;
  state.counters["fifo_1600_ms"] = 1e3 * fifoSmall.seconds;
  state.counters["fifo_16000_over_1600"] = fifoLarge.seconds / fifoSmall.seconds;
  state.counters["fifo_placements_1600_ms"] = 1e3 * placementsSmall.seconds;
  state.counters["fifo_placements_16000_over_1600"] = placementsLarge.seconds / placementsSmall.seconds;
  state.counters["generated_1000_ms"] = 1e3 * generatedSmall.seconds;
  state.counters["generated_10000_over_1000"] = generatedLarge.seconds / generatedSmall.seconds;
}

BENCHMARK(BM_WavetableScaling)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
