/*
 * Supplies timestamps for values that bring none: server paths get a running clock, device paths
 * the time last recorded for their device. Lookups and updates share entryFor, a linear search
 * that adds missing devices.
 */
#include "session/device_timestamp_table.h"

#include "foundation/node_path.h"
#include "foundation/time_tracker.h"
#include "session/path_helpers.h"

namespace vorlix {

namespace {

int64_t processStartNanoseconds() {
  static const int64_t start = monotonicNanoseconds();
  return start;
}

}  // namespace

int64_t microsecondsSinceStart() {
  // Fetched before the clock is read again, so that the first call cannot give a negative
  // difference.
  const int64_t start = processStartNanoseconds();
  return (monotonicNanoseconds() - start) / 1000;
}

uint64_t DeviceTimestampTable::timestampFor(const NodePath& path) {
  if (isServerNodePath(path.str())) return static_cast<uint64_t>(microsecondsSinceStart());
  const std::string device = deviceFromPath(path.str());
  if (device.empty()) return 1;
  return entryFor(device).timestamp;
}

DeviceTimestampTable::Entry& DeviceTimestampTable::entryFor(const std::string& device) {
  for (Entry& entry : entries_) {
    if (entry.device == device) return entry;
  }
  entries_.push_back(Entry{device, 1});
  // The reference holds only until the next insertion or clear.
  return entries_.back();
}

void DeviceTimestampTable::setTimestamp(const NodePath& path, uint64_t timestamp) {
  const std::string device = deviceFromPath(path.str());
  if (!device.empty()) entryFor(device).timestamp = timestamp;
}

}  // namespace vorlix
