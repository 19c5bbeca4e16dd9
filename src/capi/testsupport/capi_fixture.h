// Test support for the C exports: a handle connected to a simulated data server
// on loopback, and short readers of the handle's state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connection/testsupport/sim_server_process.h"
#include "session/testsupport/sim_facade.h"
#include "vorlix.h"

namespace vorlix::testing {

// The handle's last error ("<no handle>" when it cannot be read).
inline std::string lastError(QZConnectionProxy* conn) {
  char text[70000];
  return qzAPIGetLastError(conn, text, sizeof text) == ::QZ_SUCCESS ? std::string(text) : "<no handle>";
}

// A node of a module read walked with qzAPIModNextNode.
struct ReadNode {
  bool found = false;
  ::QZValueType_enum type{};
  uint64_t chunks = 0;
};

// Subscribes the path, executes the module, waits until it has finished, reads
// it and walks the read to the path's node, which stays the current node for
// qzAPIModGetChunk.
inline ReadNode runToEndAndRead(QZConnectionProxy* conn, uint64_t handle, const std::string& path) {
  ReadNode node;
  EXPECT_EQ(qzAPIModSubscribe(conn, handle, path.c_str()), ::QZ_SUCCESS) << lastError(conn);
  EXPECT_EQ(qzAPIModExecute(conn, handle), ::QZ_SUCCESS);
  EXPECT_TRUE(testsupport::waitFor([&] {
    long long finished = 0;
    return qzAPIModFinished(conn, handle, &finished) == ::QZ_SUCCESS && finished != 0;
  }));
  EXPECT_EQ(qzAPIModRead(conn, handle, ""), ::QZ_SUCCESS) << lastError(conn);
  char name[256];
  ::QZValueType_enum type{};
  uint64_t chunks = 0;
  while (qzAPIModNextNode(conn, handle, name, sizeof name, &type, &chunks) == ::QZ_SUCCESS) {
    if (path == name) return {true, type, chunks};
  }
  return node;
}

// Device dev1 whose demodulator 0 streams a 10 Hz tone of amplitude 0.1, one
// sample every `spacing` ticks of the 210 MHz clock.
inline simserver::SimServerOptions demodToneOptions(uint64_t spacing) {
  simserver::SimServerOptions options;
  options.devices = {"dev1"};
  options.demodTone = {0.1, 10.0};
  options.startValues = {{"/dev1/demods/0/rate", std::to_string(210e6 / static_cast<double>(spacing))}};
  return options;
}

// A fresh handle, destroyed at the end of the test.
class CapiHandleTest : public ::testing::Test {
 protected:
  CapiHandleTest() { EXPECT_EQ(qzAPIInit(&conn_), ::QZ_SUCCESS); }
  ~CapiHandleTest() override {
    if (conn_) {
      EXPECT_EQ(qzAPIDestroy(conn_), ::QZ_SUCCESS);
    }
  }

  QZConnectionProxy* conn_ = nullptr;
};

// A handle connected at API level 6 to a simulated data server with the options.
class CapiConnectedTest : public CapiHandleTest {
 protected:
  explicit CapiConnectedTest(simserver::SimServerOptions options = {})
      : server_(startSimServer(std::move(options))) {
    connect(conn_);
  }
  // The handle goes before the server.
  ~CapiConnectedTest() override {
    EXPECT_EQ(qzAPIDestroy(conn_), ::QZ_SUCCESS);
    conn_ = nullptr;
  }

  void connect(QZConnectionProxy* conn) {
    ASSERT_EQ(qzAPIConnectEx(conn, "127.0.0.1", server_->port(), ::QZ_API_LEVEL_6, nullptr), ::QZ_SUCCESS)
        << lastError(conn);
  }

  std::unique_ptr<simserver::SimServer> server_;
};

}  // namespace vorlix::testing
