#include "session/worker_thread_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "foundation/node_path.h"
#include "session/testsupport/fake_client_connection.h"

namespace vorlix {
namespace {

using ::testing::ElementsAre;

// A shared reply deadline reaches the wrapped connection: the calls between its
// begin and its end are made under it, and the end lets it go.
TEST(WorkerThreadConnection, PassesTheSharedReplyDeadlineOn) {
  testsupport::FakeClientConnection* fake = nullptr;
  WorkerThreadConnection connection([&] {
    auto made = std::make_unique<testsupport::FakeClientConnection>();
    fake = made.get();
    return made;
  });
  connection.subscribe(NodePath("/dev1/demods/0/sample"));
  {
    const SharedReplyDeadline deadline(connection);
    connection.subscribe(NodePath("/dev1/demods/1/sample"));
  }
  connection.subscribe(NodePath("/dev1/demods/2/sample"));
  EXPECT_THAT(fake->callsUnderSharedDeadline, ElementsAre("subscribe /dev1/demods/1/sample"));
  EXPECT_FALSE(fake->sharedReplyDeadline);
}

}  // namespace
}  // namespace vorlix
