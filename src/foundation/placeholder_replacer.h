// Fills node-path templates such as "/$device$/system/properties/timebase".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorlix {

class PlaceholderReplacer {
 public:
  PlaceholderReplacer(const std::string& key, const std::string& value);

  // Stores the value under "$" + key + "$", replacing an earlier value of the key.
  void set(const std::string& key, const std::string& value);
  void setUnsigned(const std::string& key, uint64_t value);
  void setSigned(const std::string& key, int64_t value);

  // A copy of the template in which every "$name$" with a stored value is replaced;
  // placeholders without value stay as they are. A "$" that closes one placeholder
  // never opens the next.
  std::string replace(const std::string& pattern) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace vorlix
