/*
 * Pins the selection by the exact class of the trigger returned. The first test runs its rows
 * through both tables, the second covers the two value types that only the data acquisition table
 * accepts, and the third covers numbers that neither accepts. The rows use raw numbers instead of
 * enumerators, so renumbering a value type or trigger type can make them fail too.
 */
#include "modules/common/trigger_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "foundation/qz_exception.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/trigger_params.h"
#include "nodedata/trigger_types.h"

namespace vorlix {
namespace {

struct Case {
  uint32_t valueType;
  int64_t type;
  // A reference suffices, since the object typeid yields lives until the program ends;
  // std::type_info cannot be copied.
  const std::type_info& kind;
};

// Both tables give these; the recorder's knows neither 34 nor 47 (below).
TEST(TriggerSelection, EachValueTypeGetsTheKindOfItsTriggerType) {
  // Rows that expect the plain qzTrigger pin the fallback. {3, 5} is a valid trigger type that
  // demodulator samples lack, {3, 9} lies beyond the last trigger type, and {67, 6} is a value
  // type without any kind of its own.
  const Case cases[] = {
      {1, 1, typeid(qzAnalogTrigger<double>)},
      {32, 5, typeid(qzChangeTrigger<double>)},
      {32, 2, typeid(qzTrigger)},
      {2, 1, typeid(qzAnalogTrigger<long long>)},
      {33, 5, typeid(qzChangeTrigger<long long>)},
      {3, 1, typeid(qzAnalogTrigger<CoreDemodSample>)},
      {3, 2, typeid(qzDigitalTrigger<CoreDemodSample>)},
      {3, 3, typeid(qzPulseTrigger<CoreDemodSample>)},
      {3, 4, typeid(qzTrackingEdgeTrigger<CoreDemodSample>)},
      {3, 5, typeid(qzTrigger)},
      {3, 6, typeid(qzHWTrigger<CoreDemodSample>)},
      {3, 7, typeid(qzTrackingPulseTrigger<CoreDemodSample>)},
      {3, 8, typeid(qzTrigger)},
      {4, 1, typeid(qzAnalogTrigger<CoreScopeWave>)},
      {36, 3, typeid(qzTrigger)},
      {5, 1, typeid(qzAnalogTrigger<CoreAuxInSample>)},
      {5, 2, typeid(qzTrigger)},
      {5, 7, typeid(qzTrackingPulseTrigger<CoreAuxInSample>)},
      {6, 2, typeid(qzDigitalTrigger<CoreDioSample>)},
      {6, 1, typeid(qzTrigger)},
      {8, 1, typeid(qzAnalogTrigger<CorePwaWave>)},
      {46, 6, typeid(qzHWTrigger<CoreCounterSample>)},
      {46, 8, typeid(qzEventCountTrigger<CoreCounterSample>)},
      {46, 1, typeid(qzTrigger)},
      {68, 2, typeid(qzDigitalTrigger<CoreImpedanceSample>)},
      {68, 6, typeid(qzHWTrigger<CoreImpedanceSample>)},
      {68, 5, typeid(qzTrigger)},
      {3, 9, typeid(qzTrigger)},
      {7, 1, typeid(qzTrigger)},
      {67, 6, typeid(qzTrigger)},
  };
  TriggerParams params;
  initTriggerParams(params, 0);
  for (const TriggerSelectionTable table : {TriggerSelectionTable::kDataAcquisition, TriggerSelectionTable::kRecorder}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "table " << static_cast<int>(table) << ", value type " << c.valueType
                                        << ", type " << c.type);
      const auto trigger = makeModuleTrigger(c.valueType, c.type, 1e-6, params, table);
      // Must be fatal, because the typeid below dereferences the pointer.
      ASSERT_NE(nullptr, trigger);
      // Dereferencing gives the class actually built, not the declared qzTrigger. Comparing the
      // names as strings makes a mismatch print both of them.
      EXPECT_EQ(std::string(c.kind.name()), typeid(*trigger).name());
      EXPECT_EQ(1e-6, trigger->timeBase());
    }
  }
}

TEST(TriggerSelection, OnlyTheDataAcquisitionTableKnowsTriggerSamplesAndComplexData) {
  TriggerParams params;
  initTriggerParams(params, 0);
  // Value type 47 appears with two trigger types to show that the type is ignored: 5 would give a
  // change trigger for plain numbers, yet here it gives the hardware trigger just as 1 does.
  const Case daq[] = {
      {47, 1, typeid(qzHWTrigger<CoreTriggerSample>)},
      {47, 5, typeid(qzHWTrigger<CoreTriggerSample>)},
      {34, 1, typeid(qzTrigger)},
  };
  for (const Case& c : daq) {
    SCOPED_TRACE(::testing::Message() << "value type " << c.valueType << ", type " << c.type);
    const auto trigger = makeModuleTrigger(c.valueType, c.type, 1e-6, params, TriggerSelectionTable::kDataAcquisition);
    ASSERT_NE(nullptr, trigger);
    EXPECT_EQ(std::string(c.kind.name()), typeid(*trigger).name());
    try {
      // The same row must be refused by the other table, which shows that the table argument alone
      // makes the difference.
      makeModuleTrigger(c.valueType, c.type, 1e-6, params, TriggerSelectionTable::kRecorder);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no exception from the recorder's table";
    } catch (const QZException& e) {
      EXPECT_STREQ("Unknown event type.", e.what());
    }
  }
}

TEST(TriggerSelection, AnUnknownValueTypeThrows) {
  // Needs no initTriggerParams here: the value type is refused before any trigger is built from
  // the parameters.
  TriggerParams params;
  for (const TriggerSelectionTable table : {TriggerSelectionTable::kDataAcquisition, TriggerSelectionTable::kRecorder}) {
    // Includes gaps between accepted numbers as well as the outside: 9 directly follows the
    // accepted 8, and 200 lies far above every value used in the other tests.
    for (uint32_t valueType : {0u, 9u, 64u, 65u, 72u, 200u}) {
      SCOPED_TRACE(::testing::Message() << "table " << static_cast<int>(table) << ", value type " << valueType);
      try {
        makeModuleTrigger(valueType, 1, 1e-6, params, table);
        ADD_FAILURE() << "no exception";
      } catch (const QZException& e) {
        EXPECT_STREQ("Unknown event type.", e.what());
      }
    }
  }
}

}  // namespace
}  // namespace vorlix
