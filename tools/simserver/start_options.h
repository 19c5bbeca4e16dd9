// The program's arguments: the core's own options and those of every feature, each
// a `StartOption` (features/feature.h), so that parsing and --help grow by table
// entries.
#pragma once

#include <string>
#include <vector>

#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {

// Every option, the core's first, then each feature's in the order of the features.
std::vector<StartOption> allStartOptions();

// Applies the arguments (without the program name) to `options`; returns an error
// text naming the argument that is unknown, incomplete or not acceptable, or empty
// (an option's `apply` may say why with std::invalid_argument). "--help" and "-h"
// set `help`.
std::string parseStartOptions(const std::vector<std::string>& arguments, SimServerOptions& options, bool& help);

// The usage text: each option with its help.
std::string usageText();

}  // namespace vorlix::simserver
