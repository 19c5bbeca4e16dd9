/*
 * Decides whether a node has anything that a file of a given format can hold. formatStores sends a
 * StoredBy visitor to the node, the node's type selects the visit overload, and check puts its
 * chunks to chunkStored until one qualifies. For ZView, SXM and HDF5 the answer rests on the
 * constants kZViewStores, kSxmStores and kHdf5Stores, so a change to those changes the result here
 * too.
 */
#include "save/format_kinds.h"

#include "nodedata/core_node_visitor.h"
#include "nodedata/qz_data.h"
#include "save/file_format_properties.h"
#include "save/hdf5/hdf5_columns.h"
#include "save/sxm/sxm_saver.h"
#include "save/zview/zview_saver.h"

namespace vorlix {
namespace {

// An empty chunk counts as not stored in every format, even in MAT and CSV, which otherwise take
// any type.
template <class T>
bool chunkStored(int32_t format, const qzDataChunk<T>& chunk) {
  if (chunk.samples.empty()) return false;
  switch (format) {
    case kSaveFormatMat:
    case kSaveFormatCsv:
      return true;
    case kSaveFormatZView:
      return kZViewStores<T>;
    case kSaveFormatSxm:
      // The header is tested before it is dereferenced. A chunk of a fitting type without a
      // header, or whose header describes no grid, is not stored.
      return kSxmStores<T> && chunk.header && isSxmGrid(*chunk.header);
    case kSaveFormatHdf5:
      return kHdf5Stores<T>;
    default:
      return false;
  }
}

// Answers for one node: stored_ is never set back to false, so a visitor used for a second node
// would keep the first one's yes.
class StoredBy final : public CoreNodeVisitor {
 public:
  explicit StoredBy(int32_t format) : format_(format) {}
  bool stored() const noexcept { return stored_; }

  // The Dorvan vector types have no form in any file.
  void visit(const qzData<DorvanDemodulatorVectorData>&) override {}
  void visit(const qzData<DorvanScopeVectorData>&) override {}
  void visit(const qzData<DorvanResultLoggerVectorData>&) override {}
  void visit(const qzData<DorvanWaveformVectorData>&) override {}
  void visit(const QzNodeNone&) override {}
  void visit(const qzData<CoreTriggerSample>& node) override { check(node); }
  void visit(const qzData<CoreCounterSample>& node) override { check(node); }
  void visit(const qzData<CoreImpedanceSample>& node) override { check(node); }
  void visit(const qzData<CoreVectorData>& node) override { check(node); }
  void visit(const qzData<CoreAsyncReply>& node) override { check(node); }
  void visit(const qzData<CoreAdvisorWave>& node) override { check(node); }
  void visit(const qzData<CoreSpectrumWave>& node) override { check(node); }
  void visit(const qzData<CoreSweeperWave>& node) override { check(node); }
  void visit(const qzData<CoreTreeChange>& node) override { check(node); }
  void visit(const qzData<CoreScopeWave>& node) override { check(node); }
  void visit(const qzData<CorePwaWave>& node) override { check(node); }
  void visit(const qzData<CoreComplex>& node) override { check(node); }
  void visit(const qzData<CoreDouble>& node) override { check(node); }
  void visit(const qzData<CoreDioSample>& node) override { check(node); }
  void visit(const qzData<CoreAuxInSample>& node) override { check(node); }
  void visit(const qzData<CoreDemodSample>& node) override { check(node); }
  void visit(const qzData<uint64_t>& node) override { check(node); }
  void visit(const qzData<CoreInteger>& node) override { check(node); }
  void visit(const qzData<std::string>& node) override { check(node); }
  void visit(const qzData<CoreString>& node) override { check(node); }

 private:
  template <class T>
  void check(const qzData<T>& node) {
    // Null chunk pointers are skipped, and the first chunk that qualifies settles the answer.
    for (const auto& chunk : node.chunks()) {
      if (chunk && chunkStored(format_, *chunk)) {
        stored_ = true;
        return;
      }
    }
  }

  int32_t format_;
  bool stored_ = false;
};

}  // namespace

// Relies on the codes running from 0 to 4 without gaps, so -1 and 5 are refused. A format added
// after HDF5 needs this upper bound moved.
bool isSaveFormat(int32_t format) noexcept { return format >= kSaveFormatMat && format <= kSaveFormatHdf5; }

std::string formatName(int32_t format) {
  switch (format) {
    case kSaveFormatMat:
      return "MAT";
    case kSaveFormatCsv:
      return "CSV";
    case kSaveFormatZView:
      return "ZView";
    case kSaveFormatSxm:
      return "SXM";
    case kSaveFormatHdf5:
      return "HDF5";
    default:
      return std::to_string(format);
  }
}

// A code without a writer reaches the default of chunkStored and gives false, however many samples
// the node has.
bool formatStores(int32_t format, const QzNode& node) {
  StoredBy visitor(format);
  node.accept(visitor);
  return visitor.stored();
}

}  // namespace vorlix
