#include "discovery/testsupport/network_namespace.h"

#include <net/if.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorlix::testsupport {

namespace {

// Set once the calling thread is inside a namespace of its own; commands are
// refused before, so that a test can never change the real network.
bool isolated = false;

// The namespace must hold nothing but the loopback adapter.
bool onlyLoopbackAdapter() {
  if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return false;
  bool onlyLo = true;
  for (const if_nameindex* name = names; name->if_index != 0; ++name) {
    if (std::strcmp(name->if_name, "lo") != 0) onlyLo = false;
  }
  ::if_freenameindex(names);
  return onlyLo;
}

std::string enter() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot create a network namespace (") + std::strerror(errno) +
           "); discovery socket tests need root or CAP_SYS_ADMIN and are skipped";
  }
  if (!onlyLoopbackAdapter()) return "the new network namespace holds more than the loopback adapter";
  isolated = true;
  const char* const commands[] = {
      "ip link set lo up",
      "ip route add 224.0.0.0/4 dev lo",
      "ip addr add 10.9.9.9/32 dev lo",
      "ip addr add 10.9.9.10/32 dev lo",
  };
  for (const char* command : commands) {
    if (!runCommand(command)) return std::string("setting up the network namespace failed: ") + command;
  }
  return {};
}

}  // namespace

bool runCommand(const std::string& command) {
  if (!isolated) return false;
  const std::string quiet = command + " >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

const std::string& enterIsolatedNetwork() {
  static const std::string result = enter();
  return result;
}

}  // namespace vorlix::testsupport
