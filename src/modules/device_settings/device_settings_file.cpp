/*
 * Converts device node values into an XML property tree, reads and writes that tree as a file, and
 * sends stored values back to a device. For saving, a device section is added to the tree, filled
 * with type, options and nodes, and written out. For loading, a section is found in the tree and
 * settingsFromTree walks the nodes the device lists, looking up each one's element. The two
 * directions meet in the element path and in the type attributes, so a change to the way one side
 * forms them needs the same change on the other.
 */
#include "modules/device_settings/device_settings_file.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <type_traits>

#include "foundation/checked_conversion.h"
#include "foundation/device_type.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/read_xml.h"
#include "foundation/vector_element_type.h"
#include "foundation/version_triple.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"
#include "session/device_type_lookup.h"
#include "session/value_text.h"

namespace vorlix {
namespace pt = boost::property_tree;

namespace {

constexpr const char* kSettings = "settings";
constexpr const char* kHead = "head";
constexpr const char* kSection = "deviceSettings";
constexpr const char* kAttributes = "<xmlattr>";
constexpr uint32_t kListSettingsLeaves = 1 + 2 + 4 + 8;  // recursive, absolute, leavesonly, settingsonly
constexpr uint32_t kGetSettingsOnly = 8;
// Integers beyond this magnitude do not survive a trip through a double.
constexpr int64_t kLargestExactInteger = int64_t{1} << 53;

// A dot separates levels, so a key that contains a dot itself would be taken as two nested
// elements.
pt::ptree::path_type treePath(const std::string& path) { return pt::ptree::path_type(path, '.'); }

std::string attribute(const SettingsTree& element, const std::string& name, const std::string& fallback) {
  return element.get<std::string>(treePath(std::string(kAttributes) + "." + name), fallback);
}

// 17 significant digits in general notation, as printf's %.17g; NaN as "nan".
std::string scalarText(double value) {
  // Printf may give a NaN a sign; this keeps a single spelling. On loading, plainNumber refuses
  // "nan" and "inf", so such a node keeps the value it has on the device.
  if (std::isnan(value)) return "nan";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// The shortest text that reads back as the same value.
template <class T>
void appendShortest(std::string& text, T value) {
  // Without a precision argument, to_chars writes the fewest digits that restore the value,
  // independent of the locale. 64 characters are ample for a float or a double.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  text.append(buffer, result.ptr);
}

// The last sample of the last chunk, else the node's current value.
template <class T>
const T& lastSample(const qzData<T>& node) {
  if (!node.chunks().empty() && !node.chunks().back()->samples.empty()) return node.chunks().back()->samples.back();
  return node.currentValue();
}

// Copies the bytes into properly aligned elements instead of casting the buffer's pointer. Bytes
// that do not fill a whole element are dropped: 10 bytes read as uint32_t give 2 elements. A value
// without a buffer gives an empty vector.
template <class T>
std::vector<T> typedElements(const CoreVectorData& value) {
  std::vector<T> elements;
  if (!value.data()) return elements;
  elements.resize(value.data()->size() / sizeof(T));
  if (!elements.empty()) std::memcpy(elements.data(), value.data()->data(), elements.size() * sizeof(T));
  return elements;
}

template <class T>
std::string joinElements(const CoreVectorData& value) {
  std::string text;
  for (const T& element : typedElements<T>(value)) {
    // Testing the text for emptiness is enough to place the commas, because each element adds at
    // least one character.
    if (!text.empty()) text += ',';
    if constexpr (std::is_floating_point_v<T>) {
      appendShortest(text, element);
    } else {
      // A uint8_t is promoted to int here, so 65 is written as "65" and not as the letter A.
      text += std::to_string(element);
    }
  }
  return text;
}

// Takes the elements in pairs of real and imaginary part: 1, -2, 0.5, 0 become "1|-2,0.5|0". The
// bar is what sendComplexElements splits at, and an unpaired last element is left out.
template <class T>
std::string joinComplexElements(const CoreVectorData& value) {
  const std::vector<T> parts = typedElements<T>(value);
  std::string text;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (!text.empty()) text += ',';
    appendShortest(text, parts[i]);
    text += '|';
    appendShortest(text, parts[i + 1]);
  }
  return text;
}

// Writes the elements as text and the element type as an attribute. The attribute tells
// settingsFromTree that the element is a vector and loadVectorNode how to parse it, so text
// without it would be taken for a plain number.
void putVector(SettingsTree& section, const std::string& elementPath, const CoreVectorData& value) {
  const uint32_t type = value.elementType();
  std::string text;
  switch (type) {
    case QZ_VECTOR_ELEMENT_TYPE_UINT8: text = joinElements<uint8_t>(value); break;
    case QZ_VECTOR_ELEMENT_TYPE_UINT16: text = joinElements<uint16_t>(value); break;
    case QZ_VECTOR_ELEMENT_TYPE_UINT32: text = joinElements<uint32_t>(value); break;
    case QZ_VECTOR_ELEMENT_TYPE_UINT64: text = joinElements<uint64_t>(value); break;
    case QZ_VECTOR_ELEMENT_TYPE_FLOAT: text = joinElements<float>(value); break;
    case QZ_VECTOR_ELEMENT_TYPE_DOUBLE: text = joinElements<double>(value); break;
    case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT: text = joinComplexElements<float>(value); break;
    case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE: text = joinComplexElements<double>(value); break;
    case QZ_VECTOR_ELEMENT_TYPE_ASCIIZ: {
      const std::vector<char> bytes = typedElements<char>(value);
      // The string ends at its first zero byte, or at the end of the data if there is none.
      // loadVectorNode appends the terminator again.
      text.assign(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\0'));
      SettingsTree& element = section.put(treePath(elementPath), text);
      // Strings carry the numeric type code, while the other types carry a name; loadVectorNode
      // accepts both forms.
      element.put(treePath(std::string(kAttributes) + ".vectortype"), std::to_string(type));
      return;
    }
    default:
      VORLIX_LOG(error) << "Unsupported CoreVectorData type " << type << " found while saving settings "
                        << elementPath;
      // Nothing has been put into the tree at this point, so an unsupported vector leaves no
      // element without a type behind.
      return;
  }
  SettingsTree& element = section.put(treePath(elementPath), text);
  element.put(treePath(std::string(kAttributes) + ".vectortype"),
              vectorElementTypeName(static_cast<QZVectorElementType_enum>(type), failWithException));
}

// The tree path of a node of the device, or empty for a node of another device.
std::string elementPathOf(const std::string& nodePath, const std::string& serial) {
  // For serial dev1, "/dev1/demods/0/sample" splits into "", "dev1", "demods", "0" and "sample"
  // and becomes "nodes.demods.ch0.sample". The comparison with the serial is case-sensitive.
  std::vector<std::string> levels;
  boost::split(levels, nodePath, [](char c) { return c == '/'; });
  if (levels.size() >= 2 && levels[1] != serial) return {};
  std::string path = "nodes";
  bool appended = false;
  for (const std::string& level : levels) {
    // Only leading empty levels and the leading serial are skipped. Once a level has been
    // appended, a later one that happens to equal the serial is kept.
    if (!appended && (level.empty() || level == serial)) continue;
    path += '.';
    // An XML element name cannot begin with a digit, hence the "ch" in front of channel numbers.
    // elementPathOfListed has to add the same prefix.
    if (!level.empty() && level[0] >= '0' && level[0] <= '9') path += "ch";
    path += level;
    appended = true;
  }
  return path;
}

// A plain decimal number (sign, digits, point, exponent); "nan", "inf" and
// hexadecimal forms are not. NaN when the text is anything else.
double plainNumber(const std::string& text) {
  // The character check is needed because from_chars on its own would accept "nan" and "inf".
  const auto plain = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; };
  if (text.empty() || !std::all_of(text.begin(), text.end(), plain)) return std::numeric_limits<double>::quiet_NaN();
  const char* begin = text.data();
  // from_chars takes a minus sign but no leading plus, so the plus is stepped over.
  if (*begin == '+') ++begin;
  double value = 0;
  const auto result = std::from_chars(begin, text.data() + text.size(), value);
  // Requiring the end of the text rejects leftovers such as the second point in "1.2.3", and the
  // error code rejects values outside the range of a double.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return value;
}

// An integer text (optional minus, digits only) whose value a double cannot
// hold exactly, as an integer.
std::optional<int64_t> largeInteger(const std::string& text) {
  // For example, 9007199254740993 (2^53 + 1) is returned, while 9007199254740992 gives nothing and
  // is left to the double path. A number too long for int64_t also gives nothing and can still be
  // read as a double.
  const char* begin = text.data();
  const char* end = begin + text.size();
  int64_t value = 0;
  const auto result = std::from_chars(begin, end, value);
  if (result.ec != std::errc() || result.ptr != end || begin == end) return std::nullopt;
  if (value >= -kLargestExactInteger && value <= kLargestExactInteger) return std::nullopt;
  return value;
}

// Every match of "\.([0-9])" gets "ch" after its dot.
const boost::regex& channelLevel() {
  static const boost::regex pattern("\\.([0-9])");
  return pattern;
}

// Maps a path listed by the device to its element below "nodes": with serial dev1,
// "/DEV1/DEMODS/0/RATE" becomes "demods.ch0.rate". The "nodes" level is absent because the caller
// searches inside that element already.
std::string elementPathOfListed(const std::string& listed, const std::string& serial) {
  std::string path = listed;
  // Lowering the case comes first, since the search for the serial below is case-sensitive; the
  // serial itself must therefore be in lower case.
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string device = "/" + serial + "/";
  // Both slashes around the serial go with it, otherwise the path would begin with a dot and so
  // with an empty level.
  if (const size_t at = path.find(device); at != std::string::npos) path.erase(at, device.size());
  std::replace(path.begin(), path.end(), '/', '.');
  return boost::regex_replace(path, channelLevel(), "\\.ch$1");
}

// Empty pieces are dropped, so "1,,2," gives "1" and "2", and an empty text gives none. An empty
// vector therefore comes back with zero elements.
std::vector<std::string> splitPieces(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

// A complete number, "inf", "infinity" and "nan" in any case and with sign included.
double completeNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  // strtod skips leading white space and stops quietly at the first character it cannot use. The
  // checks turn both cases, and an empty text, into an error.
  if (text.empty() || end != begin + text.size() || std::isspace(static_cast<unsigned char>(text[0]))) {
    VORLIX_THROW(QZException("Invalid number '" + text + "' in a complex vector element"));
  }
  return value;
}

// Every piece is parsed before the single setVector call, so a parse that throws keeps a partly
// read vector from being sent.
template <class T, class Parse>
void sendElements(ClientSession& session, const std::string& path, QZVectorElementType_enum type,
                  const std::vector<std::string>& pieces, Parse parse) {
  std::vector<T> elements;
  elements.reserve(pieces.size());
  for (const std::string& piece : pieces) elements.push_back(static_cast<T>(parse(piece)));
  session.setVector(NodePath(path), elements.data(), type, elements.size());
}

template <class T>
void sendComplexElements(ClientSession& session, const std::string& path, QZVectorElementType_enum type,
                         const std::vector<std::string>& pieces) {
  std::vector<T> parts;
  parts.reserve(2 * pieces.size());
  for (const std::string& piece : pieces) {
    const size_t bar = piece.find('|');
    const std::string real = bar == std::string::npos ? piece : piece.substr(0, bar);
    const std::string imag = bar == std::string::npos ? piece : piece.substr(bar + 1);
    parts.push_back(static_cast<T>(completeNumber(real)));
    parts.push_back(static_cast<T>(completeNumber(imag)));
  }
  // The count is in complex elements, not in parts: "1|-2,0.5|0" fills four parts but is sent with
  // a count of 2.
  session.setVector(NodePath(path), parts.data(), type, pieces.size());
}

}  // namespace

// Creates or refreshes the header and returns the "settings" element. An existing one is reused,
// so device sections already in the tree survive, and put overwrites the old version, revision and
// time instead of adding a second set.
SettingsTree& settingsHeaderToTree(SettingsTree& tree) {
  SettingsTree* settings = nullptr;
  if (auto existing = tree.get_child_optional(kSettings)) {
    settings = &*existing;
  } else {
    settings = &tree.add_child(kSettings, SettingsTree());
  }
  settings->put(treePath(std::string(kAttributes) + ".format"), kSettingsFormat);
  SettingsTree& head = settings->put(kHead, std::string());
  const VersionTriple& version = VersionTriple::current;
  head.put("version", std::to_string(version.major) + "." + std::to_string(version.minor));
  head.put("revision", std::to_string(version.build));
  head.put("modified", static_cast<int64_t>(std::time(nullptr)));
  return *settings;
}

SettingsTree& addDeviceSection(SettingsTree& tree) {
  SettingsTree& settings = settingsHeaderToTree(tree);
  // add_child appends even when a section already exists, which lets one file hold several
  // devices; findDeviceSection tells them apart by attribute. The returned reference points into
  // the tree and is valid only while that element exists.
  return settings.add_child(kSection, SettingsTree());
}

void settingsDeviceToTree(SettingsTree& section, const DeviceType& type, const std::string& serial) {
  section.put(treePath(std::string(kAttributes) + ".deviceType"), type.toString());
  section.put(treePath(std::string(kAttributes) + ".deviceSerial"), serial);
  SettingsTree& options = section.put("options", std::string());
  // add gives each option an element of its own, where put would overwrite the first one. Filling
  // the same section a second time would therefore repeat the options.
  for (const auto& [code, option] : type.getOptions().byCode) options.add("option", toString(option));
}

// The node's data type decides how it is stored: vectors and complex values get a marker
// attribute, integers exact digits, and everything else the text of a double. Null nodes and nodes
// of other devices are left out.
void settingsNodesToTree(SettingsTree& section, const CoreNodeTree& nodes, const std::string& serial) {
  for (const auto& [path, node] : nodes) {
    const std::string elementPath = elementPathOf(path, serial);
    if (elementPath.empty() || !node) continue;
    if (const auto* vector = dynamic_cast<const qzData<CoreVectorData>*>(node.get())) {
      const CoreVectorData& value = lastSample(*vector);
      if (value.flags() & CoreVectorData::kFlagTransferFailed) {
        VORLIX_LOG(error) << "Vector transfer error while saving settings. Path: " << elementPath;
      }
      putVector(section, elementPath, value);
    } else if (const auto* complex = dynamic_cast<const qzData<CoreComplex>*>(node.get())) {
      const CoreComplex& value = lastSample(*complex);
      SettingsTree parts;
      parts.put("real", scalarText(value.real));
      parts.put("imag", scalarText(value.imag));
      // put_child replaces the whole element, attributes included, so the complextype mark can
      // only be set afterwards. That mark is what makes settingsFromTree read the real and imag
      // children.
      SettingsTree& element = section.put_child(treePath(elementPath), parts);
      element.put(treePath(std::string(kAttributes) + ".complextype"), "double");
    } else if (const auto* integer = dynamic_cast<const qzData<CoreInteger>*>(node.get())) {
      // Exact: a double would round integers beyond 2^53.
      section.put(treePath(elementPath), std::to_string(lastSample(*integer).value));
    } else {
      section.put(treePath(elementPath), scalarText(node->lastValue()));
    }
  }
}

// Two layouts are accepted. Below a "settings" element, the first section whose attribute equals
// the value is returned. Without that element, a section of the given name directly under the root
// is returned and the attribute is not compared. The result refers into the tree, so the tree must
// outlive it.
boost::optional<SettingsTree&> findDeviceSection(SettingsTree& tree, const std::string& sectionName,
                                                 const std::string& attributeName, const std::string& value) {
  const auto settings = tree.get_child_optional(kSettings);
  if (!settings) {
    const auto found = tree.find(sectionName);
    if (found == tree.not_found()) return boost::none;
    return found->second;
  }
  for (auto& [key, child] : *settings) {
    // A section without the attribute counts as "unknown", so it can be found by asking for that
    // value.
    if (key == sectionName && attribute(child, attributeName, "unknown") == value) return child;
  }
  return boost::none;
}

void removeDeviceSections(SettingsTree& tree) {
  const auto settings = tree.get_child_optional(kSettings);
  SettingsTree& parent = settings ? *settings : tree;
  // Erasing by key removes all direct children of that name, so the sections of every device go,
  // while the header and other elements stay.
  parent.erase(kSection);
}

// True when the tree has content but neither a "settings" element nor a device section at the top.
// An empty tree, such as readSettingsFile gives for an absent file, is not a UI-only file.
bool isUiOnlySettingsFile(const SettingsTree& tree) {
  return !tree.empty() && tree.find(kSettings) == tree.not_found() && tree.find(kSection) == tree.not_found();
}

// An absent file and an unreadable one both give an empty tree; only the log tells them apart. A
// caller that needs the difference has to check for the file itself.
SettingsTree readSettingsFile(const boost::filesystem::path& path) {
  boost::system::error_code error;
  // With an error code argument, exists reports a failed file system query as false instead of
  // throwing.
  if (!boost::filesystem::exists(path, error)) return {};
  try {
    // Trimming removes the indentation that ptreeToFile writes, which would otherwise become part
    // of the element texts.
    return util::filesystem::readXml(path, pt::xml_parser::trim_whitespace);
  } catch (const QZException& exception) {
    VORLIX_LOG(error) << "Error during settings read-out (ignored): " << exceptionToString(exception);
  } catch (const std::exception& exception) {
    VORLIX_LOG(error) << "Error reading settings: " << exception.what();
  }
  return {};
}

void ptreeToFile(const SettingsTree& tree, const boost::filesystem::path& path) {
  std::ostringstream buffer;
  // The XML is produced in memory first, so a failure while formatting it happens before the
  // existing file is truncated below.
  pt::write_xml(buffer, tree, pt::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  std::ofstream file(path.string(), std::ios::out | std::ios::trunc);
  if (!file) VORLIX_THROW(QZException("Unable to write to file " + path.string(), 0x8000));
  file << buffer.str();
  file.close();
  // Output is buffered, so a full disk may show up only when close flushes it. The stream has to
  // be tested again after closing.
  if (!file) VORLIX_THROW(QZException("Unable to write to file " + path.string(), 0x8000));
}

void fetchDeviceSettings(ClientSession& session, CoreNodeTree& nodes, const std::string& serial) {
  session.sync();
  for (auto& node : session.get(NodePaths(normalizePathList("/" + serial)), kGetSettingsOnly)) {
    // The path is copied before the node is moved. Inside one call the arguments have no fixed
    // order, and the path might be read from a node already moved away.
    std::string path = node->path();
    nodes.emplace(std::move(path), std::shared_ptr<QzNode>(std::move(node)));
  }
}

// Exchanges each reference's ENABLE path with its DEMODSELECT path when the selector comes later,
// so that settingsFromTree writes the selection before it enables the reference. The suffixes are
// compared in upper case, as written here.
void orderExtRefNodes(std::vector<std::string>& paths) {
  const auto endsWith = [](const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  auto position = paths.begin();
  for (int i = 0;; ++i) {
    const std::string enable = (boost::format("/EXTREFS/%1%/%2%") % i % "ENABLE").str();
    const std::string select = (boost::format("/EXTREFS/%1%/%2%") % i % "DEMODSELECT").str();
    // The search goes on from the previous index's position, so the indices have to appear in
    // ascending order. The first index without an ENABLE path ends the work: with 0 and 2 listed,
    // only 0 is handled.
    position = std::find_if(position, paths.end(), [&](const std::string& p) { return endsWith(p, enable); });
    if (position == paths.end()) return;
    const auto selector =
        std::find_if(position, paths.end(), [&](const std::string& p) { return endsWith(p, select); });
    // If the selector already stands before ENABLE, it is not found from this position on and the
    // order is left as it is.
    if (selector != paths.end() && selector != position) std::iter_swap(position, selector);
  }
}

// Writes 0 to the switches of functions that could act on their own while other nodes are being
// restored. The list holds the same paths that settingsFromTree then walks, so a switch with a
// number in the file gets that value afterwards. The device's options decide which patterns are
// added.
void disableAutoFunctions(const std::vector<std::string>& paths, ClientSession& session, const DeviceType& type) {
  std::string expression = ".*/SIGOUTS/.*/AUTORANGE|.*/EXTREFS/.*/ENABLE";
  if (type.getFamily() == DeviceFamily::Tamber) {
    // In this family PLL and PID are separate options with separate patterns. For other families
    // the PID option brings in the PLL patterns too.
    if (type.hasOption(DeviceOption::PLL)) expression += "|.*/PLLS/.*/ENABLE|.*/PLLS/.*/AUTOCOEFF|.*/PLLS/.*/AUTOBW";
    if (type.hasOption(DeviceOption::PID)) expression += "|.*/PIDS/.*/ENABLE";
  } else if (type.hasOption(DeviceOption::PID)) {
    expression += "|.*/PIDS/.*/ENABLE|.*/PLLS/.*/ENABLE|.*/PLLS/.*/AUTOCOEFF|.*/PLLS/.*/AUTOBW";
  }
  if (type.hasOption(DeviceOption::IA)) expression += "|.*/IMPS/.*/ENABLE";
  if (type.hasOption(DeviceOption::BOX)) expression += "|.*/INPUTPWAS/.*/INPUTINTERLOCK";
  const boost::regex pattern(expression, boost::regex::perl | boost::regex::icase);
  for (const std::string& path : paths) {
    // regex_match needs the whole path to fit, which is why the alternatives begin with ".*".
    // Letter case does not matter.
    if (boost::regex_match(path, pattern)) session.asyncSetInt(NodePath(path), 0);
  }
  // The writes above are asynchronous; this sync stands between them and the first restored value.
  session.sync();
}

void loadVectorNode(ClientSession& session, const SettingsTree& element, const std::string& path) {
  const std::string typeText = attribute(element, "vectortype", "");
  int64_t number = 0;
  const auto parsed = std::from_chars(typeText.data(), typeText.data() + typeText.size(), number);
  // The attribute counts as a code only if the whole text is a number; anything else, an empty
  // text included, is looked up as a type name. This covers both forms that putVector writes.
  const bool numeric = !typeText.empty() && parsed.ec == std::errc() && parsed.ptr == typeText.data() + typeText.size();
  const int64_t type = numeric ? number : static_cast<int64_t>(stringToElementType(typeText));
  const std::string& text = element.data();
  switch (type) {
    case QZ_VECTOR_ELEMENT_TYPE_UINT8:
      // The template argument sets the layout of the buffer and the enumerator tells the session
      // how to read it, so the two have to be changed together, here and in the cases below.
      return sendElements<uint8_t>(session, path, QZ_VECTOR_ELEMENT_TYPE_UINT8, splitPieces(text), textToUint32);
    case QZ_VECTOR_ELEMENT_TYPE_UINT16:
      return sendElements<uint16_t>(session, path, QZ_VECTOR_ELEMENT_TYPE_UINT16, splitPieces(text), textToUint32);
    case QZ_VECTOR_ELEMENT_TYPE_UINT32:
      return sendElements<uint32_t>(session, path, QZ_VECTOR_ELEMENT_TYPE_UINT32, splitPieces(text), textToUint32);
    case QZ_VECTOR_ELEMENT_TYPE_UINT64:
      return sendElements<uint64_t>(session, path, QZ_VECTOR_ELEMENT_TYPE_UINT64, splitPieces(text), textToUint64);
    case QZ_VECTOR_ELEMENT_TYPE_FLOAT:
      return sendElements<float>(session, path, QZ_VECTOR_ELEMENT_TYPE_FLOAT, splitPieces(text), textToFloat);
    case QZ_VECTOR_ELEMENT_TYPE_DOUBLE:
      return sendElements<double>(session, path, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, splitPieces(text), textToDouble);
    case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      return sendComplexElements<float>(session, path, QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, splitPieces(text));
    case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      return sendComplexElements<double>(session, path, QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, splitPieces(text));
    case QZ_VECTOR_ELEMENT_TYPE_ASCIIZ: {
      std::vector<char> bytes(text.begin(), text.end());
      // The terminator is part of the vector and is counted in the size: "abc" is sent as 4 bytes.
      bytes.push_back('\0');
      session.setVector(NodePath(path), bytes.data(), QZ_VECTOR_ELEMENT_TYPE_ASCIIZ, bytes.size());
      return;
    }
    default:
      VORLIX_LOG(error) << "Unsupported CoreVectorData type " << type << " found while loading settings " << path;
      return;
  }
}

// Restores one device section. A different type, serial or missing option only causes a warning,
// whereas a section without options or nodes throws. The order matters: list the nodes, put
// reference selectors before their enables, switch the automatic functions off, then write the
// values.
void settingsFromTree(ClientSession& session, const SettingsTree& section, const std::string& serial) {
  const DeviceType current = getDeviceType(session, serial);
  const std::string savedTypeName = attribute(section, "deviceType", "<unknown>");
  const DeviceType saved(savedTypeName, std::string());
  if (!(saved == current)) {
    VORLIX_LOG(warning) << "Current device type '" << current
                        << "' does not match the one saved in the settings file: '" << saved << "'";
  }
  const std::string savedSerial = attribute(section, "deviceSerial", "<unknown>");
  if (savedSerial != serial) {
    VORLIX_LOG(warning) << "Current device serial '" << serial
                        << "' differs from the one saved in the settings file: '" << savedSerial << "'";
  }
  const auto options = section.get_child_optional("options");
  // This check comes before the first write, so a section without options leaves the device as it
  // was.
  if (!options) VORLIX_THROW(QZException("The device settings hold no options element"));
  for (const auto& [key, option] : *options) {
    // Attributes of the options element appear as a child named "<xmlattr>", which is not an
    // option.
    if (key == kAttributes) continue;
    const DeviceOption code = toDeviceOption(option.data());
    if (!current.hasOption(code)) {
      VORLIX_LOG(warning) << "Current device does not have the option '" << code
                          << "' which is present in the settings file";
    }
  }

  // The device's own list drives the restore, so elements of the file that this device does not
  // list are never looked up.
  std::vector<std::string> listed = session.listNodes(NodePaths(normalizePathList("/" + serial)), kListSettingsLeaves);
  orderExtRefNodes(listed);
  disableAutoFunctions(listed, session, current);

  const auto nodes = section.get_child_optional("nodes");
  if (!nodes) VORLIX_THROW(QZException("The device settings hold no nodes element"));
  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string& path = listed[i];
    // The final path is written with a synchronous call when it holds a plain number; the ones
    // before it are queued asynchronously.
    const bool last = i + 1 == listed.size();
    const std::string elementPath = elementPathOfListed(path, serial);
    const auto element = nodes->get_child_optional(treePath(elementPath));
    if (!element) {
      VORLIX_LOG(warning) << "Path '" << elementPath << "' not found in settings file.";
      continue;
    }
    if (element->get_child_optional(treePath(std::string(kAttributes) + ".complextype"))) {
      const auto real = element->get_optional<double>("real");
      const auto imag = element->get_optional<double>("imag");
      // get_optional gives nothing both for an absent child and for text that is not a number, so
      // either case ends the restore here.
      if (!real || !imag) {
        VORLIX_THROW(QZException("The complex value of '" + elementPath + "' lacks a number for its real or "
                                 "imaginary part"));
      }
      session.setComplex(NodePath(path), {*real, *imag});
    } else if (element->get_child_optional(treePath(std::string(kAttributes) + ".vectortype"))) {
      loadVectorNode(session, *element, path);
    } else if (const auto integer = largeInteger(element->data())) {
      if (last) {
        session.syncSetInt(NodePath(path), *integer);
      } else {
        session.asyncSetInt(NodePath(path), *integer);
      }
    } else {
      const double value = plainNumber(element->data());
      // Text that is no plain number, such as "nan", "inf" or an empty element, is passed over
      // without a write.
      if (std::isnan(value)) continue;
      if (last) {
        session.syncSetDouble(NodePath(path), value);
      } else {
        session.asyncSetDouble(NodePath(path), value);
      }
    }
  }
  // The synchronous set above does not happen when the last path is absent from the file, is
  // skipped, or holds a vector or complex value. This sync follows the queued writes in those
  // cases as well.
  session.sync();
}

}  // namespace vorlix
