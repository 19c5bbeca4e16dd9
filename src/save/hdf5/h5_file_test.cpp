#include "save/hdf5/h5_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <typeinfo>

#include "foundation/testsupport/log_capture.h"

namespace vorlix::h5 {
namespace {

class H5FileTest : public ::testing::Test {
 protected:
  std::string path() const { return folder_.path() + "/f.h5"; }

  testing::TemporaryDirectory folder_;
};

// What failed, the exception kind it must raise and the text it begins with.
struct FailureCase {
  const char* name;
  std::function<void(File&)> operation;
  bool (*isKind)(const Exception&);
  std::string prefix;
};

template <class E>
bool is(const Exception& error) {
  return dynamic_cast<const E*>(&error) != nullptr;
}

// Every failure text is the operation's message, a blank and the innermost
// error the library reported; an unexpected failure surfaces with its text.
TEST_F(H5FileTest, FailuresOfTheLibraryCarryTheOperationAndTheInnermostError) {
  const std::vector<double> four = {1, 2, 3, 4};
  const FailureCase cases[] = {
      {"existence test through a dataset", [](File& f) { f.exist("/fixed/below"); }, &is<GroupException>,
       "Invalid link for exist() "},
      {"group below a dataset", [](File& f) { f.createGroup("/fixed/g"); }, &is<GroupException>,
       "Unable to create the group \"/fixed/g\": "},
      {"dataset opened as a group", [](File& f) { f.openGroup("/fixed"); }, &is<GroupException>,
       "Unable to open the group \"/fixed\": "},
      {"append to a missing dataset", [&](File& f) { f.append("/missing", four); }, &is<DataSetException>,
       "Unable to open the dataset \"/missing\": "},
      {"append to a group", [&](File& f) { f.append("/g", four); }, &is<DataSetException>,
       "Unable to open the dataset \"/g\": "},
      {"append to a fixed dataset", [&](File& f) { f.append("/fixed", four); }, &is<DataSetException>,
       "Could not resize dataset. "},
      {"append to two dimensions", [&](File& f) { f.append("/rows", four); }, &is<DataSpaceException>,
       "Invalid dataspace dimensions, got 1 expected 2"},
      {"extendible over an existing one", [&](File& f) { f.createExtendible("/grows", four, 100); },
       &is<DataSetException>, "Unable to create the dataset \"/grows\": "},
      {"extendible without parent", [&](File& f) { f.createExtendible("/none/x", four, 100); },
       &is<DataSetException>, "Unable to create the dataset \"/none/x\": "},
      {"two dimensions twice", [&](File& f) { f.create2D("/rows", four, 2, 2); }, &is<DataSetException>,
       "Unable to create the dataset \"/rows\": "},
      {"texts into numbers", [](File& f) { f.append("/grows", std::vector<std::string>{"a"}); },
       &is<DataSetException>, "Error during HDF5 Write: "},
      {"record without parent", [](File& f) { f.writeRecord("/none/r", H5T_NATIVE_INT, "abcd"); },
       &is<DataSetException>, "Unable to create the dataset \"/none/r\": "},
      {"attribute test on no object", [](File& f) { f.hasAttribute(H5I_INVALID_HID, "a"); },
       &is<AttributeException>, "Unable to check for attribute in group "},
      {"attribute twice",
       [](File& f) {
         Handle root = f.openGroup("/");
         f.createAttribute(root.id(), "a", 1.0);
         f.createAttribute(root.id(), "a", 2.0);
       },
       &is<AttributeException>, "Unable to create the attribute \"a\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    File file(path());
    file.dump("/fixed", four);
    file.create2D("/rows", four, 2, 2);
    file.createGroup("/g");
    file.createExtendible("/grows", four, 100);
    try {
      c.operation(file);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& error) {
      EXPECT_TRUE(c.isKind(error)) << typeid(error).name();
      const std::string text = error.what();
      EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << text;
      if (c.prefix.back() == ' ') {
        EXPECT_GT(text.size(), c.prefix.size()) << "no description of the library's error: " << text;
        EXPECT_EQ(text.find("Unknown HDF5 error"), std::string::npos) << text;
      }
    }
  }
}

TEST_F(H5FileTest, TheInnermostErrorOfTheStackIsReported) {
  File file(path());
  try {
    file.append("/missing", std::vector<int64_t>{1});
    FAIL() << "no exception";
  } catch (const DataSetException& error) {
    // The outermost record would be the API's "unable to open dataset".
    EXPECT_STREQ(error.what(), "Unable to open the dataset \"/missing\": object 'missing' doesn't exist");
  }
}

TEST_F(H5FileTest, AnEmptyErrorStackGivesUnknownHdf5Error) {
  H5Eclear2(H5E_DEFAULT);
  EXPECT_EQ(errorText("Unable to flush file x"), "Unable to flush file x: Unknown HDF5 error");
}

TEST_F(H5FileTest, FixedDumpsRefuseOtherShapesAndNonDatasets) {
  File file(path());
  file.dump("/a/b", std::vector<double>{1, 2});
  file.dump("/a/b", std::vector<double>{3, 4});  // same length: overwritten
  try {
    file.dump("/a/b", std::vector<double>{1, 2, 3});
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(std::string(error.what()), "H5Easy::dump: Inconsistent dimensions\nPath: /a/b\nFilename: " + path());
  }
  try {
    file.dump("/a", std::vector<double>{1});
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(std::string(error.what()),
              "H5Easy: path exists, but does not correspond to a Dataset. Dump not possible.\nPath: /a\nFilename: " +
                  path());
  }
}

TEST_F(H5FileTest, ExistenceIsTestedComponentByComponent) {
  File file(path());
  file.createGroup("/a/b/c");
  EXPECT_TRUE(file.exist("/"));
  EXPECT_TRUE(file.exist("/a/b/c"));
  EXPECT_FALSE(file.exist("/a/x/c"));  // a missing intermediate group is no failure
  EXPECT_FALSE(file.exist("/z"));
}

TEST_F(H5FileTest, FilesAreOpenedOrCreatedButNeverOverwritten) {
  {
    File file(path());
    file.dump("/kept", std::vector<int32_t>{7});
    file.close();
  }
  {
    File file(path());
    EXPECT_TRUE(file.exist("/kept"));
  }
  const std::string other = folder_.path() + "/text.h5";
  std::ofstream(other) << "not HDF5";
  try {
    File file(other);
    FAIL() << "no exception";
  } catch (const FileException& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Unable to open file " + other + " ", 0), 0u) << error.what();
  }
  EXPECT_THROW(File(folder_.path() + "/missing/f.h5"), FileException);
}

}  // namespace
}  // namespace vorlix::h5
