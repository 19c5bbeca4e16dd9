/*
 * Checks the frame around the C exports: how handles are recognised, how exceptions become result
 * codes and last-error texts, and how long cached texts live. Most tests run a small piece of work
 * through the barrier on the fixture's handle, then read the code returned and the text left in
 * the handle. That text is shared state: a storing call replaces it, with an empty text after a
 * success, so it has to be read before the next such call. The cache test skips the exports and
 * works on the holder itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi/exports.h"
#include "capi/testsupport/capi_fixture.h"
#include "foundation/client_exception.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "session/api_session.h"

namespace {

using vorlix::ApiSession;
using vorlix::ConnectionHolder;
using vorlix::testing::CapiHandleTest;
using vorlix::testing::lastError;

// The barrier over the handle's session, its result in the C form.
QZResult_enum onSession(QZConnectionProxy* conn, const std::function<void(ApiSession&)>& work, bool store = true) {
  // The store flag is passed on so that a test can also run work that leaves the last error as it
  // was.
  return vorlix::capi::toC(vorlix::apiExceptionBarrier<ApiSession>(conn, work, store));
}

TEST(CapiHandle, NullAndUntaggedHandles) {
  EXPECT_EQ(qzAPIInit(nullptr), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIDestroy(nullptr), QZ_ERROR_INVALID_ARGUMENT);

  // Memory that does not start with the tag is no handle.
  alignas(8) unsigned char untagged[256] = {};
  // The zeroed array is large and aligned enough for the tag to be read from it, but does not hold
  // the tag.
  auto* bogus = reinterpret_cast<QZConnectionProxy*>(untagged);
  char text[16];
  double value = 0;
  // Destroying must stop at the tag check, since the array lives on the stack and must never be
  // deleted.
  EXPECT_EQ(qzAPIDestroy(bogus), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIGetLastError(bogus, text, sizeof text), QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qzAPIGetLastError(nullptr, text, sizeof text), QZ_ERROR_INVALID_ARGUMENT);
  // The exports that work on the session go through the barrier and answer with the connection
  // error, while the handle exports above answer with invalid argument.
  EXPECT_EQ(qzAPIGetValueD(bogus, "/dev1234/oscs/0/freq", &value), QZ_ERROR_CONNECTION);
  EXPECT_EQ(qzAPIGetValueD(nullptr, "/dev1234/oscs/0/freq", &value), QZ_ERROR_CONNECTION);
  EXPECT_EQ(qzAPIDisconnect(nullptr), QZ_ERROR_CONNECTION);
  EXPECT_EQ(onSession(bogus, [](ApiSession&) {}), QZ_ERROR_CONNECTION);
}

TEST_F(CapiHandleTest, HandleStartsWithTheTagUntilDestroyed) {
  uint32_t tag = 0;
  // Copies the bytes out because the handle type says nothing about what lies behind the pointer.
  std::memcpy(&tag, conn_, sizeof tag);
  EXPECT_EQ(tag, ConnectionHolder::kValidityTag);
  // The handle is the holder's own address, so converting between the two is only a cast plus the
  // tag check.
  EXPECT_EQ(ConnectionHolder::fromHandle(conn_), reinterpret_cast<ConnectionHolder*>(conn_));
}

// A handle that never connected has a session facade without a client session:
// every call that needs one answers "Connection invalid" instead of touching it.
TEST_F(CapiHandleTest, CallsOnANeverConnectedHandleReportConnectionInvalid) {
  double d = 0;
  QZAPIVersion_enum level{};
  // Plain bytes serve as the event; the poll is expected to fail before an event arrives.
  std::vector<unsigned char> event(sizeof(QZEvent));
  const std::vector<std::pair<const char*, std::function<QZResult_enum()>>> calls = {
      {"GetValueD", [&] { return qzAPIGetValueD(conn_, "/dev1234/oscs/0/freq", &d); }},
      {"SetValueI", [&] { return qzAPISetValueI(conn_, "/dev1234/sigins/0/ac", 1); }},
      {"Subscribe", [&] { return qzAPISubscribe(conn_, "/dev1234/demods/0/sample"); }},
      {"PollDataEx", [&] { return qzAPIPollDataEx(conn_, reinterpret_cast<QZEvent*>(event.data()), 1); }},
      {"BeginTransaction", [&] { return qzAPIBeginTransaction(conn_); }},
      {"UpdateDevices", [&] { return qzAPIUpdateDevices(conn_); }},
      {"Disconnect", [&] { return qzAPIDisconnect(conn_); }},
      {"GetConnectionAPILevel", [&] { return qzAPIGetConnectionAPILevel(conn_, &level); }},
  };
  // The name in each message tells which entry of the table failed. The text is searched rather
  // than compared, so it may say more than the phrase.
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), QZ_ERROR_CONNECTION) << name;
    EXPECT_NE(lastError(conn_).find("Connection invalid"), std::string::npos) << name << ": " << lastError(conn_);
  }
  // Destroying the handle releases the unconnected session (checked by the fixture).
}

TEST_F(CapiHandleTest, GuardMapsEveryKindOfThrow) {
  // Has no link to std::exception, so only the last handler of the guard can catch it.
  struct OddThrow {};
  struct Case {
    const char* name;
    std::function<void()> thrower;
    QZResult_enum code;
    std::string text;
    std::string logged;  // beginning of the error record, "" for none
  };
  // Taken from the exception itself, so the test does not depend on its wording.
  const std::string timeoutText = vorlix::ApiTimeoutException().what();
  // The rows follow the guard's handlers from the most specific to the catch-all. An exception
  // with a code of its own keeps it, such as 0x8013 for the read-only node; the ones without a
  // code become the malloc or the general error.
  const std::vector<Case> cases = {
      {"client", [] { VORLIX_THROW(vorlix::ApiTimeoutException()); }, QZ_ERROR_TIMEOUT, timeoutText, ""},
      {"qz", [] { VORLIX_THROW(vorlix::QZException("read-only node", 0x8013)); }, QZ_ERROR_READONLY, "read-only node",
       "[error] Caught QZException:\n"},
      {"io", [] { VORLIX_THROW(vorlix::QZIOInternalException("Illegal state of RD engine.")); }, QZ_ERROR_GENERAL,
       "Illegal state of RD engine.", "[error] Caught QZException:\n"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, QZ_ERROR_MALLOC, std::bad_alloc().what(),
       "[error] Caught std::bad_alloc exception:\n"},
      {"std", [] { throw std::runtime_error("plain failure"); }, QZ_ERROR_GENERAL, "plain failure",
       "[error] Caught std exception:\n"},
      {"int", [] { throw 42; }, QZ_ERROR_GENERAL, "Unknown error", "[error] Caught unknown exception:\n"},
      {"class", [] { throw OddThrow{}; }, QZ_ERROR_GENERAL, "Unknown error", "[error] Caught unknown exception:\n"},
  };
  vorlix::testing::LogMessages log;
  for (const Case& c : cases) {
    // Drops the records gathered so far, so that the check below sees only those of this case.
    log.take();
    const auto thrower = c.thrower;
    EXPECT_EQ(onSession(conn_, [thrower](ApiSession&) { thrower(); }), c.code) << c.name;
    EXPECT_EQ(lastError(conn_), c.text) << c.name;
    const auto records = log.take();
    if (c.logged.empty()) {
      // A ClientException reaches the caller as code and text but is not logged.
      EXPECT_TRUE(records.empty()) << c.name << ": " << (records.empty() ? "" : records.front());
    } else {
      // Fatal, because front() below needs a record to exist.
      ASSERT_EQ(records.size(), 1u) << c.name;
      // Searching backwards from position 0 can match only at the start, so this compares the
      // beginning; Boost's description after it is left open.
      EXPECT_EQ(records.front().rfind(c.logged, 0), 0u) << records.front();
    }
    // The next successful call empties the last error.
    EXPECT_EQ(onSession(conn_, [](ApiSession&) {}), QZ_SUCCESS);
    EXPECT_EQ(lastError(conn_), "");
  }
}

TEST_F(CapiHandleTest, BarrierWithoutStoringKeepsTheLastError) {
  onSession(conn_, [](ApiSession&) { throw std::runtime_error("kept"); });
  // With storing off the code is still returned, but the message is dropped.
  EXPECT_EQ(onSession(conn_, [](ApiSession&) { throw std::runtime_error("dropped"); }, false),
            QZ_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn_), "kept");
}

TEST_F(CapiHandleTest, LastErrorCopyNeedsRoomForTheTerminatingZero) {
  onSession(conn_, [](ApiSession&) { throw std::runtime_error("abcdef"); });
  char buffer[10];
  std::memset(buffer, 'x', sizeof buffer);
  // "abcdef" needs 7 bytes with its zero. A size of 6 is refused as a whole, with no shortened
  // copy.
  EXPECT_EQ(qzAPIGetLastError(conn_, buffer, 6), QZ_ERROR_LENGTH);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(qzAPIGetLastError(conn_, nullptr, 6), QZ_ERROR_INVALID_ARGUMENT);
  // Neither failure replaced the text.
  EXPECT_EQ(qzAPIGetLastError(conn_, buffer, 7), QZ_SUCCESS);
  EXPECT_STREQ(buffer, "abcdef");
  EXPECT_EQ(qzAPIGetLastError(conn_, buffer, sizeof buffer), QZ_SUCCESS);
  // Bytes 7 to 9 still held 'x' after the copy of size 7. They are zero now, so the copy fills the
  // whole stated size.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("abcdef\0\0\0\0", 10));
}

TEST(CapiErrorTexts, CodesAndClasses) {
  struct Case {
    uint32_t code;
    const char* text;
    int base;
  };
  // The class follows from the code's range even when the code has no text: 0x4004 is unknown but
  // belongs to 0x4000, and 0x12345 counts as 0x8000.
  const Case cases[] = {
      {0x0000, "Success (no error)", 0},
      {0x4004, "Unknown error code", 0x4000},
      {0x4003, vorlix::errorCodeToText(0x4003).c_str(), 0x4000},
      {0x800C, "Connection invalid", 0x8000},
      {0x8010, "Provided buffer is too small", 0x8000},
      {0x801F, "Invalid argument received", 0x8000},
      {0x12345, "Unknown error code", 0x8000},
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    // No class has the value -1, so a call that forgot to write the class would show, even where 0
    // is expected.
    int base = -1;
    EXPECT_EQ(qzAPIGetError(static_cast<QZResult_enum>(c.code), &text, &base), QZ_SUCCESS);
    EXPECT_STREQ(text, c.text) << c.code;
    EXPECT_EQ(base, c.base) << c.code;
  }
  char* text = nullptr;
  EXPECT_EQ(qzAPIGetError(QZ_ERROR_INVALID_ARGUMENT, &text, nullptr), QZ_SUCCESS);
  EXPECT_STREQ(text, "Invalid argument received");
  // The text pointer is required, whatever the code.
  EXPECT_EQ(qzAPIGetError(QZ_SUCCESS, nullptr, nullptr), QZ_ERROR_INVALID_ARGUMENT);
}

// Texts handed out by pointer are kept per device and key; a failed look-up
// keeps nothing, and clearing forgets everything.
TEST_F(CapiHandleTest, StringCacheEntriesLiveUntilCleared) {
  ConnectionHolder& holder = *ConnectionHolder::fromHandle(conn_);
  int lookUps = 0;
  // Makes a look-up that returns the given text and counts its runs, which shows whether the cache
  // was used or filled.
  auto lookUp = [&lookUps](std::string text) {
    return [&lookUps, text] {
      ++lookUps;
      return text;
    };
  };
  const std::string& first = holder.cachedText("DEV1", "reserved/json", lookUp("one"));
  // The same address comes back and the look-up for "other" does not run.
  EXPECT_EQ(&holder.cachedText("DEV1", "reserved/json", lookUp("other")), &first);
  EXPECT_EQ(first, "one");
  EXPECT_EQ(holder.cachedText("DEV2", "reserved/json", lookUp("two")), "two");
  EXPECT_EQ(holder.cachedText("DEV1", "serveraddress", lookUp("host")), "host");
  // Counts "one", "two" and "host"; a change of either device or key means a new entry.
  EXPECT_EQ(lookUps, 3);

  EXPECT_THROW(holder.cachedText("DEV3", "reserved/json", [&]() -> std::string { throw std::runtime_error("no"); }),
               std::runtime_error);
  // The throw above left no entry behind, otherwise this look-up would not run.
  EXPECT_EQ(holder.cachedText("DEV3", "reserved/json", lookUp("three")), "three");

  *holder.deviceIdSlot().first = "dev1234";
  // The device id slot is an ordinary cache entry that can also be reached by its key.
  EXPECT_EQ(*holder.cachedString("", "reserved/deviceId").first, "dev1234");
  // The second member tells whether the entry was there before the call. After the clearing below
  // it is false again.
  EXPECT_TRUE(holder.deviceIdSlot().second);
  holder.clearStringCache();
  EXPECT_FALSE(holder.deviceIdSlot().second);
  // The reference first is dead since the clearing, so only the new text is checked.
  EXPECT_EQ(holder.cachedText("DEV1", "reserved/json", lookUp("again")), "again");
}

}  // namespace
