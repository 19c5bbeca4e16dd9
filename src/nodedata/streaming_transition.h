// A moment at which streaming of data was switched on or off, as the save engine
// records it, and the file properties of the segment it opens.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nodedata/file_format_properties.h"

namespace vorlix {

struct StreamingTransition {
  // The moment of the transition in the clock of each device involved.
  std::vector<std::pair<std::string, uint64_t>> timestamps;
  bool streamingOn = false;
  bool unchanged = false;
  FileFormatProperties properties;

  // The timestamp of the first pair whose device id equals `device` exactly
  // (case matters); otherwise that of the first pair; 0 without pairs.
  uint64_t timestampFor(std::string device) const;
};

}  // namespace vorlix
