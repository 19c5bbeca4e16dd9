/*
 * Checks the wavetable's bookkeeping: how waveforms are registered, named, copied, found again,
 * indexed, ordered and loaded. The fixture gives each test an empty table for one device, so
 * names, indices and addresses start from known values. Tests register waveforms through the
 * table, set some fields directly where a special state is needed, and read the results through
 * the shared waveform pointers. For implicit indices the order matters: the used list is set
 * first, then the table assigns what is still open.
 */
#include "compiler/builtins/wavetable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/csv_wave_reader.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "foundation/logger.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_capture.h"

namespace vorlix::compiler {
namespace {

class WavetableTest : public ::testing::Test {
 protected:
  // A used waveform of one channel, with an explicit index unless -1.
  Wavetable::WaveformPtr used(int32_t index = -1) {
    // Thirty-two samples on one channel match the minLength that a new waveform of this device
    // starts with.
    const Wavetable::WaveformPtr waveform = table.addGenerated(Signal(std::vector<double>(32, 0.5), 1), "rect", {});
    waveform->used = true;
    // -1 is the index of a new waveform and means unassigned; such a waveform is left for
    // assignWaveIndexImplicit to number.
    if (index != -1) {
      table.assignWaveIndex(*waveform, index);
    }
    return waveform;
  }

  static std::vector<int32_t> indices(const std::vector<Wavetable::WaveformPtr>& waveforms) {
    std::vector<int32_t> result;
    for (const auto& waveform : waveforms) {
      result.push_back(waveform->index);
    }
    return result;
  }

  // Declared before the table because members are built in declaration order and the table is
  // built from it.
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::Pralo);
  Wavetable table{constants, 0x80000000, 0, ""};
};

TEST_F(WavetableTest, ANewWaveformHasItsInitialValues) {
  const Waveform waveform("w", 1, constants);
  EXPECT_EQ(waveform.alignment, 64U);
  EXPECT_EQ(waveform.minLength, 32U);
  EXPECT_EQ(waveform.useCount, 1);
  EXPECT_EQ(waveform.index, -1);
  EXPECT_EQ(waveform.line, -1);
  EXPECT_FALSE(waveform.file);
  // Compared by address: the waveform refers to the constants it was given and holds no copy, so
  // they must outlive it.
  EXPECT_EQ(&waveform.deviceConstants, &constants);
  // The minimum length depends on the device: 16 here, 32 for the fixture's device.
  EXPECT_EQ(Waveform("w", 2, getDeviceConstants(AwgDeviceType::VeskLI)).minLength, 16U);
  // The table starts its addresses at the base address.
  EXPECT_EQ(table.nextAddress(), 0x80000000U);
  EXPECT_EQ(table.waveformStart(), 0x80000000U);
  EXPECT_EQ(table.indexRegistry().size(), 16000);
}

TEST_F(WavetableTest, TheFirstWaveformOfANameIsTheOneFound) {
  const auto first = table.addWaveformFile("w", "a/w.csv", 0);
  const auto second = table.addWaveformFile("w", "b/w.csv", 0);
  const auto other = table.addWaveformFile("v", "a/v.csv", 0);
  // Registering the second w also marks the first one, which was unique until then; lookup by name
  // still gives the first.
  EXPECT_TRUE(first->notUnique);
  EXPECT_TRUE(second->notUnique);
  EXPECT_FALSE(other->notUnique);
  EXPECT_EQ(table.getWaveform("w"), first);
  EXPECT_EQ(second->file->path, "b/w.csv");
  EXPECT_TRUE(table.exists("v"));
  EXPECT_FALSE(table.exists("x"));
  EXPECT_EQ(table.getWaveform("x"), nullptr);
  EXPECT_EQ(table.waveforms().size(), 3U);
  // A data waveform of a registered name is not unique either.
  EXPECT_TRUE(table.addWaveformData("v", Signal({0.5}, 1), "v.bin", 1)->notUnique);
  EXPECT_TRUE(other->notUnique);
}

TEST_F(WavetableTest, DataWaveformsTakeTheSignalAndTheNextAddress) {
  // No channel count is passed here. The two marker bit entries stand for two channels, so four
  // samples give a length of 4 / 2 = 2.
  const auto waveform = table.addWaveformData("d", Signal({0.5, -0.5, 0.25, 0}, {1, 2, 0, 0}, {1, 2}), "d.bin", 1);
  EXPECT_EQ(waveform->kind, 1);
  EXPECT_EQ(waveform->file->path, "d.bin");
  EXPECT_EQ(waveform->file->byColumn, 1);
  EXPECT_EQ(waveform->samples, (std::vector<double>{0.5, -0.5, 0.25, 0}));
  EXPECT_EQ(waveform->markers, (std::vector<uint8_t>{1, 2, 0, 0}));
  EXPECT_EQ(waveform->marker_bits, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(waveform->channels, 2);
  EXPECT_EQ(waveform->length, 2U);
  // Nothing was placed before, so the next address is still the base address.
  EXPECT_EQ(waveform->address, 0x80000000U);
}

TEST_F(WavetableTest, CheckingAndLengthsOfNamedWaveforms) {
  table.currentLine = 3;
  const std::string declared = table.newWaveform("w")->name;
  EXPECT_EQ(declared, "__w_3_0");
  table.addWaveformFile("f", "f.csv", 0);
  table.addGenerated(Signal(std::vector<double>(200, 0.1), 2), "rect", {Value(100), Value(0.1)});
  const std::string generated = table.waveforms().back()->name;
  // The running number counts made names, not registered waveforms: f kept its own name and used
  // up no number, so this one gets 1 and not 2.
  EXPECT_EQ(generated, "__rect_3_1");
  EXPECT_EQ(table.waveforms().back()->line, 3);

  // The length is per channel: 200 samples on 2 channels are 100.
  EXPECT_EQ(table.getLength(generated), 100U);
  EXPECT_EQ(table.getLength("f"), 0U);  // initialised by its file, not read yet
  // This one was only declared and has neither samples nor a file, so asking for its length is an
  // error and does not give 0.
  VORLIX_EXPECT_THROW_TEXT(table.getLength(declared), WavetableException, "tried to access uninitialized waveform");
  VORLIX_EXPECT_THROW_TEXT(table.checkWaveform("nope"), WavetableException, "no waveform with the name 'nope' found");
  EXPECT_NO_THROW(table.checkWaveform(generated));
}

TEST_F(WavetableTest, CopiesShareTheFileAndStartTheirOwnUse) {
  const auto source = table.addWaveformFile("w", "w.csv", 0);
  // These fields get values that a new waveform does not have, so the checks below can tell what a
  // copy takes over from what it resets.
  source->useCount = 3;
  source->modified = true;
  source->play_config = 77;
  source->minLength = 99;
  source->index = 5;
  source->address = 4096;
  source->alignment = 4096;
  source->schedulerFlag = true;
  source->extraValues = {1, 2};
  table.currentLine = 8;
  const auto copy = table.addWaveform(source);
  EXPECT_EQ(copy->name, "__w_8_0");
  // Both point to the same file object, so a change made through one waveform's file is seen by
  // the other.
  EXPECT_EQ(copy->file, source->file);
  // Use count, modified flag, play_config and minimum length go back to the values of a new
  // waveform: 3 becomes 1, and 99 becomes 32.
  EXPECT_EQ(copy->useCount, 1);
  EXPECT_FALSE(copy->modified);
  EXPECT_EQ(copy->play_config, 0);
  EXPECT_EQ(copy->minLength, 32U);
  // Index, address and alignment are taken over, as are the scheduler flag and the extra values.
  EXPECT_EQ(copy->index, 5);
  EXPECT_EQ(copy->address, 4096U);
  EXPECT_EQ(copy->alignment, 4096U);
  EXPECT_TRUE(copy->schedulerFlag);
  EXPECT_EQ(copy->extraValues, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(table.getWaveform(copy->name), copy);
}

TEST_F(WavetableTest, GeneratedWaveformsAreFoundByFunctionAndEqualArguments) {
  // Two doubles that differ by less than the double epsilon are equal arguments;
  // these two lie on either side of a point where a plain hash would part them.
  const double middle = (12345 + 0.5) / 1099511627776.0;
  // The divisor is 2^40, so middle lies halfway between two multiples of 2^-40. Rounded to that
  // grid, middle goes up to 12346 and the double just below it goes down to 12345, though the two
  // are equal as arguments.
  const double belowMiddle = std::nextafter(middle, 0.0);
  // One signal serves all entries, because the search goes by function name and arguments and not
  // by samples.
  const Signal signal({0.5}, 1);
  const auto gauss = table.addGenerated(signal, "gauss", {Value(100), Value(0.5)});
  const auto gaussAgain = table.addGenerated(signal, "gauss", {Value(100), Value(0.5)});
  const auto byDouble = table.addGenerated(signal, "gauss", {Value(100.0), Value(0.5)});
  const auto near = table.addGenerated(signal, "sine", {Value(middle)});
  const auto text = table.addGenerated(signal, "sine", {Value("a")});
  table.addWaveformFile("gauss", "gauss.csv", 0);  // not generated

  struct Case {
    const char* name;
    const char* function;
    std::vector<Value> arguments;
    Wavetable::WaveformPtr expected;
  };
  // The double epsilon is about 2.2e-16. The double after 0.5 is 1.1e-16 away and counts as equal;
  // 0.5 + 1e-15 is about nine doubles away and does not. The type must match as well, so an int,
  // an unsigned and a double of value 100 are three different arguments.
  const Case cases[] = {
      {"the first of equal ones", "gauss", {Value(100), Value(0.5)}, gauss},
      {"a double 100.0 is not an int 100", "gauss", {Value(100.0), Value(0.5)}, byDouble},
      {"an unsigned 100 is neither", "gauss", {Value(uint32_t{100}), Value(0.5)}, nullptr},
      {"within the epsilon", "gauss", {Value(100), Value(std::nextafter(0.5, 1.0))}, gauss},
      {"beyond the epsilon", "gauss", {Value(100), Value(0.5 + 1e-15)}, nullptr},
      {"on the other side of a grid point", "sine", {Value(belowMiddle)}, near},
      {"fewer arguments", "gauss", {Value(100)}, nullptr},
      {"another function", "drag", {Value(100), Value(0.5)}, nullptr},
      {"a text", "sine", {Value("a")}, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.findGenerated(c.function, c.arguments), c.expected);
  }

  // A modified waveform is never reused; the next equal one is.
  gauss->modified = true;
  EXPECT_EQ(table.findGenerated("gauss", {Value(100), Value(0.5)}), gaussAgain);
  gaussAgain->modified = true;
  EXPECT_EQ(table.findGenerated("gauss", {Value(100), Value(0.5)}), nullptr);
  // A copy of a generated waveform is generated by the same call.
  const auto copy = table.addWaveform(near);
  // Changed only after it was copied: the copy started unmodified and kept the function and
  // arguments, so the search passes over near and ends at the copy.
  near->modified = true;
  EXPECT_EQ(table.findGenerated("sine", {Value(middle)}), copy);
}

TEST_F(WavetableTest, ExplicitIndicesLeaveGapsForFillers) {
  const auto zero = used(0);
  const auto four = used(4);
  const auto a = used();
  const auto b = used();
  table.currentLine = 12;
  table.setUsedWaveforms({zero, a, four, b});
  table.assignWaveIndexImplicit();
  // The list keeps its order. The waveform a takes the lowest free index, 1, and b the next, 2;
  // below the highest index, 4, only 3 is still open, and one filler is appended for it.
  EXPECT_EQ(indices(table.usedWaveforms()), (std::vector<int32_t>{0, 1, 4, 2, 3}));
  const Waveform& filler = *table.usedWaveforms().back();
  EXPECT_TRUE(filler.isPlaceholder);
  EXPECT_TRUE(filler.used);
  // A filler is as long as the device's minimum length, on a single channel without marker bits.
  EXPECT_EQ(filler.length, 32U);
  EXPECT_EQ(filler.channels, 1);
  EXPECT_EQ(filler.marker_bits, (std::vector<uint8_t>{0}));
  EXPECT_EQ(filler.functionName, "filler");
  EXPECT_EQ(filler.kind, 2);
  // Every waveform in this table has a made name, so the last number is the count less one: the
  // four from used() have 0 to 3 and the filler has 4.
  EXPECT_EQ(filler.name, "__filler_12_" + std::to_string(table.waveforms().size() - 1));
  EXPECT_EQ(table.getWaveform(filler.name).get(), &filler);
}

TEST_F(WavetableTest, ASingleIndexGetsFillersBelowIt) {
  const auto three = used(3);
  table.setUsedWaveforms({three});
  table.assignWaveIndexImplicit();
  // The explicit 3 keeps its place at the front, and the fillers for 0, 1 and 2 follow in rising
  // order.
  EXPECT_EQ(indices(table.usedWaveforms()), (std::vector<int32_t>{3, 0, 1, 2}));
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(table.usedWaveforms()[i]->functionName, "filler");
  }
  // Nothing to fill: no filler.
  Wavetable other(constants, 0, 0, "");
  other.setUsedWaveforms({});
  other.assignWaveIndexImplicit();
  EXPECT_TRUE(other.usedWaveforms().empty());
}

TEST_F(WavetableTest, ExplicitIndexRefusals) {
  const auto w = used(2);
  // A fixed name makes the expected message independent of the line and running number in a made
  // name.
  w->name = "w";
  EXPECT_NO_THROW(table.assignWaveIndex(*w, 2));  // the index it has
  VORLIX_EXPECT_THROW_TEXT(table.assignWaveIndex(*w, 3), WavetableException, "waveform w has already assigned index");
  const auto v = used();
  VORLIX_EXPECT_THROW_TEXT(table.assignWaveIndex(*v, 2), WavetableException, "waveform index already used");
  // The registry has 16000 places, so valid indices run from 0 to 15999 and 16000 is the first one
  // refused.
  VORLIX_EXPECT_THROW_TEXT(table.assignWaveIndex(*v, 16000), WavetableException,
                           "waveform index exceeds wavetable size");
  // A refused assignment changes nothing: v is still unassigned and can take 15999 next, and the
  // registry holds only the two indices that were granted.
  EXPECT_EQ(v->index, -1);
  table.assignWaveIndex(*v, 15999);
  EXPECT_EQ(table.indexRegistry().usedIndices(), (std::set<int32_t>{2, 15999}));
}

TEST_F(WavetableTest, ImplicitIndicesSkipThoseInUse) {
  WaveIndexRegistry registry(4);
  registry.reserve(0);
  registry.reserve(2);
  EXPECT_EQ(registry.nextFreeIndex(), 1);
  // Asking for the next free index does not take it, which is why 1 comes back a second time;
  // reserve takes it and returns it. The next search then steps over the reserved 2 to 3.
  EXPECT_EQ(registry.reserve(registry.nextFreeIndex()), 1);
  EXPECT_EQ(registry.nextFreeIndex(), 3);
  EXPECT_EQ(registry.nextFree(), 3);
  registry.reserve(3);
  EXPECT_THROW(registry.reserve(registry.nextFreeIndex()), WavetableException);  // 4 exceeds the size
}

TEST_F(WavetableTest, IterationOrders) {
  std::vector<Wavetable::WaveformPtr> list;
  // Written straight into the waveforms, past assignWaveIndex, so that two of them can share -1
  // and show how ties are ordered.
  const int32_t indexOf[] = {2, -1, 0, -1};
  // The addresses lie on both sides of 0x80000000. Compared as signed numbers, 0x7FFFFFC0 would
  // come last; it has to come first.
  const uint32_t addressOf[] = {0x80001000, 0x80000000, 0x80001000, 0x7FFFFFC0};
  for (size_t i = 0; i < 4; ++i) {
    list.push_back(used());
    list.back()->index = indexOf[i];
    list.back()->address = addressOf[i];
  }
  table.setUsedWaveforms(list);
  const auto visit = [this, &list](WaveformOrder order) {
    std::vector<size_t> positions;
    table.forEachWaveform(
        [&](const Wavetable::WaveformPtr& waveform) {
          // Turns each visited pointer into its position in the list, so the expected orders can
          // be written as plain numbers.
          positions.push_back(std::find(list.begin(), list.end(), waveform) - list.begin());
        },
        order);
    return positions;
  };
  EXPECT_EQ(visit(WaveformOrder::list), (std::vector<size_t>{0, 1, 2, 3}));
  // Unassigned waveforms come first, and ties keep their list order: positions 1 and 3 with -1,
  // then position 2 with index 0 and position 0 with index 2.
  EXPECT_EQ(visit(WaveformOrder::index), (std::vector<size_t>{1, 3, 2, 0}));
  EXPECT_EQ(visit(WaveformOrder::address), (std::vector<size_t>{3, 1, 0, 2}));

  // Waveforms appended meanwhile are not visited.
  size_t visited = 0;
  table.forEachWaveform(
      [&](const Wavetable::WaveformPtr&) {
        ++visited;
        // Each visit replaces the used list by one of eight entries. The final count of 4 shows
        // that the walk keeps to the list as it was at the start.
        table.setUsedWaveforms(std::vector<Wavetable::WaveformPtr>(8, list[0]));
      },
      WaveformOrder::list);
  EXPECT_EQ(visited, 4U);
}

TEST_F(WavetableTest, DioWaveformSizesCountTheLatestSizeOfEachValue) {
  const uint64_t cache = constants.waveMemorySize;
  EXPECT_TRUE(table.setDioWaveformSize(1, cache / 2));
  EXPECT_FALSE(table.setDioWaveformSize(2, cache / 2));  // the sum reaches the cache size
  // The sum is now 1/2 + 1/4 = 3/4 of the cache. If the earlier half for value 2 still counted, it
  // would be 5/4 and be refused.
  EXPECT_TRUE(table.setDioWaveformSize(2, cache / 4));   // replaces the earlier size
  EXPECT_EQ(table.dioWaveformSizes().at(2), cache / 4);
  // Added without a check, the largest 64-bit number would wrap the sum to one less than the 3/4
  // already held, which would seem to fit.
  EXPECT_FALSE(table.setDioWaveformSize(3, ~uint64_t{0}));  // no wrap-around of the sum
}

TEST_F(WavetableTest, LoadingReadsOnlyFileWaveformsWithoutSamples) {
  const testing::TemporaryDirectory folder;
  const auto write = [&folder](const std::string& name, const std::string& content) {
    // The stream is a temporary that closes at the end of this statement, so the content is in the
    // file before the path is handed out.
    std::ofstream(folder.path() + "/" + name, std::ios::binary) << content;
    return folder.path() + "/" + name;
  };
  // The count does not belong to this table, so only the difference from this starting value is
  // checked.
  const uint64_t scans = csvScanCount();
  const auto file = table.addWaveformFile("f", write("f.csv", "0.25\n0.5\n"), 0);
  table.loadWaveform(*file);
  EXPECT_EQ(file->samples, (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(file->channels, 1U);
  EXPECT_EQ(file->length, 2U);
  table.loadWaveform(*file);  // it has its samples now
  EXPECT_EQ(csvScanCount() - scans, 1U);

  // A placeholder gets zeros instead.
  const auto placeholder = table.addWaveformFile("p", write("p.csv", "1.0\n"), 0);
  placeholder->isPlaceholder = true;
  // Two channels of length 3 need 2 * 3 = 6 samples and as many markers. These fields must be set
  // before loading, since the 1.0 in the file is not used.
  placeholder->channels = 2;
  placeholder->length = 3;
  table.loadWaveform(*placeholder);
  EXPECT_EQ(placeholder->samples, std::vector<double>(6, 0.0));
  EXPECT_EQ(placeholder->markers, std::vector<uint8_t>(6, 0));
  // Data and generated waveforms are never read, even without samples.
  table.loadWaveform(*table.addWaveformData("d", Signal(), write("d.bin", ""), 1));
  table.loadWaveform(*table.newWaveform("g"));
  // Still the one scan from the first file: the placeholder, the data waveform and the declared
  // waveform added none.
  EXPECT_EQ(csvScanCount() - scans, 1U);

  // The reader's CSV failures become wavetable failures with their text.
  const std::string bad = write("bad.csv", "1.0\nabc\n");
  VORLIX_EXPECT_THROW_TEXT(table.loadWaveform(*table.addWaveformFile("bad", bad, 0)), WavetableException,
                           "wrong value in CSV file '" + bad + "' (line 2), only numerical values are allowed");
  const std::string missing = folder.path() + "/missing.csv";
  VORLIX_EXPECT_THROW_TEXT(table.loadWaveform(*table.addWaveformFile("missing", missing, 0)), WavetableException,
                           "no such file or directory: '" + missing + "'");
}

TEST_F(WavetableTest, TheDefaultMessageCallbackLogsAWarning) {
  testing::LogCapture capture;
  logging::setLogPath(capture.root() + "/logs");
  ::testing::internal::CaptureStdout();
  // What the start of logging prints to stdout is captured and dropped, which keeps it out of the
  // test's output.
  ASSERT_TRUE(logging::initLogging("wavetable"));
  ::testing::internal::GetCapturedStdout();
  Wavetable fresh(constants, 0, 0, "");
  fresh.messageCallback()("short waveform", 4);
  // std::clog is buffered, so it is flushed before the captured text is searched.
  std::clog.flush();
  EXPECT_NE(capture.consoleText().find("[warning] Warning not tracked: short waveform"), std::string::npos)
      << capture.consoleText();
  std::vector<std::string> seen;
  fresh.setMessageCallback([&seen](const std::string& text, int) { seen.push_back(text); });
  fresh.messageCallback()("again", 0);
  // The first message went to the default callback; only the one sent after the replacement
  // arrives here.
  EXPECT_EQ(seen, std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace vorlix::compiler
