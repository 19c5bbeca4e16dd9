// Readable descriptions of nodes and module parameters, built from the JSON node
// descriptions that node listings deliver.
#pragma once

#include <string>

namespace vorlix {

// The help text of every node of a JSON node description, in the order of the
// text. Each entry needs "Description", "Properties", "Type" and "Unit"; a missing
// one, or a text that is not JSON, fails with the JSON reader's error and no text;
// a text nested deeper than kMaxTextNesting (text_nesting.h) fails with the
// reader's error "nesting too deep (more than 64 levels)" where it goes beyond.
std::string nodeHelpText(const std::string& json);

}  // namespace vorlix
