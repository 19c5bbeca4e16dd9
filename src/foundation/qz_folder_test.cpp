#include "foundation/qz_folder.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/read_xml.h"

namespace vorlix {
namespace {

namespace fs = boost::filesystem;

class QzFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, hence an array and not a pointer to a literal.
    char pattern[] = "/tmp/vorlix_folder_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // "home" is not created here, so the code under test has to make it as well.
    QzFolder::setHomeFolderForTesting(root_ / "home");
  }
  void TearDown() override {
    QzFolder::setHomeFolderForTesting(fs::path());
    // Reaches root_ alone; a test that locks a folder below it gives the rights back itself.
    fs::permissions(root_, fs::owner_all);
    fs::remove_all(root_);
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream stream(path.string());
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
  }

  fs::path root_;
};

// Runs f and returns the code and text of the QZException it throws. Without one the result is {0,
// "no exception"}, which equals no failure expected here; other exceptions pass through to the
// test.
template <class F>
std::pair<uint32_t, std::string> qzFailureOf(F&& f) {
  try {
    f();
  } catch (const QZException& e) {
    return {e.getCode(), e.what()};
  }
  return {0, "no exception"};
}

TEST_F(QzFolderTest, ProductPaths) {
  struct Case {
    const char* sub;
    const char* base;
    const char* second;
    const char* path;
  };
  // The Kestrane level goes only when the base is exactly "/data" or "/settings": with "/data/" it
  // stays. An empty second subfolder adds nothing, not even a trailing slash.
  for (const Case& c : std::vector<Case>{
           {"WebServer", "/data", "", "/data/Tellis/WebServer"},
           {"WebServer", "/settings", "setting", "/settings/Tellis/WebServer/setting"},
           {"WebServer", "/data/", "", "/data/Kestrane/Tellis/WebServer"},
           {"WebServer", "/home/u/Documents", "", "/home/u/Documents/Kestrane/Tellis/WebServer"},
           {"awg/waves", "/home/u", "x", "/home/u/Kestrane/Tellis/awg/waves/x"},
       }) {
    EXPECT_EQ(QzFolder::makeProductPath(c.sub, c.base, c.second).string(), c.path);
  }
}

TEST_F(QzFolderTest, UserFoldersAreMadeBelowTheHomeFolder) {
  const std::string data = QzFolder::qzFolder(QzFolder::userData);
  EXPECT_EQ(data, (root_ / "home" / "Documents").string());
  EXPECT_TRUE(fs::is_directory(data));
  const std::string settings = QzFolder::qzFolder(QzFolder::userSettings);
  EXPECT_EQ(settings, (root_ / "home" / ".config").string());
  EXPECT_TRUE(fs::is_directory(settings));
  EXPECT_EQ(QzFolder::qzFolder(QzFolder::userData), data);  // existing folders are fine
}

// Without the test's stand-in the home folder is HOME where it is an absolute path,
// else the user database's.
TEST_F(QzFolderTest, UserFoldersFollowHome) {
  QzFolder::setHomeFolderForTesting(fs::path());
  const char* saved = std::getenv("HOME");
  // Copied, since setenv may invalidate the text that getenv returned.
  const std::string restore = saved != nullptr ? saved : "";
  setenv("HOME", (root_ / "elsewhere").c_str(), 1);
  const std::string data = QzFolder::qzFolder(QzFolder::userData);
  EXPECT_EQ(data, (root_ / "elsewhere" / "Documents").string());
  EXPECT_TRUE(fs::is_directory(data));
  // A HOME that was unset is removed again, as an empty value would be a different state.
  if (saved != nullptr) {
    setenv("HOME", restore.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST_F(QzFolderTest, UserFolderThatCannotBeMade) {
  // Nothing can be made below a regular file, whatever rights the user has. The temporary stream
  // closes at the end of the statement, so the file is complete before it serves as home folder.
  std::ofstream(root_.string() + "/file") << "x";
  QzFolder::setHomeFolderForTesting(root_ / "file");
  EXPECT_EQ(qzFailureOf([] { QzFolder::qzFolder(QzFolder::userData); }),
            std::make_pair(0x8000u,
                           std::string("Could not identify/create the user data directory or directory is not "
                                       "accessible.")));
  EXPECT_EQ(qzFailureOf([] { QzFolder::qzFolder(QzFolder::userSettings); }),
            std::make_pair(0x8000u,
                           std::string("Could not identify/create the user setting directory or directory is not "
                                       "accessible.")));
}

TEST_F(QzFolderTest, ProgramFolderIsTwoLevelsAboveTheProgram) {
  // Linux links /proc/self/exe to the running program: for /x/build/bin/tests the first
  // parent_path gives /x/build/bin, the second /x/build.
  const fs::path program = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(QzFolder::qzFolder(QzFolder::programParent), program.parent_path().parent_path().string());
  EXPECT_EQ(QzFolder::qzFolder(QzFolder::programParentAlternative), program.parent_path().parent_path().string());
}

TEST_F(QzFolderTest, UnknownDirectoryType) {
  try {
    // The enum has a fixed underlying type, so 4, one past the last enumerator, is a valid value
    // to pass.
    QzFolder::qzFolder(static_cast<QzFolder::DirectoryType>(4));
    ADD_FAILURE();
  } catch (const QZException&) {
    ADD_FAILURE() << "not a plain std::exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unknown directory type.");
  }
}

TEST_F(QzFolderTest, MakeDirectoriesLeavesNoProbe) {
  const fs::path nested = root_ / "a" / "b" / "c";
  makeDirectories(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(fs::exists(nested / "Info.txt"));
  makeDirectories(nested);  // existing and writable
  EXPECT_FALSE(fs::exists(nested / "Info.txt"));
}

// A file with the probe's own name is already there and must be neither emptied nor deleted.
TEST_F(QzFolderTest, MakeDirectoriesKeepsAnInfoFileItDidNotMake) {
  std::ofstream(root_.string() + "/Info.txt") << "user notes";
  makeDirectories(root_);
  EXPECT_EQ(slurp(root_ / "Info.txt"), "user notes");
}

// Savers of several modules make sure of one folder at the same time; one's
// probe file vanishing under another is no failure.
TEST_F(QzFolderTest, MakeDirectoriesFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // Eight threads make 300 calls each, 2400 in all, and the first calls also compete to create
    // the folder. Only QZException is counted; another exception leaving the lambda would end the
    // program.
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        try {
          makeDirectories(root_ / "shared");
        } catch (const QZException&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(root_ / "shared" / "Info.txt"));
}

TEST_F(QzFolderTest, MakeDirectoriesFailures) {
  std::ofstream(root_.string() + "/file") << "x";
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      // A path through a regular file, whoever runs the test.
      {root_ / "file" / "a&b\"c", "Could not create directory '" + root_.string() + "/file/a&b\"c': Not a directory."},
      {root_ / "file", "Could not create directory '" + root_.string() + "/file': Not a directory."},
      // A folder in which no file can be made, whoever runs the test.
      {"/proc/self", "Could not access directory '/proc/self': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto failure = qzFailureOf([&] { makeDirectories(c.path); });
    EXPECT_EQ(failure.first, 0x8011u);
    // rfind from position 0 can match only at the start, so this compares a prefix and leaves the
    // system's reason for /proc/self open.
    EXPECT_EQ(failure.second.rfind(c.message, 0), 0u) << failure.second;
    EXPECT_EQ(failure.second.back(), '.') << failure.second;
    EXPECT_EQ(failure.second.find("\"\""), std::string::npos) << failure.second;
  }

  // Root may write despite missing rights, so this case would not fail for it.
  if (geteuid() != 0) {
    const fs::path readOnly = root_ / "ro";
    fs::create_directory(readOnly);
    // Without the write right the folder still exists, so creating it succeeds and the error comes
    // from the trial file.
    fs::permissions(readOnly, fs::owner_read | fs::owner_exe);
    EXPECT_EQ(qzFailureOf([&] { makeDirectories(readOnly); }),
              std::make_pair(0x8011u, "Could not access directory '" + readOnly.string() + "': Permission denied."));
    fs::permissions(readOnly, fs::owner_all);
  }
}

TEST_F(QzFolderTest, ReadXml) {
  const fs::path file = root_ / "settings.xml";
  std::ofstream(file.string()) << "<settings>\n  <a>  1 </a>\n</settings>\n";
  const auto tree =
      util::filesystem::readXml(file, boost::property_tree::xml_parser::trim_whitespace);
  EXPECT_EQ(tree.get<std::string>("settings.a"), "1");

  std::ofstream((root_ / "broken.xml").string()) << "<settings><a></settings>";
  EXPECT_THROW(util::filesystem::readXml(root_ / "broken.xml", 0), boost::property_tree::xml_parser_error);

  const fs::path missing = root_ / "missing.xml";
  EXPECT_EQ(qzFailureOf([&] { util::filesystem::readXml(missing, 0); }),
            std::make_pair(0x8000u, "Failed to open file '" + missing.string() + "' for reading."));
}

}  // namespace
}  // namespace vorlix
