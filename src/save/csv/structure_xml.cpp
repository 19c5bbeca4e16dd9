/*
 * Builds the property tree behind structure.xml and writes it to disk. insertNodeEntry files each
 * node entry under root and an element named after the save folder, using xmlElementName to make
 * that name valid XML. writeStructureXml then prints the finished tree into an existing directory
 * and throws if the file can't be opened or written.
 */
#include "save/csv/structure_xml.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <fstream>
#include <utility>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace {

// Element names hold no '/', so '/' as path separator keeps a folder name with
// dots as one element.
ptree::path_type folderPath(const std::string& element) { return ptree::path_type("root/" + element, '/'); }

bool inRange(uint32_t c, uint32_t first, uint32_t last) { return c >= first && c <= last; }

// NameStartChar of XML 1.0 (fifth edition), without the colon.
bool isNameStart(uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || inRange(c, 0xC0, 0xD6) ||
         inRange(c, 0xD8, 0xF6) || inRange(c, 0xF8, 0x2FF) || inRange(c, 0x370, 0x37D) || inRange(c, 0x37F, 0x1FFF) ||
         inRange(c, 0x200C, 0x200D) || inRange(c, 0x2070, 0x218F) || inRange(c, 0x2C00, 0x2FEF) ||
         inRange(c, 0x3001, 0xD7FF) || inRange(c, 0xF900, 0xFDCF) || inRange(c, 0xFDF0, 0xFFFD) ||
         inRange(c, 0x10000, 0xEFFFF);
}

// Accepts what may follow the first character: digits, '-' and '.' are fine here but not at the
// start of a name.
bool isNameChar(uint32_t c) {
  return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || inRange(c, 0x300, 0x36F) ||
         inRange(c, 0x203F, 0x2040);
}

// The code point of the UTF-8 sequence at `at` and its length; length 0 for a
// byte that starts no well-formed sequence.
std::pair<uint32_t, size_t> decodeUtf8(const std::string& text, size_t at) {
  // The cast matters where char is signed: a lead byte such as 0xC3 would otherwise turn negative
  // and fail the comparisons.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  uint32_t c = 0;
  // The lowest code point that needs this length; a smaller result is an overlong form and is
  // refused. For example, 0xC3 0xA9 gives 3, then (3 << 6) | 0x29 = 0xE9, which is above 0x80 and
  // accepted.
  uint32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (at + length > text.size()) return {0, 0};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  if (c < smallest || c > 0x10FFFF || inRange(c, 0xD800, 0xDFFF)) return {0, 0};
  return {c, length};
}

}  // namespace

// Replaces each character not allowed in a name by one underscore, and each malformed byte
// likewise. "1 a" becomes "_1_a": the digit gets a prefix because it can't come first, and the
// space is replaced. An empty name gives "_".
std::string xmlElementName(const std::string& name) {
  std::string element;
  element.reserve(name.size() + 1);
  for (size_t at = 0; at < name.size();) {
    const auto [c, length] = decodeUtf8(name, at);
    if (length == 0 || !isNameChar(c)) {
      element += '_';
      at += length == 0 ? 1 : length;
      continue;
    }
    if (element.empty() && !isNameStart(c)) element += '_';
    element.append(name, at, length);
    at += length;
  }
  return element.empty() ? "_" : element;
}

void insertNodeEntry(ptree& structure, const std::string& folderName, const ptree& entry, const std::string& nodePath,
                     bool appendAlways) {
  const std::string element = xmlElementName(folderName);
  boost::optional<ptree&> folder = structure.get_child_optional(folderPath(element));
  if (!folder) {
    structure.add_child(ptree::path_type("root/" + element + "/node", '/'), entry);
    return;
  }
  // Without appendAlways an entry with the same key is replaced, and the new one goes to the end.
  // The loop must stop after erase, which invalidates the iterator.
  if (!appendAlways) {
    for (auto it = folder->begin(); it != folder->end(); ++it) {
      if (it->second.get_optional<std::string>("<xmlattr>.key") == nodePath) {
        folder->erase(it);
        break;
      }
    }
  }
  folder->push_back(ptree::value_type("node", entry));
}

void writeStructureXml(const ptree& structure, const std::string& directory) {
  boost::system::error_code error;
  // With the error code argument a failed lookup gives false instead of an exception, so it ends
  // in the log message too.
  if (!fs::is_directory(fs::path(directory), error)) {
    VORLIX_LOG(error) << "Directory to write structure.xml does not exist: " << directory;
    return;
  }
  const std::string path = (fs::path(directory) / "structure.xml").string();
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) VORLIX_THROW(QZException("Could not open file '" + path + "'.", 0x8011));
  try {
    boost::property_tree::write_xml(file, structure,
                                    boost::property_tree::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  } catch (const boost::property_tree::xml_parser_error&) {
    VORLIX_THROW(QZException("Could not write file '" + path + "'.", 0x8011));
  }
  // Buffered data may reach the disk only on closing, so the stream is checked afterwards; the
  // destructor would hide a failure.
  file.close();
  if (!file) VORLIX_THROW(QZException("Could not write file '" + path + "'.", 0x8011));
}

}  // namespace vorlix
