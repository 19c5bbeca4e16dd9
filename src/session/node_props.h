// The node-properties database: a tree of path rules read from a nodeProps XML
// document that tells, for a concrete node path, its description, unit, options
// (keywords of enumerated values) and the value preprocessor for vectors written
// to it. Lookups are cached per path and may run on any thread.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {

class NodePropsContextBase;
class NodeRuleExtrasBase;
class NodePropsItemExtrasBase;

using NodePropertyMap = std::map<std::string, std::string>;
// Option value -> device key ("all" for every device) -> formatted description.
using NodeOptionTable = std::map<int32_t, std::map<std::string, std::string>>;

// Result of matching a lookup key against a rule's full pattern: empty when it
// did not match, else group 0 (the whole key) and the capture groups; a group
// that took no part in the match is empty.
struct NodePathMatch {
  std::vector<std::optional<std::string>> groups;
  bool matched() const { return !groups.empty(); }
};

namespace detail {
struct CompiledPattern;
}

struct NodeRule {
  uint64_t level = 0;
  std::shared_ptr<const detail::CompiledPattern> levelRegex;
  std::shared_ptr<const detail::CompiledPattern> fullRegex;
  NodePropertyMap simpleProperties;
  NodePropertyMap properties;
  std::shared_ptr<NodeRuleExtrasBase> extras;
  std::vector<NodeRule> children;

  // A rule that matches nothing, at level 0.
  NodeRule();
  // Depth-first search from this rule over the path components; the rule that
  // describes the whole path, or null.
  const NodeRule* match(const std::vector<std::string>& components) const;
  NodePathMatch matchFull(const std::string& key) const;
};

struct NodePropsItem {
  std::string path;
  NodePathMatch match;
  NodePropertyMap properties;
  std::shared_ptr<NodePropsItemExtrasBase> extras;

  NodeOptionTable options() const;
};

class NodeRuleExtrasBase {
 public:
  virtual ~NodeRuleExtrasBase();
  virtual bool isSimpleProperty(const std::string& name, const boost::property_tree::ptree& child) const = 0;
  // Reads one structured child element (desc, preprocessor, unit, option) into
  // the rule's properties. Throws when an option value is not an integer.
  virtual void parseChild(const std::string& name, const boost::property_tree::ptree& child,
                          NodePropertyMap& properties) = 0;
  virtual const NodeOptionTable& options() const = 0;
};

class NodePropsItemExtrasBase {
 public:
  virtual ~NodePropsItemExtrasBase();
  virtual NodeOptionTable options() const = 0;
};

class ValuePreprocessor;

class NodeProps {
 public:
  // Called with the value text, the keywords and the description of an option;
  // returns whether to go on.
  using OptionCallback =
      std::function<bool(const std::string& value, const std::vector<std::string>& keywords, const std::string& text)>;

  // Loads the context's document and builds the rules. Throws only when the
  // document is not well-formed XML; any other fault in it is logged and leaves
  // the rules built so far.
  explicit NodeProps(std::shared_ptr<NodePropsContextBase> context);
  NodeProps(const NodeProps& other);
  NodeProps& operator=(const NodeProps& other);
  ~NodeProps();

  const NodePropsItem& lookupItem(const std::string& path) const;
  // True when a rule other than the default rule describes the path.
  bool existingNode(const std::string& path) const;
  // The path under which the database documents it: the path itself, the prefix
  // followed by it, or "common" followed by it; else the path unchanged.
  std::string resolvePath(const std::string& path, const std::string& prefix) const;
  std::string getProperty(const std::string& path, const std::string& key) const;
  // The property for a device: name + device key, then name + family, then name.
  std::string resolveProperty(const std::string& path, const std::string& name, const std::string& deviceKey) const;
  void forEachOption(const std::string& path, const std::string& deviceKey, const OptionCallback& callback,
                     const std::string& prefix) const;
  boost::property_tree::ptree getOptionsPTree(const std::string& path, const std::string& deviceKey) const;
  std::optional<int32_t> resolveKeywordValue(const std::string& path, const std::string& deviceKey,
                                             const std::string& keyword, const std::string& prefix) const;
  bool hasPropertyWithPrefix(const std::string& path, const std::string& prefix) const;
  // The preprocessor for vectors written to the path: the default one when the
  // path names none, null when it names one that is not registered.
  const ValuePreprocessor* getPreprocessor(const std::string& path, const std::string& deviceKey) const;
  void addPreprocessor(const ValuePreprocessor* preprocessor);

  const std::vector<NodeRule>& rules() const { return rules_; }
  const NodePropsContextBase& context() const { return *context_; }

 private:
  const NodePropsItem& lookupItemLocked(const std::string& path, bool reportMissing) const;
  NodeRule buildRule(const boost::property_tree::ptree& tree, uint64_t level) const;

  std::shared_ptr<NodePropsContextBase> context_;
  std::vector<NodeRule> rules_;
  NodeRule defaultRule_;
  std::vector<const ValuePreprocessor*> preprocessors_;
  mutable std::map<std::string, std::shared_ptr<const NodePropsItem>> cache_;
};

// The components of a path: cut at "/", a run of separators counting as one,
// without a leading empty piece.
std::vector<std::string> splitNodePropsPath(const std::string& path);

// "\"k1\", \"k2\": text", or the text alone without keywords.
std::string formatOptionDescription(const std::vector<std::string>& keywords, const std::string& text);

struct ParsedOptionDescription {
  std::vector<std::string> keywords;
  std::string text;
};
ParsedOptionDescription parseOptionDescription(const std::string& description);

// The family name of a device key ("Dorvan" for "DorvanQA4"); empty for none.
std::string deviceKeyFamily(const std::string& deviceKey);

}  // namespace vorlix
