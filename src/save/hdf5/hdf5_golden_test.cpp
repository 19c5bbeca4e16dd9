// What the HDF5 files of the saver hold, as h5py reads them back (groups,
// datasets with type, shape, layout and values, attributes, the stored bytes
// of the records), against golden texts: for the history shapes of every
// module kind that keeps one, for a tree of every node type, and for the save
// engine's way of saving into one file again and again. Two things are the
// library's choice and blanked out: the creation date, and where in the file's
// heap a record's name lies (the bytes of its heap address).
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/device_type.h"
#include "nodedata/qz_data.h"
#include "save/hdf5/hdf5_saver.h"
#include "save/testsupport/every_type_tree.h"
#include "save/testsupport/history_trees.h"
#include "save/testsupport/save_test_util.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;
using testing::nodeOf;

// A record's name is a variable-length string: in the stored record its length
// (4 bytes at this offset), then the heap address and index (12 bytes).
constexpr size_t kNameHeapIdOffset = 152 + 4;
constexpr size_t kNameHeapIdBytes = 12;

// The reader's record of one file, one line per object in path order, with the
// creation date and the heap places of record names blanked out.
std::string contentsText(const std::string& file) {
  boost::json::value contents = testing::runPythonReader("read_hdf5.py", {file});
  if (!contents.is_object()) return "unreadable\n";
  for (auto& attribute : contents.at("attrs").as_array()) {
    if (attribute.as_array().at(0) == "file creation date") attribute.as_array().at(1) = "<date>";
  }
  std::string text = "/ " + boost::json::serialize(contents.at("attrs")) + "\n";
  auto& objects = contents.at("objects").as_object();
  std::vector<std::string> paths;
  for (const auto& entry : objects) paths.emplace_back(entry.key());
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    boost::json::object& object = objects.at(path).as_object();
    if (const auto* stored = object.if_contains("stored");
        stored != nullptr && fs::path(path).filename() == "chunkheader") {
      std::string hex(stored->as_string());
      hex.replace(2 * kNameHeapIdOffset, 2 * kNameHeapIdBytes, std::string(2 * kNameHeapIdBytes, '.'));
      object["stored"] = hex;
    }
    text += path + " " + boost::json::serialize(object) + "\n";
  }
  return text;
}

// The contents texts of every file below `saved`, named after the files, in
// `out`.
void writeContents(const std::string& saved, const std::string& out) {
  fs::create_directories(out);
  for (const auto& entry : fs::recursive_directory_iterator(saved)) {
    if (!entry.is_regular_file()) continue;
    std::ofstream(out + "/" + entry.path().filename().string() + ".txt") << contentsText(entry.path().string());
  }
}

HDF5Saver saverIn(const testing::SaveFolder& folder) {
  return HDF5Saver(folder.directory(), "golden", 0, "tag", DeviceType("TamberLI", ""), 0, false, 0);
}

void saveOnce(const testing::SaveFolder& folder, const CoreNodeTree& tree) { saverIn(folder).save(tree); }

// The save engine's way: one saver, polled nodes appended save after save, and
// a module's result saved into the same file between them.
void saveRepeatedly(const testing::SaveFolder& folder) {
  HDF5Saver saver = saverIn(folder);
  const auto polled = [](uint64_t first) {
    std::vector<CoreDemodSample> samples;
    for (uint64_t i = first; i < first + 3; ++i) samples.push_back({i, 0.5 * i, -0.5 * i, 1e6, 0.25, 1, 0, 0, 1});
    return CoreNodeTree{
        {"/dev8/demods/0/sample", nodeOf<CoreDemodSample>({samples})},
        {"/dev8/status/text", nodeOf<CoreString>({{CoreString{first, "at " + std::to_string(first)}}})}};
  };
  saver.save(polled(0));
  saver.save(testing::daqTree(2, 3));
  saver.save(polled(3));
}

struct GoldenCase {
  const char* golden;
  std::function<void(const testing::SaveFolder&)> save;
};

const GoldenCase kCases[] = {
    {"hdf5_daq", [](const auto& f) { saveOnce(f, testing::daqTree(3, 4, 1, 2)); }},
    {"hdf5_daq_grid", [](const auto& f) { saveOnce(f, testing::daqTree(2, 3, 2)); }},
    {"hdf5_recorder", [](const auto& f) { saveOnce(f, testing::recorderTree(3, 5)); }},
    {"hdf5_scope", [](const auto& f) { saveOnce(f, testing::scopeTree(2, 6)); }},
    {"hdf5_sweeper", [](const auto& f) { saveOnce(f, testing::sweeperTree(2, 3)); }},
    {"hdf5_zoom_fft", [](const auto& f) { saveOnce(f, testing::zoomFftTree(2, 4)); }},
    {"hdf5_quantum_analyzer", [](const auto& f) { saveOnce(f, testing::quantumAnalyzerTree(2, 4)); }},
    {"hdf5_every_type", [](const auto& f) { saveOnce(f, testing::everyTypeTree()); }},
    {"hdf5_repeated_saves", saveRepeatedly},
};

std::string savedContents(const testing::SaveFolder& folder, const GoldenCase& c) {
  c.save(folder);
  const std::string out = folder.root() + "/contents";
  writeContents(folder.directory(), out);
  return out;
}

void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.golden; }

class Hdf5Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Hdf5Golden, FilesHoldWhatTheyHeldBefore) {
  testing::SaveFolder folder;
  testing::expectSameAsGolden(savedContents(folder, GetParam()), GetParam().golden);
}

INSTANTIATE_TEST_SUITE_P(Trees, Hdf5Golden, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.golden); });

TEST(Hdf5GoldenFiles, DISABLED_Write) {
  for (const GoldenCase& c : kCases) {
    testing::SaveFolder folder;
    testing::writeGolden(savedContents(folder, c), c.golden);
  }
}

}  // namespace
}  // namespace vorlix
