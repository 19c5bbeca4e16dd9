// Wavetable: every waveform one compilation knows. The compile driver creates it
// before the Compiler, registers the listed wave files in it and shares it (by
// std::shared_ptr) with the Compiler, the built-ins and the waveform functions.
// During evaluation waveforms are only added, looked up, copied, marked as used
// and given explicit indices; none is ever removed. After evaluation
// Compiler::compile calls, in this order, setUsedWaveforms,
// assignWaveIndexImplicit, alignWaveformSizes, assignWaveformAllocationSizes
// (FIFO play mode only) and allocate; the compile driver then writes the used
// waveforms through forEachWaveform and the index from getJsonIndex.
//
// Every failure raises WavetableException with the catalogue text and leaves the
// table as it was at that moment (earlier steps of a loop keep their effect).
// Used by the one thread that compiles; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/builtins/waveform.h"
#include "compiler/frame/value.h"

namespace vorlix::compiler {

class CachedParser;
class CancelCallback;
struct DeviceConstants;
struct Signal;

// The wave indices in use. Every index below nextFree is in use.
class WaveIndexRegistry {
 public:
  explicit WaveIndexRegistry(int32_t size);

  // Takes the index and returns it. Throws WavetableException 243 "waveform index
  // already used" or 244 "waveform index exceeds wavetable size" (index not below
  // size).
  int32_t reserve(int32_t index);
  // The lowest index from nextFree on that is not in use; nextFree moves there.
  int32_t nextFreeIndex();
  // Lets nextFreeIndex search from 0 again.
  void restart() noexcept { nextFree_ = 0; }

  bool inUse(int32_t index) const;
  bool empty() const noexcept { return count_ == 0; }
  // The largest index in use; the registry must not be empty.
  int32_t largest() const noexcept { return largest_; }
  // Every index in use, in ascending order.
  std::set<int32_t> usedIndices() const;
  int32_t size() const noexcept { return size_; }
  int32_t nextFree() const noexcept { return nextFree_; }

 private:
  int32_t size_;
  std::vector<bool> used_;       // indices 0 to size - 1
  std::set<int32_t> negative_;   // indices below 0, which reserve accepts too
  size_t count_ = 0;
  int32_t largest_ = 0;
  int32_t nextFree_ = 0;
};

// The order of forEachWaveform; index and address orders are stable.
enum class WaveformOrder : int32_t {
  list = 0,     // the used list as it is
  index = 1,    // ascending index (signed: waveforms without index first)
  address = 2,  // ascending address
};

class Wavetable {
 public:
  using WaveformPtr = std::shared_ptr<Waveform>;
  // A message and a number the default callback ignores.
  using MessageCallback = std::function<void(const std::string& text, int value)>;

  // nextAddress and waveformStart start at baseAddress; the waveform cache is
  // made from cacheSize (0: off) and cacheFolder. The constants must outlive the
  // table and its waveforms.
  Wavetable(const DeviceConstants& deviceConstants, uint32_t baseAddress, uint64_t cacheSize,
            std::string cacheFolder);
  ~Wavetable();
  Wavetable(const Wavetable&) = delete;
  Wavetable& operator=(const Wavetable&) = delete;

  // --- Lookup: names go through a hash map ---
  // The waveform registered first under the name, or null.
  WaveformPtr getWaveform(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Throws WavetableException 225 for an unknown name and 226 for a waveform
  // that has neither a file nor a function name.
  void checkWaveform(const std::string& name) const;
  // checkWaveform, then the low 32 bits of the waveform's length.
  uint32_t getLength(const std::string& name) const;
  // The first registered generated waveform made by the function with equal
  // arguments (Value equality: an int 100 is not a double 100.0) that was not
  // modified since; null when there is none. Candidates are found by a hash of
  // the function name and the arguments taken when the waveform was registered.
  WaveformPtr findGenerated(const std::string& functionName, const std::vector<Value>& arguments);

  // --- Creation: each registers the waveform it returns ---
  // An empty generated waveform named makeName(name) (a declared wave variable).
  WaveformPtr newWaveform(const std::string& name);
  // A copy of the source named makeName(source name): it shares the source's
  // file, use count 1, not modified, play_config 0, minLength the device's again.
  WaveformPtr addWaveform(const WaveformPtr& source);
  // A generated waveform with the signal's sample data, made at currentLine.
  WaveformPtr addGeneratedNamed(const std::string& name, const Signal& signal, const std::string& functionName,
                                const std::vector<Value>& arguments);
  // addGeneratedNamed under makeName(functionName).
  WaveformPtr addGenerated(const Signal& signal, const std::string& functionName,
                           const std::vector<Value>& arguments);
  // As above, taking over the signal's sample data instead of copying it.
  WaveformPtr addGeneratedNamed(const std::string& name, Signal&& signal, const std::string& functionName,
                                const std::vector<Value>& arguments);
  WaveformPtr addGenerated(Signal&& signal, const std::string& functionName, const std::vector<Value>& arguments);
  // A waveform of the file (kind 0: read on first use). A name already
  // registered marks both waveforms notUnique; the first stays the one found.
  WaveformPtr addWaveformFile(const std::string& name, const std::string& path, int32_t kind);
  // As addWaveformFile (kind 1 from the compile driver) with the signal's sample
  // data, at address nextAddress.
  WaveformPtr addWaveformData(const std::string& name, const Signal& signal, const std::string& path,
                              int32_t kind);
  // "__<text>_<currentLine>_<n>" with a counter n that never repeats in the table.
  std::string makeName(const std::string& text);
  // Appends the waveform; its name is indexed unless already taken.
  WaveformPtr registerWaveform(WaveformPtr waveform);

  // Gives a file waveform (kind 0) its samples: a placeholder gets zeros, any
  // other without samples is read from its file, refused (37) when it holds more
  // than maxSampleValues. Kinds 1 and 2 are left alone. A CsvException of the
  // reading becomes a WavetableException with its text.
  void loadWaveform(Waveform& waveform);

  // --- After evaluation, in this order ---
  // Replaces the used list with a copy of the waveforms the program loads.
  void setUsedWaveforms(const std::vector<WaveformPtr>& waveforms);
  // Gives every used waveform without index the lowest free index, then fills
  // the indices below the largest one that no waveform holds with placeholder
  // fillers of the minimum length (function name "filler"), appended to the used
  // list. Throws 243 or 244 when an index cannot be taken.
  void assignWaveIndexImplicit();
  // Pads every used waveform to the length granularity and at least its
  // minLength, with zero samples at its end (a placeholder only gets the length).
  void alignWaveformSizes();
  // Sets each used waveform's allocationSize: its size in bytes rounded up to 64,
  // loading file waveforms first. Throws message 240 for a used waveform whose
  // used flag is clear. Waveforms are skipped while the cancel callback says so.
  void assignWaveformAllocationSizes();
  // Places the used waveforms in wave memory: the FIFO allocation when fifo is
  // set, else the plain allocation, in use order or in index order behind a
  // reserved area. Sets address, alignment (plain) and cached; moves nextAddress
  // and (plain) waveformStart. Throws message 240 (plain) or "Waveform allocation
  // error: ..." (FIFO).
  void allocate(bool fifo, bool inUseOrder);

  // --- Others ---
  // An explicit index (built-in assignWaveIndex): nothing when the waveform has
  // it already; throws 242 "waveform %1% has already assigned index" when it has
  // another, else 243 or 244 from the registry.
  void assignWaveIndex(Waveform& waveform, int32_t index);
  // Calls action for each used waveform in the order; waveforms appended to the
  // used list meanwhile are not visited.
  void forEachWaveform(const std::function<void(const WaveformPtr&)>& action, WaveformOrder order) const;
  // Records the bytes of a DIO value's waveform (replacing an earlier size of
  // the value); whether all recorded sizes together stay below the cache size.
  bool setDioWaveformSize(uint64_t dioValue, uint64_t bytes);
  // The ".waveforms" index: {"waveforms":[entries]} in compact JSON with a line
  // end, every used waveform with a length in ascending index order; an empty list
  // is written as "". The format does not change the text.
  std::string getJsonIndex(SampleFormat format) const;

  // The default callback logs "Warning not tracked: <text>" at warning severity.
  void setMessageCallback(MessageCallback callback) { messageCallback_ = std::move(callback); }
  const MessageCallback& messageCallback() const noexcept { return messageCallback_; }

  const DeviceConstants& deviceConstants() const noexcept { return deviceConstants_; }
  // The most bytes one waveform may take in wave memory: maxWaveformBytes of the
  // constants and the base address until the compiler sets its target's bound.
  uint64_t maxWaveformBytes() const noexcept { return maxWaveformBytes_; }
  void setMaxWaveformBytes(uint64_t bytes) noexcept { maxWaveformBytes_ = bytes; }
  // The most sample values (frames times channels) one waveform may hold: what
  // maxWaveformBytes holds, and at most kMaxWaveformSampleValues. Longer waves
  // are refused before their samples are made.
  uint64_t maxSampleValues() const noexcept;
  uint32_t nextAddress() const noexcept { return nextAddress_; }
  uint32_t waveformStart() const noexcept { return waveformStart_; }
  const std::vector<WaveformPtr>& waveforms() const noexcept { return waveforms_; }
  const std::vector<WaveformPtr>& usedWaveforms() const noexcept { return usedWaveforms_; }
  const WaveIndexRegistry& indexRegistry() const noexcept { return indexRegistry_; }
  const std::map<uint64_t, uint64_t>& dioWaveformSizes() const noexcept { return dioWaveformSizes_; }
  CachedParser& cachedParser() noexcept { return *cachedParser_; }

  // Set directly: the compile driver's cancel callback, asked by the allocation
  // steps; the line being evaluated, kept by the evaluator.
  std::weak_ptr<CancelCallback> cancelCallback;
  int32_t currentLine = 0;

 private:
  // A file or data waveform: with a signal, its sample data at nextAddress.
  WaveformPtr addFileWaveform(const std::string& name, const Signal* signal, const std::string& path, int32_t kind);
  void allocateWaveforms(bool inUseOrder);
  void allocateWaveformsForFifo();

  const DeviceConstants& deviceConstants_;
  uint32_t nextAddress_;
  uint32_t waveformStart_;
  uint64_t maxWaveformBytes_;
  uint32_t nameCounter_ = 0;
  std::vector<WaveformPtr> waveforms_;
  std::vector<WaveformPtr> usedWaveforms_;
  std::unordered_map<std::string, size_t> nameIndex_;
  // Positions in waveforms_ of the generated waveforms by the hash of their
  // function name and arguments, in registration order.
  std::unordered_map<uint64_t, std::vector<size_t>> generatedIndex_;
  std::unique_ptr<CachedParser> cachedParser_;
  std::map<uint64_t, uint64_t> dioWaveformSizes_;
  MessageCallback messageCallback_;
  WaveIndexRegistry indexRegistry_;
};

}  // namespace vorlix::compiler
