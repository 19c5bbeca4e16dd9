/*
 * Drives ParseContext by hand, in the order a scanner would, and checks the state after the steps
 * that matter. The tests cover the exclusion of the two comment kinds, what a reset clears and
 * keeps, and where a message goes with and without a receiver.
 */
#include "compiler/frame/parse_context.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "foundation/testsupport/log_messages.h"

namespace vorlix::compiler {
namespace {

TEST(ParseContext, CommentKindsExcludeEachOther) {
  ParseContext context;
  context.beginLineComment();
  context.beginBlockComment();  // ignored inside a line comment
  EXPECT_TRUE(context.inComment());
  EXPECT_FALSE(context.inBlockComment());
  context.endBlockComment();  // changes nothing inside a line comment
  EXPECT_TRUE(context.inLineComment());
  context.endLineComment();
  EXPECT_FALSE(context.inComment());

  context.beginBlockComment();
  // A second opener sets the same flags again; no nesting depth is counted.
  context.beginBlockComment();
  context.beginLineComment();  // ignored inside a block comment
  context.endLineComment();
  EXPECT_TRUE(context.inBlockComment());
  context.endBlockComment();  // one closer ends it, whatever the openers
  EXPECT_FALSE(context.inComment());
}

TEST(ParseContext, ResetKeepsTheReceiver) {
  // Declared before the context because the callback holds a reference to it and must not outlive
  // it.
  std::vector<std::pair<int, std::string>> reports;
  ParseContext context;
  context.setReportCallback([&reports](int line, const std::string& text) { reports.emplace_back(line, text); });
  context.nextLine();
  context.setError();
  context.beginBlockComment();
  context.reset();
  EXPECT_EQ(context.line(), 1);
  EXPECT_FALSE(context.hasError());
  EXPECT_FALSE(context.inComment());
  context.nextLine();
  context.report("stray");
  EXPECT_EQ(reports, (std::vector<std::pair<int, std::string>>{{2, "stray"}}));
  EXPECT_FALSE(context.hasError()) << "reporting is not an error by itself";
}

TEST(ParseContext, ReportWithoutReceiverOnlyLogs) {
  testing::LogMessages log;
  ParseContext context;
  context.nextLine();
  context.nextLine();
  context.report("Unexpected character");
  EXPECT_TRUE(log.contains("warning", "Line 3: Warning not tracked: Unexpected character"));
  EXPECT_FALSE(context.hasError());
}

}  // namespace
}  // namespace vorlix::compiler
