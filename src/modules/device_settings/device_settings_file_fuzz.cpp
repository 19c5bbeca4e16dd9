// Fuzzes reading a settings file and applying each of its device sections to a
// scripted session: whatever the bytes hold, reading and applying end normally
// or with the errors they document. The device lists every node path the
// section names, so that every element of the file is decoded and sent.
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "modules/device_settings/device_settings_file.h"
#include "session/client_session.h"
#include "session/testsupport/fake_client_connection.h"

namespace {

namespace fs = boost::filesystem;

// "/DEV1/..." for every element below `element`, "ch" dropped before digits.
void listPaths(const vorlix::SettingsTree& element, const std::string& prefix, std::vector<std::string>& paths) {
  bool leaf = true;
  for (const auto& [key, child] : element) {
    if (key == "<xmlattr>") continue;
    leaf = false;
    std::string level = key;
    if (level.size() > 2 && level.compare(0, 2, "ch") == 0 && level[2] >= '0' && level[2] <= '9') level.erase(0, 2);
    for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    listPaths(child, prefix + "/" + level, paths);
  }
  if (leaf) paths.push_back(prefix);
}

void apply(const vorlix::SettingsTree& section) {
  using namespace vorlix;
  auto connection = std::make_unique<testsupport::FakeClientConnection>();
  connection->bytes["/dev1/features/devtype"] = {'L', 'o', 'r', 'n', 'L', 'I'};
  connection->bytes["/dev1/features/options"] = {'P', 'I', 'D', '\n', 'I', 'A'};
  std::vector<std::string>& listed = connection->listings["/dev1"];
  if (const auto nodes = section.get_child_optional("nodes")) listPaths(*nodes, "/DEV1", listed);
  ClientSession session("localhost", 8005, std::move(connection), QZ_API_LEVEL_6);
  session.connect();
  try {
    settingsFromTree(session, section, "dev1");
  } catch (const QZException&) {
  } catch (const std::logic_error&) {
    // invalid_argument and out_of_range of the number conversions
  } catch (const boost::property_tree::ptree_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace vorlix;
  static const fs::path file = fs::temp_directory_path() / fs::unique_path("settings-fuzz-%%%%%%%%.xml");
  {
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  SettingsTree tree = readSettingsFile(file);
  const auto settings = tree.get_child_optional("settings");
  for (const auto& [key, child] : settings ? *settings : tree) {
    if (key == "deviceSettings") apply(child);
  }
  return 0;
}
