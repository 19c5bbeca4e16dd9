// Fuzzes the whole compilation of arbitrary source text, from the scanner through
// evaluation, scheduling, the wavetable and the optimiser: every problem of a
// program must end as messages and a CompilerException, never as a crash.
// Unrolling is kept short so that nested loops stay quick.
//
// Waves are bounded as the compile entry bounds them, by the largest image of
// the instrument, here 4 MiB (two million samples), so a short program asking
// for more ("zeros(1e9)") is refused before its samples are made. Other requests
// may still need much memory (long unrolled loops, many waves). So that such
// inputs end as a failed compilation rather than as an out-of-memory or
// time-out finding, this program's scalar operator new refuses (with
// std::bad_alloc, which the compiler reports as a compile error) a single block
// above kLargestBlock, room for two million samples, and any block that would
// take the live total above kHeapBudget. Both lie well below the fuzzer's memory
// limit, and filling kHeapBudget with samples takes well below its time limit.
//
// Input: one byte choosing the device type (each has its own constants and
// predefined names), then the source text.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"

namespace {

constexpr size_t kLargestBlock = size_t{16} << 20;
constexpr size_t kHeapBudget = size_t{512} << 20;
std::atomic<size_t> liveBytes{0};
// While a compilation runs: the live total when it started. The fuzzer's own
// blocks before and after are not limited.
std::atomic<bool> limiting{false};
size_t liveAtStart = 0;

bool refused(size_t size) noexcept {
  if (!limiting.load(std::memory_order_relaxed)) return false;
  const size_t live = liveBytes.load(std::memory_order_relaxed);
  return size > kLargestBlock || (live > liveAtStart ? live - liveAtStart : 0) + size > kHeapBudget;
}

void* allocate(size_t size) noexcept {
  if (refused(size)) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) liveBytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed);
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  liveBytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

// The array and aligned forms keep the sanitizer's own, which pair with their
// own deletes; the nothrow form is replaced as well because it pairs with the
// plain delete.
void* operator new(size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete(void* block, size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }

namespace {

using namespace vorlix::compiler;

constexpr AwgDeviceType kDeviceTypes[] = {AwgDeviceType::VeskLI,   AwgDeviceType::Pralo,    AwgDeviceType::VeskQA,
                                          AwgDeviceType::DorvanQA, AwgDeviceType::DorvanSG, AwgDeviceType::DorvanQC};

struct Device {
  AWGCompilerConfig config;
  DeviceConstants constants;
};

const Device& device(uint8_t choice) {
  static const std::vector<Device> devices = [] {
    std::vector<Device> made;
    for (const AwgDeviceType type : kDeviceTypes) {
      AWGCompilerConfig config;
      config.deviceType = type;
      config.sampleFormat = type == AwgDeviceType::VeskLI || type == AwgDeviceType::VeskQA ? SampleFormat::fiorel
                            : type == AwgDeviceType::DorvanQA                                ? SampleFormat::ondrel
                                                                                             : SampleFormat::brastow16;
      config.maxUnrollIterations = 8;
      config.maxElfSize = uint32_t{4} << 20;
      made.push_back({config, getDeviceConstants(type)});
    }
    return made;
  }();
  return devices[choice % devices.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Device& chosen = device(data[0]);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto wavetable = std::make_shared<Wavetable>(chosen.constants, 0, 0, "");
  wavetable->addWaveformData("w4", Signal({0.1, 0.2, 0.3, 0.4}, 1), "w4.bin", 1);
  wavetable->addWaveformData("w2", Signal({1.0, -1.0}, 1), "w2.bin", 1);
  Compiler compiler(chosen.config, chosen.constants, wavetable);
  liveAtStart = liveBytes.load(std::memory_order_relaxed);
  limiting = true;
  try {
    compiler.compile(text);
  } catch (const CompilerException&) {
    limiting = false;
    if (compiler.getMessages().empty()) __builtin_trap();  // a failed compilation always says why
  }
  limiting = false;
  return 0;
}
