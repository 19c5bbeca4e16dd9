// Per session the newest demodulator timestamp of each device, with which values
// that arrive without a timestamp of their own are stamped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix {

class NodePath;

// Microseconds of the monotonic clock since the first call of this function (or
// the first stamping of a "/qz/" value) in the process.
int64_t microsecondsSinceStart();

class DeviceTimestampTable {
 public:
  struct Entry {
    std::string device;  // lower case, as deviceFromPath gives it
    uint64_t timestamp = 1;
  };

  void clear() noexcept { entries_.clear(); }
  // microsecondsSinceStart for a path below "/qz/" (any letter case); 1 for a path
  // without a device id; else the device's timestamp, 1 for a device not seen
  // before (which is then entered with 1).
  uint64_t timestampFor(const NodePath& path);
  // The entry of a device id (not empty); a new entry starts with timestamp 1.
  Entry& entryFor(const std::string& device);
  // Records the timestamp for the device of the path; a path without device id
  // changes nothing.
  void setTimestamp(const NodePath& path, uint64_t timestamp);

  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace vorlix
