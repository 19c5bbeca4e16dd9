// Fuzzes the help text of JSON node descriptions, which a data server sends: any
// text either becomes a help text or fails with the JSON reader's errors.
#include <boost/property_tree/exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "session/help_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  try {
    const std::string help = vorlix::nodeHelpText(json);
    if (help.empty()) __builtin_trap();
  } catch (const boost::property_tree::ptree_error&) {
  }
  return 0;
}
