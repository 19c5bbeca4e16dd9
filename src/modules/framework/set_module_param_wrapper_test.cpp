/*
 * Checks which values each class of parameter accepts, what the refusals say, and at which moment
 * they are thrown. The TypedParamWriteTest cases build setters directly and execute them on the
 * test's own thread, or run them through a TaskQueue, so a mismatch appears on execution or on
 * collection. The ParamWriteTest cases go through makeParamWrite and makeTextWrite, whose errors
 * must appear while the task is being built. Params supplies the parameters for the first group;
 * the second registers its own.
 */
#include "modules/framework/set_module_param_wrapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <variant>

#include "foundation/client_exception.h"
#include "foundation/qz_exception.h"
#include "foundation/task_queue.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_messages.h"
#include "foundation/vector_element_type.h"
#include "modules/framework/module_param_registrar.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/core_vector_data.h"
#include "nodedata/qz_data.h"
#include "session/node_props.h"
#include "session/node_props_context.h"

namespace vorlix {
namespace {

using detail::makeModuleParamSetter;
using testing::thrownText;

// A parameter class without a visit of its own: visited as a plain ModuleParam.
class PlainParam : public ModuleParam {
 public:
  PlainParam(std::mutex& mutex, const std::string& name) : ModuleParam(mutex, name, kNormal, {}) {}
  std::shared_ptr<QzNode> toQzNode() const override {
    return std::make_shared<qzData<CoreDouble>>(false, CoreDouble{0, last});
  }
  std::string typeName() const override { return "Plain"; }
  // Both numeric overloads store into last, so a test can read the result whichever of them the
  // write went through.
  void set(int64_t value, bool) override { last = static_cast<double>(value); }
  void set(double value, bool) override { last = value; }
  double last = 0.0;
};

// One parameter of every class.
struct Params {
  // Declared first because the registrar and the initialisers of bode and plain below take it by
  // reference, and members are initialised in order of declaration.
  std::mutex mutex;
  ModuleParamRegistrar::ParamMap map;
  ModuleParamRegistrar registrar{map, mutex};
  std::shared_ptr<ModuleParamDouble> tc;
  std::shared_ptr<ModuleParamInt> cols;
  std::shared_ptr<ModuleParamString> fileName;
  // This parameter and plain are constructed directly, not through the registrar, so they have no
  // entry in map.
  std::shared_ptr<ModuleParamCoreAdvisorWave> bode = std::make_shared<ModuleParamCoreAdvisorWave>(mutex, "bode", 1);
  std::shared_ptr<ModuleParamVector<double>> taps;
  std::shared_ptr<PlainParam> plain = std::make_shared<PlainParam>(mutex, "plain");

  Params() {
    registrar.makeDouble(tc, "averaging/tc", {0.0, 100.0}, 1.0, ModuleParam::kNormal);
    // The limits matter to the conversion test: a value below 1 is raised to 1.
    registrar.makeInt(cols, "grid/cols", {1, 1000}, 10, ModuleParam::kNormal);
    registrar.makeString(fileName, "save/filename", "run", std::make_unique<ModuleValueRefVoid<std::string>>(), {},
                         ModuleParam::kNormal);
    registrar.makeVector(taps, "fir/coefficients", {1.0}, std::make_unique<ModuleValueRefVoid<std::vector<double>>>(),
                         {}, ModuleParam::kNormal);
  }
  // Selects by the type name that the refusal texts use. An unknown name yields plain, so a
  // misspelled row in a table shows up as a wrong refusal text, not as a lookup error.
  std::shared_ptr<ModuleParam> byName(const std::string& name) {
    if (name == "Double") return tc;
    if (name == "Integer (64 bit)") return cols;
    if (name == "String") return fileName;
    if (name == "QZAdvisorWave") return bode;
    if (name == "QZVectorData") return taps;
    return plain;
  }
};

CoreVectorData doubles(std::vector<double> values) { return CoreVectorData(values); }

using Value = std::variant<double, int64_t, std::string, std::complex<double>, CoreVectorData>;

// The visit calls the overload for the alternative actually held. The value is const and is copied
// into the setter, so the table of cases stays unchanged.
std::unique_ptr<threading::Task> setterFor(const std::shared_ptr<ModuleParam>& target, const Value& value) {
  return std::visit([&](const auto& v) { return makeModuleParamSetter(target, v); }, value);
}

// Covers the refused pairs of class and kind; the accepted ones are in ValidWritesConvertNumbers.
TEST(TypedParamWriteTest, RefusalsOfTheMatrix) {
  struct Case {
    const char* param;
    Value value;
    const char* text;
  };
  // The kind alone decides, not the content: an empty vector is refused by a string parameter just
  // like a filled one, and the text "3" is refused by an integer parameter although it reads as a
  // number.
  const Case cases[] = {
      {"Double", std::complex<double>(1, 2),
       "Cannot set a Complex to a Double module parameter for the node /averaging/tc."},
      {"Double", std::string("1"), "Cannot set a String to a Double module parameter for the node /averaging/tc."},
      {"Double", doubles({1}), "Cannot set a Vector to a Double module parameter for the node /averaging/tc."},
      {"Integer (64 bit)", std::complex<double>(1, 0),
       "Cannot set a Complex to a Integer (64 bit) module parameter for the node /grid/cols."},
      {"Integer (64 bit)", doubles({1}),
       "Cannot set a Vector to a Integer (64 bit) module parameter for the node /grid/cols."},
      {"Integer (64 bit)", std::string("3"),
       "Cannot set a String to a Integer (64 bit) module parameter for the node /grid/cols."},
      {"String", 0.5, "Cannot set a Double to a String module parameter for the node /save/filename."},
      {"String", int64_t{5}, "Cannot set a Integer to a String module parameter for the node /save/filename."},
      {"String", std::complex<double>(),
       "Cannot set a Complex to a String module parameter for the node /save/filename."},
      {"String", doubles({}), "Cannot set a Vector to a String module parameter for the node /save/filename."},
      {"QZVectorData", 0.5, "Cannot set a Double to a QZVectorData module parameter for the node /fir/coefficients."},
      {"QZVectorData", int64_t{1},
       "Cannot set a Integer to a QZVectorData module parameter for the node /fir/coefficients."},
      {"QZVectorData", std::string("x"),
       "Cannot set a String to a QZVectorData module parameter for the node /fir/coefficients."},
      {"QZVectorData", std::complex<double>(),
       "Cannot set a Complex to a QZVectorData module parameter for the node /fir/coefficients."},
      {"QZAdvisorWave", 1.0, "Cannot set a Double to a QZAdvisorWave module parameter for the node /bode."},
      {"QZAdvisorWave", int64_t{1}, "Cannot set a Integer to a QZAdvisorWave module parameter for the node /bode."},
      {"QZAdvisorWave", std::string(), "Cannot set a String to a QZAdvisorWave module parameter for the node /bode."},
      {"QZAdvisorWave", std::complex<double>(),
       "Cannot set a Complex to a QZAdvisorWave module parameter for the node /bode."},
      {"QZAdvisorWave", doubles({1}), "Cannot set a Vector to a QZAdvisorWave module parameter for the node /bode."},
      {"Plain", std::string("x"), "Cannot set a String to a Plain module parameter for the node /plain."},
      {"Plain", std::complex<double>(), "Cannot set a Complex to a Plain module parameter for the node /plain."},
      {"Plain", doubles({1}), "Cannot set a Vector to a Plain module parameter for the node /plain."},
  };
  for (const Case& c : cases) {
    // Fresh parameters for each case, so that the change state checked below cannot stem from an
    // earlier row.
    Params params;
    const std::shared_ptr<ModuleParam> target = params.byName(c.param);
    target->markTracked();
    // Built outside the checked lambda: building must succeed even for a pair that does not match,
    // and only execute may throw.
    auto setter = setterFor(target, c.value);
    EXPECT_EQ(c.text, thrownText<QZTypeMismatchException>([&] { setter->execute(); }));
    EXPECT_TRUE(target->hasChanged());  // only the initial state: the refused write changed nothing
    CoreNodeTree tree;
    // Adding the parameter to a tree settles its initial change, after which hasChanged has to be
    // false.
    target->addToTreeIfTracked(tree);
    EXPECT_FALSE(target->hasChanged());
  }
  // The refusal carries the default code.
  Params params;
  // Caught by hand because the error code is needed here, and thrownText yields only the text.
  try {
    makeModuleParamSetter(params.tc, std::complex<double>(1, 1))->execute();
    FAIL();
  } catch (const QZTypeMismatchException& error) {
    EXPECT_EQ(0x8000u, static_cast<uint32_t>(error.getCode()));
  }
}

// Runs the accepted pairs and checks the value that arrives after conversion.
TEST(TypedParamWriteTest, ValidWritesConvertNumbers) {
  Params params;
  // The fraction is cut off, not rounded: 2.9 gives 2, where rounding would give 3.
  makeModuleParamSetter(params.cols, 2.9)->execute();
  EXPECT_EQ(2, params.cols->value());
  makeModuleParamSetter(params.cols, -2.9)->execute();
  EXPECT_EQ(1, params.cols->value());  // -2 clamped to the lower limit
  makeModuleParamSetter(params.cols, int64_t{77})->execute();
  EXPECT_EQ(77, params.cols->value());
  makeModuleParamSetter(params.tc, int64_t{3})->execute();
  EXPECT_EQ(3.0, params.tc->value());
  makeModuleParamSetter(params.tc, 0.25)->execute();
  EXPECT_EQ(0.25, params.tc->value());
  makeModuleParamSetter(params.fileName, std::string("next"))->execute();
  EXPECT_EQ("next", params.fileName->value());
  // PlainParam has no visit of its own, so this write and the next show that the general
  // ModuleParam visit forwards both number kinds.
  makeModuleParamSetter(params.plain, 1.5)->execute();
  EXPECT_EQ(1.5, params.plain->last);
  makeModuleParamSetter(params.plain, int64_t{4})->execute();
  EXPECT_EQ(4.0, params.plain->last);
  // 255 checks that the bytes are read as unsigned; read as signed, the last element would become
  // -1.0.
  makeModuleParamSetter(params.taps, CoreVectorData(QZ_VECTOR_ELEMENT_TYPE_UINT8, {1, 2, 255}))->execute();
  EXPECT_EQ((std::vector<double>{1.0, 2.0, 255.0}), params.taps->value());
}

// A vector parameter takes vectors in general, so here the element type decides. Three element
// types without a conversion are tried: two complex ones and an unknown one.
TEST(TypedParamWriteTest, ComplexVectorIsRefusedAndLeavesTheParameter) {
  Params params;
  makeModuleParamSetter(params.taps, doubles({1.0, 2.0, 3.0}))->execute();
  CoreNodeTree tree;
  // Done after the accepted write and before the refused ones, so that the last check of
  // hasChanged concerns the refused writes alone.
  params.taps->addToTreeIfTracked(tree);
  CoreVectorData complex;
  complex.setComplexData({{1.0, 2.0}});
  EXPECT_EQ(
      "Cannot set a Vector of complex_double elements to a QZVectorData module parameter for the node "
      "/fir/coefficients.",
      thrownText<QZTypeMismatchException>([&] { makeModuleParamSetter(params.taps, complex)->execute(); }));
  EXPECT_EQ(
      "Cannot set a Vector of complex_float elements to a QZVectorData module parameter for the node "
      "/fir/coefficients.",
      thrownText<QZTypeMismatchException>([&] {
        // Eight bytes hold one complex float, made of two floats of four bytes, so the data is
        // well formed and only its type is refused.
        makeModuleParamSetter(params.taps,
                              CoreVectorData(QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, std::vector<uint8_t>(8)))
            ->execute();
      }));
  // Type 12 has no name, so the text falls back to its number.
  EXPECT_EQ(
      "Cannot set a Vector of element type 12 elements to a QZVectorData module parameter for the node "
      "/fir/coefficients.",
      thrownText<QZTypeMismatchException>(
          [&] { makeModuleParamSetter(params.taps, CoreVectorData(12, std::vector<uint8_t>(8)))->execute(); }));
  // The three elements written at the start must still be there; taking a refused vector would
  // have emptied them.
  EXPECT_EQ((std::vector<double>{1.0, 2.0, 3.0}), params.taps->value());
  EXPECT_FALSE(params.taps->hasChanged());
}

// Two refused writes stand between two valid ones, to show that a failure neither stops the queue
// nor hides the next failure.
TEST(TypedParamWriteTest, QueuedWritesRunInOrderAndReportRefusalsOneAtATime) {
  Params params;
  threading::TaskQueue queue;
  queue.addTask(makeModuleParamSetter(params.cols, int64_t{5}));
  queue.addTask(makeModuleParamSetter(params.cols, std::complex<double>(1, 1)));
  queue.addTask(makeModuleParamSetter(params.fileName, 1.0));
  queue.addTask(makeModuleParamSetter(params.cols, int64_t{6}));
  // Returns normally although two tasks threw; their exceptions are kept for collectFinished.
  queue.runAll();
  // The last write gives 6; a queue that stopped at the first refusal would have left 5.
  EXPECT_EQ(6, params.cols->value());
  // Each call rethrows one stored failure, in the order the tasks were added. The third call finds
  // none left and must not throw.
  EXPECT_EQ("Cannot set a Complex to a Integer (64 bit) module parameter for the node /grid/cols.",
            thrownText<QZTypeMismatchException>([&] { queue.collectFinished(); }));
  EXPECT_EQ("Cannot set a Double to a String module parameter for the node /save/filename.",
            thrownText<QZTypeMismatchException>([&] { queue.collectFinished(); }));
  EXPECT_NO_THROW(queue.collectFinished());
}

TEST(TypedParamWriteTest, SetterKeepsADroppedParameterAlive) {
  std::unique_ptr<threading::Task> setter;
  // A weak pointer watches the parameter without owning it, so expired tells whether the setter
  // still holds its share.
  std::weak_ptr<ModuleParamInt> watched;
  {
    Params params;
    watched = params.cols;
    setter = makeModuleParamSetter(params.cols, int64_t{9});
    params.map.clear();
  }
  ASSERT_FALSE(watched.expired());
  setter->execute();
  EXPECT_EQ(9, watched.lock()->value());
  // The setter is the last owner by now, so destroying it must release the parameter as well.
  setter.reset();
  EXPECT_TRUE(watched.expired());
}

// No task is executed here: the make functions themselves must throw. The caller's path
// "mds/Status" differs from the registered "status", which shows that the message repeats the
// caller's spelling.
TEST(ParamWriteTest, ReadOnlyIsRefusedAtOnce) {
  std::mutex mutex;
  ModuleParamRegistrar::ParamMap map;
  ModuleParamRegistrar registrar(map, mutex);
  std::shared_ptr<ModuleParamInt> status;
  std::shared_ptr<ModuleParamString> text;
  registrar.makeInt(status, "status", ModuleParamLimits<int64_t>::none(), 0, ModuleParam::kReadOnly);
  registrar.makeString(text, "message", "", std::make_unique<ModuleValueRefVoid<std::string>>(), {},
                       ModuleParam::kReadOnly | ModuleParam::kNormal);
  // Accepts any keyword. The lookup for an integer parameter comes before the read-only check, so
  // a resolver without a match would cause the keyword error instead.
  const auto keywords = [](const std::string&, const std::string&) { return std::optional<int>(1); };
  for (const auto& write :
       std::vector<std::function<void()>>{[&] { detail::makeParamWrite(status, "mds/Status", 1.0); },
                                          [&] { detail::makeParamWrite(status, "mds/Status", int64_t{1}); },
                                          [&] { detail::makeParamWrite(status, "mds/Status", std::complex<double>()); },
                                          [&] { detail::makeParamWrite(status, "mds/Status", doubles({})); },
                                          [&] { detail::makeTextWrite(status, "mds/Status", "one", keywords); }}) {
    EXPECT_EQ("Path mds/Status is read-only.", thrownText<QZAPIException>(write));
  }
  // A string parameter reaches the read-only check without a keyword lookup.
  EXPECT_EQ("Path message is read-only.",
            thrownText<QZAPIException>([&] { detail::makeTextWrite(text, "message", "x", keywords); }));
}

// Property document for the keyword test. It has one rule in the common branch and one in the
// module's own branch, so both places of lookup are exercised. Option 2 of the mode has a
// description but no keyword.
const char* const kModuleDocument = R"X(<?xml version="1.0" encoding="UTF-8"?>
<nodeProps>
  <defaultNodeRule match=".*"><desc lang="en">[empty]</desc><unit lang="en" unit="false"/></defaultNodeRule>
  <branchRule match="common">
    <branchRule match="common/save">
      <leafRule match="common/save/fileformat">
        <desc lang="en">The format of the file for saving data.</desc>
        <unit lang="en" unit="false"/>
        <option value="0"><desc keyword="mat">MATLAB</desc></option>
        <option value="4"><desc keyword="hdf5">HDF5</desc></option>
      </leafRule>
    </branchRule>
  </branchRule>
  <branchRule match="scopeModule">
    <leafRule match="scopeModule/mode">
      <desc lang="en">Mode</desc>
      <option value="1"><desc keyword="exp_moving_average">Average</desc></option>
      <option value="2"><desc>No keyword</desc></option>
    </leafRule>
  </branchRule>
</nodeProps>)X";

TEST(ParamWriteTest, TextsRouteByParameterClassAndKeywords) {
  const std::string document = kModuleDocument;
  NodeProps database(std::make_shared<GenericNodePropsContext>("module_props.xml", document.data(), document.size()));
  // Binds the module name, so a parameter key such as that of save/fileformat can be found either
  // under scopeModule or under common.
  const detail::KeywordResolver resolve = [&](const std::string& key, const std::string& keyword) {
    return database.resolveKeywordValue(key, "", keyword, "scopeModule");
  };
  std::mutex mutex;
  ModuleParamRegistrar::ParamMap map;
  ModuleParamRegistrar registrar(map, mutex);
  std::shared_ptr<ModuleParamInt> format, mode;
  std::shared_ptr<ModuleParamString> name;
  std::shared_ptr<ModuleParamDouble> weight;
  // The upper limit admits 4, the value of "hdf5", so the keyword's value is stored without being
  // clamped.
  registrar.makeInt(format, "save/fileformat", {0, 4}, 0, ModuleParam::kNormal);
  registrar.makeInt(mode, "mode", {0, 3}, 0, ModuleParam::kNormal);
  registrar.makeString(name, "save/filename", "", std::make_unique<ModuleValueRefVoid<std::string>>(), {}, 1);
  registrar.makeDouble(weight, "averager/weight", ModuleParamLimits<double>::none(), 1.0, 1);

  // Created before the writes, so that it captures the debug lines they log while being built.
  testing::LogMessages log;
  // The caller's path carries the module name here, yet the lookup succeeds because it uses the
  // parameter's own path. The rule is found in the common branch and gives 4.
  detail::makeTextWrite(format, "scopeModule/save/fileformat", "hdf5", resolve)->execute();
  EXPECT_EQ(4, format->value());
  // This rule comes from the module's own branch and gives 1.
  detail::makeTextWrite(mode, "mode", "exp_moving_average", resolve)->execute();
  EXPECT_EQ(1, mode->value());
  // The same word that meant 4 above is stored as plain text, since a string parameter is not
  // resolved through keywords.
  detail::makeTextWrite(name, "save/filename", "hdf5", resolve)->execute();
  EXPECT_EQ("hdf5", name->value());
  EXPECT_TRUE(log.contains("debug", "calling set with value = 4"));

  // None of these is a keyword of the format: "HDF5" is the description and differs from the
  // keyword in case, "csv" is not listed, "4" is an option's value, and the last text is empty.
  for (const char* keyword : {"HDF5", "csv", "4", ""}) {
    try {
      detail::makeTextWrite(format, "save/fileformat", keyword, resolve);
      // Records the failure and lets the loop go on to the remaining keywords, where FAIL would
      // leave the test.
      ADD_FAILURE() << keyword;
    } catch (const ApiInvalidKeywordException& error) {
      EXPECT_EQ(0x4005u, static_cast<uint32_t>(error.getCode()));
      // Compares only the part of the message that quotes the rejected keyword.
      EXPECT_NE(std::string::npos, std::string(error.what()).find("Keyword '" + std::string(keyword) + "'."));
    }
  }
  EXPECT_TRUE(log.contains("debug", "no matching keyword found"));
  // Still the 4 written through "hdf5": the rejected keywords never became a write.
  EXPECT_EQ(4, format->value());
  // The text "1" is not parsed as a number for a double parameter; the class alone rules it out,
  // before any keyword lookup.
  EXPECT_EQ("Path Averager/Weight is not a string parameter.",
            thrownText<QZAPIException>([&] { detail::makeTextWrite(weight, "Averager/Weight", "1", resolve); }));
}

}  // namespace
}  // namespace vorlix
