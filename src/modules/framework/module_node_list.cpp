/*
 * Answers which parameters of a module a path expression names, as a list of paths or as JSON with
 * their documentation. An expression is first reduced to the module's own key form, then taken as
 * a wildcard, an exact parameter or a branch, in that order. The JSON form builds on the list form
 * and looks each listed path up again to join the entry with its documented properties.
 */
#include "modules/framework/module_node_list.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <sstream>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/path_patterns.h"
#include "modules/framework/module_param_registrar.h"
#include "session/node_props.h"
#include "session/node_props_context.h"

namespace vorlix {

ModuleNodeList::ModuleNodeList(std::string moduleName, std::vector<Entry> entries)
    : moduleName_(std::move(moduleName)), entries_(std::move(entries)), context_(&moduleNodePropsContext()) {}

std::string ModuleNodeList::relativePath(const std::string& path) const {
  return moduleRelativePath(moduleName_, path);
}

std::optional<int> ModuleNodeList::resolveKeywordValue(const std::string& path, const std::string& keyword) const {
  return context_->resolveKeywordValue(path, "", keyword, moduleName_);
}

const ModuleNodeList::Entry* ModuleNodeList::find(const std::string& path) const {
  // Binary search, so unsorted entries would be missed. lower_bound gives the first path not below
  // the key, which may be a different one; hence the comparison that follows.
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), path,
                                      [](const Entry& entry, const std::string& key) { return entry.path < key; });
  return found != entries_.end() && found->path == path ? &*found : nullptr;
}

std::vector<std::string> listModuleNodesMatching(const std::string& expression, const std::string& prefix, int flags,
                                                 const std::vector<ModuleNodeList::Entry>& entries) {
  std::vector<std::string> result;
  // Checked before the text is turned into a regular expression, so a malformed one ends here with
  // a warning.
  if (!isValidPathText(expression)) {
    VORLIX_LOG(warning) << "Invalid path expression in listNodes(). Returning empty node list.";
    return result;
  }
  const boost::regex matcher = wildcardToRegex(expression, (flags & kModuleListRecursive) != 0);
  for (const auto& entry : entries) {
    if (boost::regex_match(entry.path, matcher)) result.push_back(prefix + entry.path);
  }
  return result;
}

std::vector<std::string> listModuleNodes(const ModuleNodeList& list, const std::string& path, int flags) {
  const std::string& name = list.moduleName();
  std::string rel = list.relativePath(path);
  const bool wholeModule = path == name;
  // The slash test keeps "sweeper/x" from counting as a path of module "sweep". "/sweep/start"
  // does not count either, so its results carry no module name.
  const bool named = wholeModule || (path.size() > name.size() && path.compare(0, name.size(), name) == 0 &&
                                     path[name.size()] == '/');
  const std::string prefix = named ? name : std::string();
  if (wholeModule) rel.clear();

  if (containsWildcard(rel)) return listModuleNodesMatching(rel, prefix, flags, list.entries());
  if (list.find(rel) != nullptr) return {path};
  if ((flags & kModuleListRecursive) != 0) return listModuleNodesMatching(rel + "/*", prefix, flags, list.entries());
  return {};
}

std::string listModuleNodesJSON(const ModuleNodeList& list, const std::string& path, int flags) {
  namespace pt = boost::property_tree;
  // 7 contains the recursive bit (1), so OR-ing it in makes a branch list its parameters whatever
  // flags the caller gave.
  constexpr int kRecursiveAbsoluteLeaves = 7;
  const NodeProps& props = list.context();
  pt::ptree root;
  for (const std::string& listed : listModuleNodes(list, path, flags | kRecursiveAbsoluteLeaves)) {
    // A listed path may carry the module name or the caller's letter case, so it is reduced to the
    // key form again before the exact lookup.
    const ModuleNodeList::Entry* entry = list.find(list.relativePath(listed));
    if (entry == nullptr) continue;
    const std::string docPath = props.resolvePath(entry->path, list.moduleName());
    const pt::ptree options = props.getOptionsPTree(docPath, "");
    std::string unit = props.getProperty(docPath, "unit");
    if (unit.empty()) unit = props.getProperty(docPath, "unitattr") == "input" ? "Dependent" : "None";

    pt::ptree node;
    node.push_back({"Node", pt::ptree(listed)});
    node.push_back({"Description", pt::ptree(props.getProperty(docPath, "desc"))});
    node.push_back({"Properties", pt::ptree(entry->readOnly ? "Read" : "Read, Write")});
    node.push_back({"Unit", pt::ptree(unit)});
    node.push_back({"Type", pt::ptree(options.empty() ? entry->typeName : "Integer (enumerated)")});
    if (!options.empty()) node.push_back({"Options", options});
    // Keys are whole paths: push_back keeps them from being cut at dots.
    root.push_back({listed, std::move(node)});
  }
  std::ostringstream text;
  pt::write_json(text, root, true);
  return text.str();
}

}  // namespace vorlix
