// Test helper: what a shell command prints, for tests that read files back with
// outside tools (readelf, h5dump, python3).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vorlix::testing {

// Runs a shell command and returns what it prints on standard output. Fails the
// test (and returns an empty text) when the command cannot run or fails.
inline std::string commandOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << command << " failed with status " << status << ":\n" << output;
    return {};
  }
  return output;
}

}  // namespace vorlix::testing
