// A ClientSession over a FakeClientConnection, for the session tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/testsupport/expect_throw.h"
#include "session/client_session.h"
#include "session/testsupport/fake_client_connection.h"

namespace vorlix::testsupport {

// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// A connected session over a fake connection whose own clock (which measures
// polls and ages tracked requests) the test moves by hand; waits for events that
// find none move it too.
struct ManualClockSession {
  ManualClockSession() {
    auto connection = std::make_unique<FakeClientConnection>();
    fake = connection.get();
    fake->clock = &now;
    session = std::make_unique<ClientSession>("localhost", 8005, std::move(connection), QZ_API_LEVEL_6,
                                              [this] { return now; });
    session->connect();
  }

  int64_t now = 1'000'000'000;
  FakeClientConnection* fake;
  std::unique_ptr<ClientSession> session;
};

// A session over a fake connection, on a clock that only waits for events move:
// a timed poll takes every queued event, then ends after its recording time of
// empty waits, however busy the machine is.
class SessionFixture : public ::testing::Test {
 protected:
  SessionFixture() {
    auto connection = std::make_unique<FakeClientConnection>();
    fake_ = connection.get();
    fake_->clock = &now_;
    session_ = std::make_unique<ClientSession>("localhost", 8005, std::move(connection), QZ_API_LEVEL_6,
                                               [this] { return now_; });
  }

  // Connects and forgets the calls made so far.
  void connect() {
    session_->connect();
    fake_->calls.clear();
  }

  // The session's clock in nanoseconds.
  int64_t now_ = 1'000'000'000;
  FakeClientConnection* fake_;
  std::unique_ptr<ClientSession> session_;
};

}  // namespace vorlix::testsupport
