// Fuzzes the waveform cache's index: the input is the folder's "index", read by
// a new cache, which then looks up every entry and stores a waveform. The index
// is used or the cache starts empty; nothing outside the cache's own files is
// deleted (a foreign file beside them and a file outside the folder stay), and
// an index the cache writes itself must read back with the same entries.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "compiler/builtins/cached_parser.h"
#include "foundation/testsupport/fuzz_files.h"

namespace {

using namespace vorlix;
using namespace vorlix::compiler;
namespace fs = std::filesystem;

constexpr uint64_t kLimit = 200;

struct Folder {
  Folder() {
    cache = root.path() / "cache";
    outside = root.path() / "outside.txt";
    std::ofstream(outside) << "outside";
  }
  testing::FuzzFolder root{"cached_parser_index_fuzz"};
  fs::path cache;
  fs::path outside;
};

void write(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
}

void check(const CachedParser& parser) {
  uint64_t total = 0;
  for (const auto& [key, entry] : parser.entries()) {
    if (key.size() != 5 || entry.key != key) __builtin_trap();
    total = total > UINT64_MAX - entry.size ? UINT64_MAX : total + entry.size;
  }
  if (total != parser.total()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  fs::create_directories(folder.cache);
  write(folder.cache / "index", data, size);
  std::ofstream(folder.cache / "foreign.txt") << "foreign";

  const auto clock = [] { return int64_t{1000}; };
  CachedParser parser(kLimit, folder.cache.string(), clock);
  check(parser);
  std::vector<CachedParser::Key> keys;
  for (const auto& [key, entry] : parser.entries()) {
    keys.push_back(key);
  }
  try {
    for (const CachedParser::Key& key : keys) {
      parser.load(key);
    }
    Waveform::File file;
    file.path = "/";
    parser.store(file, {1, 2, 3, 4, 5}, 1, {0}, 0, std::vector<double>(10, 0.5), std::vector<uint8_t>(10, 0));
  } catch (const fs::filesystem_error&) {
    __builtin_trap();  // every file the cache deletes here is its own
  }
  check(parser);
  if (!fs::exists(folder.outside) || !fs::exists(folder.cache / "foreign.txt")) __builtin_trap();

  if (!parser.entries().empty()) {
    const CachedParser again(kLimit, folder.cache.string(), clock);
    if (again.entries().size() != parser.entries().size()) __builtin_trap();
    for (const auto& [key, entry] : parser.entries()) {
      if (again.entries().count(key) == 0) __builtin_trap();
    }
  }
  return 0;
}
