// The enum qzListEnum: the flag bits of the node listings, combinable as ints.
// Its members are reached only as attributes of the enum.
#include <pybind11/pybind11.h>

#include "python/bindings/bindings.h"
#include "python/list_nodes_flags.h"

namespace vorlix {

namespace py = pybind11;

// No export_values call follows, so the members do not also appear in the module itself.
void defineListEnum(py::module_& module) {
  // py::arithmetic adds the integer operators, so members can be joined with | into a plain int.
  // Two pairs of names share a value: "none" repeats "all", and "leafsonly" repeats "leavesonly".
  // Aliases compare equal, and pybind11 finds a member's printed name by searching the entries in
  // the order they were added, so the name registered first is the one shown. Keep each alias
  // below its main name, or the alias becomes the printed one.
  py::enum_<QZListNodes_enum>(module, "qzListEnum", py::arithmetic(), "Enumeration for listNodes")
      .value("all", QZ_LIST_NODES_ALL, "Default flag, returning a simple listing of the given node.")
      .value("none", QZ_LIST_NODES_ALL, "Alias for vorlix.core.qzListEnum.all, no flags specified.")
      .value("recursive", QZ_LIST_NODES_RECURSIVE, "Returns the nodes recursively.")
      .value("absolute", QZ_LIST_NODES_ABSOLUTE, "Returns absolute paths.")
      .value("leavesonly", QZ_LIST_NODES_LEAVESONLY,
             "Returns only nodes that are leaves, which means the they are at\nthe outermost level of the tree.")
      .value("leafsonly", QZ_LIST_NODES_LEAVESONLY, "Alias for vorlix.core.qzListEnum.leavesonly, deprecated.")
      .value("settingsonly", QZ_LIST_NODES_SETTINGSONLY, "Returns only nodes which are marked as setting.")
      .value("streamingonly", QZ_LIST_NODES_STREAMINGONLY, "Returns only streaming nodes.")
      .value("subscribedonly", QZ_LIST_NODES_SUBSCRIBEDONLY, "Returns only subscribed nodes.")
      .value("basechannel", QZ_LIST_NODES_BASECHANNEL,
             "Returns only one instance of a node in case of multiple\nchannels.")
      .value("getonly", QZ_LIST_NODES_GETONLY, "Returns only only nodes which can be used with the get command.")
      .value("excludestreaming", QZ_LIST_NODES_EXCLUDESTREAMING, "Excludes streaming nodes.")
      .value("excludevectors", QZ_LIST_NODES_EXCLUDEVECTORS, "Excludes vector nodes.");
}

}  // namespace vorlix
