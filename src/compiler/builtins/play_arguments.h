// The waveform arguments of the play built-ins and of assignWaveIndex and
// setWaveDIO: waveform names (strings and wave values), optional channel numbers
// and the trailing arguments after them (a rate; an offset, a length and a rate;
// an index). PlayArguments turns the list into channel entries per AWG core of
// the group, looking every named waveform up and loading its samples; the free
// functions read the trailing arguments. CustomFunctions::resolveCoreWaveform
// then makes one waveform per core from the entries.
//
// Accepted forms, w standing for a string or wave argument and n for a const
// channel number counted from 1 over all cores of the group:
//   playWave(w1, w2)            consecutive channels from 1; a waveform of k
//                               channels takes k of them
//   playWave(1, w1, 2, 2, w2)   each group of numbers plays the single-channel
//                               waveform after it; "" leaves them silent
//
// Failures: CustomFunctionsException or CustomFunctionsValueException with the
// 0-based position of the argument at fault; ValueException from converting a
// channel number or a rate passes. Used for one built-in call by the compiling
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/scope/eval_result_value.h"

namespace vorlix::compiler {

class Wavetable;
struct AWGCompilerConfig;
struct Waveform;

// One argument and the channels of its core it plays on (1-based). A placeholder
// marks a channel taken by the second or a further channel of a multi-channel
// waveform.
struct ChannelEntry {
  EvalResultValue argument;
  std::vector<uint16_t> channels;

  // const, kind none, the integer -1, register -1.
  static EvalResultValue placeholderArgument();
  bool isPlaceholder() const;
  // The argument's Value as text: a waveform name, "" for the empty string, "-1"
  // for a placeholder.
  std::string text() const;
};

class PlayArguments {
 public:
  using MessageCallback = std::function<void(const std::string&)>;

  // Channels per core are the configuration's waveChannels, or auxWaveChannels
  // when `aux` is set; the total is that times the cores of the group.
  PlayArguments(std::shared_ptr<Wavetable> wavetable, MessageCallback messageCallback,
                const AWGCompilerConfig& config, std::string name, bool aux);

  // Fills the entries from the list and returns where its trailing arguments
  // begin: one past the last string or wave argument, or the end when there is
  // none. The unnumbered form when the first argument is a string or wave, else
  // the numbered form. Throws 153 for an empty list and 154 (position 0) for more
  // channels than the total.
  size_t split(const std::vector<EvalResultValue>& arguments);
  // The numbered form over [first, last); returns the number of entries made.
  // Throws 230, 228, 232, 231 (at `last`), 229 and the lookup's failures; 153
  // for a var in the place of a waveform.
  size_t parseNumbered(const std::vector<EvalResultValue>& arguments, size_t first, size_t last);
  // The unnumbered form over [first, last); returns the channels taken. Throws
  // 230, 228, the lookup's failures, and for the auxiliary built-ins 229 for a
  // waveform of more than one channel.
  size_t parseUnnumbered(const std::vector<EvalResultValue>& arguments, size_t first, size_t last);
  // Records the argument as the entry of the 0-based global channel; false when
  // the channel is not below the total.
  bool assignChannel(size_t slot, const EvalResultValue& argument);
  // The named waveform with its samples loaded; warns 227 for a name given to
  // several waveforms. Throws CustomFunctionsValueException at the position: 219
  // for an unknown name, the wavetable's text when the samples cannot be read.
  std::shared_ptr<Waveform> lookupWaveform(const std::string& text, size_t position);
  // The longest waveform over the entries of all cores, 0 when there is none; a
  // core is read up to its first entry of kind arg. Throws
  // CustomFunctionsValueException (position 0): 225 for an unknown name, 226 for
  // a waveform without samples.
  uint32_t maxWaveformLength() const;

  // The entries of a core, in the order given.
  const std::vector<ChannelEntry>& entries(uint64_t core) const;
  // The arguments of the core's entries that are not placeholders.
  std::vector<EvalResultValue> waveformList(uint64_t core) const;
  // 0x3fff with bit (c - 1) + 7 j cleared for each channel c of the j-th entry
  // of the core; only for entries with a text unless `everyEntry`.
  uint32_t routingMask(uint64_t core, bool everyEntry) const;
  // Whether an argument of the list stands for a function parameter.
  bool hasArgKind() const noexcept { return argKind_; }
  uint16_t channelsPerCore() const noexcept { return channelsPerCore_; }
  uint16_t totalChannels() const noexcept { return totalChannels_; }

 private:
  std::shared_ptr<Wavetable> wavetable_;
  MessageCallback messageCallback_;
  std::string name_;
  bool aux_;
  uint16_t channelsPerCore_;
  uint16_t totalChannels_;
  std::vector<std::vector<ChannelEntry>> entries_;  // by core
  bool argKind_ = false;
};

// The rate from the trailing arguments: none gives 5 under the auxiliary rule,
// else -1; one is read by readRate; more throw 230 at the trailing start.
int32_t parsePlayRate(const std::vector<EvalResultValue>& arguments, size_t trailingStart, const std::string& name,
                      bool aux);
// A const or cvar's integer value, less 2 under the auxiliary rule; throws 155
// naming the argument's type otherwise.
int32_t readRate(const EvalResultValue& argument, const std::string& name, bool aux);

// The trailing arguments of the indexed plays: offset, length and an optional
// rate. Throws 148 for fewer than two or an offset or length that is not var,
// const or cvar, 230 for more than one rate, 156 for an auxiliary rate below 5
// and 150 for a length that is not const or cvar.
struct IndexedPlayTail {
  IndexedPlayTail(const std::vector<EvalResultValue>& arguments, size_t trailingStart, const std::string& name,
                  bool aux);

  EvalResultValue offset;
  EvalResultValue length;
  int32_t rate;
};

// Whether the list holds at least two arguments and the first has an empty text.
bool firstChannelEmpty(const std::vector<EvalResultValue>& list);

}  // namespace vorlix::compiler
