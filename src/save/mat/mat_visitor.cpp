/*
 * Turns a node into a MAT element by double dispatch: the visit overload for the node's sample
 * type stores its element in result. For types with a MAT form, visit calls nodeToMat, which
 * converts chunks through MATInterface; the rest get a placeholder.
 */
#include "save/mat/mat_visitor.h"

#include "nodedata/qz_data.h"
#include "save/mat/mat_element.h"
#include "save/mat/mat_interface.h"

namespace vorlix {

template <class T>
std::shared_ptr<MATBase> nodeToMat(const qzData<T>& node) {
  const auto& chunks = node.chunks();
  const uint64_t n = chunks.size();
  // Has to come first, because back() and front() below need at least one chunk.
  if (n == 0) return makeMATPlaceholder();
  if (!node.flag()) return MATInterface(*chunks.back(), node.timestamped()).element();
  // Applies to flagged nodes only: a single chunk without samples gives a 0 x 0 cell, while an
  // empty chunk among several keeps its place.
  if (n == 1 && chunks.front()->samples.empty()) return std::make_shared<MATCell>(std::string(), 0, 0);
  auto cell = std::make_shared<MATCell>(std::string(), 1, n);
  for (uint64_t k = 0; k < n; ++k) {
    // Values follow the cell's header children: with a headerCount of 3, chunk 0 becomes child 3.
    cell->children[cell->headerCount + k] = MATInterface(*chunks[k], node.timestamped()).element();
  }
  return cell;
}

// Dorvan vector nodes have no MAT form; they are saved as the empty placeholder so
// that the structure around them stays complete.
void MATVisitor::visit(const qzData<DorvanDemodulatorVectorData>&) { result = makeMATPlaceholder(); }
void MATVisitor::visit(const qzData<DorvanScopeVectorData>&) { result = makeMATPlaceholder(); }
void MATVisitor::visit(const qzData<DorvanResultLoggerVectorData>&) { result = makeMATPlaceholder(); }
void MATVisitor::visit(const qzData<DorvanWaveformVectorData>&) { result = makeMATPlaceholder(); }
void MATVisitor::visit(const QzNodeNone&) { result = makeMATPlaceholder(); }

// The header only declares nodeToMat, so a sample type without a line below would not link.
#define VORLIX_MAT_VISIT(T)                                              \
  template std::shared_ptr<MATBase> nodeToMat<T>(const qzData<T>& node); \
  void MATVisitor::visit(const qzData<T>& node) { result = nodeToMat(node); }

VORLIX_MAT_VISIT(CoreTriggerSample)
VORLIX_MAT_VISIT(CoreCounterSample)
VORLIX_MAT_VISIT(CoreImpedanceSample)
VORLIX_MAT_VISIT(CoreVectorData)
VORLIX_MAT_VISIT(CoreAsyncReply)
VORLIX_MAT_VISIT(CoreAdvisorWave)
VORLIX_MAT_VISIT(CoreSpectrumWave)
VORLIX_MAT_VISIT(CoreSweeperWave)
VORLIX_MAT_VISIT(CoreTreeChange)
VORLIX_MAT_VISIT(CoreScopeWave)
VORLIX_MAT_VISIT(CorePwaWave)
VORLIX_MAT_VISIT(CoreComplex)
VORLIX_MAT_VISIT(CoreDouble)
VORLIX_MAT_VISIT(CoreDioSample)
VORLIX_MAT_VISIT(CoreAuxInSample)
VORLIX_MAT_VISIT(CoreDemodSample)
VORLIX_MAT_VISIT(uint64_t)
VORLIX_MAT_VISIT(CoreInteger)
VORLIX_MAT_VISIT(std::string)
VORLIX_MAT_VISIT(CoreString)

#undef VORLIX_MAT_VISIT

}  // namespace vorlix
