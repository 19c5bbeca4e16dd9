/*
 * Builds chunk names from a running counter and the local time, and remembers the last key and
 * name so that a repeated key does not use up a number.
 */
#include "foundation/chunk_name_generator.h"

#include <time.h>

#include <chrono>
#include <cstdio>

namespace vorlix {
namespace {

// Local time of day "HH:MM:SS.ffff".
std::string localTimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  const long fraction = static_cast<long>(micros % 1000000);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  // Dividing by 100 cuts microseconds to four digits without rounding: 123456 gives 1234.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%04ld", local.tm_hour, local.tm_min, local.tm_sec, fraction / 100);
  return text;
}

}  // namespace

std::string ChunkNameGenerator::next(uint64_t key) {
  // The remembered key starts at 0, so the empty name is what marks a fresh generator and lets key
  // 0 get a name.
  if (key == lastKey_ && !lastName_.empty()) return lastName_;
  char text[64];
  std::snprintf(text, sizeof text, "%03d %s", counter_, localTimeOfDay().c_str());
  lastName_ = text;
  lastKey_ = key;
  counter_ = (counter_ + 1) % 1000;
  return lastName_;
}

}  // namespace vorlix
