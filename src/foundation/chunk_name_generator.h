// Names of new result chunks: "NNN HH:MM:SS.ffff", one name per key.
#pragma once

#include <cstdint>
#include <string>

namespace vorlix {

// One per module, used by one thread at a time.
class ChunkNameGenerator {
 public:
  // The same key as the last call gives the last name again; a new key gives a new
  // name made of the counter (000 to 999, then 000 again) and the local time of day
  // with four fraction digits.
  std::string next(uint64_t key);

 private:
  int32_t counter_ = 0;
  uint64_t lastKey_ = 0;
  std::string lastName_;
};

}  // namespace vorlix
