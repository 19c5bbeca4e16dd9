// Version numbers: the library's own version and the versions data servers report.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace vorlix {

struct VersionTriple {
  uint64_t build = 0;
  uint64_t minor = 0;
  uint64_t major = 0;

  constexpr VersionTriple() = default;
  constexpr VersionTriple(uint64_t majorNumber, uint64_t minorNumber, uint64_t buildNumber)
      : build{buildNumber}, minor{minorNumber}, major{majorNumber} {}

  // The library's own version, 22.8.35048.
  static const VersionTriple current;

  // Bits 31..24 major, 23..16 minor, 15..0 build; higher bits of each are dropped.
  static constexpr VersionTriple fromPacked(uint32_t packed) {
    return VersionTriple(packed >> 24, (packed >> 16) & 0xFFu, packed & 0xFFFFu);
  }
  constexpr uint32_t toPacked() const {
    return static_cast<uint32_t>(((major & 0xFFu) << 24) | ((minor & 0xFFu) << 16) | (build & 0xFFFFu));
  }

  // major % 100 * 10,000,000 + minor % 100 * 100,000 + build % 100,000.
  static constexpr VersionTriple fromRevision(uint32_t revision) {
    return VersionTriple((revision / 10000000u) % 100u, (revision / 100000u) % 100u, revision % 100000u);
  }
  constexpr uint32_t toRevision() const {
    return static_cast<uint32_t>((major % 100u) * 10000000u + (minor % 100u) * 100000u + build % 100000u);
  }

  // "22.8.35048": the three numbers in decimal without padding.
  std::string toString() const;

  friend constexpr bool operator<(const VersionTriple& a, const VersionTriple& b) {
    if (a.major != b.major) return a.major < b.major;
    if (a.minor != b.minor) return a.minor < b.minor;
    return a.build < b.build;
  }
  friend constexpr bool operator==(const VersionTriple& a, const VersionTriple& b) = default;
};

std::ostream& operator<<(std::ostream& stream, const VersionTriple& version);

// Version texts written as they stand.
extern const char* const kVersionShort;   // "22.08"
extern const char* const kVersionFull;    // "22.08.35048"
extern const char* const kCommitHash;     // 40 hexadecimal digits of the build's commit

// The own version as sent in the session handshake.
inline constexpr uint16_t kVersionMajor = 22;
inline constexpr uint16_t kVersionMinor = 8;
inline constexpr uint16_t kVersionBuild = 35048;

}  // namespace vorlix
