/*
 * Runs expressions through a small XML rule database and checks the text that NodeProps lookups
 * give back, including failed, unmatched and self-reproducing expressions. Each lookup matches a
 * path, turns the rule's capture groups into evaluator variables and puts the results into the
 * property. The evaluator is one object for the whole process, so variables set in one lookup or
 * test are still there in the next. The last two tests look up paths from several threads at once,
 * first on the test's own database, then on two shared by the process.
 */
#include "session/parser_state_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "foundation/value_preprocessor.h"
#include "session/node_props_context.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix {
namespace {

// The leaf rule's own groups count, not those of the branches around it: the outer branch captures
// the device number, yet for /dev8/things/3/label p1 is 3, because the leaf pattern leaves the
// device number ungrouped.
const char* const kDocument = R"X(<nodeProps>
  <defaultNodeRule match=".*"><desc>[empty]</desc></defaultNodeRule>
  <branchRule match="/dev([0-9]+)">
    <branchRule match="/dev[0-9]+/things">
      <branchRule match="/dev[0-9]+/things/([0-9a-zA-Z]+)">
        <leafRule match="/dev[0-9]+/things/([0-9a-zA-Z]+)/label">
          <label>Thing ${p1}</label>
          <plain>no expression</plain>
          <empty>${} stays</empty>
          <broken>before ${1+} after</broken>
          <twice>${p1}-${p1*2}</twice>
          <whole>${p0}</whole>
          <unknown>${neverDefined}</unknown>
          <desc>Structured, not simple</desc>
        </leafRule>
      </branchRule>
    </branchRule>
  </branchRule>
  <leafRule match="/loop(.*)"><label>${p1}</label></leafRule>
</nodeProps>)X";

// Elements other than the structured ones are simple properties.
bool simple(const std::string& name, const boost::property_tree::ptree&) { return name != "desc" && name != "unit"; }

std::shared_ptr<GenericNodePropsContext> context(const std::string& text) {
  return std::make_shared<GenericNodePropsContext>("expressions.xml", text.data(), text.size(),
                                                   GenericNodePropsContext::KeyTransform{}, simple);
}

TEST(NodePropsExpressionTest, CaptureGroupsBecomeVariables) {
  const std::string text = kDocument;
  const NodeProps props(context(text));
  // The rows run in order against one evaluator, so moving the abc row or the 5 row would lose the
  // change of p1 from number to text and back. In the twice row both expressions are replaced: p1
  // is 4 and p1*2 is 8, hence 4-8.
  const struct {
    const char* path;
    const char* property;
    const char* expected;
  } cases[] = {
      {"/dev8/things/3/label", "label", "Thing 3"},
      {"/dev8/things/010/label", "label", "Thing 8"},     // octal
      {"/dev8/things/0x10/label", "label", "Thing 16"},   // hexadecimal
      {"/dev8/things/1e3/label", "label", "Thing 1e3"},   // not an integer: the text
      {"/dev8/things/4/label", "twice", "4-8"},
      {"/dev8/things/abc/label", "label", "Thing abc"},  // text after a number: the entry is replaced
      {"/dev8/things/5/label", "label", "Thing 5"},      // and back to a number
      {"/dev8/things/4/label", "whole", "/dev8/things/4/label"},
      {"/dev8/things/4/label", "plain", "no expression"},
      {"/dev8/things/4/label", "empty", "${} stays"},
      {"/dev8/things/4/label", "broken", "before [ERROR] after"},
      {"/dev8/things/4/label", "unknown", "void"},
      {"/dev8/things/4/label", "desc", "Structured, not simple"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(props.getProperty(c.path, c.property), c.expected) << c.path << " " << c.property;
  }
}

TEST(NodePropsExpressionTest, FailedEvaluationIsLogged) {
  testing::LogMessages log;
  EXPECT_EQ(ParserStateKeeper::instance().evaluate("1+"), "[ERROR]");
  EXPECT_THAT(log.startingWith("[error] Error evaluating '1+': "), ::testing::SizeIs(1));
}

TEST(NodePropsExpressionTest, ExpandPropertiesWithoutExpressionsDefinesNothing) {
  NodePathMatch match;
  match.groups = {std::string("/x/77"), std::string("77")};
  ParserStateKeeper::instance().setCaptureVariables(match);
  NodePathMatch other;
  other.groups = {std::string("/y"), std::string("99")};
  // Group 1 of this match is 99. If the call defined variables although nothing needs expanding,
  // p1 would read 99 below instead of 77.
  const auto result = expandProperties({{"a", "plain"}}, other);
  EXPECT_EQ(result.at("a"), "plain");
  // p1 still holds the value of the last expansion that had an expression.
  EXPECT_EQ(ParserStateKeeper::instance().evaluate("p1"), "77");
  // An unmatched group is the empty text, which reads as 0.
  NodePathMatch unmatched;
  unmatched.groups = {std::string("/z"), std::nullopt};
  EXPECT_EQ(expandProperties({{"a", "[${p1}]"}}, unmatched).at("a"), "[0]");
}

// A value that itself holds the same expression would be expanded forever.
TEST(NodePropsExpressionTest, SelfReproducingExpressionStops) {
  const std::string text = kDocument;
  const NodeProps props(context(text));
  // The rule's (.*) captures the text ${p1} from the path itself, so p1 evaluates to its own
  // expression. The lookup must end and leave that text in the label.
  EXPECT_EQ(props.getProperty("/loop${p1}", "label"), "${p1}");
}

// Lookups from many threads on one database, each path with its own expansion:
// the cache and the shared evaluator are serialised, so every label is its own.
TEST(NodePropsExpressionTest, ConcurrentLookupsGetTheirOwnValues) {
  const std::string text = kDocument;
  const NodeProps props(context(text));
  constexpr int kThreads = 8;
  constexpr int kPaths = 150;
  // Each thread counts in its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPaths; ++i) {
        // Threads whose numbers differ by 4 visit the same paths: thread 1 reaches 5 at i = 38
        // (305 % 300), where thread 5 starts. Within a thread the numbers repeat after 75 steps,
        // so the same path is also looked up again later.
        const int n = (i * kThreads + t) % (kPaths * 2);
        const std::string path = "/dev1/things/" + std::to_string(n) + "/label";
        if (props.getProperty(path, "label") != "Thing " + std::to_string(n)) ++wrong[t];
        if (props.getProperty(path, "twice") != std::to_string(n) + "-" + std::to_string(2 * n)) ++wrong[t];
        if (!props.existingNode(path) || props.hasPropertyWithPrefix(path, "preprocessor")) ++wrong[t];
        // Compared by address: a path without a preprocessor property must give the one shared
        // default object.
        if (props.getPreprocessor(path, "Dorvan") != &defaultValuePreprocessor()) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(NodePropsExpressionTest, ConcurrentLookupsOnTheProcessDatabases) {
  constexpr int kThreads = 6;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Fetched inside the threads, so that the first use of the databases may itself happen
      // concurrently.
      NodeProps& device = loadNodePropsContext();
      NodeProps& module = moduleNodePropsContext();
      for (int i = 0; i < 100; ++i) {
        const std::string wave = "/dev" + std::to_string(t) + "/qachannels/" + std::to_string(i) +
                                 "/generator/waveforms/0/wave";
        if (!device.hasPropertyWithPrefix(wave, "preprocessor")) ++wrong[t];
        // The property exists on this node, yet for the device type Vesk the default preprocessor
        // is still expected.
        if (device.getPreprocessor(wave, "Vesk") != &defaultValuePreprocessor()) ++wrong[t];
        if (device.existingNode("/dev" + std::to_string(t) + "/demods/" + std::to_string(i) + "/nothing")) ++wrong[t];
        if (module.resolvePath("save/x" + std::to_string(i), "awgModule") != "save/x" + std::to_string(i)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vorlix
