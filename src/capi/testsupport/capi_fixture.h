// Test support for the C exports: a handle connected to a simulated data server
// on loopback, and short readers of the handle's state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connection/testsupport/sim_server_process.h"
#include "vorlix.h"

namespace vorlix::testing {

// The handle's last error ("<no handle>" when it cannot be read).
inline std::string lastError(QZConnectionProxy* conn) {
  char text[70000];
  return qzAPIGetLastError(conn, text, sizeof text) == ::QZ_SUCCESS ? std::string(text) : "<no handle>";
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
