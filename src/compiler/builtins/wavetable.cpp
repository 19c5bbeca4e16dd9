/*
 * Keeps the waveforms of a program, finds them again by name or by the call that generated them,
 * and gives the used ones their indices. The add methods and newWaveform end in registerWaveform,
 * which appends to one list; the name index and the hash index hold positions in it, so entries
 * must not move. A generated waveform is looked up by hash first and then by full comparison.
 * Index assignment and forEachWaveform work on the separate list from setUsedWaveforms, which must
 * be set first. Explicit indices have to be assigned before the implicit ones fill the gaps.
 */
#include "compiler/builtins/wavetable.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "compiler/builtins/cached_parser.h"
#include "compiler/builtins/signal.h"
#include "compiler/builtins/wave_file_loading.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "foundation/logger.h"

namespace vorlix::compiler {
namespace {

// The length is taken over and not computed from the samples, since a placeholder has a length
// without needing samples.
void copySignal(Waveform& waveform, const Signal& signal) {
  waveform.samples = signal.samples;
  waveform.markers = signal.markers;
  waveform.marker_bits = signal.channelMarkerBits;
  waveform.channels = signal.channels;
  waveform.isPlaceholder = signal.isPlaceholder;
  waveform.length = signal.length;
}

// The result depends on the order of the calls, so swapped arguments normally give different keys.
// The unsigned arithmetic may wrap.
uint64_t combine(uint64_t seed, uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The hash keys of generated waveforms. Value equality takes two doubles as equal
// when they differ by less than the double epsilon, which no exact hash follows.
// Doubles of magnitude 2 and above are equal only to themselves (their spacing is
// at least the epsilon there) and hash by their bits. Smaller ones hash by their
// nearest point on a grid of 2^-40; a value within the tolerance of the middle
// between two points may equal values of the other point, so a lookup probes that
// point as well.
struct ArgumentHash {
  uint64_t primary;
  uint64_t alternate;
  // Needed because 0 is also a possible hash and cannot mark a missing alternate.
  bool hasAlternate;
};

constexpr double kGrid = 1099511627776.0;  // 2^40

// The type is mixed into the hash, so integer 1, boolean true and floating 1.0 get keys of their
// own.
ArgumentHash hashArgument(const Value& value) {
  const auto tag = static_cast<uint64_t>(value.type());
  const auto tagged = [tag](uint64_t hash) { return combine(tag, hash); };
  switch (value.type()) {
    case ValueType::integer:
      return {tagged(static_cast<uint32_t>(std::get<int32_t>(value.content()))), 0, false};
    case ValueType::unsignedInteger:
      return {tagged(std::get<uint32_t>(value.content())), 0, false};
    case ValueType::boolean:
      return {tagged(std::get<bool>(value.content()) ? 1 : 0), 0, false};
    case ValueType::string:
      return {tagged(std::hash<std::string>{}(std::get<std::string>(value.content()))), 0, false};
    case ValueType::floating: {
      const double x = std::get<double>(value.content());
      // Written as a negation so that NaN, which fails every comparison, also goes by its bits.
      // Neither NaN nor an infinity may reach the integer conversion below, where it would be
      // undefined.
      if (!(std::fabs(x) < 2.0)) {
        uint64_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        return {tagged(bits), 0, false};
      }
      const double scaled = x * kGrid;  // exact: a power of two
      const double point = std::round(scaled);
      const double offset = scaled - point;
      // The epsilon is 2^-12 of a grid step, and the margin begins twice that far from the middle,
      // at about 0.49951. A value at 0.4999 steps has point 0 and alternate 1, so it also finds an
      // equal value at 0.5001 steps, which is registered under point 1.
      const double margin = 0.5 - 2 * DBL_EPSILON * kGrid;
      // Points stay within 2^41, so they fit. The way through the signed type is needed because
      // converting a negative double straight to unsigned is undefined.
      const auto hashOf = [&](double p) { return tagged(static_cast<uint64_t>(static_cast<int64_t>(p))); };
      if (offset > margin) {
        return {hashOf(point), hashOf(point + 1), true};
      }
      if (offset < -margin) {
        return {hashOf(point), hashOf(point - 1), true};
      }
      return {hashOf(point), 0, false};
    }
    default:
      // Values of other types share one hash here; the full comparison in findGenerated tells them
      // apart.
      return {tagged(0), 0, false};
  }
}

uint64_t functionSeed(const std::string& functionName, size_t count) {
  return combine(std::hash<std::string>{}(functionName), count);
}

// The hash under which a generated waveform is registered.
uint64_t generatedKey(const std::string& functionName, const std::vector<Value>& arguments) {
  uint64_t seed = functionSeed(functionName, arguments.size());
  for (const Value& argument : arguments) {
    // Registration uses only the primary hash, so a waveform is in one bucket. The alternates are
    // left to the lookup.
    seed = combine(seed, hashArgument(argument).primary);
  }
  return seed;
}

// Every hash a waveform equal to these arguments may be registered under.
std::vector<uint64_t> lookupKeys(const std::string& functionName, const std::vector<Value>& arguments) {
  std::vector<uint64_t> keys{functionSeed(functionName, arguments.size())};
  for (const Value& argument : arguments) {
    const ArgumentHash hash = hashArgument(argument);
    // Fixed before the loop, so that keys appended for this argument are not extended by it a
    // second time.
    const size_t count = keys.size();
    for (size_t i = 0; i < count; ++i) {
      // The alternate key must be built before keys[i] is overwritten, as both extend the same
      // prefix. Each argument near a middle doubles the keys: two of them give four.
      if (hash.hasAlternate) {
        keys.push_back(combine(keys[i], hash.alternate));
      }
      keys[i] = combine(keys[i], hash.primary);
    }
  }
  return keys;
}

// The sizes are compared first because std::equal reads as many values from b as a has.
bool sameArguments(const std::vector<Value>& a, const std::vector<Value>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// A negative size gives an empty registry, in which any index from 0 up is refused.
WaveIndexRegistry::WaveIndexRegistry(int32_t size) : size_(size), used_(static_cast<size_t>(std::max(size, 0))) {}

// An index at or above the size counts as not in use. That ends the search in nextFreeIndex, and
// reserve then refuses the index.
bool WaveIndexRegistry::inUse(int32_t index) const {
  if (index < 0) {
    return negative_.count(index) != 0;
  }
  return index < size_ && used_[static_cast<size_t>(index)];
}

// Both checks come before any change, so a refused index leaves the registry as it was. Negative
// indices are accepted and kept in a set of their own.
int32_t WaveIndexRegistry::reserve(int32_t index) {
  if (inUse(index)) {
    throw WavetableException(ErrorMessages::format(243));
  }
  if (index >= size_) {
    throw WavetableException(ErrorMessages::format(244));
  }
  if (index < 0) {
    negative_.insert(index);
  } else {
    used_[static_cast<size_t>(index)] = true;
  }
  // The first index is taken as it is, even a negative one. This has to happen before the count
  // goes up.
  largest_ = count_ == 0 ? index : std::max(largest_, index);
  ++count_;
  return index;
}

// Only finds the index and does not reserve it: two calls in a row give the same one. The search
// goes on from where it last stopped.
int32_t WaveIndexRegistry::nextFreeIndex() {
  while (inUse(nextFree_)) {
    ++nextFree_;
  }
  return nextFree_;
}

std::set<int32_t> WaveIndexRegistry::usedIndices() const {
  std::set<int32_t> indices(negative_.begin(), negative_.end());
  for (int32_t index = 0; index < size_; ++index) {
    if (used_[static_cast<size_t>(index)]) {
      // The indices come in ascending order and above all negative ones, so the end is the right
      // hint and each insertion is cheap.
      indices.insert(indices.end(), index);
    }
  }
  return indices;
}

// The number of waveforms is capped at the largest int32_t before the conversion, as a larger
// value could turn into a negative size. The default callback sends warnings to the log.
Wavetable::Wavetable(const DeviceConstants& deviceConstants, uint32_t baseAddress, uint64_t cacheSize,
                     std::string cacheFolder)
    : deviceConstants_(deviceConstants),
      nextAddress_(baseAddress),
      waveformStart_(baseAddress),
      maxWaveformBytes_(compiler::maxWaveformBytes(deviceConstants, baseAddress, 0)),
      cachedParser_(std::make_unique<CachedParser>(cacheSize, std::move(cacheFolder))),
      messageCallback_([](const std::string& text, int) { VORLIX_LOG(warning) << "Warning not tracked: " << text; }),
      indexRegistry_(static_cast<int32_t>(
          std::min<uint64_t>(deviceConstants.maxWaveforms, std::numeric_limits<int32_t>::max()))) {}

// Defined here, where CachedParser is a complete type, which the unique_ptr needs to delete it.
Wavetable::~Wavetable() = default;

// The waveform memory in bits divided by the bits per sample: 1024 bytes at 16 bits hold 512
// values. At least one bit is assumed, so the division cannot fail.
uint64_t Wavetable::maxSampleValues() const noexcept {
  const uint64_t bits = std::max<uint64_t>(deviceConstants_.bitsPerSample, 1);
  return std::min(kMaxWaveformSampleValues, maxWaveformBytes_ * 8 / bits);
}

// Gives null for an unknown name. If several waveforms share a name, it gives the one registered
// first.
Wavetable::WaveformPtr Wavetable::getWaveform(const std::string& name) const {
  const auto found = nameIndex_.find(name);
  return found == nameIndex_.end() ? nullptr : waveforms_[found->second];
}

bool Wavetable::exists(const std::string& name) const { return nameIndex_.count(name) != 0; }

void Wavetable::checkWaveform(const std::string& name) const {
  const WaveformPtr waveform = getWaveform(name);
  if (!waveform) {
    throw WavetableException(ErrorMessages::format(225, name));
  }
  if (!waveform->initialised()) {
    throw WavetableException(ErrorMessages::format(226));
  }
}

// An unknown or uninitialised waveform throws in checkWaveform, so the pointer is not null here.
// The length is cut to 32 bits.
uint32_t Wavetable::getLength(const std::string& name) const {
  checkWaveform(name);
  return static_cast<uint32_t>(getWaveform(name)->length);
}

// Gives the earliest registered unmodified waveform made by an equal call, or null. All possible
// keys are probed, since equal floating arguments may have been registered under a neighbouring
// grid point.
Wavetable::WaveformPtr Wavetable::findGenerated(const std::string& functionName,
                                                const std::vector<Value>& arguments) {
  size_t best = std::numeric_limits<size_t>::max();
  for (const uint64_t key : lookupKeys(functionName, arguments)) {
    const auto bucket = generatedIndex_.find(key);
    if (bucket == generatedIndex_.end()) {
      continue;
    }
    std::vector<size_t>& positions = bucket->second;
    bool modifiedSeen = false;
    for (const size_t position : positions) {
      // Positions in a bucket ascend, because registration appends them, so nothing further on can
      // beat the best one.
      if (position >= best) {
        break;
      }
      const Waveform& candidate = *waveforms_[position];
      if (candidate.modified) {
        modifiedSeen = true;
        continue;
      }
      // An equal hash proves nothing: different values can share a grid point or collide.
      if (candidate.kind == 2 && candidate.functionName == functionName &&
          sameArguments(candidate.arguments, arguments)) {
        best = position;
        break;
      }
    }
    // A modified waveform is never found again: drop it from its bucket.
    if (modifiedSeen) {
      std::erase_if(positions, [this](size_t position) { return waveforms_[position]->modified; });
    }
  }
  return best == std::numeric_limits<size_t>::max() ? nullptr : waveforms_[best];
}

std::string Wavetable::makeName(const std::string& text) {
  return "__" + text + "_" + std::to_string(currentLine) + "_" + std::to_string(nameCounter_++);
}

// The function name and arguments must be set before this call, because the key is computed here
// and not updated later. For a name already present, emplace keeps the old entry, so the new
// waveform is in the list but not found by name.
Wavetable::WaveformPtr Wavetable::registerWaveform(WaveformPtr waveform) {
  const size_t position = waveforms_.size();
  nameIndex_.emplace(waveform->name, position);
  if (waveform->kind == 2) {
    generatedIndex_[generatedKey(waveform->functionName, waveform->arguments)].push_back(position);
  }
  waveforms_.push_back(waveform);
  return waveform;
}

Wavetable::WaveformPtr Wavetable::newWaveform(const std::string& name) {
  return registerWaveform(std::make_shared<Waveform>(makeName(name), 2, deviceConstants_));
}

Wavetable::WaveformPtr Wavetable::addWaveform(const WaveformPtr& source) {
  auto copy = std::make_shared<Waveform>(*source);
  copy->name = makeName(source->name);
  copy->useCount = 1;
  // The copy starts as unmodified, so a copied generated waveform can be found again by its
  // function and arguments even if the source no longer can.
  copy->modified = false;
  copy->play_config = 0;
  copy->minLength = deviceConstants_.minPlayLength;
  return registerWaveform(std::move(copy));
}

Wavetable::WaveformPtr Wavetable::addGeneratedNamed(const std::string& name, const Signal& signal,
                                                    const std::string& functionName,
                                                    const std::vector<Value>& arguments) {
  return addGeneratedNamed(name, Signal(signal), functionName, arguments);
}

// Takes the vectors out of the signal, so the caller must not count on its samples, markers or
// marker bits afterwards.
Wavetable::WaveformPtr Wavetable::addGeneratedNamed(const std::string& name, Signal&& signal,
                                                    const std::string& functionName,
                                                    const std::vector<Value>& arguments) {
  auto waveform = std::make_shared<Waveform>(name, 2, deviceConstants_);
  waveform->samples = std::move(signal.samples);
  waveform->markers = std::move(signal.markers);
  waveform->marker_bits = std::move(signal.channelMarkerBits);
  waveform->channels = signal.channels;
  waveform->isPlaceholder = signal.isPlaceholder;
  waveform->length = signal.length;
  waveform->functionName = functionName;
  waveform->arguments = arguments;
  waveform->line = currentLine;
  return registerWaveform(std::move(waveform));
}

Wavetable::WaveformPtr Wavetable::addGenerated(const Signal& signal, const std::string& functionName,
                                               const std::vector<Value>& arguments) {
  return addGeneratedNamed(makeName(functionName), signal, functionName, arguments);
}

Wavetable::WaveformPtr Wavetable::addGenerated(Signal&& signal, const std::string& functionName,
                                               const std::vector<Value>& arguments) {
  return addGeneratedNamed(makeName(functionName), std::move(signal), functionName, arguments);
}

Wavetable::WaveformPtr Wavetable::addWaveformFile(const std::string& name, const std::string& path, int32_t kind) {
  return addFileWaveform(name, nullptr, path, kind);
}

Wavetable::WaveformPtr Wavetable::addWaveformData(const std::string& name, const Signal& signal,
                                                  const std::string& path, int32_t kind) {
  return addFileWaveform(name, &signal, path, kind);
}

Wavetable::WaveformPtr Wavetable::addFileWaveform(const std::string& name, const Signal* signal,
                                                  const std::string& path, int32_t kind) {
  auto waveform = std::make_shared<Waveform>(name, kind, deviceConstants_);
  waveform->file = std::make_shared<Waveform::File>();
  waveform->file->path = path;
  if (signal) {
    copySignal(*waveform, *signal);
    // The address is the current next address, which is not advanced here.
    waveform->address = nextAddress_;
  }
  // Looked up before registration, as the waveform could otherwise find itself. Both are marked,
  // but the name goes on leading to the first.
  if (const WaveformPtr first = getWaveform(name)) {
    first->notUnique = true;
    waveform->notUnique = true;
  }
  return registerWaveform(std::move(waveform));
}

// Only kind 0 is read from a file. Samples already present, including those materialize supplies,
// end the call, so repeated calls do not load again. Parser errors are passed on as
// WavetableException.
void Wavetable::loadWaveform(Waveform& waveform) {
  if (waveform.kind != 0) {
    return;
  }
  waveform.materialize();
  if (!waveform.samples.empty()) {
    return;
  }
  try {
    loadWaveformFile(*cachedParser_, waveform, deviceConstants_.deviceType, maxSampleValues());
  } catch (const CsvException& e) {
    throw WavetableException(e.what());
  }
}

void Wavetable::setUsedWaveforms(const std::vector<WaveformPtr>& waveforms) { usedWaveforms_ = waveforms; }

// An index of -1 means none yet. Asking for the same index again does nothing, while a different
// one is refused. If reserve throws, the waveform keeps -1.
void Wavetable::assignWaveIndex(Waveform& waveform, int32_t index) {
  if (waveform.index == index) {
    return;
  }
  if (waveform.index != -1) {
    throw WavetableException(ErrorMessages::format(242, waveform.name));
  }
  indexRegistry_.restart();
  waveform.index = indexRegistry_.reserve(index);
}

void Wavetable::assignWaveIndexImplicit() {
  for (const WaveformPtr& waveform : usedWaveforms_) {
    if (waveform->index == -1) {
      waveform->index = indexRegistry_.reserve(indexRegistry_.nextFreeIndex());
    }
  }
  // Fills the gaps below the largest index. With 0 and 3 taken and one waveform without an index,
  // that one gets 1 above, a filler gets 2, and the search then stops at 4. Since reserve does not
  // move the next free index, it has to be searched again after each filler.
  int32_t free = indexRegistry_.nextFreeIndex();
  while (!indexRegistry_.empty() && indexRegistry_.nextFree() < indexRegistry_.largest()) {
    const WaveformPtr filler = addGeneratedNamed(
        makeName("filler"), Signal::placeholder(deviceConstants_.minPlayLength, {0}), "filler", {});
    usedWaveforms_.push_back(filler);
    filler->used = true;
    filler->index = indexRegistry_.reserve(free);
    free = indexRegistry_.nextFreeIndex();
  }
}

void Wavetable::forEachWaveform(const std::function<void(const WaveformPtr&)>& action, WaveformOrder order) const {
  // The keys are read once, so that sorting does not visit the waveforms.
  std::vector<std::pair<int64_t, size_t>> keyed(usedWaveforms_.size());
  for (size_t position = 0; position < keyed.size(); ++position) {
    const Waveform& waveform = *usedWaveforms_[position];
    const int64_t key = order == WaveformOrder::index     ? waveform.index
                        : order == WaveformOrder::address ? int64_t{waveform.address}
                                                          : 0;
    keyed[position] = {key, position};
  }
  // Equal keys keep their order in the used list, which the stable sort guarantees.
  if (order != WaveformOrder::list) {
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // Waveforms the action appends are not visited, because the positions were collected beforehand.
  // The action must not shorten the list, or a position could lie past its end.
  for (const auto& [key, position] : keyed) {
    // Copied: the action may append to the used list.
    const WaveformPtr waveform = usedWaveforms_[position];
    action(waveform);
  }
}

bool Wavetable::setDioWaveformSize(uint64_t dioValue, uint64_t bytes) {
  // The size is stored, replacing an earlier one for the same value, even when the result is
  // false.
  dioWaveformSizes_[dioValue] = bytes;
  const uint64_t limit = deviceConstants_.waveMemorySize;
  uint64_t total = 0;  // stays below the limit, so the sum cannot wrap
  for (const auto& [value, size] : dioWaveformSizes_) {
    // Filling the memory exactly already counts as too much: with a limit of 1000, sizes 600 and
    // 400 fail, while 600 and 399 pass.
    if (size >= limit - total) {
      return false;
    }
    total += size;
  }
  return true;
}

}  // namespace vorlix::compiler
