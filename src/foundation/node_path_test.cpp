/*
 * Pins down the exact results of the path functions: normalised text, exception messages, debug
 * log lines, predicate answers and wrapped help text. Most checks are tables or direct
 * comparisons. Where a predicate has a compiled pattern beside it, the same inputs run through
 * both, so a change to one without the other fails here. The later tests cover the patterns
 * themselves, through their text and through what they match. Only the logging test sets up
 * outside state, a log directory and level, and it must do so before it builds a path.
 */
#include "foundation/node_path.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/logger.h"
#include "foundation/path_patterns.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix {
namespace {

struct Accepted {
  const char* given;
  const char* normalised;
};

// The pairs cover each repair alone and combined. "//" and "/a//" lose just one '/', and letter
// case stays as given.
TEST(NodePath, AcceptsAndNormalises) {
  const Accepted cases[] = {
      {"", "/"},
      {"*", "*"},
      {"/", "/"},
      {"//", "/"},
      {"/a//", "/a/"},
      {"*/", "/*"},
      {"dev1/demods/0/", "/dev1/demods/0"},
      {"/DEV1/Demods", "/DEV1/Demods"},
      {"/dev1/x.y", "/dev1/x.y"},
      {"/dev1/demods/*/sample", "/dev1/demods/*/sample"},
      {"/a_b/C9", "/a_b/C9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Both constructors are run on each text, as the const char* one has its own null handling
    // before it joins the other.
    EXPECT_EQ(NodePath(std::string(c.given)).str(), c.normalised);
    EXPECT_EQ(NodePath(c.given).str(), c.normalised);
  }
  EXPECT_EQ(NodePath(static_cast<const char*>(nullptr)).str(), "/");
}

struct Refused {
  const char* given;
  const char* message;
};

// The messages are compared in full, so the wording in normalize is part of what callers can rely
// on.
TEST(NodePath, RefusesWithExactMessages) {
  // "///" loses one '/' before the check and fails on the "//" that is left. The two-byte letter
  // is reported by its first byte only, because the check goes byte by byte. "a.b/c/" shows that
  // the dot message carries the repaired path, not the text as given.
  const Refused cases[] = {
      {"///", "Path format invalid: //"},
      {"/dev1/a b", "Path format invalid:  "},
      {"/dev1//a", "Path format invalid: //"},
      {"/dev1/a-b//c", "Path format invalid: -"},  // leftmost offence wins
      {"/dev1/a//b-c", "Path format invalid: //"},
      {"/dev1/\xc3\xa4", "Path format invalid: \xc3"},
      {"/dev1/x.y/z", "Dots are only allowed in leaf nodes: /dev1/x.y/z"},
      {"a.b/c/", "Dots are only allowed in leaf nodes: /a.b/c"},
      {" a", "Path format invalid:  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    try {
      NodePath path{std::string(c.given)};
      // Reached only when nothing was thrown; ADD_FAILURE records it and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted as " << path.str();
    } catch (const QZIllegalPathException& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.getCode(), 0x8000u);
      EXPECT_GT(throwLine(e), 0);
    }
  }
}

TEST(NodePath, LogsEachRepairAtDebugLevel) {
  testing::LogCapture capture;
  // Directory, start and level are set in this order before the first path is built, since the
  // repairs are visible only as debug lines in the log file.
  logging::setLogPath(capture.root() + "/logs");
  ASSERT_TRUE(logging::initLogging("qzTest"));
  logging::setLogLevel(static_cast<int>(logging::Severity::debug));

  // Two repairs give two lines. The second already shows the leading '/', because each line is
  // written just before its own repair.
  EXPECT_EQ(NodePath("dev1/demods/0/").str(), "/dev1/demods/0");
  EXPECT_EQ(NodePath("").str(), "/");
  EXPECT_EQ(NodePath("/dev1/demods/0").str(), "/dev1/demods/0");  // already normal: nothing logged

  std::vector<std::string> debugLines;
  for (const auto& line : testing::LogCapture::fileLines(capture.root() + "/logs", "qzTest_")) {
    // "[debug] " is 8 characters long, so only the message after it is kept and whatever the
    // logger puts before it does not matter.
    if (line.find("[debug]") != std::string::npos) debugLines.push_back(line.substr(line.find("[debug] ") + 8));
  }
  const std::vector<std::string> expected = {
      "Paths should start with leading '/': dev1/demods/0/",
      "Paths should not end with a trailing '/': /dev1/demods/0/",
      "Paths should start with leading '/': ",
  };
  // Comparing whole vectors checks order and count too, so an extra line from the already normal
  // path would fail.
  EXPECT_EQ(debugLines, expected);
}

TEST(NormalizePathList, NormalisesItemByItem) {
  // An empty item between commas is a path of its own and becomes "/", as does the empty item
  // after a trailing comma below.
  EXPECT_EQ(normalizePathList("a,,b"), "/a,/,/b");
  EXPECT_EQ(normalizePathList("a,"), "/a,/");
  EXPECT_EQ(normalizePathList(""), "/");
  EXPECT_EQ(normalizePathList(static_cast<const char*>(nullptr)), "/");
  EXPECT_EQ(normalizePathList("/dev1/demods/0/,dev2/x.y"), "/dev1/demods/0,/dev2/x.y");
  EXPECT_EQ(NodePaths("").str(), "/");
  EXPECT_EQ(NodePaths("dev1,dev2/").str(), "/dev1,/dev2");
  try {
    // Items are not trimmed: " b" becomes "/ b", and its blank is refused.
    normalizePathList("/a, b");
    ADD_FAILURE() << "blank not refused";
  } catch (const QZIllegalPathException& e) {
    EXPECT_STREQ(e.what(), "Path format invalid:  ");
  }
  // One bad item in the middle fails the whole list, and no partial result comes back.
  EXPECT_THROW(normalizePathList("/a,/b.c/d,/e"), QZIllegalPathException);
}

TEST(PathPredicates, Tables) {
  struct Case {
    const char* text;
    bool wildcard, comma, rootWildcard, wildcardPath, server, demod;
  };
  const Case cases[] = {
      {"*", true, false, true, true, false, false},
      {"/*", true, false, true, true, false, false},
      {"/a/*/b", true, false, false, true, false, false},
      {"/a/b/*", true, false, false, false, false, false},
      {"/a/*x*/b", true, false, false, false, false, false},  // a second '*' before the next '/'
      {"a/*/b", true, false, false, false, false, false},
      {"/QZ/about/revision", false, false, false, false, true, false},
      {"/qz", false, false, false, false, false, false},
      {"/dev1/DEMODS/0/sample,/dev2/x", false, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(containsWildcard(c.text), c.wildcard);
    EXPECT_EQ(containsComma(c.text), c.comma);
    EXPECT_EQ(isRootWildcard(c.text), c.rootWildcard);
    EXPECT_EQ(isWildcardPath(c.text), c.wildcardPath);
    // The hand-written scan must agree with the compiled pattern on each row; the server prefix is
    // checked the same way below.
    EXPECT_EQ(boost::regex_search(std::string(c.text), patterns::wildcardPath()), c.wildcardPath);
    EXPECT_EQ(isServerNodePath(c.text), c.server);
    EXPECT_EQ(boost::regex_search(std::string(c.text), patterns::serverNodePrefix()), c.server);
    EXPECT_EQ(isDemodPath(c.text), c.demod);
  }
}

TEST(PathPredicates, DeviceIdsAndLists) {
  for (const char* id : {"dev1", "DEV22", "Dev0"}) {
    EXPECT_TRUE(isDeviceId(id)) << id;
    EXPECT_TRUE(boost::regex_match(std::string(id), patterns::deviceId())) << id;
  }
  // isDeviceId does not trim, so " dev1" is refused here, while the list functions below trim each
  // item first and accept it.
  for (const char* id : {"dev", "dev1a", " dev1", "xdev1", ""}) EXPECT_FALSE(isDeviceId(id)) << id;

  EXPECT_TRUE(isDeviceList("dev1,DEV22"));
  EXPECT_FALSE(isDeviceList("dev1,"));
  EXPECT_TRUE(isDeviceList(""));
  EXPECT_TRUE(isDeviceList(" dev1 "));
  EXPECT_FALSE(isDeviceList("dev1,x"));
  EXPECT_TRUE(allDeviceIds({}));
  EXPECT_TRUE(allDeviceIds({" dev3\t", "DEV4"}));
  // An empty item is refused although an empty sequence is accepted.
  EXPECT_FALSE(allDeviceIds({"dev3", ""}));
}

TEST(PathPredicates, ValidPathText) {
  EXPECT_TRUE(isValidPathText("  /dev1/demods/*/sample_x  "));
  EXPECT_TRUE(isValidPathText("   "));
  // NodePath accepts this same text; the '.' is what isValidPathText refuses.
  EXPECT_FALSE(isValidPathText("/dev1/x.y"));
  EXPECT_FALSE(isValidPathText("/dev1/a b"));
}

TEST(PathHelpers, DevicePathUpperPathFirstLevel) {
  EXPECT_EQ(makeDevicePath("dev8", "/features/devtype"), "/dev8/features/devtype");
  EXPECT_EQ(makeDevicePath("dev8", "features/options"), "/dev8/features/options");
  // An empty relative path still gets the separating '/', so the result ends with one.
  EXPECT_EQ(makeDevicePath("dev8", ""), "/dev8/");

  EXPECT_EQ(toUpperPath("  dev1/demods/0/ "), "/DEV1/DEMODS/0");
  // Text of only '/' becomes empty here, whereas NodePath turns "//" into "/".
  EXPECT_EQ(toUpperPath(" /// "), "");
  EXPECT_EQ(toUpperPath(""), "");
  EXPECT_EQ(toUpperPath("/a//"), "/A/");
  std::string inPlace = "/dev2";
  upperCasePath(inPlace);
  EXPECT_EQ(inPlace, "/DEV2");

  EXPECT_EQ(firstPathLevel("/dev1/demods/0"), "dev1");
  EXPECT_EQ(firstPathLevel("/dev1"), "dev1");
  EXPECT_EQ(firstPathLevel(""), "");
}

TEST(PathToRegex, MatchesNodeAndSubtree) {
  // Each '*' becomes "[^/]+", one or more characters within a level, and the optional "(/.*)?"
  // admits everything below the node.
  EXPECT_EQ(pathToRegex("/dev1/demods/*/sample").str(), "^(/dev1/demods/[^/]+/sample)(/.*)?");
  EXPECT_EQ(pathToRegex("/dev1/demods/0/samp*").str(), "^(/dev1/demods/0/samp[^/]+)(/.*)?");
  EXPECT_EQ(pathToRegex("").str(), "^()(/.*)?");

  const boost::regex level = pathToRegex("/a/b*");
  // "b*" needs at least one character after the 'b', so the bare "/a/b" does not match.
  EXPECT_FALSE(boost::regex_match("/a/b", level));
  EXPECT_TRUE(boost::regex_match("/a/bc", level));
  EXPECT_TRUE(boost::regex_match("/a/bc/d", level));
  EXPECT_TRUE(boost::regex_match("/A/BC", level));  // case-insensitive

  const boost::regex node = pathToRegex("/dev1/demods/*/sample");
  EXPECT_TRUE(boost::regex_match("/dev1/demods/3/sample", node));
  EXPECT_TRUE(boost::regex_match("/dev1/demods/3/sample/x", node));
  // After "sample" only the end or a '/' may follow, so a longer name at the same level stays out;
  // the next case fails because a level cannot be empty.
  EXPECT_FALSE(boost::regex_match("/dev1/demods/3/samples", node));
  EXPECT_FALSE(boost::regex_match("/dev1/demods//sample", node));
}

TEST(WildcardToRegex, ModuleParameterPatterns) {
  EXPECT_EQ(wildcardToRegex("save/*", true).str(), "save/.*");
  EXPECT_EQ(wildcardToRegex("save/*", false).str(), "save/[^\\/]+");
  EXPECT_EQ(wildcardToRegex("*/x", true).str(), "[^\\/]+/x.*");

  const boost::regex subtree = wildcardToRegex("save/*", true);
  EXPECT_TRUE(boost::regex_match("save/directory", subtree));
  EXPECT_TRUE(boost::regex_match("SAVE/a/b", subtree));
  const boost::regex level = wildcardToRegex("grid/*/count", false);
  EXPECT_TRUE(boost::regex_match("grid/x/count", level));
  EXPECT_FALSE(boost::regex_match("grid/x/y/count", level));
}

TEST(PathPatterns, SampleNodesAndGroups) {
  EXPECT_TRUE(boost::regex_search("/DEV12/demods/0", patterns::deviceLevelPrefix()));
  EXPECT_FALSE(boost::regex_search("/zi/dev12/x", patterns::deviceLevelPrefix()));
  // The matched prefix includes the '/' after the device, so the rest starts without one.
  EXPECT_EQ(boost::regex_replace(std::string("/dev12/demods/0/freq"), patterns::deviceLevelPrefix(), ""), "demods/0/freq");

  EXPECT_TRUE(boost::regex_match("/dev1/demods/3/sample", patterns::demodSamplePath()));
  EXPECT_FALSE(boost::regex_match("/dev1/demods/3/sample/x", patterns::demodSamplePath()));
  EXPECT_TRUE(boost::regex_match("/dev1/auxins/0/sample", patterns::auxinSamplePath()));
  EXPECT_TRUE(boost::regex_match("/dev1/cnts/1/sample", patterns::counterSamplePath()));
  EXPECT_TRUE(boost::regex_match("/dev1/imps/0/sample", patterns::impedanceSamplePath()));
  EXPECT_TRUE(boost::regex_match("/dev1/triggers/streams/0/sample", patterns::triggerStreamSamplePath()));
  EXPECT_TRUE(boost::regex_match("/dev1/boxcars/1/sample", patterns::boxcarSamplePath()));
  EXPECT_TRUE(boost::regex_match("/dev1/pids/2/stream/shift", patterns::pidStreamPath()));
  EXPECT_FALSE(boost::regex_match("/dev1/pids/2/stream/other", patterns::pidStreamPath()));

  boost::smatch groups;
  // smatch keeps iterators into the searched string, so the string needs a name and must outlive
  // groups.
  const std::string demod = "/dev4/demods/12/sample";
  ASSERT_TRUE(boost::regex_match(demod, groups, patterns::demodSampleGroups()));
  EXPECT_EQ(groups[1].str(), "/dev4/demods/12/");
  EXPECT_EQ(groups[2].str(), "12");

  EXPECT_TRUE(boost::regex_search(std::string("V&#178;"), patterns::unitWithPower()));
  EXPECT_TRUE(boost::regex_search(std::string("m^3"), patterns::unitWithPower()));
  EXPECT_FALSE(boost::regex_search(std::string("V"), patterns::unitWithPower()));
  // regex_replace changes each match, so both numbered levels get "ch", with $1 putting the digit
  // back.
  EXPECT_EQ(boost::regex_replace(std::string("sigouts.0.amplitudes.3"), patterns::dotDigit(), "\\.ch$1"),
            "sigouts.ch0.amplitudes.ch3");
}

TEST(WrapHelpText, NameSeparatorAndIndent) {
  EXPECT_EQ(wrapHelpText("Enabled", 80, 2, "1"), "  1: Enabled");
  // Quoted keywords followed by ": " make the text an option list, which changes the separator
  // from ": " to " = "; one keyword is enough, as the next case shows.
  EXPECT_EQ(wrapHelpText("\"on\", \"yes\": Enabled", 80, 2, "1"), "  1 = \"on\", \"yes\": Enabled");
  EXPECT_EQ(wrapHelpText("\"on\": Enabled", 80, 0, "1"), "1 = \"on\": Enabled");
  EXPECT_EQ(wrapHelpText("\"\": Enabled", 80, 0, "1"), "1: \"\": Enabled");  // empty keyword is no option list
  EXPECT_EQ(wrapHelpText("Plain description.", 80, 0, ""), "Plain description.");
}

TEST(WrapHelpText, GreedyWrapAtBlanks) {
  const std::string word81(81, 'a');
  EXPECT_EQ(wrapHelpText(word81 + " b", 80, 0, ""), word81 + " b");
  // The blank at 81 has no earlier blank to break at and becomes the candidate. At the blank at 83
  // the line is over 80, so the break goes to 81.
  EXPECT_EQ(wrapHelpText(word81 + " b c", 80, 0, ""), word81 + "\nb c");

  // Continuation lines are indented by indent + name length + 2 and counted from
  // their newline.
  const std::string text = "one two three four five six";
  // The continuation indent is 2 + 2 + 2 = 6. The blank at 13 is the first beyond 12, so the break
  // goes to the blank at 9. "six" stays on the last line because no blank follows it to trigger a
  // check.
  EXPECT_EQ(wrapHelpText(text, 12, 2, "ab"), "  ab: one\n      two\n      three\n      four\n      five six");
  // A leading blank never serves as a break.
  EXPECT_EQ(wrapHelpText(" " + word81 + " b", 80, 0, ""), " " + word81 + " b");

  for (const std::string& line : {wrapHelpText(std::string(200, 'x') + " tail", 80, 0, "")}) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 0);  // words are never split
  }
}

}  // namespace
}  // namespace vorlix
