// Test support: runs discovery tests inside a network namespace of their own, so
// that no datagram can leave the machine.
#pragma once

#include <string>

namespace vorlix::testsupport {

// Addresses that the namespace puts on its loopback adapter besides 127.0.0.1.
inline constexpr const char* kSecondAddress = "10.9.9.9";
inline constexpr const char* kThirdAddress = "10.9.9.10";

// Moves the calling thread, and every thread or process it starts afterwards,
// into a new network namespace whose only adapter is the loopback adapter: up,
// with the two addresses above and a multicast route. Done once per process;
// returns the empty text on success, else why it could not be done.
const std::string& enterIsolatedNetwork();

// Runs a shell command inside the namespace; true on exit code 0. Refused (false)
// unless the namespace was entered.
bool runCommand(const std::string& command);

}  // namespace vorlix::testsupport
