// ModuleMakerArguments and ModuleMaker: the one signature through which the
// factory's kind table (modules/factory/module_kinds.cpp) makes a module of any
// kind. Each kind's folder has a header <kind>_maker.h that declares only its
// maker of this type; the maker builds the module, owned by a std::shared_ptr,
// and does not start its loop thread (the factory does).
//
// Threads: makers run on the API thread that creates the module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorlix {

class ClientSession;
class CoreModule;

namespace threading {
class ExceptionCarrier;
}

struct ModuleMakerArguments {
  // The owning facade's carrier, through which the module thread hands failures.
  threading::ExceptionCarrier& carrier;
  // The module's own session (the module keeps a reference; the registry owns it).
  ClientSession& session;
  // Empty: the module's default directory.
  const std::string& directory;
  const std::string& saveContext;
  // Only the recorder: the recording duration (seconds) and flags of the
  // deprecated road; every other road passes 0.0 and 1.
  double duration = 0.0;
  uint32_t flags = 1;
};

// Throws what the module's constructor throws.
using ModuleMaker = std::shared_ptr<CoreModule> (*)(const ModuleMakerArguments& arguments);

}  // namespace vorlix
