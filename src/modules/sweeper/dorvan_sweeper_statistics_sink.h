// What the Dorvan sweeper's producer of sweep points reports to: the sweep
// settings it reads (grid, grid node, device), the progress it writes (grid index
// and timestamp of the point being reported, with the grid-index signal) and the
// sink that turns the statistics of each point into the module's result tree.
// An index equal to the grid size on the grid-index signal completes the sweep:
// the sink finishes the last chunk of every result node and calls its completion
// callback.
//
// Threads: the module thread only (the grid-index slot runs on the thread that
// emits the signal).
#pragma once

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "modules/sweeper/sweep_result_tree.h"

namespace vorlix {

class ClientSession;

// A value with a signal through which its producer announces new values.
struct ObservableValue {
  uint64_t value = 0;
  bool flag = false;
  boost::signals2::signal<void(uint64_t)> signal;
};

struct DorvanSweepProgress {
  ObservableValue gridIndex;
  ObservableValue timestamp;
};

struct DorvanSweepSettings {
  uint64_t sweepMode = 1;
  // The swept node, relative to the device.
  std::string gridNode = "oscs/0/freq";
  std::vector<double> grid;
  uint64_t gridFlags = 0;
  std::string device;
};

namespace detail {

// Ends one signal connection when it goes.
class ScopedSubscription {
 public:
  ScopedSubscription() = default;
  explicit ScopedSubscription(boost::signals2::connection connection) : connection_(std::move(connection)) {}
  ~ScopedSubscription() { connection_.disconnect(); }
  ScopedSubscription(ScopedSubscription&& other) noexcept : connection_(std::move(other.connection_)) {
    other.connection_ = {};
  }
  ScopedSubscription& operator=(ScopedSubscription&& other) noexcept {
    if (this != &other) {
      connection_.disconnect();
      connection_ = std::move(other.connection_);
      other.connection_ = {};
    }
    return *this;
  }
  ScopedSubscription(const ScopedSubscription&) = delete;
  ScopedSubscription& operator=(const ScopedSubscription&) = delete;

  bool connected() const noexcept { return connection_.connected(); }

 private:
  boost::signals2::connection connection_;
};

// The receiver of a sweeper's point statistics.
class StatisticsSink {
 public:
  virtual ~StatisticsSink() = default;
  virtual void onStatistics(const std::string& path, const EventStatistics& statistics) = 0;
};

class DorvanSweeperStatisticsSink final : public StatisticsSink {
 public:
  DorvanSweeperStatisticsSink(const DorvanSweepSettings& settings, DorvanSweepProgress& progress,
                              ClientSession& session, ChunkNameGenerator& chunkNames,
                              std::function<void()> onComplete);
  ~DorvanSweeperStatisticsSink() override;

  // Writes the point at progress.gridIndex of the node of the path, with the grid
  // value of that index. An index at or beyond the grid writes nothing (a
  // throttled warning). Throws what reading the node's time base throws.
  void onStatistics(const std::string& path, const EventStatistics& statistics) override;
  // Hands the results to a reader (SweepResultTree::transferTo).
  void transferResults(CoreNodeTree& target, bool keepCopy);
  // Connects the completion of a sweep to the grid-index signal; the slot throws
  // std::bad_function_call when the callback is empty.
  ScopedSubscription subscribeToNodeGridIndex(std::function<void()> onComplete);

  SweepResultTree& results() noexcept { return results_; }

 private:
  const DorvanSweepSettings& settings_;
  DorvanSweepProgress& progress_;
  ClientSession& session_;
  SweepResultTree results_;
  ScopedSubscription subscription_;
};

}  // namespace detail
}  // namespace vorlix
