/*
 * Checks how an API path becomes a map key and what the makers build from their arguments: the
 * pointer in the caller's field, the map entry, the first value, the binding and the callback.
 * Most tests build a FakeModule, declare parameters through its registrar, set them through the
 * returned pointers, and then compare the parameter's own value with the bound variable, since the
 * two can differ. Callback runs are added up in one counter per module, so the expected numbers
 * are running totals and depend on the order of the sets above them.
 */
#include "modules/framework/module_param_registrar.h"

#include <gtest/gtest.h>

#include <limits>

#include "foundation/testsupport/log_messages.h"
#include "nodedata/core_node_tree.h"

namespace vorlix {
namespace {

// The rows pin the order of the steps: the module name is matched in its exact letter case, and
// only then is the rest lower-cased. So "zoomfft/overlap" keeps its first part for the module
// zoomFFT, while "zoomFFT/Overlap" loses it. The match needs the slash after the name but no
// boundary before it: "/mysweep/x" loses "sweep/" from its middle and becomes "/myx".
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
  // The registrar keeps references to this mutex and to the map, so both are declared before it
  // and outlive it.
  std::mutex paramMutex;
  ModuleParamRegistrar::ParamMap paramMap;
  ModuleParamRegistrar registrar{paramMap, paramMutex};
  // Shared by all parameters of a test that use resetIfRunning, so a check on it covers every set
  // made so far.
  int resets = 0;
  void resetIfRunning() { ++resets; }
};

// Without limits no clamp takes part, so any change to a set value comes from the binding.
const auto kWide = ModuleParamLimits<int64_t>::none();

// Unsigned fields saturate and the parameter takes over the saturated value. Fields of type int
// and bool only convert, and the parameter keeps the requested number. For 5000000000 the unsigned
// field and its parameter both hold 4294967295, the int field holds 5000000000 - 4294967296 =
// 705032704, and the int parameter still reports 5000000000.
TEST(ModuleValueIntRefTest, NarrowFieldsTable) {
  // What the field and the parameter hold after a set through each binding.
  struct Case {
    const char* what;
    int64_t set;
    int64_t uintParam;
    unsigned int uintField;
    int64_t ullParam;
    // Stops at 4294967295 although the type could hold more.
    unsigned long long ullField;
    // The low 32 bits of the set value read as a signed number, so 4294967295 gives -1.
    int intField;
    bool boolField;
  };
  const Case cases[] = {
      {"negative", -5, 0, 0u, 0, 0ull, -5, true},
      {"above 32 bits", 5000000000, 4294967295, 4294967295u, 4294967295, 4294967295ull, 705032704, true},
      {"2^32 + 1", 4294967297, 4294967295, 4294967295u, 4294967295, 4294967295ull, 1, true},
      {"largest", std::numeric_limits<int64_t>::max(), 4294967295, 4294967295u, 4294967295, 4294967295ull, -1, true},
      {"32-bit largest", 4294967295, 4294967295, 4294967295u, 4294967295, 4294967295ull, -1, true},
      {"zero", 0, 0, 0u, 0, 0ull, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModule module;
    // The numeric fields start from a value that no row sets, so a set that failed to arrive would
    // show.
    unsigned int u = 7;
    unsigned long long ull = 7;
    int i = 7;
    bool b = true;
    std::shared_ptr<ModuleParamInt> pu, pull, pi, pb;
    module.registrar.makeUIntRef(pu, "u", kWide, u, ModuleParam::kNormal);
    // Bound by hand because makeUInt64Ref takes a uint64_t reference, and on some platforms that
    // is a different type from unsigned long long.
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
    // The parameter does not read back what the int field made of the number; the same holds for
    // the bool below, where -5 stays -5 beside a true field.
    EXPECT_EQ(c.set, pi->value());
    EXPECT_EQ(c.intField, i);
    EXPECT_EQ(c.set, pb->value());
    EXPECT_EQ(c.boolField, b);
    EXPECT_TRUE(log.messages("warning").empty());  // saturation is silent
  }
}

// A callback follows a change of the bound field, while the record for the next read follows the
// parameter's own value. The two are checked apart here, first with a bool field, then with a
// double field, and last without a field.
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
  // Reading takes up the changes recorded so far; without it hasChanged() below would be true
  // whatever the next set did.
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
  // The step is below the relative tolerance, so the field is not even written and stays exactly
  // 1.0. The counter is not raised either, which the total of 2 after the next set confirms.
  bound->setDouble(1.0 + 1e-13);
  EXPECT_EQ(1.0, rate);
  bound->setDouble(2.0);
  EXPECT_EQ(2.0, rate);
  EXPECT_EQ(2, module.resets);

  std::shared_ptr<ModuleParamDouble> unbound;
  module.registrar.makeDouble(
      unbound, "free", ModuleParamLimits<double>::none(), 0.0, std::make_unique<ModuleValueRefVoid<double>>(),
      [&module] { module.resetIfRunning(); }, ModuleParam::kNormal);
  // With no field to compare, each of these changes runs the callback: 2 runs before, 4 after.
  unbound->setDouble(1.0);
  unbound->setDouble(2.0);
  EXPECT_EQ(4, module.resets);
}

// One maker of each value type is called and then checked at three places: the caller's pointer,
// the map, and the bound variable after a set.
TEST(ModuleParamRegistrarTest, MakersFillTheFieldAndTheMapAndTrack) {
  FakeModule module;
  std::string directory = "/data";
  std::string fileName;
  std::shared_ptr<ModuleParamString> dir, name, handled;
  std::shared_ptr<ModuleParamInt> count;
  std::shared_ptr<ModuleParamDouble> level;
  std::shared_ptr<ModuleParamVector<double>> taps;
  std::shared_ptr<ModuleParamCoreAdvisorWave> bode;

  // Comparing addresses shows that the maker returns the caller's own pointer variable and not a
  // copy of it.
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
  // The initial text went to the parameter only; the variable is filled by the set at the end of
  // the test.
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
  // The map iterates in key order, so the expected list is sorted and does not follow the order of
  // creation.
  EXPECT_EQ((std::vector<std::string>{"/bode", "/fir/coefficients", "/grid/cols", "/level", "/save/csvlocale", "/save/directory",
                                      "/save/filename"}),
            keys);

  dir->set("/elsewhere");
  EXPECT_EQ("/elsewhere", directory);
  EXPECT_EQ(1, module.resets);
  // There is no field behind this parameter, yet its handler runs; the set of `name` below writes
  // a field but has no handler.
  handled->set("de");
  EXPECT_EQ(2, module.resets);
  name->set("run");
  EXPECT_EQ("run", fileName);
}

// The notifying and field makers: where the initial value comes from, what a set
// writes to the field and when the handler runs.
TEST(ModuleParamRegistrarTest, NotifyAndFieldMakers) {
  FakeModule module;
  double member = 3.0;
  double notified = 4.0;
  uint64_t wide = 6000000000ull;  // above what the parameter admits: reported as is until a set
  uint64_t notifiedWide = 9;
  unsigned int narrow = 11;
  bool enabled = true;
  std::shared_ptr<ModuleParamDouble> ref, refNotify, notify;
  std::shared_ptr<ModuleParamInt> intNotify, u32Notify, u64, u64Notify, boolNotify;
  const auto anyDouble = ModuleParamLimits<double>::none();
  // The argument 2.0 differs from the field's 3.0 on purpose, so the checks below can tell which
  // of them the parameter starts from.
  module.registrar.makeDoubleRef(ref, "ref", anyDouble, 2.0, member, ModuleParam::kNormal);
  module.registrar.makeDoubleRefNotify(refNotify, "refnotify", anyDouble, notified, &module,
                                       &FakeModule::resetIfRunning, ModuleParam::kNormal);
  module.registrar.makeDoubleNotify(notify, "notify", anyDouble, 5.0, &module, &FakeModule::resetIfRunning,
                                    ModuleParam::kNormal);
  module.registrar.makeIntNotify(intNotify, "intnotify", kWide, -7, &module, &FakeModule::resetIfRunning,
                                 ModuleParam::kNormal);
  module.registrar.makeUInt32RefNotify(u32Notify, "u32", kWide, narrow, &module, &FakeModule::resetIfRunning,
                                       ModuleParam::kNormal);
  module.registrar.makeUInt64Ref(u64, "u64", kWide, wide, ModuleParam::kNormal);
  module.registrar.makeUIntRefNotify(u64Notify, "u64notify", kWide, notifiedWide, &module,
                                     &FakeModule::resetIfRunning, ModuleParam::kNormal);
  module.registrar.makeBoolRefNotify(boolNotify, "enable", kWide, enabled, &module, &FakeModule::resetIfRunning,
                                     ModuleParam::kNormal);
  // A path used twice would replace an entry and make the map smaller than the number of makers
  // called.
  EXPECT_EQ(8u, module.paramMap.size());

  // Initial values: the argument where one is given, else the field's.
  EXPECT_EQ(2.0, ref->value());
  EXPECT_EQ(3.0, member);  // the field keeps its own until a set changes the parameter
  EXPECT_EQ(4.0, refNotify->value());
  EXPECT_EQ(5.0, notify->value());
  EXPECT_EQ(-7, intNotify->value());
  EXPECT_EQ(11, u32Notify->value());
  // The initial value is not cut to 32 bits; it would change only above the largest signed 64-bit
  // number.
  EXPECT_EQ(6000000000, u64->value());
  EXPECT_EQ(9, u64Notify->value());
  EXPECT_EQ(1, boolNotify->value());

  ref->setDouble(2.5);
  EXPECT_EQ(2.5, member);
  EXPECT_EQ(0, module.resets);  // no handler
  refNotify->setDouble(4.5);
  EXPECT_EQ(4.5, notified);
  notify->setDouble(6.0);
  intNotify->setInt(8);
  u32Notify->setInt(12);
  EXPECT_EQ(12u, narrow);
  boolNotify->setInt(0);
  EXPECT_FALSE(enabled);
  // One run each for refNotify, notify, intNotify, u32Notify and boolNotify.
  EXPECT_EQ(5, module.resets);

  // Unsigned 64-bit fields take 0 .. 4294967295 and the parameter reports that.
  u64->setInt(5000000000);
  EXPECT_EQ(4294967295ull, wide);
  EXPECT_EQ(4294967295, u64->value());
  // A negative number saturates to 0, which changes the field from 9 and runs the handler for the
  // sixth time. The set of u64 before it added nothing, as that maker takes no handler.
  u64Notify->setInt(-3);
  EXPECT_EQ(0u, notifiedWide);
  EXPECT_EQ(0, u64Notify->value());
  EXPECT_EQ(6, module.resets);
}

// The first set goes from 1000.0 to the maximum 100.0 and logs the second text; the next goes from
// 0.1 to the minimum 0.5 and logs the first. Hence the warnings arrive in the opposite order to
// the arguments of makeDoubleLimits.
TEST(ModuleParamRegistrarTest, DoubleLimitsCarryTheirClampTexts) {
  FakeModule module;
  double rate = 1.0;
  std::shared_ptr<ModuleParamDouble> param;
  module.registrar.makeDouble(param, "refreshrate",
                              makeDoubleLimits(0.5, 100.0, "%1$s: %2$s is too low, using %3$.1f",
                                               "%1$s: %2$s is too high, using %3$.1f"),
                              rate, makeModuleValueRef(rate), {}, ModuleParam::kNormal);
  testing::LogMessages log;
  param->setDouble(1000.0);
  param->setDouble(0.1);
  EXPECT_EQ(0.5, rate);
  const auto warnings = log.messages("warning");
  ASSERT_EQ(2u, warnings.size());
  EXPECT_NE(std::string::npos, warnings[0].find("is too high, using 100.0")) << warnings[0];
  EXPECT_NE(std::string::npos, warnings[1].find("is too low, using 0.5")) << warnings[1];
}

// Replacing drops only the map's share of the older parameter. The caller's pointer keeps it alive
// and settable, but it is no longer found under the path.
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
  // An empty name is accepted and gets the key "/", as in the path table.
  module.registrar.makeInt(empty, "", kWide, 0, ModuleParam::kNormal);
  EXPECT_EQ(1u, module.paramMap.count("/"));
}

}  // namespace
}  // namespace vorlix
