/*
 * Supplies the XML and the reading of its structured elements from which a NodeProps database is
 * built, and holds the two process-wide databases. A context's load() parses either a chosen file
 * or the compiled-in text into a tree; the rule extras turn child elements into properties and an
 * option table, which the item extras hand on to lookup results. Each process-wide database is
 * built on first use, and picking up its file name and marking it as being built happen under one
 * lock shared with setNodePropsFile. A file therefore has to be set before the first call that
 * asks for that database.
 */
#include "session/node_props_context.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/text_readers.h"
#include "session/dorvan_waveform_preprocessor.h"

namespace vorlix {

namespace detail {
extern const char kDeviceNodePropsDocument[];
extern const std::size_t kDeviceNodePropsDocumentSize;
extern const char kModuleNodePropsDocument[];
extern const std::size_t kModuleNodePropsDocumentSize;
}  // namespace detail

namespace {

// Without no_comments, property_tree would add XML comments to the tree as child elements of their
// own; trimming keeps the document's indentation out of the element texts.
constexpr int kXmlFlags =
    boost::property_tree::xml_parser::trim_whitespace | boost::property_tree::xml_parser::no_comments;

// Splits at every "|"; adjacent separators enclose an empty piece, and an empty
// text gives no piece at all.
std::vector<std::string> splitBar(const std::string& text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  std::size_t start = 0;
  while (true) {
    const auto bar = text.find('|', start);
    pieces.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    // After a trailing bar, start equals text.size(), which find and substr both accept, so "a|"
    // gives "a" and "" and the loop still ends.
    start = bar + 1;
  }
  return pieces;
}

// property_tree keeps the attributes of an element under a child named "<xmlattr>". A missing
// attribute and an empty one both come back as an empty string, so callers cannot tell them apart.
std::string attribute(const boost::property_tree::ptree& element, const char* name) {
  const auto attributes = element.find("<xmlattr>");
  if (attributes == element.not_found()) return {};
  const auto found = attributes->second.find(name);
  return found == attributes->second.not_found() ? std::string() : found->second.data();
}

// Leading blanks and a sign are allowed and anything after the digits is ignored;
// no digits or a value outside 32 bits is an error.
int32_t parseOptionValue(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // At most one sign is consumed: "+-5" stops at the second sign with no digits and is rejected.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    // Stops long digit strings before the 64-bit accumulator can overflow. The value is then
    // already beyond the 32-bit range with either sign, so the check below rejects it. The sign is
    // applied before that check, which lets "-2147483648" pass while "2147483648" throws.
    if (value > int64_t{1} << 32) break;
  }
  if (negative) value = -value;
  if (digits == 0 || value < INT32_MIN || value > INT32_MAX) {
    throw std::runtime_error("Option value is not a 32-bit integer: '" + text + "'");
  }
  return static_cast<int32_t>(value);
}

// Both arrays are indexed by the numeric value of NodePropsDocument, so a further enumerator needs
// larger arrays. The mutex guards both.
struct NodePropsFiles {
  std::mutex mutex;
  std::string files[2];
  bool building[2] = {false, false};
};

NodePropsFiles& nodePropsFiles() {
  static NodePropsFiles files;
  return files;
}

// The file set for a document, marking its database as being built. A build
// that fails clears the mark again so that another file may be set.
class BuildMark {
 public:
  // The mark is set and the name copied under the same lock. A concurrent setNodePropsFile either
  // comes first and has its name used, or sees the mark and returns false; it can never report
  // success for a name that this build misses.
  explicit BuildMark(NodePropsDocument document) : index_(static_cast<int>(document)) {
    auto& files = nodePropsFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    files.building[index_] = true;
    file_ = files.files[index_];
  }
  ~BuildMark() {
    if (done_) return;
    auto& files = nodePropsFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    files.building[index_] = false;
  }
  const std::string& file() const { return file_; }
  void done() { done_ = true; }

 private:
  int index_;
  std::string file_;
  bool done_ = false;
};

// When the NodeProps constructor throws, mark is destroyed without done() and clears the flag. The
// caller's static then stays uninitialized, so the next call tries the build again, possibly with
// another file. The database is never deleted, so references to it stay valid during static
// destruction.
NodeProps* buildProcessDatabase(NodePropsDocument document, const char* name, const char* text, std::size_t size) {
  BuildMark mark(document);
  auto* database = new NodeProps(std::make_shared<GenericNodePropsContext>(
      name, text, size, GenericNodePropsContext::KeyTransform{}, GenericNodePropsContext::SimplePropertyPredicate{},
      mark.file()));
  mark.done();
  return database;
}

}  // namespace

NodePropsContextBase::~NodePropsContextBase() = default;

std::string quoteFileName(const std::string& name) {
  std::string result = "\"";
  for (const char c : name) {
    // For example, a"b&c becomes "a&"b&&c".
    if (c == '"' || c == '&') result += '&';
    result += c;
  }
  return result + "\"";
}

GenericNodePropsContext::GenericNodePropsContext(std::string name, const char* document, std::size_t size,
                                                 KeyTransform keyTransform,
                                                 SimplePropertyPredicate simplePropertyPredicate,
                                                 std::string documentFile)
    : name_(std::move(name)),
      document_(document),
      size_(size),
      keyTransform_(std::move(keyTransform)),
      simplePropertyPredicate_(std::move(simplePropertyPredicate)),
      documentFile_(std::move(documentFile)) {}

std::string GenericNodePropsContext::rootName() const { return "nodeProps"; }

// Each call makes a new object because parseChild gathers options in it; sharing one would mix the
// options of different rules.
std::shared_ptr<NodeRuleExtrasBase> GenericNodePropsContext::makeRuleExtras() const {
  return std::make_shared<GenericNodeRuleExtras>(simplePropertyPredicate_);
}

std::shared_ptr<NodePropsItemExtrasBase> GenericNodePropsContext::makeItemExtras(const NodeRule& rule,
                                                                                 const std::string&,
                                                                                 const NodePathMatch&) const {
  // The item shares ownership of the rule's extras, so the option table outlives the rule if need
  // be. The key and the match play no part here.
  return std::make_shared<GenericNodePropsItemExtras>(rule.extras);
}

std::string GenericNodePropsContext::lookupKey(const std::string& path) const {
  // An empty std::function throws when called, hence the test; without a transform the path itself
  // is the key.
  return keyTransform_ ? keyTransform_(path) : path;
}

void GenericNodePropsContext::reportMissing(const std::string& key) const {
  VORLIX_LOG(warning) << "No entry for " << key << " in " << quoteFileName(name_);
}

void GenericNodePropsContext::load(boost::property_tree::ptree& tree) const {
  if (!documentFile_.empty()) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(documentFile_, error);
    // The error_code overload keeps a failure to resolve the path from throwing; the log line then
    // shows the name as given.
    VORLIX_LOG(debug) << "Try to load node properties from file "
                      << quoteFileName(error ? documentFile_ : absolute.string());
    std::ifstream file(documentFile_, std::ios::in | std::ios::binary);
    if (file) {
      VORLIX_LOG(warning) << "Using node properties from file " << quoteFileName(documentFile_);
      const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      // Only a file that cannot be opened leads to the compiled-in text. Once it is open, a parse
      // error propagates to the caller.
      tree = readXmlText(text, kXmlFlags, documentFile_);
      return;
    }
    VORLIX_LOG(warning) << "Cannot open node properties file " << quoteFileName(documentFile_)
                        << "; using the compiled-in document.";
  }
  VORLIX_LOG(status) << "Using node properties from array (size: " << size_ << ")";
  tree = readXmlText(std::string_view(document_, size_), kXmlFlags, name_);
}

GenericNodeRuleExtras::GenericNodeRuleExtras(GenericNodePropsContext::SimplePropertyPredicate predicate)
    : predicate_(std::move(predicate)) {}

bool GenericNodeRuleExtras::isSimpleProperty(const std::string& name, const boost::property_tree::ptree& child) const {
  return predicate_ ? predicate_(name, child) : false;
}

void GenericNodeRuleExtras::parseChild(const std::string& name, const boost::property_tree::ptree& child,
                                       NodePropertyMap& properties) {
  if (name == "desc" || name == "preprocessor") {
    const auto devices = splitBar(attribute(child, "device"));
    if (devices.empty()) {
      properties[name] = child.data();
    } else {
      // The device is appended to the property name: device="A|B" on a desc stores "descA" and
      // "descB", the name + device key form that resolveProperty tries first.
      for (const auto& device : devices) properties[name + device] = child.data();
    }
  } else if (name == "unit") {
    properties["unit"] = child.data();
    properties["unitattr"] = attribute(child, "unit");
  } else if (name == "option") {
    const std::string valueText = attribute(child, "value");
    // Parsed before the loop, so a bad value throws before this option stores anything. The table
    // is keyed by the number, while the keyword properties keep the attribute's text as written.
    const int32_t value = parseOptionValue(valueText);
    for (const auto& [childName, desc] : child) {
      if (childName != "desc") continue;
      const auto devices = splitBar(attribute(desc, "device"));
      const auto keywords = splitBar(attribute(desc, "keyword"));
      const std::string formatted = formatOptionDescription(keywords, desc.data());
      if (devices.empty()) {
        options_[value]["all"] = formatted;
        for (const auto& keyword : keywords) properties[keyword] = valueText;
      } else {
        // With value="3", device="A|B" and keyword="k1|k2", options_[3] gets entries for A and B,
        // and the properties k1A, k2A, k1B and k2B are all "3". A later desc for the same value
        // and device replaces the earlier text.
        for (const auto& device : devices) {
          options_[value][device] = formatted;
          for (const auto& keyword : keywords) properties[keyword + device] = valueText;
        }
      }
    }
  }
}

GenericNodePropsItemExtras::GenericNodePropsItemExtras(std::shared_ptr<NodeRuleExtrasBase> ruleExtras)
    : ruleExtras_(std::move(ruleExtras)) {}

NodeOptionTable GenericNodePropsItemExtras::options() const {
  return ruleExtras_ ? ruleExtras_->options() : NodeOptionTable{};
}

bool setNodePropsFile(NodePropsDocument document, const std::string& fileName) {
  // Tested before the building flag, so a name that cannot be opened throws even when the database
  // already exists. The file is only read at build time; if it has gone by then, load() falls back
  // to the compiled-in text.
  if (!std::ifstream(fileName)) {
    VORLIX_THROW(QZException("Cannot open node properties file " + quoteFileName(fileName) + ".", 0x8000));
  }
  auto& files = nodePropsFiles();
  std::lock_guard<std::mutex> lock(files.mutex);
  const auto index = static_cast<int>(document);
  if (files.building[index]) return false;
  files.files[index] = fileName;
  return true;
}

NodeProps& loadNodePropsContext() {
  // The preprocessor is added inside the static's initializer, so concurrent first callers wait
  // and none sees the database without it.
  static NodeProps* const database = [] {
    NodeProps* built = buildProcessDatabase(NodePropsDocument::device, "NodeProps.xml", detail::kDeviceNodePropsDocument,
                                            detail::kDeviceNodePropsDocumentSize);
    // The document names it for the waveform nodes of the Dorvan family.
    built->addPreprocessor(&dorvanWaveformPreprocessor());
    return built;
  }();
  return *database;
}

NodeProps& moduleNodePropsContext() {
  static NodeProps* const database =
      buildProcessDatabase(NodePropsDocument::module, "module_node_props.xml", detail::kModuleNodePropsDocument,
                           detail::kModuleNodePropsDocumentSize);
  return *database;
}

std::string_view deviceNodePropsDocument() {
  return {detail::kDeviceNodePropsDocument, detail::kDeviceNodePropsDocumentSize};
}

std::string_view moduleNodePropsDocument() {
  return {detail::kModuleNodePropsDocument, detail::kModuleNodePropsDocumentSize};
}

}  // namespace vorlix
