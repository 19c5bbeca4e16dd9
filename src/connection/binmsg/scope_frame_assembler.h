// Reassembly of the scope packets that the data server streams for one scope wave
// node into scope wave events. Packets stay in the receive queue (held) until the
// delivery that decodes them straight into the caller's event.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "connection/binmsg/scope_packet.h"
#include "connection/binmsg/session_raw_sequence.h"
#include "foundation/deadline.h"
#include "nodedata/qz_api_version.h"

namespace vorlix {

struct QZEvent;
class TimeTracker;

class ScopeFrameAssembler {
 public:
  static constexpr int64_t kDefaultContinuationTimeoutNs = 10'000'000'000;

  ScopeFrameAssembler(ReceiveDeque& deque, std::shared_ptr<TimeTracker> tracker, std::string path,
                      QZAPIVersion_enum apiLevel, int64_t continuationTimeoutNs = kDefaultContinuationTimeoutNs);

  // One value frame of value type 35 that the poll cursor has just passed. True
  // when the event was filled; `dataBytes` then holds the valid bytes of its data.
  // The poll cursor may be stepped back onto the frame.
  bool processFrame(SessionRawSequence& frame, ReceiveDequeCursor& pollCursor, QZEvent& event, uint64_t& dataBytes);
  // Called after every queued frame was looked at: delivers what a shot that stopped
  // arriving, or a single-frame stream, has collected.
  bool checkContinuation(QZEvent& event, uint64_t& dataBytes);

  // Tracker time after which checkContinuation may deliver; the largest time when
  // nothing waits for a continuation.
  int64_t continuationDue() const noexcept {
    return continuation_.isStopped() ? std::numeric_limits<int64_t>::max() : continuation_.deadline() + 1;
  }

  int state() const noexcept { return state_; }
  const std::string& path() const noexcept { return path_; }
  // Samples one event can hold for the shot's encoding and the API level.
  uint64_t capacity() const noexcept { return shot_.capacity; }

 private:
  struct Shot {
    ScopeFrameHeader header;
    bool valid = false;
    uint32_t frameSize = 0;
    uint32_t sampleBytes = 0;
    uint32_t encoding = 0;
    uint64_t samplesDelivered = 0;
    int64_t lastDecoded = -1;
    uint64_t lastFrameTimestamp = 0;
    uint64_t padding = 0;  // leading zeros still to insert
    uint64_t skip = 0;
    uint64_t trimmed = 0;
    double clock = 0;
    std::string reportedPath;
    uint64_t capacity = 0;
  };

  bool startShot(const ScopeFrameHeader& header, const ScopePacket& packet);
  bool deliver(QZEvent& event, uint64_t& dataBytes);
  void decodePacket(const ScopePacket& packet, uint8_t* samples, bool storeSamples, uint64_t sampleSize);
  uint64_t fillRecord(QZEvent& event, uint64_t sampleOffset);
  uint64_t fillRecordLevelOne(QZEvent& event, bool finished);
  uint64_t capacityFor(uint32_t encoding) const noexcept;

  ReceiveDeque& deque_;
  std::shared_ptr<TimeTracker> tracker_;
  std::string path_;
  QZAPIVersion_enum apiLevel_;
  int state_ = 0;
  Deadline continuation_;
  ReceiveDequeCursor endCursor_;
  Shot shot_;
  uint32_t blocksDelivered_ = 0;
  uint64_t pending_ = 0;
  uint64_t expected_ = 0;
  uint32_t packetsTakenIn_ = 0;
  uint32_t idleStepBacks_ = 0;
  uint64_t skipRemaining_ = 0;
  bool continuity_ = true;
  bool complete_ = true;
};

}  // namespace vorlix
