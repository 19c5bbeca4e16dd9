#include "modules/framework/module_param_registrar.h"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/testsupport/log_messages.h"
#include "nodedata/core_node_tree.h"

namespace vorlix {
namespace {

TEST(ModuleRelativePathTest, Table) {
  struct Case {
    const char* module;
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {"sweep", "sweep/start", "/start"},
      {"sweep", "/sweep/Start", "/start"},
      {"sweep", "Start", "/start"},
      {"sweep", "sweep", "/sweep"},
      {"sweep", "Sweep/start", "/sweep/start"},
      {"sweep", "/mysweep/x", "/myx"},
      {"sweep", "", "/"},
      {"sweep", "sweep/", "/"},
      {"zoomFFT", "zoomfft/overlap", "/zoomfft/overlap"},
      {"zoomFFT", "zoomFFT/Overlap", "/overlap"},
      {"dataAcquisitionModule", "dataAcquisitionModule/save/FileName", "/save/filename"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.key, moduleRelativePath(c.module, c.path)) << c.module << " " << c.path;
  }
}

// The fields a module mirrors its parameters in, and its parameter map.
struct FakeModule {
  std::mutex paramMutex;
  ModuleParamRegistrar::ParamMap paramMap;
  ModuleParamRegistrar registrar{paramMap, paramMutex};
  int resets = 0;
  void resetIfRunning() { ++resets; }
};

const auto kWide = ModuleParamLimits<int64_t>::none();

TEST(ModuleValueIntRefTest, NarrowFieldsTable) {
  // What the field and the parameter hold after a set through each binding.
  struct Case {
    const char* what;
    int64_t set;
    int64_t uintParam;
    unsigned int uintField;
    int64_t ullParam;
    unsigned long long ullField;
    int intField;
    bool boolField;
  };
  const Case cases[] = {
      {"negative", -5, 0, 0u, 0, 0ull, -5, true},
      {"above 32 bits", 5000000000, 4294967295, 4294967295u, 5000000000, 5000000000ull, 705032704, true},
      {"2^32 + 1", 4294967297, 4294967295, 4294967295u, 4294967297, 4294967297ull, 1, true},
      {"largest", std::numeric_limits<int64_t>::max(), 4294967295, 4294967295u, std::numeric_limits<int64_t>::max(),
       9223372036854775807ull, -1, true},
      {"zero", 0, 0, 0u, 0, 0ull, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModule module;
    unsigned int u = 7;
    unsigned long long ull = 7;
    int i = 7;
    bool b = true;
    std::shared_ptr<ModuleParamInt> pu, pull, pi, pb;
    module.registrar.makeUIntRef(pu, "u", kWide, u, ModuleParam::kNormal);
    module.registrar.makeInt(pull, "ull", kWide, 7, std::make_unique<ModuleValueIntRef<unsigned long long>>(&ull), {},
                             ModuleParam::kNormal);
    module.registrar.makeInt(pi, "i", kWide, i, std::make_unique<ModuleValueIntRef<int>>(&i), {}, ModuleParam::kNormal);
    module.registrar.makeBoolRef(pb, "b", kWide, b, ModuleParam::kNormal);
    EXPECT_EQ(7, pu->value());
    EXPECT_EQ(1, pb->value());
    testing::LogMessages log;
    for (auto* p : {&pu, &pull, &pi, &pb}) (*p)->setInt(c.set);
    EXPECT_EQ(c.uintParam, pu->value());
    EXPECT_EQ(c.uintField, u);
    EXPECT_EQ(c.ullParam, pull->value());
    EXPECT_EQ(c.ullField, ull);
    EXPECT_EQ(c.set, pi->value());
    EXPECT_EQ(c.intField, i);
    EXPECT_EQ(c.set, pb->value());
    EXPECT_EQ(c.boolField, b);
    EXPECT_TRUE(log.messages("warning").empty());  // saturation is silent
  }
}

TEST(ModuleValueRefTest, FieldChangeDecidesTheCallbackNotTheRecord) {
  FakeModule module;
  bool enabled = false;
  std::shared_ptr<ModuleParamInt> flag;
  module.registrar.makeInt(
      flag, "enable", kWide, enabled, std::make_unique<ModuleValueIntRef<bool>>(&enabled),
      [&module] { module.resetIfRunning(); }, ModuleParam::kNormal);
  flag->setInt(1);
  EXPECT_EQ(1, module.resets);
  CoreNodeTree tree;
  flag->addToTreeIfTracked(tree);
  flag->setInt(2);  // the field stays true: no callback, but a recorded change
  EXPECT_TRUE(enabled);
  EXPECT_EQ(1, module.resets);
  EXPECT_TRUE(flag->hasChanged());
  EXPECT_EQ(2, flag->value());

  double rate = 1.0;
  std::shared_ptr<ModuleParamDouble> bound;
  module.registrar.makeDouble(
      bound, "rate", ModuleParamLimits<double>::none(), rate, std::make_unique<ModuleValueRef<double>>(&rate),
      [&module] { module.resetIfRunning(); }, ModuleParam::kNormal);
  bound->setDouble(1.0 + 1e-13);
  EXPECT_EQ(1.0, rate);
  bound->setDouble(2.0);
  EXPECT_EQ(2.0, rate);
  EXPECT_EQ(2, module.resets);

  std::shared_ptr<ModuleParamDouble> unbound;
  module.registrar.makeDouble(
      unbound, "free", ModuleParamLimits<double>::none(), 0.0, std::make_unique<ModuleValueRefVoid<double>>(),
      [&module] { module.resetIfRunning(); }, ModuleParam::kNormal);
  unbound->setDouble(1.0);
  unbound->setDouble(2.0);
  EXPECT_EQ(4, module.resets);
}

TEST(ModuleParamRegistrarTest, MakersFillTheFieldAndTheMapAndTrack) {
  FakeModule module;
  std::string directory = "/data";
  std::string fileName;
  std::shared_ptr<ModuleParamString> dir, name, handled;
  std::shared_ptr<ModuleParamInt> count;
  std::shared_ptr<ModuleParamDouble> level;
  std::shared_ptr<ModuleParamVector<double>> taps;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bode;

  EXPECT_EQ(&dir, &module.registrar.makeString(dir, "save/directory", directory, &module, &FakeModule::resetIfRunning,
                                               ModuleParam::kNormal));
  module.registrar.makeString(name, "save/filename", "default", fileName, ModuleParam::kNormal);
  module.registrar.makeString(handled, "save/csvlocale", "C", std::make_unique<ModuleValueRefVoid<std::string>>(),
                              &module, &FakeModule::resetIfRunning, ModuleParam::kNormal);
  module.registrar.makeInt(count, "grid/cols", {1, 100}, 500, ModuleParam::kReadOnly);
  module.registrar.makeDouble(level, "level", {0.0, 1.0}, -2.0, ModuleParam::kNormal);
  module.registrar.makeVector(taps, "fir/coefficients", {1.0, 2.0},
                              std::make_unique<ModuleValueRefVoid<std::vector<double>>>(), {}, ModuleParam::kNormal);
  module.registrar.makeAdvisorWave(bode, "bode", ModuleParam::kNormal);

  EXPECT_EQ("/data", dir->value());
  EXPECT_EQ("default", name->value());
  EXPECT_EQ("", fileName);
  EXPECT_EQ(500, count->value());  // initial values are not clamped
  EXPECT_EQ(-2.0, level->value());
  EXPECT_TRUE(count->isReadOnly());
  EXPECT_TRUE(bode->isReadOnly());  // advisor waves are published, never written by callers
  std::vector<std::string> keys;
  for (const auto& [key, param] : module.paramMap) {
    keys.push_back(key);
    EXPECT_TRUE(param->isTracked()) << key;
    EXPECT_EQ(key, param->path());
  }
  EXPECT_EQ((std::vector<std::string>{"/bode", "/fir/coefficients", "/grid/cols", "/level", "/save/csvlocale", "/save/directory",
                                      "/save/filename"}),
            keys);

  dir->set("/elsewhere");
  EXPECT_EQ("/elsewhere", directory);
  EXPECT_EQ(1, module.resets);
  handled->set("de");
  EXPECT_EQ(2, module.resets);
  name->set("run");
  EXPECT_EQ("run", fileName);
}

TEST(ModuleParamRegistrarTest, SecondRegistrationUnderAPathReplacesTheFirst) {
  FakeModule module;
  std::shared_ptr<ModuleParamInt> first, second;
  module.registrar.makeInt(first, "mode", kWide, 1, ModuleParam::kNormal);
  module.registrar.makeInt(second, "mode", kWide, 2, ModuleParam::kNormal);
  ASSERT_EQ(1u, module.paramMap.size());
  EXPECT_EQ(second, module.paramMap.at("/mode"));
  first->setInt(5);  // the older parameter still works through its field
  EXPECT_EQ(5, first->value());
  EXPECT_EQ(2, second->value());

  std::shared_ptr<ModuleParamInt> empty;
  module.registrar.makeInt(empty, "", kWide, 0, ModuleParam::kNormal);
  EXPECT_EQ(1u, module.paramMap.count("/"));
}

}  // namespace
}  // namespace vorlix
