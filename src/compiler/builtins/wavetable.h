// The program's waveforms: registered by the compile driver and the waveform
// functions, looked up, copied and created by the evaluator, then indexed, aligned
// and allocated in wave memory after scheduling. A stand-in so far: an in-memory
// table of named waveforms; the stages after evaluation do nothing (see
// frame/stand_in.h). Shared between the compile driver and the Compiler; used by
// the compiling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/frame/stand_in.h"
#include "compiler/frame/value.h"

namespace vorlix::compiler {

class CancelCallback;
struct DeviceConstants;
struct Signal;

// One waveform, shared by the wavetable, the evaluator's values and the scheduling
// nodes, so a change through one holder is seen by all.
struct Waveform {
  std::string name;
  int32_t kind = 2;           // 0 file, 1 data, 2 generated
  std::string function;       // text of the call that produced it
  std::string functionName;   // the waveform function that made it
  std::vector<Value> arguments;
  bool used = false;          // marked for load: a play, table or load refers to it
  int32_t useCount = 1;       // program values referring to it
  bool modified = false;      // single samples were assigned
  int32_t play_config = 0;    // packed play word, written while index is -1
  int32_t line = -1;          // source line it was generated at
  int32_t index = -1;         // wave index, -1 until one is assigned
  std::vector<double> samples;         // channels interleaved
  std::vector<uint8_t> markers;        // one per sample
  std::vector<uint8_t> marker_bits;    // per channel: the marker bits it uses (bits 0 and 1)
  uint16_t channels = 0;
  bool isPlaceholder = false;  // a length without sample data
  uint64_t length = 0;         // samples per channel

  // Initialised: it has sample data from a file or a waveform function.
  bool initialised() const { return kind != 2 || !functionName.empty(); }
  // A placeholder gets zero samples and markers up to channels × length entries.
  void materialize();
};

class Wavetable {
 public:
  using MessageCallback = std::function<void(const std::string& text, int line)>;

  Wavetable(const DeviceConstants& constants, uint32_t baseAddress, uint64_t cacheSize, std::string cacheFolder);

  void setMessageCallback(MessageCallback callback);
  const MessageCallback& messageCallback() const noexcept { return messageCallback_; }
  void setCancelCallback(std::weak_ptr<CancelCallback> callback);

  // --- Lookup ---
  // The first waveform registered under the name, or null.
  std::shared_ptr<Waveform> getWaveform(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Throws WavetableException 225 for an unknown name, 226 for a waveform
  // without data.
  uint64_t getLength(const std::string& name) const;

  // --- Creation; each registers the waveform it returns ---
  // An empty generated waveform named "__<name>_<line>_<n>".
  std::shared_ptr<Waveform> newWaveform(const std::string& name);
  // A copy of the source under a generated name; use count 1, not modified.
  std::shared_ptr<Waveform> addWaveform(const std::shared_ptr<Waveform>& source);
  // A generated waveform holding the signal, made by that function call.
  std::shared_ptr<Waveform> addGenerated(const Signal& signal, const std::string& functionName,
                                         const std::vector<Value>& arguments);
  // A waveform of the driver (kind 1) holding the signal under the name itself.
  std::shared_ptr<Waveform> addWaveformData(const std::string& name, const Signal& signal);

  // --- The operations of the wavetable stage; each may throw WavetableException ---
  void setUsedWaveforms(const std::vector<std::shared_ptr<Waveform>>& waveforms);
  void assignWaveIndexImplicit();
  void alignWaveformSizes();
  void assignWaveformAllocationSizes();
  void allocate(bool fifo, bool directWaveIndexing);

  const std::vector<std::shared_ptr<Waveform>>& waveforms() const noexcept { return waveforms_; }

  int32_t currentLine = 0;  // line of the node being evaluated

  static thread_local StandInHook standIn;

 private:
  std::string makeName(const std::string& text);
  std::shared_ptr<Waveform> registerWaveform(std::shared_ptr<Waveform> waveform);

  uint32_t nameCounter_ = 0;
  std::vector<std::shared_ptr<Waveform>> waveforms_;
  std::unordered_map<std::string, size_t> nameIndex_;
  MessageCallback messageCallback_;
  std::weak_ptr<CancelCallback> cancelCallback_;
};

}  // namespace vorlix::compiler
