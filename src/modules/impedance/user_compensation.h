// Moving compensation data between the impedance module, ".cal" files and the
// instrument: the upload of a binary image to the device (interruptible through
// the module's stop-requested flag), the save of the device's user compensation
// into a file (its device read ends when the module is stopped) and the load of
// a file into the device.
//
// Everything here runs on the impedance module's thread; API threads reach an
// upload only through the stop-requested flag, and a save only through the
// module's stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "connection/client_connection.h"

namespace vorlix {

class ClientSession;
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
// pass. The read takes the transfer it asks for: what still waits of the node
// when it ends (the rest of a transfer it gave up) is discarded, so a failed read
// costs that save only. A stopped read returns at once, the node still
// subscribed and the rest of its transfer on the way; the next read passes over
// that rest.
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
