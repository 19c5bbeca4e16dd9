/*
 * Turns the argument list of a play built-in into waveforms per core and channel, and each core's
 * share into one playable waveform. split() has to run first: it finds where the waveforms end,
 * parses them in numbered or unnumbered form and fills the per-core entries that the length, list
 * and routing queries read. What follows the waveforms is read separately, starting at the index
 * split() returns. The last step takes one core's list and reuses, grows or interleaves its
 * waveforms. Bad input is reported by exception throughout, with the argument's position where it
 * is known.
 */
#include "compiler/builtins/play_arguments.h"

#include <algorithm>
#include <map>
#include <set>

#include "compiler/builtins/builtin_arguments.h"
#include "compiler/builtins/custom_functions.h"
#include "compiler/builtins/waveform.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

// Fourteen set bits, seven for each of two entries. A cleared bit means routed, so masks start
// from this value.
constexpr uint32_t kNothingRouted = 0x3fff;
constexpr int32_t kAuxiliaryRateOffset = 2;
// Compared after the offset is taken off, so the lowest rate a caller can write for an indexed
// auxiliary play is 7.
constexpr int32_t kMinAuxiliaryRate = 5;

bool namesWaveform(const EvalResultValue& value) {
  return value.type == VarType::string || value.type == VarType::wave;
}

}  // namespace

// --- ChannelEntry ---

EvalResultValue ChannelEntry::placeholderArgument() {
  // Stands in for the second and later channels of a wide waveform. isPlaceholder() tests these
  // same four fields, so change both together.
  return EvalResultValue{VarType::const_, ValueKind::none, Value(int32_t{-1}), -1};
}

bool ChannelEntry::isPlaceholder() const {
  return argument.type == VarType::const_ && argument.kind == ValueKind::none && argument.reg == -1 &&
         argument.value == Value(int32_t{-1});
}

std::string ChannelEntry::text() const { return argument.value.toString(); }

// --- PlayArguments ---

PlayArguments::PlayArguments(std::shared_ptr<Wavetable> wavetable, MessageCallback messageCallback,
                             const AWGCompilerConfig& config, std::string name, bool aux)
    : wavetable_(std::move(wavetable)),
      messageCallback_(std::move(messageCallback)),
      name_(std::move(name)),
      aux_(aux),
      channelsPerCore_(aux ? config.auxWaveChannels : config.waveChannels),
      totalChannels_(static_cast<uint16_t>(channelsPerCore_ * std::max<uint64_t>(config.groupedCores, 1))),
      entries_(std::max<uint64_t>(config.groupedCores, 1)) {}

// Returns the index of the first trailing argument. The last waveform name ends the waveform part:
// for (1, "a", 2, "b", 5) it returns 4, leaving the 5 for the rate. An empty list is refused.
size_t PlayArguments::split(const std::vector<EvalResultValue>& arguments) {
  if (arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(153, name_));
  }
  size_t end = 0;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // Looks at the whole list, trailing arguments included.
    argKind_ = argKind_ || arguments[i].kind == ValueKind::arg;
    if (namesWaveform(arguments[i])) {
      end = i + 1;
    }
  }
  if (end == 0) {
    end = arguments.size();  // no waveform name: the whole list is the waveform part
  }
  // The first argument alone picks the form; each parser then refuses a list that mixes them.
  const size_t count = namesWaveform(arguments[0]) ? parseUnnumbered(arguments, 0, end)
                                                    : parseNumbered(arguments, 0, end);
  // Only the numbered form can get here with too many, because the other stops at the last
  // channel. Repeats are checked within a group, so with two channels in total, three groups that
  // all name channel 1 count 3 and fail.
  if (count > totalChannels_) {
    throw CustomFunctionsValueException(ErrorMessages::format(154, name_, totalChannels_, count), 0);
  }
  return end;
}

// Reads groups of one or more channel numbers followed by a waveform. Returns the entries made,
// one per core that a group touches, so a group spanning two cores counts 2.
size_t PlayArguments::parseNumbered(const std::vector<EvalResultValue>& arguments, size_t first, size_t last) {
  size_t count = 0;
  size_t i = first;
  while (i < last) {
    if (!isNumeric(arguments[i])) {
      throw CustomFunctionsValueException(ErrorMessages::format(230, name_), i);
    }
    // The channels of this group by core, in core order.
    std::map<uint64_t, std::vector<uint16_t>> channels;
    std::set<int32_t> seen;
    // Has no bound of its own: the check at the end of the body throws when a number is the last
    // argument, which keeps i below last.
    for (; arguments[i].type == VarType::const_; ++i) {
      const EvalResultValue& number = arguments[i];
      // The value of an arg number is not read, so it adds no channel. A group with only such
      // numbers makes no entry.
      if (number.kind != ValueKind::arg) {
        const int32_t n = number.value.toInt();
        if (n < 1 || n > totalChannels_) {
          throw CustomFunctionsValueException(ErrorMessages::format(228, n, totalChannels_), i);
        }
        if (!seen.insert(n).second) {
          throw CustomFunctionsValueException(ErrorMessages::format(232, n), i);
        }
        // From the 1-based number over all cores to a core and a 1-based channel on it. With two
        // channels per core, 3 gives index 2, hence core 1, channel 1.
        const auto index = static_cast<uint16_t>(n - 1);
        channels[index / channelsPerCore_].push_back(static_cast<uint16_t>(index % channelsPerCore_ + 1));
      }
      if (i + 1 == last) {
        throw CustomFunctionsValueException(ErrorMessages::format(231, name_), last);
      }
    }
    const EvalResultValue& waveform = arguments[i];
    // A var also ends the run of numbers and would otherwise be taken for the waveform.
    if (waveform.type == VarType::var) {
      throw CustomFunctionsException(ErrorMessages::format(153, name_));
    }
    if (waveform.kind != ValueKind::arg) {
      const std::string text = waveform.value.toString();
      // An empty name is allowed and still makes an entry, which holds its place among the core's
      // entries.
      if (!text.empty()) {
        const std::shared_ptr<Waveform> found = lookupWaveform(text, i);
        // One waveform goes to every channel of the group, so it must have a single channel
        // itself.
        if (found->channels > 1) {
          throw CustomFunctionsValueException(ErrorMessages::format(229, text, 1, found->channels), i);
        }
      }
    }
    for (auto& [core, coreChannels] : channels) {
      entries_[core].push_back(ChannelEntry{waveform, std::move(coreChannels)});
      ++count;
    }
    ++i;
  }
  return count;
}

// Hands out channels in order, as many per waveform as it has. With two channels per core, a
// two-channel waveform and then a single one fill slots 0, 1 and 2, putting the second on core 1,
// channel 1. Returns the slots used.
size_t PlayArguments::parseUnnumbered(const std::vector<EvalResultValue>& arguments, size_t first, size_t last) {
  size_t slot = 0;
  for (size_t i = first; i < last; ++i) {
    const EvalResultValue& argument = arguments[i];
    if (isNumeric(argument)) {
      throw CustomFunctionsValueException(ErrorMessages::format(230, name_), i);
    }
    if (!assignChannel(slot, argument)) {
      throw CustomFunctionsValueException(ErrorMessages::format(228, slot + 1, totalChannels_), i);
    }
    ++slot;
    // Its waveform is not looked up, so it takes one slot whatever its width.
    if (argument.kind == ValueKind::arg) {
      continue;
    }
    const std::string text = argument.value.toString();
    const std::shared_ptr<Waveform> waveform = lookupWaveform(text, i);
    // The auxiliary outputs take single-channel waveforms only; a wider one is
    // refused here, where its name is known.
    if (aux_ && waveform->channels > 1) {
      throw CustomFunctionsValueException(ErrorMessages::format(229, text, 1, waveform->channels), i);
    }
    // Starts at 1 because the argument itself already took the first channel.
    for (uint16_t channel = 1; channel < waveform->channels; ++channel) {
      if (!assignChannel(slot, ChannelEntry::placeholderArgument())) {
        throw CustomFunctionsValueException(ErrorMessages::format(228, slot + 1, totalChannels_), i);
      }
      ++slot;
    }
  }
  return slot;
}

// Slots count from 0 across all cores. Returns false past the last channel and leaves the error to
// the caller, which knows the position.
bool PlayArguments::assignChannel(size_t slot, const EvalResultValue& argument) {
  if (slot >= totalChannels_) {
    return false;
  }
  const auto channel = static_cast<uint16_t>(slot % channelsPerCore_ + 1);
  entries_[slot / channelsPerCore_].push_back(ChannelEntry{argument, {channel}});
  return true;
}

std::shared_ptr<Waveform> PlayArguments::lookupWaveform(const std::string& text, size_t position) {
  const std::shared_ptr<Waveform> waveform = wavetable_->getWaveform(text);
  if (!waveform) {
    throw CustomFunctionsValueException(ErrorMessages::format(219, text), position);
  }
  // An ambiguous name is only reported, not refused; without a callback it passes silently.
  if (waveform->notUnique && messageCallback_) {
    messageCallback_(ErrorMessages::format(227, text, waveform->file ? waveform->file->path : std::string()));
  }
  try {
    wavetable_->loadWaveform(*waveform);
  } catch (const WavetableException& e) {
    throw CustomFunctionsValueException(e.what(), position);
  }
  return waveform;
}

// Measures over all cores, not one, so that shorter cores can be grown to match. Returns 0 when no
// entry has a name.
uint32_t PlayArguments::maxWaveformLength() const {
  uint32_t longest = 0;
  for (const std::vector<ChannelEntry>& core : entries_) {
    for (const ChannelEntry& entry : core) {
      // Ends the measuring of this core only; entries before it still count.
      if (entry.argument.kind == ValueKind::arg) {
        break;
      }
      // Must come before the text is used, as a placeholder holds a number and not a waveform
      // name.
      if (entry.isPlaceholder()) {
        continue;
      }
      const std::string text = entry.text();
      if (text.empty()) {
        continue;
      }
      try {
        longest = std::max(longest, wavetable_->getLength(text));
      } catch (const WavetableException& e) {
        throw CustomFunctionsValueException(e.what(), 0);
      }
    }
  }
  return longest;
}

// A core outside the group throws std::out_of_range.
const std::vector<ChannelEntry>& PlayArguments::entries(uint64_t core) const { return entries_.at(core); }

// Lists a wide waveform once, without its placeholders. Empty names stay in the list.
std::vector<EvalResultValue> PlayArguments::waveformList(uint64_t core) const {
  std::vector<EvalResultValue> list;
  for (const ChannelEntry& entry : entries(core)) {
    if (!entry.isPlaceholder()) {
      list.push_back(entry.argument);
    }
  }
  return list;
}

// Entry j owns the seven bits from 7 * j. Entry 0 on channel 1 and entry 1 on channel 2 clear bits
// 0 and 8, giving 0x3efe. A skipped empty entry still uses up its j, so later entries keep their
// bits.
uint32_t PlayArguments::routingMask(uint64_t core, bool everyEntry) const {
  uint32_t mask = kNothingRouted;
  const std::vector<ChannelEntry>& coreEntries = entries(core);
  for (size_t j = 0; j < coreEntries.size(); ++j) {
    const ChannelEntry& entry = coreEntries[j];
    if (!everyEntry && entry.text().empty()) {
      continue;
    }
    for (const uint16_t channel : entry.channels) {
      // Bits beyond the 14-bit mask change nothing.
      const uint64_t bit = (channel - 1U) + 7U * j;
      // Also keeps the shift defined: from the sixth entry on, the bit number would be 35 or more,
      // too large for a 32-bit word.
      if (bit < 14) {
        mask &= ~(1U << bit);
      }
    }
  }
  return mask;
}

// --- Trailing arguments ---

int32_t parsePlayRate(const std::vector<EvalResultValue>& arguments, size_t trailingStart, const std::string& name,
                      bool aux) {
  // Tested before subtracting, since the unsigned difference would wrap if trailingStart lay past
  // the end.
  const size_t count = trailingStart < arguments.size() ? arguments.size() - trailingStart : 0;
  if (count == 0) {
    // The auxiliary default is already in offset form, so it does not go through readRate().
    return aux ? kMinAuxiliaryRate : -1;
  }
  if (count > 1) {
    throw CustomFunctionsValueException(ErrorMessages::format(230, name), trailingStart);
  }
  return readRate(arguments[trailingStart], name, aux);
}

int32_t readRate(const EvalResultValue& argument, const std::string& name, bool aux) {
  if (!isConstLike(argument)) {
    throw CustomFunctionsException(ErrorMessages::format(155, name, varTypeName(argument.type)));
  }
  const int32_t rate = argument.value.toInt();
  return aux ? rate - kAuxiliaryRateOffset : rate;
}

IndexedPlayTail::IndexedPlayTail(const std::vector<EvalResultValue>& arguments, size_t trailingStart,
                                 const std::string& name, bool aux) {
  // The size tests come first: they keep the subtraction from wrapping and make both index
  // accesses valid.
  if (trailingStart > arguments.size() || arguments.size() - trailingStart < 2 ||
      !isNumeric(arguments[trailingStart]) || !isNumeric(arguments[trailingStart + 1])) {
    throw CustomFunctionsException(ErrorMessages::format(148, name));
  }
  offset = arguments[trailingStart];
  length = arguments[trailingStart + 1];
  // With no rate given, this start equals the list size and the default comes back.
  rate = parsePlayRate(arguments, trailingStart + 2, name, aux);
  if (aux && rate < kMinAuxiliaryRate) {
    throw CustomFunctionsException(ErrorMessages::format(156, name));
  }
  // The offset only has to be numeric, but the length must be known at compile time.
  if (!isConstLike(length)) {
    throw CustomFunctionsException(ErrorMessages::format(150, name));
  }
}

// A list with a single entry gives false even if that entry is empty.
bool firstChannelEmpty(const std::vector<EvalResultValue>& list) {
  return list.size() >= 2 && list.front().value.toString().empty();
}

// --- One waveform per core ---

std::shared_ptr<Waveform> CustomFunctions::resolveCoreWaveform(const Arguments& list, uint16_t limit, bool aux,
                                                               const std::string& name, uint32_t longest,
                                                               bool otherCore) {
  using Function = WaveformGenerator::Function;
  // Yields one waveform for the core's whole list. Wavetable and generator errors leave as
  // CustomFunctionsValueException, so callers see one family of errors.
  std::shared_ptr<Waveform> waveform;
  try {
    std::vector<Value> generatorArguments;
    std::vector<std::string> names;
    uint32_t longestNamed = 0;
    for (const EvalResultValue& argument : list) {
      std::string text = argument.value.toString();
      if (text.empty()) {
        continue;
      }
      longestNamed = std::max(longestNamed, wavetable->getLength(text));
      generatorArguments.push_back(argument.value);
      names.push_back(std::move(text));
    }
    if (names.empty()) {
      throw CustomFunctionsValueException(ErrorMessages::format(231, name), 0);
    }
    // The target length, or 0 when the core's own waveforms already reach it. With longest 1000, a
    // core whose longest is 800 passes 1000. The value is part of the reuse key, so it also
    // separates requests that differ only in length.
    generatorArguments.emplace_back(longest > longestNamed ? longest : uint32_t{0});

    // Equal requests share one waveform: this core's through the generator's
    // reuse, the other cores' in their own table.
    WaveformGenerator& generator = *waveformGenerator;
    const auto generated = [&](const std::string& functionName, const Function& function) {
      if (!otherCore) {
        return generator.callCached(functionName, generatorArguments, function);
      }
      if (std::shared_ptr<Waveform> earlier = otherCoresWavetable->findGenerated(functionName, generatorArguments)) {
        return earlier;
      }
      // The same generator function does the work for another core; only the table that keeps the
      // result differs.
      return otherCoresWavetable->addGenerated(function(generatorArguments), functionName, generatorArguments);
    };
    if (names.size() == 1) {
      waveform = wavetable->getWaveform(names.front());
      // A single waveform that is long enough is used as it is, with no new one made.
      if (waveform->length < longest) {
        waveform = generated("playWave", [&generator](const WaveformGenerator::Arguments& arguments) {
          return generator.grow(arguments);
        });
      }
    } else if (aux) {
      // Needs its own key name: the arguments can equal those of the plain interleaving below,
      // which gives a different waveform.
      waveform = generated("playWaveI", [&generator](const WaveformGenerator::Arguments& arguments) {
        return generator.interleave(arguments);
      });
    } else {
      // Shares its key name with the growing case without clashing, as that one has one name and a
      // length while this has at least two names and a length.
      waveform = generated("playWave", [&generator](const WaveformGenerator::Arguments& arguments) {
        return generator.interleaveChannels(arguments);
      });
    }
  } catch (const WavetableException& e) {
    throw CustomFunctionsValueException(e.what(), 0);
  } catch (const WaveformGeneratorException& e) {
    throw CustomFunctionsValueException(e.what(), 0);
  } catch (const WaveformGeneratorValueException& e) {
    // Passes on the position the generator reports; the other two carry none, hence 0.
    throw CustomFunctionsValueException(e.what(), e.value());
  }
  // Checked on the result, so it covers a single wide waveform as well as an interleaved one.
  if (waveform->channels > limit) {
    throw CustomFunctionsValueException(ErrorMessages::format(154, name, limit, waveform->channels), 0);
  }
  return waveform;
}

}  // namespace vorlix::compiler
