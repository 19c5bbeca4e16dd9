/*
 * Turns a signal text on a node path into a selection object, and selection objects into a node's
 * list of field indices. parseSignal picks a name table by the shape of the path, looks up the
 * base name there, then consumes the extensions from left to right. signalIndicesOf later takes
 * the finished selections out of a subscription record and merges their indices. A text that
 * cannot be selected is logged and gives null, while exceptions report a missing selection or a
 * demodulator index that does not fit 64 bits.
 */
#include "modules/daq/signal_selection.h"

#include <algorithm>
#include <regex>
#include <string_view>
#include <unordered_map>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

using Table = std::unordered_map<std::string, uint64_t>;

// Trigger-bit entries shared by the demodulator and impedance tables.
void addTriggerBits(Table& table) {
  // Several names may share one bit: trigin3 and trigdio0 both give 100, so subscribing to both
  // adds a single index.
  table.insert({{"trigin3", 100}, {"trigdio0", 100}, {"trigin4", 101}, {"trigdio1", 101}, {"trigin1", 102},
                {"trigin2", 103}, {"trigout3", 104}, {"trigout4", 105}, {"trigout1", 106}, {"trigout2", 107},
                {"trigdemod1phase", 108}, {"trigdemod4phase", 108}, {"trigdemod2phase", 109},
                {"trigdemod8phase", 109}, {"trigawgseq", 118}});
  // The two ranges adjoin: trigawgtrig1 to 4 take 110 to 113 and trigawgmarker1 to 4 take 114 to
  // 117, just below trigawgseq at 118. A larger loop count would make them overlap.
  for (uint64_t i = 0; i < 4; ++i) {
    table.insert({"trigawgtrig" + std::to_string(i + 1), 110 + i});
    table.insert({"trigawgmarker" + std::to_string(i + 1), 114 + i});
  }
}

const Table& demodTable() {
  static const Table table = [] {
    // theta and df share field 3 and differ only in the kind parseSignal sets. xiy holds the field
    // of x; parseSignal adds the field of y as second index.
    Table t{{"x", 0},      {"y", 1},      {"r", 2},   {"theta", 3},   {"df", 3}, {"frequency", 4},
            {"phase", 5},  {"auxin0", 6}, {"auxin1", 7}, {"dio", 8}, {"trigger", 9}, {"xiy", 0}};
    addTriggerBits(t);
    return t;
  }();
  return table;
}

const Table& impedanceTable() {
  static const Table table = [] {
    Table t{{"realz", 0},  {"imagz", 1},  {"absz", 2},   {"phasez", 3}, {"frequency", 4},
            {"param0", 6}, {"param1", 7}, {"drive", 10}, {"bias", 11},  {"z", 0}};
    addTriggerBits(t);
    return t;
  }();
  return table;
}

const Table& counterTable() {
  static const Table table = [] {
    Table t{{"value", 0}, {"trigin1", 102}, {"trigin2", 103}, {"trigin3", 100}, {"trigin4", 101}, {"trigawgseq", 118}};
    // These overlap the plain inputs above by bit, not by number: triginhd1 is 100 like trigin3,
    // and triginhd3 is 102 like trigin1.
    for (uint64_t i = 0; i < 8; ++i) t.insert({"triginhd" + std::to_string(i + 1), 100 + i});
    for (uint64_t i = 0; i < 4; ++i) t.insert({"trigawgtrig" + std::to_string(i + 1), 110 + i});
    return t;
  }();
  return table;
}

const Table& triggerStreamTable() {
  static const Table table = [] {
    Table t;
    for (uint64_t i = 0; i < 8; ++i) {
      // Numbering is straight here, so trigin1 is 100, whereas the other tables give it 102. The
      // tables therefore cannot be merged.
      t.insert({"trigin" + std::to_string(i + 1), 100 + i});
      t.insert({"trigmiss" + std::to_string(i + 1), 120 + i});
    }
    for (uint64_t i = 0; i < 4; ++i) t.insert({"trigawgtrig" + std::to_string(i + 1), 110 + i});
    return t;
  }();
  return table;
}

// Returns at least one part, an empty one for empty text, so callers may use front() unchecked.
// Neighbouring or trailing dots give empty parts.
std::vector<std::string> splitDots(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    // Without a further dot the count is huge and substr cuts it at the end of the text.
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool matches(const std::string& path, const char* pattern) {
  const std::regex re(pattern);
  return std::regex_match(path, re);
}

}  // namespace

void DataAcquisitionModuleSigInfo::addSignalIndices(std::vector<uint64_t>& indices) const {
  auto add = [&indices](uint64_t index) {
    if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
  };
  add(fieldIndex);
  // secondIndex stays 0 for other kinds, so adding it unconditionally would bring in field 0
  // unasked.
  if (kind == kComplexPair) add(secondIndex);
}

const DataAcquisitionModuleSigInfo& DataAcquisitionModuleSigInfo::get(const std::shared_ptr<ModuleSigInfo>& detail) {
  // The cast gives null for a null pointer as well as for another type, so one check covers both.
  // The returned reference lives only as long as the object owned by detail.
  const auto* info = dynamic_cast<const DataAcquisitionModuleSigInfo*>(detail.get());
  if (info == nullptr) throw QZException("Signal info missing - check subscription.");
  return *info;
}

std::vector<uint64_t> signalIndicesOf(const SubscriptionRecord& record) {
  // The records keep their signals unordered; sorting the texts keeps the
  // column order of a node the same from frame to frame.
  std::vector<const SignalEntry*> entries;
  for (const auto& [name, entry] : record.signals) {
    // Entries with state 0 are dropped before get() runs, so they may lack a selection without
    // causing a throw.
    if (entry.state != 0) entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const SignalEntry* a, const SignalEntry* b) { return a->name < b->name; });
  std::vector<uint64_t> indices;
  // With "r" and "xiy.fft.abs" the result is 2, 0, 1: first appearance decides the position.
  for (const SignalEntry* entry : entries) DataAcquisitionModuleSigInfo::get(entry->detail).addSignalIndices(indices);
  return indices;
}

int complexSelectorFromName(const std::string& name) {
  if (name == "real") return DataAcquisitionModuleSigInfo::kSelectorReal;
  if (name == "imag") return DataAcquisitionModuleSigInfo::kSelectorImag;
  if (name == "abs") return DataAcquisitionModuleSigInfo::kSelectorAbs;
  if (name == "phase") return DataAcquisitionModuleSigInfo::kSelectorPhase;
  return DataAcquisitionModuleSigInfo::kSelectorNone;
}

std::optional<uint64_t> demodIndexFromPath(const std::string& path) {
  static const std::regex re(R"((/dev[0-9]+/demods/([0-9]+)/)sample)");
  std::smatch match;
  if (!std::regex_match(path, match, re)) return std::nullopt;
  const std::string digits = match[2].str();
  try {
    // The pattern guarantees at least one digit, which leaves out_of_range as the only conversion
    // error to handle.
    return std::stoull(digits);
  } catch (const std::out_of_range&) {
    throw QZException("Demodulator index '" + digits + "' is out of range.");
  }
}

std::shared_ptr<DataAcquisitionModuleSigInfo> parseSignal(const std::string& path, const std::string& signal) {
  using Info = DataAcquisitionModuleSigInfo;
  auto info = std::make_shared<Info>();
  const std::vector<std::string> parts = splitDots(signal);
  const std::string& base = parts.front();
  info->name = base;
  // Kept apart from kind because impedance "z" is a complex pair too, yet must not pass the filter
  // check below.
  bool demodComplexPair = false;

  auto lookup = [&](const Table& table, const char* what) {
    const auto it = table.find(base);
    if (it == table.end()) {
      VORLIX_LOG(error) << "Unknown or not supported " << what << " signal '" << base << "'. Ignored.";
      return false;
    }
    info->fieldIndex = it->second;
    return true;
  };

  // A path that fits none of these patterns skips the lookup: any base name, even an empty one, is
  // accepted with field 0 and the plain kind.
  if (matches(path, R"(/dev[0-9]+/demods/[0-9]+/sample)")) {
    if (!lookup(demodTable(), "demod")) return nullptr;
    if (base == "theta") info->kind = Info::kPhase;
    if (base == "df") info->kind = Info::kPhaseDerivative;
    if (base == "xiy") {
      info->kind = Info::kComplexPair;
      info->secondIndex = 1;
      demodComplexPair = true;
    }
  } else if (matches(path, R"(/dev[0-9]+/imps/[0-9]+/sample)")) {
    if (base.empty()) {
      VORLIX_LOG(error) << "Node level subscription is not supported for impedance. Ignored.";
      return nullptr;
    }
    if (!lookup(impedanceTable(), "impedance")) return nullptr;
    if (base == "phasez") info->kind = Info::kPhase;
    if (base == "z") {
      info->kind = Info::kComplexPair;
      info->secondIndex = 1;
    }
  } else if (matches(path, R"(/dev[0-9]+/auxins/[0-9]+/sample)")) {
    if (base.empty()) {
      VORLIX_LOG(error) << "Node level subscription is not supported for auxins. Ignored.";
      return nullptr;
    }
    if (!lookup(Table{{"auxin0", 0}, {"auxin1", 1}}, "auxin")) return nullptr;
  } else if (matches(path, R"(/dev[0-9]+/cnts/[0-9]+/sample)")) {
    if (!lookup(counterTable(), "counter")) return nullptr;
  } else if (matches(path, R"(/dev[0-9]+/triggers/streams/[0-9]+/sample)")) {
    if (!lookup(triggerStreamTable(), "trigger")) return nullptr;
  }

  // parts[0] is the base name. Extensions are accepted in one fixed order: fft with its selector,
  // filter, pwr, then avg or std. For "xiy.fft.real.filter" next runs 1, 2, 3, 4.
  size_t next = 1;
  auto at = [&](const char* word) { return next < parts.size() && parts[next] == word; };
  if (at("fft")) {
    info->fft = true;
    ++next;
    const int selector = next < parts.size() ? complexSelectorFromName(parts[next]) : Info::kSelectorNone;
    if (selector == Info::kSelectorNone) {
      VORLIX_LOG(error) << "The signal selector 'fft' must be followed by a complex selector, "
                        << "one of 'real', 'imag', 'abs', or 'phase'. Signal ignored.";
      return nullptr;
    }
    info->complexSelector = selector;
    ++next;
  }
  if (at("filter")) {
    // Still kSelectorNone when no fft came before, so filter without fft is refused here.
    const int s = info->complexSelector;
    if (!demodComplexPair || (s != Info::kSelectorReal && s != Info::kSelectorImag && s != Info::kSelectorAbs)) {
      VORLIX_LOG(error) << "The signal selector 'filter' can only be applied to 'abs', 'real', or 'imag' complex "
                           "selector of demodulator FFT(X+iY). Signal ignored.";
      return nullptr;
    }
    // Replaces the real, imag or abs choice, so all three give the same selection once filter
    // follows.
    info->complexSelector = Info::kSelectorFilter;
    ++next;
  }
  if (at("pwr")) {
    info->pwr = true;
    ++next;
  }
  if (at("avg")) {
    info->avg = true;
    ++next;
  } else if (at("std")) {
    info->std = true;
    ++next;
  }
  // Checked after these extensions are consumed, so that "xiy.fft.abs.filter.avg" gets this
  // message and not the one for leftovers.
  if (info->complexSelector == Info::kSelectorFilter && (info->pwr || info->avg || info->std)) {
    VORLIX_LOG(error) << "No further operations can be applied to the filter output. Signal ignored.";
    return nullptr;
  }
  // Whatever is left was unknown or out of order: "r.avg.fft.abs" stops at next 2 and reports
  // 'fft.abs'.
  if (next < parts.size()) {
    std::string rest;
    for (size_t i = next; i < parts.size(); ++i) rest += (i == next ? "" : ".") + parts[i];
    VORLIX_LOG(warning) << "Unsupported signal extensions '" << rest << "'. Signal ignored.";
    return nullptr;
  }
  return info;
}

}  // namespace vorlix
