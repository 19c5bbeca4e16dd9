// Binary connections for tests against the simulated data server: every wait
// short enough that a failing test ends quickly.
#pragma once

#include <cstdint>
#include <memory>

#include "connection/binmsg/binmsg_connection.h"
#include "simserver/sim_server.h"

namespace vorlix::testing {

BinmsgTimeouts shortTimeouts();

std::unique_ptr<BinmsgConnection> connectTo(const simserver::SimServer& server,
                                            QZAPIVersion_enum level = QZ_API_LEVEL_6,
                                            BinmsgTimeouts timeouts = shortTimeouts());

simserver::SimServerOptions withRevision(uint32_t revision);

// A connection whose writes count as stalled after 50 ms and fail after 200 ms.
std::unique_ptr<BinmsgConnection> connectWithShortStallLimits(const simserver::SimServer& server);

}  // namespace vorlix::testing
