// The user's folders and the product folders below them.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace vorlix {

class QzFolder {
 public:
  enum DirectoryType : int32_t {
    userData = 0,       // ~/Documents, created on demand
    userSettings = 1,   // ~/.config, created on demand
    programParent = 2,  // the folder two levels above the running program's file
    programParentAlternative = 3,  // the same as programParent
  };

  // The base folder; QZException (0x8000) when a user folder cannot be found or
  // made, and an error naming the unknown type for any other value.
  static std::string qzFolder(DirectoryType type);

  // base / "Kestrane" / "Tellis" / subFolder [/ secondSubFolder]; the "Kestrane"
  // level is left out for the bases "/data" and "/settings".
  static boost::filesystem::path makeProductPath(const boost::filesystem::path& subFolder, const std::string& base,
                                                 const std::string& secondSubFolder = std::string());

  // For tests: the folder that stands in for the user's home folder; an empty path
  // restores the real one.
  static void setHomeFolderForTesting(const boost::filesystem::path& home);
};

// Creates the folder and its missing parents, then proves that a file can be made
// in it. QZException (0x8011) when either fails, with the path and the system's
// reason: "Could not create directory 'a/file/b': Not a directory." or "Could not
// access directory 'ro': Permission denied.".
void makeDirectories(const boost::filesystem::path& path);

}  // namespace vorlix
