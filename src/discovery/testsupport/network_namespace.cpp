#include "discovery/testsupport/network_namespace.h"

#include <net/if.h>
#include <sched.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlix::testsupport {

namespace {

// Set once the calling thread is inside a namespace of its own; commands are
// refused before, so that a test can never change the real network.
bool isolated = false;

// The namespace must hold nothing but the loopback adapter.
bool onlyLoopbackAdapter() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return false;
  bool onlyLo = true;
  for (const struct if_nameindex* name = names; name->if_index != 0; ++name) {
    if (std::strcmp(name->if_name, "lo") != 0) onlyLo = false;
  }
  ::if_freenameindex(names);
  return onlyLo;
}

bool writeFile(const char* path, const std::string& text) {
  FILE* file = std::fopen(path, "w");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

// Without privilege, a user namespace in which this process is root may still
// allow a network namespace (the process must have a single thread then).
bool enterAsUnprivilegedUser() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  writeFile("/proc/self/setgroups", "deny");
  return writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

std::string enter() {
  if (::unshare(CLONE_NEWNET) != 0 && !enterAsUnprivilegedUser()) {
    return std::string("cannot create a network namespace (") + std::strerror(errno) +
           "); discovery socket tests need root, CAP_SYS_ADMIN or user namespaces and are skipped";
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
