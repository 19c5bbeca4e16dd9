/*
 * Keeps the recorded chunks per node path and gives them to readers and to the save part. While
 * the loop runs, a read leaves a pointer to the caller's tree in the command slot, and the end of
 * the turn fills that tree after the regular save. Save and read thus follow each other on one
 * thread.
 */
#include "modules/framework/history_core_module.h"

#include <memory>
#include <utility>

#include "nodedata/chunk_header.h"
#include "nodedata/qz_node.h"

namespace vorlix {

// `this->` reaches the accessor that the parameter `directory` hides; the base is built before
// save_, so it can already answer.
HistoryCoreModule::HistoryCoreModule(std::string name, threading::ExceptionCarrier& carrier, ClientSession& session,
                                     const std::string& directory, const std::string& saveContext,
                                     const std::string& saveFileName, std::string saveTag)
    : BasicCoreModule(std::move(name), carrier, session, directory, saveContext),
      save_(carrier, *this, this->directory(), saveFileName, std::move(saveTag)) {}

HistoryCoreModule::~HistoryCoreModule() = default;

void HistoryCoreModule::onLoopStart() { save_.start(); }

void HistoryCoreModule::finishTurn(bool keepFinishedLast) {
  save_.process(history_, deviceType_);
  readCommand_.runIfPending(
      [this, keepFinishedLast](const detail::ObserverPtr<CoreNodeTree>& tree) { serveRead(*tree, keepFinishedLast); });
}

void HistoryCoreModule::serveRead(CoreNodeTree& tree, bool keepFinishedLast) {
  save_.saveOnRead(history_, deviceType_);
  tree.clear();
  if (measurementEnded()) {
    // The tree was just cleared, so the swap leaves the history empty.
    tree.swap(history_);
    return;
  }
  for (const auto& [path, node] : history_) {
    const uint64_t count = node->chunkCount();
    if (count == 0) continue;
    const uint64_t keep = node->getLastChunkHeader()->isFinished() && !keepFinishedLast ? 0 : 1;
    std::shared_ptr<QzNode> copy = node->cloneEmpty();
    tree[path] = copy;
    // Moving first leaves just `keep` chunks to copy: of 3 with the last unfinished, 2 move and 1
    // is copied and stays.
    if (count > keep) node->transfer(copy, count - keep);
    if (keep != 0) node->copyTo(copy, keep);
  }
}

void HistoryCoreModule::readSpecifics(CoreNodeTree& tree) {
  // Without a module thread the history is handed over here, all of it.
  if (!isRunning()) return serveRead(tree, false);
  if (isStopped()) return;
  execLocked(readCommand_, detail::ObserverPtr<CoreNodeTree>(&tree));
}

void HistoryCoreModule::saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName,
                                       const FileFormatProperties& properties, const DeviceType& deviceType) {
  save_.saveLookup(tree, fileName, properties, deviceType);
}

}  // namespace vorlix
