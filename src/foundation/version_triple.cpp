/*
 * Defines the library's version constants and the decimal text of a version, which the stream
 * operator reuses.
 */
#include "foundation/version_triple.h"

#include <ostream>

#include "foundation/build_info.h"

namespace vorlix {

// Constant arguments and a constexpr constructor let this be initialised before any dynamic
// initialiser reads it.
const VersionTriple VersionTriple::current{kVersionMajor, kVersionMinor, kVersionBuild};

// The minor number is padded here, unlike in toString().
const char* const kVersionShort = "22.08";
const char* const kVersionFull = "22.08.35048";
const char* const kCommitHash = VORLIX_COMMIT_HASH;

std::string VersionTriple::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

std::ostream& operator<<(std::ostream& stream, const VersionTriple& version) {
  return stream << version.toString();
}

}  // namespace vorlix
