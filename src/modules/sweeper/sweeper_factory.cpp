/*
 * Reads the device types behind the serials, reduces them to the set of their families and picks
 * the one sweeper that serves them all.
 */
#include "modules/sweeper/sweeper_factory.h"

#include <algorithm>

#include "foundation/qz_exception.h"
#include "modules/sweeper/device_utils.h"
#include "session/core_module.h"

namespace vorlix::detail {

std::shared_ptr<CoreModule> makeSweeperModule(const std::vector<std::string>& serials, const std::string& name,
                                              threading::ExceptionCarrier& carrier, ClientSession& session,
                                              const std::string& directory, const std::string& saveContext) {
  const std::set<DeviceFamily> families = familiesOf(deviceTypesOf(serials, session));
  // std::all_of is true for an empty set, so asking this first gives an empty list the general
  // sweeper.
  if (std::all_of(families.begin(), families.end(), isGeneralSweeperFamily)) {
    return makeGeneralSweeper(name, carrier, session, directory, saveContext);
  }
  if (std::all_of(families.begin(), families.end(), isDorvanSweeperFamily)) {
    return makeDorvanSweeper(name, carrier, session, directory, saveContext);
  }
  // Also reached by a mix of families that neither sweeper accepts as a whole.
  VORLIX_THROW(QZAPIException(unsupportedFamiliesText(families)));
}

}  // namespace vorlix::detail
