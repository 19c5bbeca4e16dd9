#include "foundation/path_locale.h"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <locale>

namespace vorlix {
namespace {

TEST(PathLocale, InstalledOnceOnly) {
  installPathLocaleOnce();
  // Whatever the process sets afterwards stays: later calls change nothing.
  const std::locale installed = boost::filesystem::path::imbue(std::locale::classic());
  installPathLocaleOnce();
  EXPECT_EQ(boost::filesystem::path::imbue(installed).name(), std::locale::classic().name());
}

}  // namespace
}  // namespace vorlix
