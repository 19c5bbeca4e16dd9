/*
 * Builds a tree of path rules from a document that the context loads, and answers questions about
 * node properties from it. A lookup turns the path into a key, returns the cached item if there is
 * one, and otherwise walks the rules, falls back to the default rule, expands the properties and
 * caches the result. Options, keywords and preprocessors are resolved on top of such lookups. The
 * mutex of detail::nodePropsMutex() guards cache and preprocessor list; it is not recursive, so a
 * method that holds it may call only the functions ending in Locked, which expect it to be held.
 */
#include "session/node_props.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include <locale>
#include <mutex>

#include "foundation/device_type.h"
#include "foundation/logger.h"
#include "foundation/value_preprocessor.h"
#include "session/node_props_context.h"
#include "session/parser_state_keeper.h"

namespace vorlix {

namespace detail {

// Lets rules, and copies of them, share one compiled regex through a pointer instead of compiling
// it again. The constructor throws when the pattern is not a valid expression.
struct CompiledPattern {
  explicit CompiledPattern(const std::string& pattern) : regex(pattern, boost::regex::perl) {}
  boost::regex regex;
};

}  // namespace detail

namespace {

// Asks for more characters after the end of the text, so no path can match it.
constexpr const char* kNoMatch = "$-NO-MATCH-";

std::shared_ptr<const detail::CompiledPattern> noMatchPattern() {
  static const auto pattern = std::make_shared<const detail::CompiledPattern>(kNoMatch);
  return pattern;
}

// A pattern from a user's document may be too complex for the matcher on some
// text: it gives up with an exception rather than run for ever. Such a rule does
// not match that text; the lookup goes on with the other rules.
bool matchesWhole(const std::string& text, const boost::regex& pattern, boost::smatch* groups = nullptr) {
  try {
    // regex_match wants the whole text to match: the pattern "dev" does not accept "dev1".
    return groups != nullptr ? boost::regex_match(text, *groups, pattern) : boost::regex_match(text, pattern);
  } catch (const boost::regex_error& error) {
    VORLIX_LOG_THROTTLED(warning, 10) << "The node-properties pattern '" << pattern.str() << "' cannot be matched against '"
                                      << text << "' and is taken as not matching: " << error.what();
    return false;
  }
}

std::string toLowerGlobalLocale(const std::string& text) {
  // A default-constructed locale is a copy of the global one at the time of the call, so a later
  // change of the global locale changes the results.
  const std::locale locale;
  std::string result = text;
  for (char& c : result) c = std::tolower(c, locale);
  return result;
}

}  // namespace

NodeRuleExtrasBase::~NodeRuleExtrasBase() = default;
NodePropsItemExtrasBase::~NodePropsItemExtrasBase() = default;

// A run of slashes separates once, a leading slash gives no piece, and a trailing one gives an
// empty last piece: "/dev1//demods/" becomes "dev1", "demods" and "". An empty path gives no
// pieces at all.
std::vector<std::string> splitNodePropsPath(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '/') {
      ++i;
      continue;
    }
    pieces.push_back(path.substr(start, i - start));
    while (i < path.size() && path[i] == '/') ++i;
    start = i;
  }
  pieces.push_back(path.substr(start));
  if (!pieces.empty() && pieces.front().empty()) pieces.erase(pieces.begin());
  return pieces;
}

// Keywords a and b with the text On give "a", "b": On, the form that parseOptionDescription takes
// apart again as long as no keyword contains a comma or a quote.
std::string formatOptionDescription(const std::vector<std::string>& keywords, const std::string& text) {
  if (keywords.empty()) return text;
  std::string result;
  for (const auto& keyword : keywords) {
    if (!result.empty()) result += ", ";
    result += "\"" + keyword + "\"";
  }
  return result + ": " + text;
}

ParsedOptionDescription parseOptionDescription(const std::string& description) {
  // Group 2 is the quoted keyword list without its colon, group 4 the text after it.
  static const boost::regex kPattern(R"(^((("[^"]+", )*"[^"]+"): )(.*))");
  boost::smatch match;
  // A description without a leading keyword list is all text, with no keywords.
  if (!boost::regex_match(description, match, kPattern)) return {{}, description};
  ParsedOptionDescription result;
  const std::string list = match[2].str();
  std::size_t start = 0;
  while (true) {
    const auto comma = list.find(',', start);
    std::string keyword = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Splitting "a", "b" at the comma leaves the quotes and a leading blank on the pieces;
    // trimming both gives a and b.
    boost::algorithm::trim_if(keyword, boost::algorithm::is_any_of(" \""));
    result.keywords.push_back(std::move(keyword));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  result.text = match[4].str();
  return result;
}

std::string deviceKeyFamily(const std::string& deviceKey) { return toString(toDeviceFamily(deviceKey)); }

// A rule matches nothing until buildRule gives it patterns, which also holds for the default rule
// when the document has none.
NodeRule::NodeRule() : levelRegex(noMatchPattern()), fullRegex(noMatchPattern()) {}

// Each rule tests only the piece at its own level and hands the rest to its children, depth first;
// the first hit wins. For "dev1" and "demods" a level 0 rule has to accept "dev1" and one of its
// children "demods", and that child is returned.
const NodeRule* NodeRule::match(const std::vector<std::string>& components) const {
  if (level >= components.size()) return nullptr;
  if (!matchesWhole(components[level], levelRegex->regex)) return nullptr;
  // The path ends here, so this rule is the answer even if it has children. A path longer than the
  // matching branch finds nothing.
  if (level + 1 == components.size()) return this;
  for (const auto& child : children) {
    if (const NodeRule* found = child.match(components)) return found;
  }
  return nullptr;
}

NodePathMatch NodeRule::matchFull(const std::string& key) const {
  NodePathMatch result;
  boost::smatch match;
  if (!matchesWhole(key, fullRegex->regex, &match)) return result;
  result.groups.reserve(match.size());
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (match[i].matched) {
      result.groups.emplace_back(match[i].str());
    } else {
      // A group that took no part in the match keeps its place as an empty optional, so that the
      // later groups keep their numbers. Entry 0 is the whole key.
      result.groups.emplace_back(std::nullopt);
    }
  }
  return result;
}

NodeOptionTable NodePropsItem::options() const { return extras ? extras->options() : NodeOptionTable{}; }

NodeProps::NodeProps(std::shared_ptr<NodePropsContextBase> context) : context_(std::move(context)) {
  boost::property_tree::ptree tree;
  // Stands outside the try block: a failure to load reaches the caller, while a failure to build
  // the rules ends in the warning below.
  context_->load(tree);
  try {
    const auto found = tree.find(context_->rootName());
    if (found == tree.not_found()) throw std::runtime_error("missing root element");
    const auto& root = found->second;
    for (const auto& [name, child] : root) {
      if (name == "defaultNodeRule") {
        defaultRule_ = buildRule(child, 0);
      } else if (name == "branchRule" || name == "leafRule") {
        // Document order is kept because the lookup takes the first rule that matches.
        rules_.push_back(buildRule(child, 0));
      }
    }
  } catch (const std::exception&) {
    VORLIX_LOG(warning) << "Can't parse node properties data - node properties will not be available.";
  }
}

NodeProps::NodeProps(const NodeProps& other) {
  // The members are assigned under the lock rather than in an initializer list, because a lookup
  // on the other object may be filling its cache at the same time. The copy shares the cached
  // items and the preprocessors, which are held by pointer.
  std::lock_guard<std::mutex> lock(detail::nodePropsMutex());
  context_ = other.context_;
  rules_ = other.rules_;
  defaultRule_ = other.defaultRule_;
  preprocessors_ = other.preprocessors_;
  cache_ = other.cache_;
}

NodeProps& NodeProps::operator=(const NodeProps& other) {
  // Copying onto itself would be needless work, so neither the lock nor the maps are touched.
  if (this != &other) {
    std::lock_guard<std::mutex> lock(detail::nodePropsMutex());
    context_ = other.context_;
    rules_ = other.rules_;
    defaultRule_ = other.defaultRule_;
    preprocessors_ = other.preprocessors_;
    cache_ = other.cache_;
  }
  return *this;
}

NodeProps::~NodeProps() = default;

NodeRule NodeProps::buildRule(const boost::property_tree::ptree& tree, uint64_t level) const {
  NodeRule rule;
  rule.level = level;
  rule.extras = context_->makeRuleExtras();
  const std::string pattern = tree.get<std::string>(boost::property_tree::ptree::path_type("<xmlattr>/match", '/'),
                                                    kNoMatch);
  // A pattern spells the full path from the root at every level, and the rule picks its own piece.
  // With "/dev[0-9]+/demods" at level 1, levelRegex is "demods" and fullRegex the whole pattern.
  // Each piece is compiled alone, so a group has to open and close between two slashes.
  const auto pieces = splitNodePropsPath(pattern);
  // A pattern with too few pieces for its depth leaves the rule with the patterns that never
  // match.
  if (pieces.size() > level) {
    rule.levelRegex = std::make_shared<const detail::CompiledPattern>(pieces[level]);
    rule.fullRegex = std::make_shared<const detail::CompiledPattern>(pattern);
  }
  for (const auto& [name, child] : tree) {
    if (name == "<xmlattr>" || name == "<xmlcomment>") continue;
    if (name == "branchRule" || name == "leafRule") {
      rule.children.push_back(buildRule(child, level + 1));
    } else if (rule.extras->isSimpleProperty(name, child)) {
      // Kept as written, since the groups of the matched path are filled in only at lookup. When a
      // name is repeated, the last one counts.
      rule.simpleProperties[name] = child.data();
    } else {
      rule.extras->parseChild(name, child, rule.properties);
    }
  }
  return rule;
}

// The reference points to an item held by pointer in the cache. Lookups add entries but remove
// none, so it stays valid until this object is assigned to or destroyed.
const NodePropsItem& NodeProps::lookupItemLocked(const std::string& path, bool reportMissing) const {
  const std::string key = context_->lookupKey(path);
  if (const auto found = cache_.find(key); found != cache_.end()) return *found->second;

  const auto components = splitNodePropsPath(key);
  const NodeRule* rule = nullptr;
  for (const auto& candidate : rules_) {
    rule = candidate.match(components);
    if (rule != nullptr) break;
  }
  if (rule == nullptr) {
    // Happens only while an item is being built: a key that is already cached, also by a call that
    // did not report, returns above.
    if (reportMissing) context_->reportMissing(key);
    rule = &defaultRule_;
  }

  auto item = std::make_shared<NodePropsItem>();
  item->path = key;
  item->match = rule->matchFull(key);
  item->properties = detail::expandPropertiesLocked(rule->simpleProperties, item->match);
  // insert keeps what is there, so an expanded simple property wins over one of the same name from
  // parseChild.
  item->properties.insert(rule->properties.begin(), rule->properties.end());
  item->extras = context_->makeItemExtras(*rule, key, item->match);
  // The item enters the cache complete; an exception in the steps above leaves no entry behind.
  return *cache_.emplace(key, std::move(item)).first->second;
}

const NodePropsItem& NodeProps::lookupItem(const std::string& path) const {
  std::lock_guard<std::mutex> lock(detail::nodePropsMutex());
  return lookupItemLocked(path, true);
}

bool NodeProps::existingNode(const std::string& path) const {
  std::lock_guard<std::mutex> lock(detail::nodePropsMutex());
  // Asks without reporting, because resolvePath tries several spellings of which some are expected
  // to be missing. The probed key is cached all the same.
  const auto& item = lookupItemLocked(path, false);
  const auto desc = item.properties.find("desc");
  // Only a description of exactly "[empty]" marks a node as not existing; an item without any
  // description counts as existing.
  return desc == item.properties.end() || desc->second != "[empty]";
}

// For "demods/0" and the prefix "/dev1" it tries "/demods/0", "/dev1/demods/0" and
// "common/demods/0" in turn. When none exists, the path comes back as it was given, without the
// added slash.
std::string NodeProps::resolvePath(const std::string& path, const std::string& prefix) const {
  const std::string p = !path.empty() && path.front() == '/' ? path : "/" + path;
  if (existingNode(p)) return p;
  if (existingNode(prefix + p)) return prefix + p;
  if (existingNode("common" + p)) return "common" + p;
  return path;
}

std::string NodeProps::getProperty(const std::string& path, const std::string& key) const {
  const auto& item = lookupItem(path);
  const auto found = item.properties.find(key);
  // A missing property and an empty one look the same to the caller.
  return found == item.properties.end() ? std::string() : found->second;
}

std::string NodeProps::resolveProperty(const std::string& path, const std::string& name,
                                       const std::string& deviceKey) const {
  const std::string total = resolvePath(path, "");
  const std::string family = deviceKeyFamily(deviceKey);
  std::string result;
  // Goes from the most specific name to the plain one: name plus device key, name plus family,
  // then the name alone, for which the null pointer stands. The first value that is not empty
  // wins.
  for (const std::string* added : {&deviceKey, &family, static_cast<const std::string*>(nullptr)}) {
    // An empty key would only repeat the lookup of the plain name.
    if (added != nullptr && added->empty()) continue;
    result = getProperty(total, added != nullptr ? name + *added : name);
    if (!result.empty()) break;
  }
  VORLIX_LOG(debug) << "prop = " << name << ", value = " << result << ", totalPath = " << total
                    << (deviceKey.empty() ? std::string() : ", deviceType = " + deviceKey);
  return result;
}

void NodeProps::forEachOption(const std::string& path, const std::string& deviceKey, const OptionCallback& callback,
                              const std::string& prefix) const {
  const std::string total = resolvePath(path, prefix);
  // The table is a copy and the lock is free again by now, so the loop and the callback can make
  // lookups of their own.
  const NodeOptionTable table = lookupItem(total).options();
  const std::string family = deviceKeyFamily(deviceKey);
  for (const auto& [value, descriptions] : table) {
    // The description for the exact device key is preferred, then the one for its family, then
    // "all"; an option with none of the three is skipped.
    auto chosen = descriptions.find(deviceKey);
    if (chosen == descriptions.end()) chosen = descriptions.find(family);
    if (chosen == descriptions.end()) chosen = descriptions.find("all");
    if (chosen == descriptions.end()) continue;
    const auto parsed = parseOptionDescription(chosen->second);
    const std::string valueText = std::to_string(value);
    std::vector<std::string> kept;
    for (const auto& keyword : parsed.keywords) {
      // A keyword counts only if the property of that name has this option's value for the device.
      // For option 3 the keyword low is kept when property low reads "3"; the texts are compared,
      // so "03" would not do.
      if (resolveProperty(total, keyword, deviceKey) == valueText) kept.push_back(keyword);
    }
    if (!callback(valueText, kept, parsed.text)) return;
  }
}

boost::property_tree::ptree NodeProps::getOptionsPTree(const std::string& path, const std::string& deviceKey) const {
  boost::property_tree::ptree tree;
  forEachOption(
      path, deviceKey,
      [&tree](const std::string& value, const std::vector<std::string>& keywords, const std::string& text) {
        // push_back adds the value as a direct child in table order, without reading it as a path.
        tree.push_back({value, boost::property_tree::ptree(formatOptionDescription(keywords, text))});
        return true;
      },
      "");
  return tree;
}

std::optional<int32_t> NodeProps::resolveKeywordValue(const std::string& path, const std::string& deviceKey,
                                                      const std::string& keyword, const std::string& prefix) const {
  std::optional<int32_t> result;
  forEachOption(
      path, deviceKey,
      [&](const std::string& value, const std::vector<std::string>& keywords, const std::string&) {
        for (const auto& candidate : keywords) {
          if (candidate == keyword) {
            // The text was made by std::to_string in forEachOption, so it is a plain decimal
            // number. Returning false then ends the loop at the first option that has the keyword.
            result = static_cast<int32_t>(std::stol(value));
            return false;
          }
        }
        return true;
      },
      prefix);
  return result;
}

bool NodeProps::hasPropertyWithPrefix(const std::string& path, const std::string& prefix) const {
  const auto& item = lookupItem(toLowerGlobalLocale(path));
  // The keys are sorted, so those that begin with the prefix start at the first key not less than
  // it, and one comparison settles the question. With the keys "max" and "option", the prefix
  // "opt" lands on "option".
  const auto candidate = item.properties.lower_bound(prefix);
  return candidate != item.properties.end() && candidate->first.compare(0, prefix.size(), prefix) == 0;
}

const ValuePreprocessor* NodeProps::getPreprocessor(const std::string& path, const std::string& deviceKey) const {
  const std::string name = resolveProperty(toLowerGlobalLocale(path), "preprocessor", deviceKey);
  // A path that names no preprocessor gets the default one; a name that nobody registered gives
  // null below, which the caller has to handle.
  if (name.empty()) return &defaultValuePreprocessor();
  // Taken only after resolveProperty, which locks the same mutex itself; locking earlier would
  // deadlock.
  std::lock_guard<std::mutex> lock(detail::nodePropsMutex());
  for (const ValuePreprocessor* preprocessor : preprocessors_) {
    if (preprocessor->name() == name) return preprocessor;
  }
  return nullptr;
}

void NodeProps::addPreprocessor(const ValuePreprocessor* preprocessor) {
  std::lock_guard<std::mutex> lock(detail::nodePropsMutex());
  // Only the pointer is kept, so the preprocessor has to outlive this object and its copies. Of
  // two with the same name, the one added first is found.
  preprocessors_.push_back(preprocessor);
}

}  // namespace vorlix
