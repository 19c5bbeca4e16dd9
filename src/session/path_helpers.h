// Small helpers on node paths shared by the session and the modules: the device
// id of a path, the number at one level, the lower-case key of a path, trigger
// bits of a sample's trigger word, and the equisampled node paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlix {

// The first level that is at least four characters long, begins with "dev" in
// any letter case and has a decimal digit as fourth character, in lower case;
// empty when no level qualifies ("/DEV8/demods/0" gives "dev8").
std::string deviceFromPath(std::string_view path);

// The number at a level of the path (0 for the first level). Throws
// QZAPIException "Index not found at level <level> in path <path>" when the path
// has fewer levels, "Invalid index string at level <level> in path <path>" when
// the level holds anything but decimal digits, and boost::bad_lexical_cast for a
// number beyond 64 bits.
uint64_t extractIndexFromPathLevel(const std::string& path, uint64_t level);

// Bits 0 to 17 of the word for the indices 100 to 117, the word shifted right by
// 18 for 118; any other index throws QZAPIException "Illegal signal index <n>.".
uint32_t selectTriggerBit(uint32_t word, int32_t index);

// The path with every character converted by the C library's tolower: the key
// under which node data of the path is kept.
std::string toLowerPath(std::string_view path);

// Whether node data of the path is marked equisampled: a PID stream value
// ("/devN/pids/M/stream/error|shift|value") or a boxcar sample, the whole path
// matched without regard to letter case.
bool isEquisampledPath(const std::string& path);

}  // namespace vorlix
