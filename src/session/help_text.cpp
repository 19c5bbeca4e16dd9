/*
 * Turns a JSON object of nodes into one block of readable text per node, in document order.
 * nodeHelpText parses the whole text first and then appends to a single string, so an exception
 * from a missing member discards everything gathered so far.
 */
#include "session/help_text.h"

#include <boost/property_tree/ptree.hpp>

#include "foundation/node_path.h"
#include "foundation/text_readers.h"

namespace vorlix {
namespace {

constexpr size_t kHelpWidth = 80;
constexpr size_t kOptionIndent = 2;

}  // namespace

std::string nodeHelpText(const std::string& json) {
  namespace pt = boost::property_tree;
  // Node descriptions nest three levels deep; the reader refuses a peer's text
  // that nests beyond the shared bound.
  const pt::ptree tree = readJsonText(json);

  if (tree.empty()) return "\nNo corresponding node has been found. \n";

  std::string help;
  for (const auto& [path, node] : tree) {
    help += "\n" + path + "\n";
    help += wrapHelpText(node.get<std::string>("Description"), kHelpWidth, 0, std::string()) + "\n";
    help += "Properties: " + node.get<std::string>("Properties") + "\n";
    help += "Type: " + node.get<std::string>("Type") + "\n";
    help += "Unit: " + node.get<std::string>("Unit") + "\n";
    // The test is for the member's presence, not for children, so an empty option list still
    // prints its heading.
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
