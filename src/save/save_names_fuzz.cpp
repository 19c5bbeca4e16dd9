// Fuzzes the names a save takes from the user (save/filename) and the user's
// editable text templates: whatever the text, every folder and file name stays
// one path component, and templates parse and fill without failing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "save/save_naming.h"
#include "save/save_template.h"

namespace {

void checkComponent(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) __builtin_trap();
  if (name == "." || name == "..") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlix;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string clean = cleanSaveName(text);
  checkComponent(fileNameWithIndex(clean, 7));
  checkComponent(fileNameWithIndex(text, 0));
  checkComponent(fileNameWithCounter(text, 3, "csv"));
  checkComponent(fileNameWithCounter(nodePathToFileName(text) + "_header", 0, text));

  SaveTemplate parsed = parseSaveTemplate(text);
  if (!parsed.header.empty() && parsed.header.back() != '\n') __builtin_trap();
  if (!text.empty() && (parsed.row.empty() || parsed.row.back() != '\n')) __builtin_trap();
  replaceAll(parsed.row, "${counter}", "${counter}${counter}");
  replaceAll(parsed.header, "${", "");
  return 0;
}
