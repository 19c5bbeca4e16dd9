#include "save/hdf5/h5_file.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <typeinfo>

#include "foundation/testsupport/forked_child.h"
#include "foundation/testsupport/log_capture.h"
#include "foundation/testsupport/wait_for.h"
#include "save/hdf5/testsupport/file_holds.h"
#include "save/hdf5/testsupport/hdf5_library_reader.h"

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

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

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
  // The same answers for members of the group kept open.
  file.group("/a/b", false);
  EXPECT_TRUE(file.exist("/a/b/c"));
  EXPECT_FALSE(file.exist("/a/b/x"));
  EXPECT_FALSE(file.exist("/a/b/x/y"));
  EXPECT_TRUE(file.exist("/a/b"));
}

// Writes the library converts (records holding a text, text columns, integers
// into a floating-point dataset) go through conversion buffers of their own
// size. With the default transfer properties each took and zeroed a fresh
// megabyte: where the allocator serves such blocks by mmap (here forced), a
// thousand one-record chunk groups cost a quarter of a million page faults.
TEST_F(H5FileTest, ConvertedWritesTakeNoFreshMegabyteEach) {
  // The sanitizers bring an allocator of their own, whose mallopt does nothing.
  if (::mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 1) {
    GTEST_SKIP() << "glibc's allocator is not the one in use (mallopt refused the threshold)";
  }
  struct Record {
    uint64_t number;
    const char* name;
  };
  Handle type(H5Tcreate(H5T_COMPOUND, sizeof(Record)), H5Tclose);
  Handle name = variableStringType(H5T_CSET_ASCII);
  H5Tinsert(type.id(), "number", offsetof(Record, number), H5T_NATIVE_UINT64);
  H5Tinsert(type.id(), "name", offsetof(Record, name), name.id());
  File file(path());
  file.createExtendible("/doubles", std::vector<double>{0.5}, 100);
  const auto writes = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      const std::string group = "/" + std::to_string(i);
      file.createGroup(group);
      const Record record{static_cast<uint64_t>(i), "entry"};
      file.writeRecord(group + "/record", type.id(), &record);
      file.dump(group + "/texts", std::vector<std::string>{"a", "b"});
      file.append("/doubles", std::vector<uint64_t>{static_cast<uint64_t>(i)});
    }
  };
  ::testing::internal::CaptureStderr();  // the warning about integers into doubles
  writes(0, 10);
  const long before = minorFaults();
  writes(10, 200);
  const long faults = minorFaults() - before;
  ::testing::internal::GetCapturedStderr();
  // A zeroed megabyte is 256 pages; each write here needs a few at most.
  EXPECT_LT(faults, 600 * 8) << faults << " page faults for 600 writes";
  file.close();
  const File reread(path());
  EXPECT_TRUE(reread.exist("/209/record"));
}

// The library's cache of a file's metadata writes nothing out between commits,
// so it would keep every entry it made or loaded while the file is open, and
// every commit walks them all. The commits evict the least recently used past
// a bound instead: the cache stays small over a long series of passes without
// closing the file, and everything committed reads back (through the default
// driver, in a reader that never had the file open), also what was added to
// the entries the library evicted and read back (the root lists every pass).
TEST_F(H5FileTest, CommitsBoundTheMetadataCacheAndKeepEverything) {
  constexpr int kPasses = 150;
  File file(path());
  size_t most = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    const std::string group = "/" + std::to_string(1000 + pass) + "/dev8/node";
    file.createGroup(group);
    file.dump(group + "/values", std::vector<double>{pass + 0.25, pass + 0.5});
    file.commit();
    most = std::max(most, file.metadataCacheEntries());
  }
  EXPECT_LE(most, File::kCacheEntries);
  file.close();

  const testing::Hdf5LibraryReader reader(path());
  ASSERT_TRUE(reader.opened());
  EXPECT_EQ(reader.rootMembers().value_or(std::vector<std::string>()).size(), static_cast<size_t>(kPasses));
  for (int pass = 0; pass < kPasses; ++pass) {
    const std::string values = "/" + std::to_string(1000 + pass) + "/dev8/node/values";
    EXPECT_EQ(reader.doubles(values), std::optional(std::vector<double>{pass + 0.25, pass + 0.5})) << values;
  }
}

// The library keeps a file open while an object of it is (here a group the
// test leaves open), whatever closing the file says; the file's descriptor and
// lock are given back all the same, on a close and on an abandon, and the
// object's late close does no harm.
TEST_F(H5FileTest, AFileTheLibraryKeepsOpenHoldsNeitherDescriptorNorLock) {
  const std::pair<const char*, void (*)(File&)> ends[] = {
      {"close", [](File& f) { f.close(); }},
      {"abandon", [](File& f) { f.abandon(); }},
  };
  for (const auto& [what, end] : ends) {
    SCOPED_TRACE(what);
    std::filesystem::remove(path());
    File(path()).close();
    hid_t kept = H5I_INVALID_HID;
    {
      File file(path());
      file.createGroup("/kept");
      kept = H5Gopen2(file.id(), "/kept", H5P_DEFAULT);
      ASSERT_GE(kept, 0);
      end(file);
      EXPECT_EQ(testing::holdsOn(path()), 0u);
      EXPECT_TRUE(testing::lockable(path()));
    }
    H5Gclose(kept);
    EXPECT_EQ(testing::holdsOn(path()), 0u);
    // The file is opened anew, not the one the library kept.
    File again(path());
    again.dump("/again", std::vector<int32_t>{1});
    again.close();
    EXPECT_TRUE(File(path()).exist("/again"));
  }
}

// A second writer of a file, in this process or another, fails on its lock
// while the first has it open; the first goes on unharmed. Only the writer
// whose exclusive create made the file counts it as made.
TEST_F(H5FileTest, ASecondWriterOfAFileFailsOnItsLock) {
  File first(path());
  EXPECT_TRUE(first.made());
  first.dump("/first", std::vector<int32_t>{1});
  try {
    File second(path());
    FAIL() << "no exception";
  } catch (const FileException& error) {
    EXPECT_NE(std::string(error.what()).find("unable to lock file: it is open in another save"), std::string::npos)
        << error.what();
  }
  first.dump("/later", std::vector<int32_t>{2});
  first.close();
  File reopened(path());
  EXPECT_FALSE(reopened.made());
  EXPECT_TRUE(reopened.exist("/first") && reopened.exist("/later"));
}

// A process made by fork while a file is open, with writes since its last
// commit, closes every file the library holds at its end (the library's exit
// handler does as H5close does): nothing of it reaches the file, whose lock
// stays with the parent, and the parent goes on writing the file, which reads
// back whole.
TEST_F(H5FileTest, AForkedChildsEndWritesNothingIntoAFileItsParentHasOpen) {
  const auto bytesOnDisk = [&] {
    std::ifstream in(path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  };
  File file(path());
  file.dump("/before", std::vector<double>{1, 2});
  file.commit();
  file.createGroup("/uncommitted");
  file.dump("/uncommitted/values", std::vector<double>{3, 4});
  const std::string committed = bytesOnDisk();
  const std::optional<int> child = vorlix::testing::runForked(
      [] {
        H5close();
        return 7;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(child, 7);
  EXPECT_TRUE(bytesOnDisk() == committed);
  EXPECT_FALSE(testing::lockable(path()));
  file.dump("/after", std::vector<double>{5});
  file.close();

  const testing::Hdf5LibraryReader reader(path());
  ASSERT_TRUE(reader.opened());
  EXPECT_EQ(reader.doubles("/before"), std::optional(std::vector<double>{1, 2}));
  EXPECT_EQ(reader.doubles("/uncommitted/values"), std::optional(std::vector<double>{3, 4}));
  EXPECT_EQ(reader.doubles("/after"), std::optional(std::vector<double>{5}));
}

// A process forked while another thread writes a file, call after call, finds
// the library free: its own file is written and read back at once, again and
// again; the thread's file is whole.
TEST_F(H5FileTest, AChildForkedBesideAWritingThreadUsesTheLibraryAtOnce) {
  constexpr int kForks = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread writer([&] {
    File file(path());
    for (int pass = 0; !stop; ++pass) {
      file.dump("/" + std::to_string(pass), std::vector<double>(64, pass));
      if (pass % 16 == 15) file.commit();
      ++passes;
    }
    file.close();
  });
  ASSERT_TRUE(vorlix::testing::waitFor([&] { return passes > 0; }, std::chrono::seconds(60)));
  const std::string own = folder_.path() + "/child.h5";
  for (int fork = 0; fork < kForks; ++fork) {
    SCOPED_TRACE(fork);
    const std::optional<int> child = vorlix::testing::runForked(
        [&] {
          File file(own);
          file.dump("/values", std::vector<double>{1, 2});
          file.close();
          const testing::Hdf5LibraryReader reader(own);
          return reader.doubles("/values") == std::optional(std::vector<double>{1, 2}) ? 7 : 1;
        },
        std::chrono::seconds(60));
    ASSERT_EQ(child, 7);
    std::filesystem::remove(own);
  }
  stop = true;
  writer.join();
  const testing::Hdf5LibraryReader reader(path());
  ASSERT_TRUE(reader.opened());
  EXPECT_EQ(reader.rootMembers().value_or(std::vector<std::string>()).size(), static_cast<size_t>(passes.load()));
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
