// The labels of a working list by number, looked up once. Each name that a label
// entry carries gets a number, in the order the names first appear; every entry
// whose label field holds such a name (a live entry, a jump above all, or the
// label itself) is given its number. The register pass resolves the jumps of a long list several times, and
// every lookup of a name probes a table that outgrows the caches; numbered once,
// each later resolution is an index.
//
// Valid for the list it was taken of while no entry is inserted or moved and no
// label field is changed but through rename (removing entries by their command
// word keeps it valid; so does removing a label entry, whose number is then
// asked of no one). A default-constructed index covers no list.
// Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "compiler/asm/asm_entry.h"

namespace vorlix::compiler::optimizer {

class LabelIndex {
 public:
  static constexpr uint32_t kNoLabel = std::numeric_limits<uint32_t>::max();

  LabelIndex() = default;
  explicit LabelIndex(const AsmList& list);

  // Whether the index was taken of a list of this length (the list's own
  // entries are not checked).
  bool covers(const AsmList& list) const { return numbers_.size() == list.size(); }
  // This index when it covers `list`, else one taken of `list` into `own`.
  const LabelIndex& orTakenOf(const AsmList& list, std::optional<LabelIndex>& own) const {
    return covers(list) ? *this : own.emplace(list);
  }
  // How many distinct names the label entries carry.
  size_t names() const { return names_; }
  // The number of the name in the label field of the entry at `position`;
  // kNoLabel when no label entry carries it.
  uint32_t at(size_t position) const { return numbers_[position]; }
  // The entry at `position` now names the label of `number`.
  void rename(size_t position, uint32_t number) { numbers_[position] = number; }

 private:
  std::vector<uint32_t> numbers_;
  size_t names_ = 0;
};

}  // namespace vorlix::compiler::optimizer
