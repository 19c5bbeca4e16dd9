#include "modules/factory/module_kinds.h"

#include <mutex>

#include "modules/save_engine/save_engine.h"
#include "session/core_module_factory.h"

namespace vorlix {

void installModuleKinds() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    setCoreModuleMaker(CoreModuleType::saveEngine,
                       [](threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                          const std::string& saveContext) -> std::shared_ptr<CoreModule> {
                         return SharedMaker<SaveEngine>::make(carrier, session, directory, saveContext);
                       });
  });
}

}  // namespace vorlix
