// The flag bits of the node listings (listNodes, listNodesJSON, get, getList),
// combined with |; Python sees them as the enum qzListEnum.
#pragma once

#include <cstdint>

namespace vorlix {

enum QZListNodes_enum : int32_t {
  QZ_LIST_NODES_ALL = 0,
  QZ_LIST_NODES_RECURSIVE = 1,
  QZ_LIST_NODES_ABSOLUTE = 2,
  QZ_LIST_NODES_LEAVESONLY = 4,
  QZ_LIST_NODES_SETTINGSONLY = 8,
  QZ_LIST_NODES_STREAMINGONLY = 16,
  QZ_LIST_NODES_SUBSCRIBEDONLY = 32,
  QZ_LIST_NODES_BASECHANNEL = 64,
  QZ_LIST_NODES_GETONLY = 128,
  QZ_LIST_NODES_EXCLUDESTREAMING = 0x100000,
  QZ_LIST_NODES_EXCLUDEVECTORS = 0x1000000,
};

}  // namespace vorlix
