/*
 * Checks the parameter classes directly, without a module or a registrar: how a set is converted,
 * clamped, stored, written to the bound field, recorded for the next read and announced by the
 * callback. A new parameter counts as changed and is not tracked, so tests that look at
 * hasChanged() first call markTracked() and read once into a tree. From then on the flag speaks
 * only for the set under test. The expectations treat the stored value, the field, the record, the
 * warning and the callback as separate results, because one set may produce some of them without
 * the others.
 */
#include "modules/framework/module_param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "foundation/testsupport/log_messages.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

using testing::LogMessages;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxDouble = std::numeric_limits<double>::max();

// The rows place the tolerance between 1e-13 and 1e-11 relative to the value. Being relative, it
// gives no allowance near zero: 0.0 and 1e-300 differ. NaN equals NaN, so storing it again is no
// change, and two infinities count as equal even with opposite signs, while an infinity differs
// from 1.0.
TEST(ValuesDifferTest, RelativeToleranceOnTheSecondArgumentNaNAndInfinity) {
  struct Case {
    double a;
    double b;
    bool differ;
  };
  const Case cases[] = {
      {1.0, 1.0 + 1e-13, false}, {1.0 + 1e-13, 1.0, false}, {1.0, 1.0 + 1e-11, true}, {0.0, 1e-300, true},
      {1e-300, 0.0, true},       {0.0, 0.0, false},         {kNaN, kNaN, false},      {kNaN, 1.0, true},
      {1.0, kNaN, true},         {kInf, -kInf, false},      {kInf, kInf, false},      {kInf, 1.0, true},
      {1.0, kInf, true},         {-2.0, -2.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.differ, valuesDiffer(c.a, c.b)) << c.a << " vs " << c.b;
  }
}

// A field the parameter is bound to and a counter of callback runs.
struct Owner {
  // Parameters take this mutex by reference, so an Owner is declared before the parameter that
  // uses it and is destroyed after it.
  std::mutex mutex;
  double doubleField = 0.0;
  long long intField = 0;
  std::string textField;
  int callbacks = 0;
  // The returned function holds the address of this object, which must therefore stay in place as
  // long as a parameter may call it.
  std::function<void()> callback() {
    return [this] { ++callbacks; };
  }
};

// For doubles the clamp comes before the comparison with the field. In the first row 20 is clamped
// to 10 and the field already holds 10, so no callback runs, yet the change is recorded and the
// warning logged. The tiny step shows another split: the new value is stored exactly, but is too
// close to the old one to be recorded or to run the callback.
TEST(ModuleParamDoubleTest, SetsTable) {
  struct Case {
    const char* what;
    ModuleParamLimits<double> limits;
    double initial;
    double field;  // the bound field before the set
    double set;
    double stored;
    const char* warning;  // "" for none
    // What hasChanged() returns after the set, that is, whether the next read would report the
    // parameter.
    bool recorded;
    // Decided by the bound field, so it can be 0 in a row where the change is recorded.
    int callbacks;
  };
  const ModuleParamLimits<double> none = ModuleParamLimits<double>::none();
  const Case cases[] = {
      {"clamp above to a field holding the limit",
       {0, 10},
       10,
       10,
       20,
       10,
       "Module parameter /x clamped from 20 to 10",
       true,
       0},
      {"clamp below", {0, 10}, 5, 5, -5, 0, "Module parameter /x clamped from -5 to 0", true, 1},
      {"tiny step stores but records nothing", none, 1.0, 1.0, 1.0 + 1e-13, 1.0 + 1e-13, "", false, 0},
      {"plain change", none, 1.0, 1.0, 2.0, 2.0, "", true, 1},
      {"NaN is taken without a clamp", {0, 10}, 1.0, 1.0, kNaN, kNaN, "", true, 1},
      {"NaN on NaN records nothing", none, kNaN, kNaN, kNaN, kNaN, "", false, 0},
      {"infinity clamps to the largest finite double", none, 0.0, 0.0, kInf, kMaxDouble,
       "Module parameter /x clamped from inf to 1.79769e+308", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owner owner;
    owner.doubleField = c.field;
    // The name "x" appears as "/x" in the warnings, since the parameter adds the leading slash to
    // its path.
    ModuleParamDouble param(owner.mutex, "x", c.initial, std::make_unique<ModuleValueRef<double>>(&owner.doubleField),
                            owner.callback(), c.limits, ModuleParam::kNormal);
    CoreNodeTree first;
    param.addToTreeIfTracked(first);  // not tracked: nothing counted
    param.markTracked();
    param.addToTreeIfTracked(first);  // the first read consumes the initial change
    // If this failed, the check of `recorded` below would say nothing about the set, so the test
    // stops here.
    ASSERT_FALSE(param.hasChanged());
    LogMessages log;
    // The second argument selects a silent set; false lets the callback run.
    param.set(c.set, false);
    // NaN is unequal to itself, so EXPECT_EQ would fail even where NaN was stored as wanted.
    if (std::isnan(c.stored)) {
      EXPECT_TRUE(std::isnan(param.value()));
    } else {
      EXPECT_EQ(c.stored, param.value());
    }
    // The whole list is compared, so an extra warning fails the row just as a missing one does.
    EXPECT_EQ(std::string(c.warning).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning},
              log.messages("warning"));
    EXPECT_EQ(c.recorded, param.hasChanged());
    EXPECT_EQ(c.callbacks, owner.callbacks);
  }
}

// The initial 50.0 lies outside 0 .. 10 and differs from the field's 3.0, and both numbers stay as
// they are until the first set.
TEST(ModuleParamDoubleTest, InitialValueIsNeitherClampedNorWrittenThrough) {
  Owner owner;
  owner.doubleField = 3.0;
  ModuleParamDouble param(owner.mutex, "x", 50.0, std::make_unique<ModuleValueRef<double>>(&owner.doubleField),
                          owner.callback(), {0, 10}, ModuleParam::kNormal);
  EXPECT_EQ(50.0, param.value());
  EXPECT_EQ(3.0, owner.doubleField);
  param.set(int64_t{7}, false);  // an integer becomes the nearest double
  EXPECT_EQ(7.0, param.value());
  EXPECT_EQ(7.0, owner.doubleField);
  EXPECT_EQ(1, owner.callbacks);
  // A silent set still writes the field and leaves out only the callback.
  param.setSilent(8.0);
  EXPECT_EQ(8.0, owner.doubleField);
  EXPECT_EQ(1, owner.callbacks);
}

// For integers the requested value is compared with the current one before the clamp. Setting 5 on
// a parameter that holds 5 therefore does nothing, although its limits are 1 .. 3. Setting 1000 on
// one that holds 100 passes that comparison, is clamped back to 100 with a warning, and is
// recorded; the field does not change, so no callback runs.
TEST(ModuleParamIntTest, SetsTable) {
  struct Case {
    const char* what;
    ModuleParamLimits<int64_t> limits;
    int64_t initial;
    int64_t set;
    int64_t stored;
    const char* warning;
    bool recorded;
    int callbacks;
  };
  const Case cases[] = {
      {"equal value does nothing even outside the limits", {1, 3}, 5, 5, 5, "", false, 0},
      {"clamp below", {1, 100}, 50, -3, 1, "Module parameter /x clamped from -3 to 1", true, 1},
      {"clamp above", {1, 100}, 50, 1000, 100, "Module parameter /x clamped from 1000 to 100", true, 1},
      {"clamped to the current value is still recorded",
       {1, 100},
       100,
       1000,
       100,
       "Module parameter /x clamped from 1000 to 100",
       true,
       0},
      {"plain change", ModuleParamLimits<int64_t>::none(), 0, -9, -9, "", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owner owner;
    // The field starts equal to the parameter, so a callback is expected just where the stored
    // value moves.
    owner.intField = c.initial;
    ModuleParamInt param(owner.mutex, "x", c.initial, std::make_unique<ModuleValueIntRef<long long>>(&owner.intField),
                         owner.callback(), c.limits, ModuleParam::kNormal);
    param.markTracked();
    CoreNodeTree tree;
    param.addToTreeIfTracked(tree);
    LogMessages log;
    param.set(c.set, false);
    EXPECT_EQ(c.stored, param.value());
    EXPECT_EQ(c.stored, owner.intField);
    EXPECT_EQ(std::string(c.warning).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning},
              log.messages("warning"));
    EXPECT_EQ(c.recorded, param.hasChanged());
    EXPECT_EQ(c.callbacks, owner.callbacks);
  }
}

// NaN, the infinity and numbers beyond the signed 64-bit range all give the smallest integer,
// including large positive ones. The last row belongs to them: 9223372036854775807.0 has no exact
// double and rounds up to 2^63, one above the range. The row before it is -2^63, which is exact
// and equals the smallest integer by itself.
TEST(ModuleParamIntTest, DoublesTruncateTowardZero) {
  struct Case {
    double in;
    int64_t out;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {0.999, 0},
      {-0.5, 0},
      {1e18, 1000000000000000000},
      {kNaN, kMin},
      {1e19, kMin},
      {-1e19, kMin},
      {kInf, kMin},
      {-9223372036854775808.0, kMin},
      {9223372036854775807.0, kMin},
  };
  for (const Case& c : cases) {
    std::mutex mutex;
    // No row expects 42, so a set that was ignored would fail.
    ModuleParamInt param(mutex, "x", 42, std::make_unique<ModuleValueRefVoid<long long>>(), {},
                         ModuleParamLimits<int64_t>::none(), ModuleParam::kNormal);
    param.set(c.in, false);
    EXPECT_EQ(c.out, param.value()) << c.in;
  }
}

// storeValue() bypasses the steps of a set: 7 is kept despite the limits 0 .. 1, the field and the
// callback counter stay at 0, and neither a clamp nor a deprecation warning is logged. Only the
// record remains, so the next read still reports the value.
TEST(ModuleParamIntTest, StoreValuePublishesWithoutLimitsBindingOrCallback) {
  Owner owner;
  ModuleParamInt param(owner.mutex, "save/save", 0, std::make_unique<ModuleValueIntRef<long long>>(&owner.intField),
                       owner.callback(), {0, 1}, ModuleParam::kDeprecated);
  param.markTracked();
  CoreNodeTree tree;
  param.addToTreeIfTracked(tree);
  LogMessages log;
  param.storeValue(7);
  EXPECT_EQ(7, param.value());
  EXPECT_EQ(7.0, param.valueAsDouble());
  EXPECT_EQ(0, owner.intField);
  EXPECT_EQ(0, owner.callbacks);
  EXPECT_TRUE(param.hasChanged());
  EXPECT_TRUE(log.messages("warning").empty());
}

// A clamp text need not use all the values it receives. The first prints only the limit, turning
// %3$.1f into 0.5, and the second prints none and is logged word for word.
TEST(ModuleParamTest, CustomClampTexts) {
  std::mutex mutex;
  const ModuleParamLimits<double> limits{
      0.5, 100.0,
      "A refresh rate smaller than %3$.1f Hz is not beneficial due to long refresh times. Will clamp refresh rate.",
      "No directive at all."};
  ModuleParamDouble param(mutex, "refreshrate", 5.0, std::make_unique<ModuleValueRefVoid<double>>(), {}, limits,
                          ModuleParam::kNormal);
  LogMessages log;
  param.set(0.1, false);
  param.set(500.0, false);
  EXPECT_EQ((std::vector<std::string>{"A refresh rate smaller than 0.5 Hz is not beneficial due to long refresh "
                                      "times. Will clamp refresh rate.",
                                      "No directive at all."}),
            log.messages("warning"));
  EXPECT_EQ(100.0, param.value());
}

TEST(ModuleParamStringTest, SetsAndNumbersAsText) {
  Owner owner;
  ModuleParamString param(owner.mutex, "save/filename", "run",
                          std::make_unique<ModuleValueRef<std::string>>(&owner.textField), owner.callback(),
                          ModuleParam::kNormal);
  EXPECT_EQ("", owner.textField);  // not written until the first change
  param.markTracked();
  CoreNodeTree tree;
  param.addToTreeIfTracked(tree);
  // Equal text is no change, even though the field is still empty and differs from it; the field
  // is not compared in this case.
  param.set("run");
  EXPECT_FALSE(param.hasChanged());
  EXPECT_EQ(0, owner.callbacks);

  struct Case {
    double number;
    const char* text;
  };
  // Numbers become text with six significant digits, so the conversion can lose some: 1234567
  // turns into "1.23457e+06". Each text differs from the one before, which gives four callback
  // runs, and the -1 below makes the fifth.
  for (const Case& c : {Case{0.1, "0.1"}, Case{0.5, "0.5"}, Case{1e-7, "1e-07"}, Case{1234567, "1.23457e+06"}}) {
    param.set(c.number, false);
    EXPECT_EQ(c.text, param.value());
    EXPECT_EQ(c.text, owner.textField);
  }
  param.set(int64_t{-1}, false);
  EXPECT_EQ("-1", param.value());
  EXPECT_EQ(5, owner.callbacks);
  // The silent set writes the field and records the change but leaves the count at 5.
  param.set("quiet", true);
  EXPECT_EQ("quiet", owner.textField);
  EXPECT_EQ(5, owner.callbacks);
  EXPECT_TRUE(param.hasChanged());
}

// Three sets on the first parameter give three warnings, whether or not the value changes and
// whether it is set as a double or as an integer. The silent set and the read add none. The
// warning for the text parameter comes last, following the order of the calls.
TEST(ModuleParamTest, DeprecationWarnsOnEverySetButNotOnSilentSetsOrReads) {
  std::mutex mutex;
  ModuleParamDouble param(mutex, "old", 0.0, std::make_unique<ModuleValueRefVoid<double>>(), {},
                          ModuleParamLimits<double>::none(), ModuleParam::kDeprecated | ModuleParam::kNormal);
  ModuleParamString text(mutex, "oldtext", "", std::make_unique<ModuleValueRefVoid<std::string>>(), {},
                         ModuleParam::kDeprecated);
  param.markTracked();
  LogMessages log;
  param.setDouble(1.0);
  param.setDouble(1.0);  // no change, still a warning
  param.setInt(2);
  param.setSilent(3.0);
  text.set("a");
  CoreNodeTree tree;
  param.addToTreeIfTracked(tree);
  const std::string warning =
      "Module parameter /old is deprecated. See the Tellis Programming Manual for more information.";
  EXPECT_EQ((std::vector<std::string>{warning, warning, warning,
                                      "Module parameter /oldtext is deprecated. See the Tellis Programming Manual "
                                      "for more information."}),
            log.messages("warning"));
}

// Each read of a tracked parameter is counted, even when it has nothing to report, and the count
// is the timestamp of the reported sample. Read 1 reports 1, read 2 reports nothing, and read 3,
// after a set, reports 3. The read while untracked does not count, so the one after it reports 4.
TEST(ModuleParamTest, ReadReportsTrackedParametersOnceAfterEachChangeWithTheReadNumber) {
  std::mutex mutex;
  ModuleParamInt param(mutex, "grid/cols", 4, std::make_unique<ModuleValueRefVoid<long long>>(), {},
                       ModuleParamLimits<int64_t>::none(), ModuleParam::kNormal);
  const auto timestampAfterRead = [&]() -> std::optional<uint64_t> {
    // A new tree for each read, so that an entry can only come from this call.
    CoreNodeTree tree;
    param.addToTreeIfTracked(tree);
    if (tree.empty()) return std::nullopt;
    EXPECT_EQ(1u, tree.count("/grid/cols"));
    // A cast to a reference throws when the node has another type, so the test fails here instead
    // of reading a wrong object.
    const auto& node = dynamic_cast<const qzData<CoreInteger>&>(*tree.at("/grid/cols"));
    // The sample carries the read number in its timestamp field, but the node does not declare
    // itself timestamped.
    EXPECT_FALSE(node.timestamped());
    return node.chunks().back()->samples.back().timestamp;
  };
  EXPECT_EQ(std::nullopt, timestampAfterRead());  // not tracked yet, nothing counted
  param.markTracked();
  EXPECT_EQ(1u, timestampAfterRead());
  EXPECT_EQ(std::nullopt, timestampAfterRead());
  param.set(int64_t{5}, false);
  EXPECT_EQ(3u, timestampAfterRead());
  param.clearTracked();
  param.set(int64_t{6}, false);
  EXPECT_EQ(std::nullopt, timestampAfterRead());  // readCount stays while untracked
  param.markTracked();
  EXPECT_EQ(4u, timestampAfterRead());
}

// toQzNode() builds a node on request, without tracking and without a tree. Numbers are wrapped in
// samples with a `value`, while text is the sample itself. The wave node is marked as timestamped
// and holds one sample from the start, before any wave has been set.
TEST(ModuleParamTest, NodesOfEveryClass) {
  std::mutex mutex;
  ModuleParamDouble d(mutex, "d", 2.5, std::make_unique<ModuleValueRefVoid<double>>(), {},
                      ModuleParamLimits<double>::none(), 1);
  ModuleParamInt i(mutex, "i", -3, std::make_unique<ModuleValueRefVoid<long long>>(), {},
                   ModuleParamLimits<int64_t>::none(), 1);
  ModuleParamString s(mutex, "s", "text", std::make_unique<ModuleValueRefVoid<std::string>>(), {}, 1);
  ModuleParamCoreAdvisorWave w(mutex, "w", 1);

  EXPECT_EQ("Double", d.typeName());
  EXPECT_EQ("Integer (64 bit)", i.typeName());
  EXPECT_EQ("String", s.typeName());
  EXPECT_EQ("QZAdvisorWave", w.typeName());
  EXPECT_EQ(2.5, dynamic_cast<qzData<CoreDouble>&>(*d.toQzNode()).chunks().at(0)->samples.at(0).value);
  EXPECT_EQ(-3, dynamic_cast<qzData<CoreInteger>&>(*i.toQzNode()).chunks().at(0)->samples.at(0).value);
  EXPECT_EQ("text", dynamic_cast<qzData<std::string>&>(*s.toQzNode()).chunks().at(0)->samples.at(0));
  // Kept in a variable because waveNode below refers to the object it owns; the nodes above are
  // used up within one expression each.
  const auto wave = w.toQzNode();
  const auto& waveNode = dynamic_cast<qzData<CoreAdvisorWave>&>(*wave);
  EXPECT_TRUE(waveNode.timestamped());
  ASSERT_EQ(1u, waveNode.chunks().size());
  EXPECT_EQ(1u, waveNode.chunks()[0]->samples.size());
  // Tests this one bit and leaves the other flags open.
  EXPECT_EQ(16u, waveNode.chunks()[0]->header->flags & 16u);
}

// Integers and doubles are accepted as calls but change nothing, so hasChanged() stays false after
// them. A wave is recorded without a comparison: setting the current one again still counts as a
// change.
TEST(ModuleParamCoreAdvisorWaveTest, ReadOnlyIgnoresNumbersAndRecordsEveryWave) {
  std::mutex mutex;
  ModuleParamCoreAdvisorWave w(mutex, "bode", ModuleParam::kNormal);
  EXPECT_TRUE(w.isReadOnly());
  w.markTracked();
  CoreNodeTree tree;
  w.addToTreeIfTracked(tree);
  w.setInt(5);
  w.setDouble(1.5);
  EXPECT_FALSE(w.hasChanged());
  w.setWave(w.value());
  EXPECT_TRUE(w.hasChanged());
}

// The callback runs last, after the value is stored and the change recorded, and its exception
// reaches the caller of the set. A caller that catches it must not assume that the old value is
// back: here the parameter holds 3.
TEST(ModuleParamTest, CallbackFailureComesAfterTheStore) {
  std::mutex mutex;
  ModuleParamInt param(
      mutex, "x", 0, std::make_unique<ModuleValueRefVoid<long long>>(), [] { throw std::runtime_error("rejected"); },
      ModuleParamLimits<int64_t>::none(), 1);
  param.markTracked();
  CoreNodeTree tree;
  param.addToTreeIfTracked(tree);
  EXPECT_THROW(param.setInt(3), std::runtime_error);
  EXPECT_EQ(3, param.value());
  // The new value is reported by the next read all the same.
  EXPECT_TRUE(param.hasChanged());
}

}  // namespace
}  // namespace vorlix
