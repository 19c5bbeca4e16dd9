// ModuleNodeList: a module's snapshot of its parameters (path, type name,
// read-only flag) together with the process-wide documentation of module
// parameters, from which listNodes and listNodesJSON of a module answer and
// through which texts written to integer parameters resolve as keywords.
//
// Threads: built and used on API threads under the module's API mutex; read-only
// after construction. The documentation database may be shared by several
// modules on several threads (its lookups lock internally).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorlix {

class NodeProps;

class ModuleNodeList {
 public:
  struct Entry {
    std::string path;  // with its leading "/" ("/averaging/tc")
    std::string typeName;
    bool readOnly = false;
  };

  // Entries in byte-wise order of their paths (the order of the parameter map).
  // Builds the documentation database on first use: throws what parsing the
  // document throws.
  ModuleNodeList(std::string moduleName, std::vector<Entry> entries);

  // The parameter key an API path names (moduleRelativePath with this module's name).
  std::string relativePath(const std::string& path) const;
  // The value documented for a keyword of the parameter at `path`; none when the
  // parameter documents no such keyword. Throws QZInternalException when the
  // documented value is not an integer.
  std::optional<int> resolveKeywordValue(const std::string& path, const std::string& keyword) const;

  const std::string& moduleName() const noexcept { return moduleName_; }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  const NodeProps& context() const noexcept { return *context_; }
  // The entry whose path equals `path` exactly; null when there is none.
  const Entry* find(const std::string& path) const;

 private:
  std::string moduleName_;
  std::vector<Entry> entries_;
  const NodeProps* context_;
};

// Listing flag that has an effect on module parameters: recursive.
inline constexpr int kModuleListRecursive = 1;

// The paths of the parameters a path expression names: "*" stands for one level;
// an exact parameter path comes back as the caller spelled it; with the
// recursive flag a branch names everything below it. Names carry the module name
// in front when the expression did. Never throws for a bad expression: it logs a
// warning and gives an empty list.
std::vector<std::string> listModuleNodes(const ModuleNodeList& list, const std::string& path, int flags);
// The listed parameters (always recursive) as one JSON object: per path its
// description, access, unit, type and named options. "{\n}\n" when none is listed.
std::string listModuleNodesJSON(const ModuleNodeList& list, const std::string& path, int flags);
// The wildcard branch of listModuleNodes: every entry the expression matches as a
// whole (case-insensitive), `prefix` put in front.
std::vector<std::string> listModuleNodesMatching(const std::string& expression, const std::string& prefix, int flags,
                                                 const std::vector<ModuleNodeList::Entry>& entries);

}  // namespace vorlix
