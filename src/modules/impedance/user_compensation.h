// Moving compensation data between the impedance module, ".cal" files and the
// instrument: the upload of a binary image to the device (interruptible through
// the module's stop-requested flag), the save of the device's user compensation
// into a file (its device read ends when the module is stopped, and a read that
// ends before its transfer does leaves the rest to pass without a wait) and the
// load of a file into the device.
//
// Everything here runs on the impedance module's thread; API threads reach an
// upload only through the stop-requested flag, and a save only through the
// module's stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/client_connection.h"

namespace vorlix {

class ClientSession;
class NodePath;
struct QZEvent;

// Asked by the connection before every block of a vector set: false while the
// stop-requested flag is clear; once it is set, throws QZException "File
// download interrupted.", which ends the set and reaches its caller.
class FileDownloadCancelCallback : public CancelCallback {
 public:
  explicit FileDownloadCancelCallback(const std::atomic<bool>& stopRequested) : stopRequested_(&stopRequested) {}
  bool cancelRequested() override;

 private:
  const std::atomic<bool>* stopRequested_;
};

// Reassembles the device's user compensation bytes from the vector blocks of
// polled events. The read starts with the first block of a transfer (block
// number 0): blocks of the node before it belong to a transfer the read did not
// ask for (the rest of one an earlier read gave up) and are passed over. From
// then on a block is taken only when it continues the transfer exactly: element
// type uint8, the same total in every block, its offset equal to the bytes
// received so far, its elements inside its own slot of the event (up to where the
// next block starts; the last block up to the end of the valid bytes) and inside
// the total, the total at most kMaxBytes. Anything else (another value type or
// path, a failed transfer) fails the read for good. The buffer grows with the
// bytes that really arrive.
class CompensationDataReader {
 public:
  static constexpr uint64_t kMaxBytes = uint64_t{64} << 20;
  enum class State { reading, complete, failed };

  // `path`: the node the blocks must come from (letter case ignored).
  explicit CompensationDataReader(std::string path);

  // Takes one polled event with `validBytes` valid bytes in its data area.
  State take(const QZEvent& event, uint64_t validBytes);
  State state() const noexcept { return state_; }
  const std::vector<uint8_t>& bytes() const noexcept { return bytes_; }

 private:
  State takeBlock(const uint8_t* block, uint64_t available);

  std::string path_;
  State state_ = State::reading;
  bool started_ = false;
  uint64_t total_ = 0;
  std::vector<uint8_t> bytes_;
};

// The rest of the transfer of a device read that ended before the transfer did
// (its time-out, a bad block, a stop). The server sends a transfer whole before
// it answers a later request of the session, so such a read unsubscribes its node
// without waiting for the answer (leave): the answer, a tagged reply among the
// polled values, comes behind the rest and marks its end. Until it has come, a
// request of the session would wait behind the rest, so the session's owner takes
// the rest off the session (take), a bounded wait at a time, and makes no request
// meanwhile. A stalled server still sends the rest once it goes on, so the rest
// stays on its way until its answer comes, also when a silence ended a wait for
// it by a time-out.
//
// Threads: the session's (the impedance module's thread).
class TransferRest {
 public:
  TransferRest();
  ~TransferRest();
  TransferRest(const TransferRest&) = delete;
  TransferRest& operator=(const TransferRest&) = delete;

  // Unsubscribes the node without waiting for the answer; the rest is on its way
  // until the answer comes. A connection that unsubscribes at once (the Tamber
  // server) has waited for the rest already, and nothing stays. A failure of the
  // session is logged only, so that it never hides how the read ended.
  void leave(ClientSession& session, const NodePath& path);
  // Whether the rest is still on its way.
  bool pending() const noexcept { return pending_; }
  // Takes what arrives (values of the node and of any other, dropped) until the
  // answer of the unsubscribe, waiting at most `waitMs` in all by the session's
  // clock; true once nothing of the rest is on its way any more. When nothing has
  // arrived for the silence limit of waiting (counted over every take since the
  // last arrival), throws ApiTimeoutException, as a request whose reply does not
  // come; the rest stays on its way. The silence limit is the reply time-out of
  // the session's connection, unless set. Session errors pass.
  bool take(ClientSession& session, int64_t waitMs);
  // For tests: the silence limit, ms.
  void setSilenceLimit(int64_t milliseconds) noexcept { silenceLimitMs_ = milliseconds; }

 private:
  void end();

  bool pending_ = false;
  std::string path_;  // lower case
  uint32_t tag_ = 0;
  std::optional<int64_t> silenceLimitMs_;
  // How long takes have waited since something last arrived (or the read left), ns.
  int64_t silentNs_ = 0;
  std::unique_ptr<QZEvent> event_;
};

// A message for the module's message list: severity 0 information, 1 warning,
// 2 error.
using CompensationMessageSink = std::function<void(int32_t severity, const std::string& text)>;

// The file name of a user compensation: filename + ".cal", XML-escaped, path
// separators removed (so "a/b&c" gives "ab&amp;c.cal" and "../x" gives "x.cal").
std::string userCompensationFileName(const std::string& filename);

// Writes the binary image to "/<device>/raw/impedance/calib/internal/binarydata"
// (internal data) or ".../user/binarydata" as uint8 elements, asking the stop flag
// before every block. An empty image logs a warning and returns false. Throws the
// session's exceptions and QZException "File download interrupted.".
bool uploadCalibrationData(ClientSession& session, const std::string& device, bool internal,
                           const std::vector<uint8_t>& image, const std::atomic<bool>& stopRequested);

// What the save and the load need of the module.
struct UserCompensationContext {
  ClientSession& session;
  std::string device;
  // The module mutex: held while the `path` and `filename` parameters are read
  // and, in the save, during the whole device read.
  std::mutex& moduleMutex;
  // Called with the mutex held: the `path` and `filename` parameters.
  std::function<std::pair<std::string, std::string>()> readFileParams;
  CompensationMessageSink addMessage;
  std::function<void()> clearMessages;
  const std::atomic<bool>& stopRequested;
  // The rest of the transfer of an earlier device read of the session, which the
  // save lets pass before its own requests, and where it leaves the rest of its
  // own read when that ends early.
  TransferRest& rest;
  // Whether the module was asked to stop (its runnable, not a parameter write,
  // which raises stopRequested as well): the device read of the save gives up
  // before its next wait. Empty: never. Called on the module thread.
  std::function<bool()> stopped = {};
  // Each wait for a block of the device read, ms.
  int64_t pollTimeoutMs = 500;
};

// Copies the device's user compensation into <path>/<userCompensationFileName>.
// False (with an error message) when the device holds none, the name is empty,
// the read fails or is stopped, or the file cannot be written. Session errors
// pass, and the time-out of a rest that stays silent. First the rest of an earlier
// read passes (a stop ends that wait: the save fails as interrupted). The read
// takes the transfer it asks for, so a failed read costs that save only: what
// waits on the session once its subscribe is answered came before and is
// discarded (the rest of an earlier transfer, however late it came); when the
// read ends before its transfer does (its time-out, a bad block, a stop) it does
// not wait behind the rest of the transfer but leaves it in `rest`, taking what
// comes of it within one more wait for a block (none when stopped).
bool saveUserCompensation(const UserCompensationContext& context);

// Reads <path>/<userCompensationFileName>, parses it for the device and uploads
// its image to the node its mode names, then sets
// "/<device>/system/impedance/calib/internal/store" to 1. False (with an error
// message) for an empty name, a missing or unreadable file, or a text that gives
// no image; the message of a text the parser refuses (a number that does not
// convert, internal data of another device, an unknown input) or of a trace of
// more than kMaxCalibPoints points ends with the reason, and nothing is sent.
// Session errors and an interrupted upload pass.
bool loadUserCompensation(const UserCompensationContext& context);

}  // namespace vorlix
