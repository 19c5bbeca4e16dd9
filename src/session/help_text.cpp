#include "session/help_text.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

#include "foundation/node_path.h"

namespace vorlix {
namespace {

constexpr size_t kHelpWidth = 80;
constexpr size_t kOptionIndent = 2;
// Node descriptions nest three levels deep. The JSON reader recurses once per
// level, so a text from a peer that nests without end would exhaust the stack.
constexpr size_t kMaxNesting = 256;

void checkNesting(const std::string& json) {
  size_t depth = 0;
  bool inString = false;
  unsigned long line = 1;
  for (size_t pos = 0; pos < json.size(); ++pos) {
    const char c = json[pos];
    if (c == '\n') ++line;
    if (inString) {
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting) {
        throw boost::property_tree::json_parser_error("nesting too deep", std::string(), line);
      }
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

std::string nodeHelpText(const std::string& json) {
  namespace pt = boost::property_tree;
  checkNesting(json);
  pt::ptree tree;
  std::istringstream input(json);
  pt::read_json(input, tree);

  if (tree.empty()) return "\nNo corresponding node has been found. \n";

  std::string help;
  for (const auto& [path, node] : tree) {
    help += "\n" + path + "\n";
    help += wrapHelpText(node.get<std::string>("Description"), kHelpWidth, 0, std::string()) + "\n";
    help += "Properties: " + node.get<std::string>("Properties") + "\n";
    help += "Type: " + node.get<std::string>("Type") + "\n";
    help += "Unit: " + node.get<std::string>("Unit") + "\n";
    if (const auto options = node.get_child_optional("Options")) {
      help += "Options:\n";
      for (const auto& [key, option] : *options) {
        help += wrapHelpText(option.get_value<std::string>() + "\n", kHelpWidth, kOptionIndent, key);
      }
    }
  }
  return help;
}

}  // namespace vorlix
