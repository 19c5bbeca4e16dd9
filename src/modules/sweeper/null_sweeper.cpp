/*
 * Serves a sweeper that can be asked which parameters exist but cannot run. Listing requests go
 * through a node list that is built on first use from the sweeper parameter table plus a fixed set
 * of save entries, and then kept in the object. Operations that would need a real sweep, such as
 * executing, polling, setting, reading or saving, end in one shared throwing helper, so callers
 * get the same message whichever they try first.
 */
#include "modules/sweeper/null_sweeper.h"

#include <algorithm>

#include "foundation/qz_exception.h"
#include "modules/framework/module_node_list.h"
#include "modules/sweeper/sweeper_factory.h"
#include "modules/sweeper/sweeper_parameter_table.h"
#include "nodedata/core_vector_data.h"

namespace vorlix {

namespace detail {

namespace {

// Marked noreturn so that methods with a result, such as doFinished or doGet, can consist of this
// call alone without a return statement. It must therefore leave by exception on each path;
// returning normally would be undefined behaviour.
[[noreturn]] void throwEmptySweeper() {
  VORLIX_THROW(QZAPIException(
      "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper module to "
      "work."));
}

// The save parameters every saving module has, with their types.
const ModuleNodeList::Entry kSaveEntries[] = {
    {"/save/fileformat", "Integer (64 bit)", false}, {"/save/directory", "String", false},
    {"/save/filename", "String", false},             {"/save/csvseparator", "String", false},
    {"/save/csvlocale", "String", false},            {"/save/save", "Integer (64 bit)", false},
    {"/save/saveonread", "Integer (64 bit)", false},
};

}  // namespace

NullSweeper::NullSweeper(const std::string& name, threading::ExceptionCarrier& carrier) : CoreModule(name, carrier) {}

// Defined here because the header only forward-declares ModuleNodeList, and destroying the
// unique_ptr to it needs the complete type.
NullSweeper::~NullSweeper() = default;

void NullSweeper::onLoopStart() { stopRunner(); }

// Static, so the list can be built without a module instance; nodeList() passes the module's own
// name.
ModuleNodeList NullSweeper::listParameterTable(const std::string& name) {
  std::vector<ModuleNodeList::Entry> entries;
  for (const SweeperParamDescriptor& descriptor : sweeperParameterTable()) {
    // Table names get a leading slash to match the save entries, so "a/b" is listed as "/a/b". The
    // last field is true only if flags equals kReadOnly exactly.
    entries.push_back({"/" + descriptor.name, descriptor.typeName(), descriptor.flags == ModuleParam::kReadOnly});
  }
  entries.insert(entries.end(), std::begin(kSaveEntries), std::end(kSaveEntries));
  // The appended save entries are not in path order themselves: "/save/fileformat" comes first in
  // the array but fourth among them after sorting, behind csvlocale, csvseparator and directory.
  // Duplicate paths would both stay.
  std::sort(entries.begin(), entries.end(),
            [](const ModuleNodeList::Entry& a, const ModuleNodeList::Entry& b) { return a.path < b.path; });
  return ModuleNodeList(name, std::move(entries));
}

const ModuleNodeList& NullSweeper::nodeList() {
  // The check and the creation have no lock here, so calls must be serialized by the caller. If
  // building throws, the pointer stays null and the next call tries again.
  if (!nodeList_) nodeList_ = std::make_unique<ModuleNodeList>(listParameterTable(getName()));
  return *nodeList_;
}

std::vector<std::string> NullSweeper::doListNodes(const std::string& path, uint32_t flags) {
  return listModuleNodes(nodeList(), path, static_cast<int>(flags));
}

std::string NullSweeper::doListNodesJSON(const std::string& path, uint32_t flags) {
  return listModuleNodesJSON(nodeList(), path, static_cast<int>(flags));
}

// Status polls throw too, rather than reporting false or zero, so a loop waiting on doFinished
// ends with the exception instead of spinning.
void NullSweeper::doExecute() { throwEmptySweeper(); }
void NullSweeper::doTrigger() { throwEmptySweeper(); }
void NullSweeper::doFinish() { throwEmptySweeper(); }
bool NullSweeper::doFinished() { throwEmptySweeper(); }
double NullSweeper::doProgress() { throwEmptySweeper(); }
bool NullSweeper::doTimestamp(uint64_t& /*lastSeen*/) { throwEmptySweeper(); }
void NullSweeper::doSubscribe(const std::string& /*path*/) { throwEmptySweeper(); }
void NullSweeper::doUnsubscribe(const std::string& /*path*/) { throwEmptySweeper(); }
// No overload looks at the path or value, so even setting the device throws once the call gets
// here.
void NullSweeper::doSet(const std::string& /*path*/, const CoreVectorData& /*value*/) { throwEmptySweeper(); }
void NullSweeper::doSet(const std::string& /*path*/, const std::complex<double>& /*value*/) { throwEmptySweeper(); }
void NullSweeper::doSet(const std::string& /*path*/, double /*value*/) { throwEmptySweeper(); }
void NullSweeper::doSet(const std::string& /*path*/, int64_t /*value*/) { throwEmptySweeper(); }
void NullSweeper::doSet(const std::string& /*path*/, const std::string& /*value*/) { throwEmptySweeper(); }
CoreNodeTree NullSweeper::doGet(const std::string& /*path*/) { throwEmptySweeper(); }
int64_t NullSweeper::doGetInt(const std::string& /*path*/) { throwEmptySweeper(); }
double NullSweeper::doGetDouble(const std::string& /*path*/) { throwEmptySweeper(); }
std::complex<double> NullSweeper::doGetComplex(const std::string& /*path*/) { throwEmptySweeper(); }
std::string NullSweeper::doGetString(const std::string& /*path*/) { throwEmptySweeper(); }
CoreVectorData NullSweeper::doGetVector(const std::string& /*path*/) { throwEmptySweeper(); }
void NullSweeper::doSave(const std::string& /*fileName*/) { throwEmptySweeper(); }
void NullSweeper::doSaveLookup(const CoreNodeTree& /*tree*/, const std::string& /*fileName*/,
                               const FileFormatProperties& /*properties*/, const DeviceType& /*deviceType*/) {
  throwEmptySweeper();
}
void NullSweeper::doRead(CoreNodeTree& /*tree*/) { throwEmptySweeper(); }
void NullSweeper::doReadLookup(const std::string& /*path*/) { throwEmptySweeper(); }
// Throws before touching the reference arguments, so the caller's values stay as they were.
void NullSweeper::doSelectNextNode(std::string& /*path*/, QZValueType_enum& /*type*/, uint64_t& /*chunkCount*/) {
  throwEmptySweeper();
}
const CoreNodeTree::const_iterator& NullSweeper::doCurrentNode() { throwEmptySweeper(); }
// Does not throw, unlike its neighbours: the repository is a member, and the reference is valid as
// long as this module lives.
PointerRepository& NullSweeper::doPointerRepository() { return pointerRepository_; }

}  // namespace detail

std::shared_ptr<CoreModule> makeNullSweeper(const std::string& name, threading::ExceptionCarrier& carrier) {
  return SharedMaker<detail::NullSweeper>::make(name, carrier);
}

}  // namespace vorlix
