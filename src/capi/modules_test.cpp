// The module exports on a handle connected to the simulated data server, with
// the test module standing in for the module kind they create.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capi/connection_holder.h"
#include "capi/module_events.h"
#include "capi/testsupport/capi_fixture.h"
#include "foundation/client_exception.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/testsupport/thread_state.h"
#include "modules/framework/testsupport/test_module.h"
#include "session/api_session.h"
#include "session/testsupport/sim_facade.h"

namespace {

using vorlix::CoreModuleType;
using vorlix::testing::CapiConnectedTest;
using vorlix::testing::lastError;
using vorlix::testsupport::TemporaryHome;
using vorlix::testsupport::TestModule;
using vorlix::testsupport::TestModuleInstaller;
using vorlix::testsupport::waitFor;

// Error text of calls whose handle names no module. The parameter setters are an exception, with a
// message of their own that names the parameter.
constexpr const char* kNoModule = "No module found for the handle specified.";
constexpr const char* kDemod = "/dev1234/demods/0/sample";

// Holds one test module, created through the C face under the name "saveEngine", and helpers that
// read its results. Tests reach the module from both sides: through handle_ as a C caller would,
// and through module() to steer or inspect it directly.
class CapiModuleTest : public CapiConnectedTest {
 protected:
  CapiModuleTest() {
    // The journal is shared by all test modules, so entries left by an earlier test are dropped
    // before this one creates its module.
    TestModule::clearJournal();
    // The members are initialised before this body runs, so the installer has already put the test
    // module in place of the save engine. EXPECT is used because the ASSERT macros return from the
    // function, which a constructor does not allow.
    EXPECT_EQ(qzAPIModCreate(conn_, &handle_, "saveEngine"), QZ_SUCCESS) << lastError(conn_);
  }

  // Gives the module created last, or null once that one has been cleared. A test that creates
  // further modules must keep the pointer it needs before the next creation.
  std::shared_ptr<TestModule> module() const { return installer_.newest(); }

  // The nodes of a walk over what qzAPIModRead with the path selects.
  std::vector<std::string> walk(const char* path) {
    std::vector<std::string> paths;
    EXPECT_EQ(qzAPIModRead(conn_, handle_, path), QZ_SUCCESS) << lastError(conn_);
    char buffer[256];
    QZValueType_enum type{};
    uint64_t chunks = 0;
    QZResult_enum result;
    // The result is kept outside the condition so that the reason for stopping can be checked
    // after the loop.
    while ((result = qzAPIModNextNode(conn_, handle_, buffer, sizeof buffer, &type, &chunks)) == QZ_SUCCESS) {
      paths.emplace_back(buffer);
    }
    // Running out of nodes is the only proper end. A path too long for the buffer would also stop
    // the loop, with QZ_ERROR_LENGTH, and is caught here.
    EXPECT_EQ(result, QZ_WARNING_NOTFOUND);
    return paths;
  }

  // Subscribes the demodulator node, executes, and waits until a read holds its
  // samples; the walk then stands on that node.
  void readDemodulatorResults() {
    ASSERT_EQ(qzAPIModSubscribe(conn_, handle_, kDemod), QZ_SUCCESS) << lastError(conn_);
    ASSERT_EQ(qzAPIModExecute(conn_, handle_), QZ_SUCCESS) << lastError(conn_);
    const bool found = waitFor([this] {
      // Samples arrive some time after the start, so each attempt reads again and walks the new
      // results from the beginning.
      if (qzAPIModRead(conn_, handle_, "") != QZ_SUCCESS) return false;
      char path[256];
      QZValueType_enum type{};
      uint64_t chunks = 0;
      while (qzAPIModNextNode(conn_, handle_, path, sizeof path, &type, &chunks) == QZ_SUCCESS) {
        // The search stops on the node instead of walking to the end, which leaves it as the
        // current node. A node without chunks counts as not ready and leads to another attempt.
        if (std::string(path) == kDemod) return chunks > 0;
      }
      return false;
    });
    ASSERT_TRUE(found);
  }

  TemporaryHome home_;
  // From here on, creating "saveEngine" makes a TestModule. The declaration must stay ahead of any
  // use in the constructor body.
  TestModuleInstaller installer_{CoreModuleType::saveEngine};
  uint64_t handle_ = 0;
};

// Failures module threads queued for a next module call are not lost when the
// connection ends before such a call: qzAPIDisconnect returns the oldest, as
// that call would have, and logs the other; connected again, no call returns
// them. qzAPIDestroy, which can return none, logs both.
TEST_F(CapiModuleTest, FailuresWaitingForANextModuleCallAreReportedAsTheConnectionEnds) {
  // The order matters: the first entry is queued first, so it is the one that disconnecting must
  // return.
  const std::string failures[] = {"older failure", "newer failure"};
  for (const std::string end : {"qzAPIDisconnect", "qzAPIDestroy"}) {
    SCOPED_TRACE(end);
    // A new log in each pass keeps the counts of one way of ending apart from those of the other.
    vorlix::testing::LogMessages log;
    for (const std::string& failure : failures) {
      uint64_t handle = 0;
      ASSERT_EQ(qzAPIModCreate(conn_, &handle, "saveEngine"), QZ_SUCCESS) << lastError(conn_);
      const std::shared_ptr<TestModule> failing = module();
      failing->failNextTurn(std::make_exception_ptr(vorlix::QZException(failure)));
      // Waiting until the thread has thrown and stopped fixes the order of the two failures. It
      // looks at the module object directly, because a module call through the C face could
      // collect the failure. Creating the second module does not, as its success in the next turn
      // shows.
      ASSERT_TRUE(waitFor([&] { return failing->threw() && !failing->isRunning(); }));
    }
    const auto logged = [&](const std::string& failure) {
      return log.startingWith("[error] Child Thread Exception: " + failure).size();
    };
    if (end == "qzAPIDestroy") {
      // Destroying ends the handle itself, so a new one must be made before the log is checked and
      // the connection is restored for the fixture.
      ASSERT_EQ(qzAPIDestroy(conn_), QZ_SUCCESS);
      ASSERT_EQ(qzAPIInit(&conn_), QZ_SUCCESS);
      for (const std::string& failure : failures) EXPECT_EQ(logged(failure), 1u) << failure;
      connect(conn_);
      continue;
    }
    // Only the failure as such is checked here; the text below tells which of the two was
    // returned.
    EXPECT_NE(qzAPIDisconnect(conn_), QZ_SUCCESS);
    EXPECT_EQ(lastError(conn_), failures[0]);
    // A failure is either returned or logged, not both: the older one has no log entry and the
    // newer one has exactly one.
    EXPECT_EQ(logged(failures[0]), 0u);
    EXPECT_EQ(logged(failures[1]), 1u);
    connect(conn_);
    uint64_t handle = 0;
    ASSERT_EQ(qzAPIModCreate(conn_, &handle, "saveEngine"), QZ_SUCCESS) << lastError(conn_);
    double progress = 1;
    // The first module call on the new connection succeeds, so neither failure was carried over.
    EXPECT_EQ(qzAPIModProgress(conn_, handle, &progress), QZ_SUCCESS) << lastError(conn_);
    EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS) << lastError(conn_);
  }
}

// A write refused on the module thread is returned by the first call that
// waited for it, clear and disconnect among them, and by no later call.
TEST_F(CapiModuleTest, ACallThatWaitedForARefusedWriteReturnsIt) {
  const std::string refusal = "Cannot set a Vector to a Integer (64 bit) module parameter for the node /count.";
  double d = 0;
  long long n = 0;
  char text[64];
  unsigned int length = 0;
  double vector[4];
  unsigned int size = sizeof vector;
  QZVectorElementType_enum elementType{};
  unsigned int count = 0;
  uint64_t handle = 0;
  // The lambdas capture by reference, so each uses the handle of the module made in its own round
  // although the list is built only once, while handle is still 0.
  const std::vector<std::pair<const char*, std::function<QZResult_enum()>>> calls = {
      {"GetInteger", [&] { return qzAPIModGetInteger(conn_, handle, "count", &n); }},
      {"GetDouble", [&] { return qzAPIModGetDouble(conn_, handle, "start", &d); }},
      {"GetString", [&] { return qzAPIModGetString(conn_, handle, "name", text, &length, sizeof text); }},
      {"GetVector", [&] { return qzAPIModGetVector(conn_, handle, "grid", vector, &size, &elementType, &count); }},
      {"Read", [&] { return qzAPIModRead(conn_, handle, ""); }},
      {"Read of a path", [&] { return qzAPIModRead(conn_, handle, "count"); }},
      {"Subscribe", [&] { return qzAPIModSubscribe(conn_, handle, "count"); }},
      {"UnSubscribe", [&] { return qzAPIModUnSubscribe(conn_, handle, "count"); }},
      {"Finish", [&] { return qzAPIModFinish(conn_, handle); }},
      {"Execute", [&] { return qzAPIModExecute(conn_, handle); }},
      {"Clear", [&] { return qzAPIModClear(conn_, handle); }},
      {"Disconnect", [&] { return qzAPIDisconnect(conn_); }},
  };
  const double values[] = {1.0, 2.0};
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    ASSERT_EQ(qzAPIModCreate(conn_, &handle, "saveEngine"), QZ_SUCCESS) << lastError(conn_);
    const std::shared_ptr<TestModule> created = module();
    ASSERT_EQ(qzAPIModExecute(conn_, handle), QZ_SUCCESS) << lastError(conn_);  // so that finish waits
    // The write runs only once the call waits for it.
    created->block();
    // The module thread must be held before the write is queued. Otherwise the write could be
    // refused early, and the call under test would find a finished failure instead of waiting for
    // it.
    ASSERT_TRUE(waitFor([&] { return created->waitingInBlock(); }));
    // The write succeeds here although an integer parameter cannot take a vector. It is only
    // queued, and the refusal arises later on the module thread.
    ASSERT_EQ(qzAPIModSetVector(conn_, handle, "count", values, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 2), QZ_SUCCESS);
    // The id is taken on the thread that will make the call. Inside the lambda it would be the id
    // of the releasing thread.
    const pid_t caller = vorlix::testing::currentThreadId();
    // The module thread is let go only once the caller is seen blocked. This proves that the call
    // waits for the write, and it has to run on a second thread because the caller cannot release
    // itself.
    std::thread release([&] {
      while (!vorlix::testing::threadBlocked(caller)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      created->unblock();
    });
    EXPECT_NE(call(), QZ_SUCCESS);
    // Joining comes before the checks and before the end of the round: the thread uses locals of
    // this round by reference, and destroying a joinable std::thread ends the program.
    release.join();
    EXPECT_EQ(lastError(conn_), refusal);
    // Returned once.
    if (std::string(name) == "Disconnect") connect(conn_);
    // After a clear or a disconnect the handle names no module, so the missing module is what the
    // next call must report. In the other rounds the module still exists, and a plain read must
    // succeed without bringing the refusal back.
    if (std::string(name) == "Clear" || std::string(name) == "Disconnect") {
      EXPECT_EQ(qzAPIModProgress(conn_, handle, &d), QZ_ERROR_GENERAL);
      EXPECT_EQ(lastError(conn_), kNoModule);
    } else {
      EXPECT_EQ(qzAPIModGetInteger(conn_, handle, "count", &n), QZ_SUCCESS) << lastError(conn_);
      EXPECT_EQ(qzAPIModClear(conn_, handle), QZ_SUCCESS) << lastError(conn_);
    }
  }
}

TEST_F(CapiModuleTest, CreateRefusesMissingAndUnknownNames) {
  // An arbitrary starting value makes a write visible: after the refused calls it must still be
  // 777.
  uint64_t handle = 777;
  EXPECT_EQ(qzAPIModCreate(conn_, &handle, nullptr), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIModCreate(conn_, nullptr, "saveEngine"), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIModCreate(conn_, &handle, "noSuchModule"), QZ_WARNING_NOTFOUND);
  EXPECT_NE(lastError(conn_).find("noSuchModule"), std::string::npos) << lastError(conn_);
  EXPECT_EQ(handle, 777u);
  // Both pointers are valid here, so the check of the arguments passes and the missing connection
  // is what gets reported.
  EXPECT_EQ(qzAPIModCreate(nullptr, &handle, "saveEngine"), QZ_ERROR_CONNECTION);
  EXPECT_NE(handle_, 0u);
  // The refused creations have left the module of the fixture in place.
  ASSERT_NE(module(), nullptr);
}

// Every call naming a cleared module fails the same way.
TEST_F(CapiModuleTest, ClearedModuleIsGone) {
  ASSERT_EQ(qzAPIModClear(conn_, handle_), QZ_SUCCESS);
  EXPECT_EQ(module(), nullptr);
  double d = 0;
  long long n = 0;
  char text[64];
  unsigned int length = 0;
  QZValueType_enum type{};
  uint64_t chunks = 0;
  QZModuleEvent* event = nullptr;
  // The output places are valid, so no call stops at the null check and each gets as far as
  // looking up the module. Returning a null event also fails on the missing module first, not on
  // the block.
  const std::vector<std::pair<const char*, std::function<QZResult_enum()>>> calls = {
      {"Clear", [&] { return qzAPIModClear(conn_, handle_); }},
      {"Execute", [&] { return qzAPIModExecute(conn_, handle_); }},
      {"Trigger", [&] { return qzAPIModTrigger(conn_, handle_); }},
      {"Finish", [&] { return qzAPIModFinish(conn_, handle_); }},
      {"Finished", [&] { return qzAPIModFinished(conn_, handle_, &n); }},
      {"Progress", [&] { return qzAPIModProgress(conn_, handle_, &d); }},
      {"Save", [&] { return qzAPIModSave(conn_, handle_, "name"); }},
      {"Subscribe", [&] { return qzAPIModSubscribe(conn_, handle_, kDemod); }},
      {"GetDouble", [&] { return qzAPIModGetDouble(conn_, handle_, "start", &d); }},
      {"GetString", [&] { return qzAPIModGetString(conn_, handle_, "name", text, &length, sizeof text); }},
      {"ListNodes", [&] { return qzAPIModListNodes(conn_, handle_, "*", text, sizeof text, 0); }},
      {"Read", [&] { return qzAPIModRead(conn_, handle_, "*"); }},
      {"NextNode", [&] { return qzAPIModNextNode(conn_, handle_, text, sizeof text, &type, &chunks); }},
      {"GetChunk", [&] { return qzAPIModGetChunk(conn_, handle_, 0, &event); }},
      {"EventDeallocate", [&] { return qzAPIModEventDeallocate(conn_, handle_, event); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), QZ_ERROR_GENERAL) << name;
    EXPECT_EQ(lastError(conn_), kNoModule) << name;
  }
  EXPECT_EQ(qzAPIModSetDoubleData(conn_, handle_, "start", 1.0), QZ_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn_), "Illegal module handle encountered in attempt to set parameter 'start'.");
  // The element type is checked before the module is looked up.
  const double values[] = {1.0};
  // Neither number is a known element type. The handle is already cleared, so a message about the
  // type, not about the module, shows which check runs first.
  for (const uint32_t type : {9u, 1000u}) {
    EXPECT_EQ(qzAPIModSetVector(conn_, handle_, "grid", values, static_cast<QZVectorElementType_enum>(type), 1),
              QZ_ERROR_GENERAL);
    EXPECT_EQ(lastError(conn_), "Unknown vector element type " + std::to_string(type));
  }
}

TEST_F(CapiModuleTest, NullPointersAreRefusedBeforeTheHandle) {
  long long n = 0;
  char text[16];
  unsigned int length = 16;
  QZValueType_enum type{};
  uint64_t chunks = 0;
  // The second pass uses a null connection. Getting the same result in both passes shows that the
  // pointers are checked before the connection.
  for (QZConnectionProxy* conn : {conn_, static_cast<QZConnectionProxy*>(nullptr)}) {
    const std::vector<QZResult_enum> results = {
        qzAPIModFinished(conn, handle_, nullptr),
        qzAPIModProgress(conn, handle_, nullptr),
        qzAPIModSave(conn, handle_, nullptr),
        qzAPIModSubscribe(conn, handle_, nullptr),
        qzAPIModUnSubscribe(conn, handle_, nullptr),
        qzAPIModSetDoubleData(conn, handle_, nullptr, 1.0),
        qzAPIModSetIntegerData(conn, handle_, nullptr, 1),
        qzAPIModSetString(conn, handle_, "name", nullptr),
        qzAPIModSetStringUnicode(conn, handle_, "name", nullptr),
        qzAPIModSetByteArray(conn, handle_, "name", nullptr, 1),
        qzAPIModSetVector(conn, handle_, "grid", nullptr, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 1),
        qzAPIModGetDouble(conn, handle_, "start", nullptr),
        qzAPIModGetInteger(conn, handle_, nullptr, &n),
        qzAPIModGetString(conn, handle_, "name", text, nullptr, sizeof text),
        qzAPIModGetStringUnicode(conn, handle_, "name", nullptr, &length, 4),
        qzAPIModGetVector(conn, handle_, "grid", text, &length, nullptr, &length),
        qzAPIModListNodes(conn, handle_, "*", nullptr, 16, 0),
        qzAPIModListNodesJSON(conn, handle_, nullptr, text, 16, 0),
        qzAPIModRead(conn, handle_, nullptr),
        qzAPIModNextNode(conn, handle_, text, sizeof text, nullptr, &chunks),
        qzAPIModNextNode(conn, handle_, text, sizeof text, &type, nullptr),
        qzAPIModGetChunk(conn, handle_, 0, nullptr),
    };
    // The index counts from 0 in the order of the list above, so "call 0" is qzAPIModFinished.
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], QZ_ERROR_INVALID_ARGUMENT) << "call " << i;
  }
  EXPECT_EQ(qzAPIModExecute(nullptr, handle_), QZ_ERROR_CONNECTION);
  // The null event is not what is refused here: this export does not check it, so the missing
  // connection decides the result.
  EXPECT_EQ(qzAPIModEventDeallocate(nullptr, handle_, nullptr), QZ_ERROR_CONNECTION);
}

TEST_F(CapiModuleTest, NumbersAndTextsRoundTrip) {
  ASSERT_EQ(qzAPIModSetDoubleData(conn_, handle_, "start", 12.5), QZ_SUCCESS) << lastError(conn_);
  // The path may start with the name of the module. The read of plain "count" below reaches the
  // same parameter.
  ASSERT_EQ(qzAPIModSetIntegerData(conn_, handle_, "testModule/count", -3), QZ_SUCCESS) << lastError(conn_);
  double d = 0;
  long long n = 0;
  EXPECT_EQ(qzAPIModGetDouble(conn_, handle_, "start", &d), QZ_SUCCESS);
  EXPECT_EQ(d, 12.5);
  EXPECT_EQ(qzAPIModGetInteger(conn_, handle_, "count", &n), QZ_SUCCESS);
  EXPECT_EQ(n, -3);
  // An integer parameter also reads as a double.
  EXPECT_EQ(qzAPIModGetDouble(conn_, handle_, "count", &d), QZ_SUCCESS);
  EXPECT_EQ(d, -3.0);
  EXPECT_EQ(qzAPIModGetDouble(conn_, handle_, "nothing", &d), QZ_WARNING_NOTFOUND);

  // A text is taken up to 65,536 bytes; a byte array whole, zero bytes included.
  const std::string longText(70000, 't');
  // One byte more than the longest text used, so 70,000 bytes and their closing zero just fit.
  std::vector<char> buffer(70001);
  unsigned int length = 0;
  ASSERT_EQ(qzAPIModSetString(conn_, handle_, "name", longText.c_str()), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModGetString(conn_, handle_, "name", buffer.data(), &length, 70001), QZ_SUCCESS);
  // The reported length includes the zero, so the 65,536 bytes kept of the text give 65,537.
  EXPECT_EQ(length, 65537u);
  EXPECT_EQ(std::strlen(buffer.data()), 65536u);

  std::string bytes(70000, 'b');
  // A zero near the start would cut a value handled as a C string down to 5 bytes.
  bytes[5] = '\0';
  ASSERT_EQ(qzAPIModSetByteArray(conn_, handle_, "name", reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<unsigned int>(bytes.size())),
            QZ_SUCCESS);
  ASSERT_EQ(qzAPIModGetString(conn_, handle_, "name", buffer.data(), &length, 70001), QZ_SUCCESS);
  EXPECT_EQ(length, 70001u);
  // The string is built with an explicit count, since reading up to the first zero would compare
  // only 5 bytes.
  EXPECT_EQ(std::string(buffer.data(), 70000), bytes);
  // A buffer of 70,000 lacks just the one byte for the zero. The call fails but still reports the
  // size that would have been enough.
  EXPECT_EQ(qzAPIModGetString(conn_, handle_, "name", buffer.data(), &length, 70000), QZ_ERROR_LENGTH);
  EXPECT_EQ(length, 70001u);

  ASSERT_EQ(qzAPIModSetStringUnicode(conn_, handle_, "name", L"\u00e9t\u00e9"), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModGetString(conn_, handle_, "name", buffer.data(), &length, 16), QZ_SUCCESS);
  EXPECT_STREQ(buffer.data(), "\xc3\xa9t\xc3\xa9");
  wchar_t wide[8];
  ASSERT_EQ(qzAPIModGetStringUnicode(conn_, handle_, "name", wide, &length, 8), QZ_SUCCESS);
  EXPECT_EQ(std::wstring(wide), L"\u00e9t\u00e9");
  // Here the length counts wide characters: three letters and the zero. As UTF-8 the same text
  // takes 5 bytes, because each accented letter needs two.
  EXPECT_EQ(length, 4u);
}

TEST_F(CapiModuleTest, VectorsAndTheBufferRule) {
  const double values[] = {1.0, 2.0, 3.0};
  ASSERT_EQ(qzAPIModSetVector(conn_, handle_, "grid", values, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 3), QZ_SUCCESS)
      << lastError(conn_);
  double small[1];
  unsigned int size = sizeof small;
  // The type and the count start with wrong values, so the checks below can tell that the failing
  // call wrote both.
  QZVectorElementType_enum type = QZ_VECTOR_ELEMENT_TYPE_UINT8;
  unsigned int count = 99;
  EXPECT_EQ(qzAPIModGetVector(conn_, handle_, "grid", small, &size, &type, &count), QZ_ERROR_LENGTH);
  // The size has changed from the 8 bytes offered to the 24 bytes that three doubles need, while a
  // count of 0 says that none were delivered.
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(type, QZ_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_NE(lastError(conn_).find("Provided buffer is too small"), std::string::npos) << lastError(conn_);

  double large[8] = {};
  // The size must be set again before the next read. It is an input too, and the failed call left
  // 24 in it.
  size = sizeof large;
  EXPECT_EQ(qzAPIModGetVector(conn_, handle_, "grid", large, &size, &type, &count), QZ_SUCCESS);
  // On success the size stays at the capacity of 64 bytes and is not the size of the data. How
  // much was delivered follows from the count.
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(large[2], 3.0);
  EXPECT_EQ(large[3], 0.0);
}

TEST_F(CapiModuleTest, Commands) {
  long long finished = -1;
  EXPECT_EQ(qzAPIModFinished(conn_, handle_, &finished), QZ_SUCCESS);
  // A module that has not been executed yet counts as finished.
  EXPECT_EQ(finished, 1);
  ASSERT_EQ(qzAPIModExecute(conn_, handle_), QZ_SUCCESS) << lastError(conn_);
  finished = -1;
  EXPECT_EQ(qzAPIModFinished(conn_, handle_, &finished), QZ_SUCCESS);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(module()->executions(), 1);
  // Finishing waits for the module thread, so the check right after it can expect 1 without
  // polling.
  ASSERT_EQ(qzAPIModFinish(conn_, handle_), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(qzAPIModFinished(conn_, handle_, &finished), QZ_SUCCESS);
  EXPECT_EQ(finished, 1);

  module()->setProgress(0.25);
  double progress = 0;
  EXPECT_EQ(qzAPIModProgress(conn_, handle_, &progress), QZ_SUCCESS);
  EXPECT_EQ(progress, 0.25);
  EXPECT_EQ(qzAPIModTrigger(conn_, handle_), QZ_SUCCESS);
  EXPECT_EQ(qzAPIModTrigger(conn_, handle_), QZ_SUCCESS);
  EXPECT_EQ(module()->triggers(), 2);
  EXPECT_EQ(qzAPIModSave(conn_, handle_, "mine"), QZ_SUCCESS);
  // The journal notes what the module was asked to do, so its last entry shows that the file name
  // arrived unchanged.
  EXPECT_EQ(TestModule::journal().back(), "save mine");
  // The module thread has subscribed the node on the module's own session.
  EXPECT_EQ(qzAPIModSubscribe(conn_, handle_, kDemod), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(module()->subscriptions().size(), 1u);
  EXPECT_TRUE(module()->subscriptions().at(kDemod).user);
  EXPECT_EQ(qzAPIModUnSubscribe(conn_, handle_, kDemod), QZ_SUCCESS) << lastError(conn_);
  EXPECT_TRUE(module()->subscriptions().empty());
}

TEST_F(CapiModuleTest, ListingsMustBeShorterThanTheBuffer) {
  const std::string expected = "/count\n/grid\n/label\n/name\n/rate\n/start\n/status";
  // The listing has 46 characters and the buffer 47. The first call announces only 46, which
  // leaves no place for the zero; the second announces all 47 and fits.
  std::vector<char> buffer(expected.size() + 1, 'x');
  EXPECT_EQ(qzAPIModListNodes(conn_, handle_, "*", buffer.data(), static_cast<unsigned int>(expected.size()), 0),
            QZ_ERROR_LENGTH);
  // The leading 'x' is still there, so a refused listing writes no partial text.
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(qzAPIModListNodes(conn_, handle_, "*", buffer.data(), static_cast<unsigned int>(buffer.size()), 0),
            QZ_SUCCESS);
  EXPECT_EQ(std::string(buffer.data()), expected);

  char json[8];
  EXPECT_EQ(qzAPIModListNodesJSON(conn_, handle_, "*", json, sizeof json, 0), QZ_SUCCESS);
  EXPECT_STREQ(json, "{}");
  // Two characters need three bytes with their zero, so a size of 2 is refused.
  EXPECT_EQ(qzAPIModListNodesJSON(conn_, handle_, "*", json, 2, 0), QZ_ERROR_LENGTH);
}

TEST_F(CapiModuleTest, WalkOverParameters) {
  char path[32];
  QZValueType_enum type{};
  uint64_t chunks = 0;
  // Without a read before it there is no walk, which is reported like the end of one, with an
  // empty path in the message.
  EXPECT_EQ(qzAPIModNextNode(conn_, handle_, path, sizeof path, &type, &chunks), QZ_WARNING_NOTFOUND);
  EXPECT_NE(lastError(conn_).find("Path ''"), std::string::npos) << lastError(conn_);

  // The nodes come in alphabetical order, and a pattern such as "s*" narrows the walk without
  // changing that order.
  EXPECT_EQ(walk("*"), (std::vector<std::string>{"/count", "/grid", "/label", "/name", "/rate", "/start", "/status"}));
  EXPECT_EQ(walk("s*"), (std::vector<std::string>{"/start", "/status"}));
  // Past the end the walk stays there until the next read.
  EXPECT_EQ(qzAPIModNextNode(conn_, handle_, path, sizeof path, &type, &chunks), QZ_WARNING_NOTFOUND);

  ASSERT_EQ(qzAPIModRead(conn_, handle_, "start"), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModNextNode(conn_, handle_, path, sizeof path, &type, &chunks), QZ_SUCCESS);
  EXPECT_STREQ(path, "/start");
  EXPECT_EQ(type, QZ_VALUE_TYPE_DOUBLE_DATA);
  EXPECT_EQ(chunks, 1u);
  QZModuleEvent* event = nullptr;
  ASSERT_EQ(qzAPIModGetChunk(conn_, handle_, 0, &event), QZ_SUCCESS) << lastError(conn_);
  // The event holds the type as a plain number; 1 is the one that belongs to the double data
  // reported by the walk above.
  EXPECT_EQ(event->valueType, 1u);
  EXPECT_EQ(event->count, 1u);
  EXPECT_EQ(*static_cast<double*>(event->value), 0.0);
  EXPECT_STREQ(event->path, "/start");
  EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle_, event), QZ_SUCCESS);
}

TEST_F(CapiModuleTest, ResultChunksAsEvents) {
  readDemodulatorResults();
  // The walk stands on the demodulator node; a short buffer gets the path cut.
  ASSERT_EQ(qzAPIModRead(conn_, handle_, ""), QZ_SUCCESS);
  // Ten bytes hold nine characters and the zero, so the demodulator path is cut to "/dev1234/".
  // The parameter paths are shorter and arrive whole.
  char path[10];
  QZValueType_enum type{};
  uint64_t chunks = 0;
  std::string first;
  QZResult_enum result = QZ_SUCCESS;
  while (first != "/dev1234/") {
    // The buffer is filled and the outputs are reset before each step, so the checks after the
    // loop see only what the last call wrote.
    std::memset(path, 'x', sizeof path);
    type = QZ_VALUE_TYPE_NONE;
    chunks = 0;
    result = qzAPIModNextNode(conn_, handle_, path, sizeof path, &type, &chunks);
    // Reaching the end of the walk fails this check and leaves the test, so the loop cannot go on
    // for ever if the node is missing.
    ASSERT_TRUE(result == QZ_SUCCESS || result == QZ_ERROR_LENGTH) << result;
    first = path;
  }
  EXPECT_EQ(result, QZ_ERROR_LENGTH);
  EXPECT_EQ(path[9], 0);
  EXPECT_EQ(type, QZ_VALUE_TYPE_DEMOD_SAMPLE);
  EXPECT_GE(chunks, 1u);
  // A cut path sets no error text, as the step of the walk itself succeeded.
  EXPECT_EQ(lastError(conn_), "");

  QZModuleEvent* event = nullptr;
  ASSERT_EQ(qzAPIModGetChunk(conn_, handle_, 0, &event), QZ_SUCCESS) << lastError(conn_);
  EXPECT_EQ(event->valueType, 3u);
  EXPECT_GT(event->count, 0u);
  EXPECT_STREQ(event->path, kDemod);
  // The value points to an array of samples with count entries, so the last valid index is count -
  // 1.
  const auto* samples = static_cast<const QZDemodSample*>(event->value);
  EXPECT_GT(samples[0].timestamp, 0u);
  EXPECT_GE(samples[event->count - 1].timestamp, samples[0].timestamp);

  // The block comes back for reuse or growth; an index beyond the chunks is refused.
  QZModuleEvent* again = event;
  EXPECT_EQ(qzAPIModGetChunk(conn_, handle_, 0, &again), QZ_SUCCESS);
  EXPECT_EQ(again->allocatedSize % 1024, 0u);
  if (again->allocatedSize == event->allocatedSize) {
    EXPECT_EQ(again, event);
  }
  QZModuleEvent* kept = again;
  // Chunk indexes start at 0, so the number of chunks is the first index out of range. The refused
  // call leaves the caller's block and its contents alone.
  EXPECT_EQ(qzAPIModGetChunk(conn_, handle_, chunks, &again), QZ_ERROR_COMMAND);
  EXPECT_EQ(again, kept);
  EXPECT_EQ(again->valueType, 3u);

  // Blocks are returned once; what a module did not hand out is refused.
  QZModuleEvent* foreign = nullptr;
  ASSERT_EQ(qzAPIModRead(conn_, handle_, "start"), QZ_SUCCESS);
  // The new read has discarded the old position, and the walk has not yet stepped onto a node. No
  // block is handed out, so the pointer stays null.
  EXPECT_EQ(qzAPIModGetChunk(conn_, handle_, 0, &foreign), QZ_WARNING_NOTFOUND);
  EXPECT_EQ(foreign, nullptr);
  ASSERT_EQ(qzAPIModNextNode(conn_, handle_, path, sizeof path, &type, &chunks), QZ_SUCCESS);
  uint64_t other = 0;
  ASSERT_EQ(qzAPIModCreate(conn_, &other, "saveEngine"), QZ_SUCCESS) << lastError(conn_);
  ASSERT_EQ(qzAPIModRead(conn_, other, "start"), QZ_SUCCESS);
  ASSERT_EQ(qzAPIModNextNode(conn_, other, path, sizeof path, &type, &chunks), QZ_SUCCESS);
  // The block belongs to the first module and is offered to the second. Each module accepts only
  // blocks it handed out itself, both for reuse and for return.
  foreign = again;
  EXPECT_EQ(qzAPIModGetChunk(conn_, other, 0, &foreign), QZ_ERROR_MALLOC);
  EXPECT_EQ(foreign, again);
  EXPECT_EQ(qzAPIModEventDeallocate(conn_, other, again), QZ_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn_), "Attempt to free untracked memory.");
  // The refusals by the other module have not released the block, so its owner can still take it
  // back, but only once.
  EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle_, again), QZ_SUCCESS);
  EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle_, again), QZ_ERROR_GENERAL);
  EXPECT_EQ(qzAPIModEventDeallocate(conn_, handle_, nullptr), QZ_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn_), "Attempt to free untracked memory.");
  EXPECT_EQ(qzAPIModClear(conn_, other), QZ_SUCCESS);
}

// Clearing a module frees the blocks it still holds.
TEST_F(CapiModuleTest, ClearFreesHeldBlocks) {
  ASSERT_EQ(qzAPIModRead(conn_, handle_, "s*"), QZ_SUCCESS);
  char path[32];
  QZValueType_enum type{};
  uint64_t chunks = 0;
  // Null pointers ask for a new block in each turn. Reusing one pointer would offer the first
  // block again and leave only one to be freed.
  QZModuleEvent* events[2] = {nullptr, nullptr};
  for (QZModuleEvent*& event : events) {
    ASSERT_EQ(qzAPIModNextNode(conn_, handle_, path, sizeof path, &type, &chunks), QZ_SUCCESS);
    ASSERT_EQ(qzAPIModGetChunk(conn_, handle_, 0, &event), QZ_SUCCESS) << lastError(conn_);
  }
  // The log starts just before the clear, so the message counted below comes from it. One message
  // covers both blocks.
  vorlix::testing::LogMessages log;
  ASSERT_EQ(qzAPIModClear(conn_, handle_), QZ_SUCCESS);
  EXPECT_EQ(log.count("[info] Memory leak detected: 2 pointers are still in repository on lifecycle end. "
                      "They will be forcibly freed."),
            1u);
}

// The chunk of the walk's current node is converted under the module's lock: a
// thread that moves the walk on and rebuilds its tree meanwhile never takes the
// node from under the conversion. (A conversion outside the lock reads a freed
// tree; ThreadSanitizer and AddressSanitizer report it.)
TEST_F(CapiModuleTest, GetChunkWhileAnotherThreadMovesTheWalk) {
  // The test calls the session and the event functions directly, below the C exports, so that the
  // expected exception can be caught by its type.
  vorlix::ApiSession& session = vorlix::ConnectionHolder::fromHandle(conn_)->session();
  std::string path;
  vorlix::QZValueType_enum type{};
  uint64_t chunks = 0;
  session.modReadToEvents(handle_, "*");
  // The walk stands on "/count", the first node, before the second thread starts, so a conversion
  // can succeed from the beginning.
  session.modNextNode(handle_, path, type, chunks);
  std::atomic<bool> done{false};
  std::thread walker([&] {
    std::string walked;
    vorlix::QZValueType_enum walkedType{};
    uint64_t walkedChunks = 0;
    for (int i = 0; i < 300; ++i) {
      session.modReadToEvents(handle_, "*");
      session.modNextNode(handle_, walked, walkedType, walkedChunks);
    }
    done = true;
  });
  int converted = 0;
  // The loop runs on until at least one chunk was converted, even if the other thread finishes
  // first. The last round of that thread leaves the walk on a node, so a later attempt can
  // succeed.
  while (!done || converted == 0) {
    QZModuleEvent* event = nullptr;
    try {
      vorlix::capi::modGetChunk(session, handle_, 0, &event);
    } catch (const vorlix::ApiNotFoundException&) {
      continue;  // between a read and the first step of the walk
    }
    ++converted;
    // Both threads only take the first step after a read of "*", so whichever walk is met, its
    // current node is "/count".
    EXPECT_EQ(std::string(event->path), "/count");
    // Each turn starts with a null event and gets a block of its own, which is returned here so
    // that blocks do not pile up in the module.
    vorlix::capi::modEventDeallocate(session, handle_, event);
  }
  walker.join();
}

}  // namespace
