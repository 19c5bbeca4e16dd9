// Test support for facade tests: a facade opened on a data server over loopback,
// and waiting for a condition with a bound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/testsupport/wait_for.h"
#include "nodedata/qz_api_version.h"
#include "session/api_session.h"

namespace vorlix::testsupport {

// A facade opened on 127.0.0.1 at the port over the binary protocol.
std::unique_ptr<ApiSession> openBinaryFacade(uint16_t port, QZAPIVersion_enum apiLevel = QZ_API_LEVEL_6);

// Calls the condition until it holds or the time is up; returns its last answer.
// The limit only ends a test that fails; it is long enough for a loaded
// ThreadSanitizer build.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

// The text of the exception a call throws; "" when it throws none.
std::string failureText(const std::function<void()>& call);

}  // namespace vorlix::testsupport
