#include "compiler/schedule/label_index.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <string>
#include <string_view>

#include "compiler/schedule/optimizer_terms.h"

namespace vorlix::compiler::optimizer {

LabelIndex::LabelIndex(const AsmList& list) : numbers_(list.size(), kNoLabel) {
  // The names are views into the list, which the index outlives only as numbers.
  boost::unordered_flat_map<LabelName, uint32_t, LabelNameHash> numberOf;
  size_t labels = 0;
  for (const AsmEntry& entry : list) {
    labels += entry.instr.command == kCommandLabel ? 1 : 0;
  }
  numberOf.reserve(labels);
  for (size_t p = 0; p < list.size(); ++p) {
    if (list[p].instr.command == kCommandLabel) {
      numbers_[p] =
          numberOf.try_emplace(LabelName(list[p].instr.label), static_cast<uint32_t>(numberOf.size())).first->second;
    }
  }
  names_ = numberOf.size();
  if (names_ == 0) {
    return;
  }
  // Most entries carry no label; the empty name is looked up once.
  const auto empty = numberOf.find(LabelName(std::string_view()));
  const uint32_t emptyNumber = empty != numberOf.end() ? empty->second : kNoLabel;
  for (size_t p = 0; p < list.size(); ++p) {
    if (!isLive(list[p])) {
      continue;
    }
    const std::string& name = list[p].instr.label;
    if (name.empty()) {
      numbers_[p] = emptyNumber;
      continue;
    }
    const auto found = numberOf.find(LabelName(name));
    if (found != numberOf.end()) {
      numbers_[p] = found->second;
    }
  }
}

}  // namespace vorlix::compiler::optimizer
