/*
 * Drives ApiSession end to end against simulated data servers: opening and refusal, calls before
 * opening, flavour, node reads and writes, listing, polling, command logging and help. Tests that
 * need a server start their own, so node values and request counts do not carry over between them.
 * Calls go in through the facade, and the checks look at what comes back, at what the server
 * recorded or at the command log. An unchanged request count shows that a call was refused on the
 * client side. Asynchronous sets are followed by sync() before their values are read.
 */
#include "session/api_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "connection/client_connection.h"
#include "connection/testsupport/sim_server_process.h"
#include "connection/capnp/testsupport/test_session_server.h"
#include "foundation/client_exception.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/text_utils.h"
#include "foundation/version_triple.h"
#include "nodedata/qz_node.h"
#include "session/client_connection_factory.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using ::testing::HasSubstr;
using testsupport::failureText;
using testsupport::openBinaryFacade;

// Compared character for character with the exception text, so the message and the limit 15729 in
// the cases below have to change together.
constexpr const char* kOldServerText =
    "The Data Server version is below 0.0.15729. Please update the Kestrane Data Server.";

// Binary mode keeps line endings as stored, which the golden text comparison relies on. A file
// that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The data server's build is read from /qz/about/revision after connecting; the
// greeting keeps a current revision so that the connection itself accepts it.
TEST(ApiSessionOpen, RefusesADataServerBelowBuild15729) {
  struct Case {
    uint32_t revision;
    bool accepted;
  };
  // 15728 and 15729 pin the limit from both sides; the larger values show that revisions with more
  // digits pass as well.
  for (const Case& c : {Case{15728, false}, Case{15729, true}, Case{99999, true}, Case{100000, true},
                        Case{VersionTriple::current.toRevision(), true}}) {
    SCOPED_TRACE(c.revision);
    // Each case gets a fresh server and facade, so the session count of 1 checked below belongs to
    // this case alone.
    simserver::SimServerOptions options;
    options.greeting = "qzDataServer V22.08 revision 220835048, vorlix simulated data server";
    options.revision = c.revision;
    auto server = vorlix::testing::startSimServer(options);
    ApiSession facade;
    if (c.accepted) {
      EXPECT_NO_THROW(facade.open("127.0.0.1", server->port(), makeClientConnection(ClientWireProtocol::binmsg),
                                  QZ_API_LEVEL_6, ""));
      // An accepted revision has nothing more to show; the rest of the loop body is about the
      // refused one.
      continue;
    }
    try {
      facade.open("127.0.0.1", server->port(), makeClientConnection(ClientWireProtocol::binmsg), QZ_API_LEVEL_6, "");
      // Records the failure without leaving the test, so the state checks after the catch still
      // run.
      ADD_FAILURE() << "an old data server was accepted";
    } catch (const QZException& error) {
      EXPECT_STREQ(error.what(), kOldServerText);
      EXPECT_EQ(error.getCode(), 0x8000u);
    }
    // The session stays installed and connected; the face decides what to do.
    EXPECT_TRUE(facade.isOpen());
    EXPECT_EQ(server->sessionCount(), 1u);
    // Reading through the same facade after the throw proves that the connection still works:
    // 15728 was refused, yet 15728 can be read back.
    EXPECT_EQ(facade.getInt("/qz/about/revision"), c.revision);
  }
}

// Only the binary protocol checks the server build.
TEST(ApiSessionOpen, OtherConnectionsSkipTheRevisionCheck) {
  testsupport::TestSessionServer server;
  server.setNode("/dev1234/oscs/0/freq", testsupport::TestValue(2.5e5));
  ApiSession facade;
  facade.open("127.0.0.1", server.port(), makeClientConnection(ClientWireProtocol::capnp), QZ_API_LEVEL_6, "");
  EXPECT_EQ(facade.getDouble("dev1234/oscs/0/freq"), 2.5e5);
  // A revision check would have to ask for /qz/about/revision, so no recorded request may contain
  // that word.
  for (const std::string& request : server.requests()) EXPECT_THAT(request, ::testing::Not(HasSubstr("revision")));
}

TEST(ApiSessionOpen, ConnectFailureLeavesTheSessionInstalled) {
  // The port comes from a server that is destroyed at the end of the inner scope. That scope has
  // to close before open() runs, or the connection would succeed.
  uint16_t deadPort = 0;
  {
    auto gone = vorlix::testing::startSimServer();
    deadPort = gone->port();
  }
  ApiSession facade;
  // Catching the failure as text lets the test go on and inspect the facade afterwards.
  const std::string text = failureText([&] {
    facade.open("127.0.0.1", deadPort, makeClientConnection(ClientWireProtocol::binmsg), QZ_API_LEVEL_6, "");
  });
  EXPECT_THAT(text, HasSubstr("Could not connect to a Kestrane data server on host '127.0.0.1' and port " +
                              std::to_string(deadPort)));
  // isOpen() tells that a session is installed, not that it is connected: it is true here although
  // the connect failed, and host and port still name the failed target.
  EXPECT_TRUE(facade.isOpen());
  EXPECT_EQ(facade.port(), deadPort);
  EXPECT_EQ(facade.host(), "127.0.0.1");
}

// Without a session, node, module, help and disconnect calls alike throw ApiConnectionException.
// The facade is then destroyed unopened at the end of the test, which must not throw either.
TEST(ApiSessionOpen, AnUnopenedFacadeRefusesOperationsAndEndsQuietly) {
  ApiSession facade;
  EXPECT_FALSE(facade.isOpen());
  EXPECT_THROW(facade.getDouble("/dev1234/oscs/0/freq"), ApiConnectionException);
  EXPECT_THROW(facade.disconnect(), ApiConnectionException);
  EXPECT_THROW(facade.modCreate("sweep"), ApiConnectionException);
  EXPECT_THROW(facade.modProgress(1), ApiConnectionException);
  EXPECT_THROW(facade.help("/"), ApiConnectionException);
}

TEST(ApiSessionOpen, ReportsLevelHostAndPortOfItsSession) {
  auto server = vorlix::testing::startSimServer();
  // The level is 5 here and 6 in the opens above, so the answer has to come from the session and
  // cannot be a constant.
  auto facade = openBinaryFacade(server->port(), QZ_API_LEVEL_5);
  EXPECT_EQ(facade->apiLevel(), QZ_API_LEVEL_5);
  EXPECT_EQ(facade->host(), "127.0.0.1");
  EXPECT_EQ(facade->port(), server->port());
}

TEST(ApiSessionVersion, AnswersTheLibraryVersion) {
  // The revision packs year, month and build into one decimal number: 220000000 + 800000 + 35048 =
  // 220835048, the same number that the simulated greeting above carries.
  EXPECT_EQ(libraryRevision(), 22u * 10000000u + 8u * 100000u + 35048u);
  EXPECT_EQ(libraryVersionText(), "22.08");
}

// The flavour is process-wide and fixed by its first setting, so each case runs in
// a process of its own.
TEST(ApiSessionFlavourDeathTest, FirstSettingWinsAndDecidesTheRecorderName) {
  // The threadsafe style starts the test binary again for each death test, so the child begins
  // with no flavour set, whatever this process has done.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Reports through the exit code which step went wrong: 1 when the second setting replaced the
  // first, 2 when "record" is not the recorder, 3 when "trigger" resolves against expectation, 4
  // when it is unknown but should be accepted. 0 means that all held.
  const auto check = [](int32_t first, int32_t second, bool triggerAccepted) {
    setApiFlavour(first);
    setApiFlavour(second);
    if (apiFlavour() != first) std::_Exit(1);
    ApiSession facade;
    if (facade.moduleTypeFromName("record") != CoreModuleType::record) std::_Exit(2);
    try {
      const bool accepted = facade.moduleTypeFromName("trigger") == CoreModuleType::record;
      std::_Exit(accepted == triggerAccepted ? 0 : 3);
    } catch (const ApiNotFoundException&) {
      std::_Exit(triggerAccepted ? 4 : 0);
    }
  };
  // Flavour 1 stays although 0 follows, and "trigger" is not accepted as the recorder. In the
  // reverse order flavour 0 stays and "trigger" means the same module as "record".
  EXPECT_EXIT(check(1, 0, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(check(0, 1, true), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Node operations

class ApiSessionNodes : public ::testing::Test {
 protected:
  // The server has to run first, because the facade connects to its port.
  void SetUp() override {
    server_ = vorlix::testing::startSimServer();
    facade_ = openBinaryFacade(server_->port());
  }

  // Compared before and after a call, this shows whether the call reached the server.
  size_t requestsSent() const { return server_->requestTypes().size(); }

  // Members are destroyed in reverse order, so the facade goes before the server it is connected
  // to. Keep this order.
  std::unique_ptr<simserver::SimServer> server_;
  std::unique_ptr<ApiSession> facade_;
};

TEST_F(ApiSessionNodes, PathsAreNormalisedBeforeTheSessionGetsThem) {
  // A missing leading slash, an extra trailing slash and an upper-case device name all reach the
  // same nodes as the plain lower-case path.
  EXPECT_DOUBLE_EQ(facade_->getDouble("dev1234/demods/0/rate/"), 1674.107);
  EXPECT_EQ(facade_->getInt("DEV1234/demods/0/order"), 4);

  const size_t before = requestsSent();
  // One path each with a space, an empty segment and a dot. Both the read and the write must
  // refuse them before a request goes out.
  for (const std::string bad : {"dev1234/demods/0/ra te", "/dev1234//demods", "/dev1234/demods.0/rate"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(facade_->getDouble(bad), QZIllegalPathException);
    EXPECT_THROW(facade_->setDouble(bad, 1.0), QZIllegalPathException);
  }
  EXPECT_EQ(requestsSent(), before);
}

TEST_F(ApiSessionNodes, SetsAndGetsOfEachKind) {
  facade_->setDouble("dev1234/oscs/0/freq", 1.25e5);
  EXPECT_EQ(facade_->getDouble("/dev1234/oscs/0/freq"), 1.25e5);
  // The synchronous sets return a value, checked here against the one written.
  EXPECT_EQ(facade_->syncSetDouble("/dev1234/oscs/1/freq/", 3.5e5), 3.5e5);
  facade_->setInt("/dev1234/sigins/0/ac", 1);
  EXPECT_EQ(facade_->syncSetInt("dev1234/sigins/1/ac", 1), 1);
  facade_->asyncSetInt("/dev1234/sigins/0/diff", 1);
  facade_->asyncSetDouble("/dev1234/sigins/0/range", 0.5);
  // The two asynchronous sets before this return without a checked result; sync() makes the reads
  // that follow see their values.
  facade_->sync();
  EXPECT_EQ(facade_->getInt("/dev1234/sigins/0/diff"), 1);
  EXPECT_EQ(facade_->getDouble("/dev1234/sigins/0/range"), 0.5);
  EXPECT_THROW(facade_->getDouble("/dev1234/nothing"), QZException);
}

TEST_F(ApiSessionNodes, TextsBytesComplexValuesVectorsAndTransactions) {
  facade_->setString("dev1234/system/name/", "bench");
  EXPECT_EQ(facade_->getString("/dev1234/system/name"), "bench");
  // The zero byte in the middle shows that the value is carried by length and not cut at the first
  // zero.
  facade_->setByte("/dev1234/system/name", {'a', 0, 'b'});
  EXPECT_EQ(facade_->getByte("DEV1234/system/name"), (std::vector<uint8_t>{'a', 0, 'b'}));
  // The explicit length 3 is needed: built from the literal alone, the expected string would end
  // after "a".
  EXPECT_EQ(facade_->getString("/dev1234/system/name"), std::string("a\0b", 3));
  facade_->syncSetString("/dev1234/system/name", "sync");
  EXPECT_EQ(facade_->getString("/dev1234/system/name"), "sync");
  facade_->syncSetByte("/dev1234/system/name", {'x'});
  facade_->asyncSetString("/dev1234/system/name", "async");
  facade_->sync();
  EXPECT_EQ(facade_->getString("/dev1234/system/name"), "async");
  facade_->asyncSetByteArray("/dev1234/system/name", {'y', 'z'});
  facade_->sync();
  EXPECT_EQ(facade_->getString("/dev1234/system/name"), "yz");

  facade_->setComplex("dev1234/sigouts/0/complexgain", {0.5, -0.25});
  EXPECT_EQ(facade_->getComplex("/dev1234/sigouts/0/complexgain"), std::complex<double>(0.5, -0.25));

  const std::vector<double> wave{0.0, 0.5, -0.5};
  // The size is a count of elements, 3 here, and not of bytes; the type argument tells how wide
  // each one is.
  facade_->setVector("dev1234/awgs/0/waveform/waves/0/", wave.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, wave.size());

  // The sets between begin and end cover each transactional kind. Their values are read back after
  // endTransaction(), except for the vector, which is just sent.
  facade_->beginTransaction();
  facade_->transactionalSetDouble("/dev1234/demods/1/rate", 837.0);
  facade_->transactionalSetInt("dev1234/demods/1/order", 2);
  facade_->transactionalSetComplex("/dev1234/sigouts/0/complexgain", {1.0, 1.0});
  facade_->transactionalSetBytes("/dev1234/system/name", {'t'});
  facade_->transactionalSetVector("/dev1234/awgs/0/waveform/waves/1", wave.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE,
                                  wave.size());
  facade_->endTransaction();
  EXPECT_EQ(facade_->getDouble("/dev1234/demods/1/rate"), 837.0);
  EXPECT_EQ(facade_->getInt("/dev1234/demods/1/order"), 2);
  EXPECT_EQ(facade_->getComplex("/dev1234/sigouts/0/complexgain"), std::complex<double>(1.0, 1.0));
  EXPECT_EQ(facade_->getString("/dev1234/system/name"), "t");

  EXPECT_GT(facade_->getSample("dev1234/demods/0/sample/").timestamp, 0u);
  // The node exists but holds no demodulator sample, so this fails on the kind of node and not on
  // the path.
  EXPECT_THROW(facade_->getSample("/dev1234/oscs/0/freq"), QZAPIException);
}

TEST_F(ApiSessionNodes, ListsNormaliseEveryItem) {
  EXPECT_EQ(facade_->listNodes("DEV1234/oscs/", 1 | 2),
            (std::vector<std::string>{"/dev1234/oscs/0", "/dev1234/oscs/0/freq", "/dev1234/oscs/1",
                                      "/dev1234/oscs/1/freq"}));
  // An empty list of paths stands for the root.
  EXPECT_EQ(facade_->listNodes("", 0), facade_->listNodes("/", 0));
  const size_t before = requestsSent();
  // The first item is legal and the second is not: one bad item refuses the whole list, and
  // nothing is sent for the good one.
  EXPECT_THROW(facade_->listNodes("dev1234/oscs,dev1234/sig ins", 0), QZIllegalPathException);
  EXPECT_THROW(facade_->listNodesJson("dev1234/oscs,,dev1234/sig.ins/0", 0), QZIllegalPathException);
  EXPECT_EQ(requestsSent(), before);
  EXPECT_THAT(facade_->listNodesJson("dev1234/oscs/0/freq/", 0), HasSubstr("\"/dev1234/oscs/0/freq\""));
}

TEST_F(ApiSessionNodes, SubscribeAndPollThroughTheFacade) {
  facade_->subscribe("DEV1234/demods/0/sample/");
  auto event = std::make_unique<QZEvent>();
  uint64_t bytes = 0;
  // Samples arrive some time after the subscription, so a single poll may come back empty; polling
  // repeats until an event holds data.
  ASSERT_TRUE(testsupport::waitFor([&] {
    bytes = facade_->pollDataEx(*event, 10);
    return event->count > 0;
  }));
  EXPECT_STREQ(event->path, "/dev1234/demods/0/sample");
  EXPECT_EQ(event->valueType, QZ_VALUE_TYPE_DEMOD_SAMPLE);
  // Each demodulator sample takes at least 64 bytes, so an event with 3 samples must report 192
  // bytes or more.
  EXPECT_GE(bytes, uint64_t{event->count} * 64);
  EXPECT_NE(facade_->pollEvent(100), nullptr);
  const CoreNodeTree tree = facade_->poll(0.05, 100, 0);
  // The tree is keyed by the normalised path, not by the spelling used to subscribe.
  EXPECT_EQ(tree.count("/dev1234/demods/0/sample"), 1u);
  facade_->unsubscribe("dev1234/demods/0/sample");
}

// A vector set to a wildcard path is refused before anything is logged or sent;
// the transactional vector set has no such check and hands the path on.
TEST_F(ApiSessionNodes, VectorSetRefusesWildcardPaths) {
  vorlix::testing::TemporaryDirectory folder;
  const std::string logFile = folder.path() + "/commands.txt";
  facade_->logOn(0xFFFFFFFF, logFile, 0);
  // Taken after logOn(), so that the count covers the refused vector set and nothing else.
  const size_t before = requestsSent();
  const std::vector<double> values{1.0, 2.0};
  try {
    facade_->setVector("/dev1234/awgs/*/waveform/waves/0", values.data(), QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 2);
    ADD_FAILURE() << "a wildcard vector set went through";
  } catch (const QZInternalException& error) {
    EXPECT_STREQ(error.what(), "Setting vector to wildcard paths is not supported.");
    EXPECT_EQ(error.getCode(), 0x800Fu);
  }
  EXPECT_EQ(requestsSent(), before);
  EXPECT_THAT(readFile(logFile), ::testing::Not(HasSubstr("awgs")));

  // Whatever the server makes of it, the session got the normalised path: its
  // command log shows it.
  EXPECT_THAT(failureText([&] {
                // The set may fail on the server or succeed; either way the text must not be the
                // wildcard refusal. The path is given without its leading slash, and the log check
                // below expects it with one.
                facade_->transactionalSetVector("dev1234/awgs/*/waveform/waves/0/", values.data(),
                                                QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 2);
              }),
              ::testing::Not(HasSubstr("wildcard")));
  facade_->logOff();
  EXPECT_THAT(readFile(logFile), HasSubstr("/dev1234/awgs/*/waveform/waves/0"));
}

TEST_F(ApiSessionNodes, CommandLogSwitches) {
  vorlix::testing::TemporaryDirectory folder;
  const std::string logFile = folder.path() + "/commands.txt";
  facade_->logOn(0xFFFFFFFF, logFile, 2);
  facade_->setDouble("/dev1234/oscs/0/freq", 1e5);
  facade_->logOff();
  // Made after logOff(), so this second set must leave no trace in the file.
  facade_->setDouble("/dev1234/oscs/0/freq", 2e5);
  const std::string text = readFile(logFile);
  size_t lines = 0;
  // Counts how often the path occurs in the log. Two sets were made and one was logged, so the
  // count must be 1; the search resumes one character after each hit.
  for (size_t at = text.find("/dev1234/oscs/0/freq"); at != std::string::npos;
       at = text.find("/dev1234/oscs/0/freq", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << text;
  // The missing folder is not created; logOn() throws instead.
  EXPECT_THROW(facade_->logOn(0xFFFFFFFF, folder.path() + "/missing/commands.txt", 0), QZException);
}

TEST_F(ApiSessionNodes, HelpOfServerNodesMatchesGoldenText) {
  // The help text must equal the golden file byte for byte, so a change of wording or spacing in
  // the help needs a new golden file.
  for (const auto& [paths, golden] : std::vector<std::pair<std::string, std::string>>{
           {"dev1234/sigins/0", "help_server_sigins.txt"}, {"DEV1234/demods/0/rate/", "help_server_rate.txt"}}) {
    SCOPED_TRACE(paths);
    EXPECT_EQ(facade_->help(paths), readFile(std::string(VORLIX_TESTDATA_DIR) + "/" + golden));
  }
  // An unknown but legal path is answered with a text, while an illegal one throws.
  EXPECT_EQ(facade_->help("/dev1234/nothing"), "\nNo corresponding node has been found. \n");
  EXPECT_THROW(facade_->help("dev1234/demods 0"), QZIllegalPathException);
}

}  // namespace
}  // namespace vorlix
