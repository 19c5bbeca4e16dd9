// What the AWG cores of a simulated instrument record of their writes, for tests
// that drive the program in process (a program run traces its requests instead).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix::simserver {

class SimServer;

struct AwgWrite {
  std::string path;   // lower case
  std::string value;  // a number as text, or a vector's bytes
  uint64_t blocks = 0;  // vector writes: the blocks it came in; 0 for other writes
};

// Every write the server took, in order.
std::vector<AwgWrite> awgWrites(const SimServer& server);

}  // namespace vorlix::simserver
