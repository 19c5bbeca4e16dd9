#include "compiler/eval/eval_results.h"

#include <iterator>
#include <utility>

namespace vorlix::compiler {

void setElementId(AsmList& list, int32_t id) {
  for (AsmEntry& entry : list) {
    entry.elementId = id;
  }
}

AsmList joinAsmLists(std::vector<AsmList>& pieces) {
  size_t total = 0;
  size_t roomiest = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    total += pieces[i].size();
    if (pieces[i].capacity() > pieces[roomiest].capacity()) {
      roomiest = i;
    }
  }
  const auto moveInto = [](AsmList& into, AsmList& piece) {
    into.insert(into.end(), std::make_move_iterator(piece.begin()), std::make_move_iterator(piece.end()));
    piece = AsmList();
  };
  AsmList joined;
  size_t next = 0;
  if (!pieces.empty() && pieces[roomiest].capacity() >= total) {
    size_t before = 0;
    for (size_t i = 0; i < roomiest; ++i) {
      before += pieces[i].size();
    }
    AsmList front;
    front.reserve(before);
    for (; next < roomiest; ++next) {
      moveInto(front, pieces[next]);
    }
    joined = std::move(pieces[roomiest]);
    pieces[roomiest] = AsmList();
    joined.insert(joined.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
    ++next;
  } else {
    joined.reserve(total);
  }
  for (; next < pieces.size(); ++next) {
    moveInto(joined, pieces[next]);
  }
  return joined;
}

void EvalResults::setElementId(int32_t id) {
  compiler::setElementId(asmEntries, id);
  elementId = id;
}

}  // namespace vorlix::compiler
