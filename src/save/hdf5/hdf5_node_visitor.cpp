/*
 * Turns the chunks of one node into HDF5 columns, records and attributes, or, when collecting,
 * into a list of identifiers alone. The visit overload of a saved type passes its node to
 * writeNode, which picks the chunk of the current pass and hands it to writeChunkColumns, or to
 * writeValueColumns when the chunk has no samples. Both split the data by value category and write
 * through the shared creator, whose append mode writeNode sets beforehand. A flagged node needs
 * setPass before a writing visit, because its chunk is found through the positions lent there.
 */
#include "save/hdf5/hdf5_node_visitor.h"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>

#include "foundation/logger.h"
#include "nodedata/qz_data.h"
#include "save/hdf5/h5_file.h"
#include "save/hdf5/hdf5_columns.h"
#include "save/hdf5/hdf5_file_creator.h"
#include "save/hdf5/hdf5_records.h"

namespace vorlix {
namespace {

// The value a chunk without samples stands for: the last sample of the last
// chunk, or the node's kept current value when that chunk holds none.
template <class T>
const T& currentValueOf(const qzData<T>& node) {
  // The last chunk of the node is looked at, which need not be the empty chunk being written. The
  // result refers into the node, so it must not outlive it.
  const auto& chunks = node.chunks();
  if (!chunks.empty() && chunks.back() && !chunks.back()->samples.empty()) return chunks.back()->samples.back();
  return node.currentValue();
}

}  // namespace

HDF5CoreNodeVisitor::HDF5CoreNodeVisitor(std::string nodePath, std::shared_ptr<HDF5FileCreator> creator)
    : nodePath_(std::move(nodePath)), creator_(std::move(creator)) {}

// Collecting returns before creator_ is dereferenced, which is why an empty creator is allowed
// there. When writing, each early return means that the node adds nothing to this pass.
template <class T>
void HDF5CoreNodeVisitor::writeNode(const qzData<T>& node, const char* nodeType) {
  const auto& chunks = node.chunks();
  if (collect_) {
    std::vector<uint64_t> identifiers;
    if (node.flag()) {
      identifiers.reserve(chunks.size());
      // A chunk without a header is recorded as 0, so the list keeps one entry per chunk and its
      // indexes still match the chunk list.
      for (const auto& chunk : chunks) identifiers.push_back(chunk->header ? chunk->header->createdtimestamp : 0);
    } else {
      identifiers.push_back(0);
    }
    // Assignment replaces the list of an earlier collecting visit instead of extending it.
    chunkIdentifiers_[nodePath_] = std::move(identifiers);
    return;
  }

  HDF5FileCreator& creator = *creator_;
  // The mode stays on the shared creator, so it is set for every node written; writeChunkColumns
  // reads it back to decide whether to split a stream into runs.
  creator.setAppendMode(!node.flag());
  uint64_t position = pass_;
  if (node.flag()) {
    if (chunkPositions_ == nullptr) return;
    const auto entry = chunkPositions_->find(nodePath_);
    if (entry == chunkPositions_->end()) return;
    // The index of the match is the index of the chunk. With positions {0, 2}, pass 2 writes
    // chunks[1] and pass 1 writes nothing. If two chunks share a position, the first one is taken.
    const auto match = std::find(entry->second.begin(), entry->second.end(), pass_);
    if (match == entry->second.end()) return;
    position = static_cast<uint64_t>(match - entry->second.begin());
  }
  // A node without the flag has no chunk in the passes beyond its last one.
  if (position >= chunks.size()) return;
  const qzDataChunk<T>& chunk = *chunks[position];
  const std::string groupPath = chunkGroupPath(creator.numberedGroups() ? chunkGroupNumber_ : 0, nodePath_);

  // The return skips the header records and attributes further down; only value columns are
  // written for such a chunk.
  if (chunk.samples.empty()) {
    forEachCategory([&]<class V>() { writeValueColumns<T, V>(node, groupPath); });
    return;
  }
  if constexpr (std::is_same_v<T, CoreScopeWave> || std::is_same_v<T, CoreSweeperWave>) {
    // The file keeps one wave per chunk group; the others are not lost unseen.
    if (chunk.samples.size() > 1) {
      VORLIX_LOG_THROTTLED(warning, 5) << "HDF5 file keeps the first wave of each chunk of " << nodePath_ << ": "
                                       << chunk.samples.size() - 1 << " of " << chunk.samples.size()
                                       << " waves of a chunk left out.";
    }
  }
  const ChunkHeader header = chunk.header ? *chunk.header : ChunkHeader();
  // The columns go first because writing them creates the group that the records and attributes
  // below belong to. A gridrows of 0 becomes one row, so the row count passed on is at least 1.
  writeChunkColumns(chunk, groupPath, header.gridrows != 0 ? header.gridrows : 1);
  if (node.flag()) writeChunkHeaderRecord(creator.file(), header, chunk.continuousTime, groupPath);
  if constexpr (std::is_same_v<T, CoreSweeperWave>) {
    // front() is valid here because a chunk without samples has already returned.
    writeSweeperHeaderRecord(creator.file(), chunk.samples.front().header(), groupPath);
  }
  creator.writeNodeAttributes(groupPath, nodeType, node.timeBase());
  creator.writeFileAttributes();
}

template <class T>
void HDF5CoreNodeVisitor::writeChunkColumns(const qzDataChunk<T>& chunk, const std::string& groupPath,
                                            uint64_t rowCount) {
  // One category's map at a time; the first call creates the group, also for
  // types without columns.
  if constexpr (kSampleStream<T>) {
    // Appended columns of a long stream go in runs of one dataset chunk: the
    // columns of a run stay in the processor's cache and the file gets the same
    // datasets (the first run fixes the chunk length the whole column would).
    const std::span<const T> samples(chunk.samples);
    // Without append mode the columns are written whole, whatever their length.
    if (creator_->appendMode() && samples.size() > HDF5FileCreator::kMaxChunkLength) {
      // One object serves all runs, so splitSamples has to leave just the present run in it, or
      // earlier samples would be written again.
      CategoryColumns runColumns;
      for (size_t first = 0; first < samples.size(); first += HDF5FileCreator::kMaxChunkLength) {
        // The last run may be shorter: with a limit of L and 2.5 L samples, the runs hold L, L and
        // L/2 samples.
        const auto run = samples.subspan(first, std::min(HDF5FileCreator::kMaxChunkLength, samples.size() - first));
        splitSamples(run, runColumns);
        forEachCategory([&]<class V>() { creator_->writeColumns<V>(groupPath, std::get<ColumnMap<V>>(runColumns), rowCount); });
      }
      return;
    }
  }
  forEachCategory([&]<class V>() { creator_->writeColumns<V>(groupPath, splitColumns<T, V>(chunk), rowCount); });
}

template <class T, class V>
void HDF5CoreNodeVisitor::writeValueColumns(const qzData<T>& node, const std::string& groupPath) {
  if constexpr (ColumnSplitter<T, V>::kHasColumns) {
    // Wrapping the value in a one-sample chunk lets the same splitter produce the columns, so
    // their names match those of a chunk with samples.
    qzDataChunk<T> single;
    single.samples.push_back(currentValueOf(node));
    const ColumnMap<V> columns = splitColumns<T, V>(single);
    if (columns.empty()) return;
    h5::File& file = creator_->file();
    // An existing first column ends the call, so further empty chunks aimed at the same group do
    // not add the value again.
    if (file.exist(groupPath + "/" + columns.begin()->first)) return;
    // A category holding "timestamp" alone is not written by itself but waits for another
    // category. For a sample with one double and a timestamp, the uint64_t call writes nothing if
    // it comes first, and the double call then writes both columns; if it comes second, it finds
    // the timestamp present and returns.
    if (!columns.contains("timestamp")) {
      creator_->writeColumns(groupPath, columns, 1);
      if constexpr (!std::is_same_v<V, uint64_t>) {
        // The uint64_t columns (with "timestamp") come with the first category
        // written; a later one leaves those already in the group as they are.
        ColumnMap<uint64_t> stamps = splitColumns<T, uint64_t>(single);
        std::erase_if(stamps, [&](const auto& entry) { return file.exist(groupPath + "/" + entry.first); });
        creator_->writeColumns(groupPath, stamps, 1);
      }
    } else if (columns.size() > 1) {
      creator_->writeColumns(groupPath, columns, 1);
    }
  }
}

// An empty body also means that these nodes record no identifiers when collecting.
void HDF5CoreNodeVisitor::visit(const qzData<DorvanDemodulatorVectorData>&) {}
void HDF5CoreNodeVisitor::visit(const qzData<DorvanScopeVectorData>&) {}
void HDF5CoreNodeVisitor::visit(const qzData<DorvanResultLoggerVectorData>&) {}
void HDF5CoreNodeVisitor::visit(const qzData<DorvanWaveformVectorData>&) {}
void HDF5CoreNodeVisitor::visit(const qzData<CoreTriggerSample>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreCounterSample>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreImpedanceSample>& node) { writeNode(node, "CoreImpedanceSample"); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreVectorData>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreAsyncReply>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreAdvisorWave>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreSpectrumWave>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreSweeperWave>& node) { writeNode(node, "CoreSweeperWave"); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreTreeChange>& node) { writeNode(node, ""); }
// The word stored in the file differs from the C++ type name here and for CorePwaWave, so renaming
// a type must not change it.
void HDF5CoreNodeVisitor::visit(const qzData<CoreScopeWave>& node) { writeNode(node, "qzScopeWave"); }
void HDF5CoreNodeVisitor::visit(const qzData<CorePwaWave>& node) { writeNode(node, "qzPwaWave"); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreComplex>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreDouble>& node) { writeNode(node, "CoreDouble"); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreDioSample>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreAuxInSample>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreDemodSample>& node) { writeNode(node, "CoreDemodSample"); }
void HDF5CoreNodeVisitor::visit(const qzData<uint64_t>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreInteger>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<std::string>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const qzData<CoreString>& node) { writeNode(node, ""); }
void HDF5CoreNodeVisitor::visit(const QzNodeNone&) {}

}  // namespace vorlix
