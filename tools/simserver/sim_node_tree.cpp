/*
 * Keeps the simulated instrument's nodes in a map sorted by lower-case path and answers lookups,
 * pattern matches and listings from it. The constructor puts in the server's own nodes, addDevice
 * and add extend them, and setStartValue overrides values from text. Branches are not stored:
 * match and list derive them from the leaf paths, using the sorted order or a path prefix. None of
 * the methods takes the mutex, so a caller that shares the tree with other threads must hold it,
 * also for as long as it uses a pointer from find.
 */
#include "simserver/sim_node_tree.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vorlix::simserver {

namespace {

// '*' matches any run of characters, '/' included.
bool globMatch(const char* pattern, const char* text) {
  while (*pattern) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (!*pattern) return true;
      for (; *text; ++text) {
        if (globMatch(pattern, text)) return true;
      }
      return false;
    }
    if (*pattern != *text) return false;
    ++pattern;
    ++text;
  }
  return *text == '\0';
}

const char* kindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::real: return "Double";
    case NodeKind::integer: return "Integer (64 bit)";
    case NodeKind::complex: return "Complex Double";
    case NodeKind::bytes: return "String";
    case NodeKind::demodSample: return "DemodSample";
    case NodeKind::auxinSample: return "AuxInSample";
    case NodeKind::dioSample: return "DIOSample";
    case NodeKind::vector: return "VectorData";
    case NodeKind::scopeWave: return "ScopeWave";
  }
  return "";
}

// A JSON string literal of the text.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string toLower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

SimNode realNode(double value, bool readOnly) {
  SimNode node;
  node.kind = NodeKind::real;
  node.real = value;
  node.readOnly = readOnly;
  return node;
}

SimNode integerNode(int64_t value, bool readOnly) {
  SimNode node;
  node.kind = NodeKind::integer;
  node.integer = value;
  node.readOnly = readOnly;
  return node;
}

SimNode textNode(std::string value, bool readOnly) {
  SimNode node;
  node.kind = NodeKind::bytes;
  node.bytes = std::move(value);
  node.readOnly = readOnly;
  return node;
}

SimNodeTree::SimNodeTree(uint32_t revision, double clockbase) : clockbase_(clockbase) {
  add("/qz/about/revision", integerNode(revision, true));
  add("/qz/about/version", textNode("22.08"));
  add("/qz/about/copyright", textNode("vorlix simulated data server"));
  add("/qz/clockbase", realNode(clockbase, true));
  add("/qz/config/port", integerNode(8004, true));
  add("/qz/debug/level", integerNode(3));
  add("/qz/devices/connected", textNode(""));
}

void SimNodeTree::addDevice(const std::string& serial) {
  devices_.push_back(toLower(serial));
  std::string& connected = nodes_.at("/qz/devices/connected").bytes;
  // Joins the serials with commas, "dev1,dev2". The text changes without raising changeCount, so
  // this does not by itself cause a push to subscribers.
  connected += (connected.empty() ? "" : ",") + devices_.back();
}

void SimNodeTree::add(const std::string& path, SimNode node) { nodes_[toLower(path)] = std::move(node); }

std::optional<SimNode> SimNodeTree::take(const std::string& path) {
  const auto it = nodes_.find(toLower(path));
  if (it == nodes_.end()) return std::nullopt;
  SimNode node = std::move(it->second);
  nodes_.erase(it);
  return node;
}

void SimNodeTree::setStartValue(const std::string& path, const std::string& text) {
  auto fail = [&](const char* why) { throw std::invalid_argument("node '" + path + "': " + why); };
  if (path.size() < 2 || path[0] != '/') fail("not an absolute path");
  // Whole-text conversions only: "12abc" is a text, not 12.
  int64_t integer = 0;
  // from_chars reports a number beyond 64 bits as an error, so such a text is no integer and is
  // tried as a double below.
  const auto [integerEnd, integerError] = std::from_chars(text.data(), text.data() + text.size(), integer);
  const bool isInteger = !text.empty() && integerError == std::errc() && integerEnd == text.data() + text.size();
  double real = 0;
  char* realEnd = nullptr;
  // strtod would skip leading blanks, so a text that begins with one is not offered to it. realEnd
  // then stays null and the text counts as no number.
  if (!text.empty() && !std::isspace(static_cast<unsigned char>(text[0]))) real = std::strtod(text.c_str(), &realEnd);
  const bool isReal = realEnd != nullptr && *realEnd == '\0';
  SimNode* node = find(path);
  if (node == nullptr) {
    // "12" makes an integer node, "1.5" and "1e3" a double, "12abc" a text.
    add(toLower(path), isInteger ? integerNode(integer, false)
                       : isReal  ? realNode(real, false)
                                 : textNode(text, false));
    return;
  }
  switch (node->kind) {
    case NodeKind::real:
      if (!isReal) fail("takes a number");
      node->real = real;
      break;
    case NodeKind::integer:
      // An integer node also takes a double without a fraction, so "1e3" sets 1000 and "1.5"
      // fails. The 9e18 bound keeps the cast below within the range of int64_t.
      if (!isInteger && !(isReal && real == std::trunc(real) && std::abs(real) < 9e18)) fail("takes an integer");
      node->integer = isInteger ? integer : static_cast<int64_t>(real);
      break;
    case NodeKind::complex:
      if (!isReal) fail("takes a number");
      node->complex = real;
      break;
    case NodeKind::bytes:
      node->bytes = text;
      break;
    default:
      fail("takes no start value");
  }
  ++node->changeCount;
}

void SimNodeTree::describe(const std::string& path, std::string description, std::string unit,
                           std::vector<std::pair<std::string, std::string>> options) {
  // Unlike find, this takes the path as given: it must be in lower case and in the tree, or at()
  // throws std::out_of_range.
  SimNode& node = nodes_.at(path);
  node.description = std::move(description);
  node.unit = std::move(unit);
  node.options = std::move(options);
}

SimNode* SimNodeTree::find(const std::string& path) {
  // Map nodes do not move, so the returned pointer outlives later additions; it ends when take()
  // removes the node.
  const auto it = nodes_.find(toLower(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<std::string> SimNodeTree::match(const std::string& path) const {
  const std::string lower = toLower(path);
  std::vector<std::string> result;
  if (lower.find('*') != std::string::npos) {
    for (const auto& [name, node] : nodes_) {
      if (globMatch(lower.c_str(), name.c_str())) result.push_back(name);
    }
    return result;
  }
  if (nodes_.count(lower)) return {lower};
  // The closing slash keeps "/dev1" from matching "/dev10/x". The map is sorted, so the leaves of
  // a branch lie side by side from lower_bound on.
  const std::string prefix = lower == "/" ? "/" : lower + "/";
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    result.push_back(it->first);
  }
  return result;
}

std::vector<std::string> SimNodeTree::list(const std::string& path, uint32_t flags,
                                           const std::vector<std::string>& subscribed) const {
  std::string lower = toLower(path);
  if (lower.empty()) lower = "/";
  const bool recursive = flags & listRecursive;
  const bool leavesOnly = flags & listLeavesOnly;
  const std::string prefix = lower == "/" ? "/" : lower + "/";
  const bool wildcard = lower.find('*') != std::string::npos;
  std::set<std::string> names;
  for (const auto& [name, node] : nodes_) {
    // The filters look at leaves before any name is collected, so a branch is listed only when a
    // leaf that passes them lies below it.
    if ((flags & listSettingsOnly) && (node.readOnly || node.streaming())) continue;
    if ((flags & listStreamingOnly) && !node.streaming()) continue;
    if ((flags & listExcludeStreaming) && node.streaming()) continue;
    if ((flags & listSubscribedOnly) && std::find(subscribed.begin(), subscribed.end(), name) == subscribed.end()) {
      continue;
    }
    if (name == lower || (wildcard && globMatch(lower.c_str(), name.c_str()))) {
      names.insert(name);
      continue;
    }
    if (wildcard || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    if (recursive) {
      if (!leavesOnly) {
        // Adds each branch on the way to the leaf: for "a/b/c" below the prefix, "a" and "a/b".
        // The set drops the repeats that sibling leaves bring.
        for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/', slash + 1)) {
          names.insert(prefix + rest.substr(0, slash));
        }
      }
      names.insert(name);
    } else {
      const size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        names.insert(name);
      } else if (!leavesOnly) {
        names.insert(prefix + rest.substr(0, slash));
      }
    }
  }
  std::vector<std::string> result;
  for (const auto& name : names) {
    // A relative listing cuts the prefix off. The node asked for by its own path and the hits of a
    // pattern do not start with it and stay whole.
    if ((flags & listAbsolute) || name.compare(0, prefix.size(), prefix) != 0) {
      result.push_back(name);
    } else {
      result.push_back(name.substr(prefix.size()));
    }
  }
  return result;
}

std::string SimNodeTree::listJson(const std::string& path, uint32_t flags) const {
  std::ostringstream json;
  json << "{";
  bool first = true;
  // The forced flags make each name a full leaf path, which at() below relies on; a branch name
  // would make it throw. With no subscriptions passed in, listSubscribedOnly gives an empty
  // object.
  for (const auto& name : list(path, flags | listRecursive | listAbsolute | listLeavesOnly, {})) {
    const SimNode& node = nodes_.at(name);
    json << (first ? "" : ",") << "\n\"" << name << "\":{\"Node\":\"" << name << "\",\"Type\":\""
         << kindName(node.kind) << "\",\"Properties\":\"Read" << (node.readOnly ? "" : ", Write")
         << (node.streaming() ? ", Streaming" : "") << "\",\"Description\":"
         << jsonString(node.description.empty() ? "Simulated node." : node.description)
         << ",\"Unit\":" << jsonString(node.unit.empty() ? "None" : node.unit);
    if (!node.options.empty()) {
      json << ",\"Options\":{";
      for (size_t i = 0; i < node.options.size(); ++i) {
        json << (i == 0 ? "" : ",") << jsonString(node.options[i].first) << ":" << jsonString(node.options[i].second);
      }
      json << "}";
    }
    json << "}";
    first = false;
  }
  json << "\n}";
  return json.str();
}

}  // namespace vorlix::simserver
