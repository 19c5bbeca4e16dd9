/*
 * Checks template parsing, the template file's life on disk, placeholder substitution, and the
 * grid names and number formats that fill the placeholders. The file test walks one path through
 * creation, editing and reloading, so its steps build on each other. The locale test changes
 * process-wide state and has to put it back before it ends.
 */
#include "save/save_template.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/log_messages.h"
#include "save/grid_names.h"
#include "save/testsupport/save_test_util.h"
#include "save/text_format.h"

namespace vorlix {
namespace {
namespace fs = std::filesystem;

TEST(SaveTemplateTest, TheLastLineIsTheRowTheOthersTheHeader) {
  const struct {
    const char* text;
    const char* header;
    const char* row;
  } cases[] = {
      {"H1\nH2\nROW", "H1\nH2\n", "ROW\n"},
      {"H1\nH2\nROW\n", "H1\nH2\n", "ROW\n"},
      {"ROW", "", "ROW\n"},
      {"H\r\nROW\r\n", "H\r\n", "ROW\r\n"},
      {"\n", "", "\n"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const SaveTemplate parsed = parseSaveTemplate(c.text);
    EXPECT_EQ(parsed.header, c.header);
    EXPECT_EQ(parsed.row, c.row);
  }
}

TEST(SaveTemplateTest, AMissingTemplateIsCreatedFromTheDefault) {
  testing::SaveFolder folder;
  testing::LogMessages log;
  const boost::filesystem::path path = saveTemplateFolder() / "t.txt";
  EXPECT_EQ(path.string(), folder.home() + "/.config/Kestrane/Tellis/WebServer/t.txt");
  SaveTemplate loaded = loadSaveTemplate("A\r\nB\r\n", path, false);
  EXPECT_EQ(loaded.header, "A\r\n");
  EXPECT_EQ(loaded.row, "B\r\n");
  EXPECT_TRUE(log.contains("status", "Creating default save template in " + path.string()));

  // The edited file has no final LF and differs from the default. Loading it with the same default
  // must return the edit, which proves that the default is used only for a missing file.
  std::ofstream(path.string()) << "edited\nrow";
  loaded = loadSaveTemplate("A\r\nB\r\n", path, false);
  EXPECT_EQ(loaded.header, "edited\n");

  // A plain file stands where the template's folder would have to be, so the template cannot be
  // written there.
  const boost::filesystem::path blocked = boost::filesystem::path(folder.root()) / "file" / "t.txt";
  std::ofstream(folder.root() + "/file") << "x";
  EXPECT_THROW(createDefaultSaveTemplate("x", blocked, false), QZException);
}

TEST(SaveTemplateTest, ReplacingTouchesEveryOccurrenceAndNothingElse) {
  std::string text = "${a}-${a}-${b}-${unknown}";
  // The value contains the placeholder twice; a search restarting at the insertion point would
  // never finish.
  replaceAll(text, "${a}", "${a}${a}");
  replaceAll(text, "${b}", "");
  EXPECT_EQ(text, "${a}${a}-${a}${a}--${unknown}");
}

TEST(SaveTemplateTest, GridNames) {
  EXPECT_STREQ(gridDirectionName(0), "forward");
  EXPECT_STREQ(gridDirectionName(1), "reverse");
  EXPECT_STREQ(gridDirectionName(2), "bidirectional");
  // A value without a name of its own falls back to a default: 7 reads like 0 here, and 9 and 5
  // below give "nearest" and "replace".
  EXPECT_STREQ(gridDirectionName(7), "forward");
  EXPECT_STREQ(gridModeName(0), "off");
  EXPECT_STREQ(gridModeName(3), "lanczos");
  EXPECT_STREQ(gridModeName(4), "exact");
  EXPECT_STREQ(gridModeName(9), "nearest");
  EXPECT_STREQ(gridOperationName(1), "average");
  EXPECT_STREQ(gridOperationName(2), "stdev");
  EXPECT_STREQ(gridOperationName(5), "replace");
}

TEST(SaveTemplateTest, NumbersUseThePointWhateverTheProcessLocale) {
  // A facet with a decimal comma, so formatting that follows the global locale would give
  // "1,250000e+01" and fail.
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The locale takes ownership of the facet, so it needs no delete. The call returns the previous
  // global locale, kept for restoring.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Comma));
  EXPECT_EQ(formatExponent(12.5, 6), "1.250000e+01");
  EXPECT_EQ(formatExponent(12.5, 6, true), "1.250000E+01");
  EXPECT_EQ(formatExponent(0.0, 1, true), "0.0E+00");
  EXPECT_EQ(formatExponent(-1.5e-300, 12), "-1.500000000000e-300");
  EXPECT_EQ(formatPadded(3, 2), "03");
  // EXPECT failures do not leave the function, so this line is reached and later tests get their
  // locale back.
  std::locale::global(saved);
}

}  // namespace
}  // namespace vorlix
