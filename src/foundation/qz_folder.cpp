#include "foundation/qz_folder.h"

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/throw_exception.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace fs = boost::filesystem;
namespace {

std::mutex& homeOverrideLock() {
  static std::mutex lock;
  return lock;
}

fs::path& homeOverride() {
  static fs::path home;
  return home;
}

// The home folder: HOME when it names an absolute path, as for every program of
// the user, else the user database's entry; empty when neither gives one.
fs::path homeFolder() {
  {
    std::lock_guard<std::mutex> guard(homeOverrideLock());
    if (!homeOverride().empty()) return homeOverride();
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int error = getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found);
    if (error == ERANGE && scratch.size() < (1u << 20)) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return fs::path(found->pw_dir);
  }
}

// A known folder below the home folder, created when missing.
std::string userFolder(const char* below, const char* failure) {
  const fs::path home = homeFolder();
  if (home.empty()) VORLIX_THROW(QZException(failure, 0x8000));
  const fs::path folder = home / below;
  boost::system::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder, error)) VORLIX_THROW(QZException(failure, 0x8000));
  return folder.string();
}

}  // namespace

std::string QzFolder::qzFolder(DirectoryType type) {
  switch (type) {
    case userData:
      return userFolder("Documents",
                        "Could not identify/create the user data directory or directory is not accessible.");
    case userSettings:
      return userFolder(".config",
                        "Could not identify/create the user setting directory or directory is not accessible.");
    case programParent:
    case programParentAlternative:
      return boost::dll::program_location().parent_path().parent_path().string();
  }
  BOOST_THROW_EXCEPTION(std::runtime_error("Unknown directory type."));
}

fs::path QzFolder::makeProductPath(const fs::path& subFolder, const std::string& base,
                                   const std::string& secondSubFolder) {
  fs::path path(base);
  if (base != "/data" && base != "/settings") path /= "Kestrane";
  path /= "Tellis";
  path /= subFolder;
  if (!secondSubFolder.empty()) path /= secondSubFolder;
  return path;
}

void QzFolder::setHomeFolderForTesting(const fs::path& home) {
  std::lock_guard<std::mutex> guard(homeOverrideLock());
  homeOverride() = home;
}

namespace {

// "Could not <verb> directory '<path>': <reason>." with the code of a failed save.
[[noreturn]] void throwDirectoryError(const char* verb, const fs::path& path, int reason) {
  VORLIX_THROW(QZException(std::string("Could not ") + verb + " directory '" + path.string() + "': " +
                               std::strerror(reason) + ".",
                           0x8011));
}

// mkdir -p: each missing level in turn. A level that exists as something other
// than a folder fails with ENOTDIR, as the system reports a path through a file.
void createEachLevel(const fs::path& path) {
  fs::path level;
  for (const fs::path& part : path) {
    level /= part;
    if (part == "/" || part == "." || part.empty()) continue;
    if (::mkdir(level.c_str(), 0777) == 0) continue;
    int reason = errno;
    if (reason == EEXIST) {
      struct stat status {};
      if (::stat(level.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
      reason = ENOTDIR;
    }
    throwDirectoryError("create", path, reason);
  }
}

}  // namespace

void makeDirectories(const fs::path& path) {
  createEachLevel(path);
  const fs::path probe = path / "Info.txt";
  // Another thread probing the same folder can remove its probe between our two
  // opens; then the probe is tried again.
  int reason = EACCES;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor >= 0) {
      ::close(descriptor);
      ::unlink(probe.c_str());
      return;
    }
    reason = errno;
    if (reason != EEXIST) break;
    // A file of that name that the probe did not make stays untouched: opening it
    // for writing (without truncating) proves the access as well.
    descriptor = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor >= 0) {
      ::close(descriptor);
      return;
    }
    reason = errno;
    if (reason != ENOENT) break;
  }
  throwDirectoryError("access", path, reason);
}

}  // namespace vorlix
