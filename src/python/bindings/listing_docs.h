// The docstrings of listNodes and listNodesJSON, which qzDAQServer and the module
// classes share: the server's name the keyword "all" as well, and its JSON
// listing notes that Tamber devices do not support it.
#pragma once

#include <string>

namespace vorlix {

enum class ListingDocFor { server, module };

std::string listNodesDoc(ListingDocFor owner);
std::string listNodesJsonDoc(ListingDocFor owner);

}  // namespace vorlix
