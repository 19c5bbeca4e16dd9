/*
 * Imbues the path locale under an atomic flag, which a failed attempt clears again so that a later
 * call can retry.
 */
#include "foundation/path_locale.h"

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>

#include <atomic>

namespace vorlix {

void installPathLocaleOnce() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  try {
    boost::filesystem::path::imbue(boost::locale::generator()(""));
  } catch (...) {
    installed = false;
    throw;
  }
}

}  // namespace vorlix
