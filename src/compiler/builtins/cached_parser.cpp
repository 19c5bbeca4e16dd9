#include "compiler/builtins/cached_parser.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include "compiler/elf/elf_reader.h"
#include "compiler/elf/elf_writer.h"
#include "compiler/frame/compiler_exceptions.h"
#include "foundation/logger.h"

namespace boost::serialization {

// The index holds the first five fields of an entry, in order; inUse is this
// cache's own.
template <class Archive>
void serialize(Archive& archive, vorlix::compiler::CachedParser::CacheEntry& entry, const unsigned int /*version*/) {
  archive & entry.sourceFile;
  archive & entry.cacheFile;
  archive & entry.size;
  archive & entry.timestamp;
  archive & entry.key;
}

}  // namespace boost::serialization

namespace vorlix::compiler {
namespace {

constexpr size_t kKeyWords = 5;
constexpr const char* kIndexName = "index";
constexpr const char* kFormat = "3";
constexpr uint16_t kCacheFileType = 3;  // a shared object

int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Writes a file under a temporary name beside it (unique among the caches of
// this host) and renames it over the path, so that a reader sees the old file or
// the whole new one, never half of it. `write` writes the given path and says
// whether it succeeded; a temporary file that is not renamed is removed, also
// when `write` throws.
template <class Write>
void replaceFile(const std::filesystem::path& path, Write write) {
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path temporary = path;
  temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  std::error_code error;
  try {
    if (write(temporary)) {
      std::filesystem::rename(temporary, path, error);
      if (!error) {
        return;
      }
    }
  } catch (...) {
    std::filesystem::remove(temporary, error);
    throw;
  }
  std::filesystem::remove(temporary, error);
}

// "csv", 40 lower-case hex digits, ".wave": the only cache file names there are.
bool isCacheFileName(const std::string& name) {
  constexpr size_t kDigits = 8 * kKeyWords;
  if (name.size() != 3 + kDigits + 5 || name.compare(0, 3, "csv") != 0 || name.compare(3 + kDigits, 5, ".wave") != 0) {
    return false;
  }
  return std::all_of(name.begin() + 3, name.begin() + 3 + kDigits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool readWholeFile(const std::filesystem::path& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return false;
  }
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Walks an index text as the archive library writes this one schema (a map from
// key words to entries) and checks, before the library reads it, that every
// length in it fits in the bytes that follow: the library would allocate for a
// length before reading what it counts.
class IndexShape {
 public:
  explicit IndexShape(const std::string& text) : size_(text.size()), in_(text) {}

  bool fits() {
    std::string signature;
    uint64_t version = 0;
    if (!text(&signature) || signature != boost::archive::BOOST_ARCHIVE_SIGNATURE() || !number(version) ||
        version != static_cast<uint64_t>(boost::archive::BOOST_ARCHIVE_VERSION())) {
      return false;
    }
    uint64_t count = 0;
    if (!classInfo() || !number(count) || count > left() || !zero()) {
      return false;
    }
    if (count > 0 && !classInfo()) {  // the pair
      return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
      int64_t timestamp = 0;
      uint64_t size = 0;
      if (!words() || (i == 0 && !classInfo()) || !text() || !text() || !number(size) || !(in_ >> timestamp) ||
          !words()) {
        return false;
      }
    }
    in_ >> std::ws;
    return in_.peek() == std::char_traits<char>::eof();
  }

 private:
  uint64_t left() {
    const std::streamoff at = in_.tellg();
    return at < 0 || static_cast<uint64_t>(at) > size_ ? 0 : size_ - static_cast<uint64_t>(at);
  }
  bool number(uint64_t& value) { return static_cast<bool>(in_ >> value); }
  bool zero() {
    uint64_t value = 1;
    return number(value) && value == 0;
  }
  // Tracking level and version of a class, both 0 for every class here.
  bool classInfo() { return zero() && zero(); }
  // A length, one separator, that many characters.
  bool text(std::string* out = nullptr) {
    uint64_t length = 0;
    if (!number(length)) {
      return false;
    }
    in_.get();
    if (length > left()) {
      return false;
    }
    if (out) {
      out->resize(length);
      in_.read(out->data(), static_cast<std::streamsize>(length));
    } else {
      in_.ignore(static_cast<std::streamsize>(length));
    }
    return static_cast<bool>(in_);
  }
  // A vector of words: count, item version, the words.
  bool words() {
    uint64_t count = 0;
    if (!number(count) || count > left() || !zero()) {
      return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t word = 0;
      if (!(in_ >> word)) {
        return false;
      }
    }
    return true;
  }

  uint64_t size_;
  std::istringstream in_;
};

void appendLittleEndian(std::vector<uint8_t>& bytes, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) {
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

uint64_t readLittleEndian(const char* data, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    value |= static_cast<uint64_t>(static_cast<uint8_t>(data[i])) << (8 * i);
  }
  return value;
}

// The bytes of a section that must have exactly `size` of them; null otherwise.
const char* sectionOfSize(const ElfReader& reader, const char* name, uint64_t size) {
  const ElfReader::Section& section = reader.getSection(name);
  if (section.size() != size || (size != 0 && section.data() == nullptr)) {
    return nullptr;
  }
  return size == 0 ? "" : section.data();
}

// A cache file that no longer describes its wave file: another format, or older
// than the wave file it names. Throws ElfException for a missing section.
bool staleReader(const ElfReader& reader, const std::string& cacheFile) {
  if (reader.sectionText(".format") != kFormat) {
    return true;
  }
  std::error_code error;
  const auto sourceTime = std::filesystem::last_write_time(reader.sectionText(".file_name"), error);
  if (error) {
    return true;
  }
  const auto cacheTime = std::filesystem::last_write_time(cacheFile, error);
  return error || sourceTime > cacheTime;
}

// The wave of a cache file whose sections agree with each other; false when
// they do not. Throws ElfException for a missing section.
bool readWave(const ElfReader& reader, CachedParser::CachedWave& wave) {
  const char* channels = sectionOfSize(reader, ".channels", 4);
  if (!channels) {
    return false;
  }
  const uint64_t count = readLittleEndian(channels, 4);
  if (count < 1 || count > std::numeric_limits<uint16_t>::max()) {
    return false;
  }
  const char* markerBits = sectionOfSize(reader, ".marker_bits", count);
  const ElfReader::Section& data = reader.getSection(".data");
  if (!markerBits || data.size() % 8 != 0 || (data.size() != 0 && !data.data())) {
    return false;
  }
  const uint64_t values = data.size() / 8;
  const char* markers = values % count == 0 ? sectionOfSize(reader, ".marker", values) : nullptr;
  if (!markers) {
    return false;
  }
  wave.channels = static_cast<uint16_t>(count);
  wave.markerBits.assign(markerBits, markerBits + count);
  wave.samples.resize(values);
  for (uint64_t i = 0; i < values; ++i) {
    const uint64_t bits = readLittleEndian(data.data() + 8 * i, 8);
    std::memcpy(&wave.samples[i], &bits, sizeof bits);
  }
  wave.markers.assign(markers, markers + values);
  return true;
}

}  // namespace

CachedParser::Key hashWaveFile(const std::string& path) {
  boost::uuids::detail::sha1 sha1;
  std::ifstream in(path, std::ios::binary);
  char block[1024];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    sha1.process_bytes(block, static_cast<size_t>(in.gcount()));
  }
  boost::uuids::detail::sha1::digest_type digest;
  sha1.get_digest(digest);
  return CachedParser::Key(std::begin(digest), std::end(digest));
}

CachedParser::CachedParser(uint64_t limit, const std::string& folder, Clock clock)
    : enabled_(limit != 0), limit_(limit), directory_(folder), clock_(clock ? std::move(clock) : systemSeconds) {
  if (!enabled_) {
    return;
  }
  std::error_code error;
  if (std::filesystem::exists(directory_, error)) {
    indexPath_ = directory_ / kIndexName;
    if (std::filesystem::exists(indexPath_, error)) {
      loadIndex();
    }
  } else if (std::filesystem::create_directory(directory_, error) && !error) {
    indexPath_ = directory_ / kIndexName;
  } else {
    VORLIX_LOG(warning) << "Couldn't create waveform cache directory";
    enabled_ = false;
  }
}

std::string CachedParser::keyToString(const Key& key) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(8 * key.size());
  for (const uint32_t word : key) {
    for (int shift = 28; shift >= 0; shift -= 4) {
      text.push_back(digits[(word >> shift) & 0xF]);
    }
  }
  return text;
}

std::filesystem::path CachedParser::cacheFilePath(const Key& key) const {
  return directory_ / ("csv" + keyToString(key) + ".wave");
}

CachedParser::Key CachedParser::fileKey(const Waveform::File& file) const {
  return enabled_ ? hashWaveFile(file.path) : Key{};
}

void CachedParser::loadIndex() {
  if (!enabled_) {
    return;
  }
  std::string content;
  if (!readWholeFile(indexPath_, content)) {
    return;
  }
  try {
    if (!IndexShape(content).fits()) {
      throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
    }
    std::map<Key, CacheEntry> loaded;
    std::istringstream in(content);
    {
      boost::archive::text_iarchive archive(in);
      archive >> loaded;
    }
    uint64_t total = 0;
    for (const auto& [key, entry] : loaded) {
      if (key.size() != kKeyWords || entry.key != key) {
        throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
      }
      total = saturatingAdd(total, entry.size);
    }
    entries_ = std::move(loaded);
    total_ = total;
  } catch (const std::exception&) {
    // Damaged, foreign or half-written: start again with an empty cache.
    reset();
    return;
  }
  if (total_ > limit_) {
    evict();
  }
}

void CachedParser::saveIndex() {
  if (!enabled_ || entries_.empty() || indexPath_.empty()) {
    return;
  }
  try {
    replaceFile(indexPath_, [this](const std::filesystem::path& path) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      if (!out.is_open()) {
        return false;
      }
      {
        boost::archive::text_oarchive archive(out);
        archive << entries_;
      }
      out.close();
      return !out.fail();
    });
  } catch (const std::bad_alloc&) {
    enabled_ = false;
  } catch (const std::exception&) {
    // The old index stays.
  }
}

void CachedParser::removeFile(const std::string& name) const {
  const std::filesystem::path path = directory_ / name;
  // unlink removes a symbolic link itself and never a folder.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::filesystem::filesystem_error("cannot delete waveform cache file", path,
                                            std::error_code(errno, std::generic_category()));
  }
}

void CachedParser::drop(const Key& key) {
  removeFile(cacheFilePath(key).filename().string());
  const auto found = entries_.find(key);
  if (found != entries_.end()) {
    total_ = saturatingSub(total_, found->second.size);
    entries_.erase(found);
  }
}

CachedParser::CachedWave CachedParser::load(const Key& key) {
  if (!enabled_) {
    return {};
  }
  const auto found = entries_.find(key);
  if (found == entries_.end()) {
    return {};
  }
  const std::string path = cacheFilePath(key).string();
  try {
    const ElfReader reader(path);
    CachedWave wave;
    if (!staleReader(reader, path) && readWave(reader, wave)) {
      found->second.timestamp = clock_();
      found->second.inUse = true;
      return wave;
    }
  } catch (const std::bad_alloc&) {
    reset();
    return {};
  } catch (const ElfException&) {
    // Missing, not an ELF file or damaged: a miss like any other.
  }
  drop(key);
  return {};
}

void CachedParser::store(const Waveform::File& file, const Key& key, uint16_t channels,
                         const std::vector<uint8_t>& markerBits, int32_t playConfig,
                         const std::vector<double>& samples, const std::vector<uint8_t>& markers) {
  if (!enabled_ || key.size() != kKeyWords) {
    return;
  }
  const uint64_t size = 2 * static_cast<uint64_t>(samples.size());
  total_ = saturatingAdd(total_, size);
  if (total_ > limit_ && !evict()) {
    total_ = saturatingSub(total_, size);
    return;
  }

  const std::filesystem::path path = cacheFilePath(key);
  try {
    ElfWriter writer(kCacheFileType);
    writer.addSection(kFormat, ".format");
    writer.addSection(file.path, ".file_name");
    std::vector<uint8_t> bytes;
    appendLittleEndian(bytes, channels, 4);
    writer.addSection(bytes.data(), static_cast<uint32_t>(bytes.size()), ".channels");
    writer.addSection(markerBits.data(), static_cast<uint32_t>(markerBits.size()), ".marker_bits");
    bytes.clear();
    bytes.reserve(8 * samples.size());
    for (const double sample : samples) {
      uint64_t bits = 0;
      std::memcpy(&bits, &sample, sizeof bits);
      appendLittleEndian(bytes, bits, 8);
    }
    writer.addSection(bytes.data(), static_cast<uint32_t>(bytes.size()), ".data");
    writer.addSection(markers.data(), static_cast<uint32_t>(markers.size()), ".marker");
    writer.addSection(std::to_string(static_cast<uint32_t>(playConfig)), ".config");
    replaceFile(path, [&writer](const std::filesystem::path& temporary) { return writer.save(temporary.string()); });
  } catch (const std::exception&) {
    // An unwritten cache file is a miss at its next lookup.
  }

  const auto [entry, inserted] = entries_.try_emplace(key);
  if (!inserted) {
    total_ = saturatingSub(total_, entry->second.size);
  }
  entry->second = CacheEntry{file.path, path.string(), size, clock_(), key, true};
  saveIndex();
}

bool CachedParser::evict() {
  std::vector<std::pair<int64_t, Key>> order;
  order.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    order.emplace_back(entry.timestamp, key);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [timestamp, key] : order) {
    if (total_ <= limit_ || entries_.at(key).inUse) {
      break;
    }
    drop(key);
  }
  saveIndex();
  return total_ <= limit_;
}

void CachedParser::reset() {
  entries_.clear();
  total_ = 0;
  std::error_code error;
  std::filesystem::directory_iterator item(directory_, error);
  for (; !error && item != std::filesystem::directory_iterator(); item.increment(error)) {
    const std::string name = item->path().filename().string();
    if (name == kIndexName || isCacheFileName(name)) {
      ::unlink(item->path().c_str());
    }
  }
  std::filesystem::create_directory(directory_, error);
}

bool CachedParser::isStale(const std::string& cacheFile) const {
  try {
    return staleReader(ElfReader(cacheFile), cacheFile);
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace vorlix::compiler
