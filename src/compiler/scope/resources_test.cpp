#include "compiler/scope/resources.h"

#include <gtest/gtest.h>

#include <memory>

namespace vorlix::compiler {
namespace {

// Registers count from 1 and labels from 0 in every compilation on a thread: the
// global scope of the next compilation starts them again.
TEST(Resources, RegistersAndLabelsRestartWithEveryGlobalScope) {
  for (int compilation = 0; compilation < 2; ++compilation) {
    auto staticScope = std::make_shared<StaticResources>([](const std::string&) {});
    auto global = std::make_shared<GlobalResources>(staticScope);
    EXPECT_EQ(nextUniqueId(), 1);
    EXPECT_EQ(nextUniqueId(), 2);
    EXPECT_EQ(global->newLabel("ret"), "ret0");
    EXPECT_EQ(global->newLabel("while"), "while1");
    EXPECT_EQ(global->newLabel(""), "label2");
  }
}

}  // namespace
}  // namespace vorlix::compiler
