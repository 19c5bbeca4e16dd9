/*
 * Builds two related help texts from shared fragments, so that wording common to the server and
 * the modules exists once. Both functions join the same path and flags text with the filter
 * keywords, and the owner argument decides which extra lines go in.
 */
#include "python/bindings/listing_docs.h"

namespace vorlix {

namespace {

// Ends in the middle of a sentence. Whatever is appended must carry on with "the keyword arguments
// below", as both functions do.
constexpr const char* kPathAndFlags =
    "Positional arguments:\n"
    "    path:  Path for which the nodes should be listed. The path may\n"
    "           contain wildcards so that the returned nodes do not\n"
    "           necessarily have to have the same parents.\n"
    "Optional positional arguments:\n"
    "    flags: Flags specifying how the selected nodes are listed\n"
    "           (see vorlix.core.qzListEnum). Flags can also specified by\n";
constexpr const char* kAllKeyword = "    all: Return all nodes (resets flags if set to True).\n";
// Has no final newline because it closes both texts.
constexpr const char* kFilterKeywords =
    "    settingsonly: Returns only nodes which are marked as setting\n"
    "           (default: False).\n"
    "    streamingonly: Returns only streaming nodes (default: False).\n"
    "    subscribedonly: Returns only subscribed nodes (default: False).\n"
    "    basechannelonly: Return only one instance of a node in case of\n"
    "           multiple channels (default: False).\n"
    "    excludestreaming: Exclude streaming nodes (default: False).\n"
    "    excludevectors: Exclude vector nodes (default: False).";

}  // namespace

// The leading std::string makes every + a string concatenation, since two character pointers
// cannot be added.
std::string listNodesDoc(ListingDocFor owner) {
  return std::string("This function returns a list of node names found at the specified path.\n\n") + kPathAndFlags +
         "           the keyword arguments below.\n\n"
         "Keyword arguments:\n" +
         (owner == ListingDocFor::server ? kAllKeyword : "") +
         "    recursive: Returns the nodes recursively (default: False)\n"
         "    absolute: Returns absolute paths (default: True)\n"
         "    leavesonly: Returns only nodes that are leaves, which means they\n"
         "           are at the outermost level of the tree (default: False).\n" +
         kFilterKeywords;
}

// Leaves out recursive, absolute and leavesonly from the keyword list, and says instead that they
// are enforced.
std::string listNodesJsonDoc(ListingDocFor owner) {
  const bool server = owner == ListingDocFor::server;
  return std::string("Returns a list of nodes with description found at the specified path.\n") +
         (server ? "Tamber devices do not support this functionality.\n" : "") + "\n" + kPathAndFlags +
         "           the keyword arguments below. They are the same as for\n"
         "           listNodes(), except that recursive, absolute, and leavesonly\n"
         "           are enforced.\n\n"
         "Keyword arguments:\n" +
         (server ? kAllKeyword : "") + kFilterKeywords;
}

}  // namespace vorlix
