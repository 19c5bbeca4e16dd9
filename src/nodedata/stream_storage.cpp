#include "nodedata/stream_storage.h"

#include <algorithm>
#include <memory>
#include <new>

#include "nodedata/large_storage.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

// Room reserved ahead of a stream's samples is bounded, whatever rate its
// timestamps claim.
constexpr uint64_t kMaxReservedBytes = uint64_t{4} << 30;

// Calls `action` with the node as the qzData of its streamed sample type; false
// when it is of none of them.
template <class Node, class Action, class T, class... More>
bool asStreamed(Node& node, Action&& action) {
  using Typed = std::conditional_t<std::is_const_v<Node>, const qzData<T>, qzData<T>>;
  if (auto* typed = dynamic_cast<Typed*>(&node)) {
    action(*typed);
    return true;
  }
  if constexpr (sizeof...(More) == 0) {
    return false;
  } else {
    return asStreamed<Node, Action, More...>(node, std::forward<Action>(action));
  }
}

template <class Node, class Action>
bool withStreamedSamples(Node& node, Action&& action) {
  return asStreamed<Node, Action, CoreDemodSample, CoreDouble, CoreImpedanceSample, CoreAuxInSample, CoreDioSample,
                    CoreCounterSample, CoreTriggerSample, CoreInteger, CoreComplex>(node,
                                                                                    std::forward<Action>(action));
}

}  // namespace

uint64_t streamedSampleBytes(const QzNode& node) {
  uint64_t bytes = 0;
  withStreamedSamples(node, [&bytes](const auto& typed) {
    bytes = sizeof(typename std::remove_reference_t<decltype(typed)>::value_type);
  });
  return bytes;
}

uint64_t streamedSampleCount(const QzNode& node) {
  uint64_t count = 0;
  withStreamedSamples(node, [&count](const auto& typed) {
    for (const auto& chunk : typed.chunks()) count += chunk->samples.size();
  });
  return count;
}

double streamedSampleRate(const QzNode& node) {
  double rate = 0;
  withStreamedSamples(node, [&rate](const auto& typed) {
    if (typed.chunks().empty()) return;
    const auto& samples = typed.chunks().back()->samples;
    if (samples.size() < 2) return;
    const int64_t ticks = static_cast<int64_t>(samples.back().timestamp - samples.front().timestamp);
    const double seconds = static_cast<double>(ticks) * typed.timeBase();
    if (ticks > 0 && seconds > 0) rate = static_cast<double>(samples.size() - 1) / seconds;
  });
  return rate;
}

uint64_t streamedRoom(const QzNode& node) {
  uint64_t room = 0;
  withStreamedSamples(node, [&room](const auto& typed) {
    if (typed.chunks().empty()) return;
    const auto& samples = typed.chunks().back()->samples;
    room = samples.capacity() - samples.size();
  });
  return room;
}

StreamedStorage streamedStorage(QzNode& node) {
  StreamedStorage storage;
  withStreamedSamples(node, [&storage](auto& typed) {
    if (typed.chunks().empty()) return;
    auto& samples = typed.chunks().back()->samples;
    using Sample = typename std::remove_reference_t<decltype(samples)>::value_type;
    storage = {samples.data(), samples.size() * sizeof(Sample), samples.capacity() * sizeof(Sample)};
  });
  return storage;
}

void reserveStreamedSamples(QzNode& node, uint64_t samples) {
  withStreamedSamples(node, [samples](auto& typed) {
    if (typed.chunks().empty()) return;
    auto& storage = typed.chunks().back()->samples;
    using Sample = typename std::remove_reference_t<decltype(storage)>::value_type;
    uint64_t wanted = std::min(samples, kMaxReservedBytes / sizeof(Sample));
    // Room reserved ahead is an optimisation: when the memory for all of it cannot
    // be had, less will do, and the samples still grow as they come.
    while (wanted > storage.capacity()) {
      try {
        reserveSamples(storage, static_cast<size_t>(wanted));
        return;
      } catch (const std::bad_alloc&) {
        wanted = storage.capacity() + (wanted - storage.capacity()) / 2;
      }
    }
  });
}

bool adoptStreamedStorage(QzNode& node, QzNode& spare) {
  bool adopted = false;
  withStreamedSamples(node, [&](auto& typed) {
    auto* from = dynamic_cast<std::remove_reference_t<decltype(typed)>*>(&spare);
    if (from == nullptr || from->chunks().empty() || typed.chunks().empty()) return;
    const auto& chunk = from->chunks().back();
    if (chunk.use_count() != 1) return;
    // The last other owner may have let go on another thread. Taking and dropping
    // a reference is an acquiring update of the count, after which everything it
    // did with the samples is visible here (a plain fence would do the same, but
    // ThreadSanitizer does not follow fences).
    std::shared_ptr<const void>(chunk).reset();
    auto& storage = chunk->samples;
    auto& into = typed.chunks().back()->samples;
    if (storage.capacity() <= into.capacity()) return;
    storage.clear();
    storage.insert(storage.end(), into.begin(), into.end());
    into.swap(storage);
    storage.clear();
    adopted = true;
  });
  return adopted;
}

}  // namespace vorlix
