/*
 * Ties each module type to the function that builds it and hands those functions to the session's
 * module factory. A constant table drives everything: a compile-time check guards its order, two
 * queries read it, and the installer walks it once to register a maker per line. Creating a module
 * by type depends on that installation having run first; the queries do not.
 */
#include "modules/factory/module_kinds.h"

#include <algorithm>
#include <mutex>

#include "modules/device_settings/device_settings_maker.h"
#include "modules/impedance/impedance_maker.h"
#include "modules/multi_device_sync/multi_device_sync_maker.h"
#include "modules/pll_advisor/pll_advisor_maker.h"
#include "modules/precompensation_advisor/precomp_advisor_maker.h"
#include "modules/quantum_analyzer/quantum_analyzer_maker.h"
#include "modules/recorder/recorder_maker.h"
#include "modules/save_engine/save_engine_maker.h"
#include "modules/scope/scope_maker.h"
#include "modules/sweeper/sweeper_maker.h"
#include "modules/zoom_fft/zoom_fft_maker.h"
#include "session/core_module_factory.h"

namespace vorlix {
namespace {

// The kind table. A new kind: its folder src/modules/<kind>/ with <kind>_maker.h,
// the include above and one line here, in type-number order.
constexpr ModuleKind kModuleKinds[] = {
    {CoreModuleType::sweep, makeSweeperFacade},
    {CoreModuleType::zoomFFT, makeZoomFFTModule},
    {CoreModuleType::record, makeRecorderModule},
    {CoreModuleType::pllAdvisor, makePllAdvisorModule},
    {CoreModuleType::deviceSettings, makeDeviceSettingsModule},
    {CoreModuleType::precompensationAdvisor, makePrecompAdvisorModule},
    {CoreModuleType::saveEngine, makeSaveEngineModule},
    {CoreModuleType::impedanceModule, makeImpedanceModule},
    {CoreModuleType::multiDeviceSyncModule, makeMultiDeviceSyncModule},
    {CoreModuleType::scopeModule, makeScopeModule},
    {CoreModuleType::quantumAnalyzerModule, makeQuantumAnalyzerModule},
};

// Compares neighbours with >=, so a repeated type fails like a misplaced one: for type numbers 3,
// 5, 5 it returns false at i = 2.
constexpr bool sortedByType() {
  for (size_t i = 1; i < std::size(kModuleKinds); ++i) {
    if (kModuleKinds[i - 1].type >= kModuleKinds[i].type) return false;
  }
  return true;
}
static_assert(sortedByType(), "the kind table is sorted by type number, each kind once");

}  // namespace

std::span<const ModuleKind> moduleKinds() noexcept { return kModuleKinds; }

// Looks at the table, not at the factory: the answer is the same before installation or after a
// maker was replaced, and a number outside the enumeration gives false.
bool isModuleKindAvailable(CoreModuleType type) noexcept {
  return std::any_of(std::begin(kModuleKinds), std::end(kModuleKinds),
                     [type](const ModuleKind& kind) { return kind.type == type; });
}

void installModuleKinds() {
  static std::once_flag installed;
  // Concurrent callers wait here until the makers are in. If a setter throws, the flag stays unset
  // and the next call repeats the whole loop.
  std::call_once(installed, [] {
    for (const ModuleKind& kind : kModuleKinds) {
      const ModuleMaker make = kind.make;
      // Recorders have their own setter because their maker also takes a duration and flags, which
      // the braces below move behind the two strings.
      if (kind.type == CoreModuleType::record) {
        setRecorderModuleMaker([make](threading::ExceptionCarrier& carrier, ClientSession& session, double duration,
                                      uint32_t flags, const std::string& directory, const std::string& saveContext) {
          return make({carrier, session, directory, saveContext, duration, flags});
        });
      } else {
        setCoreModuleMaker(kind.type, [make](threading::ExceptionCarrier& carrier, ClientSession& session,
                                             const std::string& directory, const std::string& saveContext) {
          return make({carrier, session, directory, saveContext});
        });
      }
    }
  });
}

}  // namespace vorlix
