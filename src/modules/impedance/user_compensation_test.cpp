#include "modules/impedance/user_compensation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "foundation/client_exception.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/impedance/calib_traces.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_vector_data.h"
#include "session/testsupport/session_fixture.h"

namespace vorlix {
namespace {

using testsupport::claiming;
using testsupport::inOneEvent;
using testsupport::ScriptedEvent;
using testsupport::VectorBlockSpec;

const std::string kDataPath = "/dev3001/system/impedance/calib/user/data";

ScriptedEvent block(uint64_t total, uint64_t offset, std::vector<uint8_t> bytes, uint32_t number = 0) {
  VectorBlockSpec spec;
  spec.blockNumber = number;
  spec.totalElements = total;
  spec.blockOffset = offset;
  spec.elementType = 0;
  spec.elements = std::move(bytes);
  return testsupport::vectorBlockEvent(kDataPath, spec);
}

// A poll that finds nothing: what waits when a read begins ends with it, and the
// read's transfer comes after its request.
const ScriptedEvent kNothing;

// The answer to the asynchronous unsubscribe of the data node with `tag`.
ScriptedEvent unsubscribed(uint32_t tag) {
  constexpr uint16_t kUnsubscribe = 3;
  return testsupport::asyncReplyEvent(kDataPath, {{kUnsubscribe, 0, tag}});
}

std::vector<uint8_t> countingBytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

TEST(UserCompensationFileName, StaysOneEscapedNameInTheFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b&c", "ab&amp;c.cal"}, {"..\\x", "x.cal"},          {"../../etc/passwd", "etcpasswd.cal"},
      {"x.cal", "x.cal.cal"},    {"a&amp;b", "a&amp;b.cal"}, {"<x>", "&lt;x&gt;.cal"},
  };
  for (const auto& [filename, expected] : cases) EXPECT_EQ(userCompensationFileName(filename), expected) << filename;
}

TEST(FileDownloadCancelCallback, ThrowsOnceTheStopFlagIsSet) {
  std::atomic<bool> stop{false};
  FileDownloadCancelCallback callback(stop);
  EXPECT_FALSE(callback.cancelRequested());
  stop = true;
  VORLIX_EXPECT_THROW_TEXT(callback.cancelRequested(), QZException, "File download interrupted.");
}

// ---- The block reader

struct ReaderCase {
  const char* name;
  std::vector<ScriptedEvent> events;
  CompensationDataReader::State state;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

ScriptedEvent withType(ScriptedEvent event, uint8_t elementType) {
  event.data[37] = elementType;
  return event;
}

ScriptedEvent failedTransfer(ScriptedEvent event) {
  event.data[36] |= 0x2;
  return event;
}

ScriptedEvent reportingBytes(ScriptedEvent event, uint64_t bytes) {
  event.reportedBytes = bytes;
  return event;
}

ScriptedEvent onPath(ScriptedEvent event, std::string path) {
  event.path = std::move(path);
  return event;
}

class CompensationDataReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(CompensationDataReaderTest, TakesOnlyBlocksThatContinueTheTransfer) {
  const ReaderCase& c = GetParam();
  CompensationDataReader reader(kDataPath);
  auto event = std::make_unique<QZEvent>();
  for (const ScriptedEvent& scripted : c.events) {
    const uint64_t bytes = testsupport::FakeClientConnection::fill(scripted, *event);
    reader.take(*event, bytes);
  }
  EXPECT_EQ(reader.state(), c.state);
  if (c.state == CompensationDataReader::State::complete) {
    EXPECT_EQ(reader.bytes(), countingBytes(10));
  }
  // Nothing is kept of a transfer that claims more than the cap.
  EXPECT_LE(reader.bytes().capacity(), 64u);
}

using State = CompensationDataReader::State;
INSTANTIATE_TEST_SUITE_P(
    Cases, CompensationDataReaderTest,
    ::testing::Values(
        ReaderCase{"inTwoBlocks", {block(10, 0, countingBytes(4)), block(10, 4, countingBytes(6, 4))},
                   State::complete},
        ReaderCase{"pathInOtherCase",
                   {onPath(block(10, 0, countingBytes(10)), "/DEV3001/SYSTEM/IMPEDANCE/CALIB/USER/DATA")},
                   State::complete},
        ReaderCase{"firstBlockOnly", {block(10, 0, countingBytes(4))}, State::reading},
        // The rest of a transfer an earlier read gave up, whatever its blocks hold,
        // is passed over until a transfer starts.
        ReaderCase{"restOfAnEarlierTransfer",
                   {block(12, 4, countingBytes(4, 50), 1), withType(block(12, 8, countingBytes(4, 60), 2), 1),
                    failedTransfer(block(12, 8, countingBytes(4, 60), 2)), block(10, 0, countingBytes(4)),
                    block(10, 4, countingBytes(6, 4), 1)},
                   State::complete},
        ReaderCase{"restOfAnEarlierTransferOnly", {block(12, 4, countingBytes(8, 50), 1)}, State::reading},
        ReaderCase{"restAndFreshTransferInOneEvent",
                   {inOneEvent({block(12, 8, countingBytes(4, 50), 2), block(10, 0, countingBytes(10))})},
                   State::complete},
        ReaderCase{"gapBetweenBlocks", {block(10, 0, countingBytes(4)), block(10, 5, countingBytes(5, 5))},
                   State::failed},
        ReaderCase{"blockRepeated", {block(10, 0, countingBytes(4)), block(10, 0, countingBytes(4))}, State::failed},
        ReaderCase{"firstBlockNotAtZero", {block(10, 4, countingBytes(6, 4))}, State::failed},
        ReaderCase{"totalOfOneGiB", {block(uint64_t{1} << 30, 0, countingBytes(10))}, State::failed},
        ReaderCase{"totalChanges", {block(10, 0, countingBytes(4)), block(12, 4, countingBytes(6, 4))},
                   State::failed},
        ReaderCase{"blockBeyondTotal", {block(3, 0, countingBytes(4))}, State::failed},
        ReaderCase{"blocksInOneEvent",
                   {inOneEvent({block(10, 0, countingBytes(8)), block(10, 8, countingBytes(2, 8))})},
                   State::complete},
        // Block 0 claims the bytes of the whole event: its own 8 and the header of
        // block 1 are no transfer of 10 bytes.
        ReaderCase{"blockBeyondItsSlot",
                   {inOneEvent({claiming(block(10, 0, countingBytes(8)), 10), block(10, 8, countingBytes(2, 8))})},
                   State::failed},
        ReaderCase{"countBeyondTheEvent", {reportingBytes(block(10, 0, countingBytes(10)), 296 + 9)},
                   State::failed},
        ReaderCase{"uint16Elements", {withType(block(10, 0, countingBytes(10)), 1)}, State::failed},
        ReaderCase{"failedTransfer", {failedTransfer(block(10, 0, countingBytes(10)))}, State::failed},
        ReaderCase{"otherPath", {onPath(block(10, 0, countingBytes(10)), "/dev3001/demods/0/sample")},
                   State::failed},
        ReaderCase{"otherValueType", {testsupport::doubleEvent(kDataPath, 1.0)}, State::failed},
        ReaderCase{"nothingArrived", {ScriptedEvent{}}, State::failed}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Upload, save and load on a scripted session

class UserCompensationTest : public testsupport::SessionFixture {
 protected:
  UserCompensationTest() {
    connect();
    fake_->integers["/dev3001/system/impedance/calib/user/valid"] = 1;
  }

  UserCompensationContext context() {
    return UserCompensationContext{
        *session_,
        "dev3001",
        mutex_,
        [this] { return std::make_pair(directory_.path(), filename_); },
        [this](int32_t severity, const std::string& text) { messages_.emplace_back(severity, text); },
        [this] { messages_.clear(); },
        stop_,
        rest_,
    };
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(directory_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  void writeFile(const std::string& name, const std::string& text) const {
    std::ofstream(directory_.path() + "/" + name, std::ios::binary) << text;
  }

  static std::string oneTraceText() { return testsupport::readFile(VORLIX_SOURCE_DIR "/src/modules/impedance/testdata/one_trace.cal"); }

  // The image of a text as the device gets it.
  static std::vector<uint8_t> imageOf(const std::string& text) {
    CalibTraces traces;
    traces.parseCalibTraceJSON(std::vector<uint8_t>(text.begin(), text.end()), "dev3001");
    std::vector<uint8_t> image;
    traces.writeCalibTraceBinary(image);
    return image;
  }

  using Message = std::pair<int32_t, std::string>;
  testing::TemporaryDirectory directory_;
  std::string filename_ = "a/b&c";
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  TransferRest rest_;
  std::vector<Message> messages_{{0, "from before"}};
};

TEST_F(UserCompensationTest, UploadSendsTheImageToTheNodeOfItsKind) {
  const std::vector<uint8_t> image = {1, 2, 3};
  EXPECT_TRUE(uploadCalibrationData(*session_, "dev3001", false, image, stop_));
  EXPECT_TRUE(uploadCalibrationData(*session_, "dev3001", true, image, stop_));
  ASSERT_EQ(fake_->vectors.size(), 2u);
  EXPECT_EQ(fake_->vectors[0].path, "/dev3001/raw/impedance/calib/user/binarydata");
  EXPECT_EQ(fake_->vectors[1].path, "/dev3001/raw/impedance/calib/internal/binarydata");
  EXPECT_EQ(fake_->vectors[0].elementType, QZ_VECTOR_ELEMENT_TYPE_UINT8);
  EXPECT_EQ(fake_->vectors[0].bytes, image);
  // The cancel callback is handed over before each write.
  EXPECT_EQ(fake_->count("setCancelCallback"), 2u);

  testing::LogMessages log;
  EXPECT_FALSE(uploadCalibrationData(*session_, "dev3001", false, {}, stop_));
  EXPECT_EQ(fake_->vectors.size(), 2u);
  EXPECT_TRUE(log.contains("warning",
                           "Impedance module: Calibration data is empty and won't be transfered to data server."));
}

TEST_F(UserCompensationTest, SaveWritesTheDeviceBytesUnderTheCleanedName) {
  const auto content = countingBytes(10000, 7);
  fake_->events.push_back(kNothing);
  for (size_t offset = 0; offset < content.size(); offset += 4096) {
    const size_t n = std::min<size_t>(4096, content.size() - offset);
    fake_->events.push_back(block(content.size(), offset, {content.begin() + offset, content.begin() + offset + n}));
  }
  EXPECT_TRUE(saveUserCompensation(context()));
  EXPECT_EQ(files(), std::vector<std::string>{"ab&amp;c.cal"});
  const std::string written = testsupport::readFile(directory_.path() + "/ab&amp;c.cal");
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), content);
  EXPECT_EQ(messages_, (std::vector<Message>{{0, "Successfully saved user compensation as 'ab&amp;c.cal'."}}));
  EXPECT_EQ(fake_->count("subscribe " + kDataPath), 1u);
  EXPECT_EQ(fake_->count("getValueAsPollData " + kDataPath), 1u);
  EXPECT_EQ(fake_->count("unsubscribe " + kDataPath), 1u);
  // What waited is taken without a wait; each block is waited for 500 ms.
  EXPECT_EQ(fake_->pollTimeouts, (std::vector<int64_t>{0, 500, 500, 500}));
}

struct SaveFailure {
  const char* name;
  std::vector<ScriptedEvent> events;
};

void PrintTo(const SaveFailure& c, std::ostream* os) { *os << c.name; }

class SaveFailureTest : public UserCompensationTest, public ::testing::WithParamInterface<SaveFailure> {};

// The read that fails does not wait for its unsubscribe: the answer comes behind
// the rest of the transfer, which the save takes within one more wait for a block.
TEST_P(SaveFailureTest, AReadThatFailsWritesNothing) {
  fake_->events.push_back(kNothing);
  for (const ScriptedEvent& event : GetParam().events) fake_->events.push_back(event);
  fake_->events.push_back(block(10, 8, countingBytes(2, 8), 2));
  fake_->events.push_back(unsubscribed(1));
  EXPECT_FALSE(saveUserCompensation(context()));
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(messages_, (std::vector<Message>{{2, "Cannot read compensation data. Failed to save compensation data."}}));
  EXPECT_EQ(fake_->count("unsubscribe " + kDataPath), 0u);
  EXPECT_EQ(fake_->count("asyncSubscribe " + kDataPath + " off 1"), 1u);
  EXPECT_FALSE(rest_.pending());
  EXPECT_TRUE(fake_->events.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveFailureTest,
                         ::testing::Values(SaveFailure{"badOffset", {block(10, 0, countingBytes(4)),
                                                                     block(10, 6, countingBytes(4, 6))}},
                                           SaveFailure{"oneGiBTotal", {block(uint64_t{1} << 30, 0, countingBytes(10))}},
                                           SaveFailure{"timeOut", {block(10, 0, countingBytes(4)), kNothing}},
                                           SaveFailure{"otherElementType", {withType(block(10, 0, countingBytes(10)), 5)}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read that times out half-way fails that save only, at once: the rest of its
// transfer, arriving later, passes before the next save sends anything and is not
// taken as the start of its data, nor is a transfer the subscription brings after
// a read, which waits when the next read begins.
TEST_F(UserCompensationTest, ASaveAfterATimedOutReadWritesItsOwnTransfer) {
  const auto stale = countingBytes(12, 50);
  const auto content = countingBytes(10, 7);
  // Nothing more comes within the read's wait, nor within the save's wait for the rest.
  fake_->events = {kNothing, block(12, 0, {stale.begin(), stale.begin() + 4}), kNothing};
  filename_ = "first";
  EXPECT_FALSE(saveUserCompensation(context()));
  EXPECT_EQ(messages_, (std::vector<Message>{{2, "Cannot read compensation data. Failed to save compensation data."}}));
  EXPECT_TRUE(rest_.pending());
  EXPECT_EQ(fake_->calls.back(), "asyncSubscribe " + kDataPath + " off 1");

  for (const ScriptedEvent& event :
       {// The rest, and a value of another node, before the answer.
        block(12, 4, {stale.begin() + 4, stale.begin() + 8}, 1), testsupport::doubleEvent("/dev3001/oscs/0/freq", 1.0),
        block(12, 8, {stale.begin() + 8, stale.end()}, 2), unsubscribed(1), kNothing,
        // The next read's own transfer, then one the subscription brings.
        block(10, 0, {content.begin(), content.begin() + 6}), block(10, 6, {content.begin() + 6, content.end()}, 1),
        block(12, 0, stale), kNothing,
        // The read after that.
        block(10, 0, content)}) {
    fake_->events.push_back(event);
  }
  for (const char* name : {"second", "third"}) {
    filename_ = name;
    ASSERT_TRUE(saveUserCompensation(context())) << name;
    const std::string written = testsupport::readFile(directory_.path() + "/" + name + ".cal");
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), content) << name;
  }
  EXPECT_TRUE(fake_->events.empty());
  EXPECT_FALSE(rest_.pending());
}

// The rest of a read passes when the answer to its unsubscribe comes, whatever
// arrives before it (values of the node or of another, an answer with another
// tag); until then each take waits its time on the session's clock. A rest that
// stays silent while takes wait for it as long as a request of the session waits
// for its reply (its connection's reply time-out, here 7 s) ends the take that
// waits by a time-out, as such a request would end, and is still expected: a
// stalled server sends it once it goes on.
TEST_F(UserCompensationTest, TheRestPassesWithTheAnswerToItsUnsubscribe) {
  constexpr int64_t kReplyMs = 7000;
  fake_->reply = std::chrono::milliseconds(kReplyMs);
  TransferRest rest;
  EXPECT_TRUE(rest.take(*session_, 100));
  rest.leave(*session_, NodePath(kDataPath));
  ASSERT_TRUE(rest.pending());
  const int64_t left = now_;
  EXPECT_FALSE(rest.take(*session_, 100));
  EXPECT_EQ(now_ - left, 100'000'000);
  fake_->events = {block(10, 4, countingBytes(6, 4), 1), testsupport::doubleEvent("/dev3001/oscs/0/freq", 1.0),
                   unsubscribed(7), testsupport::asyncReplyEvent("/dev3001/oscs/0/freq", {{3, 0, 1}}),
                   unsubscribed(1), block(10, 0, countingBytes(10))};
  EXPECT_TRUE(rest.take(*session_, 100));
  EXPECT_FALSE(rest.pending());
  // What comes after the answer is not the rest's.
  EXPECT_EQ(fake_->events.size(), 1u);

  // The next rest answers to the next tag.
  fake_->events.clear();
  rest.leave(*session_, NodePath(kDataPath));
  EXPECT_EQ(fake_->calls.back(), "asyncSubscribe " + kDataPath + " off 2");
  testing::LogMessages log;
  for (int64_t waited = 0; waited + 1000 < kReplyMs; waited += 1000) {
    ASSERT_FALSE(rest.take(*session_, 1000)) << waited;
  }
  // Something arrived: the silence starts again. Time between takes is no wait.
  fake_->events = {block(10, 4, countingBytes(6, 4), 1)};
  EXPECT_FALSE(rest.take(*session_, kReplyMs - 1000));
  now_ += int64_t{3600} * 1'000'000'000;
  const int64_t timing = now_;
  EXPECT_THROW(rest.take(*session_, 5000), ApiTimeoutException);
  EXPECT_EQ(now_ - timing, 1'000'000'000);
  EXPECT_TRUE(rest.pending());
  EXPECT_TRUE(log.contains("warning", "Impedance module: the rest of the transfer of " + kDataPath +
                                          " stopped arriving."));
  // A later wait waits as long again, and the rest passes when its answer comes.
  EXPECT_FALSE(rest.take(*session_, kReplyMs - 1000));
  fake_->events = {block(10, 8, countingBytes(2, 8), 2), unsubscribed(2)};
  EXPECT_TRUE(rest.take(*session_, 1000));
  EXPECT_FALSE(rest.pending());

  // An unsubscribe that fails leaves nothing on its way, and says so.
  fake_->failNext("asyncSubscribe", [] { VORLIX_THROW(QZException("connection lost")); });
  rest.leave(*session_, NodePath(kDataPath));
  EXPECT_FALSE(rest.pending());
  EXPECT_TRUE(log.contains("warning", "Impedance module: unsubscribing " + kDataPath + " failed: connection lost"));
}

TEST_F(UserCompensationTest, SaveRefusalsLeaveAMessageAndNoFile) {
  fake_->integers["/dev3001/system/impedance/calib/user/valid"] = 0;
  EXPECT_FALSE(saveUserCompensation(context()));
  EXPECT_EQ(messages_, (std::vector<Message>{{2, "No valid user compensation found."}}));

  fake_->integers["/dev3001/system/impedance/calib/user/valid"] = 1;
  filename_.clear();
  EXPECT_FALSE(saveUserCompensation(context()));
  EXPECT_EQ(messages_, (std::vector<Message>{{2, "Filename cannot be empty. Will not save user compensation."}}));
  EXPECT_EQ(fake_->count("subscribe"), 0u);
  EXPECT_TRUE(files().empty());

  // A folder that does not exist.
  filename_ = "x";
  fake_->events = {kNothing, block(10, 0, countingBytes(10))};
  UserCompensationContext missing = context();
  missing.readFileParams = [this] { return std::make_pair(directory_.path() + "/missing", filename_); };
  EXPECT_FALSE(saveUserCompensation(missing));
  EXPECT_EQ(messages_, (std::vector<Message>{{2, "Cannot open file x.cal. Failed to save compensation data."}}));
}

TEST_F(UserCompensationTest, SessionErrorsOfTheSaveStillUnsubscribe) {
  fake_->failNext("poll", [] { VORLIX_THROW(QZException("connection lost")); });
  EXPECT_THROW(saveUserCompensation(context()), QZException);
  EXPECT_EQ(fake_->count("unsubscribe " + kDataPath), 1u);
  // The module mutex is free again.
  EXPECT_TRUE(mutex_.try_lock());
  mutex_.unlock();
}

TEST_F(UserCompensationTest, LoadFindsWhatTheSaveWroteAndSendsIt) {
  const std::string text = oneTraceText();
  filename_ = "a&b";
  writeFile("a&amp;b.cal", text);
  EXPECT_TRUE(loadUserCompensation(context()));
  ASSERT_EQ(fake_->vectors.size(), 1u);
  EXPECT_EQ(fake_->vectors[0].path, "/dev3001/raw/impedance/calib/user/binarydata");
  EXPECT_EQ(fake_->vectors[0].bytes, imageOf(text));
  EXPECT_EQ(fake_->integers["/dev3001/system/impedance/calib/internal/store"], 1);
  EXPECT_EQ(messages_, (std::vector<Message>{{0, "Successfully loaded user compensation 'a&amp;b.cal'."}}));
}

TEST_F(UserCompensationTest, LoadSendsInternalDataToTheInternalNode) {
  std::string text = oneTraceText();
  text.replace(text.find("\"SOL\""), 5, "\"INTERNAL\"");
  filename_ = "internal";
  writeFile("internal.cal", text);
  EXPECT_TRUE(loadUserCompensation(context()));
  ASSERT_EQ(fake_->vectors.size(), 1u);
  EXPECT_EQ(fake_->vectors[0].path, "/dev3001/raw/impedance/calib/internal/binarydata");
}

TEST_F(UserCompensationTest, LoadCannotLeaveItsFolder) {
  // A file beside the folder is not reached by "../".
  const std::string leaf = boost::filesystem::path(directory_.path()).filename().string() + "_outside";
  const std::string outside = directory_.path() + "/../" + leaf + ".cal";
  std::ofstream(outside) << oneTraceText();
  filename_ = "../" + leaf;
  EXPECT_FALSE(loadUserCompensation(context()));
  boost::filesystem::remove(outside);
  EXPECT_EQ(messages_, (std::vector<Message>{{2, "File '" + leaf + ".cal' does not exist."}}));
  EXPECT_TRUE(fake_->vectors.empty());
}

TEST_F(UserCompensationTest, LoadRefusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Please choose a file to load a user compensation."},
      {"none", "File 'none.cal' does not exist."},
      {"empty", "Failed to load user compensation 'empty.cal'. \nPlease make sure you are using an original "
                "compensation file."},
      {"notjson", "Failed to load user compensation 'notjson.cal'. \nPlease make sure you are using an original "
                  "compensation file."},
  };
  writeFile("empty.cal", "");
  writeFile("notjson.cal", "{ not json");
  for (const auto& [name, message] : cases) {
    filename_ = name;
    EXPECT_FALSE(loadUserCompensation(context())) << name;
    EXPECT_EQ(messages_, (std::vector<Message>{{2, message}})) << name;
  }
  EXPECT_TRUE(fake_->vectors.empty());
  EXPECT_EQ(fake_->integers.count("/dev3001/system/impedance/calib/internal/store"), 0u);
}

// The one-trace file with the first occurrence of each text replaced.
std::string oneTraceWith(const std::vector<std::pair<std::string, std::string>>& replacements) {
  std::string text = testsupport::readFile(VORLIX_SOURCE_DIR "/src/modules/impedance/testdata/one_trace.cal");
  for (const auto& [from, to] : replacements) text.replace(text.find(from), from.size(), to);
  return text;
}

// The one-trace file with `points` frequencies and no step lists.
std::string traceOfPoints(size_t points) {
  std::string frequencies;
  for (size_t i = 0; i < points; ++i) frequencies += (i == 0 ? "" : ",") + std::to_string(1000 + i);
  return oneTraceWith({{"\"FREQUENCY\": [1000 ,10000000],", "\"FREQUENCY\": [" + frequencies + "],"}});
}

// A file the parser refuses, or one beyond the points the module measures, is a
// failed load with its reason; nothing is sent and nothing thrown.
TEST_F(UserCompensationTest, LoadRefusesBadFilesWithTheirReason) {
  const std::string failed =
      "'. \nPlease make sure you are using an original compensation file. ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {oneTraceWith({{"\"FLAGS\": 17", "\"FLAGS\": \"abc\""}}), "FLAGS: not a number"},
      {oneTraceWith({{"\"POINTS\": 2", "\"POINTS\": \"many\""}}), "POINTS: not a number"},
      {oneTraceWith({{"\"CURRENTRANGES\": [0.0099999998", "\"CurrentRanges\": [\"x\""}}),
       "CurrentRanges: not a number"},
      {oneTraceWith({{"\"SOL\"", "\"INTERNAL\""}, {"dev3001", "dev9999"}}),
       "Internal calibration cannot be transferred between devices."},
      {oneTraceWith({{"\"AUXIN1\"", "\"AUXIN3\""}}), "Invalid input type for voltage input."},
      {traceOfPoints(kMaxCalibPoints + 1), "Maximum 1500 points are allowed for the user compensation."},
  };
  filename_ = "bad";
  for (const auto& [text, reason] : cases) {
    writeFile("bad.cal", text);
    EXPECT_FALSE(loadUserCompensation(context())) << reason;
    EXPECT_EQ(messages_, (std::vector<Message>{{2, "Failed to load user compensation 'bad.cal" + failed + reason}}));
  }
  EXPECT_TRUE(fake_->vectors.empty());
  // The most points a compensation has still load.
  writeFile("bad.cal", traceOfPoints(kMaxCalibPoints));
  EXPECT_TRUE(loadUserCompensation(context()));
  EXPECT_EQ(fake_->vectors.size(), 1u);
}

}  // namespace
}  // namespace vorlix
