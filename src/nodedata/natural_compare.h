// Natural order of names: runs of decimal digits compare as numbers ("dev2"
// before "dev10"); everything else compares character by character.
#pragma once

#include <string>

namespace vorlix {

// Negative when a orders before b, 0 when equal in this order, positive otherwise.
int naturalCompare(const char* a, const char* b);
int naturalCompare(const std::string& a, const std::string& b);

}  // namespace vorlix
