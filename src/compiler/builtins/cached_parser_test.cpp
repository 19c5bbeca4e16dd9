/*
 * Exercises the waveform cache mostly through loadWaveformFile, so that a test sees what a
 * compilation sees. Each test works in a temporary folder: it writes wave files, loads them with
 * one CachedParser, then builds another on the same folder to stand for the next compilation,
 * which knows the earlier one only through the index and the cache files. Hits and misses are told
 * apart by how many CSV scans a load causes. A settable clock decides which entry counts as used
 * longest ago. Damaged cache files, crafted indexes and foreign files are planted between two
 * parsers, because the constructor is what reads the index.
 */
#include "compiler/builtins/cached_parser.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "compiler/builtins/csv_wave_reader.h"
#include "compiler/builtins/wave_file_loading.h"
#include "compiler/builtins/waveform.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/elf/elf_reader.h"
#include "compiler/elf/elf_writer.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/logger.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix::compiler {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kLimit = 1000;  // 500 sample values

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, so a
// comparison with expected text also fails when the file is gone.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the old contents. The temporary stream closes at the end of the statement, so the bytes
// are in the file before the next line runs.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A wave file of `values` plain sample values in one channel.
std::string waveText(int values, double value = 0.5) {
  // std::to_string writes six decimals, so 0.5 becomes "0.500000". Tests that need distinct cache
  // keys pass distinct values or counts, since equal text gives an equal key.
  std::string text;
  for (int i = 0; i < values; ++i) {
    text += std::to_string(value) + "\n";
  }
  return text;
}

// Holds the temporary folder, the path of the cache below it and the clock. The cache folder
// itself is not made here: the first enabled parser creates it, which lets a test check that a
// disabled one does not.
class CachedParserTest : public ::testing::Test {
 protected:
  CachedParserTest() : constants(getDeviceConstants(AwgDeviceType::VeskLI)), cache(folder.path() + "/cache") {}

  // The clock reads `now` at each call, not when the parser is built, so a test can move time on
  // under a live parser. The parser refers to the fixture and must not outlive it.
  CachedParser parser(uint64_t limit = kLimit) {
    return CachedParser(limit, cache, [this] { return now; });
  }

  std::string wave(const std::string& name, const std::string& text) {
    const std::string path = folder.path() + "/" + name;
    writeText(path, text);
    return path;
  }

  // Loads a fresh file waveform of the path as the wavetable does, counting the
  // files parsed meanwhile.
  Waveform load(CachedParser& cachedParser, const std::string& path, uint64_t* parses = nullptr,
                uint64_t maxValues = kMaxWaveformSampleValues) {
    // The play configuration of 7 is an arbitrary mark that the cache file's ".config" section
    // must show again.
    Waveform waveform("w", 0, constants);
    waveform.file = std::make_shared<Waveform::File>();
    waveform.file->path = path;
    waveform.play_config = 7;
    // The scan counter keeps running across loads, so only its difference tells about this one: 0
    // is a hit, 1 a parse. When the load throws, `parses` keeps its earlier value.
    const uint64_t before = csvScanCount();
    loadWaveformFile(cachedParser, waveform, AwgDeviceType::VeskLI, maxValues);
    if (parses) {
      *parses = csvScanCount() - before;
    }
    return waveform;
  }

  // Names in the cache folder, sorted.
  std::vector<std::string> cacheNames() const {
    // Directory iteration has no fixed order, hence the sort. Subfolders are listed by name but
    // not entered.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(cache)) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string cacheName(const CachedParser::Key& key) { return "csv" + CachedParser::keyToString(key) + ".wave"; }

  const DeviceConstants constants;
  // Must stay declared before `cache`, whose initializer uses its path: members are initialized in
  // the order of declaration.
  const testing::TemporaryDirectory folder;
  const std::string cache;
  // Seconds as the cache's clock reports them; tests raise it to order the entries by last use.
  int64_t now = 1000;
};

TEST_F(CachedParserTest, KeysAreTheSha1WordsOfTheBytes) {
  // The last word is 0xffffffff and the small ones are padded to 8 digits, so five words give 40
  // digits.
  EXPECT_EQ(CachedParser::keyToString({1, 2, 3, 4, 4294967295}), "00000001000000020000000300000004ffffffff");
  EXPECT_EQ(parser().cacheFilePath({1, 2, 3, 4, 4294967295}).filename(),
            "csv00000001000000020000000300000004ffffffff.wave");
  EXPECT_EQ(hashWaveFile(wave("abc", "abc")),
            (CachedParser::Key{0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d}));
  // 1000000 bytes are exactly 15625 blocks of 64, so the padding falls in a block of its own.
  EXPECT_EQ(hashWaveFile(wave("million", std::string(1000000, 'a'))),  // many blocks
            (CachedParser::Key{0x34aa973c, 0xd4c4daa4, 0xf61eeb2b, 0xdbad2731, 0x6534016f}));
  // An unreadable file and an empty one therefore share a key; the hash alone does not report the
  // failure.
  EXPECT_EQ(hashWaveFile(folder.path() + "/missing"),  // the digest of no bytes
            (CachedParser::Key{0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709}));
}

// A copy cached for a target that holds more is not taken: the file is read
// again and refused as the reader refuses it, and the copy stays for that target.
TEST_F(CachedParserTest, ACachedCopyBeyondTheTargetIsNotTaken) {
  const std::string path = wave("long.csv", waveText(8));
  CachedParser cachedParser = parser();
  uint64_t parses = 0;
  EXPECT_EQ(load(cachedParser, path, &parses).samples.size(), 8U);
  EXPECT_EQ(parses, 1U);
  EXPECT_EQ(vorlix::testing::thrownText<CsvException>([&] { load(cachedParser, path, nullptr, 7); }),
            "value in CSV file '" + path + "' (line 8) out of range");
  EXPECT_EQ(load(cachedParser, path, &parses).samples.size(), 8U);
  EXPECT_EQ(parses, 0U);
}

TEST_F(CachedParserTest, ASecondLoadTakesTheCachedCopy) {
  const std::string path = wave("a.csv", "% Time (s), v\n0, 0.5\n1, 0.25\n-1, 0x10\n0, 1e-3\n");
  uint64_t parses = 0;
  CachedParser first = parser();
  const Waveform parsed = load(first, path, &parses);
  EXPECT_EQ(parses, 1U);
  ASSERT_EQ(parsed.channels, 2U);
  const CachedParser::Key key = parsed.file->key;
  EXPECT_EQ(key, hashWaveFile(path));
  EXPECT_EQ(cacheNames(), (std::vector<std::string>{cacheName(key), "index"}));

  // The cache file, as any ELF reader sees it.
  const ElfReader file((fs::path(cache) / cacheName(key)).string());
  std::vector<std::string> names;
  for (const ElfReader::Section& section : file.sections()) {
    names.push_back(section.name());
  }
  // The empty name is the null section that starts an ELF section table, and ".shstrtab" holds the
  // section names; the other seven carry the cached waveform.
  EXPECT_EQ(names, (std::vector<std::string>{"", ".shstrtab", ".format", ".file_name", ".channels", ".marker_bits",
                                             ".data", ".marker", ".config"}));
  EXPECT_EQ(file.sectionText(".format"), "3");
  EXPECT_EQ(file.sectionText(".file_name"), path);
  // The count is stored as four bytes, lowest first.
  EXPECT_EQ(file.sectionBytes(".channels"), (std::vector<uint8_t>{2, 0, 0, 0}));
  // Four doubles: 2 channels of 2 frames each. The index counts 2 per value, hence the entry size
  // of 8 below.
  EXPECT_EQ(file.sectionBytes(".data").size(), 4 * 8U);
  EXPECT_EQ(file.sectionText(".config"), "7");

  // The next compilation finds it through the index, under any name of the contents.
  now = 2000;
  CachedParser second = parser();
  ASSERT_EQ(second.entries().size(), 1U);
  const CachedParser::CacheEntry& entry = second.entries().begin()->second;
  EXPECT_EQ(entry.sourceFile, path);
  EXPECT_EQ(entry.cacheFile, (fs::path(cache) / cacheName(key)).string());
  EXPECT_EQ(entry.size, 8U);
  // The clock already stands at 2000, so 1000 must come from the index: reading it does not count
  // as a use. The load further down moves the time to 2000.
  EXPECT_EQ(entry.timestamp, 1000);
  EXPECT_EQ(entry.key, key);
  EXPECT_FALSE(entry.inUse);
  EXPECT_EQ(second.total(), 8U);
  // The copy has the same bytes and so the same key. It is written after the cache file, yet still
  // hits, because age is compared with the wave file named inside the cache file, here a.csv.
  for (const std::string& again : {path, wave("copy.txt", fileText(path))}) {
    const Waveform cached = load(second, again, &parses);
    EXPECT_EQ(parses, 0U) << again;
    EXPECT_EQ(cached.samples, parsed.samples);
    EXPECT_EQ(cached.markers, parsed.markers);
    EXPECT_EQ(cached.marker_bits, parsed.marker_bits);
    EXPECT_EQ(cached.channels, 2U);
    EXPECT_EQ(cached.length, 2U);
    EXPECT_EQ(cached.file->layout, 0);  // never scanned
  }
  EXPECT_EQ(second.entries().begin()->second.timestamp, 2000);
  EXPECT_TRUE(second.entries().begin()->second.inUse);
}

TEST_F(CachedParserTest, ANewerWaveFileIsParsedAgain) {
  const std::string path = wave("a.csv", waveText(4));
  CachedParser first = parser();
  const Waveform parsed = load(first, path);
  const fs::path cacheFile = fs::path(cache) / cacheName(parsed.file->key);
  // The wave file changed after it was cached.
  fs::last_write_time(cacheFile, fs::last_write_time(path) - std::chrono::seconds(10));
  EXPECT_TRUE(first.isStale(cacheFile.string()));

  CachedParser second = parser();
  uint64_t parses = 0;
  // The miss deletes the stale file, and the parse stores a new one with a current time, which is
  // why the next check finds it fresh.
  load(second, path, &parses);
  EXPECT_EQ(parses, 1U);
  EXPECT_FALSE(second.isStale(cacheFile.string()));  // stored again
  load(second, path, &parses);
  EXPECT_EQ(parses, 0U);
}

TEST_F(CachedParserTest, ACachedCopyWithoutSamplesIsAMiss) {
  const std::string path = wave("empty.csv", "% nothing here\n");
  CachedParser cachedParser = parser();
  uint64_t parses = 0;
  // Both rounds must parse: an empty record is how the cache reports a miss, so a copy without
  // samples cannot spare the second scan. Its size is 2 * 0, so the total stays 0.
  for (int i = 0; i < 2; ++i) {
    const Waveform waveform = load(cachedParser, path, &parses);
    EXPECT_EQ(parses, 1U);
    EXPECT_EQ(waveform.channels, 1U);
    EXPECT_EQ(waveform.length, 0U);
  }
  EXPECT_EQ(cachedParser.total(), 0U);
}

// Cache files that are not what the cache wrote are a miss: the wave file is
// parsed and stored again, and the next load takes the new copy.
TEST_F(CachedParserTest, DamagedCacheFilesAreMisses) {
  using Sections = std::vector<std::pair<std::string, std::string>>;
  const std::string eight(8, '\0');
  // Builds a well-formed ELF file of the type the cache uses, so that the reader accepts it and
  // the refusal has to come from the checks on its sections.
  const auto image = [](const Sections& sections) {
    ElfWriter writer(ET_DYN);
    for (const auto& [name, bytes] : sections) {
      writer.addSection(bytes, name);
    }
    const std::vector<char> bytes = writer.bytes();
    return std::string(bytes.begin(), bytes.end());
  };
  const auto cacheFile = [&](const std::string& format, const std::string& channels, const std::string& markerBits,
                             const std::string& data, const std::string& markers) {
    return image({{".format", format},
                  {".file_name", folder.path() + "/a.csv"},
                  {".channels", channels},
                  {".marker_bits", markerBits},
                  {".data", data},
                  {".marker", markers},
                  {".config", "0"}});
  };
  // The length is passed because a string made from the literal alone would end at its first zero
  // byte.
  const std::string one("\1\0\0\0", 4);
  const std::string two("\2\0\0\0", 4);
  struct Case {
    const char* what;
    std::string bytes;  // empty: the file is cut to half its length
  };
  const Case cases[] = {
      {"truncated", ""},
      {"not an ELF file", "csv"},
      {"another format", cacheFile("4", one, "\0", eight, "\0")},
      {"a missing section", image({{".format", "3"}, {".file_name", folder.path() + "/a.csv"}})},
      {"a short channel count", cacheFile("3", "\1\0", "\0", eight, "\0")},
      {"no channels", cacheFile("3", std::string(4, '\0'), "", eight, "\0")},
      {"65536 channels", cacheFile("3", std::string("\0\0\1\0", 4), std::string(65536, '\0'), "", "")},
      {"marker bits of another channel count", cacheFile("3", two, "\0", eight + eight, std::string(2, '\0'))},
      {"data not whole doubles", cacheFile("3", one, "\0", "1234567", "\0")},
      {"values not whole frames", cacheFile("3", two, std::string(2, '\0'), eight, "\0")},
      {"a marker per value missing", cacheFile("3", one, "\0", eight + eight, "\0")},
      {"a folder in its place", "folder"},
  };
  const std::string path = wave("a.csv", waveText(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so the first parser has to parse and store a good
    // copy, which is then damaged.
    fs::remove_all(cache);
    CachedParser first = parser();
    const Waveform parsed = load(first, path);
    const fs::path file = fs::path(cache) / cacheName(parsed.file->key);
    if (c.bytes.empty()) {
      fs::resize_file(file, fs::file_size(file) / 2);
    } else if (c.bytes == "folder") {
      fs::remove(file);
      fs::create_directory(file);
    } else {
      // Writing also renews the file time, so the copy is refused for its contents and not for its
      // age.
      writeText(file, c.bytes);
    }

    CachedParser second = parser();
    uint64_t parses = 0;
    if (c.bytes == "folder") {
      // A cache file that cannot be deleted stops the load.
      EXPECT_THROW(load(second, path, &parses), fs::filesystem_error);
      // The exception left the helper before it set `parses`, and no new copy was stored, so the
      // checks below do not apply.
      continue;
    }
    EXPECT_EQ(load(second, path, &parses).samples, parsed.samples);
    EXPECT_EQ(parses, 1U);
    EXPECT_EQ(load(second, path, &parses).samples, parsed.samples);
    EXPECT_EQ(parses, 0U);
  }
}

// Only "index" and the cache files of the folder are deleted when the index
// cannot be used; nothing else in it, below it or behind a link.
TEST_F(CachedParserTest, AnUnusableIndexEmptiesOnlyTheCache) {
  const std::string path = wave("a.csv", waveText(3));
  CachedParser first = parser();
  const std::string stored = cacheName(load(first, path).file->key);
  const std::string index = fileText(fs::path(cache) / "index");
  // The crafted indexes below reuse this header: the length 22, the signature and archive version
  // 19, 28 characters in all. Under a Boost release that writes another version the test stops
  // here instead of passing for the wrong reason.
  ASSERT_EQ(index.substr(0, 28), "22 serialization::archive 19");

  const fs::path outside = folder.path() + "/outside.txt";
  std::string badKey = index;
  badKey.replace(badKey.find(" 5 0 "), 5, " 4 0 ");  // the first key of four words
  struct Case {
    const char* what;
    std::string index;
  };
  // The last three claim 1073741824 characters, 1000000000000 words and 99999999999 entries in a
  // text of under 100 characters. Such a count has to be refused before anything is allocated for
  // it.
  const Case cases[] = {
      {"not an archive", "this is no archive"},
      {"half an index", index.substr(0, index.size() / 2)},
      {"another archive version", "22 serialization::archive 18" + index.substr(28)},
      {"a key of four words", badKey},
      {"a text longer than the index", "22 serialization::archive 19 0 0 1 0 0 0 5 0 1 2 3 4 5 0 0 1073741824 x"},
      {"a key longer than the index", "22 serialization::archive 19 0 0 1 0 0 0 1000000000000 0 1 2"},
      {"more entries than the index holds", "22 serialization::archive 19 0 0 99999999999 0 0 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cache);
    fs::create_directory(cache);
    writeText(fs::path(cache) / "index", c.index);
    // Carries the name of a real cache file, so the reset must delete it by its name, whatever it
    // contains.
    writeText(fs::path(cache) / stored, "a cache file");
    writeText(fs::path(cache) / "csv00000000000000000000000000000000000000000.wave", "41 digits: not a cache file");
    writeText(fs::path(cache) / "notes.txt", "foreign");
    fs::create_directory(fs::path(cache) / "sub");
    writeText(fs::path(cache) / "sub" / stored, "below");
    writeText(outside, "outside");
    // The link bears a valid cache file name. The reset removes the link itself and must leave the
    // file it points to.
    fs::create_symlink(outside, fs::path(cache) / cacheName({1, 2, 3, 4, 5}));

    CachedParser reset = parser();
    EXPECT_TRUE(reset.enabled());
    EXPECT_TRUE(reset.entries().empty());
    // Gone are "index", the stored cache file and the link. A name with 41 digits is not a cache
    // file name, and a matching name inside "sub" is out of reach because the reset does not
    // descend.
    EXPECT_EQ(cacheNames(), (std::vector<std::string>{"csv00000000000000000000000000000000000000000.wave",
                                                      "notes.txt", "sub"}));
    EXPECT_EQ(fileText(fs::path(cache) / "sub" / stored), "below");
    EXPECT_EQ(fileText(outside), "outside");
  }
}

// Paths read from the index name nothing that is deleted or read: cache files
// are found by the names rebuilt from their keys.
TEST_F(CachedParserTest, ACraftedCacheFilePathIsNeverFollowed) {
  const std::string path = wave("a.csv", waveText(3));
  CachedParser first = parser();
  const CachedParser::Key key = load(first, path).file->key;
  const std::string real = (fs::path(cache) / cacheName(key)).string();
  const fs::path victim = folder.path() + "/victim.wave";
  writeText(victim, "precious");
  std::string index = fileText(fs::path(cache) / "index");
  // A text archive writes a string as its length, a space and the characters, so the length has to
  // be replaced with the path or the index would be refused as damaged.
  const std::string field = std::to_string(real.size()) + " " + real;
  ASSERT_NE(index.find(field), std::string::npos);
  index.replace(index.find(field), field.size(), std::to_string(victim.string().size()) + " " + victim.string());
  writeText(fs::path(cache) / "index", index);
  // With the real file gone, only a cache that follows the planted path would find anything to
  // read or delete.
  fs::remove(real);

  uint64_t parses = 0;
  CachedParser second = parser();
  ASSERT_EQ(second.entries().size(), 1U);
  load(second, path, &parses);  // its cache file is gone: a miss
  EXPECT_EQ(parses, 1U);
  EXPECT_EQ(fileText(victim), "precious");

  // Nor does an eviction follow it.
  writeText(fs::path(cache) / "index", index);
  // The entry's size is 2 * 3 = 6, above the limit of 2, so the constructor evicts it. The load
  // before stored the real file again, and that is the one deleted.
  CachedParser third = parser(2);
  EXPECT_TRUE(third.entries().empty());
  EXPECT_FALSE(fs::exists(real));
  EXPECT_EQ(fileText(victim), "precious");
}

TEST_F(CachedParserTest, TheLimitDropsTheEntriesUsedLongestAgo) {
  CachedParser first = parser(100);
  const std::string x = wave("x.csv", waveText(20, 0.1));  // size 40 each
  const std::string y = wave("y.csv", waveText(20, 0.2));
  const CachedParser::Key xKey = load(first, x).file->key;
  now = 1001;
  const CachedParser::Key yKey = load(first, y).file->key;
  EXPECT_EQ(first.total(), 80U);

  // A further waveform of this compilation does not fit and evicts nothing of it.
  const std::string z = wave("z.csv", waveText(20, 0.3));
  uint64_t parses = 0;
  // 80 + 40 exceeds 100, and eviction stops at x, the oldest entry, because this parser stored it.
  // The waveform still loads and gets its key; it is just not cached.
  const CachedParser::Key zKey = load(first, z, &parses).file->key;
  EXPECT_EQ(first.entries().size(), 2U);
  EXPECT_EQ(first.total(), 80U);
  EXPECT_FALSE(fs::exists(first.cacheFilePath(zKey)));

  // The next compilation uses x first, so y is the one used longest ago.
  now = 1002;
  // A new parser has used nothing yet, so both entries can be evicted. The hit on x marks it used
  // and moves its time to 1002, leaving y at 1001 to make room for z.
  CachedParser second = parser(100);
  load(second, x, &parses);
  EXPECT_EQ(parses, 0U);
  now = 1003;
  load(second, z);
  EXPECT_EQ(second.entries().count(xKey), 1U);
  EXPECT_EQ(second.entries().count(yKey), 0U);
  EXPECT_EQ(second.entries().count(zKey), 1U);
  EXPECT_FALSE(fs::exists(second.cacheFilePath(yKey)));
  EXPECT_EQ(second.total(), 80U);

  // A waveform larger than the limit alone evicts what it can and is not stored.
  CachedParser third = parser(100);
  // Its size is 2 * 60 = 120. Nothing here is in use by this parser, so x and z both go before it
  // turns out that the waveform cannot fit.
  const CachedParser::Key bigKey = load(third, wave("big.csv", waveText(60))).file->key;
  EXPECT_TRUE(third.entries().empty());
  EXPECT_EQ(third.total(), 0U);
  EXPECT_EQ(cacheNames(), (std::vector<std::string>{"index"}));
  EXPECT_FALSE(fs::exists(third.cacheFilePath(bigKey)));

  // An index above a smaller limit is cut down when it is read.
  CachedParser fourth = parser(100);
  // x is stored at 1003 and y at 1004, 80 in total. Under a limit of 50 the older x is dropped,
  // which leaves 40.
  load(fourth, x);
  now = 1004;
  load(fourth, y);
  CachedParser smaller = parser(50);
  EXPECT_EQ(smaller.entries().size(), 1U);
  EXPECT_EQ(smaller.entries().count(yKey), 1U);
  EXPECT_FALSE(fs::exists(smaller.cacheFilePath(xKey)));
}

TEST_F(CachedParserTest, OffWithALimitOfZeroOrWithoutAFolder) {
  const std::string path = wave("a.csv", waveText(3));
  CachedParser off = parser(0);
  EXPECT_FALSE(off.enabled());
  Waveform::File file;
  file.path = path;
  EXPECT_TRUE(off.fileKey(file).empty());
  uint64_t parses = 0;
  for (int i = 0; i < 2; ++i) {
    const Waveform waveform = load(off, path, &parses);
    EXPECT_EQ(parses, 1U);
    EXPECT_TRUE(waveform.file->key.empty());
    EXPECT_EQ(waveform.length, 3U);
  }
  // Nothing else in this test creates the folder, so its absence shows that a limit of 0 writes
  // nothing.
  EXPECT_FALSE(fs::exists(cache));

  testing::LogCapture capture;
  // Logging has to be running before the parser is built, since the warning comes from the
  // constructor. What start-up prints to standard output is captured and dropped.
  logging::setLogPath(capture.root() + "/logs");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(logging::initLogging("cache"));
  ::testing::internal::GetCapturedStdout();
  CachedParser noFolder(kLimit, folder.path() + "/missing/cache");  // only the last level is created
  // std::clog may hold its text back, so it is flushed before the captured console text is read.
  std::clog.flush();
  EXPECT_FALSE(noFolder.enabled());
  EXPECT_FALSE(fs::exists(folder.path() + "/missing"));
  EXPECT_NE(capture.consoleText().find("[warning] Couldn't create waveform cache directory"), std::string::npos)
      << capture.consoleText();
  Waveform::File missing;
  // The wave file does exist, so the empty key comes from the cache being off and not from a
  // failed read.
  missing.path = path;
  EXPECT_TRUE(noFolder.fileKey(missing).empty());
}

TEST_F(CachedParserTest, TheWavetableLoadsCsvFilesThroughItsCache) {
  const std::string path = wave("w.csv", "0.5,0.25\n0.125,1\n");
  Wavetable table(constants, 0, kLimit, cache);
  // Adding only registers the file; the samples are checked after loadWaveform.
  const auto waveform = table.addWaveformFile("w", path, 0);
  table.loadWaveform(*waveform);
  // Values are interleaved frame by frame: each line of the file is one frame with a value per
  // channel.
  EXPECT_EQ(waveform->samples, (std::vector<double>{0.5, 0.25, 0.125, 1}));
  EXPECT_EQ(waveform->channels, 2U);
  EXPECT_EQ(table.cachedParser().entries().size(), 1U);
}

}  // namespace
}  // namespace vorlix::compiler
