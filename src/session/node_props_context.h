// Where a node-properties database gets its document from, and the two
// process-wide databases: device nodes and module parameters.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "session/node_props.h"

namespace vorlix {

class NodePropsContextBase {
 public:
  virtual ~NodePropsContextBase();
  virtual std::string rootName() const = 0;
  virtual std::shared_ptr<NodeRuleExtrasBase> makeRuleExtras() const = 0;
  virtual std::shared_ptr<NodePropsItemExtrasBase> makeItemExtras(const NodeRule& rule, const std::string& key,
                                                                  const NodePathMatch& match) const = 0;
  virtual std::string lookupKey(const std::string& path) const = 0;
  // Reports a key that no rule describes.
  virtual void reportMissing(const std::string& key) const = 0;
  // Reads the document into the (empty) tree; throws when it is not well-formed XML
  // or nests its elements deeper than kMaxTextNesting (text_nesting.h).
  virtual void load(boost::property_tree::ptree& tree) const = 0;
};

class GenericNodePropsContext : public NodePropsContextBase {
 public:
  using KeyTransform = std::function<std::string(const std::string&)>;
  using SimplePropertyPredicate = std::function<bool(const std::string& name, const boost::property_tree::ptree&)>;

  // name: the document's file name, used in messages. document/size: the
  // compiled-in text (not owned). documentFile: when not empty, the document is
  // read from this file instead (a file that cannot be opened falls back to the
  // compiled-in text).
  GenericNodePropsContext(std::string name, const char* document, std::size_t size, KeyTransform keyTransform = {},
                          SimplePropertyPredicate simplePropertyPredicate = {}, std::string documentFile = {});

  std::string rootName() const override;
  std::shared_ptr<NodeRuleExtrasBase> makeRuleExtras() const override;
  std::shared_ptr<NodePropsItemExtrasBase> makeItemExtras(const NodeRule& rule, const std::string& key,
                                                          const NodePathMatch& match) const override;
  std::string lookupKey(const std::string& path) const override;
  void reportMissing(const std::string& key) const override;
  void load(boost::property_tree::ptree& tree) const override;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  const char* document_;
  std::size_t size_;
  KeyTransform keyTransform_;
  SimplePropertyPredicate simplePropertyPredicate_;
  std::string documentFile_;
};

class GenericNodeRuleExtras : public NodeRuleExtrasBase {
 public:
  explicit GenericNodeRuleExtras(GenericNodePropsContext::SimplePropertyPredicate predicate);
  bool isSimpleProperty(const std::string& name, const boost::property_tree::ptree& child) const override;
  void parseChild(const std::string& name, const boost::property_tree::ptree& child,
                  NodePropertyMap& properties) override;
  const NodeOptionTable& options() const override { return options_; }

 private:
  GenericNodePropsContext::SimplePropertyPredicate predicate_;
  NodeOptionTable options_;
};

class GenericNodePropsItemExtras : public NodePropsItemExtrasBase {
 public:
  explicit GenericNodePropsItemExtras(std::shared_ptr<NodeRuleExtrasBase> ruleExtras);
  NodeOptionTable options() const override;

 private:
  std::shared_ptr<NodeRuleExtrasBase> ruleExtras_;
};

// A file name quoted for log lines: in double quotes, with '&' put before every
// double quote or ampersand inside.
std::string quoteFileName(const std::string& name);

enum class NodePropsDocument { device, module };

// Makes the database of a document read its text from a file instead of the
// compiled-in one (logged at warning when it is read). Takes effect only when
// called before that database is first built; returns whether it will. Throws
// QZException when the file cannot be opened.
bool setNodePropsFile(NodePropsDocument document, const std::string& fileName);

// The process-wide database of device nodes ("NodeProps.xml"), built on the
// first call. A session registers its value preprocessors on it once.
NodeProps& loadNodePropsContext();

// The process-wide database of module parameters ("module_node_props.xml").
NodeProps& moduleNodePropsContext();

// The compiled-in documents.
std::string_view deviceNodePropsDocument();
std::string_view moduleNodePropsDocument();

}  // namespace vorlix
