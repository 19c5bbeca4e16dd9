#include "modules/impedance/user_compensation.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/exceptions.hpp>

#include "foundation/client_exception.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/text_utils.h"
#include "foundation/time_tracker.h"
#include "foundation/vector_element_type.h"
#include "modules/impedance/calib_traces.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_vector_data.h"
#include "save/save_naming.h"
#include "session/client_session.h"
#include "session/path_helpers.h"
#include "session/reply_tracker.h"

namespace vorlix {

namespace {

constexpr uint8_t kTransferFailed = 0x2;

std::string devicePath(const std::string& device, const char* rest) { return "/" + device + rest; }

void logUnsubscribeFailure(const NodePath& path, const std::exception& error) {
  VORLIX_LOG(warning) << "Impedance module: unsubscribing " << path.str() << " failed: " << error.what();
}

// Unsubscribes when the device read ends, however it ends, unless it was left;
// a failure of its own is logged only, so that it never hides the read's result.
class DataSubscription {
 public:
  DataSubscription(ClientSession& session, const NodePath& path) : session_(session), path_(path) {
    session_.subscribe(path_);
  }
  ~DataSubscription() {
    if (left_) return;
    try {
      session_.unsubscribe(path_);
    } catch (const std::exception& e) {
      logUnsubscribeFailure(path_, e);
    }
  }
  DataSubscription(const DataSubscription&) = delete;
  DataSubscription& operator=(const DataSubscription&) = delete;

  // Unsubscribes without waiting for the reply, which the server sends behind
  // the rest of the transfer: `rest` tells when that has passed.
  void leave(TransferRest& rest) {
    left_ = true;
    rest.leave(session_, path_);
  }

 private:
  ClientSession& session_;
  const NodePath& path_;
  bool left_ = false;
};

// Drops every value that waits on the session once the subscribe of a read is
// answered, before the read asks for its transfer. The server sends a transfer
// whole before it answers a later request, so what came before that answer is
// none of the read's: the rest of a transfer an earlier read gave up (however
// late a stalled server sent it), the answer to that read's unsubscribe, a
// transfer an earlier subscription brought. The read then starts at its own.
void discardEarlierValues(ClientSession& session, QZEvent& event) {
  for (;;) {
    event.valueType = 0;
    event.count = 0;
    if (session.pollValue(event, 0).check == PolledValue::none) return;
  }
}

bool stopped(const UserCompensationContext& context) { return context.stopped && context.stopped(); }

void reportInterruptedRead(const UserCompensationContext& context) {
  VORLIX_LOG(warning) << "Reading the compensation data was interrupted. Failed to save compensation data.";
  context.addMessage(2, "Reading the compensation data was interrupted. Failed to save compensation data.");
}

}  // namespace

TransferRest::TransferRest() = default;
TransferRest::~TransferRest() = default;

void TransferRest::leave(ClientSession& session, const NodePath& path) {
  path_ = toLowerPath(path.str());
  ++tag_;
  try {
    pending_ = session.asyncUnsubscribe(path, tag_);
  } catch (const std::exception& error) {
    logUnsubscribeFailure(path, error);
    pending_ = false;
  }
  if (!pending_) return;
  silentNs_ = 0;
  if (!event_) event_ = std::make_unique<QZEvent>();
}

bool TransferRest::take(ClientSession& session, int64_t waitMs) {
  constexpr int64_t kNsPerMs = 1'000'000;
  TimeTracker& clock = *session.timeTracker();
  const int64_t silenceLimitMs = silenceLimitMs_ ? *silenceLimitMs_ : session.connection().replyTimeout().count();
  const int64_t started = clock.update();
  // The silence counts while a take waits, not between takes.
  int64_t counted = started;
  while (pending_) {
    const int64_t now = clock.update();
    silentNs_ += now - counted;
    counted = now;
    const int64_t silenceLeftMs = silenceLimitMs - silentNs_ / kNsPerMs;
    if (silenceLeftMs <= 0) {
      // A later wait for it waits as long again.
      silentNs_ = 0;
      VORLIX_LOG(warning) << "Impedance module: the rest of the transfer of " << path_ << " stopped arriving.";
      VORLIX_THROW(ApiTimeoutException());
    }
    const int64_t leftMs = waitMs - (now - started) / kNsPerMs;
    if (leftMs <= 0) return false;
    event_->valueType = 0;
    event_->count = 0;
    const PolledValue polled = session.pollValue(*event_, std::min(leftMs, silenceLeftMs));
    if (polled.check == PolledValue::none) continue;
    silentNs_ = 0;
    counted = clock.update();
    if (event_->valueType != QZ_VALUE_TYPE_ASYNC_REPLY || polled.key != path_) continue;
    for (const AsyncReplyRecord& reply : readAsyncReplies(*event_, polled.bytes)) {
      if (reply.tag == tag_) end();
    }
  }
  return true;
}

void TransferRest::end() {
  pending_ = false;
  event_.reset();
}

bool FileDownloadCancelCallback::cancelRequested() {
  if (stopRequested_->load()) VORLIX_THROW(QZException("File download interrupted."));
  return false;
}

CompensationDataReader::CompensationDataReader(std::string path) : path_(toLowerPath(path)) {}

CompensationDataReader::State CompensationDataReader::take(const QZEvent& event, uint64_t validBytes) {
  if (state_ != State::reading) return state_;
  const uint64_t available = std::min<uint64_t>(validBytes, kQZEventDataSize);
  if (event.valueType != QZ_VALUE_TYPE_VECTOR_DATA || event.count == 0 ||
      toLowerPath(detail::eventPath(event)) != path_) {
    return state_ = State::failed;
  }
  for (uint64_t i = 0; i < event.count && state_ == State::reading; ++i) {
    const uint64_t at = i * kQZVectorDataStride;
    if (at >= available) return state_ = State::failed;
    state_ = takeBlock(event.data + at, vectorBlockSlotEnd(i, event.count, available) - at);
  }
  return state_;
}

CompensationDataReader::State CompensationDataReader::takeBlock(const uint8_t* block, uint64_t available) {
  if (available < kQZVectorDataHeaderBytes) return State::failed;
  QZVectorData header;
  std::memcpy(static_cast<void*>(&header), block, kQZVectorDataHeaderBytes);
  if (!started_ && header.blockNumber != 0) return State::reading;
  if ((header.flags & kTransferFailed) != 0 || header.elementType != QZ_VECTOR_ELEMENT_TYPE_UINT8) {
    return State::failed;
  }
  if (!started_) {
    if (header.totalElements > kMaxBytes) return State::failed;
    total_ = header.totalElements;
    started_ = true;
  } else if (header.totalElements != total_) {
    return State::failed;
  }
  const uint64_t received = bytes_.size();
  const uint64_t count = header.blockElements;
  if (header.blockOffset != received || count > total_ - received ||
      count > available - kQZVectorDataHeaderBytes) {
    return State::failed;
  }
  const uint8_t* elements = block + kQZVectorDataHeaderBytes;
  bytes_.insert(bytes_.end(), elements, elements + count);
  return bytes_.size() == total_ ? State::complete : State::reading;
}

std::string userCompensationFileName(const std::string& filename) {
  std::string name = filename + ".cal";
  escapeXml(name);
  removePathSeparators(name);
  return name;
}

bool uploadCalibrationData(ClientSession& session, const std::string& device, bool internal,
                           const std::vector<uint8_t>& image, const std::atomic<bool>& stopRequested) {
  const NodePath target(devicePath(device, internal ? "/raw/impedance/calib/internal/binarydata"
                                                    : "/raw/impedance/calib/user/binarydata"));
  if (image.empty()) {
    VORLIX_LOG(warning) << "Impedance module: Calibration data is empty and won't be transfered to data server.";
    return false;
  }
  auto cancel = std::make_shared<FileDownloadCancelCallback>(stopRequested);
  session.setCancelCallback(cancel);
  session.setVector(target, image.data(), QZ_VECTOR_ELEMENT_TYPE_UINT8, image.size());
  // The session keeps a weak reference only: the callback ends here.
  cancel.reset();
  return true;
}

bool saveUserCompensation(const UserCompensationContext& context) {
  context.clearMessages();
  // This read's requests would wait behind the rest of an earlier one, and the
  // rest would end this read.
  while (!context.rest.take(context.session, context.pollTimeoutMs)) {
    if (stopped(context)) {
      reportInterruptedRead(context);
      return false;
    }
  }
  if (context.session.getInt(NodePath(devicePath(context.device, "/system/impedance/calib/user/valid"))) == 0) {
    VORLIX_LOG(status) << "No valid user compensation found.";
    context.addMessage(2, "No valid user compensation found.");
    return false;
  }
  std::vector<uint8_t> content;
  std::string name;
  boost::filesystem::path file;
  bool gaveUp = false;
  {
    std::lock_guard<std::mutex> lock(context.moduleMutex);
    const auto [directory, filename] = context.readFileParams();
    if (filename.empty()) {
      VORLIX_LOG(status) << "Filename cannot be empty. Will not save user compensation.";
      context.addMessage(2, "Filename cannot be empty. Will not save user compensation.");
      return false;
    }
    name = userCompensationFileName(filename);
    file = boost::filesystem::path(directory) / name;

    const NodePath dataPath(devicePath(context.device, "/system/impedance/calib/user/data"));
    CompensationDataReader reader(dataPath.str());
    auto event = std::make_unique<QZEvent>();
    bool interrupted = false;
    {
      DataSubscription subscription(context.session, dataPath);
      discardEarlierValues(context.session, *event);
      context.session.getAsEvent(dataPath);
      while (reader.state() == CompensationDataReader::State::reading) {
        if (stopped(context)) {
          interrupted = true;
          break;
        }
        event->valueType = 0;
        event->count = 0;
        const uint64_t bytes = context.session.pollValue(*event, context.pollTimeoutMs).bytes;
        reader.take(*event, bytes);
      }
      if (reader.state() != CompensationDataReader::State::complete) subscription.leave(context.rest);
    }
    if (interrupted) {
      // The module's session is closed or waits for its next turn; neither
      // needs the rest of the transfer now.
      reportInterruptedRead(context);
      return false;
    }
    gaveUp = reader.state() != CompensationDataReader::State::complete;
    if (!gaveUp) content = reader.bytes();
  }
  if (gaveUp) {
    // On a quick server the rest is through within the wait for one more block;
    // a slow one's is left to pass later.
    if (!stopped(context)) context.rest.take(context.session, context.pollTimeoutMs);
    VORLIX_LOG(error) << "Cannot read compensation data. Failed to save compensation data.";
    context.addMessage(2, "Cannot read compensation data. Failed to save compensation data.");
    return false;
  }
  std::ofstream out(file.string(), std::ios::out | std::ios::trunc | std::ios::binary);
  if (out) out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (out) out.close();
  if (!out) {
    VORLIX_LOG(error) << "Cannot open file " << name << ". Failed to save compensation data.";
    context.addMessage(2, "Cannot open file " + name + ". Failed to save compensation data.");
    return false;
  }
  VORLIX_LOG(status) << "Successfully saved user compensation as '" << name << "'.";
  context.addMessage(0, "Successfully saved user compensation as '" + name + "'.");
  return true;
}

bool loadUserCompensation(const UserCompensationContext& context) {
  context.clearMessages();
  std::string directory;
  std::string filename;
  {
    std::lock_guard<std::mutex> lock(context.moduleMutex);
    std::tie(directory, filename) = context.readFileParams();
  }
  if (filename.empty()) {
    VORLIX_LOG(status) << "Please choose a file to load a user compensation.";
    context.addMessage(2, "Please choose a file to load a user compensation.");
    return false;
  }
  // Cleaned as the save cleans it: the name stays inside the folder and finds
  // what the save wrote.
  const std::string name = userCompensationFileName(filename);
  const boost::filesystem::path file = boost::filesystem::path(directory) / name;
  boost::system::error_code error;
  if (!boost::filesystem::is_regular_file(file, error)) {
    VORLIX_LOG(status) << "File '" << name << "' does not exist.";
    context.addMessage(2, "File '" + name + "' does not exist.");
    return false;
  }
  std::ifstream in(file.string(), std::ios::in | std::ios::binary);
  if (!in) {
    VORLIX_LOG(error) << "Cannot open file '" << name << "'.";
    context.addMessage(2, "Cannot open file '" + name + "'.");
    return false;
  }
  const std::vector<uint8_t> text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();

  // A file the parser refuses is a failed load like any other bad file: the
  // module reports why and keeps serving.
  CalibTraces loaded;
  std::string reason;
  try {
    loaded.parseCalibTraceJSON(text, context.device);
  } catch (const boost::property_tree::ptree_bad_data& error) {
    reason = error.what();
  } catch (const QZException& error) {
    reason = error.what();
  }
  for (const CalibTrace& trace : loaded.traces) {
    if (!reason.empty()) break;
    if (trace.FREQUENCY.size() > kMaxCalibPoints) {
      reason = "Maximum " + std::to_string(kMaxCalibPoints) + " points are allowed for the user compensation.";
    }
  }
  std::vector<uint8_t> image;
  if (reason.empty()) loaded.writeCalibTraceBinary(image);
  // The target follows the data sent, not the module's own compensation.
  const bool internal = loaded.MODE == QZ_IMPEDANCE_CALIB_MODE_INTERNAL;
  if (!image.empty() && uploadCalibrationData(context.session, context.device, internal, image,
                                              context.stopRequested)) {
    VORLIX_LOG(status) << "Successfully loaded user compensation '" << name << "'.";
    context.addMessage(0, "Successfully loaded user compensation '" + name + "'.");
    context.session.setInt(NodePath(devicePath(context.device, "/system/impedance/calib/internal/store")), 1);
    return true;
  }
  const std::string message = "Failed to load user compensation '" + name +
                              "'. \nPlease make sure you are using an original compensation file." +
                              (reason.empty() ? std::string() : " " + reason);
  VORLIX_LOG(error) << message;
  context.addMessage(2, message);
  return false;
}

}  // namespace vorlix
