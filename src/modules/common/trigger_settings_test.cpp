/*
 * Registers trigger settings from small tables into a real parameter map and then sets values
 * through the handles to see what reaches the TriggerParams fields. The fixture holds the four
 * things a registration ties together (map, mutex, fields and handles), so a test registers its
 * rows first and compares handle, map entry and field afterwards. The first test covers the three
 * bindings, the second the refusal of kUnsigned.
 */
#include "modules/common/trigger_settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <stdexcept>

#include "nodedata/trigger_params.h"

namespace vorlix {
namespace {

class TriggerSettingsTest : public ::testing::Test {
 protected:
  TriggerSettingsTest() { initTriggerParams(params_, 0); }

  // The registrar is gone when this returns; the parameters live on through map_ and handles_.
  void registerRows(std::initializer_list<TriggerSettingRow> rows) {
    ModuleParamRegistrar registrar(map_, mutex_);
    registerTriggerSettings(registrar, params_, handles_, rows);
  }

  ModuleParamRegistrar::ParamMap map_;
  std::mutex mutex_;
  TriggerParams params_;
  TriggerSettingHandles handles_;
};

TEST_F(TriggerSettingsTest, EachBindingReachesItsFieldAsItsTypeTakesIt) {
  int changes = 0;
  registerRows({
      {.setting = TriggerSetting::type, .path = "type", .binding = TriggerBinding::kUnsigned, .whole = {0, 8}},
      {.setting = TriggerSetting::bits, .path = "bits", .binding = TriggerBinding::kUnsigned},
      {.setting = TriggerSetting::count, .path = "0/count", .onChange = [&] { ++changes; }},
      {.setting = TriggerSetting::gridCols, .path = "0/grid/cols", .binding = TriggerBinding::kNone},
      {.setting = TriggerSetting::gridRows, .path = "grid/rows"},
      {.setting = TriggerSetting::findLevel, .path = "findlevel"},
      {.setting = TriggerSetting::level, .path = "level", .real = {-10.0, 10.0}},
      {.setting = TriggerSetting::duration, .path = "duration", .binding = TriggerBinding::kNone},
      {.setting = TriggerSetting::triggerNode, .path = "triggernode"},
      {.setting = TriggerSetting::path, .path = "0/path", .binding = TriggerBinding::kNone,
       .flags = ModuleParam::kDeprecated},
  });
  // Registered under their paths, starting from the fields' values.
  ASSERT_EQ(10u, map_.size());
  // The map's keys start with a slash although the rows' paths have none.
  EXPECT_EQ(handles_.count, map_.at("/0/count"));
  EXPECT_EQ(handles_.path, map_.at("/0/path"));
  EXPECT_EQ(ModuleParam::kDeprecated, handles_.path->flags());
  EXPECT_EQ(512, handles_.gridCols->value());
  EXPECT_EQ(0.01, handles_.duration->value());
  EXPECT_EQ(nullptr, handles_.edge);

  // The row's limits 0 .. 8 act before the field is written, so 12 arrives as 8.
  handles_.type->set(int64_t{12}, false);
  EXPECT_EQ(8, params_.type);
  handles_.bits->set(int64_t{-3}, false);
  EXPECT_EQ(0, params_.bits);
  EXPECT_EQ(0, handles_.bits->value());
  handles_.bits->set(std::numeric_limits<int64_t>::max(), false);
  EXPECT_EQ(4294967295, params_.bits);
  // kField writes a signed 64-bit field whole, so the negative value survives here, unlike bits
  // above.
  handles_.count->set(int64_t{-5}, false);
  EXPECT_EQ(-5, params_.count);
  EXPECT_EQ(1, changes);
  handles_.gridCols->set(int64_t{64}, false);
  EXPECT_EQ(512u, params_.gridCols);
  // An unsigned field saturates: -1 becomes 0 and does not wrap to 4294967295.
  handles_.gridRows->set(int64_t{-1}, false);
  EXPECT_EQ(0u, params_.gridRows);
  handles_.findLevel->set(int64_t{5}, false);
  EXPECT_TRUE(params_.findLevel);
  handles_.level->set(20.0, false);
  EXPECT_EQ(10.0, params_.level);
  handles_.duration->set(2.0, false);
  EXPECT_EQ(0.01, params_.duration);
  handles_.triggerNode->set("/dev1/demods/0/sample.x");
  EXPECT_EQ("/dev1/demods/0/sample.x", params_.triggerNode);
  handles_.path->set("demods/0/sample");
  EXPECT_EQ("", params_.path);
}

TEST_F(TriggerSettingsTest, OnlyASigned64BitFieldBindsUnsigned) {
  // One field of each other type: unsigned, bool, double and text.
  for (const TriggerSetting setting : {TriggerSetting::gridCols, TriggerSetting::findLevel, TriggerSetting::level,
                                       TriggerSetting::triggerNode}) {
    SCOPED_TRACE(static_cast<int>(setting));
    EXPECT_THROW(registerRows({{.setting = setting, .path = "x", .binding = TriggerBinding::kUnsigned}}),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace vorlix
