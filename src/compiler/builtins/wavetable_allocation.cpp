// The Wavetable's steps after index assignment: padding the used waveforms,
// their allocation sizes, and their placement in wave memory.
#include <algorithm>

#include "compiler/builtins/wave_allocation.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

// x rounded up to a multiple of the power of two m, wrapping as the device's
// 32-bit address arithmetic does.
uint32_t roundUp32(uint32_t x, uint32_t m) { return (x + m - 1) & ~(m - 1); }

uint32_t allocationSize(const Waveform& waveform) { return roundUp32(waveform.getSizeBytes(), 64); }

void refuseUnmarked(const Waveform& waveform) {
  if (!waveform.used) {
    throw WavetableException(ErrorMessages::format(240, waveform.name));
  }
}

bool cancelled(const std::shared_ptr<CancelCallback>& callback) { return callback && callback->cancel(); }

}  // namespace

void Wavetable::alignWaveformSizes() {
  const uint64_t granularity = deviceConstants_.waveformGranularity;
  for (const WaveformPtr& waveform : usedWaveforms_) {
    const uint64_t length = static_cast<uint32_t>(waveform->length);
    if (length == 0) {
      continue;
    }
    const uint64_t rounded = (length + granularity - 1) / granularity * granularity;
    const uint64_t padded = std::max<uint64_t>(waveform->minLength, rounded);
    if (padded == length) {
      continue;
    }
    if (!waveform->isPlaceholder) {
      const uint64_t count = waveform->channels * padded;
      waveform->samples.resize(count, 0.0);
      waveform->markers.resize(count, 0);
    }
    waveform->length = padded;
  }
}

void Wavetable::assignWaveformAllocationSizes() {
  const std::shared_ptr<CancelCallback> cancel = cancelCallback.lock();
  for (const WaveformPtr& waveform : usedWaveforms_) {
    if (cancelled(cancel)) {
      continue;
    }
    refuseUnmarked(*waveform);
    loadWaveform(*waveform);
    waveform->allocationSize = allocationSize(*waveform);
  }
}

void Wavetable::allocate(bool fifo, bool inUseOrder) {
  if (fifo) {
    allocateWaveformsForFifo();
  } else {
    allocateWaveforms(inUseOrder);
  }
}

// One behind the other from the base address, in use order or in index order.
// A waveform starts a new cache line unless it fits into the rest of the line the
// one before it started, and that one was no larger than a line. In index order a
// reserved area of 32 bytes per waveform and 84 bytes, in whole lines, comes
// first. The cache model then marks the waveforms whose first lines were free.
void Wavetable::allocateWaveforms(bool inUseOrder) {
  const uint32_t line = deviceConstants_.wavePageSize;
  const uint32_t base = nextAddress_;
  uint32_t offset = 0;
  uint32_t count = 0;
  uint32_t lastSize = 0;
  const std::shared_ptr<CancelCallback> cancel = cancelCallback.lock();
  forEachWaveform(
      [&](const WaveformPtr& waveform) {
        if (cancelled(cancel)) {
          return;
        }
        refuseUnmarked(*waveform);
        const uint32_t lineEnd = roundUp32(offset, line);
        loadWaveform(*waveform);
        const uint32_t size = allocationSize(*waveform);
        if (count == 0 || lastSize > line || offset + size > lineEnd) {
          offset = roundUp32(offset, line);
          waveform->alignment = line;
        }
        waveform->address = base + offset;
        offset += size;
        ++count;
        lastSize = size;
      },
      inUseOrder ? WaveformOrder::list : WaveformOrder::index);

  const uint32_t reserved = inUseOrder ? 0 : roundUp32(32 * count + 84, line);
  CacheLineTable cache(deviceConstants_.waveMemorySize, line, deviceConstants_.pagesPerWaveform);
  for (const WaveformPtr& waveform : usedWaveforms_) {
    waveform->address += reserved;
    if (cache.reserve(waveform->address, waveform->getSizeBytes()) != 0) {
      waveform->cached = true;
    }
  }
  waveformStart_ += reserved;
  nextAddress_ += reserved + offset;
}

// First fit behind nextAddress: the waveforms the scheduler fixed first, each
// locking its first cache lines, then the others, which fall back to memory
// whose cache lines no fixed waveform locked.
void Wavetable::allocateWaveformsForFifo() {
  try {
    FifoAllocator allocator(deviceConstants_, nextAddress_);
    const uint32_t line = deviceConstants_.wavePageSize;
    const auto place = [&allocator, line](uint32_t size) {
      MemoryBlock block;
      if (size < line) {
        block = allocator.placeInResidentLine(size);
      }
      if (!block.found) {
        block = allocator.placeReservingLines(size);
      }
      return block;
    };
    for (const WaveformPtr& waveform : usedWaveforms_) {
      if (waveform->allocationSize == 0 || !waveform->fixedAllocation) {
        continue;
      }
      const MemoryBlock block = place(waveform->allocationSize);
      if (!block.found) {
        throw WavetableException(
            "Waveform allocation error: Waveforms requiring fixed allocation exceed cache memory size");
      }
      allocator.lockLines(block);
      waveform->address = block.start;
      waveform->cached = block.cached;
    }
    for (const WaveformPtr& waveform : usedWaveforms_) {
      if (waveform->allocationSize == 0 || waveform->fixedAllocation) {
        continue;
      }
      MemoryBlock block = place(waveform->allocationSize);
      if (!block.found) {
        block = allocator.placeAvoidingLockedLines(waveform->allocationSize);
      }
      if (!block.found) {
        throw WavetableException("Waveform allocation error: Out of memory");
      }
      waveform->address = block.start;
      waveform->cached = block.cached;
    }
    nextAddress_ = allocator.nextAddress();
  } catch (const AllocatorException& e) {
    throw WavetableException(std::string("Waveform allocation error: ") + e.what());
  }
}

}  // namespace vorlix::compiler
