// Fuzzes the node-properties XML a user may name instead of the compiled-in
// document: the file is read and built into rules (patterns, option values and
// their descriptions), then paths are looked up as the session and the facades
// do (descriptions, units, options with their keywords, value preprocessors).
// A document that is not well-formed XML fails the construction; anything else
// in it must never fail a lookup.
//
// Input: the document, then optionally a NUL byte and lookup paths, one a line.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session/dorvan_waveform_preprocessor.h"
#include "session/node_props.h"
#include "session/node_props_context.h"

namespace {

using namespace vorlix;

// The file the database reads: an in-memory file, rewritten for every input.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("node_props_fuzz", 0)) {
    if (fd_ < 0) __builtin_trap();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& write(const char* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start <= text.size() && result.size() < 16) {
    const size_t end = std::min(text.find('\n', start), text.size());
    result.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

const char* const kDeviceKeys[] = {"", "DorvanQA4", "VeskLI", "Lorn"};

void lookUp(const NodeProps& props, const std::string& path, const std::string& deviceKey) {
  const NodePropsItem& item = props.lookupItem(path);
  (void)item.options();
  (void)props.existingNode(path);
  (void)props.resolvePath(path, "/dev1");
  (void)props.getProperty(path, "desc");
  (void)props.resolveProperty(path, "unit", deviceKey);
  (void)props.getOptionsPTree(path, deviceKey);
  props.forEachOption(
      path, deviceKey,
      [&](const std::string&, const std::vector<std::string>& keywords, const std::string&) {
        for (const std::string& keyword : keywords) (void)props.resolveKeywordValue(path, deviceKey, keyword, "");
        return true;
      },
      "");
  (void)props.hasPropertyWithPrefix(path, "preprocessor");
  (void)props.getPreprocessor(path, deviceKey);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view document = input.substr(0, nul);
  std::vector<std::string> paths = {"/dev1/demods/0/adcselect", "/dev1/qachannels/0/generator/waveforms/0/wave",
                                    "/dev1", "/unknown/node"};
  if (nul != std::string_view::npos) paths = lines(input.substr(nul + 1));

  const std::string& fileName = file.write(document.data(), document.size());
  // Before the process-wide database is built (it never is here) the name only
  // counts as chosen.
  (void)setNodePropsFile(NodePropsDocument::device, fileName);
  std::unique_ptr<NodeProps> props;
  try {
    props = std::make_unique<NodeProps>(
        std::make_shared<GenericNodePropsContext>("fuzz.xml", "", 0, GenericNodePropsContext::KeyTransform{},
                                                  GenericNodePropsContext::SimplePropertyPredicate{}, fileName));
  } catch (const boost::property_tree::ptree_error&) {
    return 0;  // not well-formed
  }
  props->addPreprocessor(&dorvanWaveformPreprocessor());
  for (size_t i = 0; i < paths.size(); ++i) {
    lookUp(*props, paths[i], kDeviceKeys[i % std::size(kDeviceKeys)]);
    const ParsedOptionDescription parsed = parseOptionDescription(paths[i]);
    if (!parsed.keywords.empty() && formatOptionDescription(parsed.keywords, parsed.text).empty()) __builtin_trap();
  }
  const NodeProps copy(*props);
  (void)copy.lookupItem(paths.front());
  return 0;
}
